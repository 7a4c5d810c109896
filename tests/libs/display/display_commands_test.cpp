// The display library's commands in process, on the in-memory back end: creating and replacing
// displays, opening on a monitor, mode changes, hiding and showing, refresh refusals, the monitor and
// mode lists, the backfill display, and sizes that cannot be made.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/memory_backend.h"
#include "display/open_display.h"
#include "display_lib_fixture.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "harness/harness.h"
#include "libs/display/display_lib.h"
#include "objects/bgpic.h"
#include "objects/palette_std.h"

namespace {

using qmh::N;

// Runs the display library's commands as small register programs and checks two things after each:
// the code the command answers with, and the fields of the display record that display(id) finds.
// Each test gets a fresh library with the same two monitors and two modes. Most tests first create
// a closed display and then open it, because opening also makes it the current display, which the
// commands that take no display number work on. Refusals are followed by a look at the record, to
// show that the failed command left it as it was or made none.
class DisplayCommands : public DisplayLibTest {
  protected:
    // The tests below rely on these numbers: monitor 2 is the last one in range, its x is 1920,
    // the first monitor is 1920 wide, and the second mode is 800 wide.
    void SetUp() override { open_library({{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, {{640, 480}, {800, 600}}); }

    // CreateDisplay(id, {width = w, height = h [, more]}).
    qmh::Result create(int id, int w = 640, int h = 480, const std::string &more = "") {
        // The lines in more run after r2 holds the table and before the CALL, so they must write
        // into r2 and end with a newline. An option set there comes after width and height.
        return call("CreateDisplay",
                    "LOADCONST r1, " + std::to_string(id) + "\nTABLE_NEW r2, 0, 4\nINDEX_SET r2, \"width\", " +
                        std::to_string(w) + "\nINDEX_SET r2, \"height\", " + std::to_string(h) + "\n" + more,
                    2);
    }
    qmh::Result open(int id, const std::string &options = "") {
        // Without options the table is left out altogether and the argument count drops to 1, so
        // the command's path for a missing table is run too.
        if (options.empty()) return call("OpenDisplay", "LOADCONST r1, " + std::to_string(id) + "\n", 1);
        return call("OpenDisplay", "LOADCONST r1, " + std::to_string(id) + "\nTABLE_NEW r2, 0, 2\n" + options, 2);
    }
};

TEST_F(DisplayCommands, CreateReplacesAClosedDisplayButNeverTheCurrentOne) {
    ASSERT_TRUE(create(2, 320, 200).ok());
    ASSERT_NE(display(2), nullptr);
    EXPECT_EQ(display(2)->width, 320);
    // The display is still closed, so a second create under the same number takes its place. The
    // record is looked up again afterwards instead of keeping a pointer across the replacement.
    ASSERT_TRUE(create(2, 100, 50).ok());
    EXPECT_EQ(display(2)->width, 100);
    ASSERT_NE(display(2)->bgpic, nullptr);
    EXPECT_EQ(display(2)->bgpic->shown_width, 100);
    ASSERT_TRUE(open(2).ok());
    EXPECT_EQ(current_display, display(2));
    EXPECT_EQ(create(2, 50, 50).code, ERR_FREEADISPLAY);
    // The width is still 100 and not 50, so the refusal came before the old display was touched.
    EXPECT_EQ(display(2)->width, 100);
}

TEST_F(DisplayCommands, FreeAndMissingDisplays) {
    EXPECT_EQ(call("FreeDisplay", "LOADCONST r1, 9\n", 1).code, ERR_FINDDISPLAY);
    ASSERT_TRUE(create(3).ok());
    EXPECT_TRUE(call("FreeDisplay", "LOADCONST r1, 3\n", 1).ok());
    EXPECT_EQ(display(3), nullptr);
    EXPECT_EQ(open(3).code, ERR_FINDDISPLAY);
}

TEST_F(DisplayCommands, MonitorOutOfRange) {
    ASSERT_TRUE(create(2).ok());
    // Scripts count monitors from 1, so with two monitors both 0 and 3 are out of range. Number 2
    // is accepted and stored as index 1.
    EXPECT_EQ(open(2, "INDEX_SET r2, \"monitor\", 0\n").code, ERR_MONITORRANGE);
    EXPECT_EQ(open(2, "INDEX_SET r2, \"monitor\", 3\n").code, ERR_MONITORRANGE);
    EXPECT_EQ(display(2)->open, 0);
    const qmh::Result r = open(2, "INDEX_SET r2, \"monitor\", 2\n");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(display(2)->monitor, 1);
    EXPECT_EQ(open(2).code, ERR_WRONGUSAGE) << "already open";
    EXPECT_EQ(call("GetDisplayModes", "LOADCONST r1, 3\n", 1, 1).code, ERR_MONITORRANGE);
}

TEST_F(DisplayCommands, ChangeDisplayModeChecks) {
    // No display has been opened yet, so there is none whose mode could change.
    EXPECT_EQ(call("ChangeDisplayMode", "LOADCONST r1, 1\n", 1).code, ERR_CLOSEDDISPLAY);
    ASSERT_TRUE(create(2).ok());
    ASSERT_TRUE(open(2).ok());
    // a screen mode smaller than the display
    EXPECT_EQ(call("ChangeDisplayMode", "LOADCONST r1, 2\nLOADCONST r2, 320\nLOADCONST r3, 200\n", 3).code,
              ERR_WRONGUSAGE);
    EXPECT_EQ(call("ChangeDisplayMode", "LOADCONST r1, 5\n", 1).code, ERR_WRONGUSAGE);
    void *window = display(2)->platform_data;
    ASSERT_TRUE(call("ChangeDisplayMode", "LOADCONST r1, 1\n", 1).ok());
    EXPECT_EQ(display(2)->platform_data, window) << "windowed on a window changes nothing";
    EXPECT_EQ(display(2)->open, 1);
}

TEST_F(DisplayCommands, FullScreenScalingIsSwitchedOnTheOpenWindow) {
    ASSERT_TRUE(create(2, 320, 200).ok());
    ASSERT_TRUE(open(2).ok());
    const qmh::Result in = call("ChangeDisplayMode", "LOADCONST r1, 7\n", 1);
    ASSERT_TRUE(in.ok()) << in;
    EXPECT_EQ(display(2)->fullscreen_scaled, 1);
    EXPECT_EQ(display(2)->open, 1);
    EXPECT_TRUE(display(2)->flags & DISPFLAG_BORDERLESS);
    // Only the sum is checked, not how it is split. If the 320 x 200 shape is kept on 1920 x 1080,
    // the height limits the factor to 5.4, the picture is 1728 wide and the bars share the other
    // 192.
    EXPECT_EQ(display(2)->scaled_width + display(2)->letterbox_left + display(2)->letterbox_right, 1920);
    EXPECT_TRUE(call("ChangeDisplayMode", "LOADCONST r1, 7\n", 1).ok()) << "asking again does nothing";
    // Scaling has to be left through mode 1 before another full screen is accepted.
    EXPECT_EQ(call("ChangeDisplayMode", "LOADCONST r1, 2\n", 1).code, ERR_WRONGUSAGE);
    const qmh::Result out = call("ChangeDisplayMode", "LOADCONST r1, 1\n", 1);
    ASSERT_TRUE(out.ok()) << out;
    EXPECT_EQ(display(2)->fullscreen_scaled, 0);
    EXPECT_EQ(display(2)->open, 1);
    EXPECT_FALSE(display(2)->flags & DISPFLAG_BORDERLESS);
    EXPECT_EQ(display(2)->width, 320);
}

TEST_F(DisplayCommands, HideAndShowFollowTheState) {
    ASSERT_TRUE(create(2).ok());
    ASSERT_TRUE(open(2).ok());
    EXPECT_EQ(call("ShowDisplay").code, ERR_WRONGUSAGE);
    ASSERT_TRUE(call("HideDisplay").ok());
    // The open field has three states in these tests: 0 closed, 1 open and 2 hidden. Hiding needs
    // 1 and showing needs 2, so repeating either command is refused.
    EXPECT_EQ(display(2)->open, 2);
    EXPECT_EQ(call("HideDisplay").code, ERR_WRONGUSAGE);
    ASSERT_TRUE(call("ShowDisplay").ok());
    EXPECT_EQ(display(2)->open, 1);
}

TEST_F(DisplayCommands, RefreshIsRefusedWhileSomethingElseIsTheOutput) {
    ASSERT_TRUE(create(2).ok());
    ASSERT_TRUE(open(2).ok());
    // This success shows that the refusals below come from the two fields changed there and from
    // nothing else.
    EXPECT_TRUE(call("RefreshDisplay").ok());
    struct Case {
        int kind, double_buffer, code;
    } cases[] = {
        {OUTPUT_BRUSH, 0, ERR_SELECTBRUSH}, {OUTPUT_BRUSH, 1, ERR_ENDDOUBLEBUFFER}, {OUTPUT_BGPIC, 0, ERR_SELECTBG},
        {OUTPUT_MASK, 0, ERR_SELECTMASK},   {OUTPUT_ALPHA, 0, ERR_SELECTALPHACHANNEL},
    };
    for (const Case &c : cases) {
        // The fields are set straight on the record, so no brush, picture or mask has to exist.
        // For a brush, double_buffer decides which of two codes is answered.
        display(2)->out_kind = c.kind;
        display(2)->double_buffer = c.double_buffer;
        EXPECT_EQ(call("RefreshDisplay").code, c.code) << c.kind;
    }
    // The record is put back to a display that is its own output before the fixture shuts the
    // library down.
    display(2)->out_kind = OUTPUT_DISPLAY;
    display(2)->double_buffer = 0;
}

TEST_F(DisplayCommands, MonitorAndModeLists) {
    // GetMonitors()[1].x and GetDisplayModes()[1].width
    const std::string text = ".function main\n"
                             "GLOBAL_GET r0, \"getmonitors\"\nCALL r0, 1, 2\nINDEX_GET r1, r0, 1\nINDEX_GET r1, r1, \"x\"\n"
                             "GLOBAL_GET r2, \"getdisplaymodes\"\nCALL r2, 1, 2\nINDEX_GET r3, r2, 1\n"
                             "INDEX_GET r3, r3, \"width\"\nCOPY r2, r3\n"
                             "RETURN r1, 3, 0\n.end\n";
    // The mode list is built in r2 because r1 already holds the monitor's x. The width is then
    // copied down to r2, since RETURN takes consecutive registers; its count is one more than the
    // values, so 3 returns two.
    const qmh::Result r = engine.run(text);
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_EQ(r.values[0], N(1920)) << "the second monitor: tables count from index 0";
    EXPECT_EQ(r.values[1], N(800));
}

TEST_F(DisplayCommands, BackfillDisplayIsNotOpenedAtStartUp) {
    ASSERT_TRUE(create(1).ok());
    ASSERT_TRUE(create(5, 1920, 1080, "INDEX_SET r2, \"__backfill\", 1\n").ok());
    ASSERT_NE(display(5), nullptr);
    EXPECT_TRUE(display(5)->backfill_display);
    EXPECT_TRUE(display(5)->flags & DISPFLAG_HIDEFROMTASKBAR);
    // Display 1 is there for contrast: the same call opens it and passes over display 5.
    ASSERT_EQ(open_initial_displays(engine.state()), 0);
    EXPECT_EQ(display(1)->open, 1);
    EXPECT_EQ(display(5)->open, 0);
}

TEST_F(DisplayCommands, SizesThatCannotBeMadeLeaveNothingBehind) {
    EXPECT_EQ(create(4, 640, 480, "INDEX_SET r2, \"scalefactor\", 100000\n").code, ERR_BITMAP);
    EXPECT_EQ(display(4), nullptr);
    // The sides give 1,073,676,289 pixels, about 4 GiB at four bytes each. Either code is
    // accepted, but in both cases no record may remain.
    const int code = create(4, 32767, 32767).code;
    EXPECT_TRUE(code == ERR_BITMAP || code == ERR_WRONGUSAGE) << code;
    EXPECT_EQ(display(4), nullptr);
    // The number that was refused twice can still be used, so the failures left nothing that
    // blocks it.
    ASSERT_TRUE(create(4).ok());
    ASSERT_TRUE(open(4).ok());
    EXPECT_EQ(call("ChangeDisplaySize", "LOADCONST r1, 40000\nLOADCONST r2, 100\n", 2).code, ERR_BITMAP);
    EXPECT_EQ(display(4)->width, 640);
}

TEST_F(DisplayCommands, AttributeChangesThroughTheCommand) {
    EXPECT_EQ(call("SetDisplayAttributes", "LOADCONST r1, 5\n", 1).code, ERR_TABEXPECTED);
    ASSERT_TRUE(create(2).ok());
    ASSERT_TRUE(open(2).ok());
    void *window = display(2)->platform_data;
    ASSERT_TRUE(call("SetDisplayAttributes", "TABLE_NEW r1, 0, 1\nINDEX_SET r1, \"title\", \"Renamed\"\n", 1).ok());
    EXPECT_STREQ(display(2)->title, "Renamed");
    EXPECT_EQ(display(2)->platform_data, window) << "a new title keeps the window";
    EXPECT_EQ(display(2)->open, 1);
    // a new fill colour reaches what the display composes
    ASSERT_TRUE(call("SetDisplayAttributes", "TABLE_NEW r1, 0, 1\nINDEX_SET r1, \"color\", 1193046\n", 1).ok());
    // 1193046 is 0x123456 in decimal. The mask drops the top byte, so only the colour is compared.
    EXPECT_EQ(read_bitmap_pixel(display(2)->work_bitmap, 5, 5, 0) & 0xFFFFFFu, 0x123456u);
    // a display as wide as its monitor
    ASSERT_TRUE(create(3, -110000, 100).ok());
    // The negative width is already turned into the first monitor's 1920 when the display is
    // created, without opening it.
    EXPECT_EQ(display(3)->width, 1920);
}

TEST_F(DisplayCommands, ScreenCommandsAreNotSupported) {
    for (const char *name : {"GetPubScreens", "ShowScreen", "HideScreen", "SetScreenTitle", "GetFrontScreen", "SetSubtitle"})
        EXPECT_EQ(call(name).code, ERR_UNSUPPORTEDFEAT) << name;
}

// The pens of a display's work buffer that differ from pen, counted.
int pens_other_than(displayarrayinfo *d, int pen) {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = lock_plane(d->work_pens, &base, &bpr, 0);
    // A failed lock gives -1, which cannot be mistaken for the 0 that the callers expect.
    if (!token) return -1;
    int other = 0;
    // Rows are bpr bytes apart, which may be more than the width, so only the first width bytes of
    // each row are compared.
    for (int y = 0; y < d->work_pens->height; y++)
        for (int x = 0; x < d->work_pens->width; x++)
            other += base[size_t(y) * size_t(bpr) + size_t(x)] != pen;
    unlock_plane(token);
    return other;
}

// A display made with a palette shows pens of the palette's depth, every one the fill pen, and its
// fill changes by `fillpen`; a pen past the palette, a fill that pens cannot hold, a desktop display and
// a palette that does not exist are refused.
TEST_F(DisplayCommands, PaletteDisplayIsFilledWithItsPen) {
    uint32_t colours[256];
    int depth = 0;
    // The expected depth and colours come from the library's own table, so the checks below follow
    // it.
    ASSERT_TRUE(standard_palette(PALETTE_CGA, colours, &depth));
    ASSERT_TRUE(create(2, 40, 30, "INDEX_SET r2, \"palette\", -999\nINDEX_SET r2, \"fillpen\", 3\n").ok());
    displayarrayinfo *d = display(2);
    ASSERT_NE(d->bgpic, nullptr);
    EXPECT_EQ(d->bgpic->depth, depth);
    ASSERT_NE(d->bgpic->palette, nullptr);
    EXPECT_EQ(d->bgpic->palette[3] & 0xFFFFFFu, colours[3]);
    ASSERT_NE(d->work_pens, nullptr);
    EXPECT_EQ(d->work_pens->width, 40);
    EXPECT_EQ(pens_other_than(d, 3), 0);

    // SetDisplayAttributes takes no display number, so display 2 has to be selected first. It is
    // still closed.
    ASSERT_TRUE(call("SelectDisplay", "LOADCONST r1, 2\n", 1).ok());
    auto attrs = [&](const std::string &sets) {
        return call("SetDisplayAttributes", "TABLE_NEW r1, 0, 2\n" + sets, 1);
    };
    const qmh::Result changed = attrs("INDEX_SET r1, \"fillpen\", 5\n");
    ASSERT_TRUE(changed.ok()) << changed;
    EXPECT_EQ(pens_other_than(display(2), 5), 0);
    // The first pen past the palette is 1 << depth: with a depth of 4 that is 16, as the pens run
    // from 0 to 15.
    EXPECT_EQ(attrs("INDEX_SET r1, \"fillpen\", " + std::to_string(1 << depth) + "\n").code, ERR_PENRANGE);
    EXPECT_EQ(attrs("INDEX_SET r1, \"fillstyle\", 2\n").code, ERR_PALETTEFILL);

    const struct {
        const char *options;
        int code;
    } refused[] = {
        {"INDEX_SET r2, \"palette\", -999\nINDEX_SET r2, \"fillpen\", 16\n", ERR_PENRANGE},
        {"INDEX_SET r2, \"palette\", -999\nINDEX_SET r2, \"fillstyle\", 2\n", ERR_PALETTEFILL},
        {"INDEX_SET r2, \"palette\", -999\nINDEX_SET r2, \"desktop\", 1\n", ERR_DISPLAYDESKTOPPAL},
        {"INDEX_SET r2, \"palette\", 7\n", ERR_FINDPALETTE},
    };
    // Number 4 is not used elsewhere in this test, so a record found under it could only come from
    // a refused create.
    for (const auto &c : refused) {
        EXPECT_EQ(create(4, 40, 30, c.options).code, c.code) << c.options;
        EXPECT_EQ(display(4), nullptr) << "a refused display leaves no record";
    }
}

} // namespace
