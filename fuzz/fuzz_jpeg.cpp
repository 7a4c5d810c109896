// Fuzzes the JPEG decoder with every orientation taken from the first byte (damaged ones included):
// a success hands out exactly width x height words, a failure nothing.
#include <cstdint>
#include <cstdlib>

#include "media/image/image_codec.h"
#include "runtime/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20 || size < 1) return 0;
    const int orientation = data[0] % 11;
    qmMemoryName name;
    if (!make_memory_name(&name, data + 1, uint32_t(size - 1))) return 0;
    for (int probe = 0; probe < 2; probe++) {
        qmStream *s = open_stream(name.text, STREAM_READ, nullptr);
        if (!s) break;
        int w = 0, h = 0;
        uint32_t *pixels = nullptr;
        const int r = jpeg_decode(s, probe, orientation, &w, &h, &pixels);
        close_stream(s);
        if (r == 0 && !probe) {
            if (!pixels || !image_size_ok(w, h)) std::abort();
            volatile uint32_t last = pixels[size_t(w) * size_t(h) - 1];
            (void)last;
        }
        if (r != 0 && pixels) std::abort();
        std::free(pixels);
    }
    release_memory_name(&name);
    return 0;
}
