// The effect kernels against their formulas: colour filters on single pixels of several formats, the
// levels stretch, convolution widths and passes, oil paint, the ripple and swirl displacements, and the
// YUV conversion with its scaled sampling.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// the sanitizer's allocator hooks (GCC ships no header for them)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*made)(const volatile void *, size_t),
                                                         void (*freed)(const volatile void *));
// The free hook is handed a pointer and no size, so HeapPeak asks for the block's size through
// this call.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
#endif

#include "gfx/fx_kernels.h"
#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "reference.h"

namespace {

struct Px {
    int r, g, b;
};

// One 32-bit pixel (format 10, alpha byte set) through a kernel; the result's channels and alpha byte.
template <typename Fn> uint32_t run32(uint32_t pixel, Fn fn, int format = PIXFMT_ARGB32) {
    // Kernels work in place, so the pixel is copied and handed over as a picture of 1 x 1.
    uint32_t p = pixel;
    fn(&p, format);
    return p;
}

TEST(ColourFilterKernels, SinglePixelsByFormula) {
    struct Case {
        const char *name;
        Px in;
        Px out;
        // The lambdas in the table capture nothing, which is what lets them convert to this plain
        // function pointer.
        void (*fn)(uint32_t *, int);
    };
    // Solarize inverts a channel that lies above the threshold: at threshold 0, 200 becomes 55 and
    // 255 becomes 0, while 0 is not above it and stays 0. At 255 nothing can lie above. Hue 0 and
    // hue 200 are equally far from 100, and both carry red to the opposite side of the colour
    // circle, with green one short of full.
    const Case cases[] = {
        {"sepia 204 on black",
         {0, 0, 0},
         {51, 29, 29},
         [](uint32_t *p, int f) { sepia_pixels32(p, 1, 1, 1, f, 204); }},
        {"hue 200 on red",
         {255, 0, 0},
         {0, 254, 255},
         [](uint32_t *p, int f) {
             qmModulateJob j = {p, 1, 1, 1, f, 100, 100, 200};
             modulate_pixels32(&j);
         }},
        {"hue 0 on red",
         {255, 0, 0},
         {0, 254, 255},
         [](uint32_t *p, int f) {
             qmModulateJob j = {p, 1, 1, 1, f, 100, 100, 0};
             modulate_pixels32(&j);
         }},
        {"contrast of mid-grey",
         {128, 128, 128},
         {128, 128, 128},
         [](uint32_t *p, int f) { contrast_pixels32(p, 1, 1, 1, f, 1); }},
        {"contrast keeps white",
         {255, 255, 255},
         {255, 255, 255},
         [](uint32_t *p, int f) { contrast_pixels32(p, 1, 1, 1, f, 1); }},
        {"contrast keeps black",
         {0, 0, 0},
         {0, 0, 0},
         [](uint32_t *p, int f) { contrast_pixels32(p, 1, 1, 1, f, -1); }},
        {"solarize 255 changes nothing",
         {200, 10, 255},
         {200, 10, 255},
         [](uint32_t *p, int f) { solarize_pixels32(p, 1, 1, 1, f, 255); }},
        {"solarize 0 inverts",
         {200, 0, 255},
         {55, 0, 0},
         [](uint32_t *p, int f) { solarize_pixels32(p, 1, 1, 1, f, 0); }},
    };
    for (const Case &c : cases)
        for (int format : {10, 11, 12, 13}) {
            SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(format));
            // The pixel goes in with alpha 0xFF and is expected back with alpha 0, even from the
            // cases that leave the colours alone. A filter that passed the alpha byte through
            // would fail here.
            const uint32_t in = ref::pix32_of(format, {c.in.r, c.in.g, c.in.b}, 0xFF);
            const uint32_t out = run32(in, c.fn, format);
            EXPECT_EQ(out, ref::pix32_of(format, {c.out.r, c.out.g, c.out.b}, 0)) << std::hex << out;
        }
}

TEST(ColourFilterKernels, SixteenBitPixelsUseWidenedFields) {
    // sepia on black: 51 -> field 6, 29 -> green field 7 and blue field 3
    uint16_t p = 0;
    sepia_pixels16(&p, 1, 1, 1, PIXFMT_RGB16, 204);
    // 6 << 11 | 7 << 5 | 3 is 0x30E3; the low bits of each channel are cut off, not rounded.
    EXPECT_EQ(p, (51 >> 3) << 11 | (29 >> 2) << 5 | 29 >> 3);
    // solarize inverts the fields bit for bit
    p = uint16_t(31 << 11 | 0 << 5 | 1);
    // Red 31 becomes 0 and blue 1 becomes 30, its complement in five bits. Green 0 is not above
    // the threshold and stays 0 instead of turning into 63.
    solarize_pixels16(&p, 1, 1, 1, PIXFMT_RGB16, 0);
    EXPECT_EQ(p, 0 << 11 | 0 << 5 | 30);
    // a swapped 15-bit format round-trips through R5G6B5
    const uint32_t red15 = ref::pix16_of(2, {31, 0, 0});
    p = uint16_t(red15);
    // Threshold 255 leaves the colour alone, so only the conversion there and back is at work. Red
    // has five bits in both layouts and loses nothing.
    solarize_pixels16(&p, 1, 1, 1, 2, 255);
    EXPECT_EQ(p, red15);
}

