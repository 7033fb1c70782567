#!/usr/bin/env bash
# Builds korvel's Debian package from a built tree, without installing it:
#   scripts/make-deb.sh BUILD_DIR OUT_DIR
# The files come from the tree's install rules (prefix /usr, stripped) into a
# staging directory, with the copyright and changelog of packaging/; Depends
# is what dpkg-shlibdeps finds the executable linked against. The Maintainer
# is $DEBFULLNAME <$DEBEMAIL> when they are set. Writes OUT_DIR/korvel_<version>_<arch>.deb and prints its
# path.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
root="$work/root"

DESTDIR="$root" cmake --install "$build" --prefix /usr --strip >/dev/null
chmod -R u+rwX,go=rX "$root"  # whatever the umask was
exe="$root/usr/bin/korvel"
[ -x "$exe" ] || { echo "$0: $exe was not installed" >&2; exit 1; }
man="$root/usr/share/man/man1/korvel.1"
[ -f "$man" ] || { echo "$0: $man was not installed" >&2; exit 1; }

# What Debian wants beside them: the manual page and the changelog
# compressed (without a time stamp, so the same input gives the same
# package), and the copyright in the machine-readable format.
packaging=$(cd "$(dirname "$0")/../packaging" && pwd)
doc="$root/usr/share/doc/korvel"
gzip -9n "$man"
gzip -9n <"$packaging/changelog" >"$doc/changelog.gz"
install -m 0644 "$packaging/copyright" "$doc/copyright"

# The version is the one the program itself reports (from the build).
version=$("$exe" --version | sed -n 's/^korvel //p')
[ -n "$version" ] || { echo "$0: korvel --version gave no version" >&2; exit 1; }
# A release is described in the changelog before it is packaged.
logged=$(sed -n '1s/^korvel (\([^)]*\)).*/\1/p' "$packaging/changelog")
[ "$logged" = "$version" ] || {
  echo "$0: packaging/changelog begins with version '$logged', not $version: add its entry" >&2
  exit 1
}
arch=$(dpkg --print-architecture)

# dpkg-shlibdeps wants to run where a debian/control is.
mkdir -p "$work/src/debian"
printf 'Source: korvel\n\nPackage: korvel\nArchitecture: any\n' >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O -e"$exe" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "$0: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

# Debian's usual variables name whoever builds a package for others.
maintainer="${DEBFULLNAME:-korvel maintainers} <${DEBEMAIL:-maintainers@users.noreply.c-seed-f3a937ba.example}>"

mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<CONTROL
Package: korvel
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Section: utils
Priority: optional
Description: full-screen terminal launcher and history browser for claude
 korvel lists numbered workspaces from ~/.korvel/config.yaml and starts the
 claude CLI in one, and browses, summarises and resumes claude's sessions.
 An example configuration is in /usr/share/doc/korvel/config.example.yaml.
CONTROL

deb="$out/korvel_${version}_${arch}.deb"
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"
