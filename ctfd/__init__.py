"""The CTFd plugin, puzzle_pool/ (copied into CTFd's CTFd/plugins/); its names
and rules import without CTFd, as ctfd.puzzle_pool.names and .rules."""
