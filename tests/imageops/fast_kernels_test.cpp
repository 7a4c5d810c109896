// The kernels behind the colour effects, the sharpening and the rotation of images on every fast-path
// level: contrast against its formula over every value of the largest channel in both directions, and
// over every colour on the vector levels; modulation against its formula over the hue shifts that wrap
// once, twice or not at all, and over every colour for three settings; the square convolution kernels
// and bilinear rotation byte for byte against the generic loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "gfx/fx_kernels.h"
#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "gfx/scale.h"

namespace {

const char *const levels[] = {"generic", "sse2", "avx2", "avx512"};

// run() at the generic level and at every level this processor has; all must give the same bytes.
template <typename Run> void expect_every_level_alike(Run run) {
    ASSERT_TRUE(gfx_set_fast_path_level("generic"));
    const auto generic = run();
    for (const char *level : levels)
        if (gfx_set_fast_path_level(level)) {
            EXPECT_EQ(run(), generic) << level;
        }
    gfx_set_fast_paths(true);
}

int trunc255(double x) {
    return !(x > 0) ? 0 : x >= 255 ? 255 : int(x);
}

// The new HSV value of one contrast step for the value V of the largest channel: the sine curve.
double contrast_curve(int mx, int direction) {
    const double V = mx / 255.0;
    const double v = V + direction * 0.5 * ((std::sin((V - 0.5) * M_PI) + 1) * 0.5 - V);
    return std::clamp(v, 0.0, 1.0);
}

// A colour's hue, saturation and largest channel, as the contrast formula takes them.
struct Hsv {
    double H, S;
    int mx;
};
Hsv hsv_formula(int R, int G, int B) {
    const int mx = std::max(R, std::max(G, B)), mn = std::min(R, std::min(G, B));
    double H = 0, S = 0;
    if (mx != 0) {
        S = double(mx - mn) / mx;
        if (mx != mn) {
            const double d = mx - mn;
            H = mx == R ? (G - B) / d : mx == G ? (B - R) / d + 2 : (R - G) / d + 4;
            H /= 6;
            if (H < 0) H += 1;
        }
    }
    return {H, S, mx};
}

// Back to RGB with the new value v of the largest channel.
uint32_t hsv_to_rgb_formula(const Hsv &c, double v) {
    if (c.S == 0) return 0x010101u * uint32_t(std::min(255.0, v * 255));
    const double S = c.S, h6 = (c.H - std::floor(c.H)) * 6, f = h6 - std::floor(h6);
    const double p = (1 - S) * v, q = (1 - S * f) * v, t = (1 - S * (1 - f)) * v;
    double r, g, b;
    switch (std::min(int(h6), 5)) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    default: r = v, g = p, b = q; break;
    }
    return uint32_t(trunc255(r * 255)) << 16 | uint32_t(trunc255(g * 255)) << 8 | uint32_t(trunc255(b * 255));
}

// One contrast step as the formula gives it: HSV, the sine curve on V, back to RGB.
uint32_t contrast_formula(int R, int G, int B, int direction) {
    const Hsv c = hsv_formula(R, G, B);
    return hsv_to_rgb_formula(c, contrast_curve(c.mx, direction));
}

// Greys of every level, every largest channel in each position with a few others, a coarse cube and
// noise: every entry of the value table is read, through the grey and the hue branches.
std::vector<uint32_t> contrast_inputs() {
    std::vector<uint32_t> px;
    auto add = [&](int r, int g, int b) { px.push_back(uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b)); };
    for (int m = 0; m < 256; m++) {
        add(m, m, m);
        for (int k : {0, 1, 3, 2 * m / 3, std::max(m - 1, 0)}) {
            add(m, k, m / 2), add(m / 2, m, k), add(k, m / 2, m);
            add(m, m / 2, k), add(k, m, m / 2), add(m / 2, k, m), add(m, m, k), add(k, m, m);
        }
    }
    for (int r = 0; r < 256; r += 5)
        for (int g = 0; g < 256; g += 5)
            for (int b = 0; b < 256; b += 5)
                add(r, g, b);
    std::mt19937 rng(87);
    for (int i = 0; i < 50000; i++)
        px.push_back(rng() & 0xFFFFFF);
    return px;
}

