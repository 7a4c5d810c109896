// The graphics library in a whole applet under SDL's offscreen driver: a clip region limits a brush
// drawn onto the display, SaveSnapshot of the window holds what the window presents, and GetAttribute
// follows a sprite that an asynchronous move carries step by step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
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

// MoveSprite BOUNCE from 0 to 300 at speed 10, asynchronous, stepped by AsyncDrawFrame until it says it
// is done; after each step the applet prints the sprite's ATTRXPOS. The overshoot turns at 460, then
// 220, 340, 280 and 310, and the sprite stops at 300.
TEST_F(GraphicsApplets, AsyncBouncingSpriteTurnsWhereTheEffectSays) {
    const std::string code = gfx_call("createbrush", {"1", "16", "16", "0x00FF00"}) +
                             gfx_call("createsprite", {"1", "3", "1"}) + R"(TABLE_NEW r3, 0, 0
LOADCONST r4, 1
INDEX_SET r3, "fx", r4
LOADCONST r4, 10
INDEX_SET r3, "speed", r4
LOADCONST r4, 1
INDEX_SET r3, "async", r4
GLOBAL_GET r0, "movesprite"
LOADCONST r1, 1
LOADCONST r2, 0
COPY r6, r3
LOADCONST r3, 20
LOADCONST r4, 300
LOADCONST r5, 20
CALL r0, 7, 2
COPY r10, r0
step:
GLOBAL_GET r0, "asyncdrawframe"
COPY r1, r10
CALL r0, 2, 2
COPY r11, r0
GLOBAL_GET r0, "getattribute"
LOADCONST r1, 32
LOADCONST r2, 1
LOADCONST r3, 7
CALL r0, 4, 2
GLOBAL_GET r1, "debugprint"
COPY r2, r0
CALL r1, 2, 1
TEST r12, r11, 1
JUMP finished
JUMP step
finished:
)";
    const test_util::Outcome r = run(code, 640, 100);
    ASSERT_EQ(r.status, 0) << r;
    std::istringstream lines(r.out);
    std::vector<int> xs;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) xs.push_back(std::atoi(line.c_str()));
    ASSERT_GE(xs.size(), 2u) << r;
    // a position repeated (a step that only settles) is one point of the path
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::vector<int> turns;
    for (size_t i = 1; i + 1 < xs.size(); i++)
        if ((xs[i] - xs[i - 1]) * (xs[i + 1] - xs[i]) < 0) turns.push_back(xs[i]);
    EXPECT_EQ(turns, (std::vector<int>{460, 220, 340, 280, 310})) << r.out;
    EXPECT_EQ(xs.back(), 300) << r.out;
}

} // namespace
