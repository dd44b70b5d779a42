#!/usr/bin/env bash
# Retakes the screenshots of every window on a virtual display. Needs xvfb,
# imagemagick and, for the window frames, the openbox window manager.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build}"
cmake --build "$build" --target velmaro_screenshots
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  if command -v openbox >/dev/null; then openbox >/dev/null 2>&1 & sleep 1; fi
  "$0/tests/gui/velmaro_screenshots" docs/screenshots
' "$build"
ls -l docs/screenshots/*.png
