#!/usr/bin/env bash
# The peers of bench_programs on the same files: python3's zlib at level 6 for CompressFile and
# DecompressFile (256 MB, 16 KB blocks as the packed container uses), and an XOR of the source with the
# patch through int.from_bytes for ApplyPatch (64 MB source, 32 MB patch, complement after it). Run
# bench_programs first: it makes the files in QM_BENCH_DIR (default /tmp).
# Usage: bench/dos/programs_peers.sh
set -euo pipefail
dir="${QM_BENCH_DIR:-/tmp}"
[ -f "$dir/qm_bench_pack_256.bin" ] || { echo "run build/release/bench/bench_programs first"; exit 1; }

median_ms() {
    for _ in 1 2 3; do
        local t0 t1
        t0=$(date +%s%N)
        "$@" >/dev/null
        t1=$(date +%s%N)
        echo $(( (t1 - t0) / 1000000 ))
    done | sort -n | sed -n 2p
}

printf '%-32s %10s\n' peer ms
printf '%-32s %10s\n' "python3 zlib -6 pack (256 MB)" "$(median_ms python3 -c '
import sys, zlib
c = zlib.compressobj(6)
with open(sys.argv[1], "rb") as f, open(sys.argv[2], "wb") as o:
    o.write(b"QMPK\0\0\0\0")
    while b := f.read(16384):
        o.write(c.compress(b))
    o.write(c.flush())
' "$dir/qm_bench_pack_256.bin" "$dir/qm_bench_peer.qmpk")"
printf '%-32s %10s\n' "python3 zlib unpack (256 MB)" "$(median_ms python3 -c '
import sys, zlib
d = zlib.decompressobj()
with open(sys.argv[1], "rb") as f, open(sys.argv[2], "wb") as o:
    f.read(8)
    while b := f.read(16384):
        o.write(d.decompress(b))
    o.write(d.flush())
' "$dir/qm_bench_peer.qmpk" "$dir/qm_bench_peer.out")"
printf '%-32s %10s\n' "python3 int.from_bytes XOR (64 MB)" "$(median_ms python3 -c '
import sys
s = open(sys.argv[1], "rb").read()
p = open(sys.argv[2], "rb").read()
n = len(p)
head = (int.from_bytes(s[:n], "little") ^ int.from_bytes(p, "little")).to_bytes(n, "little")
tail = (int.from_bytes(s[n:], "little") ^ ((1 << (8 * (len(s) - n))) - 1)).to_bytes(len(s) - n, "little")
open(sys.argv[3], "wb").write(head + tail)
' "$dir/qm_bench_src_64.bin" "$dir/qm_bench_patch_32.bin" "$dir/qm_bench_peer_patched.bin")"
rm -f "$dir/qm_bench_peer.qmpk" "$dir/qm_bench_peer.out" "$dir/qm_bench_peer_patched.bin"
