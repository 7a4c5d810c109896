// Stretch and zoom, zoom in and out, and strange push, frame by frame against references painted from
// the effects' rules: display mode and real-time layer mode, shows and hides, the speeds, the frame
// counts, jumps equal to replayed frames, and the particular cases of each effect.
#include <climits>

#include "fx/transition.h"
#include "scaled_reference.h"

using fxsr::Canvas;

namespace {

struct ZoomArea {
    int w, h;
};
constexpr ZoomArea zoom_areas[] = {{37, 23}, {23, 37}};
constexpr int zoom_speeds[] = {-1, -2, -3, 1, 40};

bool zoom_falls(int id) {
    return id == 56 || id == 58;
}

int64_t zoom_moving_size(int id, int w, int h) {
    if (id == 55 || id == 56 || id == 60) return w;
    if (id == 57 || id == 58 || id == 59) return h;
    return std::max(w, h);
}

struct ZoomRect {
    int64_t x, y, w, h;
};

// The rectangle of stretch and zoom whose side along the moving dimension is g.
ZoomRect zoom_rect(int id, int64_t W, int64_t H, int64_t g) {
    if (g <= 0) return {0, 0, 0, 0};
    switch (id) {
    case 55: return {0, 0, g, H};
    case 56: return {W - g, 0, g, H};
    case 57: return {0, 0, W, g};
    case 58: return {0, H - g, W, g};
    case 59: return {0, (H - g) / 2, W, g};
    case 60: return {(W - g) / 2, 0, g, H};
    default: break;
    }
    const int64_t mx = std::max(W, H), mn = std::min(W, H);
    const int64_t other = std::max<int64_t>(int64_t(std::floor(double(mn) / double(mx) * double(g))), 1);
    const int64_t w = W >= H ? g : other, h = W >= H ? other : g;
    const int64_t left[] = {(W - w) / 2, (W - w) / 2, W - w, W - w, W - w, (W - w) / 2, 0, 0, 0};
    const int64_t top[] = {(H - h) / 2, 0, 0, (H - h) / 2, H - h, H - h, H - h, (H - h) / 2, 0};
    return {left[id - 61], top[id - 61], w, h};
}

// Stretch and zoom: the old picture (or the background under a layer) with the new image scaled
// into each frame's rectangle.
std::vector<Canvas> stretch_reference(int id, int speed, int W, int H, bool hide, qmBitmap *nb,
                                      qmBitmap *ob) {
    const int64_t S = zoom_moving_size(id, W, H), s = fxsr::step_of(speed, S, 30, 10, 80);
    const bool rising = zoom_falls(id) == hide;
    int64_t p = rising ? s : S - s;
    std::vector<Canvas> out;
    for (int k = 0; k < fxsr::count_of(S - s, s); ++k, p += rising ? s : -s) {
        int64_t g = std::clamp<int64_t>(zoom_falls(id) ? S - p : p, 0, S);
        if (hide && g < 1) g = 0;
        const ZoomRect r = zoom_rect(id, W, H, g);
        Canvas c(W, H, [&](int x, int y) { return testpx::px(ob, x, y); });
        c.paint(nb, 0, 0, W, H, r.x, r.y, r.w, r.h);
        out.push_back(std::move(c));
    }
    return out;
}

// Zoom in and zoom out: the old picture shrinks (is magnified) to the centre, then the new image comes
// from there; zoom in fills the border with the colour.
std::vector<Canvas> zoominout_reference(int id, int speed, int W, int H, uint32_t colour, qmBitmap *nb,
                                        qmBitmap *ob) {
    const int64_t mx = std::max(W, H), mn = std::min(W, H), s = fxsr::step_of(speed, mx, 60, 30, 120);
    Canvas c(W, H, [&](int x, int y) { return testpx::px(ob, x, y); });
    ZoomRect last = {0, 0, W, H};
    std::vector<Canvas> out;
    const int steps = fxsr::count_of(2 * mx - s, s);
    for (int k = 1; k <= steps; ++k) {
        const int64_t p = std::min<int64_t>(s * k, 2 * mx);
        ZoomRect r = {0, 0, W, H};
        if (p < 2 * mx) {
            const int64_t g = std::max<int64_t>(std::llabs(mx - p), 1);
            const int64_t other =
                std::max<int64_t>(int64_t(std::floor(double(g) * double(mn) / double(mx) + 1)), 1);
            r.w = W >= H ? g : other, r.h = W >= H ? other : g;
            r.x = (W - r.w) / 2, r.y = (H - r.h) / 2;
        }
        qmBitmap *from = p <= mx ? ob : nb;
        if (id == 118) {
            {
                c.fill(last.x, last.y, r.x - last.x + 1, last.h, colour);
                c.fill(last.x, last.y, last.w, r.y - last.y + 1, colour);
                c.fill(r.x + r.w - 1, last.y, last.x + last.w - r.w - r.x + 1, last.h, colour);
                c.fill(last.x, r.y + r.h - 1, last.w, last.y + last.h - r.h - r.y + 1, colour);
                last = r;
            }
            c.paint(from, 0, 0, W, H, r.x, r.y, r.w, r.h);
        } else {
            c.paint(from, int(r.x), int(r.y), int(r.w), int(r.h), 0, 0, W, H);
        }
        out.push_back(c);
    }
    return out;
}

// Strange push: the new image's right part enters at the left on odd rows and its left part at the
// right on even rows (columns for VSTRANGEPUSH: rows counted in the new image). A layer starts each
// frame transparent; the display keeps what earlier frames drew.
std::vector<Canvas> strangepush_reference(int id, int speed, int W, int H, bool hide, bool layer,
                                          qmBitmap *nb, qmBitmap *ob) {
    const int64_t S = id == 99 ? W : H;
    int64_t s = fxsr::step_of(speed, S, 60, 30, 120);
    s += s & 1;
    const auto base = [&](int x, int y) { return testpx::px(ob, x, y); };
    Canvas c(W, H, base);
    std::vector<Canvas> out;
    int64_t p = hide ? S - s : s;
    for (int k = 0; k < fxsr::count_of(S - s, s); ++k, p += hide ? -s : s) {
        const int64_t q = std::clamp<int64_t>(p, 0, S);
        if (layer) c = Canvas(W, H, base);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                if (id == 99) {
                    if (x < q && (y & 1)) c.px[size_t(y * W + x)] = testpx::px(nb, int(W - q + x), y);
                    if (x >= W - q && !(y & 1)) c.px[size_t(y * W + x)] = testpx::px(nb, int(x - (W - q)), y);
                } else {
                    if (y < q && ((H - q + y) & 1))
                        c.px[size_t(y * W + x)] = testpx::px(nb, x, int(H - q + y));
                    if (y >= H - q && !((y - (H - q)) & 1))
                        c.px[size_t(y * W + x)] = testpx::px(nb, x, int(y - (H - q)));
                }
            }
        out.push_back(c);
    }
    return out;
}

