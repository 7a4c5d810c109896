// Rotation and transformation kernels: quarter turns of a small picture, masks of sub-rectangles,
// sampling at pixel centres, exact mirrors and quarter turns on the general path, masked neighbours,
// the covered-area mask and random matrices against the inverse mapping of the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "gfx/kernels.h"
#include "gfx/scale.h"
#include "reference.h"

namespace {

qmTransformJob job(const void *src, void *dst, int W, int H, int Wt, int Ht, const double *m, int bpp = 4,
                   int format = 10) {
    qmTransformJob j = {};
    j.src = src, j.dst = dst, j.src_width = W, j.src_height = H, j.src_ppr = W;
    j.dst_width = Wt, j.dst_height = Ht, j.dst_ppr = Wt, j.matrix = m, j.bytes_per_pixel = bpp,
    j.format = format;
    return j;
}

// The caller's box: the translation that puts the smallest corner at 0 and the size ceil(ext - 0.5).
void boxed(double m[6], int W, int H, int *Wt, int *Ht) {
    const double xs[4] = {0, m[0] * W, m[2] * H, m[0] * W + m[2] * H},
                 ys[4] = {0, m[1] * W, m[3] * H, m[1] * W + m[3] * H};
    const double minX = *std::min_element(xs, xs + 4), maxX = *std::max_element(xs, xs + 4);
    const double minY = *std::min_element(ys, ys + 4), maxY = *std::max_element(ys, ys + 4);
    m[4] = -minX, m[5] = -minY;
    *Wt = std::max(1, int(std::ceil(maxX - minX - 0.5)));
    *Ht = std::max(1, int(std::ceil(maxY - minY - 0.5)));
}

} // namespace

// Sizes around the 4 x 4 blocks and 32-pixel tiles of the vector path, in rows wider than the picture,
// on both paths: destination row y of a right turn is source column W - 1 - y, of a left turn column y
// read bottom to top.
TEST(QuarterTurn, BlockEdgesOnBothPaths) {
    std::mt19937 rng(16);
    for (bool fast : {true, false}) {
        gfx_set_fast_paths(fast);
        for (auto [W, H] : {std::pair{37, 23}, {4, 4}, {3, 9}, {64, 33}, {1, 5}}) {
            const int sp = W + 3, dp = H + 2;
            std::vector<uint32_t> src(size_t(sp) * H);
            for (uint32_t &v : src)
                v = rng();
            for (int turn = 1; turn <= 2; turn++) {
                std::vector<uint32_t> dst(size_t(dp) * W, 0xDEADBEEF);
                qmTransformJob j = job(src.data(), dst.data(), W, H, H, W, nullptr);
                j.src_ppr = sp, j.dst_ppr = dp, j.turn = turn;
                quarter_turn_image(&j);
                for (int y = 0; y < W; y++)
                    for (int x = 0; x < dp; x++) {
                        const uint32_t want = x >= H      ? 0xDEADBEEF
                                              : turn == 1 ? src[size_t(x) * sp + (W - 1 - y)]
                                                          : src[size_t(H - 1 - x) * sp + y];
                        ASSERT_EQ(dst[size_t(y) * dp + x], want)
                            << fast << " " << W << "x" << H << " turn " << turn << " at " << x << "," << y;
                    }
            }
        }
    }
    gfx_set_fast_paths(true);
}

TEST(QuarterTurn, PixelsMasksAndPlanes) {
    // a b c / d e f
    const uint32_t src[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    const std::string want[2] = {"cfbead", "daebfc"};
    for (int turn = 1; turn <= 2; turn++) {
        uint32_t dst[6] = {};
        qmTransformJob j = job(src, dst, 3, 2, 2, 3, nullptr);
        j.turn = turn;
        quarter_turn_image(&j);
        std::string got;
        for (uint32_t v : dst)
            got += char(v);
        EXPECT_EQ(got, want[turn - 1]) << turn;
    }
    // a 3 x 2 sub-rectangle starting at mask column 5 (not a multiple of 8), and its plane
    const uint8_t mask[2 * 2] = {0b00000101, 0b00000000, 0b00000010, 0b00000000}; // columns 5, 7 / 6
    const uint8_t plane[6] = {1, 2, 3, 4, 5, 6};
    for (int turn = 1; turn <= 2; turn++) {
        uint8_t dmask[3] = {0xC0, 0x00, 0x00}, dplane[6] = {};
        qmTransformJob j = job(nullptr, nullptr, 3, 2, 2, 3, nullptr);
        j.turn = turn, j.src_mask = mask, j.src_mask_bpr = 2, j.src_x = 5, j.dst_mask = dmask,
        j.dst_mask_bpr = 1;
        j.src_plane = plane, j.src_plane_bpr = 3, j.dst_plane = dplane, j.dst_plane_bpr = 2;
        quarter_turn_image(&j);
        // source bits: (0,0) set, (2,0) set, (1,1) set
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 2; x++) {
                const int sc = turn == 1 ? 2 - y : y, sr = turn == 1 ? x : 1 - x;
                const bool sbit = (sc == 0 && sr == 0) || (sc == 2 && sr == 0) || (sc == 1 && sr == 1);
                const bool before = y == 0; // set bits stay, clear source bits leave the target alone
                EXPECT_EQ((dmask[y] >> (7 - x)) & 1, (sbit || before) ? 1 : 0)
                    << turn << " " << x << "," << y;
                EXPECT_EQ(dplane[y * 2 + x], plane[sr * 3 + sc]);
            }
    }
}

