// Crush, flip coin and turn down frame by frame against references painted from the effects' rules:
// as picture transitions (display mode) and as layers shown over an emulated picture (real-time layer
// mode), at the speeds, with their frame counts, jumps equal to replayed frames and their particular
// cases.
#include <tuple>

#include "scaled_reference.h"

using fxsr::Canvas;

namespace {

struct CrushArea {
    int w, h;
};
constexpr CrushArea crush_areas[] = {{37, 23}, {23, 37}};
constexpr int crush_speeds[] = {-1, -2, -3, 1, 40};

int64_t crush_moving(int id, int w, int h) {
    return (id == 120 || id == 121 || id == 126 || id == 127 || id == 130 || id == 131) ? w : h;
}

// Crush: the new image scaled to the growing part, the old picture squeezed into the rest.
std::vector<Canvas> crush_reference(int id, int speed, int W, int H, qmBitmap *nb, qmBitmap *ob) {
    const int64_t S = crush_moving(id, W, H), s = fxsr::step_of(speed, S, 60, 30, 120);
    std::vector<Canvas> out;
    Canvas c(W, H, [&](int x, int y) { return testpx::px(ob, x, y); });
    for (int k = 1; k <= fxsr::count_of(S - s, s); ++k) {
        const int64_t p = std::min<int64_t>(s * k, S);
        switch (id) {
        case 120: c.paint(nb, 0, 0, W, H, 0, 0, p, H), c.paint(ob, 0, 0, W, H, p, 0, W - p, H); break;
        case 121: c.paint(nb, 0, 0, W, H, W - p, 0, p, H), c.paint(ob, 0, 0, W, H, 0, 0, W - p, H); break;
        case 122: c.paint(nb, 0, 0, W, H, 0, 0, W, p), c.paint(ob, 0, 0, W, H, 0, p, W, H - p); break;
        default: c.paint(nb, 0, 0, W, H, 0, H - p, W, p), c.paint(ob, 0, 0, W, H, 0, 0, W, H - p); break;
        }
        out.push_back(c);
    }
    return out;
}

// Flip coin: the old picture shrinks to a line with the colour filled behind it, then the new image
// grows out of the line.
std::vector<Canvas> flipcoin_reference(int id, int speed, int W, int H, uint32_t colour, qmBitmap *nb,
                                       qmBitmap *ob) {
    const int64_t S = crush_moving(id, W, H), s = fxsr::step_of(speed, S, 60, 30, 120);
    Canvas c(W, H, [&](int x, int y) { return testpx::px(ob, x, y); });
    int64_t px = 0, py = 0, pw = W, ph = H;
    std::vector<Canvas> out;
    for (int k = 1; k <= fxsr::count_of(2 * S - s, s); ++k) {
        const int64_t p = std::min<int64_t>(s * k, 2 * S), e = std::max<int64_t>(std::llabs(S - p), 1);
        int64_t x = 0, y = 0, w = W, h = H;
        if (id == 124) y = (H - e) / 2, h = e;
        if (id == 125) y = H - e, h = e;
        if (id == 126) x = (W - e) / 2, w = e;
        if (id == 127) x = W - e, w = e;
        {
            if (id == 124)
                c.fill(px, py, pw, y - py + 1, colour),
                    c.fill(px, e + y - 1, pw, py + ph - e - y + 1, colour);
            if (id == 125) c.fill(0, py, pw, ph - e, colour);
            if (id == 126)
                c.fill(px, py, x - px + 1, ph, colour),
                    c.fill(e + x - 1, py, px + pw - e - x + 1, ph, colour);
            if (id == 127) c.fill(px, 0, pw - e, ph, colour);
            px = x, py = y, pw = w, ph = h;
        }
        c.paint(p <= S ? ob : nb, 0, 0, W, H, x, y, w, h);
        out.push_back(c);
    }
    return out;
}

// Turn down: the turning half of the new image unfolds from the outer edge over the same half of the
// old picture, which folds toward the middle line; then the other half unfolds from the middle line.
// P stops at the middle line once before it passes it.
std::vector<Canvas> turndown_reference(int id, int speed, int W, int H, qmBitmap *nb, qmBitmap *ob) {
    const int64_t S = crush_moving(id, W, H), s = fxsr::step_of(speed, S, 60, 30, 120), h = S / 2, r = S % 2;
    const bool rows = id == 128 || id == 129;
    Canvas c(W, H, [&](int x, int y) { return testpx::px(ob, x, y); });
    // rows (columns) first .. first + count - 1 of bm scaled to `size` at `at`
    const auto piece = [&](qmBitmap *bm, int64_t first, int64_t count, int64_t at, int64_t size) {
        if (rows)
            c.paint(bm, 0, int(first), W, int(count), 0, at, W, size);
        else
            c.paint(bm, int(first), 0, int(count), H, at, 0, size, H);
    };
    std::vector<Canvas> out;
    for (int64_t p = s;; p += s) {
        if (p >= S) {
            c.paint(nb, 0, 0, W, H, 0, 0, W, H);
            out.push_back(c);
            break;
        }
        if (p <= h) {
            if (p + s > h) p = h;
            const bool top = id == 128 || id == 130;
            piece(nb, top ? 0 : h, h, top ? 0 : S - p, p);
            piece(ob, top ? 0 : h, h, top ? p : h, top ? h - p : h - p + r); // no row left between
        } else if (id == 128 || id == 130) {
            piece(nb, h, S - h, h, p - h);
        } else {
            piece(nb, 0, h + r, S + r - p, p - h);
        }
        out.push_back(c);
    }
    return out;
}

class CrushFrames : public FxScaledFrames {
  protected:
    std::vector<Canvas> reference(int id, int speed, int w, int h, uint32_t colour) {
        if (id <= 123) return crush_reference(id, speed, w, h, nb, ob);
        if (id <= 127) return flipcoin_reference(id, speed, w, h, colour, nb, ob);
        return turndown_reference(id, speed, w, h, nb, ob);
    }
};

TEST_F(CrushFrames, EveryMemberInBothModes) {
    for (const CrushArea a : crush_areas)
        for (int id = 120; id <= 131; ++id)
            for (int speed : crush_speeds) {
                pictures(a.w, a.h, 0, 0);
                expect_canvases(run_picture(id, speed, a.w, a.h, 0xA0B0C0),
                                reference(id, speed, a.w, a.h, 0xA0B0C0),
                                what("picture", id, speed, a.w, a.h));
                pictures(a.w, a.h, ox, oy);
                expect_canvases(run_emulated(id, speed, a.w, a.h, 0xA0B0C0),
                                reference(id, speed, a.w, a.h, 0xA0B0C0), what("layer", id, speed, a.w, a.h));
                if (HasFailure()) return;
            }
}

// A jump to frame n draws what n frames drew, and the frame count is the rule's.
TEST_F(CrushFrames, JumpEqualsReplayedFrames) {
    for (int id : {120, 123, 124, 127, 128, 129, 130, 131})
        for (int speed : {-1, 3}) {
            const fxf::Frames f = run_emulated(id, speed, 37, 23, 0x102030);
            for (int n : {1, f.count() / 2, f.count()}) {
                int count = 0;
                const std::vector<uint32_t> jumped = seek_emulated(id, speed, 37, 23, n, &count, 0x102030);
                const int64_t S = crush_moving(id, 37, 23), s = fxsr::step_of(speed, S, 60, 30, 120);
                EXPECT_EQ(count, fxsr::count_of(id >= 124 && id <= 127 ? 2 * S - s : S - s, s)) << id;
                ASSERT_EQ(jumped.size(), f.after[size_t(n - 1)].size());
                EXPECT_TRUE(jumped == f.after[size_t(n - 1)])
                    << "effect " << id << " speed " << speed << " frame " << n;
            }
        }
}

int crush_setup_steps(int id, int w, int h, int speed, int *step, int parameter = 0,
                      int *param_out = nullptr) {
    qmEffect e = {};
    e.width = w, e.height = h, e.type = id, e.speed = speed, e.parameter = parameter;
    EXPECT_EQ(fx_effect_row(id)->step(&e, nullptr), 0);
    qmos_free(e.priv);
    *step = e.speed;
    if (param_out) *param_out = e.parameter;
    return e.steps;
}

TEST_F(CrushFrames, StepCountsAndTableCases) {
    int s = 0, param = 0;
    // 1920 x 1080 at NORMALSPEED: crush 32 a step over the width, flip coin over twice the height
    EXPECT_EQ(crush_setup_steps(120, 1920, 1080, -1, &s), 60);
    EXPECT_EQ(s, 32);
    EXPECT_EQ(crush_setup_steps(124, 1920, 1080, -1, &s, -1, &param), 120);
    EXPECT_EQ(s, 18);
    EXPECT_EQ(param, 0); // the random parameter fills black
    EXPECT_EQ(crush_setup_steps(128, 640, 480, -2, &s), 30);
    EXPECT_EQ(s, 16);
    // a speed above the moving size: one step
    EXPECT_EQ(crush_setup_steps(121, 37, 23, 1000000, &s), 1);
    EXPECT_EQ(crush_setup_steps(131, 37, 23, 2147483647, &s), 1);

    // crush at P = S: the new image alone over the whole area; turn down ends in its first step
    pictures(37, 23, 0, 0);
    for (int id : {120, 122, 129}) {
        const fxf::Frames one = run_picture(id, 500, 37, 23);
        ASSERT_EQ(one.count(), 1) << id;
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x)
                ASSERT_EQ(one.at(1, x, y), fxf::new_px(x, y)) << id << " at " << x << ", " << y;
    }

