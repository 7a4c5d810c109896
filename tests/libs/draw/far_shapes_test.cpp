// Shapes that reach tens of thousands of pixels up and left of their target, on a brush, the display
// and a display with layers. Their positions are resolved as every drawing command's are: a value
// within 4,999 of a special position (BOTTOMOUT -20000 for y, RIGHTOUT -40000 for x, TOPOUT -30000
// for y, ...) places the shape beside the target, so Box(-16000, -16000, ...) lands below a 64-pixel
// brush; plain values place it where they say. Covered pixels follow the outlines: boxes their
// rectangles, circles and ellipses the polygon of their points every 5 degrees, polygons their
// vertices; pixels within 1.5 of an outline are not judged. A layer keeps the whole shape's image, so
// a shape beyond the largest image fails with 1522 there.
#include "draw_fixture.h"

namespace far_shapes {

using FarShapes = DrawTest;

constexpr uint32_t FAR_GREY = 0x404040, FAR_RED = 0xFF0000;

struct Pt {
    double x, y;
};

// How deep a point lies inside a convex polygon (negative outside), in pixels.
double depth_in(const std::vector<Pt> &poly, double x, double y) {
    double cx = 0, cy = 0;
    for (const Pt &p : poly)
        cx += p.x / double(poly.size()), cy += p.y / double(poly.size());
    double depth = 1e18;
    for (size_t i = 0; i < poly.size(); i++) {
        const Pt a = poly[i], b = poly[(i + 1) % poly.size()];
        const double len = std::hypot(b.x - a.x, b.y - a.y);
        if (len == 0) continue;
        // the side's distance, signed so that the centre lies on the positive side
        auto side = [&](double px, double py) {
            return ((b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x)) / len;
        };
        depth = std::min(depth, side(cx, cy) > 0 ? side(x, y) : -side(x, y));
    }
    return depth;
}

// An ellipse's outline: its points every 5 degrees around the centre, rounded to whole pixels.
std::vector<Pt> ellipse_outline(double cx, double cy, double rx, double ry) {
    std::vector<Pt> out;
    for (int t = 0; t < 360; t += 5) {
        const double a = (360 - t) * 0.017453292519943295;
        out.push_back({std::nearbyint(cx + rx * std::cos(a)), std::nearbyint(cy + ry * std::sin(a))});
    }
    return out;
}

std::vector<Pt> rectangle(double x, double y, double w, double h) {
    // pixel centres from x to x + w - 1: the outline runs half a pixel outside them
    return {{x - 0.5, y - 0.5}, {x + w - 0.5, y - 0.5}, {x + w - 0.5, y + h - 0.5}, {x - 0.5, y + h - 0.5}};
}

struct Case {
    const char *what;
    const char *name;
    std::vector<std::string> args;     // a polygon's: x, y, count and colour; its vertices below
    std::vector<std::string> vertices; // of a polygon
    Options options;                   // anchors
    std::vector<Pt> outline;           // where the shape lies on the target; empty: off it
    bool decorated = false;            // with a border of 3 and a shadow of 4 (south-east)
};

// How far border and shadow reach beyond a decorated shape's outline.
constexpr double DECORATION = 3 + 4 * 1.5;

// Judges every pixel of a w x h target against the case's outline; the number of covered pixels.
template <typename Pixel>
int expect_covered(const Case &c, int w, int h, Pixel pixel, uint32_t colour, uint32_t background) {
    int covered = 0, wrong = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double d = c.outline.empty() ? -99 : depth_in(c.outline, x, y);
            if (d > -1.5 - (c.decorated ? DECORATION : 0) && d < 1.5) continue;
            const uint32_t want = d >= 1.5 ? colour : background, got = pixel(x, y);
            covered += d >= 1.5;
            if (got != want && wrong++ < 3)
                ADD_FAILURE() << c.what << ": " << std::hex << got << " at " << std::dec << x << ", " << y;
        }
    return covered;
}

