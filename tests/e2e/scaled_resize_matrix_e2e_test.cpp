// A user's resize of a display drawn on without layers, in every scale mode: the script draws boxes
// straight on the display, the user makes the window larger, the script draws another box, the user
// makes the window smaller and of another shape. Without scaling the picture takes the window's size
// and what was drawn goes (the script hears SizeWindow and redraws, as the guide says); auto scaling
// keeps the picture and what was drawn on it, stretched into the window (fitted between margins when
// the proportions are kept); layer scaling keeps it too, drawn as layers at the window's scale. After
// every step the display snapshot is the picture drawn and the window snapshot shows it in the scaled
// area; the window's own pixels at the end are the last window snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/scaled_fixture.h"
#include "test_util/png_words.h"

namespace scaled_resize_matrix_e2e {
namespace {

using e2e::qasm_call;
using namespace scaled_e2e;

constexpr uint32_t BACKGROUND = 0x203040;
constexpr int NONE = 0, AUTO = 1, LAYER = 2;
constexpr int PICTURE_W = 320, PICTURE_H = 200;

struct Cell {
    int mode;
    bool kept; // keepproportions
};

struct Step {
    const char *name;
    int window_w, window_h; // the window size the user gives, 0 for none
    std::vector<Box> boxes; // the boxes the script draws
};

// Where the picture lies in a window of the frame's size: all of it, or its shape fitted and centred
// (the odd pixel of the margins right or below).
struct Placed {
    int x, y, w, h;
};
Placed place(int frame_w, int frame_h, int pic_w, int pic_h, bool kept) {
    if (!kept) return {0, 0, frame_w, frame_h};
    const int64_t fitted_h = int64_t(frame_w) * pic_h / pic_w;
    const int w = fitted_h > frame_h ? int(int64_t(frame_h) * pic_w / pic_h) : frame_w;
    const int h = fitted_h > frame_h ? frame_h : int(fitted_h);
    return {(frame_w - w) / 2, (frame_h - h) / 2, w, h};
}

const std::vector<Step> steps = {
    {"boxes drawn", 0, 0, {{20, 30, 40, 25, GREEN}, {100, 100, 60, 50, RED}}},
    {"a user's resize to 800 x 600", 800, 600, {}},
    {"a box drawn after it", 0, 0, {{200, 150, 30, 20, BLUE}}},
    {"a user's resize to 500 x 260", 500, 260, {}},
};

class ScaledResizeMatrix : public ScaledDisplayApplets, public ::testing::WithParamInterface<Cell> {
  protected:
    // The window snapshot n of a layer-scaled display: black margins around the area, and in it the
    // scene with its boxes drawn again at the scale, each within a pixel of its place.
    void expect_layer_scaled(int n, int width, int height, const Placed &a, const Scene &scene) {
        int sw = 0, sh = 0;
        const std::vector<uint32_t> px =
            test_util::png_words(path("s" + std::to_string(n) + ".png"), &sw, &sh);
        ASSERT_EQ(sw, width);
        ASSERT_EQ(sh, height);
        auto near = [&](int x, int y, uint32_t colour) {
            for (int v = std::max(0, y - 1); v <= std::min(a.h - 1, y + 1); v++)
                for (int u = std::max(0, x - 1); u <= std::min(a.w - 1, x + 1); u++)
                    if (scene.at(u, v) == colour) return true;
            return false;
        };
        int wrong = 0;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const uint32_t got = px[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFFu;
                const bool inside = x >= a.x && y >= a.y && x < a.x + a.w && y < a.y + a.h;
                if ((inside ? !near(x - a.x, y - a.y, got) : got != 0) && wrong++ < 3)
                    ADD_FAILURE() << "s" << n << ".png at " << x << ", " << y << ": " << std::hex << got;
            }
        EXPECT_EQ(wrong, 0);
    }

