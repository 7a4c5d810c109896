// Drawing paths: empty extents, placement by the box wherever the path was built, border sizes,
// shapes through temporary paths, vector-path layers, fonts rebound for another engine, layer
// borders of unfilled paths, and brushes made of paths.
#include "vg_fixture.h"

#include "display/geometry.h"
#include "layers/layer_fixture.h"

#include <cstring>

// Both StartPath alone and StartPath plus MoveTo leave a path without extent, and DrawPath reports
// ERR_EMPTYPATH for either. Path 2 was never started, so it gives ERR_FINDPATH: a missing path and
// an empty one stay distinct errors.
TEST_F(VectorTest, ALoneMoveToIsAnEmptyPath) {
    select_brush(40, 40);
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    EXPECT_EQ(code("DrawPath", {"1", "0", "0"}), ERR_EMPTYPATH);
    ASSERT_EQ(code("MoveTo", {"1", "5", "5"}), 0);
    EXPECT_EQ(code("DrawPath", {"1", "0", "0"}), ERR_EMPTYPATH);
    EXPECT_EQ(code("DrawPath", {"2", "0", "0"}), ERR_FINDPATH);
    // coordinates beyond what outlines hold build nothing
    ASSERT_EQ(code("LineTo", {"1", "1e12", "5"}), 0);
    ASSERT_EQ(code("LineTo", {"1", "5", "50"}), 0);
    ASSERT_EQ(code("ClosePath", {"1"}), 0);
    // The path now holds several records, yet the one with 1e12 makes its whole outline empty,
    // including the ordinary line to (5, 50). Drawing it is an error, while asking for its extents
    // succeeds with four zeros.
    EXPECT_EQ(code("DrawPath", {"1", "0", "0"}), ERR_EMPTYPATH);
    EXPECT_EQ(run("GetPathExtents", {"1"}).values,
              (std::vector<qmh::Value>{qmh::N(0), qmh::N(0), qmh::N(0), qmh::N(0)}));
}

TEST_F(VectorTest, ASquareIsPlacedByItsBox) {
    select_brush(200, 200);
    draw_state.fillstyle = FILL_COLOR;
    // The same 10 x 10 square is built at (0, 0) and at (50, 50). Both must land on pixels 100 to
    // 109, because DrawPath puts the top left corner of the path's box at the position and ignores
    // where the coordinates were. Starting path 1 again in the second pass replaces the first
    // square.
    for (int origin : {0, 50}) {
        ASSERT_EQ(code("StartPath", {"1"}), 0);
        const std::string a = std::to_string(origin), b = std::to_string(origin + 10);
        ASSERT_EQ(code("MoveTo", {"1", a, a}), 0);
        ASSERT_EQ(code("LineTo", {"1", b, a}), 0);
        ASSERT_EQ(code("LineTo", {"1", b, b}), 0);
        ASSERT_EQ(code("LineTo", {"1", a, b}), 0);
        ASSERT_EQ(code("ClosePath", {"1"}), 0);
        ASSERT_TRUE(command("Cls", {"0"}).ok());
        ASSERT_EQ(code("DrawPath", {"1", "100", "100", "0xFF0000"}), 0);
        // The scan covers five pixels beyond the square on each side, so a shifted or oversized
        // image fails as well as a missing one.
        for (int y = 95; y < 115; y++)
            for (int x = 95; x < 115; x++)
                ASSERT_EQ(at(x, y), (x >= 100 && x <= 109 && y >= 100 && y <= 109) ? 0xFF0000u : 0u)
                    << origin << ": " << x << "," << y;
    }
    // a position that names no pixel is refused; one beyond the int range lies outside
    for (const char *odd : {"nan", "inf", "-inf"}) {
        EXPECT_EQ(code("DrawPath", {"1", odd, "100", "0xFF0000"}), ERR_WRONGUSAGE) << odd;
        EXPECT_EQ(code("DrawPath", {"1", "100", odd, "0xFF0000"}), ERR_WRONGUSAGE) << odd;
    }
    ASSERT_TRUE(command("Cls", {"0"}).ok());
    // 4294967396 is 2^32 + 100. If the position were wrapped to 32 bits, the square would appear
    // at x = 100, which is the pixel read next.
    EXPECT_EQ(code("DrawPath", {"1", "4294967396", "100", "0xFF0000"}), 0);
    EXPECT_EQ(at(100, 100), 0u);
    // with a border of 2 the image is 14 x 14 and starts at the position
    qmPath *p = nullptr;
    const qmidinfo id = {1, nullptr};
    ASSERT_EQ(find_path(&id, &p), 0);
    qmPathLayerState s = {};
    // The layer state borrows the path's buffer instead of copying it, so path 1 must stay alive
    // and unchanged while s is in use.
    s.buffer = p->buffer, s.capacity = p->capacity;
    s.style = vector_settings;
    s.style.drawstate = draw_state;
    s.style.drawstate.formstyle = FORM_BORDER;
    s.style.drawstate.bordersize = 2;
    s.style.drawstate.bordercolor = 0x00FF00;
    s.colour = 0xFF0000;
    qmPathImage img;
    // Given an image to fill, draw_path hands back the rendered planes, and the caller has to
    // release them with free_image_parts. The sizes follow from the box: 10 + 2 x 2 = 14 each way,
    // with the fill starting 2 pixels in.
    ASSERT_EQ(draw_path(e.state(), nullptr, 0, 100, 100, &s, PALETTEMODE_REMAP, nullptr, nullptr, 0, &img, 0),
              0);
    EXPECT_EQ(img.width, 14);
    EXPECT_EQ(img.height, 14);
    EXPECT_EQ(img.offset_x, 2);
    free_image_parts(&img.images.bitmap, &img.images.mask, &img.images.alpha, &img.images.chunky, nullptr);
    ASSERT_TRUE(command("Cls", {"0"}).ok());
    // The same border through the command: the image spans 100 to 113, so both its corners show
    // the border colour, (107, 107) lies in the fill and 114 is the first pixel outside.
    draw_state.formstyle = FORM_BORDER, draw_state.bordersize = 2, draw_state.bordercolor = 0x00FF00;
    ASSERT_EQ(code("DrawPath", {"1", "100", "100", "0xFF0000"}), 0);
    EXPECT_EQ(at(100, 100), 0x00FF00u);
    EXPECT_EQ(at(113, 113), 0x00FF00u);
    EXPECT_EQ(at(107, 107), 0xFF0000u);
    EXPECT_EQ(at(114, 107), 0u);
}

