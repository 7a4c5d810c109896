// Palette layers in whole applets under SDL's offscreen driver: brushes with palettes shown as layers
// on a display with layers, whose pens change through the layers library's pen commands and the
// palette library's layer source, one pen made transparent, and a cycled palette object given to a
// layer. The capture player writes the window's pixels at shutdown; the expected pixels are the pens
// the applet wrote looked up in the palettes the test computes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "display/display_mode.h"
#include "e2e/captured_applet.h"
#include "e2e/palette_calls.h"

namespace {

using e2e::pal_call;
using e2e::pal_load;
using e2e::pal_table;
using e2e::Window;
using e2e::write_pens;

constexpr int PLW = 26, PLH = 10;         // the display
constexpr int BW = 8, BH = 6;             // each brush
constexpr int L1X = 2, L2X = 14, LY = 2;  // where the two layers sit
constexpr uint32_t NOTHING = 0xFFFFFFFFu; // a pen that shows the background

// every pen of a depth-2 brush, in diagonal bands; pen 3 fills
int pl_bands(int x, int y) {
    return (x + y) % 5 == 4 ? 3 : (x + y) % 5 % 4;
}

// CreateBrush(id, BW, BH, {palette = -992 (PALETTE_GRAY4), fillpen = 3}) with the bands written into it.
std::string gray4_brush(int id) {
    return pal_call("createbrush",
                    pal_load(1, std::to_string(id)) + pal_load(2, std::to_string(BW)) +
                        pal_load(3, std::to_string(BH)) +
                        pal_table(4, {{"palette", "-992"}, {"fillpen", "3"}}),
                    4) +
           write_pens(BW, BH, 3, pl_bands, 3, id);
}

class PaletteLayerApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override {
        make_dir("/tmp/qm-palette-layers-e2e-XXXXXX");
        display_flags = DISPFLAG_LAYERS;
    }
    void TearDown() override { remove_dir(); }

    // The window against the two layers' pens looked up in their colours (NOTHING: the black
    // background shows through); black elsewhere.
    void expect_layers(const test_util::Outcome &r, const std::vector<uint32_t> &first,
                       const std::vector<uint32_t> &second) {
        const std::vector<Window> win = windows();
        ASSERT_EQ(win.size(), 1u) << r;
        ASSERT_EQ(win[0].width, PLW);
        ASSERT_EQ(win[0].height, PLH);
        auto want = [&](int x, int y) -> uint32_t {
            uint32_t c = NOTHING;
            if (y >= LY && y < LY + BH && x >= L1X && x < L1X + BW)
                c = first[size_t(pl_bands(x - L1X, y - LY))];
            if (y >= LY && y < LY + BH && x >= L2X && x < L2X + BW)
                c = second[size_t(pl_bands(x - L2X, y - LY))];
            return c == NOTHING ? 0u : c;
        };
        int wrong = 0;
        for (int y = 0; y < PLH; y++)
            for (int x = 0; x < PLW; x++)
                if (win[0].at(x, y) != want(x, y) && wrong++ < 5)
                    ADD_FAILURE() << x << ", " << y << ": " << std::hex << win[0].at(x, y) << " instead of "
                                  << want(x, y);
        EXPECT_EQ(wrong, 0) << r;
    }
};

// PALETTE_GRAY4: pen i is 0x555555 * i
const std::vector<uint32_t> gray4 = {0x000000, 0x555555, 0xAAAAAA, 0xFFFFFF};

TEST_F(PaletteLayerApplets, BrushLayersShowTheirPalettes) {
    const test_util::Outcome r =
        run(gray4_brush(1) + gray4_brush(2) +
                pal_call("displaybrush", pal_load(1, "1") + pal_load(2, "2") + pal_load(3, "2"), 3) +
                pal_call("displaybrush", pal_load(1, "2") + pal_load(2, "14") + pal_load(3, "2"), 3),
            PLW, PLH);
    ASSERT_EQ(r.status, 0) << r;
    expect_layers(r, gray4, gray4);
}

