// ChangeDisplayMode on the player's own SDL back end under SDL's offscreen driver, whose one screen
// mode of 0 x 0 takes any size: a full screen whose window could not have a picture is refused by the
// call itself with the code a missing screen mode gives, and the display stays the open window it was.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "display/display.h"
#include "display/display_backend.h"
#include "engine/errcodes.h"
#include "harness/harness.h"
#include "libs/bgpic/bgpic_commands.h"
#include "libs/brush/brush_commands.h"
#include "libs/display/display_lib.h"
#include "objects/bgpic.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_window.h"

namespace {

class FullScreenOnSdl : public ::testing::Test {
  protected:
    qmh::Engine engine;

    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        display_backend = {}; // the library installs SDL's back end on an empty record
        ASSERT_EQ(qmos_platform_init(), 0);
        ASSERT_EQ(open_display_library(engine.state()), 0);
        // a full screen larger than the display has a backfill, made of a brush and a picture
        ASSERT_EQ(open_brush_library(engine.state()), 0);
        ASSERT_EQ(open_bgpic_library(engine.state()), 0);
        ASSERT_TRUE(call("CreateDisplay",
                         "LOADCONST r1, 2\nTABLE_NEW r2, 0, 2\nINDEX_SET r2, \"width\", 64\n"
                         "INDEX_SET r2, \"height\", 48\n",
                         2)
                        .ok());
        ASSERT_TRUE(call("OpenDisplay", "LOADCONST r1, 2\n", 1).ok());
        ASSERT_NE(window(), nullptr);
    }
    void TearDown() override {
        brush_library_shutdown(engine.state());
        current_display = nullptr;
        display_library_shutdown(engine.state());
        bgpics_free_all(engine.state());
        display_module_reset();
        qmos_platform_shutdown();
        display_backend = {};
    }

    qmh::Result call(const std::string &name, const std::string &args, int nargs) {
        std::string lower = name;
        for (char &c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return engine.run(".function main\nGLOBAL_GET r0, \"" + lower + "\"\n" + args + "CALL r0, " +
                          std::to_string(nargs + 1) + ", 1\nRETURN r0, 1, 0\n.end\n");
    }
    qmh::Result full_screen(int width, int height) {
        return call("ChangeDisplayMode",
                    "LOADCONST r1, " + std::to_string(DISPMODE_FULLSCREEN) + "\nLOADCONST r2, " +
                        std::to_string(width) + "\nLOADCONST r3, " + std::to_string(height) + "\n",
                    3);
    }
    static displayarrayinfo *display() {
        displayarrayinfo *d = nullptr;
        find_display(qmidinfo{2, nullptr}, &d);
        return d;
    }
    static SDL_Window *window() {
        const qmPlatformWindow *w = display() ? platform_window_of(display()) : nullptr;
        return w ? w->window : nullptr;
    }
    // The display is still the open 64 x 48 window it was, shown at that size.
    static void expect_unchanged_window() {
        displayarrayinfo *d = display();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->open, 1);
        EXPECT_EQ(d->fullscreen, 0);
        EXPECT_EQ(d->width, 64);
        EXPECT_EQ(d->height, 48);
        ASSERT_NE(window(), nullptr);
        int w = 0, h = 0;
        SDL_GetWindowSize(window(), &w, &h);
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 48);
        EXPECT_EQ(SDL_GetWindowFlags(window()) & SDL_WINDOW_FULLSCREEN, 0u);
    }
};

TEST_F(FullScreenOnSdl, AModeNoPictureCanBackIsRefusedAndTheWindowStays) {
    // sides past 32,767, and sides within it whose area passes 2^28 pixels
    const struct {
        int width, height;
    } refused[] = {{100000, 100000}, {32768, 48}, {64, 32768}, {20000, 20000}};
    for (const auto &c : refused) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        EXPECT_EQ(full_screen(c.width, c.height).code, ERR_WINDOW);
        expect_unchanged_window();
        // the script goes on: the display refreshes as before
        EXPECT_TRUE(call("RefreshDisplay", "", 0).ok());
    }
}

TEST_F(FullScreenOnSdl, AModeThatFitsIsTakenAndLeft) {
    const qmh::Result r = full_screen(320, 200);
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_NE(display(), nullptr);
    EXPECT_EQ(display()->fullscreen, 1);
    ASSERT_NE(window(), nullptr);
    int w = 0, h = 0;
    SDL_GetWindowSize(window(), &w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 200);
    ASSERT_TRUE(
        call("ChangeDisplayMode", "LOADCONST r1, " + std::to_string(DISPMODE_WINDOWED) + "\n", 1).ok());
    expect_unchanged_window();
}

} // namespace
