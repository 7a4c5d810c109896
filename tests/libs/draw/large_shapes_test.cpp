// Shapes much larger than their target, drawn partly onto it: they draw (their work images cover only
// the part on the target) and every pixel that shows is the one the whole shape gives, for each route
// of the renderer: point outlines filled, outlined, bordered and shadowed, the curve back end, plain
// and rounded boxes, polygons and thick lines.
#include "draw_fixture.h"

namespace {

using LargeShapes = DrawTest;

constexpr uint32_t GREY = 0x404040, SHAPE_RED = 0xFF0000;

// The cases of the review: a circle whose box is 60,001 pixels wide, a thick line 20,000 pixels long.
TEST_F(LargeShapes, DrawWhereTheyShow) {
    select_brush(64, 64, GREY);
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    // centred at (10, 10) with radius 110000 (its box starts below the special positions): the whole
    // brush lies inside
    ASSERT_TRUE(command("Circle", {"-109990", "-109990", "110000", "0xFF0000"}).ok());
    for (uint32_t p : rgb_of(brush(1)))
        ASSERT_EQ(p, SHAPE_RED);
    // its box from (10, 10) on: the brush lies in the box's corner, outside the circle
    ASSERT_TRUE(command("Cls", {std::to_string(GREY)}).ok());
    ASSERT_TRUE(command("Circle", {"10", "10", "30000", "0xFF0000"}).ok());
    for (uint32_t p : rgb_of(brush(1)))
        ASSERT_EQ(p, GREY);
    // a line of thickness 3 along the diagonal: the diagonal and nothing three pixels off it
    ASSERT_TRUE(command("Line", {"0", "0", "20000", "20000", "0xFF0000", "3"}).ok());
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(at(i, i), SHAPE_RED) << i;
        if (i + 4 < 64) {
            EXPECT_EQ(at(i + 4, i), GREY) << i;
        }
    }
    // the thick line across the int range, turned: drawn without failing
    EXPECT_TRUE(command("Line", {"-2147483000", "5", "2147483000", "5", "0xFF0000", "3", "10"}).ok());
    EXPECT_TRUE(command("Line", {"5", "-2147483600", "5", "2147483600", "0xFF0000", "3", "30"}).ok());
    // a bordered circle whose box is as wide as the int range: its border box stays in that range
    ASSERT_TRUE(command("SetFormStyle", {"64", "0x0000FF", "2"}).ok());
    const auto huge = command("Circle", {"-1073741800", "-1073741800", "1073741823", "0xFF0000"});
    EXPECT_EQ(huge.code, 0);
}

