// Background picture store and output device: deferred frees while a display shows a picture, the
// refusal to free the selected picture, selecting twice, binding a mask or alpha channel, and copies
// that share or own their image sets.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "display/display.h"
#include "draw/draw_image.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "objects/bgpic.h"
#include "objects/output.h"
#include "os/qmos.h"

namespace {

// Reads one byte at column x of row y, so it suits planes that hold a whole byte per pixel, as the
// chunky pens and alpha channels below do; masks are read through read_bitmap_pixel instead. A
// failed lock gives 0xFFFFFFFF, which no byte can equal, so it cannot pass for a pixel value.
uint32_t plane_at(qmBitmap *bm, int x, int y) {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(bm, &base, &bpr, 0);
    if (!t) return 0xFFFFFFFF;
    const uint32_t v = base[y * bpr + x];
    unlock_plane(t);
    return v;
}

struct Store : ::testing::Test {
    displayarrayinfo *display = nullptr;

    void SetUp() override {
        display = static_cast<displayarrayinfo *>(qmos_alloc(sizeof(displayarrayinfo), 1));
        display->out_kind = OUTPUT_DISPLAY;
        // select_output_device and bind_output_device take no display argument, so this one has to
        // be the current display for the tests to see their effect on its fields.
        display_list = current_display = display;
        output_settings_reset();
        // Hooks are globals, and a test may leave its lambdas installed. Clearing them here keeps
        // one test's layer or brush answers out of the next.
        bgpic_hooks = {};
        output_hooks = {};
    }
    // Order matters: a selection still open, for instance after a failed ASSERT, is ended while
    // both the display and its target picture exist. Then the display is released and freed, and
    // the pictures go last. The final check catches a record that would otherwise leak into the
    // next test, since bgpic_list is global.
    void TearDown() override {
        if (display->out_kind != OUTPUT_DISPLAY || display->double_buffer_suspended)
            end_output_selection(nullptr, display, 1);
        output_display_released(display);
        display_list = current_display = nullptr;
        qmos_free(display);
        bgpics_free_all(nullptr);
        EXPECT_EQ(bgpic_list, nullptr);
    }

