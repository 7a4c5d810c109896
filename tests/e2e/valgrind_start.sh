#!/usr/bin/env bash
# The player's start-up under valgrind (--tool=none), which the applet-speed benchmark runs on: every
# shared library the player links must load and run its initialisers there. A plain build runs an applet
# that prints a line (its default display opens a window); a sanitizer build cannot run under valgrind,
# so its shared libraries are loaded into a plain program instead.
# Usage: valgrind_start.sh PLAYER QMAPPLET   (exit 77: valgrind is not installed)
set -euo pipefail
player="$1"
applet_tool="$2"
command -v valgrind >/dev/null || { echo "valgrind not found: skipped"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# (grep reads all of ldd's output: with -q and pipefail, ldd could die of a closed pipe and the test
# would take the plain branch)
if ldd "$player" | grep -E 'lib(a|t|ub)san' >/dev/null; then
    libs=$(ldd "$player" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | grep -v -E 'lib(a|t|ub)san' | tr '\n' ' ')
    echo "sanitizer build: loading its libraries into a plain program: $libs"
    out=$(valgrind --tool=none -q --trace-children=yes env LD_PRELOAD="$libs" /bin/echo loaded 2>"$work/err") ||
        { cat "$work/err"; exit 1; }
    [ "$out" = loaded ] || { echo "unexpected output: $out"; cat "$work/err"; exit 1; }
else
    printf '.function main\n.source "@main.qws"\n.line 1\nGLOBAL_GET r0, "debugprint"\nLOADCONST r1, "hello"\nCALL r0, 2, 1\nRETURN r0, 1, 0\n.end\n' >"$work/hello.qasm"
    "$applet_tool" --code "$work/hello.qasm" -o "$work/hello.qma"
    out=$(valgrind --tool=none -q "$player" -QUIET "$work/hello.qma" 2>"$work/err") || { cat "$work/err"; exit 1; }
    [ "$out" = hello ] || { echo "unexpected output: $out"; cat "$work/err"; exit 1; }
fi
echo ok
