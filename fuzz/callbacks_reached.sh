#!/bin/bash
# Which commands the script functions of fuzz_commands inputs reach: every input is replayed with
# QM_FUZZ_TRACE, and each run of a script function is counted under the command it was given to (as an
# argument, an option field or a metamethod of a table argument; an event handler as
# installeventhandler:<event>) and the top-level command during which it ran. Prints "given-to
# ran-during inputs" lines, most inputs first.
# Usage: fuzz/callbacks_reached.sh <fuzz_commands binary> <corpus folder or input>...
set -euo pipefail
binary=$1
shift
export binary
# one input: "given-to ran-during input" for every run of a script function
one() {
    QM_FUZZ_TRACE=1 timeout 120 "$binary" "$1" 2>&1 >/dev/null |
        awk -v input="$1" '
            /^[a-z0-9_]+\/[0-9]+: -?[0-9]+$/ { split($0, part, "/"); during = part[1]; next }
            /^  #[0-9]+ \(.*\) ran [0-9]+ times$/ {
                place = $0
                sub(/^  #[0-9]+ \(/, "", place)
                sub(/\) ran [0-9]+ times$/, "", place)
                sub(/ in #[0-9]+$/, "", place)
                n = split(place, words, " of ")
                given = words[n]
                # a handler is told apart by the event it handles
                if (given == "installeventhandler" && words[1] ~ /^field /) given = given ":" substr(words[1], 7)
                print given, during, input
            }' || true
}
export -f one
find "$@" -type f -print0 | xargs -0 -P 4 -I{} bash -c 'one "$1"' _ {} | sort -u | awk '{ count[$1 " " $2]++ } END { for (k in count) print k, count[k] }' | sort -k3,3nr -k1,1
