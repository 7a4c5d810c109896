// Growing and shrinking rectangles: every anchor of RECT (38 to 46) and RECTBACK (88 to 96) checked
// frame by frame against rectangles worked out here from the effects' rules, on the display and in a
// layer shown and hidden, at the named and plain speeds; step counts; the cases of the rules.
#include <algorithm>
#include <vector>

#include "motion_reference.h"

namespace {

// ---- the reference: rectangles from the rules, never from the step functions ----

struct RRect {
    int64_t x, y, w, h;
    bool has(int64_t px, int64_t py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

int64_t rref_step(int speed, int64_t size) {
    int64_t s = speed == -1 ? size / 70 : speed == -2 ? size / 30 : speed == -3 ? size / 200 : speed;
    if (s < 1) s = 1;
    if (s > size / 4) s = 1;
    return s;
}

// Horizontal and vertical place of the RECT anchors, 0 start, 1 centre, 2 end (index id - 38).
constexpr int rref_h[9] = {1, 1, 2, 2, 2, 1, 0, 0, 0};
constexpr int rref_v[9] = {1, 0, 0, 1, 2, 2, 2, 1, 0};
// The RECTBACK rectangle sits at the opposite anchor of the RECT effect with the same number.
constexpr int rref_opposite[9] = {0, 5, 6, 7, 8, 1, 2, 3, 4};

struct RectRef {
    int64_t W, H, M, m, d;
    RectRef(int w, int h, int speed) : W(w), H(h), M(std::max(w, h)), m(std::min(w, h)) {
        d = rref_step(speed, M);
    }
    int frames() const { return M - d <= 0 ? 1 : int((M - d + d - 1) / d + 1); }
    int64_t shortside(int64_t L) const { return L * m / M + 1; }
    RRect at(int anchor, int64_t L, int64_t s, bool widen) const {
        RRect r = {0, 0, W >= H ? L : s, W >= H ? s : L};
        auto pos = [&](int a, int64_t area, int64_t *size) -> int64_t {
            if (a == 0) return 0;
            if (a == 2) return area - *size;
            if (widen && (area - *size) % 2) ++*size;
            return (area - *size) / 2;
        };
        r.x = pos(rref_h[anchor], W, &r.w);
        r.y = pos(rref_v[anchor], H, &r.h);
        return r;
    }
    // RECT: after frame n the rectangle of long side n d (the whole area at the end).
    std::vector<bool> grow(int anchor, int n) const {
        std::vector<bool> g(size_t(W * H));
        const int64_t L = n * d;
        const RRect r = L >= M ? RRect{0, 0, W, H} : at(anchor, L, std::max<int64_t>(1, shortside(L)), true);
        for (int64_t y = 0; y < H; ++y)
            for (int64_t x = 0; x < W; ++x)
                g[size_t(y * W + x)] = r.has(x, y);
        return g;
    }
    // RECTBACK: the bands drawn up to frame n, each reaching one pixel into the rectangle left.
    std::vector<bool> shrink(int anchor, int n) const {
        std::vector<bool> g(size_t(W * H));
        auto mark = [&](int64_t x, int64_t y, int64_t w, int64_t h) {
            for (int64_t j = std::max<int64_t>(y, 0); j < std::min(y + h, H); ++j)
                for (int64_t i = std::max<int64_t>(x, 0); i < std::min(x + w, W); ++i)
                    g[size_t(j * W + i)] = true;
        };
        RRect prev = {0, 0, W >= H ? M : m + 1, W >= H ? m + 1 : M};
        for (int f = 1; f <= n; ++f) {
            const int64_t L = M - f * d;
            if (L < 1) {
                mark(prev.x, prev.y, prev.w, prev.h);
                break;
            }
            const RRect c = at(rref_opposite[anchor], L, std::max<int64_t>(1, shortside(L)), false);
            if (c.y > prev.y) mark(prev.x, prev.y, prev.w, c.y - prev.y + 1);
            if (c.y + c.h < prev.y + prev.h)
                mark(prev.x, c.y + c.h - 1, prev.w, prev.y + prev.h - c.y - c.h + 1);
            if (c.x > prev.x) mark(prev.x, c.y, c.x - prev.x + 1, c.h);
            if (c.x + c.w < prev.x + prev.w) mark(c.x + c.w - 1, c.y, prev.x + prev.w - c.x - c.w + 1, c.h);
            prev = c;
        }
        return g;
    }
    std::vector<bool> covered(int id, int n) const { return id < 88 ? grow(id - 38, n) : shrink(id - 88, n); }
};

int rref_swapped(int id) {
    return id < 88 ? id + 50 : id - 50;
}

class FxRects : public FxMotionFrames {
  protected:
    // Every chosen frame of a run of `ran` (the id that ran) is its reference; the count matches.
    void check(const fxf::Frames &f, int ran, int speed, bool hide, const std::string &what) {
        const RectRef ref(f.width, f.height, speed);
        EXPECT_EQ(f.count(), ref.frames()) << what;
        std::vector<std::vector<bool>> cache(size_t(f.count() + 1));
        expect_coverage(
            f,
            [&](int frame, int x, int y) {
                std::vector<bool> &g = cache[size_t(frame)];
                if (g.empty()) g = ref.covered(ran, frame);
                return bool(g[size_t(y * f.width + x)]);
            },
            hide, what);
    }
};

TEST_F(FxRects, EveryAnchorOnTheDisplayAndInALayer) {
    std::vector<int> ids;
    for (int id = 38; id <= 46; ++id)
        ids.push_back(id), ids.push_back(id + 50);
    for (int id : ids)
        for (int speed : {-1, -2, -3, 1, 4, 1000}) {
            const std::string what = "effect " + std::to_string(id) + " speed " + std::to_string(speed);
            check(run_display(id, speed, 37, 23), id, speed, false, what + " display");
            check(run_layer(id, speed, 23, 37, false), id, speed, false, what + " layer shown");
            // a hide runs the other family with the same anchor, erasing in its pattern
            check(run_layer(id, speed, 37, 23, true), rref_swapped(id), speed, true, what + " layer hidden");
        }
}

TEST_F(FxRects, OneByOneAndThinAreasFinish) {
    for (int id : {38, 42, 88, 92})
        for (auto [w, h] : {std::pair{1, 1}, {1, 9}, {9, 1}, {2, 3}}) {
            const std::string what =
                "effect " + std::to_string(id) + " " + std::to_string(w) + "x" + std::to_string(h);
            check(run_display(id, -1, w, h), id, -1, false, what);
            check(run_layer(id, 0, w, h, true), rref_swapped(id), 0, true, what + " hidden");
        }
}

TEST_F(FxRects, DisplayNeedingExplicitRefresh) {
    d->backend_word_a = 1; // frames reach the screen through the flush alone
    for (int id : {38, 43, 88, 95}) {
        check(run_display(id, 3, 37, 23), id, 3, false, "effect " + std::to_string(id) + " display");
        check(run_layer(id, 3, 37, 23, true), rref_swapped(id), 3, true,
              "effect " + std::to_string(id) + " hidden");
    }
    d->backend_word_a = 0;
}

TEST_F(FxRects, StepCountsAndStepSizes) {
    // RECTCENTER on 200 x 100 at NORMALSPEED: d 2, 100 frames
    EXPECT_EQ(mref::setup_only(38, 200, 100, -1).steps, 100);
    EXPECT_EQ(mref::setup_only(38, 200, 100, -1).speed, 2);
    EXPECT_EQ(mref::setup_only(88, 200, 100, -1).steps, 100);
    // a step above M / 4 runs one pixel a frame
    EXPECT_EQ(mref::setup_only(38, 37, 23, 10).speed, 1);
    EXPECT_EQ(mref::setup_only(38, 37, 23, 9).speed, 9);
    EXPECT_EQ(mref::setup_only(96, 640, 480, -2).speed, 21);
    EXPECT_EQ(mref::setup_only(96, 640, 480, -2).steps, 31);
    // the largest area: sides far beyond what a 32-bit product of the old formula would carry
    EXPECT_EQ(mref::setup_only(40, 32767, 8192, 8191).steps, 5);
    EXPECT_EQ(mref::setup_only(40, 8192, 32767, -3).steps, 202);
}

TEST_F(FxRects, CentreStartsWithTwoByTwo) {
    // 20 x 10 at speed 2: long side 2, short side 2 * 10 / 20 + 1 = 2, centred at 9, 4
    const fxf::Frames f = run_display(38, 2, 20, 10);
    ASSERT_EQ(f.count(), 10);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            const bool in = x >= 9 && x <= 10 && y >= 4 && y <= 5;
            EXPECT_EQ(f.at(1, x, y), in ? fxf::new_px(x, y) : fxf::old_px(ox + x, oy + y)) << x << "," << y;
            EXPECT_EQ(f.at(10, x, y), fxf::new_px(x, y));
        }
}

TEST_F(FxRects, BackSouthEastShrinksToTheTopLeft) {
    const fxf::Frames f = run_display(92, 3, 37, 23);
    const int n = f.count();
    ASSERT_GT(n, 2);
    // two frames before the end a 4 x 3 rectangle is left at the top-left corner; the bands below and
    // to its right reach one pixel into it
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(f.at(n - 2, x, y), x < 3 && y < 2 ? fxf::old_px(ox + x, oy + y) : fxf::new_px(x, y))
                << x << "," << y;
    EXPECT_EQ(f.at(n - 2, 36, 22), fxf::new_px(36, 22));
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x)
            ASSERT_EQ(f.at(n, x, y), fxf::new_px(x, y)) << x << "," << y;
}

TEST_F(FxRects, HidingNorthVanishesTowardsTheBottom) {
    const fxf::Frames f = run_layer(39, 2, 37, 23, true);
    const int mid = f.count() / 2;
    // the top row and the sides are gone, the middle above the bottom edge is still there (the bottom
    // row itself goes with the first frame: the first previous rectangle is one row taller than the
    // area, and its band reaches one row in)
    EXPECT_EQ(f.at(mid, 18, 0), fxf::old_px(ox + 18, oy));
    EXPECT_EQ(f.at(mid, 0, 21), fxf::old_px(ox, oy + 21));
    EXPECT_EQ(f.at(mid, 18, 21), fxf::new_px(18, 21));
    EXPECT_EQ(f.at(1, 18, 22), fxf::old_px(ox + 18, oy + 22));
    EXPECT_EQ(f.at(f.count(), 18, 22), fxf::old_px(ox + 18, oy + 22));
}

} // namespace
