// Displays that change size while the applet runs: a window filled with a texture brush that the user
// resizes on a private X server after the applet freed the brush, and asynchronous layer effects with
// an emulated picture on a layer-scaled display whose size the script changes in the middle of each
// effect, one effect of every family that emulates a picture (the player is built with the sanitizers).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "display/display_mode.h"
#include "e2e/captured_applet.h"
#include "qmapplet/qmapplet.h"
#include "startup/declared.h"
#include "test_util/applet.h"
#include "test_util/png_rgba.h"
#include "test_util/png_words.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"
#include "test_util/x11_window.h"
#include "test_util/xvfb.h"

namespace {

using e2e::qasm_call;

// The texture: 5 x 3 pixels, each of its own colour.
constexpr int TW = 5, TH = 3, TEX_X = -2, TEX_Y = 4;
uint32_t texel(int x, int y) {
    return uint32_t(0x30 + 0x28 * x) << 16 | uint32_t(0x50 + 0x40 * y) << 8 | uint32_t(0xF0 - 0x11 * (x + y));
}

class ResizeApplets : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-resize-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
    // main's code (without its RETURN) as a.qma, with a declared display of the size
    void put_applet(const std::string &code, int width, int height) {
        qmapplet::Applet a = test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n" +
                                                    code + "RETURN r0, 1, 0\n.end\n");
        qmapplet::Declared d(DECLARED_DISPLAY, 1);
        d.display.width = width, d.display.height = height;
        a.declared.push_back(d);
        put("a.qma", qmapplet::build(a));
    }
};

// Display 1 is filled with brush 1 (loaded from a PNG) from the texture offset; the script frees the
// brush and waits for events; the user makes the window 100 x 70, and the SizeWindow handler saves a
// snapshot of the window and ends. The whole window is the texture tiled from the offset (brought into
// the tile, negative offsets wrapping).
TEST_F(ResizeApplets, AUsersResizeTilesTheTextureOfAFreedBrush) {
    test_util::Xvfb server;
    QM_START_XVFB(server, "640x480x24", {});
    std::vector<uint32_t> tex;
    for (int y = 0; y < TH; y++)
        for (int x = 0; x < TW; x++)
            tex.push_back(0xFF000000u | texel(x, y));
    put("tex.png", test_util::png_rgba(TW, TH, tex));
    const std::string snap = path("snap.png");
    const std::string main = ".function main\n.source \"@main.qws\"\n.line 1\n" +
                             qasm_call("freebrush", {"1"}) +
                             "GLOBAL_GET r0, \"installeventhandler\"\nTABLE_NEW r1, 0, 0\n"
                             "MAKECLOSURE r2, on_size\nINDEX_SET r1, \"sizewindow\", r2\nCALL r0, 2, 1\n" +
                             qasm_call("debugprint", {"\"ready\""}) + "wait:\n" +
                             qasm_call("waitevent", {}) + "JUMP wait\nRETURN r0, 1, 0\n" +
                             ".function on_size\n.params 1\nCOPY r9, r0\n" +
                             qasm_call("savesnapshot", {"\"" + snap + "\"", "0", "1"}) +
                             "GLOBAL_GET r1, \"debugprint\"\nINDEX_GET r2, r9, \"width\"\n"
                             "INDEX_GET r3, r9, \"height\"\nCALL r1, 3, 1\n" +
                             qasm_call("end", {}) + "RETURN r0, 1, 0\n.end\n.end\n";
    qmapplet::Applet a = test_util::main_applet(main);
    a.declared.emplace_back(DECLARED_BRUSH, 1, "tex.png");
    qmapplet::Declared d(DECLARED_DISPLAY, 1);
    std::snprintf(d.display.title, sizeof d.display.title, "texture");
    d.display.x = 0, d.display.y = 0;
    d.display.width = 40, d.display.height = 30;
    d.display.flags |= DISPFLAG_BORDERLESS;
    d.display.fill_style = 3;
    d.display.texture_brush = 1;
    d.display.texture_x = TEX_X, d.display.texture_y = TEX_Y;
    a.declared.push_back(d);
    put("a.qma", qmapplet::build(a));
    put("lsan.supp", "leak:libdbus-1.so\n"); // SDL's X11 driver keeps a block of libdbus for good

    test_util::Outcome r;
    std::thread player([&] {
        r = test_util::run_program(QM_PLAYER_PATH,
                                   {"-QUIET", "-PRINTERROR", "-FORCEFLUSH", "-SIZEABLE", path("a.qma")}, dir,
                                   {"DISPLAY=" + server.display(), "SDL_VIDEODRIVER=x11",
                                    "SDL_AUDIODRIVER=dummy",
                                    "LSAN_OPTIONS=suppressions=" + path("lsan.supp")});
    });
    // as a window manager would on the user's drag: once the window is there and the applet listens
    // (a size event that comes before its handler is installed goes unheard), it gets a new size
    Display *x = XOpenDisplay(server.display().c_str());
    ASSERT_NE(x, nullptr);
    Window w = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto listening = [&] {
        std::ifstream in(path(".stdout"));
        std::string line;
        return std::getline(in, line) && line == "ready";
    };
    while (!(listening() && (w = test_util::find_x_window(x, "texture"))) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(w, 0u) << "the applet's window did not appear";
    if (w) {
        XResizeWindow(x, w, 100, 70);
        XFlush(x);
    }
    player.join();
    XCloseDisplay(x);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "ready\n100 70\n") << r;
    int sw = 0, sh = 0;
    const std::vector<uint32_t> px = test_util::png_words(snap, &sw, &sh);
    ASSERT_EQ(sw, 100);
    ASSERT_EQ(sh, 70);
    const int nx = ((TEX_X % TW) + TW) % TW, ny = ((TEX_Y % TH) + TH) % TH;
    int wrong = 0;
    for (int y = 0; y < sh; y++)
        for (int xx = 0; xx < sw; xx++) {
            const uint32_t want = texel((nx + xx) % TW, (ny + y) % TH),
                           got = px[size_t(y * sw + xx)] & 0xFFFFFFu;
            if (got != want && wrong++ < 3)
                ADD_FAILURE() << "at " << xx << ", " << y << ": " << std::hex << got << " instead of "
                              << want;
        }
}

