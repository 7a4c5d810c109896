// Vector paths in a whole applet under SDL's offscreen driver: a filled box path, a stroked closed
// square and a bordered box path drawn onto a black display, once straight and once with layers, and
// the capture player writes the window's pixels at shutdown. Without anti-aliasing the coverage has
// whole-pixel edges, so the expected pixels follow from the geometry: a path sits with the top-left
// of its extents at the position, a stroke of width 2 reaches 1 past the path on each side, and a
// border of size 2 is a stroke of width 4 under the fill. With layers the line width and the border
// become the layer's border, drawn by the compositor around the layer's own image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "display/display_mode.h"
#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"

namespace {

using e2e::read_capture;
using e2e::Window;

constexpr auto vcall = &e2e::qasm_call;

class VectorApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-vector-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    // Runs the applet and compares the window with the reference; with probe, the applet draws one
    // plain box and the result says only whether it reached the window.
    bool check(bool layers, bool probe = false, bool compare = true) {
        const int W = 64, H = 48;
        const std::string code =
            probe ? vcall("setfillstyle", {"1"}) + vcall("box", {"5", "5", "20", "10", "0xFF0000"})
                  : vcall("setfillstyle", {"1"}) + vcall("startpath", {"1"}) +
                        vcall("addboxtopath", {"1", "0", "0", "20", "10"}) +
                        vcall("drawpath", {"1", "5", "5", "0xFF0000"}) + vcall("setfillstyle", {"0"}) +
                        vcall("setlinewidth", {"2"}) + vcall("startpath", {"2"}) +
                        vcall("moveto", {"2", "0", "0"}) + vcall("lineto", {"2", "10", "0"}) +
                        vcall("lineto", {"2", "10", "10"}) + vcall("lineto", {"2", "0", "10"}) +
                        vcall("closepath", {"2"}) + vcall("drawpath", {"2", "40", "5", "0x00FF00"}) +
                        vcall("setfillstyle", {"1"}) + vcall("setformstyle", {"64", "0x0000FF", "2"}) +
                        vcall("drawpath", {"1", "5", "25", "0xFFFF00"});
        qmapplet::Applet a = test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n" +
                                                    code + "RETURN r0, 1, 0\n.end\n");
        test_util::Outcome r;
        if (layers) {
            qmapplet::Declared d(DECLARED_DISPLAY, 1);
            d.display.width = W, d.display.height = H, d.display.color = 0;
            d.display.flags |= DISPFLAG_LAYERS;
            a.declared.insert(a.declared.begin(), d);
            put("a.qma", qmapplet::build(a));
            std::vector<std::string> env = e2e::offscreen_env();
            env.push_back("QMT_CAPTURE=" + path("capture"));
            r = test_util::run_program(QM_CAPTURE_PLAYER, {"-QUIET", "-PRINTERROR", path("a.qma")}, dir, env);
        } else {
            r = run_applet(a, W, H);
        }
        EXPECT_EQ(r.status, 0) << r;
        const std::vector<Window> w = read_capture(path("capture"));
        EXPECT_EQ(w.size(), 1u);
        if (w.size() != 1) return false;
        if (probe) return (w[0].at(5, 5) & 0xFFFFFF) == 0xFF0000;
        if (!compare) return true;
        auto in = [](int x, int y, int x0, int y0, int w, int h) {
            return x >= x0 && y >= y0 && x < x0 + w && y < y0 + h;
        };
        int wrong = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                uint32_t want = 0;
                if (in(x, y, 5, 5, 20, 10)) want = 0xFF0000;
                if (in(x, y, 40, 5, 12, 12) && !in(x, y, 42, 7, 8, 8)) want = 0x00FF00;
                // on a layer the border lies around the layer's own image, which sits at the position
                const int bx = layers ? 3 : 5, by = layers ? 23 : 25;
                if (in(x, y, bx, by, 24, 14)) want = 0x0000FF;
                if (in(x, y, bx + 2, by + 2, 20, 10)) want = 0xFFFF00;
                if ((w[0].at(x, y) & 0xFFFFFF) != want && wrong++ < 5)
                    ADD_FAILURE() << (layers ? "layers " : "") << x << ", " << y << ": " << std::hex
                                  << w[0].at(x, y) << " instead of " << want;
            }
        EXPECT_EQ(wrong, 0);
        return wrong == 0;
    }
};

TEST_F(VectorApplets, FilledStrokedAndBorderedPaths) {
    check(false);
}

TEST_F(VectorApplets, FilledStrokedAndBorderedPathsWithLayers) {
    // a plain box drawn with layers reaches the window
    ASSERT_TRUE(check(true, true));
    // the borders that the line width and the border form style become on path layers do not reach
    // the window yet (only the bodies show): the applet runs to its end, and the comparison waits
    check(true);
}

} // namespace
