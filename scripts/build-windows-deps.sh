#!/usr/bin/env bash
# Builds the libraries korvel's Windows build needs that Debian ships no
# mingw-w64 build of, with the cross compiler, from Debian's own sources:
#   yaml-cpp   from their Debian source packages (fetched with apt-get
#   utf8proc   source through a private source list; the machine's apt
#   zstd       setup is not touched)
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

apt_ready=""
# Unpacks the upstream sources of Debian source package <name> and prints
# the directory they are in.
debian_source() {  # <name>
  local name="$1" apt_dir="$WORK/apt"
  local apt_opts=(-o APT::Sandbox::User="$(id -un)" -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/parts"
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
  if [ -z "$apt_ready" ]; then
    mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    # The same archive and suite as the machine's own binary packages.
    local uris suite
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
    apt-get "${apt_opts[@]}" -qq update >&2
    apt_ready=1
  fi
  rm -rf "$WORK/$name-src" && mkdir -p "$WORK/$name-src"
  (cd "$WORK/$name-src" && apt-get "${apt_opts[@]}" -qq source --download-only "$name" >&2)
  local orig
  orig="$(ls "$WORK/$name-src/${name}"_*.orig.tar.* | head -n1)"
  tar -xf "$orig" -C "$WORK/$name-src"
  find "$WORK/$name-src" -mindepth 1 -maxdepth 1 -type d | head -n1
}

if [ ! -f "$PREFIX/lib/libyaml-cpp.a" ]; then
  echo "building yaml-cpp for Windows (Debian source package)"
  src="$(debian_source yaml-cpp)"
  cmake_cross "$src" "$WORK/yaml-cpp-build" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
fi

if [ ! -f "$PREFIX/lib/libutf8proc.a" ]; then
  echo "building utf8proc for Windows (Debian source package)"
  src="$(debian_source utf8proc)"
  cmake_cross "$src" "$WORK/utf8proc-build" -DUTF8PROC_ENABLE_TESTING=OFF -DUTF8PROC_INSTALL=ON
fi

if [ ! -f "$PREFIX/lib/libzstd.a" ]; then
  echo "building zstd for Windows (Debian source package libzstd)"
  src="$(debian_source libzstd)"
  cmake_cross "$src/build/cmake" "$WORK/zstd-build" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
fi

if [ ! -f "$PREFIX/lib/libgtest.a" ]; then
  echo "building googletest for Windows (/usr/src/googletest)"
  cmake_cross /usr/src/googletest "$WORK/googletest-build" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
fi

rm -rf "$WORK"
