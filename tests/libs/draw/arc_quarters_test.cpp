// Arcs of every quarter in both directions, filled, with a border and with a shadow, on a 64 x 64
// brush: each covers its pie slice (clockwise: the quarter from start to end; counter-clockwise: the
// other three quarters), the border the ring beyond it, the shadow the outermost slice moved by its
// offset, and nothing else.
#include "draw_fixture.h"

namespace {

using ArcQuarters = DrawTest;

constexpr uint32_t BG = 0xFFFFFF, BODY = 0xFF0000, BORDER = 0x0000FF, SHADOW = 0x00FF00;

enum Where { INSIDE, OUTSIDE, EDGE };

// Where pixel (x, y) lies against the pie slice of radius r about (cx, cy): the quarter whose x and y
// signs are (sx, sy), or with clockwise 0 the three others. Pixel centres closer than 1.5 to the
// slice's edge are EDGE: there the outline's whole-pixel points and the fill rule decide.
Where classify(int x, int y, int cx, int cy, int r, int sx, int sy, bool clockwise) {
    const double dx = x - cx, dy = y - cy, d = std::hypot(dx, dy), m = 1.5;
    if (d >= r + m) return OUTSIDE;
    const double u = sx * dx, v = sy * dy; // positive inside the quarter
    const bool in_quarter = u >= m && v >= m, off_quarter = u <= -m || v <= -m;
    const bool near_rim = d > r - m;
    if (clockwise) {
        if (off_quarter) return OUTSIDE;
        return in_quarter && !near_rim ? INSIDE : EDGE;
    }
    if (in_quarter) return OUTSIDE;
    return off_quarter && !near_rim ? INSIDE : EDGE;
}

TEST_F(ArcQuarters, EachArcCoversItsSliceAndNothingElse) {
    // start angle, and the signs of the quarter from it clockwise on a screen whose y grows downward
    const struct Quarter {
        int start, sx, sy;
    } quarters[] = {{0, 1, 1}, {90, -1, 1}, {180, -1, -1}, {270, 1, -1}};
    enum Style { FILLED, BORDERED, SHADOWED };
    const int r = 12, b = 2, s = 4; // radius, border size, shadow size (south-east)
    const int cx = 20 + r, cy = 20 + r;
    for (const Style style : {FILLED, BORDERED, SHADOWED})
        for (const Quarter &q : quarters)
            for (const bool clockwise : {true, false}) {
                select_brush(64, 64, BG);
                ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
                ASSERT_TRUE(command("SetFormStyle", {"1"}).ok());
                if (style == BORDERED) {
                    ASSERT_TRUE(
                        command("SetFormStyle", {"64", std::to_string(BORDER), std::to_string(b)}).ok());
                } else if (style == SHADOWED) {
                    ASSERT_TRUE(
                        command("SetFormStyle", {"32", std::to_string(SHADOW), std::to_string(s), "3"}).ok());
                }
                ASSERT_TRUE(command("Arc", {"20", "20", std::to_string(r), std::to_string(r),
                                            std::to_string(q.start), std::to_string(q.start + 90),
                                            std::to_string(BODY), clockwise ? "1" : "0"})
                                .ok());
                const std::vector<uint32_t> px = rgb_of(brush(1));
                int wrong = 0, checked = 0;
                for (int y = 0; y < 64; y++)
                    for (int x = 0; x < 64; x++) {
                        const Where body = classify(x, y, cx, cy, r, q.sx, q.sy, clockwise);
                        uint32_t want = BG;
                        if (body == EDGE) continue;
                        if (body == INSIDE) {
                            want = BODY;
                        } else if (style == BORDERED) {
                            const Where ring = classify(x, y, cx, cy, r + b, q.sx, q.sy, clockwise);
                            if (ring == EDGE) continue;
                            if (ring == INSIDE) want = BORDER;
                        } else if (style == SHADOWED) {
                            const Where shade = classify(x, y, cx + s, cy + s, r, q.sx, q.sy, clockwise);
                            if (shade == EDGE) continue;
                            if (shade == INSIDE) want = SHADOW;
                        }
                        checked++;
                        wrong += px[size_t(y) * 64 + size_t(x)] != want;
                    }
                EXPECT_EQ(wrong, 0) << "style " << style << " start " << q.start << " clockwise "
                                    << clockwise;
                EXPECT_GT(checked, 3000);
                end_output_selection(e.state(), d, 1);
            }
}

} // namespace
