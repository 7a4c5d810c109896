// What the user does to a display's window while the applet runs: shrinks it to a sliver, resizes it
// while an effect holds the picture, and, on a private X server, switches it to full screen with
// GUI+Return while holding keys, or has the pointer moved onto a picture shown at a scale that is not
// whole. Sizes are pushed as the window system does by the sdlinput plug-in, keys through the X
// server's XTEST extension.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "display/display_mode.h"
#include "e2e/scaled_fixture.h"
#include "test_util/x11_window.h"
#include "test_util/xvfb.h"

namespace user_window_e2e {
namespace {

using e2e::ATTRHEIGHT;
using e2e::ATTRRAWWIDTH;
using e2e::ATTRWIDTH;
using e2e::call_with_table;
using e2e::input;
using e2e::print_attribute;
using e2e::qasm_call;
using scaled_e2e::lines;
using scaled_e2e::ScaledDisplayApplets;

constexpr int ATTRRAWHEIGHT = 68;

// Waits, a tick at a time and at most 500 of them, until the window is the width wide; label names the
// loop, unique in its function.
std::string wait_for_raw_width(int width, const std::string &label) {
    std::string get =
        qasm_call("getattribute", {std::to_string(e2e::ATTR_DISPLAY), "0", std::to_string(ATTRRAWWIDTH)});
    get.replace(get.rfind(", 1\n"), 4, ", 2\n");
    return "LOADNUM r20, 0, 0\n" + label + ":\n" + qasm_call("wait", {"1"}) + "ADD r20, r20, 1\n" +
           "TESTLT 0, r20, 500\nJUMP " + label + "_end\n" + get + "TESTEQ 0, r0, " + std::to_string(width) +
           "\nJUMP " + label + "\n" + label + "_end:\n";
}

// The window's and the display's sizes, one line each: raw width, raw height, width, height.
std::string print_sizes() {
    return print_attribute(ATTRRAWWIDTH) + print_attribute(ATTRRAWHEIGHT) + print_attribute(ATTRWIDTH) +
           print_attribute(ATTRHEIGHT);
}

class UserWindowApplets : public ScaledDisplayApplets {
  protected:
    // main's code (without its RETURN) on the declared display, run by the capture player beside the
    // sdlinput plug-in
    test_util::Outcome run_on(const qmapplet::Declared &display, const std::string &code,
                              const std::vector<qmapplet::Declared> &more = {}) {
        qmapplet::Applet a = test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n" +
                                                    code + "RETURN r0, 1, 0\n.end\n");
        // the display after the objects it names (its menu)
        a.declared = more;
        a.declared.push_back(display);
        put("a.qma", qmapplet::build(a));
        if (!std::filesystem::exists(path("QuillmerePlayer")))
            e2e::install_with_sdl_input(dir, QM_CAPTURE_PLAYER);
        std::vector<std::string> env = e2e::offscreen_env();
        env.push_back("QMT_CAPTURE=" + path("capture"));
        return test_util::run_program(path("QuillmerePlayer"), {"-QUIET", "-PRINTERROR", path("a.qma")}, dir,
                                      env);
    }
};

qmapplet::Declared sizeable_display(int width, int height) {
    qmapplet::Declared d(DECLARED_DISPLAY, 1);
    d.display.width = width, d.display.height = height;
    d.display.flags |= DISPFLAG_SIZEABLE;
    return d;
}

// The user shrinks the window to a sliver: no room below the menu strip (12 points high) at heights of
// 12 and 5, or a side of 1 window pixel on a display whose scale factor is 2 (which scales its picture
// into the window). The window's display area keeps a side of one pixel, and the script runs on
// (before, Wait stopped it with 1055 "Wrong usage").
TEST_F(UserWindowApplets, ASliverOfAWindowLeavesADisplayOfOnePixelAndTheScriptRunsOn) {
    qmapplet::Declared menu(DECLARED_MENU, 1);
    qmapplet::MenuItem file;
    file.title = "File";
    qmapplet::MenuItem item;
    item.title = "New", item.id = "new";
    file.children = {item};
    menu.menu = {file};
    struct Case {
        const char *what;
        bool strip;
        double factor;
        std::vector<std::pair<int, int>> sizes; // the user's window sizes in turn
        std::vector<std::string> printed;       // raw width, raw height, width, height after each
    } cases[] = {
        {"below a menu strip",
         true,
         1.0,
         {{100, 12}, {90, 5}},
         {"100", "1", "100", "1", "90", "1", "90", "1"}},
        {"scale factor 2",
         false,
         2.0,
         {{1, 100}, {60, 1}},
         {"1", "100", "200", "100", "60", "1", "200", "100"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qmapplet::Declared d = sizeable_display(200, 100);
        if (c.strip) d.display.menu = 1;
        d.display.scale_factor = c.factor;
        std::string code;
        int n = 0;
        for (const auto &[w, h] : c.sizes) {
            code += input("resize", {std::to_string(w), std::to_string(h)}) +
                    wait_for_raw_width(w, "sized" + std::to_string(n++)) + print_sizes();
        }
        code += qasm_call("debugprint", {"\"ran on\""});
        const test_util::Outcome r = run_on(
            d, code, c.strip ? std::vector<qmapplet::Declared>{menu} : std::vector<qmapplet::Declared>{});
        ASSERT_EQ(r.status, 0) << r;
        std::vector<std::string> want = c.printed;
        want.push_back("ran on");
        EXPECT_EQ(lines(r.out), want) << r;
    }
}

// The user resizes the window of a 640 x 480 picture to 800 x 600 while an asynchronous effect holds
// that picture (the display keeps the picture's size meanwhile).
std::string user_size_while_held() {
    return qasm_call("createbgpic", {"2", "640", "480", "0x0000FF"}) + qasm_call("displaybgpic", {"2"}) +
           "GLOBAL_GET r0, \"displaybgpicpartfx\"\nLOADCONST r1, 2\nLOADCONST r2, 0\nLOADCONST r3, 0\n"
           "LOADCONST r4, 640\nLOADCONST r5, 480\nTABLE_NEW r6, 0, 0\nINDEX_SET r6, \"type\", 30\n"
           "INDEX_SET r6, \"speed\", 1\nINDEX_SET r6, \"async\", 1\nCALL r0, 7, 2\nGLOBAL_SET r0, "
           "\"effect\"\n" +
           input("resize", {"800", "600"}) + qasm_call("wait", {"10"});
}
std::string finish_effect() {
    return "GLOBAL_GET r0, \"finishasyncdraw\"\nGLOBAL_GET r1, \"effect\"\nCALL r0, 2, 1\n";
}

// While the effect holds its picture, the script shows a picture of 320 x 240 (the window takes its
// size, as after any picture the script shows), and the user then makes the window 700 x 500: the
// display takes that size at once, since the picture it shows is not held, and a box drawn at 650 is
// drawn; the end of the effect brings back no older size (before, the later size was lost: the
// display kept 320 x 240 in a window of 700 x 500).
TEST_F(UserWindowApplets, AUsersSizeIsTakenAtOnceWhenTheDisplaysPictureIsNoLongerHeld) {
    const std::string code =
        user_size_while_held() + qasm_call("createbgpic", {"3", "320", "240", "0x00FF00"}) +
        qasm_call("displaybgpic", {"3"}) + print_sizes() + input("resize", {"700", "500"}) +
        wait_for_raw_width(700, "resized") + print_sizes() + qasm_call("setfillstyle", {"1"}) +
        qasm_call("box", {"650", "100", "20", "20", "0xFF0000"}) + snap_display(0) + finish_effect() +
        print_sizes();
    const test_util::Outcome r = run_on(sizeable_display(640, 480), code);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"320", "240", "320", "240", "700", "500", "700", "500",
                                                      "700", "500", "700", "500"}));
    const scaled_e2e::Scene scene{0x00FF00, {{650, 100, 20, 20, scaled_e2e::RED}}};
    expect_snapshot(0, 700, 500, scene, true);
    expect_window(700, 500);
}

