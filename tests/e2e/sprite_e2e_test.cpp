// Sprites of whole applets under SDL's offscreen driver: a 2-frame sprite with an alpha channel, cut
// by LoadSprite from a PNG strip that the test writes, is shown on a black 320 x 240 display, advanced,
// moved, removed and moved with BOUNCE; the capture player writes the window's pixels at shutdown.
// Where the sprite is, each pixel is the blend of its frame over the background
// (d + floor((s - d) x a / 256) per channel, alpha 0 leaving and 255 replacing the target); everywhere
// else the background.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"
#include "libs/anim/gif_maker.h"
#include "test_util/png_words.h"

namespace {

using e2e::Window;

constexpr int SW = 12, SH = 8, DW = 320, DH = 240;

// Frame n's pixel (ARGB) with alpha 0, 255 and values between.
uint32_t sprite_frame_argb(int n, int x, int y) {
    const uint32_t alpha[] = {0, 255, 128, 60, 200};
    const uint32_t a = alpha[size_t((x + y + n) % 5)];
    return a << 24 | uint32_t(30 + n * 150) << 16 | uint32_t(x * 20) << 8 | uint32_t(40 + y * 25);
}

uint32_t blend_over(uint32_t s, uint32_t d) {
    const uint32_t a = s >> 24;
    if (a == 0) return d & 0xFFFFFF;
    if (a == 255) return s & 0xFFFFFF;
    uint32_t out = 0;
    for (int shift : {16, 8, 0}) {
        const int sc = int(s >> shift & 0xFF), dc = int(d >> shift & 0xFF);
        const int c = dc + int(std::floor(double((sc - dc) * int(a)) / 256.0));
        out |= uint32_t(c) << shift;
    }
    return out;
}

constexpr auto sprite_call = &e2e::qasm_call;

class SpriteApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    std::string strip;
    void SetUp() override {
        make_dir("/tmp/qm-sprite-e2e-XXXXXX");
        std::vector<uint32_t> px(size_t(SW) * 2 * SH);
        for (int y = 0; y < SH; y++)
            for (int x = 0; x < 2 * SW; x++)
                px[size_t(y) * 2 * SW + size_t(x)] = sprite_frame_argb(x / SW, x % SW, y);
        put("strip.png", e2e::png_rgba(2 * SW, SH, px));
        strip = path("strip.png");
    }
    void TearDown() override { remove_dir(); }

    std::string load_code() {
        std::string s = "TABLE_NEW r3, 0, 0\n";
        for (const auto &[key, value] : std::vector<std::pair<std::string, int>>{
                 {"loadalpha", 1}, {"width", SW}, {"height", SH}, {"frames", 2}, {"fpr", 2}})
            s += "LOADCONST r4, " + std::to_string(value) + "\nINDEX_SET r3, \"" + key + "\", r4\n";
        return s + "GLOBAL_GET r0, \"loadsprite\"\nLOADCONST r1, 1\nLOADCONST r2, \"" + strip +
               "\"\nCALL r0, 4, 1\n";
    }
    // pixels wrong against frame n (-1: none) at x0, y0 over black
    static int wrong_against(const Window &w, int n, int x0, int y0) {
        return w.count_wrong([&](int x, int y) -> uint32_t {
            const int fx = x - x0, fy = y - y0;
            if (n < 0 || fx < 0 || fy < 0 || fx >= SW || fy >= SH) return 0;
            return blend_over(sprite_frame_argb(n, fx, fy), 0);
        });
    }
    Window run_one(const std::string &code) {
        const test_util::Outcome r = run(load_code() + code, DW, DH);
        EXPECT_EQ(r.status, 0) << r;
        const std::vector<Window> w = windows();
        EXPECT_EQ(w.size(), 1u);
        return w.empty() ? Window{} : w[0];
    }
};

