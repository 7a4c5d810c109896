// Fuzzes the ILBM/PBM reader on a memory stream in every mode the loader uses (full true colour with
// transparency and a colour key, pens with the palette, palette only, probe) with cycling ranges.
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
    const int pbm = size >= 12 && std::memcmp(data + 8, "PBM ", 4) == 0;
    static const int modes[] = {0x80, 0x2, 0x8 | 0x40, 0x4 | 0x100 | 0x2, 0x4 | 0x100 | 0x400};
    for (int mode : modes) {
        qmStream *s = open_stream(name.text, STREAM_READ, nullptr);
        if (!s) break;
        uint32_t caller[256];
        std::memset(caller, 0xFF, sizeof caller);
        caller[0] = 0x123456;
        qmCycleRange ranges[IMAGE_MAX_CYCLE_RANGES];
        int count = 0, pen = 0, width = 0, height = 0, depth = 0;
        void *pixels = nullptr;
        uint32_t *palette = nullptr;
        const int r =
            ilbm_decode(s, mode, pbm, mode == 0x2 && size % 2 ? caller : nullptr, mode & 0x40 ? 0xABCDEF : -1,
                        &pen, &width, &height, &depth, &pixels, &palette, ranges, &count);
        if (count < 0 || count > IMAGE_MAX_CYCLE_RANGES) std::abort();
        if (r == 0 && pixels) {
            const size_t n = size_t(width) * size_t(height) * ((mode & 0x4) ? 1 : 4);
            volatile uint8_t sink = 0;
            for (size_t i = 0; i < n; i += 97)
                sink = sink ^ static_cast<uint8_t *>(pixels)[i];
            if (n) sink = sink ^ static_cast<uint8_t *>(pixels)[n - 1];
        }
        if (r != 0 && pixels) std::abort();
        // Pictures that the header makes huge are legal but only slow the fuzzer down.
        if (mode == 0x80 && r == 0 && int64_t(width) * height > (1 << 22)) {
            close_stream(s);
            break;
        }
        std::free(pixels);
        qmos_free(palette);
        close_stream(s);
    }
    release_memory_name(&name);
    return 0;
}
