#!/usr/bin/env bash
# Renders app/velmaro.svg into the PNG icons of app/icons/ at the sizes of
# the hicolor theme. Run after changing the drawing (needs librsvg2-bin);
# the PNGs are kept in the tree so the build needs no SVG renderer.
set -euo pipefail
cd "$(dirname "$0")/.."
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" --format png \
    --output "app/icons/velmaro-$size.png" app/velmaro.svg
done