TEST_F(VectorTest, ForcePathUseDrawsShapesAsPaths) {
    select_brush(40, 40);
    draw_state.fillstyle = FILL_COLOR;
    ASSERT_EQ(code("ForcePathUse", {"1"}), 0);
    qmPluginInfo fake = vgtest::fake_engine();
    // With the fake engine selected, its draw counter proves that Circle went through a vector
    // engine and not through the ordinary shape code.
    current_vector_engine = &fake;
    ASSERT_TRUE(command("Circle", {"10", "10", "5", "0xFFFFFF"}).ok());
    EXPECT_GT(vgtest::counts.draw, 0);
    EXPECT_EQ(path_list, nullptr); // the temporary path is gone
    // the Arc centred at (5, 5) with radius 5 fills the box from the position on
    EXPECT_EQ(at(15, 15), 0xFFFFFFu);
    // The circle's box runs from 10 to 19. Its leftmost pixel is set at mid-height, 9 and 20 lie
    // just outside, and the box corner (10, 10) stays empty because the circle does not reach it.
    EXPECT_EQ(at(10, 15), 0xFFFFFFu);
    EXPECT_EQ(at(9, 15), 0u);
    EXPECT_EQ(at(20, 15), 0u);
    EXPECT_EQ(at(10, 10), 0u);
    // Switching the mode off has to take the hook away again, or later shapes would still be
    // turned into paths.
    ASSERT_EQ(code("ForcePathUse", {"0"}), 0);
    EXPECT_EQ(draw_hooks.shape_as_path, nullptr);
}

