// Slide, card, split, quad rectangles, up-and-down and swiss: step sizes and counts, frame checks in
// display and real-time layer mode, a jump equal to the frames stepped, and the fill pen on palette
// pictures.
#include "gfx/bitmap_locks.h"
#include "gfx/blit.h"
#include "os/qmos.h"
#include "slide_reference.h"

namespace {

std::pair<int, int> slide_family_setup(int id, int speed, int w, int h) {
    qmEffect fx = {};
    fx.type = id, fx.speed = fx.givenspeed = speed, fx.width = w, fx.height = h, fx.parameter = -1;
    EXPECT_EQ(fx_effect_row(id)->step(&fx, nullptr), 0);
    qmos_free(fx.priv);
    return {fx.speed, fx.steps};
}

TEST(SlideFamilies, StepSizesAndCounts) {
    struct Case {
        int id, speed, w, h, size, steps;
    } cases[] = {
        {101, -1, 640, 480, 10, 128}, // 640 / 60; 2 x 640 / 10
        {102, 50, 640, 480, 30, 43},  // a fixed speed above 30 runs 30
        {103, -1, 640, 480, 8, 120},  {104, -3, 640, 120, 1, 240},
        {111, -1, 640, 480, 10, 48},  {112, 0, 640, 480, 1, 480},
        {110, -1, 640, 480, 10, 193}, {108, -1, 640, 480, 5, 33}, // a quarter of 640, plus one step
        {109, -1, 640, 480, 5, 25},   {107, -2, 640, 480, 10, 64},
        {106, -1, 640, 480, 5, 64},   {106, -1, 1, 1, 1, 1},
        {107, 100, 20, 10, 30, 2},    {107, -1, 1, 1, 1, 2}, // the second pass starts at the side
        {107, 6, 10, 10, 6, 2},
    };
    for (const Case &c : cases) {
        const auto [size, steps] = slide_family_setup(c.id, c.speed, c.w, c.h);
        EXPECT_EQ(size, c.size) << c.id;
        EXPECT_EQ(steps, c.steps) << c.id;
    }
}

class SlideFrames : public SlideFxFrames {};

TEST_F(SlideFrames, SplitInEveryMode) {
    for (int id : {108, 109}) // 37 wide: the right half's strips from 19
        expect_every_mode(id, [id](int speed, int w, int h) { return slref::split(id, speed, w, h); });
}

TEST_F(SlideFrames, QuadrectInEveryMode) {
    expect_every_mode(107, slref::quadrect);
    // a square area: the second pass starts at half the side and the run ends at the side
    const fxf::Frames f = run_display(107, 1, 23, 23);
    expect_reference(f, slref::quadrect(1, 23, 23), false, "square");
    EXPECT_EQ(f.count(), 23);
    EXPECT_EQ(run_display(107, 100, 20, 10).count(), 2);
}

TEST_F(SlideFrames, SwissInEveryMode) {
    expect_every_mode(106, slref::swiss);
    const fxf::Frames f = run_display(106, 2, 30, 20); // 15 reached in the 8th frame, then whole
    EXPECT_EQ(f.count(), 8);
    expect_reference(f, slref::swiss(2, 30, 20), false, "swiss");
}

TEST_F(SlideFrames, UpAndDownInEveryMode) {
    expect_every_mode(110, slref::updown);
}

// Slide and card are not for objects: a picture transition at the display's origin, and a layer show on
// an emulated picture. The fills take the parameter's colour.
TEST_F(SlideFrames, SlideAndCardOnPicturesAndLayers) {
    const uint32_t colour = 0x123456;
    for (int id : {101, 102, 103, 104, 111, 112}) {
        const auto ref = [&](int speed, int w, int h) {
            return id <= 104 ? slref::slide(id, speed, w, h, colour) : slref::card(id, speed, w, h);
        };
        for (int speed : {-1, -2, -3, 10, 101}) {
            const std::string what = std::to_string(id) + " speed " + std::to_string(speed);
            const fxf::Frames f = run_picture(id, speed, int(colour));
            expect_reference(f, ref(speed, 100, 100), false, what + " picture");
        }
        for (const auto &[w, h] : {std::pair{37, 23}, std::pair{23, 37}})
            for (int speed : {-1, -2, -3, 1, 38}) {
                const std::string what = std::to_string(id) + " " + std::to_string(w) + "x" +
                                         std::to_string(h) + " speed " + std::to_string(speed);
                expect_reference(run_emulated(id, speed, w, h, int(colour)), ref(speed, w, h), false,
                                 what + " layer");
            }
    }
}

TEST_F(SlideFrames, AnySpeedAndAreaFinishesInsideTheArea) {
    for (int id = 106; id <= 110; ++id)
        expect_finishes_inside(id);
    for (int id : {101, 102, 103, 104, 111, 112})
        expect_finishes_inside(id, true);
}

// Slide and card draw any frame directly: equal to the frames stepped up to it.
TEST_F(SlideFrames, JumpEqualsReplay) {
    for (int id : {101, 102, 103, 104, 111, 112}) {
        const fxf::Frames stepped = run_emulated(id, 3, 37, 23, 0x203040);
        ASSERT_GT(stepped.count(), 4);
        for (int n : {1, 2, stepped.count() / 2, stepped.count() - 1, stepped.count()}) {
            const fxf::Frames jumped =
                run_emulated(id, 3, 37, 23, 0x203040, n, n % 3 ? 0 : stepped.count() - 1);
            ASSERT_EQ(jumped.count(), 1);
            EXPECT_EQ(jumped.after[0], stepped.after[size_t(n - 1)]) << id << " frame " << n;
        }
    }
}

// On palette pictures the uncovered strip takes the pen nearest to the parameter in the palette of the
// picture that moves; -1 is black.
TEST_F(SlideFrames, FillPenOnPalettePictures) {
    qmBitmap *rgb = nullptr, *pens = nullptr;
    ASSERT_EQ(alloc_chunky_or_bitmap(100, 100, true, &rgb, &pens), 0);
    std::vector<uint32_t> palette(256, 0xFFFFFF);
    palette[3] = 0x00F000, palette[7] = 0x000010, palette[9] = 0x808080;
    qmBitmap *saved_rgb = d->back_bitmap, *saved_pens = d->back_pens;
    d->back_bitmap = nullptr, d->back_pens = pens;
    for (const auto &[parameter, pen] : {std::pair{0x00E800, 3}, std::pair{-1, 7}, std::pair{0x707070, 9}}) {
        fill_plane_rect(pens, 0, 0, 100, 100, 0);
        qmEffect fx = {};
        fx.state = e.state();
        fx.type = 101, fx.speed = 2, fx.parameter = parameter, fx.width = 20, fx.height = 10;
        fx.dispwidth = fx.dispheight = 100, fx.fxblit = 1, fx.norefresh = 1;
        fx.oldpalette = palette.data(), fx.olddepth = 8;
        fx.step = fx_effect_row(101)->step;
        EXPECT_EQ(fx.step(&fx, nullptr), 0);
        fx.phase = 1;
        int finished = 0;
        EXPECT_EQ(fx.step(&fx, &finished), 0);
        qmos_free(fx.priv);
        gfxb::PlaneLock plane(pens, 0);
        ASSERT_TRUE(plane.ok());
        int wrong = 0;
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 4; ++x)
                wrong += plane.base[y * plane.bpr + x] != (x < 2 && y < 10 ? pen : 0);
        EXPECT_EQ(wrong, 0) << parameter;
    }
    d->back_bitmap = saved_rgb, d->back_pens = saved_pens;
    free_image_parts(&rgb, nullptr, nullptr, &pens, nullptr);
}

} // namespace
