#!/usr/bin/env bash
# Whole-program benchmark of the pen commands on a shown palette picture: a 640 x 480 picture on the
# default palette is shown, then a loop runs SetPen (each one redraws the display) or GetBestPen on a
# 256-colour palette object N times; a twin applet runs the same loop with an empty body. The wall-time
# medians of five runs give nanoseconds per command, under SDL's offscreen driver.
# Usage: bench/palette/run.sh [build dir, default build/release] [SetPen count, default 2000]
#        [GetBestPen count, default 500000]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
setpen_n="${2:-2000}"
bestpen_n="${3:-500000}"
player="$build/QuillmerePlayer"
applet_tool="$build/tools/qmapplet/qmapplet"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy

# $1: name, $2: the loop count, $3: the loop body (r0 is the counter, r6.. free)
make_applet() {
    local n="$2"
    cat >"$work/$1.qasm" <<QASM
.function main
    .source "@bench.qws"
    .line 1
    GLOBAL_GET  r6, "createbgpic"
    LOADNUM     r7, 2, 0
    LOADCONST   r8, 640
    LOADCONST   r9, 480
    TABLE_NEW   r10, 0, 0
    LOADCONST   r11, -1000
    INDEX_SET   r10, "palette", r11
    LOADNUM     r11, 3, 0
    INDEX_SET   r10, "fillpen", r11
    CALL        r6, 5, 1
    GLOBAL_GET  r6, "displaybgpic"
    LOADNUM     r7, 2, 0
    CALL        r6, 2, 1
    GLOBAL_GET  r6, "createpalette"
    LOADNUM     r7, 1, 0
    CALL        r6, 2, 1
    LOADNUM     r0, 1, 0
    LOADCONST   r1, $n
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2
    JUMP        step
body:
$3
step:
    FORSTEP     r0, body
    RETURN      r0, 1, 0
.end
QASM
    "$applet_tool" --code "$work/$1.qasm" -o "$work/$1.qma"
}

make_applet empty_setpen "$setpen_n" "    COPY        r6, r0"
make_applet empty_bestpen "$bestpen_n" "    COPY        r6, r0"
make_applet setpen "$setpen_n" "    GLOBAL_GET  r6, \"setpen\"
    LOADNUM     r7, 1, 0
    MUL         r8, r0, 4099
    CALL        r6, 3, 1"
make_applet bestpen "$bestpen_n" "    GLOBAL_GET  r6, \"getbestpen\"
    LOADNUM     r7, 1, 0
    MUL         r8, r0, 4099
    CALL        r6, 3, 2"

median_ns() {
    for _ in 1 2 3 4 5; do
        start=$(date +%s%N)
        "$player" -QUIET "$work/$1.qma" >/dev/null
        echo $(($(date +%s%N) - start))
    done | sort -n | sed -n 3p
}

for name in setpen bestpen; do
    base=$(median_ns "empty_$name")
    t=$(median_ns "$name")
    count="${name}_n"
    awk -v n="$name" -v t="$t" -v b="$base" -v c="${!count}" \
        'BEGIN { printf "%-8s %10.0f ns per command (%d commands, %.1f ms beyond the empty loop)\n", n, (t - b) / c, c, (t - b) / 1e6 }'
done
