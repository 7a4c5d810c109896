// The layer filters as the image operations run them: a pixel filter chain (pixelate, then sepia tone
// with its levels stretch and contrast step) against the formulas, the blurred shadow and hard shadow
// slots of composition, and a border plane through the geometric filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "draw/layer_filters.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "gfx/reference.h"
#include "layers/composite.h"
#include "layers/layer_state.h"

namespace {

struct RGB {
    int r, g, b;
};

// The expected sepia tone for threshold T, with each result cut down to a whole number. For 40,
// 60, 90 and T = 204, Y is 57.44: red is 57.44 + 51 = 108, green 57.44 + 17 = 74, and blue 57.44 -
// 34 = 23, which the floor of T / 7 lifts to 29.
RGB sepia(RGB c, double T) {
    const double Y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
    auto cl = [](double v) { return v <= 0 ? 0 : v >= 255 ? 255 : int(v); };
    int r = cl(Y > T ? 255 : Y + 255 - T), g = cl(Y > 7 * T / 6 ? 255 : Y + 255 - 7 * T / 6);
    int b = cl(Y < T / 6 ? 0 : Y - T / 6);
    if (g < T / 7) g = cl(T / 7);
    if (b < T / 7) b = cl(T / 7);
    return {r, g, b};
}

// One HSV contrast step with direction +1.
RGB contrast(RGB c) {
    const int mx = std::max({c.r, c.g, c.b}), mn = std::min({c.r, c.g, c.b});
    double h = 0, s = 0, v = 0;
    // Black keeps all three at 0 and avoids a division by zero.
    if (mx) {
        v = mx / 255.0, s = double(mx - mn) / mx;
        if (mx != mn) {
            const double d = mx - mn;
            // Hue as a fraction of the full circle. When red is the largest and blue exceeds green
            // the result is negative, so a whole turn is added.
            h = (mx == c.r ? (c.g - c.b) / d : mx == c.g ? (c.b - c.r) / d + 2 : (c.r - c.g) / d + 4) / 6;
            if (h < 0) h += 1;
        }
    }
    // Moves v half of the way towards a sine curve, which darkens values below 0.5 and lightens
    // those above. For example, 0.25 becomes about 0.198, while 0.5 stays.
    v = std::clamp(v + 0.5 * ((std::sin((v - 0.5) * M_PI) + 1) * 0.5 - v), 0.0, 1.0);
    auto cl = [](double x) { return x <= 0 ? 0 : x >= 255 ? 255 : int(x); };
    if (s == 0) return {cl(v * 255), cl(v * 255), cl(v * 255)};
    const double h6 = (h - std::floor(h)) * 6, f = h6 - std::floor(h6);
    const double p = (1 - s) * v, q = (1 - s * f) * v, t = (1 - s * (1 - f)) * v;
    // One row for each sixth of the hue circle. Taking the whole part off h above keeps the index
    // from 0 to 5.
    const double tab[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    const double *o = tab[int(h6)];
    return {cl(o[0] * 255), cl(o[1] * 255), cl(o[2] * 255)};
}

int brightness(RGB c) {
    return int(0.299 * c.r + 0.587 * c.g + 0.114 * c.b) & 255;
}

// Runs both filters in one call on a 4 x 4 bitmap and computes the expected result by hand. Only
// the top-left pixel of a cell may matter, so the other three hold unrelated colours that would
// show up if they leaked in.
TEST(LayerFilterOps, PixelateThenSepiaToneByTheFormulas) {
    const int W = 4, H = 4;
    qmBitmap *bm = alloc_bitmap(W, H, 0, nullptr);
    const RGB dark = {40, 60, 90}, light = {200, 180, 120};
    {
        qmBitmapLock l = {};
        ASSERT_TRUE(lock_bitmap(bm, 0, &l));
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                // the top-left pixel of each 2 x 2 cell decides; the others differ
                const RGB c =
                    (x % 2 == 0 && y % 2 == 0) ? ((x / 2 + y / 2) % 2 ? light : dark) : RGB{x * 9, 7, y * 5};
                // Rows are stepped by the lock's own row length, which need not equal W.
                static_cast<uint32_t *>(l.base)[y * l.pixels_per_row + x] =
                    uint32_t(c.r << 16 | c.g << 8 | c.b);
            }
        unlock_bitmap(&l);
    }
    qmFilterBlock block = {};
    for (int id : {FILTER_PIXELATE, FILTER_SEPIATONE}) {
        filter_set_defaults(&block.slot[id], id);
        block.slot[id].enabled = 1;
    }
    // Cells of 2 x 2 pixels, matching the pattern written above.
    block.slot[FILTER_PIXELATE].args[0] = 2;
    apply_layer_filters(&block, bm, nullptr, nullptr, nullptr, nullptr, W, H, 0);
    // sepia of both colours, the levels stretch between their brightness levels, one contrast step
    const RGB sd = sepia(dark, 204), sl = sepia(light, 204);
    // The sepia colours are 108, 74, 29 and 230, 196, 145, so the levels run from 79 to 200.
    const int lo = brightness(sd), hi = brightness(sl);
    ASSERT_LT(lo, hi);
    // Maps lo to 0 and hi to 255 and clips outside them. With 79 and 200, a value of 108 becomes
    // 61, 74 becomes 0 and 230 becomes 255. A zero range would divide by zero, which the assertion
    // above rules out.
    auto stretch = [&](int v) { return v < lo ? 0 : v > hi ? 255 : int((v - lo) * 255.0 / (hi - lo)); };
    auto final_of = [&](RGB c) { return contrast({stretch(c.r), stretch(c.g), stretch(c.b)}); };
    const RGB fd = final_of(sd), fl = final_of(sl);
    qmBitmapLock l = {};
    ASSERT_TRUE(lock_bitmap(bm, LOCK_READONLY, &l));
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const RGB e = ((x / 2 + y / 2) % 2) ? fl : fd;
            EXPECT_EQ(static_cast<uint32_t *>(l.base)[y * l.pixels_per_row + x],
                      uint32_t(e.r << 16 | e.g << 8 | e.b))
                << x << "," << y;
        }
    unlock_bitmap(&l);
    free_bitmap(bm);
}