// While the effect holds its picture, the script switches to auto scaling in a window of 960 x 720: its
// own change replaces the user's 800 x 600, which the end of the effect does not bring back (before,
// it did).
TEST_F(UserWindowApplets, TheScriptsScaleModeReplacesAUsersSizeThatWaitsForAnEffect) {
    const std::string code =
        user_size_while_held() +
        call_with_table("setdisplayattributes", {},
                        {{"scalemode", "1"}, {"scalewidth", "960"}, {"scaleheight", "720"}}) +
        print_attribute(ATTRRAWWIDTH) + print_attribute(ATTRRAWHEIGHT) + finish_effect() +
        print_attribute(ATTRRAWWIDTH) + print_attribute(ATTRRAWHEIGHT);
    const test_util::Outcome r = run_on(sizeable_display(640, 480), code);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"960", "720", "960", "720"}));
    expect_window(960, 720);
}

// While the effect holds its picture, the script asks for 700 x 500 by ChangeDisplaySize and by
// SetDisplayAttributes: both are refused (1314, the picture is held) and the user's 800 x 600 still
// waits, so that the end of the effect gives the display the window's size and a box at 650, 470 is
// drawn there (before, the refused change dropped the user's size: the display stayed 640 x 480 in the
// 800 x 600 window, and ReadPixel(650, 470) failed with 1168).
TEST_F(UserWindowApplets, AScriptedSizeRefusedWhileAnEffectHoldsThePictureKeepsTheUsersSize) {
    const std::string last_error =
        "GLOBAL_GET r0, \"getlasterror\"\nCALL r0, 1, 2\n" + scaled_e2e::print_r0();
    std::string read = qasm_call("readpixel", {"650", "470"});
    read.replace(read.rfind(", 1\n"), 4, ", 2\n");
    const std::string code =
        user_size_while_held() + qasm_call("exitonerror", {"0"}) +
        qasm_call("changedisplaysize", {"700", "500"}) + last_error +
        call_with_table("setdisplayattributes", {}, {{"width", "700"}, {"height", "500"}}) + last_error +
        qasm_call("exitonerror", {"1"}) + finish_effect() + print_sizes() + qasm_call("setfillstyle", {"1"}) +
        qasm_call("box", {"650", "470", "20", "20", "0xFF0000"}) + read + scaled_e2e::print_r0() +
        snap_display(0);
    const test_util::Outcome r = run_on(sizeable_display(640, 480), code);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"1314", "1314", "800", "600", "800", "600",
                                                      std::to_string(0xFF0000)}));
    const scaled_e2e::Scene scene{0x0000FF, {{650, 470, 20, 20, scaled_e2e::RED}}};
    expect_snapshot(0, 800, 600, scene, true);
    expect_window(800, 600);
}

