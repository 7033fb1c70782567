#!/usr/bin/env bash
# Builds the libraries korvel's Windows build needs that Debian ships no
# mingw-w64 build of, with the cross compiler, from Debian's own sources:
#   yaml-cpp   from its Debian source package (fetched with apt-get source
#              through a private source list; the machine's apt setup is
#              not touched)
#   googletest from /usr/src/googletest (Debian's googletest package)
# and links the header-only libraries (nlohmann-json, fmt) into the prefix.
# Idempotent: each library is built once into the cache prefix
# ($KORVEL_WINDOWS_DEPS, default ~/.cache/korvel/windows-deps) and later runs
# find it there and do nothing.
set -euo pipefail

PREFIX="${KORVEL_WINDOWS_DEPS:-$HOME/.cache/korvel/windows-deps}"
WORK="$PREFIX/.work"
HERE="$(cd "$(dirname "$0")" && pwd)"
TOOLCHAIN="$HERE/../cmake/mingw-w64.cmake"
JOBS="$(nproc)"
mkdir -p "$PREFIX/include" "$WORK"

cmake_cross() {  # <source dir> <build dir> [cmake args...]
  local src="$1" bld="$2"
  shift 2
  cmake -S "$src" -B "$bld" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DKORVEL_WINDOWS_DEPS="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$bld" -j "$JOBS" >/dev/null
  cmake --install "$bld" >/dev/null
}

# Header-only libraries: the Debian packages' headers, used as they are.
for dir in nlohmann fmt; do
  [ -e "$PREFIX/include/$dir" ] || ln -s "/usr/include/$dir" "$PREFIX/include/$dir"
done

if [ ! -f "$PREFIX/lib/libyaml-cpp.a" ]; then
  echo "building yaml-cpp for Windows (Debian source package)"
  apt_dir="$WORK/apt"
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  # The same archive and suite as the machine's own binary packages.
  uris="$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)"
  suite="$(awk '/^Suites:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)"
  uris="${uris:-http://deb.debian.org/debian}"
  suite="${suite:-$(. /etc/os-release && echo "$VERSION_CODENAME")}"
  cat >"$apt_dir/parts/debian-src.sources" <<SRC
Types: deb-src
URIs: $uris
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt_opts=(-o APT::Sandbox::User="$(id -un)" -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/parts"
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
  apt-get "${apt_opts[@]}" -qq update
  rm -rf "$WORK/yaml-cpp-src" && mkdir -p "$WORK/yaml-cpp-src"
  (cd "$WORK/yaml-cpp-src" && apt-get "${apt_opts[@]}" -qq source --download-only yaml-cpp)
  orig="$(ls "$WORK"/yaml-cpp-src/yaml-cpp_*.orig.tar.* | head -n1)"
  tar -xf "$orig" -C "$WORK/yaml-cpp-src"
  src="$(find "$WORK/yaml-cpp-src" -mindepth 1 -maxdepth 1 -type d | head -n1)"
  cmake_cross "$src" "$WORK/yaml-cpp-build" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
fi

if [ ! -f "$PREFIX/lib/libgtest.a" ]; then
  echo "building googletest for Windows (/usr/src/googletest)"
  cmake_cross /usr/src/googletest "$WORK/googletest-build" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
fi

rm -rf "$WORK"
