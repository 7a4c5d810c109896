/*
 * Checks what layer_update_geometry does to a layer's shown state, to the damage list of its
 * display and to the images kept for the layer. Each test adds a layer through the fixture, passes
 * an old rectangle along with the new one and reads the results back. Damage is cleared before
 * each case, so a match can't come from an earlier one.
 */
#include "display/layer_content.h"
#include "layer_fixture.h"

namespace {

bool damaged(displayarrayinfo *d, int x, int y, int w, int h) {
    for (int i = 0; i < d->damage.count; i++) {
        const qmrect2 &r = d->damage.rects[i];
        // Corners are inclusive, hence the - 1, and a single rectangle has to cover the whole
        // area: 40 x 30 at 10, 10 needs one that reaches 49, 39. Two that cover it only together
        // don't count.
        if (r.x1 <= x && r.y1 <= y && r.x2 >= x + w - 1 && r.y2 >= y + h - 1) return true;
    }
    return false;
}

TEST_F(LayerTest, UpdateGeometryDamagesOldAndNewRectangles) {
    qmLayer *l = add(10, 10, 20, 20);
    ASSERT_NE(l, nullptr);
    struct Case {
        qmLayerRect old;
        int x, y, w, h;
        int hidden;
        bool want;
        int dx, dy, dw, dh; // the rectangle expected as damage
    } cases[] = {
        {{10, 10, 20, 20, 0}, 10, 10, 20, 20, 0, true, 10, 10, 20, 20}, // the same rectangle still counts
        {{10, 10, 20, 20, 0}, 40, 30, 10, 10, 0, true, 10, 10, 40, 30}, // the union
        {{0, 0, -1, 0, 0}, 5, 6, 7, 8, 0, true, 5, 6, 7, 8},             // unset old rectangle
        {{10, 10, 20, 20, 1}, 50, 50, 5, 5, 0, false, 50, 50, 5, 5},     // no damage
        {{10, 10, 20, 20, 0}, 60, 60, 5, 5, 1, false, 60, 60, 5, 5},     // hidden
    };
    for (const Case &c : cases) {
        d->damage.count = 0;
        l->hidden = c.hidden;
        l->shown_state->basis_width = c.w, l->shown_state->basis_height = c.h;
        qmLayerRect old = c.old;
        layer_update_geometry(nullptr, l, &old, c.x, c.y, c.w, c.h, nullptr, nullptr, nullptr, nullptr, nullptr, 24,
                              -1, 0);
        EXPECT_EQ(l->shown_state->x, c.x);
        EXPECT_EQ(l->shown_state->width, c.w);
        EXPECT_EQ(damaged(d, c.dx, c.dy, c.dw, c.dh), c.want) << c.x << "," << c.y;
        // damaged() is also false for partial damage, so these cases need an empty list as well.
        if (!c.want) {
            EXPECT_EQ(d->damage.count, 0);
        }
    }
    l->hidden = 0;
}

TEST_F(LayerTest, UpdateGeometryRemakesWorkImagesAndDropsTheFilteredCache) {
    qmLayer *l = add(0, 0, 10, 10);
    ASSERT_NE(l, nullptr);
    qmLayerState *s = l->shown_state;
    // The state starts with a bitmap and an alpha but no mask: the first two must come back at 30
    // x 20, and no mask may appear.
    s->transformed.bitmap = alloc_bitmap(10, 10, 0, nullptr);
    s->transformed.alpha = alloc_alpha(10, 10, 1, nullptr, 0);
    s->filtered.bitmap = alloc_bitmap(10, 10, 0, nullptr);
    qmLayerRect old = {0, 0, -1, 0, 1};
    layer_update_geometry(nullptr, l, &old, 0, 0, 30, 20, nullptr, nullptr, nullptr, nullptr, nullptr, 24, -1, 0);
    ASSERT_NE(s->transformed.bitmap, nullptr);
    EXPECT_EQ(s->transformed.bitmap->width, 30);
    ASSERT_NE(s->transformed.alpha, nullptr);
    EXPECT_EQ(s->transformed.alpha->height, 20);
    EXPECT_EQ(s->transformed.mask, nullptr);
    EXPECT_EQ(s->filtered.bitmap, nullptr);
}

} // namespace
