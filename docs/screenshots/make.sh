#!/usr/bin/env bash
# Retakes the screenshots of every window on a virtual display. Needs xvfb,
# imagemagick and, for the window frames, the openbox window manager.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build}"
cmake --build "$build" --target velmaro_screenshots
# Openbox draws a maximise button on every frame, whatever the window asks
# for; none of the program's windows has one, and on the narrow folder
# dialog it leaves too little room for the caption. The frames are drawn
# without it.
rc="$(mktemp --suffix=.xml)"
trap 'rm -f "$rc"' EXIT
if [ -f /etc/xdg/openbox/rc.xml ]; then
  sed 's|<titleLayout>[A-Z]*</titleLayout>|<titleLayout>NLIC</titleLayout>|' /etc/xdg/openbox/rc.xml >"$rc"
fi
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  if command -v openbox >/dev/null; then
    if [ -s "$1" ]; then openbox --config-file "$1" >/dev/null 2>&1 & else openbox >/dev/null 2>&1 & fi
    sleep 1
  fi
  "$0/tests/gui/velmaro_screenshots" docs/screenshots
' "$build" "$rc"
ls -l docs/screenshots/*.png
