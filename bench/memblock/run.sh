#!/usr/bin/env bash
# Whole-program benchmark of memory blocks among many: blocks.qasm makes N blocks of 16 bytes and runs one
# loop over all of them of AllocMem, GetMemPointer, Peek, AllocMemFromPointer (a block inside each, found
# by its address) and FreeMem (newest first). Each loop costs N times what one call costs with N blocks
# about: N when a block is found in constant time by its number (and in logarithmic time by an address),
# N squared when the calls walk the list of blocks.
# Prints per N and per player the median milliseconds of each loop (the script's own GetTimer, wall
# clock) and the median processor time (user + system) of the whole run, the players taking turns; with
# two players the median and range of the ratios of the pairs (player 1's over player 2's in each turn).
# Usage: [MEMBLOCK_N="counts"] [REPEATS=3] [LIMIT=seconds per run] bench/memblock/run.sh player [player ...]
# The counts are 10000 20000 40000 100000 unless MEMBLOCK_N gives them. A run that passes LIMIT seconds of
# wall time is cut, shown as ">LIMIT", and that player is not run at larger counts.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
applet_tool="${QMAPPLET:-$here/../../build/release/tools/qmapplet/qmapplet}"
counts="${MEMBLOCK_N:-10000 20000 40000 100000}"
repeats="${REPEATS:-3}"
limit="${LIMIT:-600}"
loops="alloc pointer peek inside free"
[ $# -ge 1 ] || { echo "usage: $0 player [player ...]" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy LC_ALL=C.UTF-8 TZ=UTC

for n in $counts; do
    sed "s/1000                ; N/$n/" "$here/blocks.qasm" >"$work/blocks_$n.qasm"
    "$applet_tool" --code "$work/blocks_$n.qasm" -o "$work/blocks_$n.qma"
done

# player applet out: one run; writes "cpu_seconds alloc_ms pointer_ms ..." to out, or ">limit"
run_once() {
    if ! /usr/bin/time -o "$work/time" -f '%U %S' timeout "$limit" "$1" -QUIET "$2" >"$work/stdout" 2>&1; then
        echo ">$limit" >"$3"
        return
    fi
    {
        tail -1 "$work/time" | awk '{ printf "%.2f", $1 + $2 }'
        for l in $loops; do awk -v l="$l" '$1 == l { printf " %d", $2 }' "$work/stdout"; done
        echo
    } >"$3"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq 1 $#); do echo "player $i: ${*:$i:1}"; done
printf '\n%8s %-8s' N player
for l in cpu_s $loops; do printf ' %12s' "$l"; done
echo
declare -A cut=()
for n in $counts; do
    rm -f "$work"/runs_*
    for ((r = 0; r < repeats; r++)); do
        for i in $(seq 1 $#); do
            [ -z "${cut[$i]:-}" ] || continue
            run_once "${*:$i:1}" "$work/blocks_$n.qma" "$work/one"
            cat "$work/one" >>"$work/runs_$i"
            grep -q '^>' "$work/one" && cut[$i]=$n
        done
    done
    for i in $(seq 1 $#); do
        printf '%8s %-8s' "$n" "$i"
        if [ -n "${cut[$i]:-}" ]; then
            [ "${cut[$i]}" = "$n" ] && printf ' %12s' ">$limit" || printf ' %12s' "not run"
            echo
            continue
        fi
        for col in $(seq 1 6); do printf ' %12s' "$(awk -v c="$col" '{ print $c }' "$work/runs_$i" | median)"; done
        echo
    done
    # two players: per column the median (range) of the ratios of the pairs of runs made one after the other
    if [ $# -eq 2 ] && [ -z "${cut[1]:-}${cut[2]:-}" ]; then
        printf '%8s %-8s' "$n" "1/2"
        for col in $(seq 1 6); do
            printf ' %20s' "$(paste -d' ' <(awk -v c="$col" '{ print $c }' "$work/runs_1") \
                <(awk -v c="$col" '{ print $c }' "$work/runs_2") |
                awk '$2 > 0 { printf "%.3g\n", $1 / $2 }' | sort -g |
                awk '{ v[NR] = $1 } END { if (NR) printf "%s(%s-%s)", (NR % 2) ? v[(NR + 1) / 2] : \
                    (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR] }')"
        done
        echo
    fi
    echo "         load $(cut -d' ' -f1 /proc/loadavg)"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
