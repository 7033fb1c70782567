#!/usr/bin/env bash
# Starts or ends the Wine server of a prefix that the Windows tests use:
#   wine-server.sh start PREFIX   make the prefix if needed, keep a server up
#   wine-server.sh stop PREFIX    end that prefix's server (and its programs)
set -euo pipefail
cmd="$1"
export WINEPREFIX="$(realpath -m "$2")"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
server="$(command -v wineserver || true)"
[ -n "$server" ] || server=/usr/lib/wine/wineserver
wine="$(command -v wine64 || true)"
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
case "$cmd" in
  start)
    mkdir -p "$WINEPREFIX"
    "$server" -p
    "$wine" wineboot -i >/dev/null 2>&1
    ;;
  stop)
    "$server" -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
