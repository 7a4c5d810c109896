// Style keys by content kind: image layers and their parts, type changes into shapes, each shape's
// parameters, text and vector-path layers, the geometry, position and appearance keys, and the codes
// of refused tables with the layer left as it was.
#include "libs/layers/style_fixture.h"

#include <limits>

namespace {

using styletest::LayerLook;

// A part key on a whole brush is enough to change the kind: partx 5 alone turns OBJ_BRUSH into
// OBJ_BRUSHPART, with no type key given.
TEST_F(LayerStyleTest, BrushPartAndTypeChangeToBox) {
    qmLayer *l = brush_layer();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(style("1", {{"partx", "5"}}), 0);
    // The layer is looked up again after the change because a style call may put a new record in
    // its place, so the earlier pointer must not be read any more.
    l = top();
    EXPECT_EQ(l->content_type, OBJ_BRUSHPART);
    EXPECT_EQ(l->source_state->part_x, 5);
    EXPECT_EQ(num(1, "partx"), 5);
    EXPECT_EQ(num(1, "type"), OBJ_BRUSHPART);
    // a box from the draw library's settings, at the same place and of the layer's size
    ASSERT_EQ(style("1", {{"type", "14"}}), 0);
    l = top();
    EXPECT_EQ(l->content_type, SHAPE_BOX);
    EXPECT_EQ(num(1, "x"), 10);
    EXPECT_EQ(num(1, "y"), 10);
    // The box has to take the brush's slot in the list; a count of 2 would mean it had been added
    // beside it.
    EXPECT_EQ(layer_count(&pic), 1);
}

// A type change can only use parameters the old content already has. A brush has no radius, so
// type 15 alone fails, and the transparency given in the same table must not stick either.
TEST_F(LayerStyleTest, CircleNeedsItsRadiusUnlessAnEllipseGaveIt) {
    brush_layer();
    const LayerLook before = LayerLook::of(top());
    EXPECT_EQ(style("1", {{"type", "15"}, {"transparency", "50"}}), ERR_MISSINGPARAMTR);
    EXPECT_TRUE(LayerLook::of(top()) == before);
    ASSERT_TRUE(command("Ellipse", {"50", "50", "8", "5", "0x00FF00"}).ok());
    // The ellipse was drawn with radii 8 and 5, and the circle takes the first of them, so its
    // radius reads 8.
    ASSERT_EQ(style("2", {{"type", "15"}}), 0);
    EXPECT_EQ(at_pos(2)->content_type, SHAPE_CIRCLE);
    EXPECT_EQ(num(2, "radius"), 8);
    // an arc from a circle still needs both angles
    EXPECT_EQ(style("2", {{"type", "31"}}), ERR_MISSINGPARAMTR);
    // With both angles given the arc is accepted, and it inherits the circle's radius as its
    // radiusa, which is why no radius key is needed here.
    ASSERT_EQ(style("2", {{"type", "31"}, {"startangle", "0"}, {"endangle", "90"}}), 0);
    EXPECT_EQ(num(2, "endangle"), 90);
    EXPECT_EQ(num(2, "radiusa"), 8);
}

// A box reports either one roundlevel or four separate corners, never both in the states checked
// here; which one reads as nil depends on whether the corners are equal.
TEST_F(LayerStyleTest, BoxCornersAndSizesReadBack) {
    draw_state.fillstyle = FILL_COLOR;
    ASSERT_TRUE(command("Box", {"5", "5", "30", "20", "0xFF00FF"}).ok());
    ASSERT_EQ(style("1", {{"roundlevel", "5"}, {"sizex", "40"}}), 0);
    EXPECT_EQ(num(1, "roundlevel"), 5);
    // All corners are 5 after roundlevel 5, so the single level stands for them and the corner
    // keys read nil.
    EXPECT_EQ(field(1, "cornera"), qmh::NIL);
    EXPECT_EQ(num(1, "sizex"), 40);
    EXPECT_EQ(num(1, "sizey"), 20);
    EXPECT_EQ(num(1, "fillstyle"), FILL_COLOR);
    // Changing one corner splits the common level: cornerb becomes 2, the untouched cornera keeps
    // the 5 that came from roundlevel, and roundlevel itself turns nil.
    ASSERT_EQ(style("1", {{"cornerb", "2"}}), 0);
    EXPECT_EQ(field(1, "roundlevel"), qmh::NIL);
    EXPECT_EQ(num(1, "cornera"), 5);
    EXPECT_EQ(num(1, "cornerb"), 2);
    EXPECT_EQ(top()->shown_state->width, 40);
}

// A line's position is derived from its end points. Moving x1 from 20 to 70 leaves x2 at 60, so
// the ends swap sides and the left edge is now x2.
TEST_F(LayerStyleTest, LineEndPointsPlaceTheLayer) {
    ASSERT_TRUE(command("Line", {"20", "30", "60", "35", "0x00FF00"}).ok());
    ASSERT_EQ(style("1", {{"x1", "70"}, {"x", "0"}}), 0);
    EXPECT_EQ(num(1, "x1"), 70);
    EXPECT_EQ(num(1, "x2"), 60);
    EXPECT_EQ(num(1, "x"), 60); // min(x1, x2); the position keys are not read
    // a move without end points moves them along
    ASSERT_EQ(style("1", {{"translatex", "5"}, {"thickness", "3"}}), 0);
    // The earlier x1 of 70 plus the relative move of 5 gives 75; the thickness in the same call
    // does not disturb that.
    EXPECT_EQ(num(1, "x1"), 75);
    EXPECT_EQ(num(1, "thickness"), 3);
}

// New vertices move the layer as well as reshape it, since their smallest coordinates count
// towards the position.
TEST_F(LayerStyleTest, PolygonVerticesPlaceTheLayer) {
    ASSERT_TRUE(
        table_command("Polygon", {"5", "5", "3", "0xFFFFFF"}, {}, {"0", "0", "20", "0", "0", "20"}, 2).ok());
    // vertices {10, 10, 40, 10, 10, 30} at x 2: the top-left corner plus x
    ASSERT_EQ(style_list(1, "vertices", {"10", "10", "40", "10", "10", "30"}, {{"x", "2"}}), 0);
    // The smallest vertex x is 10 and the given x is 2, which makes 12. No y was given, so y is
    // the smallest vertex y, 10, and the old place at 5 is not added.
    EXPECT_EQ(num(1, "x"), 12);
    EXPECT_EQ(num(1, "y"), 10);
    // Six numbers make three points, and closing the outline adds a fourth.
    EXPECT_EQ(num(1, "numvertices"), 4); // closed
}

TEST_F(LayerStyleTest, PathLayerKeys) {
    path_layer();
    ASSERT_EQ(top()->content_type, OBJ_VECTORPATH);
    ASSERT_EQ(style("1", {{"linejoin", "1"}, {"color", "0x00FF00"}, {"miterlimit", "7"}}), 0);
    EXPECT_EQ(num(1, "linejoin"), 1);
    EXPECT_EQ(num(1, "color"), 0x00FF00);
    EXPECT_EQ(num(1, "miterlimit"), 7);
    EXPECT_EQ(field(1, "vectorengine"), qmh::S("default"));
    // The engine name is looked up, so an unknown one gives the plugin error and not a general
    // usage error.
    EXPECT_EQ(style("1", {{"vectorengine", "\"nosuchengine\""}}), ERR_FINDPLUGIN);
    // a shape made a path keeps its colour and takes the path
    draw_state.fillstyle = FILL_COLOR;
    ASSERT_TRUE(command("Box", {"50", "50", "10", "10", "0x0000FF"}).ok());
    // The box is layer 2, above the path layer. Type 49 has no path to draw until an id names one,
    // so the first call fails and the second, with path 1, succeeds.
    EXPECT_EQ(style("2", {{"type", "49"}}), ERR_MISSINGPARAMTR);
    ASSERT_EQ(style("2", {{"type", "49"}, {"id", "1"}}), 0);
    EXPECT_EQ(at_pos(2)->content_type, OBJ_VECTORPATH);
    EXPECT_EQ(num(2, "color"), 0x0000FF);
}

TEST_F(LayerStyleTest, TextLayerKeys) {
    ASSERT_TRUE(command("TextOut", {"10", "10", "\"Hello\""}).ok());
    ASSERT_EQ(top()->content_type, OBJ_TEXTOUT);
    EXPECT_EQ(field(1, "text"), qmh::S("Hello"));
    // The state pointer is kept to tell a plain flag change from a new rendering: it must still be
    // the same one after the shadow has been switched on.
    qmLayerState *source = top()->source_state;
    // SHADOW alone switches the layer's shadow on and renders nothing again
    ASSERT_EQ(style("1", {{"fontstyle", "32"}}), 0);
    EXPECT_TRUE(top()->shadow.on);
    EXPECT_EQ(top()->source_state, source);
    ASSERT_EQ(style("1", {{"fontstyleclear", "32"}}), 0);
    EXPECT_FALSE(top()->shadow.on);
    // A new text does render again, and the layer must still keep its x of 10 afterwards.
    ASSERT_EQ(style("1", {{"text", "\"Hi there\""}, {"align", "-80000"}}), 0);
    EXPECT_EQ(field(1, "text"), qmh::S("Hi there"));
    EXPECT_EQ(num(1, "align"), -80000);
    EXPECT_EQ(num(1, "x"), 10);
    EXPECT_EQ(style("1", {{"encoding", "7"}}), ERR_WRONGUSAGE);
    EXPECT_EQ(style("1", {{"frame", "5"}}), ERR_ANIMFRAME);
    // a box becomes text only with a text
    ASSERT_TRUE(command("Box", {"50", "50", "10", "10", "0x0000FF"}).ok());
    EXPECT_EQ(style("2", {{"type", "9"}}), ERR_MISSINGPARAMTR);
    ASSERT_EQ(style("2", {{"type", "9"}, {"text", "\"ab\""}}), 0);
    EXPECT_EQ(field(2, "text"), qmh::S("ab"));
    // The text takes over the place of the box it replaces.
    EXPECT_EQ(num(2, "x"), 50);
}

TEST_F(LayerStyleTest, GeometryKeys) {
    brush_layer();
    // A percentage goes into the scale and leaves the width option at 0, so the width key reads 0
    // while the logical width is 20 * 0.5 = 10.
    ASSERT_EQ(style("1", {{"width", "\"50%\""}}), 0);
    EXPECT_EQ(top()->options.scalex, 0.5);
    EXPECT_EQ(num(1, "width"), 0);
    EXPECT_EQ(top()->logical_state->width, 10);
    ASSERT_EQ(style("1", {{"width", "40"}, {"height", "100000"}}), 0);
    EXPECT_EQ(top()->options.width, 40);
    // A height of 100000 asks for the height that keeps the proportions: 40 * 10 / 20 = 20.
    EXPECT_EQ(top()->options.height, 20); // the 20 x 10 aspect
    ASSERT_EQ(style("1", {{"rotate", "390"}}), 0);
    // Angles are brought into one turn: 390 - 360 = 30.
    EXPECT_EQ(num(1, "rotate"), 30);
    EXPECT_TRUE(top()->options.rotated_scaled);
    // an explicit matrix replaces the scales and the rotation
    ASSERT_EQ(style_list(1, "transform", {"2", "0", "0", "2"}), 0);
    EXPECT_TRUE(top()->options.has_transform);
    EXPECT_EQ(num(1, "rotate"), 0);
    // The matrix works on the source width, 20 * 2 = 40. Had the earlier width of 40 stayed in
    // force beneath it, the result would be 80.
    EXPECT_EQ(top()->logical_state->width, 40);
    const std::string dump = dumped("stylefield", {"1", "\"transform\""});
    EXPECT_EQ(dump, "{0=2,1=0,2=0,3=2}");
}

// Refused tables give their codes and leave the layer as it was.
TEST_F(LayerStyleTest, RefusedTablesLeaveTheLayer) {
    brush_layer();
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    // The last two rows put valid keys beside a failing one, so a change applied before the whole
    // table has been checked would show up as a transparency of 99 in the comparison.
    const struct {
        std::vector<std::pair<std::string, double>> fields;
        int code;
    } cases[] = {
        {{{"scalex", 0}}, ERR_BADDIMENSIONS},
        {{{"width", -5}}, ERR_BADDIMENSIONS},
        {{{"width", 1e300}}, ERR_BADDIMENSIONS},
        {{{"scalex", nan}}, ERR_WRONGUSAGE},
        {{{"scaley", inf}}, ERR_WRONGUSAGE},
        {{{"rotate", nan}}, ERR_WRONGUSAGE},
        {{{"height", -inf}}, ERR_WRONGUSAGE},
        {{{"anchorx", 1.5}}, ERR_WRONGUSAGE},
        {{{"anchory", nan}}, ERR_WRONGUSAGE},
        {{{"transparency", nan}}, ERR_WRONGUSAGE},
        {{{"type", OBJ_VIDEO}}, ERR_WRONGUSAGE},
        {{{"palettemode", 1}}, ERR_NEEDPALETTEIMAGE},
        {{{"shadow", 1}, {"shadowradius", 0}}, ERR_WRONGUSAGE},
        {{{"border", 1}, {"bordersize", 0}}, ERR_WRONGUSAGE},
        {{{"transparency", 99}, {"hidden", 1}, {"rotate", 45}, {"type", 15}}, ERR_MISSINGPARAMTR},
        {{{"transparency", 99}, {"scalex", 2}, {"scaley", 0}}, ERR_BADDIMENSIONS},
    };
    for (const auto &c : cases) {
        // The snapshot is compared byte by byte and holds the source state's pointer, so even an
        // identical state made anew counts as a change.
        const LayerLook before = LayerLook::of(top());
        EXPECT_EQ(style_numbers(1, c.fields), c.code) << c.fields[0].first;
        EXPECT_TRUE(LayerLook::of(top()) == before) << c.fields[0].first;
    }
    // matrices that cannot be drawn: a zero diagonal entry, singular, or not finite
    const char *matrices[][4] = {{"0", "1", "-1", "0"}, {"1", "2", "2", "4"}, {"1", "0", "0", "0"}};
    // The first matrix is a quarter turn with determinant 1 and is refused only for its zero
    // diagonal; the second has 1 * 4 - 2 * 2 = 0.
    for (const auto &m : matrices) {
        const LayerLook before = LayerLook::of(top());
        EXPECT_EQ(style_list(1, "transform", {m[0], m[1], m[2], m[3]}), ERR_WRONGUSAGE)
            << m[0] << m[1] << m[2] << m[3];
        EXPECT_TRUE(LayerLook::of(top()) == before);
    }
    // A filters value that is no table and a second argument that is no table have separate codes.
    EXPECT_EQ(style("1", {{"filters", "1"}}), ERR_TABEXPECTED2);
    EXPECT_EQ(code("setstyle", {"1", "5"}), ERR_TABEXPECTED);
}

TEST_F(LayerStyleTest, AppearanceKeys) {
    brush_layer();
    ASSERT_EQ(style("1", {{"transparency", "\"50%\""}, {"tint", "64"}, {"tintcolor", "0x00FF00"}}), 0);
    // 50% of 255 is 127.5, and the fraction is dropped.
    EXPECT_EQ(top()->transparency, 127);
    EXPECT_EQ(num(1, "tint"), 64);
    EXPECT_EQ(num(1, "tintcolor"), 0x00FF00);
    // The tint filter's arguments come as colour first, 65280 being 0x00FF00, then the amount of
    // 64.
    EXPECT_EQ(dumped("stylefield", {"1", "\"filters\""}),
              "{0={args={0=65280,1=64},name=\"tint\",priority=0}}");
    ASSERT_EQ(style("1", {{"clearfilters", "1"}, {"visible", "0"}}), 0);
    EXPECT_FALSE(top()->filters.slot[FILTER_TINT].enabled);
    EXPECT_TRUE(top()->hidden);
    ASSERT_EQ(
        style("1",
              {{"hidden", "0"}, {"shadow", "1"}, {"shadowsize", "6"}, {"border", "1"}, {"bordersize", "3"}}),
        0);
    EXPECT_EQ(num(1, "shadowsize"), 6);
    // The size set through bordersize is read back under the key edgesize.
    EXPECT_EQ(num(1, "edgesize"), 3);
    EXPECT_EQ(num(1, "hidden"), 0);
    ASSERT_EQ(style("1", {{"anchorx", "0.5"}, {"anchory", "0.5"}}), 0);
    // the anchor point stays where the given position was
    EXPECT_EQ(top()->shown_state->x, 0);
    // The brush is 20 x 10 at 10, 10, so an anchor of 0.5 shifts it by half its size: x is 10 - 10
    // = 0 and y is 10 - 5 = 5.
    EXPECT_EQ(top()->shown_state->y, 5);
    ASSERT_EQ(style("1", {{"x", "50"}, {"ignoreanchor", "1"}}), 0);
    // With the anchor ignored, 50 is the left edge itself; with it applied the edge would be at 50
    // - 10 = 40. The y that was not given stays where it was shown.
    EXPECT_EQ(top()->shown_state->x, 50);
    EXPECT_EQ(top()->shown_state->y, 5);
}

TEST_F(LayerStyleTest, ZMovesInTheList) {
    qmLayer *a = brush_layer(1), *b = brush_layer(2), *c = brush_layer(3);
    // z 0 means the front, which is the end of the list: a, b, c becomes b, c, a. Layer numbers
    // are positions, so a is addressed as 3 in the next call.
    ASSERT_EQ(style("1", {{"z", "0"}}), 0);
    EXPECT_EQ(at_pos(3), a);
    ASSERT_EQ(style("3", {{"z", "1"}}), 0);
    EXPECT_EQ(at_pos(1), a);
    // The return value tells whether the list changed: 0 when the layer is already there, 1 when
    // it moved.
    EXPECT_EQ(layer_set_zpos(a, 1), 0); // already at the back
    EXPECT_EQ(layer_set_zpos(c, 0), 0); // already at the front
    EXPECT_EQ(layer_set_zpos(a, 2), 1);
    EXPECT_EQ(at_pos(2), a);
    // A position past the end is cut to the last one, so 99 puts a at 3 and the order is b, c, a
    // again.
    EXPECT_EQ(layer_set_zpos(a, 99), 1);
    EXPECT_EQ(at_pos(3), a);
    EXPECT_EQ(at_pos(1), b);
    EXPECT_EQ(num(3, "z"), 3);
}

TEST_F(LayerStyleTest, ClipRegionKeys) {
    brush_layer();
    qmClipRegion *region = nullptr;
    const qmidinfo id = {7, nullptr};
    ASSERT_EQ(clip_region_add(&id, 0, 0, 0, 50, 50, nullptr, &region), 0);
    ASSERT_EQ(style("1", {{"clipregion", "7"}}), 0);
    EXPECT_EQ(top()->source_state->clip, region);
    EXPECT_EQ(num(1, "clipregion"), 7);
    // The hook is how the clip region code asks whether a layer still uses a region, so it has to
    // follow both the attaching and the detaching.
    EXPECT_TRUE(clip_region_hooks.layer_uses(&id));
    EXPECT_EQ(style("1", {{"clipregion", "8"}}), ERR_FINDCLIPREGION);
    ASSERT_EQ(style("1", {{"clipregion", "-1"}}), 0);
    EXPECT_EQ(top()->source_state->clip, nullptr);
    EXPECT_EQ(num(1, "clipregion"), -1);
    EXPECT_FALSE(clip_region_hooks.layer_uses(&id));
    // The layer gave the region up above, so no layer state is left pointing at it when it is
    // freed.
    free_all_clip_regions(e.state());
}

// A group name reaches every member; the content stays.
TEST_F(LayerStyleTest, GroupCallsKeepTheContent) {
    brush_layer(1);
    brush_layer(2);
    std::strcpy(at_pos(1)->group, "grp");
    std::strcpy(at_pos(2)->group, "grp");
    // Type and partx are passed over for a group without an error, while the transparency reaches
    // both layers; for a single layer the same keys would change its content.
    ASSERT_EQ(style("\"grp\"", {{"transparency", "30"}, {"type", "14"}, {"partx", "3"}}), 0);
    for (int i = 1; i <= 2; i++) {
        EXPECT_EQ(at_pos(i)->transparency, 30);
        EXPECT_EQ(at_pos(i)->content_type, OBJ_BRUSH);
    }
}

// A re-rendered layer keeps its whole name and its group.
TEST_F(LayerStyleTest, ReRenderKeepsLongNames) {
    draw_state.fillstyle = FILL_COLOR;
    ASSERT_TRUE(command("Box", {"5", "5", "30", "20", "0xFF00FF"}).ok());
    const std::string name(200, 'n');
    qmLayer *l = top();
    // The copy below leaves out the terminating zero, so the name relies on qmos_alloc delivering
    // the extra byte as zero.
    l->name = static_cast<char *>(qmos_alloc(int(name.size() + 1), 1));
    std::memcpy(l->name, name.c_str(), name.size());
    std::strcpy(l->group, "g");
    ASSERT_EQ(style("1", {{"sizex", "10"}, {"transparency", "9"}}), 0);
    // The size key draws the box again into a new layer record. The old pointer is only compared
    // here, never read.
    EXPECT_NE(top(), l);
    EXPECT_EQ(std::string(top()->name), name);
    EXPECT_STREQ(top()->group, "g");
    EXPECT_EQ(top()->transparency, 9);
    EXPECT_EQ(layer_count(&pic), 1);
}

} // namespace