    // With depth 0 the result is a 24-bit picture and colour is RGB; with a depth above 0 it is a
    // palette picture and colour is a pen number, as in make(2, 5, 2, 3, 4), which fills with pen
    // 3. EXPECT is used because ASSERT needs a function returning void, so after a failure the
    // caller gets whatever was stored in pic, initially null.
    static qmBGPic *make(int id, int w = 8, int h = 6, uint32_t colour = 0x123456, int depth = 0) {
        qmidinfo i = {id, nullptr};
        qmBGPic *pic = nullptr;
        uint32_t palette[256] = {};
        EXPECT_EQ(bgpic_create_filled(&i, w, h, colour, palette, depth, -1, nullptr, 0, &pic), 0);
        return pic;
    }
    // Walks the raw list, so records waiting for their deferred free are counted although
    // find_bgpic no longer finds them. Comparing the two tells a postponed free from a finished
    // one.
    static int count() {
        int n = 0;
        for (qmBGPic *p = bgpic_list; p; p = p->next)
            n++;
        return n;
    }
};

TEST_F(Store, LookupsAndFreesOfMissingPictures) {
    make(1);
    qmBGPic *out = nullptr;
    qmidinfo missing = {7, nullptr};
    EXPECT_EQ(find_bgpic(nullptr, &missing, &out, 0), ERR_FINDBGPIC);
    // The missing picture's number is left behind as the error argument, 7 here.
    EXPECT_EQ(get_error_number(), 7);
    int dummy;
    // With id 0 the handle names the picture. The address of dummy belongs to no record, and the
    // error differs from that of an unknown number.
    qmidinfo handle = {0, &dummy};
    EXPECT_EQ(find_bgpic(nullptr, &handle, &out, 0), ERR_FINDARRAY);
    // The last argument of bgpic_free decides whether a missing picture is an error: 1 reports it,
    // 0 lets the call succeed without doing anything.
    EXPECT_EQ(bgpic_free(nullptr, &missing, 1), ERR_FINDBGPIC);
    EXPECT_EQ(bgpic_free(nullptr, &missing, 0), 0);
    // a handle given at creation is replaced by the record
    qmidinfo auto_id = {0, &dummy};
    qmBGPic *pic = nullptr;
    ASSERT_EQ(bgpic_create_filled(&auto_id, 2, 2, 0, nullptr, 0, -1, nullptr, 0, &pic), 0);
    EXPECT_EQ(auto_id.handle, pic);
    EXPECT_EQ(find_bgpic(nullptr, &auto_id, &out, 0), 0);
    EXPECT_EQ(out, pic);
    qmidinfo locked = {1, nullptr};
    // New records go to the end of the list, so its head is still picture 1. A lock refuses a
    // lookup that wants to modify the picture as well as a free.
    bgpic_list->lock_count = 1;
    EXPECT_EQ(find_bgpic(nullptr, &locked, &out, FBG_MODIFY), ERR_LOCKEDOBJ);
    EXPECT_EQ(bgpic_free(nullptr, &locked, 1), ERR_LOCKEDOBJ);
    bgpic_list->lock_count = 0;
}

TEST_F(Store, FilledPicturesAndSizeLimits) {
    qmBGPic *rgb = make(1, 4, 3, 0xFF8040);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->depth, 24);
    // (3, 2) is the last pixel of a 4 by 3 picture, which shows that the fill reached the end. The
    // & 0xFFFFFF leaves the top byte out of the comparison.
    EXPECT_EQ(read_bitmap_pixel(rgb->loaded.bitmap, 3, 2, 0) & 0xFFFFFF, 0xFF8040u);
    EXPECT_EQ(rgb->fill.fill_type, FILL_COLOR);
    EXPECT_EQ(rgb->fill.made_from_fill, 1);
    // right after creation the three sets are the same handles
    EXPECT_EQ(rgb->shown.bitmap, rgb->loaded.bitmap);
    EXPECT_EQ(rgb->logical.bitmap, rgb->loaded.bitmap);
    EXPECT_FALSE(bgpic_logical_separate(rgb));
    EXPECT_FALSE(bgpic_shown_separate(rgb));

    qmBGPic *pens = make(2, 5, 2, 3, 4);
    ASSERT_NE(pens, nullptr);
    ASSERT_NE(pens->loaded.chunky, nullptr);
    ASSERT_NE(pens->palette, nullptr);
    EXPECT_EQ(plane_at(pens->loaded.chunky, 4, 1), 3u);

    // Depth selects the path and so the error: 0 fails with the bitmap's code, 8 with the chunky
    // plane's. Besides a side of 40000 and the zero and negative widths, 30000 by 30000, 900
    // million pixels, is refused too.
    struct Case {
        int w, h, depth, code;
    } cases[] = {{40000, 1, 0, ERR_BITMAP},
                 {1, 40000, 8, ERR_ALLOCCHUNKY},
                 {30000, 30000, 0, ERR_BITMAP},
                 {0, 5, 0, ERR_BITMAP},
                 {-1, 5, 8, ERR_ALLOCCHUNKY}};
    for (const Case &c : cases) {
        qmidinfo i = {9, nullptr};
        qmBGPic *pic = nullptr;
        EXPECT_EQ(bgpic_create_filled(&i, c.w, c.h, 0, nullptr, c.depth, -1, nullptr, 0, &pic), c.code)
            << c.w << "x" << c.h;
        EXPECT_EQ(pic, nullptr);
    }
    // Each failed creation has to leave the list as it was, so the two good pictures are still the
    // whole count.
    EXPECT_EQ(count(), 2);
}

