// The display library's commands on two monitors, in process on the in-memory back end: positions
// given relative to a monitor, the backfill display following its owner to another monitor, the
// attribute cases that go through the commands (shared pictures, percentage scaled sizes, leaving
// auto scaling), and a layer-scaled display whose picture the bgpic library rebuilds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/display_options.h"
#include "display/display_size.h"
#include "display/memory_backend.h"
#include "display/pixel_util.h"
#include "display/positions.h"
#include "display_lib_fixture.h"
#include "engine/errcodes.h"
#include "harness/harness.h"
#include "libs/bgpic/bgpic_commands.h"
#include "libs/brush/brush_commands.h"
#include "libs/display/display_lib.h"
#include "objects/bgpic.h"
#include "objects/output.h"

namespace {

// The second monitor starts at the first one's right edge and both tops are at y 0, so a position
// relative to monitor 2 becomes a desktop position by adding 1920 to x alone. Scripts number the
// monitors from 1, the displays' monitor field from 0: monitor 2 is index 1 in the checks below.
constexpr int MON2_X = 1920, MON2_W = 1280, MON2_H = 1024;

class DisplayMonitors : public DisplayLibTest {
  protected:
    void SetUp() override { open_library({{0, 0, 1920, 1080}, {MON2_X, 0, MON2_W, MON2_H}}, {{640, 480}}); }

