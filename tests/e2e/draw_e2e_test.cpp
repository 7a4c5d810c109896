// Shapes of a whole applet under SDL's offscreen driver: a filled box with a border and a shadow, an
// unfilled box and a thin line drawn onto a black display, and the capture player writes the window's
// pixels at shutdown. Expected pixels come from the geometry of the commands: the shadow is the border
// box moved by its size in its direction, the border surrounds the box by its size, the body lies on
// top, an unfilled box is its one-pixel frame.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"
#include "e2e/shape_scene.h"
#include "qmapplet/qmapplet.h"
#include "startup/declared.h"
#include "test_util/applet.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

using e2e::read_capture;
using e2e::Window;

using e2e::qasm_call;

class DrawApplets : public ::testing::Test, protected e2e::shapes::FillStyleApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-draw-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

TEST_F(DrawApplets, BoxWithBorderAndShadowFrameAndLine) {
    const int W = 64, H = 48;
    const std::string code =
        qasm_call("setfillstyle", {"1"}) + qasm_call("setformstyle", {"64", "0x0000FF", "2"}) +
        qasm_call("setformstyle", {"32", "0x00FF00", "3", "3"}) +
        qasm_call("box", {"5", "5", "20", "10", "0xFF0000"}) + qasm_call("setformstyle", {"1"}) +
        qasm_call("setfillstyle", {"0"}) + qasm_call("box", {"40", "5", "10", "8", "0xFFFF00"}) +
        qasm_call("line", {"30", "40", "60", "40", "0xFFFFFF"});
    const test_util::Outcome r = run(code, W, H);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = read_capture(path("capture"));
    ASSERT_EQ(w.size(), 1u);
    auto in = [](int x, int y, int x0, int y0, int w, int h) {
        return x >= x0 && y >= y0 && x < x0 + w && y < y0 + h;
    };
    int wrong = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            uint32_t want = 0;
            if (in(x, y, 3 + 3, 3 + 3, 24, 14)) want = 0x00FF00; // the shadow of the bordered box, south-east
            if (in(x, y, 3, 3, 24, 14)) want = 0x0000FF;         // the border, 2 around the box
            if (in(x, y, 5, 5, 20, 10)) want = 0xFF0000;
            if (in(x, y, 40, 5, 10, 8) && !in(x, y, 41, 6, 8, 6)) want = 0xFFFF00;
            if (y == 40 && x >= 30 && x <= 60) want = 0xFFFFFF;
            if (w[0].at(x, y) != want && wrong++ < 5)
                ADD_FAILURE() << x << ", " << y << ": " << std::hex << w[0].at(x, y) << " instead of "
                              << want;
        }
    EXPECT_EQ(wrong, 0);
}

// --- every fill style against an independent reference ---

TEST_F(DrawApplets, EveryFillStyleWithBorderAndShadowMatchesTheReference) {
    const std::vector<Window> w = run_fill_style_scene();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(e2e::shapes::count_off_reference(w[0], e2e::shapes::FillStyleScene::reference(), ""), 0);
}

} // namespace