// Freeing a shown picture happens in two steps. Its number is taken away at once, so lookups miss
// it, while the record lives on under {0, record} with pending_free set. A later purge releases it
// when no display shows it any more.
TEST_F(Store, PictureFreedWhileShownStaysUntilReplaced) {
    qmBGPic *shown = make(1);
    qmBGPic *other = make(2);
    display->bgpic = shown;
    qmidinfo id = {1, nullptr};
    EXPECT_EQ(bgpic_free(nullptr, &id, 1), 0);
    qmBGPic *out = nullptr;
    EXPECT_EQ(find_bgpic(nullptr, &id, &out, 0), ERR_FINDBGPIC);
    EXPECT_EQ(shown->pending_free, 1);
    EXPECT_EQ(shown->header.id.id, 0);
    EXPECT_EQ(shown->header.id.handle, shown);
    bgpics_purge_freed(nullptr);
    EXPECT_EQ(count(), 2); // the display still shows it: its pixels stay
    EXPECT_EQ(read_bitmap_pixel(shown->shown.bitmap, 0, 0, 0) & 0xFFFFFF, 0x123456u);
    // Showing the other picture drops the last use of the first, so the same purge that kept it
    // before now removes it and the count falls from 2 to 1.
    display->bgpic = other;
    bgpics_purge_freed(nullptr);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(bgpic_list, other);
}

TEST_F(Store, PictureUsedByALayerStaysUntilTheLayerIsGone) {
    // The hooks are plain function pointers, so their lambdas cannot capture and have to reach
    // this state through statics. Both are assigned again below because statics keep their values
    // when the test is repeated in one process.
    static qmidinfo layer_source;
    static int layer_alive;
    layer_source = {1, nullptr};
    layer_alive = 1;
    // Called when the free renames the picture: a layer whose source was {1, null} must follow to
    // {0, record}. Without this step layer_uses would compare against the old name and the purge
    // would drop a picture still in use.
    bgpic_hooks.layers_take_object = [](const qmidinfo *from, const qmidinfo *to) {
        if (from->id == layer_source.id && from->handle == layer_source.handle) layer_source = *to;
    };
    bgpic_hooks.layer_uses = [](const qmidinfo *s) {
        return layer_alive && s->id == layer_source.id && s->handle == layer_source.handle;
    };
    qmBGPic *pic = make(1);
    qmidinfo id = {1, nullptr};
    EXPECT_EQ(bgpic_free(nullptr, &id, 1), 0);
    EXPECT_EQ(layer_source.handle, pic); // the layer names it by {0, record} now
    bgpics_purge_freed(nullptr);
    EXPECT_EQ(count(), 1);
    // With the layer gone, layer_uses answers 0 and nothing holds the record any longer.
    layer_alive = 0;
    bgpics_purge_freed(nullptr);
    EXPECT_EQ(count(), 0);
}

TEST_F(Store, FreeingTheSelectedPictureGives1378UntilTheSelectionEnds) {
    make(1);
    qmBGPic *shown = make(2);
    display->bgpic = shown;
    // This is the state before the selection, which end_output_selection is expected to bring
    // back.
    current_output_bgpic = shown;
    qmidinfo id = {1, nullptr}, shown_id = {2, nullptr};
    // a picture a display shows cannot be selected
    EXPECT_EQ(select_output_device(nullptr, OBJ_BGPIC, &shown_id, OUTPUT_BRUSH, 0, 0, 0), ERR_SELECTBGPIC2);
    ASSERT_EQ(select_output_device(nullptr, OBJ_BGPIC, &id, OUTPUT_BRUSH, 0, 0, 0), 0);
    EXPECT_EQ(display->out_kind, OUTPUT_BRUSH);
    EXPECT_EQ(display->out_bitmap, bgpic_list->loaded.bitmap);
    // Creation set this flag to 1; being selected as a drawing target clears it.
    EXPECT_EQ(bgpic_list->fill.made_from_fill, 0);
    // Both forms are refused: the 0 that forgives a missing picture does not forgive a selected
    // one.
    EXPECT_EQ(bgpic_free(nullptr, &id, 1), ERR_MODIFYABGPIC);
    EXPECT_EQ(bgpic_free(nullptr, &id, 0), ERR_MODIFYABGPIC);
    EXPECT_EQ(end_output_selection(nullptr, display, 0), 0);
    EXPECT_EQ(display->out_kind, OUTPUT_DISPLAY);
    EXPECT_EQ(display->out_bitmap, nullptr);
    EXPECT_EQ(current_output_bgpic, shown);
    // ending again changes nothing of the display
    display->layers_on = 1;
    EXPECT_EQ(end_output_selection(nullptr, display, 0), 0);
    EXPECT_EQ(display->layers_on, 1);
    // No display shows picture 1 and the selection is over, so this free completes at once,
    // without a purge.
    EXPECT_EQ(bgpic_free(nullptr, &id, 1), 0);
    EXPECT_EQ(count(), 1);
}