    // Command(id, {entries}) where entries are INDEX_SET lines on r2.
    qmh::Result with_table(const std::string &name, int id, const std::string &entries) {
        // The id goes in r1 and the table in r2, and the table is passed even when entries is
        // empty. Entries must therefore address r2, which is what set() writes.
        return call(name, "LOADCONST r1, " + std::to_string(id) + "\nTABLE_NEW r2, 0, 4\n" + entries, 2);
    }
    // The table sits in r1 here because the command takes no id: it changes the selected display,
    // so a test has to open or select one first. Lines built with set() write to r2 and do not
    // fit; the entries are spelled out for r1 instead.
    qmh::Result attributes(const std::string &entries) {
        return call("SetDisplayAttributes", "TABLE_NEW r1, 0, 4\n" + entries, 1);
    }
    // The value is pasted into the assembly unquoted, so numbers and hex go in as they are, while
    // a string has to bring its own quotes, as "50%" does further down.
    static std::string set(const char *key, const std::string &value) {
        return std::string("INDEX_SET r2, \"") + key + "\", " + value + "\n";
    }
};

// Each case creates display 2, opens it and reads the desktop position the window ended up with.
// With 320 x 200 windows the centre of monitor 2 works out as x = 1920 + (1280 - 320) / 2 = 2400
// and y = (1024 - 200) / 2 = 412.
TEST_F(DisplayMonitors, PositionsCountFromTheirMonitorWhenTheWindowOpens) {
    // {options of CreateDisplay, options of OpenDisplay, expected x, y}; 320 x 200 windows
    const int cx2 = MON2_X + (MON2_W - 320) / 2, cy2 = (MON2_H - 200) / 2;
    // The fourth case has the least obvious rule: a monitor named on opening without a position
    // discards the x of 100 from creation, and the window is centred at 2400, 412 instead of
    // landing at 2020.
    struct Case {
        const char *name;
        std::string create, open;
        int x, y;
    } cases[] = {
        {"plain position on the first monitor", set("x", "100") + set("y", "50"), "", 100, 50},
        {"plain position on the second monitor", set("x", "100") + set("y", "50") + set("monitor", "2"), "",
         MON2_X + 100, 50},
        {"centred on the second monitor", set("monitor", "2"), "", cx2, cy2},
        {"moved to the second monitor when opening", set("x", "100"), set("monitor", "2"), cx2, cy2},
        {"opened with a position on the second monitor", set("monitor", "2"), set("x", "10") + set("y", "20"),
         MON2_X + 10, 20},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(
            with_table("CreateDisplay", 2, set("width", "320") + set("height", "200") + c.create).ok())
            << c.name;
        // A case without open options passes the plain number 1 as second argument, the others a
        // table, so both forms of the call are exercised.
        const qmh::Result r = c.open.empty() ? call("OpenDisplay", "LOADCONST r1, 2\nLOADCONST r2, 1\n", 2)
                                             : with_table("OpenDisplay", 2, c.open + set("noselect", "1"));
        ASSERT_TRUE(r.ok()) << c.name << ": " << r;
        EXPECT_EQ(display(2)->x, c.x) << c.name;
        EXPECT_EQ(display(2)->y, c.y) << c.name;
        // The relative marks must be gone once the window is open. x and y are desktop coordinates
        // by then, and a mark left set would let the monitor's origin be added a second time.
        EXPECT_EQ(display(2)->x_relative + display(2)->y_relative, 0) << c.name;
        ASSERT_TRUE(call("CloseDisplay", "LOADCONST r1, 2\n", 1).ok()) << c.name;
    }
}

// Follows one display on monitor 2 through four ways of getting a position: an attribute while
// closed, an attribute that reopens the window, MoveDisplay, and a plain close and open. Display 1
// stays open on the first monitor meanwhile.
TEST_F(DisplayMonitors, AttributePositionsOnASecondMonitorStayRelativeToIt) {
    ASSERT_TRUE(with_table("CreateDisplay", 1, set("width", "320") + set("height", "200")).ok());
    ASSERT_TRUE(
        with_table("CreateDisplay", 2, set("width", "320") + set("height", "200") + set("monitor", "2"))
            .ok());
    ASSERT_TRUE(with_table("OpenDisplay", 1, "").ok());
    // display 2 is closed: a new position waits for the window and then counts from monitor 2
    ASSERT_TRUE(call("SelectDisplay", "LOADCONST r1, 2\n", 1).ok());
    // Nothing can be placed yet, so the 30 has to be kept as relative to the monitor. On opening
    // it becomes 1920 + 30 = 1950; taken as a desktop position it would put the window on the
    // first monitor.
    ASSERT_TRUE(call("SetDisplayAttributes", "TABLE_NEW r1, 0, 2\nINDEX_SET r1, \"x\", 30\n", 1).ok());
    ASSERT_TRUE(call("OpenDisplay", "LOADCONST r1, 2\n", 1).ok());
    EXPECT_EQ(display(2)->x, MON2_X + 30);
    // a new window style reopens the window; the position given with it counts from monitor 2 as well
    ASSERT_TRUE(call("SetDisplayAttributes",
                     "TABLE_NEW r1, 0, 2\nINDEX_SET r1, \"sizeable\", 1\nINDEX_SET r1, \"y\", 40\n", 1)
                    .ok());
    EXPECT_EQ(display(2)->open, 1);
    EXPECT_TRUE(display(2)->flags & DISPFLAG_SIZEABLE);
    EXPECT_EQ(display(2)->x, MON2_X + 30) << "the position not given stays where it was";
    EXPECT_EQ(display(2)->y, 40);
    // MoveDisplay places at once; the window keeps that place when it opens again
    ASSERT_TRUE(call("MoveDisplay", "LOADCONST r1, 5\nLOADCONST r2, 6\n", 2).ok());
    EXPECT_EQ(display(2)->x, MON2_X + 5);
    ASSERT_TRUE(call("CloseDisplay", "LOADCONST r1, 2\n", 1).ok());
    ASSERT_TRUE(call("OpenDisplay", "LOADCONST r1, 2\n", 1).ok());
    // The stored x is already a desktop position, 1925. Reopening must not treat it as relative
    // again, which would give 1920 + 1925 = 3845, beyond the right edge of monitor 2 at 3200.
    EXPECT_EQ(display(2)->x, MON2_X + 5);
    EXPECT_EQ(display(2)->y, 6);
}

// Mode 7 stretches the 320 x 200 display over its monitor, and mode 1 has to undo that completely:
// position, size and scaling state are compared with what they were before the switch.
TEST_F(DisplayMonitors, FullScreenScalingOnTheSecondMonitorCoversItAndComesBack) {
    ASSERT_TRUE(with_table("CreateDisplay", 2,
                           set("width", "320") + set("height", "200") + set("monitor", "2") +
                               set("x", "100") + set("y", "50"))
                    .ok());
    ASSERT_TRUE(with_table("OpenDisplay", 2, "").ok());
    ASSERT_EQ(display(2)->x, MON2_X + 100);
    ASSERT_TRUE(call("ChangeDisplayMode", "LOADCONST r1, 7\n", 1).ok());
    displayarrayinfo *d = display(2);
    EXPECT_EQ(d->fullscreen_scaled, 1);
    // The window covers monitor 2 from that monitor's own origin, so the requested offset of 100,
    // 50 is set aside for as long as the mode lasts.
    EXPECT_EQ(d->x, MON2_X);
    EXPECT_EQ(d->y, 0);
    EXPECT_EQ(d->width, MON2_W);
    EXPECT_EQ(d->height, MON2_H);
    ASSERT_TRUE(call("ChangeDisplayMode", "LOADCONST r1, 1\n", 1).ok());
    EXPECT_EQ(d->fullscreen_scaled, 0);
    // The position from before the switch returns as a desktop position, 1920 + 100 = 2020, with
    // the old size. The scaling fields must be back at their unscaled values too, or the restored
    // window would still be treated as scaled.
    EXPECT_EQ(d->x, MON2_X + 100);
    EXPECT_EQ(d->y, 50);
    EXPECT_EQ(d->width, 320);
    EXPECT_EQ(d->auto_scale, 0) << "the display was not scaled before";
    EXPECT_EQ(d->scaled_width, 0);
    EXPECT_DOUBLE_EQ(d->scale_x, 1.0);
}

// The owner and its backfill are built by hand here instead of by a mode switch, so the move to
// another monitor is tested on its own, with a menu bar offset of 20 already in the backfill's
// position.
TEST_F(DisplayMonitors, TheBackfillDisplayFollowsItsOwnerToAnotherMonitor) {
    ASSERT_TRUE(with_table("CreateDisplay", 2, set("width", "640") + set("height", "480")).ok());
    // the backfill of a full screen on monitor 1: the whole monitor below a 20-pixel menu bar
    ASSERT_TRUE(with_table("CreateDisplay", 5,
                           set("width", "1920") + set("height", "1060") + set("x", "0") + set("y", "20") +
                               set("borderless", "1") + set("__backfill", "1"))
                    .ok());
    // The backfill opens with noselect and display 2 opens after it without, which leaves display
    // 2 as the one SetDisplayAttributes changes below.
    ASSERT_TRUE(with_table("OpenDisplay", 5, set("noselect", "1")).ok());
    ASSERT_TRUE(with_table("OpenDisplay", 2, "").ok());
    // The link has two halves: the owner refers to its backfill by id, the backfill to its owner
    // by pointer.
    display(2)->backfill_display_id = qmidinfo{5, nullptr};
    display(5)->backfill_owner = display(2);

    ASSERT_TRUE(call("SetDisplayAttributes", "TABLE_NEW r1, 0, 1\nINDEX_SET r1, \"monitor\", 2\n", 1).ok());
    EXPECT_EQ(display(2)->monitor, 1);
    const displayarrayinfo *b = display(5);
    EXPECT_EQ(b->monitor, 1);
    EXPECT_EQ(b->x, MON2_X);
    EXPECT_EQ(b->y, 20) << "the menu bar offset is kept";
    // The size is worked out again for the new monitor and not carried over: the width becomes
    // 1280 and the height 1024 - 20 = 1004. The screen bitmap has to be replaced at that size as
    // well, since the old one was made for 1920 x 1060.
    EXPECT_EQ(b->width, MON2_W);
    EXPECT_EQ(b->height, MON2_H - 20);
    ASSERT_NE(b->screen_bitmap, nullptr);
    EXPECT_EQ(b->screen_bitmap->width, MON2_W);
    EXPECT_EQ(b->screen_bitmap->height, MON2_H - 20);
    EXPECT_EQ(b->open, 1);
    // The link made by hand is cut again, so teardown does not reach display 5 through display 2.
    display(2)->backfill_display_id = qmidinfo{};
}

TEST_F(DisplayMonitors, AttributeCasesThroughTheCommands) {
    // a picture shown by one display cannot be given to another
    qmidinfo pic_id{7, nullptr};
    qmBGPic *pic = nullptr;
    // Picture 7 is 320 x 200. Display 3 is created without a width and takes the picture's.
    ASSERT_EQ(bgpic_create_filled(&pic_id, 320, 200, 0x336699, nullptr, 0, -1, nullptr, 0, &pic), 0);
    ASSERT_TRUE(with_table("CreateDisplay", 3, set("bgpic", "7")).ok());
    EXPECT_EQ(display(3)->bgpic, pic);
    EXPECT_EQ(display(3)->width, 320);
    // The refusal has to come without side effects: no half-made display 4 may stay in the list.
    EXPECT_EQ(with_table("CreateDisplay", 4, set("bgpic", "7")).code, ERR_MULTIBGPIC);
    EXPECT_EQ(display(4), nullptr);

    // a scaled width of "50%" of a 640-wide display, auto scaling, then back to no scaling at all
    ASSERT_TRUE(with_table("CreateDisplay", 2,
                           set("width", "640") + set("height", "480") + set("scalemode", "1") +
                               set("scalewidth", "\"50%\"") + set("scaleheight", "240"))
                    .ok());
    // The percentage is taken of the display's own width, 640 * 50 / 100 = 320, so scale_x is 320
    // / 640 = 0.5. The height is given in pixels, 240 of 480, which is the same factor.
    displayarrayinfo *d = display(2);
    EXPECT_EQ(d->scaled_width, 320);
    EXPECT_EQ(d->width, 320) << "the window takes the scaled size";
    EXPECT_DOUBLE_EQ(d->scale_x, 0.5);
    ASSERT_TRUE(with_table("OpenDisplay", 2, "").ok());
    // Turning scaling off on an open window must reset the scaled size and both factors together,
    // and give the window the unscaled 640 x 480 without leaving it closed.
    ASSERT_TRUE(attributes("INDEX_SET r1, \"scalemode\", 0\n").ok());
    EXPECT_EQ(d->auto_scale, 0);
    EXPECT_EQ(d->scaled_width, 0);
    EXPECT_DOUBLE_EQ(d->scale_x, 1.0);
    EXPECT_DOUBLE_EQ(d->scale_y, 1.0);
    EXPECT_EQ(d->width, 640) << "the window is as large as the picture again";
    EXPECT_EQ(d->height, 480);
    EXPECT_EQ(d->open, 1);
}

using testpx::nearest_column;
using testpx::nearest_row;
using testpx::px;

// Adds the brush and picture libraries to the two monitors, for the cases where a display command
// needs a picture rescaled, a backfill built or a brush as output.
class PictureCommands : public DisplayMonitors {
  protected:
    void SetUp() override {
        DisplayMonitors::SetUp();
        ASSERT_EQ(open_brush_library(engine.state()), 0);
        ASSERT_EQ(open_bgpic_library(engine.state()), 0);
    }
    void TearDown() override {
        // These service slots are globals and outlive the fixture. They are cleared so that a
        // later test that does not open the picture library finds no function in them. The brush
        // library is shut down before the base class, as it still needs the engine's state.
        display_size_services.bgpic_scale_logical = nullptr;
        display_size_services.bgpic_rescale_shown = nullptr;
        display_option_services.update_scale = nullptr;
        brush_library_shutdown(engine.state());
        DisplayMonitors::TearDown();
    }
    // Red is twice the column and green twice the row, so each pixel of the 100 x 100 source is
    // distinct and a sample from the wrong place shows up: (10, 20) gives 0x142840. The largest
    // value is 198, which fits its byte. The constant blue keeps unpainted black from passing as
    // column 0, row 0.
    static uint32_t source_pixel(int x, int y) { return uint32_t(x * 2) << 16 | uint32_t(y * 2) << 8 | 0x40; }
    // Every pixel of the bitmap is the 100 x 100 source scaled nearest to its size.
    static int wrong_pixels(qmBitmap *bm) {
        // The expected colour is computed from the 100 x 100 source whatever the bitmap's size, so
        // a bitmap scaled from an already reduced copy is caught as well.
        int wrong = 0;
        for (int y = 0; y < bm->height; y++)
            for (int x = 0; x < bm->width; x++)
                wrong += px(bm, x, y) !=
                         source_pixel(nearest_column(x, 100, bm->width), nearest_row(y, 100, bm->height));
        return wrong;
    }
};

// The picture exists in two sizes here: the logical one the script draws at and the shown one the
// window displays. The test changes one at a time and checks that the scale factor is the shown
// size divided by the logical size.
TEST_F(PictureCommands, ThePictureIsShownAtTheScaledSizeAndDrawnAtTheScriptsSize) {
    qmidinfo pic_id{7, nullptr};
    qmBGPic *pic = nullptr;
    ASSERT_EQ(bgpic_create_filled(&pic_id, 100, 100, 0, nullptr, 0, -1, nullptr, 0, &pic), 0);
    qmBitmapLock l = {};
    ASSERT_TRUE(lock_bitmap(pic->loaded.bitmap, 0, &l));
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++) {
            const uint32_t v = source_pixel(x, y);
            // A row may be longer than the picture is wide, so the offset counts in pixels_per_row
            // and not in 100; the 4 is the bytes of a pixel.
            std::memcpy(static_cast<uint8_t *>(l.base) + (int64_t(y) * l.pixels_per_row + x) * 4, &v, 4);
        }
    unlock_bitmap(&l);

