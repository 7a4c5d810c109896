#!/usr/bin/env bash
# Whole-program benchmark of sprites and moves on a 1280 x 720 display under SDL's offscreen driver.
# Frame rates: N = 8, 32 and 128 sprites of 64 x 64 with an alpha channel, each moved a few pixels per
# frame with DisplaySprite, against a run that redraws and refreshes the whole display each frame
# (RefreshDisplay); and MoveBrush of a 64 x 64 alpha brush (layers off) per step against a whole-display
# redraw per step. Each figure is the median wall time of five runs less an empty twin applet's. No
# script command turns the vertical-blank wait off yet, so each MoveBrush step includes that wait.
# Usage: [SPRITES_N="8 32 128"] bench/sprites_fps/run.sh [build dir, default build/release] [frames, default 200]
# Startup is about 250 ms and varies by tens of ms: use some thousands of frames for steady figures.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
frames="${2:-200}"
player="$build/QuillmerePlayer"
applet_tool="$build/tools/qmapplet/qmapplet"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy

# a 64 x 64 RGBA picture with a soft alpha ramp
python3 - "$work/ball.png" <<'PY'
import struct, sys, zlib
w = h = 64
raw = b''.join(b'\0' + b''.join(bytes([x * 4, y * 4, 160, (x + y) * 2 % 256]) for x in range(w)) for y in range(h))
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
open(sys.argv[1], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) +
                              chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
PY

# $1 name, $2 sprite count, $3 the per-frame body (r0 is the frame, r20.. free), $4 set-up after loading
make_applet() {
    cat >"$work/$1.qasm" <<QASM
.function main
    .source "@bench.qws"
    .line 1
    LOADNUM     r20, 1, 0
    LOADCONST   r21, $2
    LOADNUM     r22, 1, 0
    SUB         r20, r20, r22
    JUMP        loadstep
load:
    GLOBAL_GET  r24, "loadsprite"
    COPY        r25, r20
    LOADCONST   r26, "$work/ball.png"
    TABLE_NEW   r27, 0, 0
    LOADNUM     r28, 1, 0
    INDEX_SET   r27, "loadalpha", r28
    CALL        r24, 4, 1
loadstep:
    FORSTEP     r20, load
    GLOBAL_GET  r24, "loadbrush"
    LOADNUM     r25, 1, 0
    LOADCONST   r26, "$work/ball.png"
    TABLE_NEW   r27, 0, 0
    LOADNUM     r28, 1, 0
    INDEX_SET   r27, "loadalpha", r28
    CALL        r24, 4, 1
$4
    LOADNUM     r0, 1, 0
    LOADCONST   r1, $frames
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
    "$applet_tool" --code "$work/$1.qasm" --display-size 1280,720 -o "$work/$1.qma"
}

# every sprite one step further: x = i * 9 + (frame mod 400) * 2, y = i * 5 (long runs stay on the display)
sprites_body() {
    cat <<BODY
    LOADNUM     r20, 1, 0
    LOADCONST   r21, $1
    LOADNUM     r22, 1, 0
    SUB         r20, r20, r22
    JUMP        innerstep
inner:
    GLOBAL_GET  r24, "displaysprite"
    COPY        r25, r20
    MUL         r26, r20, 9
    MOD         r27, r0, 400
    MUL         r27, r27, 2
    ADD         r26, r26, r27
    MUL         r27, r20, 5
    CALL        r24, 4, 1
innerstep:
    FORSTEP     r20, inner
BODY
}

timed() {
    local best=()
    for _ in 1 2 3 4 5; do
        local t0 t1
        t0=$(date +%s%N)
        "$player" -QUIET "$work/$1.qma" >/dev/null 2>&1 || { echo "run of $1 failed" >&2; exit 1; }
        t1=$(date +%s%N)
        best+=($(( (t1 - t0) / 1000 )))
    done
    printf '%s\n' "${best[@]}" | sort -n | sed -n 3p
}

refresh_body='    GLOBAL_GET  r24, "refreshdisplay"
    CALL        r24, 1, 1'
make_applet empty 1 "    COPY        r6, r0" ""
make_applet refresh 1 "$refresh_body" ""
base=$(timed empty)
full=$(( $(timed refresh) - base ))
echo "whole-display redraw: $(( full / frames )) us per frame ($(( frames * 1000000 / (full > 0 ? full : 1) )) fps)"
for n in ${SPRITES_N:-8 32 128}; do
    make_applet "sprites$n" "$n" "$(sprites_body "$n")" ""
    t=$(( $(timed "sprites$n") - base ))
    echo "N = $n sprites: $(( t / frames )) us per frame ($(( frames * 1000000 / (t > 0 ? t : 1) )) fps)"
done
# MoveBrush: frames steps of 2 pixels (speed 2), against a whole-display redraw per step
move_setup="    GLOBAL_GET  r24, \"movebrush\"
    LOADNUM     r25, 1, 0
    LOADNUM     r26, 0, 0
    LOADCONST   r27, 300
    LOADCONST   r28, $(( frames * 2 ))
    LOADCONST   r29, 300
    LOADNUM     r30, 2, 0
    CALL        r24, 7, 1"
make_applet move 1 "    COPY        r6, r0" "$move_setup"
t=$(( $(timed move) - base ))
echo "MoveBrush 64 x 64 alpha: $(( t / frames )) us per step ($(( frames * 1000000 / (t > 0 ? t : 1) )) steps per second)"
