// A synchronous PlayAnim in an applet with layers on, under SDL's offscreen driver: the anim (a 3-frame
// GIF the test writes, pen 0 transparent, each frame kept under the next) becomes a layer of the black
// 320 x 240 display that is left showing the last frame as the GIF composes it, at x -5 without its
// first 5 columns.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"
#include "libs/anim/gif_maker.h"

namespace {

using e2e::Window;

constexpr int LFW = 10, LFH = 6, LDW = 320, LDH = 240;

// Frame n's pen: 0 (transparent) in a diagonal band that moves with n, else pen 1 + 3n + y % 3.
int layered_frame_pen(int n, int x, int y) {
    return (x + y + n * 2) % 4 == 0 ? 0 : 1 + 3 * n + y % 3;
}
uint32_t layered_colour(int pen) {
    return uint32_t(pen * 25) << 16 | uint32_t(200 - pen * 15) << 8 | uint32_t(60 + pen * 10);
}

class AnimLayerApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    std::string gif;
    void SetUp() override {
        make_dir("/tmp/qm-animlayers-e2e-XXXXXX");
        std::vector<uint32_t> palette(16);
        for (int p = 0; p < 16; p++)
            palette[size_t(p)] = layered_colour(p);
        std::vector<animtest::GifFrameSpec> frames;
        for (int n = 0; n < 3; n++) {
            animtest::GifFrameSpec f{0, 0, LFW, LFH, {}, 5, 1, 0};
            for (int y = 0; y < LFH; y++)
                for (int x = 0; x < LFW; x++)
                    f.pens.push_back(uint8_t(layered_frame_pen(n, x, y)));
            frames.push_back(f);
        }
        const animtest::Bytes bytes = animtest::make_gif(LFW, LFH, palette, frames);
        put("anim.gif", std::string(bytes.begin(), bytes.end()));
        gif = path("anim.gif");
    }
    void TearDown() override { remove_dir(); }
};

TEST_F(AnimLayerApplets, PlayAnimLeavesALayerOnTheLastFrame) {
    for (int x0 : {10, -5}) {
        const std::string code =
            e2e::qasm_call("enablelayers", {}) +
            "TABLE_NEW r3, 0, 0\nLOADCONST r4, 1\nINDEX_SET r3, \"loadtransparency\", r4\n"
            "GLOBAL_GET r0, \"loadanim\"\nLOADCONST r1, 1\nLOADCONST r2, \"" +
            gif + "\"\nCALL r0, 4, 1\n" + e2e::qasm_call("playanim", {"1", std::to_string(x0), "10"});
        const test_util::Outcome r = run(code, LDW, LDH);
        ASSERT_EQ(r.status, 0) << r;
        const std::vector<Window> w = windows();
        ASSERT_EQ(w.size(), 1u);
        ASSERT_EQ(w[0].width, LDW);
        // the last frame's opaque pixels, and under its transparent ones those of the frames before
        const int wrong = w[0].count_wrong([&](int x, int y) -> uint32_t {
            const int fx = x - x0, fy = y - 10;
            if (fx < 0 || fy < 0 || fx >= LFW || fy >= LFH) return 0;
            for (int n = 2; n >= 0; n--)
                if (const int pen = layered_frame_pen(n, fx, fy)) return layered_colour(pen);
            return 0;
        });
        EXPECT_EQ(wrong, 0) << "at " << x0;
    }
}

} // namespace