    ASSERT_TRUE(with_table("CreateDisplay", 2,
                           set("bgpic", "7") + set("scalemode", "2") + set("scalewidth", "150") +
                               set("scaleheight", "150"))
                    .ok());
    displayarrayinfo *d = display(2);
    EXPECT_EQ(d->width, 150);
    // 150 shown for 100 drawn gives 1.5. The logical size stays at 100, and the shown bitmap has
    // to be a separate one as soon as the two sizes differ.
    EXPECT_DOUBLE_EQ(d->scale_x, 1.5);
    EXPECT_EQ(pic->logical_width, 100);
    ASSERT_EQ(pic->shown_width, 150);
    ASSERT_NE(pic->shown.bitmap, pic->logical.bitmap);
    EXPECT_EQ(wrong_pixels(pic->shown.bitmap), 0);
    ASSERT_NE(d->back_bitmap, nullptr);
    EXPECT_EQ(wrong_pixels(d->back_bitmap), 0) << "the display composes from the shown picture";

    // ChangeDisplaySize(50, 50) on the closed display: the script now draws at 50 x 50 in the same
    // 150 x 150 area
    ASSERT_TRUE(call("SelectDisplay", "LOADCONST r1, 2\n", 1).ok());
    ASSERT_TRUE(call("ChangeDisplaySize", "LOADCONST r1, 50\nLOADCONST r2, 50\n", 2).ok());
    EXPECT_EQ(d->width, 150);
    EXPECT_EQ(pic->logical_width, 50);
    EXPECT_EQ(pic->logical_height, 50);
    // The window area stays 150 wide while the script's width drops to 50, so the factor rises to
    // 150 / 50 = 3.
    EXPECT_DOUBLE_EQ(d->scale_x, 3.0);
    EXPECT_DOUBLE_EQ(d->scale_y, 3.0);
    ASSERT_EQ(pic->shown_width, 150);
    // Scaling up from the 50-wide logical picture would leave at most 50 different columns,
    // whereas the check expects the 100 of the source.
    EXPECT_EQ(wrong_pixels(pic->shown.bitmap), 0) << "shown again from the picture's source";
    EXPECT_EQ(wrong_pixels(d->back_bitmap), 0);
    current_display = nullptr;
}

