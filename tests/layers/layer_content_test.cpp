/*
 * Tests how a layer's content changes: geometry updates and the damage they leave, conversion of
 * box, palette and brush layers into brushes of their own, and video frames that replace a layer.
 * The conversion code reaches brushes through the function table layer_content_services, which
 * ContentTest fills with fakes that keep brushes in the global store and count what was made and
 * copied. A typical test creates layers, converts them, and then compares the layer, the returned
 * images and those counts. The store is reset before each test and emptied only after the layers
 * are gone, since they show brushes that live in it.
 */
#include <map>
#include <string>

#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "layer_fixture.h"
#include "layers/composite.h"
#include "layers/layer_content.h"
#include "layers/render_object.h"
#include "os/qmos.h"

namespace {

// Damage corners are inclusive, hence the - 1: a 20 x 20 area at 10, 10 needs a rectangle that
// reaches 29, 29. One rectangle has to cover the whole area; several that cover it only together
// give false.
bool damaged(displayarrayinfo *d, int x, int y, int w, int h) {
    for (int i = 0; i < d->damage.count; i++) {
        const qmrect2 &r = d->damage.rects[i];
        if (r.x1 <= x && r.y1 <= y && r.x2 >= x + w - 1 && r.y2 >= y + h - 1) return true;
    }
    return false;
}

TEST_F(LayerTest, UpdateGeometryDamagesOldAndNewRectangles) {
    qmLayer *l = add(10, 10, 20, 20);
    ASSERT_NE(l, nullptr);
    struct Case {
        // A width of -1 means there is no old rectangle, and a fifth value of 1 suppresses damage
        // even though the layer itself is visible.
        qmLayerRect old;
        int x, y, w, h;
        // Goes to the layer's own flag, independent of the fifth value in old.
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
        // Each case must see only its own damage, without what add() or the case before it
        // recorded.
        d->damage.count = 0;
        l->hidden = c.hidden;
        l->shown_state->basis_width = c.w, l->shown_state->basis_height = c.h;
        // A local copy goes to the call, so nothing done to the old rectangle can reach the case
        // table.
        qmLayerRect old = c.old;
        layer_update_geometry(nullptr, l, &old, c.x, c.y, c.w, c.h, nullptr, nullptr, nullptr, nullptr, nullptr, 24,
                              -1, 0);
        EXPECT_EQ(l->shown_state->x, c.x);
        EXPECT_EQ(l->shown_state->width, c.w);
        // In the union case the old area ends at 29, 29 and the new one at 49, 39, so the damage
        // runs from 10, 10 to 49, 39, which is 40 x 30.
        EXPECT_EQ(damaged(d, c.dx, c.dy, c.dw, c.dh), c.want) << c.x << "," << c.y;
        // damaged() is also false for a rectangle that covers the area only in part, so the cases
        // without damage need the count checked as well.
        if (!c.want) {
            EXPECT_EQ(d->damage.count, 0);
        }
    }
    // The last case leaves the layer hidden.
    l->hidden = 0;
}

// Plants 10 x 10 work images in the state and then sets a 30 x 20 geometry. The planes that
// existed come back at the new size, the mask stays absent because there was none, and the
// filtered copy goes because it was made for the old image.
TEST_F(LayerTest, UpdateGeometryRemakesWorkImagesAndDropsTheFilteredCache) {
    qmLayer *l = add(0, 0, 10, 10);
    ASSERT_NE(l, nullptr);
    qmLayerState *s = l->shown_state;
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

namespace {

// A stand-in brush store: brushes by id number, with the layer-owned word and counts of what the
// conversion asked for.
struct FakeBrush {
    // The store owns these images; TearDown frees them once for each brush.
    qmImageSet set;
    int width, height;
    // Set to 1 for a brush made from a layer's images or passed through make_private, and 0 for a
    // fresh private copy.
    int layer_owned;
};
struct Store {
    std::map<int, FakeBrush> brushes;
    // Starts well above the id 7 that a test plants by hand, so new brushes cannot overwrite it.
    int next = 100;
    int made = 0, copies = 0;
    // When nonzero, brush_from_images fails before it takes anything.
    int fail_make = 0;
} store;

// Takes the images over by copying the pointers in the set. It does not clear the caller's set, so
// the null bitmap the box test expects afterwards has to come from the conversion itself.
int brush_from_images(qmVmState *, qmImageSet *images, int w, int h, qmidinfo *out) {
    if (store.fail_make) return ERR_MEM;
    store.made++;
    const int id = store.next++;
    store.brushes[id] = {*images, w, h, 1};
    *out = {id, nullptr};
    return 0;
}
// An id the store does not hold reads as not layer-owned.
int layer_owned(qmVmState *, int, const qmidinfo *id) {
    auto it = store.brushes.find(id->id);
    return it != store.brushes.end() && it->second.layer_owned;
}
// Duplicates the bitmap and mask under a new id and leaves the original brush untouched. Alpha and
// chunky planes are not copied, so only brushes made of a bitmap and an optional mask survive this
// intact.
int private_copy(qmVmState *, int, const qmidinfo *id, qmidinfo *out) {
    auto it = store.brushes.find(id->id);
    if (it == store.brushes.end()) return ERR_WRONGUSAGE;
    store.copies++;
    FakeBrush copy = it->second;
    uint32_t *pal = nullptr;
    // The struct copy still points at the original's images. Without this reset, a plane that is
    // not copied would belong to two brushes and be freed twice in TearDown.
    copy.set = {};
    copy_image_set(it->second.set.bitmap, it->second.set.mask, nullptr, nullptr, nullptr, 0, 0, copy.width, copy.height,
                   0, 0, nullptr, nullptr, &copy.set.bitmap, &copy.set.mask, nullptr, nullptr, &pal);
    // The fake brushes keep no palette, so whatever the copy returned for one is released here.
    qmos_free(pal);
    copy.layer_owned = 0;
    const int nid = store.next++;
    store.brushes[nid] = copy;
    *out = {nid, nullptr};
    return 0;
}
// Marks the brush as layer-owned and lends out its images. The pointers in out still belong to the
// store, so a test must not free them. The lookup with at() throws for an unknown id.
int make_private(qmVmState *, int, const qmidinfo *id, int, qmLayerImages *out) {
    FakeBrush &b = store.brushes.at(id->id);
    b.layer_owned = 1;
    out->set = b.set;
    out->width = b.width, out->height = b.height;
    out->transparent_pen = -1;
    return 0;
}

class ContentTest : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        // The table is cleared first so that slots without a fake stay null.
        layer_content_services = {};
        layer_content_services.brush_from_images = brush_from_images;
        layer_content_services.layer_owned = layer_owned;
        layer_content_services.private_copy = private_copy;
        layer_content_services.make_private = make_private;
        // Puts the counts back to zero and the ids back to 100, which the tests' exact counts rely
        // on.
        store = Store{};
    }
    void TearDown() override {
        LayerTest::TearDown(); // the layers go before the brushes they show
        // Freeing brush by brush is correct because no two entries share an image.
        for (auto &[id, b] : store.brushes)
            free_image_parts(&b.set.bitmap, &b.set.mask, &b.set.alpha, &b.set.chunky, nullptr);
        store.brushes.clear();
        layer_content_services = {};
    }
    // Creates a 10 x 10 layer that shows a stored brush by id and has no images of its own, unlike
    // add(), so a conversion has to fetch the pixels through the store.
    qmLayer *brush_layer(int id, int x) {
        auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
        s->given_x = x, s->basis_width = 10, s->basis_height = 10;
        qmLayer *out = nullptr;
        const qmidinfo brush = {id, nullptr};
        // ASSERT_EQ needs a function that returns void, so this only records a failure; the
        // callers check the returned layer for null.
        EXPECT_EQ(create_layer(nullptr, OBJ_BRUSH, &brush, x, 0, 10, 10, nullptr, nullptr, nullptr, nullptr, s, 0, 0,
                               24, -1, &out),
                  0);
        return out;
    }
};

// The first conversion turns the box's image into a brush. The second finds a layer-owned brush
// that no other layer shows and hands it out again, so neither count moves.
TEST_F(ContentTest, BoxLayerConvertedTwiceCopiesNothingTheSecondTime) {
    qmLayer *l = add(5, 5, 12, 8, 0x336699, nullptr, 0, OBJ_BOX);
    ASSERT_NE(l, nullptr);
    // Kept to prove by pointer that the image was moved and not duplicated.
    qmBitmap *box_bitmap = l->source_state->images.bitmap;
    qmLayerImages got = {};
    ASSERT_EQ(layer_convert_to_brush(nullptr, l, 0, &got), 0);
    EXPECT_EQ(l->content_type, OBJ_BRUSH);
    EXPECT_EQ(l->transparent_pen, -1);
    EXPECT_EQ(store.made, 1);
    EXPECT_EQ(store.copies, 0);
    EXPECT_EQ(got.set.bitmap, box_bitmap); // the box's own image moved into the brush
    // Had the layer kept the pointer, both it and the store would free the same bitmap.
    EXPECT_EQ(l->source_state->images.bitmap, nullptr);
    EXPECT_EQ(l->source_state->x, 5);
    EXPECT_EQ(l->source_state->width, 12);
    const qmidinfo first = l->source;

    ASSERT_EQ(layer_convert_to_brush(nullptr, l, 0, &got), 0);
    EXPECT_EQ(store.made, 1);
    EXPECT_EQ(store.copies, 0);
    EXPECT_EQ(l->source.id, first.id);
    EXPECT_EQ(got.set.bitmap, box_bitmap);
}

// Writing into a shared brush would change both layers, so the converted layer must switch to a
// copy while the other stays on id 7.
TEST_F(ContentTest, BrushShownByTwoLayersGivesTheConvertedOneAPrivateCopy) {
    store.brushes[7] = {{layerfx::filled(10, 10, 0x00FF00), nullptr, nullptr, nullptr}, 10, 10, 0};
    qmLayer *a = brush_layer(7, 0), *b = brush_layer(7, 20);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    qmLayerImages got = {};
    ASSERT_EQ(layer_convert_to_brush(nullptr, a, 0, &got), 0);
    EXPECT_EQ(store.copies, 1);
    EXPECT_NE(a->source.id, 7);
    EXPECT_EQ(b->source.id, 7); // the other layer keeps the shared brush
    EXPECT_NE(got.set.bitmap, store.brushes[7].set.bitmap);
    // Reads the far corner of the 10 x 10 image to show that the copy reaches its last pixel.
    EXPECT_EQ(layerfx::px(got.set.bitmap, 9, 9), 0x00FF00u);
    // now private and alone: converting again copies nothing; the shared one, alone now, is taken as is
    ASSERT_EQ(layer_convert_to_brush(nullptr, a, 0, &got), 0);
    EXPECT_EQ(store.copies, 1);
    // Layer a now shows its copy, so b is the only user of brush 7. Marking the brush layer-owned
    // by hand gives b the same standing as a layer with a brush of its own.
    store.brushes[7].layer_owned = 1;
    ASSERT_EQ(layer_convert_to_brush(nullptr, b, 0, &got), 0);
    EXPECT_EQ(store.copies, 1);
    EXPECT_EQ(b->source.id, 7);
}

int async_busy(const qmLayer *) { return 1; }

// Each refusal returns its own error and must leave the layer as it was. The box is put back to a
// convertible condition between the checks, so that one refusal cannot hide the next.
TEST_F(ContentTest, ConversionsThatAreRefused) {
    qmLayer *video = add(0, 0, 4, 4, 0x111111, nullptr, 0, OBJ_VIDEO);
    qmLayer *box = add(0, 0, 4, 4, 0x111111, nullptr, 0, OBJ_BOX);
    ASSERT_TRUE(video && box);
    qmLayerImages got = {};
    EXPECT_EQ(layer_convert_to_brush(nullptr, video, 0, &got), ERR_VIDEOLAYER);
    box->content_type = OBJ_SPRITE; // a kind no layer content can be converted from
    EXPECT_EQ(layer_convert_to_brush(nullptr, box, 0, &got), ERR_WRONGUSAGE);
    box->content_type = OBJ_BOX;
    // Makes the conversion see the layer as in use, whichever layer it asks about.
    layer_services.async_uses = async_busy;
    EXPECT_EQ(layer_convert_to_brush(nullptr, box, 0, &got), ERR_RENDERADLAYER);
    layer_services.async_uses = nullptr;
    EXPECT_EQ(box->content_type, OBJ_BOX);
    // None of the refusals so far got as far as making a brush.
    EXPECT_EQ(store.made, 0);
    // no brush could be made: the box keeps its image
    qmBitmap *image = box->source_state->images.bitmap;
    store.fail_make = 1;
    EXPECT_EQ(layer_convert_to_brush(nullptr, box, 0, &got), ERR_MEM);
    EXPECT_EQ(box->content_type, OBJ_BOX);
    // The same pointer as before: the image may leave the layer only once the brush exists.
    EXPECT_EQ(box->source_state->images.bitmap, image);
}

TEST_F(ContentTest, PalettePixelsBecomeRgbAndAMaskOfTheOpaquePens) {
    auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    s->basis_width = 8, s->basis_height = 1;
    // Only the chunky plane is given, so the bitmap and mask checked below must be produced by the
    // conversion.
    qmImageSet set = {nullptr, nullptr, nullptr, alloc_chunky(8, 1, 1)};
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(set.chunky, &base, &bpr, 1);
    // The row reads 0, 3, 0, 3 and so on: odd columns are opaque, even ones transparent.
    for (int x = 0; x < 8; x++) base[x] = uint8_t(x & 1 ? 3 : 0); // pen 0 is transparent
    unlock_plane(t);
    // 1024 bytes hold 256 entries of 4 bytes, one for each value an 8-bit pen can take.
    auto *palette = static_cast<uint32_t *>(qmos_alloc(1024, 1));
    palette[3] = 0xFFABCDEF;
    qmLayer *l = nullptr;
    ASSERT_EQ(create_layer(nullptr, OBJ_TEXTOUT, nullptr, 0, 0, 8, 1, nullptr, nullptr, &set, palette, s, 0, 0, 8, 0,
                           &l),
              0);
    qmLayerImages got = {};
    ASSERT_EQ(layer_convert_to_brush(nullptr, l, 0, &got), 0);
    ASSERT_NE(got.set.bitmap, nullptr);
    ASSERT_NE(got.set.mask, nullptr);
    for (int x = 0; x < 8; x++) EXPECT_EQ(layerfx::mask_bit(got.set.mask, x, 0), (x & 1) == 1) << x;
    // Column 1 holds pen 3, whose palette entry 0xFFABCDEF arrives as the colour 0xABCDEF.
    EXPECT_EQ(layerfx::px(got.set.bitmap, 1, 0), 0xABCDEFu);
}

TEST_F(ContentTest, VideoFramesReplaceTheLayerAndKeepItsLook) {
    // the video is 16 x 8; its layer shows frames it owns
    render_lookups = {};
    // Stands in for the video and reports only its size; the return value 0 means it was found.
    render_lookups.find = [](qmVmState *, int, const qmidinfo *, int, int, qmRenderSource *out) {
        out->width = 16, out->height = 8;
        return 0;
    };
    draw_options_module_init();
    const std::string long_name(200, 'v'); // longer than any fixed-size copy of the name
    // The hidden layer is made first, so the visible one is last in the list when the loop ends.
    // The names differ only in their final character, so a shortened copy would fail the name
    // checks.
    for (int hidden : {1, 0}) {
        auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
        s->given_x = 30, s->given_y = 40, s->basis_width = 16, s->basis_height = 8;
        qmImageSet set = {layerfx::filled(16, 8, 0x0000FF), nullptr, nullptr, nullptr};
        qmDrawTags tags = named((long_name + char('0' + hidden)).c_str());
        tags.hidden = hidden;
        tags.transparency = 0;
        const qmidinfo video = {3, nullptr};
        qmLayer *l = nullptr;
        ASSERT_EQ(create_layer(nullptr, OBJ_VIDEO, &video, 30, 40, 16, 8, nullptr, &tags, &set, nullptr, s, 0, 0, 24,
                               -1, &l),
                  0);
        // These settings are written straight into the layer and must carry over to each
        // replacement.
        l->border.on = 1, l->border.size = 3;
        l->filters.slot[FILTER_INVERT].enabled = 1;
        const int pos = layer_index_of(l);
        // The second frame replaces a layer that is itself a replacement.
        for (uint32_t colour : {0xFF0000u, 0x00FF00u}) {
            d->damage.count = 0;
            layerfx::calls.composed.clear();
            qmLayer *was = l;
            // The frame is handed over to the call, and l is updated to the new layer. From here
            // on, was serves only for comparing addresses.
            ASSERT_EQ(video_layer_show_frame(nullptr, d, &l, layerfx::filled(16, 8, colour)), 0);
            EXPECT_NE(l, was);
            EXPECT_EQ(layer_index_of(l), pos);
            EXPECT_EQ(l->hidden, hidden);
            ASSERT_NE(l->name, nullptr);
            EXPECT_EQ(std::string(l->name), long_name + char('0' + hidden));
            EXPECT_EQ(layer_find_by_name(&pic, l->name), pos);
            EXPECT_TRUE(l->border.on);
            EXPECT_TRUE(l->filters.slot[FILTER_INVERT].enabled);
            EXPECT_EQ(l->source_state->x, 30);
            EXPECT_EQ(l->source_state->width, 16);
            ASSERT_NE(l->source_state->images.bitmap, nullptr);
            EXPECT_EQ(layerfx::px(l->source_state->images.bitmap, 0, 0), colour);
            if (hidden) {
                EXPECT_EQ(d->damage.count, 0);
                EXPECT_TRUE(layerfx::calls.composed.empty());
                EXPECT_EQ(layerfx::px(d->work_bitmap, 30, 40), layerfx::BG);
            } else {
                // the frame reached the display's work buffer at once
                EXPECT_EQ(layerfx::px(d->work_bitmap, 30, 40), colour);
                // The last pixel of the 16 x 8 frame at 30, 40: 30 + 16 - 1 = 45 and 40 + 8 - 1 =
                // 47.
                EXPECT_EQ(layerfx::px(d->work_bitmap, 45, 47), colour);
            }
        }
    }
    // the video went away: the frame is freed (once) and the layer stays
    qmLayer *l = layer_last(&pic);
    ASSERT_NE(l, nullptr);
    // The lookup now fails, and its code 1041 must come back from the call unchanged.
    render_lookups.find = [](qmVmState *, int, const qmidinfo *, int, int, qmRenderSource *) { return 1041; };
    qmLayer *kept = l;
    EXPECT_EQ(video_layer_show_frame(nullptr, d, &l, layerfx::filled(16, 8, 0xFFFFFF)), 1041);
    EXPECT_EQ(l, kept);
    // Still the green of the last accepted frame; the white one was never shown.
    EXPECT_EQ(layerfx::px(l->source_state->images.bitmap, 0, 0), 0x00FF00u);
    draw_options_module_shutdown();
    render_lookups = {};
}

// The layer shows an 8 x 4 part at 4, 2 of a 16 x 8 frame. The image call must report the size of
// the whole frame, since the part offsets count from its corner.
TEST_F(ContentTest, VideoPartIsReadFromTheWholeFrame) {
    auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    s->part_x = 4, s->part_y = 2;
    qmImageSet set = {layerfx::filled(16, 8, 0x0000FF), nullptr, nullptr, nullptr};
    const qmidinfo video = {3, nullptr};
    qmLayer *l = nullptr;
    ASSERT_EQ(create_layer(nullptr, OBJ_VIDEO, &video, 0, 0, 8, 4, nullptr, nullptr, &set, nullptr, s, 0, 0, 24, -1, &l),
              0);
    qmImageSet got;
    const uint32_t *pal;
    int depth, pen, w, h;
    ASSERT_EQ(layer_get_image(nullptr, l, l->source_state, -1, 0, &got, &pal, &depth, &pen, &w, &h), 0);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 8);
}

} // namespace
