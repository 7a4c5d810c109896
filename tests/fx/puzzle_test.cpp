// Puzzle, diagonal and spiral: the puzzle's order against the rule as written, frame checks in display
// and real-time layer mode, step sizes and counts, and a replay after a jump.
#include <cstdlib>

#include "fx/fx_puzzle.h"
#include "os/qmos.h"
#include "slide_reference.h"

namespace {

// The step size and frame count that an effect's set-up gives for an area.
std::pair<int, int> puzzle_family_setup(int id, int speed, int w, int h) {
    qmEffect fx = {};
    fx.type = id, fx.speed = fx.givenspeed = speed, fx.width = w, fx.height = h, fx.parameter = -1;
    const qmEffectRow *row = fx_effect_row(id);
    EXPECT_EQ(row->step(&fx, nullptr), 0);
    if (row->release && fx.priv) row->release(&fx, 1);
    qmos_free(fx.priv);
    return {fx.speed, fx.steps};
}

TEST(PuzzleOrder, EqualsTheRuleAsWrittenForEveryCount) {
    // every count to 2,000, then counts that fill three to five levels of the free pieces' tree
    std::vector<int> counts;
    for (int n = 1; n <= 2000; ++n)
        counts.push_back(n);
    counts.insert(counts.end(), {4097, 83545, 262145});
    std::vector<int> order;
    for (int n : counts) {
        srand48(n);
        const std::vector<int> literal = slref::literal_puzzle_order(n);
        srand48(n);
        order.assign(size_t(n), -1);
        ASSERT_EQ(fx_puzzle_order(order.data(), n), 0);
        ASSERT_EQ(order, literal) << "n " << n;
    }
}

TEST(PuzzleOrder, StepSizesAndCounts) {
    struct Case {
        int id, speed, w, h, size, steps;
    } cases[] = {
        {82, -1, 100, 50, 5, 231}, // pieces of 100 / 20, 21 x 11 of them
        {82, -1, 60, 50, 5, 143},  // narrower than 100: still 5
        {82, -2, 200, 10, 20, 11}, // 200 / 10: 11 x 1 pieces
        {82, 1, 1, 1, 5, 1},       // one piece
        {83, 50, 100, 40, 1, 140}, // 50 is more than 100 / 4
        {83, -1, 120, 30, 2, 75},  // 120 / 60, (150 - 2) / 2 + 1
        {83, 3, 3, 3, 1, 6},       // a quarter of 3 is 0
        {105, -5, 30, 30, 1, 0},   // -5 is no named speed: 1
        {105, -1, 30, 30, 10, 0},  {105, -2, 30, 30, 15, 0},
        {105, -3, 30, 30, 5, 0},   {105, 99, 30, 30, 30, 0},
    };
    for (const Case &c : cases) {
        const auto [size, steps] = puzzle_family_setup(c.id, c.speed, c.w, c.h);
        EXPECT_EQ(size, c.size) << c.id << " " << c.speed;
        // spiral counts by its dry run: the frames the listed pieces make
        const int wanted = c.id == 105 ? int(slref::spiral(c.speed, c.w, c.h).size()) : c.steps;
        EXPECT_EQ(steps, wanted) << c.id << " " << c.speed;
    }
}

class PuzzleFrames : public SlideFxFrames {};

TEST_F(PuzzleFrames, PuzzleEveryPieceOnceInEveryMode) {
    expect_every_mode(
        82, [](int speed, int w, int h) { return slref::puzzle(speed, w, h, 77); }, 77);
    // 100 x 50 at the display's corner: 231 frames, each uncovering its own piece
    ox = oy = 0;
    srand48(5);
    const fxf::Frames f = run_display(82, -1, 100, 50);
    expect_reference(f, slref::puzzle(-1, 100, 50, 5), false, "100 x 50");
    EXPECT_EQ(f.count(), 231);
    int once = 0;
    for (int frame = 1; frame <= f.count(); ++frame) {
        int changed = 0;
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 100; ++x)
                changed += f.at(frame, x, y) != (frame == 1 ? fxf::old_px(x, y) : f.at(frame - 1, x, y));
        once += changed == 25 || changed == 0 ? 0 : 1; // a whole piece, or one past the edge
    }
    EXPECT_EQ(once, 0);
}

TEST_F(PuzzleFrames, DiagonalInEveryMode) {
    expect_every_mode(83, slref::diagonal);
    ox = oy = 0;
    const fxf::Frames f = run_display(83, 50, 100, 20);
    expect_reference(f, slref::diagonal(50, 100, 20), false, "speed 50");
    EXPECT_EQ(f.count(), 120); // squares of 1
}

TEST_F(PuzzleFrames, SpiralInEveryMode) {
    expect_every_mode(105, slref::spiral);
}

TEST_F(PuzzleFrames, SpiralCoversEveryAreaUpTo20) {
    for (int h = 1; h <= 20; ++h)
        for (int w = 1; w <= 20; ++w)
            for (int speed : {-1, -5}) {
                const fxf::Frames f = run_display(105, speed, w, h);
                ASSERT_GT(f.count(), 0);
                EXPECT_EQ(f.count(), int(slref::spiral(speed, w, h).size())) << w << "x" << h;
                int uncovered = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        uncovered += f.at(f.count(), x, y) != fxf::new_px(x, y);
                EXPECT_EQ(uncovered, 0) << w << "x" << h << " speed " << speed;
            }
}

TEST_F(PuzzleFrames, AnySpeedAndAreaFinishesInsideTheArea) {
    for (int id : {82, 83, 105})
        expect_finishes_inside(id);
}

// These effects are brought to a frame by replaying it from the start, also after frames were drawn:
// a jump equals the frames stepped.
TEST_F(PuzzleFrames, JumpEqualsReplay) {
    for (int id : {82, 83, 105}) {
        srand48(3);
        const fxf::Frames stepped = run_layer(id, 2, 37, 23, false);
        ASSERT_GT(stepped.count(), 4);
        for (int n : {1, stepped.count() / 2, stepped.count()}) {
            srand48(3);
            int count = 0;
            const std::vector<uint32_t> jumped = seek_layer(id, 2, 37, 23, n, &count);
            EXPECT_EQ(count, stepped.count()) << id;
            EXPECT_EQ(jumped, stepped.after[size_t(n - 1)]) << id << " frame " << n;
            srand48(3);
            const fxf::Frames back = run_emulated(id, 2, 37, 23, 0, n, stepped.count() - 1);
            ASSERT_EQ(back.count(), 1);
            EXPECT_EQ(back.after[0], stepped.after[size_t(n - 1)]) << id << " back to frame " << n;
        }
    }
}

} // namespace