TEST(ColourFilterKernels, LevelsStretchAndMonochromeOutput) {
    // uniform: black equals white, nothing changes (alpha stays too)
    std::vector<uint32_t> px(12, 0xFF406080);
    // One colour throughout gives a single brightness level, so there is no range to stretch, and
    // the picture has to come back whole, alpha included.
    qmLevelsJob j = {px.data(), 4, 3, 4, 0, 12, PIXFMT_ARGB32, 4};
    levels_stretch(&j);
    for (uint32_t p : px)
        EXPECT_EQ(p, 0xFF406080u);
    // two grey levels 100 and 150, half each: black 100, white 150, each channel through the table
    std::vector<uint32_t> two = {0x646464, 0x969696, 0x646464, 0x969696};
    qmLevelsJob k = {two.data(), 4, 1, 4, 0, 4, PIXFMT_ARGB32, 4};
    // The range 100 to 150 is spread over 0 to 255: (100 - 100) * 255 / 50 is 0 and (150 - 100) *
    // 255 / 50 is 255.
    levels_stretch(&k);
    EXPECT_EQ(two[0], 0u);
    EXPECT_EQ(two[1], 0xFFFFFFu);
    // mono output: white by format
    uint32_t w[2] = {1, 1};
    const uint8_t pens[2] = {0, 7};
    // Both words start as 1, which is neither expected result, so both must be written. White
    // fills the three colour bytes of this format and leaves its low byte, the alpha, at 0.
    mono_expand32(w, pens, 2, 1, 2, PIXFMT_RGBA32);
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 0xFFFFFF00u);
}

// --- convolution ---

TEST(ConvolveKernels, Widths) {
    // With radius 0 the width follows from sigma, here 7, three taps on either side of the centre.
    // A given radius decides it instead: 2 * ceil(2.2) + 1 is 7 as well. Sigma 0 or NaN falls back
    // to 1, a kernel of the pixel alone, and a huge radius is held to QM_MAX_KERNEL_WIDTH.
    EXPECT_EQ(gauss_width_1d(0, 1), 7);
    EXPECT_EQ(gauss_width_1d(2.2, 1), 7);
    EXPECT_EQ(gauss_width_1d(0, 0), 1);
    EXPECT_EQ(gauss_width_2d(0, 0), 1);
    EXPECT_EQ(gauss_width_2d(1e300, 1), QM_MAX_KERNEL_WIDTH);
    EXPECT_EQ(gauss_width_1d(0, NAN), 1);
    // A width must stay odd even at an extreme sigma, or the window would have no centre pixel.
    EXPECT_EQ(gauss_width_1d(0, 1e300) % 2, 1);
}

TEST(ConvolveKernels, BlurMatchesTheSeparableFormulaAndFiltersAlpha) {
    const int W = 9, H = 7;
    std::mt19937 rng(5);
    std::vector<uint32_t> px(W * H);
    std::vector<uint8_t> alpha(W * H);
    std::vector<int> r(W * H), a(W * H);
    for (int i = 0; i < W * H; i++) {
        px[i] = rng() | 0xFF000000u;
        alpha[i] = uint8_t(rng());
        // The channels are copied out before the call because convolve_image overwrites the
        // picture and the plane in place.
        r[i] = int(px[i] >> 16 & 255), a[i] = alpha[i];
    }
    qmConvolveJob j = {px.data(), W, H, W, PIXFMT_ARGB32, 4, alpha.data(), W, 2, 1.0, CONVOLVE_BLUR};
    convolve_image(&j);
    // The reference takes its width from the library, so this test checks the filtering and leaves
    // the width rule to the test above.
    const int n = gauss_width_1d(2, 1.0);
    const std::vector<int> er = ref::gauss_blur(r, W, H, n, 1.0), ea = ref::gauss_blur(a, W, H, n, 1.0);
    for (int i = 0; i < W * H; i++) {
        ASSERT_EQ(int(px[i] >> 16 & 255), er[i]) << i;
        ASSERT_EQ(px[i] >> 24, 0u) << "alpha byte dropped";
        ASSERT_EQ(alpha[i], ea[i]) << i;
    }
}

