#!/usr/bin/env bash
# The Debian package of a build: packed by CPack into a scratch folder, it holds the program,
# its core and window module under /opt/velmora, the launcher link, the desktop entry and the
# icon, under the file name the updater accepts.
# Argument: the build folder.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb="$work/velmora-$version-amd64.deb"
[ -f "$deb" ] || { echo "no $deb"; ls "$work"; exit 1; }
# The updater's own check: an ar archive whose first member is debian-binary = "2.0\n".
[ "$(head -c 8 "$deb")" = '!<arch>' ] || { echo "not an ar archive"; exit 1; }
[ "$(dd if="$deb" bs=1 skip=68 count=4 2>/dev/null)" = "2.0" ] || { echo "first member is not debian-binary 2.0"; exit 1; }
list=$(dpkg-deb -c "$deb")
for want in ./opt/velmora/velmora ./opt/velmora/core/velmora-new-core ./usr/share/applications/velmora.desktop \
            ./usr/share/icons/hicolor/scalable/apps/velmora.svg "./usr/bin/velmora -> ../../opt/velmora/velmora"; do
  grep -qF -- "$want" <<<"$list" || { echo "missing $want"; echo "$list"; exit 1; }
done
fields=$(dpkg-deb -f "$deb" Package Version Architecture Depends)
grep -q "^Package: velmora$" <<<"$fields" && grep -q "^Version: $version$" <<<"$fields" && grep -q "^Architecture: amd64$" <<<"$fields" \
  || { echo "$fields"; exit 1; }
grep -q "^Depends: .*libcurl" <<<"$fields" || { echo "no library dependencies: $fields"; exit 1; }
# The libraries of the QUIC module the core carries inside itself, which no scan of the files sees.
grep -q "^Depends: .*libngtcp2-9.*" <<<"$fields" && grep -q "^Depends: .*libgnutls30" <<<"$fields" \
  || { echo "no QUIC module dependencies: $fields"; exit 1; }
# The installed program runs from its folder and finds its core there.
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
"$work/root/opt/velmora/velmora" --help >/dev/null
echo "package ok: $(basename "$deb")"
