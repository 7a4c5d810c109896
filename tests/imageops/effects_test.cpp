// The per-pixel effects on bitmaps: parameter clamping and the cases that take no lock, the chains of
// sepia and charcoal, pixelate cells, swirl and ripple limits, monochrome dithering, pixel sizes that
// pass unchanged, and the shadow, selection and bounds planes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/errcodes.h"
#include "gfx/fx_kernels.h"
#include "gfx/reference.h"
#include "image_helpers.h"
#include "imageops/imageops.h"

using namespace imgtest;

namespace {

// These tests build small bitmaps from packed pixels, run one effect on them and compare the
// pixels read back with a formula, a kernel called directly or a hand-worked table. Random
// pictures come from fixed seeds and have a top byte of 0, so they repeat on every run and can be
// compared whole. Masks, alpha planes and palette planes are allocated beside the picture, filled
// and read through the plane helpers, and released with the free call of their own kind. Several
// tests pass a null bitmap on purpose, so that the return code shows whether a lock was attempted.
std::vector<uint32_t> random_pixels(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(static_cast<size_t>(n));
    for (auto &p : v)
        p = rng() & 0xFFFFFF;
    return v;
}

// Owns its bitmap from construction to the end of the scope. The destructor frees it, so an
// instance must not be copied.
struct Bm {
    qmBitmap *bm;
    Bm(const std::vector<uint32_t> &px, int w, int h) : bm(bitmap_of(px, w, h)) {}
    ~Bm() { free_bitmap(bm); }
    std::vector<uint32_t> px() const { return pixels_of(bm); }
};

TEST(Effects, UnchangedParametersTakeNoLock) {
    // a missing bitmap cannot be locked: 0 proves the operation never tried
    EXPECT_EQ(gamma_bitmap(nullptr, 4, 4, 1.0, 1.0, 1.0), 0);
    // One changed factor is enough to reach the lock, which shows that the 0 above comes from the
    // neutral factors and not from the missing bitmap.
    EXPECT_EQ(gamma_bitmap(nullptr, 4, 4, 0.5, 1.0, 1.0), ERR_LOCKBMAP);
    EXPECT_EQ(modulate_bitmap(nullptr, 4, 4, 1.0, 1.0, 1.0), 0);
    EXPECT_EQ(modulate_bitmap(nullptr, 4, 4, 1.0, 1.0, 2.0), ERR_LOCKBMAP);
    EXPECT_EQ(pixelate_bitmap(nullptr, nullptr, nullptr, 4, 4, 1), 0);
    EXPECT_EQ(sepia_bitmap(nullptr, 4, 4, 50), ERR_LOCKBMAP);
}

TEST(Effects, GammaTablesByChannel) {
    const std::vector<uint32_t> px = {0xFF102030, 0xFF80C0FF, 0xFF000000, 0xFFFFFFFF};
    Bm b(px, 4, 1);
    ASSERT_EQ(gamma_bitmap(b.bm, 4, 1, 2.0, 0.0, -3.0), 0);
    const auto out = b.px();
    for (size_t i = 0; i < px.size(); i++) {
        const int r = int(px[i] >> 16 & 255), bl = int(px[i] & 255);
        // Gamma 2 means an exponent of 1 / 2, then rounding by adding a half and truncating: red
        // 0x10 is 16, 255 * sqrt(16 / 255) = 63.87, which gives 64.
        const int er = int(std::min(255.0, std::trunc(255 * std::pow(r / 255.0, 0.5) + 0.5)));
        EXPECT_EQ(out[i] >> 16 & 255, uint32_t(er)) << i;
        EXPECT_EQ(out[i] >> 8 & 255, 0u) << "gamma 0 gives 0";
        EXPECT_EQ(out[i] & 255, 0u) << "negative becomes 0: " << bl;
        // The top byte goes in as FF and comes out as 0.
        EXPECT_EQ(out[i] >> 24, 0u);
    }
}

TEST(Effects, ModulateHueAndSepiaChain) {
    Bm red(std::vector<uint32_t>(4, 0xFFFF0000), 2, 2);
    ASSERT_EQ(modulate_bitmap(red.bm, 2, 2, 1.0, 1.0, 2.0), 0);
    // Hue 2.0 is half a turn, from red to cyan. Green is FE because its value lands just under 255
    // in floating point and is truncated.
    EXPECT_EQ(red.px()[3], 0x0000FEFFu);
    // sepia of black: the uniform picture's levels stay, then one contrast step on the sepia colour
    Bm black(std::vector<uint32_t>(6, 0), 3, 2);
    ASSERT_EQ(sepia_bitmap(black.bm, 3, 2, 300), 0); // threshold held to 255
    // at threshold 255: R' = 0, G' and B' raised to trunc(255 / 7)
    int r = 0, g = 36, b = 36;
    // The expected colour comes from the contrast step itself, so this checks the order of the
    // sepia chain, not the contrast curve.
    contrast_pixel(&r, &g, &b, 1);
    EXPECT_EQ(black.px()[0], uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b));
}

