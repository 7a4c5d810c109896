// The distortion engine: refused numbers per method, result geometry from the formulas, nearest-pixel
// resampling that never mixes, the horizon of perspectives, and the area-averaged path's alpha edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "engine/errcodes.h"
#include "gfx/kernels.h"
#include "imageops/imageops.h"

namespace {

// These tests run the distortion engine on small images with seeded random pixels and compare the
// result with values worked out from the geometry. The fixture goes in two steps: the coefficients
// come first because they fix the size of the result, then buffers of that size are filled with
// marker values and resampled into. A refusal in the first step returns its error before any
// buffer is touched. The job points into the fixture's own vectors, and a fixture can be used
// again because each run resets the job and reassigns the buffers.
struct Distorted {
    int W, H;
    std::vector<uint32_t> src;
    std::vector<uint32_t> out;
    std::vector<uint8_t> plane;
    qmDistortImage si = {}, ri = {};
    qmDistortJob j = {};
    double coeff[10] = {};
    // Source pixels get a top byte of 1, so none of them equals 0 and a 0 in the result can't be
    // mistaken for a copied source pixel.
    Distorted(int w, int h, unsigned seed) : W(w), H(h), src(size_t(w) * h) {
        std::mt19937 rng(seed);
        for (auto &p : src)
            p = (rng() & 0xFFFFFF) | 0x01000000;
        si = {W, H, 0, 0, src.data(), W};
    }
    // coefficients, then the result image and plane (initial plane value 77)
    int distort(int method, std::vector<double> numbers, int alpha = 0) {
        j = {};
        // The job only borrows the numbers, which are a parameter here, so that pointer is good
        // until this call returns; afterwards tests read just the plain fields of j.
        j.method = method, j.count = int(numbers.size()), j.numbers = numbers.data(), j.source = &si;
        j.result = &ri, j.alpha = alpha, j.bytes_per_pixel = 4, j.format = PIXFMT_ARGB32;
        distortion_coefficients(&j);
        if (j.error) return j.error;
        std::copy_n(j.coefficients, 10, coeff);
        // Source pixels start with 01, so a result pixel still holding this filler matches neither
        // black nor a source colour and fails the comparisons.
        out.assign(size_t(j.result_width) * j.result_height, 0xDEADBEEF);
        plane.assign(out.size(), 77);
        // The image must be described after the assign calls, since they may move the buffer. The
        // job already holds the address of ri and sees the new contents.
        ri = {j.result_width, j.result_height, 0, 0, out.data(), j.result_width};
        j.dst_plane = plane.data(), j.dst_plane_bpr = j.result_width;
        distortion_resample(&j);
        return j.error;
    }
};

TEST(Distortion, RefusedNumbers) {
    Distorted r(8, 6, 1);
    struct Case {
        const char *name;
        int method;
        std::vector<double> numbers;
    };
    // Perspective takes four numbers per point pair, so eight numbers are only two pairs, and
    // sixteen equal numbers are four copies of one pair, which fix no mapping.
    const Case cases[] = {
        {"arc of 0 degrees", DISTORT_ARC, {0}},
        {"arc with a top radius of 0", DISTORT_ARC, {90, 0, 0}},
        {"arc with five numbers", DISTORT_ARC, {90, 0, 10, 5, 1}},
        {"polar with three numbers", DISTORT_POLAR, {10, 2, 3}},
        {"polar with seven numbers", DISTORT_POLAR, {10, 2, 3, 4, 5, 6, 7}},
        {"polar inner beyond outer", DISTORT_POLAR, {5, 8}},
        {"barrel with three numbers", DISTORT_BARREL, {0, 0, 0}},
        {"barrel with five numbers", DISTORT_BARREL, {0, 0, 0, 1, 0}},
        {"perspective short of four pairs", DISTORT_PERSPECTIVE, {0, 0, 0, 0, 1, 1, 1, 1}},
        {"perspective all in one point", DISTORT_PERSPECTIVE, std::vector<double>(16, 3.0)},
        {"not finite", DISTORT_BARREL, {0, NAN, 0, 1}},
        {"infinite", DISTORT_ARC, {INFINITY}},
        {"result beyond the largest image", DISTORT_POLAR, {1e300}},
        {"unknown method", 5, {1}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(r.distort(c.method, c.numbers), ERR_WRONGUSAGE) << c.name;
}

TEST(Distortion, UnchangedPerspectiveAddsABlackBorder) {
    const int W = 7, H = 5;
    Distorted r(W, H, 2);
    // Each group of four is a source corner followed by its place in the result. Here every corner
    // maps onto itself, so only the added border sets the result apart from the source.
    ASSERT_EQ(r.distort(DISTORT_PERSPECTIVE, {0, 0, 0, 0, W, 0, W, 0, 0, H, 0, H, W, H, W, H}), 0);
    ASSERT_EQ(r.j.result_width, W + 2);
    ASSERT_EQ(r.j.result_height, H + 2);
    // The fixture clears ri between the two steps, so this offset is written by the resampling.
    EXPECT_EQ(r.ri.page_x, -1);
    EXPECT_EQ(r.ri.page_y, -1);
    for (int y = 0; y < H + 2; y++)
        for (int x = 0; x < W + 2; x++) {
            const bool border = x == 0 || y == 0 || x == W + 1 || y == H + 1;
            // The picture starts one pixel in: result pixel (1, 1), index 1 * 9 + 1 = 10, must
            // equal source pixel 0.
            ASSERT_EQ(r.out[y * (W + 2) + x], border ? 0u : r.src[(y - 1) * W + x - 1]) << x << "," << y;
            // Border pixels are written as black, but their plane bytes stay at the initial 77;
            // covered ones get 255.
            ASSERT_EQ(r.plane[y * (W + 2) + x], border ? 77 : 255) << x << "," << y;
        }
}

TEST(Distortion, ArcAndPolarGeometry) {
    const int W = 60, H = 6;
    Distorted r(W, H, 3);
    // a full ring: the bounds are the circle of the top radius
    ASSERT_EQ(r.distort(DISTORT_ARC, {360}), 0);
    // With W = 60 and H = 6 this is 9.55 + 2.5 = 12.05, so x is floor(-12.55) = -13 and the width
    // is ceil(25.55) = 26.
    const double c2 = W / (2 * M_PI) + (H - 1) / 2.0;
    const double x = std::floor(-c2 - 0.5);
    EXPECT_EQ(r.j.result_x, int(x));
    EXPECT_EQ(r.j.result_y, int(x));
    EXPECT_EQ(r.j.result_width, int(std::ceil(c2 - x + 0.5)));
    EXPECT_EQ(r.j.result_height, r.j.result_width);
    // the hole in the middle (radius top - height) is outside the source
    const int mid = -r.j.result_x;
    EXPECT_EQ(r.out[size_t(mid) * r.j.result_width + mid], 0u);
    // outer radius -1: the distance from the centre to the farthest corner
    ASSERT_EQ(r.distort(DISTORT_POLAR, {-1}), 0);
    // Half the diagonal is hypot(30, 3) = 30.15, which gives a left edge of -31 and a width of
    // ceil(61.65) = 62.
    const double c0 = std::hypot(W / 2.0, H / 2.0), px = std::floor(-c0 - 0.5);
    EXPECT_EQ(r.j.result_x, int(px));
    EXPECT_EQ(r.j.result_width, int(std::ceil(c0 - px + 0.5)));
}

TEST(Distortion, BarrelIdentityAndNearestNeverMixes) {
    const int W = 9, H = 7;
    Distorted r(W, H, 4);
    ASSERT_EQ(r.distort(DISTORT_BARREL, {0, 0, 0, 1}), 0);
    EXPECT_EQ(r.out, r.src);
    // Any blend of neighbours would almost surely give a value outside this set, so membership
    // shows that pixels are copied whole.
    const std::set<uint32_t> colours(r.src.begin(), r.src.end());
    for (const std::vector<double> &n :
         {std::vector<double>{0.2, 0.1, -0.3, 1}, std::vector<double>{0, 0, 0.5, 0.7, 4, 3}}) {
        ASSERT_EQ(r.distort(DISTORT_BARREL, n), 0);
        for (uint32_t p : r.out)
            ASSERT_TRUE(p == 0 || colours.count(p)) << std::hex << p;
    }
    ASSERT_EQ(
        r.distort(DISTORT_PERSPECTIVE, {0, 0, 1, 2, W, 0, W + 3, 0, 0, H, 0, H + 2, W, H, W - 1, H + 4}), 0);
    for (uint32_t p : r.out)
        ASSERT_TRUE(p == 0 || colours.count(p)) << std::hex << p;
}

TEST(Distortion, PixelsBeyondTheHorizonStayBlackAndKeepThePlane) {
    const int W = 40, H = 40;
    Distorted r(W, H, 5);
    // the source square onto a concave quadrilateral: part of the result lies beyond the horizon
    ASSERT_EQ(r.distort(DISTORT_PERSPECTIVE, {0, 0, 0, 0, W, 0, 100, 0, W, H, 30, 20, 0, H, 0, 100}), 0);
    const double *c = r.coeff;
    int beyond = 0;
    for (int y = 0; y < r.j.result_height; y++)
        for (int x = 0; x < r.j.result_width; x++) {
            // The mapping is evaluated at the pixel's centre in page coordinates, hence the result
            // offset and the half.
            const double dx = x + r.j.result_x + 0.5, dy = y + r.j.result_y + 0.5;
            // q is the perspective's denominator; it is 0 on the horizon and changes sign across
            // it.
            const double q = c[6] * dx + c[7] * dy + 1;
            const double m = std::fabs(c[6]) > std::fabs(c[7]) ? c[6] : c[7];
            double validity = c[8] * q >= 0 ? 1 : 0;
            // Within about half a pixel of the horizon the hard sign test gives way to a ramp. At
            // q = 0 it yields 0.5, so a pixel centred exactly on the horizon still counts as
            // visible and is skipped below.
            if (std::fabs(2 * q) < std::fabs(m)) validity = 0.5 - c[8] * q / m;
            if (validity > 0) continue;
            beyond++;
            ASSERT_EQ(r.out[size_t(y) * r.j.result_width + x], 0u);
            ASSERT_EQ(r.plane[size_t(y) * r.j.result_width + x], 77);
        }
    // Without this, a result with no pixel past the horizon would pass the loop having checked
    // nothing.
    EXPECT_GT(beyond, 0);
}

TEST(Distortion, AreaAveragingFadesEdgesInAlpha) {
    const int W = 16, H = 16;
    Distorted r(W, H, 6);
    // One colour everywhere means averaging inside the source can't change it. The fill keeps the
    // vector's storage, so si stays valid.
    std::fill(r.src.begin(), r.src.end(), 0x00808080u);
    ASSERT_EQ(r.distort(DISTORT_PERSPECTIVE, {0, 0, 0, 0, W, 0, 30, 3, 0, H, 2, 20, W, H, 26, 28}, 1), 0);
    bool partial = false, opaque = false;
    for (size_t i = 0; i < r.out.size(); i++) {
        partial |= r.plane[i] > 0 && r.plane[i] < 255;
        opaque |= r.plane[i] == 255;
        if (r.plane[i] == 255) {
            EXPECT_EQ(r.out[i], 0x00808080u);
        }
    }
    EXPECT_TRUE(partial);
    EXPECT_TRUE(opaque);
}

TEST(Distortion, GaussJordanSolvesAndRefusesSingularSystems) {
    double m[4] = {2, 1, 1, 3}, v[2] = {3, 5};
    // The solution replaces the right-hand side in v: 2 * 0.8 + 1.4 = 3 and 0.8 + 3 * 1.4 = 5.
    ASSERT_EQ(gauss_jordan_solve(v, m, 2, 1), 1);
    EXPECT_NEAR(v[0], 0.8, 1e-12);
    EXPECT_NEAR(v[1], 1.4, 1e-12);
    // The second row is twice the first, so the determinant 1 * 4 - 2 * 2 is 0 and no single
    // solution exists.
    double s[4] = {1, 2, 2, 4}, w[2] = {1, 2};
    EXPECT_EQ(gauss_jordan_solve(w, s, 2, 1), 0);
}

TEST(Distortion, FastNearestPerspectiveGivesTheGenericBytes) {
    struct Case {
        int w, h;
        std::vector<double> numbers;
    };
    const Case cases[] = {
        {17, 13, {0, 0, 0, 0, 17, 0, 17, 0, 0, 13, 0, 13, 17, 13, 17, 13}},
        {33, 21, {0, 0, 3, 2, 33, 0, 30, 5, 0, 21, 1, 25, 33, 21, 36, 19}},
        {40, 40, {0, 0, 0, 0, 40, 0, 100, 0, 40, 40, 30, 20, 0, 40, 0, 100}},
        {9, 31, {0, 0, 9, 0, 9, 0, 0, 0, 0, 31, 9, 31, 9, 31, 0, 31}},
    };
    // pixels alone, with a plane, and 16-bit pixels
    for (const Case &c : cases)
        for (int variant = 0; variant < 3; variant++) {
            SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " variant " << variant);
            // Every run builds its own fixture from the same seed, so both levels start from
            // identical pixels and fillers.
            auto run = [&] {
                Distorted r(c.w, c.h, unsigned(c.w + variant));
                std::vector<double> numbers = c.numbers;
                qmDistortJob &j = r.j;
                j = {};
                j.method = DISTORT_PERSPECTIVE, j.count = int(numbers.size()), j.numbers = numbers.data();
                j.source = &r.si, j.result = &r.ri;
                j.bytes_per_pixel = variant == 2 ? 2 : 4, j.format = variant == 2 ? 4 : PIXFMT_ARGB32;
                distortion_coefficients(&j);
                // EXPECT is needed here because ASSERT returns without a value, which a lambda
                // returning a vector can't do.
                EXPECT_EQ(j.error, 0);
                // The buffer has four bytes per pixel in each variant; 16-bit results fill only
                // half of it, and the filler behind them is compared too.
                r.out.assign(size_t(j.result_width) * j.result_height, 0xDEADBEEF);
                r.plane.assign(r.out.size(), 77);
                r.ri = {j.result_width, j.result_height, 0, 0, r.out.data(), j.result_width};
                if (variant == 1) j.dst_plane = r.plane.data(), j.dst_plane_bpr = j.result_width;
                distortion_resample(&j);
                EXPECT_EQ(j.error, 0);
                std::vector<uint32_t> all = r.out;
                all.insert(all.end(), r.plane.begin(), r.plane.end());
                return all;
            };
            // The level is a program-wide setting, so the generic run comes first and the fast
            // paths are then switched back on, which also restores them for later tests.
            ASSERT_TRUE(gfx_set_fast_path_level("generic"));
            const std::vector<uint32_t> generic = run();
            gfx_set_fast_paths(true);
            EXPECT_EQ(run(), generic);
        }
}

} // namespace
