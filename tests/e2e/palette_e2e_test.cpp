// Palette pictures in whole applets under SDL's offscreen driver: a shown palette picture whose pen
// colour changes, and a palette object cycled and then given to the shown picture. The capture player
// writes the window's pixels at shutdown; the expected pixels are the pens the applet wrote looked up
// in the palettes the test computes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/palette_calls.h"

namespace {

using e2e::Window;

using e2e::pal_call;
using e2e::pal_load;
using e2e::pal_table;
using e2e::write_pens;

class PaletteApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-palette-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    // Every pixel of the one window against the colour of its pen.
    void expect_pixels(const test_util::Outcome &r, int w, int h, int (*pen)(int, int),
                       const std::vector<uint32_t> &colours) {
        const std::vector<Window> win = windows();
        ASSERT_EQ(win.size(), 1u) << r;
        ASSERT_EQ(win[0].width, w);
        ASSERT_EQ(win[0].height, h);
        int wrong = 0, fx = -1, fy = -1;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (win[0].at(x, y) != colours[size_t(pen(x, y))] && wrong++ == 0) fx = x, fy = y;
        EXPECT_EQ(wrong, 0) << r << "first wrong pixel " << fx << ", " << fy << ": " << std::hex
                            << (fx >= 0 ? win[0].at(fx, fy) : 0) << " instead of "
                            << (fx >= 0 ? colours[size_t(pen(fx, fy))] : 0);
    }
};

constexpr int W = 12, H = 6;

// a diagonal band of pen 1 over pen 3, with pens 0 and 2 in the corners
int band(int x, int y) {
    if (x == 0 && y == 0) return 0;
    if (x == W - 1 && y == H - 1) return 2;
    return (x - y >= 2 && x - y <= 4) ? 1 : 3;
}

TEST_F(PaletteApplets, SetPenRecoloursEveryPixelOfThePen) {
    const std::string code =
        pal_call("createbgpic",
                 pal_load(1, "2") + pal_load(2, std::to_string(W)) + pal_load(3, std::to_string(H)) +
                     pal_table(4, {{"palette", "-990"}, {"fillpen", "3"}}),
                 4) +
        write_pens(W, H, 3, band) + pal_call("displaybgpic", pal_load(1, "2"), 1) +
        pal_call("setpen", pal_load(1, "1") + pal_load(2, "0xFF0000"), 2);
    const test_util::Outcome r = run(code, W, H);
    ASSERT_EQ(r.status, 0) << r;
    // PALETTE_GRAY16: pen i is 255 * i / 15 in every channel; pen 1 is now red
    std::vector<uint32_t> colours;
    for (uint32_t i = 0; i < 16; i++)
        colours.push_back(0x010101u * (255 * i / 15));
    colours[1] = 0xFF0000;
    expect_pixels(r, W, H, band, colours);
}

int stripes(int x, int y) {
    return (x + y / 2) % 4;
}

TEST_F(PaletteApplets, CycledPaletteObjectShownThroughSetPalette) {
    const std::vector<uint32_t> abcd = {0x102030, 0x40FF00, 0x0000C0, 0xE0E0E0};
    const std::string code =
        e2e::create_palette(1, abcd, 2) +
        pal_call("createbgpic",
                 pal_load(1, "2") + pal_load(2, std::to_string(W)) + pal_load(3, std::to_string(H)) +
                     pal_table(4, {{"palette", "1"}, {"fillpen", "0"}}),
                 4) +
        write_pens(W, H, 0, stripes) + pal_call("displaybgpic", pal_load(1, "2"), 1) +
        pal_call("cyclepalette", pal_load(1, "1") + pal_load(2, "0") + pal_load(3, "3"), 3) +
        pal_call("setpalette", pal_load(1, "1"), 1);
    const test_util::Outcome r = run(code, W, H);
    ASSERT_EQ(r.status, 0) << r;
    // one step from pen 3 to pen 0: D, A, B, C
    expect_pixels(r, W, H, stripes, {abcd[3], abcd[0], abcd[1], abcd[2]});
}

// A declared palette that names a standard palette without a depth of its own is made before the
// script runs: a picture on it shows the standard palette's colours.
TEST_F(PaletteApplets, DeclaredStandardPalette) {
    const std::string code =
        pal_call("createbgpic",
                 pal_load(1, "2") + pal_load(2, std::to_string(W)) + pal_load(3, std::to_string(H)) +
                     pal_table(4, {{"palette", "7"}, {"fillpen", "2"}}),
                 4) +
        pal_call("displaybgpic", pal_load(1, "2"), 1);
    qmapplet::Applet a = test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n" + code +
                                                "RETURN r0, 1, 0\n.end\n");
    qmapplet::Declared d(DECLARED_DISPLAY, 1);
    d.display.width = W;
    d.display.height = H;
    a.declared.push_back(d);
    qmapplet::Declared p(DECLARED_PALETTE, 7);
    p.palette.palette = -992; // PALETTE_GRAY4
    p.palette.trans_pen = -1;
    p.palette.depth = 0;
    a.declared.push_back(p);
    put("a.qma", qmapplet::build(a));
    const test_util::Outcome r = test_util::run_program(
        QM_CAPTURE_PLAYER, {"-QUIET", "-PRINTERROR", path("a.qma")}, dir, {"QMT_CAPTURE=" + path("capture")});
    ASSERT_EQ(r.status, 0) << r;
    expect_pixels(r, W, H, [](int, int) { return 2; }, {0, 0x555555, 0xAAAAAA, 0xFFFFFF});
}

} // namespace
