// Clock wipe, sun and star against a reference that builds each frame's polygon from the effects' rules
// (the hand's walk, the ellipse box, the star's eleven points), fills it with the shared polygon helpers
// and says where the new image shows; in display mode, in real-time layer mode shown and hidden, and
// jumped to a frame.
#include <climits>
#include <cmath>

#include "draw/clip_region.h"
#include "fx_frames.h"

namespace {

using ClockMask = std::vector<uint8_t>; // W x H, 1 where the new image shows

struct ClockRef {
    int w = 0, h = 0;
    bool masks = true;             // false: only the frames are counted
    std::vector<ClockMask> frames; // the coverage after each frame
    bool at(int frame, int x, int y) const { return frames[size_t(frame - 1)][size_t(y * w + x)] != 0; }
};

// The polygon filled into a W x H mask, read back as bytes, or-ed into cover.
void clockref_fill(ClockMask &cover, int w, int h, const std::vector<qmPoint> &pts) {
    if (cover.empty()) return;
    qmBitmap *m = alloc_mask(nullptr, w, h, 1, nullptr, 0);
    if (!pts.empty()) fill_polygon_mask(m, pts.data(), int(pts.size()), nullptr);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (layerfx::mask_bit(m, x, y)) cover[size_t(y * w + x)] = 1;
    free_mask(m);
}

std::vector<qmPoint> clockref_clip(std::vector<qmPoint> pts, int w, int h) {
    const int limits[4] = {0, 0, w - 1, h - 1};
    for (int side = 0; side < 4 && !pts.empty(); ++side) {
        const int n = int(pts.size());
        pts.resize(size_t(n) + 1);
        std::vector<qmPoint> out(size_t(n) * 2);
        out.resize(size_t(clip_polygon_edge(n, pts.data(), out.data(), limits[side], side)));
        pts = out;
    }
    return pts;
}

// Clock wipe: the hand walks the border by s from (W/2 + s, 0); each frame fills the wedge from the
// centre over the previous hand, the corners passed and the hand.
ClockRef clockref_wipe(int w, int h, int speed, bool masks = true) {
    const int s = speed == -1 ? 10 : speed == -2 ? 15 : speed == -3 ? 5 : std::clamp(speed, 1, 30);
    ClockRef r;
    r.w = w, r.h = h, r.masks = masks;
    int x = w / 2 + s, y = 0, seg = 0, px = w / 2, py = 0;
    std::vector<qmPoint> corners;
    auto settle = [&] {
        for (bool moved = true; moved;) {
            moved = true;
            if (seg == 0 && x >= w)
                y = x - w + 1, x = w - 1, seg = 1, corners.push_back({w - 1, 0});
            else if (seg == 1 && y >= h)
                x = w + h - y - 2, y = h - 1, seg = 2, corners.push_back({w - 1, h - 1});
            else if (seg == 2 && x < 0)
                y = h + x - 1, x = 0, seg = 3, corners.push_back({0, h - 1});
            else if (seg == 3 && y < 0)
                x = -y, y = 0, seg = 4, corners.push_back({0, 0});
            else if (seg == 4 && x > w / 2 + 1)
                x = w / 2 + 1, seg = 5;
            else
                moved = false;
        }
    };
    settle();
    ClockMask cover(masks ? size_t(w * h) : 0, 0);
    for (int guard = 0; guard < 100000; ++guard) {
        std::vector<qmPoint> wedge = {{w / 2, h / 2}, {px, py}};
        wedge.insert(wedge.end(), corners.begin(), corners.end());
        wedge.push_back({x, y});
        wedge.push_back({w / 2, h / 2});
        clockref_fill(cover, w, h, wedge);
        r.frames.push_back(cover);
        if (seg == 5) break;
        px = x, py = y;
        corners.clear();
        if (seg == 0 || seg == 4) x += s;
        if (seg == 1) y += s;
        if (seg == 2) x -= s;
        if (seg == 3) y -= s;
        settle();
    }
    return r;
}

int clockref_shape_speed(int speed, int w, int h) {
    return std::clamp(fx_step_size(speed, std::max(w, h), 12, 6, 24), 1, 100);
}

// Sun: the ellipse in a box f wide (or high) and r f + 1 the other way, both odd, centred and clipped;
// the frames add up; the last is the one whose clipped ellipse is only the area's corners.
ClockRef clockref_sun(int w, int h, int speed, bool masks = true) {
    const int s = clockref_shape_speed(speed, w, h);
    ClockRef r;
    r.w = w, r.h = h, r.masks = masks;
    ClockMask cover(masks ? size_t(w * h) : 0, 0);
    for (int64_t f = s + 10;; f += s) {
        const double ratio = double(std::min(w, h)) / std::max(w, h);
        int64_t other = std::max<int64_t>(int64_t(std::floor(ratio * double(f) + 1)), 3);
        int64_t bw = w >= h ? f : other, bh = w >= h ? other : f;
        bw += bw % 2 == 0, bh += bh % 2 == 0;
        std::vector<qmPoint> pts(ELLIPSE_ARC_MAX_POINTS);
        pts.resize(size_t(ellipse_arc_points(pts.data(), int(pts.size()), int(bw / 2), int(bh / 2), 0, 360)));
        for (qmPoint &p : pts)
            p.x += int((w - bw) / 2), p.y += int((h - bh) / 2);
        pts = clockref_clip(pts, w, h);
        clockref_fill(cover, w, h, pts);
        r.frames.push_back(cover);
        bool corners_only = true;
        for (const qmPoint &p : pts)
            corners_only = corners_only && (p.x == 0 || p.x == w - 1) && (p.y == 0 || p.y == h - 1);
        if (corners_only || r.frames.size() > 100000) break;
    }
    return r;
}

// Star: the eleven points in the g x h box; each frame shows its own star; the frame whose box width
// reaches 4W shows everything.
ClockRef clockref_star(int w, int h, int speed, bool masks = true) {
    const int s = clockref_shape_speed(speed, w, h);
    ClockRef r;
    r.w = w, r.h = h, r.masks = masks;
    for (int64_t f = s + 10;; f += s) {
        int64_t g, hh;
        if (w >= h)
            g = f,
            hh = std::max<int64_t>(int64_t(std::floor(double(f) * std::min(w, h) / std::max(w, h) + 1)), 1);
        else
            g = std::max<int64_t>(int64_t(std::floor(double(f) * w / h + 1)), 1), hh = f;
        if (g >= 4 * int64_t(w)) {
            r.frames.push_back(ClockMask(masks ? size_t(w * h) : 0, 1));
            break;
        }
        const int64_t l = (w - g) / 2, m = (h - hh) / 2;
        auto t = [](double v) { return int64_t(v); };
        std::vector<qmPoint> pts = {
            {int(l), int(m + t(0.375 * hh))},
            {int(l + t(0.4 * g)), int(m + t(0.375 * hh))},
            {int(l + g / 2), int(m)},
            {int(l + g - t(0.4 * g)), int(m + t(0.375 * hh))},
            {int(l + g - 1), int(m + t(0.375 * hh))},
            {int(l + g - t(0.3 * g)), int(m + t(0.6 * hh))},
            {int(l + g - g / 5), int(m + hh - 1)},
            {int(l + g / 2), int(m + hh - hh / 4)},
            {int(l + g / 5), int(m + hh - 1)},
            {int(l + t(0.3 * g)), int(m + t(0.6 * hh))},
            {int(l), int(m + t(0.375 * hh))},
        };
        ClockMask cover(masks ? size_t(w * h) : 0, 0);
        clockref_fill(cover, w, h, clockref_clip(pts, w, h));
        r.frames.push_back(cover);
    }
    return r;
}

ClockRef clockref_for(int id, int w, int h, int speed, bool masks = true) {
    if (id == 97) return clockref_wipe(w, h, speed, masks);
    if (id == 114) return clockref_sun(w, h, speed, masks);
    return clockref_star(w, h, speed, masks);
}

const char *clockref_name(int id) {
    return id == 97 ? "clock wipe" : id == 114 ? "sun" : "star";
}

class FxClockFrames : public FxFrames {};

TEST_F(FxClockFrames, EveryModeAndSpeedFollowsThePolygons) {
    const int speeds[] = {-1, -2, -3, 1, 150};
    const int sizes[][2] = {{37, 23}, {23, 37}};
    for (int id : {97, 114, 98})
        for (int speed : speeds)
            for (const auto &sz : sizes) {
                const int w = sz[0], h = sz[1];
                const ClockRef ref = clockref_for(id, w, h, speed);
                const std::string what = std::string(clockref_name(id)) + " speed " + std::to_string(speed) +
                                         " " + std::to_string(w) + "x" + std::to_string(h);
                auto covered = [&](int frame, int x, int y) { return ref.at(frame, x, y); };
                const fxf::Frames shown = run_display(id, speed, w, h);
                EXPECT_EQ(shown.count(), int(ref.frames.size())) << what;
                if (shown.count() == int(ref.frames.size()))
                    expect_coverage(shown, covered, false, what + " display");
                for (bool hide : {false, true}) {
                    const fxf::Frames f = run_layer(id, speed, w, h, hide);
                    EXPECT_EQ(f.count(), int(ref.frames.size())) << what << " hide " << hide;
                    if (f.count() == int(ref.frames.size()))
                        expect_coverage(f, covered, hide, what + (hide ? " layer hidden" : " layer shown"));
                }
            }
}

// A jump to frame n draws what n frames draw.
TEST_F(FxClockFrames, JumpEqualsTheFramesReplayed) {
    for (int id : {97, 114, 98})
        for (int speed : {-1, 3}) {
            const int w = 31, h = 19;
            const ClockRef ref = clockref_for(id, w, h, speed);
            const int total = int(ref.frames.size());
            for (int n : {1, total / 2, total}) {
                int count = 0;
                const std::vector<uint32_t> area = seek_layer(id, speed, w, h, n, &count);
                EXPECT_EQ(count, total) << clockref_name(id);
                ASSERT_EQ(area.size(), size_t(w * h));
                int wrong = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const uint32_t want =
                            ref.at(n, x, y) ? fxf::new_px(x, y) : fxf::old_px(ox + x, oy + y);
                        if (area[size_t(y * w + x)] != want && wrong++ < 3)
                            ADD_FAILURE() << clockref_name(id) << " speed " << speed << " jump to " << n
                                          << " at " << x << "," << y;
                    }
            }
        }
}

