// Flow (70 to 73), gates (74 to 77) and push (78 to 81) checked frame by frame against pictures worked
// out here from the effects' rules: flow on the display and in a layer shown and hidden, gates and push
// as picture transitions and in a layer shown with an emulated picture; jumps to a frame equal the
// frames stepped; step counts and the cases of the rules.
#include <algorithm>
#include <climits>

#include "motion_reference.h"

namespace {

using MvColour = std::function<uint32_t(int, int)>;

int64_t mvref_step(int speed, int64_t size, int normal, int fast, int slow) {
    const int64_t s = speed == -1   ? size / normal
                      : speed == -2 ? size / fast
                      : speed == -3 ? size / slow
                                    : speed;
    return s < 1 ? 1 : s;
}

int64_t mvref_frames(int64_t distance, int64_t step) {
    return distance <= 0 ? 1 : (distance + step - 1) / step + 1;
}

// Positions along the motion: rows for the H effects, columns for the V ones, counted from the
// effect's own edge when `mirror`.
struct MotionAxis {
    bool rows, mirror;
    int N;
    int along(int x, int y) const {
        const int a = rows ? y : x;
        return mirror ? N - 1 - a : a;
    }
    // The pixel at position `a` along the motion, the other coordinate kept.
    std::pair<int, int> at(int x, int y, int a) const {
        if (mirror) a = N - 1 - a;
        return rows ? std::pair{x, a} : std::pair{a, y};
    }
};

MotionAxis flow_axis(int id, int w, int h) {
    const bool rows = id == 70 || id == 71;
    return {rows, id == 71 || id == 73, rows ? h : w};
}

int64_t flow_step(int id, int speed, int w, int h) {
    const bool rows = id == 70 || id == 71;
    const int64_t d = rows ? mvref_step(speed, h, 50, 20, 120) : mvref_step(speed, w, 30, 10, 80);
    return std::clamp<int64_t>(d, 1, 30);
}

// FLOW after frame `frame`: s rows settled, every later row a copy of row s - 1; a hide streaks from
// the far edge and is gone after its last frame. `image(x, y)` is the new image where it is opaque.
uint32_t flow_pixel(int id, int speed, int w, int h, bool hide, int frame, int count, int x, int y,
                    const std::function<uint32_t(int, int)> &image) {
    const MotionAxis ax = flow_axis(id, w, h);
    const int64_t d = flow_step(id, speed, w, h);
    int64_t s = 0;
    if (!hide)
        s = std::min<int64_t>(ax.N, frame == count ? ax.N : frame * d);
    else if (frame == count)
        return 0; // gone: the caller puts the old picture
    else
        s = ax.N - frame * d;
    const int a = ax.along(x, y);
    if (a < s) return image(x, y);
    const auto [sx, sy] = ax.at(x, y, int(s - 1));
    return image(sx, sy);
}

// PUSH after frame `frame` (old(x, y) the old picture at area position x, y).
uint32_t push_pixel(int id, int speed, int w, int h, int frame, int count, int x, int y,
                    const MvColour &old) {
    const bool rows = id >= 80;
    const int64_t D = rows ? h : w, d = mvref_step(speed, D, 40, 10, 100);
    const int64_t p = frame == count ? D : std::min<int64_t>(D, frame * d);
    const int64_t a = rows ? y : x;
    const bool forward = id == 78 || id == 80;
    // the new image starts at p - D (forward) or D - p, the old picture at p or -p
    const int64_t nstart = forward ? p - D : D - p, ostart = forward ? p : -p;
    const bool fresh = a >= nstart && a < nstart + D;
    const int64_t src = fresh ? a - nstart : a - ostart;
    const int sx = rows ? x : int(src), sy = rows ? int(src) : y;
    return fresh ? fxf::new_px(sx, sy) : old(sx, sy);
}

// The gates after frame `frame`.
uint32_t gate_pixel(int id, int speed, int w, int h, int frame, int count, int x, int y,
                    const MvColour &old) {
    const bool rows = id == 74 || id == 75, open = id == 74 || id == 76;
    const int64_t N = rows ? h : w, N2 = N / 2, Nc = N2 + N % 2, d = mvref_step(speed, N, 80, 30, 200);
    const int64_t a = rows ? y : x;
    auto px = [&](bool fresh, int64_t src) {
        const int sx = rows ? x : int(src), sy = rows ? int(src) : y;
        return fresh ? fxf::new_px(sx, sy) : old(sx, sy);
    };
    if (frame == count) return px(true, a);
    if (open) {
        const int64_t u = Nc - d * frame, l = N + d * frame - Nc;
        if (a < u) return px(false, a - u + N2); // the upper leaf ends at u
        if (a >= l) return px(false, N2 + a - l);
        return px(true, a);
    }
    const int64_t u = d * frame, l = N - u;
    if (a < u) return px(true, a - u + N2);
    if (a >= l) return px(true, N2 + a - l);
    return px(false, a);
}

int gate_frames(int id, int speed, int w, int h) {
    const bool rows = id == 74 || id == 75, open = id == 74 || id == 76;
    const int64_t N = rows ? h : w, N2 = N / 2, Nc = N2 + N % 2, d = mvref_step(speed, N, 80, 30, 200);
    return int(mvref_frames(open ? Nc - d : N2 - d, d));
}

int push_frames(int id, int speed, int w, int h) {
    const int64_t D = id >= 80 ? h : w, d = mvref_step(speed, D, 40, 10, 100);
    return int(mvref_frames(D - d, d));
}

int flow_frames(int id, int speed, int w, int h, bool hide) {
    const MotionAxis ax = flow_axis(id, w, h);
    const int64_t d = flow_step(id, speed, w, h);
    return int(mvref_frames(hide ? ax.N - 2 * d : ax.N - d, d));
}

constexpr int motion_speeds[] = {-1, -2, -3, 1, 3, 1000};

class FxMotion : public FxMotionFrames {
  protected:
    MvColour display_old() {
        return [this](int x, int y) { return fxf::old_px(ox + x, oy + y); };
    }
    // A push or gate run checked against its reference.
    void check_moving(const fxf::Frames &f, int id, int speed, const MvColour &old, const std::string &what) {
        const int count =
            id >= 78 ? push_frames(id, speed, f.width, f.height) : gate_frames(id, speed, f.width, f.height);
        EXPECT_EQ(f.count(), count) << what;
        expect_frames(
            f,
            [&](int frame, int x, int y) {
                return id >= 78 ? push_pixel(id, speed, f.width, f.height, frame, count, x, y, old)
                                : gate_pixel(id, speed, f.width, f.height, frame, count, x, y, old);
            },
            what);
    }
    void check_flow(const fxf::Frames &f, int id, int speed, bool hide, const std::string &what) {
        const int count = flow_frames(id, speed, f.width, f.height, hide);
        EXPECT_EQ(f.count(), count) << what;
        expect_frames(
            f,
            [&](int frame, int x, int y) {
                if (hide && frame == count) return fxf::old_px(ox + x, oy + y);
                return flow_pixel(id, speed, f.width, f.height, hide, frame, count, x, y, fxf::new_px);
            },
            what);
    }
    // The area after a jump to frame n equals frame n of the same run stepped (frame 0: nothing yet).
    void expect_jump(const std::vector<uint32_t> &jumped, const fxf::Frames &stepped, int n,
                     const std::string &what) {
        ASSERT_EQ(jumped.size(), size_t(stepped.width * stepped.height)) << what;
        int wrong = 0;
        for (int y = 0; y < stepped.height; ++y)
            for (int x = 0; x < stepped.width; ++x) {
                const uint32_t want = n == 0 ? fxf::old_px(ox + x, oy + y) : stepped.at(n, x, y);
                if (jumped[size_t(y * stepped.width + x)] != want && wrong++ < 3)
                    ADD_FAILURE() << what << ": jump to " << n << " at " << x << ", " << y;
            }
    }
};

TEST_F(FxMotion, FlowOnTheDisplayAndInALayer) {
    for (int id = 70; id <= 73; ++id)
        for (int speed : motion_speeds) {
            const std::string what = "effect " + std::to_string(id) + " speed " + std::to_string(speed);
            check_flow(run_display(id, speed, 37, 23), id, speed, false, what + " display");
            check_flow(run_layer(id, speed, 23, 37, false), id, speed, false, what + " layer shown");
            check_flow(run_layer(id, speed, 37, 23, true), id, speed, true, what + " layer hidden");
        }
}

TEST_F(FxMotion, FlowJumpsEqualSteppedFrames) {
    for (int id = 70; id <= 73; ++id)
        for (int speed : {-1, 4}) {
            const std::string what = "effect " + std::to_string(id) + " speed " + std::to_string(speed);
            const fxf::Frames stepped = run_layer(id, speed, 37, 23, false);
            for (int n : {0, 1, stepped.count() / 2, stepped.count() - 1, stepped.count()}) {
                int count = 0;
                expect_jump(seek_layer(id, speed, 37, 23, n, &count), stepped, n, what);
                EXPECT_EQ(count, stepped.count()) << what;
            }
        }
}

TEST_F(FxMotion, JumpsBackToTheStart) {
    // a jump to frame 0 after some frames: nothing settled (no row before the first is read), the
    // layer empty again; the push and the gates show the old picture whole
    for (int id : {70, 71, 72, 73, 74, 75, 76, 77, 78, 81}) {
        const fxf::Frames f = run_emulated(id, 3, 37, 23, 0, nullptr, 3);
        ASSERT_EQ(f.count(), 1) << id;
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x)
                ASSERT_EQ(f.at(1, x, y), fxf::old_px(ox + x, oy + y)) << id << " at " << x << "," << y;
    }
}

