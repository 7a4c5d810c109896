// Crossfade, fade, blend and dissolve frame by frame: a reference computes each chosen frame's levels,
// colour weights and dissolve thresholds (with the random bytes replayed from the seed) from the
// effects' rules, in display mode and in real-time layer mode, shown and hidden, at the standard
// speeds and beyond; step counts on large areas; jumps equal the frames stepped.
#include <cstdlib>
#include <random>

#include "../display/test_adapter.h"
#include "blend_reference.h"
#include "gfx/qmos_bitmap.h"
#include "os/qmos.h"

namespace {

// d + floor((s - d) w / 256) per channel: s at weight w over d.
uint32_t fade_mix(uint32_t s, uint32_t d, int w) {
    uint32_t out = 0;
    for (int shift : {16, 8, 0}) {
        const int a = int(s >> shift & 255), b = int(d >> shift & 255);
        // The product is negative where the new channel is darker, and the shift floors it rather
        // than cutting towards zero: from 255 to 0 at weight 128, -32640 >> 8 is -128, which gives
        // 127. A division by 256 would give 128 and miss by one.
        out |= uint32_t(b + ((a - b) * w >> 8)) << shift;
    }
    return out;
}

// The colour laid over a pixel with weight d (255: the colour itself).
uint32_t fade_tint(uint32_t px, uint32_t colour, int d) {
    // Weight 255 needs its own case because fade_mix divides by 256: white over black at 255 would
    // come out as 254, not 255.
    return d >= 255 ? colour : fade_mix(colour, px, d);
}

class FadeFrames : public FxBlendFrames {
  protected:
    // Turns a position inside the effect's area into one on the picture, so the references can
    // count both images from the area's own corner.
    uint32_t old_at(int x, int y) const { return fxf::old_px(ox + x, oy + y); }
};

// --- crossfade ---

int cross_level(int speed, int frame) {
    // The three named speeds are negative and all land on 10 levels a frame. Larger requests stop
    // at 120, so 500 runs as 120, 240, 255.
    const int s = speed <= 0 ? 10 : std::min(speed, 120);
    const int64_t L = int64_t(s) * frame;
    // The last step rarely meets 255 exactly and is pulled down to it: at speed 7, frame 36 has
    // 252 and frame 37 would have 259.
    return L > 254 ? 255 : int(L);
}

TEST_F(FadeFrames, CrossfadeMixesTheOldImageOutOfTheNew) {
    for (int speed : {-1, -2, -3, 1, 7, 500}) {
        const int s = speed <= 0 ? 10 : std::min(speed, 120);
        // 255 divided by the step, rounded up, which is the first frame whose level is capped: 26
        // for step 10, 37 for step 7, 3 for step 120.
        const int steps = (255 + s - 1) / s;
        const fxf::Frames f = run_display(115, speed, 37, 23);
        EXPECT_EQ(f.count(), steps) << speed;
        expect_frames(
            f,
            [&](int frame, int x, int y) {
                const int L = cross_level(speed, frame);
                // At the full level the new image is taken as it is, since mixing at 255 would
                // leave bright channels one short.
                return L == 255 ? fxf::new_px(x, y) : fade_mix(fxf::new_px(x, y), old_at(x, y), L);
            },
            "crossfade display speed " + std::to_string(speed));
        for (bool hide : {false, true}) {
            const fxf::Frames l = run_layer(115, speed, 23, 37, hide);
            EXPECT_EQ(l.count(), steps) << speed;
            expect_frames(
                l,
                [&](int frame, int x, int y) {
                    // A hide runs the same levels backwards: v is the weight of the layer's image,
                    // which starts at 255 less one step and reaches 0 on the last frame, where the
                    // old picture stands alone.
                    const int L = cross_level(speed, frame), v = hide ? 255 - L : L;
                    return fxblend::over(fxf::new_px(x, y), old_at(x, y), v);
                },
                std::string(hide ? "crossfade hidden" : "crossfade shown") + " speed " +
                    std::to_string(speed));
        }
    }
    // NORMALSPEED: 26 steps, the last at 255
    const fxf::Frames f = run_display(115, -1, 5, 5);
    ASSERT_EQ(f.count(), 26);
    EXPECT_EQ(cross_level(-1, 26), 255);
    EXPECT_EQ(f.at(26, 2, 2), fxf::new_px(2, 2));
    EXPECT_EQ(f.at(25, 2, 2), fade_mix(fxf::new_px(2, 2), old_at(2, 2), 250));
}

TEST_F(FadeFrames, CrossfadeAsksForAlphaVideoImagesOnly) {
    // the direct path needs alpha-capable video images, a kind that no adapter is granted: with every
    // flag of an installed adapter the frames are still the composed ones
    qmPluginInfo info = testadapter::make_info();
    info.dispbitmapflags = 0x3F;
    ASSERT_EQ(testadapter::install(&info, DISPADAPTER_VIDEOBITMAPS | 0x2), 0);
    EXPECT_EQ(qmos_video_bitmap_caps(0x2), 0u);
    // Other capability bits do get an answer, so the zero above comes from the kind asked for and
    // not from a missing adapter.
    EXPECT_NE(qmos_video_bitmap_caps(0x8 | 0x4), 0u);
    display_adapters_reset();
}

// --- fade and blend ---

struct FadeLevel {
    // lv climbs through two halves up to 511; d is the weight of the colour, which rises to 255 by
    // the middle and falls back to 0 at the end.
    int lv, d;
};
FadeLevel fade_level(int speed, int frame) {
    const int s = speed <= 0 ? 10 : std::min(speed, 255);
    int64_t lv = int64_t(s) * frame;
    if (lv > 510) return {511, 0};
    // Levels 255 and 256 both give weight 255, so the colour covers everything at the turn. At
    // speed 100 the levels 100, 200, 300, 400, 500, 511 give the weights 100, 200, 211, 111, 11,
    // 0.
    return {int(lv), lv < 256 ? int(lv) : 255 - int(lv % 256)};
}

TEST_F(FadeFrames, FadeAndBlendPassThroughTheColour) {
    const uint32_t colour = 0x3366CC;
    for (int id : {116, 117})
        for (int speed : {-1, -2, -3, 1, 16, 300}) {
            const int s = speed <= 0 ? 10 : std::min(speed, 255);
            // This comes to 511 / s rounded up. With s = 255 it is 3, because the second frame's
            // level 510 still carries colour weight 1 and a third frame is needed to clear it.
            const int steps = (511 - s + s - 1) / s + 1;
            const bool fade = id == 116;
            const fxf::Frames f = run_display(id, speed, 37, 23, int(colour));
            EXPECT_EQ(f.count(), steps) << id << " speed " << speed;
            const std::string what =
                (fade ? "fade" : "blend") + std::string(" speed ") + std::to_string(speed);
            expect_frames(
                f,
                [&](int frame, int x, int y) {
                    const FadeLevel l = fade_level(speed, frame);
                    // A fade starts from the old image and changes to the new one at level 256,
                    // hidden under the full colour; a blend tints the new image from its first
                    // frame.
                    const uint32_t source = fade && l.lv < 256 ? old_at(x, y) : fxf::new_px(x, y);
                    return fade_tint(source, colour, l.d);
                },
                what + " display");
            for (bool hide : {false, true}) {
                const fxf::Frames g = run_layer(id, speed, 23, 37, hide, int(colour));
                EXPECT_EQ(g.count(), steps) << id << " speed " << speed;
                expect_frames(
                    g,
                    [&](int frame, int x, int y) {
                        const FadeLevel l = fade_level(speed, frame);
                        // In these halves the layer's image takes no part and the colour lies
                        // straight over the picture below: the first half of a shown fade, and the
                        // second half of either effect when hiding. In the other cases the layer's
                        // own image is tinted, so a hide first turns it into the colour and then
                        // lets the colour thin out to nothing.
                        const bool through = (fade && !hide && l.lv < 256) || (hide && l.lv > 256);
                        if (through) return fxblend::over(colour, old_at(x, y), l.d);
                        return fade_tint(fxf::new_px(x, y), colour, l.d);
                    },
                    what + (hide ? " hidden" : " shown"));
            }
        }
}

TEST_F(FadeFrames, FadeAtLevel256ShowsTheColourFully) {
    // Speed 16 divides 256, so frame 16 lands exactly on the turn; at speed 10 the levels go from
    // 250 to 260 and no frame shows the pure colour.
    const fxf::Frames f = run_display(116, 16, 9, 7, 0xFF0000);
    ASSERT_EQ(f.count(), (511 - 16 + 15) / 16 + 1);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) {
            EXPECT_EQ(f.at(16, x, y), 0xFF0000u);
            // Frame 17 has level 272, 16 past the turn, so the new image already shows through at
            // colour weight 239.
            EXPECT_EQ(f.at(17, x, y), fade_mix(0xFF0000, fxf::new_px(x, y), 255 - 16));
        }
}

