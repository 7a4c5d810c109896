// Gradients: the linear ramp's exact levels, angle equivalences, radial border, the conical seam,
// padded stops, stop order and limits, and 16-bit targets.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gfx/gradient.h"
#include "gfx/pixfmt.h"
#include "reference.h"

namespace {

qmgradientinfo grad(int style, int angle = 0) {
    qmgradientinfo g = {};
    g.style = style;
    g.start_color = 0x000000;
    g.end_color = 0xFFFFFF;
    g.angle = angle;
    g.center_x = g.center_y = 0.5;
    g.balance = 0.5;
    return g;
}

std::vector<uint32_t> render(const qmgradientinfo &g, int w, int h, int format = PIXFMT_ARGB32) {
    std::vector<uint32_t> px(size_t(w + 2) * (h + 2), 0xEEEEEEEE);
    qmGradientJob job = {px.data(), 4, format, 1, 1, w, h, w + 2, &g};
    make_gradient(&job);
    // the frame around the rectangle is untouched
    for (int x = 0; x < w + 2; x++)
        EXPECT_EQ(px[x], 0xEEEEEEEEu);
    std::vector<uint32_t> out;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            out.push_back(px[size_t(y + 1) * (w + 2) + x + 1]);
    return out;
}

} // namespace

TEST(Gradient, LinearRampLevels) {
    const auto px = render(grad(GRADIENT_LINEAR), 3, 256);
    for (int y = 0; y < 256; y++) {
        // t = 256 y + 128 over [0, 0x10000): weight (t * 256) >> 16, grey (255 w) >> 8
        const int64_t t = 256 * y + 128;
        const int w = int((t * 256) >> 16);
        const uint32_t level = uint32_t((255 * w) >> 8);
        for (int x = 0; x < 3; x++)
            ASSERT_EQ(px[size_t(y) * 3 + x], level * 0x010101u) << y;
    }
    EXPECT_EQ(px[0], 0u);
    EXPECT_EQ(px[3], 0u);
    EXPECT_EQ(px[6], 0x010101u);
    EXPECT_EQ(px[255 * 3], 0xFEFEFEu);
}

TEST(Gradient, AnglesByTrueModulo) {
    for (int style : {GRADIENT_LINEAR, GRADIENT_CONICAL}) {
        struct Case {
            int angle, same_as;
        } cases[] = {{360, 0}, {-360, 0}, {450, 90}, {-90, 270}, {-45, 315}, {765, 45}};
        for (const Case &c : cases)
            EXPECT_EQ(render(grad(style, c.angle), 20, 12), render(grad(style, c.same_as), 20, 12))
                << "style " << style << " angle " << c.angle;
    }
    // the four axis angles run edge to edge
    const auto a90 = render(grad(GRADIENT_LINEAR, 90), 16, 4),
               a180 = render(grad(GRADIENT_LINEAR, 180), 4, 16),
               a270 = render(grad(GRADIENT_LINEAR, 270), 16, 4);
    EXPECT_LT(a90[0] & 255, a90[15] & 255);
    EXPECT_GT(a180[0] & 255, a180[15 * 4] & 255);
    EXPECT_GT(a270[0] & 255, a270[15] & 255);
    // a diagonal starts in its corner: 45 degrees, between top-to-bottom and left-to-right, runs from
    // the top-left corner to the bottom-right one
    const auto d45 = render(grad(GRADIENT_LINEAR, 45), 32, 32);
    EXPECT_LT(d45[0] & 255, 8u);
    EXPECT_GT(d45[31 * 32 + 31] & 255, 247u);
    EXPECT_EQ(d45[31], d45[31 * 32]); // the other two corners lie on one line across
}

TEST(Gradient, RadialBorderAndCentre) {
    auto g = grad(GRADIENT_RADIAL);
    const auto plain = render(g, 40, 40);
    EXPECT_LT(plain[20 * 40 + 20] & 255, 8u); // the centre is near the start colour
    EXPECT_GT(plain[0] & 255, 200u);          // corners near the end
    g.border = 1.0;
    const auto tiny = render(g, 40, 40);
    int end = 0;
    for (uint32_t p : tiny)
        end += p == 0xFFFFFF;
    EXPECT_GE(end, 40 * 40 - 4); // 1 % of the radius: almost everything takes the end colour
    g.border = 1.5;              // a negative radius draws the end colour, nothing undefined
    for (uint32_t p : render(g, 9, 9))
        EXPECT_TRUE(p == 0xFFFFFF || p == 0) << std::hex << p;
}