TEST_F(VectorTest, LayersMakeOneVectorPathLayer) {
    // With layers on, DrawPath adds a layer to the picture, so the test inspects the layer list
    // instead of pixels.
    d->layers_on = 1;
    current_output_bgpic = &pic;
    draw_state.fillstyle = FILL_COLOR;
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    ASSERT_EQ(code("AddBoxToPath", {"1", "0", "0", "10", "10"}), 0);
    ASSERT_EQ(code("DrawPath", {"1", "20", "30", "0xFF0000"}), 0);
    int n = 0;
    qmLayer *made = nullptr;
    // The walk counts the layers and leaves made at the last one, which is the only one when n is
    // 1.
    for (qmLayer *l = layer_first(&pic); l; l = layer_following(l), n++)
        made = l;
    ASSERT_EQ(n, 1);
    EXPECT_EQ(made->content_type, OBJ_VECTORPATH);
    const qmLayerState *st = made->source_state;
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(st->images.alpha || st->images.bitmap || st->images.chunky || st->images.mask)
        << st->width << "x" << st->height << " " << (void *)st->transformed.alpha;
    // freeing the path leaves the layer its own copy
    ASSERT_EQ(code("FreePath", {"1"}), 0);
    // The options table does not change the lookup: an unknown path is refused before a layer is
    // made for it.
    ASSERT_TRUE(table_command("DrawPath", {"2", "0", "0"}, {{"rotate", "45"}}).code == ERR_FINDPATH);
    ASSERT_EQ(code("StartPath", {"2"}), 0);
    ASSERT_EQ(code("AddBoxToPath", {"2", "0", "0", "10", "10"}), 0);
    ASSERT_TRUE(table_command("DrawPath", {"2", "50", "50"}, {{"rotate", "45"}}).ok());
    // The new layer is appended, so the last in the list is the rotated one and must differ from
    // made.
    qmLayer *rotated = layer_last(&pic);
    ASSERT_NE(rotated, made);
    EXPECT_EQ(rotated->content_type, OBJ_VECTORPATH);
    // the layer engine renders the transformed path itself
    EXPECT_EQ(rotated->source_state->images.alpha, nullptr);
    EXPECT_EQ(rotated->source_state->images.bitmap, nullptr);
}

TEST_F(VectorTest, AnotherEngineGetsItsOwnVectorFont) {
    select_brush(100, 60);
    draw_state.fillstyle = FILL_COLOR;
    fontkindinfo *vera = nullptr;
    ASSERT_EQ(font_open("Bitstream Vera Sans", 20, FONTENGINE_INBUILT, 0, 0, 0, 0, &vera), 0);
    text_set_current_font(vera);
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    ASSERT_EQ(code("MoveTo", {"1", "0", "40"}), 0);
    ASSERT_EQ(code("AddTextToPath", {"1", "\"Hi\""}), 0);
    // the fake engine hands its work to the built-in one, which draws no text of another engine's font
    ASSERT_EQ(code("AddBoxToPath", {"1", "0", "0", "10", "10"}), 0);
    qmPath *p = nullptr;
    const qmidinfo id = {1, nullptr};
    ASSERT_EQ(find_path(&id, &p), 0);
    // The MoveTo record is 24 bytes long, so the Text record starts at offset 24; the number of
    // its vector font lies 4 bytes into it.
    const uint32_t first = uint32_t(path_get_int(p->buffer + 24 + 4));
    ASSERT_EQ(code("DrawPath", {"1", "0", "0", "0xFFFFFF"}), 0);
    qmPluginInfo fake = vgtest::fake_engine();
    current_vector_engine = &fake;
    ASSERT_EQ(code("DrawPath", {"1", "0", "0", "0xFFFFFF"}), 0);
    // Drawing with a second engine creates one vector font for it and chains it behind the
    // built-in engine's in vector_fonts. Each engine thus keeps its own font object for the same
    // opened font.
    EXPECT_EQ(vgtest::counts.create, 1);
    ASSERT_NE(vera->vector_fonts, nullptr);
    ASSERT_NE(vera->vector_fonts->next, nullptr);
    EXPECT_EQ(vera->vector_fonts->next->engine, &fake);
    // Drawing rewrote the font number inside the path's own buffer, so the record now names the
    // fake engine's font. Both numbers still lead back to the same opened font.
    const uint32_t second = uint32_t(path_get_int(p->buffer + 24 + 4));
    EXPECT_NE(second, first);
    EXPECT_EQ(font_of_vector_font(second), vera);
    // a font closed under the path: its Text record names nothing and drawing refuses it
    text_set_current_font(nullptr);
    font_close(vera);
    // Closing the font also frees the vector font made by the fake engine, through that engine's
    // own callback. The number left in the path then resolves to null, and that is how drawing
    // notices it.
    EXPECT_EQ(vgtest::counts.free_font, 1);
    EXPECT_EQ(font_of_vector_font(second), nullptr);
    EXPECT_EQ(code("DrawPath", {"1", "0", "0"}), ERR_VFONT);
}

