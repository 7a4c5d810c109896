#!/usr/bin/env bash
# The coverage-mask module: the player links no OpenCV (nor TBB, LAPACK, BLAS); an applet that draws a
# filled circle finds the module beside the player in the build tree and in lib/quillmere of an
# installed tree; a linked program carries the module and draws alone from any folder. Where the module
# cannot be opened (missing, or carried but unloadable), the drawing fails with one message naming it.
# Usage: mask_module.sh PLAYER QMAPPLET BUILD_DIR
set -euo pipefail
player="$1"
applet_tool="$2"
build="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; [ -f "$work/err" ] && cat "$work/err"; exit 1; }

# (grep reads all of ldd's output: with -q and pipefail, ldd could die of a closed pipe)
if ldd "$player" | grep -i -E 'opencv|libtbb|lapack|blas|gfortran' >"$work/linked"; then
    fail "the player links $(tr '\n' ' ' <"$work/linked")"
fi

call() { # name args...: one command call
    local name="$1" i=1
    shift
    echo "GLOBAL_GET r0, \"$name\""
    for a in "$@"; do echo "LOADCONST r$i, $a"; i=$((i + 1)); done
    echo "CALL r0, $i, 1"
}
# a white disc from 5 to 25 across and down; the pixel at its centre is printed
{
    printf '.function main\n.source "@main.qws"\n.line 1\n'
    call setfillstyle 1
    call circle 5 5 10 0xFFFFFF
    printf 'GLOBAL_GET r0, "readpixel"\nLOADCONST r1, 15\nLOADCONST r2, 15\nCALL r0, 3, 2\n'
    printf 'GLOBAL_GET r1, "debugprint"\nCOPY r2, r0\nCALL r1, 2, 1\n'
    printf 'RETURN r0, 1, 0\n.end\n'
} >"$work/circle.qasm"
"$applet_tool" --code "$work/circle.qasm" -o "$work/circle.qma"
drawn=16777215

run() { # program [args]: its stdout; stderr in $work/err; the exit status in $status
    status=0
    out=$("$@" 2>"$work/err") || status=$?
}
# where: the program ends with 1 after one message, the error report (its message, then the line
# of the script), and the message names the module
refused() {
    [ "$status" = 1 ] || fail "$1: status $status, output '$out'"
    [ "$(grep -v '^File: ' "$work/err" | grep -c .)" = 1 ] || fail "$1: not one message"
    grep -q '^QuillmerePlayer: .*quillmere-masks.so' "$work/err" || fail "$1: the message does not name the module"
}

run "$player" -QUIET "$work/circle.qma"
[ "$status" = 0 ] && [ "$out" = $drawn ] || fail "build tree: status $status, output '$out'"

cmake --install "$build" --prefix "$work/inst" >/dev/null
[ -f "$work/inst/lib/quillmere/quillmere-masks.so" ] || fail "the module was not installed"
run "$work/inst/bin/QuillmerePlayer" -QUIET "$work/circle.qma"
[ "$status" = 0 ] && [ "$out" = $drawn ] || fail "installed tree: status $status, output '$out'"

rm "$work/inst/lib/quillmere/quillmere-masks.so"
run "$work/inst/bin/QuillmerePlayer" -QUIET "$work/circle.qma"
refused "without the module"

# a linked program is one file: moved alone to a folder of its own, it draws
mkdir "$work/out" "$work/away"
"$applet_tool" --code "$work/circle.qasm" --link "$player" -o "$work/out/circle"
[ "$(ls "$work/out")" = circle ] || fail "linking wrote beside the program: $(ls "$work/out")"
mv "$work/out/circle" "$work/away/"
run "$work/away/circle"
[ "$status" = 0 ] && [ "$out" = $drawn ] || fail "linked program alone: status $status, output '$out'"

# a linked program whose module cannot load (a player with a broken one beside it): one message
mkdir "$work/broken"
cp "$player" "$work/broken/"
echo "not a shared object" >"$work/broken/quillmere-masks.so"
"$applet_tool" --code "$work/circle.qasm" --link "$work/broken/$(basename "$player")" -o "$work/away/broken"
run "$work/away/broken"
refused "a carried module that cannot load"
echo ok
