#!/usr/bin/env bash
# Whole-program network benchmark on loopback: DownloadFile of a 256 MB file from python3's http.server
# into memory and into a file beside curl -o, and 10,000 SendData/ReceiveData round trips to a python3
# echo server beside a python3 client doing the same. Prints the median of three wall times of each.
# Usage: bench/network/run.sh [build dir, default build/release]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
player="$build/QuillmerePlayer"
applet_tool="$build/tools/qmapplet/qmapplet"
peers="$here/../../tests/libs/network/peers.py"
python=/usr/bin/python3
[ -x "$python" ] || python=python3
work="$(mktemp -d)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

for name in download download_file echo; do
    "$applet_tool" --code "$here/$name.qasm" -o "$work/$name.qma"
done
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/big.bin"

# starts a peer, waits for its "PORT n" line, sets $port
start_peer() {
    "$python" "$peers" "$@" >"$work/peer.out" &
    pids+=($!)
    for _ in $(seq 1 100); do
        port=$(sed -n 's/^PORT //p' "$work/peer.out")
        [ -n "$port" ] && return 0
        sleep 0.1
    done
    echo "peer did not start" >&2
    exit 1
}

median3() {
    local times=()
    for _ in 1 2 3; do
        local start end
        start=$(date +%s%N)
        "$@" >/dev/null
        end=$(date +%s%N)
        times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')")
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n 2p
}

start_peer httpd "$work"
url="http://127.0.0.1:$port/big.bin"
curl_t=$(median3 curl -s -o "$work/curl.bin" "$url")
mem_t=$(median3 "$player" -QUIET "$work/download.qma" -url "$url")
file_t=$(median3 "$player" -QUIET "$work/download_file.qma" -url "$url" -file "$work/player.bin")
cmp "$work/big.bin" "$work/player.bin"

start_peer echo
py_t=$(median3 "$python" "$here/echo_client.py" "$port")
echo_t=$(median3 "$player" -QUIET "$work/echo.qma" -port "$port")

printf '%-34s %8s %8s %7s\n' case player peer ratio
awk -v a="$mem_t" -v b="$curl_t" 'BEGIN { printf "%-34s %8.3f %8.3f %7.2f\n", "256 MB to memory vs curl -o", a, b, a / b }'
awk -v a="$file_t" -v b="$curl_t" 'BEGIN { printf "%-34s %8.3f %8.3f %7.2f\n", "256 MB to a file vs curl -o", a, b, a / b }'
awk -v a="$echo_t" -v b="$py_t" 'BEGIN { printf "%-34s %8.3f %8.3f %7.2f\n", "10,000 round trips vs python3", a, b, a / b }'
