// Scroll, roll and wallpaper against references from the effects' rules: the scrolled image's place
// after each frame, and for the rolls which line of the new image (flat, or mapped onto the curl) each
// line of the area shows; in display mode, real-time layer mode shown and hidden, and jumps.
#include <climits>
#include <cmath>

#include "fx_frames.h"
#include "os/qmos.h"
#include "roll_reference.h"

namespace {

// --- roll and wallpaper ---

using namespace rollref;

class FxRollFrames : public FxFrames {};

TEST_F(FxRollFrames, EveryModeAndSpeedUnrollsLineByLine) {
    const int speeds[] = {-1, -2, -3, 1, 12, 100, 500};
    const int sizes[][2] = {{37, 23}, {23, 37}};
    for (int id : {84, 85, 86, 87})
        for (int speed : speeds)
            for (const auto &sz : sizes) {
                const RollRef ref(id, sz[0], sz[1], speed);
                const std::string what = "roll " + std::to_string(id) + " speed " + std::to_string(speed) +
                                         " " + std::to_string(sz[0]) + "x" + std::to_string(sz[1]);
                const fxf::Frames shown = run_display(id, speed, sz[0], sz[1]);
                EXPECT_EQ(shown.count(), ref.frames()) << what;
                expect_frames(shown, ref.rule(ox, oy, false), what + " display");
                for (bool hide : {false, true}) {
                    const fxf::Frames f = run_layer(id, speed, sz[0], sz[1], hide);
                    EXPECT_EQ(f.count(), ref.frames()) << what << " hide " << hide;
                    expect_frames(f, ref.rule(ox, oy, hide),
                                  what + (hide ? " layer hidden" : " layer shown"));
                }
            }
}

TEST_F(FxRollFrames, JumpEqualsTheFramesReplayed) {
    for (int id : {84, 87}) {
        const int w = 29, h = 41;
        const RollRef ref(id, w, h, -1);
        for (int n : {1, ref.frames() / 2, ref.frames()}) {
            int count = 0;
            const std::vector<uint32_t> area = seek_layer(id, -1, w, h, n, &count);
            EXPECT_EQ(count, ref.frames());
            ASSERT_EQ(area.size(), size_t(w * h));
            const auto rule = ref.rule(ox, oy, false);
            int wrong = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    wrong += area[size_t(y * w + x)] != rule(n, x, y);
            EXPECT_EQ(wrong, 0) << id << " jump to " << n;
        }
    }
}

// An area larger than the display and partly off it, on each side: the curl is mapped only where the
// display shows it, and every frame there is still as the rules give (pixels off the display read 0).
TEST_F(FxRollFrames, AreaPartlyOffTheDisplayUnrollsAsOnIt) {
    struct Place {
        int x, y, w, h;
    } places[] = {{-40, 10, 128, 30}, {-10, -60, 30, 200}, {60, 70, 100, 90}};
    for (const Place &at : places)
        for (int id : {84, 85, 86, 87})
            for (int speed : {-3, -2}) {
                ox = at.x, oy = at.y;
                const RollRef ref(id, at.w, at.h, speed);
                const std::string what = "roll " + std::to_string(id) + " speed " + std::to_string(speed) +
                                         " at " + std::to_string(at.x) + "," + std::to_string(at.y);
                const fxf::Frames shown = run_display(id, speed, at.w, at.h);
                EXPECT_EQ(shown.count(), ref.frames()) << what;
                const auto rule = ref.rule(ox, oy, false);
                expect_frames(
                    shown,
                    [&](int frame, int x, int y) {
                        const int dx = at.x + x, dy = at.y + y;
                        return dx >= 0 && dx < 100 && dy >= 0 && dy < 100 ? rule(frame, x, y) : 0u;
                    },
                    what);
                if (HasFailure()) return;
            }
}

// The curl's length: ROLLTOP on a 100-row area curls 20 rows (100 / 12 is below the least), WALLPAPERTOP
// 50; the frames show it (rows above the curl flat, the curl's rows mapped).
TEST_F(FxRollFrames, CurlLengthsAndSpeeds) {
    ox = oy = 0;
    for (int id : {84, 86}) {
        const RollRef ref(id, 30, 100, -1);
        EXPECT_EQ(ref.length, id == 84 ? 20 : 50);
        const fxf::Frames f = run_display(id, -1, 30, 100);
        EXPECT_EQ(f.count(), 50);
        expect_frames(f, ref.rule(0, 0, false), "curl length " + std::to_string(id));
    }
    // on 120 rows (20 of them below the display) ROLLTOP curls 20 rows and WALLPAPERTOP 60: frame 30
    // (the curl's last row at 60) on the rows the display shows
    qmBitmap *image = alloc_bitmap(10, 120, 0, nullptr);
    qmBitmap *old = alloc_bitmap(10, 120, 0, nullptr);
    fill_new(image, 10, 120);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 10; ++x)
            layerfx::set_px(old, x, y, fxf::old_px(x, y));
    for (int id : {84, 86}) {
        const RollRef ref(id, 10, 120, -1);
        EXPECT_EQ(ref.length, id == 84 ? 20 : 60);
        reset_picture();
        qmEffect fx = {};
        fx.state = e.state(), fx.type = id, fx.width = 10, fx.height = 120, fx.speed = -1, fx.pen = -1;
        fx.dispwidth = fx.dispheight = 100, fx.drawflags = 4, fx.depth = 24, fx.bitmap = image,
        fx.oldbitmap = old;
        const qmEffectRow *row = fx_effect_row(id);
        fx.step = row->step, fx.release = row->release;
        ASSERT_EQ(fx.step(&fx, nullptr), 0);
        fx.phase = 1;
        int finished = 0;
        for (int k = 0; k < 30; ++k)
            ASSERT_EQ(fx.step(&fx, &finished), 0);
        const auto rule = ref.rule(0, 0, false);
        int wrong = 0;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 10; ++x)
                wrong += (shown(x, y) & 0xFFFFFF) != rule(30, x, y);
        EXPECT_EQ(wrong, 0) << id;
        fx.release(&fx, 1);
        qmos_free(fx.priv);
    }
    free_bitmap(old);
    free_bitmap(image);
    // speed 12 rolls 2 lines a frame, 100 rolls 8: the set-up keeps the step as the speed
    struct Case {
        int speed, step;
    } cases[] = {{12, 2}, {100, 8}, {-1, 2}, {-2, 5}, {-3, 1}, {4, 1}, {0, 1}, {INT_MIN, 1}, {INT_MAX, 8}};
    for (const Case &c : cases) {
        qmEffect fx = {};
        fx.state = e.state(), fx.type = 84, fx.width = 17, fx.height = 120, fx.speed = c.speed,
        fx.realtime = 1;
        const qmEffectRow *row = fx_effect_row(84);
        ASSERT_EQ(row->step(&fx, nullptr), 0);
        EXPECT_EQ(fx.speed, c.step) << c.speed;
        EXPECT_EQ(fx.steps, (120 + c.step - 1) / c.step) << c.speed;
        row->release(&fx, 1);
        qmos_free(fx.priv);
    }
}