TEST(Transform, SamplingAtPixelCentres) {
    // the identity moved right by 0.3: the centre of target pixel 1 comes from x = 1.2, that of pixel 0
    // from 0.2, whose bilinear neighbours lie at -0.3 from column 0's centre: the edge column alone
    const double m[6] = {1, 0, 0, 1, 0.3, 0};
    const uint32_t src[3] = {0x000000, 0x00C8C8C8, 0x00FFFFFF};
    uint32_t near[3] = {}, bil[3] = {};
    qmTransformJob j = job(src, near, 3, 1, 3, 1, m);
    transform_image(&j);
    EXPECT_EQ(near[0], 0u);
    EXPECT_EQ(near[1], 0x00C8C8C8u); // trunc(1.2)
    j.dst = bil, j.smooth = 1;
    transform_image(&j);
    EXPECT_EQ(int(bil[0] & 255), 0);
    EXPECT_EQ(int(bil[1] & 255), int(0 * 0.3 + 200 * 0.7 + 0.5)); // columns 0 and 1 with fx = 0.7
}

// Mirrors and quarter turns that reach the general kernel, also with the rounding of matrices made from
// the sine and cosine of the angle, give the source pixels exactly: every target pixel, its mask bit
// and its plane byte come from the one source pixel that the exact mirror or turn puts there.
TEST(Transform, MirrorsAndQuarterTurnsAreExact) {
    const double c90 = std::cos(M_PI / 2), s90 = std::sin(M_PI / 2);
    const double c270 = std::cos(3 * M_PI / 2), s270 = std::sin(3 * M_PI / 2);
    const struct {
        const char *what;
        double m[4];
    } cases[] = {
        {"mirror x", {-1, 0, 0, 1}},
        {"mirror y", {1, 0, 0, -1}},
        {"both", {-1, 0, 0, -1}},
        {"turn 90", {0, 1, -1, 0}},
        {"turn 270", {0, -1, 1, 0}},
        {"turn 90 from sin and cos", {c90, s90, -s90, c90}},
        {"turn 270 from sin and cos", {c270, s270, -s270, c270}},
        {"transpose", {0, 1, 1, 0}},
    };
    std::mt19937 rng(21);
    const int W = 13, H = 7, mbpr = 4;
    std::vector<uint32_t> src(size_t(W) * H);
    std::vector<uint8_t> plane(size_t(W) * H), mask(size_t(mbpr) * H, 0);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = rng() & 0xFFFFFF, plane[i] = uint8_t(rng());
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            if (rng() & 1) mask[size_t(y) * mbpr + size_t(3 + x) / 8] |= uint8_t(0x80 >> ((3 + x) % 8));
    for (const auto &c : cases) {
        double m[6] = {c.m[0], c.m[1], c.m[2], c.m[3], 0, 0};
        int Wt, Ht;
        boxed(m, W, H, &Wt, &Ht);
        // the exact map: entries rounded to -1, 0, 1, and its inverse (its own transpose)
        const int e[4] = {int(std::lround(c.m[0])), int(std::lround(c.m[1])), int(std::lround(c.m[2])),
                          int(std::lround(c.m[3]))};
        ASSERT_EQ(Wt, e[0] ? W : H) << c.what;
        ASSERT_EQ(Ht, e[0] ? H : W) << c.what;
        const double tx = std::lround(m[4]), ty = std::lround(m[5]);
        for (int smooth = 0; smooth < 2; smooth++)
            for (int with_mask = 0; with_mask < 2; with_mask++) {
                std::vector<uint32_t> out(size_t(Wt) * Ht, 0xDEAD);
                std::vector<uint8_t> oplane(size_t(Wt) * Ht, 0), omask(size_t(mbpr) * Ht, 0);
                qmTransformJob j = job(src.data(), out.data(), W, H, Wt, Ht, m);
                j.smooth = smooth;
                if (with_mask)
                    j.src_mask = mask.data(), j.src_mask_bpr = mbpr, j.src_x = 3, j.dst_mask = omask.data(),
                    j.dst_mask_bpr = mbpr;
                else
                    j.src_plane = plane.data(), j.src_plane_bpr = W, j.dst_plane = oplane.data(),
                    j.dst_plane_bpr = Wt;
                transform_image(&j);
                for (int y = 0; y < Ht; y++)
                    for (int x = 0; x < Wt; x++) {
                        // the target centre taken back through the exact map
                        const double X = x + 0.5 - tx, Y = y + 0.5 - ty;
                        const double det = e[0] * e[3] - e[1] * e[2];
                        const double sx = (e[3] * X - e[2] * Y) / det, sy = (-e[1] * X + e[0] * Y) / det;
                        const int sc = int(std::floor(sx)), sr = int(std::floor(sy));
                        ASSERT_TRUE(sc >= 0 && sc < W && sr >= 0 && sr < H) << c.what;
                        const size_t si = size_t(sr) * W + sc, di = size_t(y) * Wt + x;
                        const bool bit =
                            (mask[size_t(sr) * mbpr + size_t(3 + sc) / 8] >> (7 - (3 + sc) % 8)) & 1;
                        if (with_mask)
                            ASSERT_EQ((omask[size_t(y) * mbpr + size_t(x) / 8] >> (7 - x % 8)) & 1,
                                      bit ? 1 : 0)
                                << c.what << " at " << x << "," << y;
                        else
                            ASSERT_EQ(oplane[di], plane[si]) << c.what << " at " << x << "," << y;
                        // smoothing gives a masked-out pixel the colour of a visible neighbour
                        if (with_mask && smooth && !bit) continue;
                        ASSERT_EQ(out[di] & 0xFFFFFF, src[si])
                            << c.what << (smooth ? " smooth" : "") << " at " << x << "," << y;
                    }
            }
    }
}

