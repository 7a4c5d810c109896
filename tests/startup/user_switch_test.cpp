// The player started in process as the program starts (SDL's offscreen driver): GUI+Return in a
// display's window switches it between window and full-screen scaling through the display code, and
// the start directory reaches the special folders.
#include <gtest/gtest.h>

#include <SDL.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "display/display.h"
#include "libs/system/requesters.h"
#include "platform/qmos_events_sdl.h"
#include "platform/qmos_window.h"
#include "qmapplet/qmapplet.h"
#include "startup/startup.h"
#include "startup_util.h"
#include "test_util/applet.h"

namespace {

// Runs the player inside the test process against a small applet and looks at the state it leaves.
// SetUp picks the SDL drivers, start writes the applet and brings the player up into run, and the
// tests then read the display list or feed key events through run.L. A test calls start itself,
// since the working directory differs between them, and does so before anything else that needs
// the player.
class RunningPlayer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before player_start, because SDL reads these when it initialises; the 1 overwrites
        // values inherited from the environment.
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    // Start-up of an applet whose main function only returns, run from the directory `from`.
    void start(const std::string &from) {
        const std::string applet = dir.file("a.qma");
        ASSERT_TRUE(qmapplet::write_file(
            applet, qmapplet::build(test_util::main_applet(
                        ".function main\n.source \"@main.qws\"\n.line 1\nRETURN r0, 1, 0\n.end\n"))));
        // The applet's path is absolute, under /tmp, so it is still found after this change of
        // directory.
        ASSERT_EQ(chdir(from.c_str()), 0);
        std::vector<std::string> args{"QuillmerePlayer", "-QUIET", applet};
        std::vector<char *> argv;
        // The pointers lead into the strings of args, which must not grow or change from here on.
        for (std::string &a : args)
            argv.push_back(a.data());
        // Ends argv as main's is ended, uncounted: argc is 3 and argv[3] is null.
        argv.push_back(nullptr);
        ASSERT_EQ(player_start(int(args.size()), argv.data(), &run), 0);
        // A failed ASSERT above returns early and leaves this false, so TearDown does not finish a
        // player that never started.
        started = true;
    }
    void TearDown() override {
        if (started) {
            EXPECT_EQ(player_finish(&run, 0), 0);
        }
    }

    // GUI+Return pressed and released in the display's window, and one full pump.
    int switch_by_keys(displayarrayinfo *d) {
        // Press and release are both queued before the single pump below.
        for (bool down : {true, false}) {
            SDL_Event e{};
            e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
            e.key.windowID = platform_window_of(d)->window_id;
            e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
            e.key.keysym.scancode = SDL_SCANCODE_RETURN;
            e.key.keysym.sym = SDLK_RETURN;
            e.key.keysym.mod = KMOD_LGUI;
            EXPECT_EQ(SDL_PushEvent(&e), 1);
        }
        qmos_reset_pump();
        int error = 0;
        qmos_handle_events(run.L, &error);
        return error;
    }

    // Removed only after TearDown has finished the player, as members are destroyed later.
    startup_test::TempDir dir{"qm-running"};
    qmPlayerRun run{};
    bool started = false;
};

TEST_F(RunningPlayer, GuiReturnSwitchesBetweenWindowAndFullScreenScaling) {
    start(dir.path);
    displayarrayinfo *d = display_list;
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->open);
    ASSERT_NE(platform_window_of(d), nullptr);
    EXPECT_EQ(d->fullscreen_scaled, 0);
    // Taken before the first switch, to compare after the second.
    const uint32_t window_flags = d->flags;
    EXPECT_EQ(switch_by_keys(d), 0);
    EXPECT_EQ(d->fullscreen_scaled, 1) << "the user's switch goes to full-screen scaling";
    EXPECT_EQ(platform_window_of(d)->pending_mode_switch, -1);
    EXPECT_EQ(switch_by_keys(d), 0);
    EXPECT_EQ(d->fullscreen_scaled, 0) << "and back into the window";
    EXPECT_EQ(d->flags, window_flags) << "with the window's flags";
}

TEST_F(RunningPlayer, StartDirectoryIsWhereTheProgramBegan) {
    // A directory apart from the applet's, so that the two cannot be confused in the answer.
    startup_test::TempDir from("qm-running-from");
    start(from.path);
    char buffer[1024] = "";
    ASSERT_EQ(get_system_dir(15, buffer, sizeof buffer), 1);
    char real[1024];
    ASSERT_NE(realpath(from.path.c_str(), real), nullptr);
    // Compared with the resolved path, since /tmp may itself be a symbolic link.
    EXPECT_EQ(std::string(buffer), real);
}

} // namespace