class ZoomFrames : public FxScaledFrames {};

// Stretch, zoom and strange push: the display, a layer shown and a layer hidden.
TEST_F(ZoomFrames, UsableMembersShowAndHide) {
    for (const ZoomArea a : zoom_areas)
        for (int id : {55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 99, 100})
            for (int speed : zoom_speeds) {
                pictures(a.w, a.h, ox, oy);
                const auto reference = [&](bool hide, bool layer) {
                    return id >= 99 ? strangepush_reference(id, speed, a.w, a.h, hide, layer, nb, ob)
                                    : stretch_reference(id, speed, a.w, a.h, hide, nb, ob);
                };
                expect_canvases(run_display(id, speed, a.w, a.h), reference(false, false),
                                what("display", id, speed, a.w, a.h));
                for (bool hide : {false, true})
                    expect_canvases(run_layer(id, speed, a.w, a.h, hide), reference(hide, true),
                                    what(hide ? "layer hide" : "layer show", id, speed, a.w, a.h));
                if (HasFailure()) return;
            }
}

TEST_F(ZoomFrames, ZoomInAndOut) {
    for (const ZoomArea a : zoom_areas)
        for (int id : {118, 119})
            for (int speed : zoom_speeds) {
                pictures(a.w, a.h, 0, 0);
                expect_canvases(run_picture(id, speed, a.w, a.h, 0x123456),
                                zoominout_reference(id, speed, a.w, a.h, 0x123456, nb, ob),
                                what("picture", id, speed, a.w, a.h));
                pictures(a.w, a.h, ox, oy);
                expect_canvases(run_emulated(id, speed, a.w, a.h, 0x123456),
                                zoominout_reference(id, speed, a.w, a.h, 0x123456, nb, ob),
                                what("layer", id, speed, a.w, a.h));
                if (HasFailure()) return;
            }
}

