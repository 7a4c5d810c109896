#!/usr/bin/env bash
# Makes the seeds of fuzz_native_image in the folder $1: small pictures of every format the native
# decoder is for, made by ffmpeg from its test pattern, and the committed inputs of native_image/.
# Each file starts with the fuzzer's mode byte.
set -eu
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
make() { # name, encoder options
    ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=24x16:duration=0.04:rate=25 -frames:v 1 \
        $2 "$tmp/$1"
}
make rgb.png ""
make rgba.png "-pix_fmt rgba"
make deep.png "-pix_fmt rgb48be"
make grey.png "-pix_fmt gray"
make photo.jpg "-q:v 5"
make anim.gif ""
make plain.bmp ""
make plain.tif ""
make alpha.tif "-pix_fmt rgba"
make lossy.webp "-c:v libwebp"
make lossless.webp "-c:v libwebp -lossless 1 -pix_fmt bgra"
make mono.pbm "-pix_fmt monow"
make mono.xbm ""
make 565.xwd "-pix_fmt rgb565be"
make float.pfm "-pix_fmt gbrpf32le"
make sub.tif "-pix_fmt yuv411p"
# inputs found by fuzzing, committed as found (mode byte included) beside this script
cp "$(dirname "$0")"/native_image/* "$out"/
i=0
for f in "$tmp"/*; do
    # modes: 0 header only, 1 merged alpha, 2 alpha plane; +4 through a stream
    printf "\\x$(printf %02x $((i % 3 + (i / 3 % 2) * 4)))" >"$out/$(basename "$f")"
    cat "$f" >>"$out/$(basename "$f")"
    i=$((i + 1))
done