TEST_F(Store, SelectingTheSameTargetTwiceDoesNothing) {
    static int lookups;
    lookups = 0;
    static qmBitmap *brush_bitmap;
    brush_bitmap = alloc_bitmap(4, 4, 0, nullptr);
    // Takes the place of the brush library and counts its calls. Selecting looks the brush up once
    // and binding looks it up again, hence 2 after the pair; a repeated selection of the same
    // target must leave the count there.
    output_hooks.find_brush = [](qmVmState *, const qmidinfo *, int, int, qmOutputTarget *t) {
        lookups++;
        t->set.bitmap = brush_bitmap;
        t->width = t->height = 4;
        return 0;
    };
    qmidinfo id = {5, nullptr};
    ASSERT_EQ(select_output_device(nullptr, OBJ_BRUSH, &id, OUTPUT_BRUSH, 0, 0, 0), 0);
    ASSERT_EQ(bind_output_device(nullptr), 0);
    // Binding sets modified, and a fresh set-up starts it at 0. That makes it a second witness,
    // beside the lookup count, of whether the next selection was skipped.
    ASSERT_EQ(current_output_bgpic->modified, 1);
    EXPECT_EQ(lookups, 2);
    EXPECT_TRUE(output_is_selected_brush(&id));
    ASSERT_EQ(select_output_device(nullptr, OBJ_BRUSH, &id, OUTPUT_BRUSH, 0, 0, 0), 0);
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(current_output_bgpic->modified, 1); // not set up again
    // the same brush as mask is another target
    ASSERT_EQ(select_output_device(nullptr, OBJ_BRUSH, &id, OUTPUT_MASK, 0, 0, 0), 0);
    EXPECT_EQ(lookups, 3);
    EXPECT_EQ(current_output_bgpic->modified, 0);
    // The selection ends before the bitmap is freed, so that no output target still refers to it.
    end_output_selection(nullptr, display, 0);
    EXPECT_FALSE(output_is_selected_brush(&id));
    free_bitmap(brush_bitmap);
    // without the brush library every brush is missing
    output_hooks.find_brush = nullptr;
    EXPECT_EQ(select_output_device(nullptr, OBJ_BRUSH, &id, OUTPUT_BRUSH, 0, 0, 0), ERR_FINDBRUSH);
    // Type 12 is rejected as wrong usage, which is a different answer from a brush that cannot be
    // found.
    EXPECT_EQ(select_output_device(nullptr, 12, &id, OUTPUT_BRUSH, 0, 0, 0), ERR_WRONGUSAGE);
}