    // flip coin at P = S shows the old picture one line high, the next frame the new image
    const fxf::Frames coin = run_picture(124, 23, 37, 23, 0x0000FF);
    ASSERT_EQ(coin.count(), 2);
    const fxsr::Pixels line = fxsr::scaled(ob, 0, 0, 37, 23, 37, 1);
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x) {
            ASSERT_EQ(coin.at(1, x, y), y == 11 ? line.at(x, 0) : 0x0000FFu) << x << ", " << y;
            ASSERT_EQ(coin.at(2, x, y), fxf::new_px(x, y));
        }
    const fxf::Frames black = run_picture(126, 5, 37, 23, -1);
    EXPECT_EQ(black.at(1, 0, 0), 0u);
    expect_canvases(black, flipcoin_reference(126, 5, 37, 23, 0, nb, ob), "flip coin black");

    // turn down on an odd height: P 5, 11 (held at the middle line), 16, 21, 23; the second half of
    // TURNDOWNTOP unfolds rows 11..22 (12 rows) from the middle line
    const fxf::Frames odd = run_picture(128, 5, 37, 23);
    ASSERT_EQ(odd.count(), 5);
    const fxsr::Pixels lower = fxsr::scaled(nb, 0, 11, 37, 12, 37, 5);
    for (int y = 11; y < 16; ++y)
        for (int x = 0; x < 37; ++x)
            ASSERT_EQ(odd.at(3, x, y), lower.at(x, y - 11)) << x << ", " << y;
    expect_canvases(odd, turndown_reference(128, 5, 37, 23, nb, ob), "odd height");
}