// The user makes the window of a 640 x 480 display 800 x 600 while an asynchronous effect holds the
// display's picture (DisplayBGPicPartFX of the picture shown): the display keeps the picture's size
// until the effect lets go, so a box drawn at 700 meanwhile is cut off (before, the display took the
// window's width over buffers of the picture's and the box was written past their rows); when the effect
// is finished the display takes the window's size, and a box at 700 is drawn there and nowhere else.
TEST_F(ResizeApplets, AUsersResizeUnderAnAsyncEffectIsAppliedWhenTheEffectLetsGo) {
    test_util::Xvfb server;
    QM_START_XVFB(server, "1280x1024x24", {});
    const std::string raw_width = [] {
        std::string get = qasm_call("getattribute", {"21", "0", "67"}); // #DISPLAY, ATTRRAWWIDTH
        get.replace(get.rfind(", 1\n"), 4, ", 2\n");
        return get + "GLOBAL_GET r1, \"debugprint\"\nCOPY r2, r0\nCALL r1, 2, 1\n";
    }();
    const std::string code =
        qasm_call("createbgpic", {"2", "640", "480", "0x0000FF"}) + qasm_call("displaybgpic", {"2"}) +
        "GLOBAL_GET r0, \"displaybgpicpartfx\"\nLOADCONST r1, 2\nLOADCONST r2, 0\nLOADCONST r3, 0\n"
        "LOADCONST r4, 640\nLOADCONST r5, 480\nTABLE_NEW r6, 0, 0\nINDEX_SET r6, \"type\", 30\n"
        "INDEX_SET r6, \"speed\", 1\nINDEX_SET r6, \"async\", 1\nCALL r0, 7, 2\nGLOBAL_SET r0, \"effect\"\n" +
        "GLOBAL_GET r0, \"sdlinput\"\nINDEX_GET r0, r0, \"resize\"\nLOADCONST r1, 800\nLOADCONST r2, 600\n"
        "CALL r0, 3, 1\n" +
        qasm_call("wait", {"10"}) + raw_width + qasm_call("setfillstyle", {"1"}) +
        qasm_call("box", {"700", "100", "50", "50", "0xFF0000"}) +
        "GLOBAL_GET r0, \"finishasyncdraw\"\nGLOBAL_GET r1, \"effect\"\nCALL r0, 2, 1\n" + raw_width +
        qasm_call("box", {"700", "300", "50", "50", "0xFF0000"}) +
        qasm_call("savesnapshot", {"\"" + path("w.png") + "\"", "0", "1"}) +
        qasm_call("savesnapshot", {"\"" + path("d.png") + "\"", "1", "1"});
    put_applet(code, 640, 480);
    put("lsan.supp", "leak:libdbus-1.so\n");
    e2e::install_with_sdl_input(dir, QM_PLAYER_PATH);
    const test_util::Outcome r = test_util::run_program(
        path("QuillmerePlayer"), {"-QUIET", "-PRINTERROR", "-SIZEABLE", path("a.qma")}, dir,
        {"DISPLAY=" + server.display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
         "LSAN_OPTIONS=suppressions=" + path("lsan.supp")});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "640\n800\n") << r;
    for (const char *file : {"w.png", "d.png"}) {
        int w = 0, h = 0;
        const std::vector<uint32_t> px = test_util::png_words(path(file), &w, &h);
        ASSERT_EQ(w, 800) << file;
        ASSERT_EQ(h, 600) << file;
        int wrong = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const bool box = x >= 700 && x < 750 && y >= 300 && y < 350;
                const uint32_t want = box ? 0xFF0000u : 0x0000FFu, got = px[size_t(y * w + x)] & 0xFFFFFFu;
                if (got != want && wrong++ < 3)
                    ADD_FAILURE() << file << " at " << x << ", " << y << ": " << std::hex << got
                                  << " instead of " << want;
            }
    }
}

