// Moves with layers on and frame cycling while moving, in process on the in-memory back end: a layer
// moved by MoveLayer and an anim moved by MoveAnim end where the path ends, and each step recomposes the
// union of the layer's old and new rectangles; a moved sprite or anim steps through its frames on the
// move's clock. Positions and frames come from the move rules computed here.
#include <gtest/gtest.h>

#include "engine/errcodes.h"
#include "libs/anim/anim_test_util.h"
#include "libs/layers/layer_style.h"
#include "libs/moveobject/moveobject_commands.h"
#include "libs/sprite/sprite_commands.h"
#include "objects/output.h"
#include "sprites/move.h"
#include "sprites/sprite.h"

namespace {

using MoveRects = std::vector<std::array<int, 4>>;

// A clock that moves on 10 ms each time it is read.
int64_t movelayers_ms = 0;
void movelayers_now(qmos_timeval *t) {
    movelayers_ms += 10;
    t->seconds = unsigned(movelayers_ms / 1000);
    t->microseconds = unsigned(movelayers_ms % 1000 * 1000);
}

// The positions a plain move (no effect) passes through from (x0, y0) to (x1, y1) at the given speed:
// Bresenham along the longer axis (x on ties), sampled every speed pixels, the last one on the end.
std::vector<std::array<int, 2>> movelayers_path(int x0, int y0, int x1, int y1, int speed) {
    const bool ymajor = std::abs(y1 - y0) > std::abs(x1 - x0);
    const int a0 = ymajor ? y0 : x0, a1 = ymajor ? y1 : x1, b0 = ymajor ? x0 : y0, b1 = ymajor ? x1 : y1;
    const int major = std::abs(a1 - a0), minor = std::abs(b1 - b0), da = a1 > a0 ? 1 : -1,
              db = b1 > b0 ? 1 : -1;
    std::vector<int> minor_at(major + 1);
    int err = 2 * minor - major, b = b0;
    minor_at[0] = b;
    for (int i = 1; i <= major; ++i) {
        EXPECT_NE(err, 0) << "a tie: choose another move";
        if (err > 0) b += db, err -= 2 * major;
        err += 2 * minor;
        minor_at[i] = b;
    }
    std::vector<std::array<int, 2>> out;
    for (int i = speed;; i += speed) {
        const int k = std::min(i, major);
        const int a = a0 + da * k, m = k == major ? b1 : minor_at[k];
        out.push_back(ymajor ? std::array<int, 2>{m, a} : std::array<int, 2>{a, m});
        if (k == major) break;
    }
    return out;
}

std::array<int, 4> movelayers_union(int ax, int ay, int bx, int by, int w, int h) {
    const int x = std::min(ax, bx), y = std::min(ay, by);
    return {x, y, std::max(ax, bx) + w - x, std::max(ay, by) + h - y};
}

class MoveWithLayers : public AnimFixture {
  protected:
    qmMoveClock saved_clock = move_clock;
    void SetUp() override {
        AnimFixture::SetUp();
        current_output_bgpic = &pic;
        ASSERT_EQ(open_sprite_library(e.state()), 0);
        ASSERT_EQ(open_moveobject_library(e.state()), 0);
        movelayers_ms = 0;
        move_clock.now = movelayers_now;
    }
    void TearDown() override {
        move_clock = saved_clock;
        sprite_library_shutdown(e.state());
        shown_list_free(&pic);
        current_output_bgpic = nullptr;
        AnimFixture::TearDown();
    }
    static MoveRects take_rects() {
        auto v = layerfx::calls.composed;
        layerfx::calls.composed.clear();
        return v;
    }
    // The window's pixels against the reference scene of the layers where they are now.
    void expect_scene() {
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 100; ++x)
                ASSERT_EQ(layerfx::px(d->work_bitmap, x, y), layerfx::reference_pixel(d, x, y))
                    << x << "," << y;
    }
};

