// DumpVideo on a 4 x 4 picture that layer scaling shows far larger: the 160 x 120 clip is placed one
// picture pixel up and left of the corner, so the window shows the part of the clip scaled a hundred
// times that starts 100 pixels into it; at 4,000 x 4,000 (the clip scaled to 160,000 x 120,000, which
// no memory holds whole) the dump still shows its part and answers a catching call with 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "display/pixel_util.h"
#include "e2e/scaled_fixture.h"
#include "media/video/cdxl_file.h"
#include "test_util/png_words.h"

namespace video_dump_e2e {
namespace {

using e2e::qasm_call;
using namespace scaled_e2e;

constexpr int CLIP_W = 160, CLIP_H = 120;

// Pen (x % 4) + 4 (y % 4): every 4 x 4 square of the clip holds the 16 colours of the palette.
uint16_t palette12(int pen) {
    return uint16_t(pen << 8 | (15 - pen) << 4 | 7);
}
uint32_t colour(int pen) {
    const uint16_t c = palette12(pen);
    return uint32_t((c >> 8) & 15) * 17 << 16 | uint32_t((c >> 4) & 15) * 17 << 8 | uint32_t(c & 15) * 17;
}

std::string clip() {
    cdxl_test::CdxlSpec s;
    s.width = CLIP_W, s.height = CLIP_H, s.depth = 4, s.palette_entries = 16, s.frames = 2;
    cdxl_test::CdxlContent c;
    for (int pen = 0; pen < 16; pen++)
        c.palette.push_back(palette12(pen));
    std::vector<int> pens(size_t(CLIP_W) * CLIP_H);
    for (int y = 0; y < CLIP_H; y++)
        for (int x = 0; x < CLIP_W; x++)
            pens[size_t(y) * CLIP_W + x] = x % 4 + 4 * (y % 4);
    c.pens.push_back(pens);
    return cdxl_test::make_cdxl(s, c);
}

class VideoDumpScaled : public ScaledDisplayApplets {
  protected:
    void SetUp() override {
        ScaledDisplayApplets::SetUp();
        display_width = display_height = 4;
        put("v.cdxl", clip());
        // a failing allocation of the sanitised player ends it at once rather than filling the memory
        env_override.push_back("ASAN_OPTIONS=exitcode=99:max_allocation_size_mb=2048");
    }
    // DumpVideo(1, -1, -1) in a catching call whose code is printed, then "after", on the picture shown
    // at size x size; with a window snapshot after the dump when asked
    test_util::Outcome dump(int size, bool snapshot) {
        std::string call = qasm_call("dumpvideo", {"1", "-1", "-1"});
        call.replace(call.find("CALL r0"), 7, "CALL_CATCH r0");
        call.replace(call.rfind(", 1\n"), 4, ", 2\n");
        const std::string code = qasm_call("openvideo", {"1", "\"" + path("v.cdxl") + "\""}) + call +
                                 print_r0() + (snapshot ? snap(0) : "") +
                                 qasm_call("debugprint", {"\"after\""});
        const std::string s = std::to_string(size);
        return run_scaled(code, {"-LAYERSCALE", "-SCALEWIDTH", s, "-SCALEHEIGHT", s});
    }
};

TEST_F(VideoDumpScaled, TheWindowShowsThePartOfTheScaledClipOnThePicture) {
    const test_util::Outcome r = dump(400, true);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"0", "after"})) << r;
    // window pixel x shows column x + 100 of the clip scaled to 16,000 x 12,000
    std::vector<int> cols(400), rows(400);
    for (int k = 0; k < 400; k++) {
        cols[size_t(k)] = testpx::nearest_column(k + 100, CLIP_W, CLIP_W * 100);
        rows[size_t(k)] = testpx::nearest_row(k + 100, CLIP_H, CLIP_H * 100);
    }
    expect_snapshot(0, 400, 400,
                    [&](int x, int y) { return colour(cols[size_t(x)] % 4 + 4 * (rows[size_t(y)] % 4)); });
}

TEST_F(VideoDumpScaled, AClipScaledBeyondAnyMemoryIsDumpedInThePartShown) {
    const test_util::Outcome r = dump(4000, false);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"0", "after"})) << r;
    // the window at the end: pixel (x, y) shows clip pixel (x + 1000, y + 1000) / 1000, pen 1 + 4
    const std::vector<e2e::Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    ASSERT_EQ(w[0].width, 4000);
    for (const auto &[x, y] : std::vector<std::pair<int, int>>{{0, 0}, {999, 999}, {1000, 0}, {3999, 3999}}) {
        const int u = testpx::nearest_column(x + 1000, CLIP_W, CLIP_W * 1000),
                  v = testpx::nearest_row(y + 1000, CLIP_H, CLIP_H * 1000);
        EXPECT_EQ(w[0].at(x, y), colour(u % 4 + 4 * (v % 4))) << x << ", " << y;
    }
}

} // namespace
} // namespace video_dump_e2e
