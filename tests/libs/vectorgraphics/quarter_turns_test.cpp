// A quarter or half turn given by an equivalent angle (-270 for 90, -180 for 180, -90 for 270, 450 for
// 90) draws exactly what the plain angle draws, on odd sizes too, whose anchors fall on half pixels:
// ellipses, lines and boxes with a positional or table rotation, paths and brushes.
#include "vg_fixture.h"

#include <functional>

namespace {

struct QuarterTurns : VectorTest {
    // The 41 x 41 brush 1 after draw() has drawn into it.
    template <typename Draw> std::vector<uint32_t> drawn(Draw draw) {
        select_brush(41, 41);
        draw();
        // The pixels are copied out before the selection ends, so the result no longer depends on
        // brush 1, which the next call selects again.
        std::vector<uint32_t> px = rgb_of(brush(1));
        end_output_selection(e.state(), d, 1);
        return px;
    }
};

TEST_F(QuarterTurns, EquivalentAnglesDrawTheSamePixels) {
    const std::pair<int, int> pairs[] = {{90, -270}, {180, -180}, {270, -90}, {90, 450}};
    // a brush to show turned: every pixel of it differs
    ASSERT_TRUE(command("CreateBrush", {"2", "7", "5"}).ok());
    // Red grows by 0x20 per column and green by 0x20 per row without running over into the next
    // byte: the last pixel, (6, 4), is 0xD0A030. A turn that is mirrored or shifted by a pixel
    // therefore changes the picture.
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 7; x++)
            fill_bitmap_rect(brush(2)->bitmap, x, y, 1, 1, uint32_t(0x102030 + x * 0x200000 + y * 0x2000));
    for (const int w : {5, 7, 9, 11})
        for (const int h : {3, 5, 9})
            for (const char *fill : {"0", "1"})
                for (const auto &[plain, other] : pairs) {
                    // Names the combination in a failure, such as "5x3 fill 0 90 / -270".
                    const std::string W = std::to_string(w), H = std::to_string(h);
                    const std::string where = W + "x" + H + " fill " + fill + " " + std::to_string(plain) +
                                              " / " + std::to_string(other);
                    // A failed ASSERT_TRUE leaves only the lambda it stands in, so the test goes
                    // on to compare whatever was drawn.
                    auto line = [&](const char *thickness, int a) {
                        ASSERT_TRUE(
                            command("Line", {"12", "12", std::to_string(12 + w), std::to_string(12 + h),
                                             "0xFF0000", thickness, std::to_string(a)})
                                .ok());
                    };
                    // The lambdas refer to w, h and the strings of this round, so the table is
                    // built anew inside the loops and must not outlive them.
                    const struct Shape {
                        const char *name;
                        std::function<void(int)> draw;
                    } shapes[] = {
                        {"ellipse",
                         [&](int a) {
                             // Ellipse takes radii, halved as integers: 5 x 3 gives 2 and 1.
                             ASSERT_TRUE(
                                 command("Ellipse", {"12", "12", std::to_string(w / 2), std::to_string(h / 2),
                                                     "0xFF0000", std::to_string(a)})
                                     .ok());
                         }},
                        {"line", [&](int a) { line("3", a); }},
                        {"thin line", [&](int a) { line("1", a); }},
                        {"box",
                         [&](int a) {
                             ASSERT_TRUE(table_command("Box", {"12", "12", W, H, "0xFF0000"},
                                                       {{"rotate", std::to_string(a)}})
                                             .ok());
                         }},
                        {"path",
                         [&](int a) {
                             // Path 3 is made further down, before any of these lambdas is called.
                             ASSERT_TRUE(table_command("DrawPath", {"3", "12", "12", "0xFF0000"},
                                                       {{"rotate", std::to_string(a)}})
                                             .ok());
                         }},
                        {"brush",
                         [&](int a) {
                             // Brush 2 stays 7 x 5 whatever w and h are.
                             ASSERT_TRUE(table_command("DisplayBrush", {"2", "12", "12"},
                                                       {{"rotate", std::to_string(a)}})
                                             .ok());
                         }},
                    };
                    ASSERT_TRUE(command("SetFillStyle", {fill}).ok());
                    // Starting path 3 afresh each round keeps the ellipses of earlier sizes from
                    // piling up in it.
                    ASSERT_TRUE(command("StartPath", {"3"}).ok());
                    ASSERT_TRUE(command("AddEllipseToPath", {"3", "0", "0", W, H}).ok());
                    for (const Shape &s : shapes) {
                        // Both drawings use the same fill style, path and brush 2, so the angle is
                        // the only thing that differs between them.
                        const std::vector<uint32_t> a = drawn([&] { s.draw(plain); });
                        const std::vector<uint32_t> b = drawn([&] { s.draw(other); });
                        // At least one of the 41 * 41 = 1681 pixels must still be 0, so a shape
                        // that floods the whole brush fails.
                        EXPECT_GT(int(std::count(a.begin(), a.end(), 0u)), 0) << s.name << " " << where;
                        // Comparing inside EXPECT_TRUE keeps the pixel values out of the failure
                        // message, leaving the shape and the combination.
                        EXPECT_TRUE(a == b) << s.name << " " << where;
                    }
                }
}

} // namespace