// A display that scales its finished frame gets its picture's shape at the scaled size when its
// attributes change: a 4 x 2 mask whose left half is visible, scaled nearest to 10 x 6.
TEST_F(PictureCommands, BitmapScalingKeepsThePicturesShapeAtTheScaledSize) {
    qmidinfo pic_id{7, nullptr};
    qmBGPic *pic = nullptr;
    ASSERT_EQ(bgpic_create_filled(&pic_id, 4, 2, 0x808080, nullptr, 0, -1, nullptr, 0, &pic), 0);
    qmBitmap *mask = alloc_mask(nullptr, 4, 2, 1, nullptr, 0);
    ASSERT_NE(mask, nullptr);
    // Reads one mask pixel, leftmost in the highest bit: x = 9 is byte 1 shifted right by 6. A
    // plane that cannot be locked gives -1, which is neither bit value.
    auto bit = [](qmBitmap *m, int x, int y) {
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(m, &base, &bpr, 0);
        const int v = t ? base[y * bpr + x / 8] >> (7 - x % 8) & 1 : -1;
        if (t) unlock_plane(t);
        return v;
    };
    {
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(mask, &base, &bpr, 1);
        ASSERT_NE(t, nullptr);
        // 0xC0 is 11000000 in binary. One byte holds the 4 pixels of a row, so nothing beyond the
        // first byte needs setting.
        for (int y = 0; y < 2; y++)
            base[y * bpr] = 0xC0; // columns 0 and 1
        unlock_plane(t);
    }
    // At its natural size the picture uses the same images for loaded, logical and shown. The mask
    // was added afterwards, so the other two are copied again to carry it as well.
    pic->loaded.mask = mask;
    pic->logical = pic->shown = pic->loaded;

    ASSERT_TRUE(with_table("CreateDisplay", 2, set("bgpic", "7")).ok());
    ASSERT_TRUE(call("SelectDisplay", "LOADCONST r1, 2\n", 1).ok());
    // Scale mode 1 scales the finished frame, unlike mode 2 in the test before, which rescales the
    // picture. The factors are 10 / 4 = 2.5 and 6 / 2 = 3, and the window mask has to be scaled
    // separately because the picture stays 4 wide.
    ASSERT_TRUE(attributes("INDEX_SET r1, \"scalemode\", 1\nINDEX_SET r1, \"scalewidth\", 10\n"
                           "INDEX_SET r1, \"scaleheight\", 6\n")
                    .ok());
    displayarrayinfo *d = display(2);
    EXPECT_DOUBLE_EQ(d->scale_x, 2.5);
    EXPECT_DOUBLE_EQ(d->scale_y, 3.0);
    ASSERT_NE(d->window_mask, nullptr);
    ASSERT_EQ(d->window_mask->width, 10);
    ASSERT_EQ(d->window_mask->height, 6);
    int wrong = 0;
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 10; x++)
            wrong += bit(d->window_mask, x, y) != bit(mask, nearest_column(x, 4, 10), nearest_row(y, 2, 6));
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(pic->shown_width, 4) << "the picture itself keeps its size";
    current_display = nullptr;
}

