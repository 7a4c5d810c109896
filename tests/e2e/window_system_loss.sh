#!/usr/bin/env bash
# The window system going away under a running applet: the player says so once and ends with status 1,
# with no crash and no sanitizer report (Xlib's own handler exits from every thread that notices, which
# ran the exit handlers twice), and leaves nothing in its temporary directory: neither a linked
# program's private directory with its module nor a packed applet's unpacked copy. Runs on a private
# Xvfb server; exit 77 when Xvfb is not installed.
# Usage: window_system_loss.sh PLAYER QMAPPLET
set -euo pipefail
player="$1"
applet_tool="$2"
command -v Xvfb >/dev/null || { echo "Xvfb not found: skipped"; exit 77; }
work="$(mktemp -d)"
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; cat "$work/out" "$work/err" 2>/dev/null; exit 1; }

# draws a box and writes the file "ready", then handles events and draws until the player is ended (a
# file, since the player's output to a pipe waits in its buffer)
cat >"$work/loop.qasm" <<ASM
.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "box"
LOADNUM r1, 0, 0
LOADNUM r2, 0, 0
LOADNUM r3, 100, 0
LOADNUM r4, 100, 0
LOADCONST r5, 16711680
CALL r0, 6, 1
GLOBAL_GET r0, "stringtofile"
LOADCONST r1, "ready"
LOADCONST r2, "$work/ready"
CALL r0, 3, 1
again:
GLOBAL_GET r0, "checkevents"
CALL r0, 1, 1
GLOBAL_GET r0, "box"
LOADNUM r1, 0, 0
LOADNUM r2, 0, 0
LOADNUM r3, 100, 0
LOADNUM r4, 100, 0
LOADCONST r5, 255
CALL r0, 6, 1
GLOBAL_GET r0, "wait"
LOADNUM r1, 5, 0
LOADNUM r2, 1, 0
CALL r0, 3, 1
JUMP again
RETURN r0, 1, 0
.end
ASM
"$applet_tool" --code "$work/loop.qasm" --packed -o "$work/loop.qma"
"$applet_tool" --code "$work/loop.qasm" --link "$player" -o "$work/loop"

# lose PROGRAM ARGS...: runs the program on a server of its own, with a temporary directory of its own,
# until the applet draws; then the server goes
lose() {
    rm -f "$work/ready"
    rm -rf "$work/temp"
    mkdir "$work/temp"
    # -displayfd picks a free display number and writes it once the server accepts connections
    exec 3>"$work/display"
    Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
    server=$!
    exec 3>&-
    # the waits below end as soon as their condition holds; their limits are for a machine under heavy load
    for _ in $(seq 600); do [ -s "$work/display" ] && break; sleep 0.1; done
    [ -s "$work/display" ] || fail "Xvfb did not start"

    DISPLAY=":$(head -1 "$work/display")" SDL_VIDEODRIVER=x11 "$@" -TEMPDIR "$work/temp" >"$work/out" 2>"$work/err" &
    pid=$!
    for _ in $(seq 600); do [ -f "$work/ready" ] && break; sleep 0.1; done
    [ -f "$work/ready" ] || { kill "$pid" 2>/dev/null; fail "the applet did not start"; }
    [ -n "$(ls -A "$work/temp")" ] || fail "$1 made nothing in its temporary directory"
    kill "$server"
    wait "$server" 2>/dev/null || true
    server=""

    status=0
    for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && { kill -9 "$pid"; fail "the player did not end"; }
    wait "$pid" || status=$?
    [ "$status" = 1 ] || fail "status $status"
    grep -q 'The connection to the window system was lost' "$work/err" || fail "no report"
    grep -q -E 'Sanitizer|SEGV|double-free' "$work/err" && fail "the player crashed"
    [ -z "$(ls -A "$work/temp")" ] || fail "$* left $(find "$work/temp" -mindepth 1 | tr '\n' ' ')"
}

lose "$work/loop"
lose "$player" -QUIET "$work/loop.qma"
echo ok
