#!/usr/bin/env bash
# The Debian package: its name, its control fields and every file in it
# against the table below; nothing else may be in it.
# The package's velmaro-batch, run from the unpacked package, links no Qt
# and finds its metafile player module by its own location.
# Arguments: BUILD_DIR APP_ID VERSION MAINTAINER PLAYER_MODULE
# (PLAYER_MODULE: the module's path in the package, e.g.
# usr/lib/velmaro/metafile-player.so)
set -euo pipefail
# shellcheck source=tests/package/common.sh
. "$(dirname "$0")/common.sh"
build=$1 id=$2 version=$3 maintainer=$4 module=$5
wmf=$(cd "$(dirname "$0")/../data/pillow/wmf" && pwd)/drawing.wmf
require_tool cpack
require_tool dpkg-deb
require_tool dpkg-shlibdeps
require_tool readelf

# Every file the package holds (directories aside).
required=(
  usr/bin/velmaro
  usr/bin/velmaro-batch
  "$module"
  usr/share/velmaro/VelmaroHLP.html
  "usr/share/applications/$id.desktop"
  "usr/share/metainfo/$id.metainfo.xml"
  "usr/share/icons/hicolor/scalable/apps/$id.svg"
  "usr/share/icons/hicolor/16x16/apps/$id.png"
  "usr/share/icons/hicolor/22x22/apps/$id.png"
  "usr/share/icons/hicolor/24x24/apps/$id.png"
  "usr/share/icons/hicolor/32x32/apps/$id.png"
  "usr/share/icons/hicolor/48x48/apps/$id.png"
  "usr/share/icons/hicolor/64x64/apps/$id.png"
  "usr/share/icons/hicolor/128x128/apps/$id.png"
  "usr/share/icons/hicolor/256x256/apps/$id.png"
  usr/share/man/man1/velmaro.1.gz
  usr/share/man/man1/velmaro-batch.1.gz
  usr/share/bash-completion/completions/velmaro-batch
  usr/share/doc/velmaro/copyright
  usr/share/doc/velmaro/changelog.gz
)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
deb="$out/velmaro_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velmaro ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = graphics ] || fail "Section: $(field Section)"
[ "$(field Maintainer)" = "$maintainer" ] || fail "Maintainer: $(field Maintainer)"
[ "$(field Recommends)" = xdg-utils ] || fail "Recommends: $(field Recommends)"
depends=", $(field Depends),"
# Computed from the binaries, and the data packages the binaries do not name.
for p in libqt6widgets6 libjpeg62-turbo zlib1g qt6-qpa-plugins qt6-translations-l10n fonts-liberation2; do
  [[ $depends == *", $p"[\ ,]* ]] || fail "Depends lacks $p: $depends"
done
description=$(field Description)
[ "$(sed -n 1p <<<"$description")" != "" ] || fail "no short description"
[ "$(wc -l <<<"$description")" -ge 3 ] || fail "no long description: $description"

# The files, with their modes: programs executable, the rest read-only data.
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, substr($6, 3)}' | sort -k2)
files=$(awk '{print $2}' <<<"$listing")
for f in "${required[@]}"; do
  grep -qxF "$f" <<<"$files" || fail "missing from the package: $f"
done
while read -r mode f; do
  known=0
  for e in "${required[@]}"; do [ "$f" = "$e" ] && known=1; done
  [ $known = 1 ] || fail "not expected in the package: $f"
  case $f in
    usr/bin/*) [ "$mode" = -rwxr-xr-x ] || fail "$f: $mode" ;;
    *) [ "$mode" = -rw-r--r-- ] || fail "$f: $mode" ;;
  esac
done <<<"$listing"
# Owned by root, as dpkg installs it.
owners=$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)
[ "$owners" = root/root ] || fail "owners: $owners"

root=$out/root
dpkg-deb -x "$deb" "$root"
batch=$root/usr/bin/velmaro-batch
needed=$(readelf -d "$batch" | grep NEEDED) || fail "readelf -d $batch"
if grep -q 'libQt6' <<<"$needed"; then fail "velmaro-batch links Qt: $needed"; fi
[ -f "$wmf" ] || fail "test data absent: $wmf"
mkdir "$out/pictures"
"$batch" "$wmf" --size none --format bmp -o "$out/pictures" >"$out/batch.log" 2>&1 || {
  cat "$out/batch.log"; fail "the packaged velmaro-batch did not convert $wmf"; }
[ -s "$out/pictures/drawing_thumb.bmp" ] || fail "no picture of $wmf: $(cat "$out/batch.log")"
echo "package: $(basename "$deb"), $(wc -l <<<"$files") files as listed"
