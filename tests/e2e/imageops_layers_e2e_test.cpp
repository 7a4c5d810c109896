// Layer filters and a blurred shadow in a whole applet under SDL's offscreen driver: a display with
// layers on shows a brush through the pixelate and sepiatone filters with a white shadow, and the
// capture player's window pixels must equal the picture the test builds itself from the filter and
// shadow rules: square cells of each cell's top-left colour; the sepia tone, the 2 % / 99 % levels
// stretch and one contrast step; a Gaussian blurred alpha rectangle moved down-right, blended in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"
#include "e2e/shadow_reference.h"

namespace {

using e2e::qasm_call;

// A picture of 0x00RRGGBB words.
struct LfPicture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t &at(int x, int y) { return px[size_t(y) * size_t(w) + size_t(x)]; }
};

int lf_chan(uint32_t c, int shift) {
    return int(c >> shift & 0xFF);
}
uint32_t lf_rgb(int r, int g, int b) {
    return uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
}
double lf_luma(uint32_t c) {
    return 0.299 * lf_chan(c, 16) + 0.587 * lf_chan(c, 8) + 0.114 * lf_chan(c, 0);
}

// Every cell of cell x cell pixels takes its top-left pixel's colour; the cell is at most the picture.
void lf_pixelate(LfPicture &p, int cell) {
    cell = std::min({cell, p.w, p.h});
    const LfPicture src = p;
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++)
            p.at(x, y) = src.px[size_t(y / cell * cell) * size_t(p.w) + size_t(x / cell * cell)];
}

uint32_t lf_sepia_pixel(uint32_t c, int t) {
    const double y = lf_luma(c), t7_6 = 7.0 * t / 6, t6 = t / 6.0;
    const int r = e2e::shadow::clamp_trunc(y > t ? 255 : y + 255 - t);
    int g = e2e::shadow::clamp_trunc(y > t7_6 ? 255 : y + 255 - t7_6);
    int b = e2e::shadow::clamp_trunc(y < t6 ? 0 : y - t6);
    const double floor_level = t / 7.0;
    if (g < floor_level) g = std::min(255, int(floor_level));
    if (b < floor_level) b = std::min(255, int(floor_level));
    return lf_rgb(r, g, b);
}

// The levels stretch: black and white points from the brightness histogram and the two pixel counts.
void lf_levels(LfPicture &p, long black_count, long white_count) {
    std::array<long, 256> hist{};
    for (uint32_t c : p.px)
        hist[size_t(int(lf_luma(c)) & 0xFF)]++;
    int black = 0, white = 255;
    for (long cum = 0; black < 256; black++)
        if ((cum += hist[size_t(black)]) > black_count) break;
    const long above = long(p.px.size()) - white_count;
    for (long cum = 0; white >= 0; white--)
        if ((cum += hist[size_t(white)]) > above) break;
    if (black == white) return;
    std::array<int, 256> table{};
    for (int i = 0; i < 256; i++)
        table[size_t(i)] = i < black   ? 0
                           : i > white ? 255
                                       : int(double(i - black) * 255 / double(white - black));
    for (uint32_t &c : p.px)
        c = lf_rgb(table[size_t(lf_chan(c, 16))], table[size_t(lf_chan(c, 8))], table[size_t(lf_chan(c, 0))]);
}

// One contrast step along the sine curve of the HSV value.
uint32_t lf_contrast_pixel(uint32_t c, int direction) {
    const double r = lf_chan(c, 16), g = lf_chan(c, 8), b = lf_chan(c, 0);
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    double v = 0, s = 0, h = 0;
    if (mx != 0) {
        v = mx / 255, s = (mx - mn) / mx;
        if (mx != mn) {
            h = mx == r ? (g - b) / (mx - mn) : mx == g ? (b - r) / (mx - mn) + 2 : (r - g) / (mx - mn) + 4;
            h /= 6;
            if (h < 0) h += 1;
        }
    }
    const double pi = 3.14159265358979323846;
    v = std::clamp(v + direction * 0.5 * ((std::sin((v - 0.5) * pi) + 1) * 0.5 - v), 0.0, 1.0);
    if (s == 0) {
        const int k = int(std::min(255.0, v * 255));
        return lf_rgb(k, k, k);
    }
    const double h6 = (h - std::floor(h)) * 6, f = h6 - std::floor(h6);
    const double pp = (1 - s) * v, q = (1 - s * f) * v, t = (1 - s * (1 - f)) * v;
    const std::array<std::array<double, 3>, 6> sextants = {
        {{v, t, pp}, {q, v, pp}, {pp, v, t}, {pp, q, v}, {t, pp, v}, {v, pp, q}}};
    const auto &o = sextants[size_t(int(h6))];
    return lf_rgb(e2e::shadow::clamp_trunc(o[0] * 255), e2e::shadow::clamp_trunc(o[1] * 255),
                  e2e::shadow::clamp_trunc(o[2] * 255));
}

