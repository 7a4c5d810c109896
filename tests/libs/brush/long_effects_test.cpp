// Effects whose repeats or radii can run for minutes: ContrastBrush with any repeat count ends once
// the contrast curve has saturated, at the colours the curve's formula keeps; and a quit request that
// the event pump reports ends contrast, the convolution filters and the oil paint with 1003, the
// stopped pass leaving the brush as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "brush_test_util.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "libs/brush/brush_commands.h"
#include "os/qmos_timer.h"
#include "runtime/attributes.h"

using namespace qmh;

namespace {

int pumps, quit_after;

// The event pump as the commands see it: a quit request once it has been asked quit_after times.
int counting_pump(qmVmState *, int, int, int *code) {
    *code = 0;
    return ++pumps > quit_after ? 1 : 0;
}

struct LongEffects : ::testing::Test, BrushScripts {
    void SetUp() override {
        runtime_attrs.quiet = 1;
        ASSERT_EQ(open_brush_library(e.state()), 0);
        pumps = 0, quit_after = 1 << 30;
        const qmos_event_hooks hooks = {nullptr, counting_pump, nullptr, nullptr};
        qmos_set_event_hooks(&hooks);
    }
    void TearDown() override {
        qmos_set_event_hooks(nullptr);
        gfx_set_fast_paths(true);
        free_all_brushes(e.state());
    }
    // A w x h brush of scattered colours, greys and the extremes among them.
    void make_brush(int id, int w, int h) {
        ASSERT_TRUE(call("CreateBrush", {N(id), N(w), N(h)}).ok());
        uint32_t v = 12345;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                v = v * 1103515245u + 12345u;
                uint32_t c = (v >> 8) & 0xFFFFFF;
                if ((x + y) % 7 == 0) c = ((v >> 16) & 255) * 0x010101u;
                if (x == 0 && y == 0) c = 0xFFFFFF;
                if (x == 1 && y == 0) c = 0;
                fill_bitmap_rect(brush(id)->bitmap, x, y, 1, 1, c);
            }
    }
};

// One step of the contrast curve in HSV on 0..255 channels, as the pixel engine's colour filter states it.
uint32_t contrast_step(uint32_t c, int direction) {
    const int R = int(c >> 16 & 255), G = int(c >> 8 & 255), B = int(c & 255);
    const int mx = std::max({R, G, B}), mn = std::min({R, G, B});
    double V = mx / 255.0, S = 0, H = 0;
    if (mx) S = double(mx - mn) / mx;
    if (mx && mx != mn) {
        const double d = mx - mn;
        H = mx == R ? (G - B) / d : mx == G ? (B - R) / d + 2 : (R - G) / d + 4;
        H /= 6;
        if (H < 0) H += 1;
    }
    V = std::clamp(V + direction * 0.5 * ((std::sin((V - 0.5) * M_PI) + 1) * 0.5 - V), 0.0, 1.0);
    auto ch = [](double v) { return uint32_t(std::clamp(v * 255, 0.0, 255.0)); };
    if (S == 0) {
        const uint32_t g = uint32_t(std::min(255.0, V * 255));
        return g << 16 | g << 8 | g;
    }
    const double h6 = (H - std::floor(H)) * 6, f = h6 - std::floor(h6);
    const double p = (1 - S) * V, q = (1 - S * f) * V, t = (1 - S * (1 - f)) * V;
    const double rgb[6][3] = {{V, t, p}, {q, V, p}, {p, V, t}, {p, q, V}, {t, p, V}, {V, p, q}};
    const double *o = rgb[int(h6)];
    return ch(o[0]) << 16 | ch(o[1]) << 8 | ch(o[2]);
}

TEST_F(LongEffects, ContrastRepeatsEndWhereTheCurveSaturates) {
    for (const int direction : {1, 0}) {
        make_brush(1, 24, 16);
        const std::vector<uint32_t> before = rgb_of(brush(1));
        pumps = 0;
        const Result r = call("ContrastBrush", {N(1), N(direction), N(2147483647)});
        ASSERT_TRUE(r.ok()) << r;
        // each pixel taken through the curve until it stays
        const std::vector<uint32_t> px = rgb_of(brush(1));
        int passes = 0;
        for (size_t i = 0; i < before.size(); i++) {
            uint32_t c = before[i];
            int n = 0;
            for (uint32_t next; (next = contrast_step(c, direction ? 1 : -1)) != c && n < 1000; n++)
                c = next;
            passes = std::max(passes, n);
            EXPECT_EQ(px[i], c) << i << " direction " << direction;
        }
        // the pump is asked between passes: one pass beyond the last that changed a pixel ends it
        EXPECT_LE(pumps, passes + 1);
        EXPECT_GE(pumps, 1);
    }
}

// A quit request reported by the pump ends each long effect with 1003 and leaves the brush as it was
// before the stopped pass; without one the same call finishes.
TEST_F(LongEffects, QuitRequestsEndLongEffects) {
    struct Case {
        const char *name;
        std::vector<double> args; // after the brush
        int quit_after;           // pump answers before the quit request
        bool unchanged;           // the brush is as it was (charcoal has made it grey before its filters)
    } cases[] = {
        {"BlurBrush", {1000}, 0, true},
        {"BlurBrush", {1000}, 5, true}, // stopped in a later channel: the earlier ones are not written
        {"SharpenBrush", {30}, 0, true},
        {"EmbossBrush", {30}, 0, true},
        {"EdgeBrush", {30}, 0, true},
        {"OilPaintBrush", {60}, 0, true},
        {"OilPaintBrush", {60}, 3, true}, // stopped after some rows were painted: those get their pixels back
        {"CharcoalBrush", {30}, 0, false},
        {"ContrastBrush", {1, 1000}, 0, false}, // ends after a whole pass
    };
    for (const char *level : {"generic", "avx2"})
        for (const Case &c : cases) {
            if (!gfx_set_fast_path_level(level)) continue;
            make_brush(1, 256, 256);
            const std::vector<uint32_t> before = argb_of(brush(1));
            pumps = 0, quit_after = c.quit_after;
            Result r;
            if (c.args.size() == 1)
                r = call(c.name, {N(1), N(c.args[0])});
            else
                r = call(c.name, {N(1), N(c.args[0]), N(c.args[1])});
            EXPECT_EQ(r.code, ERR_USERABORT) << c.name << " " << level;
            EXPECT_EQ(pumps, c.quit_after + 1) << c.name << " " << level;
            if (c.unchanged) {
                EXPECT_TRUE(argb_of(brush(1)) == before) << c.name << " " << level;
            }
        }
}

} // namespace
