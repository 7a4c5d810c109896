// On a layer-scaled display, a layer moved by offsets from its place or to special positions moves on
// the picture, and the borders of shape and path layers are at the picture's scale in the display's
// snapshot and at the window's on the window. The applet runs once under the capture player.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/scaled_fixture.h"
#include "test_util/png_words.h"

namespace scaled_moves_borders_e2e {
namespace {

using e2e::qasm_call;
using namespace scaled_e2e;

constexpr uint32_t BACKGROUND = 0x203040, YELLOW = 0xFFFF00;
constexpr int OBJ_LAYER = 22, ATTRXPOS = 7, ATTRYPOS = 8;
const std::string RIGHT = "-80000", BOTTOM = "-60000";

// prints GetAttribute(#LAYER, layer, attribute)
std::string print_layer_attribute(int layer, int attribute) {
    return get_attribute(OBJ_LAYER, layer, attribute) + print_r0();
}

class ScaledMovesAndBorders : public ScaledDisplayApplets {};

// A 400 x 250 picture shown at twice its size: a filled box (layer 1) and a filled path box (layer 2),
// 60 x 40 each, with green borders of 4 pixels; a yellow 60 x 40 brush layer moved by offsets of 20, 10
// from its place at 100, 150 and then to the bottom right. The moves end at 120, 160 and 340, 210 of the
// picture (they went by the shown place and size: 220, 170, then 280, 210); the borders reach 4 pixels
// out on both sides in the display's snapshot (they were 8) and 8 on the window (the path's border lay
// 4 window pixels to the right there).
TEST_F(ScaledMovesAndBorders, LayerMovesAndShapeAndPathBordersKeepThePicturesScale) {
    display_width = 400, display_height = 250, display_colour = BACKGROUND;
    std::string code =
        qasm_call("enablelayers", {}) + qasm_call("setfillstyle", {"1"}) +
        qasm_call("box", {"50", "50", "60", "40", "0xFF0000"}) +
        qasm_call("setlayerborder", {"1", "1", "0x00FF00", "4"}) + qasm_call("startpath", {"1"}) +
        qasm_call("addboxtopath", {"1", "0", "0", "60", "40"}) +
        qasm_call("drawpath", {"1", "200", "50", "0x0000FF"}) +
        qasm_call("setlayerborder", {"2", "1", "0x00FF00", "4"}) +
        qasm_call("createbrush", {"1", "60", "40", std::to_string(YELLOW)}) +
        qasm_call("displaybrush", {"1", "100", "150"}) +
        qasm_call("movelayer", {"3", "100000", "100000", "100020", "100010", "1000"}) +
        print_layer_attribute(3, ATTRXPOS) + print_layer_attribute(3, ATTRYPOS) +
        qasm_call("movelayer", {"3", "120", "160", RIGHT, BOTTOM, "1000"}) +
        print_layer_attribute(3, ATTRXPOS) + print_layer_attribute(3, ATTRYPOS) + snap_display(0) + snap(0);
    const test_util::Outcome r =
        run_scaled(code, {"-LAYERSCALE", "-SCALEWIDTH", "800", "-SCALEHEIGHT", "500"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"120", "160", "340", "210"})) << r;

    // pixels on the middle row of the boxes, at distances from their left and right edges that lie well
    // inside and well outside a border of the snapshot's scale
    for (const bool window : {false, true}) {
        const int f = window ? 2 : 1;
        int w = 0, h = 0;
        const std::vector<uint32_t> px = test_util::png_words(path(window ? "s0.png" : "d0.png"), &w, &h);
        ASSERT_EQ(w, 400 * f);
        ASSERT_EQ(h, 250 * f);
        auto out = [&](int x, int y) { return px[size_t(y) * size_t(w) + size_t(x)] & 0xFFFFFF; };
        auto at = [&](int x, int y) { return out(x * f, y * f); };
        for (const int left : {50, 200}) {
            // in the snapshot's own pixels: the border covers 4 * f of them beside each edge
            const int l = left * f, r = (left + 60) * f, y = 70 * f;
            EXPECT_EQ(out(l - 2 * f, y), GREEN) << "window " << window << " left " << left;
            EXPECT_EQ(out(r + 2 * f - 1, y), GREEN) << "window " << window << " left " << left;
            EXPECT_EQ(out(l - 6 * f, y), BACKGROUND) << "window " << window << " left " << left;
            EXPECT_EQ(out(r + 6 * f - 1, y), BACKGROUND) << "window " << window << " left " << left;
        }
        EXPECT_EQ(at(345, 215), YELLOW) << "window " << window;
        EXPECT_EQ(at(335, 215), BACKGROUND) << "window " << window;
        EXPECT_EQ(at(345, 205), BACKGROUND) << "window " << window;
    }
}

} // namespace
} // namespace scaled_moves_borders_e2e
