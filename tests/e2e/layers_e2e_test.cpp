// The layers library in a whole applet under SDL's offscreen driver: a 320 x 240 window with two brush
// layers is snapshotted after each layer command, and every snapshot must equal the composite the test
// computes itself (the background, then each visible layer from back to front; opaque layers cover,
// a transparent one lets the picture below through by its transparency, a tint moves the colour towards
// its own by its level).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "test_util/png_words.h"

namespace {

using e2e::qasm_call;

struct ModelLayer {
    int x, y, w, h;
    uint32_t colour;
    bool hidden = false;
    int transparency = 0; // 0 opaque .. 255 invisible
    int tint = 0;         // level of the tint colour, 0 none
    uint32_t tint_colour = 0;
};

// Per channel: a + floor((b - a) * w / 256). A tint moves the layer's colour towards the tint colour by
// its level (so level 255 stops one step short); a transparent layer is its colour moved towards what
// lies below by the transparency.
uint32_t mix_channels(uint32_t a, uint32_t b, int w) {
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int ac = int(a >> shift & 0xFF), bc = int(b >> shift & 0xFF);
        const int r = ac + int(std::floor(double(bc - ac) * w / 256));
        out |= uint32_t(r) << shift;
    }
    return out;
}

uint32_t composite_at(const std::vector<ModelLayer> &layers, int x, int y) {
    uint32_t c = 0; // the black backfill
    for (const ModelLayer &l : layers) {
        if (l.hidden || x < l.x || y < l.y || x >= l.x + l.w || y >= l.y + l.h) continue;
        const uint32_t s = l.tint ? mix_channels(l.colour, l.tint_colour, l.tint) : l.colour;
        c = l.transparency ? mix_channels(s, c, l.transparency) : s;
    }
    return c;
}

class LayersApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    static constexpr int W = 320, H = 240;
    void SetUp() override { make_dir("/tmp/qm-layers-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    // the command's first result printed on a line of its own
    static std::string printed(const std::string &name, const std::vector<std::string> &args) {
        std::string call = qasm_call(name, args);
        call.replace(call.rfind(", 1\n"), 4, ", 2\n");
        return call + "GLOBAL_GET r1, \"debugprint\"\nCOPY r2, r0\nCALL r1, 2, 1\n";
    }
    // Two brush layers: red 40 x 30 at 20, 20 (back) and blue 50 x 40 at 40, 30 (front).
    static std::string two_layers() {
        return qasm_call("enablelayers", {}) + qasm_call("createbrush", {"1", "40", "30", "0xFF0000"}) +
               qasm_call("createbrush", {"2", "50", "40", "0x0000FF"}) +
               qasm_call("displaybrush", {"1", "20", "20"}) + qasm_call("displaybrush", {"2", "40", "30"});
    }
    void expect_snapshot(int n, const std::vector<ModelLayer> &layers) {
        int sw = 0, sh = 0;
        const std::vector<uint32_t> px =
            test_util::png_words(path("s" + std::to_string(n) + ".png"), &sw, &sh);
        ASSERT_EQ(sw, W) << "snapshot " << n;
        ASSERT_EQ(sh, H) << "snapshot " << n;
        int wrong = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const uint32_t got = px[size_t(y * W + x)] & 0xFFFFFF, want = composite_at(layers, x, y);
                if (got != want && wrong++ < 3)
                    ADD_FAILURE() << "snapshot " << n << " at " << x << ", " << y << ": " << std::hex << got
                                  << " instead of " << want;
            }
        EXPECT_EQ(wrong, 0) << "snapshot " << n;
    }
};

TEST_F(LayersApplets, OrderVisibilityMovesCollisionAndClearingMatchTheComposite) {
    const std::string code =
        two_layers() + snap(0) + qasm_call("swaplayers", {"1", "2"}) + snap(1) +
        qasm_call("hidelayer", {"2"}) + snap(2) + qasm_call("showlayer", {"2"}) + snap(3) +
        qasm_call("addmove", {"1", "22", "2", "200", "150"}) + qasm_call("domove", {"1"}) + snap(4) +
        printed("collision", {"22", "1", "2"}) + qasm_call("addmove", {"2", "22", "2", "50", "40"}) +
        qasm_call("domove", {"2"}) + printed("collision", {"22", "1", "2"}) +
        printed("getlayeratpos", {"55", "45"}) + qasm_call("removelayers", {}) + snap(5) +
        qasm_call("displaybrush", {"1", "20", "20"}) + qasm_call("displaybrush", {"2", "40", "30"}) +
        qasm_call("freelayers", {}) + snap(6) + printed("getlayeratpos", {"45", "35"});
    const test_util::Outcome r = run(code, W, H);
    ASSERT_EQ(r.status, 0) << r;
    const ModelLayer red = {20, 20, 40, 30, 0xFF0000}, blue = {40, 30, 50, 40, 0x0000FF};
    expect_snapshot(0, {red, blue});
    expect_snapshot(1, {blue, red});
    ModelLayer hidden_red = red;
    hidden_red.hidden = true;
    expect_snapshot(2, {blue, hidden_red});
    expect_snapshot(3, {blue, red});
    ModelLayer moved_red = red;
    moved_red.x = 200, moved_red.y = 150;
    expect_snapshot(4, {blue, moved_red});
    expect_snapshot(5, {});
    // FreeLayers keeps the composed picture as the background
    expect_snapshot(6, {red, blue});
    std::istringstream lines(r.out);
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(line);
    // apart, then overlapping; the front layer (red, layer 2) lies under 55, 45; no layer after freeing
    EXPECT_EQ(out, (std::vector<std::string>{"false", "true", "2", "0"})) << r.out;
}

TEST_F(LayersApplets, TransparencyTintAndZPositionMatchTheComposite) {
    const std::string code = two_layers() + qasm_call("setlayertransparency", {"2", "128"}) + snap(0) +
                             qasm_call("setlayertransparency", {"2", "0"}) +
                             qasm_call("setlayertint", {"2", "0xFFFFFF", "255"}) + snap(1) +
                             qasm_call("setlayertint", {"2", "0", "0"}) +
                             qasm_call("setlayerzpos", {"2", "1"}) + snap(2);
    const test_util::Outcome r = run(code, W, H);
    ASSERT_EQ(r.status, 0) << r;
    const ModelLayer red = {20, 20, 40, 30, 0xFF0000}, blue = {40, 30, 50, 40, 0x0000FF};
    ModelLayer faded = blue;
    faded.transparency = 128;
    expect_snapshot(0, {red, faded});
    ModelLayer tinted = blue;
    tinted.tint = 255, tinted.tint_colour = 0xFFFFFF;
    expect_snapshot(1, {red, tinted});
    expect_snapshot(2, {blue, red});
}

} // namespace
