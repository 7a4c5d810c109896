// Display blits, video frames, rectangle refresh and the built-in drawing, checked on the pixels the
// in-memory back end presents. Expected pixels come from the source pattern and the clipping rules.
#include <climits>
#include <vector>

#include "display/builtin.h"
#include "display/display_blit.h"
#include "display/picture.h"
#include "display/refresh.h"
#include "display/video_seams.h"
#include "display_fixture.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "test_adapter.h"

namespace {

// The red byte holds the column, the green byte the row and the blue byte is fixed, so a presented
// pixel tells which source pixel it came from: pattern(30, 5) is 0x1E055A. The fixed blue keeps
// every value apart from 0, which the tests expect where nothing was drawn. Columns and rows
// repeat after 256, more than the bitmaps here need.
uint32_t pattern(int x, int y) {
    return uint32_t((x & 0xFF) << 16 | (y & 0xFF) << 8 | 0x5A);
}

// The caller owns the bitmap and frees it with free_bitmap, unless it is handed to a display
// record that frees it on release.
qmBitmap *pattern_bitmap(int w, int h) {
    qmBitmap *bm = alloc_bitmap(w, h, 0, nullptr);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) write_pixel(bm, x, y, pattern(x, y), 0);
    return bm;
}

struct SatSeen {
    int kind, width, height, pixfmt, row;
    const uint32_t *palette;
};
std::vector<SatSeen> sat_seen;
// Copies the fields out of the event data, so a test can check them after the blit has returned.
// The palette is kept as a pointer, which lets a test check that the very same table was passed
// on.
void sat_record(dispsatelliteinfo *, int event, void *data, void *) {
    if (event != SATEVENT_BLIT) return;
    auto *b = static_cast<qmSatelliteBlit *>(data);
    sat_seen.push_back({b->kind, b->width, b->height, b->pixfmt, b->row, b->palette});
}

class BlitTest : public DisplayTest {
protected:
    // The base set-up has to come first: it starts the display module and installs the back end
    // that open_display belongs to. Each test then starts with an open 200 x 100 display with id 1
    // and a 100 x 50 pattern, so the source covers a quarter of the window.
    void SetUp() override {
        DisplayTest::SetUp();
        sat_seen.clear();
        d = make(1, 200, 100);
        ASSERT_EQ(membackend::open_display(d), 0);
        src = pattern_bitmap(100, 50);
    }
    void TearDown() override {
        free_bitmap(src);
        DisplayTest::TearDown();
    }
    // Adds the closing {0, 0} tag, so callers list just the tags they mean. The tag array lives
    // until this call returns, and the satellite is attached to display 1, the one made in SetUp.
    dispsatelliteinfo *attach(std::initializer_list<qmTagItem> tags) {
        std::vector<qmTagItem> t(tags);
        t.push_back({0, 0});
        return add_display_satellite({1, nullptr}, sat_record, nullptr, t.data(), 0);
    }
    displayarrayinfo *d = nullptr;
    qmBitmap *src = nullptr;
};

} // namespace

TEST_F(BlitTest, BuiltInBlitClipsAgainstTheTarget) {
    // width 100 at x -30 from source x 0: source columns 30..99 land on 0..69
    display_blit(src, 0, 0, d, -30, 10, 100, 20, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, -1, nullptr);
    for (int x = 0; x < 75; x++) {
        // Row 15 of the window is source row 5, because the blit starts at row 10. Columns 70 to
        // 74 lie right of the clipped rectangle and must still be 0.
        const uint32_t want = x < 70 ? pattern(x + 30, 5) : 0;
        ASSERT_EQ(membackend::presented(d, x, 15), want) << x;
    }
    // The blit covers rows 10 to 29, so rows 9 and 30 are the nearest ones it must leave alone.
    EXPECT_EQ(membackend::presented(d, 0, 9), 0u);
    EXPECT_EQ(membackend::presented(d, 0, 30), 0u);

    // positions whose sums overflow draw nothing
    membackend::clear_refreshes();
    // INT_MAX - 5 + 100 does not fit in an int, so clipping that adds position and size directly
    // would wrap to a negative edge. The first call has the overflow in the target position, the
    // second in the source column with a target that is fully visible.
    display_blit(src, 0, 0, d, INT_MAX - 5, INT_MAX - 5, 100, 20, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, -1,
                 nullptr);
    display_blit(src, INT_MAX - 5, 0, d, 0, 0, 100, 20, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, -1, nullptr);
    EXPECT_EQ(membackend::presented(d, 0, 0), 0u);
}