// Uniform pictures make the result predictable without a reference. An edge kernel's weights
// cancel out, giving black; blur and sharpen weights add up to one, giving the same colour within
// a rounding step of 1. Where the kernel is wider than the picture the pixels stay untouched:
// radius 6 means 2 * 6 + 1 = 13 taps against 12 columns.
TEST(ConvolveKernels, EdgeCasesOfTheModes) {
    const int W = 12, H = 10;
    struct Case {
        const char *name;
        int mode;
        double radius, sigma;
        int width, height; // the rectangle
        uint32_t fill;
        uint32_t expect; // every pixel
        int tolerance;
    };
    const Case cases[] = {
        {"blur with sigma 0 leaves the image", CONVOLVE_BLUR, 0, 0, W, H, 0x00123456, 0x00123456, 0},
        {"edge of a uniform image is black", CONVOLVE_EDGE, 0, 0, W, H, 0x00808080, 0, 0},
        {"sharpen smaller than the kernel", CONVOLVE_SHARPEN, 6, 1, W, H, 0x00405060, 0x00405060, 0},
        {"sharpen of uniform stays within 1", CONVOLVE_SHARPEN, 1, 1, W, H, 0x00405060, 0x00405060, 1},
        {"blur of uniform stays within 1", CONVOLVE_BLUR, 3, 1.5, W, H, 0x00C8C8C8, 0x00C8C8C8, 1},
        {"emboss smaller than the kernel", CONVOLVE_EMBOSS, 20, 1, W, H, 0x00010203, 0x00010203, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> px(W * H, c.fill);
        // The null plane and its stride of 0 stand for a picture without separate alpha.
        qmConvolveJob j = {px.data(), c.width, c.height, W,       PIXFMT_ARGB32, 4,
                           nullptr,   0,       c.radius, c.sigma, c.mode};
        convolve_image(&j);
        for (uint32_t p : px)
            for (int s : {0, 8, 16})
                ASSERT_NEAR(int(p >> s & 255), int(c.expect >> s & 255), c.tolerance);
    }
}

TEST(ConvolveKernels, OilPaintKeepsWholePixelsAndTakesTheCommonestBrightness) {
    std::vector<uint32_t> px(25, 0xAA102030);
    qmOilPaintJob j = {px.data(), 5, 5, 5, PIXFMT_ARGB32, 0, 1};
    oil_paint_pixels32(&j);
    for (uint32_t p : px)
        EXPECT_EQ(p, 0xAA102030u) << "uniform stays uniform, alpha kept";
    // one odd pixel in the middle of a 3 x 3 window loses to its eight neighbours
    px.assign(25, 0x01000000);
    // Pixel 12 is row 2, column 2, the centre of the 5 x 5 picture. At radius 1 it sees eight dark
    // pixels and itself, so the dark level wins 8 to 1, and the expected word shows that the top
    // byte comes from the winning pixel too.
    px[12] = 0x02FFFFFF;
    oil_paint_pixels32(&j);
    EXPECT_EQ(px[12], 0x01000000u);
    // a huge radius is held to the picture
    qmOilPaintJob big = {px.data(), 5, 5, 5, PIXFMT_ARGB32, 0, 1e12};
    // 1e12 does not fit a 32-bit int, so the radius has to be limited before it can serve as a
    // window bound.
    oil_paint_pixels32(&big);
    EXPECT_EQ(px[0], 0x01000000u);
}

// --- ripple and swirl ---

struct Picture {
    int w, h;
    std::vector<uint32_t> px;
    std::vector<uint8_t> alpha;
    // The same seed gives the same picture. The top byte of each pixel is 0, and the alpha samples
    // are made odd, so none of them is 0.
    Picture(int W, int H, unsigned seed) : w(W), h(H), px(W * H), alpha(W * H) {
        std::mt19937 rng(seed);
        for (auto &p : px)
            p = rng() & 0xFFFFFF;
        for (auto &a : alpha)
            a = uint8_t(rng() | 1);
    }
};

// Works out for each pixel which source pixel the swirl should read, then compares the pixel and
// its alpha sample with that place in a copy taken beforehand. The turn is strongest at the centre
// and falls with the square of (1 - t / r) to nothing at the circle's edge.
TEST(RippleSwirlKernels, SwirlMovesPixelsByTheFormulaBothWays) {
    for (int degrees : {90, -90, 0}) {
        SCOPED_TRACE(degrees);
        const int W = 11, H = 7;
        Picture p(W, H, 3);
        const Picture orig = p;
        std::vector<double> sine(QM_TRIG_STEPS), cosine(QM_TRIG_STEPS);
        // The cleared job has no first or second picture, so the target is both source and
        // destination, and reads must still see the pixels from before the pass. The tables belong
        // to the caller and have to be attached before swirl_prepare.
        qmSwirlJob j = {};
        j.target = p.px.data(), j.target_ppr = W, j.format = PIXFMT_ARGB32, j.width = W, j.height = H;
        j.sine = sine.data(), j.cosine = cosine.data();
        j.target_alpha = p.alpha.data(), j.target_alpha_bpr = W;
        swirl_prepare(&j);
        ASSERT_EQ(swirl_pixels32(&j, degrees), 1);
        // The shorter side is stretched to the longer one, so the circle of radius r becomes an
        // ellipse touching all four borders. For 11 x 7, r is 5.5 and ky is 11 / 7; kx can be 1
        // because W is the larger side.
        const double cx = W / 2.0, cy = H / 2.0, kx = 1, ky = double(W) / H, r = std::max(cx, cy);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const double u = (x - cx) * kx, v = (y - cy) * ky;
                int sx = x, sy = y;
                if (u * u + v * v < r * r) {
                    // The squared distance and its root are both cut to whole numbers. Pixel (5,
                    // 3) at 90 degrees has u = -0.5 and v = -0.79, so t is 0 and it gets the full
                    // turn of 1.5708. With sine near 1 and cosine near 0 it reads column int(0.79
                    // + 5.5) = 6 and row int(-0.32 + 3.5) = 3.
                    const double t = std::floor(std::sqrt(std::floor(u * u + v * v)));
                    const double b = degrees * M_PI / 180 * (1 - t / r) * (1 - t / r);
                    double s, c;
                    // For turns of 0 or more the expected sine belongs to a table step of 0.001,
                    // so 1.5708 uses step 1570. The angle is summed step by step, not multiplied,
                    // to carry the same rounding as a table built by addition; a tiny difference
                    // can tip a truncated coordinate. A negative turn would give a negative step,
                    // so its sine is taken directly.
                    if (degrees >= 0) {
                        const int k = int(b / 0.001);
                        double acc = 0;
                        for (int i = 0; i < k; i++)
                            acc += 0.001;
                        s = std::sin(acc), c = std::cos(acc);
                    } else {
                        s = std::sin(b), c = std::cos(b);
                    }
                    sx = std::clamp(int((u * c - v * s) / kx + cx), 0, W - 1);
                    sy = std::clamp(int((v * c + u * s) / ky + cy), 0, H - 1);
                }
                ASSERT_EQ(p.px[y * W + x], orig.px[sy * W + sx]) << x << "," << y;
                ASSERT_EQ(p.alpha[y * W + x], orig.alpha[sy * W + sx]) << x << "," << y;
            }
        // the corners lie outside the circle
        EXPECT_EQ(p.px[0], orig.px[0]);
        // For the last pixel u is 4.5 and v about 3.93, a squared distance of 35.7 against 30.25
        // for the circle.
        EXPECT_EQ(p.px[W * H - 1], orig.px[W * H - 1]);
    }
}

