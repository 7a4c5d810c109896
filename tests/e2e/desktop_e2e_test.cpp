// The desktop from whole applets, on a private X server (Xvfb, white root window) with SDL's X11 driver:
// GrabDesktop and a snapshot of the desktop read back what the applet's window shows and the desktop
// around it, and a desktop display takes the desktop's picture as its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/display_mode.h"
#include "qmapplet/qmapplet.h"
#include "startup/declared.h"
#include "test_util/applet.h"
#include "test_util/png_words.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"
#include "test_util/xvfb.h"

namespace {

class DesktopApplets : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        QM_START_XVFB(server, "640x480x24", {"-wr"});
        make_dir("/tmp/qm-desktop-e2e-XXXXXX");
        // SDL's X11 driver opens libdbus (input methods), which keeps a block for the life of the
        // process; nothing of the player's own may leak
        put("lsan.supp", "leak:libdbus-1.so\n");
    }
    void TearDown() override { remove_dir(); }

    test_util::Outcome run(const std::string &main, const std::vector<qmapplet::Declared> &declared) {
        qmapplet::Applet a = test_util::main_applet(main);
        a.declared = declared;
        put("a.qma", qmapplet::build(a));
        return test_util::run_program(QM_PLAYER_PATH, {"-QUIET", "-PRINTERROR", path("a.qma")}, dir,
                                      {"DISPLAY=" + server.display(), "SDL_VIDEODRIVER=x11",
                                       "SDL_AUDIODRIVER=dummy",
                                       "LSAN_OPTIONS=suppressions=" + path("lsan.supp")});
    }

    test_util::Xvfb server;
};

qmapplet::Declared display_at_origin(uint32_t colour) {
    qmapplet::Declared d(DECLARED_DISPLAY, 1);
    d.display.x = 0;
    d.display.y = 0;
    d.display.width = 320;
    d.display.height = 240;
    d.display.color = colour;
    d.display.flags |= DISPFLAG_BORDERLESS;
    return d;
}

// A filled box (SetFillStyle(#FILLCOLOR)) on the display, a wait that lets the window show it, then
// GrabDesktop of the whole monitor and three of its pixels: in the box, on the display's fill, and on the
// desktop beside the window; and SaveSnapshot of the desktop (SNAPDESKTOP, as PNG) holds the same.
TEST_F(DesktopApplets, GrabDesktopAndDesktopSnapshotReadBackTheWindowAndTheDesktop) {
    const std::string snap = path("desktop.png");
    const std::string main = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "setfillstyle"
LOADCONST r1, 1
CALL r0, 2, 1
GLOBAL_GET r0, "box"
LOADCONST r1, 10
LOADCONST r2, 10
LOADCONST r3, 40
LOADCONST r4, 40
LOADCONST r5, 16744448
CALL r0, 6, 1
GLOBAL_GET r0, "wait"
LOADCONST r1, 10
CALL r0, 2, 1
GLOBAL_GET r0, "grabdesktop"
LOADCONST r1, 1
CALL r0, 2, 1
GLOBAL_GET r10, "debugprint"
GLOBAL_GET r11, "readbrushpixel"
LOADCONST r12, 1
LOADCONST r13, 20
LOADCONST r14, 20
CALL r11, 4, 2
GLOBAL_GET r12, "readbrushpixel"
LOADCONST r13, 1
LOADCONST r14, 200
LOADCONST r15, 200
CALL r12, 4, 2
GLOBAL_GET r13, "readbrushpixel"
LOADCONST r14, 1
LOADCONST r15, 500
LOADCONST r16, 400
CALL r13, 4, 2
CALL r10, 4, 1
GLOBAL_GET r0, "savesnapshot"
LOADCONST r1, ")" + snap + R"("
LOADCONST r2, 2
LOADCONST r3, 1
CALL r0, 4, 1
RETURN r0, 1, 0
.end
)";
    const test_util::Outcome r = run(main, {display_at_origin(0x336699)});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "16744448 3368601 16777215\n") << r;
    int w = 0, h = 0;
    const std::vector<uint32_t> px = test_util::png_words(snap, &w, &h);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    EXPECT_EQ(px[20 * 640 + 20] & 0xFFFFFF, 0xFF8000u);
    EXPECT_EQ(px[200 * 640 + 200] & 0xFFFFFF, 0x336699u);
    EXPECT_EQ(px[400 * 640 + 500] & 0xFFFFFF, 0xFFFFFFu);
}

// A desktop display covers its monitor and shows the screen behind it: the white root window.
TEST_F(DesktopApplets, DesktopDisplayShowsTheDesktop) {
    const char main[] = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r10, "debugprint"
GLOBAL_GET r11, "readpixel"
LOADCONST r12, 5
LOADCONST r13, 5
CALL r11, 3, 2
GLOBAL_GET r12, "readpixel"
LOADCONST r13, 630
LOADCONST r14, 470
CALL r12, 3, 2
CALL r10, 3, 1
RETURN r0, 1, 0
.end
)";
    qmapplet::Declared d(DECLARED_DISPLAY, 1);
    d.display.width = 320;
    d.display.height = 240;
    d.display.color = 0x336699;
    d.display.mode.desktop = 1;
    const test_util::Outcome r = run(main, {d});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "16777215 16777215\n") << r;
}

} // namespace