TEST_F(MoveWithLayers, MoveLayerEndsOnTheEndAndRecomposesEachStepsUnion) {
    d->layers_on = 1;
    qmLayer *l = add(10, 10, 10, 10);
    add(70, 70, 5, 5, 0x00AA00);
    layerfx::reference_composite(nullptr, d, 0, 0, 100, 100, 0);
    take_rects();
    // relative coordinates: the layer's own position plus 0 / 50, 20
    const qmh::Result r = cmd("MoveLayer", {"1", "100000", "100000", "100050", "100020", "10"});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(l->shown_state->x, 60);
    EXPECT_EQ(l->shown_state->y, 30);
    EXPECT_EQ(l->shown_state->given_x, 60);
    EXPECT_EQ(layer_by_pos(&pic, 1), l);
    // the layer is first set to its start (its own rectangle), then one union a step
    MoveRects want = {{10, 10, 10, 10}};
    int px = 10, py = 10;
    for (auto [x, y] : movelayers_path(10, 10, 60, 30, 10)) {
        want.push_back(movelayers_union(px, py, x, y, 10, 10));
        px = x, py = y;
    }
    const MoveRects got = take_rects();
    EXPECT_EQ(got, want);
    expect_scene();
    // a move to where the layer is does nothing
    ASSERT_TRUE(cmd("MoveLayer", {"1", "60", "30", "60", "30"}).ok());
    EXPECT_TRUE(take_rects().empty());
    EXPECT_EQ(cmd("MoveLayer", {"3", "0", "0", "10", "10"}).code, ERR_LAYERRANGE);
}

TEST_F(MoveWithLayers, MoveAnimMakesALayerThatStaysAndCyclesItsFrames) {
    d->layers_on = 1;
    layer_style_install(); // a layer's frame is set through its style
    // three 8 x 8 frames of one colour each, side by side
    ASSERT_TRUE(cmd("CreateBrush", {"100", "24", "8", "0xFF0000"}).ok());
    ASSERT_TRUE(cmd("CreateAnim", {"1", "100", "8", "8", "3", "3"}).ok());
    take_rects();
    // animspeed 1: 20 ms a frame; the clock moves 10 ms a read
    const qmh::Result r = cmd("MoveAnim", {"1", "0", "40", "60", "10", "5", "1"});
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(layer_count(&pic), 1);
    qmLayer *l = layer_by_pos(&pic, 1);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->content_type, OBJ_ANIM);
    EXPECT_EQ(l->shown_state->x, 60);
    EXPECT_EQ(l->shown_state->y, 10);
    // the frame by the move's rules: a step past the next frame time moves on one frame, and the
    // next frame time becomes that moment plus the anim speed
    const int steps = 60 / 5; // along x, the longer axis
    int64_t now = 10, next = now + 20;
    int frame = 0;
    for (int i = 0; i < steps; ++i) {
        now += 10;
        if (now > next) frame = (frame + 1) % 3, next = now + 20;
    }
    ASSERT_NE(frame, 0); // the model did not wrap back to where it began
    EXPECT_EQ(l->shown_state->frame, frame);
    EXPECT_EQ(anim(1)->lock_count, 0);
    expect_scene();
    // moved again, the same layer moves
    ASSERT_TRUE(cmd("MoveAnim", {"1", "60", "10", "20", "10", "10"}).ok());
    EXPECT_EQ(layer_count(&pic), 1);
    EXPECT_EQ(layer_by_pos(&pic, 1)->shown_state->x, 20);
}

TEST_F(MoveWithLayers, AMovedSpriteStepsThroughItsFrames) {
    d->layers_on = 0;
    ASSERT_TRUE(cmd("CreateBrush", {"100", "24", "8", "0xFF0000"}).ok());
    ASSERT_TRUE(cmd("CreateSprite", {"1", "3", "100", "8", "8", "3", "3"}).ok());
    static std::vector<int> shown_frames;
    shown_frames.clear();
    display_services.composite_region = [](qmVmState *L, displayarrayinfo *dd, int x, int y, int w, int h,
                                           int flags) {
        shown_frames.push_back(dd->bgpic->shown_list ? dd->bgpic->shown_list->frame : -1);
        layerfx::reference_composite(L, dd, x, y, w, h, flags);
    };
    // speed 5 on an 8-wide sprite: each step one union, so one frame a step
    const qmh::Result r = cmd("MoveSprite", {"1", "0", "0", "60", "0", "5", "1"});
    ASSERT_TRUE(r.ok()) << r;
    std::vector<int> want = {1}; // shown at the start with frame 1
    int64_t now = 10, next = now + 20;
    int frame = 0;
    bool changed = false;
    for (size_t i = 0; i < movelayers_path(0, 0, 60, 0, 5).size(); ++i) {
        want.push_back(frame + 1);
        if (changed) next += 20, changed = false;
        now += 10;
        if (now > next) frame = (frame + 1) % 3, next = now, changed = true;
    }
    EXPECT_EQ(shown_frames, want);
    EXPECT_EQ(pic.shown_list->x, 60);
    EXPECT_GT(*std::max_element(want.begin(), want.end()), 2); // the model did cycle
}

} // namespace