// The expected source of a pixel lies along its line from the centre, pushed by a sine of the
// distance that weakens towards max_radius. Amplitude 0 must leave the picture as it was, and 40
// pushes reads far past the border, which exercises the clamping.
TEST(RippleSwirlKernels, RippleFollowsTheDampedSineAndKeepsItsCentre) {
    const int W = 13, H = 9, cx = 6, cy = 4, m = 6;
    for (int amplitude : {0, 3, 40}) {
        SCOPED_TRACE(amplitude);
        Picture p(W, H, 9);
        const Picture orig = p;
        std::vector<int> dist(W * H);
        std::vector<double> sine(QM_TRIG_STEPS);
        qmRippleJob j = {};
        j.target = p.px.data(), j.target_ppr = W, j.format = PIXFMT_ARGB32, j.width = W, j.height = H;
        j.distances = dist.data(), j.sine = sine.data(), j.wavelength = 5, j.amplitude = amplitude,
        j.phase = 1;
        j.centre_x = cx, j.centre_y = cy, j.max_radius = m;
        ripple_prepare(&j);
        // At frame -1 the expected values use the job's own amplitude and phase, with no change by
        // frame.
        ASSERT_EQ(ripple_pixels32(&j, -1), 1);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const int d = int(std::sqrt(double((y - cy) * (y - cy) + (x - cx) * (x - cx))));
                double l = d / 5.0 * 2 * M_PI - 1;
                // The phase makes the angle negative near the centre, where d = 0 gives -1. Adding
                // a turn brings it to 5.28, so the step count below cannot be negative.
                while (l < 0)
                    l += 2 * M_PI;
                double acc = 0;
                for (int i = 0; i < int(l / 0.001); i++)
                    acc += 0.001;
                // Pixel (9, 4) at amplitude 3 has d = 3 and an angle of 2.77, whose sine is 0.364,
                // so o is 0.5 * 3 * 0.364 = 0.546, and 0.91 after the scaling by 5 / 3. It reads
                // column int(3 * 0.91 + 9) = 11. Past max_radius the factor turns negative and
                // does not stop: a corner at distance 7 has -1/6.
                double o = double(m - d) / m * amplitude * std::sin(acc);
                // The centre has d = 0 and must skip the division; its offsets are multiplied by 0
                // below, so it stays in place.
                if (d) o = o * 5 / d;
                const int sx = std::clamp(int((x - cx) * o + x), 0, W - 1);
                const int sy = std::clamp(int((y - cy) * o + y), 0, H - 1);
                ASSERT_EQ(p.px[y * W + x], orig.px[sy * W + sx]) << x << "," << y;
            }
        EXPECT_EQ(p.px[cy * W + cx], orig.px[cy * W + cx]);
        if (amplitude == 0) {
            EXPECT_EQ(p.px, orig.px);
        }
    }
}

// Both pictures are of one colour, so it does not matter which pixel the swirl reads and only the
// mixing shows in the result.
TEST(RippleSwirlKernels, TransitionFramesBlendAndFade) {
    const int W = 4, H = 4;
    std::vector<uint32_t> target(W * H, 0), first(W * H, 0x00FF0000), second(W * H, 0x000000FF);
    std::vector<double> sine(QM_TRIG_STEPS), cosine(QM_TRIG_STEPS);
    qmSwirlJob j = {};
    j.first = first.data(), j.second = second.data(), j.target = target.data();
    j.first_ppr = j.second_ppr = j.target_ppr = W, j.format = PIXFMT_ARGB32, j.width = W, j.height = H;
    j.sine = sine.data(), j.cosine = cosine.data();
    swirl_prepare(&j);
    // frame 360: level 127, the angle 360 turns whole; g + floor((s - g) * 127 / 256)
    ASSERT_EQ(swirl_pixels32(&j, 360), 1);
    // Level 127 is the weight of the first picture. Red climbs from 0 to 32385 >> 8 = 126, and
    // blue falls from 255 by 127, because shifting the negative product rounds down, to 128. The
    // expected word is 0x007E0080.
    const int red = (255 * 127) >> 8, blue = 255 + ((-255 * 127) >> 8);
    EXPECT_EQ(target[5], uint32_t(red) << 16 | uint32_t(blue));
    // the alpha path: the alpha scaled by the level, fade 1 takes 255 - level
    std::vector<uint8_t> fa(W * H, 200), ta(W * H, 9);
    // The size is unchanged, so the tables prepared above serve again. At frame 0 with fade 1 the
    // level is full: alpha 200 arrives undiminished in place of the old 9, and the first picture's
    // red replaces the blend.
    j.second = nullptr, j.first_alpha = fa.data(), j.first_alpha_bpr = W;
    j.target_alpha = ta.data(), j.target_alpha_bpr = W, j.fade = 1;
    ASSERT_EQ(swirl_pixels32(&j, 0), 1);
    EXPECT_EQ(ta[0], 200);
    EXPECT_EQ(target[0], 0x00FF0000u);
}

// Runs the kernel at every fast-path level this processor has; each must give the generic level's bytes.
template <typename Run> void expect_every_level_alike(Run run) {
    // The generic result is the yardstick and is made first. Since run is called again for each
    // level and the kernels work in place, it has to rebuild its buffers from a fixed seed each
    // time. A level the processor lacks is refused with false and skipped, and the normal setting
    // is restored at the end because the level is global.
    ASSERT_TRUE(gfx_set_fast_path_level("generic"));
    const std::vector<uint8_t> generic = run();
    for (const char *level : {"sse2", "avx2", "avx512"}) {
        if (!gfx_set_fast_path_level(level)) continue;
        EXPECT_EQ(run(), generic) << level;
    }
    gfx_set_fast_paths(true);
}