// Clock wipe on 100 x 100 at NORMALSPEED: the first wedge runs from (50, 0) to (60, 0), the last frame
// has the hand at (51, 0) and shows the new image whole; sun's last frame is whole too.
TEST_F(FxClockFrames, WholeAreaWedgeAndLastFrames) {
    ox = oy = 0;
    const fxf::Frames clock = run_display(97, -1, 100, 100);
    ClockMask first(100 * 100, 0);
    clockref_fill(first, 100, 100, {{50, 50}, {50, 0}, {60, 0}, {50, 50}});
    std::vector<qmPoint> last_wedge = {{50, 50}, {44, 0}, {51, 0}, {50, 50}};
    ClockMask last(100 * 100, 0);
    clockref_fill(last, 100, 100, last_wedge);
    const ClockRef ref = clockref_wipe(100, 100, -1);
    ASSERT_EQ(clock.count(), int(ref.frames.size()));
    EXPECT_EQ(ref.frames[0], first);
    int whole_wrong = 0, first_wrong = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) {
            if (clock.at(clock.count(), x, y) != fxf::new_px(x, y)) ++whole_wrong;
            const uint32_t want = first[size_t(y * 100 + x)] ? fxf::new_px(x, y) : fxf::old_px(x, y);
            if (clock.at(1, x, y) != want) ++first_wrong;
        }
    EXPECT_EQ(whole_wrong, 0);
    EXPECT_EQ(first_wrong, 0);
    // the last wedge ends at (51, 0): pixels next to twelve o'clock on its left show in the last frame only
    int only_last = 0;
    for (size_t i = 0; i < last.size(); ++i)
        if (last[i] && !ref.frames[ref.frames.size() - 2][i]) ++only_last;
    EXPECT_GT(only_last, 0);

    const fxf::Frames sun = run_display(114, -1, 60, 40);
    int sun_wrong = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 60; ++x)
            sun_wrong += sun.at(sun.count(), x, y) != fxf::new_px(x, y);
    EXPECT_EQ(sun_wrong, 0);
}