// Areas from 1 x 1 and any speed end, the last frame showing the whole new image.
TEST_F(FxRollFrames, TinyAreasEndOnTheNewImage) {
    for (int id : {84, 85, 86, 87})
        for (int w : {1, 2, 5})
            for (int h : {1, 3})
                for (int speed : {-1, 1, INT_MAX}) {
                    const fxf::Frames f = run_display(id, speed, w, h);
                    ASSERT_GE(f.count(), 1);
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x)
                            EXPECT_EQ(f.at(f.count(), x, y), fxf::new_px(x, y)) << id << " " << w << "x" << h;
                    const fxf::Frames hidden = run_layer(id, speed, w, h, true);
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x)
                            EXPECT_EQ(hidden.at(hidden.count(), x, y), fxf::old_px(ox + x, oy + y)) << id;
                }
}

// --- scroll ---

// Where a plain scroll puts the image after frame k: from outside the display (100 x 100) to (ox, oy),
// speed pixels a frame along the way, landing on the end.
struct ScrollRef {
    int id, w, h, ox, oy, s;
    bool hide;
    int64_t sx, sy, ex, ey;
    ScrollRef(int id_, int w_, int h_, int ox_, int oy_, int speed, bool hide_)
        : id(id_), w(w_), h(h_), ox(ox_), oy(oy_), hide(hide_) {
        s = speed == -1 ? 10 : speed == -2 ? 15 : speed == -3 ? 5 : speed < 1 ? 10 : speed;
        int64_t outx = ox, outy = oy;
        if (id == 47) outx = -w;
        if (id == 48) outx = 100;
        if (id == 49) outy = -h;
        if (id == 50) outy = 100;
        sx = outx, sy = outy, ex = ox, ey = oy;
        if (hide) std::swap(sx, ex), std::swap(sy, ey);
    }
    int frames() const {
        const int64_t d = std::max(std::llabs(ex - sx), std::llabs(ey - sy));
        return int(std::max<int64_t>((d + s - 1) / s, 1));
    }
    std::pair<int64_t, int64_t> at(int k) const {
        auto walk = [&](int64_t a, int64_t b) {
            if (a == b) return a;
            const int64_t v = a < b ? std::min(a + int64_t(k) * s, b) : std::max(a - int64_t(k) * s, b);
            return v;
        };
        return {walk(sx, ex), walk(sy, ey)};
    }
    std::function<uint32_t(int, int, int)> rule() const {
        return [this](int frame, int x, int y) {
            const auto [px, py] = at(frame);
            const int64_t ix = ox + x - px, iy = oy + y - py;
            if (ix >= 0 && iy >= 0 && ix < w && iy < h) return fxf::new_px(int(ix), int(iy));
            return fxf::old_px(ox + x, oy + y);
        };
    }
};

