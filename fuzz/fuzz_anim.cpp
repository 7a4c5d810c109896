// Fuzzes the anim decoder dispatch on bytes in a virtual file: the first byte chooses palette and
// transparency requests, the next four the order in which frames are asked for (frames beyond the
// count included, which must never reach a reader), the rest is the file. Every delivered frame must
// hold width x height pixels.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/anim/anim_decoder.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5 || size > 1 << 20) return 0;
    runtime_attrs.quiet = 1;
    const int palette = data[0] & 1, transparency = (data[0] >> 1) & 1;
    qmMemoryName name;
    if (!make_memory_name(&name, data + 5, uint32_t(size - 5))) return 0;
    animhandleinfo *h = nullptr;
    int width = 0, height = 0, frames = 0;
    if (anim_decoder_open(name.text, "inbuilt", nullptr, 0, palette, transparency, &h, &width, &height,
                          &frames, nullptr, nullptr, nullptr) == 0) {
        // a screen larger than a few megapixels costs time, not coverage
        if (int64_t(width) * height <= (1 << 22)) {
            for (int k = 1; k < 5; k++) {
                const int n = frames ? int(data[k] % uint32_t(frames + 2)) - 1 : data[k] - 1;
                uint32_t *pal = nullptr;
                int depth = 0, pen = 0;
                void *pixels = anim_decoder_load_frame(h, n, 0, &pal, &depth, &pen, nullptr);
                if (pixels && (n < 0 || n >= frames)) std::abort();
                if (pixels) {
                    const int64_t last = int64_t(width) * height - 1;
                    volatile uint8_t tail = palette ? static_cast<uint8_t *>(pixels)[last]
                                                    : uint8_t(static_cast<uint32_t *>(pixels)[last]);
                    (void)tail;
                }
                anim_decoder_free_frame(h, pixels);
                qmos_free(pal);
                (void)anim_decoder_frame_delay(h, n);
            }
        }
        anim_decoder_release(h);
    }
    release_memory_name(&name);
    return 0;
}