TEST_F(SpriteApplets, ShownAdvancedMovedAndRemoved) {
    const std::string show = sprite_call("displaysprite", {"1", "50", "50"});
    const std::string next = sprite_call("displaysprite", {"1", "50", "50", "0"});
    const std::string moved = sprite_call("displaysprite", {"1", "60", "50", "2"});
    EXPECT_EQ(wrong_against(run_one(show), 0, 50, 50), 0);
    EXPECT_EQ(wrong_against(run_one(show + next), 1, 50, 50), 0);
    EXPECT_EQ(wrong_against(run_one(show + next + moved), 1, 60, 50), 0);
    EXPECT_EQ(wrong_against(run_one(show + next + moved + sprite_call("removesprite", {"1"})), -1, 0, 0), 0);
}

TEST_F(SpriteApplets, RemoveSpritesTrueKeepsTheImages) {
    const Window w =
        run_one(sprite_call("displaysprite", {"1", "50", "50"}) + sprite_call("removesprites", {"1"}) +
                sprite_call("displaysprite", {"1", "100", "100", "2"}) + sprite_call("removesprite", {"1"}));
    EXPECT_EQ(wrong_against(w, 0, 50, 50), 0);
}

TEST_F(SpriteApplets, BouncingMoveEndsOnItsEndWithTheBackgroundRestored) {
    const Window w = run_one(sprite_call("movesprite", {"1", "0", "20", "100", "80", "10", "-1", "1"}));
    // the frame shown last depends on the clock: either frame over the end point, black elsewhere
    EXPECT_EQ(std::min(wrong_against(w, 0, 100, 80), wrong_against(w, 1, 100, 80)), 0);
}

// DisplaySprite leaves the window to the next other command: a snapshot of the window straight after a
// run of moves shows the sprite where the run left it, and the window at the end (a run of moves the
// last thing the applet does) shows the last move with the background restored along the way.
TEST_F(SpriteApplets, HeldMovesReachTheWindowBeforeAnythingLooksAtIt) {
    std::string code;
    for (int x = 50; x <= 70; x += 2)
        code += sprite_call("displaysprite", {"1", std::to_string(x), "50", "1"});
    code += snap(1);
    for (int y = 52; y <= 90; y += 3)
        code += sprite_call("displaysprite", {"1", "70", std::to_string(y), "1"});
    EXPECT_EQ(wrong_against(run_one(code), 0, 70, 88), 0);
    int sw = 0, sh = 0;
    const std::vector<uint32_t> px = test_util::png_words(path("s1.png"), &sw, &sh);
    ASSERT_EQ(sw, DW);
    ASSERT_EQ(sh, DH);
    int wrong = 0;
    for (int y = 0; y < DH; y++)
        for (int x = 0; x < DW; x++) {
            const int fx = x - 70, fy = y - 50;
            const bool in = fx >= 0 && fy >= 0 && fx < SW && fy < SH;
            wrong +=
                (px[size_t(y * DW + x)] & 0xFFFFFF) != (in ? blend_over(sprite_frame_argb(0, fx, fy), 0) : 0);
        }
    EXPECT_EQ(wrong, 0);
}

// A sprite declared by the applet is loaded before the display opens and gets its bitmaps once it is.
TEST_F(SpriteApplets, DeclaredSpriteIsShownAfterTheDisplayOpens) {
    const std::vector<uint32_t> palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
    const std::vector<uint8_t> pens = {1, 2, 3, 4, 4, 3, 2, 1, 1, 1, 2, 2};
    const animtest::Bytes gif = animtest::make_gif(4, 3, palette, {{0, 0, 4, 3, pens, 10, 1, -1}});
    put("d.gif", std::string(gif.begin(), gif.end()));
    qmapplet::Declared sprite(DECLARED_SPRITE, 1, path("d.gif"));
    const test_util::Outcome r = run(sprite_call("displaysprite", {"1", "30", "40"}), DW, DH, {sprite});
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].count_wrong([&](int x, int y) -> uint32_t {
        const int fx = x - 30, fy = y - 40;
        if (fx < 0 || fy < 0 || fx >= 4 || fy >= 3) return 0;
        return palette[pens[size_t(fy * 4 + fx)]];
    }),
              0);
}

} // namespace
