// Shapes drawn into a palette brush: every kind anti-aliased, in a translucent colour and with its
// translucent shadow, in both palette modes. In PALETTEMODE_REMAP a pixel that a colour covers gets
// the pen nearest to it, and one it covers partly the pen nearest to the colour mixed into its pen's
// colour; in PALETTEMODE_PEN the shape is drawn opaque with the draw and shadow pens. The expected
// pens come from the palette, the shapes' geometry and the mixing rule, computed here.
#include "draw_fixture.h"

#include <functional>
#include <set>

#include "palette_pens.h"

namespace {

using PaletteBrush = DrawTest;

constexpr int W = 30, H = 20, FILL_PEN = 5;

using palette_test::mix;
using palette_test::nearest;

double box_depth(double x, double y, double x0, double y0, double w, double h) {
    return std::min({x - x0, x0 + w - 1 - x, y - y0, y0 + h - 1 - y}) + 0.5;
}

double ellipse_depth(double x, double y, double cx, double cy, double rx, double ry) {
    const double k = std::hypot((x - cx) / rx, (y - cy) / ry);
    return (1 - k) * std::min(rx, ry);
}

// A triangle with the right angle at (x0, y0) and legs a (right) and b (down).
double triangle_depth(double x, double y, double x0, double y0, double a, double b) {
    const double hyp = ((x - x0) / a + (y - y0) / b - 1) * -a * b / std::hypot(a, b);
    return std::min({x - x0, y - y0, hyp}) + 0.5;
}

// A shape command with its position and size (the colour follows them; a polygon's vertices go into
// its table), and how deep a pixel centre lies inside it, in pixels (negative outside).
struct Shape {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> vertices;
    std::function<double(double x, double y)> depth;
};

const Shape SHAPES[] = {
    {"Box", {"3", "3", "13", "9"}, {}, [](double x, double y) { return box_depth(x, y, 3, 3, 13, 9); }},
    {"Circle", {"4", "2", "6"}, {}, [](double x, double y) { return ellipse_depth(x, y, 10, 8, 6, 6); }},
    {"Ellipse",
     {"3", "3", "9", "5"},
     {},
     [](double x, double y) { return ellipse_depth(x, y, 12, 8, 9, 5); }},
    {"Polygon",
     {"3", "3"},
     {"0", "0", "16", "0", "0", "11"},
     [](double x, double y) { return triangle_depth(x, y, 3, 3, 16, 11); }},
};

class PaletteBrushDrawing : public PaletteBrush, protected palette_test::PaletteDrawing {
  protected:
    void SetUp() override {
        PaletteBrush::SetUp();
        install();
    }
    void TearDown() override {
        draw_globals.palette_mode = PALETTEMODE_REMAP;
        uninstall();
        PaletteBrush::TearDown();
    }
    // A W x H brush of a standard palette (AGA unless given) filled with a pen, selected as the output.
    void select_palette_brush(int palette = PALETTE_AGA, int fill_pen = FILL_PEN) {
        if (d->out_kind != OUTPUT_DISPLAY) end_output_selection(e.state(), d, 1);
        ASSERT_TRUE(command("CreateBrush", {"1", std::to_string(W), std::to_string(H)},
                            {{"palette", std::to_string(palette)}, {"fillpen", std::to_string(fill_pen)}})
                        .ok());
        ASSERT_NE(brush(1)->chunky, nullptr);
        const qmidinfo id = {1, nullptr};
        ASSERT_EQ(select_output_device(e.state(), OBJ_BRUSH, &id, OUTPUT_BRUSH, 0, 0, 0), 0);
    }
    std::vector<int> pens() { return plane_bytes(brush(1)->chunky); }
    qmh::Result draw(const Shape &s, uint32_t colour) {
        if (s.vertices.empty()) {
            std::vector<std::string> args = s.args;
            args.push_back(std::to_string(colour));
            return command(s.name, args);
        }
        return table_command(
            s.name, {s.args[0], s.args[1], std::to_string(s.vertices.size() / 2), std::to_string(colour)}, {},
            s.vertices, 2);
    }
};

// The pens a partly covered pixel may take: the colour mixed into the pen there at any level.
std::set<int> partial_pens(const uint32_t *palette, int old, uint32_t colour, int max_level) {
    std::set<int> out;
    for (int w = 0; w <= max_level; w++)
        out.insert(nearest(palette, mix(palette[old], colour, w)));
    return out;
}

TEST_F(PaletteBrushDrawing, ShapesTakeTheNearestOrTheirOwnPens) {
    const uint32_t RED = 0xFF0000, SHADOW = 0x80000000; // the draw state's shadow colour
    const int DRAW_PEN = 9, SHADOW_PEN = 7;
    enum Variant { ANTIALIASED, TRANSLUCENT, SHADOWED };
    for (const Shape &s : SHAPES)
        for (Variant v : {ANTIALIASED, TRANSLUCENT, SHADOWED})
            for (int mode : {PALETTEMODE_REMAP, PALETTEMODE_PEN}) {
                SCOPED_TRACE(std::string(s.name) + " variant " + std::to_string(v) + " mode " +
                             std::to_string(mode));
                draw_globals.palette_mode = mode;
                select_palette_brush();
                ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
                ASSERT_TRUE(command("SetFormStyle", {"1"}).ok());
                if (v == ANTIALIASED) {
                    ASSERT_TRUE(command("SetFormStyle", {"16"}).ok());
                } else if (v == SHADOWED) {
                    ASSERT_TRUE(command("SetFormStyle", {"32", std::to_string(SHADOW), "3", "3"}).ok());
                }
                draw_state.drawpen = DRAW_PEN, draw_state.shadowpen = SHADOW_PEN;
                const uint32_t colour = v == TRANSLUCENT ? 0x80000000 | RED : RED;
                ASSERT_TRUE(draw(s, colour).ok());
                const std::vector<int> got = pens();
                ASSERT_EQ(got.size(), size_t(W * H));
                const bool remap = mode == PALETTEMODE_REMAP;
                // in PALETTEMODE_PEN translucency and anti-aliasing give way to the pens
                const int body =
                    remap ? nearest(aga, mix(aga[FILL_PEN], RED, v == TRANSLUCENT ? 127 : 255)) : DRAW_PEN;
                const int shadow = remap ? nearest(aga, mix(aga[FILL_PEN], SHADOW, 127)) : SHADOW_PEN;
                const std::set<int> edge =
                    remap ? partial_pens(aga, FILL_PEN, RED, v == TRANSLUCENT ? 127 : 255)
                          : std::set<int>{FILL_PEN, DRAW_PEN};
                int inside = 0, shaded = 0, wrong = 0;
                for (int y = 0; y < H; y++)
                    for (int x = 0; x < W; x++) {
                        const int p = got[size_t(y * W + x)];
                        const double in = s.depth(x, y), under = v == SHADOWED ? s.depth(x - 3, y - 3) : -9;
                        bool ok = true;
                        if (in >= 1.5) {
                            ok = p == body, inside++;
                        } else if (in > -1.5) {
                            // the shape's edge; with a shadow beneath it the edge mixes over either
                            ok = v == SHADOWED || edge.count(p);
                        } else if (under >= 1.5) {
                            ok = p == shadow, shaded++;
                        } else if (under <= -1.5) {
                            ok = p == FILL_PEN;
                        }
                        if (!ok && wrong++ < 3) ADD_FAILURE() << "pen " << p << " at " << x << ", " << y;
                    }
                EXPECT_EQ(wrong, 0);
                EXPECT_GT(inside, 0);
                EXPECT_EQ(shaded > 0, v == SHADOWED);
                end_output_selection(e.state(), d, 1);
            }
}

} // namespace

