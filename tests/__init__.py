"""The Python tests, each run by CTest as python3 -m tests.NAME; support is
what they share."""
