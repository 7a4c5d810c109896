// Paths much larger than their target, drawn partly onto it: the image is rendered over the part on
// the target only, so that a triangle ten million pixels wide draws, its edge where its geometry puts
// it, and a path cut to its target shows what the whole path shows there.
#include "vg_fixture.h"

namespace {

using LargePaths = VectorTest;

constexpr uint32_t PATH_RED = 0xFF0000, PATH_GREY = 0x404040;

TEST_F(LargePaths, HugeTrianglesDraw) {
    select_brush(64, 64, PATH_GREY);
    draw_state.fillstyle = FILL_COLOR;
    auto triangle = [&](const std::string &size) {
        ASSERT_EQ(code("StartPath", {"1"}), 0);
        ASSERT_EQ(code("MoveTo", {"1", "0", "0"}), 0);
        ASSERT_EQ(code("LineTo", {"1", size, "0"}), 0);
        ASSERT_EQ(code("LineTo", {"1", "0", size}), 0);
        ASSERT_EQ(code("ClosePath", {"1"}), 0);
    };
    triangle("1e7");
    ASSERT_EQ(code("DrawPath", {"1", "0", "0", "0xFF0000"}), 0);
    for (uint32_t p : rgb_of(brush(1)))
        ASSERT_EQ(p, PATH_RED);
    // its long side x + y = 6000, placed so that it crosses the brush where x + y = 100
    triangle("6000");
    for (const char *form : {"1", "16"}) {
        ASSERT_TRUE(command("Cls", {std::to_string(PATH_GREY)}).ok());
        draw_state.formstyle = std::stoi(form);
        ASSERT_EQ(code("DrawPath", {"1", "-2950", "-2950", "0xFF0000"}), 0);
        const std::vector<uint32_t> px = rgb_of(brush(1));
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++) {
                const uint32_t got = px[size_t(y) * 64 + size_t(x)];
                const uint32_t want = x + y <= 98 ? PATH_RED : x + y >= 102 ? PATH_GREY : got;
                ASSERT_EQ(got, want) << x << "," << y << " form " << form;
            }
    }
}

// A star drawn whole onto a 320 x 320 brush and, with every drawn area cut to its target, partly onto
// a 64 x 64 one: the windows agree but on the star's edge pixels (by a few levels when anti-aliased:
// the engine's edges are clipped to a cut plane at sub-pixel precision).
TEST_F(LargePaths, ACutPathShowsTheWholePathsPixels) {
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    for (int i = 0; i <= 10; i++) {
        const double a = i * 2 * M_PI / 10, r = i % 2 ? 60 : 140;
        ASSERT_EQ(code(i ? "LineTo" : "MoveTo",
                       {"1", std::to_string(140 + r * std::cos(a)), std::to_string(140 + r * std::sin(a))}),
                  0);
    }
    ASSERT_EQ(code("ClosePath", {"1"}), 0);
    const int64_t cut_area = shape_cut_area;
    shape_cut_area = 0;
    draw_state.fillstyle = FILL_COLOR;
    const std::pair<int, int> windows[] = {{110, 10}, {10, 110}, {180, 180}, {60, 60}};
    for (const int form : {int(FORM_NORMAL), int(FORM_ANTIALIAS), int(FORM_BORDER | FORM_SHADOW)}) {
        draw_state.formstyle = form;
        draw_state.bordercolor = 0x0000FF, draw_state.bordersize = 4;
        draw_state.shadowcolor = 0x00FF00, draw_state.shadowsize = 5;
        select_brush(320, 320, PATH_GREY);
        ASSERT_EQ(code("DrawPath", {"1", "20", "20", "0xFF0000"}), 0);
        const std::vector<uint32_t> whole = rgb_of(brush(1));
        end_output_selection(e.state(), d, 1);
        for (const auto &[wx, wy] : windows) {
            select_brush(64, 64, PATH_GREY);
            ASSERT_EQ(code("DrawPath", {"1", std::to_string(20 - wx), std::to_string(20 - wy), "0xFF0000"}),
                      0);
            const std::vector<uint32_t> part = rgb_of(brush(1));
            end_output_selection(e.state(), d, 1);
            int wrong = 0;
            for (int y = 0; y < 64; y++)
                for (int x = 0; x < 64; x++) {
                    const size_t at_whole = size_t(y + wy) * 320 + size_t(x + wx);
                    const uint32_t want = whole[at_whole], got = part[size_t(y) * 64 + size_t(x)];
                    bool edge = false;
                    for (int n = -1; n <= 1; n++)
                        for (int m = -1; m <= 1; m++)
                            edge = edge || whole[at_whole + size_t(n * 320 + m)] != want;
                    wrong += !edge && got != want;
                }
            EXPECT_EQ(wrong, 0) << "form " << form << " at " << wx << ", " << wy;
        }
    }
    shape_cut_area = cut_area;
}

} // namespace
