#!/usr/bin/env bash
# Draws every icon from tessaro.svg. Run it after editing the SVG and commit
# the results: the build uses the PNGs as they are.
# Needs rsvg-convert (librsvg2-bin) and ImageMagick's convert.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" tessaro.svg -o "tmp-$size.png"
done
# PNG32: force 8-bit RGBA so the compiled-in window icon is 32 x 32 x 4 bytes.
convert tmp-32.png PNG32:32x32.png
convert tmp-128.png PNG32:128x128.png
convert tmp-256.png PNG32:128x128@2x.png
convert tmp-256.png PNG32:256x256.png
convert tmp-16.png tmp-24.png tmp-32.png tmp-48.png tmp-64.png tmp-256.png icon.ico
# The freedesktop icon theme's sizes, for the Linux package.
mkdir -p hicolor
for size in 16 24 32 48 64 128 256; do
  cp "tmp-$size.png" "hicolor/${size}x${size}.png"
done
rm -f tmp-*.png
