#!/usr/bin/env bash
# Whole-program benchmark of text output: the player TextOuts (and, apart, Prints) 10^4 anti-aliased
# lines of Bitstream Vera Sans at 16 pixels under SDL's offscreen driver, beside a program that draws the
# same lines with FreeType's bare loop into an SDL surface. Prints the median wall seconds of each of
# five runs and the ratio to the yardstick.
# Usage: bench/text/run.sh [build dir, default build/release]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
player="$build/QuillmerePlayer"
applet_tool="$build/tools/qmapplet/qmapplet"
bare="$build/bench/text_bare_freetype"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy
for name in textout print; do
    "$applet_tool" --code "$here/$name.qasm" -o "$work/$name.qma"
done

median() { # command...: the median wall seconds of five runs
    local times=()
    for _ in 1 2 3 4 5; do
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s.%N)
        times+=("$(echo "$end - $start" | bc)")
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}

bare_s=$(median "$bare")
printf '%-22s %8.3f s\n' "FreeType bare loop" "$bare_s"
for name in textout print; do
    s=$(median "$player" -QUIET "$work/$name.qma")
    printf '%-22s %8.3f s  %5.2fx\n' "player $name" "$s" "$(echo "$s / $bare_s" | bc -l)"
done
