// The geometry of moves against positions computed here from the rules of each effect: plain steps,
// bounce and damped phases, smoothout, the sine waves and curves of horizontal moves, paths of diagonal
// moves, the sine index that never leaves its table, moves of any length, and driven moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/errcodes.h"
#include "os/qmos.h"
#include "sprites/move.h"
#include "sprites/move_path.h"

namespace {

struct MovePathRun {
    qmMoveRequest r = {};
    std::vector<std::pair<int64_t, int64_t>> steps;
    std::vector<int64_t> speeds;

    MovePathRun(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int64_t speed, int fx) {
        r.x = r.prev_x = x1, r.y = r.prev_y = y1, r.end_x = x2, r.end_y = y2;
        r.speed = r.unit = speed;
        r.fx = fx;
        r.driven = 1;
    }
    void prepare() { move_prepare(&r); }
    void run(int limit = 100000) {
        for (int done = 0; !done && limit-- > 0;) {
            move_advance(&r, &done);
            steps.push_back({r.x, r.y});
            speeds.push_back(r.speed);
        }
    }
    // the x positions where the move turned, and where it ended
    std::vector<int64_t> turns() const {
        std::vector<int64_t> t;
        for (size_t i = 1; i + 1 < steps.size(); i++) {
            const int64_t a = steps[i - 1].first, b = steps[i].first, c = steps[i + 1].first;
            if ((b - a) * (c - b) < 0) t.push_back(b);
        }
        t.push_back(steps.back().first);
        return t;
    }
};

TEST(MovePath, PlainMovesStepBySpeedAndLandOnTheEnd) {
    MovePathRun m(0, 0, 95, 0, 10, MOVEFX_NONE);
    m.prepare();
    m.run();
    ASSERT_EQ(m.steps.size(), 10u);
    EXPECT_EQ(m.steps[8].first, 90);
    EXPECT_EQ(m.steps.back(), (std::pair<int64_t, int64_t>{95, 0}));
    // backwards and diagonal: the minor coordinate follows the line, the last step is the end
    MovePathRun b(200, 100, 100, 150, 10, MOVEFX_NONE);
    b.prepare();
    b.run();
    ASSERT_EQ(b.steps.size(), 10u);
    for (size_t i = 0; i + 1 < b.steps.size(); i++) {
        const double expect_y = 100 + (200.0 - double(b.steps[i].first)) / 2;
        EXPECT_NEAR(double(b.steps[i].second), expect_y, 1.0) << i;
    }
    EXPECT_EQ(b.steps.back(), (std::pair<int64_t, int64_t>{100, 150}));
}

TEST(MovePath, BounceTurnsAtTheHalvingDistances) {
    MovePathRun m(0, 50, 300, 50, 10, BOUNCE);
    m.prepare();
    m.run();
    EXPECT_EQ(m.turns(), (std::vector<int64_t>{460, 220, 340, 280, 310, 300}));
    for (const auto &s : m.steps)
        EXPECT_EQ(s.second, 50);
    // mirrored when moving left
    MovePathRun l(600, 50, 300, 50, 10, BOUNCE);
    l.prepare();
    l.run();
    EXPECT_EQ(l.turns(), (std::vector<int64_t>{140, 380, 260, 320, 290, 300}));
}

TEST(MovePath, DampedOvershootsOnceAtReducedSpeed) {
    MovePathRun m(0, 0, 200, 0, 8, DAMPED);
    m.prepare();
    m.run();
    EXPECT_EQ(m.turns(), (std::vector<int64_t>{264, 200}));
    // 8 up to the end, 6 from the step that reaches it, then back at 3
    EXPECT_EQ(m.steps[24].first, 200);
    EXPECT_EQ(m.speeds[23], 8);
    EXPECT_EQ(m.speeds[24], 6);
    EXPECT_EQ(m.speeds.back(), -3);
}

TEST(MovePath, SmoothoutSlowsWithinSixStepsOfTheEnd) {
    MovePathRun m(0, 0, 400, 0, 20, SMOOTHOUT);
    m.prepare();
    m.run();
    // computed: the speed drops by 2 once x is above 400 - 120, never below 1, and applies next step
    int64_t x = 0, speed = 20;
    std::vector<int64_t> expect;
    while (true) {
        x += speed;
        if (x > 400 - 120 && x < 400) speed = std::max<int64_t>(speed - 2, 1);
        if (x >= 400) {
            expect.push_back(400);
            break;
        }
        expect.push_back(x);
    }
    std::vector<int64_t> got;
    for (const auto &s : m.steps)
        got.push_back(s.first);
    EXPECT_EQ(got, expect);
}

TEST(MovePath, WavesOfHorizontalMovesFollowTheirFormulas) {
    for (int fx : {SINE, BIGSINE}) {
        MovePathRun m(0, 100, 300, 100, 10, fx);
        m.prepare();
        m.run();
        const double amplitude = fx == SINE ? 50.0 : 200.0;
        const int64_t steps = 30, sine_step = 10 / 4;
        int64_t index = (79 - steps * sine_step % 79) % 79;
        ASSERT_EQ(m.steps.size(), size_t(steps + 1));
        for (int64_t i = 0; i < steps; i++) {
            EXPECT_EQ(m.steps[size_t(i)].first, std::min<int64_t>(10 * (i + 1), 300));
            EXPECT_EQ(m.steps[size_t(i)].second,
                      int64_t(std::trunc(100 + amplitude * std::sin(0.08 * double(index + 1)))));
            index = (index + sine_step) % 79;
        }
        EXPECT_EQ(m.steps.back(), (std::pair<int64_t, int64_t>{300, 100}));
    }
    for (int fx : {LOWERCURVE, UPPERCURVE}) {
        MovePathRun m(0, 100, 200, 100, 10, fx);
        m.prepare();
        m.run();
        ASSERT_EQ(m.steps.size(), 20u);
        for (int i = 0; i < 19; i++) {
            const double w = std::trunc(150.0 * std::sin(double(10 * (i + 1) + 1) * M_PI / 200.0));
            EXPECT_EQ(m.steps[size_t(i)].second, 100 + int64_t(fx == LOWERCURVE ? w : -w)) << i;
        }
        EXPECT_EQ(m.steps[9].second, fx == LOWERCURVE ? 249 : -49);
        EXPECT_EQ(m.steps.back(), (std::pair<int64_t, int64_t>{200, 100}));
    }
}

TEST(MovePath, TheSineIndexNeverLeavesItsTable) {
    // 790 pixels at speed 10 would start at index 79; speeds from 320 up step past the table
    for (int64_t speed : {int64_t(10), int64_t(320), int64_t(1000), int64_t(2147483647)}) {
        MovePathRun m(0, 0, 790, 0, speed, SINE);
        m.prepare();
        EXPECT_GE(m.r.index, 0);
        EXPECT_LT(m.r.index, 79);
        m.run();
        EXPECT_EQ(m.steps.back(), (std::pair<int64_t, int64_t>{790, 0}));
    }
}

// The path of a move as Bresenham's algorithm builds it, entry by entry, with the shift that lets bounce
// and damped moves overshoot: the minor coordinate at each position along the major axis.
std::vector<int64_t> reference_path(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int64_t speed, int fx) {
    const bool y_major = std::llabs(y2 - y1) > std::llabs(x2 - x1);
    const int64_t a1 = y_major ? y1 : x1, a2 = y_major ? y2 : x2, b1 = y_major ? x1 : y1,
                  b2 = y_major ? x2 : y2;
    const bool reverse = a2 < a1;
    const int64_t major = std::llabs(a2 - a1), minor = std::llabs(b2 - b1);
    const int64_t length = major + (fx == BOUNCE ? 24 * speed : fx == DAMPED ? 8 * speed : 0) + 1;
    const int64_t from = reverse ? b2 : b1, to = reverse ? b1 : b2;
    const int64_t step = to > from ? 1 : to < from ? -1 : 0;
    const int64_t k = fx == BOUNCE ? (reverse ? 16 : 8) : fx == DAMPED ? (reverse ? 8 : 0) : 0;
    std::vector<int64_t> path{from};
    int64_t error = 2 * minor - major, at = from, shift = 0;
    for (int64_t p = 1; p < length; p++) {
        if (error > 0) {
            at += step;
            error -= 2 * major;
            if (p >= length - 1 - k * speed && step) shift++;
        }
        error += 2 * minor;
        path.push_back(at);
    }
    for (int64_t &v : path)
        v += step > 0 ? -shift : shift;
    return path;
}

// Every step of sloped moves, either way along either axis, with and without overshoot, lands on the
// reference path; a move of a thousand million pixels takes its few steps at the positions of the same
// move scaled down, with no path kept for its pixels (it once asked for gigabytes, or failed with 1000).
TEST(MovePath, StepsFollowTheLineWhateverItsLength) {
    struct Case {
        int64_t x1, y1, x2, y2, speed;
        int fx;
    } cases[] = {{0, 0, 250, 100, 7, MOVEFX_NONE},  {300, 40, 20, 170, 9, MOVEFX_NONE},
                 {10, 200, 90, 10, 6, MOVEFX_NONE}, {0, 0, 120, 77, 5, BOUNCE},
                 {400, 300, 100, 220, 8, BOUNCE},   {5, 5, 70, 200, 3, DAMPED},
                 {250, 0, 0, 100, 10, DAMPED},      {0, 0, 131, 131, 4, SMOOTHOUT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.x1 << "," << c.y1 << " -> " << c.x2 << "," << c.y2 << " fx " << c.fx);
        MovePathRun m(c.x1, c.y1, c.x2, c.y2, c.speed, c.fx);
        m.prepare();
        const std::vector<int64_t> path = reference_path(c.x1, c.y1, c.x2, c.y2, c.speed, c.fx);
        m.run();
        ASSERT_LT(m.steps.size(), 1000u);
        // the index into the path moves by the speed of each step, within the path
        const bool y_major = std::llabs(c.y2 - c.y1) > std::llabs(c.x2 - c.x1);
        const bool reverse = (y_major ? c.y2 - c.y1 : c.x2 - c.x1) < 0;
        const int64_t last = int64_t(path.size()) - 1, bounce = c.fx == BOUNCE ? 8 * c.speed : 0;
        int64_t index = reverse ? last - bounce : bounce, speed = reverse ? -c.speed : c.speed;
        for (size_t i = 0; i + 1 < m.steps.size(); i++) {
            index = std::clamp<int64_t>(index + speed, 0, last);
            speed = m.speeds[i];
            EXPECT_EQ(y_major ? m.steps[i].first : m.steps[i].second, path[size_t(index)]) << "step " << i;
        }
        EXPECT_EQ(m.steps.back(), (std::pair<int64_t, int64_t>{c.x2, c.y2}));
    }
    // 250,000,000 x 100,000,000 in five steps: a million times the steps of 250 x 100 at speed 50
    MovePathRun small(0, 0, 250, 100, 50, MOVEFX_NONE),
        far(0, 0, 250000000, 100000000, 50000000, MOVEFX_NONE);
    small.prepare();
    far.prepare();
    small.run();
    far.run();
    ASSERT_EQ(far.steps.size(), 5u);
    ASSERT_EQ(small.steps.size(), 5u);
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(far.steps[i], (std::pair<int64_t, int64_t>{small.steps[i].first * 1000000,
                                                             small.steps[i].second * 1000000}));
    // from one end of the int range to the other, and a bounce whose turns lie billions of pixels away
    MovePathRun wide(-2147483647LL, 0, 2147483647LL, 1, 2147483647LL, MOVEFX_NONE);
    wide.prepare();
    wide.run();
    EXPECT_EQ(wide.steps, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {2147483647LL, 1}}));
    MovePathRun bounce(0, 0, 100, 7, 2000000000, BOUNCE);
    bounce.prepare();
    bounce.run();
    EXPECT_EQ(bounce.turns(), (std::vector<int64_t>{32000000100LL, -15999999900LL, 8000000100LL,
                                                    -3999999900LL, 2000000100LL, 100}));
    EXPECT_EQ(bounce.steps.back(), (std::pair<int64_t, int64_t>{100, 7}));
}

TEST(MovePath, DrivenMoveFromItsEndStartsTenPixelsAway) {
    auto *r = static_cast<qmMoveRequest *>(qmos_alloc(sizeof(qmMoveRequest), 1));
    r->type = MOVE_IMAGESET;
    r->driven = 1;
    r->width = r->height = 4;
    r->x = r->end_x = 50, r->y = r->end_y = 60;
    r->speed = -1;
    r->pen = -1;
    ASSERT_EQ(move_object_start(r), 0);
    EXPECT_EQ(r->x, 40);
    EXPECT_EQ(r->y, 50);
    ASSERT_NE(r->step, nullptr);
    int done = 0, steps = 0;
    while (!done && steps < 100) {
        ASSERT_EQ(r->step(r, &done), 0);
        steps++;
    }
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(r->x, 50);
    EXPECT_EQ(r->y, 60);
    r->free(r);
    qmos_free(r);
}

} // namespace