TEST_F(FxMotion, PushAndGatesAsPictureTransitions) {
    for (int id = 74; id <= 81; ++id)
        for (int speed : motion_speeds) {
            const std::string what = "effect " + std::to_string(id) + " speed " + std::to_string(speed);
            check_moving(
                run_picture(id, speed), id, speed, [](int x, int y) { return fxf::old_px(x, y); },
                what + " picture");
        }
}

TEST_F(FxMotion, PushAndGatesInALayerWithEmulatedPicture) {
    for (int id = 74; id <= 81; ++id)
        for (int speed : motion_speeds)
            for (auto [w, h] : {std::pair{37, 23}, {23, 37}}) {
                const std::string what = "effect " + std::to_string(id) + " speed " + std::to_string(speed) +
                                         " " + std::to_string(w) + "x" + std::to_string(h);
                check_moving(run_emulated(id, speed, w, h), id, speed, display_old(), what + " layer");
            }
}

TEST_F(FxMotion, PushAndGateJumpsEqualSteppedFrames) {
    for (int id = 74; id <= 81; ++id)
        for (int speed : {-1, 3}) {
            const std::string what = "effect " + std::to_string(id) + " speed " + std::to_string(speed);
            const fxf::Frames stepped = run_emulated(id, speed, 37, 23);
            for (int n : {0, 1, stepped.count() / 2, stepped.count() - 1, stepped.count()}) {
                int count = 0;
                const fxf::Frames jumped = run_emulated(id, speed, 37, 23, n, &count);
                ASSERT_EQ(jumped.count(), 1) << what;
                expect_jump(jumped.after[0], stepped, n, what);
                EXPECT_EQ(count, stepped.count()) << what;
            }
        }
}

