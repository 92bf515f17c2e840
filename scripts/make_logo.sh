#!/usr/bin/env bash
# Draws the launcher's default pictures with ImageMagick: packaging/logo.png (64 x 64, 8-bit
# RGBA, the window's logo and icon; the build value VELDAN_LOGO) and packaging/icon.png
# (1024 x 1024, the same drawing for the macOS application icon; VELDAN_ICON). Run it again only
# when the drawing changes; the build uses the committed files. The output is byte-for-byte
# reproducible (no time chunks).
set -euo pipefail
cd "$(dirname "$0")/.."

# draw SIZE OUT: the drawing, laid out on 64 x 64 and scaled to SIZE.
draw() {
  local size=$1 out=$2 s
  s=$(awk -v n="$size" 'BEGIN { print n / 64 }')
  # c X: a coordinate of the 64 x 64 layout at this size.
  c() { awk -v s="$s" -v v="$1" 'BEGIN { printf "%g", v * s }'; }
  convert -size "${size}x${size}" xc:none \
    -fill '#1d3b53' -draw "roundrectangle $(c 2),$(c 2) $(c 61),$(c 61) $(c 13),$(c 13)" \
    -fill none -stroke white -strokewidth "$(c 7)" \
    -draw "stroke-linecap round stroke-linejoin round polyline $(c 17),$(c 17) $(c 32),$(c 40) $(c 47),$(c 17)" \
    -stroke none -fill '#f2a93b' -draw "circle $(c 32),$(c 51) $(c 32),$(c 55)" \
    -strip -define png:exclude-chunks=date,time "PNG32:$out"
  echo "$out: $(wc -c <"$out") bytes"
}
mkdir -p packaging
draw 64 packaging/logo.png
draw 1024 packaging/icon.png
