// The band-wiping families' frame checks: a reference plan per effect (its frame count and the pieces
// each frame draws, written from the effects' rules apart from the step functions), the coverage that
// the plan gives after each frame, and runs in every mode: display mode (a brush; a layer shown or
// hidden synchronously) and real-time layer mode (async show and hide), compared frame by frame.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "fx_frames.h"

namespace bandref {

struct Rect {
    int64_t x, y, w, h;
};

// An effect's frames: how many, and the pieces of frame k (0-based).
struct Plan {
    int steps = 0;
    std::function<std::vector<Rect>(int64_t k)> pieces;
};

// The step size a speed gives: the size divided by the mode's divisor, or the speed itself; at least 1.
inline int64_t size_of(int speed, int64_t size, int normal, int fast, int slow) {
    const int64_t s = speed == -1   ? size / normal
                      : speed == -2 ? size / fast
                      : speed == -3 ? size / slow
                                    : speed;
    return s < 1 ? 1 : s;
}

// Frames to cover a distance: ceil(distance / step) and the closing frame; 1 for no distance.
inline int count_of(int64_t distance, int64_t step) {
    return distance <= 0 ? 1 : int((distance + step - 1) / step + 1);
}

// The plan of the effect with rows and columns exchanged (the vertical member of a horizontal rule).
inline Plan transposed(const std::function<Plan(int64_t w, int64_t h)> &rows, int64_t w, int64_t h) {
    Plan p = rows(h, w);
    auto inner = p.pieces;
    p.pieces = [inner](int64_t k) {
        std::vector<Rect> out;
        for (const Rect &r : inner(k))
            out.push_back({r.y, r.x, r.h, r.w});
        return out;
    };
    return p;
}

// The id HideLayerFX runs for an id: curtains and reveals turn round.
inline int hide_id(int id) {
    switch (id) {
    case 24: return 25;
    case 25: return 24;
    case 26: return 27;
    case 27: return 26;
    case 30: return 31;
    case 31: return 30;
    case 32: return 33;
    case 33: return 32;
    default: return id;
    }
}

// Which pixels the plan has drawn after each frame: cover[f][y * w + x] for f = 1 .. steps.
struct Coverage {
    int w = 0, h = 0;
    std::vector<std::vector<char>> cover;
    Coverage(const Plan &plan, int w_, int h_) : w(w_), h(h_) {
        std::vector<char> grid(size_t(w) * size_t(h), 0);
        cover.push_back(grid);
        for (int k = 0; k < plan.steps; ++k) {
            for (const Rect &r : plan.pieces(k))
                for (int64_t y = std::max<int64_t>(r.y, 0); y < std::min<int64_t>(r.y + r.h, h); ++y)
                    for (int64_t x = std::max<int64_t>(r.x, 0); x < std::min<int64_t>(r.x + r.w, w); ++x)
                        grid[size_t(y * w + x)] = 1;
            cover.push_back(grid);
        }
    }
    bool at(int frame, int x, int y) const {
        const size_t f = std::min(size_t(frame), cover.size() - 1);
        return cover[f][size_t(y * w + x)] != 0;
    }
    bool complete() const {
        for (char c : cover.back())
            if (!c) return false;
        return true;
    }
};

} // namespace bandref

class BandFrames : public FxFrames {
  protected:
    // The plan of an id on a w x h area at a speed (stripe size `parameter` where it applies).
    virtual bandref::Plan plan(int id, int w, int h, int speed, int parameter) = 0;

    // The layer of the new image shown or hidden synchronously (display mode: the pieces go straight to
    // the display); the frames it drew.
    fxf::Frames run_layer_sync(int id, int speed, int w, int h, bool hide, int parameter) {
        fxf::Frames f;
        f.width = w, f.height = h;
        new_layer(w, h, hide);
        recording = &f;
        pumps = 0;
        static BandFrames *self;
        self = this;
        event_builtin_handle = [](qmVmState *, int, int *code) {
            *code = 0;
            if (self->pumps++ > 0) self->capture();
            return 0;
        };
        const qmh::Result r = command(hide ? "HideLayerFX" : "ShowLayerFX", {"1"},
                                      {{"type", std::to_string(id)},
                                       {"speed", std::to_string(speed)},
                                       {"parameter", std::to_string(parameter)}});
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        capture();
        recording = nullptr;
        event_builtin_handle = fxt::pump_hook;
        layers_free_all(nullptr, &pic, 0, 0);
        return f;
    }

    // The frames equal the plan's coverage, and there are as many as the plan has.
    void expect_plan(const fxf::Frames &f, const bandref::Plan &p, bool hide, const std::string &what) {
        const bandref::Coverage cov(p, f.width, f.height);
        EXPECT_TRUE(cov.complete()) << what << ": the reference leaves pixels uncovered";
        EXPECT_EQ(f.count(), p.steps) << what;
        expect_coverage(
            f, [&](int frame, int x, int y) { return cov.at(frame, x, y); }, hide, what);
    }