TEST_F(FxMotion, HugeSpeedsFinishInOneFrame) {
    // edges and positions far beyond the area are worked out without wrapping
    for (int id = 74; id <= 81; ++id) {
        const fxf::Frames f = run_picture(id, INT_MAX);
        ASSERT_EQ(f.count(), 1) << id;
        EXPECT_EQ(f.at(1, 99, 99), fxf::new_px(99, 99)) << id;
        EXPECT_EQ(f.at(1, 0, 0), fxf::new_px(0, 0)) << id;
        EXPECT_EQ(mref::setup_only(id, 32767, 8192, INT_MAX).steps, 1) << id;
    }
    for (int id : {70, 73})
        check_flow(run_layer(id, INT_MAX, 37, 23, true), id, INT_MAX, true,
                   "flow hidden at the largest speed");
}

TEST_F(FxMotion, TinyAreasFinish) {
    for (auto [w, h] : {std::pair{1, 1}, {1, 9}, {9, 1}, {2, 3}})
        for (int speed : {-1, 1000}) {
            const std::string what =
                std::to_string(w) + "x" + std::to_string(h) + " speed " + std::to_string(speed);
            for (int id = 70; id <= 73; ++id) {
                check_flow(run_display(id, speed, w, h), id, speed, false,
                           "flow " + std::to_string(id) + " " + what);
                check_flow(run_layer(id, speed, w, h, true), id, speed, true, "flow hidden " + what);
            }
            for (int id = 74; id <= 81; ++id)
                check_moving(run_emulated(id, speed, w, h), id, speed, display_old(),
                             "effect " + std::to_string(id) + " " + what);
        }
}

TEST_F(FxMotion, DisplayNeedingExplicitRefresh) {
    // every frame reaches the screen through the flush alone (drawing with no refresh, layers in
    // real-time mode with pieces not shown)
    d->backend_word_a = 1;
    for (int speed : {-1, 4}) {
        for (int id : {70, 73})
            check_flow(run_display(id, speed, 37, 23), id, speed, false, "flow " + std::to_string(id));
        check_flow(run_layer(71, speed, 37, 23, true), 71, speed, true, "flow hidden");
        for (int id : {74, 75, 78, 81})
            check_moving(run_emulated(id, speed, 37, 23), id, speed, display_old(),
                         "effect " + std::to_string(id));
    }
    d->backend_word_a = 0;
}

