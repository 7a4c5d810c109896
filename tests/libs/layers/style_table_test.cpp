// GetLayerStyle for every content kind against the values set, anim frames through the style path,
// and copies of state records of every kind (with and without images).
#include "libs/layers/style_fixture.h"

#include "gfx/image_set.h"
#include "layers/async_draw.h"
#include "libs/anim/anim_commands.h"

namespace {

// Adds the async draw module and the anim library to the style fixture, both needed before the
// first anim is created or shown.
class LayerStyleTable : public LayerStyleTest {
  protected:
    void SetUp() override {
        LayerStyleTest::SetUp();
        ASSERT_EQ(asyncdraw_module_init(), 0);
        ASSERT_EQ(open_anim_library(e.state()), 0);
    }
    void TearDown() override {
        // The layers go first, while the modules their contents came from are still up. The base
        // class frees the layers once more, by then from an empty list.
        layers_free_all(nullptr, &pic, 0, 0);
        asyncdraw_module_shutdown(e.state());
        anim_library_shutdown(e.state());
        LayerStyleTest::TearDown();
    }
    // Anim 2: ten 4 x 2 frames cut from brush 9, frame `frame` shown at 30, 30.
    void anim_layer(int frame) {
        // Ten frames of width 4 in one row need exactly the brush's width of 40. A failed ASSERT
        // only leaves this helper and not the calling test, which therefore checks the layer's
        // kind next.
        ASSERT_TRUE(command("CreateBrush", {"9", "40", "2", "0x808080"}).ok());
        ASSERT_TRUE(command("CreateAnim", {"2", "9", "4", "2", "10", "10"}).ok());
        ASSERT_TRUE(command("DisplayAnimFrame", {"2", "30", "30", std::to_string(frame)}).ok());
    }
};

// Frame 0 means the next frame and -1 the previous one, both wrapping round; other numbers name a
// frame directly. Starting on the last of ten frames makes the first step wrap at once.
TEST_F(LayerStyleTable, AnimFrames) {
    anim_layer(10);
    ASSERT_EQ(top()->content_type, OBJ_ANIM);
    EXPECT_EQ(num(1, "frame"), 10);
    ASSERT_EQ(style("1", {{"frame", "0"}}), 0); // the next frame wraps to the first
    EXPECT_EQ(num(1, "frame"), 1);
    // One step back from frame 1 wraps to the last frame, 10.
    ASSERT_EQ(style("1", {{"frame", "-1"}}), 0);
    EXPECT_EQ(num(1, "frame"), 10);
    ASSERT_EQ(style("1", {{"frame", "4"}}), 0);
    EXPECT_EQ(num(1, "frame"), 4);
    EXPECT_EQ(num(1, "id"), 2);
    EXPECT_EQ(style("1", {{"frame", "99"}}), ERR_ANIMFRAME);
    // The refused frame 99 must leave the layer on frame 4.
    EXPECT_EQ(num(1, "frame"), 4);
    EXPECT_EQ(num(1, "x"), 30);
}

// Layers are numbered by drawing order, and the rows below address them by that number, so a shape
// added or moved here shifts the numbers in the table.
TEST_F(LayerStyleTable, EveryKindReadsBack) {
    draw_state.fillstyle = FILL_COLOR;
    brush_layer();                                                                    // 1
    ASSERT_TRUE(command("Circle", {"50", "50", "6", "0x00FF00"}).ok());               // 2
    ASSERT_TRUE(command("Ellipse", {"50", "50", "7", "4", "0x00FF00"}).ok());         // 3
    ASSERT_TRUE(command("Arc", {"50", "50", "7", "4", "10", "80", "0x00FF00"}).ok()); // 4
    ASSERT_TRUE(command("Line", {"1", "2", "30", "40", "0x0000FF"}).ok());            // 5
    ASSERT_TRUE(command("TextOut", {"3", "4", "\"Text\""}).ok());                     // 6
    ASSERT_TRUE(command("CreateTextObject", {"5", "\"obj\""}).ok());
    ASSERT_TRUE(command("DisplayTextObject", {"5", "60", "60"}).ok()); // 7
    ASSERT_TRUE(
        command("Box", {"5", "5", "30", "20", "0xFF00FF"}, {{"cornera", "5"}, {"cornerb", "5"}}).ok());
    // Stops the test if a command made no layer of its own, since the rows below would then read
    // the wrong layers.
    ASSERT_EQ(layer_count(&pic), 8);
    // A nil row means that the key is left out for that layer: shadowcolor while the shadow is
    // off, startangle on a full ellipse, and roundlevel on a box whose corners differ (5, 5, and 0
    // for cornerc).
    const struct {
        int layer;
        const char *key;
        qmh::Value value;
    } cases[] = {
        {1, "type", qmh::N(OBJ_BRUSH)},
        {1, "id", qmh::N(1)},
        {1, "partwidth", qmh::N(20)},
        {1, "partheight", qmh::N(10)},
        {1, "x", qmh::N(10)},
        {1, "name", qmh::S("")},
        {1, "group", qmh::S("")},
        {1, "shadow", qmh::N(0)},
        {1, "shadowcolor", qmh::NIL},
        {1, "scalex", qmh::N(1)},
        {1, "clipregion", qmh::N(-1)},
        {1, "z", qmh::N(1)},
        {2, "radius", qmh::N(6)},
        {2, "color", qmh::N(0x00FF00)},
        {2, "fillstyle", qmh::N(FILL_COLOR)},
        {3, "radiusa", qmh::N(7)},
        {3, "radiusb", qmh::N(4)},
        {3, "startangle", qmh::NIL},
        {4, "startangle", qmh::N(10)},
        {4, "endangle", qmh::N(80)},
        {4, "radiusb", qmh::N(4)},
        {5, "x1", qmh::N(1)},
        {5, "y2", qmh::N(40)},
        {5, "thickness", qmh::N(1)},
        {6, "text", qmh::S("Text")},
        {6, "type", qmh::N(OBJ_TEXTOUT)},
        {6, "frame", qmh::N(1)},
        {7, "id", qmh::N(5)},
        {7, "type", qmh::N(OBJ_TEXTOBJECT)},
        {8, "cornera", qmh::N(5)},
        {8, "cornerc", qmh::N(0)},
        {8, "roundlevel", qmh::NIL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(field(c.layer, c.key), c.value) << c.layer << " " << c.key;
    // codes of the layer argument
    EXPECT_EQ(code("stylefield", {"9", "\"x\""}), ERR_LAYERRANGE);
    // Eight layers exist, so 9 and 0 are the nearest numbers outside the range. An unknown name
    // gives a different code from a bad number.
    EXPECT_EQ(code("stylefield", {"0", "\"x\""}), ERR_LAYERRANGE);
    EXPECT_EQ(code("stylefield", {"\"nobody\"", "\"x\""}), ERR_FINDLAYER);
    d->layers_on = 0;
    EXPECT_EQ(code("stylefield", {"1", "\"x\""}), ERR_NOLAYERS);
    // Layers are switched on again because the remaining style calls need them.
    d->layers_on = 1;
    // the text object of layer 7 exchanged for another through its id
    ASSERT_TRUE(command("CreateTextObject", {"6", "\"other\""}).ok());
    ASSERT_EQ(style("7", {{"id", "6"}}), 0);
    EXPECT_EQ(num(7, "id"), 6);
    EXPECT_EQ(style("7", {{"id", "77"}}), ERR_FINDTEXTOBJECT);
}

// Copies of state records: own vertex arrays, texts and path buffers; images copied on request and
// left out otherwise; a shared clip region stays shared.
TEST_F(LayerStyleTable, StateCopies) {
    qmVmState *L = e.state();
    brush_layer();
    qmLayer *brush = top();
    qmClipRegion *region = nullptr;
    const qmidinfo cid = {3, nullptr};
    ASSERT_EQ(clip_region_add(&cid, 0, 0, 0, 50, 50, nullptr, &region), 0);
    brush->source_state->clip = region;
    brush->source_state->part_x = 4;
    // the brush layer's state borrows the brush: give it an image of its own to copy, of the layer's
    // size, since the text drawn below redraws the layer from it
    qmLayerState *src = brush->source_state;
    src->images.bitmap = layerfx::filled(src->width, src->height, 0x123456);
    // This copy is made without images and with the style reset: the clip region and part_x are
    // dropped, but the given position survives.
    qmLayerState *plain = layer_state_duplicate(OBJ_BRUSH, L, brush->source_state, 1, 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->images.bitmap, nullptr);
    EXPECT_EQ(plain->clip, nullptr);
    EXPECT_EQ(plain->part_x, 0);
    EXPECT_EQ(plain->given_x, 10);
    // The kind passed when freeing must be the one the copy was made with, since it decides how
    // the record is laid out and what it owns.
    layer_state_free(OBJ_BRUSH, plain);
    // The opposite flags give a full copy: the bitmap is a separate one with the same pixels,
    // while the clip region is the same pointer as in the original.
    qmLayerState *full = layer_state_duplicate(OBJ_BRUSH, L, brush->source_state, 0, 1);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(full->images.bitmap, nullptr);
    EXPECT_NE(full->images.bitmap, brush->source_state->images.bitmap);
    EXPECT_EQ(layerfx::px(full->images.bitmap, 2, 1), 0x123456u);
    EXPECT_EQ(full->clip, region);
    EXPECT_EQ(full->part_x, 4);
    layer_state_free(OBJ_BRUSH, full);
    // The region was attached by hand, so it is detached by hand before the regions are freed;
    // otherwise the layer would keep a dangling pointer into the drawing that follows.
    brush->source_state->clip = nullptr;
    free_all_clip_regions(L);

    ASSERT_TRUE(
        table_command("Polygon", {"5", "5", "3", "0xFFFFFF"}, {}, {"0", "0", "20", "0", "0", "20"}, 2).ok());
    const auto *poly = reinterpret_cast<const qmShapeLayerState *>(top()->source_state);
    auto *pc =
        reinterpret_cast<qmShapeLayerState *>(layer_state_duplicate(SHAPE_POLYGON, L, &poly->head, 0, 1));
    ASSERT_NE(pc, nullptr);
    // Separate vertex arrays matter because the copy is freed below while the layer goes on using
    // its own.
    ASSERT_NE(pc->shape.points, poly->shape.points);
    EXPECT_EQ(pc->shape.pointcount, poly->shape.pointcount);
    EXPECT_EQ(pc->shape.points[1].x, poly->shape.points[1].x);
    layer_state_free(SHAPE_POLYGON, &pc->head);

    ASSERT_TRUE(command("TextOut", {"3", "4", "\"Copied\""}).ok());
    const auto *text = reinterpret_cast<const qmTextLayerStyle *>(top()->source_state);
    auto *tc = reinterpret_cast<qmTextLayerStyle *>(layer_state_duplicate(OBJ_TEXTOUT, L, &text->head, 0, 1));
    ASSERT_NE(tc, nullptr);
    EXPECT_NE(tc->text, text->text);
    EXPECT_STREQ(tc->text, "Copied");
    // A text image may be held as an alpha plane or as a bitmap, and either one proves that the
    // image was copied.
    EXPECT_NE(tc->head.images.alpha ? tc->head.images.alpha : tc->head.images.bitmap, nullptr);
    layer_state_free(OBJ_TEXTOUT, &tc->head);

    // A kind without a state record, be it OBJ_NOOBJECT or an unknown number, gives null even
    // though the source state is valid.
    EXPECT_EQ(layer_state_duplicate(OBJ_NOOBJECT, L, brush->source_state, 0, 0), nullptr);
    EXPECT_EQ(layer_state_duplicate(99, L, brush->source_state, 0, 0), nullptr);
}

} // namespace