    // main: each step with its window snapshot s<n>.png and its display snapshot d<n>.png; the
    // SizeWindow handler prints the size it hears of
    std::string listing() {
        std::string code = e2e::handle("sizewindow", "on_size") + qasm_call("setfillstyle", {"1"});
        for (size_t n = 0; n < steps.size(); n++) {
            const Step &s = steps[n];
            for (const Box &b : s.boxes)
                code += qasm_call("box", {std::to_string(b.x), std::to_string(b.y), std::to_string(b.w),
                                          std::to_string(b.h), std::to_string(b.colour)});
            if (s.window_w)
                code += e2e::input("resize", {std::to_string(s.window_w), std::to_string(s.window_h)}) +
                        e2e::wait_for_window_width(s.window_w, "resized" + std::to_string(n)) +
                        qasm_call("checkevents", {});
            code += snap(int(n)) + snap_display(int(n));
        }
        return code;
    }
};

TEST_P(ScaledResizeMatrix, WhatWasDrawnFollowsTheScaleMode) {
    const Cell c = GetParam();
    display_width = PICTURE_W, display_height = PICTURE_H, display_colour = BACKGROUND;
    // scaled at 2 to begin with
    std::vector<std::string> options = {"-SIZEABLE"};
    if (c.mode != NONE)
        options.insert(options.end(),
                       {c.mode == AUTO ? "-AUTOSCALE" : "-LAYERSCALE", "-SCALEWIDTH",
                        std::to_string(2 * PICTURE_W), "-SCALEHEIGHT", std::to_string(2 * PICTURE_H)});
    if (c.kept) options.push_back("-KEEPPROPORTIONS");
    const test_util::Outcome r = run_scaled(
        listing(), options,
        ".function on_size\n.params 1\nGLOBAL_GET r1, \"debugprint\"\nLOADCONST r2, \"size\"\n"
        "INDEX_GET r3, r0, \"width\"\nINDEX_GET r4, r0, \"height\"\nCALL r1, 4, 1\nRETURN r0, 1, 0\n.end\n",
        true);
    ASSERT_EQ(r.status, 0) << r;

    Scene picture{BACKGROUND, {}};
    int pic_w = PICTURE_W, pic_h = PICTURE_H;
    int frame_w = c.mode == NONE ? PICTURE_W : 2 * PICTURE_W,
        frame_h = c.mode == NONE ? PICTURE_H : 2 * PICTURE_H;
    for (size_t n = 0; n < steps.size(); n++) {
        const Step &s = steps[n];
        SCOPED_TRACE("step " + std::to_string(n) + ": " + s.name);
        if (s.window_w) {
            frame_w = s.window_w, frame_h = s.window_h;
            // without scaling the picture takes the window's size, as it is filled
            if (c.mode == NONE) picture = Scene{BACKGROUND, {}}, pic_w = frame_w, pic_h = frame_h;
        }
        picture.boxes.insert(picture.boxes.end(), s.boxes.begin(), s.boxes.end());
        expect_snapshot(int(n), pic_w, pic_h, picture, true);
        const Placed a = place(frame_w, frame_h, pic_w, pic_h, c.kept);
        if (c.mode == NONE)
            expect_snapshot(int(n), frame_w, frame_h, picture);
        else if (c.mode == AUTO)
            expect_snapshot(int(n), frame_w, frame_h, AutoScaled{picture, pic_w, pic_h, a.w, a.h, a.x, a.y});
        else
            expect_layer_scaled(int(n), frame_w, frame_h, a,
                                picture.layer_scaled(double(a.w) / pic_w, double(a.h) / pic_h));
    }
    // the window shows what its last snapshot shows
    int sw = 0, sh = 0;
    const std::vector<uint32_t> last =
        test_util::png_words(path("s" + std::to_string(steps.size() - 1) + ".png"), &sw, &sh);
    expect_window_shows(sw, sh,
                        [&](int x, int y) { return last[size_t(y) * size_t(sw) + size_t(x)] & 0xFFFFFFu; });
    // only the display that takes the window's size tells its script
    std::vector<std::string> told;
    for (const std::string &l : lines(r.out))
        if (l.rfind("size ", 0) == 0) told.push_back(l);
    const std::vector<std::string> sizes = {"size 800 600", "size 500 260"};
    EXPECT_EQ(told, c.mode == NONE ? sizes : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(ScaleModes, ScaledResizeMatrix,
                         ::testing::Values(Cell{NONE, false}, Cell{AUTO, false}, Cell{AUTO, true},
                                           Cell{LAYER, false}),
                         [](const ::testing::TestParamInfo<Cell> &i) {
                             const Cell &c = i.param;
                             return std::string(c.mode == NONE    ? "none"
                                                : c.mode == LAYER ? "layer"
                                                : c.kept          ? "auto_kept"
                                                                  : "auto_stretched");
                         });

} // namespace
} // namespace scaled_resize_matrix_e2e
