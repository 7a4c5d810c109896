// Fuzzes the PNG reader in each mode (true colour, pens, pens with transparency and a palette copy,
// palette only, probe): a success hands out a buffer of exactly the reported size, a failure nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/image/image_codec.h"
#include "os/qmos.h"
#include "runtime/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    qmMemoryName name;
    if (!make_memory_name(&name, data, uint32_t(size))) return 0;
    static const int modes[] = {0,
                                IMGREAD_TRANSPARENCY,
                                IMGREAD_PALETTE,
                                IMGREAD_PALETTE | IMGREAD_TRANSPARENCY | IMGREAD_PALETTE_COPY,
                                IMGREAD_PALETTE | IMGREAD_PALETTE_ONLY | IMGREAD_PALETTE_COPY,
                                IMGREAD_PROBE};
    for (int flags : modes) {
        qmStream *s = open_stream(name.text, STREAM_READ, nullptr);
        if (!s) break;
        int w = 0, h = 0, depth = 0, pen = -1, alpha = 0, error = -1;
        void *pixels = nullptr;
        uint32_t *palette = nullptr;
        png_decode(s, flags, &w, &h, &depth, &pixels, &palette, &pen, &alpha, &error);
        close_stream(s);
        if (error == 0 && pixels) {
            if (!image_size_ok(w, h)) std::abort();
            // touch the last byte: a short buffer shows under AddressSanitizer
            const size_t bytes = size_t(w) * size_t(h) * ((flags & IMGREAD_PALETTE) ? 1 : 4);
            volatile uint8_t last = static_cast<uint8_t *>(pixels)[bytes - 1];
            (void)last;
            if ((flags & IMGREAD_PALETTE) && pen >= 256) std::abort();
        }
        if (error != 0 && (pixels || palette)) std::abort();
        std::free(pixels);
        qmos_free(palette);
    }
    release_memory_name(&name);
    return 0;
}
