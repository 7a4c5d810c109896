#!/usr/bin/env bash
# Whole-program start-up benchmark: the player on an applet that prints one line and ends (its default
# display opens a 640 x 480 window) beside its peer, a bare C program that opens the same window through
# SDL with a software renderer and a streaming texture, presents once and quits (startup_bare_sdl), each
# under SDL's dummy and offscreen video drivers; `lua5.4 -e 'print(1)'` stands beside them as a second
# yardstick. The runs are interleaved, five rounds of each, so that a busy machine weighs on all of them
# alike; the table gives the median wall time, the median CPU time (user + system), the largest resident
# set and, with valgrind, the instructions of one run as callgrind counts them (every thread's), with the
# player's ratios to the bare program under the same driver: on a shared machine the CPU time and the
# instruction count say more than the wall time.
# Usage: bench/startup/run.sh [build dir, default build/release] [player, default its QuillmerePlayer]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
player="${2:-$build/QuillmerePlayer}"
applet_tool="$build/tools/qmapplet/qmapplet"
bare="$build/bench/startup_bare_sdl"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$applet_tool" --code "$here/hello.qasm" -o "$work/hello.qma"

# label command...: appends "wall_us cpu_us max_rss_kb" of one run to $work/label: the CPU time of the
# run (getrusage of the process and what it waited for) and its resident set as /usr/bin/time reads it
# (a child that python spawns would inherit python's own peak).
once() {
    local label="$1"
    shift
    python3 -c '
import os, subprocess, sys, time
t0 = time.perf_counter()
p = subprocess.Popen(["/usr/bin/time", "-f", "%M"] + sys.argv[1:], stdout=subprocess.DEVNULL,
                     stderr=subprocess.PIPE, text=True)
err = p.stderr.read()
_, status, r = os.wait4(p.pid, 0)
wall = time.perf_counter() - t0
if status:
    sys.exit("failed: " + " ".join(sys.argv[1:]) + "\n" + err)
print(int(wall * 1e6), int((r.ru_utime + r.ru_stime) * 1e6), err.split()[-1])' "$@" >>"$work/$label"
}
have_lua=0
command -v lua5.4 >/dev/null && have_lua=1
for _ in 1 2 3 4 5; do
    [ $have_lua = 1 ] && once lua lua5.4 -e 'print(1)'
    for driver in dummy offscreen; do
        SDL_VIDEODRIVER=$driver SDL_AUDIODRIVER=dummy once "$driver" "$player" -QUIET "$work/hello.qma"
        [ -x "$bare" ] && SDL_VIDEODRIVER=$driver SDL_AUDIODRIVER=dummy once "bare-$driver" "$bare"
    done
done

# label command...: the instructions of one run, in $work/label.instr
count() {
    local label="$1"
    shift
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p' >"$work/$label.instr"
}
if command -v valgrind >/dev/null; then
    [ $have_lua = 1 ] && count lua lua5.4 -e 'print(1)'
    for driver in dummy offscreen; do
        SDL_VIDEODRIVER=$driver SDL_AUDIODRIVER=dummy count "$driver" "$player" -QUIET "$work/hello.qma"
        [ -x "$bare" ] && SDL_VIDEODRIVER=$driver SDL_AUDIODRIVER=dummy count "bare-$driver" "$bare"
    done
fi
instr() { [ -s "$work/$1.instr" ] && cat "$work/$1.instr" || echo 0; }

median_us() { cut -d' ' -f"$2" "$work/$1" | sort -n | sed -n 3p; } # label column
max_kb() { cut -d' ' -f3 "$work/$1" | sort -n | tail -n 1; }
[ -x "$bare" ] || echo "$bare not built: the comparison with the bare SDL program is skipped"
[ $have_lua = 1 ] || echo "lua5.4 not found: its row is left out"
printf '%-26s %9s %9s %9s %9s %11s %11s %11s\n' run "wall ms" "CPU ms" "RSS MB" "instr M" "x bare CPU" "x bare RSS" \
    "x bare ins"
for label in lua bare-dummy dummy bare-offscreen offscreen; do
    [ -f "$work/$label" ] || continue
    case $label in
    lua) name="lua5.4 -e 'print(1)'" peer= ;;
    bare-*) name="bare SDL, ${label#bare-}" peer= ;;
    *) name="player, $label" peer="bare-$label" ;;
    esac
    pc=0 pk=0 pi=0
    if [ -n "$peer" ] && [ -f "$work/$peer" ]; then
        pc=$(median_us "$peer" 2) pk=$(max_kb "$peer") pi=$(instr "$peer")
    fi
    awk -v l="$name" -v t="$(median_us $label 1)" -v c="$(median_us $label 2)" -v k="$(max_kb $label)" \
        -v i="$(instr $label)" -v pc="$pc" -v pk="$pk" -v pi="$pi" \
        'function x(v, w) { return w && v ? sprintf("%.2f", v / w) : "-" }
        BEGIN { printf "%-26s %9.1f %9.1f %9.1f %9.1f %11s %11s %11s\n", l, t / 1000, c / 1000, k / 1024, i / 1e6,
                x(c, pc), x(k, pk), x(i, pi) }'
done
