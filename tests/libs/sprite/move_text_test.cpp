// MoveTextObject in process on the in-memory back end: with layers off the object is drawn over a saved
// copy of the picture, so where it left the background comes back and it stands at its end point (its
// drawing offset added); with layers on the layer that shows it ends where DisplayTextObject would put
// it at the end point.
#include <gtest/gtest.h>

#include "libs/moveobject/moveobject_commands.h"
#include "libs/text/text_lib_fixture.h"

namespace {

int movetext_alpha(qmBitmap *alpha, int x, int y) {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(alpha, &base, &bpr, 0);
    const int a = t ? base[int64_t(y) * bpr + x] : 255;
    if (t) unlock_plane(t);
    return a;
}

class MoveTextObjectTest : public TextLibTest {
  protected:
    void SetUp() override {
        TextLibTest::SetUp();
        ASSERT_EQ(open_moveobject_library(e.state()), 0);
    }
    qmTextObject *text_object(int id) {
        qmTextObject *t = nullptr;
        const qmidinfo i = {id, nullptr};
        find_text_object(e.state(), &i, 0, &t);
        return t;
    }
};

TEST_F(MoveTextObjectTest, LayersOffLeavesTheBackgroundAndDrawsTheObjectAtTheEnd) {
    ASSERT_TRUE(command("CreateTextObject", {"5", "\"Hi\""}).ok());
    qmTextObject *t = text_object(5);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->images.bitmap);
    const qmh::Result r = command("MoveTextObject", {"5", "0", "0", "40", "20", "10"});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(t->locked, 0);
    const int ex = 40 + t->origin_x, ey = 20 + t->origin_y;
    int covered = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) {
            const uint32_t got = layerfx::px(d->back_bitmap, x, y) & 0xFFFFFF;
            const int ix = x - ex, iy = y - ey;
            const bool inside = ix >= 0 && iy >= 0 && ix < t->width && iy < t->height;
            bool clear = !inside;
            if (inside && t->images.mask) clear = !layerfx::mask_bit(t->images.mask, ix, iy);
            if (inside && !clear && t->images.alpha) clear = movetext_alpha(t->images.alpha, ix, iy) == 0;
            if (clear) {
                ASSERT_EQ(got, layerfx::BG) << x << "," << y;
            } else if (!t->images.alpha || movetext_alpha(t->images.alpha, ix, iy) == 255) {
                ASSERT_EQ(got, layerfx::px(t->images.bitmap, ix, iy) & 0xFFFFFF) << x << "," << y;
                covered++;
            }
        }
    EXPECT_GT(covered, 0);
}

TEST_F(MoveTextObjectTest, LayersOnMovesTheLayerThatShowsIt) {
    d->layers_on = 1;
    ASSERT_TRUE(command("CreateTextObject", {"5", "\"Hi\""}).ok());
    ASSERT_TRUE(command("CreateTextObject", {"6", "\"Hi\""}).ok());
    ASSERT_TRUE(command("DisplayTextObject", {"5", "10", "10"}).ok());
    ASSERT_TRUE(command("DisplayTextObject", {"6", "50", "30"}).ok());
    ASSERT_EQ(layer_count(&pic), 2);
    const qmh::Result r = command("MoveTextObject", {"5", "10", "10", "50", "30", "10"});
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(layer_count(&pic), 2);
    const qmLayerState *moved = layer_by_pos(&pic, 1)->shown_state,
                       *there = layer_by_pos(&pic, 2)->shown_state;
    EXPECT_EQ(moved->x, there->x);
    EXPECT_EQ(moved->y, there->y);
    // with no layer showing it, the move makes one that stays at the end
    ASSERT_TRUE(command("CreateTextObject", {"7", "\"Hi\""}).ok());
    ASSERT_TRUE(command("MoveTextObject", {"7", "0", "0", "50", "30", "10"}).ok());
    ASSERT_EQ(layer_count(&pic), 3);
    EXPECT_EQ(layer_by_pos(&pic, 3)->shown_state->x, there->x);
    EXPECT_EQ(layer_by_pos(&pic, 3)->shown_state->y, there->y);
}

} // namespace
