// Lines: the axis clipper, the arrowheads of thin and thick lines with their geometry from the arrow
// constants, thickness limits, the fill style a thick arrow leaves, and the short-line arrow.
#include "draw_fixture.h"

namespace {

using Lines = DrawTest;

TEST(LineClip, Cases) {
    struct Case {
        int in[4], lo, hi, result, out[4];
    } cases[] = {
        {{5, 0, 15, 10}, 0, 9, 1, {5, 0, 9, 4}},
        {{10, 0, 20, 5}, 0, 9, 0, {10, 0, 20, 5}},
        {{2, 3, 7, 8}, 0, 9, 1, {2, 3, 7, 8}},
        {{-10, 0, 10, 20}, 0, 9, 1, {0, 10, 9, 19}},
        // a steep line far outside the int range of its second coordinate saturates
        {{-2000000000, 0, 2000000000, 2000000000},
         -2000000000,
         2000000000,
         1,
         {-2000000000, 0, 2000000000, 2000000000}},
        {{0, 0, 1, 2000000000}, -5, 0, 1, {0, 0, 0, 0}},
        {{-1, -2000000000, 1, 2000000000}, 0, 0, 1, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        int p1 = c.in[0], q1 = c.in[1], p2 = c.in[2], q2 = c.in[3];
        EXPECT_EQ(clip_line_to_range(&p1, &q1, &p2, &q2, c.lo, c.hi), c.result);
        if (!c.result) continue;
        EXPECT_EQ((std::vector<int>{p1, q1, p2, q2}),
                  (std::vector<int>{c.out[0], c.out[1], c.out[2], c.out[3]}));
    }
    int p1 = 0, q1 = INT32_MIN + 1, p2 = 2, q2 = INT32_MAX; // a slope beyond the range
    EXPECT_EQ(clip_line_to_range(&p1, &q1, &p2, &q2, 0, 1), 1);
    EXPECT_GE(q2, q1);
}

TEST(LineArrows, ThinWingsLieBehindTheTip) {
    int w[4];
    thin_arrow_wings(0, 50, 100, 50, w);
    for (int k = 0; k < 4; k += 2) {
        const double dist = std::hypot(w[k] - 100.0, w[k + 1] - 50.0);
        EXPECT_NEAR(dist, 3 / std::sin(0.25), 1.5); // 12.13, truncated
        EXPECT_LT(w[k], 100);
    }
    EXPECT_LT(w[1], 50);
    EXPECT_GT(w[3], 50);
}

TEST(LineArrows, ThickOutline) {
    qmOutlinePoint p[11];
    int bx, by, bw, bh;
    ASSERT_EQ(thick_arrow_outline(0, 100, 200, 100, 4, 1, p, &bx, &by, &bw, &bh), 8);
    const double L = 3 * 4 / std::sin(0.3); // 40.6
    // the tip is the end point, the wings lie L behind it at +-0.3 rad
    EXPECT_EQ(p[3].x + bx, 200);
    EXPECT_EQ(p[3].y + by, 100);
    EXPECT_EQ(p[2].x + bx, std::trunc(200 - std::cos(0.3) * L));
    EXPECT_EQ(p[2].y + by, std::trunc(100 - std::sin(0.3) * L));
    EXPECT_EQ(p[4].y + by, std::trunc(100 + std::sin(0.3) * L));
    EXPECT_EQ(p[7].x, p[0].x);
    EXPECT_EQ(p[7].y, p[0].y);
    // the band runs t either side of the line from the start to the wings' base
    EXPECT_EQ(p[0].x + bx, 0);
    EXPECT_EQ(p[0].y + by, 96);
    EXPECT_EQ(p[6].y + by, 104);
    EXPECT_EQ(p[1].x + bx, std::trunc(200 - std::cos(0.3) * L));
    EXPECT_EQ(bw, 201);
    EXPECT_EQ(thick_arrow_outline(0, 100, 200, 100, 4, 2, p, &bx, &by, &bw, &bh), 11);
    EXPECT_EQ(p[8].x + bx, 0); // the start arrow's tip
}

TEST(LineArrows, ShortAndEmptyLinesKeepTheirPlace) {
    qmOutlinePoint p[11];
    int bx, by, bw, bh;
    // shorter than its arrow: the body starts and ends at the line's start, never at (0, 0)
    ASSERT_EQ(thick_arrow_outline(500, 500, 505, 500, 4, 1, p, &bx, &by, &bw, &bh), 8);
    EXPECT_GT(bx, 400);
    EXPECT_GT(by, 400);
    EXPECT_LT(bw, 60);
    // no length at all: the arrow alone, all coordinates finite
    ASSERT_EQ(thick_arrow_outline(50, 50, 50, 50, 4, 2, p, &bx, &by, &bw, &bh), 11);
    for (const qmOutlinePoint &q : p) {
        EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y));
    }
    EXPECT_LT(bw, 100);
}

TEST_F(Lines, ArrowheadsAndThickness) {
    select_brush(100, 100);
    EXPECT_EQ(table_command("Line", {"0", "0", "10", "10", "0xFF"}, {{"arrowhead", "3"}}).code,
              ERR_WRONGUSAGE);
    EXPECT_EQ(table_command("Line", {"0", "0", "10", "10", "0xFF"}, {{"arrowhead", "-1"}}).code,
              ERR_WRONGUSAGE);
    // thickness 100 draws 64 rows, 0 one row
    struct Case {
        const char *thickness;
        int rows;
    } cases[] = {{"100", 64}, {"0", 1}, {"1", 1}};
    for (const Case &c : cases) {
        ASSERT_TRUE(command("Cls", {"0"}).ok());
        ASSERT_TRUE(command("Line", {"10", "50", "90", "50", "0xFFFFFF", c.thickness}).ok());
        int rows = 0;
        for (int y = 0; y < 100; y++)
            rows += at(50, y) == 0xFFFFFFu;
        EXPECT_NEAR(rows, c.rows, 1) << c.thickness;
    }
}

TEST_F(Lines, ThickArrowLeavesFillColor) {
    select_brush(100, 100);
    ASSERT_TRUE(
        table_command("Line", {"10", "50", "90", "50", "0xFFFFFF"}, {{"thickness", "4"}, {"arrowhead", "1"}})
            .ok());
    EXPECT_EQ(call("GetFillStyle").values[0], qmh::N(FILL_COLOR));
    // the arrow's wings spread wider than the band
    EXPECT_EQ(at(85, 50), 0xFFFFFFu);
    EXPECT_EQ(at(55, 40), 0xFFFFFFu);
    EXPECT_EQ(at(30, 40), 0u);
}

TEST_F(Lines, ThinArrowTriangle) {
    select_brush(100, 100);
    ASSERT_TRUE(table_command("Line", {"10", "50", "90", "50", "0xFFFFFF"}, {{"arrowhead", "1"}}).ok());
    EXPECT_EQ(at(50, 50), 0xFFFFFFu);
    EXPECT_EQ(at(82, 49), 0xFFFFFFu); // inside the triangle beside the line
    EXPECT_EQ(at(50, 49), 0u);
}

TEST_F(Lines, TranslucentThinLineBlends) {
    // on the display (no adapter with real alpha) the line goes through work images and blends
    ASSERT_TRUE(command("Line", {"10", "50", "90", "50", "0x80FFFFFF"}).ok());
    const uint32_t p = layerfx::px(d->back_bitmap, 50, 50) & 0xFFFFFF;
    EXPECT_NE(p, 0xFFFFFFu);
    EXPECT_NE(p, layerfx::BG);
}

} // namespace