// The pen of a plane pixel.
int crush_pen(qmBitmap *plane, int x, int y) {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(plane, &base, &bpr, 0);
    const int v = t ? base[int64_t(y) * bpr + x] : -1;
    if (t) unlock_plane(t);
    return v;
}

// On palette pictures flip coin fills with the pen nearest to the parameter in the palette of the
// picture shown: the old one's while it shrinks, the new one's after; -1 is black.
TEST(CrushPalette, FlipCoinFillsWithTheNearestPen) {
    uint32_t old_palette[256], new_palette[256];
    for (int i = 0; i < 256; ++i)
        old_palette[i] = new_palette[i] = 0xFFFFFF;
    old_palette[5] = 0x00F000, old_palette[2] = 0x000000; // nearest to green and black in the old one
    new_palette[9] = 0x00FF00, new_palette[7] = 0x020202; // in the new one
    for (const auto &[parameter, old_pen, new_pen] : {std::tuple{0x00FF00, 5, 9}, std::tuple{-1, 2, 7}}) {
        qmLayerState state = {};
        qmLayer layer = {};
        state.width = 20, state.height = 10;
        state.transformed.chunky = alloc_chunky(20, 10, 1);
        layer.shown_state = &state;
        qmEffect e = {};
        e.layer = &layer, e.realtime = 1, e.norefresh = 1, e.width = 20, e.height = 10, e.type = 124,
        e.speed = 3;
        e.chunky = alloc_chunky(20, 10, 1), e.palette = new_palette, e.depth = 8, e.pen = -1;
        e.oldchunky = alloc_chunky(20, 10, 1), e.oldpalette = old_palette, e.olddepth = 8;
        e.parameter = parameter;
        e.step = fx_effect_row(124)->step;
        ASSERT_EQ(e.step(&e, nullptr), 0);
        e.phase = 1;
        int finished = 0;
        ASSERT_EQ(e.step(&e, &finished), 0); // P 3: the old picture 7 rows high at row 1
        EXPECT_EQ(crush_pen(state.transformed.chunky, 4, 0), old_pen) << parameter;
        EXPECT_EQ(crush_pen(state.transformed.chunky, 4, 9), old_pen) << parameter;
        ASSERT_EQ(fx_seek(5, &e, 0), 0); // P 15: the new image 5 rows high at row 2, filled around
        EXPECT_EQ(crush_pen(state.transformed.chunky, 4, 1), new_pen) << parameter;
        EXPECT_EQ(crush_pen(state.transformed.chunky, 4, 7), new_pen) << parameter;
        qmos_free(e.priv);
        free_chunky(e.chunky), free_chunky(e.oldchunky), free_chunky(state.transformed.chunky);
    }
}

// Every member finishes for any speed on any area from 1 x 1 with the new image whole.
TEST_F(CrushFrames, AnySpeedAnyArea) {
    for (const CrushArea a : {CrushArea{1, 1}, CrushArea{2, 1}, CrushArea{1, 3}, CrushArea{3, 2}})
        for (int speed : {0, -4, -2147483647 - 1, 2147483647})
            for (int id = 120; id <= 131; ++id) {
                const fxf::Frames f = run_picture(id, speed, a.w, a.h, -1);
                ASSERT_GE(f.count(), 1) << id;
                for (int y = 0; y < a.h; ++y)
                    for (int x = 0; x < a.w; ++x)
                        ASSERT_EQ(f.at(f.count(), x, y), fxf::new_px(x, y)) << id << " speed " << speed;
            }
}

} // namespace