TEST(FastKernels, ContrastEqualsItsFormulaForEveryLargestChannel) {
    const std::vector<uint32_t> in = contrast_inputs();
    const int width = 7; // rows whose ends do not fill a vector
    const int height = int(in.size() / width);
    for (int direction : {1, -1}) {
        std::vector<uint32_t> want(size_t(width) * height);
        for (size_t i = 0; i < want.size(); i++) {
            want[i] =
                contrast_formula(int(in[i] >> 16 & 255), int(in[i] >> 8 & 255), int(in[i] & 255), direction);
        }
        for (const char *level : levels) {
            if (!gfx_set_fast_path_level(level)) continue;
            for (int format : {PIXFMT_ARGB32, PIXFMT_RGBA32}) {
                // the alpha byte set: the kernel writes it 0
                std::vector<uint32_t> px(want.size());
                for (size_t i = 0; i < px.size(); i++)
                    px[i] = format == PIXFMT_ARGB32 ? in[i] | 0xFF000000u : in[i] << 8 | 0xFF;
                contrast_pixels32(px.data(), width, height, width, format, direction);
                for (size_t i = 0; i < px.size(); i++) {
                    const uint32_t got = format == PIXFMT_ARGB32 ? px[i] : px[i] >> 8 | (px[i] & 0xFF) << 24;
                    ASSERT_EQ(got, want[i]) << level << " format " << format << " direction " << direction
                                            << " pixel " << std::hex << in[i];
                }
            }
        }
        gfx_set_fast_paths(true);
    }
}

// Into 0..1 by whole turns, as the formula brings hues (far values through fmod first).
double wrap_turn(double x) {
    if (!std::isfinite(x)) return 0;
    if (x < -4 || x > 4) x = std::fmod(x, 1.0);
    while (x < 0)
        x += 1;
    while (x > 1)
        x -= 1;
    return x;
}

// A colour in HSL, as rgb_to_hsl gives it.
struct Hsl {
    double H, S, L;
};
Hsl hsl_formula(int R, int G, int B) {
    const double k = 0.00392156862745098, r = R * k, g = G * k, b = B * k;
    const double mx = std::max(r, std::max(g, b)), mn = std::min(r, std::min(g, b));
    double L = (mn + mx) / 2, H = 0, S = 0;
    if (mx != mn) {
        const double d = mx - mn;
        S = L < 0.5 ? d / (mn + mx) : d / (2 - mx - mn);
        const double dr = (mx - r) / 6 + d / 2, dg = (mx - g) / 6 + d / 2, db = (mx - b) / 6 + d / 2;
        H = mx == r ? (db - dg) / d : mx == g ? 1.0 / 3 + (dr - db) / d : 2.0 / 3 + (dg - dr) / d;
        if (H < 0) H += 1;
        if (H > 1) H -= 1;
    }
    return {H, S, L};
}

// The three factors on a colour in HSL, back to RGB.
uint32_t modulate_hsl_formula(Hsl c, int hue, int saturation, int brightness) {
    const double H = wrap_turn(c.H + (hue * 0.01 - 1) * 0.5);
    const double S = c.S * saturation * 0.01, L = c.L * brightness * 0.01;
    if (S == 0) return 0x010101u * uint32_t(trunc255(L * 255));
    const double q = L <= 0.5 ? L * (1 + S) : L + S - L * S, p = 2 * L - q;
    auto tohue = [&](double x) {
        x = wrap_turn(x);
        if (6 * x < 1) return p + (q - p) * 6 * x;
        if (2 * x < 1) return q;
        if (3 * x < 2) return p + (q - p) * (2.0 / 3 - x) * 6;
        return p;
    };
    return uint32_t(trunc255(tohue(H + 1.0 / 3) * 255)) << 16 | uint32_t(trunc255(tohue(H) * 255)) << 8 |
           uint32_t(trunc255(tohue(H - 1.0 / 3) * 255));
}

