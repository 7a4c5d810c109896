// Pen plots and lines: levels of the anti-aliased line, spans of thick lines against the line walk
// of the reference, far-away end points, clipping, masks and alpha channels of the pen.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "gfx/kernels.h"
#include "gfx/pen.h"
#include "reference.h"

namespace {

struct Target {
    int w, h;
    std::vector<uint32_t> px;
    std::vector<uint8_t> mask, alpha;
    Target(int w_, int h_)
        : w(w_), h(h_), px(size_t(w_) * h_, 0), mask(size_t((w_ + 7) / 8) * h_), alpha(size_t(w_) * h_) {}
    // The pen points into px, so the target must outlive it and px must not be resized meanwhile.
    // Clip, mask and alpha fields stay zero here, and a test that needs them sets them afterwards.
    // The channels are stored beside the packed colour for blending: 0x123456 splits into 18, 52
    // and 86.
    qmPen pen(uint32_t colour = 0xFFFFFF) {
        qmPen p = {};
        p.dst = px.data();
        p.dst_ppr = w;
        p.bytes_per_pixel = 4;
        p.format = 10;
        p.colour = colour;
        p.red = int(colour >> 16 & 255), p.green = int(colour >> 8 & 255), p.blue = int(colour & 255);
        p.level = 255;
        p.opacity = 255;
        p.thickness = 1;
        p.dst_width = w, p.dst_height = h;
        return p;
    }
    uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

} // namespace

TEST(Pen, AntiAliasedLineLevels) {
    // (0,0)-(10,0) in a 12 x 3 target shifted down one row: row 1 at level 255, row 2 at level 0,
    // which still writes the alpha byte
    Target t(12, 3);
    qmPen p = t.pen(0xFF0000);
    p.dst_alpha = t.alpha.data(), p.dst_alpha_bpr = 12;
    pen_line_aa(&p, 0, 1, 10, 1);
    for (int x = 0; x <= 10; x++) {
        EXPECT_EQ(t.alpha[12 + x], 255) << x;
        EXPECT_EQ(t.alpha[24 + x], 0) << x;
    }
    // Column 11 is one past the end point. The end point itself is plotted, so the line covers 11
    // pixels and this byte stays 0.
    EXPECT_EQ(t.alpha[12 + 11], 0);

    // a shallow line: levels 255 - f and f from the 16.16 position, blended per channel
    Target u(20, 10);
    qmPen q = u.pen(0xFFFFFF);
    q.opacity = 200;
    pen_line_aa(&q, 2, 3, 17, 6);
    // The 16.16 step is truncated: 196608 / 15 gives 13107, not 13107.2, so positions fall
    // slightly short of the exact line.
    const int64_t step = (int64_t(3) << 16) / 15;
    for (int x = 2; x <= 17; x++) {
        const int64_t pos = (int64_t(3) << 16) + (x - 2) * step;
        // At x 7 the position is 196608 + 5 x 13107 = 262143, one below row 4. So row is 3 and f
        // is 255: row 3 gets level 0 and row 4 gets 255 x 200 / 255 = 200.
        const int row = int(pos >> 16), f = int(pos >> 8 & 255);
        const int l0 = (255 - f) * 200 / 255, l1 = f * 200 / 255;
        // White over black blends alike in all channels, so the lowest byte is enough to compare.
        EXPECT_EQ(u.at(x, row) & 255, uint32_t(ref::blend(255, 0, l0))) << x;
        EXPECT_EQ(u.at(x, row + 1) & 255, uint32_t(ref::blend(255, 0, l1))) << x;
    }
    // the exact diagonal runs along y with a step of 1.0: one full pixel per row
    Target d(6, 6);
    qmPen r = d.pen(0x0000FF);
    pen_line_aa(&r, 0, 0, 4, 4);
    for (int i = 0; i <= 4; i++)
        EXPECT_EQ(d.at(i, i), 0x0000FFu) << i;
}

TEST(Pen, ThickLinesFollowTheSpanRule) {
    struct Case {
        int x1, y1, x2, y2, thickness;
    } cases[] = {
        {0, 5, 10, 5, 3},  // rows 4 to 6 (span start 5 - 3 / 2)
        {2, 2, 14, 14, 4}, // 45 degrees: spans of trunc(4 / cos 45) = 5
        {3, 1, 9, 20, 2},  {20, 3, 1, 9, 1}, {5, 5, 5, 5, 7}, {4, 4, 12, 4, 0}, {1, 1, 9, 9, -1},
    };
    // Whole targets are compared, so a stray pixel fails as surely as a missing one. The table
    // also holds a line of equal end points and thicknesses of 0 and -1, where the result must
    // still equal the reference.
    for (const Case &c : cases) {
        Target t(24, 24);
        qmPen p = t.pen(0x123456);
        p.thickness = c.thickness;
        pen_line_thick(&p, c.x1, c.y1, c.x2, c.y2);
        std::vector<uint32_t> want(t.px.size(), 0);
        // The two bounds lie far outside these coordinates, so they cut nothing off the walk. The
        // callback drops positions outside the target before they index want.
        ref::thick_line(c.x1, c.y1, c.x2, c.y2, c.thickness, INT64_MIN / 4, INT64_MAX / 4,
                        [&](int64_t x, int64_t y) {
                            if (x >= 0 && y >= 0 && x < 24 && y < 24) want[size_t(y) * 24 + x] = 0x123456;
                        });
        EXPECT_EQ(t.px, want) << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2 << " t" << c.thickness;
    }
    // the named cases, counted directly
    Target a(12, 9);
    qmPen p = a.pen(1);
    p.thickness = 3;
    pen_line_thick(&p, 0, 4, 10, 4);
    for (int y = 0; y < 9; y++)
        EXPECT_EQ(a.at(5, y), (y >= 3 && y <= 5) ? 1u : 0u) << y;
    Target b(30, 30);
    // Taking a new pen also puts the thickness back to 1, so it has to be set again.
    p = b.pen(1);
    p.thickness = 4;
    pen_line_thick(&p, 10, 10, 20, 20);
    int n = 0;
    // Column 15 is the middle of the line, away from both ends, so it holds one full span: 4 / cos
    // 45 is 5.66, truncated to 5.
    for (int y = 0; y < 30; y++)
        n += b.at(15, y) != 0;
    EXPECT_EQ(n, 5);
}

TEST(Pen, FarAwayEndPointsPlotWhatTheFullWalkPlots) {
    std::mt19937 rng(7);
    for (int i = 0; i < 300; i++) {
        // The three ranges take 100 lines each: near the target, far off, and close to the int
        // limits. The type is 64-bit because 2 x 2000000000 does not fit an int, though it still
        // fits the uint32_t divisor.
        const int64_t range = i < 100 ? 200 : i < 200 ? 70000 : 2000000000;
        // Coordinates run from 32 - range to range + 31, centred near the target so that many
        // short-range lines cross it. The largest, 2000000031, still fits an int.
        auto coord = [&] { return int(int64_t(rng() % uint32_t(2 * range)) - range + 32); };
        const int x1 = coord(), y1 = coord(), x2 = coord(), y2 = coord(), th = int(rng() % 6);
        Target t(64, 48);
        qmPen p = t.pen(0xABCDEF);
        p.thickness = th;
        pen_line_thick(&p, x1, y1, x2, y2);
        std::vector<uint32_t> want(t.px.size(), 0);
        // The differences can reach about 4000000000, so they are taken in 64 bits. A tie counts
        // as along x.
        const bool along_x = std::llabs(int64_t(x2) - x1) >= std::llabs(int64_t(y2) - y1);
        // Limiting the reference to the target's columns or rows along the main axis spares it
        // billions of steps that could plot nothing.
        ref::thick_line(x1, y1, x2, y2, th, 0, along_x ? 63 : 47, [&](int64_t x, int64_t y) {
            if (x >= 0 && y >= 0 && x < 64 && y < 48) want[size_t(y) * 64 + x] = 0xABCDEF;
        });
        ASSERT_EQ(t.px, want) << x1 << "," << y1 << " " << x2 << "," << y2 << " t" << th;

        // the anti-aliased line at the same far points stays inside the target
        Target u(64, 48);
        qmPen q = u.pen(0xFFFFFF);
        pen_line_aa(&q, x1, y1, x2, y2);
    }
}

TEST(Pen, ClipMaskAndAlphaRules) {
    Target t(16, 4);
    // Two bytes per row, of which the second is padding. Bits count from the corner of the clip
    // rectangle, so 0xF0 lets through x 4 to 7 on row 1, and 0xFF lets through x 4 to 11 on row 2.
    std::vector<uint8_t> clipmask = {0xF0, 0x00, 0xFF, 0x00}; // over an 8 x 2 clip rectangle at 4, 1
    qmPen p = t.pen(0x00FF00);
    p.clip = 1, p.clip_x = 4, p.clip_y = 1, p.clip_width = 8, p.clip_height = 2;
    p.clip_mask = clipmask.data(), p.clip_mask_bpr = 2;
    p.dst_mask = t.mask.data(), p.dst_mask_bpr = 2, p.mask_mode = MASKXOR;
    p.dst_alpha = t.alpha.data(), p.dst_alpha_bpr = 16;
    p.level = 77;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 16; x++)
            pen_plot(&p, x, y);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 16; x++) {
            // The range tests come first, so the mask is never indexed with a negative x - 4 or y
            // - 1.
            const bool in = x >= 4 && x < 12 && y >= 1 && y < 3 &&
                            ((clipmask[size_t(y - 1) * 2 + size_t(x - 4) / 8] >> (7 - (x - 4) % 8)) & 1);
            // with an alpha channel the colour is copied unblended and the level goes to the alpha
            EXPECT_EQ(t.at(x, y), in ? 0x00FF00u : 0u) << x << "," << y;
            EXPECT_EQ(t.alpha[size_t(y) * 16 + x], in ? 77 : 0);
            EXPECT_EQ((t.mask[size_t(y) * 2 + x / 8] >> (7 - x % 8)) & 1, in ? 1 : 0);
        }

    // mask modes of a plot: 0, 2, 5 set, 1 clears, 3 toggles, 4 and above leave
    const struct {
        int mode;
        int from_clear, from_set;
    } modes[] = {{0, 1, 1}, {1, 0, 0}, {2, 1, 1}, {3, 1, 0}, {4, 0, 1}, {5, 1, 1}, {6, 0, 1}};
    for (const auto &m : modes)
        for (int start = 0; start < 2; start++) {
            Target u(8, 1);
            // The highest bit of a mask byte is the leftmost pixel, so 0x80 is pixel 0.
            u.mask[0] = start ? 0x80 : 0;
            qmPen q = u.pen();
            q.dst_mask = u.mask.data(), q.dst_mask_bpr = 1, q.mask_mode = m.mode;
            pen_plot(&q, 0, 0);
            EXPECT_EQ(u.mask[0] >> 7, start ? m.from_set : m.from_clear) << m.mode;
        }
}