TEST_F(Store, BindingGivesTheTargetAnAlphaChannelOrMaskInPlaceOfTheOther) {
    qmBGPic *pic = make(1, 9, 3);
    // One mask handle goes into all three sets, as it does in a picture whose sets are shared.
    // Binding an alpha channel must therefore clear it from each of them, or a set would go on
    // pointing at freed memory.
    pic->loaded.mask = pic->logical.mask = pic->shown.mask =
        alloc_mask(pic->loaded.bitmap, 9, 3, 1, nullptr, 0);
    qmidinfo id = {1, nullptr};
    ASSERT_EQ(select_output_device(nullptr, OBJ_BGPIC, &id, OUTPUT_ALPHA, 0, 0, 0), 0);
    // Selecting creates no channel yet; it is bind_output_device that allocates the alpha and
    // enters it in the display.
    EXPECT_EQ(display->out_alpha, nullptr);
    ASSERT_EQ(bind_output_device(nullptr), 0);
    ASSERT_NE(pic->loaded.alpha, nullptr);
    EXPECT_EQ(display->out_alpha, pic->loaded.alpha);
    EXPECT_EQ(pic->loaded.mask, nullptr);
    EXPECT_EQ(pic->shown.mask, nullptr); // no set keeps the freed mask
    // A new alpha channel starts fully opaque, checked at the last pixel of the 9 by 3 picture.
    EXPECT_EQ(plane_at(pic->loaded.alpha, 8, 2), 255u);
    end_output_selection(nullptr, display, 0);

    // The same exchange the other way round: the alpha gives way to a new mask, whose pixels start
    // at 1.
    ASSERT_EQ(select_output_device(nullptr, OBJ_BGPIC, &id, OUTPUT_MASK, 0, 0, 0), 0);
    ASSERT_EQ(bind_output_device(nullptr), 0);
    ASSERT_NE(pic->loaded.mask, nullptr);
    EXPECT_EQ(pic->loaded.alpha, nullptr);
    EXPECT_EQ(pic->logical.alpha, nullptr);
    EXPECT_EQ(read_bitmap_pixel(pic->loaded.mask, 8, 2, 1), 1u);
}

TEST_F(Store, PalettePicturesAsTargets) {
    make(1, 4, 4, 0, 4);
    qmidinfo id = {1, nullptr};
    // A palette picture can be drawn to, but its mask and alpha channel are refused as targets.
    EXPECT_EQ(select_output_device(nullptr, OBJ_BGPIC, &id, OUTPUT_MASK, 0, 0, 0), ERR_NOPALETTEIMAGE);
    EXPECT_EQ(select_output_device(nullptr, OBJ_BGPIC, &id, OUTPUT_ALPHA, 0, 0, 0), ERR_NOPALETTEIMAGE);
    ASSERT_EQ(select_output_device(nullptr, OBJ_BGPIC, &id, OUTPUT_BRUSH, 0, SELMODE_COMBO, 2), 0);
    // Although OUTPUT_BRUSH was asked for, the display records OUTPUT_ALPHA here and finds the
    // pens in out_pens. The combo mode and its flags, 2, are reduced to the normal mode and 0.
    EXPECT_EQ(display->out_kind, OUTPUT_ALPHA);
    EXPECT_EQ(display->out_pens, bgpic_list->loaded.chunky);
    EXPECT_EQ(display->out_depth, 4);
    EXPECT_EQ(select_mode, SELMODE_NORMAL);
    EXPECT_EQ(select_combo_flags, 0);
    // a draw pen beyond the depth in pen mode
    draw_globals.palette_mode = PALETTEMODE_PEN;
    // Depth 4 allows pens 0 to 15, so 16 is the first one refused and 15 the last one accepted.
    draw_globals.draw_pen = 16;
    EXPECT_EQ(bind_output_device(nullptr), ERR_PENRANGE);
    draw_globals.draw_pen = 15;
    EXPECT_EQ(bind_output_device(nullptr), 0);
    // draw_globals outlives the test, so the pen settings are put back by hand.
    draw_globals.palette_mode = PALETTEMODE_REMAP;
    draw_globals.draw_pen = 0;
}