// One modulation as the formula gives it: HSL, the three factors, back to RGB.
uint32_t modulate_formula(uint32_t rgb, int hue, int saturation, int brightness) {
    return modulate_hsl_formula(hsl_formula(int(rgb >> 16 & 255), int(rgb >> 8 & 255), int(rgb & 255)), hue,
                                saturation, brightness);
}

TEST(FastKernels, ModulateEqualsItsFormula) {
    const std::vector<uint32_t> in = contrast_inputs();
    const int width = 7;
    const int height = int(in.size() / width);
    // {brightness, saturation, hue}: unchanged, the bench's, no hue turn, the largest turns of the
    // vector loop (-0.5 and +2) and one beyond it, saturation 0, brightness past white
    const int params[][3] = {{100, 100, 100}, {110, 90, 130}, {100, 100, 0},  {100, 100, 500},
                             {80, 120, 650},  {100, 0, 170},  {250, 140, 60}, {0, 100, 100}};
    for (const auto &m : params) {
        SCOPED_TRACE(testing::Message()
                     << "brightness " << m[0] << " saturation " << m[1] << " hue " << m[2]);
        std::vector<uint32_t> want(size_t(width) * height);
        for (size_t i = 0; i < want.size(); i++)
            want[i] = modulate_formula(in[i], m[2], m[1], m[0]);
        for (const char *level : levels) {
            if (!gfx_set_fast_path_level(level)) continue;
            std::vector<uint32_t> px(want.size());
            for (size_t i = 0; i < px.size(); i++)
                px[i] = in[i] | 0xFF000000u;
            qmModulateJob j = {px.data(), width, height, width, PIXFMT_ARGB32, m[0], m[1], m[2]};
            modulate_pixels32(&j);
            for (size_t i = 0; i < px.size(); i++)
                ASSERT_EQ(px[i], want[i]) << level << " pixel " << std::hex << in[i];
        }
        gfx_set_fast_paths(true);
    }
}

// Every 24-bit colour, 65536 at a time, through the vector levels this processor has. For each part,
// prepare(colour, i) keeps what the settings share; then for each setting, want(i, setting) must be
// what kernel(pixels, width, height, setting) gives. Flattened, so that the formulas run inline even in
// the sanitizer build's -O1.
template <typename Prepare, typename Want, typename Kernel>
__attribute__((flatten)) void expect_every_colour(int settings, Prepare prepare, Want want, Kernel kernel) {
    const int W = 256, H = 256;
    std::vector<uint32_t> expected(W * H), px(expected.size());
    for (uint32_t part = 0; part < 256; part++) {
        for (int i = 0; i < W * H; i++)
            prepare(part << 16 | uint32_t(i), i);
        for (int setting = 0; setting < settings; setting++) {
            for (int i = 0; i < W * H; i++)
                expected[size_t(i)] = want(i, setting);
            for (const char *level : {"avx2", "avx512"}) {
                if (!gfx_set_fast_path_level(level)) continue;
                for (int i = 0; i < W * H; i++)
                    px[size_t(i)] = 0xFF000000u | part << 16 | uint32_t(i);
                kernel(px.data(), W, H, setting);
                const auto bad = std::mismatch(px.begin(), px.end(), expected.begin());
                ASSERT_TRUE(bad.first == px.end())
                    << level << " setting " << setting << " colour " << std::hex
                    << (part << 16 | uint32_t(bad.first - px.begin())) << " gives " << *bad.first << " for "
                    << *bad.second;
            }
        }
    }
    gfx_set_fast_paths(true);
}

