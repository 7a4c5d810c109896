// Fuzzes the IFF ANIM reader: the first byte chooses palette, deinterlace and transparency, the rest is
// the file; frames are then asked for in an order taken from the input's last bytes (one past the end
// now and then), so that rewinds, wraps and failed deltas mix.
#include <cstdint>
#include <cstdlib>

#include "media/anim/anim_codecs.h"
#include "os/qmos.h"
#include "runtime/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > (1 << 20)) return 0;
    const int mode = data[0];
    data++, size--;
    // pictures that are valid but huge only slow the fuzzer down
    if (size >= 36 && int64_t(data[32] << 8 | data[33]) * (data[34] << 8 | data[35]) > (1 << 18)) return 0;
    qmMemoryName name;
    if (!make_memory_name(&name, data, uint32_t(size))) return 0;
    if (qmStream *s = open_stream(name.text, STREAM_READ, nullptr)) {
        int w = 0, h = 0, frames = 0;
        qmAnimIffReader *r = anim_iff_reader_open(s, mode & 2, mode & 1, mode & 4, &w, &h, &frames);
        if (r) {
            const size_t bytes = size_t(w) * size_t(h) * ((mode & 1) ? 1 : 4);
            for (int i = 0; i < 10; i++) {
                const uint8_t pick = data[size - 1 - size_t(i) % size];
                const int n = frames > 0 ? pick % (frames + 1) : 0;
                uint32_t *palette = nullptr;
                int depth = 0, pen = 0;
                void *px = anim_iff_reader_load_frame(r, n, &palette, &depth, &pen);
                if (px) {
                    volatile uint8_t sink = static_cast<uint8_t *>(px)[bytes - 1];
                    (void)sink;
                }
                anim_iff_reader_frame_delay(r, n);
                qmos_free(px);
                qmos_free(palette);
            }
            anim_iff_reader_close(r);
        }
    }
    release_memory_name(&name);
    return 0;
}
