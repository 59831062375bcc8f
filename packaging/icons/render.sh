#!/bin/sh
# Renders the PNG sizes of the icon from its SVG (needs rsvg-convert, librsvg2-bin).
# The PNGs are committed, so the build needs no SVG renderer; run this after
# changing the SVG.
set -eu
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" tarnquill-launcher.svg -o "tarnquill-launcher-$size.png"
done