TEST_F(FadeFrames, RandomColourIsOneForTheWholeFade) {
    // parameter -1: rand() mod $1000000 once, at the set-up
    srand(77);
    const uint32_t colour = uint32_t(rand() % 0x1000000);
    // Seeding again rewinds the generator, so the effect's first draw is the number taken above.
    // This holds as long as nothing else in the run calls rand() before the effect picks its
    // colour.
    srand(77);
    const fxf::Frames f = run_display(116, 32, 6, 5, -1);
    for (int frame = 1; frame <= f.count(); ++frame) {
        const FadeLevel l = fade_level(32, frame);
        const uint32_t source = l.lv < 256 ? old_at(1, 1) : fxf::new_px(1, 1);
        EXPECT_EQ(f.at(frame, 1, 1), fade_tint(source, colour, l.d)) << frame;
    }
}

TEST_F(FadeFrames, FadeKeepsTheNewImagesMask) {
    // the brush's left half is masked out: the old picture stays there all through
    d->layers_on = 0;
    reset_picture();
    make_brush(1, 30, 20, 0, true);
    fill_new(brush(1)->bitmap, 30, 20);
    // Six frames at speed 100 end on level 511 with colour weight 0, so the visible half must show
    // the plain new image with no trace of the colour.
    ASSERT_TRUE(command("DisplayBrushFX", {"1", std::to_string(ox), std::to_string(oy)},
                        {{"type", "116"}, {"speed", "100"}, {"parameter", "255"}})
                    .ok());
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            EXPECT_EQ(shown(ox + x, oy + y), x >= 15 ? fxf::new_px(x, y) : old_at(x, y));
}