// An area larger than the display and partly off it, on each side: the pieces are drawn only where
// the display shows them, and every frame there is still as the rules give (pixels off the display
// read 0).
TEST_F(ZoomFrames, StrangePushPartlyOffTheDisplay) {
    struct Place {
        int x, y, w, h;
    } places[] = {{-40, 10, 128, 31}, {-10, -60, 30, 201}, {60, 70, 100, 90}};
    for (const Place &at : places)
        for (int id : {99, 100})
            for (int speed : {-1, 4}) {
                ox = at.x, oy = at.y;
                pictures(at.w, at.h, ox, oy);
                const std::vector<Canvas> ref =
                    strangepush_reference(id, speed, at.w, at.h, false, false, nb, ob);
                const fxf::Frames f = run_display(id, speed, at.w, at.h);
                const std::string name = what("display partly off", id, speed, at.w, at.h) + " at " +
                                         std::to_string(at.x) + "," + std::to_string(at.y);
                ASSERT_EQ(f.count(), int(ref.size())) << name;
                expect_frames(
                    f,
                    [&](int frame, int x, int y) {
                        const int dx = at.x + x, dy = at.y + y;
                        return dx >= 0 && dx < 100 && dy >= 0 && dy < 100 ? ref[size_t(frame - 1)].at(x, y)
                                                                          : 0u;
                    },
                    name);
                if (HasFailure()) return;
            }
}

// The part of the area a frame can show: the area cut to the display, whatever side it leaves by; the
// whole area for a layer; nothing for an area wholly off the display, with no sum leaving the int range.
TEST(FxVisibleArea, DisplayCutOrWholeLayer) {
    struct Case {
        int x, y, w, h, realtime;
        bool seen;
        int vx, vy, vw, vh;
    } cases[] = {
        {5, 7, 20, 10, 0, true, 0, 0, 20, 10},
        {-40, 10, 128, 30, 0, true, 40, 0, 88, 30},
        {60, 70, 100, 90, 0, true, 0, 0, 40, 30},
        {-10, -60, 30, 200, 0, true, 10, 60, 20, 100},
        {-200, -200, 1000, 1000, 0, true, 200, 200, 100, 100},
        {100, 0, 20, 20, 0, false, 0, 0, 0, 0},
        {-20, 0, 20, 20, 0, false, 0, 0, 0, 0},
        {INT_MAX, INT_MAX, 30000, 16, 0, false, 0, 0, 0, 0},
        {INT_MIN, INT_MIN, 30000, 16, 0, false, 0, 0, 0, 0},
        {-40, 10, 128, 30, 1, true, 0, 0, 128, 30},
    };
    for (const Case &c : cases) {
        qmEffect e = {};
        e.x = c.x, e.y = c.y, e.width = c.w, e.height = c.h, e.realtime = c.realtime;
        e.dispwidth = e.dispheight = 100;
        int x = -1, y = -1, w = -1, h = -1;
        EXPECT_EQ(fx_visible_area(&e, &x, &y, &w, &h), c.seen) << c.x << "," << c.y;
        EXPECT_EQ(x, c.vx) << c.x << "," << c.y;
        EXPECT_EQ(y, c.vy) << c.x << "," << c.y;
        EXPECT_EQ(w, c.vw) << c.x << "," << c.y;
        EXPECT_EQ(h, c.vh) << c.x << "," << c.y;
    }
}