// The border of an unfilled path surrounds only its outline, and this changes where the border
// image sits. The 20 x 10 box with a border of 3 gives 26 x 16. Unfilled, the offset is -3 + 1 =
// -2, as the outline's width of 1 counts; filled, it is the plain -3.
TEST_F(VectorTest, UnfilledPathBorderIsOutlineOnly) {
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    ASSERT_EQ(code("AddBoxToPath", {"1", "0", "0", "20", "10"}), 0);
    qmPath *p = nullptr;
    const qmidinfo id = {1, nullptr};
    ASSERT_EQ(find_path(&id, &p), 0);
    qmPathLayerState s = {};
    s.buffer = p->buffer, s.capacity = p->capacity;
    s.style = *p->style;
    s.style.drawstate.fillstyle = FILL_NONE;
    qmLayer layer = {};
    layer.options = draw_options_template();
    layer.palette_mode = PALETTEMODE_REMAP;
    qmPathImage img;
    ASSERT_EQ(path_layer_border(e.state(), &layer, &s, 0xFF0000, 1, 0, 3, nullptr, nullptr, &img), 0);
    EXPECT_EQ(img.outline_only, 1);
    EXPECT_EQ(img.width, 26);
    EXPECT_EQ(img.height, 16);
    EXPECT_EQ(img.offset_x, -2); // against the outline of width 1 the layer shows
    free_image_parts(&img.images.bitmap, &img.images.mask, &img.images.alpha, &img.images.chunky, nullptr);
    s.style.drawstate.fillstyle = FILL_COLOR;
    ASSERT_EQ(path_layer_border(e.state(), &layer, &s, 0xFF0000, 1, 0, 3, nullptr, nullptr, &img), 0);
    EXPECT_EQ(img.outline_only, 0);
    EXPECT_EQ(img.offset_x, -3);
    free_image_parts(&img.images.bitmap, &img.images.mask, &img.images.alpha, &img.images.chunky, nullptr);
}

TEST_F(VectorTest, PaletteTargetsGetFullCoverageInPens) {
    uint32_t *palette = static_cast<uint32_t *>(qmos_alloc(256 * sizeof(uint32_t), 1));
    // A grey ramp with one green entry at index 5: a pixel drawn in the pen is then recognisable
    // by its colour, and a blend would show up as a third colour.
    for (int i = 0; i < 256; i++)
        palette[i] = uint32_t(i) * 0x010101u;
    palette[5] = 0x00FF00;
    pic.palette = palette;
    pic.depth = 8;
    draw_globals.palette_mode = PALETTEMODE_PEN;
    draw_state.fillstyle = FILL_COLOR;
    draw_state.formstyle = FORM_ANTIALIAS;
    draw_state.drawpen = 5;
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    ASSERT_EQ(code("AddEllipseToPath", {"1", "20", "20", "15", "9"}), 0);
    ASSERT_EQ(code("ClosePath", {"1"}), 0);
    // The colour asks for partial transparency and the form for smooth edges. On a palette target
    // in pen mode neither can be expressed, so every covered pixel must become pen 5 and the red
    // must not appear.
    ASSERT_EQ(code("DrawPath", {"1", "10", "10", "0x80FF0000"}), 0);
    int pen = 0, other = 0;
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++) {
            // The top byte is masked off on both sides, so only the colour is compared.
            const uint32_t c = layerfx::px(d->back_bitmap, x, y) & 0xFFFFFF;
            if (c == 0x00FF00u)
                pen++;
            else if (c != (layerfx::BG & 0xFFFFFF))
                other++;
        }
    EXPECT_GT(pen, 300); // about pi x 15 x 9
    EXPECT_EQ(other, 0); // nothing between the pen and the background: no levels, no transparency
    // The globals go back to their former mode, and the picture lets go of the palette before it
    // is freed so that it never points to released memory.
    draw_globals.palette_mode = PALETTEMODE_REMAP;
    pic.palette = nullptr;
    qmos_free(palette);
}

