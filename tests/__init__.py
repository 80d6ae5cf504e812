"""The Python tests, run by pytest (python3 -m pytest tests/NAME_test.py),
which CTest starts; conftest.py gives them the build's files, support,
refusals, terminal and ctfd_pool what they share."""