// Calls the composition slots directly, without a display. The pixelated border plane from the
// middle step is the input of the hard shadow, so the steps depend on their order.
TEST(LayerFilterOps, CompositionSlotsMakeShadowsAndReshapeBorders) {
    // Must come first, because the slots checked next are used right after it.
    layer_state_install();
    ASSERT_TRUE(composite_services.make_shadow_alpha && composite_services.hard_shadow &&
                composite_services.geometric_filters);
    for (int i = 0; i < FILTER_COUNT; i++)
        EXPECT_NE(layer_filter_ops[i].op, nullptr) << filter_name(i);
    // a blurred shadow of an opaque 6 x 4 rectangle, radius 3
    qmBitmap *solid = alloc_alpha(6, 4, 0, nullptr, 0);
    fill_plane_rect(solid, 0, 0, 6, 4, 255);
    qmBitmap *s =
        composite_services.make_shadow_alpha(solid, nullptr, nullptr, -1, 0, 0, 6, 4, 3, 1, 255, 0, 0);
    ASSERT_TRUE(s);
    // The blur spreads 3 pixels past each side: 6 + 2 * 3 = 12 wide and 4 + 2 * 3 = 10 high.
    ASSERT_EQ(s->width, 12);
    ASSERT_EQ(s->height, 10);
    // The same rectangle inside the grown 12 x 10 plane, moved in by the radius to 3, 3, as input
    // for the reference blur.
    std::vector<int> shape(120, 0);
    for (int y = 3; y < 7; y++)
        for (int x = 3; x < 9; x++)
            shape[size_t(y) * 12 + x] = 255;
    const std::vector<int> expect = ref::gauss_blur(shape, 12, 10, 7, 1.0);
    uint8_t *base;
    int bpr;
    void *t = lock_plane(s, &base, &bpr, 0);
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 12; x++)
            ASSERT_EQ(base[y * bpr + x], expect[size_t(y) * 12 + x]) << x << "," << y;
    unlock_plane(t);
    free_alpha(s);
    free_alpha(solid);
    // a border plane of palette pixels through the layer's pixelate filter
    qmBitmap *pens = alloc_chunky(4, 2, 0);
    t = lock_plane(pens, &base, &bpr, 1);
    // The rows are 1 2 3 4 and 5 6 7 8, so each pixel can be told apart.
    for (int i = 0; i < 8; i++)
        base[(i / 4) * bpr + i % 4] = uint8_t(i + 1);
    unlock_plane(t);
    qmLayer layer = {};
    filter_set_defaults(&layer.filters.slot[FILTER_PIXELATE], FILTER_PIXELATE);
    layer.filters.slot[FILTER_PIXELATE].enabled = 1;
    layer.filters.slot[FILTER_PIXELATE].args[0] = 2;
    // The plane is passed by address, so pens is read again only through the variable after the
    // call.
    composite_services.geometric_filters(nullptr, &layer, &pens);
    t = lock_plane(pens, &base, &bpr, 0);
    EXPECT_EQ(std::vector<uint8_t>(base, base + 4), (std::vector<uint8_t>{1, 1, 3, 3}));
    // The second row repeats the first because each 2 x 2 cell takes its top-left pen; 5 to 8 are
    // gone.
    EXPECT_EQ(std::vector<uint8_t>(base + bpr, base + bpr + 4), (std::vector<uint8_t>{1, 1, 3, 3}));
    unlock_plane(t);
    // the hard shadow: the shadow pen over the opaque pens
    const qmImageSet set = {nullptr, nullptr, nullptr, pens};
    // Pen 3 is the transparent one, so a row of 1 1 3 3 gives the shadow pen 9 under the 1s and 0
    // elsewhere.
    qmBitmap *hard = composite_services.hard_shadow(&set, 3, 0, 0, 4, 2, 9);
    ASSERT_TRUE(hard);
    t = lock_plane(hard, &base, &bpr, 0);
    EXPECT_EQ(std::vector<uint8_t>(base, base + 4), (std::vector<uint8_t>{9, 9, 0, 0}));
    unlock_plane(t);
    // The shadow is a plane of its own, so both it and its source are freed.
    free_chunky(hard);
    free_chunky(pens);
}

} // namespace
