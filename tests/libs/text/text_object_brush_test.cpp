// Brushes made from text objects (ConvertToBrush and GetBrushLink with TEXTOBJECT): a private copy of
// the object's rendered image set with its size, depth and transparent pen, at the size the object is
// shown now; palette text objects give palette brushes.
#include <gtest/gtest.h>

#include <cstring>

#include "libs/text/text_lib_fixture.h"
#include "objects/brush.h"

namespace {

using TextObjectBrush = TextLibTest;

qmTextObject *text_object(qmVmState *L, int id) {
    qmTextObject *t = nullptr;
    const qmidinfo i = {id, nullptr};
    find_text_object(L, &i, 0, &t);
    return t;
}

// The brush holds the object's images: the same size, depth, pen, planes and pixels, in planes of its own.
void expect_copy_of(const qmTextObject *t, qmBrush *b) {
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->kind, BRUSHKIND_RASTER);
    EXPECT_EQ(b->width, t->width);
    EXPECT_EQ(b->height, t->height);
    EXPECT_EQ(b->depth, t->depth);
    EXPECT_EQ(b->transparent_colour,
              t->images.chunky && t->transparent_pen >= 0 ? uint32_t(t->transparent_pen) : BRUSH_NOCOLOR);
    const qmImageSet &s = t->images;
    for (const auto &[mine, theirs] : {std::pair{b->bitmap, s.bitmap}, std::pair{b->mask, s.mask},
                                       std::pair{b->alpha, s.alpha}, std::pair{b->chunky, s.chunky}}) {
        EXPECT_EQ(mine != nullptr, theirs != nullptr);
        EXPECT_TRUE(!mine || mine != theirs);
    }
    if (s.bitmap) {
        qmBrush object = {};
        object.bitmap = s.bitmap, object.width = t->width, object.height = t->height;
        EXPECT_EQ(BrushScripts::rgb_of(b), BrushScripts::rgb_of(&object));
    }
    for (const auto &[mine, theirs] : {std::pair{b->alpha, s.alpha}, std::pair{b->chunky, s.chunky}})
        if (mine) {
            EXPECT_EQ(BrushScripts::plane_bytes(mine), BrushScripts::plane_bytes(theirs));
        }
    if (s.mask) {
        qmBrush object = {};
        object.mask = s.mask, object.width = t->width, object.height = t->height;
        EXPECT_EQ(BrushScripts::mask_bits(b), BrushScripts::mask_bits(&object));
    }
    if (s.chunky) {
        ASSERT_NE(b->palette, nullptr);
        EXPECT_EQ(std::memcmp(b->palette, t->palette, 1024), 0);
    }
}

TEST_F(TextObjectBrush, BrushesCopyTheRenderedImages) {
    ASSERT_EQ(code("CreateTextObject", {"5", "\"Hi\""}), 0);
    qmTextObject *t = text_object(e.state(), 5);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->images.bitmap);
    ASSERT_EQ(code("ConvertToBrush", {std::to_string(OBJ_TEXTOBJECT), "5", "7"}), 0);
    expect_copy_of(t, brush(7));
    const qmh::Result h = command("GetBrushLink", {"nil", std::to_string(OBJ_TEXTOBJECT), "5"});
    ASSERT_TRUE(h.ok()) << h;
    qmBrush *linked = brush_list;
    while (linked && linked->header.id.handle != linked)
        linked = linked->next;
    expect_copy_of(t, linked);
    // at the size it is shown now; the brush stays when the object goes
    ASSERT_EQ(code("ScaleTextObject", {"5", "48", "24"}), 0);
    ASSERT_EQ(code("GetBrushLink", {"7", std::to_string(OBJ_TEXTOBJECT), "5"}), 0);
    EXPECT_EQ(brush(7)->width, 48);
    expect_copy_of(t, brush(7));
    ASSERT_EQ(code("FreeTextObject", {"5"}), 0);
    EXPECT_EQ(brush(7)->width, 48);
    EXPECT_EQ(code("ConvertToBrush", {std::to_string(OBJ_TEXTOBJECT), "5", "8"}), ERR_FINDTEXTOBJECT);
    EXPECT_EQ(brush(8), nullptr);
}

// A text object drawn in pens: the brush is a palette brush of its pens, palette and transparent pen.
TEST_F(TextObjectBrush, PaletteTextObjectsGivePaletteBrushes) {
    ASSERT_EQ(code("CreateTextObject", {"5", "\"Hi\""}), 0);
    qmTextObject *t = text_object(e.state(), 5);
    ASSERT_NE(t, nullptr);
    const int w = t->width, h = t->height;
    free_image_parts(&t->images.bitmap, &t->images.mask, &t->images.alpha, &t->images.chunky, nullptr);
    t->images.chunky = alloc_chunky(w, h, 1);
    ASSERT_NE(t->images.chunky, nullptr);
    uint8_t *base = nullptr;
    int bpr = 0;
    void *lock = lock_plane(t->images.chunky, &base, &bpr, 1);
    ASSERT_NE(lock, nullptr);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            base[y * bpr + x] = uint8_t((x + y) % 5);
    unlock_plane(lock);
    qmos_free(t->palette);
    t->palette = static_cast<uint32_t *>(qmos_alloc(1024, 1));
    for (int i = 0; i < 256; i++)
        t->palette[i] = 0xFF000000u | uint32_t(i * 0x030507);
    t->depth = 8, t->transparent_pen = 3;
    ASSERT_EQ(code("ConvertToBrush", {std::to_string(OBJ_TEXTOBJECT), "5", "7"}), 0);
    expect_copy_of(t, brush(7));
    EXPECT_EQ(brush(7)->transparent_colour, 3u);
}

} // namespace
