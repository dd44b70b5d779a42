#!/usr/bin/env bash
# The installed desktop files, checked by the desktop's own validators: the
# menu entry, the AppStream data, the icons' sizes and the manual pages.
# Arguments: BUILD_DIR APP_ID
set -euo pipefail
# shellcheck source=tests/package/common.sh
. "$(dirname "$0")/common.sh"
build=$1 id=$2
require_tool desktop-file-validate
require_tool appstreamcli
require_tool man

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
stage_install "$build" "$root"
share=$root/usr/share

desktop=$share/applications/$id.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
key() { grep -m1 "^$1=" "$desktop" | cut -d= -f2-; }
[ "$(key Exec)" = velmaro ] || fail "Exec: $(key Exec)"
[ "$(key Icon)" = "$id" ] || fail "Icon: $(key Icon)"
[[ "$(key Categories)" == Graphics\;2DGraphics\;RasterGraphics\;* ]] || fail "Categories: $(key Categories)"
for k in 'Name\[ru\]' 'Comment\[ru\]'; do
  grep -q "^$k=." "$desktop" || fail "no $k in the desktop entry"
done
grep -q '^MimeType=' "$desktop" && fail "the window program opens no files: no MimeType"

metainfo=$share/metainfo/$id.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $metainfo"
# The AppStream data and the desktop entry it launches, as one tree.
appstreamcli validate-tree --no-net "$root" || fail "appstreamcli validate-tree"
for q in "<id>$id</id>" "<launchable type=\"desktop-id\">$id.desktop</launchable>" \
         '<summary xml:lang="ru">' '<p xml:lang="ru">' '<release version=' '<content_rating type="oars-1.1"'; do
  grep -qF "$q" "$metainfo" || fail "$metainfo lacks $q"
done

# Each PNG icon is as large as its folder says (width and height in the
# PNG header, bytes 16 to 23).
for size in 16 22 24 32 48 64 128 256; do
  png=$share/icons/hicolor/${size}x${size}/apps/$id.png
  [ -f "$png" ] || fail "no $png"
  read -r w h < <(od -An -tu4 --endian=big -j16 -N8 "$png")
  [ "$w $h" = "$size $size" ] || fail "$png is $w x $h"
done

# The manual pages read without warnings from man.
for page in "$share"/man/man1/*.1.gz; do
  gzip -t "$page" || fail "$page is not gzipped"
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done
for page in velmaro velmaro-batch; do
  [ -f "$share/man/man1/$page.1.gz" ] || fail "no $page(1)"
done

# Only the two programs in bin/; the help page under share/velmaro/.
programs=$(cd "$root/usr/bin" && echo *)
[ "$programs" = "velmaro velmaro-batch" ] || fail "bin/ holds: $programs"
[ -f "$share/velmaro/VelmaroHLP.html" ] || fail "no help page in share/velmaro/"
echo "desktop files valid"
