#!/usr/bin/env bash
# Runs the Windows test programs of a cross build under Wine with ctest:
#   test-windows.sh BUILD_DIR [ctest args...]
# The build's own Wine prefix (BUILD_DIR/wineprefix) is made if needed, its
# server started before the tests, so that each test process does not pay
# for starting one, and ended after them whatever the outcome.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
shift
prefix="$build/wineprefix"
trap '"$here/wine-server.sh" stop "$prefix"' EXIT
"$here/wine-server.sh" start "$prefix"
cd "$build"
ctest "$@"
