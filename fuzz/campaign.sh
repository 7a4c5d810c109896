#!/bin/bash
# One run of a fuzz campaign: builds the libFuzzer targets (make fuzz: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, both stopping at their first report) and runs one of them in fork mode
# over a work corpus that starts from the committed seeds, going on past crashes, time-outs and inputs
# that use too much memory. Everything the run leaves goes into the work folder: the corpus it grew,
# the artifacts (crash-*, timeout-*, oom-*, leak-*), libFuzzer's log with its final statistics, and
# the CPU time of the run and its children (/usr/bin/time -v). Runs add up: a later run goes on from
# the corpus an earlier one grew.
#
# Usage: fuzz/campaign.sh [-j forks] [-t seconds] [-w work folder] [-n] [target]
#   -j  parallel fuzzing processes (default: the number of processors)
#   -t  length of the run in seconds (default 3600)
#   -w  work folder (default build/fuzz-campaign/<target>)
#   -n  no build: the targets in build/fuzz are used as they are
#   target  default fuzz_commands
set -euo pipefail

forks=$(nproc)
seconds=3600
work=""
build=1
while getopts "j:t:w:n" opt; do
    case $opt in
    j) forks=$OPTARG ;;
    t) seconds=$OPTARG ;;
    w) work=$OPTARG ;;
    n) build=0 ;;
    *) sed -n '2,/^set /p' "$0" | sed '$d'; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
target=${1:-fuzz_commands}

cd "$(dirname "$0")/.."
top=$PWD
if [ "$build" = 1 ]; then
    make fuzz
fi
binary=$top/build/fuzz/fuzz/$target
[ -x "$binary" ] || { echo "campaign: no $binary (build with make fuzz)" >&2; exit 1; }

work=${work:-$top/build/fuzz-campaign/$target}
mkdir -p "$work/corpus" "$work/artifacts"
work=$(cd "$work" && pwd) # absolute: the target changes its working directory
seeds=$top/fuzz/corpus/${target#fuzz_}
dict=()
name=${target#fuzz_}
# a second target of one input format (fuzz_X_window) uses the first's dictionary
[ -f "$top/fuzz/$name.dict" ] || name=${name%_window}
[ -f "$top/fuzz/$name.dict" ] && dict=(-dict="$top/fuzz/$name.dict")

# every sanitizer report ends the input as a crash, so that fork mode keeps it as an artifact (the fuzz
# preset builds without recovery; these make sure of it at run time, before what the caller set)
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

stamp=$(date +%Y%m%d-%H%M%S)
log=$work/run-$stamp.log
echo "campaign: $target, $forks processes, $seconds s; log $log"
# libFuzzer's limits: a minute per input, 4 GB, inputs of up to 4 KB (a few hundred values)
status=0
/usr/bin/time -v -o "$work/run-$stamp.time" \
    "$binary" -fork="$forks" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -timeout=60 -rss_limit_mb=4096 -max_len=4096 -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "${dict[@]}" "$work/corpus" "$seeds" >"$log" 2>&1 || status=$?

{
    echo "== $target run $stamp: $forks processes, $seconds s, exit status $status"
    grep -a -E '^stat::|^#[0-9]+: cov:|^INFO: fuzzed for' "$log" | tail -n 12 || true
    grep -E 'User time|System time|Elapsed|Maximum resident' "$work/run-$stamp.time" || true
    echo "corpus: $(find "$work/corpus" -type f | wc -l) inputs"
    echo "artifacts: $(find "$work/artifacts" -type f | wc -l) ($(ls "$work/artifacts" | sed 's/-.*//' | sort | uniq -c | tr '\n' ' '))"
} | tee -a "$work/summary.txt"
