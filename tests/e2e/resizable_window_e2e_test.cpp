// A window the user resizes, as the guide tells it, on a private X server: the applet shows a picture
// of 320 x 240 (red left half, blue right half), the test resizes the window to 400 x 240 as a user's
// drag would, and the applet then shows a green square of 200 x 200. With -SIZEABLE alone the picture
// is stretched to the new size, the script hears of it, and the square takes the window back to its
// own size; with -SIZEABLE -AUTOSCALE -KEEPPROPORTIONS, and with the display attributes they stand
// for, the window keeps the user's size and each picture is scaled into it with black bars.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/captured_applet.h"
#include "qmapplet/qmapplet.h"
#include "test_util/applet.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"
#include "test_util/x11_window.h"
#include "test_util/xvfb.h"

namespace {

using e2e::qasm_call;

constexpr uint32_t RED = 0xFF0000, BLUE = 0x0000FF, GREEN = 0x00FF00;
constexpr int USER_W = 400, USER_H = 240;

// What the window shows: its size and its 0xRRGGBB pixels.
struct Shown {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

Shown grab(Display *x, ::Window w) {
    Shown s;
    s.pixels = test_util::x_window_pixels(x, w, &s.width, &s.height);
    return s;
}

// What the window should show: its size, where the picture lies in it (black around), and the colour
// the picture has at its own x (-1 for a pixel the scaling may blend).
using Picture = std::function<int64_t(double x)>;
struct Expected {
    int width, height;
    int left, top, shown_width, shown_height; // where the picture lies in the window
    Picture colour;
};

// The largest size of the picture's shape inside the window, centred.
Expected fitted(int window_w, int window_h, int pic_w, int pic_h, Picture colour) {
    int w = window_w, h = window_w * pic_h / pic_w;
    if (h > window_h) h = window_h, w = window_h * pic_w / pic_h;
    return {window_w, window_h, (window_w - w) / 2, (window_h - h) / 2, w, h, std::move(colour)};
}

// How many pixels differ from what is expected (pixels the scaling may blend are not counted).
int wrong_pixels(const Shown &s, const Expected &e) {
    if (s.width != e.width || s.height != e.height) return -1;
    int wrong = 0;
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++) {
            const bool inside =
                x >= e.left && x < e.left + e.shown_width && y >= e.top && y < e.top + e.shown_height;
            const int64_t want = inside ? e.colour((x - e.left + 0.5) * 320.0 / e.shown_width) : 0;
            if (want >= 0 && s.at(x, y) != uint32_t(want)) wrong++;
        }
    return wrong;
}

// The halves picture at its own x (320 wide): a column next to the middle may be blended.
int64_t halves(double x) {
    if (x < 159) return RED;
    if (x > 161) return BLUE;
    return -1;
}
int64_t green(double) {
    return GREEN;
}

// The applet: the halves picture, "ready", then it waits for the file "go" (serving events, its
// SizeWindow handler printing the size), shows the green square, "shown", and waits for "end". Each
// wait gives up after 3,000 passes, so that a failed test does not leave the player behind.
std::string applet_code(bool attributes) {
    auto wait_for = [](const std::string &file, const std::string &label) {
        const std::string done = "JUMP " + label + "_done\n";
        return "LOADCONST r0, 3000\nGLOBAL_SET r0, \"left\"\n" + label + ":\n" +
               qasm_call("checkevents", {}) + qasm_call("wait", {"10", "1"}) +
               "GLOBAL_GET r0, \"exists\"\nLOADCONST r1, \"" + file + "\"\nCALL r0, 2, 2\nTEST r0, r0, 1\n" +
               done + // the file is there
               "GLOBAL_GET r0, \"left\"\nSUB r0, r0, 1\nGLOBAL_SET r0, \"left\"\nTESTLT 1, r0, 1\n" + done +
               "JUMP " + label + "\n" + label + "_done:\n";
    };
    std::string code =
        ".function main\n.source \"@main.qws\"\n.line 1\n" + qasm_call("settitle", {"\"resizable\""});
    if (attributes)
        code += "GLOBAL_GET r0, \"setdisplayattributes\"\nTABLE_NEW r1, 0, 3\nINDEX_SET r1, \"sizeable\", 1\n"
                "INDEX_SET r1, \"scalemode\", 1\nINDEX_SET r1, \"keepproportions\", 1\nCALL r0, 2, 1\n";
    code +=
        qasm_call("createbgpic", {"2", "320", "240", "0xFF0000"}) +
        qasm_call("createbrush", {"1", "160", "240", "0x0000FF"}) + qasm_call("selectbgpic", {"2", "0"}) +
        qasm_call("displaybrush", {"1", "160", "0"}) + qasm_call("endselect", {}) +
        qasm_call("createbgpic", {"3", "200", "200", "0x00FF00"}) +
        "GLOBAL_GET r0, \"installeventhandler\"\nTABLE_NEW r1, 0, 1\nMAKECLOSURE r2, on_size\n"
        "INDEX_SET r1, \"sizewindow\", r2\nCALL r0, 2, 1\n" +
        qasm_call("displaybgpic", {"2"}) + qasm_call("debugprint", {"\"ready\""}) + wait_for("go", "first") +
        qasm_call("displaybgpic", {"3"}) + qasm_call("debugprint", {"\"shown\""}) +
        wait_for("end", "second") +
        "RETURN r0, 1, 0\n"
        ".function on_size\n.params 1\nGLOBAL_GET r1, \"debugprint\"\nLOADCONST r2, \"SizeWindow\"\n"
        "INDEX_GET r3, r0, \"width\"\nINDEX_GET r4, r0, \"height\"\nCALL r1, 4, 1\nRETURN r0, 1, 0\n.end\n"
        ".end\n";
    return code;
}

class ResizableWindow : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-resizable-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

TEST_F(ResizableWindow, SnapsBackOrKeepsTheUsersSizeAsTheGuideSays) {
    test_util::Xvfb server;
    QM_START_XVFB(server, "800x600x24", {});
    put("lsan.supp", "leak:libdbus-1.so\n"); // SDL's X11 driver keeps a block of libdbus for good
    struct Case {
        const char *what;
        std::vector<std::string> options;
        bool attributes;
        bool scaled;
    } cases[] = {
        {"-SIZEABLE alone", {"-SIZEABLE"}, false, false},
        {"-SIZEABLE -AUTOSCALE -KEEPPROPORTIONS",
         {"-SIZEABLE", "-AUTOSCALE", "-KEEPPROPORTIONS"},
         false,
         true},
        {"the display attributes", {}, true, true},
    };
    Display *x = XOpenDisplay(server.display().c_str());
    ASSERT_NE(x, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path("go"));
        std::filesystem::remove(path("end"));
        put("a.qma", qmapplet::build(test_util::main_applet(applet_code(c.attributes))));
        std::vector<std::string> args = {"-QUIET", "-PRINTERROR", "-FORCEFLUSH"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(path("a.qma"));
        test_util::Outcome r;
        std::thread player([&] {
            r = test_util::run_program(
                QM_PLAYER_PATH, args, dir,
                {"DISPLAY=" + server.display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                 "LSAN_OPTIONS=print_suppressions=0:suppressions=" + path("lsan.supp")});
        });
        // what the player printed (every line is flushed), and a bounded wait for a condition
        auto printed = [&] { return test_util::read_whole_file(path(".stdout")); };
        auto until = [](const std::function<bool()> &done) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return done();
        };
        ::Window w = 0;
        EXPECT_TRUE(until([&] {
            return printed().find("ready\n") != std::string::npos &&
                   (w = test_util::find_x_window(x, "resizable"));
        })) << "the applet's window did not appear";
        if (w) {
            // the user's drag
            XResizeWindow(x, w, USER_W, USER_H);
            XSync(x, False);
            // stretched to the window, or fitted into it with bars; the script hears of the new size
            // only when it is its own
            const Expected resized = c.scaled ? fitted(USER_W, USER_H, 320, 240, halves)
                                              : Expected{USER_W, USER_H, 0, 0, USER_W, USER_H, halves};
            Shown s;
            EXPECT_TRUE(until([&] {
                s = grab(x, w);
                return wrong_pixels(s, resized) == 0 &&
                       (c.scaled || printed().find("SizeWindow 400 240\n") != std::string::npos);
            })) << "the window shows "
                << s.width << " x " << s.height << " with " << wrong_pixels(s, resized)
                << " pixels wrong; the applet printed:\n"
                << printed();
            // the next picture: the window takes its size, or keeps the user's
            put("go", "");
            EXPECT_TRUE(until([&] { return printed().find("shown\n") != std::string::npos; })) << printed();
            const Expected next = c.scaled ? fitted(USER_W, USER_H, 200, 200, green)
                                           : Expected{200, 200, 0, 0, 200, 200, green};
            EXPECT_TRUE(until([&] {
                s = grab(x, w);
                return wrong_pixels(s, next) == 0;
            })) << "the window shows "
                << s.width << " x " << s.height << " with " << wrong_pixels(s, next) << " pixels wrong";
        }
        put("end", "");
        player.join();
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.err, "") << r;
        EXPECT_EQ(c.scaled, r.out.find("SizeWindow") == std::string::npos) << r;
    }
    XCloseDisplay(x);
}

} // namespace