// --- dissolve ---

std::vector<uint8_t> dissolve_noise(unsigned seed, int w, int h) {
    // Returns one byte per pixel, row by row, in the order the effect is expected to draw them,
    // then seeds again so that the next run gets the same bytes. Call it right before each run
    // with that run's width and height, because a run uses the sequence up.
    srand(seed);
    std::vector<uint8_t> n(size_t(w) * size_t(h));
    // The bytes span 0 to 254, so a threshold of 255 already turns every pixel on.
    for (uint8_t &b : n)
        b = uint8_t(rand() % 255);
    srand(seed);
    return n;
}

int dissolve_s(int speed) {
    // Unlike the crossfade and the fade, the named speeds differ here. Other values are held to 1
    // to 8, so 0 and -4 both move one level a frame and 100 moves eight.
    return speed == -1 ? 4 : speed == -2 ? 8 : speed == -3 ? 2 : std::clamp(speed, 1, 8);
}

TEST_F(FadeFrames, DissolveTurnsPixelsOnBelowTheThreshold) {
    for (int speed : {-1, -2, -3, 1, 5, 100}) {
        const int s = dissolve_s(speed), steps = (256 + s - 1) / s;
        const auto rule = [&](const std::vector<uint8_t> &noise, int w, bool hide) {
            // w and hide are parameters that end when this outer lambda returns, so they are
            // copied. The noise is held by reference and must outlive the check, which is why
            // callers keep it in a variable.
            return [&, w, hide](int frame, int x, int y) {
                const int m = std::min(s * frame, 256);
                const bool on = noise[size_t(y * w + x)] < m;
                // A pixel that is on shows the new image in a show and the old one in a hide, so
                // one comparison serves both directions.
                return on != hide ? fxf::new_px(x, y) : old_at(x, y);
            };
        };
        auto noise = dissolve_noise(11, 37, 23);
        const fxf::Frames f = run_display(139, speed, 37, 23);
        EXPECT_EQ(f.count(), steps) << speed;
        expect_frames(f, rule(noise, 37, false), "dissolve display speed " + std::to_string(speed));
        for (bool hide : {false, true}) {
            // Drawn afresh for each direction, since the run before has moved the generator on,
            // and for 23 columns, since the row length decides which byte belongs to which pixel.
            noise = dissolve_noise(12, 23, 37);
            const fxf::Frames l = run_layer(139, speed, 23, 37, hide);
            EXPECT_EQ(l.count(), steps) << speed;
            expect_frames(l, rule(noise, 23, hide), hide ? "dissolve hidden" : "dissolve shown");
        }
    }
    // s 4: 64 steps; after the first every pixel whose byte is below 4 is on
    auto noise = dissolve_noise(5, 20, 10);
    const fxf::Frames f = run_display(139, -1, 20, 10);
    ASSERT_EQ(f.count(), 64);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            EXPECT_EQ(f.at(1, x, y), noise[size_t(y * 20 + x)] < 4 ? fxf::new_px(x, y) : old_at(x, y));
}