TEST(Effects, ContrastRunsTheKernelTimesOver) {
    const std::vector<uint32_t> px = random_pixels(12, 4);
    Bm b(px, 4, 3);
    ASSERT_EQ(contrast_bitmap(b.bm, 4, 3, 1, 3, nullptr), 0);
    // Each step works on the rounded output of the one before, so the expected picture has to be
    // built by three separate passes.
    std::vector<uint32_t> expect = px;
    for (int i = 0; i < 3; i++)
        contrast_pixels32(expect.data(), 4, 3, 4, PIXFMT_ARGB32, 1);
    EXPECT_EQ(b.px(), expect);
}

TEST(Effects, TwentyFourBitPixelsPassUnchanged) {
    std::vector<uint8_t> buf(4 * 3 * 3);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = uint8_t(i * 37);
    const std::vector<uint8_t> orig = buf;
    qmBitmapLock l = {};
    // The caller hands over a filled-in lock, so the operations below succeed with a null bitmap.
    // The format has to be set here because it is what makes them leave the bytes alone.
    l.base = buf.data(), l.pixfmt = PIXFMT_RGB24, l.bytes_per_pixel = 3, l.pixels_per_row = 4, l.width = 4;
    l.height = 3;
    EXPECT_EQ(gray_bitmap(nullptr, 4, 3, 0, &l), 0);
    EXPECT_EQ(invert_bitmap(nullptr, 4, 3, &l), 0);
    EXPECT_EQ(convolve_bitmap('s', nullptr, nullptr, 4, 3, 1, 1, &l), 0);
    EXPECT_EQ(contrast_bitmap(nullptr, 4, 3, 1, 2, &l), 0);
    EXPECT_EQ(normalize_bitmap(nullptr, 4, 3, 1, 10, &l), 0);
    EXPECT_EQ(buf, orig);
}

TEST(Effects, ConvolveModesOnBitmaps) {
    // blur with sigma 0 and a radius: nothing; edge of a uniform picture: black
    const std::vector<uint32_t> px = random_pixels(30, 8);
    Bm b(px, 6, 5);
    ASSERT_EQ(convolve_bitmap('b', b.bm, nullptr, 6, 5, 2, 0, nullptr), 0);
    EXPECT_EQ(b.px(), px);
    Bm u(std::vector<uint32_t>(30, 0xFF7F7F7F), 6, 5);
    ASSERT_EQ(convolve_bitmap('g', u.bm, nullptr, 6, 5, 0, 0, nullptr), 0);
    for (uint32_t p : u.px())
        EXPECT_EQ(p, 0u);
    // charcoal of a uniform picture: no edges, inverted to white
    Bm c(std::vector<uint32_t>(30, 0xFF336699), 6, 5);
    ASSERT_EQ(charcoal_bitmap(c.bm, nullptr, 6, 5, 1, 1), 0);
    for (uint32_t p : c.px())
        EXPECT_EQ(p, 0x00FFFFFFu);
}

TEST(Effects, PixelateCellsAreHeldToThePicture) {
    const int W = 8, H = 5;
    const std::vector<uint32_t> px = random_pixels(W * H, 1);
    Bm b(px, W, H);
    qmBitmap *alpha = alloc_alpha(W, H, 0, nullptr, 0);
    std::vector<uint8_t> a(W * H);
    for (int i = 0; i < W * H; i++)
        a[i] = uint8_t(i * 7 + 1);
    plane_set(alpha, a);
    // A cell size of 100 is cut to the smaller side, 5, so the 8 by 5 picture has two cells,
    // covering columns 0 to 4 and 5 to 7.
    ASSERT_EQ(pixelate_bitmap(b.bm, nullptr, alpha, W, H, 100), 0);
    const auto out = b.px();
    const auto oa = plane_get(alpha);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // cells of 5 (the height): the top-left pixel of each
            const int cx = x / 5 * 5, cy = 0;
            EXPECT_EQ(out[y * W + x] & 0xFFFFFF, px[cy * W + cx]) << x << "," << y;
            EXPECT_EQ(oa[y * W + x], a[cy * W + cx]) << x << "," << y;
        }
    free_alpha(alpha);
    // palette pixels in the plane's place move like alpha values
    qmBitmap *pens = alloc_chunky(4, 4, 0);
    std::vector<uint8_t> p(16);
    for (int i = 0; i < 16; i++)
        p[i] = uint8_t(i);
    plane_set(pens, p);
    ASSERT_EQ(pixelate_bitmap(nullptr, nullptr, pens, 4, 4, 2), 0);
    // With cells of 2, index 5 at (1, 1) takes the value of index 0, and index 15 at (3, 3) that
    // of index 10.
    EXPECT_EQ(plane_get(pens), (std::vector<uint8_t>{0, 0, 2, 2, 0, 0, 2, 2, 8, 8, 10, 10, 8, 8, 10, 10}));
    free_chunky(pens);
}