// A set-up of a hand-made effect: its frame count, and every frame run to the end on areas from 1 x 1.
struct ClockHandRun {
    qmEffect fx = {};
    ClockHandRun(int id, int w, int h, int speed) {
        fx.type = id, fx.width = w, fx.height = h, fx.speed = speed;
        fx.realtime = 1, fx.norefresh = 1; // no layer: nothing is drawn, only the polygons are made
        fx.dispwidth = fx.dispheight = 100;
    }
    int setup() {
        const qmEffectRow *row = fx_effect_row(fx.type);
        fx.step = row->step, fx.release = row->release;
        fx.phase = 0;
        const int err = fx.step(&fx, nullptr);
        fx.phase = 1;
        return err;
    }
    int run_to_end(int limit) {
        int finished = 0, n = 0;
        while (!finished && n < limit) {
            EXPECT_EQ(fx.step(&fx, &finished), 0);
            ++n;
        }
        return n;
    }
    ~ClockHandRun() {
        if (fx.priv) fx.release(&fx, 1);
        qmos_free(fx.priv);
    }
};

TEST(FxClockCounts, StepCountsFollowTheRules) {
    struct Case {
        int id, w, h, speed;
    } cases[] = {{97, 640, 480, -1}, {97, 640, 480, 7},  {114, 640, 480, -2}, {114, 300, 700, -3},
                 {98, 640, 480, -1}, {98, 480, 640, -1}, {98, 700, 300, 1},   {98, 33, 200, 5}};
    for (const Case &c : cases) {
        ClockHandRun run(c.id, c.w, c.h, c.speed);
        ASSERT_EQ(run.setup(), 0);
        const int want = int(clockref_for(c.id, c.w, c.h, c.speed, false).frames.size());
        EXPECT_EQ(run.fx.steps, want) << c.id << " " << c.w << "x" << c.h;
        EXPECT_EQ(run.run_to_end(100000), want) << c.id;
    }
    // the star's wide count in closed form; a tall area ends by its scaled width
    ClockHandRun wide(98, 640, 480, -1);
    ASSERT_EQ(wide.setup(), 0);
    EXPECT_EQ(wide.fx.steps, fx_step_count(4 * 640 - 53 - 10, 53, 0));
    ClockHandRun tall(98, 30, 90, 10);
    ASSERT_EQ(tall.setup(), 0);
    int sizes = 1;
    for (int64_t f = 20; std::floor(double(f) * 30 / 90 + 1) < 120; f += 10)
        ++sizes;
    EXPECT_EQ(tall.fx.steps, sizes);
}

