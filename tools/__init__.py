"""The organiser's tools, each run from the checkout's root as
python3 -m tools.NAME: reflag, solve, make_handout, solve_handout, make_pool,
load_pool, trace_flag; handout, challenge and pool are what they share."""
