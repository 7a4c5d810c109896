// The backfill of a full screen, in process on the in-memory back end with a 1920 x 1080 monitor: the
// borderless display that covers the monitor behind a smaller full screen, what it shows, the order
// in which the windows open, and its brush, picture and display going away with the full screen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/memory_backend.h"
#include "display/open_display.h"
#include "display/pixel_util.h"
#include "display_lib_fixture.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "harness/harness.h"
#include "libs/bgpic/bgpic_commands.h"
#include "libs/brush/brush_commands.h"
#include "libs/display/display_lib.h"
#include "objects/bgpic.h"
#include "objects/brush.h"

namespace {

using testpx::px;

constexpr int MON_W = 1920, MON_H = 1080;

std::vector<displayarrayinfo *> open_order;
std::vector<std::pair<displayarrayinfo *, int>> pointer_shows;
int menu_bar = 0;

class Backfill : public DisplayLibTest {
  protected:
    void SetUp() override {
        open_library({{0, 0, MON_W, MON_H}}, {{640, 480}, {MON_W, MON_H}});
        ASSERT_EQ(open_brush_library(engine.state()), 0);
        ASSERT_EQ(open_bgpic_library(engine.state()), 0);
        open_order.clear();
        menu_bar = 0;
        // the library wraps the open slot; record the order beneath that
        display_backend.open_window = [](displayarrayinfo *d, int, qmBitmap *, qmBitmap *) {
            open_order.push_back(d);
            return membackend::open_display(d);
        };
        display_backend.menu_bar_height = [](displayarrayinfo *) { return menu_bar; };
        pointer_shows.clear();
        display_backend.show_pointer = [](displayarrayinfo *d, int show) {
            pointer_shows.push_back({d, show});
        };
    }
    void TearDown() override {
        brush_library_shutdown(engine.state());
        DisplayLibTest::TearDown();
    }

    // Display 2, 640 x 480, with the backfill table entries given (none: no backfill table), opened
    // and current.
    void open_display(const std::string &backfill) {
        std::string args = "LOADCONST r1, 2\nTABLE_NEW r2, 0, 4\nINDEX_SET r2, \"width\", 640\n"
                           "INDEX_SET r2, \"height\", 480\n";
        if (!backfill.empty()) args += "TABLE_NEW r3, 0, 4\n" + backfill + "INDEX_SET r2, \"backfill\", r3\n";
        ASSERT_TRUE(call("CreateDisplay", args, 2).ok());
        const qmh::Result r = call("OpenDisplay", "LOADCONST r1, 2\n", 1);
        ASSERT_TRUE(r.ok()) << r;
        open_order.clear();
    }
    qmh::Result change_mode(int mode) {
        return call("ChangeDisplayMode", "LOADCONST r1, " + std::to_string(mode) + "\n", 1);
    }

    static displayarrayinfo *backfill_of(displayarrayinfo *owner) {
        displayarrayinfo *b = nullptr;
        if (!owner->backfill_display_id.handle && !owner->backfill_display_id.id) return nullptr;
        if (find_display(owner->backfill_display_id, &b)) return nullptr;
        return b;
    }
    static int display_count() {
        int n = 0;
        for (displayarrayinfo *d = display_list; d; d = d->next)
            n++;
        return n;
    }
    static int bgpic_count() {
        int n = 0;
        for (qmBGPic *p = bgpic_list; p; p = p->next)
            n++;
        return n;
    }
    // Brush 1 of 4 x 4 with the pixels brush_pixel gives.
    void make_brush() {
        ASSERT_TRUE(call("CreateBrush", "LOADCONST r1, 1\nLOADCONST r2, 4\nLOADCONST r3, 4\n", 3).ok());
        qmBrush *brush = nullptr;
        const qmidinfo id{1, nullptr};
        ASSERT_EQ(find_brush(engine.state(), &id, &brush, 0), 0);
        qmBitmap *bm = nullptr, *mask = nullptr, *alpha = nullptr, *chunky = nullptr;
        uint32_t *palette = nullptr, transparent = 0;
        int w = 0, h = 0, depth = 0;
        ASSERT_TRUE(
            get_brush_images(&id, &bm, &mask, &alpha, &chunky, &palette, &w, &h, &depth, &transparent));
        qmBitmapLock l = {};
        ASSERT_TRUE(lock_bitmap(bm, 0, &l));
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                const uint32_t v = brush_pixel(x, y);
                std::memcpy(static_cast<uint8_t *>(l.base) + (int64_t(y) * l.pixels_per_row + x) * 4, &v, 4);
            }
        unlock_bitmap(&l);
    }
    static uint32_t brush_pixel(int x, int y) {
        return 0x100000u * uint32_t(x + 1) | 0x1000u * uint32_t(y + 1) | 0x80;
    }
};