TEST_F(FadeFrames, DissolveKeepsTransparentPixelsTransparent) {
    // a palette brush whose left half is its transparent pen
    d->layers_on = 0;
    reset_picture();
    make_brush(1, 16, 8, 0);
    qmBrush *b = brush(1);
    // The true-colour bitmap gives way to an 8-bit image with a palette, so the effect has to find
    // transparency through the pen number and not through a mask.
    free_bitmap(b->bitmap);
    b->bitmap = nullptr;
    b->chunky = alloc_chunky(16, 8, 1);
    b->palette = static_cast<uint32_t *>(qmos_alloc(1024, 1));
    ASSERT_TRUE(b->chunky && b->palette);
    b->palette[3] = 0x00AA00;
    fill_plane_rect(b->chunky, 8, 0, 8, 8, 3);
    b->depth = 8;
    b->transparent_colour = 0;
    auto noise = dissolve_noise(21, 16, 8);
    // Speed 32 is held to 8, giving 32 frames; by the last one every byte is below the threshold,
    // so a pixel still old was kept out by its transparency and not by the noise.
    qmh::Result r = command("DisplayBrushFX", {"1", std::to_string(ox), std::to_string(oy)},
                            {{"type", "139"}, {"speed", "32"}});
    ASSERT_TRUE(r.ok()) << r;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(shown(ox + x, oy + y), x >= 8 ? 0x00AA00u : old_at(x, y)) << x << ", " << y;
    // in a layer, a masked-out half never turns on while the rest dissolves
    qmLayer *l = new_layer(16, 8, false);
    qmBitmap *mask = alloc_mask(nullptr, 16, 8, 1, nullptr, 0);
    fill_mask_rect(mask, 8, 0, 8, 8, MASKVISIBLE);
    l->shown_state->images.mask = mask;
    noise = dissolve_noise(22, 16, 8);
    ASSERT_TRUE(command("ShowLayerFX", {"1"}, {{"type", "139"}, {"speed", "64"}}).ok());
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(shown(ox + x, oy + y), x >= 8 ? fxf::new_px(x, y) : old_at(x, y)) << x << ", " << y;
    layers_free_all(nullptr, &pic, 0, 0);
}