// --- on a private X server ---

class UserWindowOnX : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        QM_START_XVFB(server, "1024x768x24");
        make_dir("/tmp/qm-user-window-e2e-XXXXXX");
        put("lsan.supp", "leak:libdbus-1.so\n"); // SDL's X11 driver keeps a block of libdbus for good
    }
    void TearDown() override { remove_dir(); }

    std::vector<std::string> env() {
        return {"DISPLAY=" + server.display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                "LSAN_OPTIONS=suppressions=" + path("lsan.supp")};
    }
    // main's code (without its RETURN) and further functions, nested in main, on a 320 x 240 display
    // titled "user"
    void put_applet(const std::string &code, const std::string &functions = "") {
        qmapplet::Applet a = test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n" +
                                                    code + functions + "RETURN r0, 1, 0\n.end\n");
        qmapplet::Declared d(DECLARED_DISPLAY, 1);
        d.display.width = 320, d.display.height = 240;
        std::snprintf(d.display.title, sizeof d.display.title, "user");
        a.declared.push_back(d);
        put("a.qma", qmapplet::build(a));
    }
    // Waits until the player has printed the line, after the line after when one is given (false when
    // it ended first or 50 s passed).
    bool wait_for_line(const std::string &line, const std::atomic<bool> &ended,
                       const std::string &after = "") {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(path(".stdout"));
            bool seen = after.empty();
            for (std::string l; std::getline(in, l);) {
                if (seen && l == line) return true;
                seen = seen || l == after;
            }
            if (ended) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    test_util::Xvfb server;
};

// MovePointer(3, 7) on a 320 x 240 picture shown at 1.5 (auto scaling, in 480 x 360) and at 1.25
// (layer scaling, in 400 x 300): the pointer lands on a window pixel of that picture pixel, so MouseX()
// and MouseY() answer 3 and 7 (before, 2 and 6: the pixel before, where the product is not whole).
TEST_F(UserWindowOnX, MovePointerLandsInsideThePicturesPixelAtAScaleThatIsNotWhole) {
    put_applet(qasm_call("movepointer", {"3", "7"}) + qasm_call("wait", {"2"}) +
               "GLOBAL_GET r0, \"mousex\"\nCALL r0, 1, 2\nGLOBAL_GET r1, \"mousey\"\nCALL r1, 1, 2\n"
               "GLOBAL_GET r2, \"debugprint\"\nCOPY r3, r0\nCOPY r4, r1\nCALL r2, 3, 1\n");
    const std::vector<std::string> scalings[] = {
        {"-AUTOSCALE", "-SCALEWIDTH", "480", "-SCALEHEIGHT", "360"},
        {"-LAYERSCALE", "-SCALEWIDTH", "400", "-SCALEHEIGHT", "300"}};
    for (const std::vector<std::string> &scaling : scalings) {
        SCOPED_TRACE(scaling[0]);
        std::vector<std::string> args = {"-QUIET", "-PRINTERROR"};
        args.insert(args.end(), scaling.begin(), scaling.end());
        args.push_back(path("a.qma"));
        const test_util::Outcome r = test_util::run_program(QM_PLAYER_PATH, args, dir, env());
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, "3 7\n") << r;
    }
}

