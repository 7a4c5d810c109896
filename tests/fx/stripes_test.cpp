// Stripes and blinds, frame by frame against a reference written from their rules: every id in display
// mode and real-time layer mode, shown and hidden, at the usual speeds; the step sizes and counts; the
// random stripe size; and a masked brush, which reaches the stripes flattened.
#include <climits>
#include <cstdlib>

#include "bands_reference.h"

namespace {

using bandref::Plan;
using bandref::Rect;

// Horizontal stripes of `size` rows wiped across the width (ids 0 to 6; 7 to 13 transposed).
Plan stripes_rows(int64_t w, int64_t h, int speed, int64_t size) {
    int64_t d = bandref::size_of(speed, w, 70, 30, 200);
    if (d >= w) d = w > 1 ? w - 1 : 1;
    Plan p;
    p.steps = bandref::count_of(w - d, d);
    p.pieces = [=](int64_t k) {
        const int64_t x = std::min(k * d, w - d);
        std::vector<Rect> v;
        for (int64_t t = 0; t < h; t += 2 * size) {
            v.push_back({x, t, d, size});
            v.push_back({w - x - d, t + size, d, size});
        }
        return v;
    };
    return p;
}

// Horizontal blinds of `size` rows: every slat opens downwards at once (ids 14 to 18; 19 to 23
// transposed).
Plan blinds_rows(int64_t w, int64_t h, int speed, int64_t size) {
    const int64_t d = std::min(bandref::size_of(speed, size, 8, 3, 20), size / 2);
    Plan p;
    p.steps = bandref::count_of(size - d, d);
    p.pieces = [=](int64_t k) {
        const int64_t bottom = std::min((k + 1) * d, size);
        std::vector<Rect> v;
        for (int64_t i = 0; i <= h / size; ++i)
            v.push_back({0, i * size + bottom - d, w, d});
        return v;
    };
    return p;
}

int64_t table_size(int id) {
    static const int sizes[] = {0,  2,  4, 8,  16, 32, 64,  0, 2,  4,  8,  16,
                                32, 64, 8, 16, 32, 64, 128, 8, 16, 32, 64, 128};
    return sizes[id];
}

Plan stripes_plan(int id, int w, int h, int speed, int parameter) {
    int64_t size = table_size(id);
    if (id == 0 || id == 7) size = parameter > 0 ? parameter : 1;
    if (id < 7) return stripes_rows(w, h, speed, size);
    if (id < 14)
        return bandref::transposed([&](int64_t a, int64_t b) { return stripes_rows(a, b, speed, size); }, w,
                                   h);
    if (id < 19) return blinds_rows(w, h, speed, size);
    return bandref::transposed([&](int64_t a, int64_t b) { return blinds_rows(a, b, speed, size); }, w, h);
}

class StripesFrames : public BandFrames {
  protected:
    Plan plan(int id, int w, int h, int speed, int parameter) override {
        return stripes_plan(id, w, h, speed, parameter);
    }
};

class StripesEveryId : public StripesFrames, public ::testing::WithParamInterface<int> {};

TEST_P(StripesEveryId, FramesInEveryModeAndSpeed) {
    check_every_mode(GetParam());
}

TEST_P(StripesEveryId, OddAreasAndSpeedsFinish) {
    check_odd_input(GetParam());
}

TEST_P(StripesEveryId, ExplicitRefreshAndJumps) {
    check_explicit_refresh(GetParam());
    check_jump(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ids, StripesEveryId, ::testing::Range(0, 24));

// The step size (kept in `speed`) and the frame count of a set-up on a hand-made record.
struct StripesSetupCase {
    int id, w, h, speed, parameter;
    int want_d, want_steps;
};

TEST_F(StripesFrames, SetupStepSizesAndCounts) {
    const StripesSetupCase cases[] = {
        {3, 100, 40, -1, 0, 1, 100},       // HSTRIPES8 at NORMALSPEED
        {14, 40, 100, -2, 0, 2, 4},        // HBLINDS8 at FASTSPEED: 8 / 3, steps for 6 rows
        {0, 50, 10, 1000, 0, 49, 2},       // a speed beyond the width stops one short of it
        {0, 640, 480, -1, 5, 9, 72},       // 640 / 70
        {0, 640, 480, -2, 5, 21, 31},      // 640 / 30
        {0, 640, 480, -3, 5, 3, 214},      // 640 / 200
        {7, 640, 480, -1, 5, 6, 80},       // VSTRIPES from the height: 480 / 70
        {1, 1, 1, 1000, 0, 1, 1},          // a width of 1 keeps d = 1
        {1, 10, 1, 0, 0, 1, 10},           // speed 0 is one pixel
        {16, 640, 480, -1, 0, 4, 8},       // HBLINDS32: 32 / 8
        {16, 640, 480, 1000, 0, 16, 2},    // at most half a slat
        {23, 640, 480, -3, 0, 6, 22},      // VBLINDS128: 128 / 20
        {18, 32767, 8192, -1, 0, 16, 8},   // the largest area
        {0, 32767, 8192, -2, 0, 1092, 31}, // 32767 / 30
        {21, 1920, 1080, 7, 0, 7, 5},      // VBLINDS32, a speed of 7
    };
    for (const StripesSetupCase &c : cases) {
        qmEffect fx = {};
        fx.type = c.id, fx.width = c.w, fx.height = c.h, fx.speed = c.speed, fx.parameter = c.parameter;
        const qmEffectRow *row = fx_effect_row(c.id);
        ASSERT_TRUE(row && row->step) << c.id;
        EXPECT_EQ(row->release, nullptr);
        EXPECT_EQ(row->step(&fx, nullptr), 0) << c.id;
        EXPECT_EQ(fx.speed, c.want_d) << "id " << c.id << " " << c.w << "x" << c.h << " speed " << c.speed;
        EXPECT_EQ(fx.steps, c.want_steps)
            << "id " << c.id << " " << c.w << "x" << c.h << " speed " << c.speed;
        EXPECT_EQ(fx.steps, plan(c.id, c.w, c.h, c.speed, c.parameter).steps) << c.id;
        qmos_free(fx.priv);
    }
}

TEST_F(StripesFrames, EightRowBandsFromAlternateEdges) {
    ox = 0; // 100 columns on the 100 x 100 display
    const fxf::Frames f = run_display(3, -1, 100, 40);
    ASSERT_EQ(f.count(), 100);
    for (int y = 0; y < 16; ++y) {
        const bool from_left = y < 8;
        EXPECT_EQ(f.at(1, 0, y), from_left ? fxf::new_px(0, y) : fxf::old_px(0, oy + y)) << y;
        EXPECT_EQ(f.at(1, 99, y), from_left ? fxf::old_px(99, oy + y) : fxf::new_px(99, y)) << y;
        EXPECT_EQ(f.at(1, 1, y), fxf::old_px(1, oy + y)) << y; // one column a frame
    }
    expect_plan(f, plan(3, 100, 40, -1, 0), false, "HSTRIPES8 100 x 40");
}

TEST_F(StripesFrames, TallBlindCoversTheWholeHeight) {
    oy = 0;
    const fxf::Frames f = run_display(18, -1, 23, 100); // HBLINDS128: no whole blind, d = 16
    ASSERT_EQ(f.count(), 8);
    for (int y = 0; y < 100; ++y)
        EXPECT_EQ(f.at(1, 11, y), y < 16 ? fxf::new_px(11, y) : fxf::old_px(ox + 11, y)) << y;
    expect_plan(f, plan(18, 23, 100, -1, 0), false, "HBLINDS128 23 x 100");
}

TEST_F(StripesFrames, SpeedBeyondTheWidthTakesTwoFrames) {
    const fxf::Frames f = run_display(2, 1000, 50, 12); // HSTRIPES4
    ASSERT_EQ(f.count(), 2);
    // the first frame leaves the last column of the left-wiped bands and the first of the others
    EXPECT_EQ(f.at(1, 49, 0), fxf::old_px(ox + 49, oy));
    EXPECT_EQ(f.at(1, 48, 0), fxf::new_px(48, 0));
    EXPECT_EQ(f.at(1, 0, 4), fxf::old_px(ox, oy + 4));
    EXPECT_EQ(f.at(1, 1, 4), fxf::new_px(1, 4));
    expect_plan(f, plan(2, 50, 12, 1000, 0), false, "HSTRIPES4 speed 1000");
}

// RANDOMPARAMETER takes rand() twice: r1, then k = 2 + rand() mod 8; the size is r1 mod (run / k).
TEST_F(StripesFrames, RandomStripeSizeTakesTwoRandValues) {
    for (const int id : {0, 7}) {
        const int w = 37, h = 23, run = id == 0 ? w : h;
        std::srand(4242);
        const int r1 = std::rand();
        const int k = 2 + std::rand() % 8;
        const int size = run / k == 0 ? 1 : std::max(1, r1 % (run / k));
        std::srand(4242);
        const fxf::Frames f = run_display(id, -2, w, h, -1);
        expect_plan(f, plan(id, w, h, -2, size), false, "random stripe size " + std::to_string(size));
        // the order matters: with the two values exchanged this seed gives another size
        std::srand(4242);
        const int first = std::rand(), second = std::rand();
        const int other = std::max(1, second % std::max(1, run / (2 + first % 8)));
        EXPECT_NE(other, size) << "a seed that tells the order apart";
    }
}

// A masked brush reaches HSTRIPES flattened onto the picture under it: no mask, the old picture where
// the brush is transparent.
const qmEffectRow *real_stripes_row;
qmEffect flattened_seen;
uint32_t flattened_px[2]; // the new image at its transparent and its opaque end

TEST_F(StripesFrames, MaskedBrushIsFlattenedOntoThePicture) {
    real_stripes_row = fx_effect_row(0);
    fx_family_override = [](int) {
        return qmEffectRow{[](qmEffect *e, int *finished) {
                               if (!finished) {
                                   flattened_seen = *e;
                                   flattened_px[0] = layerfx::px(e->bitmap, 0, 0) & 0xFFFFFF;
                                   flattened_px[1] = layerfx::px(e->bitmap, e->width - 1, 0) & 0xFFFFFF;
                               }
                               return real_stripes_row->step(e, finished);
                           },
                           nullptr, false, true};
    };
    const int w = 30, h = 11;
    d->layers_on = 0;
    reset_picture();
    make_brush(1, w, h, 0, true); // the left half masked out
    fill_new(brush(1)->bitmap, w, h);
    ASSERT_TRUE(command("DisplayBrushFX", {"1", std::to_string(ox), std::to_string(oy)},
                        {{"type", "0"}, {"speed", "4"}, {"parameter", "3"}})
                    .ok());
    EXPECT_EQ(flattened_seen.mask, nullptr);
    EXPECT_EQ(flattened_seen.alpha, nullptr);
    EXPECT_EQ(flattened_px[0], fxf::old_px(ox, oy));
    EXPECT_EQ(flattened_px[1], fxf::new_px(w - 1, 0));
    expect_screen(
        [&](int x, int y) {
            const bool inside = x >= ox && y >= oy && x < ox + w && y < oy + h;
            return inside && x - ox >= w / 2 ? fxf::new_px(x - ox, y - oy) : fxf::old_px(x, y);
        },
        "masked brush after HSTRIPES");
    fx_family_override = nullptr;
}

} // namespace