class FxScrollFrames : public FxFrames {};

TEST_F(FxScrollFrames, StraightScrollsMoveByTheSpeed) {
    for (int id : {47, 48, 49, 50})
        for (int speed : {-1, -2, -3, 1, 150})
            for (const auto &sz : {std::pair{37, 23}, std::pair{23, 37}}) {
                const std::string what = "scroll " + std::to_string(id) + " speed " + std::to_string(speed);
                const ScrollRef ref(id, sz.first, sz.second, ox, oy, speed, false);
                const fxf::Frames shown = run_display(id, speed, sz.first, sz.second);
                EXPECT_EQ(shown.count(), ref.frames()) << what;
                expect_frames(shown, ref.rule(), what + " display");
                for (bool hide : {false, true}) {
                    const ScrollRef lref(id, sz.first, sz.second, ox, oy, speed, hide);
                    const fxf::Frames f = run_layer(id, speed, sz.first, sz.second, hide);
                    EXPECT_EQ(f.count(), lref.frames()) << what << " hide " << hide;
                    expect_frames(f, lref.rule(), what + (hide ? " layer hidden" : " layer shown"));
                }
            }
}

// The diagonal scrolls and the wave modes end on the new image in its place; a mode outside 0..7 is
// plain.
TEST_F(FxScrollFrames, DiagonalsAndModesEndInPlace) {
    for (int id : {51, 52, 53, 54})
        for (int mode : {0, 1, 4, 7, 9, -1}) {
            const fxf::Frames f = run_display(id, -2, 21, 17, mode);
            for (int y = 0; y < 17; ++y)
                for (int x = 0; x < 21; ++x)
                    ASSERT_EQ(f.at(f.count(), x, y), fxf::new_px(x, y)) << id << " mode " << mode;
        }
    for (int mode : {9, -1, INT_MAX}) {
        const fxf::Frames odd = run_display(47, -1, 21, 17, mode);
        const ScrollRef ref(47, 21, 17, ox, oy, -1, false);
        EXPECT_EQ(odd.count(), ref.frames()) << mode;
        expect_frames(odd, ref.rule(), "mode " + std::to_string(mode) + " taken as plain");
    }
}

// A speed is a step size: one longer than the way moves there in one frame, whatever the mode (the
// bouncing and damped modes built paths of 24 and 8 times the speed and ran out of memory).
TEST_F(FxScrollFrames, HugeSpeedsTakeOneStepOfTheWay) {
    for (int speed : {100000000, INT_MAX})
        for (int mode = 0; mode <= 7; ++mode)
            for (int id : {47, 52}) {
                const std::string what =
                    std::to_string(id) + " mode " + std::to_string(mode) + " speed " + std::to_string(speed);
                const fxf::Frames f = run_display(id, speed, 21, 17, mode);
                ASSERT_GT(f.count(), 0) << what;
                if (mode == 0) {
                    EXPECT_EQ(f.count(), 1) << what;
                }
                for (int y = 0; y < 17; ++y)
                    for (int x = 0; x < 21; ++x)
                        ASSERT_EQ(f.at(f.count(), x, y), fxf::new_px(x, y)) << what;
                const fxf::Frames l = run_layer(id, speed, 21, 17, false, mode);
                ASSERT_GT(l.count(), 0) << what;
                if (mode == 0) {
                    EXPECT_EQ(l.count(), 1) << what;
                }
            }
}

TEST_F(FxScrollFrames, OutOfRangeModeIsWrittenBackAsPlain) {
    reset_picture();
    qmBitmap *image = alloc_bitmap(9, 9, 0, nullptr);
    fill_new(image, 9, 9);
    for (int mode : {9, -1, 8, 3}) {
        qmEffect fx = {};
        fx.state = e.state(), fx.type = 49, fx.kind = FXK_BRUSH, fx.x = 3, fx.y = 4, fx.width = 9,
        fx.height = 9;
        fx.speed = fx.givenspeed = -1, fx.parameter = mode, fx.bitmap = image, fx.pen = -1, fx.depth = 24;
        fx.dispwidth = fx.dispheight = 100, fx.drawflags = 4;
        const qmEffectRow *row = fx_effect_row(49);
        ASSERT_EQ(row->step(&fx, nullptr), 0);
        EXPECT_EQ(fx.parameter, mode == 3 ? 3 : 0) << mode;
        row->release(&fx, 0);
        qmos_free(fx.priv);
    }
    free_bitmap(image);
}