TEST_F(Store, EndingASelectionReturnsToASuspendedDoubleBuffer) {
    make(1);
    // A local record that is not in bgpic_list. The fields below make the display look as if
    // drawing already goes to its double buffer.
    qmBGPic db = {};
    display->double_buffer = 1;
    display->hw_double_buffer = 1;
    display->double_buffer_bgpic = &db;
    current_output_bgpic = &db;
    display->out_kind = OUTPUT_BRUSH;
    qmidinfo id = {1, nullptr};
    ASSERT_EQ(select_output_device(nullptr, OBJ_BGPIC, &id, OUTPUT_BRUSH, 0, 0, 0), 0);
    // Selecting another target switches the double buffer off and notes that in
    // double_buffer_suspended, which is what lets the end of the selection restore it.
    EXPECT_EQ(display->double_buffer, 0);
    EXPECT_EQ(display->double_buffer_suspended, 1);
    EXPECT_EQ(end_output_selection(nullptr, display, 0), 0);
    EXPECT_EQ(current_output_bgpic, &db);
    EXPECT_EQ(display->double_buffer, 1);
    EXPECT_EQ(display->hw_double_buffer, 1);
    EXPECT_EQ(display->double_buffer_suspended, 0);
    // The record db disappears with this function, and TearDown ends a selection when out_kind is
    // not OUTPUT_DISPLAY. Clearing these fields keeps it from returning to a dead picture.
    display->double_buffer_bgpic = nullptr;
    display->double_buffer = 0;
    display->out_kind = OUTPUT_DISPLAY;
}

TEST_F(Store, CopiesOwnTheirSetsAndKeepSharing) {
    qmBGPic *src = make(1, 6, 4, 0x00FF00);
    // a separate logical set (as after scaling) that the shown set shares
    src->logical.bitmap = alloc_bitmap(3, 2, 0, nullptr);
    fill_bitmap_rect(src->logical.bitmap, 0, 0, 3, 2, 0x0000FF);
    src->logical_width = 3, src->logical_height = 2;
    src->shown = src->logical;
    src->shown_width = 3, src->shown_height = 2;
    qmCycleRange range = {100, 1, 2, 9};
    src->cycle_ranges = static_cast<qmCycleRange *>(qmos_alloc(sizeof range, 0));
    *src->cycle_ranges = range;
    src->cycle_count = 1;

    qmidinfo cid = {2, nullptr};
    ASSERT_EQ(bgpic_copy(nullptr, src, &cid), 0);
    // Copies are appended, so the first one follows the source in the list.
    qmBGPic *copy = bgpic_list->next;
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->loaded.bitmap, src->loaded.bitmap);
    EXPECT_NE(copy->logical.bitmap, src->logical.bitmap);
    EXPECT_TRUE(bgpic_logical_separate(copy));
    EXPECT_EQ(copy->shown.bitmap, copy->logical.bitmap); // shares as the source did
    EXPECT_EQ(copy->shown_width, 3);
    // Taken from the loaded image, 6 wide, not from the scaled set, which is 3 wide.
    EXPECT_EQ(copy->source_row_length, 6);
    EXPECT_NE(copy->cycle_ranges, src->cycle_ranges);
    EXPECT_EQ(copy->cycle_ranges[0].high, 9);
    EXPECT_EQ(read_bitmap_pixel(copy->logical.bitmap, 2, 1, 0) & 0xFFFFFF, 0x0000FFu);

    // a separate shown set is copied too, unless the picture is being copied by CopyBGPic
    src->shown.bitmap = alloc_bitmap(12, 8, 0, nullptr);
    src->shown_width = 12, src->shown_height = 8;
    qmidinfo c2 = {3, nullptr};
    ASSERT_EQ(bgpic_copy(nullptr, src, &c2), 0);
    qmBGPic *copy2 = copy->next;
    EXPECT_TRUE(bgpic_shown_separate(copy2));
    EXPECT_EQ(copy2->shown_width, 12);
    // While copying is set, the separate 12 by 8 shown set is left out, and the copy's shown set
    // falls back to sharing the logical one, 3 wide.
    src->copying = 1;
    qmidinfo c3 = {4, nullptr};
    ASSERT_EQ(bgpic_copy(nullptr, src, &c3), 0);
    qmBGPic *copy3 = copy2->next;
    EXPECT_EQ(copy3->shown.bitmap, copy3->logical.bitmap);
    EXPECT_EQ(copy3->shown_width, 3);

    // freeing the source leaves the copies whole (the sanitizer sees any shared handle)
    qmidinfo sid = {1, nullptr};
    ASSERT_EQ(bgpic_free(nullptr, &sid, 1), 0);
    EXPECT_EQ(read_bitmap_pixel(copy->loaded.bitmap, 5, 3, 0) & 0xFFFFFF, 0x00FF00u);
}

