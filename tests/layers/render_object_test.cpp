/*
 * Tests how render_object turns a request into pixels on the output, a blit of a display adapter
 * or a layer, and calls the transform and transparency helpers directly. Objects come from
 * render_lookups, a global table whose find hook the fixtures point at small fake lookups that
 * fill a qmRenderSource. Requests start from the fixture's req(), and results are read back from
 * the back buffer, the layer list of pic or the recorded adapter blits. The lookup table, the
 * service tables and the display d are shared state, so tests that change them put them back or
 * rely on SetUp and TearDown.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "display/display_size.h"
#include "display/positions.h"
#include "display/test_adapter.h"
#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "layer_fixture.h"
#include "layers/composite.h"
#include "layers/damage.h"
#include "layers/layer_state.h"
#include "layers/render_object.h"
#include "os/qmos.h"

namespace {

using layerfx::px;

// A lookup that serves one image set (a 40 x 30 brush of one colour, optionally masked or with palette
// pixels) as every looked-up kind; anims have 5 frames.
struct Served {
    // serve hands out these pointers as they are and TearDown frees whatever is set at the end. A
    // test that replaces an image frees the old one first, and one that frees an image early sets
    // its pointer to null.
    qmBitmap *bitmap = nullptr, *mask = nullptr, *chunky = nullptr;
    uint32_t palette[256] = {};
    int width = 40, height = 30;
} served;
// The display that serve_hardware reports as the owner of its brush. It is set only while a
// HardwareRenderTest runs, and MisuseIsRefused points it at another display for a moment.
displayarrayinfo *served_display = nullptr;

// Kind, id and frame are ignored and the lookup succeeds for any frame number. Refusing a frame
// past the 5 is therefore left to render_object, which has to compare it with frame_count.
int serve(qmVmState *, int, const qmidinfo *, int, int, qmRenderSource *out) {
    out->images = {served.bitmap, served.mask, nullptr, served.chunky};
    // The palette goes out only together with palette pixels, so a true-colour image is not taken
    // for one with a palette.
    out->palette = served.chunky ? served.palette : nullptr;
    out->width = served.width, out->height = served.height;
    out->frame_count = 5;
    return 0;
}

// Sets up a display without layers and one green 40 x 30 image behind the lookup, so that a plain
// test can read its result straight from the back buffer. Tests about layers switch layers_on
// themselves.
class RenderTest : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        d->layers_on = 0;
        // The whole table is cleared before find is set, so an optional hook such as bind_output
        // or end_selection_of is there only in a test that sets it.
        render_lookups = {};
        render_lookups.find = serve;
        served = Served{};
        served.bitmap = layerfx::filled(40, 30, 0x00FF00);
        draw_options_module_init();
    }
    void TearDown() override {
        // Only the images still held in served are freed here. Images that a lookup gave away with
        // owned set belong to the render call or its layer.
        free_image_parts(&served.bitmap, &served.mask, nullptr, &served.chunky, nullptr);
        render_lookups = {};
        draw_options_module_shutdown();
        LayerTest::TearDown();
    }
    // The default size is that of the served image. All other fields are zero: no options, no
    // tags, no flags, source position 0, 0 and frame 0.
    qmRenderRequest req(int kind, int x, int y, int w = 40, int h = 30) {
        qmRenderRequest r = {};
        r.kind = kind, r.x = x, r.y = y, r.width = w, r.height = h;
        return r;
    }
    // Columns of row y of the back buffer that hold the brush colour.
    std::pair<int, int> span(int y, uint32_t colour = 0x00FF00) {
        // Gives {-1, -1} for a row without the colour, which is how tests ask whether nothing was
        // drawn. Only the first and last match are kept, so a gap between them does not show. For
        // a brush 40 wide at x 10 the result is {10, 49}.
        int first = -1, last = -1;
        for (int x = 0; x < 100; x++)
            if (px(d->back_bitmap, x, y) == colour) {
                if (first < 0) first = x;
                last = x;
            }
        return {first, last};
    }
};

TEST_F(RenderTest, BadPartsAndFramesAreRefused) {
    // Source coordinates run from 0 to size - 1, so 40 and 30 are the first values outside the
    // image. The anim rows leave the size at 0, and the last row shows that this is no error for a
    // whole frame.
    struct Case {
        int kind, sx, sy, w, h, frame, want;
    } cases[] = {
        {OBJ_BRUSHPART, 40, 0, 10, 10, 0, ERR_COORDSRANGE}, // source x equal to the width
        {OBJ_BRUSHPART, 0, 30, 10, 10, 0, ERR_COORDSRANGE},
        {OBJ_BRUSHPART, -1, 0, 10, 10, 0, ERR_NEGCOORDS},
        {OBJ_BRUSHPART, 0, 0, 0, 10, 0, ERR_BADDIMENSIONS},
        {OBJ_BRUSHPART, 0, 0, 10, -3, 0, ERR_BADDIMENSIONS},
        {OBJ_ANIM, 0, 0, 0, 0, 5, ERR_ANIMFRAME}, // frame 6 of 5, 0-based
        {OBJ_ANIM, 0, 0, 0, 0, -1, ERR_ANIMFRAME},
        {OBJ_ANIM, 0, 0, 0, 0, 4, 0},
    };
    for (const Case &c : cases) {
        qmRenderRequest r = req(c.kind, 0, 0, c.w, c.h);
        r.source_x = c.sx, r.source_y = c.sy, r.frame = c.frame;
        EXPECT_EQ(render_object(&r), c.want) << c.kind << " " << c.sx << "," << c.sy << " frame " << c.frame;
    }
}

TEST_F(RenderTest, PartPastTheEdgeIsCut) {
    qmRenderRequest r = req(OBJ_BRUSHPART, 0, 0, 30, 10);
    // The request asks for source columns 30 to 59 and the brush ends at 39, so 10 columns are
    // left and land at 0 to 9. The call still succeeds: a part that starts inside the image is
    // cut, not refused.
    r.source_x = 30; // 10 columns left
    ASSERT_EQ(render_object(&r), 0);
    EXPECT_EQ(span(5), std::make_pair(0, 9));
    // The part is 10 high and covers rows 0 to 9, so row 10 is the first that has to keep the
    // background.
    EXPECT_EQ(px(d->back_bitmap, 0, 10), layerfx::BG);
}

TEST_F(RenderTest, AnchorOffsetsThePlacement) {
    qmDrawOptions o = draw_options_template();
    o.anchorx = 0.5, o.anchory = 0.5;
    qmRenderRequest r = req(OBJ_BRUSH, 60, 50);
    r.options = &o;
    ASSERT_EQ(render_object(&r), 0);
    // trunc(40 * 0.5) = 20 to the left, trunc(30 * 0.5) = 15 up
    EXPECT_EQ(span(35), std::make_pair(40, 79));
    // The brush starts at row 50 - 15 = 35 and is 30 high, so it ends at row 64. Rows 34 and 65
    // are the first ones outside it, and checking both sides of each edge catches a shift by one
    // row.
    EXPECT_EQ(span(34).first, -1);
    EXPECT_EQ(span(64), std::make_pair(40, 79));
    EXPECT_EQ(span(65).first, -1);
}

TEST_F(RenderTest, HiddenShadowAndBorderDoNothingWithoutLayers) {
    qmDrawOptions o = draw_options_template();
    qmDrawTags t = draw_tags_template();
    t.hidden = 1, t.shadow.on = 1, t.border.on = 1, t.border.size = 2;
    qmRenderRequest r = req(OBJ_BRUSH, 10, 10);
    r.options = &o, r.tags = &t;
    ASSERT_EQ(render_object(&r), 0);
    // A hidden brush would give {-1, -1} here. Columns 10 to 49 are the plain brush at its own
    // place and width, as if none of the tags were set.
    EXPECT_EQ(span(10), std::make_pair(10, 49));
}

TEST_F(RenderTest, Rotate90DrawsRotatedAboutTheAnchor) {
    qmDrawOptions o = draw_options_template();
    gfx_rotation_matrix(90, 1, o.matrix);
    qmRenderRequest r = req(OBJ_BRUSH, 20, 20);
    r.options = &o;
    ASSERT_EQ(render_object(&r), 0);
    // expected: the bounding box of the 40 x 30 rectangle turned about its top-left corner
    int bx, by, bw, bh;
    // The expected place comes from the same helper a caller would use, and the two checks on size
    // pin that helper down: a quarter turn makes 30 x 40 out of 40 x 30.
    transformed_bounds(20, 20, 40, 30, 0, 0, o.matrix, &bx, &by, &bw, &bh);
    EXPECT_EQ(bw, 30);
    EXPECT_EQ(bh, 40);
    EXPECT_EQ(span(by + 20), std::make_pair(bx, bx + 29));
    // Row by + 39 is the last of the 40 rows, so the turned image has to fill the whole height of
    // its box.
    EXPECT_EQ(span(by + 39).first, bx);
}

TEST_F(RenderTest, WithLayersNothingIsDrawnDirectlyForOwnImages) {
    d->layers_on = 1;
    qmBitmap *own = layerfx::filled(10, 10, 0x00FF00);
    qmRenderRequest r = req(OBJ_BOX, 0, 0, 10, 10);
    // The image comes with the request and not from the lookup. It stays the caller's after the
    // call, which is why the test frees it below.
    r.bitmap = own;
    EXPECT_EQ(render_object(&r), 0);
    EXPECT_EQ(span(5).first, -1);
    free_bitmap(own);
}

TEST_F(RenderTest, WithLayersLookedUpObjectsBecomeLayers) {
    d->layers_on = 1;
    // With one layer already there, the two ends of the list can be told apart: a new layer goes
    // on top at position 2 by default, and insertpos 1 puts it behind the existing one at position
    // 1.
    add(0, 0, 5, 5, 0x0000AA); // an existing layer at the back
    struct Case {
        const char *what;
        int hidden, insertpos, rotate, transparency, shadow;
        int want_pos; // 1-based from the back
        bool drawn;   // also drawn straight onto the output
    } cases[] = {
        {"plain", 0, 0, 0, 0, 0, 2, true},          {"hidden", 1, 0, 0, 0, 0, 2, false},
        {"insertpos 1", 0, 1, 0, 0, 0, 1, false},   {"rotated", 0, 0, 90, 0, 0, 2, false},
        {"transparency 10", 0, 0, 0, 10, 0, 2, false}, {"shadow", 0, 0, 0, 0, 1, 2, false},
    };
    for (const Case &c : cases) {
        // Adding and freeing layers can compose rectangles too, so the list is emptied to keep
        // what an earlier case left behind out of this one.
        layerfx::calls.composed.clear();
        qmDrawOptions o = draw_options_template();
        qmDrawTags t = draw_tags_template();
        t.hidden = c.hidden, t.insertpos = c.insertpos, t.transparency = c.transparency, t.shadow.on = c.shadow;
        if (c.rotate) gfx_rotation_matrix(c.rotate, 1, o.matrix);
        qmRenderRequest r = req(OBJ_BRUSH, 20, 20);
        r.options = &o, r.tags = &t;
        ASSERT_EQ(render_object(&r), 0) << c.what;
        // with layers the background buffer keeps the background; drawing at once composes the rectangle
        EXPECT_EQ(span(30).first, -1) << c.what;
        bool composed = false;
        for (const auto &q : layerfx::calls.composed) composed |= q == std::array<int, 4>{20, 20, 40, 30};
        // (a layer that adds damage is recomposed by the layer engine as well, which looks the same here)
        if (c.drawn) {
            EXPECT_TRUE(composed) << c.what;
        }
        // Only the hidden case asserts that the rectangle was not composed. For the insertpos,
        // rotated, transparency and shadow rows the question stays open, because the layer engine
        // may compose the same rectangle for them.
        if (c.hidden) {
            EXPECT_FALSE(composed) << c.what;
        }
        ASSERT_EQ(layer_count(&pic), 2) << c.what;
        // The position is looked up and the content type checked after it, since the count of 2
        // alone would not tell where the new layer went.
        qmLayer *l = layer_by_pos(&pic, c.want_pos);
        ASSERT_NE(l, nullptr) << c.what;
        EXPECT_EQ(l->content_type, OBJ_BRUSH) << c.what;
        EXPECT_EQ(l->hidden, c.hidden) << c.what;
        // Takes the new layer away again, so each case starts with just the one layer at the back
        // and want_pos and the count of 2 hold for the next one.
        layer_free(nullptr, l, 1, nullptr, nullptr, 0);
    }
}

TEST_F(RenderTest, TransparencyOnPaletteAndMaskedImages) {
    // Palette pixels cannot carry a transparency level, so even the lowest level of 1 is refused
    // with an error of its own.
    served.chunky = alloc_chunky(40, 30, 1);
    qmDrawOptions o = draw_options_template();
    qmDrawTags t = draw_tags_template();
    t.transparency = 1;
    qmRenderRequest r = req(OBJ_BRUSH, 0, 0);
    r.options = &o, r.tags = &t;
    EXPECT_EQ(render_object(&r), ERR_NOPALETTEIMAGE);
    free_chunky(served.chunky);
    // From here on serve hands out the true-colour bitmap without a palette again, and TearDown
    // does not free the palette image a second time.
    served.chunky = nullptr;

    // fully transparent over a mask: nothing visible
    served.mask = alloc_mask(served.bitmap, 40, 30, 0, nullptr, 0);
    ASSERT_NE(served.mask, nullptr);
    uint8_t *base = nullptr;
    int bpr = 0;
    void *tok = lock_plane(served.mask, &base, &bpr, 1);
    // Every mask bit is set, so the mask alone would show the whole brush. An empty row afterwards
    // can then only come from the level of 255.
    for (int y = 0; y < 30; y++) std::memset(base + y * bpr, 0xFF, bpr);
    unlock_plane(tok);
    t.transparency = 255;
    ASSERT_EQ(render_object(&r), 0);
    EXPECT_EQ(span(10).first, -1);
}

TEST_F(RenderTest, BgpicPartExtraction) {
    qmBitmap *out = nullptr, *chunky = nullptr;
    uint32_t *palette = nullptr;
    // The start values are ones the call must not leave in place: a pen of 7 has to become -1 and
    // an owned of -1 has to become 0 or 1, so an output that was not written shows up.
    int pen = 7, owned = -1, chunky_owned = -1;
    qmRenderRequest r = req(OBJ_BGPICPART, 0, 0, 40, 30);
    r.out_bitmap = &out, r.out_chunky = &chunky, r.out_palette = &palette, r.out_transparent_pen = &pen;
    r.out_bitmap_owned = &owned, r.out_chunky_owned = &chunky_owned;
    // the whole picture: its own bitmap, not a copy
    ASSERT_EQ(render_object(&r), 0);
    // The same pointer and an owned of 0 mean that the caller must not free the result. It still
    // belongs to served.
    EXPECT_EQ(out, served.bitmap);
    EXPECT_EQ(owned, 0);
    EXPECT_EQ(pen, -1);
    EXPECT_EQ(span(5).first, -1); // nothing drawn

    // a part: an owned copy of it
    r.source_x = 10, r.width = 10, r.height = 5;
    ASSERT_EQ(render_object(&r), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, served.bitmap);
    EXPECT_EQ(owned, 1);
    EXPECT_EQ(out->width, 10);
    // The part is 10 x 5, so 9, 4 is its last pixel. Reading it shows that the copy was filled to
    // its far corner.
    EXPECT_EQ(px(out, 9, 4), 0x00FF00u);
    // owned was 1, so the copy is the caller's to free, unlike the result of the first call.
    free_bitmap(out);
    EXPECT_EQ(span(5).first, -1);
}

TEST(RenderHelpers, MatricesThatCannotBeDrawnAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The first two matrices have a determinant of 0 (for the second 1 * 4 - 2 * 2), so they
    // flatten the image and have no inverse. The other two hold a value that is not finite, in the
    // first and in the last element.
    const double bad[][4] = {{0, 0, 0, 0}, {1, 2, 2, 4}, {nan, 0, 0, 1}, {1, 0, 0, inf}};
    qmBitmap *bm = alloc_bitmap(8, 8, 0, nullptr);
    for (const auto &m : bad) {
        qmDrawOptions o = {};
        std::memcpy(o.matrix, m, sizeof o.matrix);
        // The outputs start as null and the bitmap has to be null after a refusal, so a caller
        // that gets the error has no image to free.
        qmBitmap *b = nullptr, *k = nullptr, *a = nullptr, *c = nullptr;
        int x, y, w, h;
        const double anchor[2] = {0, 0};
        EXPECT_EQ(prepare_transformed_image(nullptr, RENDER_SOURCE_BITMAP, nullptr, bm, nullptr, nullptr, nullptr, 0,
                                            0, 0, 0, 8, 8, anchor, &o, 0, -1, nullptr, &b, &k, &a, &c, &x, &y, &w,
                                            &h),
                  ERR_WRONGUSAGE);
        EXPECT_EQ(b, nullptr);
    }
    // a scale whose byte count overflows
    qmDrawOptions o = {};
    // This matrix has an inverse and passes the check above, but 8 * 100000 gives 800000 pixels a
    // side, or 640000000000 in all, far more than 32 bits can count. The refusal comes from making
    // the bitmap, hence the other error code.
    o.matrix[0] = o.matrix[3] = 100000;
    qmBitmap *b = nullptr, *k = nullptr, *a = nullptr, *c = nullptr;
    int x, y, w, h;
    const double anchor[2] = {0, 0};
    EXPECT_EQ(prepare_transformed_image(nullptr, RENDER_SOURCE_BITMAP, nullptr, bm, nullptr, nullptr, nullptr, 0, 0,
                                        0, 0, 8, 8, anchor, &o, 0, -1, nullptr, &b, &k, &a, &c, &x, &y, &w, &h),
              ERR_BITMAP);
    free_bitmap(bm);
}

TEST(RenderHelpers, TransformedSize) {
    struct Case {
        // The first element scales x and the last scales y: 40 * 2 = 80 and 30 * 0.5 = 15. At 0.01
        // the sides would be 0.4 and 0.3, and a size of 0 could not be allocated. In a quarter
        // turn the outer two are 0 and the sides swap.
        double m[4];
        int w, h, want_w, want_h;
    } cases[] = {
        {{1, 0, 0, 1}, 40, 30, 40, 30},
        {{2, 0, 0, 0.5}, 40, 30, 80, 15},
        {{0.01, 0, 0, 0.01}, 40, 30, 1, 1}, // at least 1
        {{0, 1, -1, 0}, 40, 30, 30, 40},    // a quarter turn
    };
    for (const Case &c : cases) {
        int w = 0, h = 0;
        transformed_size(c.m, c.w, c.h, &w, &h);
        EXPECT_EQ(w, c.want_w);
        EXPECT_EQ(h, c.want_h);
    }
}

TEST(RenderHelpers, TransparencyLevelOnOwnedImages) {
    // an alpha channel is scaled in place
    qmBitmap *alpha = alloc_alpha(4, 2, 0, nullptr, 0), *mask = nullptr;
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(alpha, &base, &bpr, 1);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 4; x++) base[y * bpr + x] = uint8_t(x * 85);
    unlock_plane(t);
    // The alpha values are 0, 85, 170 and 255 in each row. At level 100 they become 0, 33, 66 and
    // 100, as the division by 255 drops the remainder.
    ASSERT_EQ(apply_transparency_level(&mask, &alpha, 4, 2, 100), 0);
    t = lock_plane(alpha, &base, &bpr, 0);
    // Reads the second row, which starts bpr bytes in and not 4, so scaling that ignored the row
    // stride would fail here.
    for (int x = 0; x < 4; x++) EXPECT_EQ(base[bpr + x], x * 85 * 100 / 255);
    unlock_plane(t);
    free_alpha(alpha);

    // a mask becomes an alpha channel of level and 0, and is freed
    alpha = nullptr;
    mask = alloc_mask(nullptr, 8, 1, 1, nullptr, 0);
    ASSERT_NE(mask, nullptr);
    t = lock_plane(mask, &base, &bpr, 1);
    // A mask holds one bit per pixel with the leftmost column in the highest bit, so 0xA0, binary
    // 10100000, sets columns 0 and 2.
    base[0] = 0xA0; // columns 0 and 2
    unlock_plane(t);
    ASSERT_EQ(apply_transparency_level(&mask, &alpha, 8, 1, 77), 0);
    // The images are passed by address so that the call can swap them: the mask pointer is cleared
    // and the new channel comes back in alpha, which the caller then frees.
    EXPECT_EQ(mask, nullptr);
    ASSERT_NE(alpha, nullptr);
    t = lock_plane(alpha, &base, &bpr, 0);
    const uint8_t want[8] = {77, 0, 77, 0, 0, 0, 0, 0};
    for (int x = 0; x < 8; x++) EXPECT_EQ(base[x], want[x]) << x;
    unlock_plane(t);
    free_alpha(alpha);
}

} // namespace

namespace {

TEST_F(RenderTest, CenterWithLayersIsPlacedOnThePicture) {
    d->layers_on = 1;
    // The picture is given a size unlike that of the display, so centering on the wrong one of the
    // two would give other coordinates.
    pic.logical_width = pic.shown_width = 640;
    pic.logical_height = pic.shown_height = 480;
    // Odd sizes leave a remainder when centered, which pins the rounding as well. The sizes and
    // the bitmap have to change together, since serve reports both.
    served.width = 101, served.height = 31;
    free_bitmap(served.bitmap);
    served.bitmap = layerfx::filled(101, 31, 0x00FF00);
    qmRenderRequest r = req(OBJ_BRUSH, POS_CENTER, POS_CENTER);
    ASSERT_EQ(render_object(&r), 0);
    qmLayer *l = layer_last(&pic);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->shown_state->x, (640 - 101) / 2); // 269
    // 480 - 31 = 449, and half of that is cut to 224.
    EXPECT_EQ(l->shown_state->y, (480 - 31) / 2);
}

TEST_F(RenderTest, RotatedLayerGetsItsLogicalStateOnInsertion) {
    layer_state_install();
    d->layers_on = 1;
    qmDrawOptions o = draw_options_template();
    gfx_rotation_matrix(90, 1, o.matrix);
    qmRenderRequest r = req(OBJ_BRUSH, 20, 10);
    r.options = &o;
    ASSERT_EQ(render_object(&r), 0);
    qmLayer *l = layer_last(&pic);
    ASSERT_NE(l, nullptr);
    // A transformed layer needs a state apart from its source state, to hold the turned image and
    // its place. On a display that does not scale, nothing more is done to it, so the shown state
    // is that same logical state.
    ASSERT_NE(l->logical_state, l->source_state);
    EXPECT_EQ(l->shown_state, l->logical_state);
    int bx, by, bw, bh;
    transformed_bounds(20, 10, 40, 30, 0, 0, o.matrix, &bx, &by, &bw, &bh);
    const qmLayerState *s = l->logical_state;
    EXPECT_EQ(s->x, bx);
    EXPECT_EQ(s->y, by);
    EXPECT_EQ(s->width, 30);
    EXPECT_EQ(s->height, 40);
    ASSERT_NE(s->transformed.bitmap, nullptr);
    // 29, 39 is the last pixel of the 30 x 40 image, so the turned brush has to reach the far
    // corner.
    EXPECT_EQ(px(s->transformed.bitmap, 29, 39), 0x00FF00u);
    EXPECT_EQ(span(20).first, -1); // nothing drawn directly
    // The service tables are global, so the test empties them itself and does not leave them to
    // the next one.
    layer_services = {};
    composite_services.build_filter_cache = nullptr;
    composite_services.source_images = nullptr;
}

} // namespace

namespace {

// Fills in the source through serve and then marks it as a hardware brush of served_display. The
// display is read at each call, so a test can change the owner between two draws.
int serve_hardware(qmVmState *L, int kind, const qmidinfo *id, int frame, int flags, qmRenderSource *out) {
    serve(L, kind, id, frame, flags, out);
    out->hardware = 1;
    out->hardware_display = served_display;
    return 0;
}

// Hardware brushes on a display in hardware double buffering with an adapter whose video bitmaps it
// transforms (0x200) and, unless a case says otherwise, blends (0x400).
class HardwareRenderTest : public RenderTest {
protected:
    // A member and not a local of install, so the adapter's description lives as long as the
    // adapter is installed.
    qmPluginInfo info;
    void SetUp() override {
        RenderTest::SetUp();
        d->hw_double_buffer = 1;
        served_display = d;
        // This has to follow the SetUp of the base class, which sets find to the plain lookup.
        render_lookups.find = serve_hardware;
        // 0x30 lets the adapter both transform and blend. MisuseIsRefused installs it again with
        // 0x10, which leaves out blending.
        install(0x30);
    }
    void TearDown() override {
        display_adapters_reset();
        served_display = nullptr;
        RenderTest::TearDown();
    }
    void install(int bitmap_flags) {
        info = testadapter::make_info();
        const qmTagItem tags[] = {{3, bitmap_flags}, {0, 0}};
        // Empties the record of blits, so a test counts from its own installation on. The
        // installation itself is done between opening and closing the adapter window.
        testadapter::state = {};
        display_adapter_window(1);
        ASSERT_EQ(install_display_adapter(&info, 0x10, tags), 0);
        display_adapter_window(0);
    }
};

TEST_F(HardwareRenderTest, TheAdapterGetsMatrixLevelAndAnchor) {
    qmDrawOptions o = draw_options_template();
    gfx_rotation_matrix(30, 1, o.matrix);
    o.anchorx = 0.5, o.anchory = 0.25;
    qmDrawTags t = draw_tags_template();
    t.transparency = 100;
    qmRenderRequest r = req(OBJ_BRUSH, 50, 40);
    r.options = &o, r.tags = &t;
    ASSERT_EQ(render_object(&r), 0);
    auto &s = testadapter::state;
    ASSERT_EQ(s.blits.size(), 1u);
    const qmAdapterBlit &b = s.blits[0];
    ASSERT_NE(b.matrix, nullptr);
    // The tag gives transparency and the adapter gets opacity, so the scale is turned round: 100
    // becomes 155, and no transparency would be 255.
    EXPECT_EQ(b.level, 255 - 100);
    EXPECT_DOUBLE_EQ(b.anchorx, 0.5);
    EXPECT_DOUBLE_EQ(b.anchory, 0.25);
    // placed at the bounding box of the 40 x 30 brush turned about its anchor
    int bx, by, bw, bh;
    transformed_bounds(50, 40, 40, 30, 0.5, 0.25, o.matrix, &bx, &by, &bw, &bh);
    EXPECT_EQ(b.dstx, bx);
    EXPECT_EQ(b.dsty, by);

    // a level alone: no matrix, the anchor offsets the placement as usual
    s = {};
    o = draw_options_template();
    r.options = &o;
    ASSERT_EQ(render_object(&r), 0);
    ASSERT_EQ(s.blits.size(), 1u);
    EXPECT_EQ(s.blits[0].matrix, nullptr);
    EXPECT_EQ(s.blits[0].level, 155);
    // The template's anchor does not move the brush, so it is placed at the x of the request.
    EXPECT_EQ(s.blits[0].dstx, 50);
}

TEST_F(HardwareRenderTest, MisuseIsRefused) {
    qmDrawOptions o = draw_options_template();
    qmDrawTags t = draw_tags_template();
    qmRenderRequest r = req(OBJ_BRUSH, 0, 0);
    // One request serves the whole test. Each step sets one thing wrong and puts it back, so each
    // error has a single cause.
    r.options = &o, r.tags = &t;

    t.filters.slot[FILTER_INVERT].enabled = 1;
    EXPECT_EQ(render_object(&r), ERR_HWBRUSHFUNC);
    t.filters.slot[FILTER_INVERT].enabled = 0;

    displayarrayinfo other = {};
    // A hardware brush can be drawn only on the display it belongs to, and this one now claims
    // another.
    served_display = &other;
    EXPECT_EQ(render_object(&r), ERR_INCOMPATBRUSH);
    served_display = d;

    d->hw_double_buffer = 0;
    EXPECT_EQ(render_object(&r), ERR_HWBRUSH);
    d->hw_double_buffer = 1;

    // an adapter that transforms but does not blend cannot show a level
    display_adapters_reset();
    install(0x10);
    t.transparency = 10;
    EXPECT_EQ(render_object(&r), ERR_HWBRUSHFUNC);
    // install emptied the record, so this speaks for the last refusal: the adapter was not asked
    // to draw without the level instead.
    EXPECT_TRUE(testadapter::state.blits.empty());
}

} // namespace

namespace {

TEST_F(RenderTest, DirectDrawOnScaledAndDoubleBufferedDisplays) {
    struct Case {
        const char *what;
        int layer_scale, double_buffer;
        double scale;
        bool drawn, dirty;
    } cases[] = {
        {"plain", 0, 0, 1, true, false},
        {"layer-scaled by 2: the layer engine draws it", 1, 0, 2, false, false},
        {"double-buffered: the rectangle is marked", 0, 1, 1, true, true},
        {"double-buffered, layer-scaled by 1: not marked", 1, 1, 1, true, false},
    };
    damage_list_append(&d->damage, 0, 0, 1, 1, 1); // a double buffer's list has its room from the start
    for (const Case &c : cases) {
        fill_bitmap_rect(d->back_bitmap, 0, 0, 100, 100, layerfx::BG);
        // Only the count is reset, so the room made by the append above stays for the next case.
        d->damage.count = 0;
        d->layer_scale = c.layer_scale, d->double_buffer = c.double_buffer;
        // The scaled size has to agree with the scale, so the 100 x 100 picture becomes 200 x 200
        // for a scale of 2. Without layer scaling the sizes are 0.
        d->scaled_width = c.layer_scale ? int(100 * c.scale) : 0;
        d->scaled_height = d->scaled_width;
        d->scale_x = d->scale_y = c.scale;
        qmRenderRequest r = req(OBJ_BRUSH, 10, 20);
        ASSERT_EQ(render_object(&r), 0) << c.what;
        EXPECT_EQ(span(25).first, c.drawn ? 10 : -1) << c.what;
        bool marked = false;
        for (int i = 0; i < d->damage.count; i++) {
            const qmrect2 &q = d->damage.rects[i];
            // Damage rectangles include their last column and row: a 40 x 30 brush at 10, 20 ends
            // at 10 + 40 - 1 = 49 and 20 + 30 - 1 = 49.
            marked |= q.x1 == 10 && q.y1 == 20 && q.x2 == 49 && q.y2 == 49;
        }
        EXPECT_EQ(marked, c.dirty) << c.what;
    }
    d->layer_scale = d->double_buffer = d->scaled_width = d->scaled_height = 0;
    d->scale_x = d->scale_y = 1;
}

} // namespace

namespace {

// A disk anim: every lookup decodes the frame into new images that the call owns.
int serve_decoded(qmVmState *, int, const qmidinfo *, int, int, qmRenderSource *out) {
    out->images = {layerfx::filled(40, 30, 0x00FF00), nullptr, alloc_alpha(40, 30, 1, nullptr, 0), nullptr};
    out->width = 40, out->height = 30;
    out->frame_count = 5;
    out->transparent_pen = -1;
    // Passes the images on to render_object, which has to free them or give them to a layer, on
    // failure too. In serve the images stay with the test instead.
    out->owned = 1;
    return 0;
}

// Decoded images are freed on every road (the sanitizer reports what is not).
TEST_F(RenderTest, DecodedFramesAreFreedOnEveryPath) {
    render_lookups.find = serve_decoded;
    qmDrawOptions o = draw_options_template();
    qmDrawTags t = draw_tags_template();
    // The rows take different ways out: a frame refused after it was decoded, a plain draw, one
    // with a level, one with a level and a turn, a layer that keeps the images, and a layer
    // refused for its name. The last row needs the layer that the row before it leaves behind.
    struct Case {
        int layers, frame, transparency, rotate, name_taken;
        int want;
    } cases[] = {
        {0, 5, 0, 0, 0, ERR_ANIMFRAME}, {0, 0, 0, 0, 0, 0},  {0, 0, 50, 0, 0, 0}, {0, 0, 50, 30, 0, 0},
        {1, 0, 0, 0, 0, 0},             {1, 0, 0, 0, 1, ERR_NAMEUSED},
    };
    for (const Case &c : cases) {
        d->layers_on = c.layers;
        // Options and tags are made afresh for each case, so a matrix, level or name does not
        // carry over.
        o = draw_options_template();
        if (c.rotate) gfx_rotation_matrix(c.rotate, 1, o.matrix);
        t = draw_tags_template();
        t.transparency = c.transparency;
        if (c.name_taken) std::strcpy(t.name, "taken");
        qmRenderRequest r = req(OBJ_ANIM, 0, 0);
        r.frame = c.frame, r.options = &o, r.tags = &t;
        EXPECT_EQ(render_object(&r), c.want) << c.frame << " " << c.transparency << " " << c.layers;
        if (c.layers && !c.name_taken) {
            // the layer took the decoded images; a second one under the same name is refused
            qmLayer *l = layer_last(&pic);
            ASSERT_NE(l, nullptr);
            // The layer holds its name by pointer, so it gets a block of its own: five letters and
            // the closing zero.
            l->name = static_cast<char *>(qmos_alloc(6, 0));
            std::strcpy(l->name, "taken");
        }
    }
    d->layers_on = 0;
}

} // namespace

namespace {

int vector_kind = 0; // 1 a vector object, 2 one its library transformed

int serve_vector(qmVmState *L, int kind, const qmidinfo *id, int frame, int flags, qmRenderSource *out) {
    serve(L, kind, id, frame, flags, out);
    // Only the address matters: a pointer that is not null makes the source a vector object. It is
    // static so that the address stays valid after the lookup returns.
    static int marker;
    out->image_source = reinterpret_cast<qmImageSource *>(&marker); // never dereferenced here
    out->transformed_vector = vector_kind == 2;
    return 0;
}

TEST_F(RenderTest, VectorObjectsRefuseWhatTheyCannotDo) {
    render_lookups.find = serve_vector;
    // An object its library has transformed can be drawn but not kept as a layer, and brush and
    // anim have separate errors for that. A part is refused for a vector object even without
    // layers.
    struct Case {
        int kind, vector, layers, want;
    } cases[] = {
        {OBJ_BRUSHPART, 1, 0, ERR_BRUSHTYPE},
        {OBJ_BRUSH, 2, 1, ERR_TFVBRUSH},
        {OBJ_ANIM, 2, 1, ERR_TFVANIM},
        {OBJ_BRUSH, 2, 0, 0}, // drawn at once it is fine
    };
    for (const Case &c : cases) {
        vector_kind = c.vector;
        d->layers_on = c.layers;
        qmRenderRequest r = req(c.kind, 0, 0, 10, 10);
        EXPECT_EQ(render_object(&r), c.want) << c.kind;
        // Holds for the refused rows and for the accepted one, which is drawn with layers off.
        EXPECT_EQ(layer_count(&pic), 0);
    }
    d->layers_on = 0;
}

} // namespace

namespace {

qmBitmap *composition = nullptr; // handed out borrowed when set, else a new copy each time

// Returns images of the part alone, w x h in size, so the source position is already used up. copy
// tells the caller whether the images are new and its own, or borrowed and not to be freed or
// kept.
int compose(qmVmState *, const qmidinfo *, int, int, int w, int h, qmImageSet *out, int *copy) {
    *copy = composition == nullptr;
    *out = {composition ? composition : layerfx::filled(w, h, 0xABCDEF), nullptr, nullptr, nullptr};
    return 0;
}

TEST_F(RenderTest, BgpicPartWithItsLayers) {
    render_lookups.compose_part = compose;
    // drawn at once: the composition, not the picture's own pixels
    qmRenderRequest r = req(OBJ_BGPICPART, 5, 6, 10, 8);
    r.include_layers = 1, r.source_x = 3, r.source_y = 2;
    ASSERT_EQ(render_object(&r), 0);
    EXPECT_EQ(span(6, 0xABCDEF), std::make_pair(5, 14));
    // The part is 8 high from y 6 and covers rows 6 to 13, so row 14 is the first below it.
    EXPECT_EQ(span(14, 0xABCDEF).first, -1);

    // as a layer: the layer owns its images, a private copy when the composition was borrowed
    d->layers_on = 1;
    for (bool borrowed : {false, true}) {
        composition = borrowed ? layerfx::filled(10, 8, 0x123456) : nullptr;
        ASSERT_EQ(render_object(&r), 0);
        qmLayer *l = layer_last(&pic);
        ASSERT_NE(l, nullptr);
        qmBitmap *own = l->source_state->images.bitmap;
        ASSERT_NE(own, nullptr);
        EXPECT_NE(own, composition);
        // The request starts at source x 3, but the layer's image is the cut part itself. Keeping
        // the 3 would apply the offset twice.
        EXPECT_EQ(l->source_state->part_x, 0);
        EXPECT_EQ(px(own, 9, 7), borrowed ? 0x123456u : 0xABCDEFu);
        // The borrowed composition is freed while its layer is still in the list, which works only
        // because the layer made its own copy.
        if (composition) free_bitmap(composition);
        composition = nullptr;
    }

    // a rebuild for a layer that is gone is refused, and the private copy goes with the refusal (the
    // sanitizer reports a leak)
    composition = layerfx::filled(10, 8, 0x123456);
    // This layer was not added to the picture, so it stands for one that was removed before its
    // rebuild.
    qmLayer gone = {};
    r.flags = RENDER_FROM_LAYER, r.layer = &gone;
    EXPECT_EQ(render_object(&r), ERR_WRONGUSAGE);
    free_bitmap(composition);
    composition = nullptr;
    d->layers_on = 0;
}

} // namespace

namespace {

// Lives outside the test because the hook is a lambda without captures and can reach only
// variables like this one.
std::vector<int> selection_ends;

TEST_F(RenderTest, DrawingTheSelectedObjectEndsTheSelectionFirst) {
    selection_ends.clear();
    render_lookups.end_selection_of = [](qmVmState *, int kind, const qmidinfo *, int) {
        selection_ends.push_back(kind);
        return 0;
    };
    for (int kind : {OBJ_BRUSH, OBJ_BRUSHPART, OBJ_ANIM, OBJ_BGPICPART}) {
        qmRenderRequest r = req(kind, 0, 0, 10, 10);
        ASSERT_EQ(render_object(&r), 0) << kind;
    }
    // The list also gives the order and has no entry for the picture part, which is drawn without
    // asking to end a selection.
    EXPECT_EQ(selection_ends, (std::vector<int>{OBJ_BRUSH, OBJ_BRUSHPART, OBJ_ANIM}));
    // a selection that cannot end stops the draw
    render_lookups.end_selection_of = [](qmVmState *, int, const qmidinfo *, int) { return 1234; };
    // The draws above left green pixels, so the buffer is wiped. Otherwise the empty row below
    // would prove nothing.
    fill_bitmap_rect(d->back_bitmap, 0, 0, 100, 100, layerfx::BG);
    qmRenderRequest r = req(OBJ_BRUSH, 0, 0);
    // The hook's number is returned unchanged, so a caller sees the reason the selection could not
    // end.
    EXPECT_EQ(render_object(&r), 1234);
    EXPECT_EQ(span(5).first, -1);
}

} // namespace

namespace {

int binds = 0;

TEST_F(RenderTest, OffScreenOutputsBindTheirImagesFirst) {
    binds = 0;
    // The second call fails and the first succeeds, so one hook serves both draws on the mask
    // output below.
    render_lookups.bind_output = [](qmVmState *) { return ++binds == 2 ? 1565 : 0; };
    qmRenderRequest r = req(OBJ_BRUSH, 0, 0);
    ASSERT_EQ(render_object(&r), 0); // the display binds nothing
    EXPECT_EQ(binds, 0);
    d->out_kind = OUTPUT_MASK;
    EXPECT_EQ(render_object(&r), 0);
    EXPECT_EQ(render_object(&r), 1565); // its error ends the draw
    EXPECT_EQ(binds, 2);
    // Puts the display back as the output, since d is still in use when the fixture is taken down.
    d->out_kind = OUTPUT_DISPLAY;
}

} // namespace

namespace {

// A layer-scaled display shows its 100 x 100 picture at 200 x 200: every looked-up kind becomes a layer
// whose shown state is placed at twice its position and size and drawn at once, and a layer made
// again in its place (as a moved or restyled one is) keeps being placed so. The parts are 30 x 20 from
// 10, 10 of the 40 x 30 object: their shown images are of the part alone.
TEST_F(RenderTest, OnALayerScaledDisplayLayersArePlacedAndShownAtItsScale) {
    layer_state_install();
    composite_install();
    d->layers_on = 1;
    qmBitmap *loaded = layerfx::filled(100, 100, layerfx::BG);
    // All three sets share one bitmap at first. The size change below may give the shown set a
    // bitmap of its own, so the end of the test frees that one only if it differs from loaded.
    pic.loaded = pic.logical = pic.shown = {loaded, nullptr, nullptr, nullptr};
    d->layer_scale = 1;
    d->flags |= DISPFLAG_LAYERSCALE;
    // Starts at the picture's own size, a scale of 1, so the change to 200 x 200 gives 200 / 100 =
    // 2.
    d->scaled_width = d->scaled_height = 100;
    ASSERT_EQ(
        display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 200, 200, 0, 0, 0, DCS_WINDOWPIXELS), 0);
    ASSERT_DOUBLE_EQ(d->scale_x, 2.0);
    ASSERT_EQ(d->work_bitmap->width, 200);

    // the green object w x h given at x, y: shown at 2x, 2y as 2w x 2h, in the work buffer too
    auto expect_scaled = [&](const std::string &what, int x, int y, int w, int h) {
        qmLayer *l = layer_last(&pic);
        ASSERT_NE(l, nullptr) << what;
        const qmLayerState *s = l->shown_state;
        // Scaling needs a state apart from the source state. If the two were the same, the
        // source's own size and place would be overwritten.
        ASSERT_NE(s, l->source_state) << what;
        EXPECT_EQ(std::vector<int>({s->x, s->y, s->width, s->height}),
                  std::vector<int>({2 * x, 2 * y, 2 * w, 2 * h}))
            << what;
        // Samples every third pixel and counts the mismatches, so a failure is reported once and
        // not per pixel. A brush at 10, 20 has to cover columns 20 to 99 and rows 40 to 99, with
        // background around it.
        int wrong = 0;
        for (int py = 0; py < 200; py += 3)
            for (int pxl = 0; pxl < 200; pxl += 3) {
                const bool in = pxl >= 2 * x && pxl < 2 * (x + w) && py >= 2 * y && py < 2 * (y + h);
                wrong += px(d->work_bitmap, pxl, py) != (in ? 0x00FF00u : layerfx::BG);
            }
        EXPECT_EQ(wrong, 0) << what;
    };
    const std::pair<int, const char *> kinds[] = {{OBJ_BRUSH, "brush"},
                                                  {OBJ_BRUSHPART, "brush part"},
                                                  {OBJ_BGPICPART, "picture part"},
                                                  {OBJ_ANIM, "anim frame"},
                                                  {OBJ_VIDEO, "video frame"}};
    for (const auto &[kind, name] : kinds) {
        const std::string what = name;
        const bool part = kind == OBJ_BRUSHPART || kind == OBJ_BGPICPART;
        const int w = part ? 30 : 40, h = part ? 20 : 30;
        auto request = [&](int x, int y) {
            qmRenderRequest r = req(kind, x, y, w, h);
            if (part) r.source_x = r.source_y = 10;
            // The frame of a video comes with the request and not from the lookup. Each request
            // gets a new one, since the layer may keep it.
            if (kind == OBJ_VIDEO) r.bitmap = layerfx::filled(40, 30, 0x00FF00);
            return r;
        };
        fill_bitmap_rect(d->work_bitmap, 0, 0, 200, 200, layerfx::BG);
        qmRenderRequest r = request(10, 20);
        ASSERT_EQ(render_object(&r), 0) << what;
        // frame_taken says that the layer kept the bitmap. If it did not, the bitmap is still the
        // test's to free.
        if (r.bitmap && !r.frame_taken) free_bitmap(r.bitmap);
        expect_scaled(what + ", new", 10, 20, w, h);

        fill_bitmap_rect(d->work_bitmap, 0, 0, 200, 200, layerfx::BG);
        qmDrawOptions o = draw_options_template();
        qmRenderRequest again = request(30, 10);
        // The flag and the layer ask for the existing layer to be rebuilt in its place, not for a
        // new one on top.
        again.flags = RENDER_FROM_LAYER, again.layer = layer_last(&pic), again.options = &o;
        ASSERT_EQ(render_object(&again), 0) << what;
        if (again.bitmap && !again.frame_taken) free_bitmap(again.bitmap);
        // the layer engine recomposed the old and the new place
        refresh_region(nullptr, 0, 0, 200, 200, 0);
        expect_scaled(what + ", made again", 30, 10, w, h);
        // Clears the list so that layer_last finds the layer of the next kind, and frees the
        // images the layers took.
        layers_free_all(nullptr, &pic, 0, 0);
    }
    qmBitmap *shown = pic.shown.bitmap != loaded ? pic.shown.bitmap : nullptr;
    if (shown) free_bitmap(shown);
    free_bitmap(loaded);
    // The bitmaps are gone, so the picture must not point at them when the fixture is taken down.
    pic.loaded = pic.logical = pic.shown = {};
    d->layer_scale = d->scaled_width = d->scaled_height = 0;
    d->scale_x = d->scale_y = 1;
    layer_services = {};
    composite_services.build_filter_cache = nullptr;
    composite_services.source_images = nullptr;
}

} // namespace
