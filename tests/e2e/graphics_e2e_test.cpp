// The graphics library in a whole applet under SDL's offscreen driver: a clip region limits a brush
// drawn onto the display, and SaveSnapshot of the window holds what the window presents.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"
#include "test_util/png_words.h"

namespace {

using e2e::read_capture;
using e2e::Window;

std::string gfx_call(const std::string &name, const std::vector<std::string> &args) {
    std::string s = "GLOBAL_GET r0, \"" + name + "\"\n";
    for (size_t i = 0; i < args.size(); i++)
        s += "LOADCONST r" + std::to_string(i + 1) + ", " + args[i] + "\n";
    return s + "CALL r0, " + std::to_string(args.size() + 1) + ", 1\n";
}

class GraphicsApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-graphics-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

TEST_F(GraphicsApplets, ClipRegionLimitsABrushAndTheWindowSnapshotMatches) {
    const int W = 64, H = 48;
    const std::string snap = path("snap.png");
    const std::string code = gfx_call("createbrush", {"1", "30", "30", "0xFF0000"}) +
                             gfx_call("createclipregion", {"1", "14", "10", "12", "15", "20"}) +
                             gfx_call("setclipregion", {"1"}) + gfx_call("displaybrush", {"1", "5", "5"}) +
                             gfx_call("setclipregion", {"0"}) +
                             gfx_call("savesnapshot", {"\"" + snap + "\"", "0", "1"});
    const test_util::Outcome r = run(code, W, H);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = read_capture(path("capture"));
    ASSERT_EQ(w.size(), 1u);
    int wrong = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // the brush covers 5..34 both ways; the region 10..24 across and 12..31 down
            const bool inside = x >= 10 && x < 25 && y >= 12 && y < 32;
            const uint32_t want = inside ? 0xFF0000 : 0;
            if (w[0].at(x, y) != want && wrong++ < 5)
                ADD_FAILURE() << x << ", " << y << ": " << std::hex << w[0].at(x, y) << " instead of "
                              << want;
        }
    EXPECT_EQ(wrong, 0);
    int sw = 0, sh = 0;
    const std::vector<uint32_t> px = test_util::png_words(snap, &sw, &sh);
    ASSERT_EQ(sw, W);
    ASSERT_EQ(sh, H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            ASSERT_EQ(px[size_t(y * W + x)] & 0xFFFFFF, w[0].at(x, y)) << x << ", " << y;
}

} // namespace