namespace {

// Every route of an opaque colour into palette pixels in PALETTEMODE_REMAP gives the pen nearest to
// it: the flat shapes (whose pens go through a small palette of their own), their opaque border and
// shadow, the anti-aliased shapes, lines, points and a cleared brush. The colours are spread over the
// cube, with some that lie between AGA pens.
TEST_F(PaletteBrushDrawing, EveryRouteOfAnOpaqueColourTakesTheNearestPen) {
    std::vector<uint32_t> colours = {0x2D1CA1, 0xFF3366, 0x123456, 0x7F7F7F, 0xA0C0E0, 0x0B0B0B, 0xFEFEFD};
    for (uint32_t i = 0; i < 25; i++)
        colours.push_back((i * 0x9E3779B9u >> 8) & 0xFFFFFF);
    const uint32_t BORDER = 0x33CC99, SHADOW = 0x994411;
    enum Route { BOX, ELLIPSE, CIRCLE, POLYGON, DECORATED_BOX, ANTIALIASED_BOX, LINE, PLOT, CLS };
    const char *names[] = {"Box",  "Ellipse", "Circle", "Polygon", "decorated Box", "anti-aliased Box",
                           "Line", "Plot",    "Cls"};
    for (int route = BOX; route <= CLS; route++)
        for (uint32_t colour : colours) {
            SCOPED_TRACE(std::string(names[route]) + " colour " + std::to_string(colour));
            select_palette_brush();
            ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
            ASSERT_TRUE(command("SetFormStyle", {"1"}).ok());
            const std::string c = std::to_string(colour);
            qmh::Result r;
            switch (route) {
            case BOX: r = command("Box", {"3", "3", "13", "9", c}); break;
            case ELLIPSE: r = command("Ellipse", {"3", "3", "9", "5", c}); break;
            case CIRCLE: r = command("Circle", {"4", "2", "6", c}); break;
            case POLYGON: r = draw(SHAPES[3], colour); break;
            case DECORATED_BOX:
                ASSERT_TRUE(command("SetFormStyle", {"64", std::to_string(BORDER), "2"}).ok());
                ASSERT_TRUE(command("SetFormStyle", {"32", std::to_string(SHADOW), "3", "3"}).ok());
                ASSERT_TRUE(command("SetFormStyle", {"96"}).ok());
                r = command("Box", {"3", "3", "13", "9", c});
                break;
            case ANTIALIASED_BOX:
                ASSERT_TRUE(command("SetFormStyle", {"16"}).ok());
                r = command("Box", {"3", "3", "13", "9", c});
                break;
            case LINE: r = command("Line", {"2", "5", "25", "5", c}); break;
            case PLOT: r = command("Plot", {"6", "5", c}); break;
            case CLS: r = command("Cls", {c}); break;
            }
            ASSERT_TRUE(r.ok());
            const std::vector<int> got = pens();
            // a pixel deep inside the body, one of the border and one of the shadow alone
            EXPECT_EQ(got[size_t(5 * W + 6)], nearest(aga, colour));
            if (route == DECORATED_BOX) {
                EXPECT_EQ(got[size_t(2 * W + 6)], nearest(aga, BORDER));
                EXPECT_EQ(got[size_t(15 * W + 18)], nearest(aga, SHADOW));
            }
            end_output_selection(e.state(), d, 1);
        }
}

// On a palette of two pens the body and its border take both: the plane they are drawn into keeps a
// pen beyond the palette for what they leave, and no pixel of the brush takes it.
TEST_F(PaletteBrushDrawing, ADecoratedShapeOnTwoPensLeavesTheRestAsItWas) {
    const uint32_t WHITE = 0xFFFFFF, BLACK = 0;
    select_palette_brush(PALETTE_MONOCHROME, 0);
    ASSERT_EQ(brush(1)->depth, 1);
    const uint32_t *mono = d->out_palette;
    ASSERT_NE(nearest(mono, WHITE, 2), nearest(mono, BLACK, 2));
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    ASSERT_TRUE(command("SetFormStyle", {"64", std::to_string(BLACK), "2"}).ok());
    ASSERT_TRUE(command("SetFormStyle", {"32", std::to_string(WHITE), "3", "3"}).ok());
    ASSERT_TRUE(command("SetFormStyle", {"96"}).ok());
    ASSERT_TRUE(command("Box", {"3", "3", "13", "9", std::to_string(WHITE)}).ok());
    const std::vector<int> got = pens();
    EXPECT_EQ(got[size_t(5 * W + 6)], nearest(mono, WHITE, 2));
    EXPECT_EQ(got[size_t(2 * W + 6)], nearest(mono, BLACK, 2));
    EXPECT_EQ(got[size_t(15 * W + 18)], nearest(mono, WHITE, 2));
    EXPECT_EQ(got[size_t(18 * W + 27)], 0);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](int p) { return p > 1; }), 0);
}

} // namespace