// A jump to frame n draws what n frames drew.
TEST_F(ZoomFrames, JumpEqualsReplayedFrames) {
    for (int id : {55, 56, 59, 61, 65, 99, 100, 118, 119})
        for (int speed : {-1, 3}) {
            const bool emulated = id >= 118;
            const fxf::Frames f =
                emulated ? run_emulated(id, speed, 37, 23, 0x654321) : run_layer(id, speed, 37, 23, false);
            for (int n : {1, f.count() / 2, f.count()}) {
                int count = 0;
                const std::vector<uint32_t> jumped =
                    emulated ? seek_emulated(id, speed, 37, 23, n, &count, 0x654321)
                             : seek_layer(id, speed, 37, 23, n, &count);
                EXPECT_EQ(count, f.count()) << id;
                ASSERT_EQ(jumped.size(), f.after[size_t(n - 1)].size());
                EXPECT_TRUE(jumped == f.after[size_t(n - 1)])
                    << "effect " << id << " speed " << speed << " frame " << n;
            }
        }
}

// STRETCHLEFT at NORMALSPEED on 300 pixels: steps of 10, 30 frames, the whole new image last; a zoom's
// shorter side never drops below 1; a zoom in with the random parameter fills black.
TEST_F(ZoomFrames, TableCases) {
    qmEffect e = {};
    e.width = 300, e.height = 20, e.type = 55, e.speed = -1, e.phase = 0;
    const qmEffectRow *row = fx_effect_row(55);
    ASSERT_NE(row->step, nullptr);
    ASSERT_EQ(row->step(&e, nullptr), 0);
    EXPECT_EQ(e.speed, 10);
    EXPECT_EQ(e.steps, 30);
    qmos_free(e.priv);
    // 1920 x 1080 zoom in at NORMALSPEED: steps of 32 over twice the longer side
    qmEffect z = {};
    z.width = 1920, z.height = 1080, z.type = 118, z.speed = -1, z.parameter = -1;
    ASSERT_EQ(fx_effect_row(118)->step(&z, nullptr), 0);
    EXPECT_EQ(z.speed, 32);
    EXPECT_EQ(z.steps, 120);
    EXPECT_EQ(z.parameter, 0);
    qmos_free(z.priv);

    // the same rule on 90 pixels: steps of 3, 30 frames, the last the whole new image
    const fxf::Frames f = run_display(55, -1, 90, 8);
    ASSERT_EQ(f.count(), 30);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 90; ++x)
            ASSERT_EQ(f.at(30, x, y), fxf::new_px(x, y)) << x << ", " << y;

    // a thin zoom: 90 x 2 keeps a row at every frame
    pictures(90, 2, ox, oy);
    const fxf::Frames thin = run_display(61, 1, 90, 2);
    for (int k = 1; k <= thin.count(); ++k) {
        bool any = false;
        for (int x = 0; x < 90; ++x)
            any |= thin.at(k, x, 0) != fxf::old_px(ox + x, oy) ||
                   thin.at(k, x, 1) != fxf::old_px(ox + x, oy + 1);
        EXPECT_TRUE(any) << "frame " << k;
    }

    // zoom in with parameter -1: a black border
    pictures(37, 23, 0, 0);
    const fxf::Frames black = run_picture(118, 4, 37, 23, -1);
    EXPECT_EQ(black.at(1, 0, 0), 0u);
    expect_canvases(black, zoominout_reference(118, 4, 37, 23, 0, nb, ob), "zoom in black");
}