// Display 2 asks for no backfill, yet its full screen gets one. It must cover the second monitor
// entirely, while the 640 x 480 display sits in front of it at x = 1920 + (1280 - 640) / 2 = 2240.
TEST_F(PictureCommands, AFullScreenOnTheSecondMonitorHasItsBackfillThere) {
    ASSERT_TRUE(
        with_table("CreateDisplay", 2, set("width", "640") + set("height", "480") + set("monitor", "2"))
            .ok());
    ASSERT_TRUE(with_table("OpenDisplay", 2, "").ok());
    ASSERT_TRUE(call("ChangeDisplayMode", "LOADCONST r1, 2\n", 1).ok());
    displayarrayinfo *b = nullptr;
    ASSERT_EQ(find_display(display(2)->backfill_display_id, &b), 0);
    EXPECT_EQ(b->monitor, 1);
    EXPECT_EQ(b->x, MON2_X);
    EXPECT_EQ(b->y, 0);
    EXPECT_EQ(b->width, MON2_W);
    EXPECT_EQ(b->height, MON2_H);
    EXPECT_EQ(display(2)->x, MON2_X + (MON2_W - 640) / 2) << "the full screen is centred on its monitor";
    current_display = nullptr;
}

TEST_F(PictureCommands, RefreshIsRefusedWhileABrushIsTheOutput) {
    ASSERT_TRUE(with_table("CreateDisplay", 2, "").ok());
    ASSERT_TRUE(with_table("OpenDisplay", 2, "").ok());
    ASSERT_TRUE(call("CreateBrush", "LOADCONST r1, 1\nLOADCONST r2, 16\nLOADCONST r3, 16\n", 3).ok());
    // what SelectBrush(1) does to the output
    const qmidinfo brush{1, nullptr};
    // The output is switched directly, without going through the script command, and display 2
    // stays open throughout.
    ASSERT_EQ(select_output_device(engine.state(), OBJ_BRUSH, &brush, OUTPUT_BRUSH, 0, 0, 0), 0);
    EXPECT_EQ(call("RefreshDisplay").code, ERR_SELECTBRUSH);
    // Handing the output back to display 2 makes the same call succeed, which shows that the
    // selected brush was the reason for the refusal.
    ASSERT_EQ(end_output_selection(engine.state(), display(2), 0), 0);
    EXPECT_TRUE(call("RefreshDisplay").ok());
}

