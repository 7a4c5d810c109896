#!/usr/bin/env bash
# Hostile applets, whole-player runs: small applets that declare 100,000 objects, or whose packed data
# unpacks to hundreds of times its size (make_applets.py says what each holds). For each player given
# and each applet: the peak resident set (/usr/bin/time), the most the temporary folder held while the
# player ran (polled every 2 ms; the unpacked copy of a packed applet lives there), the wall time and how
# the run ended. Give an earlier player beside the current one to compare.
# Usage: bench/hostile_applets/run.sh [build dir, default build/release] [player...] (default: the
#        build's QuillmerePlayer); APPLETS="records bomb" picks applets (default: all five)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
shift || true
players=("$@")
[ ${#players[@]} -gt 0 ] || players=("$build/QuillmerePlayer")
applet_tool="$build/tools/qmapplet/qmapplet"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
"$applet_tool" --code "$here/../startup/hello.qasm" -o "$work/base.qma"
applets=(${APPLETS:-records icons names bomb bomb4g})
python3 "$here/make_applets.py" "$work/base.qma" "$work" "${applets[@]}"

echo "| player | applet | applet size | peak RSS | peak temporary folder | wall | end |"
echo "|---|---|---|---|---|---|---|"
for player in "${players[@]}"; do
    for name in "${applets[@]}"; do
        temp="$work/temp"
        rm -rf "$temp"
        mkdir "$temp"
        python3 - "$player" "$work/$name.qma" "$temp" <<'EOF'
import os, subprocess, sys, time
player, applet, temp = sys.argv[1:]
def held():
    total = 0
    for root, _, files in os.walk(temp):
        for f in files:
            try:
                total += os.stat(os.path.join(root, f)).st_size
            except FileNotFoundError:
                pass
    return total
t0 = time.perf_counter()
p = subprocess.Popen(["/usr/bin/time", "-f", "%M", player, "-QUIET", "-TEMPDIR", temp, applet],
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
peak = 0
while p.poll() is None:
    peak = max(peak, held())
    time.sleep(0.002)
wall = time.perf_counter() - t0
out, err = p.communicate()
lines = err.strip().splitlines()
rss_kb = int(lines[-1]) if lines and lines[-1].isdigit() else 0
message = next((l for l in lines if l.startswith("QuillmerePlayer:")), "")
if len(message) > 70:
    message = message[:70] + ".."
end = "status %d%s" % (p.returncode, (": " + message.split(": ", 1)[1]) if message else
                       (", printed " + out.strip() if out.strip() else ""))
mb = lambda n: "%.1f MB" % (n / 1e6)
print("| %s | %s | %s | %s | %s | %.2f s | %s |" % (
    os.path.basename(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(player)))))[:12],
    os.path.basename(applet),
    mb(os.path.getsize(applet)), mb(rss_kb * 1024), mb(peak), wall, end))
EOF
    done
done