// The buffers of one displacement pass: random first and second pictures (pixels or pens), planes and
// a target; the result is the target's bytes, planes included.
struct DisplaceCase {
    int w, h;
    int variant; // 0 pixels, 1 target planes, 2 first alpha (fading), 3 second picture, 4 pens, 5 16-bit
    std::vector<uint32_t> first, second, target, pal1, pal2;
    std::vector<uint8_t> pens1, pens2, alpha, mask, target_alpha, target_mask;
    DisplaceCase(int W, int H, int v, unsigned seed) : w(W), h(H), variant(v) {
        std::mt19937 rng(seed);
        auto fill32 = [&](std::vector<uint32_t> &b, size_t n) {
            b.resize(n);
            for (auto &p : b)
                p = rng();
        };
        auto fill8 = [&](std::vector<uint8_t> &b, size_t n) {
            b.resize(n);
            for (auto &p : b)
                p = uint8_t(rng());
        };
        const size_t n = size_t(W) * H, mask_bpr = size_t(W + 7) / 8;
        fill32(first, n), fill32(second, n), fill32(target, n), fill32(pal1, 256), fill32(pal2, 256);
        fill8(pens1, n), fill8(pens2, n), fill8(alpha, n), fill8(mask, mask_bpr * H);
        fill8(target_alpha, n), fill8(target_mask, mask_bpr * H);
        // Every third alpha sample is cleared, so that rows mix fully transparent pixels with
        // others instead of relying on chance.
        for (size_t i = 0; i < n; i += 3)
            alpha[i] = 0;
    }
    // Points the job's shared fields at the buffers the variant uses.
    template <typename Job> void wire(Job &j) {
        // Swirl and ripple jobs name these fields alike, so one template serves both. The job only
        // borrows the buffers: the case has to outlive it, and a copy of the case needs wiring of
        // its own. Fields a variant does not set rely on the caller having cleared the job.
        const int mask_bpr = (w + 7) / 8;
        j.width = w, j.height = h, j.format = variant == 5 ? 4 : PIXFMT_ARGB32;
        j.target = target.data(), j.target_ppr = w;
        if (variant == 1) {
            j.target_alpha = target_alpha.data(), j.target_alpha_bpr = w;
            j.target_mask = target_mask.data(), j.target_mask_bpr = mask_bpr;
        }
        if (variant == 2) {
            j.first = first.data(), j.first_ppr = w, j.first_alpha = alpha.data(), j.first_alpha_bpr = w;
            j.target_alpha = target_alpha.data(), j.target_alpha_bpr = w, j.fade = 1;
        }
        if (variant == 3) j.first = first.data(), j.first_ppr = w, j.second = second.data(), j.second_ppr = w;
        if (variant == 4) {
            // The pens are random bytes, which is why both palettes need the full 256 entries.
            j.first = pens1.data(), j.first_ppr = w, j.first_palette = pal1.data();
            j.second = pens2.data(), j.second_ppr = w, j.second_kind = 1, j.second_palette = pal2.data();
            j.first_mask = mask.data(), j.first_mask_bpr = mask_bpr;
        }
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(reinterpret_cast<const uint8_t *>(target.data()),
                                 reinterpret_cast<const uint8_t *>(target.data() + target.size()));
        // The planes are appended in every variant, so a stray write into a plane the job was not
        // given shows up as well.
        out.insert(out.end(), target_alpha.begin(), target_alpha.end());
        out.insert(out.end(), target_mask.begin(), target_mask.end());
        return out;
    }
};

TEST(RippleSwirlKernels, FastPathsGiveTheGenericBytes) {
    struct Size {
        int w, h;
    };
    // Narrow, flat and odd sizes leave rows shorter than a vector step or with a remainder, and
    // swap which side the swirl stretches.
    const Size sizes[] = {{13, 7}, {7, 13}, {1, 9}, {9, 1}, {31, 17}, {64, 48}};
    // swirl radii just inside and just past 4096, where whole square roots leave single precision
    for (const Size &z : {Size{8190, 3}, Size{8200, 2}})
        for (int frame : {-90, 45, 180}) {
            SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " swirl " << frame);
            expect_every_level_alike([&] {
                // The case is built inside the lambda, so each level starts from identical bytes.
                // The offset keeps the seed positive for negative frames.
                DisplaceCase c(z.w, z.h, 0, unsigned(frame + 3000));
                std::vector<double> sine(QM_TRIG_STEPS), cosine(QM_TRIG_STEPS);
                qmSwirlJob j = {};
                c.wire(j);
                j.sine = sine.data(), j.cosine = cosine.data();
                swirl_prepare(&j);
                EXPECT_EQ(swirl_pixels32(&j, frame), 1);
                return c.bytes();
            });
        }
    for (const Size &z : sizes)
        for (int variant = 0; variant <= 5; variant++) {
            SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " variant " << variant);
            for (int frame : {-359, -90, -1, 0, 45, 180, 359, 400, 719}) {
                SCOPED_TRACE(frame);
                expect_every_level_alike([&] {
                    DisplaceCase c(z.w, z.h, variant, unsigned(frame + 1000));
                    std::vector<double> sine(QM_TRIG_STEPS), cosine(QM_TRIG_STEPS);
                    qmSwirlJob j = {};
                    c.wire(j);
                    j.sine = sine.data(), j.cosine = cosine.data();
                    swirl_prepare(&j);
                    EXPECT_EQ(variant == 5 ? swirl_pixels16(&j, frame) : swirl_pixels32(&j, frame), 1);
                    return c.bytes();
                });
            }
            struct Centre {
                int x, y;
            };
            // inside, on a corner, outside, and too far for a table of distances
            for (const Centre centre :
                 {Centre{z.w / 2, z.h / 3}, Centre{0, 0}, Centre{-40, z.h + 9}, Centre{1 << 21, -(1 << 21)}})
                for (int frame : {-1, 0, 3, 9}) {
                    SCOPED_TRACE(testing::Message()
                                 << "ripple at " << centre.x << "," << centre.y << " frame " << frame);
                    expect_every_level_alike([&] {
                        DisplaceCase c(z.w, z.h, variant, unsigned(frame + 7));
                        std::vector<int> dist(size_t(z.w) * z.h);
                        std::vector<double> sine(QM_TRIG_STEPS);
                        qmRippleJob j = {};
                        c.wire(j);
                        j.distances = dist.data(), j.sine = sine.data(), j.wavelength = 3.5, j.amplitude = 6;
                        j.amplitude_step = 1.5, j.half_frames = 5, j.phase = 2;
                        j.centre_x = centre.x, j.centre_y = centre.y,
                        j.max_radius = std::max(z.w, z.h) / 2 + 1;
                        ripple_prepare(&j);
                        EXPECT_EQ(variant == 5 ? ripple_pixels16(&j, frame) : ripple_pixels32(&j, frame), 1);
                        std::vector<uint8_t> out = c.bytes();
                        // The kernel also leaves its last source position in the job; the low byte
                        // of each coordinate is compared along with the picture.
                        out.push_back(uint8_t(j.last_sx)), out.push_back(uint8_t(j.last_sy));
                        return out;
                    });
                }
        }
}

