// Anims of whole applets under SDL's offscreen driver: a 3-frame GIF with transparency, made by
// ImageMagick from frames that the test draws, is loaded with its transparency and shown on a black
// 320 x 240 display; the capture player writes the window's pixels at shutdown. Each frame shown at
// 10, 10 is its own opaque pixels over the background (the frames clear to the background between
// each other), at -5, 10 without its first 5 columns; a played anim ends on its last frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"
#include "libs/anim/gif_maker.h"

namespace {

using e2e::Window;

constexpr int FW = 10, FH = 6, DW = 320, DH = 240;

// Frame n's pixel: transparent in a diagonal band that moves with n, else a colour of its own.
uint32_t anim_frame_pixel(int n, int x, int y) {
    if ((x + y + n * 3) % 5 == 0) return 0x00000000u;
    return 0xFF000000u | uint32_t(40 + n * 70) << 16 | uint32_t(x * 20) << 8 | uint32_t(30 + y * 25);
}

constexpr auto anim_call = &e2e::qasm_call;

class AnimApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    std::string gif;
    void SetUp() override {
        make_dir("/tmp/qm-anim-e2e-XXXXXX");
        std::string cmd = "convert -dispose Background";
        for (int n = 0; n < 3; n++) {
            std::vector<uint32_t> px(size_t(FW) * FH);
            for (int y = 0; y < FH; y++)
                for (int x = 0; x < FW; x++)
                    px[size_t(y) * FW + size_t(x)] = anim_frame_pixel(n, x, y);
            const std::string name = "f" + std::to_string(n) + ".png";
            put(name, e2e::png_rgba(FW, FH, px));
            cmd += " -delay " + std::to_string(10 * (n + 1)) + " " + path(name);
        }
        gif = path("anim.gif");
        cmd += " " + gif + " 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) write_own_gif();
    }
    // Without ImageMagick: the same frames through the tests' own encoder (one global table, pen 0
    // transparent, each frame cleared to the background after it is shown).
    void write_own_gif() {
        std::vector<uint32_t> palette = {0};
        std::vector<animtest::GifFrameSpec> frames;
        for (int n = 0; n < 3; n++) {
            animtest::GifFrameSpec f{0, 0, FW, FH, {}, 10 * (n + 1), 2, 0};
            for (int y = 0; y < FH; y++)
                for (int x = 0; x < FW; x++) {
                    const uint32_t p = anim_frame_pixel(n, x, y);
                    if (!(p >> 24)) {
                        f.pens.push_back(0);
                        continue;
                    }
                    palette.push_back(p & 0xFFFFFF);
                    f.pens.push_back(uint8_t(palette.size() - 1));
                }
            frames.push_back(f);
        }
        const animtest::Bytes bytes = animtest::make_gif(FW, FH, palette, frames);
        put("anim.gif", std::string(bytes.begin(), bytes.end()));
    }
    void TearDown() override { remove_dir(); }

    std::string load_code() {
        return "TABLE_NEW r3, 0, 0\nLOADCONST r4, 1\nINDEX_SET r3, \"loadtransparency\", r4\n"
               "GLOBAL_GET r0, \"loadanim\"\nLOADCONST r1, 1\nLOADCONST r2, \"" +
               gif + "\"\nCALL r0, 4, 1\n";
    }
    // The window after the code: the frame's opaque pixels at x, y over black.
    void expect_frame(const Window &w, int n, int x0, int y0) {
        const int wrong = w.count_wrong([&](int x, int y) -> uint32_t {
            const int fx = x - x0, fy = y - y0;
            if (fx < 0 || fy < 0 || fx >= FW || fy >= FH) return 0;
            const uint32_t p = anim_frame_pixel(n, fx, fy);
            return p >> 24 ? p & 0xFFFFFF : 0;
        });
        EXPECT_EQ(wrong, 0) << "frame " << n + 1 << " at " << x0 << ", " << y0;
    }
};

TEST_F(AnimApplets, EachFrameShowsOverAFreshBackground) {
    for (int n = 0; n < 3; n++) {
        for (int x : {10, -5}) {
            const test_util::Outcome r =
                run(load_code() +
                        anim_call("displayanimframe", {"1", std::to_string(x), "10", std::to_string(n + 1)}),
                    DW, DH);
            ASSERT_EQ(r.status, 0) << r;
            const std::vector<Window> w = windows();
            ASSERT_EQ(w.size(), 1u);
            ASSERT_EQ(w[0].width, DW);
            expect_frame(w[0], n, x, 10);
        }
    }
}

TEST_F(AnimApplets, PlayedAnimEndsOnItsLastFrame) {
    const test_util::Outcome r = run(load_code() + anim_call("playanim", {"1", "10", "10"}), DW, DH);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    expect_frame(w[0], 2, 10, 10);
}

} // namespace
