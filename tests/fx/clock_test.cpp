// Clock wipe, sun and star against a reference that builds each frame's polygon from the effects' rules
// (the hand's walk, the ellipse box, the star's eleven points), fills it with the shared polygon helpers
// and says where the new image shows; in display mode, in real-time layer mode shown and hidden, and
// jumped to a frame.
#include <climits>
#include <cmath>

#include "clock_reference.h"
#include "fx_frames.h"

namespace {

using namespace clockref;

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
