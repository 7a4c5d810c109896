#!/usr/bin/env bash
# Makes the seeds of fuzz_brush_load in the folder $1: the PNG and ILBM seeds of the reader targets,
# each behind a few option prefixes (plain, alpha channel with a rectangle, palette pixels scaled,
# global alpha with smoothing).
set -eu
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
prefixes=(
    '\x00\x00\x00\x00\x00\x00\x00\x00'
    '\x01\x01\x02\x05\x03\x00\x00\x00'
    '\x02\x00\x00\x00\x00\x01\x10\x00'
    '\x0c\x00\x00\x00\x00\x02\x00\x80'
)
for f in "$here"/png/* "$here"/ilbm/*; do
    i=0
    for p in "${prefixes[@]}"; do
        { printf "$p"; cat "$f"; } > "$out/$(basename "$f").$i"
        i=$((i + 1))
    done
done
