#!/usr/bin/env bash
# Whole-program benchmark of a run that ends at once, under X11 against offscreen: the player on an
# applet that prints one line and calls End (its default display opens a 640 x 480 window), under SDL's
# X11 driver on a private Xvfb and under its offscreen driver, beside the bare SDL program that opens the
# same window (startup_bare_sdl) under both. The runs are interleaved, ROUNDS of each, so that a busy
# machine weighs on all of them alike; the table gives the medians of the whole run's wall time, of the
# part from the line (End) to the process's exit, and of the CPU time (user + system), and the X11 run's
# excess over the offscreen one. The bare program's excess is what SDL's X11 driver itself costs.
# Usage: bench/startup/exit.sh [build dir, default build/release] [player, default its QuillmerePlayer]
#        [rounds, default 15]   (needs Xvfb)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
player="${2:-$build/QuillmerePlayer}"
rounds="${3:-15}"
applet_tool="$build/tools/qmapplet/qmapplet"
bare="$build/bench/startup_bare_sdl"
command -v Xvfb >/dev/null || { echo "Xvfb not found (Debian package xvfb)"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$applet_tool" --code "$here/end.qasm" -o "$work/end.qma"

python3 - "$player" "$work/end.qma" "$bare" "$rounds" <<'EOF'
import os, statistics, subprocess, sys, tempfile, time

player, applet, bare, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
# a private X server: it names its display on the pipe once it listens
r, w = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                        pass_fds=[w], stderr=subprocess.DEVNULL)
os.close(w)
display = ":" + os.read(r, 16).decode().strip()
os.close(r)

def once(command, env, marked):
    """(whole run, from the line to the exit or None, CPU) in seconds."""
    e = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER")}
    e.update(env, SDL_AUDIODRIVER="dummy")
    err = tempfile.TemporaryFile()
    t0 = time.perf_counter()
    p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err, env=e)
    line = p.stdout.readline() if marked else b"end\n"
    line_at = time.perf_counter()
    p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    end = time.perf_counter()
    if status or line.strip() != b"end":
        err.seek(0)
        sys.exit("failed (%d, %r): %s\n%s" % (status, line, " ".join(command), err.read().decode(errors="replace")))
    return end - t0, (end - line_at) if marked else None, usage.ru_utime + usage.ru_stime

drivers = {"x11": {"DISPLAY": display}, "offscreen": {"SDL_VIDEODRIVER": "offscreen"}}
programs = {"player": ([player, "-QUIET", "-FORCEFLUSH", applet], True)}
if os.access(bare, os.X_OK):
    programs["bare SDL"] = ([bare], False)
else:
    print(bare + " not built: the bare SDL rows are left out")
runs = {(p, d): [] for p in programs for d in drivers}
try:
    for _ in range(rounds):
        for (name, driver), results in runs.items():
            command, marked = programs[name]
            results.append(once(command, drivers[driver], marked))
finally:
    xvfb.terminate()
    xvfb.wait()

def median(values):
    return statistics.median(values) * 1000 if values and values[0] is not None else None

def ms(v):
    return "%9.1f" % v if v is not None else "%9s" % "-"

print("%d rounds, load average %.1f at the end" % (rounds, os.getloadavg()[0]))
print("%-22s %9s %9s %9s %14s" % ("run", "whole ms", "end ms", "CPU ms", "x11 excess ms"))
for name in programs:
    whole = {d: median([r[0] for r in runs[(name, d)]]) for d in drivers}
    for driver in drivers:
        rs = runs[(name, driver)]
        excess = ms(whole["x11"] - whole["offscreen"]) if driver == "x11" else "%9s" % ""
        print("%-22s %s %s %s %14s" % (name + ", " + driver, ms(whole[driver]), ms(median([r[1] for r in rs])),
                                       ms(median([r[2] for r in rs])), excess.strip()))
EOF
