#!/usr/bin/env bash
# Whole-program benchmark of sprites and moves on a 1280 x 720 display under SDL's offscreen driver.
# Frame rates: N = 8, 32 and 128 sprites of 64 x 64 with an alpha channel, each moved a few pixels per
# frame with DisplaySprite, in two layouts (a cluster where each sprite overlaps up to 15 others, and a
# spread over the whole display), against runs that redraw and refresh the whole display each frame
# (RefreshDisplay), once with an empty scene and once with the N sprites shown; and MoveBrush of a 64 x 64 alpha brush (layers and the vertical-blank wait off) per
# step against a whole-display redraw per step. Each figure is the median of five runs less an empty
# twin applet's, in processor time (perf stat's task-clock; the machine may be shared, which stretches
# wall time), with the wall time beside it.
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

# $1 name, $2 sprite count, $3 the per-frame body (r0 is the frame, r20.. free), $4 set-up after loading.
# Every frame ends with CheckEvent, as an applet's frame ends with an event check or a wait: that is where
# shown sprites' held rectangles are composed and the window is brought up to date, so each frame's
# figure includes them (without it a run of DisplaySprite calls would be composed once, at the end).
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
    GLOBAL_GET  r24, "checkevent"
    CALL        r24, 1, 1
step:
    FORSTEP     r0, body
    RETURN      r0, 1, 0
.end
QASM
    # the display's own size (--display-size sets the full-screen mode's, not the display's)
    "$applet_tool" --code "$work/$1.qasm" --legacy-size 1280,720 -o "$work/$1.qma"
}

# every sprite one step further: $1 sprites, $2 the lines that set x (r26) and y (r27) from the sprite
# number (r20) and the frame (r0)
moves_body() {
    cat <<BODY
    LOADNUM     r20, 1, 0
    LOADCONST   r21, $1
    LOADNUM     r22, 1, 0
    SUB         r20, r20, r22
    JUMP        innerstep
inner:
    GLOBAL_GET  r24, "displaysprite"
    COPY        r25, r20
$2
    CALL        r24, 4, 1
innerstep:
    FORSTEP     r20, inner
BODY
}
# cluster: x = i * 9 + (frame mod 400) * 2, y = i * 5, so that each sprite overlaps up to 15 others
cluster_xy='    MUL         r26, r20, 9
    MOD         r27, r0, 400
    MUL         r27, r27, 2
    ADD         r26, r26, r27
    MUL         r27, r20, 5'
# spread over the whole display: x = (i * 151 + frame * 2) mod 1216, y = i * 89 mod 656 (long runs stay on
# the display in both)
spread_xy='    MUL         r26, r20, 151
    MUL         r27, r0, 2
    ADD         r26, r26, r27
    MOD         r26, r26, 1216
    MUL         r27, r20, 89
    MOD         r27, r27, 656'

# median of five runs: "cpu wall" in microseconds
timed() {
    local runs=()
    for _ in 1 2 3 4 5; do
        local t0 t1 cpu
        t0=$(date +%s%N)
        perf stat -x, -e task-clock -o "$work/time" "$player" -QUIET "$work/$1.qma" >/dev/null 2>&1 ||
            { echo "run of $1 failed" >&2; exit 1; }
        cpu=$(awk -F, '/task-clock/ { print $1 / 1000 }' "$work/time")
        t1=$(date +%s%N)
        runs+=("$(awk -v c="$cpu" -v w=$(( (t1 - t0) / 1000 )) 'BEGIN { printf "%d %d", c * 1e6, w }')")
    done
    printf '%s\n' "${runs[@]}" | sort -n | sed -n 3p
}

# $1 name, $2 label, $3 (optional) the same scene's redraw in us per frame: the time per frame less the
# empty applet's, and with $3 how many times faster than the whole redraw and the same scene's redraw
report() {
    local t cpu wall extra=""
    t=$(timed "$1")
    cpu=$(( ${t% *} - ${base% *} ))
    wall=$(( ${t#* } - ${base#* } ))
    cpu=$(( cpu > 0 ? cpu : 1 ))
    last=$(( cpu / frames ))
    if [ -n "${3:-}" ]; then
        extra=$(awk -v r="$redraw" -v s="$3" -v c="$cpu" -v f="$frames" \
            'BEGIN { t = c / f; printf " (%.1fx the whole redraw, %.1fx the same scene redrawn)", r / t, s / t }')
    fi
    echo "$2: $last us per frame ($(( frames * 1000000 / cpu )) fps; wall $(( wall / frames )) us)$extra"
}

refresh_body='    GLOBAL_GET  r24, "refreshdisplay"
    CALL        r24, 1, 1'
make_applet empty 1 "    COPY        r6, r0" ""
make_applet refresh 1 "$refresh_body" ""
base=$(timed empty)
report refresh "whole-display redraw"
redraw=$last
# The same scene redrawn whole: the N sprites shown once (spread, at frame 0's places), then each
# frame RefreshDisplay, which composes the background and every sprite over the whole display and
# brings it to the window. Each layout's figure is given against both redraws.
for n in ${SPRITES_N:-8 32 128}; do
    make_applet "scene$n" "$n" "$refresh_body" "    LOADNUM     r0, 0, 0
$(moves_body "$n" "$spread_xy")"
    report "scene$n" "whole-display redraw with N = $n sprites shown"
    scene=$last
    make_applet "sprites$n" "$n" "$(moves_body "$n" "$cluster_xy")" ""
    report "sprites$n" "N = $n sprites, cluster" "$scene"
    make_applet "spread$n" "$n" "$(moves_body "$n" "$spread_xy")" ""
    report "spread$n" "N = $n sprites, spread" "$scene"
done
# MoveBrush: 600 steps of 2 pixels (speed 2) across the display per call, MOVES calls (default 100: a
# step costs little beside the start-up), with the vertical-blank wait off, against a whole-display
# redraw per step
moves=${MOVES:-100}
move_body="    GLOBAL_GET  r24, \"movebrush\"
    LOADNUM     r25, 1, 0
    LOADNUM     r26, 0, 0
    LOADCONST   r27, 300
    LOADCONST   r28, 1200
    LOADCONST   r29, 300
    LOADNUM     r30, 2, 0
    CALL        r24, 7, 1"
disable_vwait="    GLOBAL_GET  r24, \"disablevwait\"
    CALL        r24, 1, 1"
saved=$frames
frames=$moves
make_applet move 1 "$move_body" "$disable_vwait"
frames=$(( moves * 600 ))
report move "MoveBrush 64 x 64 alpha, per step"
frames=$saved