TEST(Transform, MaskedNeighboursAndTheCoveredArea) {
    // all four neighbours masked out: the target pixel keeps its value, its mask bit is cleared
    const double m[6] = {1, 0, 0, 1, 0, 0};
    const uint32_t src[4] = {1, 2, 3, 4};
    const uint8_t mask[2] = {0x40, 0x00}; // only (1, 0) visible
    uint32_t dst[4] = {9, 9, 9, 9};
    uint8_t dmask[2] = {0xFF, 0xFF};
    qmTransformJob j = job(src, dst, 2, 2, 2, 2, m);
    j.smooth = 1, j.src_mask = mask, j.src_mask_bpr = 1, j.dst_mask = dmask, j.dst_mask_bpr = 1;
    transform_image(&j);
    // (0,1) and (1,1): neighbours (0..1, 1) clamped, all clear
    EXPECT_EQ(dst[2], 9u);
    EXPECT_EQ(dst[3], 9u);
    EXPECT_EQ(dmask[1] & 0xC0, 0);
    // (0,0): neighbours TL clear, TR set: every transparent one takes TR's colour
    EXPECT_EQ(dst[0], 2u);
    EXPECT_EQ(dmask[0] >> 6, 0b01); // its own bit is the source bit at (0,0), (1,0) stays set
    // without mask and plane the target mask is set exactly on the drawn spans
    std::mt19937 rng(2);
    for (int iter = 0; iter < 40; iter++) {
        const double a = double(rng() % 360) * M_PI / 180.0, s = 0.5 + double(rng() % 100) / 40.0;
        double mm[6] = {s * std::cos(a), -s * std::sin(a), s * std::sin(a), s * std::cos(a), 0, 0};
        const int W = 1 + int(rng() % 30), H = 1 + int(rng() % 30);
        int Wt, Ht;
        boxed(mm, W, H, &Wt, &Ht);
        std::vector<uint32_t> in(size_t(W) * H, 5), out(size_t(Wt) * Ht, 0);
        const int mbpr = (Wt + 7) / 8;
        std::vector<uint8_t> om(size_t(mbpr) * Ht, 0);
        qmTransformJob t = job(in.data(), out.data(), W, H, Wt, Ht, mm);
        t.dst_mask = om.data(), t.dst_mask_bpr = mbpr, t.smooth = int(iter & 1);
        transform_image(&t);
        double inv[6];
        const auto spans = ref::transform_spans(mm, W, H, Wt, Ht, inv);
        for (int y = 0; y < Ht; y++)
            for (int x = 0; x < Wt; x++) {
                const bool in_span = x >= spans[size_t(y)].x0 && x <= spans[size_t(y)].x1;
                ASSERT_EQ((om[size_t(y) * mbpr + x / 8] >> (7 - x % 8)) & 1, in_span ? 1 : 0)
                    << iter << " " << x << "," << y;
                ASSERT_EQ(out[size_t(y) * Wt + x], in_span ? 5u : 0u);
            }
    }
}

