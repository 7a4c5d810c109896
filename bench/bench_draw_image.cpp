// The central draw routine against the bare alpha kernel on the same rectangle: a 64 x 64 image with
// an alpha channel drawn into a 640 x 480 bitmap. What the routine adds (defaults, clipping, target
// choice, three locks) should stay small next to the blending itself.
#include <benchmark/benchmark.h>

#include <random>

#include "display/display.h"
#include "draw/draw_image.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"

namespace {

constexpr int S = 64, TW = 640, TH = 480;

struct Images {
    qmBitmap *src, *alpha, *dst;
    displayarrayinfo spare = {};
    Images() {
        src = alloc_bitmap(S, S, 0, nullptr);
        dst = alloc_bitmap(TW, TH, 0, nullptr);
        alpha = alloc_alpha(S, S, 1, nullptr, 0);
        std::mt19937 rng(1);
        qmBitmapLock l = {};
        if (lock_bitmap(src, 0, &l)) {
            for (int y = 0; y < S; y++)
                for (int x = 0; x < S; x++)
                    static_cast<uint32_t *>(l.base)[y * l.pixels_per_row + x] = rng() & 0xFFFFFF;
            unlock_bitmap(&l);
        }
        fill_bitmap_rect(dst, 0, 0, TW, TH, 0x203040);
        uint8_t *a = nullptr;
        int bpr = 0;
        if (void *t = lock_plane(alpha, &a, &bpr, 1)) {
            // an image's alpha: opaque or clear with soft edges between
            for (int y = 0; y < S; y++)
                for (int x = 0; x < S; x++) {
                    const int band = (x + y) % 32;
                    a[y * bpr + x] = band < 12 ? 255 : band < 20 ? uint8_t((band - 12) * 32) : 0;
                }
            unlock_plane(t);
        }
        spare.out_kind = OUTPUT_BRUSH;
        draw_globals.default_display = &spare;
    }
};

Images &images() {
    static Images i;
    return i;
}

void BM_AlphaKernel64(benchmark::State &state) {
    Images &im = images();
    qmBitmapLock s = {}, d = {};
    uint8_t *a = nullptr;
    int bpr = 0;
    void *t = lock_plane(im.alpha, &a, &bpr, 0);
    if (!t || !lock_bitmap(im.src, LOCK_READONLY, &s) || !lock_bitmap(im.dst, 0, &d)) {
        state.SkipWithError("lock");
        return;
    }
    qmAlphaBlit b = {s.base, 0, 0,       0,   0, s.pixels_per_row, d.base, 100, 100, d.pixels_per_row, S,
                     S,      a, nullptr, bpr, 0, d.pixfmt,         0};
    for (auto _ : state) {
        alpha_blend_pixels32(&b);
        benchmark::ClobberMemory();
    }
    unlock_bitmap(&d);
    unlock_bitmap(&s);
    unlock_plane(t);
}
BENCHMARK(BM_AlphaKernel64)->Unit(benchmark::kNanosecond);

void BM_DrawImage64(benchmark::State &state) {
    Images &im = images();
    for (auto _ : state) {
        draw_image(nullptr, im.src, 0, 0, im.dst, nullptr, nullptr, 0, 100, 100, S, S, S, S, TW, TH,
                   DRAW_TARGETONLY | DRAW_NOSPRITES, nullptr, im.alpha, nullptr, nullptr, -1, -1, -1, -1,
                   nullptr);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DrawImage64)->Unit(benchmark::kNanosecond);

} // namespace
