/*
 * Tests what is derived from a layer's source image: filter runs and their cache, the logical
 * state built from the layer's matrix, and the shown state at the display's scale, along with text
 * matrices and clip regions. The filter table and the service slots are global, so fixtures and
 * tests put them back after swapping in recorders or failing hooks. The layer tests make layers
 * with add(), change options or the display scale, run a build, reset or retransform call, and
 * compare logical_state with shown_state. The two are one pointer when no display scale applies
 * and separate when one does.
 */
#include <limits>
#include <string>
#include <vector>

#include "draw/clip_region.h"
#include "engine/errcodes.h"
#include "gfx/kernels.h"
#include "layer_fixture.h"
#include "layers/composite.h"
#include "layers/layer_content.h"
#include "layers/layer_state.h"
#include "os/qmos.h"

namespace {

// Filter ids in the order their recorders were called.
std::vector<int> ran;
int tint_runs = 0;

// A filter function is not told which filter it serves, so each Id gets a function of its own that
// logs it and leaves the pixels alone.
template <int Id> void record(const qmFilterSlot *, qmBitmap *, qmBitmap *, qmBitmap *, int, int) { ran.push_back(Id); }

class FilterTest : public ::testing::Test {
protected:
    // The whole table is saved because it is shared by all tests in the program.
    qmFilterEntry saved[FILTER_COUNT];
    void SetUp() override {
        std::memcpy(saved, layer_filter_ops, sizeof saved);
        ran.clear();
    }
    void TearDown() override { std::memcpy(layer_filter_ops, saved, sizeof saved); }
};

// Higher priorities run first: 255, then 200, then the two filters tied at 5, which go in slot
// order.
TEST_F(FilterTest, OrderIsPriorityThenSlot) {
    layer_filter_ops[FILTER_BLUR].op = record<FILTER_BLUR>;
    layer_filter_ops[FILTER_INVERT].op = record<FILTER_INVERT>;
    layer_filter_ops[FILTER_TINT].op = record<FILTER_TINT>;
    layer_filter_ops[FILTER_XFLIP].op = record<FILTER_XFLIP>;
    qmFilterBlock b = {};
    // After the first pair come the enabled flag and the priority.
    b.slot[FILTER_BLUR] = {{0, 0}, 1, 5, {}, {}};
    b.slot[FILTER_INVERT] = {{0, 0}, 1, 200, {}, {}};
    b.slot[FILTER_TINT] = {{0, 0}, 1, 5, {}, {}};
    b.slot[FILTER_XFLIP] = {{0, 0}, 1, 255, {}, {}};
    qmBitmap *bm = alloc_bitmap(2, 2, 0, nullptr);
    apply_layer_filters(&b, bm, nullptr, nullptr, nullptr, nullptr, 2, 2, 0);
    EXPECT_EQ(ran, (std::vector<int>{FILTER_XFLIP, FILTER_INVERT, FILTER_BLUR, FILTER_TINT}));
    ran.clear();
    // With the last argument set to 1 only the flip runs, the one filter here that moves pixels
    // instead of recolouring them.
    apply_layer_filters(&b, bm, nullptr, nullptr, nullptr, nullptr, 2, 2, 1);
    EXPECT_EQ(ran, (std::vector<int>{FILTER_XFLIP}));
    free_bitmap(bm);
}

// With pens as the image, a colour filter can work on the palette alone. Blur would have to mix
// neighbouring pixels, which pen numbers do not allow, so its recorder must stay silent.
TEST_F(FilterTest, PaletteImageChangesThePaletteAndSkipsBlur) {
    layer_filter_ops[FILTER_BLUR].op = record<FILTER_BLUR>;
    qmFilterBlock b = {};
    b.slot[FILTER_BLUR].enabled = 1;
    b.slot[FILTER_INVERT].enabled = 1;
    uint32_t palette[256];
    // Gives the entries distinct colours under a top byte of 0xFF. The mask matters for i = 255,
    // where the product is 0x010100FD and would spill into that byte.
    for (int i = 0; i < 256; i++) palette[i] = 0xFF000000u | uint32_t(i * 0x010203 & 0xFFFFFF);
    qmBitmap *pens = alloc_chunky(4, 4, 1);
    apply_layer_filters(&b, nullptr, nullptr, nullptr, pens, palette, 4, 4, 0);
    EXPECT_TRUE(ran.empty());
    // Steps through entries 0, 51 and on to 255. Entry 51 goes from 0x336699 to 0xCC9966, and the
    // top byte must stay 0xFF.
    for (int i = 0; i < 256; i += 51)
        EXPECT_EQ(palette[i], 0xFF000000u | (~uint32_t(i * 0x010203) & 0xFFFFFF)) << i;
    free_chunky(pens);
}

TEST_F(FilterTest, GrayscaleTintAndFlipOnPixels) {
    qmBitmap *bm = alloc_bitmap(2, 1, 0, nullptr);
    layerfx::set_px(bm, 0, 0, 0xFF0000);
    layerfx::set_px(bm, 1, 0, 0x0000FF);
    qmFilterBlock b = {};
    b.slot[FILTER_XFLIP].enabled = 1;
    apply_layer_filters(&b, bm, nullptr, nullptr, nullptr, nullptr, 2, 1, 0);
    EXPECT_EQ(layerfx::px(bm, 0, 0), 0x0000FFu);
    EXPECT_EQ(layerfx::px(bm, 1, 0), 0xFF0000u);

    // tint at the full level gives the tint colour (the blend rounds down by at most 1 per channel)
    b = {};
    // The two arguments are the tint colour and its level, here the full 255.
    b.slot[FILTER_TINT] = {{0, 0}, 1, 0, {0x123456, 255}, {}};
    apply_layer_filters(&b, bm, nullptr, nullptr, nullptr, nullptr, 2, 1, 0);
    const uint32_t t = layerfx::px(bm, 0, 0);
    // Compares channel by channel, since a tolerance on the whole number would accept a difference
    // in blue only.
    for (int sh : {0, 8, 16}) EXPECT_NEAR(int(t >> sh & 0xFF), int(0x123456u >> sh & 0xFF), 1) << sh;

    // grey levels: all three channels equal
    layerfx::set_px(bm, 0, 0, 0x80FF20);
    // Clears the tint so that only the grayscale filter runs.
    b = {};
    b.slot[FILTER_GRAYSCALE].enabled = 1;
    apply_layer_filters(&b, bm, nullptr, nullptr, nullptr, nullptr, 2, 1, 0);
    const uint32_t g = layerfx::px(bm, 0, 0);
    // Checks that the channels agree with each other, not which grey they arrive at.
    EXPECT_EQ(g & 0xFF, (g >> 8) & 0xFF);
    EXPECT_EQ(g & 0xFF, (g >> 16) & 0xFF);
    free_bitmap(bm);
}

// Counts the run and changes no pixels.
void counting_tint(const qmFilterSlot *, qmBitmap *, qmBitmap *, qmBitmap *, int, int) { tint_runs++; }

class LayerStateTest : public LayerTest {
protected:
    qmFilterEntry saved[FILTER_COUNT];
    void SetUp() override {
        LayerTest::SetUp();
        // Saved before layer_state_install, so that TearDown also undoes anything the install puts
        // into the table.
        std::memcpy(saved, layer_filter_ops, sizeof saved);
        layer_state_install();
        tint_runs = 0;
    }
    void TearDown() override {
        std::memcpy(layer_filter_ops, saved, sizeof saved);
        // Cleared while the layers still exist, so the base teardown frees them without this hook.
        composite_services.build_filter_cache = nullptr;
        LayerTest::TearDown();
    }
};

// The first request fills the filtered cache and the other 99 must be served from it.
TEST_F(LayerStateTest, TintedLayerRunsTheTintOnceOverManyRedraws) {
    layer_filter_ops[FILTER_TINT].op = counting_tint;
    qmLayer *l = add(10, 10, 20, 20);
    ASSERT_NE(l, nullptr);
    l->filters.slot[FILTER_TINT] = {{0, 0}, 1, 0, {0xFF0000, 128}, {}};
    // Set by hand because the slot was written directly.
    l->has_filters = 1;
    for (int i = 0; i < 100; i++) {
        qmImageSet set;
        const uint32_t *pal;
        int depth, pen, w, h;
        ASSERT_EQ(layer_get_image(nullptr, l, l->shown_state, -1, LAYERIMAGE_FILTERED, &set, &pal, &depth, &pen, &w, &h),
                  0);
        // The caller gets the cached bitmap itself, not a copy, so it must not free it.
        EXPECT_EQ(set.bitmap, l->shown_state->filtered.bitmap);
    }
    EXPECT_EQ(tint_runs, 1);
}

// Builds the cache explicitly, then checks that invalidating both frees it and marks the layer's
// area for redrawing.
TEST_F(LayerStateTest, InvalidateImageDropsCachesAndAddsDamage) {
    qmLayer *l = add(10, 20, 30, 15);
    ASSERT_NE(l, nullptr);
    l->filters.slot[FILTER_INVERT].enabled = 1;
    l->has_filters = 1;
    layer_build_filter_cache(nullptr, l, l->shown_state, 0);
    ASSERT_NE(l->shown_state->filtered.bitmap, nullptr);
    // the inverted copy of the layer's colour
    EXPECT_EQ(layerfx::px(l->shown_state->filtered.bitmap, 0, 0), ~0xAA0000u & 0xFFFFFF);
    // Drops the damage recorded so far, so that a match below can come only from the invalidation.
    d->damage.count = 0;
    layer_invalidate_image(nullptr, l->shown_state, l, 1);
    EXPECT_EQ(l->shown_state->filtered.bitmap, nullptr);
    bool found = false;
    for (int i = 0; i < d->damage.count; i++) {
        const qmrect2 &r = d->damage.rects[i];
        // The layer's inclusive far corner: 10 + 30 - 1 = 39 and 20 + 15 - 1 = 34.
        found |= r.x1 <= 10 && r.y1 <= 20 && r.x2 >= 39 && r.y2 >= 34;
    }
    EXPECT_TRUE(found);
}

// Allocates before it fails, so the build has a half-made state to clean up, and returns a code
// that the build must pass on.
int failing_render(qmVmState *, qmLayer *, qmLayerState *t, const qmDrawOptions *, int) {
    t->transformed.bitmap = alloc_bitmap(4, 4, 0, nullptr); // made, then dropped with the clone
    return 1522;
}

// A successful build replaces the layer's states. A failed one must leave the earlier ones in
// place and usable, since the layer goes on showing them.
TEST_F(LayerStateTest, BuildStateTransformsAndKeepsPreviousStatesOnFailure) {
    qmLayer *l = add(10, 10, 10, 10, 0x00AA00);
    ASSERT_NE(l, nullptr);
    qmLayerState *before = l->logical_state;
    // Doubles both axes, so the 10 x 10 source gives a 20 x 20 state.
    l->options.matrix[0] = l->options.matrix[3] = 2;
    ASSERT_EQ(layer_build_state(nullptr, l, nullptr, BUILD_NO_DAMAGE), 0);
    qmLayerState *s = l->logical_state;
    ASSERT_NE(s, before);
    EXPECT_EQ(l->shown_state, s);
    EXPECT_EQ(s->width, 20);
    EXPECT_EQ(s->height, 20);
    ASSERT_NE(s->transformed.bitmap, nullptr);
    EXPECT_EQ(layerfx::px(s->transformed.bitmap, 19, 19), 0x00AA00u);

    // The first three matrices cannot be used: all zero, a determinant of 1 * 4 - 2 * 2 = 0, and a
    // value that is not a number. The fourth is a valid scale by 3, so its error comes from the
    // render hook.
    struct Case {
        double m[4];
        bool hook;
        int want;
    } cases[] = {
        {{0, 0, 0, 0}, false, 1055},
        {{1, 2, 2, 4}, false, 1055},
        {{2, 0, 0, std::numeric_limits<double>::quiet_NaN()}, false, 1055},
        {{3, 0, 0, 3}, true, 1522},
    };
    for (const Case &c : cases) {
        std::memcpy(l->options.matrix, c.m, sizeof c.m);
        layer_render_content_slot = c.hook ? failing_render : nullptr;
        EXPECT_EQ(layer_build_state(nullptr, l, nullptr, 0), c.want);
        // The pointers must be the very states of the successful build, not equal copies.
        EXPECT_EQ(l->logical_state, s);
        EXPECT_EQ(l->shown_state, s);
        EXPECT_EQ(s->width, 20);
    }
    // The hook is global and would fail builds in later tests.
    layer_render_content_slot = nullptr;
}

TEST_F(LayerStateTest, ResetDisplayScaleFallsBackToLogicalStates) {
    qmLayer *l = add(10, 10, 8, 6);
    ASSERT_NE(l, nullptr);
    // a display-scaled shown state of its own with a transformed bitmap and mask
    auto *shown = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    shown->width = 16, shown->height = 12;
    shown->transformed.bitmap = alloc_bitmap(16, 12, 0, nullptr);
    shown->transformed.mask = alloc_mask(shown->transformed.bitmap, 16, 12, 1, nullptr, 0);
    // From here the layer has a shown state apart from its logical one, as on a scaled display.
    l->shown_state = shown;
    qmBitmap *scaled_bg = alloc_bitmap(200, 200, 0, nullptr);
    // The picture's background gets the same treatment: a scaled bitmap of its own that the reset
    // has to replace with the logical one.
    pic.shown.bitmap = scaled_bg;
    pic.shown_width = pic.shown_height = 200;
    ASSERT_EQ(layers_reset_display_scale(nullptr, d, &pic, nullptr), 0);
    EXPECT_EQ(l->shown_state, l->logical_state);
    EXPECT_EQ(pic.shown.bitmap, pic.logical.bitmap);
    EXPECT_EQ(pic.shown_width, pic.logical_width);
    // The logical state gains work images of the same kinds the shown state had, a bitmap and a
    // mask but no alpha, at its own width of 8 instead of 16.
    const qmImageSet &t = l->logical_state->transformed;
    ASSERT_NE(t.bitmap, nullptr);
    EXPECT_NE(t.mask, nullptr);
    EXPECT_EQ(t.alpha, nullptr);
    EXPECT_EQ(t.bitmap->width, l->logical_state->width);
}

// Follows one layer through both passes: its own matrix doubles it into the logical state, and the
// display's scale doubles that again into the shown state.
TEST_F(LayerStateTest, LogicalAndDisplayPassesOnADisplayScaledByTwo) {
    d->layer_scale = 1;
    d->scaled_width = d->scaled_height = 200;
    d->scale_x = d->scale_y = 2;
    // Without smoothing, scaled pixels keep exact source colours, so the edge between red and blue
    // can be compared exactly.
    d->smooth_scale = 0;
    // 10 x 10 at 10, 10: columns 0..4 red, 5..9 blue
    qmLayer *l = add(10, 10, 10, 10, 0xFF0000);
    ASSERT_NE(l, nullptr);
    fill_bitmap_rect(l->source_state->images.bitmap, 5, 0, 5, 10, 0x0000FF);
    l->options.matrix[0] = l->options.matrix[3] = 2;
    d->damage.count = 0;
    ASSERT_EQ(layer_build_state(nullptr, l, nullptr, 0), 0);

    // the logical state: scaled by the layer's own matrix
    const qmLayerState *lg = l->logical_state;
    // A matrix that changes the size needs a state apart from the source.
    ASSERT_NE(lg, l->source_state);
    EXPECT_EQ(lg->x, 10);
    EXPECT_EQ(lg->width, 20);
    // the shown state: the logical one at the display's scale, placed at the given position times 2
    const qmLayerState *sh = l->shown_state;
    ASSERT_NE(sh, lg);
    // The given position 10 is multiplied only by the display's scale, while the size takes both
    // factors: 10 * 2 * 2 = 40.
    EXPECT_EQ(sh->x, 20);
    EXPECT_EQ(sh->y, 20);
    EXPECT_EQ(sh->width, 40);
    EXPECT_EQ(sh->height, 40);
    ASSERT_NE(sh->transformed.bitmap, nullptr);
    // each source column covers 2 x 2 = 4 shown columns
    for (int x = 0; x < 40; x++)
        EXPECT_EQ(layerfx::px(sh->transformed.bitmap, x, 17), x / 4 < 5 ? 0xFF0000u : 0x0000FFu) << x;
    // the display pass recorded the shown rectangle as damage
    bool found = false;
    for (int i = 0; i < d->damage.count; i++) {
        const qmrect2 &r = d->damage.rects[i];
        // The shown rectangle ends at 20 + 40 - 1 = 59 on both axes.
        found |= r.x1 <= 20 && r.y1 <= 20 && r.x2 >= 59 && r.y2 >= 59;
    }
    EXPECT_TRUE(found);

    // the scale goes back to 1: the shown state falls back to the logical one
    ASSERT_EQ(layers_reset_display_scale(nullptr, d, &pic, nullptr), 0);
    EXPECT_EQ(l->shown_state, l->logical_state);
    // Returns the display to its unscaled settings before the fixture tears it down.
    d->layer_scale = d->scaled_width = d->scaled_height = 0;
    d->scale_x = d->scale_y = 1;
}

// Three layers are processed in list order with the middle one failing, so the result tells apart
// done, failed and never reached.
TEST_F(LayerStateTest, RetransformAllStopsAtTheFirstError) {
    qmLayer *a = add(10, 10, 10, 10), *b = add(30, 30, 5, 5), *c = add(50, 50, 5, 5);
    ASSERT_TRUE(a && b && c);
    b->options.matrix[0] = b->options.matrix[3] = 0; // cannot be drawn
    d->layer_scale = 1;
    d->scaled_width = d->scaled_height = 300;
    d->scale_x = d->scale_y = 3;
    // The count must still be 0 after the call, so damage from adding the layers is cleared first.
    d->damage.count = 0;
    current_display = nullptr; // the call makes the display current itself
    EXPECT_EQ(layers_retransform_all(nullptr, d, &pic), ERR_WRONGUSAGE);
    current_display = d;
    ASSERT_NE(a->shown_state, a->logical_state);
    // At a scale of 3 the first layer moves from 10 to 30 and grows from 10 to 30 pixels; it keeps
    // that although the call as a whole fails.
    EXPECT_EQ(a->shown_state->x, 30);
    EXPECT_EQ(a->shown_state->width, 30);
    EXPECT_EQ(b->shown_state, b->logical_state); // kept
    EXPECT_EQ(c->shown_state, c->logical_state); // not reached
    EXPECT_EQ(d->damage.count, 0);
    d->layer_scale = d->scaled_width = d->scaled_height = 0;
    d->scale_x = d->scale_y = 1;
}

// A matrix splits only when it is a scale followed by a turn of whole degrees. 271 checks an angle
// past three quarter turns, and 30.5 has to be refused.
TEST(TextTransform, MatricesSplitIntoScaleAndWholeDegrees) {
    struct Case {
        double scale_x, scale_y, angle;
        bool found;
    } cases[] = {
        {2, 2, 30, true}, {1, 1, 30, true}, {2, 3, 90, true}, {0.5, 0.5, 271, true}, {1.5, 1.5, 30.5, false},
    };
    for (const Case &c : cases) {
        double m[4];
        make_transform(m, 0, 0, 10, 10, c.scale_x, c.scale_y, c.angle);
        double a = 0, dd = 0;
        int angle = -1;
        ASSERT_EQ(layer_text_scale_rotation(m, &a, &dd, &angle), c.found) << c.angle;
        // After a refusal the outputs carry no meaning, so they are not compared.
        if (!c.found) continue;
        EXPECT_NEAR(a, c.scale_x, 0.0001) << c.angle;
        EXPECT_NEAR(dd, c.scale_y, 0.0001) << c.angle;
        EXPECT_EQ(angle, int(c.angle));
    }
    // The two axes 1, 0 and 0.5, 1 are not at right angles, their product being 0.5, so no scale
    // and angle can describe this matrix.
    const double shear[4] = {1, 0, 0.5, 1};
    double a, dd;
    int angle;
    EXPECT_FALSE(layer_text_scale_rotation(shear, &a, &dd, &angle));
}

// A global, because the render slot's lambda captures nothing and has no other way to hand the
// options back to the test.
qmDrawOptions seen_by_renderer;

// Checks which options reach the text renderer. At scale 2 it is given both the scale and the 30
// degrees, but at scale 1 it is told an angle of 0 although the matrix still turns by 30.
TEST_F(LayerStateTest, TextUnderScaleAndTurnIsRenderedAtThatSizeAndAngle) {
    layer_content_services = {};
    layer_content_services.render = [](qmVmState *, qmLayer *, qmLayerState *t, int x, int y,
                                       const qmDrawOptions *o, qmLayerRect *, int) {
        seen_by_renderer = *o;
        // The smallest state a build can go on with; only the options matter here.
        t->x = x, t->y = y, t->width = t->height = 1;
        return 0;
    };
    qmLayer *l = add(10, 10, 20, 8, 0x112233, nullptr, 0, OBJ_TEXTOUT);
    ASSERT_NE(l, nullptr);
    struct Case {
        double scale, angle;
        double want_scale, want_angle;
    } cases[] = {{2, 30, 2, 30}, {1, 30, 1, 0}};
    for (const Case &c : cases) {
        make_transform(l->options.matrix, 0, 0, 20, 8, c.scale, c.scale, c.angle);
        // Resets the separate options, so the values the renderer sees must have been worked out
        // from the matrix.
        l->options.scalex = l->options.scaley = 1, l->options.rotate = 0;
        ASSERT_EQ(layer_build_state(nullptr, l, nullptr, BUILD_NO_DAMAGE), 0);
        EXPECT_NEAR(seen_by_renderer.scalex, c.want_scale, 0.0001) << c.scale;
        EXPECT_NEAR(seen_by_renderer.scaley, c.want_scale, 0.0001) << c.scale;
        EXPECT_EQ(seen_by_renderer.rotate, c.want_angle) << c.scale;
    }
    layer_content_services = {};
}

// Bit 1 stands for the shadow cache, 2 for the border cache and 4 for the filtered images. A bit
// takes effect only if the layer has that feature switched on, and 7 drops all three.
TEST_F(LayerStateTest, DropCachesByBits) {
    struct Case {
        int bits, shadow, border, geometric;
        bool shadow_left, border_left, filtered_left;
    } cases[] = {
        {1, 1, 1, 1, false, true, true},
        {1, 0, 1, 1, true, true, true}, // the shadow is off: its cache stays
        {2, 1, 1, 1, true, false, true},
        {4, 1, 1, 1, true, true, false},
        {4, 1, 1, 0, true, true, true}, // no geometric filter
        {7, 1, 1, 1, false, false, false},
    };
    qmLayer *l = add(0, 0, 4, 4);
    ASSERT_NE(l, nullptr);
    // a separate shown state: each distinct state is handled
    auto *shown = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    // Makes the shown state distinct from the source state, so both have to be visited.
    l->shown_state = shown;
    for (const Case &c : cases) {
        l->shadow.on = c.shadow, l->border.on = c.border, l->geometric_filters = c.geometric;
        for (qmLayerState *s : {l->source_state, shown}) {
            // Refills only what the previous case dropped, so each case starts with all three
            // caches in both states without leaking the survivors.
            if (!s->shadow_alpha) s->shadow_alpha = alloc_alpha(4, 4, 1, nullptr, 0);
            if (!s->border_alpha) s->border_alpha = alloc_alpha(4, 4, 1, nullptr, 0);
            if (!s->filtered.bitmap) s->filtered.bitmap = alloc_bitmap(4, 4, 0, nullptr);
        }
        layer_drop_caches(l, c.bits);
        for (qmLayerState *s : {l->source_state, shown}) {
            EXPECT_EQ(s->shadow_alpha != nullptr, c.shadow_left) << c.bits;
            EXPECT_EQ(s->border_alpha != nullptr, c.border_left) << c.bits;
            EXPECT_EQ(s->filtered.bitmap != nullptr, c.filtered_left) << c.bits;
        }
    }
}

qmDrawOptions with_matrix(double a, double b, double c, double dd) {
    qmDrawOptions o = {};
    o.matrix[0] = a, o.matrix[1] = b, o.matrix[2] = c, o.matrix[3] = dd;
    return o;
}

// A pure scale keeps a rectangle a rectangle, so the region needs no mask; a turn gives it one. In
// the first case 10, 6 and 20 x 8 under factors 2 and 3 become 20, 18 and 40 x 24.
TEST(ClipTransform, PlainRegionsUnderScalesAndRotations) {
    qmClipRegion src = {};
    src.x = 10, src.y = 6, src.width = 20, src.height = 8;
    struct Case {
        double m[4];
        int x, y, w, h;
        // When true, x and y in the table are unused and the position is taken from
        // transformed_bounds.
        bool shaped;
    } cases[] = {
        {{2, 0, 0, 3}, 20, 18, 40, 24, false},
        {{0.5, 0, 0, 0.5}, 5, 3, 10, 4, false},
        // a quarter turn about the top-left corner: 8 x 20, placed at the rotated bounding box
        {{0, 1, -1, 0}, 0, 0, 8, 20, true},
    };
    for (const Case &c : cases) {
        qmDrawOptions o = with_matrix(c.m[0], c.m[1], c.m[2], c.m[3]);
        qmClipRegion *r = transform_clip_region(&src, 0, 0, &o, o.matrix, 0, 0);
        ASSERT_NE(r, nullptr);
        // Marks the region as one the caller must release with free_temporary_clip_region.
        EXPECT_TRUE(r->temporary);
        EXPECT_EQ(r->width, c.w);
        EXPECT_EQ(r->height, c.h);
        if (!c.shaped) {
            EXPECT_EQ(r->x, c.x);
            EXPECT_EQ(r->y, c.y);
            EXPECT_EQ(r->shape, nullptr);
        } else {
            int bx, by;
            // Uses the same matrix and origin as the region, so both must land on the same box.
            transformed_bounds(10, 6, 20, 8, 0, 0, o.matrix, &bx, &by, nullptr, nullptr);
            EXPECT_EQ(r->x, bx);
            EXPECT_EQ(r->y, by);
            ASSERT_NE(r->shape, nullptr);
            // the turned rectangle fills its whole box
            for (int y = 0; y < c.h; y++)
                for (int x = 0; x < c.w; x++) ASSERT_TRUE(layerfx::mask_bit(r->shape, x, y)) << x << "," << y;
        }
        free_temporary_clip_region(nullptr, r);
    }
}

TEST(ClipTransform, MaskedRegionScalesItsShape) {
    qmClipRegion src = {};
    src.x = 4, src.y = 4, src.width = 8, src.height = 2;
    src.shape = alloc_mask(nullptr, 8, 2, 1, nullptr, 0);
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(src.shape, &base, &bpr, 1);
    // The leftmost pixel is the highest bit, so 0xF0 sets columns 0 to 3 of the 8; row 1 is left
    // empty.
    base[0] = 0xF0; // left half of row 0
    unlock_plane(t);
    qmDrawOptions o = with_matrix(2, 0, 0, 2);
    qmClipRegion *r = transform_clip_region(&src, 0, 0, &o, o.matrix, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->x, 4); // scaled about the anchor at the region's corner
    EXPECT_EQ(r->width, 16);
    EXPECT_EQ(r->height, 4);
    ASSERT_NE(r->shape, nullptr);
    // Doubling turns row 0 into rows 0 and 1, and columns 0 to 3 into columns 0 to 7.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 16; x++)
            EXPECT_EQ(layerfx::mask_bit(r->shape, x, y), y < 2 && x < 8) << x << "," << y;
    free_temporary_clip_region(nullptr, r);
    // The source mask still belongs to the test; freeing the result does not release it.
    free_mask(src.shape);

    // An all-zero matrix would collapse the region to nothing, so no region is returned.
    qmDrawOptions singular = with_matrix(0, 0, 0, 0);
    EXPECT_EQ(transform_clip_region(&src, 0, 0, &singular, singular.matrix, 0, 0), nullptr);
}

// A finite matrix far past any picture: the turned region is refused, the scaled one is held at an
// int's range (the ci build traps a conversion out of range).
TEST(ClipTransform, HugeMatrixStaysInRange) {
    qmClipRegion src = {};
    src.x = 10, src.y = 6, src.width = 20, src.height = 8;
    // A side of 20 times 1e12 lies far beyond the range of an int, so no mask of that size can be
    // made.
    qmDrawOptions turned = with_matrix(1e12, 1e12, -1e12, 1e12);
    EXPECT_EQ(transform_clip_region(&src, 0, 0, &turned, turned.matrix, 0, 0), nullptr);
    qmDrawOptions scaled = with_matrix(1e12, 0, 0, -1e12);
    // Either result is accepted here, a region or null; the point is that the call returns without
    // an out-of-range conversion.
    qmClipRegion *r = transform_clip_region(&src, 0, 0, &scaled, scaled.matrix, 1, 0);
    if (r) free_temporary_clip_region(nullptr, r);
}

} // namespace