// The backfill's picture file is kept whole up to the longest path; a longer name is refused naming it,
// since cut it would load another picture.
TEST_F(Backfill, APictureFileIsKeptWholeOrRefused) {
    const auto create = [&](int id, const std::string &file) {
        return call("CreateDisplay",
                    "LOADCONST r1, " + std::to_string(id) +
                        "\nTABLE_NEW r2, 0, 4\nTABLE_NEW r3, 0, 4\nINDEX_SET r3, \"type\", \"picture\"\n"
                        "INDEX_SET r3, \"brushfile\", \"" +
                        file + "\"\nINDEX_SET r2, \"backfill\", r3\n",
                    2);
    };
    const std::string longest(BRUSH_FILE_SIZE - 1, 'b'), past(BRUSH_FILE_SIZE, 'b');
    ASSERT_TRUE(create(3, longest).ok());
    EXPECT_EQ(std::string(display(3)->mode.backfill.brush_file), longest);
    const qmh::Result r = create(4, past);
    EXPECT_EQ(r.code, ERR_READFILE);
    EXPECT_EQ(r.message, past.substr(0, ERRARG_TEXT_SIZE - 1));
}

TEST_F(Backfill, AColourBackfillCoversTheMonitorBehindAFullScreenAndOpensFirst) {
    open_display("INDEX_SET r3, \"type\", \"color\"\nINDEX_SET r3, \"color\", 0x336699\n");
    displayarrayinfo *d = display(2);
    ASSERT_TRUE(change_mode(DISPMODE_FULLSCREEN).ok());
    ASSERT_EQ(d->fullscreen, 1);
    displayarrayinfo *b = backfill_of(d);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->backfill_display, 1);
    EXPECT_EQ(b->backfill_owner, d);
    EXPECT_EQ(b->fullscreen, 1) << "the owner's full-screen word is copied";
    const uint32_t want =
        DISPFLAG_BORDERLESS | DISPFLAG_FIXED | DISPFLAG_HIDEPOINTER | DISPFLAG_HIDEFROMTASKBAR;
    EXPECT_EQ(b->flags & want, want);
    EXPECT_EQ(b->monitor, d->monitor);
    EXPECT_EQ(b->x, 0);
    EXPECT_EQ(b->y, 0);
    EXPECT_EQ(b->width, MON_W);
    EXPECT_EQ(b->height, MON_H);
    EXPECT_EQ(b->open, 1);
    EXPECT_EQ(b->activate, 0);
    ASSERT_EQ(open_order.size(), 2u);
    EXPECT_EQ(open_order[0], b) << "the backfill opens below its owner";
    EXPECT_EQ(open_order[1], d);
    EXPECT_EQ(current_display, d);
    // the pointer hides over the backfill and shows again over the display opened after it
    ASSERT_GE(pointer_shows.size(), 2u);
    EXPECT_EQ(pointer_shows[pointer_shows.size() - 2], std::make_pair(b, 0));
    EXPECT_EQ(pointer_shows.back(), std::make_pair(d, 1));
    // its picture is the colour all over, and so is the redrawn window
    ASSERT_NE(b->bgpic, nullptr);
    for (auto [x, y] : {std::pair{0, 0}, {MON_W - 1, MON_H - 1}, {960, 540}}) {
        EXPECT_EQ(px(b->bgpic->loaded.bitmap, x, y), 0x336699u) << x << "," << y;
        EXPECT_EQ(membackend::presented(b, x, y), 0x336699u) << x << "," << y;
    }
    // back to a window: the display's own backfill is made anew behind the window
    const qmidinfo pic = d->backfill_bgpic_id;
    ASSERT_TRUE(change_mode(DISPMODE_WINDOWED).ok());
    EXPECT_EQ(d->fullscreen, 0);
    b = backfill_of(d);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->fullscreen, 0);
    EXPECT_EQ(display_count(), 2);
    qmidinfo pic_copy = pic;
    qmBGPic *found = nullptr;
    EXPECT_NE(find_bgpic(engine.state(), &pic_copy, &found, 0), 0) << "the old picture is freed";
    // closing the window frees display, picture and handles
    ASSERT_TRUE(call("CloseDisplay", "LOADCONST r1, 2\n", 1).ok());
    EXPECT_EQ(display_count(), 1);
    EXPECT_EQ(bgpic_count(), 1);
    EXPECT_EQ(d->backfill_bgpic_id.handle, nullptr);
    EXPECT_EQ(d->backfill_display_id.handle, nullptr);
}