// A window leaves every pixel and plane bit outside it as it was and writes inside it what the whole
// pass writes there, reading its sources from anywhere in the picture, at every fast-path level; the
// swirl's table of turns then reaches only from the window's nearest point to its farthest corner.
TEST(RippleSwirlKernels, WindowWritesOnlyItsPixels) {
    struct Window {
        int x, y, w, h;
    };
    // The windows lie inside, cross the top left and bottom right borders, span one column or one
    // row, are empty, cover more than the picture, miss it to the right, contain the centre, sit
    // beside it, or lie in a corner wholly outside the swirl's circle.
    const Window windows[] = {
        {5, 3, 13, 9}, {-6, -4, 11, 10},         {30, 18, 20, 20}, {9, 0, 1, 23}, {0, 22, 37, 1},
        {3, 7, 0, 5},  {-100, -100, 1000, 1000}, {40, 5, 5, 5},    {14, 9, 8, 5}, {26, 12, 6, 4},
        {0, 0, 3, 3}};
    const int W = 37, H = 23, mask_bpr = (W + 7) / 8;
    const auto run = [&](DisplaceCase &c, bool strudel, int frame, const qmDisplaceWindow &window) {
        std::vector<double> sine(QM_TRIG_STEPS), cosine(QM_TRIG_STEPS);
        std::vector<int> dist(size_t(W) * H);
        const bool small = c.variant == 5;
        if (strudel) {
            qmSwirlJob j = {};
            c.wire(j);
            // The window is set before swirl_prepare, because the range of the table depends on
            // it.
            j.sine = sine.data(), j.cosine = cosine.data(), j.window = window;
            swirl_prepare(&j);
            EXPECT_EQ(small ? swirl_pixels16(&j, frame) : swirl_pixels32(&j, frame), 1);
            return;
        }
        qmRippleJob j = {};
        c.wire(j);
        j.distances = dist.data(), j.sine = sine.data(), j.wavelength = 3.5, j.amplitude = 6;
        j.amplitude_step = 1.5, j.half_frames = 5, j.phase = 2;
        j.centre_x = W / 2, j.centre_y = H / 3, j.max_radius = W / 2 + 1, j.window = window;
        ripple_prepare(&j);
        EXPECT_EQ(small ? ripple_pixels16(&j, frame) : ripple_pixels32(&j, frame), 1);
    };
    for (const char *level : {"generic", "sse2", "avx2", "avx512"}) {
        if (!gfx_set_fast_path_level(level)) continue;
        for (int variant = 0; variant <= 5; variant++)
            for (bool strudel : {false, true})
                for (int frame : strudel ? std::vector<int>{-90, 45, 400} : std::vector<int>{-1, 3, 7})
                    for (const Window &win : windows) {
                        SCOPED_TRACE(testing::Message()
                                     << level << " variant " << variant << (strudel ? " swirl " : " ripple ")
                                     << frame << " window " << win.x << "," << win.y << " " << win.w << "x"
                                     << win.h);
                        const unsigned seed = unsigned(variant * 100 + frame + 500);
                        const DisplaceCase before(W, H, variant, seed);
                        // Both runs start from copies of the same buffers, and run wires its job
                        // to the copy it is given, so before stays as the record of the untouched
                        // state.
                        DisplaceCase whole = before, part = before;
                        run(whole, strudel, frame, {});
                        // The leading 1 switches the window on; the empty braces above leave it
                        // off, and the pass covers the picture.
                        run(part, strudel, frame, {1, win.x, win.y, win.w, win.h});
                        const size_t bpp = variant == 5 ? 2 : 4;
                        const auto *got = reinterpret_cast<const uint8_t *>(part.target.data());
                        for (int y = 0; y < H; y++)
                            for (int x = 0; x < W; x++) {
                                const bool in =
                                    x >= win.x && x < win.x + win.w && y >= win.y && y < win.y + win.h;
                                const DisplaceCase &want = in ? whole : before;
                                const size_t i = size_t(y) * W + size_t(x);
                                const auto *px = reinterpret_cast<const uint8_t *>(want.target.data());
                                ASSERT_EQ(std::memcmp(got + i * bpp, px + i * bpp, bpp), 0) << x << "," << y;
                                ASSERT_EQ(part.target_alpha[i], want.target_alpha[i]) << x << "," << y;
                                const size_t byte = size_t(y) * mask_bpr + size_t(x) / 8;
                                // A window edge can fall inside a mask byte, so bits are compared
                                // one at a time. With the window starting at column 5, bit 0x04 of
                                // the first byte may change while the five bits above it must not.
                                const int bit = 0x80 >> (x & 7);
                                ASSERT_EQ(part.target_mask[byte] & bit, want.target_mask[byte] & bit)
                                    << x << "," << y;
                            }
                    }
    }
    gfx_set_fast_paths(true);
}

// The swirl's vector rows take whole square roots below 2^24 in single precision: the truncated root
// is the whole root or one above it, which one product detects.
TEST(RippleSwirlKernels, SinglePrecisionRootsOneProductFromTheWholeRoot) {
    // Mismatches are counted and reported once, as the loop runs through nearly 17 million values.
    // Each n below 2^24 is exact as a float, so the root is the only step that rounds.
    int wrong = 0;
    for (int32_t n = 0; n < (1 << 24); n++) {
        int32_t t = int32_t(std::sqrt(float(n)));
        // The comparison counts as 1 when t is too large: a t of 4096 for n = 16777215 has the
        // square 16777216 and drops to 4095. The product stays within 2^24 and cannot overflow.
        t -= t * t > n;
        wrong += t != isqrt(n);
    }
    EXPECT_EQ(wrong, 0);
}