TEST_F(FadeFrames, JumpsEqualSteppedFrames) {
    for (int id : {115, 116, 117, 139}) {
        // Called for its seeding alone; the bytes are not needed. The stepped run and each jump
        // below must start from the same seed, or the dissolve would compare two different
        // patterns.
        dissolve_noise(31, 23, 17);
        const fxf::Frames stepped = run_layer(id, -2, 23, 17, false, 0x123456);
        for (int n : {1, stepped.count() / 2, stepped.count()}) {
            dissolve_noise(31, 23, 17);
            int count = 0;
            const std::vector<uint32_t> jumped = seek_layer(id, -2, 23, 17, n, &count, 0x123456);
            EXPECT_EQ(count, stepped.count()) << id;
            // Frames count from 1 and the recorded list from 0, so frame n is entry n - 1.
            EXPECT_EQ(jumped, stepped.after[size_t(n - 1)]) << id << " frame " << n;
        }
    }
}

TEST_F(FadeFrames, StepCountsOnLargeAreas) {
    struct {
        int id, speed, w, h;
        bool realtime;
        int steps;
    } cases[] = {
        {115, -1, 640, 480, false, 26},   {115, 0, 480, 640, true, 26},   {115, 121, 640, 480, false, 3},
        {115, 1, 1920, 1080, false, 255}, {116, -1, 640, 480, false, 52}, {117, 256, 640, 480, true, 3},
        {116, 1, 640, 480, false, 511},   {139, -1, 640, 480, false, 64}, {139, -2, 1920, 1080, true, 32},
        {139, -3, 640, 480, false, 128},  {139, 99, 640, 480, false, 32}, {139, 0, 1, 1, false, 256},
    };
    // The counts follow from the speed alone: a dissolve at speed 0 takes 256 steps even on a
    // single pixel, and a crossfade at -1 takes 26 in either mode.
    for (const auto &c : cases)
        EXPECT_EQ(fxblend::setup_steps(c.id, c.speed, c.w, c.h, c.realtime), c.steps)
            << c.id << " speed " << c.speed << " " << c.w << " x " << c.h;
}

TEST_F(FadeFrames, EverySpeedAndTinyAreaFinishes) {
    for (int id : {115, 116, 117, 139})
        for (int speed : {INT32_MIN, -4, 0, INT32_MAX})
            for (auto [w, h] : {std::pair{1, 1}, std::pair{1, 3}}) {
                EXPECT_GT(run_display(id, speed, w, h).count(), 0) << id << " speed " << speed;
                EXPECT_GT(run_layer(id, speed, w, h, speed > 0).count(), 0) << id << " speed " << speed;
            }
}