TEST_F(FarShapes, CoverWhatTheirOutlinesAndPositionsGive) {
    const Options centred = {{"anchorx", "0.5"}, {"anchory", "0.5"}};
    const Case cases[] = {
        {"box from far up and left",
         "Box",
         {"-12000", "-12000", "12040", "12030"},
         {},
         {},
         rectangle(-12000, -12000, 12040, 12030)},
        {"box at plain far positions",
         "Box",
         {"-34000", "-40000", "34040", "40030"},
         {},
         {},
         rectangle(-34000, -40000, 34040, 40030)},
        // y -16000 is BOTTOMOUT + 4000: the box starts 4000 below the brush
        {"box whose y is below the target", "Box", {"-16000", "-16000", "32000", "32000"}, {}, {}, {}},
        // x -40000 is RIGHTOUT: the box starts right of the brush
        {"box whose x is right of the target", "Box", {"-40000", "0", "40100", "100"}, {}, {}, {}},
        {"circle centred on the target",
         "Circle",
         {"32", "32", "30000"},
         {},
         centred,
         ellipse_outline(32, 32, 30000, 30000)},
        // y -29968 is TOPOUT + 32: the circle's box ends 32 rows down, its centre 29969 above the brush
        {"circle just above the target",
         "Circle",
         {"-29968", "-29968", "30000"},
         {},
         {},
         ellipse_outline(-29968 + 30000, -59969 + 30000, 30000, 30000)},
        {"ellipse centred on the target",
         "Ellipse",
         {"32", "32", "40000", "30000"},
         {},
         centred,
         ellipse_outline(32, 32, 40000, 30000)},
        {"ellipse centred on the target, bordered and shadowed",
         "Ellipse",
         {"32", "32", "40000", "30000"},
         {},
         centred,
         ellipse_outline(32, 32, 40000, 30000),
         true},
        {"box from far up and left, bordered and shadowed",
         "Box",
         {"-12000", "-12000", "12040", "12030"},
         {},
         {},
         rectangle(-12000, -12000, 12040, 12030),
         true},
        {"ellipse whose x is right of the target",
         "Ellipse",
         {"-39968", "-29968", "40000", "30000"},
         {},
         {},
         {}},
        // its long side runs through the brush's centre
        {"triangle from far up and left",
         "Polygon",
         {"-20000", "-12000", "3"},
         {"0", "0", "40064", "0", "0", "24064"},
         {},
         {{-20000, -12000}, {20064, -12000}, {-20000, 12064}}},
        {"triangle from far up and left, bordered and shadowed",
         "Polygon",
         {"-20000", "-12000", "3"},
         {"0", "0", "40064", "0", "0", "24064"},
         {},
         {{-20000, -12000}, {20064, -12000}, {-20000, 12064}},
         true},
    };
    auto draw = [&](const Case &c) {
        if (!c.vertices.empty())
            return table_command(c.name, {c.args[0], c.args[1], c.args[2], std::to_string(FAR_RED)}, {},
                                 c.vertices, 2);
        std::vector<std::string> args = c.args;
        args.push_back(std::to_string(FAR_RED));
        return c.options.empty() ? command(c.name, args) : table_command(c.name, args, c.options);
    };
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        select_brush(64, 64, FAR_GREY);
        ASSERT_TRUE(command("SetFormStyle", {"1"}).ok());
        if (c.decorated) {
            ASSERT_TRUE(table_command("SetFormStyle", {"96"},
                                      {{"bordercolor", "0x0000FF"},
                                       {"bordersize", "3"},
                                       {"shadowcolor", "0x00FF00"},
                                       {"shadowsize", "4"},
                                       {"shadowdir", "3"}})
                            .ok());
        }
        ASSERT_TRUE(draw(c).ok());
        const std::vector<uint32_t> px = rgb_of(brush(1));
        const int covered = expect_covered(
            c, 64, 64, [&](int x, int y) { return px[size_t(y * 64 + x)]; }, FAR_RED, FAR_GREY);
        EXPECT_EQ(covered > 0, !c.outline.empty());
        end_output_selection(e.state(), d, 1);
    }
    // the display: BOTTOMOUT places the box below it, plain values on it
    ASSERT_TRUE(command("SetFormStyle", {"1"}).ok());
    const Case on_display[] = {
        {"box below the display", "Box", {"-20000", "-20000", "40000", "40000"}, {}, {}, {}},
        {"box over the display",
         "Box",
         {"-12000", "-12000", "12050", "12040"},
         {},
         {},
         rectangle(-12000, -12000, 12050, 12040)},
        {"circle centred on the display",
         "Circle",
         {"50", "50", "30000"},
         {},
         centred,
         ellipse_outline(50, 50, 30000, 30000)},
    };
    for (const Case &c : on_display) {
        SCOPED_TRACE(c.what);
        fill_bitmap_rect(d->back_bitmap, 0, 0, 100, 100, layerfx::BG);
        ASSERT_TRUE(draw(c).ok());
        expect_covered(
            c, 100, 100, [&](int x, int y) { return layerfx::px(d->back_bitmap, x, y) & 0xFFFFFF; }, FAR_RED,
            layerfx::BG);
    }
}

// With layers a shape's layer holds its whole image: a box reaching far left gets a layer of its full
// size at its position; a circle whose box is beyond the largest image fails with 1522 and makes no
// layer.
TEST_F(FarShapes, LayersHoldTheWholeShape) {
    d->layers_on = 1;
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    ASSERT_TRUE(command("Box", {"-3000", "10", "3040", "20", std::to_string(FAR_RED)}).ok());
    qmLayer *box = layer_last(&pic);
    ASSERT_NE(box, nullptr);
    const qmLayerState *s = box->shown_state;
    EXPECT_EQ(s->x, -3000);
    EXPECT_EQ(s->y, 10);
    EXPECT_EQ(s->width, 3040);
    EXPECT_EQ(s->height, 20);
    EXPECT_EQ(command("Circle", {"0", "0", "30000", std::to_string(FAR_RED)}).code, ERR_BITMAP);
    EXPECT_EQ(layer_last(&pic), box);
}

} // namespace far_shapes
