// Style changes applied to existing images: the draw pen swapped in a palette layer's pens, pens out
// of the picture's depth refused, the damage a move records, and copies of vector-path states.
#include "libs/layers/style_fixture.h"

#include "vector/draw_path.h"

namespace {

class LayerStyleEffects : public LayerStyleTest {
  protected:
    uint32_t *palette = nullptr;
    void palette_picture() {
        palette = static_cast<uint32_t *>(qmos_alloc(256 * sizeof(uint32_t), 1));
        for (int i = 0; i < 256; i++)
            palette[i] = uint32_t(i) * 0x010101u;
        pic.palette = palette;
        pic.depth = 4;
        draw_globals.palette_mode = PALETTEMODE_PEN;
        draw_globals.draw_pen = 5;
    }
    void TearDown() override {
        layers_free_all(nullptr, &pic, 0, 0);
        draw_globals.palette_mode = PALETTEMODE_REMAP;
        draw_globals.draw_pen = 0;
        pic.palette = nullptr;
        pic.depth = 24;
        qmos_free(palette);
        LayerStyleTest::TearDown();
    }
    static void set_pen(qmBitmap *plane, int x, int y, int pen) {
        uint8_t *base = nullptr;
        int bpr = 0;
        if (void *t = lock_plane(plane, &base, &bpr, 1)) {
            base[int64_t(y) * bpr + x] = uint8_t(pen);
            unlock_plane(t);
        }
    }
    static int pen_at(qmBitmap *plane, int x, int y) {
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(plane, &base, &bpr, 0);
        const int v = t ? base[int64_t(y) * bpr + x] : -1;
        if (t) unlock_plane(t);
        return v;
    }
};

TEST_F(LayerStyleEffects, DrawPenSwapsThePens) {
    palette_picture();
    draw_state.fillstyle = FILL_COLOR;
    ASSERT_TRUE(command("Box", {"10", "10", "8", "6", "0xFF0000"}).ok());
    qmLayer *l = top();
    qmBitmap *pens = l->source_state->images.chunky;
    if (!pens) GTEST_SKIP() << "the box was not drawn as pens";
    // the shape's own pen stays; pixels of the old draw pen take the new one
    const int shape_pen = pen_at(pens, 3, 3);
    ASSERT_NE(shape_pen, 5);
    set_pen(pens, 0, 0, 5);
    ASSERT_EQ(style("1", {{"drawpen", "7"}}), 0);
    EXPECT_EQ(top(), l); // changed in place, not made again
    EXPECT_EQ(l->draw_pen, 7);
    EXPECT_EQ(pen_at(l->source_state->images.chunky, 0, 0), 7);
    EXPECT_EQ(pen_at(l->source_state->images.chunky, 3, 3), shape_pen);
    EXPECT_EQ(num(1, "drawpen"), 7);
    // an equal pen changes nothing; bad modes and pens beyond 4 bits are refused
    ASSERT_EQ(style("1", {{"drawpen", "7"}}), 0);
    EXPECT_EQ(style("1", {{"palettemode", "2"}}), ERR_WRONGUSAGE);
    EXPECT_EQ(style("1", {{"dithermode", "-1"}}), ERR_WRONGUSAGE);
    EXPECT_EQ(style("1", {{"shadow", "1"}, {"shadowpen", "16"}}), ERR_PENRANGE);
    EXPECT_EQ(style("1", {{"border", "1"}, {"borderpen", "300"}}), ERR_PENRANGE);
    ASSERT_EQ(style("1", {{"dithermode", "1"}}), 0);
    EXPECT_EQ(l->dither_mode, 1);
    // a colour on palette pixels goes into the palette's entry 1; its top byte is a transparency
    ASSERT_EQ(style("1", {{"color", "0x80123456"}}), 0);
    EXPECT_EQ(top(), l);
    EXPECT_EQ(l->transparency, 128);
    ASSERT_NE(l->source_state->palette, nullptr);
    EXPECT_EQ(l->source_state->palette[1], 0x123456u);
    EXPECT_EQ(num(1, "color"), 0x123456);
}

// A moved layer records the old and the new place once, and the flush redraws them.
TEST_F(LayerStyleEffects, MoveDamagesBothPlaces) {
    brush_layer();
    layerfx::calls.composed.clear();
    ASSERT_EQ(style("1", {{"x", "50"}, {"y", "60"}}), 0);
    EXPECT_EQ(top()->shown_state->x, 50);
    EXPECT_EQ(top()->shown_state->y, 60);
    bool old_place = false, new_place = false;
    for (const auto &r : layerfx::calls.composed) {
        old_place |= r[0] <= 10 && r[1] <= 10 && r[0] + r[2] >= 30 && r[1] + r[3] >= 20;
        new_place |= r[0] <= 50 && r[1] <= 60 && r[0] + r[2] >= 70 && r[1] + r[3] >= 70;
    }
    EXPECT_TRUE(old_place);
    EXPECT_TRUE(new_place);
    // offsets from the given place and relative moves
    ASSERT_EQ(style("1", {{"x", "99995"}}), 0);
    EXPECT_EQ(num(1, "x"), 45);
    ASSERT_EQ(style("1", {{"translatex", "-5"}, {"translatey", "2"}}), 0);
    EXPECT_EQ(num(1, "x"), 40);
    EXPECT_EQ(num(1, "y"), 62);
    // a place beyond any picture is kept far away without overflowing
    ASSERT_EQ(style("1", {{"x", "2147483647"}}), 0);
    EXPECT_GT(num(1, "x"), 100000000);
}

TEST_F(LayerStyleEffects, PathStateCopies) {
    path_layer();
    ASSERT_EQ(style_list(1, "dashes", {"4", "2"}), 0);
    EXPECT_EQ(dumped("stylefield", {"1", "\"dashes\""}), "{0=4,1=2}");
    const auto *p = reinterpret_cast<const qmPathLayerState *>(top()->source_state);
    ASSERT_EQ(p->style.dashcount, 2);
    auto *c = reinterpret_cast<qmPathLayerState *>(
        layer_state_duplicate(OBJ_VECTORPATH, e.state(), top()->source_state, 0, 0));
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->buffer, p->buffer);
    EXPECT_NE(c->style.dashes, p->style.dashes);
    EXPECT_EQ(c->style.dashes[1], 2);
    EXPECT_EQ(std::memcmp(c->buffer, p->buffer, size_t(p->capacity)), 0);
    EXPECT_EQ(c->head.images.bitmap, nullptr);
    layer_state_free(OBJ_VECTORPATH, &c->head);
    // an empty dash table clears the dashes and their offset
    ASSERT_EQ(style_list(1, "dashes", {}, {{"dashoffset", "3"}}), 0);
    EXPECT_EQ(dumped("stylefield", {"1", "\"dashes\""}), "{}");
    EXPECT_EQ(num(1, "dashoffset"), 0);
    // a dash that is no number
    EXPECT_EQ(style_list(1, "dashes", {"\"x\""}), ERR_NUMTABLEARG);
}

} // namespace