TEST_F(BlitTest, ClosedDisplayGetsNothing) {
    membackend::close_display(d);
    // A closed display is not an error for the built-in blit: it returns 0 and the back end sees
    // no refresh.
    EXPECT_EQ(display_builtin_blit(src, 0, 0, d, 0, 0, 10, 10, 0, 0, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(membackend::refreshes().empty());
}

TEST_F(BlitTest, LineRefreshesItsBoundingBox) {
    // The end points are given right to left, so the box has to be sorted first. Both ends are
    // drawn, which makes the box one larger than the differences: columns 2 to 10 are 9 wide, rows
    // 5 to 9 are 5 high.
    display_draw_line(d, 10, 5, 2, 9, 0xFFFFFF);
    ASSERT_EQ(membackend::refreshes().size(), 1u);
    const auto &r = membackend::refreshes()[0];
    EXPECT_EQ(r.x, 2);
    EXPECT_EQ(r.y, 5);
    EXPECT_EQ(r.width, 9);
    EXPECT_EQ(r.height, 5);
    EXPECT_EQ(membackend::presented(d, 10, 5), 0xFFFFFFu);
    EXPECT_EQ(membackend::presented(d, 2, 9), 0xFFFFFFu);
    // partly outside: the inside pixels only, no crash
    display_draw_line(d, -50, 0, 250, 0, 0x00FF00);
    EXPECT_EQ(membackend::presented(d, 0, 0), 0x00FF00u);
    EXPECT_EQ(membackend::presented(d, 199, 0), 0x00FF00u);
    display_draw_line(d, INT_MIN, 50, INT_MAX, 50, 0x00FF00); // clipped first: no walk of 2^32 steps
    EXPECT_EQ(membackend::presented(d, 100, 50), 0x00FF00u);
    display_draw_line(d, -10, -10, -5, 300, 0x00FF00); // wholly outside
    // The rectangle would reach column 239 and row 139. It is cut at the window's edge, and the
    // last pixel, 199, 99, must still be filled.
    display_rect_fill(d, 190, 90, 50, 50, 0x0000FF, 0);
    EXPECT_EQ(membackend::presented(d, 199, 99), 0x0000FFu);
    display_write_pixel(d, -1, 500, 0xFF); // outside: nothing
}

TEST_F(BlitTest, RefreshBracketHoldsBackUnlessForced) {
    d->refresh_bracket = 1;
    // The held-back refresh still reports success, so a caller cannot tell from the result that
    // nothing was shown. Both the refresh list and the pixel are checked for that reason.
    EXPECT_EQ(refresh_rect(src, 0, 0, d, 0, 0, 10, 10, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(membackend::refreshes().empty());
    EXPECT_EQ(membackend::presented(d, 1, 1), 0u);
    refresh_rect(src, 0, 0, d, 0, 0, 10, 10, nullptr, nullptr, BLIT_IGNORE_BRACKET);
    EXPECT_EQ(membackend::presented(d, 1, 1), pattern(1, 1));
}

TEST_F(BlitTest, RecordingCapturesInsteadOfShowing) {
    // Static because the seam is a plain function pointer: a lambda that captures cannot be stored
    // there. The next line sets the record anew, since a static keeps its values if the test is
    // repeated.
    static qmVideoRecording rec;
    rec = {0x02, 0};
    video_seams.recording = [] { return &rec; };
    refresh_rect(src, 0, 0, d, 0, 0, 10, 10, nullptr, nullptr, 0);
    EXPECT_EQ(rec.frame_changed, 1);
    EXPECT_TRUE(membackend::refreshes().empty());
    // With this flag the frame reaches the window although a recording is active. The count of 1
    // belongs to this call alone, as the first refresh left the list empty.
    refresh_rect(src, 0, 0, d, 0, 0, 10, 10, nullptr, nullptr, BLIT_SHOW_RECORDING);
    EXPECT_EQ(membackend::refreshes().size(), 1u);
}

TEST_F(BlitTest, WholeBufferOfAScaledDisplay) {
    // a 100 x 50 buffer on a display auto-scaled to 200 x 100 takes the scaled path: the built-in blit
    // refreshes the whole screen bitmap; a buffer of the scaled size goes unscaled
    d->auto_scale = 1;
    d->scaled_width = 200, d->scaled_height = 100;
    refresh_rect(src, 0, 0, d, 0, 0, 10, 10, nullptr, nullptr, BLIT_WHOLE_BUFFER);
    ASSERT_EQ(membackend::refreshes().size(), 1u);
    // The caller asked for a 10 x 10 rectangle, but on the scaled path the refresh is as wide as
    // the window.
    EXPECT_EQ(membackend::refreshes()[0].width, 200);
    EXPECT_EQ(display_blit_work_rgb(), nullptr); // no satellites, no adapter: never scaled here

    qmBitmap *big = pattern_bitmap(200, 100);
    membackend::clear_refreshes();
    refresh_rect(big, 0, 0, d, 0, 0, 10, 10, nullptr, nullptr, BLIT_WHOLE_BUFFER);
    // The buffer already has the scaled size of 200 x 100, so the requested rectangle is used as
    // it is and the refresh is 10 wide.
    EXPECT_EQ(membackend::refreshes()[0].width, 10);
    free_bitmap(big);

    // a satellite that wants scaled images makes the blit scale here, into the reused work bitmap
    attach({});
    refresh_rect(src, 0, 0, d, 0, 0, 10, 10, nullptr, nullptr, BLIT_WHOLE_BUFFER);
    qmBitmap *work = display_blit_work_rgb();
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->width, 200);
    ASSERT_EQ(sat_seen.size(), 1u);
    EXPECT_EQ(sat_seen[0].width, 200);
    // a 2x nearest scale: window pixel (2x, 2y) is source pixel (x, y)
    EXPECT_EQ(membackend::presented(d, 40, 20), pattern(20, 10));
    refresh_rect(src, 0, 0, d, 0, 0, 10, 10, nullptr, nullptr, BLIT_WHOLE_BUFFER);
    EXPECT_EQ(display_blit_work_rgb(), work); // reused
    // The work bitmap is kept as long as its size fits the request. A scaled width of 150 no
    // longer matches the 200 it was made with, so a new one has to take its place.
    d->scaled_width = 150;
    refresh_rect(src, 0, 0, d, 0, 0, 10, 10, nullptr, nullptr, BLIT_WHOLE_BUFFER);
    ASSERT_NE(display_blit_work_rgb(), nullptr);
    EXPECT_EQ(display_blit_work_rgb()->width, 150); // replaced
}

TEST_F(BlitTest, SatellitesGetPaletteOrRgbImages) {
    qmBitmap *pens = alloc_chunky(16, 8, 1);
    fill_plane_rect(pens, 0, 0, 16, 8, 3);
    uint32_t palette[256] = {};
    palette[3] = 0x123456;
    // The two satellites differ just in SATTAG_PALETTE, so one blit must produce both forms of the
    // image. The records arrive in the order of attaching: entry 0 is the one that takes palettes,
    // entry 1 the one that needs RGB.
    attach({{SATTAG_PALETTE, 1}, {SATTAG_UNSCALED, 1}});
    attach({{SATTAG_UNSCALED, 1}});
    // No RGB source is given; the image comes from the pens and the palette. The whole image is
    // pen 3, so the window must show palette entry 3, 0x123456.
    display_blit(nullptr, 0, 0, d, 0, 0, 16, 8, 0, 0, 0, nullptr, nullptr, pens, palette, -1, nullptr);
    ASSERT_EQ(sat_seen.size(), 2u);
    EXPECT_EQ(sat_seen[0].kind, 4);
    EXPECT_EQ(sat_seen[0].pixfmt, 14);
    EXPECT_EQ(sat_seen[0].palette, palette);
    EXPECT_EQ(sat_seen[1].kind, 1);
    EXPECT_GE(sat_seen[1].row, 16);
    EXPECT_NE(sat_seen[1].pixfmt, 14);
    EXPECT_EQ(membackend::presented(d, 5, 5), 0x123456u);
    free_chunky(pens);
}

TEST_F(BlitTest, AdapterWithoutPaletteSupportGetsAnRgbCopy) {
    qmPluginInfo info = testadapter::make_info();
    ASSERT_EQ(testadapter::install(&info, 0), 0);
    qmBitmap *pens = alloc_chunky(16, 8, 1);
    fill_plane_rect(pens, 0, 0, 16, 8, 1);
    // A single pixel of pen 7 marks the place where the blit's source rectangle starts. If the RGB
    // copy began anywhere else, its first pixel would be palette entry 1 instead of 0xABCDEF.
    fill_plane_rect(pens, 4, 2, 1, 1, 7);
    uint32_t palette[256] = {};
    palette[1] = 0x010101;
    palette[7] = 0xABCDEF;
    display_blit(nullptr, 4, 2, d, 30, 40, 8, 4, 0, 0, 0, nullptr, nullptr, pens, palette, -1, nullptr);
    auto &s = testadapter::state;
    ASSERT_EQ(s.blits.size(), 1u);
    // The copy begins at the rectangle, so the source position becomes 0, 0 although the caller
    // gave 4, 2. The target position and the size stay as they were.
    EXPECT_EQ(s.blits[0].srcx, 0);
    EXPECT_EQ(s.blits[0].srcy, 0);
    EXPECT_EQ(s.blits[0].dstx, 30);
    EXPECT_EQ(s.blits[0].width, 8);
    EXPECT_EQ(s.blit_flags[0] & QM_BLT_PALETTE, 0u);
    EXPECT_EQ(s.first_pixels[0], 0xABCDEFu);

    // with palette support the pens go as they are
    info.dispadapterflags |= DISPADAPTER_CHUNKYBLIT;
    // The same blit once more, now with transparent pen 7. Because the pens are passed on without
    // a copy, the source position remains 4, 2 and the adapter gets the caller's own palette.
    display_blit(nullptr, 4, 2, d, 30, 40, 8, 4, 0, 0, 0, nullptr, nullptr, pens, palette, 7, nullptr);
    ASSERT_EQ(s.blits.size(), 2u);
    EXPECT_EQ(s.blits[1].srcx, 4);
    EXPECT_NE(s.blit_flags[1] & QM_BLT_PALETTE, 0u);
    EXPECT_EQ(s.blits[1].palette, palette);
    EXPECT_EQ(s.blits[1].transparentpen, 7);
    free_chunky(pens);
}

TEST_F(BlitTest, AdapterScalingAndWorkBitmaps) {
    qmPluginInfo info = testadapter::make_info();
    ASSERT_EQ(testadapter::install(&info, DISPADAPTER_SCALES), 0);
    auto &s = testadapter::state;
    // an adapter that scales gets the unscaled rectangle with the scaled size
    display_blit(src, 1, 2, d, 3, 4, 10, 10, 200, 100, 0, nullptr, nullptr, nullptr, nullptr, -1, nullptr);
    ASSERT_EQ(s.blits.size(), 1u);
    // Source position 1, 2 is kept, as the adapter does the scaling from the original image, and
    // no work bitmap is made.
    EXPECT_EQ(s.blits[0].srcx, 1);
    EXPECT_EQ(s.blits[0].scaledwidth, 200);
    EXPECT_EQ(display_blit_work_rgb(), nullptr);

    // one that does not gets the scaled image from 0, 0
    info.dispadapterflags = 0;
    display_blit(src, 1, 2, d, 3, 4, 10, 10, 200, 100, 0, nullptr, nullptr, nullptr, nullptr, -1, nullptr);
    ASSERT_EQ(s.blits.size(), 2u);
    EXPECT_EQ(s.blits[1].srcx, 0);
    // The image is 200 wide by now, and a scaled width of 0 tells the adapter that nothing is left
    // to scale. Passing 200 in both places would ask for the scaling twice.
    EXPECT_EQ(s.blits[1].width, 200);
    EXPECT_EQ(s.blits[1].scaledwidth, 0);
    EXPECT_NE(s.blit_flags[1] & 0x20u, 0u);
    qmBitmap *work = display_blit_work_rgb();
    ASSERT_NE(work, nullptr);
    display_blit(src, 1, 2, d, 3, 4, 10, 10, 200, 100, 0, nullptr, nullptr, nullptr, nullptr, -1, nullptr);
    EXPECT_EQ(display_blit_work_rgb(), work);
    // The call before asked for the same 200 x 100 and got the same bitmap back. Another size has
    // to replace it.
    display_blit(src, 1, 2, d, 3, 4, 10, 10, 300, 150, 0, nullptr, nullptr, nullptr, nullptr, -1, nullptr);
    EXPECT_EQ(display_blit_work_rgb()->width, 300);

    // a chunky source replaces the RGB work bitmap by a chunky one
    qmBitmap *pens = alloc_chunky(20, 10, 1);
    // The two work bitmaps are not kept side by side: making the 40 x 20 chunky one drops the RGB
    // one of the blits before.
    display_blit(nullptr, 0, 0, d, 0, 0, 20, 10, 40, 20, 0, nullptr, nullptr, pens, nullptr, -1, nullptr);
    EXPECT_EQ(display_blit_work_rgb(), nullptr);
    ASSERT_NE(display_blit_work_pens(), nullptr);
    EXPECT_EQ(display_blit_work_pens()->width, 40);
    free_chunky(pens);
}

TEST_F(BlitTest, FxBlitClipsToTheShownBgpic) {
    static qmBGPic shown = {};
    shown.logical_width = shown.shown_width = 100, shown.logical_height = shown.shown_height = 50;
    d->bgpic = &shown;
    display_services.bgpic_width = [](const qmBGPic *) { return 100; };
    display_services.bgpic_height = [](const qmBGPic *) { return 50; };
    // The display record owns this bitmap from here on, and releasing the display frees it. With a
    // null source, fx_blit takes its pixels from here.
    d->back_bitmap = pattern_bitmap(100, 50);

    // Twenty columns fall off the left edge, so source columns 20 to 99 land on 0 to 79. The
    // refresh has to be the clipped rectangle, x 0 and width 80.
    fx_blit(nullptr, 0, 0, d, -20, 0, 100, 10);
    ASSERT_EQ(membackend::refreshes().size(), 1u);
    EXPECT_EQ(membackend::refreshes()[0].x, 0);
    EXPECT_EQ(membackend::refreshes()[0].width, 80);
    for (int x = 0; x < 82; x++) ASSERT_EQ(membackend::presented(d, x, 3), x < 80 ? pattern(x + 20, 3) : 0) << x;

    membackend::clear_refreshes();
    fx_blit(nullptr, 120, 0, d, 0, 0, 10, 10); // source beyond the shown width
    fx_blit(nullptr, 0, 0, d, INT_MAX - 3, 0, 100, 10);
    // Here the sum is harmless and the source is not: INT_MIN + 3 + INT_MAX is 2, so two target
    // rows seem visible, but they would need source row 2147483645 of a picture with 50 rows.
    fx_blit(nullptr, 0, 0, d, 0, INT_MIN + 3, 100, INT_MAX);
    EXPECT_TRUE(membackend::refreshes().empty());

    // a sprite under the rectangle: recomposed into the work buffer, which is shown
    d->work_bitmap = alloc_bitmap(100, 50, 0, nullptr);
    fill_bitmap_rect(d->work_bitmap, 0, 0, 100, 50, 0x777777);
    display_services.bgpic_overlaps_sprite = [](const qmBGPic *, int, int, int, int) { return 1; };
    static int composed;
    composed = 0;
    display_services.composite_region = [](qmVmState *, displayarrayinfo *, int, int, int, int, int) { composed++; };
    fx_blit(nullptr, 0, 0, d, 5, 5, 10, 10);
    EXPECT_EQ(composed, 1);
    // The work buffer is plain 0x777777 while the back bitmap holds the pattern, so this pixel
    // proves which of the two was shown.
    EXPECT_EQ(membackend::presented(d, 6, 6), 0x777777u);
    // The picture is a static of this test, so the display must let go of it before TearDown frees
    // the displays.
    d->bgpic = nullptr;
}

namespace {
int layer_calls = 0;
// Stands in for a layer update that fails. The frame belongs to the callee even then, so it is
// freed here, and the queue must not free it a second time.
int failing_layer(qmVmState *, displayarrayinfo *, void **, qmBitmap *frame, int, int, int, int) {
    free_bitmap(frame);
    layer_calls++;
    return 1234;
}
} // namespace

TEST_F(BlitTest, QueuedFramesDrawInOrderAndAnErrorFreesTheRest) {
    const uint32_t colours[3] = {0x110000, 0x002200, 0x000033};
    for (int i = 0; i < 3; i++) {
        qmBitmap *f = alloc_bitmap(10, 10, 0, nullptr);
        fill_bitmap_rect(f, 0, 0, 10, 10, colours[i]);
        // The queue takes over the frame, so the test does not free it. The frames are 10 wide and
        // start at columns 5, 6 and 7, so each later one covers most of the one before.
        ASSERT_EQ(display_queue_video_frame(d, nullptr, f, 5 + i, 5, 10, 10, nullptr), 0);
    }
    EXPECT_EQ(display_draw_video_frames(nullptr), 0);
    EXPECT_EQ(d->pending_frames, nullptr);
    ASSERT_EQ(membackend::refreshes().size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(membackend::refreshes()[i].x, 5 + i);
    // Column 7 lies in all three frames, so it shows the last one drawn. Column 5 lies in the
    // first frame alone and keeps its colour.
    EXPECT_EQ(membackend::presented(d, 7, 7), colours[2]);
    EXPECT_EQ(membackend::presented(d, 5, 7), colours[0]);

    // a layer whose update fails on the first frame: the others are freed undrawn
    static int layer;
    // A frame queued with a layer slot goes to frame_to_layer and not to the display. The stub
    // never looks into the slot, so the address of any object will do.
    void *slot = &layer;
    video_seams.frame_to_layer = failing_layer;
    layer_calls = 0;
    membackend::clear_refreshes();
    for (int i = 0; i < 3; i++)
        display_queue_video_frame(d, nullptr, alloc_bitmap(10, 10, 0, nullptr), 0, 0, 10, 10, &slot);
    EXPECT_EQ(display_draw_video_frames(nullptr), 1234);
    EXPECT_EQ(layer_calls, 1);
    EXPECT_EQ(d->pending_frames, nullptr);
    EXPECT_TRUE(membackend::refreshes().empty());

    // frames still queued when the display goes are freed with it
    display_queue_video_frame(d, nullptr, alloc_bitmap(4, 4, 0, nullptr), 0, 0, 4, 4, nullptr);
}

TEST_F(BlitTest, VWaitLimitsFramesOfTheDisplay) {
    struct Clock {
        int64_t now_us = 1000000;
        std::vector<int> sleeps;
    };
    // Static, because the two clock functions are plain function pointers and cannot capture. The
    // assignment below puts it back to its starting time.
    static Clock clock;
    clock = Clock{};
    qmLimiterClock c = {[](void *, qmos_timeval *tv) {
                            tv->seconds = unsigned(clock.now_us / 1000000);
                            tv->microseconds = unsigned(clock.now_us % 1000000);
                        },
                        [](void *, int ms) {
                            clock.sleeps.push_back(ms);
                            // The pretended sleep has to move the time on; otherwise the limiter
                            // would see no time pass while it waits.
                            clock.now_us += int64_t(ms) * 1000;
                        },
                        nullptr};
    gfx_set_limiter_clock(&c);
    // At 50 frames a second a frame lasts 20 ms. The second call comes 5 ms after the first and
    // sleeps the other 15. The third comes 25 ms later and is late already. The fourth, after 1
    // ms, would sleep 19 if waiting were not disabled. One sleep of 15 is all that may be
    // recorded.
    gfx_set_fps_limit(50);
    current_display = d;
    vwait_if_enabled(nullptr, 1); // a long pause: no sleep
    clock.now_us += 5000;
    vwait_if_enabled(nullptr, 1);
    clock.now_us += 25000;
    vwait_if_enabled(nullptr, 1);
    set_vwait_disabled(1);
    clock.now_us += 1000;
    vwait_if_enabled(nullptr, 1);
    set_vwait_disabled(0);
    EXPECT_EQ(clock.sleeps, (std::vector<int>{15}));
    // The limiter's clock and limit are global and the clock record is a local of this test, so
    // both are taken back before it goes out of scope.
    gfx_set_limiter_clock(nullptr);
    gfx_set_fps_limit(0);
}
