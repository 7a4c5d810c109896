#!/usr/bin/env bash
# Whole-program benchmarks of objects freed, chosen by BENCH:
# - shown_freed (the default): N brushes of 8 x 8 shown as layers over one place of a 64 x 64 display,
#   each freed while its layer shows it, then the layers removed one by one from the back
#   (shown_freed.qasm). Each DisplayBrush recomposes the place from all the layers under the new one,
#   and each removal recomposes it again and frees the brush whose last layer went, so the work grows as
#   N squared when finding a brush by its number costs the same for any number of brushes.
# - oldest_first, newest_first: N brushes of 8 x 8 made and freed, none shown, from the first made to
#   the last or from the last to the first (freed_in_order.qasm). The work grows as N when a free costs
#   the same whatever the number of brushes and the order of frees.
# Prints per bench, per N and per player the median processor time (user + system) of interleaved runs,
# the players taking turns; with two players the median and range of the ratios of the pairs (player 1's
# time over player 2's in each turn); and with CALLGRIND=1 the instructions of one run under callgrind.
# Usage: [BENCH="shown_freed | oldest_first newest_first"] [LAYER_OBJECTS_N="counts"] [REPEATS=3]
#        [LIMIT=seconds per run] [CALLGRIND=1 [CALLGRIND_N="counts among those"]]
#        bench/layer_objects/run.sh player [player ...]
# The counts are 1000 2000 5000 10000 20000 for shown_freed and 10000 20000 50000 100000 for the orders,
# unless LAYER_OBJECTS_N gives them. A player is a QuillmerePlayer (build/release/QuillmerePlayer, or an
# earlier build from player-at); a run that passes LIMIT is cut and shown as ">LIMIT".
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
applet_tool="${QMAPPLET:-$here/../../build/release/tools/qmapplet/qmapplet}"
benches="${BENCH:-shown_freed}"
repeats="${REPEATS:-3}"
limit="${LIMIT:-3600}"
[ $# -ge 1 ] || { echo "usage: $0 player [player ...]" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy LC_ALL=C.UTF-8 TZ=UTC

counts_of() { # bench: its counts
    case "$1" in
    shown_freed) echo "${LAYER_OBJECTS_N:-1000 2000 5000 10000 20000}" ;;
    oldest_first | newest_first) echo "${LAYER_OBJECTS_N:-10000 20000 50000 100000}" ;;
    *) echo "unknown bench $1" >&2; exit 2 ;;
    esac
}

applet() { # bench n: writes $work/<bench>_<n>.qma
    local src="$work/$1_$2.qasm"
    case "$1" in
    shown_freed) sed "s/r1, 1000            ; N/r1, $2/" "$here/shown_freed.qasm" >"$src" ;;
    oldest_first) sed "s/1000            ; \(N\|LAST\)/$2/" "$here/freed_in_order.qasm" >"$src" ;;
    newest_first)
        sed -e "s/1000            ; N/$2/" -e "s/1000            ; LAST/1/" \
            -e "s/r0, 1               ; FIRST/r0, $2/" -e "s/r2, 1               ; STEP/r2, -1/" \
            "$here/freed_in_order.qasm" >"$src"
        ;;
    esac
    "$applet_tool" --code "$src" --legacy-size 64,64 -o "${src%.qasm}.qma"
}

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
for bench in $benches; do
    counts="$(counts_of "$bench")"
    for n in $counts; do applet "$bench" "$n"; done
    echo
    printf '%-14s' "$bench N"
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
                t="$(cpu_seconds "$p" "$work/${bench}_$n.qma")"
                runs[$i]+="$t "
                [[ "$t" != ">"* ]] || cut[$i]=$n
            done
        done
        printf '%14s' "$n"
        for i in $(seq 0 $(($# - 1))); do
            if [ -n "${cut[$i]:-}" ]; then
                v="${runs[$i]:-not run }"
                printf '  %-40s' ">$limit (${v% })"
            else
                printf '  %-40s' "$(tr ' ' '\n' <<<"${runs[$i]}" | grep . | median) (${runs[$i]% })"
            fi
        done
        # two players: the median and range of the ratios of the pairs of runs made one after the other
        if [ $# -eq 2 ] && [ -z "${cut[0]:-}${cut[1]:-}" ]; then
            printf '  1/2: %s' "$(paste -d' ' <(tr ' ' '\n' <<<"${runs[0]}" | grep .) \
                <(tr ' ' '\n' <<<"${runs[1]}" | grep .) | awk '$2 > 0 { printf "%.3f\n", $1 / $2 }' |
                sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%s (%s-%s)", (NR % 2) ? v[(NR + 1) / 2] : \
                (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR] }')"
        fi
        echo "  load $(cut -d' ' -f1 /proc/loadavg)"
        unset runs
    done
    unset cut
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "${CALLGRIND:-0}" = 1 ] && command -v valgrind >/dev/null; then
    echo
    echo "instructions (callgrind, one run each)"
    for bench in $benches; do
        for n in ${CALLGRIND_N:-$(counts_of "$bench")}; do
            [ -f "$work/${bench}_$n.qma" ] || continue
            printf '%-14s%8s' "$bench" "$n"
            for p in "$@"; do
                ir=$(timeout "$limit" valgrind --tool=callgrind --callgrind-out-file=/dev/null "$p" -QUIET \
                    "$work/${bench}_$n.qma" 2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p' || true)
                printf '  %-40s' "${ir:->$limit}"
            done
            echo
        done
    done
fi