TEST(ConvolveKernels, FastBlurGivesTheGenericBytes) {
    struct Case {
        int w, h;
        double radius, sigma;
        int format, bpp; // bpp 1: the alpha plane alone
    };
    // windows shorter than the picture (a ring that wraps) and taller (every row kept), rows narrower
    // and wider than the lanes' groups, and wide low pictures at radii as large as their width
    const Case cases[] = {{1, 1, 5, 5 / 3.0, 10, 4}, {3, 17, 5, 5 / 3.0, 10, 4}, {37, 5, 2, 1, 11, 4},
                          {33, 29, 5, 1.7, 12, 4},   {19, 21, 0, 0.8, 13, 4},    {40, 9, 20, 9, 10, 4},
                          {23, 18, 3, 1, 4, 2},      {17, 16, 4, 2, 10, 1},      {64, 3, 1.5, 0.5, 10, 4},
                          {70, 40, 5, 2, 10, 4},     {70, 20, 30, 10, 11, 4},    {61, 2, 60, 20, 10, 4},
                          {150, 1, 150, 50, 10, 4},  {2, 61, 60, 20, 10, 4},     {13, 70, 8, 3, 10, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " radius " << c.radius << " format " << c.format);
        expect_every_level_alike([&] {
            std::mt19937 rng(unsigned(c.w * 131 + c.h));
            std::vector<uint32_t> px(size_t(c.w) * c.h);
            std::vector<uint8_t> alpha(px.size());
            // noise, with a full quarter that reaches the upper clamp
            for (int y = 0; y < c.h; y++)
                for (int x = 0; x < c.w; x++) {
                    const size_t i = size_t(y) * c.w + x;
                    px[i] = x <= c.w / 2 && y <= c.h / 2 ? 0xFFFFFFFF : rng();
                    alpha[i] = uint8_t(px[i] >> 24);
                }
            // At two bytes a pixel, a row of w 32-bit words holds 2 * w pixels, hence the doubled
            // stride. Only the first w of them are blurred, and the rest of each row is compared
            // too, so a write past the width is noticed.
            qmConvolveJob j = {px.data(), c.w,     c.h,          c.bpp == 2 ? c.w * 2 : c.w,
                               c.format,  c.bpp,   alpha.data(), c.w,
                               c.radius,  c.sigma, CONVOLVE_BLUR};
            convolve_image(&j);
            std::vector<uint8_t> out(reinterpret_cast<uint8_t *>(px.data()),
                                     reinterpret_cast<uint8_t *>(px.data() + px.size()));
            out.insert(out.end(), alpha.begin(), alpha.end());
            return out;
        });
    }
}

#if defined(__SANITIZE_ADDRESS__)
// The most heap bytes held at once while counting, above what was held when it began (the sanitizer's
// allocator reports every block made and freed).
struct HeapPeak {
    // The hooks see every allocation of the program, so this flag confines the count to the
    // measured call. The values are atomic because allocations may come from several threads.
    static inline std::atomic<bool> counting{false};
    static inline std::atomic<int64_t> live{0}, peak{0};
    static void made(const volatile void *, size_t n) {
        if (!counting) return;
        const int64_t now = live += int64_t(n);
        if (now > peak) peak = now;
    }
    static void freed(const volatile void *p) {
        if (counting) live -= int64_t(__sanitizer_get_allocated_size(p));
    }
    template <typename Run> static int64_t of(Run run) {
        // The static makes the hooks install once for each type of Run, not once a call. If the
        // sanitizer refuses them the result is -1, which the test's check for a peak above 0 turns
        // into a failure.
        static const bool hooked = __sanitizer_install_malloc_and_free_hooks(made, freed) != 0;
        if (!hooked) return -1;
        live = peak = 0;
        counting = true;
        run();
        counting = false;
        return peak;
    }
};

// A wide, low picture blurred at a radius as large as its width needs the sums of its few rows only:
// the lanes hold no more than the generic pass, whichever shape.
TEST(ConvolveKernels, FastBlurHoldsNoMoreThanTheGenericPass) {
    struct Case {
        int w, h;
        double radius;
    };
    for (const Case c : {Case{600, 2, 600}, Case{2, 600, 600}, Case{300, 7, 150}, Case{80, 60, 4}}) {
        std::vector<uint32_t> px(size_t(c.w) * c.h, 0x00336699);
        // The picture is allocated outside the measurement, so the peak holds only what the blur
        // itself takes. Repeated blurs of it are harmless, since the sizes alone decide the memory
        // needed.
        auto blur = [&] {
            qmConvolveJob j = {px.data(), c.w, c.h,      c.w,          PIXFMT_ARGB32, 4,
                               nullptr,   0,   c.radius, c.radius / 3, CONVOLVE_BLUR};
            convolve_image(&j);
        };
        ASSERT_TRUE(gfx_set_fast_path_level("generic"));
        const int64_t generic = HeapPeak::of(blur);
        ASSERT_GT(generic, 0);
        for (const char *level : {"avx2", "avx512"}) {
            if (!gfx_set_fast_path_level(level)) continue;
            EXPECT_LE(HeapPeak::of(blur), generic)
                << c.w << "x" << c.h << " radius " << c.radius << " " << level;
        }
        gfx_set_fast_paths(true);
    }
}
#endif

// --- YUV ---

TEST(YuvKernels, Colours) {
    struct Case {
        int y, u, v;
        uint32_t rgb;
    };
    // Luma runs from 16 for black to 235 for white, and values beyond either end are clamped. Red
    // comes out as 0xFE because 1.164 * 65 + 1.596 * 112 is about 254.4, which is cut to 254.
    const Case cases[] = {{16, 128, 128, 0x000000},  {235, 128, 128, 0xFFFFFF}, {0, 128, 128, 0x000000},
                          {255, 128, 128, 0xFFFFFF}, {81, 90, 240, 0xFE0000},   {145, 54, 34, 0x00FF01},
                          {41, 240, 110, 0x0000FF}};
    for (const Case &c : cases)
        EXPECT_EQ(yuv_to_rgb(c.y, c.u, c.v), c.rgb) << c.y << " " << c.u << " " << c.v;
    // packings of one pixel
    const uint8_t Y[1] = {81}, U[1] = {90}, V[1] = {240};
    const uint8_t *planes[3] = {Y, U, V};
    const int strides[3] = {1, 1, 1};
    struct Pack {
        int format, bpp;
        uint32_t word;
    };
    // The same red in each byte order; in format 4 its top five bits, 31, land in 0xF800. Format
    // 14 with one byte a pixel is not converted, so the word keeps its initial 0x77.
    for (const Pack &p : {Pack{10, 4, 0x00FE0000}, Pack{11, 4, 0x0000FE00}, Pack{12, 4, 0xFE000000},
                          Pack{13, 4, 0x000000FE}, Pack{4, 2, 0xF800}, Pack{14, 1, 0x77}}) {
        uint32_t out = 0x77;
        qmYuvFrame f = {planes, strides, &out, 1, 1, 1, 1, 1, p.format, p.bpp};
        yuv420_to_pixels(&f);
        EXPECT_EQ(out, p.word) << "format " << p.format;
    }
}

