"""What every Python script of the project shares: one-line refusals, writing
files whole (cli), and the modules outside the standard library (modules)."""