    // Outside the area the display still shows the old picture.
    void expect_outside_untouched(int w, int h, const std::string &what) {
        expect_screen(
            [&](int x, int y) {
                const bool inside = x >= ox && y >= oy && x < ox + w && y < oy + h;
                return inside ? shown(x, y) : fxf::old_px(x, y);
            },
            what.c_str());
    }

    // Display mode (brush, layer shown and hidden) and real-time layer mode (shown and hidden) for the
    // areas 37 x 23 and 23 x 37 and the speeds -1, -2, -3, 1 and one larger than the area.
    void check_every_mode(int id, int parameter = 3) {
        for (const auto &[w, h] : {std::pair{37, 23}, std::pair{23, 37}})
            for (int speed : {-1, -2, -3, 1, 60}) {
                const std::string what = "id " + std::to_string(id) + " " + std::to_string(w) + "x" +
                                         std::to_string(h) + " speed " + std::to_string(speed);
                const bandref::Plan shows = plan(id, w, h, speed, parameter);
                const bandref::Plan hides = plan(bandref::hide_id(id), w, h, speed, parameter);
                expect_plan(run_display(id, speed, w, h, parameter), shows, false, what + " brush");
                expect_outside_untouched(w, h, what + " brush");
                expect_plan(run_layer_sync(id, speed, w, h, false, parameter), shows, false, what + " shown");
                expect_plan(run_layer_sync(id, speed, w, h, true, parameter), hides, true, what + " hidden");
                expect_plan(run_layer(id, speed, w, h, false, parameter), shows, false,
                            what + " layer shown");
                expect_plan(run_layer(id, speed, w, h, true, parameter), hides, true, what + " layer hidden");
            }
    }

    // A display whose drawing needs an explicit refresh: pieces go to its back buffer (display mode) or
    // into the layer unshown (real-time layer mode), and the step flush shows them.
    void check_explicit_refresh(int id, int parameter = 3) {
        const int w = 37, h = 23, speed = -2;
        const bandref::Plan shows = plan(id, w, h, speed, parameter);
        const bandref::Plan hides = plan(bandref::hide_id(id), w, h, speed, parameter);
        const std::string what = "id " + std::to_string(id) + " explicit refresh";
        d->backend_word_a = 1;
        expect_plan(run_display(id, speed, w, h, parameter), shows, false, what + " brush");
        expect_outside_untouched(w, h, what + " brush");
        expect_plan(run_layer_sync(id, speed, w, h, false, parameter), shows, false, what + " shown");
        expect_plan(run_layer(id, speed, w, h, true, parameter), hides, true, what + " layer hidden");
        d->backend_word_a = 0;
    }

    // A jump of an async show to a frame replays the frames before it.
    void check_jump(int id, int parameter = 3) {
        for (const auto &[w, h] : {std::pair{37, 23}, std::pair{23, 37}}) {
            const bandref::Plan p = plan(id, w, h, -1, parameter);
            const bandref::Coverage cov(p, w, h);
            for (int n : {1, p.steps / 2, p.steps}) {
                int count = 0;
                const std::vector<uint32_t> area = seek_layer(id, -1, w, h, n, &count, parameter);
                ASSERT_EQ(area.size(), size_t(w) * size_t(h));
                EXPECT_EQ(count, p.steps) << id;
                int wrong = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const uint32_t want =
                            cov.at(n, x, y) ? fxf::new_px(x, y) : fxf::old_px(ox + x, oy + y);
                        if (area[size_t(y * w + x)] != want && wrong++ < 3)
                            ADD_FAILURE() << "id " << id << " " << w << "x" << h << " jump to " << n << " at "
                                          << x << ", " << y;
                    }
            }
        }
    }

    // Odd inputs: a 1 x 1 area and a thin strip at speeds 0, negative and huge all finish with the
    // plan's frames and the whole new image, drawing nothing outside the area.
    void check_odd_input(int id) {
        for (const auto &[w, h] : {std::pair{1, 1}, std::pair{1, 9}, std::pair{9, 1}, std::pair{2, 3}})
            for (int speed : {0, -4, -1000, 2147483647}) {
                const std::string what = "id " + std::to_string(id) + " " + std::to_string(w) + "x" +
                                         std::to_string(h) + " speed " + std::to_string(speed);
                expect_plan(run_display(id, speed, w, h, 2147483647), plan(id, w, h, speed, 2147483647),
                            false, what);
                expect_outside_untouched(w, h, what);
            }
    }
};