TEST_F(VectorTest, DisplayPassScalesTheShiftOfATransformedPath) {
    select_brush(200, 200);
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    ASSERT_EQ(code("AddBoxToPath", {"1", "0", "0", "10", "10"}), 0);
    qmPath *p = nullptr;
    const qmidinfo id = {1, nullptr};
    ASSERT_EQ(find_path(&id, &p), 0);
    qmPathLayerState s = {};
    s.buffer = p->buffer, s.capacity = p->capacity;
    s.style = vector_settings;
    s.style.drawstate = draw_state;
    s.style.drawstate.fillstyle = FILL_COLOR;
    s.colour = 0xFF0000;
    // mirrored about its left edge, the square lies 10 pixels left of the position; a display pass
    // on a display scaled 2 x 3 moves it by display pixels
    qmDrawOptions o = draw_options_template();
    // The matrix maps x to -x and keeps y, so the box 0 to 10 becomes -10 to 0, a shift of -10
    // from the position.
    const double mirror[4] = {-1, 0, 0, 1};
    std::memcpy(o.matrix, mirror, sizeof mirror);
    displayarrayinfo *d = current_display;
    struct Case {
        // Without the flag the left edge is 100 - 10 = 90. With DRAWPATH_SCALED_OFFSET the shift
        // is multiplied by the horizontal scale: 100 - 10 x 2 = 80. The square itself stays 10
        // pixels wide in both cases.
        int flags, left;
    } cases[] = {{0, 90}, {DRAWPATH_SCALED_OFFSET, 80}};
    for (const Case &c : cases) {
        ASSERT_TRUE(command("Cls", {"0"}).ok());
        // the 100 x 100 picture's layers scaled to 200 x 300
        d->layer_scale = 1;
        d->scaled_width = 200, d->scaled_height = 300;
        // The factors come from the scaled size over the given size: 200 / 100 = 2 across and 300
        // / 100 = 3 down.
        display_set_scale_factors(d, 100, 100);
        const int err = draw_path(e.state(), nullptr, 0, 100, 100, &s, PALETTEMODE_REMAP, &o, nullptr,
                                  c.flags, nullptr, 0);
        // The scaling is undone before the result is asserted, since a failing ASSERT leaves the
        // test at once and would leave the display scaled.
        d->layer_scale = 0;
        d->scaled_width = d->scaled_height = 0;
        display_set_scale_factors(d, 100, 100);
        ASSERT_EQ(err, 0);
        for (int x = 70; x < 120; x++)
            ASSERT_EQ(at(x, 105), x >= c.left && x < c.left + 10 ? 0xFF0000u : 0u) << c.flags << ": " << x;
        EXPECT_EQ(at(c.left, 100), 0xFF0000u);
        // The vertical shift is 0, so scaling it by 3 changes nothing and the top edge stays at
        // 100 in both cases.
        EXPECT_EQ(at(c.left, 99), 0u);
    }
}

namespace {

// An engine without extension flag 1: its box is 10.4 x 6.2 at (3.3, 4.6) plus the offset, grown by
// half the line width when stroked; with empty_fill it measures no filled path. It records its calls.
struct OtherLayoutEngine {
    std::vector<std::pair<int, int>> extents; // filled, line width
    std::vector<qmPathDrawArgs> draws;
    bool empty_fill = false;
} other_layout;

int other_layout_extents(qmPathExtentsArgs *a) {
    other_layout.extents.push_back({a->filled, a->linewidth});
    // The call reports success but leaves the box as the caller set it, which is how this engine
    // says that it found nothing to measure.
    if (a->filled && other_layout.empty_fill) return 1;
    // A line of width 4 grows the box by 2 on each side: 14.4 x 10.2 from (1.3, 2.6). A filled box
    // ignores the line width.
    const double g = a->filled ? 0 : a->linewidth / 2.0;
    a->x1 = 3.3 + a->dx - g, a->y1 = 4.6 + a->dy - g, a->x2 = 13.7 + a->dx + g, a->y2 = 10.8 + a->dy + g;
    return 1;
}

int other_layout_draw(qmPathDrawArgs *a) {
    // The arguments are copied by value, so the checks can read them after the draw has ended.
    other_layout.draws.push_back(*a);
    // One coverage byte is written per pixel. Rows are bytesperrow apart, which may exceed the
    // width, so the padding is left alone.
    for (int y = 0; y < a->height; y++)
        std::memset(a->pixels + y * a->bytesperrow, 255, size_t(a->width));
    return 1;
}

} // namespace