int hijacks = 0;
int hijack(qmVmState *) {
    hijacks++;
    return 0;
}

// The mode switch makes the backfill with the libraries' own commands: what the script stored under
// their names never runs inside it.
TEST_F(Backfill, TheScriptsGlobalsUnderTheCommandNamesPlayNoPart) {
    open_display("INDEX_SET r3, \"type\", \"gradient\"\nINDEX_SET r3, \"color\", 0x102030\n"
                 "INDEX_SET r3, \"endcolor\", 0x405060\n");
    for (const char *name : {"CreateDisplay", "CreateBGPic", "CreateGradientBGPic", "CreateTexturedBGPic",
                             "LoadBrush", "CopyBrush", "ScaleBrush"})
        engine.add_command(name, hijack);
    hijacks = 0;
    displayarrayinfo *d = display(2);
    const qmh::Result r = change_mode(DISPMODE_FULLSCREEN);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(hijacks, 0);
    displayarrayinfo *b = backfill_of(d);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->bgpic, nullptr);
    EXPECT_EQ(px(b->bgpic->loaded.bitmap, 0, 0), 0x102030u);
    EXPECT_EQ(d->open, 1);
}

TEST_F(Backfill, TheMenuBarOffsetIsLeftFreeUnlessTheBackfillHidesIt) {
    // {backfill entries, expected y and height}: a script's backfill keeps the menu bar; the black
    // backfill of a full screen without one hides it
    struct Case {
        const char *name;
        std::string entries;
        int y, height;
        uint32_t colour;
    } cases[] = {
        {"own colour backfill", "INDEX_SET r3, \"type\", \"color\"\nINDEX_SET r3, \"color\", 0xFF0000\n", 20,
         MON_H - 20, 0xFF0000},
        {"own backfill that hides the title bar",
         "INDEX_SET r3, \"type\", \"color\"\nINDEX_SET r3, \"color\", 0x00FF00\nINDEX_SET r3, "
         "\"hidetitlebar\", 1\n",
         0, MON_H, 0x00FF00},
        {"no backfill: black", "", 0, MON_H, 0},
    };
    menu_bar = 20;
    for (const Case &c : cases) {
        open_display(c.entries);
        displayarrayinfo *d = display(2);
        ASSERT_TRUE(change_mode(DISPMODE_FULLSCREEN).ok()) << c.name;
        displayarrayinfo *b = backfill_of(d);
        ASSERT_NE(b, nullptr) << c.name;
        EXPECT_EQ(b->y, c.y) << c.name;
        EXPECT_EQ(b->height, c.height) << c.name;
        EXPECT_EQ(b->width, MON_W) << c.name;
        EXPECT_EQ(px(b->bgpic->loaded.bitmap, 5, c.height - 1), c.colour) << c.name;
        // a window keeps only a backfill of its own
        ASSERT_TRUE(change_mode(DISPMODE_WINDOWED).ok()) << c.name;
        EXPECT_EQ(backfill_of(d) != nullptr, !c.entries.empty()) << c.name;
        ASSERT_TRUE(call("CloseDisplay", "LOADCONST r1, 2\n", 1).ok()) << c.name;
        EXPECT_EQ(display_count(), 1) << c.name << ": closing frees the backfill";
        EXPECT_EQ(bgpic_count(), 1) << c.name;
        current_display = nullptr;
        ASSERT_TRUE(call("FreeDisplay", "LOADCONST r1, 2\n", 1).ok()) << c.name;
    }
}