TEST(FxClockCounts, EverySmallAreaAndSpeedFinishes) {
    for (int id : {97, 114, 98})
        for (int w = 1; w <= 20; ++w)
            for (int h = 1; h <= 20; ++h)
                for (int speed : {-3, -2, -1, 0, 1, 7, INT_MAX, INT_MIN}) {
                    ClockHandRun run(id, w, h, speed);
                    ASSERT_EQ(run.setup(), 0);
                    ASSERT_GE(run.fx.steps, 1);
                    ASSERT_LT(run.fx.steps, 2000) << id << " " << w << "x" << h << " speed " << speed;
                    EXPECT_EQ(run.run_to_end(run.fx.steps + 1), run.fx.steps) << id << " " << w << "x" << h;
                }
}

// Palette pixels with a transparent pen: inside the polygon the pen's pixels keep the old picture.
TEST_F(FxClockFrames, TransparentPenStaysTransparent) {
    constexpr int w = 21, h = 13, pen = 3;
    reset_picture();
    qmBitmap *chunky = alloc_chunky(w, h, 1);
    uint8_t *base = nullptr;
    int bpr = 0;
    void *tok = lock_plane(chunky, &base, &bpr, 1);
    ASSERT_TRUE(tok);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            base[y * bpr + x] = uint8_t((x + y) % 4 == 0 ? pen : 1 + (x % 2) * 4);
    unlock_plane(tok);
    static uint32_t palette[256];
    for (int i = 0; i < 256; ++i)
        palette[i] = 0x010203u * uint32_t(i) + 0x400000u;
    qmBitmap *old = alloc_bitmap(w, h, 0, nullptr);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            layerfx::set_px(old, x, y, fxf::old_px(ox + x, oy + y));
    for (int id : {97, 114, 98}) {
        reset_picture();
        qmEffect fx = {};
        fx.state = e.state(), fx.type = id, fx.x = ox, fx.y = oy, fx.width = w, fx.height = h, fx.speed = -1;
        fx.dispwidth = fx.dispheight = 100, fx.drawflags = 4, fx.depth = 8;
        fx.chunky = chunky, fx.palette = palette, fx.pen = pen, fx.oldbitmap = old;
        const qmEffectRow *row = fx_effect_row(id);
        fx.step = row->step, fx.release = row->release;
        ASSERT_EQ(fx.step(&fx, nullptr), 0);
        fx.phase = 1;
        int finished = 0;
        for (int n = 0; !finished && n < 1000; ++n)
            ASSERT_EQ(fx.step(&fx, &finished), 0);
        EXPECT_TRUE(finished);
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool transparent = (x + y) % 4 == 0;
                const uint32_t want =
                    transparent ? fxf::old_px(ox + x, oy + y) : palette[1 + (x % 2) * 4] & 0xFFFFFF;
                wrong += (shown(ox + x, oy + y) & 0xFFFFFF) != want;
            }
        EXPECT_EQ(wrong, 0) << clockref_name(id);
        fx.release(&fx, 1);
        qmos_free(fx.priv);
    }
    free_bitmap(old);
    free_chunky(chunky);
}

} // namespace
