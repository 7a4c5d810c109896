/*
 * Checks how layer filters run and how their result is cached. The first group calls
 * apply_layer_filters on hand-made filter blocks, with recording functions put in layer_filter_ops
 * where the order matters and the installed filters where pixels or palette entries are compared.
 * The second group works on a real layer: fetching its image fills the filtered copy, later
 * fetches reuse it, and invalidating the image drops it. The filter table is global, so both
 * fixtures save it in SetUp and restore it in TearDown.
 */
#include <string>
#include <vector>

#include "display/composite.h"
#include "display/layer_state.h"
#include "gfx/kernels.h"
#include "layer_fixture.h"
#include "os/qmos.h"

namespace {

std::vector<int> ran;
int tint_runs = 0;

// Each Id makes a separate function, so the entries in ran show which slots were run and in what
// order. The pixels stay untouched.
template <int Id> void record(const qmFilterSlot *, qmBitmap *, qmBitmap *, qmBitmap *, int, int) { ran.push_back(Id); }

class FilterTest : public ::testing::Test {
protected:
    qmFilterEntry saved[FILTER_COUNT];
    void SetUp() override {
        std::memcpy(saved, layer_filter_ops, sizeof saved);
        ran.clear();
    }
    // Without this the recorders would stay in the table, and later tests would run them instead
    // of the real filters.
    void TearDown() override { std::memcpy(layer_filter_ops, saved, sizeof saved); }
};

// Higher priorities run first: 255 flips, then 200 inverts. Blur and tint tie at 5, so their slot
// order decides.
TEST_F(FilterTest, OrderIsPriorityThenSlot) {
    layer_filter_ops[FILTER_BLUR].op = record<FILTER_BLUR>;
    layer_filter_ops[FILTER_INVERT].op = record<FILTER_INVERT>;
    layer_filter_ops[FILTER_TINT].op = record<FILTER_TINT>;
    layer_filter_ops[FILTER_XFLIP].op = record<FILTER_XFLIP>;
    qmFilterBlock b = {};
    b.slot[FILTER_BLUR] = {{0, 0}, 1, 5, {}, {}};
    b.slot[FILTER_INVERT] = {{0, 0}, 1, 200, {}, {}};
    b.slot[FILTER_TINT] = {{0, 0}, 1, 5, {}, {}};
    b.slot[FILTER_XFLIP] = {{0, 0}, 1, 255, {}, {}};
    qmBitmap *bm = alloc_bitmap(2, 2, 0, nullptr);
    apply_layer_filters(&b, bm, nullptr, nullptr, nullptr, nullptr, 2, 2, 0);
    EXPECT_EQ(ran, (std::vector<int>{FILTER_XFLIP, FILTER_INVERT, FILTER_BLUR, FILTER_TINT}));
    ran.clear();
    // With the last argument set to 1, only the flip runs out of the same four enabled slots.
    apply_layer_filters(&b, bm, nullptr, nullptr, nullptr, nullptr, 2, 2, 1);
    EXPECT_EQ(ran, (std::vector<int>{FILTER_XFLIP}));
    free_bitmap(bm);
}

TEST_F(FilterTest, PaletteImageChangesThePaletteAndSkipsBlur) {
    layer_filter_ops[FILTER_BLUR].op = record<FILTER_BLUR>;
    qmFilterBlock b = {};
    b.slot[FILTER_BLUR].enabled = 1;
    b.slot[FILTER_INVERT].enabled = 1;
    uint32_t palette[256];
    // The low byte is 3 * i modulo 256, which differs for every i, so no two entries are alike.
    // The mask is needed because the product outgrows 24 bits near the end of the range.
    for (int i = 0; i < 256; i++) palette[i] = 0xFF000000u | uint32_t(i * 0x010203 & 0xFFFFFF);
    qmBitmap *pens = alloc_chunky(4, 4, 1);
    apply_layer_filters(&b, nullptr, nullptr, nullptr, pens, palette, 4, 4, 0);
    EXPECT_TRUE(ran.empty());
    // Steps of 51 sample six entries, including 0 and 255. Entry 51 starts as 0x336699 and must
    // become 0xCC9966, with its top byte still 0xFF.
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
    b.slot[FILTER_TINT] = {{0, 0}, 1, 0, {0x123456, 255}, {}};
    apply_layer_filters(&b, bm, nullptr, nullptr, nullptr, nullptr, 2, 1, 0);
    const uint32_t t = layerfx::px(bm, 0, 0);
    for (int sh : {0, 8, 16}) EXPECT_NEAR(int(t >> sh & 0xFF), int(0x123456u >> sh & 0xFF), 1) << sh;

    // grey levels: all three channels equal
    layerfx::set_px(bm, 0, 0, 0x80FF20);
    // An empty block again, or the tint would run along with the grayscale.
    b = {};
    b.slot[FILTER_GRAYSCALE].enabled = 1;
    apply_layer_filters(&b, bm, nullptr, nullptr, nullptr, nullptr, 2, 1, 0);
    // The source channels 0x80, 0xFF and 0x20 all differ, so a pixel left unchanged would fail the
    // checks below.
    const uint32_t g = layerfx::px(bm, 0, 0);
    EXPECT_EQ(g & 0xFF, (g >> 8) & 0xFF);
    EXPECT_EQ(g & 0xFF, (g >> 16) & 0xFF);
    free_bitmap(bm);
}

void counting_tint(const qmFilterSlot *, qmBitmap *, qmBitmap *, qmBitmap *, int, int) { tint_runs++; }

class LayerStateTest : public LayerTest {
protected:
    qmFilterEntry saved[FILTER_COUNT];
    void SetUp() override {
        LayerTest::SetUp();
        std::memcpy(saved, layer_filter_ops, sizeof saved);
        // Installed only after the table is saved, so the restore in TearDown also undoes anything
        // this call changes in it.
        layer_state_install();
        tint_runs = 0;
    }
    void TearDown() override {
        std::memcpy(layer_filter_ops, saved, sizeof saved);
        // composite_services outlives the test, so the hook is cleared rather than left set for
        // the next one.
        composite_services.build_filter_cache = nullptr;
        LayerTest::TearDown();
    }
};

TEST_F(LayerStateTest, TintedLayerRunsTheTintOnceOverManyRedraws) {
    layer_filter_ops[FILTER_TINT].op = counting_tint;
    qmLayer *l = add(10, 10, 20, 20);
    ASSERT_NE(l, nullptr);
    l->filters.slot[FILTER_TINT] = {{0, 0}, 1, 0, {0xFF0000, 128}, {}};
    // The slot is written directly, so the flag that goes with it has to be set by hand.
    l->has_filters = 1;
    for (int i = 0; i < 100; i++) {
        qmImageSet set;
        const uint32_t *pal;
        int depth, pen, w, h;
        ASSERT_EQ(layer_get_image(nullptr, l, l->shown_state, -1, LAYERIMAGE_FILTERED, &set, &pal, &depth, &pen, &w, &h),
                  0);
        EXPECT_EQ(set.bitmap, l->shown_state->filtered.bitmap);
    }
    // The first request builds the filtered copy and the other 99 get the same bitmap; a rebuild
    // on each redraw would count 100.
    EXPECT_EQ(tint_runs, 1);
}

TEST_F(LayerStateTest, InvalidateImageDropsCachesAndAddsDamage) {
    qmLayer *l = add(10, 20, 30, 15);
    ASSERT_NE(l, nullptr);
    l->filters.slot[FILTER_INVERT].enabled = 1;
    l->has_filters = 1;
    layer_build_filter_cache(nullptr, l, l->shown_state, 0);
    ASSERT_NE(l->shown_state->filtered.bitmap, nullptr);
    // the inverted copy of the layer's colour
    EXPECT_EQ(layerfx::px(l->shown_state->filtered.bitmap, 0, 0), ~0xAA0000u & 0xFFFFFF);
    // Emptied so that only damage from the invalidation can satisfy the search below.
    d->damage.count = 0;
    layer_invalidate_image(nullptr, l->shown_state, l, 1);
    EXPECT_EQ(l->shown_state->filtered.bitmap, nullptr);
    bool found = false;
    for (int i = 0; i < d->damage.count; i++) {
        const qmrect2 &r = d->damage.rects[i];
        // Any rectangle covering the layer will do, even a larger one. The inclusive far corner is
        // 10 + 30 - 1 = 39 and 20 + 15 - 1 = 34.
        found |= r.x1 <= 10 && r.y1 <= 20 && r.x2 >= 39 && r.y2 >= 34;
    }
    EXPECT_TRUE(found);
}

} // namespace
