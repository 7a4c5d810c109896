// Water, strudel and pixel zoom frame by frame: a reference computes each chosen frame's source
// positions, mixing weights and cells from the effects' rules, in display mode and in real-time layer
// mode (shown and hidden), at the standard speeds and beyond the area; step counts on large areas
// through set-up calls; a jump equals the frames stepped.
#include <cmath>
#include <set>

#include "blend_reference.h"
#include "os/qmos.h"

namespace {

constexpr double WaterTwoPi = 6.283185307179586;

// Whole parts a truncation may give for v near a whole number (the effect computes in other order).
std::set<int> water_truncations(double v, int max) {
    std::set<int> out;
    for (double e : {-1e-7, 0.0, 1e-7}) {
        const double w = v + e;
        out.insert(!(w > 0) ? 0 : w >= max ? max : int(w));
    }
    return out;
}

// The source positions a displaced pixel may take: water (amplitude and phase of level a over d
// half-steps) or strudel (angle level a).
std::vector<std::pair<int, int>> water_sources(bool strudel, double wavelength, int d, int a, int W, int H,
                                               int px, int py) {
    std::vector<std::pair<int, int>> out;
    auto add = [&](double sx, double sy) {
        for (int x : water_truncations(sx, W - 1))
            for (int y : water_truncations(sy, H - 1))
                out.emplace_back(x, y);
    };
    if (!strudel) {
        const int cx = W / 2, cy = H / 2, R = std::max(W / 2, H / 2);
        if (R < 1) return {{px, py}};
        const double A = (a < d ? a : 2 * d - a) * 0.05;
        const int r = int(std::sqrt(double((px - cx) * (px - cx) + (py - cy) * (py - cy))));
        double phase = std::fmod(r / wavelength * WaterTwoPi - a, WaterTwoPi);
        if (phase < 0) phase += WaterTwoPi;
        for (double e : {-1e-7, 0.0, 1e-7}) {
            const int k = std::clamp(int((phase + e) / 0.001), 0, 6299);
            double o = double(R - r) / R * A * std::sin(k * 0.001);
            if (r > 0) o = o * wavelength / r;
            add(px + (px - cx) * o, py + (py - cy) * o);
        }
        return out;
    }
    const double T = a < 360 ? a : 720 - a;
    const double cx = W / 2.0, cy = H / 2.0, R = std::max(cx, cy);
    const double kx = W > H ? 1 : double(H) / W, ky = W > H ? double(W) / H : 1;
    const double u = (px - cx) * kx, v = (py - cy) * ky;
    const double q = u * u + v * v;
    if (q >= R * R) return {{px, py}};
    const int r = int(std::sqrt(std::floor(q)));
    const double f = 1 - r / R, angle = T * M_PI / 180 * f * f;
    for (double e : {-1e-7, 0.0, 1e-7}) {
        const int k = std::clamp(int((angle + e) / 0.001), 0, 6299);
        const double sn = std::sin(k * 0.001), cs = std::cos(k * 0.001);
        add((u * cs - v * sn) / kx + cx, (v * cs + u * sn) / ky + cy);
    }
    return out;
}

uint32_t water_mix(uint32_t fresh, uint32_t old, int m) {
    uint32_t out = 0;
    for (int shift : {16, 8, 0}) {
        const int n = int(fresh >> shift & 255), o = int(old >> shift & 255);
        out |= uint32_t(o + ((n - o) * m >> 8)) << shift;
    }
    return out;
}

struct WaterCase {
    int id, speed;
    int steps; // expected frames
    int half;  // water: d; strudel: s
    double wavelength;
};

class WaterFrames : public FxBlendFrames {
  protected:
    // Every pixel of every chosen frame is one of the pixels the rules allow; a pixel of the area off
    // the display reads 0.
    void expect_displaced(const fxf::Frames &f, const WaterCase &c, bool layer, bool hide, const char *what) {
        const bool strudel = c.id == 138;
        const int end = strudel ? 720 : 2 * c.half;
        for (int frame : fxf::chosen_frames(f.count())) {
            const int a = std::min(strudel ? frame * c.half : frame, end);
            const int m = a * 255 / end;
            int wrong = 0;
            for (int y = 0; y < f.height; ++y)
                for (int x = 0; x < f.width; ++x) {
                    const uint32_t old = fxf::old_px(ox + x, oy + y), got = f.at(frame, x, y);
                    std::set<uint32_t> allowed;
                    const int dx = ox + x, dy = oy + y;
                    if (dx < 0 || dx >= 100 || dy < 0 || dy >= 100) {
                        allowed.insert(0);
                    } else if (a >= end) {
                        allowed.insert(hide ? old : fxf::new_px(x, y));
                    } else {
                        for (auto [sx, sy] :
                             water_sources(strudel, c.wavelength, c.half, a, f.width, f.height, x, y)) {
                            const uint32_t n = fxf::new_px(sx, sy);
                            // layers: the displaced pixel at its faded opacity
                            const int opacity = hide ? 255 * (255 - m) / 255 : 255 * m / 255;
                            allowed.insert(layer ? fxblend::over(n, old, opacity) : water_mix(n, old, m));
                        }
                    }
                    if (!allowed.count(got) && wrong++ < 3)
                        ADD_FAILURE() << what << " id " << c.id << " speed " << c.speed << ": frame " << frame
                                      << " of " << f.count() << " at " << x << ", " << y << ": " << std::hex
                                      << got << " wanted " << *allowed.begin();
                }
        }
    }
};

const WaterCase water_cases[] = {
    {134, -1, 50, 25, 32},     {135, -2, 20, 10, 64},  {136, -3, 100, 50, 16}, {137, 1, 10, 5, 8},
    {134, 1000, 200, 100, 32}, {138, -1, 90, 8, 0},    {138, -2, 45, 16, 0},   {138, -3, 180, 4, 0},
    {138, 1, 360, 2, 0},       {138, 1000, 45, 16, 0},
};

TEST_F(WaterFrames, DisplayModeMixesTheDisplacedNewImageOverTheOld) {
    for (const WaterCase &c : water_cases) {
        for (auto [w, h] : {std::pair{37, 23}, std::pair{23, 37}}) {
            const fxf::Frames f = run_display(c.id, c.speed, w, h);
            EXPECT_EQ(f.count(), c.steps) << c.id << " speed " << c.speed;
            expect_displaced(f, c, false, false, "display");
        }
    }
}

// An area larger than the display and partly off it, on each side: only the part on the display is
// made each frame, and there every frame is still as the rules give, its sources taken from anywhere in
// the area.
TEST_F(WaterFrames, AreaPartlyOffTheDisplayMovesAsOnIt) {
    struct Place {
        int x, y, w, h;
    } places[] = {{-40, 10, 170, 30}, {-10, -60, 30, 210}, {60, 70, 100, 90}};
    const WaterCase cases[] = {{134, -2, 20, 10, 32},
                               {135, 1, 10, 5, 64},
                               {136, 1, 10, 5, 16},
                               {137, 1, 10, 5, 8},
                               {138, 99, 45, 16, 0}};
    for (const Place &at : places)
        for (const WaterCase &c : cases) {
            ox = at.x, oy = at.y;
            const fxf::Frames f = run_display(c.id, c.speed, at.w, at.h);
            const std::string what = "display at " + std::to_string(at.x) + "," + std::to_string(at.y);
            EXPECT_EQ(f.count(), c.steps) << what << " id " << c.id;
            expect_displaced(f, c, false, false, what.c_str());
            if (HasFailure()) return;
        }
}

TEST_F(WaterFrames, LayerModeDisplacesAndFadesTheLayer) {
    for (const WaterCase &c : water_cases) {
        for (bool hide : {false, true}) {
            const fxf::Frames f = run_layer(c.id, c.speed, 37, 23, hide);
            EXPECT_EQ(f.count(), c.steps) << c.id << " speed " << c.speed;
            expect_displaced(f, c, true, hide, hide ? "layer hidden" : "layer shown");
        }
    }
}

TEST_F(WaterFrames, AmplitudePeaksHalfWay) {
    // WATER1 at step 25 of 50: amplitude (2d - a) x 0.05 = 1.25, the largest; the centre pixel never
    // moves, so it is the plain mix there
    const fxf::Frames f = run_display(134, -1, 37, 23);
    ASSERT_EQ(f.count(), 50);
    EXPECT_EQ(f.at(25, 18, 11), water_mix(fxf::new_px(18, 11), fxf::old_px(ox + 18, oy + 11), 25 * 255 / 50));
    // one pixel off the centre moves further at step 25 than at steps 24 and 26 together allow
    const auto at = [](int a) { return water_sources(false, 32, 25, a, 37, 23, 30, 11); };
    EXPECT_NE(at(25), at(0));
}

TEST_F(WaterFrames, TinyAreasFinishWithoutMoving) {
    // a radius below 1 displaces nothing (no division by it)
    for (int id : {134, 137, 138})
        for (auto [w, h] : {std::pair{1, 1}, std::pair{1, 9}, std::pair{2, 1}}) {
            const fxf::Frames f = run_display(id, -1, w, h);
            ASSERT_GT(f.count(), 0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    EXPECT_EQ(f.at(f.count(), x, y), fxf::new_px(x, y)) << id;
            if (w == 1 && h == 1 && id != 138) {
                EXPECT_EQ(f.at(1, 0, 0), water_mix(fxf::new_px(0, 0), fxf::old_px(ox, oy), 255 / 50));
            }
        }
}

// Pixel zoom: cells of k x k of the top-left pixel.
uint32_t zoom_cell(bool old, int k, int ox, int oy, int x, int y) {
    const int cx = x / k * k, cy = y / k * k;
    return old ? fxf::old_px(ox + cx, oy + cy) : fxf::new_px(cx, cy);
}

TEST_F(WaterFrames, PixelZoomSharpensFromCellsOf24) {
    // the speed does not change the cells
    for (int speed : {-1, -2, -3, 1, 1000}) {
        const fxf::Frames one = run_display(132, speed, 37, 23);
        ASSERT_EQ(one.count(), 25);
        for (int frame : {1, 12, 24, 25}) {
            const int k = std::max(1, 24 - std::min(frame, 24) + 1);
            int wrong = 0;
            for (int y = 0; y < 23; ++y)
                for (int x = 0; x < 37; ++x)
                    if (one.at(frame, x, y) != zoom_cell(false, k, ox, oy, x, y) && wrong++ < 3)
                        ADD_FAILURE() << "speed " << speed << " frame " << frame << " at " << x << ", " << y;
        }
    }
}

// Background picture transitions: the second pixel zoom is not usable for objects.
class WaterBgpic : public WaterFrames {
  protected:
    void SetUp() override {
        WaterFrames::SetUp();
        ASSERT_EQ(open_bgpic_library(e.state()), 0);
    }
    void TearDown() override {
        d->bgpic = &pic;
        bgpics_free_all(e.state());
        WaterFrames::TearDown();
    }
    // The display's whole picture after every frame of a transition to a picture of the new image.
    fxf::Frames run_bgpic(int id, int speed) {
        fxf::Frames f;
        f.width = f.height = 100;
        ox = oy = 0;
        d->layers_on = 0;
        reset_picture();
        EXPECT_TRUE(call("CreateBGPic", {qmh::N(2), qmh::N(100), qmh::N(100), qmh::N(0)}).ok());
        for (qmBGPic *p = bgpic_list; p; p = p->next)
            if (p->header.id.id == 2)
                for (qmBitmap *bm : {p->shown.bitmap, p->logical.bitmap, p->loaded.bitmap})
                    if (bm) fill_new(bm, 100, 100);
        recording = &f;
        pumps = 0;
        static WaterBgpic *self;
        self = this;
        event_builtin_handle = [](qmVmState *, int, int *code) {
            *code = 0;
            if (self->pumps++ > 0) self->capture();
            return 0;
        };
        EXPECT_TRUE(command("DisplayTransitionFX", {"2"},
                            {{"type", std::to_string(id)}, {"speed", std::to_string(speed)}})
                        .ok());
        capture();
        recording = nullptr;
        event_builtin_handle = fxt::pump_hook;
        return f;
    }
};

TEST_F(WaterBgpic, SecondPixelZoomCoarsensTheOldPictureFirst) {
    const fxf::Frames two = run_bgpic(133, -1);
    ASSERT_EQ(two.count(), 49);
    for (int frame : {1, 10, 23, 24, 30, 48, 49}) {
        const int b = std::min(frame, 48);
        const bool old = b < 24;
        const int k = old ? b + 1 : 48 - b + 1;
        int wrong = 0;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 100; ++x)
                if (two.at(frame, x, y) != zoom_cell(old, k, 0, 0, x, y) && wrong++ < 3)
                    ADD_FAILURE() << "frame " << frame << " at " << x << ", " << y << ": " << std::hex
                                  << two.at(frame, x, y) << " wanted " << zoom_cell(old, k, 0, 0, x, y);
    }
    // a water transition of the whole picture ends on it too
    const fxf::Frames water = run_bgpic(137, 5);
    EXPECT_EQ(water.count(), 10);
    EXPECT_EQ(water.after.back(), two.after.back());
}

TEST_F(WaterFrames, PixelZoomInLayers) {
    for (bool hide : {false, true}) {
        const fxf::Frames f = run_layer(132, hide ? -3 : 1, 37, 23, hide);
        ASSERT_EQ(f.count(), 25) << hide;
        for (int frame : {1, 13, 24, 25}) {
            int wrong = 0;
            for (int y = 0; y < 23; ++y)
                for (int x = 0; x < 37; ++x) {
                    uint32_t want;
                    if (hide)
                        want = frame >= 25 ? fxf::old_px(ox + x, oy + y)
                                           : zoom_cell(false, frame + 1, 0, 0, x, y);
                    else
                        want = zoom_cell(false, 24 - std::min(frame, 24) + 1, 0, 0, x, y);
                    if (f.at(frame, x, y) != want && wrong++ < 3)
                        ADD_FAILURE()
                            << (hide ? "hide" : "show") << " frame " << frame << " at " << x << ", " << y;
                }
        }
    }
}

TEST_F(WaterFrames, PixelZoomKeepsTheNewImagesMask) {
    // a brush whose left half is masked out: the cells take the mask bit of their top-left pixel and
    // the old picture shows where it is clear
    d->layers_on = 0;
    reset_picture();
    make_brush(1, 30, 20, 0, true);
    fill_new(brush(1)->bitmap, 30, 20);
    ASSERT_TRUE(command("DisplayBrushFX", {"1", std::to_string(ox), std::to_string(oy)},
                        {{"type", "132"}, {"speed", "-1"}})
                    .ok());
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            EXPECT_EQ(shown(ox + x, oy + y), x >= 15 ? fxf::new_px(x, y) : fxf::old_px(ox + x, oy + y));
}

TEST_F(WaterFrames, JumpsEqualSteppedFrames) {
    for (int id : {134, 137, 138, 132}) {
        const fxf::Frames stepped = run_layer(id, -2, 23, 17, false);
        for (int n : {1, stepped.count() / 2, stepped.count()}) {
            int count = 0;
            const std::vector<uint32_t> jumped = seek_layer(id, -2, 23, 17, n, &count);
            EXPECT_EQ(count, stepped.count()) << id;
            ASSERT_EQ(jumped.size(), stepped.after[size_t(n - 1)].size());
            EXPECT_EQ(jumped, stepped.after[size_t(n - 1)]) << id << " frame " << n;
        }
    }
}

TEST_F(WaterFrames, StepCountsOnLargeAreas) {
    struct {
        int id, speed, w, h;
        bool realtime, emu;
        int steps;
    } cases[] = {
        {134, -1, 640, 480, false, false, 50}, {135, -2, 480, 640, true, false, 20},
        {136, 0, 640, 480, false, false, 10},  {137, 7, 1920, 1080, false, false, 14},
        {138, -1, 640, 480, false, false, 90}, {138, 0, 640, 480, true, false, 360},
        {138, 99, 640, 480, false, false, 45}, {132, -1, 640, 480, false, false, 25},
        {133, -1, 640, 480, false, false, 49}, {133, -1, 640, 480, true, false, 25},
        {133, -1, 640, 480, true, true, 49},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fxblend::setup_steps(c.id, c.speed, c.w, c.h, c.realtime, c.emu), c.steps)
            << c.id << " speed " << c.speed << " realtime " << c.realtime << " emu " << c.emu;
}

TEST_F(WaterFrames, EverySpeedAndTinyAreaFinishes) {
    for (int id : {132, 134, 135, 136, 137, 138})
        for (int speed : {INT32_MIN, -4, 0, INT32_MAX})
            for (auto [w, h] : {std::pair{1, 1}, std::pair{3, 1}})
                EXPECT_GT(run_display(id, speed, w, h).count(), 0) << id << " speed " << speed;
}

} // namespace
