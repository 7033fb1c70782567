#!/usr/bin/env bash
# Installs the Debian packages one kind of work on korvel needs:
#   scripts/install-deps.sh [MODE]
#   run      (default) building and running korvel on this machine
#   package  the above, and making the Debian package (make package)
#   bench    the above, and Google Benchmark (make bench)
#   fuzz     the above, and clang (make fuzz)
#   windows  the above, the mingw-w64 cross compiler and the libraries the
#            Windows build needs, built once from Debian's sources
#            (scripts/build-windows-deps.sh; make windows)
#   test     everything make test runs: all of the above, GoogleTest, tmux,
#            Wine, lintian ...
# Idempotent: does nothing when every package is present, and only runs
# `apt-get update` when something is missing.
set -euo pipefail

mode="${1:-run}"

run=(build-essential cmake pkg-config
  libtermkey-dev libyaml-cpp-dev nlohmann-json3-dev libfmt-dev libutf8proc-dev
  libssl-dev libcurl4-openssl-dev libzstd-dev)
package=(dpkg-dev binutils)  # dpkg-shlibdeps, dpkg-deb; readelf in its test
bench=(libbenchmark-dev)
fuzz=(clang)
# googletest: its sources, built for Windows by build-windows-deps.sh.
windows=(g++-mingw-w64-x86-64-posix googletest)
tests=(libgtest-dev libgmock-dev tmux python3 openssl bash coreutils libc-bin wine64 lintian)

windows_deps=""
case "$mode" in
  run) packages=("${run[@]}") ;;
  package) packages=("${run[@]}" "${package[@]}") ;;
  bench) packages=("${run[@]}" "${bench[@]}") ;;
  fuzz) packages=("${run[@]}" "${fuzz[@]}") ;;
  windows) packages=("${run[@]}" "${windows[@]}") windows_deps=1 ;;
  test)
    packages=("${run[@]}" "${package[@]}" "${bench[@]}" "${fuzz[@]}" "${windows[@]}" "${tests[@]}")
    windows_deps=1
    ;;
  *)
    echo "usage: $0 [run|package|bench|fuzz|windows|test]" >&2
    exit 2
    ;;
esac

# One question to dpkg for all of them: the packages installed. dpkg-query
# exits with 1 when it has never heard of one of them (a fresh machine), so
# its status is not ours.
installed=" $( (dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true) |
  awk '$NF == "installed" && $(NF-1) == "ok" {printf "%s ", $1}')"
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -n "$windows_deps" ]; then
  bash "$(dirname "$0")/build-windows-deps.sh"
fi
