// Fuzzes the GIF reader: open in pens and ARGB mode (and palette only), then frame requests in an
// order taken from the input's last bytes, so that restarts at full frames and disposals get mixed.
#include <cstdint>
#include <cstdlib>

#include "fuzz_bounds.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"
#include "runtime/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    const fuzz::InputDeadline deadline(fuzz::INPUT_SECONDS);
    // Screens that the header makes huge are legal but only slow the fuzzer down: each of the up to 24
    // requests below hands out a screen-sized copy, so the bound is 1M pixels.
    if (size >= 10 && int64_t(data[6] | data[7] << 8) * (data[8] | data[9] << 8) > (1 << 20)) return 0;
    qmMemoryName name;
    if (!make_memory_name(&name, data, uint32_t(size))) return 0;
    static const int modes[] = {0x4 | 0x100 | 0x2, 0x2, 0x4 | 0x100 | 0x400};
    for (int mode : modes) {
        qmStream *s = open_stream(name.text, STREAM_READ, nullptr);
        if (!s) break;
        int width = 0, height = 0, bits = 0, frames = 0;
        qmGifReader *r = gif_reader_open(s, mode, &width, &height, &bits, &frames); // the reader owns s
        if (!r) continue;
        const size_t bytes = size_t(width) * size_t(height) * ((mode & 0x4) ? 1 : 4);
        const int requests = frames < 6 ? frames + 2 : 8;
        for (int i = 0; i < requests; i++) {
            const uint8_t pick = size > size_t(i) ? data[size - 1 - size_t(i)] : uint8_t(i);
            const int n = frames > 0 ? pick % (frames + 1) : 0; // now and then one past the end
            uint32_t *palette = nullptr;
            int fbits = 0, pen = 0;
            void *pixels = gif_reader_load_frame(r, n, &palette, &fbits, &pen);
            if (pixels) {
                volatile uint8_t sink = static_cast<uint8_t *>(pixels)[bytes - 1];
                (void)sink;
            }
            gif_reader_frame_delay(r, n);
            std::free(pixels);
            qmos_free(palette);
        }
        gif_reader_close(r);
    }
    release_memory_name(&name);
    return 0;
}
