#!/usr/bin/env bash
# Makes the seeds of fuzz_ffvideo in the folder $1: tiny videos that ffmpeg makes from its test
# pattern, with and without sound, in the containers and codecs the player meets most; and the
# committed files of corpus/ffvideo/ (inputs that once broke the reader).
set -eu
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
cp "$here"/ffvideo/* "$out"/
make() { # name, options
    ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=24x16:duration=0.2:rate=10 \
        -f lavfi -i sine=frequency=300:sample_rate=8000:duration=0.2 $2 "$out/$1"
}
make h264.mp4 "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest"
make ffv1.mkv "-c:v ffv1 -c:a pcm_s16le -shortest"
make raw.nut "-c:v rawvideo -pix_fmt rgb24 -an"
make mpeg4.avi "-c:v mpeg4 -c:a pcm_u8 -shortest"