// The release puts the layer back where it was: after a hide (which leaves it hidden there), after a
// cancelled show; not when the layer changed beyond what the effect can follow.
TEST_F(FxScrollFrames, ReleasePutsTheLayerBack) {
    constexpr int w = 21, h = 13;
    auto start = [&](const char *cmd, bool visible) {
        qmLayer *l = new_layer(w, h, visible);
        const qmh::Result r =
            command(cmd, {"1"}, {{"type", "47"}, {"speed", "4"}, {"parameter", "0"}, {"async", "1"}});
        EXPECT_TRUE(r.ok()) << r;
        return l;
    };
    auto steps = [&](int n) {
        for (int i = 0; i < n; ++i)
            if (qmAsyncDraw *node = last_node()) {
                EXPECT_EQ(asyncdraw_step(e.state(), node, 0), 0);
            }
    };
    // a whole hide: moved out, then back in place, hidden
    qmLayer *l = start("HideLayerFX", true);
    for (int guard = 0; guard < 1000; ++guard) {
        qmAsyncDraw *node = last_node();
        if (!node) break;
        if (node->finished) {
            EXPECT_EQ(asyncdraw_step(e.state(), node, 1), 0);
            break;
        }
        EXPECT_EQ(asyncdraw_step(e.state(), node, 0), 0);
    }
    EXPECT_EQ(l->shown_state->x, ox);
    EXPECT_EQ(l->shown_state->y, oy);
    EXPECT_TRUE(l->hidden);
    layers_free_all(nullptr, &pic, 0, 0);
    // a show cancelled half-way
    l = start("ShowLayerFX", false);
    steps(2);
    EXPECT_LT(l->shown_state->x, ox); // still on its way in
    asyncdraw_free_all(e.state());
    EXPECT_EQ(l->shown_state->x, ox);
    layers_free_all(nullptr, &pic, 0, 0);
    // failed: left where the move had taken it
    l = start("ShowLayerFX", false);
    steps(2);
    const int moved_x = l->shown_state->x;
    static_cast<qmEffect *>(last_node()->user_data)->failed = 1;
    asyncdraw_free_all(e.state());
    EXPECT_EQ(l->shown_state->x, moved_x);
    layers_free_all(nullptr, &pic, 0, 0);
}

// An asynchronous scroll whose layer is replaced by a copy (the layer engine tells, then frees the old
// one) goes on with the copy and puts it in place at the end; without a replacement the effect ends with
// 1066 and nothing touches the layer that went.
TEST_F(FxScrollFrames, AsyncScrollFollowsAReplacedLayer) {
    constexpr int w = 21, h = 13;
    for (bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced" : "gone");
        qmLayer *l = new_layer(w, h, false);
        ASSERT_TRUE(command("ShowLayerFX", {"1"},
                            {{"type", "47"}, {"speed", "4"}, {"parameter", "0"}, {"async", "1"}})
                        .ok());
        qmAsyncDraw *node = last_node();
        ASSERT_NE(node, nullptr);
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(asyncdraw_step(e.state(), node, 0), 0);
        qmLayer *copy = replaced ? add(l->shown_state->x, oy, w, h, 0) : nullptr;
        if (copy) fill_new(copy->shown_state->images.bitmap, w, h);
        EXPECT_EQ(node->query(ADQ_LAYER_REMOVED, l, node->user_data), replaced ? 0 : ERR_INTERNAL);
        layer_free(e.state(), l, 1, nullptr, nullptr, 0);
        if (!replaced) {
            EXPECT_EQ(asyncdraw_step(e.state(), node, 0), ERR_INTERNAL);
            asyncdraw_free_all(e.state());
            continue;
        }
        void *drawn = nullptr;
        node->query(ADQ_DRAWN_OBJECT, &drawn, node->user_data);
        EXPECT_EQ(drawn, copy);
        step_recorded(47);
        EXPECT_EQ(copy->shown_state->x, ox);
        EXPECT_EQ(copy->shown_state->y, oy);
        EXPECT_FALSE(copy->hidden);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(shown(ox + x, oy + y), fxf::new_px(x, y)) << x << ", " << y;
        layers_free_all(nullptr, &pic, 0, 0);
    }
}

} // namespace
