#!/usr/bin/env bash
# Whole-program benchmark of objects shown as layers and freed: N brushes of 8 x 8 shown as layers over
# one place of a 64 x 64 display, each freed while its layer shows it, then the layers removed one by one
# from the back (shown_freed.qasm). Each DisplayBrush recomposes the place from all the layers under the
# new one, and each removal recomposes it again and frees the brush whose last layer went, so the work
# grows as N squared when finding a brush by its number costs the same for any number of brushes.
# Prints per N and per player the median processor time (user + system) of interleaved runs, the
# players taking turns, and with CALLGRIND=1 the instructions of one run under callgrind.
# Usage: [LAYER_OBJECTS_N="1000 2000 5000 10000 20000"] [REPEATS=3] [LIMIT=seconds per run]
#        [CALLGRIND=1 [CALLGRIND_N="counts among those"]] bench/layer_objects/run.sh player [player ...]
# A player is a QuillmerePlayer (build/release/QuillmerePlayer, or an earlier build from player-at); a
# run that passes LIMIT is cut and shown as ">LIMIT".
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
applet_tool="${QMAPPLET:-$here/../../build/release/tools/qmapplet/qmapplet}"
counts="${LAYER_OBJECTS_N:-1000 2000 5000 10000 20000}"
repeats="${REPEATS:-3}"
limit="${LIMIT:-3600}"
[ $# -ge 1 ] || { echo "usage: $0 player [player ...]" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy LC_ALL=C.UTF-8 TZ=UTC

for n in $counts; do
    sed "s/r1, 1000            ; N/r1, $n/" "$here/shown_freed.qasm" >"$work/shown_freed_$n.qasm"
    "$applet_tool" --code "$work/shown_freed_$n.qasm" --legacy-size 64,64 -o "$work/shown_freed_$n.qma"
done

cpu_seconds() { # player applet: user + system seconds of one run, or ">limit"
    if ! /usr/bin/time -o "$work/time" -f '%U %S' timeout "$limit" "$1" -QUIET "$2" >/dev/null 2>&1; then
        echo ">$limit"
        return
    fi
    tail -1 "$work/time" | awk '{ printf "%.2f\n", $1 + $2 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq 1 $#); do echo "player $i: ${*:$i:1}"; done
printf '%8s' N
for i in $(seq 1 $#); do printf '  %-40s' "player $i (s)"; done
echo
declare -A cut=() # players cut at a smaller N are not run again at larger ones
for n in $counts; do
    [ "$repeats" -gt 0 ] || break
    declare -A runs=()
    for ((r = 0; r < repeats; r++)); do
        for i in $(seq 0 $(($# - 1))); do
            [ -z "${cut[$i]:-}" ] || continue
            p="${*:$((i + 1)):1}"
            t="$(cpu_seconds "$p" "$work/shown_freed_$n.qma")"
            runs[$i]+="$t "
            [[ "$t" != ">"* ]] || cut[$i]=$n
        done
    done
    printf '%8s' "$n"
    for i in $(seq 0 $(($# - 1))); do
        if [ -n "${cut[$i]:-}" ]; then
            v="${runs[$i]:-not run }"
            printf '  %-40s' ">$limit (${v% })"
        else
            printf '  %-40s' "$(tr ' ' '\n' <<<"${runs[$i]}" | grep . | median) (${runs[$i]% })"
        fi
    done
    echo "  load $(cut -d' ' -f1 /proc/loadavg)"
    unset runs
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "${CALLGRIND:-0}" = 1 ] && command -v valgrind >/dev/null; then
    echo
    echo "instructions (callgrind, one run each)"
    for n in ${CALLGRIND_N:-$counts}; do
        [ -f "$work/shown_freed_$n.qma" ] || continue
        printf '%8s' "$n"
        for p in "$@"; do
            ir=$(timeout "$limit" valgrind --tool=callgrind --callgrind-out-file=/dev/null "$p" -QUIET \
                "$work/shown_freed_$n.qma" 2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p' || true)
            printf '  %-40s' "${ir:->$limit}"
        done
        echo
    done
fi
