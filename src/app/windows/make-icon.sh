#!/usr/bin/env bash
# Builds the executable's icon group from the project's drawn icon: the same
# 16, 24, 32, 48, 64 and 256 pixel images, each stored as PNG.
# Usage: make-icon.sh <icons/icon.ico> <output.ico>
set -euo pipefail
source_ico=$1
output=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
icotool -x -o "$work" "$source_ico"
images=()
for size in 16 24 32 48 64 256; do
  png=$(ls "$work"/*_"${size}x${size}x32".png)
  images+=(--raw="$png")
done
icotool -c -o "$output" "${images[@]}"