TEST(Effects, SwirlAngleIsHeldTo359) {
    const int W = 12, H = 9;
    const std::vector<uint32_t> px = random_pixels(W * H, 2);
    Bm a(px, W, H), b(px, W, H);
    // Two full turns would bring the picture back to itself; the limit turns 720 into 359, so both
    // pictures must match and still differ from the source.
    ASSERT_EQ(swirl_bitmap(a.bm, nullptr, nullptr, W, H, 720), 0);
    ASSERT_EQ(swirl_bitmap(b.bm, nullptr, nullptr, W, H, 359), 0);
    EXPECT_EQ(a.px(), b.px());
    EXPECT_NE(a.px(), px);
    // the mask follows the pixels
    Bm c(px, W, H);
    qmBitmap *mask = alloc_mask(c.bm, W, H, 0, nullptr, 0);
    std::vector<uint8_t> bits(W * H, 1);
    // Only the middle row is cleared, a straight line that a swirl has to bend, so an unchanged
    // mask would mean it was not moved.
    for (int x = 0; x < W; x++)
        bits[4 * W + x] = 0;
    plane_set(mask, bits);
    ASSERT_EQ(swirl_bitmap(c.bm, mask, nullptr, W, H, 90), 0);
    EXPECT_NE(plane_get(mask), bits);
    free_mask(mask);
}

TEST(Effects, RippleWithoutAFadeRadiusChangesNothing) {
    const std::vector<uint32_t> px = random_pixels(20, 3);
    Bm b(px, 5, 4);
    ASSERT_EQ(water_ripple_bitmap(b.bm, nullptr, nullptr, 5, 4, 8, 30, 0, 0.0, 0.0), 0);
    EXPECT_EQ(b.px(), px);
    // Only the return code is checked for a centre that is not a number or lies far outside.
    ASSERT_EQ(water_ripple_bitmap(b.bm, nullptr, nullptr, 5, 4, -8, 30, 0, NAN, 7.0), 0);
    ASSERT_EQ(water_ripple_bitmap(b.bm, nullptr, nullptr, 5, 4, 3, 5, 1, 0.5, 0.5), 0);
    // Half of 5 by 4 is (2.5, 2), inside pixel (2, 2). The bitmap is not reset between the calls,
    // so this pixel must have survived all three.
    EXPECT_EQ(b.px()[2 * 5 + 2] & 0xFFFFFF, px[2 * 5 + 2]) << "the centre never moves";
}

TEST(Effects, MonochromeIsBlackAndWhite) {
    const int W = 16, H = 8;
    std::vector<uint32_t> px(W * H);
    // The greys rise in steps of 2 from 0 to 254, so the picture has dark and light parts.
    for (int i = 0; i < W * H; i++)
        px[i] = uint32_t(i * 2) * 0x010101u;
    for (int dither : {0, 1}) {
        Bm b(px, W, H);
        ASSERT_EQ(monochrome_bitmap(b.bm, W, H, dither), 0);
        int white = 0;
        for (uint32_t p : b.px()) {
            ASSERT_TRUE(p == 0 || p == 0x00FFFFFF) << std::hex << p;
            white += p != 0;
        }
        // Both colours have to appear; an all-black or all-white result would pass the loop above.
        EXPECT_GT(white, 0);
        EXPECT_LT(white, W * H);
    }
}

