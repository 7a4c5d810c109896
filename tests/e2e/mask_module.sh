#!/usr/bin/env bash
# The coverage-mask module: the player links no OpenCV (nor TBB, LAPACK, BLAS); an applet that draws a
# filled circle finds the module beside the player in the build tree and in lib/quillmere of an
# installed tree; without the module the drawing fails with 1288 and the player says which file it lacks.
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
{
    printf '.function main\n.source "@main.qws"\n.line 1\n'
    call setfillstyle 1
    call circle 5 5 10 0xFFFFFF
    call debugprint '"drawn"'
    printf 'RETURN r0, 1, 0\n.end\n'
} >"$work/circle.qasm"
"$applet_tool" --code "$work/circle.qasm" -o "$work/circle.qma"

run() { # player: its stdout; stderr in $work/err; the exit status in $status
    status=0
    out=$("$1" -QUIET "$work/circle.qma" 2>"$work/err") || status=$?
}

run "$player"
[ "$status" = 0 ] && [ "$out" = drawn ] || fail "build tree: status $status, output '$out'"

cmake --install "$build" --prefix "$work/inst" >/dev/null
[ -f "$work/inst/lib/quillmere/quillmere-masks.so" ] || fail "the module was not installed"
run "$work/inst/bin/QuillmerePlayer"
[ "$status" = 0 ] && [ "$out" = drawn ] || fail "installed tree: status $status, output '$out'"

rm "$work/inst/lib/quillmere/quillmere-masks.so"
run "$work/inst/bin/QuillmerePlayer"
[ "$status" = 1 ] || fail "without the module: status $status, output '$out'"
grep -q 'quillmere-masks.so' "$work/err" || fail "without the module: the file is not named"
grep -q 'This feature is currently not supported on this platform!' "$work/err" ||
    fail "without the module: no 1288 report"
echo ok