void lf_sepiatone(LfPicture &p, int threshold) {
    for (uint32_t &c : p.px)
        c = lf_sepia_pixel(c, threshold);
    const double n = double(p.w) * double(p.h);
    lf_levels(p, long(n * 0.02), long(n * 0.99));
    for (uint32_t &c : p.px)
        c = lf_contrast_pixel(c, 1);
}

// An INDEX_SET of a constant into the table in register t, through register tmp.
std::string lf_field(int t, const std::string &key, const std::string &value, int tmp) {
    return "LOADCONST r" + std::to_string(tmp) + ", " + value + "\nINDEX_SET r" + std::to_string(t) + ", " +
           key + ", r" + std::to_string(tmp) + "\n";
}

class ImageOpsLayerApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-imageops-layers-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

struct LfCase {
    const char *what;
    int sepia_priority; // pixelate keeps priority 0
    bool sepia_first;
};

// A 46 x 31 brush (cells cut at the right and bottom edges) at 20, 20 on a black 100 x 80 display with
// layers on; the shadow is white (its top byte 0: fully opaque), radius 5 and sigma 5 / 3 by default,
// size 4 towards the bottom right (direction 3).
TEST_F(ImageOpsLayerApplets, FilteredBrushWithBlurredShadowMatchesTheReference) {
    const int W = 100, H = 80, BW = 46, BH = 31, BX = 20, BY = 20;
    LfPicture brush{BW, BH, std::vector<uint32_t>(size_t(BW) * BH)};
    for (int y = 0; y < BH; y++)
        for (int x = 0; x < BW; x++)
            brush.at(x, y) = lf_rgb(x * 5 + 10, (y * 8 + x) & 0xFF, (x * y * 3) & 0xFF);
    std::vector<uint32_t> png(brush.px);
    for (uint32_t &c : png)
        c |= 0xFF000000u;
    put("brush.png", e2e::png_rgba(BW, BH, png));

    const LfCase cases[] = {{"slot order: pixelate, then sepiatone", 0, false},
                            {"sepiatone by priority first", 1, true}};
    for (const LfCase &c : cases) {
        SCOPED_TRACE(c.what);
        // the options table in r4; r5 the filter list, r6 a filter, r7 a scratch register
        std::string code = qasm_call("enablelayers", {}) +
                           qasm_call("loadbrush", {"1", "\"" + path("brush.png") + "\""}) +
                           "TABLE_NEW r4, 0, 0\nTABLE_NEW r5, 0, 0\nTABLE_NEW r6, 0, 0\n" +
                           lf_field(6, "\"name\"", "\"pixelate\"", 7) + "INDEX_SET r5, 0, r6\n" +
                           "TABLE_NEW r6, 0, 0\n" + lf_field(6, "\"name\"", "\"sepiatone\"", 7) +
                           lf_field(6, "\"priority\"", std::to_string(c.sepia_priority), 7) +
                           "INDEX_SET r5, 1, r6\nINDEX_SET r4, \"filters\", r5\n" +
                           lf_field(4, "\"shadow\"", "1", 7) + lf_field(4, "\"shadowcolor\"", "0xFFFFFF", 7) +
                           "GLOBAL_GET r0, \"displaybrush\"\nLOADCONST r1, 1\nLOADCONST r2, " +
                           std::to_string(BX) + "\nLOADCONST r3, " + std::to_string(BY) + "\nCALL r0, 5, 1\n";
        const test_util::Outcome r = run(code, W, H);
        ASSERT_EQ(r.status, 0) << r;
        const std::vector<e2e::Window> win = windows();
        ASSERT_EQ(win.size(), 1u) << r;
        ASSERT_EQ(win[0].width, W);
        ASSERT_EQ(win[0].height, H);

        LfPicture body = brush;
        if (c.sepia_first) {
            lf_sepiatone(body, 204);
            lf_pixelate(body, 10);
        } else {
            lf_pixelate(body, 10);
            lf_sepiatone(body, 204);
        }
        const int rad = int(e2e::shadow::kLayerRadius), size = 4;
        std::vector<uint32_t> want(size_t(W) * H, 0);
        e2e::shadow::blend_shadow(want, W, H,
                                  e2e::shadow::shadow_alpha(std::vector<uint8_t>(size_t(BW) * BH, 1), BW, BH,
                                                            e2e::shadow::kLayerRadius,
                                                            e2e::shadow::kLayerSigma),
                                  BX - rad + size, BY - rad + size, 0xFFFFFF);
        const long shadow_seen = std::count_if(want.begin(), want.end(), [](uint32_t c) { return c != 0; });
        for (int y = BY; y < BY + BH; y++)
            for (int x = BX; x < BX + BW; x++)
                want[size_t(y) * W + size_t(x)] = body.at(x - BX, y - BY);

        int wrong = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const uint32_t got = win[0].at(x, y), expect = want[size_t(y) * W + size_t(x)];
                if (got != expect && wrong++ < 4)
                    ADD_FAILURE() << "at " << x << ", " << y << ": " << std::hex << got << " instead of "
                                  << expect;
            }
        EXPECT_EQ(wrong, 0) << r;
        EXPECT_GT(shadow_seen, 100); // the shadow shows beside and below the brush
    }
}

} // namespace