// The user holds the GUI key, types Return (the switch to full screen, which makes the window anew) and
// lets go of GUI as soon as the switch is done, then types "a" into the new window. The script hears
// every press of GUI released before the next: before, the release during the switch never reached it
// (SDL released the key for the window that went, and the new window did not hear of it again).
TEST_F(UserWindowOnX, AKeyReleasedDuringAModeSwitchReachesTheScript) {
    auto printer = [](const std::string &name, const std::string &word, bool key) {
        return ".function " + name + "\n.params 1\nGLOBAL_GET r1, \"debugprint\"\nLOADCONST r2, \"" + word +
               "\"\n" + (key ? "INDEX_GET r3, r0, \"key\"\nCALL r1, 3, 1\n" : "CALL r1, 2, 1\n") +
               "RETURN r0, 1, 0\n.end\n";
    };
    const std::string stop = path("stop");
    std::string exists = qasm_call("exists", {"\"" + stop + "\""});
    exists.replace(exists.rfind(", 1\n"), 4, ", 2\n");
    const std::string code =
        "GLOBAL_GET r0, \"installeventhandler\"\nTABLE_NEW r1, 0, 0\nMAKECLOSURE r2, on_down\n"
        "INDEX_SET r1, \"onrawkeydown\", r2\nMAKECLOSURE r2, on_up\nINDEX_SET r1, \"onrawkeyup\", r2\n"
        "MAKECLOSURE r2, on_switch\nINDEX_SET r1, \"modeswitch\", r2\nMAKECLOSURE r2, on_active\n"
        "INDEX_SET r1, \"activewindow\", r2\nCALL r0, 2, 1\n" +
        qasm_call("debugprint", {"\"ready\""}) + "loop:\n" + qasm_call("checkevents", {}) +
        qasm_call("wait", {"1"}) + exists + "TEST r0, r0, 0\nJUMP loop\n";
    put_applet(code, printer("on_down", "down", true) + printer("on_up", "up", true) +
                         printer("on_switch", "switch", false) + printer("on_active", "active", false));

    test_util::Outcome r;
    std::atomic<bool> ended{false};
    std::thread player([&] {
        r = test_util::run_program(QM_PLAYER_PATH, {"-QUIET", "-PRINTERROR", "-FORCEFLUSH", path("a.qma")},
                                   dir, env());
        ended = true;
    });
    auto end_run = [&] {
        put("stop", "");
        if (player.joinable()) player.join();
    };
    struct Stop { // a run stopped early goes on to its end
        decltype(end_run) &end;
        ~Stop() { end(); }
    } stop_at_end{end_run};
    Display *x = XOpenDisplay(server.display().c_str());
    ASSERT_NE(x, nullptr);
    struct Close {
        Display *x;
        ~Close() { XCloseDisplay(x); }
    } close{x};
    auto key = [x](KeySym sym, bool down) {
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), down, CurrentTime);
        XFlush(x);
    };
    // the keyboard goes where the pointer is: over the window, once the script listens
    ASSERT_TRUE(wait_for_line("ready", ended));
    ::Window w = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    while (!(w = test_util::find_x_window(x, "user")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(w, 0u);
    XWindowAttributes at{};
    XGetWindowAttributes(x, w, &at);
    XTestFakeMotionEvent(x, -1, at.x + at.width / 2, at.y + at.height / 2, CurrentTime);
    XFlush(x);
    ASSERT_TRUE(wait_for_line("active", ended));
    key(XK_Super_L, true);
    key(XK_Return, true);
    key(XK_Return, false);
    ASSERT_TRUE(wait_for_line("switch", ended));
    key(XK_Super_L, false);
    // typed into the new window once it has the keyboard: every key event before it was heard when it is
    ASSERT_TRUE(wait_for_line("active", ended, "switch"));
    key(XK_a, true);
    key(XK_a, false);
    EXPECT_TRUE(wait_for_line("up A", ended));
    end_run();
    EXPECT_EQ(r.status, 0) << r;

    std::vector<std::string> gui;
    for (const std::string &l : lines(r.out))
        if (l == "down LCOMMAND" || l == "up LCOMMAND") gui.push_back(l);
    ASSERT_FALSE(gui.empty()) << r;
    for (size_t i = 0; i < gui.size(); i++)
        EXPECT_EQ(gui[i], i % 2 ? "up LCOMMAND" : "down LCOMMAND") << "GUI event " << i;
    EXPECT_EQ(gui.back(), "up LCOMMAND");
}

} // namespace
} // namespace user_window_e2e
