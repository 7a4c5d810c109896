// Curtains, bars, quarters, lines and reveals, frame by frame against a reference written from their
// rules: every id in display mode and real-time layer mode, shown and hidden, at the usual speeds; the
// step sizes and counts; and the particular patterns of bars, lines, curtains, quarters and hides.
#include <climits>

#include "bands_reference.h"

namespace {

using bandref::Plan;
using bandref::Rect;

// The rules along the height (rows); the members along the width are these transposed.
Plan open_curtain_rows(int64_t w, int64_t h, int speed) {
    // For speeds -1, -2 and -3 size_of divides the extent by 140, 60 and 320 here; a positive
    // speed is the size itself. d is one less than the rows in a piece: 480 rows at speed -2 give
    // d = 8 and pieces of 9 rows.
    const int64_t h2 = h / 2, d = std::min(bandref::size_of(speed, h, 140, 60, 320), h / 4);
    Plan p;
    // count_of rounds the distance up to whole steps and adds the first frame: 480 rows with d = 8
    // leave 232 rows in steps of 9, so 26 + 1 = 27 frames. k counts from 0.
    p.steps = bandref::count_of(h - (h2 - 1) - d - 1, d + 1);
    p.pieces = [=](int64_t k) {
        // The clamps make the last pieces end flush with the edges. For 480 rows and d = 8, k = 26
        // would put lower at 473 and upper at 6; they become 471 and 8, which gives rows 471..479
        // and 0..8.
        const int64_t lower = std::min(h2 - 1 + k * (d + 1), h - d - 1);
        const int64_t upper = std::max(h2 - k * (d + 1), d);
        return std::vector<Rect>{{0, lower, w, d + 1}, {0, upper - d, w, d + 1}};
    };
    return p;
}

Plan close_curtain_rows(int64_t w, int64_t h, int speed) {
    const int64_t h2 = h / 2;
    int64_t d = bandref::size_of(speed, h, 140, 60, 320);
    // An oversized step falls back to 1 instead of being capped at half, so a very high speed
    // gives a slow effect: 300 on 480 rows runs 121 frames.
    if (d > h2) d = 1;
    Plan p;
    p.steps = bandref::count_of(h2, d + 1);
    p.pieces = [=](int64_t k) {
        // Here lower is the bottom row of its piece and upper the top row of the other. Only upper
        // is held at the middle; on 30 rows with d = 1 the last frame (k = 8) redraws rows 15..16
        // and 12..13, which earlier frames have already shown.
        const int64_t upper = std::min(k * (d + 1), h2), lower = h - 1 - k * (d + 1);
        return std::vector<Rect>{{0, upper, w, d + 1}, {0, lower - d, w, d + 1}};
    };
    return p;
}

Plan reveal_rows(int64_t w, int64_t h, int speed, bool from_bottom) {
    int64_t d = bandref::size_of(speed, h, 70, 30, 200);
    if (d > h / 2) d = 1;
    Plan p;
    p.steps = bandref::count_of(h - d - 1, d + 1);
    p.pieces = [=](int64_t k) {
        // From the bottom, the clamped value is the piece's last row and d is taken off
        // afterwards; from the top, the first row is clamped directly. Both end with a full-size
        // piece against the far edge.
        const int64_t top =
            from_bottom ? std::max(h - 1 - k * (d + 1), d) - d : std::min(k * (d + 1), h - d - 1);
        return std::vector<Rect>{{0, top, w, d + 1}};
    };
    return p;
}

Plan lines_rows(int64_t w, int64_t h) {
    Plan p;
    p.steps = int(h + 1);
    p.pieces = [=](int64_t k) {
        // Even rows come first going down, then odd rows going up, since 2h + 1 - n is odd. The
        // cap at h - 1 is needed where the count turns: for h = 4, n = 4 would give row 5.
        const int64_t n = 2 * k, row = n < h ? n : std::min(2 * h + 1 - n, h - 1);
        return std::vector<Rect>{{0, row, w, 1}};
    };
    return p;
}

Plan lines2_rows(int64_t w, int64_t h) {
    Plan p;
    p.steps = bandref::count_of(h, 2);
    p.pieces = [=](int64_t k) {
        const int64_t rising = 2 * k >= h ? h - 1 : 2 * k;
        // Taking off h % 2 keeps this line on odd rows while the other takes the even ones: for h
        // = 7 it goes 5, 3, 1 and then stays at 0, against 0, 2, 4, 6.
        const int64_t falling = std::max<int64_t>((h - 1) - h % 2 - 2 * k, 0);
        return std::vector<Rect>{{0, rising, w, 1}, {0, falling, w, 1}};
    };
    return p;
}

Plan bars(int64_t w, int64_t h, int speed) {
    const int64_t d = std::min<int64_t>(bandref::size_of(speed, 16, 16, 8, 40), 8);
    Plan p;
    p.steps = bandref::count_of(23, d + 1);
    p.pieces = [=](int64_t k) {
        // One counter drives both phases: 0..8 widens the vertical bars to 9 of each 16 columns,
        // 9..23 grows the horizontal ones from 2 to 16 rows, which completes the area. With d = 8
        // it takes the values 0, 9, 18 and 23.
        const int64_t t = std::min(k * (d + 1), int64_t(23));
        std::vector<Rect> v;
        if (t <= 8) {
            for (int64_t c = 0; c + 16 <= w; c += 16)
                v.push_back({c, 0, t + 1, h});
            // The strip left over after the whole 16-pixel cells has no growing bar and is filled
            // at once. Its width is 0 when w is a multiple of 16.
            v.push_back({w - w % 16, 0, w % 16, h});
        } else {
            for (int64_t r = 0; r + 16 <= h; r += 16)
                v.push_back({0, r, w, t - 7});
            v.push_back({0, h - h % 16, w, h % 16});
        }
        return v;
    };
    return p;
}

Plan quarters(int64_t w, int64_t h, int speed) {
    const int64_t w2 = w / 2, h2 = h / 2;
    // The step comes from the width but the pieces move along the height, hence the cap at h / 4.
    // At y = end the lower left piece finishes on row h - 1 and the upper right one on row 0.
    const int64_t d = std::min(bandref::size_of(speed, w, 70, 30, 200), h / 4), end = (h - 1) - h2 - d;
    Plan p;
    p.steps = bandref::count_of(end, d + 1);
    p.pieces = [=](int64_t k) {
        const int64_t y = std::min(k * (d + 1), end);
        // The left half's two pieces move down while the right half's move up. With an odd height
        // both quarters of a half include the middle row: for h = 23 they span rows 0..11 and
        // 11..22.
        std::vector<Rect> v = {{0, y, w2, d + 1},
                               {0, h2 + y, w2, d + 1},
                               {w2, (h - 1) - h2 - y - d, w2, d + 1},
                               {w2, (h - 1) - y - d, w2, d + 1}};
        if (w % 2) {
            v.push_back({2 * w2, (h - 1) - h2 - y - d, 1, d + 1});
            v.push_back({2 * w2, (h - 1) - y - d, 1, d + 1});
        }
        return v;
    };
    return p;
}

Plan curtains_plan(int id, int w, int h, int speed) {
    const auto along_width = [&](const std::function<Plan(int64_t, int64_t)> &rows) {
        // The row rules receive the two sides swapped, so b is the real width: id 24 on 640 x 480
        // at speed -3 gets d = 640 / 320 = 2.
        return bandref::transposed(rows, w, h);
    };
    switch (id) {
    case 24: return along_width([&](int64_t a, int64_t b) { return open_curtain_rows(a, b, speed); });
    case 25: return along_width([&](int64_t a, int64_t b) { return close_curtain_rows(a, b, speed); });
    case 26: return open_curtain_rows(w, h, speed);
    case 27: return close_curtain_rows(w, h, speed);
    case 28: return bars(w, h, speed);
    case 29: return quarters(w, h, speed);
    case 30: return along_width([&](int64_t a, int64_t b) { return reveal_rows(a, b, speed, false); });
    case 31: return along_width([&](int64_t a, int64_t b) { return reveal_rows(a, b, speed, true); });
    case 32: return reveal_rows(w, h, speed, false);
    case 33: return reveal_rows(w, h, speed, true);
    case 34: return along_width(lines2_rows);
    case 35: return lines2_rows(w, h);
    case 36: return lines_rows(w, h);
    // Any id without a case lands here as well, so a new id needs its own case besides a wider
    // test range.
    default: return along_width(lines_rows);
    }
}

class CurtainFrames : public BandFrames {
  protected:
    Plan plan(int id, int w, int h, int speed, int) override { return curtains_plan(id, w, h, speed); }
    // Whether the area's pixel shows the new image after the frame.
    bool is_new(const fxf::Frames &f, int frame, int x, int y) const {
        return f.at(frame, x, y) == fxf::new_px(x, y);
    }
};

// CurtainFrames is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class CurtainEveryId : public CurtainFrames, public ::testing::WithParamInterface<int> {};

TEST_P(CurtainEveryId, FramesInEveryModeAndSpeed) {
    check_every_mode(GetParam());
}

TEST_P(CurtainEveryId, OddAreasAndSpeedsFinish) {
    check_odd_input(GetParam());
}

TEST_P(CurtainEveryId, ExplicitRefreshAndJumps) {
    check_explicit_refresh(GetParam());
    check_jump(GetParam());
}

// Range leaves out its end, so the ids are 24 to 37.
INSTANTIATE_TEST_SUITE_P(Ids, CurtainEveryId, ::testing::Range(24, 38));

struct CurtainSetupCase {
    int id, w, h, speed;
    int want_d, want_steps; // want_d -1: the speed is left alone
};

TEST_F(CurtainFrames, SetupStepSizesAndCounts) {
    const CurtainSetupCase cases[] = {
        {28, 40, 40, -1, 1, 13},      // BARS at NORMALSPEED
        {28, 40, 40, 100, 8, 4},      // at most 8
        {27, 640, 480, 300, 1, 121},  // HCLOSECURTAIN above half the height: one pixel, 2-row pieces
        {27, 640, 480, -1, 3, 61},    // 480 / 140
        {26, 640, 480, -2, 8, 27},    // HOPENCURTAIN 480 / 60
        {26, 640, 480, 1000, 120, 2}, // at most a quarter
        {24, 640, 480, -3, 2, 107},   // VOPENCURTAIN 640 / 320
        {25, 640, 480, -1, 4, 65},    // VCLOSECURTAIN 640 / 140
        {29, 640, 480, -1, 9, 24},    // QUARTERS from the width, at most H / 4
        {29, 3, 3, -1, 0, 2},         // a quarter of 3 rows is 0: one-row pieces
        {30, 640, 480, -1, 9, 64},    // REVEALLEFT
        {33, 640, 480, 500, 1, 240},  // REVEALBOTTOM above half the height
        {37, 4, 9, -1, -1, 5},        // VLINES: W + 1
        {36, 640, 480, -1, -1, 481},  // HLINES: H + 1
        {34, 640, 480, -2, -1, 321},  // VLINES2
        {35, 7, 480, -2, -1, 241},    // HLINES2
    };
    for (const CurtainSetupCase &c : cases) {
        qmEffect fx = {};
        fx.type = c.id, fx.width = c.w, fx.height = c.h, fx.speed = c.speed;
        const qmEffectRow *row = fx_effect_row(c.id);
        ASSERT_TRUE(row && row->step) << c.id;
        EXPECT_EQ(row->release, nullptr);
        // The zeroed effect has phase 0, so this call only sets up: it writes the step size back
        // into speed and the frame count into steps.
        EXPECT_EQ(row->step(&fx, nullptr), 0) << c.id;
        const std::string what = "id " + std::to_string(c.id) + " " + std::to_string(c.w) + "x" +
                                 std::to_string(c.h) + " speed " + std::to_string(c.speed);
        if (c.want_d >= 0) {
            EXPECT_EQ(fx.speed, c.want_d) << what;
        }
        EXPECT_EQ(fx.steps, c.want_steps) << what;
        // The table checks the reference too, so a mistake shared by the effect and the plan would
        // still show against the hand-worked numbers.
        EXPECT_EQ(fx.steps, plan(c.id, c.w, c.h, c.speed, 0).steps) << what;
        // These effects have no release function, so the private data is freed directly.
        qmos_free(fx.priv);
    }
}

TEST_F(CurtainFrames, BarsRemainderAppearsWholeInEachPhase) {
    const fxf::Frames f = run_display(28, -1, 40, 40);
    ASSERT_EQ(f.count(), 13);
    // frame 1 is the first of the vertical bars, frame 6 (t = 10) the first of the horizontal ones
    for (int i = 0; i < 40; ++i)
        for (int j = 32; j < 40; ++j) {
            EXPECT_TRUE(is_new(f, 1, j, i)) << "column " << j << " row " << i;
            EXPECT_TRUE(is_new(f, 6, i, j)) << "row " << j << " column " << i;
        }
    EXPECT_TRUE(is_new(f, 1, 16, 5));
    EXPECT_FALSE(is_new(f, 1, 17, 5)); // the bar is one column wide at first
    EXPECT_FALSE(is_new(f, 5, 9, 5));  // and nine columns at the end of its phase
    EXPECT_TRUE(is_new(f, 5, 8, 5));
    // Column 12 is used because the vertical bars stop at column 8 of each cell; whatever shows
    // there comes from the horizontal bars alone. At t = 10 they cover rows 0..2.
    EXPECT_FALSE(is_new(f, 6, 12, 3)); // the horizontal bars start 3 rows high
    EXPECT_TRUE(is_new(f, 6, 12, 2));
    expect_plan(f, plan(28, 40, 40, -1, 0), false, "BARS 40 x 40");
}

TEST_F(CurtainFrames, FourColumnLinesComeInInterleavedOrder) {
    const fxf::Frames f = run_display(37, -1, 4, 6);
    ASSERT_EQ(f.count(), 5);
    // columns 0, 2, 3, 3, 1
    const std::vector<std::vector<int>> shown = {{0}, {0, 2}, {0, 2, 3}, {0, 2, 3}, {0, 1, 2, 3}};
    // The sets are cumulative. Frame 4 adds nothing, because n = 6 gives 2 * 4 + 1 - 6 = 3, the
    // column frame 3 has already drawn.
    for (int frame = 1; frame <= 5; ++frame)
        for (int x = 0; x < 4; ++x) {
            const auto &cols = shown[size_t(frame - 1)];
            const bool want = std::find(cols.begin(), cols.end(), x) != cols.end();
            for (int y = 0; y < 6; ++y)
                EXPECT_EQ(is_new(f, frame, x, y), want) << "frame " << frame << " column " << x;
        }
}

TEST_F(CurtainFrames, ClosingCurtainAboveHalfTheHeightMovesTwoRowPieces) {
    const fxf::Frames f = run_display(27, 20, 9, 30); // 20 > 30 / 2: d = 1
    ASSERT_EQ(f.count(), bandref::count_of(15, 2));
    for (int y = 0; y < 30; ++y) {
        const bool edge = y < 2 || y >= 28;
        EXPECT_EQ(is_new(f, 1, 4, y), edge) << y;
        EXPECT_EQ(is_new(f, 2, 4, y), y < 4 || y >= 26) << y;
    }
}

TEST_F(CurtainFrames, QuartersOddWidthFillsTheLastColumnWithTheRightHalf) {
    const int w = 37, h = 23;
    const fxf::Frames f = run_display(29, 1, w, h);
    for (int frame : {1, 2, f.count() / 2})
        for (int y = 0; y < h; ++y) {
            EXPECT_EQ(is_new(f, frame, w - 1, y), is_new(f, frame, w / 2, y))
                << "frame " << frame << " row " << y;
            // With d = 1 the right half's pieces start at rows 21 and 10 and rise 2 rows a frame,
            // so after frame n they have uncovered rows from 23 - 2n down to 22 and from 12 - 2n
            // down to 11.
            EXPECT_EQ(is_new(f, frame, w - 1, y), y >= h - 2 * frame || (y >= 12 - 2 * frame && y < 12))
                << "frame " << frame << " row " << y;
        }
}

// HideLayerFX turns VOPENCURTAIN into VCLOSECURTAIN and REVEALLEFT into REVEALRIGHT.
TEST_F(CurtainFrames, HidesTurnCurtainsAndRevealsRound) {
    const int w = 37, h = 23;
    const fxf::Frames curtain = run_layer(24, 1, w, h, true);
    // The count alone can't tell the two curtains apart: at width 37 and d = 1 both take 10
    // frames. The pixel checks below do, as an opening curtain would take column 18 in its first
    // frame.
    EXPECT_EQ(curtain.count(), plan(25, w, h, 1, 0).steps);
    // the first frame takes the edge columns away, the middle stays
    for (int x : {0, 1, 35, 36})
        EXPECT_EQ(curtain.at(1, x, 5), fxf::old_px(ox + x, oy + 5)) << x;
    EXPECT_TRUE(curtain.at(1, 18, 5) == fxf::new_px(18, 5));
    expect_plan(curtain, plan(25, w, h, 1, 0), true, "VOPENCURTAIN hidden");

    const fxf::Frames reveal = run_layer(30, 1, w, h, true);
    for (int x = 0; x < w; ++x)
        EXPECT_EQ(reveal.at(1, x, 5), x >= w - 2 ? fxf::old_px(ox + x, oy + 5) : fxf::new_px(x, 5)) << x;
    expect_plan(reveal, plan(31, w, h, 1, 0), true, "REVEALLEFT hidden");
}

} // namespace
