#!/usr/bin/env bash
# Whole-program benchmark of the player on applets written a statement per line, as a compiler writes
# them: instructions counted by callgrind (beyond an empty applet) with the start-up line hook active
# and with DisableLineHook called first, then wall-time medians beside python3 running the same programs.
# Usage: bench/applets/run.sh [build dir, default build/release]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
player="$build/QuillmerePlayer"
applet_tool="$build/tools/qmapplet/qmapplet"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Each applet, and a twin whose first line switches the hook off.
for name in empty loop fib; do
    "$applet_tool" --code "$here/$name.qasm" -o "$work/$name.qma"
    awk 'BEGIN { done = 0 }
         { print }
         /^    \.line 1$/ && !done { print "    GLOBAL_GET  r9, \"disablelinehook\""; print "    CALL        r9, 1, 1"; done = 1 }' \
        "$here/$name.qasm" >"$work/${name}_off.qasm"
    "$applet_tool" --code "$work/${name}_off.qasm" -o "$work/${name}_off.qma"
done

instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$player" -QUIET "$1" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

if command -v valgrind >/dev/null; then
    base=$(instructions "$work/empty.qma")
    base_off=$(instructions "$work/empty_off.qma")
    printf '%-6s %16s %16s %7s\n' applet "hook active (M)" "hook off (M)" ratio
    for name in loop fib; do
        on=$(( $(instructions "$work/$name.qma") - base ))
        off=$(( $(instructions "$work/${name}_off.qma") - base_off ))
        awk -v n="$name" -v a="$on" -v b="$off" 'BEGIN { printf "%-6s %16.1f %16.1f %7.3f\n", n, a / 1e6, b / 1e6, a / b }'
    done
else
    echo "valgrind not found: instruction counts skipped"
fi

median_ms() { # command...: the median wall time of five runs, in ms
    for _ in 1 2 3 4 5; do
        local t0 t1
        t0=$(date +%s%N)
        "$@" >/dev/null
        t1=$(date +%s%N)
        echo $(( (t1 - t0) / 1000000 ))
    done | sort -n | sed -n 3p
}
echo
printf '%-6s %12s %12s\n' applet "player (ms)" "python3 (ms)"
for name in loop fib; do
    printf '%-6s %12s %12s\n' "$name" "$(median_ms "$player" -QUIET "$work/$name.qma")" \
        "$(median_ms python3 "$here/../python/applet_$name.py")"
done
