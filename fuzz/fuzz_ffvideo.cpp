// Fuzzes the FFmpeg video link on memory streams: demuxing through our stream glue, picture and sound
// decoding into the player's buffers, and seeks.
#include "fuzz_video_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_video_walk(ffmpeg_video_decoder_ops(), data, size);
    return 0;
}