TEST(Pen, BlendedPlotsOnSixteenBitTargets) {
    std::mt19937 rng(3);
    for (int format : {0, 1, 2, 3, 4, 5, 6, 7}) {
        std::vector<uint16_t> px(8);
        for (auto &v : px)
            v = uint16_t(rng());
        // Plots overwrite the pixels they blend with, so the expected values need this copy.
        const std::vector<uint16_t> before = px;
        qmPen p = {};
        p.dst = px.data(), p.dst_ppr = 8, p.bytes_per_pixel = 2, p.format = format, p.opacity = 255;
        // The packed colour stays 0 here: the expected result comes from these three channels
        // alone.
        p.red = 200, p.green = 100, p.blue = 37;
        for (int x = 0; x < 8; x++) {
            p.level = x * 30;
            pen_plot(&p, x, 0);
            const ref::RGB d = ref::fields_of16(format, before[size_t(x)]);
            // widened by plain shifts, blended with the 8-bit channel, truncated back
            const bool five_green = format < 4;
            // The reference gives green on a six-bit scale, so 15-bit formats halve it before
            // widening: 62 becomes 31, then 248. A six-bit 63 becomes 252.
            const int g_shift = five_green ? 3 : 2;
            ref::RGB want = {ref::blend(200, d.r << 3, p.level) >> 3,
                             ref::blend(100, (five_green ? d.g >> 1 : d.g) << g_shift, p.level) >> 2,
                             ref::blend(37, d.b << 3, p.level) >> 3};
            const ref::RGB got = ref::fields_of16(format, px[size_t(x)]);
            EXPECT_EQ(got.r, want.r) << format << " x" << x;
            EXPECT_EQ(got.b, want.b) << format << " x" << x;
            // The expected green has six bits, which a five-bit field cannot hold, so it is
            // compared for the 16-bit formats only.
            if (!five_green) {
                EXPECT_EQ(got.g, want.g) << format << " x" << x;
            }
        }
    }
}

TEST(Pen, CoverageStamp) {
    Target t(4, 1);
    qmPen p = t.pen(0xFFFFFF);
    p.dst_alpha = t.alpha.data(), p.dst_alpha_bpr = 4, p.alpha_over = 1;
    t.alpha = {100, 100, 100, 100};
    // Assigning a list to the vector may move its storage, so the pointer is taken again.
    p.dst_alpha = t.alpha.data();
    const uint8_t cov[4] = {0, 255, 128, 1};
    pen_stamp_coverage(cov, 0, 0, &p, 4, 1, 4, 0);
    EXPECT_EQ(t.alpha[0], 100); // not plotted
    EXPECT_EQ(t.alpha[1], 255);
    // The coverage is composed over the old alpha, and the added 127 rounds to nearest: 45467 /
    // 255 gives 178 here, and 25782 / 255 gives 101 for coverage 1.
    EXPECT_EQ(t.alpha[2], (128 * 255 + 127 * 100 + 127) / 255);
    EXPECT_EQ(t.alpha[3], (1 * 255 + 254 * 100 + 127) / 255);
}
