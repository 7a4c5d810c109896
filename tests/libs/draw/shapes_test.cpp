// Shapes into a selected 40 x 40 brush and onto the display: exact box pixels, clamped corners, the
// route choice by applet version and the legacy switch, shadows and borders by direction, wide
// outlines, blending, arcs and polygons with their argument errors, and shape layers.
#include "draw_fixture.h"

#include "display/geometry.h"
#include "engine/api.h"
#include "libs/system/errorfuncs.h"

namespace {

using Shapes = DrawTest;

TEST_F(Shapes, BoxFillsExactlyItsRectangle) {
    select_brush(40, 40);
    EXPECT_EQ(command("Box", {"0", "0", "0", "10"}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    ASSERT_TRUE(command("Box", {"2", "2", "4", "4", "0xFF0000"}).ok());
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 40; x++)
            ASSERT_EQ(at(x, y), (x >= 2 && x <= 5 && y >= 2 && y <= 5) ? 0xFF0000u : 0u) << x << "," << y;
}

TEST_F(Shapes, CornerLevelsAreClampedTo0And100) {
    select_brush(40, 40);
    auto draw = [&](const char *level) {
        EXPECT_TRUE(command("Cls", {"0"}).ok());
        EXPECT_TRUE(command("Box", {"2", "2", "30", "30", "0xFFFFFF", level}).ok());
        return rgb_of(brush(1));
    };
    EXPECT_EQ(draw("-5"), draw("0"));
    const std::vector<uint32_t> full = draw("100");
    EXPECT_EQ(draw("300"), full);
    EXPECT_EQ(full[2 * 40 + 2], 0u); // the corner is round
    int corners[4] = {-5, 300, 50, 101};
    clamp_corner_levels(corners);
    EXPECT_EQ(corners[0], 0);
    EXPECT_EQ(corners[1], 100);
    EXPECT_EQ(corners[3], 100);
}

TEST_F(Shapes, RouteByVersionAndLegacySwitch) {
    const qmDrawOptions o = draw_options_template();
    qmDrawState s = draw_state;
    s.fillstyle = FILL_COLOR;
    const int none[4] = {}, round[4] = {20, 20, 20, 20};
    EXPECT_EQ(shape_uses_points(SHAPE_BOX, none, &s, &o), 0); // a plain box: rectangles
    s.formstyle |= FORM_ANTIALIAS;
    EXPECT_EQ(shape_uses_points(SHAPE_BOX, none, &s, &o), 1);
    struct Case {
        int major, minor, legacy, expected;
    } cases[] = {{5, 9, 0, 1}, {6, 0, 0, 0}, {6, 0, 1, 1}};
    for (const Case &c : cases) {
        set_applet_version(c.major, c.minor);
        system_state.line_based_shapes = c.legacy;
        EXPECT_EQ(shape_uses_points(SHAPE_CIRCLE, none, &s, &o), c.expected) << c.major << "." << c.minor;
        EXPECT_EQ(shape_uses_points(SHAPE_BOX, round, &s, &o), c.expected);
    }
    system_state.line_based_shapes = 0;
}

// Anti-aliased curves of applets from 6.0 on are drawn by the curve back end in every fill style: the
// body of a textured circle or rounded box shows the texture tiled from its offsets over the shape's
// box, a gradient circle varies across it, and the edges blend.
TEST_F(Shapes, CurvesTakeGradientsAndTextures) {
    set_applet_version(6, 0);
    ASSERT_TRUE(command("CreateBrush", {"2", "3", "2"}).ok());
    const uint32_t tex[2][3] = {{0xFF00FF, 0x00FF00, 0x0080FF}, {0xFFFF00, 0x804000, 0x00FFFF}};
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++)
            fill_bitmap_rect(brush(2)->bitmap, x, y, 1, 1, tex[y][x]);
    select_brush(60, 40);
    ASSERT_TRUE(command("SetFormStyle", {"16"}).ok());
    ASSERT_TRUE(command("SetFillStyle", {"3", "2", "1", "0"}).ok());
    qmDrawState s = draw_state;
    const int none[4] = {}, round[4] = {50, 50, 50, 50};
    const qmDrawOptions o = draw_options_template();
    EXPECT_EQ(shape_uses_points(SHAPE_CIRCLE, none, &s, &o), 0);
    EXPECT_EQ(shape_uses_points(SHAPE_BOX, round, &s, &o), 0);
    ASSERT_TRUE(command("Circle", {"2", "2", "10"}).ok());
    ASSERT_TRUE(command("Box", {"30", "2", "25", "20", "0", "50"}).ok());
    struct Probe {
        int x, y, box_x, box_y;
    } inside[] = {{12, 12, 2, 2}, {8, 14, 2, 2}, {16, 9, 2, 2}, {42, 12, 30, 2}, {33, 11, 30, 2}};
    for (const Probe &p : inside)
        EXPECT_EQ(at(p.x, p.y), tex[(p.y - p.box_y) % 2][(p.x - p.box_x + 1) % 3]) << p.x << ", " << p.y;
    EXPECT_EQ(at(2, 2), 0u); // outside the circle's round edge
    // an edge pixel blends texture and background: neither the background nor a texel
    int blended = 0;
    for (int x = 2; x <= 12; x++) {
        const uint32_t c = at(x, 4);
        blended += c != 0 && c != tex[0][(x - 1) % 3] && c != tex[0][(x - 2 + 1) % 3];
    }
    EXPECT_GT(blended, 0);

    ASSERT_TRUE(command("Cls", {"0"}).ok());
    ASSERT_TRUE(command("SetFillStyle", {"2", "1", "0xFF0000", "0x0000FF"}).ok());
    ASSERT_TRUE(command("Circle", {"10", "5", "12"}).ok());
    // left to right: red falls and blue rises along the middle row, rows agree in a column
    EXPECT_GT(at(14, 17) >> 16, at(30, 17) >> 16);
    EXPECT_LT(at(14, 17) & 0xFF, at(30, 17) & 0xFF);
    EXPECT_EQ(at(22, 14), at(22, 20));
}

// Work images in RGB pixels: a 1-bit mask for opaque hard edges, an alpha channel for anti-aliasing
// or a transparency level; a mask leaves the target's alpha channel beside the shape as it was.
TEST_F(Shapes, HardEdgedRgbWorkImagesCarryAMask) {
    d->layers_on = 1;
    ASSERT_TRUE(command("SetFillStyle", {"2", "1", "0xFF0000", "0x0000FF"}).ok());
    struct Case {
        const char *form, *colour;
        bool mask;
    } cases[] = {{"1", "0", true}, {"16", "0", false}};
    for (const Case &c : cases) {
        ASSERT_TRUE(command("SetFormStyle", {c.form}).ok());
        ASSERT_TRUE(command("Box", {"10", "10", "20", "12", c.colour, "30"}).ok());
        const qmImageSet &img = layer_last(&pic)->shown_state->images;
        EXPECT_NE(img.bitmap, nullptr) << c.form;
        EXPECT_EQ(img.mask != nullptr, c.mask) << c.form << " " << c.colour;
        EXPECT_EQ(img.alpha != nullptr, !c.mask) << c.form << " " << c.colour;
    }
    ASSERT_TRUE(command("Cls", {}).ok());
    d->layers_on = 0;
    ASSERT_TRUE(command("SetFormStyle", {"1"}).ok());
    select_brush(40, 40);
    brush(1)->alpha = alloc_alpha(40, 40, 1, nullptr, 0);
    fill_plane_rect(brush(1)->alpha, 0, 0, 40, 40, 90);
    end_output_selection(e.state(), d, 1);
    const qmidinfo id = {1, nullptr};
    ASSERT_EQ(select_output_device(e.state(), OBJ_BRUSH, &id, OUTPUT_BRUSH, 0, SELMODE_COMBO, 0), 0);
    ASSERT_TRUE(command("Circle", {"5", "5", "10"}).ok());
    end_output_selection(e.state(), d, 1);
    const std::vector<int> a = plane_bytes(brush(1)->alpha);
    EXPECT_EQ(a[15 * 40 + 15], 255); // the circle's centre
    EXPECT_EQ(a[6 * 40 + 6], 90);    // inside its box, outside the circle
}

TEST_F(Shapes, ShadowNeedsAFillStyle) {
    select_brush(40, 40, 0xFFFFFF);
    ASSERT_TRUE(command("SetFormStyle", {"32", "0x000000", "4", "3"}).ok());
    ASSERT_TRUE(command("Box", {"10", "10", "10", "10", "0xFF0000"}).ok()); // FILLNONE: no shadow
    EXPECT_EQ(at(22, 22), 0xFFFFFFu);
    EXPECT_EQ(at(10, 15), 0xFF0000u);
    EXPECT_EQ(at(15, 15), 0xFFFFFFu);
}

TEST_F(Shapes, ShadowByDirection) {
    struct Case {
        int dir;
        int shadow_x, shadow_y; // a pixel only the shadow covers
        int clear_x, clear_y;   // a pixel beside the box on the other side
    } cases[] = {{SHDWSOUTHEAST, 23, 23, 9, 9}, {SHDWNORTHWEST, 6, 6, 20, 20}};
    for (const Case &c : cases) {
        select_brush(40, 40, 0xFFFFFF);
        ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
        ASSERT_TRUE(command("SetFormStyle", {"32", "0x000000", "4", std::to_string(c.dir)}).ok());
        ASSERT_TRUE(command("Box", {"10", "10", "10", "10", "0xFF0000"}).ok());
        EXPECT_EQ(at(c.shadow_x, c.shadow_y), 0u) << c.dir;
        EXPECT_EQ(at(c.clear_x, c.clear_y), 0xFFFFFFu) << c.dir;
        EXPECT_EQ(at(15, 15), 0xFF0000u);
        end_output_selection(e.state(), d, 1);
    }
}

TEST_F(Shapes, WideOutlineReachesHalfItsWidthOutside) {
    select_brush(40, 40);
    ASSERT_TRUE(command("SetFillStyle", {"0", "5"}).ok());
    ASSERT_TRUE(command("Box", {"10", "10", "20", "20", "0x00FF00"}).ok());
    EXPECT_EQ(at(8, 20), 0x00FF00u);
    EXPECT_EQ(at(7, 20), 0u);
    EXPECT_EQ(at(20, 8), 0x00FF00u);
    EXPECT_EQ(at(20, 7), 0u);
    EXPECT_EQ(at(20, 20), 0u); // the inside stays
}

TEST_F(Shapes, TranslucentBoxBlends) {
    select_brush(40, 40);
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    ASSERT_TRUE(command("Box", {"0", "0", "10", "10", "0x80FF0000"}).ok());
    // opacity 127 of 255 over black
    const int r = int(at(5, 5) >> 16);
    EXPECT_NEAR(r, 255 * 127 / 255, 1);
    EXPECT_EQ(at(5, 5) & 0xFFFF, 0u);
}

TEST_F(Shapes, ArcAnglesAndEllipses) {
    select_brush(40, 40);
    EXPECT_TRUE(command("Arc", {"20", "20", "10", "10", "90", "90", "0xFFFFFF"}).ok());
    EXPECT_EQ(count_colour(rgb_of(brush(1)), 0xFFFFFF), 0);
    EXPECT_EQ(command("Arc", {"20", "20", "10", "10", "-10", "90"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(command("Circle", {"20", "20", "0"}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    ASSERT_TRUE(command("Circle", {"5", "5", "10", "0xFFFFFF"}).ok());
    EXPECT_EQ(at(15, 15), 0xFFFFFFu); // the centre of a 21 x 21 circle
    EXPECT_EQ(at(5, 5), 0u);          // its corner box stays
}

TEST_F(Shapes, PolygonArguments) {
    select_brush(40, 40);
    EXPECT_EQ(table_command("Polygon", {"0", "0", "1"}, {}, {"0", "0", "10", "0"}, 2).code, ERR_WRONGUSAGE);
    EXPECT_EQ(table_command("Polygon", {"0", "0", "1000"}, {}, {"0", "0", "10", "0"}, 2).code,
              ERR_WRONGUSAGE);
    const qmh::Result bad = table_command("Polygon", {"0", "0", "2"}, {}, {"0", "0", "\"x\"", "0"}, 2);
    EXPECT_EQ(bad.code, ERR_NUMTABLEARG);
    EXPECT_EQ(bad.message, "polygon");
    EXPECT_EQ(command("Polygon", {"0", "0", "5", "3"}).code, ERR_TABEXPECTED);
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    ASSERT_TRUE(
        table_command("Polygon", {"5", "5", "3", "0xFFFFFF"}, {}, {"0", "0", "20", "0", "0", "20"}, 2).ok());
    EXPECT_EQ(at(7, 7), 0xFFFFFFu);
    EXPECT_EQ(at(22, 22), 0u);
}

// read_polygon_points on a table of n numbers 0, 1, 2, ...
int read_points(qmVmState *L, int numbers, int count, int *n, qmOutlinePoint **pts) {
    vm_new_table(L);
    for (int i = 0; i < numbers; i++) {
        vm_push_number(L, i % 50);
        vm_direct_set_index(L, -2, i);
    }
    int w, h, mx, my;
    const int err = qmh::protect_code(
        L, [&] { return read_polygon_points(L, vm_get_top(L), count, n, pts, &w, &h, &mx, &my); });
    vm_set_top(L, 0);
    return err;
}

TEST_F(Shapes, ReadPolygonPointsLimits) {
    qmVmState *L = e.state();
    int n = 0;
    qmOutlinePoint *pts = nullptr;
    ASSERT_EQ(read_points(L, 1200, 0, &n, &pts), 0);
    EXPECT_EQ(n, 601); // 600 points and the closing copy of the first
    EXPECT_EQ(pts[600].x, pts[0].x);
    qmos_free(pts);
    pts = nullptr;
    EXPECT_EQ(read_points(L, 2000, 0, &n, &pts), ERR_INTERNAL);
    EXPECT_EQ(pts, nullptr);
    // an open list gets its first point again
    ASSERT_EQ(read_points(L, 6, 3, &n, &pts), 0);
    EXPECT_EQ(n, 4);
    qmos_free(pts);
    pts = nullptr;
    // a vertex no drawing can reach
    vm_new_table(L);
    const double odd[4] = {0, 1e300, 5, 5};
    for (int i = 0; i < 4; i++) {
        vm_push_number(L, odd[i]);
        vm_direct_set_index(L, -2, i);
    }
    int w, h, mx, my;
    EXPECT_EQ(qmh::protect_code(L, [&] { return read_polygon_points(L, 1, 2, &n, &pts, &w, &h, &mx, &my); }),
              ERR_WRONGUSAGE);
    vm_set_top(L, 0);
}

TEST_F(Shapes, AreasBeyondTheImageLimitAndFarPositions) {
    select_brush(40, 40);
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    // positions near the int limits with sizes added: drawn outside, no error
    EXPECT_TRUE(command("Box", {"2147483000", "2147483000", "2000", "2000", "0xFF"}).ok());
    EXPECT_TRUE(command("Box", {"-2147483000", "0", "10", "10", "0xFF"}).ok());
    EXPECT_EQ(count_colour(rgb_of(brush(1)), 0xFF), 0);
    // areas beyond the largest image are drawn over the part on the target: the brush lies in the
    // circle's box's corner, outside it, and wholly inside the box
    ASSERT_TRUE(command("SetFormStyle", {"16"}).ok());
    EXPECT_TRUE(command("Circle", {"0", "0", "20000", "0xFF"}).ok());
    EXPECT_EQ(count_colour(rgb_of(brush(1)), 0xFF), 0);
    EXPECT_TRUE(command("Box", {"0", "0", "30000", "30000", "0xFF"}).ok());
    EXPECT_EQ(count_colour(rgb_of(brush(1)), 0xFF), 40 * 40);
}

TEST_F(Shapes, PenModeOnAPaletteTargetDrawsOpaqueWithTheDrawPen) {
    uint32_t *palette = static_cast<uint32_t *>(qmos_alloc(256 * sizeof(uint32_t), 1));
    for (int i = 0; i < 256; i++)
        palette[i] = uint32_t(i) * 0x010101u;
    palette[5] = 0x00FF00;
    pic.palette = palette;
    pic.depth = 8;
    draw_globals.palette_mode = PALETTEMODE_PEN;
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    ASSERT_TRUE(command("SetFormStyle", {"16"}).ok());
    draw_state.drawpen = 5;
    ASSERT_TRUE(command("Box", {"10", "10", "5", "5", "0x80FF0000", "20"}).ok());
    EXPECT_EQ(draw_state.formstyle & FORM_ANTIALIAS, 0); // the builders clear the global bit
    EXPECT_EQ(layerfx::px(d->back_bitmap, 12, 12) & 0xFFFFFF, 0x00FF00u);
    draw_globals.palette_mode = PALETTEMODE_REMAP;
    pic.palette = nullptr;
    qmos_free(palette);
}

TEST_F(Shapes, ClsAndPixelsOfASelectedBrush) {
    select_brush(10, 10);
    ASSERT_TRUE(command("Cls", {"0x123456"}).ok());
    EXPECT_EQ(count_colour(rgb_of(brush(1)), 0x123456), 100);
    ASSERT_TRUE(command("Cls", {"0"}).ok());
    ASSERT_TRUE(command("Plot", {"3", "3", "0x80FF0000"}).ok());
    EXPECT_EQ(at(3, 3), 0x7E0000u); // floor((255 - 0) * 127 / 256)
    // toward a darker colour the mix rounds down too: 255 + floor(-255 * 127 / 256) = 128
    ASSERT_TRUE(command("Plot", {"4", "4", "0xFFFFFF"}).ok());
    ASSERT_TRUE(command("Plot", {"4", "4", "0x80000000"}).ok());
    EXPECT_EQ(at(4, 4), 0x808080u);
    EXPECT_TRUE(command("Plot", {"30", "3", "0xFF"}).ok()); // outside: nothing, no error
    EXPECT_EQ(command("ReadPixel", {"-1", "0"}).code, ERR_PIXELRANGE);
    EXPECT_EQ(command("ReadPixel", {"3", "3"}).values[0], qmh::N(0x7E0000));
}

TEST_F(Shapes, ReadPixelOfAMissingAlphaChannelIsOpaque) {
    select_brush(10, 10, 0, OUTPUT_ALPHA);
    EXPECT_EQ(command("ReadPixel", {"1", "1"}).values[0], qmh::N(255));
}

TEST_F(Shapes, PlotRefusesLayers) {
    d->layers_on = 1;
    EXPECT_EQ(command("Plot", {"1", "1"}).code, ERR_LAYERSUPPORT2);
}

TEST_F(Shapes, BoxOnTheDisplayDrawsIntoTheBackBuffer) {
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    ASSERT_TRUE(command("Box", {"10", "10", "5", "5", "0xFF00FF"}).ok());
    EXPECT_EQ(layerfx::px(d->back_bitmap, 12, 12) & 0xFFFFFF, 0xFF00FFu);
    EXPECT_EQ(layerfx::px(d->back_bitmap, 16, 12) & 0xFFFFFF, layerfx::BG);
}

TEST_F(Shapes, LayersKeepTheShapeAndClsRemovesThem) {
    d->layers_on = 1;
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    ASSERT_TRUE(command("Box", {"10", "10", "5", "5", "0xFF00FF"}).ok());
    qmLayer *l = layer_last(&pic);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->content_type, SHAPE_BOX);
    const qmImageSet &img = l->shown_state->images;
    EXPECT_TRUE(img.alpha || img.chunky);
    // a turned box: the layer keeps the untransformed box and no image
    ASSERT_TRUE(table_command("Box", {"30", "30", "20", "10"}, {{"rotate", "30"}}).ok());
    qmLayer *turned = layer_last(&pic);
    ASSERT_NE(turned, l);
    EXPECT_EQ(turned->shown_state->width, 20);
    EXPECT_EQ(turned->shown_state->height, 10);
    EXPECT_EQ(turned->shown_state->images.alpha, nullptr);
    EXPECT_EQ(turned->shown_state->images.bitmap, nullptr);
    // a shadow goes to the layer's appearance, whatever the fill style
    ASSERT_TRUE(command("SetFillStyle", {"0"}).ok());
    ASSERT_TRUE(command("SetFormStyle", {"32"}).ok());
    ASSERT_TRUE(command("Box", {"50", "50", "5", "5", "0xFF00FF"}).ok());
    EXPECT_EQ(layer_last(&pic)->shadow.on, 1);
    EXPECT_EQ(draw_state.formstyle & FORM_SHADOW, FORM_SHADOW); // the global state keeps it
    ASSERT_TRUE(command("Cls", {}).ok());
    EXPECT_EQ(layer_first(&pic), nullptr);
}

TEST_F(Shapes, TurnedWithoutLayersAboutTheAnchor) {
    select_brush(40, 40);
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    // a 20 x 2 bar whose anchor (its centre) is at 10, 19, turned by 90 degrees, stands upright there
    ASSERT_TRUE(table_command("Box", {"10", "19", "20", "2", "0xFFFFFF"},
                              {{"rotate", "90"}, {"anchorx", "0.5"}, {"anchory", "0.5"}})
                    .ok());
    EXPECT_EQ(at(10, 11), 0xFFFFFFu);
    EXPECT_EQ(at(10, 27), 0xFFFFFFu);
    EXPECT_EQ(at(3, 19), 0u);
    EXPECT_EQ(at(10, 5), 0u);
}

} // namespace

namespace {

using ShapeLayers = DrawTest;

// A box layer drawn again for the shown images of a layer-scaled display has its logical size at the
// factors, as an image scaled by them would (w x f rounded): 40 x 25 at 3 is 120 x 75 and at 2.5, 1.5 is
// 100 x 37 (before, its corner pixels' centres were scaled: 118 x 73 and 98 x 37).
TEST_F(ShapeLayers, ABoxOfALayerScaledDisplayHasItsSizeAtTheFactors) {
    d->layers_on = 1;
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    ASSERT_TRUE(command("Box", {"10", "10", "40", "25", "0xFF00FF"}).ok());
    qmLayer *box = layer_last(&pic);
    ASSERT_NE(box, nullptr);
    struct Case {
        double fx, fy;
        int width, height;
    } cases[] = {{3, 3, 120, 75}, {2.5, 1.5, 100, 37}};
    d->layer_scale = 1;
    for (const Case &c : cases) {
        d->scaled_width = int(100 * c.fx), d->scaled_height = int(100 * c.fy);
        display_set_scale_factors(d, 100, 100);
        qmDrawOptions shown = box->options;
        shown.matrix[0] = c.fx, shown.matrix[3] = c.fy;
        qmLayerRect rect = {0, 0, -1, -1, 1};
        ASSERT_EQ(layer_render_content(e.state(), box, 1, nullptr, box->shown_state, &rect, &shown,
                                       CONTENT_RERENDER | CONTENT_DISPLAY_PASS),
                  0);
        EXPECT_EQ(box->shown_state->width, c.width) << c.fx;
        EXPECT_EQ(box->shown_state->height, c.height) << c.fy;
    }
    d->layer_scale = 0;
    d->scaled_width = d->scaled_height = 0;
    display_set_scale_factors(d, 100, 100);
}

// The layer engine redraws a shape layer through the builders at the new transform; line layers move
// their end points with the layer; an unfilled shape tells its colour; tails go with their layers.
TEST_F(ShapeLayers, RedrawMoveAndUnfilled) {
    d->layers_on = 1;
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    ASSERT_TRUE(command("Box", {"10", "10", "5", "5", "0xFF00FF"}).ok());
    qmLayer *box = layer_last(&pic);
    ASSERT_NE(box, nullptr);
    qmDrawOptions twice = box->options;
    twice.matrix[0] = twice.matrix[3] = 2;
    qmLayerRect rect = {0, 0, -1, -1, 1};
    ASSERT_EQ(
        layer_render_content(e.state(), box, 1, nullptr, box->shown_state, &rect, &twice, CONTENT_RERENDER),
        0);
    EXPECT_NEAR(box->shown_state->width, 10, 1);
    EXPECT_NEAR(box->shown_state->height, 10, 1);
    uint32_t colour = 0;
    int pen = -1;
    EXPECT_EQ(composite_services.unfilled_shape(box, box->shown_state, &colour, &pen), 0);

    ASSERT_TRUE(command("SetFillStyle", {"0"}).ok());
    ASSERT_TRUE(command("Line", {"20", "30", "60", "35", "0x00FF00"}).ok());
    qmLayer *line = layer_last(&pic);
    ASSERT_EQ(line->content_type, SHAPE_LINE);
    layer_services.move_line(line, line->shown_state, 3, 4);
    const qmShapeLayerState *s = reinterpret_cast<const qmShapeLayerState *>(line->source_state);
    EXPECT_EQ(s->linex1, 23);
    EXPECT_EQ(s->liney2, 39);
    EXPECT_EQ(composite_services.unfilled_shape(line, line->shown_state, &colour, &pen), 1);
    EXPECT_EQ(colour, 0x00FF00u);
    // a polygon layer owns its copy of the points, freed with the layer (the sanitizer sees leaks)
    ASSERT_TRUE(
        table_command("Polygon", {"5", "5", "3", "0xFFFFFF"}, {}, {"0", "0", "20", "0", "0", "20"}, 2).ok());
    EXPECT_EQ(layer_last(&pic)->content_type, SHAPE_POLYGON);
}

} // namespace

namespace {

// Plot on the display asks the sprite code for each sprite's current frame: an opaque spot hides the
// pixel on screen, a translucent one has the pixel composed again, a clear one lets it through.
qmBitmap *sprite_alpha = nullptr;
int frame_of(const qmShownEntry *, qmImageSet *out, int *pen) {
    *out = {nullptr, nullptr, sprite_alpha, nullptr};
    *pen = -1;
    return 1;
}

TEST_F(Shapes, PlotUnderSprites) {
    sprite_alpha = alloc_alpha(4, 1, 1, nullptr, 0);
    fill_plane_rect(sprite_alpha, 1, 0, 1, 1, 255);
    fill_plane_rect(sprite_alpha, 2, 0, 1, 1, 128);
    qmShownEntry entry = {};
    entry.x = 10, entry.y = 10, entry.width = 4, entry.height = 1, entry.visible = 1;
    pic.shown_list = &entry;
    sprite_frame = frame_of;
    struct Case {
        int x;
        size_t composed;
    } cases[] = {{10, 0}, {11, 0}, {12, 1}};
    for (const Case &c : cases) {
        layerfx::calls.composed.clear();
        ASSERT_TRUE(command("Plot", {std::to_string(c.x), "10", "0xFF0000"}).ok());
        EXPECT_EQ(layerfx::px(d->back_bitmap, c.x, 10) & 0xFFFFFF, 0xFF0000u) << c.x;
        EXPECT_EQ(layerfx::calls.composed.size(), c.composed) << c.x;
    }
    EXPECT_EQ(layerfx::calls.composed[0], (std::array<int, 4>{12, 10, 1, 1}));
    sprite_frame = nullptr;
    pic.shown_list = nullptr;
    free_alpha(sprite_alpha);
}

} // namespace