// Random requests of every whole-area effect: display and layer runs, shown and hidden, synchronous
// and asynchronous with jumps, finishes and cancels, at any speed, size and position; every run ends,
// the sanitizers see no stray access and the brush lock is given back.
TEST_F(FadeFrames, RandomRequestsEndAndFreeEverything) {
    // The fixed seed makes each round repeatable, but adding or moving a draw changes all the
    // rounds after it.
    std::mt19937 rng(1234);
    const int ids[] = {115, 116, 117, 132, 134, 135, 136, 137, 138, 139}; // 133 serves pictures only
    const int speeds[] = {INT32_MIN, -3, -2, -1, 0, 1, 2, 7, 255, 256, 1000, INT32_MAX};
    const int places[] = {-1000000000, -40, -3, 0, 5, 60, 95, 99, 2000000000};
    auto pick = [&](auto &a) { return a[rng() % std::size(a)]; };
    for (int round = 0; round < 120; ++round) {
        const int id = pick(ids), speed = pick(speeds), w = 1 + int(rng() % 64), h = 1 + int(rng() % 64);
        // Two rounds in three pass -1, the request for a random colour in the fade; the rest pass
        // an explicit 24-bit value.
        const int parameter = rng() % 3 ? -1 : int(rng() & 0xFFFFFF);
        ox = pick(places), oy = pick(places);
        const std::string what = "id " + std::to_string(id) + " speed " + std::to_string(speed) + " " +
                                 std::to_string(w) + " x " + std::to_string(h) + " at " + std::to_string(ox) +
                                 ", " + std::to_string(oy);
        // 0 draws a brush on the display, 1 runs a layer effect to its end within the command, 2
        // runs it asynchronously and drives it by hand below.
        const int mode = int(rng() % 3);
        if (mode == 0) {
            d->layers_on = 0;
            reset_picture();
            make_brush(1, w, h, 0x123456, rng() % 2);
            EXPECT_TRUE(command("DisplayBrushFX", {"1", std::to_string(ox), std::to_string(oy)},
                                {{"type", std::to_string(id)},
                                 {"speed", std::to_string(speed)},
                                 {"parameter", std::to_string(parameter)}})
                            .ok())
                << what;
            EXPECT_EQ(brush(1)->locked, 0) << what;
            EXPECT_TRUE(call("FreeBrush", {qmh::N(1)}).ok());
            continue;
        }
        const bool hide = rng() % 2, async = mode == 2;
        // Layers get nearer places than brushes, yet still ones wholly outside: at -70 the widest
        // layer, 64 pixels, ends left of the display.
        ox = std::clamp(ox, -70, 120), oy = std::clamp(oy, -70, 120);
        qmLayer *l = new_layer(w, h, hide);
        if (rng() % 3 == 0) {
            qmBitmap *mask = alloc_mask(nullptr, w, h, 1, nullptr, 0);
            // The visible part takes the odd column, so it is not empty even at width 1: width 5
            // gives columns 2 to 4, width 1 gives column 0.
            fill_mask_rect(mask, w / 2, 0, w - w / 2, h, MASKVISIBLE);
            l->shown_state->images.mask = mask;
        }
        const qmh::Result r = command(hide ? "HideLayerFX" : "ShowLayerFX", {"1"},
                                      {{"type", std::to_string(id)},
                                       {"speed", std::to_string(speed)},
                                       {"parameter", std::to_string(parameter)},
                                       {"async", async ? "1" : "0"},
                                       {"forcerealtimelayers", std::to_string(rng() % 2)}});
        EXPECT_TRUE(r.ok()) << what << ": " << r;
        for (int guard = 0; async && guard < 2000; ++guard) {
            qmAsyncDraw *n = last_node();
            if (!n) break;
            const unsigned act = rng() % 10;
            // Out of ten passes on average one finishes the run early, one cancels it, one jumps
            // and seven step. After a finish or a cancel the loop ends at once and n is not used
            // again.
            if (n->finished || act == 0) {
                asyncdraw_step(e.state(), n, 1);
                break;
            }
            if (act == 1) {
                asyncdraw_cancel(e.state(), n);
                break;
            }
            if (act == 2) {
                // From -5 to 294, so jumps also go before the first frame and past the last one of
                // short runs such as the 26-frame crossfade; each must still answer 0.
                int frame = int(rng() % 300) - 5;
                EXPECT_EQ(n->query(ADQ_JUMP, &frame, n->user_data), 0) << what;
                continue;
            }
            EXPECT_EQ(asyncdraw_step(e.state(), n, 0), 0) << what;
        }
        // Draws that are still pending go first, while the layers they work on exist.
        asyncdraw_free_all(e.state());
        layers_free_all(nullptr, &pic, 0, 0);
    }
}

} // namespace