// ShowLayerFX with "bgpicemu" on a layer-scaled display (160 x 120 shown at 320 x 240), stepped as an
// async draw object; after two frames ChangeDisplaySize gives the picture another size (the layer's
// scaled size changes with it) and two more frames follow before the effect is cancelled. Every effect
// takes the picture it pushes out anew at the layer's new size; the run ends without a sanitizer report.
TEST_F(ResizeApplets, EmulatedPictureEffectsFollowASizeChangeMidway) {
    // one effect of each family that emulates a picture: gates opening and closing, push left and top,
    // slide, card, zoom in and out, crush, flip coin, turn down, the second pixel zoom
    const int effects[] = {74, 75, 78, 80, 101, 111, 118, 119, 120, 124, 128, 133};
    auto frames = [](int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += "GLOBAL_GET r0, \"asyncdrawframe\"\nCOPY r1, r10\nCALL r0, 2, 1\n";
        return s;
    };
    std::string code = qasm_call("enablelayers", {}) +
                       qasm_call("createbgpic", {"7", "160", "120", "0x00FF00"}) +
                       qasm_call("createbrush", {"1", "40", "20", "0xFF0000"});
    bool smaller = true;
    for (int effect : effects) {
        code += qasm_call("displaybrush", {"1", "10", "10"});
        code += "GLOBAL_GET r0, \"showlayerfx\"\nLOADCONST r1, 1\nTABLE_NEW r2, 0, 0\n"
                "INDEX_SET r2, \"type\", " +
                std::to_string(effect) +
                "\nINDEX_SET r2, \"speed\", 2\nINDEX_SET r2, \"async\", 1\n"
                "INDEX_SET r2, \"bgpicemu\", 1\nINDEX_SET r2, \"bgpic\", 7\nCALL r0, 3, 2\nCOPY r10, r0\n";
        code += frames(2);
        code += qasm_call("changedisplaysize", smaller ? std::vector<std::string>{"80", "60"}
                                                       : std::vector<std::string>{"160", "120"});
        code += frames(2);
        code += "GLOBAL_GET r0, \"cancelasyncdraw\"\nCOPY r1, r10\nCALL r0, 2, 1\n" +
                qasm_call("removelayer", {"1"});
        smaller = !smaller;
    }
    code += qasm_call("debugprint", {"\"done\""});
    put_applet(code, 160, 120);
    const test_util::Outcome r = test_util::run_program(
        QM_PLAYER_PATH,
        {"-QUIET", "-PRINTERROR", "-LAYERSCALE", "-SCALEWIDTH", "320", "-SCALEHEIGHT", "240", path("a.qma")},
        dir, e2e::offscreen_env());
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "done\n") << r;
}

} // namespace
