#!/usr/bin/env bash
# Whole-program figure of the vector path benchmark: the player runs star_applet.py's applet (the star
# drawn COUNT times into a 1920 x 1080 brush) and star_cairo.c draws the same COUNT times with cairo;
# user+system seconds per drawing, with the run that only builds the path taken off the player's.
# Usage: bench/draw/run_star.sh [build dir, default build/release] [COUNT, default 50]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
count="${2:-50}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/star_cairo" "$here/star_cairo.c" $(pkg-config --cflags --libs cairo) -lm
cpu() { # user+system seconds of a command
    /usr/bin/env time -f '%U %S' -o "$work/t" "$@" >/dev/null
    awk '{ print $1 + $2 }' "$work/t"
}
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy
printf '%-8s %14s %14s %7s\n' star "player (ms)" "cairo (ms)" ratio
for mode in filled stroked; do
    for n in 0 "$count"; do
        python3 "$here/star_applet.py" "$mode" "$n" >"$work/$mode$n.qasm"
        "$build/tools/qmapplet/qmapplet" --code "$work/$mode$n.qasm" -o "$work/$mode$n.qma"
    done
    base=$(cpu "$build/QuillmerePlayer" -QUIET "$work/${mode}0.qma")
    ours=$(cpu "$build/QuillmerePlayer" -QUIET "$work/$mode$count.qma")
    theirs=$(cpu "$work/star_cairo" "$mode" "$count")
    awk -v m="$mode" -v b="$base" -v o="$ours" -v t="$theirs" -v n="$count" \
        'BEGIN { p = (o - b) * 1000 / n; c = t * 1000 / n; printf "%-8s %14.1f %14.1f %7.2f\n", m, p, c, p / c }'
done