TEST_F(Store, StandInTakesTheTargetsImages) {
    qmBGPic stand = {};
    qmImageSet set = {alloc_bitmap(2, 2, 0, nullptr), nullptr, nullptr, nullptr};
    qmidinfo id = {4, nullptr};
    bgpic_init_stand_in(&stand, OBJ_ANIM, &id, 3, &id, &set, 2, 2, 24, 1);
    EXPECT_EQ(stand.header.type, OBJ_BGPIC);
    EXPECT_EQ(stand.frame, 3);
    EXPECT_EQ(stand.shown.bitmap, set.bitmap);
    EXPECT_EQ(stand.logical_width, 2);
    EXPECT_TRUE(list_is_empty(&stand.layers));
    free_bitmap(set.bitmap);
}

TEST(DrawingSettings, MaskModeAndAlphaIntensityRanges) {
    struct Case {
        int value, mask_code, alpha_code;
    } cases[] = {{-2, ERR_WRONGUSAGE, ERR_WRONGUSAGE},
                 {-1, ERR_WRONGUSAGE, 0},
                 {0, 0, 0},
                 {5, 0, 0},
                 {6, ERR_WRONGUSAGE, 0},
                 {255, ERR_WRONGUSAGE, 0},
                 {256, ERR_WRONGUSAGE, ERR_WRONGUSAGE}};
    output_settings_reset();
    EXPECT_EQ(get_alpha_intensity(), 128);
    // The values run in order and a refused one must leave the setting alone. The last accepted
    // values therefore remain: 5 for the mask mode, whose range is 0 to 5, and 255 for the
    // intensity, whose range is -1 to 255.
    for (const Case &c : cases) {
        EXPECT_EQ(set_mask_mode(c.value), c.mask_code) << c.value;
        EXPECT_EQ(set_alpha_intensity(c.value), c.alpha_code) << c.value;
    }
    EXPECT_EQ(get_mask_mode(), 5);
    EXPECT_EQ(draw_globals.mask_mode, 5);
    EXPECT_EQ(get_alpha_intensity(), 255);
    output_settings_reset();
}

} // namespace

namespace {

TEST_F(Store, DisplaySlotsAnswerForPictures) {
    bgpic_install_display_services();
    qmBGPic *pic = make(1, 30, 20);
    EXPECT_EQ(display_services.bgpic_width(pic), 30);
    EXPECT_EQ(display_services.bgpic_height(pic), 20);
    EXPECT_EQ(display_services.bgpic_transparent(pic), 0);
    qmShownEntry sprite = {};
    sprite.x = 10, sprite.y = 10, sprite.width = 4, sprite.height = 4, sprite.visible = 1;
    pic->shown_list = &sprite;
    // The sprite covers 10 to 13 on both axes. A 4 by 4 area at 6 ends at 9 and only touches it,
    // while 5 by 5 reaches 10 and overlaps. The INT_MAX rows would overflow if x + w were added as
    // int: the first lies far to the right, the second starts at -5 and runs across the sprite.
    struct Case {
        int x, y, w, h, overlaps;
    } cases[] = {{13, 13, 1, 1, 1},
                 {14, 10, 1, 1, 0},
                 {6, 6, 4, 4, 0},
                 {6, 6, 5, 5, 1},
                 {0, 0, 100, 100, 1},
                 {10, 14, 4, 9, 0},
                 {INT_MAX, 10, INT_MAX, 1, 0},
                 {-5, 11, INT_MAX, 1, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(display_services.bgpic_overlaps_sprite(pic, c.x, c.y, c.w, c.h), c.overlaps)
            << c.x << "," << c.y << " " << c.w << "x" << c.h;
    // The entry is a local variable, so it is unhooked before the picture is freed.
    pic->shown_list = nullptr;
    // a display's own picture goes with it
    display_services.free_bgpic(nullptr, pic);
    EXPECT_EQ(count(), 0);
    display_services = {};
}

} // namespace