// A strange push at a fixed odd speed moves an even number of pixels, its two halves on complementary
// rows.
TEST_F(ZoomFrames, StrangePushOddSpeed) {
    qmEffect e = {};
    e.width = 37, e.height = 23, e.type = 99, e.speed = 7, e.realtime = 1;
    ASSERT_EQ(fx_effect_row(99)->step(&e, nullptr), 0);
    EXPECT_EQ(e.speed, 8);
    EXPECT_EQ(e.steps, 5); // 8, 16, 24, 32, 37
    fx_effect_row(99)->release(&e, 1);
    qmos_free(e.priv);
    const fxf::Frames f = run_display(99, 7, 37, 23);
    ASSERT_EQ(f.count(), 5);
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x) {
            const bool left = x < 8 && (y & 1), right = x >= 29 && !(y & 1);
            const uint32_t want = left    ? fxf::new_px(29 + x, y)
                                  : right ? fxf::new_px(x - 29, y)
                                          : fxf::old_px(ox + x, oy + y);
            ASSERT_EQ(f.at(1, x, y), want) << x << ", " << y;
        }
}

// A new image with a mask is scaled with its mask and composed over the old picture at its place.
TEST_F(ZoomFrames, MaskedImageOverTheOldPicture) {
    d->layers_on = 0;
    reset_picture();
    make_brush(1, 20, 10, 0, true); // the left half masked out
    fill_new(brush(1)->bitmap, 20, 10);
    static std::vector<uint32_t> first;
    static int pumped;
    first.clear(), pumped = 0;
    event_builtin_handle = [](qmVmState *, int, int *code) {
        *code = 0;
        if (pumped++ == 1)
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 20; ++x)
                    first.push_back(membackend::presented(current_display, 5 + x, 7 + y));
        return 0;
    };
    ASSERT_TRUE(command("DisplayBrushFX", {"1", "5", "7"}, {{"type", "55"}, {"speed", "10"}}).ok());
    event_builtin_handle = fxt::pump_hook;
    qmBrush *b = brush(1);
    qmBitmap *sb = nullptr, *sm = nullptr;
    ASSERT_EQ(scale_image_set(b->bitmap, b->mask, nullptr, nullptr, 0, 0, nullptr, nullptr, 20, 10, 10, 10, 0,
                              nullptr, &sb, &sm, nullptr, nullptr),
              0);
    ASSERT_EQ(first.size(), 200u);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            const uint32_t want =
                x < 10 && layerfx::mask_bit(sm, x, y) ? testpx::px(sb, x, y) : fxf::old_px(5 + x, 7 + y);
            EXPECT_EQ(first[size_t(y * 20 + x)], want) << x << ", " << y;
        }
    free_bitmap(sb), free_mask(sm);
}

// Every member finishes for any speed on any area from 1 x 1, drawing only inside it.
TEST_F(ZoomFrames, AnySpeedAnyArea) {
    for (const ZoomArea a : {ZoomArea{1, 1}, ZoomArea{2, 1}, ZoomArea{1, 3}})
        for (int speed : {0, -4, -2147483647 - 1, 2147483647})
            for (int id : {55, 56, 58, 59, 61, 63, 67, 99, 100}) {
                const fxf::Frames f = run_display(id, speed, a.w, a.h);
                ASSERT_GE(f.count(), 1) << id;
                for (int y = 0; y < a.h; ++y)
                    for (int x = 0; x < a.w; ++x)
                        ASSERT_EQ(f.at(f.count(), x, y), fxf::new_px(x, y)) << id << " speed " << speed;
                // nothing outside the area
                EXPECT_EQ(shown(ox - 1, oy), fxf::old_px(ox - 1, oy));
                EXPECT_EQ(shown(ox + a.w, oy + a.h), fxf::old_px(ox + a.w, oy + a.h));
            }
    for (int speed : {0, -4, 2147483647})
        for (int id : {118, 119}) {
            const fxf::Frames f = run_picture(id, speed, 1, 1);
            ASSERT_GE(f.count(), 1);
            EXPECT_EQ(f.at(f.count(), 0, 0), fxf::new_px(0, 0)) << id;
        }
}

} // namespace