TEST(Gradient, ConicalSeam) {
    auto g = grad(GRADIENT_CONICAL, 0);
    g.start_color = 0xFF0000;
    g.end_color = 0x0000FF;
    const int n = 41;
    const auto px = render(g, n, n);
    // the seam points along +x from the centre: both sides of it are the end colour
    const uint32_t above = px[size_t(19) * n + 38], below = px[size_t(21) * n + 38];
    EXPECT_GT(above & 255, 0xE0u);
    EXPECT_GT(below & 255, 0xE0u);
    // the ray opposite the seam (-x) has the start colour
    const uint32_t opposite = px[size_t(20) * n + 1];
    EXPECT_GT(opposite >> 16 & 255, 0xE0u);
    EXPECT_LT(opposite & 255, 0x20u);
}

TEST(Gradient, PaddedStopsSortedAndLimited) {
    auto g = grad(GRADIENT_LINEAR);
    g.stop_count = 2;
    g.stops[0] = {0x0000FF, 0.75}; // given out of order: sorted by position
    g.stops[1] = {0xFF0000, 0.25};
    const auto px = render(g, 2, 256);
    for (int y = 0; y < 256; y++) {
        const int t = 256 * y + 128;
        const uint32_t p = px[size_t(y) * 2];
        if (t < 0x4000) {
            ASSERT_EQ(p, 0xFF0000u) << y;
        } else if (t >= 0xC000) {
            ASSERT_EQ(p, 0x0000FFu) << y;
        } else {
            ASSERT_EQ(p & 0x00FF00, 0u) << y;
        }
    }
    // equal positions keep their given order: the first of them starts the next segment
    g.stops[0] = {0x00FF00, 0.5};
    g.stops[1] = {0x0000FF, 0.5};
    const auto eq = render(g, 1, 256);
    EXPECT_EQ(eq[0], 0x00FF00u);
    EXPECT_EQ(eq[255], 0x0000FFu);
    // more stops than the table holds: only the first 64 are read
    g.stop_count = 1000;
    for (int i = 0; i < GRADIENT_STOP_MAX; i++)
        g.stops[i] = {uint32_t(i), i / 63.0};
    render(g, 4, 4);
}

TEST(Gradient, SixteenBitTargetsAndNoAlpha) {
    auto g = grad(GRADIENT_LINEAR, 90);
    g.start_color = 0x123456;
    g.end_color = 0x123456;
    for (int f : {PIXFMT_RGB16, PIXFMT_BGR16, PIXFMT_RGB15, PIXFMT_BGR16_SWAPPED}) {
        std::vector<uint16_t> px(8 * 2, 0xEEEE);
        qmGradientJob job = {px.data(), 2, f, 0, 0, 8, 2, 8, &g};
        make_gradient(&job);
        // the colour's top bits as R5G6B5, then the format's layout
        const ref::RGB fields = {0x12 >> 3, 0x34 >> 2, 0x56 >> 3};
        for (uint16_t p : px)
            ASSERT_EQ(p, ref::pix16_of(f, fields)) << f;
    }
    for (int f = 10; f <= 13; f++)
        for (uint32_t p : render(g, 5, 2, f))
            EXPECT_EQ(p, ref::pix32_of(f, {0x12, 0x34, 0x56}, 0)) << f;
    // other pixel sizes and styles draw nothing
    uint32_t untouched = 0xABCDEF;
    qmGradientJob job = {&untouched, 3, PIXFMT_RGB24, 0, 0, 1, 1, 1, &g};
    make_gradient(&job);
    g.style = 7;
    job.bytes_per_pixel = 4;
    make_gradient(&job);
    EXPECT_EQ(untouched, 0xABCDEFu);
}