TEST(YuvKernels, FastRowsGiveTheGenericBytesForEverySample) {
    // every (U, V) pair with every Y over 64 frames of 512 x 512, then odd sizes of random samples;
    // each frame also through the scaled conversion at its own size, whose rows sample every pixel
    auto convert = [](const std::vector<uint8_t> &Y, const std::vector<uint8_t> &U,
                      const std::vector<uint8_t> &V, int W, int H) {
        const uint8_t *planes[3] = {Y.data(), U.data(), V.data()};
        const int strides[3] = {W, (W + 1) / 2, (W + 1) / 2};
        std::vector<uint32_t> out(size_t(W) * H * 2);
        qmYuvFrame f = {planes, strides, out.data(), W, H, W, H, W, PIXFMT_ARGB32, 4};
        yuv420_to_pixels(&f);
        // The second half of the buffer takes the scaled conversion, so one comparison covers both
        // kernels.
        f.output = out.data() + size_t(W) * H;
        yuv420_scale_to_pixels(&f);
        return std::vector<uint8_t>(reinterpret_cast<uint8_t *>(out.data()),
                                    reinterpret_cast<uint8_t *>(out.data() + out.size()));
    };
    const int S = 512;
    std::vector<uint8_t> Y(S * S), U(S / 2 * S / 2), V(U.size());
    // U is the column and V the row of a 256 x 256 plane, so each pair occurs exactly once.
    for (int r = 0; r < S / 2; r++)
        for (int c = 0; c < S / 2; c++)
            U[size_t(r) * (S / 2) + c] = uint8_t(c), V[size_t(r) * (S / 2) + c] = uint8_t(r);
    // Each chroma sample covers a 2 x 2 block of luma, which gets four neighbouring values: frame
    // 10 holds 40 to 43. After 64 frames each pair has met all 256 luma values.
    for (int frame = 0; frame < 64; frame++) {
        for (int r = 0; r < S; r++)
            for (int c = 0; c < S; c++)
                Y[size_t(r) * S + c] = uint8_t(frame * 4 + (r & 1) * 2 + (c & 1));
        expect_every_level_alike([&] { return convert(Y, U, V, S, S); });
    }
    std::mt19937 rng(12);
    // Widths just below, at and above 16 and 32 change how much of a row is left over. Odd sizes
    // need chroma rounded up: five rows of luma take three of chroma.
    for (const int W : {1, 15, 16, 17, 33, 47}) {
        const int H = 5;
        std::vector<uint8_t> y(size_t(W) * H), u(size_t(W + 1) / 2 * 3), v(u.size());
        for (auto *plane : {&y, &u, &v})
            for (auto &b : *plane)
                b = uint8_t(rng());
        expect_every_level_alike([&] { return convert(y, u, v, W, H); });
    }
}

TEST(YuvKernels, ScaledSamplingReadsTheFormulaRowsAndColumns) {
    const int W = 640, H = 480;
    std::vector<uint8_t> Y(W * H), U(W / 2 * H / 2), V(W / 2 * H / 2);
    std::mt19937 rng(11);
    for (auto *plane : {&Y, &U, &V})
        for (auto &s : *plane)
            s = uint8_t(rng());
    const uint8_t *planes[3] = {Y.data(), U.data(), V.data()};
    const int strides[3] = {W, W / 2, W / 2};
    struct Case {
        int tw, th;
        bool fast; // the display format's fast path, or the generic loop
    };
    for (const Case c : {Case{320, 240, true}, Case{640, 480, true}, Case{100, 77, true},
                         Case{320, 240, false}, Case{640, 480, false}}) {
        gfx_set_fast_paths(c.fast);
        std::vector<uint32_t> out(size_t(c.tw) * c.th);
        qmYuvFrame f = {planes, strides, out.data(), W, H, c.tw, c.th, c.tw, 10, 4};
        yuv420_scale_to_pixels(&f);
        // The column step is 16.16 fixed point, cut to a whole number: 640 / 320 gives exactly
        // 131072, and 640 / 100 gives 419430.
        const int step = int(float(W) / float(c.tw) * 65536.0f);
        if (c.tw == 320) {
            EXPECT_EQ(step, 131072);
        }
        // The source row comes from a running float sum, as r times the ratio could round
        // differently and pick another row. The limit to H - 1 keeps a sum that drifts upwards
        // inside the picture.
        float sum = 0;
        for (int r = 0; r < c.th; r++, sum += float(H) / float(c.th)) {
            const int sr = std::min(int(sum), H - 1);
            for (int col = 0; col < c.tw; col++) {
                // One more bit of shift halves the luma column for the chroma planes. At width
                // 100, column 99 gives 41523570, which is luma column 633 and chroma column 316.
                const int yc = int(int64_t(col) * step >> 16), cc = int(int64_t(col) * step >> 17);
                ASSERT_EQ(out[size_t(r) * c.tw + col], yuv_to_rgb(Y[sr * W + yc], U[(sr >> 1) * (W / 2) + cc],
                                                                  V[(sr >> 1) * (W / 2) + cc]))
                    << c.tw << "x" << c.th << (c.fast ? " fast" : " generic") << " at " << col << "," << r;
            }
        }
        // the frame's own size through the unscaled conversion
        if (c.tw == W) {
            std::vector<uint32_t> own(out.size());
            f.output = own.data();
            yuv420_to_pixels(&f);
            EXPECT_EQ(own, out);
        }
    }
    gfx_set_fast_paths(true);
    // nothing for a target of 0 or less
    uint32_t one = 5;
    // With width 0 and height -3 the conversion must return before it derives a step from them or
    // writes a pixel.
    qmYuvFrame f = {planes, strides, &one, W, H, 0, -3, 1, 10, 4};
    yuv420_scale_to_pixels(&f);
    EXPECT_EQ(one, 5u);
}

} // namespace