TEST(Transform, SmallAngleSkipsTheCornerRowsOnly) {
    const double a = 0.5 * M_PI / 180.0;
    double m[6] = {std::cos(a), -std::sin(a), std::sin(a), std::cos(a), 0, 0};
    int Wt, Ht;
    boxed(m, 100, 10, &Wt, &Ht);
    std::vector<uint32_t> in(1000), out(size_t(Wt) * Ht, 0);
    for (int i = 0; i < 1000; i++)
        in[size_t(i)] = uint32_t(i / 100 + 1); // the source row number + 1
    qmTransformJob j = job(in.data(), out.data(), 100, 10, Wt, Ht, m);
    transform_image(&j);
    double inv[6];
    const auto spans = ref::transform_spans(m, 100, 10, Wt, Ht, inv);
    for (int y = 0; y < Ht; y++)
        for (int x = spans[size_t(y)].x0; x <= spans[size_t(y)].x1; x++) {
            const double sy = inv[2] * (x + 0.5) + inv[3] * (y + 0.5) + inv[5];
            EXPECT_EQ(out[size_t(y) * Wt + x], uint32_t(std::clamp(int(sy), 0, 9) + 1)) << x << "," << y;
        }
}

TEST(Transform, RandomMatricesAgainstTheInverseMapping) {
    std::mt19937 rng(9);
    for (int iter = 0; iter < 200; iter++) {
        double m[6];
        for (int k = 0; k < 4; k++)
            m[k] = (double(rng() % 4001) - 2000.0) / 700.0;
        if (std::fabs(m[0] * m[3] - m[1] * m[2]) < 0.05) continue;
        const int W = 1 + int(rng() % 25), H = 1 + int(rng() % 25);
        int Wt, Ht;
        boxed(m, W, H, &Wt, &Ht);
        const bool smooth = iter & 1;
        const int format = iter % 3 == 0 ? 5 : 11, bpp = format < 8 ? 2 : 4;
        std::vector<uint32_t> in32(size_t(W) * H), out32(size_t(Wt) * Ht, 0);
        std::vector<uint16_t> in16(size_t(W) * H), out16(size_t(Wt) * Ht, 0);
        for (size_t i = 0; i < in32.size(); i++)
            in32[i] = rng(), in16[i] = uint16_t(rng());
        std::vector<uint8_t> plane(size_t(W) * H), oplane(size_t(Wt) * Ht, 0);
        for (auto &v : plane)
            v = uint8_t(rng());
        qmTransformJob j =
            job(bpp == 4 ? static_cast<const void *>(in32.data()) : in16.data(),
                bpp == 4 ? static_cast<void *>(out32.data()) : out16.data(), W, H, Wt, Ht, m, bpp, format);
        j.smooth = smooth, j.src_plane = plane.data(), j.src_plane_bpr = W, j.dst_plane = oplane.data(),
        j.dst_plane_bpr = Wt;
        transform_image(&j);
        double v[6];
        const auto spans = ref::transform_spans(m, W, H, Wt, Ht, v);
        for (int y = 0; y < Ht; y++)
            for (int x = 0; x < Wt; x++) {
                const size_t di = size_t(y) * Wt + x;
                const uint32_t got = bpp == 4 ? out32[di] : out16[di];
                if (x < spans[size_t(y)].x0 || x > spans[size_t(y)].x1) {
                    ASSERT_EQ(got, 0u);
                    ASSERT_EQ(oplane[di], 0);
                    continue;
                }
                // the sample is the target pixel's centre
                const double xc = x + 0.5, yc = y + 0.5;
                const double sx = v[0] * xc + v[1] * yc + v[4], sy = v[2] * xc + v[3] * yc + v[5];
                auto cl = [](double t, int hi) { return std::clamp(int(std::trunc(t)), 0, hi); };
                if (!smooth) {
                    const size_t si = size_t(cl(sy, H - 1)) * W + size_t(cl(sx, W - 1));
                    ASSERT_EQ(got, bpp == 4 ? in32[si] : in16[si]) << iter << " at " << x << "," << y;
                    ASSERT_EQ(oplane[di], plane[si]);
                    continue;
                }
                // bilinear: source pixel centres lie at c + 0.5; the neighbours around it, clamped
                const double u = sx - 0.5, w = sy - 0.5;
                const int c0 = std::clamp(int(std::floor(u)), 0, W - 1),
                          c1 = std::clamp(int(std::floor(u)) + 1, 0, W - 1);
                const int r0 = std::clamp(int(std::floor(w)), 0, H - 1),
                          r1 = std::clamp(int(std::floor(w)) + 1, 0, H - 1);
                const double fx = u - std::floor(u), fy = w - std::floor(w);
                auto mix = [&](double tl, double tr, double bl, double br) {
                    return int(((tl * (1 - fx) + tr * fx) * (1 - fy) + (bl * (1 - fx) + br * fx) * fy) + 0.5);
                };
                auto ch = [&](int c, int r) -> ref::RGB {
                    const size_t i = size_t(r) * W + c;
                    if (bpp == 4) return ref::rgb_of32(format, in32[i]);
                    const ref::RGB f = ref::fields_of16(format, in16[i]);
                    return {f.r << 3, f.g << 2, f.b << 3};
                };
                const ref::RGB tl = ch(c0, r0), tr = ch(c1, r0), bl = ch(c0, r1), br = ch(c1, r1);
                const int R = mix(tl.r, tr.r, bl.r, br.r), G = mix(tl.g, tr.g, bl.g, br.g),
                          B = mix(tl.b, tr.b, bl.b, br.b);
                if (bpp == 4) {
                    ASSERT_EQ(ref::rgb_of32(format, got).r, R) << iter << " at " << x << "," << y;
                    ASSERT_EQ(ref::rgb_of32(format, got).g, G);
                    ASSERT_EQ(ref::rgb_of32(format, got).b, B);
                } else {
                    ASSERT_EQ(got, ref::pix16_of(format, {R >> 3, G >> 2, B >> 3}))
                        << iter << " at " << x << "," << y;
                }
                auto pl = [&](int c, int r) { return double(plane[size_t(r) * W + c]); };
                ASSERT_EQ(int(oplane[di]), mix(pl(c0, r0), pl(c1, r0), pl(c0, r1), pl(c1, r1)));
            }
    }
}

