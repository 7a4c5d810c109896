// Moves at speeds far longer than their way: a speed is a step size, so one longer than the way takes
// the move to its end in one step and the effects turn at multiples of the way (their paths grew with
// the speed and ran out of memory). Checked on a 100 x 100 display with layers off: the turning points
// of each step, and the brush painted at its end with the background back where it passed.
#include <gtest/gtest.h>

#include <climits>

#include "libs/anim/anim_test_util.h"
#include "libs/moveobject/moveobject_commands.h"
#include "sprites/move.h"
#include "test_util/heap_watch.h"

namespace {

class MoveSpeeds : public AnimFixture {
  protected:
    void SetUp() override {
        AnimFixture::SetUp();
        current_output_bgpic = &pic;
        ASSERT_EQ(open_moveobject_library(e.state()), 0);
    }
    void TearDown() override {
        asyncdraw_free_all(e.state());
        current_output_bgpic = nullptr;
        AnimFixture::TearDown();
    }
};

// The x positions where a move to the right turned (and where it ended) under the effects' rules with
// the step size u: bounce to E + 16u, E - 8u, E + 4u, E - 2u, E + u, then E; damped to E + 8u, then E.
std::vector<int64_t> turns_of(int fx, int64_t end, int64_t u) {
    if (fx == BOUNCE) return {end + 16 * u, end - 8 * u, end + 4 * u, end - 2 * u, end + u, end};
    if (fx == DAMPED) return {end + 8 * u, end};
    return {end};
}

TEST_F(MoveSpeeds, SpeedsBeyondTheWayTakeOneStepOfIt) {
    ASSERT_TRUE(cmd("CreateBrush", {"1", "10", "8", "0xFF0000"}).ok());
    struct Case {
        int64_t speed;
        int fx;
    } cases[] = {
        {100000000, BOUNCE}, {INT_MAX, DAMPED}, {100000000, 0}, {INT_MAX, SMOOTHOUT}};
    for (const Case &c : cases) {
        const std::string what = std::to_string(c.speed) + " fx " + std::to_string(c.fx);
        // synchronous: done, the brush at its end, the background back where it started
        const qmh::Result r =
            cmd("MoveBrush", {"1", "0", "0", "50", "20", std::to_string(c.speed), std::to_string(c.fx)});
        ASSERT_TRUE(r.ok()) << what << ": " << r;
        EXPECT_EQ(layerfx::px(d->back_bitmap, 55, 24) & 0xFFFFFF, 0xFF0000u) << what;
        EXPECT_EQ(layerfx::px(d->back_bitmap, 5, 4) & 0xFFFFFF, layerfx::BG) << what;
        // asynchronous, step by step from 0 to 50 (a way of 50): the turns with u = 50
        const qmh::Result h =
            cmd("MoveBrush", {"1", "0", "40", "50", "40"},
                {{"async", "1"}, {"speed", std::to_string(c.speed)}, {"fx", std::to_string(c.fx)}});
        ASSERT_TRUE(h.ok()) << what << ": " << h;
        qmAsyncDraw *node = asyncdraw_first();
        ASSERT_NE(node, nullptr);
        const auto *req = static_cast<const qmMoveRequest *>(node->user_data);
        std::vector<int64_t> xs;
        for (int steps = 0; !node->finished && steps < 1000; steps++) {
            ASSERT_EQ(asyncdraw_step(e.state(), node, 0), 0) << what;
            xs.push_back(req->x);
        }
        ASSERT_TRUE(node->finished) << what;
        std::vector<int64_t> turns;
        for (size_t i = 0; i < xs.size(); i++)
            if (i + 1 == xs.size() || (i > 0 && (xs[i] - xs[i - 1]) * (xs[i + 1] - xs[i]) < 0))
                turns.push_back(xs[i]);
        EXPECT_EQ(turns, turns_of(c.fx, 50, 50)) << what;
        if (c.fx == 0 || c.fx == SMOOTHOUT) {
            EXPECT_EQ(xs.size(), 1u) << what;
        }
        asyncdraw_free_all(e.state());
        EXPECT_EQ(layerfx::px(d->back_bitmap, 55, 44) & 0xFFFFFF, 0xFF0000u) << what;
    }
}

// A step as long as the way, a thousand million pixels or more, costs what a short step costs: no
// memory for the pixels it passes over (it took 1.97 GB and seconds, and a little farther failed with
// 1000), and the brush is painted at its end, here outside the display. The cost is the memory the heap
// watcher of a sanitizer build sees, which no load changes, not the time.
TEST_F(MoveSpeeds, AStepOfAThousandMillionPixelsCostsOneStep) {
    ASSERT_TRUE(cmd("CreateBrush", {"1", "10", "8", "0xFF0000"}).ok());
    const bool watched = test_util::heap_watched();
    for (const char *to : {"250000000", "300000000", "2147483647"}) {
        SCOPED_TRACE(to);
        const int64_t before = test_util::heap_reset_peak();
        const qmh::Result r = cmd("MoveBrush", {"1", "0", "0", to, "0"}, {{"speed", "2147483647"}});
        ASSERT_TRUE(r.ok()) << r;
        if (watched) {
            EXPECT_LT(test_util::heap_peak.load() - before, int64_t(20) << 20);
        }
        // where it started, the background is back
        EXPECT_EQ(layerfx::px(d->back_bitmap, 5, 4) & 0xFFFFFF, layerfx::BG);
    }
}

} // namespace
