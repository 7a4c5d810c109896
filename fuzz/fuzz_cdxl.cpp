// Fuzzes the CDXL reader: open, packets, picture and sound decoding and seeks on a memory stream.
#include "fuzz_video_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_video_walk(cdxl_decoder_ops(), data, size);
    return 0;
}
