// Fuzzes the BMP reader on a memory stream as true colour, as pens with the palette, palette only and
// in probe mode; every delivered pixel is touched so that a short buffer shows.
#include <cstdint>
#include <cstdlib>

#include "media/image/image_codec.h"
#include "os/qmos.h"
#include "runtime/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    qmMemoryName name;
    if (!make_memory_name(&name, data, uint32_t(size))) return 0;
    static const int modes[] = {0x80, 0, 0x4 | 0x100, 0x4 | 0x100 | 0x400};
    for (int mode : modes) {
        qmStream *s = open_stream(name.text, STREAM_READ, nullptr);
        if (!s) break;
        int width = 0, height = 0, depth = 0;
        void *pixels = nullptr;
        uint32_t *palette = nullptr;
        const int r = bmp_decode(s, mode, &width, &height, &depth, &pixels, &palette);
        if (r != 0 && pixels) std::abort();
        // Pictures that the header makes huge are legal but only slow the fuzzer down.
        if (mode == 0x80 && r == 0 && int64_t(width) * (height < 0 ? -int64_t(height) : height) > (1 << 22)) {
            close_stream(s);
            break;
        }
        if (r == 0 && pixels) {
            const size_t n = size_t(width) * size_t(height) * ((mode & 0x4) ? 1 : 4);
            volatile uint8_t sink = 0;
            for (size_t i = 0; i < n; i += 61)
                sink = sink ^ static_cast<uint8_t *>(pixels)[i];
            if (n) sink = sink ^ static_cast<uint8_t *>(pixels)[n - 1];
        }
        std::free(pixels);
        qmos_free(palette);
        close_stream(s);
    }
    release_memory_name(&name);
    return 0;
}
