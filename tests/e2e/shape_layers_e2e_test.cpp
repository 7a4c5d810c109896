// Shapes drawn on a display with layers in whole applets under SDL's offscreen driver: every shape
// and arrow line in every fill style with border and shadow becomes a shape layer, whose border and
// shadow the compositor draws. The window equals the reference the layer-less run is held to, but for
// the shadows: a layer's shadow is the shape's coverage blurred with the default shadow radius of 5,
// blended in the shadow colour over what lies below.
// Wide outlines and borders of other sizes, drawn with and without layers, reach the window alike:
// on a layer an even line width becomes a one-pixel outline with a border of half the width.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "display/display_mode.h"
#include "e2e/captured_applet.h"
#include "e2e/shape_scene.h"

namespace {

using e2e::qasm_call;
using e2e::Window;
using e2e::shapes::Canvas;
using e2e::shapes::FillStyleScene;

class ShapeLayerApplets : public ::testing::Test, protected e2e::shapes::FillStyleApplet {
  protected:
    void SetUp() override {
        make_dir("/tmp/qm-shape-layers-e2e-XXXXXX");
        display_flags = DISPFLAG_LAYERS;
    }
    void TearDown() override { remove_dir(); }
};

TEST_F(ShapeLayerApplets, EveryFillStyleWithBorderAndShadowMatchesTheReference) {
    const std::vector<Window> w = run_fill_style_scene();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(e2e::shapes::count_off_reference(w[0], FillStyleScene::reference(true), "layers "), 0);
}

// An unfilled box 4 wide, an unfilled triangle 2 wide, a filled box and a filled circle with borders
// of 5.
struct WidthScene {
    static constexpr int W = 120, H = 80;
    static std::string code() {
        const std::string triangle = "TABLE_NEW r3, 0, 0\n"
                                     "INDEX_SET r3, 0, 0\nINDEX_SET r3, 1, 0\nINDEX_SET r3, 2, 30\n"
                                     "INDEX_SET r3, 3, 5\nINDEX_SET r3, 4, 10\nINDEX_SET r3, 5, 25\n"
                                     "GLOBAL_GET r0, \"polygon\"\nLOADCONST r1, 60\nLOADCONST r2, 10\n"
                                     "LOADCONST r4, 3\nLOADCONST r5, 0x00FFFF\nCALL r0, 6, 1\n";
        return qasm_call("setfillstyle", {"0"}) + qasm_call("setlinewidth", {"4"}) +
               qasm_call("box", {"10", "10", "30", "20", "0xFF0000"}) + qasm_call("setlinewidth", {"2"}) +
               triangle + qasm_call("setfillstyle", {"1"}) +
               qasm_call("setformstyle", {"64", "0x00FF00", "5"}) +
               qasm_call("box", {"20", "50", "30", "15", "0xFFFF00"}) +
               qasm_call("circle", {"80", "45", "10", "0xFF00FF"});
    }
    static Canvas reference() {
        Canvas ref(W, H);
        ref.paint(ref.cover({{0, 0}, {29, 0}, {29, 19}, {0, 19}}, 10, 10, false, 4),
                  [](int, int) { return 0xFF0000u; });
        ref.paint(ref.cover({{0, 0}, {30, 5}, {10, 25}}, 60, 10, false, 2),
                  [](int, int) { return 0x00FFFFu; });
        ref.rect(15, 45, 40, 25, 0x00FF00);
        ref.rect(20, 50, 30, 15, 0xFFFF00);
        ref.paint(ref.cover(e2e::shapes::ellipse_points(15, 15), 75, 40, true),
                  [](int, int) { return 0x00FF00u; });
        ref.paint(ref.cover(e2e::shapes::ellipse_points(10, 10), 80, 45, true),
                  [](int, int) { return 0xFF00FFu; });
        return ref;
    }
};

class ShapeWidthApplets : public ::testing::TestWithParam<bool>, protected e2e::CapturedApplet {
  protected:
    void SetUp() override {
        make_dir("/tmp/qm-shape-width-e2e-XXXXXX");
        display_flags = GetParam() ? int(DISPFLAG_LAYERS) : 0;
    }
    void TearDown() override { remove_dir(); }
};

TEST_P(ShapeWidthApplets, LineWidthsAndBordersReachTheWindow) {
    const test_util::Outcome r = run(WidthScene::code(), WidthScene::W, WidthScene::H);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(e2e::shapes::count_off_reference(w[0], WidthScene::reference(), GetParam() ? "layers " : ""),
              0);
}

INSTANTIATE_TEST_SUITE_P(Layers, ShapeWidthApplets, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "On" : "Off"; });

} // namespace
