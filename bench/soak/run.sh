#!/usr/bin/env bash
# Memory soak of a posting plug-in: the player runs soak.qasm, whose plug-in (soak_poster.c) posts a
# user message and an event of its own type every 2 ms from its own thread while the script serves
# events (mode 0: CheckEvents and Wait(20 ms) in turn; 1: WaitEvent; 2: Wait alone, serving nothing
# until the end; 3: as 2 for two minutes, then as 0; 4: as 0, each turn freeing and making again by handle
# 64 timers and 64 brushes). The resident set (VmRSS of /proc/PID/status) and its anonymous part (RssAnon) are
# sampled every 30 s; the table, the handler calls the script counted and the growth after the first
# minute are printed.
# Usage: bench/soak/run.sh [minutes, default 30] [mode, default 0] [build dir, default build/release]
#        [window: 1 opens a small display on SDL's offscreen driver, default 0]
# Environment: SOAK_INTERVAL seconds between samples (default 30).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
minutes="${1:-30}"
mode="${2:-0}"
build="${3:-$here/../../build/release}"
window="${4:-0}"
interval="${SOAK_INTERVAL:-30}"
player="$build/QuillmerePlayer"
applet_tool="$build/tools/qmapplet/qmapplet"
work="$(mktemp -d)"
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -shared -fPIC -fexceptions -fvisibility=hidden -I "$here/../../include" -o "$work/soakposter.qmp" \
    "$here/soak_poster.c" -lpthread
"$applet_tool" --code "$here/soak.qasm" -o "$work/soak.qma"

seconds=$((minutes * 60))
SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy "$player" -QUIET "$work/soak.qma" \
    -plugin "$work/soakposter.qmp" -seconds "$seconds" -mode "$mode" -shown "$window" >"$work/out.txt" 2>&1 &
pid=$!

# the whole resident set, and its anonymous part (the heaps and stacks; the rest is mapped files, which
# the system may drop and read again under memory pressure)
rss() { awk '/^VmRSS:/ { r = $2 } /^RssAnon:/ { a = $2 } END { if (r) print r, a }' "/proc/$pid/status" 2>/dev/null || true; }
printf '%8s %10s %10s\n' seconds rss_kB anon_kB
first_minute=
last=
for ((t = 0; t <= seconds; t += interval)); do
    [ "$t" -gt 0 ] && sleep "$interval"
    kb="$(rss)"
    [ -z "$kb" ] && break
    printf '%8d %10d %10d\n' "$t" $kb
    [ "$t" -ge 60 ] && [ -z "$first_minute" ] && first_minute="$kb"
    last="$kb"
done
wait "$pid" || { echo "the player ended with status $?:" >&2; cat "$work/out.txt" >&2; exit 1; }
pid=
cat "$work/out.txt"
if [ -n "$first_minute" ] && [ -n "$last" ]; then
    awk -v a="$first_minute" -v b="$last" -v m="$minutes" 'BEGIN {
        split(a, x, " "); split(b, y, " ")
        printf "after the first minute: resident %d kB -> %d kB (%+d kB, %+.2f %%; %+.1f kB a minute)\n",
               x[1], y[1], y[1] - x[1], (y[1] - x[1]) * 100 / x[1], (y[1] - x[1]) / (m - 1)
        printf "                        anonymous %d kB -> %d kB (%+d kB, %+.2f %%; %+.1f kB a minute)\n",
               x[2], y[2], y[2] - x[2], (y[2] - x[2]) * 100 / x[2], (y[2] - x[2]) / (m - 1) }'
fi
