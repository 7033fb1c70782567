#!/usr/bin/env bash
# Installs the Debian packages korvel needs to build, test, fuzz and benchmark,
# for Linux and, with the mingw-w64 cross compiler and Wine, for Windows; then
# builds the libraries the Windows target needs from Debian's sources
# (scripts/build-windows-deps.sh, once, into a cache directory).
# Idempotent: does nothing when every package is present, and only runs
# `apt-get update` when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libtermkey-dev libyaml-cpp-dev nlohmann-json3-dev libfmt-dev libutf8proc-dev
  libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang
  tmux python3 openssl bash coreutils libc-bin
  dpkg-dev binutils  # make package: dpkg-shlibdeps, dpkg-deb; readelf in its test
  googletest g++-mingw-w64-x86-64-posix wine64
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash "$(dirname "$0")/build-windows-deps.sh"