// A shape drawn whole onto a 320 x 320 brush and partly onto a 64 x 64 one, moved so that the small
// brush shows a window of it, with every drawn area cut to its target: the window's pixels are the
// same. Long straight edges, whose pixels the mask module steps from where it clips them to a cut
// mask, may differ on the whole shape's edge pixels alone (by a few levels when anti-aliased).
TEST_F(LargeShapes, TheCutShapeShowsTheWholeShapesPixels) {
    const struct Case {
        const char *what;
        const char *fill; // SetFillStyle's arguments
        const char *form; // SetFormStyle's style (with its positional values)
        bool vector;      // anti-aliased curves of the curve back end
        const char *name; // the command, its position inserted as the first two arguments
        std::vector<std::string> args;
        int tolerance; // per channel
        bool edges;    // pixels on the whole shape's edge may differ beyond the tolerance
    } cases[] = {
        {"filled circle", "1", "1", false, "Circle", {"100", "0xFF0000"}, 0, false},
        {"outlined circle", "0,7", "1", false, "Circle", {"100", "0xFF0000"}, 0, false},
        {"anti-aliased outline", "0,5", "16", false, "Circle", {"100", "0xFF0000"}, 4, false},
        {"bordered circle", "1", "64,0x0000FF,5", false, "Circle", {"100", "0xFF0000"}, 0, false},
        {"shadowed ellipse", "1", "32,0x00FF00,6,3", false, "Ellipse", {"110", "70", "0xFF0000"}, 0, false},
        {"anti-aliased arc", "1", "16", false, "Arc", {"100", "90", "20", "250", "0xFF0000"}, 0, false},
        {"curve back end", "1", "16", true, "Ellipse", {"110", "90", "0xFF0000"}, 0, false},
        {"curve back end, border", "1", "80", true, "Circle", {"100", "0xFF0000"}, 0, false},
        {"rounded box", "1", "1", false, "Box", {"220", "200", "0xFF0000", "30"}, 0, false},
        {"plain box, border", "1", "64,0x0000FF,4", false, "Box", {"220", "200", "0xFF0000"}, 0, false},
        {"polygon", "1", "64,0x0000FF,3", false, "Polygon", {}, 0, true},
        {"thick line", "1", "1", false, "Line", {"+230", "+170", "0xFF0000", "9"}, 0, true},
        {"anti-aliased thick line", "1", "16", false, "Line", {"+230", "+170", "0xFF0000", "9"}, 4, true},
    };
    const int64_t cut_area = shape_cut_area;
    shape_cut_area = 0;
    // where the small brush's window lies on the big one (its top-left)
    const std::pair<int, int> windows[] = {{110, 10}, {10, 110}, {180, 180}, {60, 60}};
    for (const Case &c : cases) {
        int shown = 0;
        auto draw = [&](int x, int y) {
            ASSERT_TRUE(command("SetFormStyle", {"1"}).ok());
            std::vector<std::string> fill, form;
            for (std::string s = c.fill; !s.empty();) {
                const size_t k = s.find(',');
                fill.push_back(s.substr(0, k));
                s = k == std::string::npos ? "" : s.substr(k + 1);
            }
            for (std::string s = c.form; !s.empty();) {
                const size_t k = s.find(',');
                form.push_back(s.substr(0, k));
                s = k == std::string::npos ? "" : s.substr(k + 1);
            }
            ASSERT_TRUE(command("SetFillStyle", fill).ok());
            ASSERT_TRUE(command("SetFormStyle", form).ok());
            if (c.vector)
                set_applet_version(6, 0);
            else
                clear_applet_version();
            std::vector<std::string> args = {std::to_string(x), std::to_string(y)};
            if (std::string(c.name) == "Polygon") {
                ASSERT_TRUE(table_command("Polygon", {args[0], args[1], "4", "0xFF0000"}, {},
                                          {"0", "0", "230", "40", "170", "210", "20", "120"}, 2)
                                .ok());
                return;
            }
            for (const std::string &a : c.args) // "+n": an end point relative to the position
                args.push_back(a[0] == '+' ? std::to_string((args.size() == 2 ? x : y) + std::stoi(a)) : a);
            ASSERT_TRUE(command(c.name, args).ok()) << c.what;
        };
        select_brush(320, 320, GREY);
        draw(40, 40);
        const std::vector<uint32_t> whole = rgb_of(brush(1));
        end_output_selection(e.state(), d, 1);
        for (const auto &[wx, wy] : windows) {
            select_brush(64, 64, GREY);
            draw(40 - wx, 40 - wy);
            const std::vector<uint32_t> part = rgb_of(brush(1));
            end_output_selection(e.state(), d, 1);
            int wrong = 0, shape = 0;
            for (int y = 0; y < 64; y++)
                for (int x = 0; x < 64; x++) {
                    const size_t at_whole = size_t(y + wy) * 320 + size_t(x + wx);
                    const uint32_t want = whole[at_whole], got = part[size_t(y) * 64 + size_t(x)];
                    bool edge = false; // the whole shape's neighbours differ from this pixel
                    for (int n = -1; n <= 1 && c.edges; n++)
                        for (int m = -1; m <= 1; m++)
                            edge = edge || whole[at_whole + size_t(n * 320 + m)] != want;
                    for (int shift = 0; shift <= 16 && !edge; shift += 8)
                        if (std::abs(int(got >> shift & 255) - int(want >> shift & 255)) > c.tolerance) {
                            wrong++;
                            break;
                        }
                    shape += want != GREY;
                }
            EXPECT_EQ(wrong, 0) << c.what << " at " << wx << ", " << wy;
            shown += shape;
        }
        EXPECT_GT(shown, 0) << c.what;
    }
    shape_cut_area = cut_area;
    clear_applet_version();
}

} // namespace
