// render_object of a 64 x 64 image with an alpha channel, rotated 30 degrees and smoothed, without
// layers and without the final draw, against the image-set transform (transform kernel and alpha
// kernel) on the same data.
#include <benchmark/benchmark.h>

#include "display/display.h"
#include "gfx/image_set.h"
#include "layers/render_object.h"

namespace {

// One picture and its alpha plane, filled once and read by both benchmarks. There is no
// destructor, so they live until the process ends.
struct Data {
    qmBitmap *bitmap = nullptr, *alpha = nullptr;
    Data() {
        bitmap = alloc_bitmap(64, 64, 0, nullptr);
        alpha = alloc_alpha(64, 64, 0, nullptr, 0);
        qmBitmapLock l = {};
        if (lock_bitmap(bitmap, 0, &l)) {
            // Red grows with x and green with y, at most 63 * 4 = 252, so neither spills into the
            // next channel. Pixel (10, 20) is 0x285040. Rows are stepped by pixels_per_row, not by
            // 64.
            for (int y = 0; y < 64; y++)
                for (int x = 0; x < 64; x++)
                    static_cast<uint32_t *>(l.base)[y * l.pixels_per_row + x] = uint32_t(x * 4 << 16 | y * 4 << 8 | 0x40);
            unlock_bitmap(&l);
        }
        uint8_t *base = nullptr;
        int bpr = 0;
        if (void *t = lock_plane(alpha, &base, &bpr, 1)) {
            // The alpha ramp runs from 0 at the top left to (63 + 63) * 2 = 252 at the bottom
            // right.
            for (int y = 0; y < 64; y++)
                for (int x = 0; x < 64; x++) base[y * bpr + x] = uint8_t((x + y) * 2);
            unlock_plane(t);
        }
    }
};

Data &data() {
    static Data d;
    return d;
}

// Answers every lookup with the shared images, whatever kind or id is asked for, so no brush has
// to be created. The pointers still belong to Data.
int serve(qmVmState *, int, const qmidinfo *, int, int, qmRenderSource *out) {
    out->images = {data().bitmap, nullptr, data().alpha, nullptr};
    out->width = out->height = 64;
    out->transparent_pen = -1;
    return 0;
}

void BM_RenderObjectRotated(benchmark::State &state) {
    draw_options_module_init();
    current_display = nullptr;
    render_lookups.find = serve;
    qmDrawOptions o = draw_options_template();
    gfx_rotation_matrix(30, 1, o.matrix);
    o.smoothscale = 1;
    for (auto _ : state) {
        // The request is built afresh for each call, so nothing written into it carries over to
        // the next one.
        qmRenderRequest r = {};
        r.kind = OBJ_BRUSH, r.width = 64, r.height = 64, r.options = &o, r.flags = RENDER_NO_DRAW;
        benchmark::DoNotOptimize(render_object(&r));
    }
    // Takes serve out again, so that code run later in this process does not get the test image.
    render_lookups = {};
    draw_options_module_shutdown();
}
BENCHMARK(BM_RenderObjectRotated);

void BM_TransformImageSetRotated(benchmark::State &state) {
    double m[4];
    // The same angle and smoothing arguments as in BM_RenderObjectRotated, so both do the same
    // transform.
    gfx_rotation_matrix(30, 1, m);
    for (auto _ : state) {
        qmBitmap *b = nullptr, *k = nullptr, *a = nullptr, *c = nullptr;
        int w, h;
        benchmark::DoNotOptimize(transform_image_set(data().bitmap, nullptr, data().alpha, nullptr, 0, 0, 64, 64, m, 1,
                                                     -1, nullptr, &b, &k, &a, &c, &w, &h));
        // Frees the four results of this iteration, inside the timed loop. The source images are
        // not among them.
        free_image_parts(&b, &k, &a, &c, nullptr);
    }
}
BENCHMARK(BM_TransformImageSetRotated);

} // namespace
