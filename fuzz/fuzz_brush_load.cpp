// Fuzzes LoadBrush on pictures in a virtual file: the first eight bytes choose the options (alpha
// channel, palette pixels, global alpha, the rectangle, scale sizes and smoothing), the rest is the
// picture. A brush that loads must hold images of exactly its size; a failure leaves no brush.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_image_util.h"
#include "gfx/image_set.h"
#include "gfx/pixfmt.h"
#include "libs/brush/brush_commands.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/streams.h"

void install_image_codecs();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8 || size > 1 << 20 || fuzz::picture_too_large(data + 8, size - 8)) return 0;
    static const bool ready = [] {
        install_image_codecs();
        runtime_attrs.quiet = 1;
        return true;
    }();
    (void)ready;
    qmBrushLoadOptions o;
    const uint8_t flags = data[0];
    o.load_alpha = flags & 1;
    o.load_palette = !o.load_alpha && (flags & 2);
    if (flags & 4 && !o.load_palette) {
        o.global_alpha = data[7];
        o.has_global_alpha = 1;
    }
    o.x = data[1] % 40, o.y = data[2] % 40;
    o.width = data[3] % 50, o.height = data[4] % 50;
    o.scale_width = data[5] % 5 == 0 ? 0 : -(1 + data[5] % 150); // a percentage
    o.scale_height = data[6] % 5 == 0 ? 0 : data[6] % 64;
    o.smooth = (flags >> 3) & 1;
    std::snprintf(o.loader, sizeof o.loader, "inbuilt");
    qmMemoryName name;
    if (!make_memory_name(&name, data + 8, uint32_t(size - 8))) return 0;
    qmidinfo id = {1, nullptr};
    const int err = brush_load(nullptr, &id, name.text, &o);
    qmBrush *b = brush_list;
    if (err != 0 && b) std::abort();
    if (err == 0) {
        if (!b || !image_size_ok(b->width, b->height)) std::abort();
        if (b->bitmap) {
            uint32_t *argb = nullptr;
            int format = 0;
            if (read_bitmap_argb(b->bitmap, 0, 0, b->width, b->height, &format, &argb) == 0) {
                volatile uint32_t last = argb[int64_t(b->width) * b->height - 1];
                (void)last;
                qmos_free(argb);
            }
        }
    }
    free_all_brushes(nullptr);
    release_memory_name(&name);
    return 0;
}