TEST_F(VectorTest, EnginesOfAnotherLayoutAreSizedByTheHost) {
    select_brush(100, 100);
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    ASSERT_EQ(code("AddBoxToPath", {"1", "0", "0", "10", "10"}), 0);
    qmPath *p = nullptr;
    const qmidinfo id = {1, nullptr};
    ASSERT_EQ(find_path(&id, &p), 0);
    qmPluginInfo engine = {};
    engine.capabilities = PLUGINCAPS_VECTOR;
    engine.GetPathExtents = other_layout_extents;
    engine.DrawPath = other_layout_draw;
    // The zeroed engine has no extension flags and therefore counts as the other layout, whereas a
    // null engine counts as the first.
    EXPECT_FALSE(measures_in_layout1(&engine));
    EXPECT_TRUE(measures_in_layout1(nullptr));
    qmPathLayerState s = {};
    s.buffer = p->buffer, s.capacity = p->capacity;
    s.style = vector_settings;
    s.style.drawstate = draw_state;
    s.style.drawstate.fillstyle = FILL_COLOR;
    s.colour = 0xFF0000;
    s.engine = &engine;
    auto draw = [&](qmPathImage *img) {
        // The records are cleared before each draw, so the counts below belong to that draw alone.
        other_layout.extents.clear(), other_layout.draws.clear();
        return draw_path(e.state(), nullptr, 0, 0, 0, &s, PALETTEMODE_REMAP, nullptr, nullptr, 0, img, 0);
    };
    auto pairs = [](const qmPathDrawArgs &a) { return std::vector<double>{a.x1, a.y1, a.x2, a.y2}; };
    // filled: |x2 - x1| + 0.5 truncated; the outer corner is the second pair
    qmPathImage img;
    ASSERT_EQ(draw(&img), 0);
    // 10.4 + 0.5 = 10.9 gives 10, and 6.2 + 0.5 = 6.7 gives 6.
    EXPECT_EQ(img.width, 10);
    EXPECT_EQ(img.height, 6);
    ASSERT_EQ(other_layout.draws.size(), 1u);
    EXPECT_EQ(pairs(other_layout.draws[0]), (std::vector<double>{0, 0, 3.3, 4.6}));
    free_image_parts(&img.images.bitmap, &img.images.mask, &img.images.alpha, &img.images.chunky, nullptr);
    // bordered: the fill measured against the outer corner, its corner the fill plane's first pair
    s.style.drawstate.formstyle = FORM_BORDER, s.style.drawstate.bordersize = 2;
    ASSERT_EQ(draw(&img), 0);
    // The border is measured first, as a stroke of width 4 (twice the border size of 2), then the
    // fill. The stroked box of 14.4 x 10.2 becomes 14 x 10 by the same rule.
    EXPECT_EQ(other_layout.extents, (std::vector<std::pair<int, int>>{{0, 4}, {1, 1}}));
    EXPECT_EQ(img.width, 14);
    EXPECT_EQ(img.height, 10);
    EXPECT_EQ(img.offset_x, 2);
    EXPECT_EQ(img.offset_y, 2);
    ASSERT_EQ(other_layout.draws.size(), 2u);
    // The fill plane is drawn first, at its own size of 10 x 6, and the larger border plane
    // second.
    EXPECT_EQ(other_layout.draws[0].width, 10);
    EXPECT_EQ(other_layout.draws[0].height, 6);
    EXPECT_EQ(other_layout.draws[1].width, 14);
    // The corner is computed the way the engine does it, since the pairs are compared exactly and
    // 3.3 - 2 in doubles is not the literal 1.3.
    const double ox = 3.3 - 2, oy = 4.6 - 2;
    EXPECT_EQ(pairs(other_layout.draws[0]), (std::vector<double>{2, 2, ox, oy}));
    EXPECT_EQ(pairs(other_layout.draws[1]), (std::vector<double>{0, 0, ox, oy}));
    free_image_parts(&img.images.bitmap, &img.images.mask, &img.images.alpha, &img.images.chunky, nullptr);
    // a fill that measures empty is measured again stroked 1 wide
    other_layout.empty_fill = true;
    // The third measurement replaces the failed fill box; the outer size still comes from the
    // border and stays 14.
    ASSERT_EQ(draw(&img), 0);
    EXPECT_EQ(other_layout.extents, (std::vector<std::pair<int, int>>{{0, 4}, {1, 1}, {0, 1}}));
    EXPECT_EQ(img.width, 14);
    free_image_parts(&img.images.bitmap, &img.images.mask, &img.images.alpha, &img.images.chunky, nullptr);
    // The recorder is shared by the whole file, so the switch is reset for whatever uses it next.
    other_layout.empty_fill = false;
}
