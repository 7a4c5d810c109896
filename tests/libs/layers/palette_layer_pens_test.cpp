// The pen commands of the layers library on a layer with palette pixels, in process on the in-memory
// back end: SetLayerPen, GetLayerPen, SetLayerTransparentPen, SetLayerDepth and SetLayerPalette give
// the layer a palette of its own, and refuse what they must.
#include <gtest/gtest.h>

#include "engine/errcodes.h"
#include "layers/composite.h"
#include "libs/anim/anim_test_util.h"
#include "libs/layers/layers_commands.h"
#include "objects/output.h"
#include "objects/palette.h"

namespace {

class PaletteLayerPens : public AnimFixture {
  protected:
    void SetUp() override {
        AnimFixture::SetUp();
        d->layers_on = 1;
        current_output_bgpic = &pic;
        ASSERT_EQ(open_layers_library(e.state()), 0);
    }
    void TearDown() override {
        layers_free_all(e.state(), &pic, 1, 0);
        layers_library_shutdown(e.state());
        current_output_bgpic = nullptr;
        AnimFixture::TearDown();
    }
    // A 4 x 2 layer at 10, 10 of depth 2 whose pixels are pen x % 4, colours {black, green, blue, white}.
    qmLayer *palette_layer() {
        auto *state = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
        state->given_x = state->given_y = 10;
        state->basis_width = 4, state->basis_height = 2;
        qmBitmap *pens = alloc_chunky(4, 2, 1);
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(pens, &base, &bpr, 1);
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 4; x++)
                base[y * bpr + x] = uint8_t(x);
        unlock_plane(t);
        qmImageSet set = {nullptr, nullptr, nullptr, pens};
        auto *colours = static_cast<uint32_t *>(qmos_alloc(1024, 1));
        colours[1] = 0x00FF00, colours[2] = 0x0000FF, colours[3] = 0xFFFFFF;
        qmLayer *layer = nullptr;
        EXPECT_EQ(create_layer(e.state(), OBJ_BGPICPART, nullptr, 10, 10, 4, 2, nullptr, nullptr, &set,
                               colours, state, 0, 0, 2, -1, &layer),
                  0);
        return layer;
    }
};

TEST_F(PaletteLayerPens, SetAndGetAPenOfThePaletteLayer) {
    composite_install();
    qmLayer *l = palette_layer();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(cmd("SetLayerPen", {"1", "1", "0x80FF0000"}).code, 0);
    ASSERT_NE(l->own_palette, nullptr);
    EXPECT_EQ(l->own_palette[1], 0xFF0000u); // the top byte is dropped
    EXPECT_EQ(l->depth, 2);
    const qmh::Result got = cmd("GetLayerPen", {"1", "1"});
    ASSERT_TRUE(got.ok()) << got;
    EXPECT_EQ(got.values.at(0).n, 0xFF0000);
    EXPECT_EQ(cmd("GetLayerPen", {"1", "2"}).values.at(0).n, 0x0000FF);
}

TEST_F(PaletteLayerPens, TransparentPenAndDepth) {
    composite_install();
    qmLayer *l = palette_layer();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(cmd("SetLayerTransparentPen", {"1", "2"}).code, 0);
    EXPECT_EQ(l->transparent_pen, 2);
    ASSERT_EQ(cmd("SetLayerTransparentPen", {"1", "-1"}).code, 0);
    EXPECT_EQ(cmd("SetLayerTransparentPen", {"1", "4"}).code, ERR_PENRANGE);
    EXPECT_EQ(l->transparent_pen, -1);
    // a higher depth clears the new pens; a pen beyond it is still refused
    ASSERT_EQ(cmd("SetLayerDepth", {"1", "4"}).code, 0);
    EXPECT_EQ(l->depth, 4);
    EXPECT_EQ(cmd("GetLayerPen", {"1", "15"}).values.at(0).n, 0);
    EXPECT_EQ(cmd("GetLayerPen", {"1", "16"}).code, ERR_PENRANGE);
    EXPECT_EQ(cmd("SetLayerDepth", {"1", "9"}).code, ERR_DEPTHRANGE);
    EXPECT_EQ(cmd("SetLayerDepth", {"1", "0"}).code, ERR_DEPTHRANGE);
    EXPECT_EQ(l->depth, 4);
}

TEST_F(PaletteLayerPens, SetLayerPaletteTakesThePaletteObject) {
    composite_install();
    qmLayer *l = palette_layer();
    ASSERT_NE(l, nullptr);
    qmPalette *p = nullptr;
    qmidinfo id = {1, nullptr};
    uint32_t colours[256] = {0x111111, 0x222222};
    ASSERT_EQ(palette_create(colours, &id, 1, -1, nullptr, 0, nullptr, &p), 0);
    // a lower depth than the layer's without remap is refused and changes nothing
    EXPECT_EQ(cmd("SetLayerPalette", {"1", "1"}).code, ERR_DEPTHMISMATCH);
    EXPECT_EQ(cmd("GetLayerPen", {"1", "1"}).values.at(0).n, 0x00FF00);
    p->depth = 2;
    p->colours[2] = 0x333333, p->colours[3] = 0x444444;
    p->transparent_pen = 3;
    ASSERT_EQ(cmd("SetLayerPalette", {"1", "1"}).code, 0);
    EXPECT_EQ(l->own_palette[1], 0x222222u);
    EXPECT_EQ(l->transparent_pen, 3);
    palettes_free_all(e.state());
}

TEST_F(PaletteLayerPens, Refusals) {
    // layers off: 1078; no such layer: 1081
    d->layers_on = 0;
    EXPECT_EQ(cmd("SetLayerPen", {"1", "1", "0"}).code, ERR_NOLAYERS);
    d->layers_on = 1;
    EXPECT_EQ(cmd("SetLayerPen", {"1", "1", "0"}).code, ERR_LAYERRANGE);
    EXPECT_EQ(cmd("GetLayerPen", {"1", "1"}).code, ERR_LAYERRANGE);
    // a layer with a true-colour image has no palette: 1644
    ASSERT_NE(add(0, 0, 4, 4), nullptr);
    EXPECT_EQ(cmd("SetLayerPen", {"1", "1", "0"}).code, ERR_NEEDPALETTEIMAGE);
    EXPECT_EQ(layer_by_pos(&pic, 1)->own_palette, nullptr);
}

} // namespace
