// Double buffering and brush effects of whole applets under SDL's offscreen driver, 320 x 240: what
// the window shows at shutdown is what the last Flip brought to it, or all that was drawn once
// EndDoubleBuffer ended, drawing into a selected brush
// returns to the drawing buffer at EndSelect, and an inverted, tinted brush shows the pixels computed
// here (inversion, then c + floor((k - c) * level / 256) per channel).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"

namespace {

using e2e::Window;

std::string dbuf_call(const std::string &name, const std::vector<std::string> &args) {
    std::string s = "GLOBAL_GET r0, \"" + name + "\"\n";
    for (size_t i = 0; i < args.size(); ++i)
        s += "LOADCONST r" + std::to_string(i + 1) + ", " + args[i] + "\n";
    return s + "CALL r0, " + std::to_string(args.size() + 1) + ", 1\n";
}

class DoubleBufferApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-dbuf-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    // The number of pixels of the window that differ from want(x, y).
    template <typename F> int wrong_pixels(const Window &w, F want) {
        int wrong = 0;
        for (int y = 0; y < w.height; y++)
            for (int x = 0; x < w.width; x++)
                if (w.at(x, y) != want(x, y) && wrong++ < 4)
                    ADD_FAILURE() << "at " << x << ", " << y << ": " << std::hex << w.at(x, y)
                                  << " instead of " << want(x, y);
        return wrong;
    }
};

bool dbuf_inside(int x, int y, int bx, int by, int bw, int bh) {
    return x >= bx && y >= by && x < bx + bw && y < by + bh;
}

TEST_F(DoubleBufferApplets, FlipShowsWhatWasDrawnBeforeIt) {
    const std::string code =
        dbuf_call("createbrush", {"1", "20", "10", "0xFF0000"}) +
        dbuf_call("createbrush", {"2", "10", "10", "0x00FF00"}) +
        dbuf_call("createbrush", {"3", "4", "4", "0x0000FF"}) + dbuf_call("begindoublebuffer", {}) +
        dbuf_call("displaybrush", {"1", "5", "5"}) + dbuf_call("flip", {}) +
        // into a selected brush, then back into the drawing buffer
        dbuf_call("selectbrush", {"1"}) + dbuf_call("displaybrush", {"3", "0", "0"}) +
        dbuf_call("endselect", {}) + dbuf_call("displaybrush", {"1", "50", "60"}) + dbuf_call("flip", {}) +
        // drawn after the last Flip: not on the screen
        dbuf_call("displaybrush", {"2", "100", "100"});
    const test_util::Outcome r = run(code, 320, 240);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    ASSERT_EQ(w[0].width, 320);
    ASSERT_EQ(w[0].height, 240);
    EXPECT_EQ(wrong_pixels(w[0],
                           [](int x, int y) -> uint32_t {
                               if (dbuf_inside(x, y, 5, 5, 20, 10)) return 0xFF0000;
                               if (dbuf_inside(x, y, 50, 60, 4, 4)) return 0x0000FF;
                               if (dbuf_inside(x, y, 50, 60, 20, 10)) return 0xFF0000;
                               return 0;
                           }),
              0)
        << r;
}

TEST_F(DoubleBufferApplets, EndDoubleBufferKeepsWhatWasDrawnAfterTheLastFlip) {
    const std::string code = dbuf_call("createbrush", {"1", "20", "10", "0xFF0000"}) +
                             dbuf_call("createbrush", {"2", "10", "10", "0x00FF00"}) +
                             dbuf_call("begindoublebuffer", {}) + dbuf_call("displaybrush", {"1", "5", "5"}) +
                             dbuf_call("flip", {}) + dbuf_call("displaybrush", {"2", "100", "100"}) +
                             dbuf_call("enddoublebuffer", {});
    const test_util::Outcome r = run(code, 320, 240);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(wrong_pixels(w[0],
                           [](int x, int y) -> uint32_t {
                               if (dbuf_inside(x, y, 5, 5, 20, 10)) return 0xFF0000;
                               if (dbuf_inside(x, y, 100, 100, 10, 10)) return 0x00FF00;
                               return 0;
                           }),
              0)
        << r;
}

TEST_F(DoubleBufferApplets, InvertedTintedBrush) {
    const uint32_t start = 0x204060, tint = 0x10A0F0;
    const int level = 100;
    const std::string code = dbuf_call("createbrush", {"1", "16", "8", std::to_string(start)}) +
                             dbuf_call("invertbrush", {"1"}) +
                             dbuf_call("tintbrush", {"1", std::to_string(tint), std::to_string(level)}) +
                             dbuf_call("displaybrush", {"1", "30", "40"});
    uint32_t want = 0;
    const uint32_t inverted = ~start & 0xFFFFFF;
    for (int shift : {16, 8, 0}) {
        const int c = int(inverted >> shift & 0xFF), k = int(tint >> shift & 0xFF);
        // floor of a possibly negative quotient
        const int q = (k - c) * level;
        const int v = c + (q >= 0 ? q / 256 : -((-q + 255) / 256));
        want |= uint32_t(v) << shift;
    }
    const test_util::Outcome r = run(code, 320, 240);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(wrong_pixels(w[0], [&](int x, int y) { return dbuf_inside(x, y, 30, 40, 16, 8) ? want : 0u; }),
              0)
        << r;
}

} // namespace
