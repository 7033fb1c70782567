#!/usr/bin/env bash
# korvel's Debian package, made from a build into a temporary directory and
# never installed: its name and fields, exactly the files it should hold,
# Depends naming the package of every library the executable links, that
# the korvel inside runs, and that lintian finds no error and no warning.
#   tests/package/deb_test.sh SOURCE_DIR BUILD_DIR VERSION
set -euo pipefail
src=$1 build=$2 version=$3

tmp=$(mktemp -d "${TMPDIR:-/tmp}/korvel-deb-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
same() {  # what, got, want
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(printf '%s\n' "$3") <(printf '%s\n' "$2") | sed 's/^/  /' || true
  fi
}

deb=$(bash "$src/scripts/make-deb.sh" "$build" "$tmp/out")
arch=$(dpkg --print-architecture)
same "file name" "$deb" "$tmp/out/korvel_${version}_${arch}.deb"
same "Package" "$(dpkg-deb -f "$deb" Package)" "korvel"
same "Version" "$(dpkg-deb -f "$deb" Version)" "$version"
same "Architecture" "$(dpkg-deb -f "$deb" Architecture)" "$arch"

# The executable, its manual page, the example configuration, the copyright
# and the changelog, owned by root; nothing else.
same "files" "$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | LC_ALL=C sort -k3)" \
"drwxr-xr-x root/root ./
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/korvel
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/korvel/
-rw-r--r-- root/root ./usr/share/doc/korvel/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/korvel/config.example.yaml
-rw-r--r-- root/root ./usr/share/doc/korvel/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/korvel.1.gz"

dpkg-deb -x "$deb" "$tmp/x"
exe="$tmp/x/usr/bin/korvel"
doc="$tmp/x/usr/share/doc/korvel"
cmp -s "$doc/config.example.yaml" "$src/config.example.yaml" ||
  fail "the packaged config.example.yaml differs from the source's"
cmp -s "$doc/copyright" "$src/packaging/copyright" || fail "the packaged copyright differs from the source's"
cmp -s <(gzip -dc "$doc/changelog.gz") "$src/packaging/changelog" ||
  fail "the packaged changelog differs from the source's"
# The manual page carries the program's version.
same "manual page title" "$(gzip -dc "$tmp/x/usr/share/man/man1/korvel.1.gz" | sed -n 's/^\.TH //p')" \
  "KORVEL 1 2026-12-16 \"korvel $version\" \"User Commands\""
same "korvel --version" "$("$exe" --version)" "korvel $version"
if readelf -S "$exe" | grep -q '\.debug_info'; then fail "the executable is not stripped"; fi

# Depends: the names listed, one per line.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')
has() { printf '%s\n' "$names" | grep -qx -- "$1"; }
for want in 'libc6' 'libstdc++6' 'libcurl4' 'libssl3' 'libyaml-cpp0\.[0-9.]*' 'libtermkey1' \
  'libfmt[0-9]*'; do
  has "$want" || fail "Depends has no $want: $depends"
done
# Every library the executable names (DT_NEEDED) belongs to a package that
# Depends lists; the package is found from where the system resolves it.
needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf found no NEEDED libraries"
for lib in $needed; do
  path=$(ldd "$exe" | awk -v l="$lib" '$1 == l && $2 == "=>" {print $3}')
  [ -n "$path" ] || { fail "ldd does not resolve $lib"; continue; }
  pkg=""
  for p in "$path" "$(realpath "$path")" "${path#/usr}" "/usr${path}"; do
    pkg=$(dpkg -S "$p" 2>/dev/null | head -n1 | cut -d: -f1) && [ -n "$pkg" ] && break
  done
  [ -n "$pkg" ] || { fail "no package owns $path ($lib)"; continue; }
  has "$pkg" || fail "$lib comes from $pkg, which Depends does not name: $depends"
done

# What Debian's own checker says: no error and no warning.
if ! lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1); then
  fail "lintian:"
  printf '%s\n' "$lintian_out" | sed 's/^/  /'
elif printf '%s\n' "$lintian_out" | grep -qE '^[EW]: '; then
  fail "lintian reports:"
  printf '%s\n' "$lintian_out" | sed 's/^/  /'
fi

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "ok: $(basename "$deb"), Depends: $depends"