TEST(FastKernels, ContrastEqualsItsFormulaForEveryColour) {
    double curve[2][256];
    for (int m = 0; m < 256; m++)
        curve[0][m] = contrast_curve(m, 1), curve[1][m] = contrast_curve(m, -1);
    std::vector<Hsv> hsv(65536);
    expect_every_colour(
        2,
        [&](uint32_t c, int i) {
            hsv[size_t(i)] = hsv_formula(int(c >> 16), int(c >> 8 & 255), int(c & 255));
        },
        [&](int i, int d) { return hsv_to_rgb_formula(hsv[size_t(i)], curve[d][hsv[size_t(i)].mx]); },
        [](uint32_t *px, int w, int h, int d) { contrast_pixels32(px, w, h, w, PIXFMT_ARGB32, d ? -1 : 1); });
}

// The lanes run the formula's operations for any percentages: every colour under the bench's
// modulation, whose hue steps down into 0..1, and under a hue turn alone, which steps up and whose
// largest and smallest channels land on whole levels.
TEST(FastKernels, ModulateEqualsItsFormulaForEveryColour) {
    const int params[][3] = {{110, 90, 130}, {100, 100, 20}};
    std::vector<Hsl> hsl(65536);
    expect_every_colour(
        2,
        [&](uint32_t c, int i) {
            hsl[size_t(i)] = hsl_formula(int(c >> 16), int(c >> 8 & 255), int(c & 255));
        },
        [&](int i, int m) {
            return modulate_hsl_formula(hsl[size_t(i)], params[m][2], params[m][1], params[m][0]);
        },
        [&](uint32_t *px, int w, int h, int m) {
            qmModulateJob j = {px, w, h, w, PIXFMT_ARGB32, params[m][0], params[m][1], params[m][2]};
            modulate_pixels32(&j);
        });
}

TEST(FastKernels, SquareConvolutionKernelsOnEveryLevel) {
    struct Case {
        int w, h;
        double radius, sigma;
        int format;
    };
    const Case cases[] = {{37, 5, 2, 1, 10}, {33, 29, 5, 1, 12}, {19, 21, 0, 0.8, 13}, {70, 41, 2, 1, 11}};
    for (int mode : {CONVOLVE_SHARPEN, CONVOLVE_EMBOSS, CONVOLVE_EDGE})
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " " << c.w << "x" << c.h);
            expect_every_level_alike([&] {
                std::mt19937 rng(unsigned(c.w * 7 + c.h));
                std::vector<uint32_t> px(size_t(c.w) * c.h);
                std::vector<uint8_t> alpha(px.size());
                for (size_t i = 0; i < px.size(); i++)
                    px[i] = i % 5 == 0 ? 0xFFFFFFFF : rng(), alpha[i] = uint8_t(rng());
                qmConvolveJob j = {px.data(),    c.w, c.h,      c.w,     c.format, 4,
                                   alpha.data(), c.w, c.radius, c.sigma, mode};
                convolve_image(&j);
                px.insert(px.end(), alpha.begin(), alpha.end());
                return px;
            });
        }
}

TEST(FastKernels, BilinearRotationAcrossManyTilesOnEveryLevel) {
    const int W = 150, H = 110;
    std::mt19937 rng(30);
    std::vector<uint32_t> src(size_t(W) * H);
    for (auto &p : src)
        p = rng();
    for (double degrees : {30.0, -75.0}) {
        const double a = degrees * M_PI / 180, c = std::cos(a), s = std::sin(a);
        const double m[6] = {c, -s, s, c, H * std::fabs(s), W * std::fabs(s)};
        const int Wt = int(W * std::fabs(c) + H * std::fabs(s)) + 2,
                  Ht = int(W * std::fabs(s) + H * std::fabs(c)) + 2;
        for (int format : {10, 12})
            expect_every_level_alike([&] {
                std::vector<uint32_t> dst(size_t(Wt) * Ht, 0x12345678);
                qmTransformJob j = {};
                j.src = src.data(), j.dst = dst.data(), j.src_width = W, j.src_height = H, j.src_ppr = W;
                j.dst_width = Wt, j.dst_height = Ht, j.dst_ppr = Wt, j.matrix = m, j.smooth = 1;
                j.format = format, j.bytes_per_pixel = 4;
                transform_image(&j);
                return dst;
            });
    }
}

} // namespace
