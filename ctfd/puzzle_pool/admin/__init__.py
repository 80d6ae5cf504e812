"""The admins' view of the pools: queries (figures, lists, the chart, the
shared flags) and views (their pages, JSON and CSV)."""