TEST_F(PaletteLayerApplets, LayerPensTransparentPenAndAppliedPalette) {
    const std::vector<uint32_t> abcd = {0x102030, 0x40FF00, 0x0000C0, 0xE0E0E0};
    const std::string code =
        gray4_brush(1) + gray4_brush(2) + e2e::create_palette(1, abcd, 2) +
        pal_call("cyclepalette", pal_load(1, "1") + pal_load(2, "0") + pal_load(3, "3"), 3) +
        pal_call("displaybrush", pal_load(1, "1") + pal_load(2, "2") + pal_load(3, "2"), 3) +
        pal_call("displaybrush", pal_load(1, "2") + pal_load(2, "14") + pal_load(3, "2"), 3) +
        // the first layer: pen 1 red (the top byte is dropped), pen 2 transparent
        pal_call("setlayerpen", pal_load(1, "1") + pal_load(2, "1") + pal_load(3, "0x80FF0000"), 3) +
        pal_call("setlayertransparentpen", pal_load(1, "1") + pal_load(2, "2"), 2) +
        // the second: the cycled palette object, then pen 3 through the palette library's layer source
        pal_call("setlayerpalette", pal_load(1, "2") + pal_load(2, "1"), 2) +
        pal_call("setpen",
                 pal_load(1, "3") + pal_load(2, "0x123456") + pal_table(3, {{"type", "22"}, {"id", "2"}}), 3);
    const test_util::Outcome r = run(code, PLW, PLH);
    ASSERT_EQ(r.status, 0) << r;
    // one cycling step from pen 3 to pen 0: D, A, B, C; then pen 3 set
    expect_layers(r, {gray4[0], 0xFF0000, NOTHING, gray4[3]}, {abcd[3], abcd[0], abcd[1], 0x123456});
}

// PALETTE_CGA, pen i: red 0xAA with bit 3, green with bit 2, blue with bit 1, 0x55 on all three with
// bit 0; pen 12 is 0xAA5500.
uint32_t pl_cga(int i) {
    if (i == 12) return 0xAA5500;
    uint32_t c = (i & 8 ? 0xAA0000u : 0) | (i & 4 ? 0x00AA00u : 0) | (i & 2 ? 0x0000AAu : 0);
    return c + (i & 1 ? 0x555555u : 0);
}

// The first pen of the smallest squared distance.
int pl_nearest(uint32_t c, int pens, uint32_t (*colour)(int)) {
    int best = 0;
    long best_d = 196000;
    for (int p = 0; p < pens; p++) {
        long d = 0;
        for (int shift : {16, 8, 0}) {
            const long a = long(c >> shift & 255), b = long(colour(p) >> shift & 255);
            d += (a - b) * (a - b);
        }
        if (d < best_d) best = p, best_d = d;
    }
    return best;
}

// On a display showing a palette picture, a layer made in pen mode keeps its pens, shown in the
// picture's palette; one made in remap mode shows its colours remapped to the nearest pens.
TEST_F(PaletteLayerApplets, PaletteLayersOnAPalettePicture) {
    const std::string code =
        gray4_brush(1) + gray4_brush(2) +
        pal_call("createbgpic",
                 pal_load(1, "2") + pal_load(2, std::to_string(PLW)) + pal_load(3, std::to_string(PLH)) +
                     pal_table(4, {{"palette", "-999"}, {"fillpen", "0"}}),
                 4) +
        pal_call("displaybgpic", pal_load(1, "2"), 1) + pal_call("setpalettemode", pal_load(1, "0"), 1) +
        pal_call("displaybrush", pal_load(1, "1") + pal_load(2, "2") + pal_load(3, "2"), 3) +
        pal_call("setpalettemode", pal_load(1, "1"), 1) +
        pal_call("displaybrush", pal_load(1, "2") + pal_load(2, "14") + pal_load(3, "2"), 3);
    const test_util::Outcome r = run(code, PLW, PLH);
    ASSERT_EQ(r.status, 0) << r;
    std::vector<uint32_t> pens, remapped;
    for (int p = 0; p < 4; p++) {
        pens.push_back(pl_cga(p));
        remapped.push_back(pl_cga(pl_nearest(gray4[size_t(p)], 16, pl_cga)));
    }
    expect_layers(r, pens, remapped);
}

} // namespace
