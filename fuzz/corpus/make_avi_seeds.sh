#!/usr/bin/env bash
# Makes the seeds of fuzz_avi in the folder $1: the committed files of corpus/avi/ (built by the anim
# tests and our AVI writer), and when ffmpeg is installed, its own AVIs: raw bgr24 frames, Motion JPEG
# with PCM sound, and one with mp3 sound that the reader refuses.
set -eu
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
cp "$here"/avi/* "$out"/
if command -v ffmpeg >/dev/null 2>&1; then
    src="testsrc=size=16x8:rate=5:duration=0.6"
    ffmpeg -v error -y -f lavfi -i "$src" -c:v rawvideo -pix_fmt bgr24 "$out/ffmpeg_bgr24.avi" || true
    ffmpeg -v error -y -f lavfi -i "$src" -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=0.6" \
        -c:v mjpeg -q:v 8 -c:a pcm_s16le "$out/ffmpeg_mjpeg_pcm.avi" || true
    ffmpeg -v error -y -f lavfi -i "$src" -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=0.6" \
        -c:v mjpeg -c:a libmp3lame "$out/ffmpeg_mp3.avi" 2>/dev/null || true
fi