TEST(Effects, ShadowAlphaIsTheBlurredShape) {
    const int W = 5, H = 3, r = 2;
    qmBitmap *mask = alloc_mask(nullptr, W, H, 0, nullptr, 0);
    // The middle row is open at both ends, so the shape is not a plain rectangle.
    plane_set(mask, {1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1});
    qmBitmap *s = make_shadow_alpha(nullptr, mask, nullptr, -1, 0, 0, W, H, r, 1.0, 200, 0, 0);
    ASSERT_TRUE(s);
    // The blur needs room on every side: 5 + 2 * 2 = 9 wide and 3 + 2 * 2 = 7 high.
    ASSERT_EQ(s->width, W + 2 * r);
    ASSERT_EQ(s->height, H + 2 * r);
    const int CW = W + 2 * r, CH = H + 2 * r;
    std::vector<int> shape(size_t(CW) * CH, 0);
    const std::vector<uint8_t> bits = plane_get(mask);
    // The unblurred shape sits r pixels in from each edge: mask pixel (0, 0) lands on (2, 2),
    // index 2 * 9 + 2 = 20, with the strength 200.
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            shape[size_t(y + r) * CW + x + r] = bits[y * W + x] ? 200 : 0;
    const std::vector<int> expect = ref::gauss_blur(shape, CW, CH, gauss_width_1d(r, 1.0), 1.0);
    const std::vector<uint8_t> got = plane_get(s);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], expect[i]) << i;
    free_alpha(s);
    // the solid outline: every covered byte is 255
    qmBitmap *o = make_shadow_alpha(nullptr, mask, nullptr, -1, 0, 0, W, H, r, 1.0, 200, 1, 0);
    ASSERT_TRUE(o);
    const std::vector<uint8_t> solid = plane_get(o);
    for (size_t i = 0; i < solid.size(); i++)
        EXPECT_EQ(solid[i], expect[i] ? 255 : 0) << i;
    free_alpha(o);
    free_mask(mask);
    // The margins would make this shadow 40000 by 10010, and the request yields null.
    EXPECT_EQ(make_shadow_alpha(nullptr, nullptr, nullptr, -1, 0, 0, 30000, 10, 5000, 1, 255, 0, 0), nullptr);
}

TEST(Effects, ChunkyShadowSelectionAndBounds) {
    qmBitmap *pens = alloc_chunky(3, 2, 0);
    plane_set(pens, {4, 9, 4, 9, 9, 1});
    struct Case {
        int transparent, pen;
        std::vector<uint8_t> expect;
    };
    // Pixels of the transparent pen become 0 and the others the shadow pen. When the shadow pen is
    // itself 0, the transparent pixels become 1 instead, so the two stay distinct. With -1 no
    // pixel is transparent.
    for (const Case &c :
         {Case{9, 5, {5, 0, 5, 0, 0, 5}}, Case{9, 0, {0, 1, 0, 1, 1, 0}}, Case{-1, 7, {7, 7, 7, 7, 7, 7}}}) {
        qmBitmap *s = make_chunky_shadow(pens, 0, 0, c.transparent, 3, 2, c.pen);
        ASSERT_TRUE(s);
        EXPECT_EQ(plane_get(s), c.expect) << c.transparent << " " << c.pen;
        free_chunky(s);
    }
    // The cut-out starts at (1, 1) and reads pens 9 and 1: the first is transparent, the second
    // gets pen 3.
    qmBitmap *part = make_chunky_shadow(pens, 1, 1, 9, 2, 1, 3);
    EXPECT_EQ(plane_get(part), (std::vector<uint8_t>{0, 3}));
    free_chunky(part);
    // Columns 2 and 3 are asked for, but the plane ends at column 2.
    EXPECT_EQ(make_chunky_shadow(pens, 2, 0, 9, 2, 1, 3), nullptr);
    qmBitmap *sel = pen_selection_plane(pens, 9, 3, 2, 0);
    EXPECT_EQ(plane_get(sel), (std::vector<uint8_t>{0, 1, 0, 1, 1, 0}));
    free_chunky(sel);
    // Without a pen to select, the whole plane is filled with the last argument.
    sel = pen_selection_plane(pens, -1, 3, 2, 33);
    EXPECT_EQ(plane_get(sel), std::vector<uint8_t>(6, 33));
    free_chunky(sel);
    free_chunky(pens);

    // The -9 values reveal whether an empty picture leaves the outputs unwritten.
    int x = -9, y = -9, w = -9, h = -9;
    qmBitmap *alpha = alloc_alpha(6, 4, 1, nullptr, 0);
    EXPECT_EQ(opaque_bounds(nullptr, alpha, 6, 4, -1, &x, &y, &w, &h), 0);
    EXPECT_EQ(x, -9);
    EXPECT_EQ(opaque_bounds(nullptr, nullptr, 6, 4, -1, &x, &y, &w, &h), 1);
    EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({0, 0, 6, 4}));
    std::vector<uint8_t> a(24, 0);
    // The two covered pixels are (2, 1) and (4, 2), so the box starts at (2, 1) and measures 4 - 2
    // + 1 = 3 by 2 - 1 + 1 = 2. The faint value 5 counts as much as 255.
    a[1 * 6 + 2] = 5, a[2 * 6 + 4] = 255;
    plane_set(alpha, a);
    EXPECT_EQ(opaque_bounds(nullptr, alpha, 6, 4, -1, &x, &y, &w, &h), 1);
    EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({2, 1, 3, 2}));
    EXPECT_EQ(opaque_bounds(nullptr, alpha, 6, 4, 5, &x, &y, &w, &h), 1);
    EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({0, 0, 6, 4})) << "key 5: the zeros differ";
    free_alpha(alpha);
}

} // namespace