TEST_F(FxMotion, StepCounts) {
    // PUSHLEFT on 640 x 480 at NORMALSPEED: 16 pixels, 40 frames
    EXPECT_EQ(mref::setup_only(78, 640, 480, -1).speed, 16);
    EXPECT_EQ(mref::setup_only(78, 640, 480, -1).steps, 40);
    EXPECT_EQ(mref::setup_only(80, 640, 480, -1).steps, 40);
    // HFLOWTOP at speed 100 on a tall area moves 30 rows a frame; a hide needs one frame less
    EXPECT_EQ(mref::setup_only(70, 37, 200, 100).speed, 30);
    EXPECT_EQ(mref::setup_only(70, 37, 200, 100).steps, 7);
    EXPECT_EQ(mref::setup_only(70, 37, 200, 100, true).steps, 6);
    EXPECT_EQ(mref::setup_only(73, 640, 480, -1).speed, 21);
    // gates: HOPENGATE 23 rows at speed 2 (Hc 12), HCLOSEGATE (H2 11)
    EXPECT_EQ(mref::setup_only(74, 37, 23, 2).steps, 6);
    EXPECT_EQ(mref::setup_only(75, 37, 23, 2).steps, 6);
    EXPECT_EQ(mref::setup_only(76, 640, 480, -1).steps, 40);
}

TEST_F(FxMotion, OpenGateOnAnOddHeight) {
    // H 23: leaves of 11 and 12 rows; at speed 2 the first gap is the rows 10 to 12
    const fxf::Frames f = run_emulated(74, 2, 37, 23);
    ASSERT_EQ(f.count(), 6);
    const auto old = display_old();
    for (int x : {0, 18, 36}) {
        for (int y = 10; y < 13; ++y)
            EXPECT_EQ(f.at(1, x, y), fxf::new_px(x, y)) << y;
        EXPECT_EQ(f.at(1, x, 9), old(x, 10)); // the upper leaf's last row, moved up by one
        EXPECT_EQ(f.at(1, x, 0), old(x, 1));
        EXPECT_EQ(f.at(1, x, 13), old(x, 11)); // the lower leaf's first row, moved down by two
        EXPECT_EQ(f.at(1, x, 22), old(x, 20));
    }
}

TEST_F(FxMotion, ClosingGateEndsWithTheWholeNewImage) {
    // 23 rows at speed 5: the leaves stop apart (10 + 5 > 11) and the last frame draws everything
    const fxf::Frames f = run_emulated(75, 5, 37, 23);
    ASSERT_EQ(f.count(), 3);
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x)
            ASSERT_EQ(f.at(3, x, y), fxf::new_px(x, y)) << x << "," << y;
    EXPECT_EQ(f.at(2, 0, 11), fxf::old_px(ox, oy + 11)); // the middle row is still old before that
}

TEST_F(FxMotion, PushLeftEndsWithTheOldPictureOffTheRightEdge) {
    const fxf::Frames f = run_picture(78, -1); // d = 100 / 40 = 2, 50 frames
    ASSERT_EQ(f.count(), 50);
    // one frame before the end the old picture's first two columns are the area's last two
    EXPECT_EQ(f.at(49, 98, 5), fxf::old_px(0, 5));
    EXPECT_EQ(f.at(49, 97, 5), fxf::new_px(99, 5));
    EXPECT_EQ(f.at(50, 99, 5), fxf::new_px(99, 5));
}

TEST_F(FxMotion, FlowKeepsAMaskedBrushTransparent) {
    for (int id : {70, 71, 72, 73}) {
        const fxf::Frames f = run_masked_brush(id, 3, 37, 23);
        const int count = flow_frames(id, 3, 37, 23, false);
        EXPECT_EQ(f.count(), count) << id;
        // the left half is masked out: wherever a row (column) takes a masked pixel, the old picture
        expect_frames(
            f,
            [&](int frame, int x, int y) {
                const uint32_t v = flow_pixel(id, 3, 37, 23, false, frame, count, x, y, [](int sx, int sy) {
                    return sx < 37 / 2 ? 0u : fxf::new_px(sx, sy);
                });
                return v ? v : fxf::old_px(ox + x, oy + y);
            },
            "masked flow " + std::to_string(id));
    }
}

TEST_F(FxMotion, NotForObjectsRunsStripesButPicturesPush) {
    fx_family_override = fxt::families; // the engine's choice, seen by the test family
    d->layers_on = 0;
    make_brush(1, 10, 10, 0x123456);
    ASSERT_TRUE(command("DisplayBrushFX", {"1", "0", "0", "80"}).ok());
    ASSERT_TRUE(command("DisplayBrushFX", {"1", "0", "0", "74"}).ok());
    EXPECT_EQ(fxt::seen.ids, (std::vector<int>{0, 0}));
    fxt::seen = {};
    new_picture();
    ASSERT_TRUE(command("DisplayTransitionFX", {"2", "78"}).ok());
    EXPECT_EQ(fxt::seen.ids, std::vector<int>{78});
}

} // namespace