TEST_F(Backfill, TextureAndPictureBackfillsShowTheirBrush) {
    make_brush();
    // texture: the brush tiled from the top left corner
    open_display("INDEX_SET r3, \"type\", \"texture\"\nINDEX_SET r3, \"brush\", 1\n");
    displayarrayinfo *d = display(2);
    ASSERT_TRUE(change_mode(DISPMODE_FULLSCREEN).ok());
    displayarrayinfo *b = backfill_of(d);
    ASSERT_NE(b, nullptr);
    int wrong = 0;
    for (int y = 0; y < MON_H; y += 37)
        for (int x = 0; x < MON_W; x += 29)
            wrong += px(b->bgpic->loaded.bitmap, x, y) != brush_pixel(x % 4, y % 4);
    EXPECT_EQ(wrong, 0);
    // the copy of the brush is the backfill's own and goes with it
    const qmidinfo copy = d->backfill_brush_id;
    ASSERT_TRUE(copy.handle != nullptr);
    ASSERT_TRUE(change_mode(DISPMODE_WINDOWED).ok());
    qmBrush *found = nullptr;
    EXPECT_NE(find_brush(engine.state(), &copy, &found, 0), 0);
    const qmidinfo original{1, nullptr};
    EXPECT_EQ(find_brush(engine.state(), &original, &found, 0), 0) << "the script's brush stays";
    ASSERT_TRUE(call("CloseDisplay", "LOADCONST r1, 2\n", 1).ok());
    current_display = nullptr;

    // picture: the brush centred on the start colour
    open_display("INDEX_SET r3, \"type\", \"picture\"\nINDEX_SET r3, \"brush\", 1\nINDEX_SET r3, \"color\", "
                 "0x0000FF\n");
    d = display(2);
    ASSERT_TRUE(change_mode(DISPMODE_FULLSCREEN).ok());
    b = backfill_of(d);
    ASSERT_NE(b, nullptr);
    const int bx = (MON_W - 4) / 2, by = (MON_H - 4) / 2;
    wrong = 0;
    for (int y = by - 2; y < by + 6; y++)
        for (int x = bx - 2; x < bx + 6; x++) {
            const bool inside = x >= bx && x < bx + 4 && y >= by && y < by + 4;
            wrong += px(b->bgpic->loaded.bitmap, x, y) != (inside ? brush_pixel(x - bx, y - by) : 0x0000FFu);
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(px(b->bgpic->loaded.bitmap, 0, 0), 0x0000FFu);
}

TEST_F(Backfill, AReopenedFullScreenKeepsOneBackfillAndAFailedOneLeavesNothing) {
    open_display("");
    displayarrayinfo *d = display(2);
    ASSERT_TRUE(change_mode(DISPMODE_FULLSCREEN).ok());
    ASSERT_NE(backfill_of(d), nullptr);
    // a window style change closes and reopens the full screen: the new backfill replaces the old one
    ASSERT_TRUE(call("SetDisplayAttributes", "TABLE_NEW r1, 0, 1\nINDEX_SET r1, \"nohide\", 1\n", 1).ok());
    EXPECT_EQ(d->open, 1);
    ASSERT_NE(backfill_of(d), nullptr);
    EXPECT_EQ(display_count(), 2);
    EXPECT_EQ(bgpic_count(), 2);
    ASSERT_TRUE(change_mode(DISPMODE_WINDOWED).ok());
    ASSERT_TRUE(call("CloseDisplay", "LOADCONST r1, 2\n", 1).ok());
    current_display = nullptr;

    // a texture brush that does not exist: the window does not open and nothing of its backfill stays
    ASSERT_TRUE(
        call("CreateDisplay",
             "LOADCONST r1, 2\nTABLE_NEW r2, 0, 2\nTABLE_NEW r3, 0, 2\nINDEX_SET r3, \"type\", \"texture\"\n"
             "INDEX_SET r3, \"brush\", 9\nINDEX_SET r2, \"backfill\", r3\n",
             2)
            .ok());
    d = display(2);
    EXPECT_EQ(call("OpenDisplay", "LOADCONST r1, 2\n", 1).code, ERR_FINDBRUSH);
    EXPECT_EQ(d->open, 0);
    EXPECT_EQ(backfill_of(d), nullptr);
    EXPECT_EQ(display_count(), 1);
    EXPECT_EQ(bgpic_count(), 1);
    // without the backfill it opens
    d->mode.backfill.type = 0;
    EXPECT_TRUE(call("OpenDisplay", "LOADCONST r1, 2\n", 1).ok());
    EXPECT_EQ(d->open, 1);
}

} // namespace
