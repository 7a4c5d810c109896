#!/bin/bash
# One run of a fuzz campaign: builds the libFuzzer targets (make fuzz: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, both stopping at their first report) and runs one of them in fork mode
# over a work corpus that starts from the committed seeds, going on past crashes, time-outs and inputs
# that use too much memory. Everything the run leaves goes into the work folder: the corpus it grew,
# the artifacts (crash-*, timeout-*, oom-*, leak-*), libFuzzer's log with its final statistics, and
# the CPU time of the run and its children (/usr/bin/time -v). Runs add up: a later run goes on from
# the corpus an earlier one grew.
#
# Usage: fuzz/campaign.sh [-j forks] [-t seconds] [-w work folder] [-n] [-p preset] [target]
#   -j  parallel fuzzing processes (default: the number of processors)
#   -t  length of the run in seconds (default 3600)
#   -w  work folder (default build/fuzz-campaign/<target>)
#   -n  no build: the targets in build/<preset> are used as they are
#   -p  the build preset: fuzz (default; AddressSanitizer and UBSan, make fuzz) or fuzz-tsan
#       (ThreadSanitizer, fuzz_commands_poster only)
#   target  default fuzz_commands
set -euo pipefail

forks=$(nproc)
seconds=3600
work=""
build=1
preset=fuzz
while getopts "j:t:w:np:" opt; do
    case $opt in
    j) forks=$OPTARG ;;
    t) seconds=$OPTARG ;;
    w) work=$OPTARG ;;
    n) build=0 ;;
    p) preset=$OPTARG ;;
    *) sed -n '2,/^set /p' "$0" | sed '$d'; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
target=${1:-fuzz_commands}

cd "$(dirname "$0")/.."
top=$PWD
if [ "$build" = 1 ]; then
    if [ "$preset" = fuzz ]; then
        make fuzz
    else
        cmake --preset "$preset" >/dev/null
        cmake --build --preset "$preset" -j "${JOBS:-$(nproc)}"
    fi
fi
binary=$top/build/$preset/fuzz/$target
[ -x "$binary" ] || { echo "campaign: no $binary (build with make fuzz or the preset)" >&2; exit 1; }

suffix=${preset#fuzz}
work=${work:-$top/build/fuzz-campaign/$target$suffix}
mkdir -p "$work/corpus" "$work/artifacts"
work=$(cd "$work" && pwd) # absolute: the target changes its working directory
seeds=$top/fuzz/corpus/${target#fuzz_}
more=()
# the plug-in thread's target also starts from the command target's seeds (one input format)
if [ "${target%_poster}" != "$target" ]; then
    base=${target%_poster}
    more=("$top/fuzz/corpus/${base#fuzz_}")
fi
dict=()
name=${target#fuzz_}
# a second target of one input format (fuzz_X_window, fuzz_X_poster) uses the first's dictionary
[ -f "$top/fuzz/$name.dict" ] || name=${name%_window}
[ -f "$top/fuzz/$name.dict" ] || name=${name%_poster}
[ -f "$top/fuzz/$name.dict" ] && dict=(-dict="$top/fuzz/$name.dict")

# every sanitizer report ends the input as a crash, so that fork mode keeps it as an artifact (the fuzz
# preset builds without recovery; these make sure of it at run time, before what the caller set)
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

stamp=$(date +%Y%m%d-%H%M%S)
log=$work/run-$stamp.log
echo "campaign: $target ($preset), $forks processes, $seconds s; log $log"
# libFuzzer's limits: a minute per input, 4 GB, inputs of up to 4 KB (a few hundred values)
status=0
/usr/bin/time -v -o "$work/run-$stamp.time" \
    "$binary" -fork="$forks" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -timeout=60 -rss_limit_mb=4096 -max_len=4096 -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "${dict[@]}" "$work/corpus" "$seeds" "${more[@]}" >"$log" 2>&1 || status=$?

{
    echo "== $target ($preset) run $stamp: $forks processes, $seconds s, exit status $status"
    grep -a -E '^stat::|^#[0-9]+: cov:|^INFO: fuzzed for' "$log" | tail -n 12 || true
    grep -E 'User time|System time|Elapsed|Maximum resident' "$work/run-$stamp.time" || true
    echo "corpus: $(find "$work/corpus" -type f | wc -l) inputs"
    echo "artifacts: $(find "$work/artifacts" -type f | wc -l) ($(ls "$work/artifacts" | sed 's/-.*//' | sort | uniq -c | tr '\n' ' '))"
} | tee -a "$work/summary.txt"