TEST(Transform, SingularAndNonFiniteMatricesDrawNothing) {
    const double nan = std::nan(""), inf = INFINITY;
    const double cases[][6] = {{0, 0, 0, 0, 0, 0},           {1, 2, 2, 4, 0, 0},
                               {nan, 0, 0, 1, 0, 0},         {1, 0, 0, 1, inf, 0},
                               {1e-300, 0, 0, 1e-300, 0, 0}, {1e300, 0, 0, 1e300, 0, 0}};
    const uint32_t src[4] = {1, 2, 3, 4};
    for (const auto &m : cases) {
        uint32_t dst[16] = {};
        qmTransformJob j = job(src, dst, 2, 2, 4, 4, m);
        for (int smooth = 0; smooth < 2; smooth++) {
            j.smooth = smooth;
            transform_image(&j);
        }
        if (m[0] == 1e300) continue; // huge but regular: may draw, must stay inside
        for (uint32_t v : dst)
            EXPECT_EQ(v, 0u) << m[0];
    }
}

// Bilinear 32-bit rows without mask or plane have a vector path; both paths give the same pixels.
TEST(Transform, FastPathEqualsGeneric) {
    std::mt19937 rng(12);
    for (int iter = 0; iter < 150; iter++) {
        double m[6];
        for (int k = 0; k < 4; k++)
            m[k] = (double(rng() % 4001) - 2000.0) / 700.0;
        if (std::fabs(m[0] * m[3] - m[1] * m[2]) < 0.05) continue;
        const int W = 1 + int(rng() % 40), H = 1 + int(rng() % 40), format = 10 + int(rng() % 4);
        int Wt, Ht;
        boxed(m, W, H, &Wt, &Ht);
        std::vector<uint32_t> in(size_t(W) * H), out[2];
        for (auto &p : in)
            p = rng();
        for (int fast = 0; fast < 2; fast++) {
            gfx_set_fast_paths(fast != 0);
            out[fast].assign(size_t(Wt) * Ht, 0);
            qmTransformJob j = job(in.data(), out[fast].data(), W, H, Wt, Ht, m, 4, format);
            j.smooth = 1;
            transform_image(&j);
        }
        gfx_set_fast_paths(true);
        ASSERT_EQ(out[0], out[1]) << iter << " " << W << "x" << H << " format " << format;
    }
}