// Whether a picture is blank decides if it is copied at all, so a picture wrongly taken for blank
// would leave a new display's buffers black. The cases sit at the edges of that decision.
TEST_F(PictureCommands, NewDisplaysShowTheirPictureWhetherBlankOrDrawnOn) {
    // the buffers and the screen bitmap come cleared and a blank picture is not copied into them; a
    // picture with one lit pixel at either end, or another fill colour, is
    struct Case {
        const char *what;
        uint32_t fill;    // of the picture
        // In a 64 x 48 picture the last pixel is 63, 47. Lighting just the first or just the last
        // one catches a blank check that skips either end.
        int lit_x, lit_y; // one pixel set to 0x123456, or -1
    } cases[] = {{"blank", 0, -1, -1},
                 {"first pixel", 0, 0, 0},
                 {"last pixel", 0, 63, 47},
                 {"filled", 0x00FF00, -1, -1}};
    // The picture and its display share a number, and each case takes a new one, because the
    // earlier displays still hold their pictures and a picture cannot be given to a second
    // display.
    int id = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qmidinfo pic_id{id, nullptr};
        qmBGPic *pic = nullptr;
        ASSERT_EQ(bgpic_create_filled(&pic_id, 64, 48, c.fill, nullptr, 0, -1, nullptr, 0, &pic), 0);
        if (c.lit_x >= 0) {
            qmBitmapLock l = {};
            ASSERT_TRUE(lock_bitmap(pic->loaded.bitmap, 0, &l));
            const uint32_t v = 0x123456;
            std::memcpy(static_cast<uint8_t *>(l.base) + (int64_t(c.lit_y) * l.pixels_per_row + c.lit_x) * 4,
                        &v, 4);
            unlock_bitmap(&l);
        }
        ASSERT_TRUE(with_table("CreateDisplay", id, set("bgpic", std::to_string(id))).ok());
        displayarrayinfo *d = display(id);
        ASSERT_NE(d, nullptr);
        int wrong = 0;
        for (int y = 0; y < 48; y++)
            for (int x = 0; x < 64; x++) {
                const uint32_t want = x == c.lit_x && y == c.lit_y ? 0x123456 : c.fill;
                // The back and the work buffer are compared separately, since either could miss
                // the copy on its own.
                wrong += px(d->back_bitmap, x, y) != want;
                wrong += px(d->work_bitmap, x, y) != want;
            }
        EXPECT_EQ(wrong, 0);
        ASSERT_NE(d->screen_bitmap, nullptr);
        // The display is not opened, so nothing has been drawn to its screen bitmap yet: it has to
        // be black even for the green picture.
        for (int y = 0; y < d->screen_bitmap->height; y++)
            for (int x = 0; x < d->screen_bitmap->width; x++)
                wrong += px(d->screen_bitmap, x, y) != 0;
        EXPECT_EQ(wrong, 0) << "the screen bitmap starts black";
        id++;
    }
    // a display with its own picture: black by default, or the fill colour
    ASSERT_TRUE(with_table("CreateDisplay", id, set("width", "64") + set("height", "48")).ok());
    ASSERT_TRUE(with_table("CreateDisplay", id + 1,
                           set("width", "64") + set("height", "48") + set("color", "0x0000FF"))
                    .ok());
    for (int k = 0; k < 2; k++) {
        displayarrayinfo *d = display(id + k);
        ASSERT_NE(d, nullptr);
        // The first display was given no colour and is expected black, the second has the blue
        // from its color entry.
        const uint32_t want = k ? 0x0000FF : 0;
        int wrong = 0;
        for (int y = 0; y < 48; y++)
            for (int x = 0; x < 64; x++)
                wrong += (px(d->bgpic->loaded.bitmap, x, y) != want) + (px(d->back_bitmap, x, y) != want) +
                         (px(d->work_bitmap, x, y) != want);
        EXPECT_EQ(wrong, 0) << k;
    }
}

} // namespace
