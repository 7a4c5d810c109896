#!/usr/bin/env bash
# The peers of bench_dos on files of the same sizes: dd bs=16k for CopyFile, zlib's crc32 (through
# python3's zlib module, one call over 64 KB blocks) and md5sum for CRC32 and MD5, python3's binary line
# loop for ReadLine and FileLines, and fnmatch.fnmatchcase for MatchPattern. Run bench_dos first: it
# makes the files in QM_BENCH_DIR (default /tmp).
# Usage: bench/dos/peers.sh
set -euo pipefail
dir="${QM_BENCH_DIR:-/tmp}"
big="$dir/qm_bench_256.bin"
text="$dir/qm_bench_100.txt"
[ -f "$big" ] && [ -f "$text" ] || { echo "run build/release/bench/bench_dos first"; exit 1; }

median_ms() { # command...: the median wall time of three runs, in ms
    for _ in 1 2 3; do
        local t0 t1
        t0=$(date +%s%N)
        "$@" >/dev/null
        t1=$(date +%s%N)
        echo $(( (t1 - t0) / 1000000 ))
    done | sort -n | sed -n 2p
}

printf '%-26s %10s\n' peer "ms"
printf '%-26s %10s\n' "dd bs=16k (256 MB)" "$(median_ms dd if="$big" of="$dir/qm_bench_dd" bs=16k status=none)"
rm -f "$dir/qm_bench_dd"
printf '%-26s %10s\n' "zlib crc32 (256 MB)" "$(median_ms python3 -c '
import sys, zlib
c = 0
with open(sys.argv[1], "rb") as f:
    while b := f.read(65536):
        c = zlib.crc32(b, c)
' "$big")"
printf '%-26s %10s\n' "md5sum (256 MB)" "$(median_ms md5sum "$big")"
printf '%-26s %10s\n' "python3 lines (100 MB)" "$(median_ms python3 -c '
import sys
n = 0
with open(sys.argv[1], "rb") as f:
    for line in f:
        n += 1
' "$text")"
printf '%-26s %10s\n' "fnmatchcase x1000 (10 KB)" "$(median_ms python3 -c '
import fnmatch
t = "a" * 10240
for _ in range(1000):
    fnmatch.fnmatchcase(t, "*a*a*a*a*a*a*b")
')"
