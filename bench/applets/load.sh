#!/usr/bin/env bash
# Load time and peak memory of the player on an applet whose one long function holds about a million
# instructions, a statement per line as a compiler writes them (calls, some passing on all the results
# of another, branches, a loop around it all). The same code is loaded twice: as the main function,
# whose frame is never worked out (it keeps its declared registers), and as a nested function, whose
# frame is; neither runs. An empty applet gives the player's own start-up. Medians of five runs.
# Usage: bench/applets/load.sh [build dir, default build/release] [statements, default 150000]
# (150,000 statements make about 975,000 instructions.)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
statements="${2:-150000}"
player="$build/QuillmerePlayer"
applet_tool="$build/tools/qmapplet/qmapplet"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

body() { # the long function's code
    awk -v n="$statements" 'BEGIN {
        print "    LOADNUM r1, 0, 0"
        print "top:"
        for (k = 0; k < n; k++) {
            printf "    .line %d\n    GLOBAL_GET r2, \"f\"\n    LOADNUM r3, %d, 0\n", k + 2, k % 500
            if (k % 4) print "    CALL r2, 2, 2"
            else print "    GLOBAL_GET r4, \"g\"\n    CALL r4, 1, 0\n    CALL r2, 0, 2"
            printf "    TESTLT 0, r2, r0\n    JUMP s%d\n    ADD r%d, r2, %d\ns%d:\n", k, 6 + k % 30, k % 200, k
        }
        print "    ADD r1, r1, 1\n    TESTLT 1, r1, r0\n    JUMP top"
    }'
}

{
    printf '.function main\n    .source "@planless.qws"\n    .regs 40\n    .line 1\n    JUMP end\n'
    body
    printf 'end:\n    RETURN r0, 1, 0\n.end\n'
} >"$work/planless.qasm"
{
    printf '.function main\n    .source "@planned.qws"\n    .line 1\n    RETURN r0, 1, 0\n'
    printf '    .function long\n        .linedefined 1\n        .params 1\n        .regs 40\n'
    body
    printf '        RETURN r1, 2, 0\n    .end\n.end\n'
} >"$work/planned.qasm"
printf '.function main\n    .line 1\n    RETURN r0, 1, 0\n.end\n' >"$work/empty.qasm"
for name in empty planless planned; do
    "$applet_tool" --code "$work/$name.qasm" -o "$work/$name.qma"
done

measure() { # applet: "seconds peak-KB", the medians of five runs
    : >"$work/runs"
    for _ in 1 2 3 4 5; do
        /usr/bin/time -f '%e %M' -o "$work/time" "$player" -QUIET "$1" >/dev/null
        cat "$work/time" >>"$work/runs"
    done
    echo "$(cut -d' ' -f1 "$work/runs" | sort -n | sed -n 3p) $(cut -d' ' -f2 "$work/runs" | sort -n | sed -n 3p)"
}

printf '%-9s %10s %12s\n' applet "load (s)" "peak (MB)"
for name in empty planless planned; do
    read -r secs kb <<<"$(measure "$work/$name.qma")"
    awk -v n="$name" -v s="$secs" -v k="$kb" 'BEGIN { printf "%-9s %10.2f %12.1f\n", n, s, k / 1024 }'
done
