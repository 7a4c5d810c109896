#!/usr/bin/env bash
# Whole-program start-up benchmark: the player on an applet that prints one line and ends, without a
# window and with one (a declared display size opens display 1), under SDL's dummy and offscreen video
# drivers, beside `lua5.4 -e 'print(1)'` in the same run. Median wall time of five runs and the largest
# resident set of them.
# Usage: bench/startup/run.sh [build dir, default build/release]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
player="$build/QuillmerePlayer"
applet_tool="$build/tools/qmapplet/qmapplet"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$applet_tool" --code "$here/hello.qasm" -o "$work/hello.qma"
"$applet_tool" --code "$here/hello.qasm" --display-size 320,240 -o "$work/window.qma"

# command...: "median_ms max_rss_kb" over five runs
measure() {
    local times=() rss=0
    for _ in 1 2 3 4 5; do
        local t0 t1 kb
        t0=$(date +%s%N)
        kb=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
        t1=$(date +%s%N)
        times+=($(( (t1 - t0) / 1000 )))
        (( kb > rss )) && rss=$kb
    done
    local median
    median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
    echo "$median $rss"
}

if command -v lua5.4 >/dev/null; then
    read -r lua_us lua_kb < <(measure lua5.4 -e 'print(1)')
else
    echo "lua5.4 not found: the comparison is skipped"
    lua_us=0 lua_kb=0
fi
printf '%-24s %10s %10s %12s\n' run "ms" "RSS (MB)" "x lua5.4"
row() { # label us kb
    awk -v l="$1" -v t="$2" -v k="$3" -v base="$lua_us" \
        'BEGIN { printf "%-24s %10.1f %10.1f %12s\n", l, t / 1000, k / 1024, base ? sprintf("%.2f", t / base) : "-" }'
}
row "lua5.4 -e 'print(1)'" "$lua_us" "$lua_kb"
for driver in dummy offscreen; do
    for applet in hello window; do
        read -r us kb < <(SDL_VIDEODRIVER=$driver SDL_AUDIODRIVER=dummy measure "$player" -QUIET "$work/$applet.qma")
        row "$applet ($driver)" "$us" "$kb"
    done
done
