#!/bin/sh
# wine_server.sh start|stop: keeps one persistent Wine server for the prefix
# in WINEPREFIX while the tests run, and ends it (and any program left in the
# prefix) afterwards.
set -eu

case "${1:-}" in
start)
    # A server left behind by an earlier run would end mid-run.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    # The server detaches once it listens; it must not hold CTest's pipes.
    wineserver -p </dev/null >/dev/null 2>&1
    # The first program starts the prefix's own services; later ones find them.
    wine cmd /c exit </dev/null >/dev/null 2>&1
    echo "Wine server ready for ${WINEPREFIX}"
    ;;
stop)
    wineserver -k >/dev/null 2>&1 || true
    echo "Wine server stopped"
    ;;
*)
    echo "usage: wine_server.sh start|stop" >&2
    exit 2
    ;;
esac
