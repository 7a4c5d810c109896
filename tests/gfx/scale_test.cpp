// The scaling kernel against the position rules and the bilinear formula of the reference: the ramp
// cases, the flooring of negative differences, mask-only jobs, unsupported pixel sizes, huge
// enlargements and sources wider than 32,768 pixels.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "gfx/scale.h"

#include "reference.h"
#include <cstring>

namespace {

// Bundles one kernel call with the storage it needs. The constructor assumes tightly packed rows,
// so each pitch equals the width, and leaves plane and mask pointers null for a test to fill in
// before it passes j to scale_image. j points into xt and yt, so a Job has to outlive the call,
// and a copied one would still point at the tables of the original.
struct Job {
    qmScaleJob j = {};
    std::vector<int64_t> xt, yt;
    Job(const void *src, void *dst, int sw, int sh, int dw, int dh, int bpp, int format, int smooth) {
        j.src = src, j.dst = dst, j.src_width = sw, j.src_height = sh, j.dst_width = dw, j.dst_height = dh;
        j.src_ppr = sw, j.dst_ppr = dw, j.bytes_per_pixel = bpp, j.format = format, j.smooth = smooth;
        // One entry per target column or row plus one spare. The resize has to come before data()
        // is taken, since growing a vector moves its storage.
        xt.resize(size_t(dw) + 1), yt.resize(size_t(dh) + 1);
        j.xtab = xt.data(), j.ytab = yt.data();
    }
};

} // namespace

// Smoothed, the step is 3 x 65536 / 6 = 32768, half a pixel, so target 5 lies at 2.5 and gives 200
// + floor(55 / 2) = 227. Nearest uses trunc(4 / 7 x 65536) = 37449 instead, so target 2 lies at
// 74898 >> 16 = column 1.
TEST(Scale, RedRampSmoothedAndNearest) {
    const uint32_t src[4] = {0x000000, 100u << 16, 200u << 16, 255u << 16};
    std::vector<uint32_t> dst(7);
    Job s(src, dst.data(), 4, 1, 7, 1, 4, 10, 1);
    scale_image(&s.j);
    const int want[7] = {0, 50, 100, 150, 200, 227, 255};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(int(dst[size_t(i)] >> 16 & 255), want[i]) << i;
    Job n(src, dst.data(), 4, 1, 7, 1, 4, 10, 0);
    scale_image(&n.j);
    const int cols[7] = {0, 0, 1, 1, 2, 2, 3};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(dst[size_t(i)], src[cols[i]]) << i;
}

TEST(Scale, NegativeDifferenceFloors) {
    // 2 pixels to 65,537: a step of exactly 1/65536, so target pixel 1 has fx = 1: 10 beside 9 gives 9
    const uint32_t src[2] = {10u << 16, 9u << 16};
    std::vector<uint32_t> dst(65537);
    Job s(src, dst.data(), 2, 1, 65537, 1, 4, 10, 1);
    scale_image(&s.j);
    EXPECT_EQ(dst[0] >> 16 & 255, 10u);
    // The exact value is 10 - 1/65536. Rounding toward zero the difference of -1/65536 would leave
    // 10; flooring it gives -1 and so 9.
    EXPECT_EQ(dst[1] >> 16 & 255, 9u);
    // Position 65536 is source pixel 1 with a fraction of 0, so the last target is exactly the
    // last source pixel.
    EXPECT_EQ(dst[65536] >> 16 & 255, 9u);
}

// Runs jobs of random size and options from a fixed seed, so a failing iteration can be repeated,
// and works out each target pixel again from the reference functions, in the nearest or the
// smoothed way.
TEST(Scale, RandomJobsMatchTheReference) {
    std::mt19937 rng(5);
    for (int iter = 0; iter < 120; iter++) {
        // Format 4 has 5/6/5 fields in 16 bits; 10 keeps its fourth byte at the top of the word
        // and 12 at the bottom, so both alpha positions are met.
        const int format = iter % 3 == 0 ? 4 : iter % 3 == 1 ? 10 : 12;
        const int bpp = format < 8 ? 2 : 4;
        // Sizes start at 1, which reaches the case of a single target pixel, where the smoothed
        // step would divide by zero and position 0 is used.
        const int sw = 1 + int(rng() % 40), sh = 1 + int(rng() % 30), dw = 1 + int(rng() % 70),
                  dh = 1 + int(rng() % 50);
        const bool smooth = rng() & 1, with_plane = rng() % 3 == 0, with_mask = rng() % 2 == 0;
        std::vector<uint32_t> src(size_t(sw) * sh), dst(size_t(dw) * dh, 0);
        for (auto &v : src)
            v = bpp == 2 ? rng() & 0xFFFF : rng();
        std::vector<uint8_t> plane(size_t(sw) * sh), dplane(size_t(dw) * dh, 0);
        for (auto &v : plane)
            v = uint8_t(rng());
        // The source rows need room for the three bits skipped at their start: a width of 8 takes
        // 11 bits, so two bytes.
        const int mbpr = (sw + 7 + 8) / 8, dmbpr = (dw + 7) / 8;
        // The mixed 0x5A pattern means target bits have to be both set and cleared to match; a
        // kernel that only set bits would fail.
        std::vector<uint8_t> mask(size_t(mbpr) * sh), dmask(size_t(dmbpr) * dh, 0x5A);
        for (auto &v : mask)
            v = uint8_t(rng());
        const std::vector<uint8_t> dmask_before = dmask;
        Job s(src.data(), dst.data(), sw, sh, dw, dh, bpp, format, smooth);
        s.j.src_ppr = bpp == 2 ? sw : sw; // src holds words; 16-bit rows are read from the low halves below
        std::vector<uint16_t> src16(src.size()), dst16(dst.size());
        if (bpp == 2) {
            for (size_t i = 0; i < src.size(); i++)
                src16[i] = uint16_t(src[i]);
            // The constructor was given the 32-bit vectors, so the pointers are changed to the
            // 16-bit ones before the kernel runs. The pitch counts pixels and stays the same.
            s.j.src = src16.data(), s.j.dst = dst16.data();
        }
        const int src_x = 3; // mask rows start three bits in
        if (with_plane)
            s.j.src_plane = plane.data(), s.j.dst_plane = dplane.data(), s.j.src_plane_bpr = sw,
            s.j.dst_plane_bpr = dw;
        if (with_mask)
            s.j.src_mask = mask.data(), s.j.dst_mask = dmask.data(), s.j.src_mask_bpr = mbpr,
            s.j.dst_mask_bpr = dmbpr, s.j.src_x = src_x;
        scale_image(&s.j);
        // Built once for all rows because each entry depends on the float sum before it;
        // multiplying y by the ratio could round differently.
        const std::vector<int> rows = ref::nearest_rows(sh, dh);
        for (int y = 0; y < dh; y++)
            for (int x = 0; x < dw; x++) {
                const size_t di = size_t(y) * dw + x;
                const uint32_t got = bpp == 2 ? dst16[di] : dst[di];
                // Mask bits run from the top of each byte: x = 0 is 0x80 and x = 7 is 0x01.
                const bool dbit = (dmask[size_t(y) * dmbpr + size_t(x) / 8] >> (7 - x % 8)) & 1;
                // Source bit with the row offset applied: column 5 is bit 3 + 5 = 8, the top bit
                // of the second byte.
                auto sbit = [&](int c, int r) {
                    return (mask[size_t(r) * mbpr + size_t(src_x + c) / 8] >> (7 - (src_x + c) % 8)) & 1;
                };
                if (!smooth) {
                    const int c = ref::nearest_col(x, sw, dw), r = rows[size_t(y)];
                    const uint32_t want = bpp == 2 ? src16[size_t(r) * sw + c] : src[size_t(r) * sw + c];
                    ASSERT_EQ(got, want) << iter << " at " << x << "," << y;
                    if (with_plane) {
                        ASSERT_EQ(dplane[di], plane[size_t(r) * sw + c]);
                    }
                    if (with_mask) {
                        ASSERT_EQ(dbit, sbit(c, r) != 0);
                    }
                    continue;
                }
                const int64_t px = ref::smooth_pos(x, sw, dw), py = ref::smooth_pos(y, sh, dh);
                // The high part selects the source pixel and the low 16 bits weigh its neighbour:
                // 98304 gives pixel 1 with a fraction of 32768, one half.
                const int sx = int(px >> 16), fx = int(px & 0xFFFF), sy = int(py >> 16),
                          fy = int(py & 0xFFFF);
                // The last column and row are their own neighbours, so nothing past the source is
                // read and the fraction has no effect there.
                const int sx1 = sx < sw - 1 ? sx + 1 : sx, sy1 = sy < sh - 1 ? sy + 1 : sy;
                auto chan = [&](int c, int r) -> ref::RGB {
                    const size_t i = size_t(r) * sw + c;
                    if (bpp == 2) {
                        const ref::RGB f = ref::fields_of16(format, src16[i]);
                        // The 5/6/5 fields are widened to the 8-bit scale before blending and
                        // shifted back when packed, so a full field of 31 counts as 248, not 255.
                        return {f.r << 3, f.g << 2, f.b << 3};
                    }
                    return ref::rgb_of32(format, src[i]);
                };
                const ref::RGB a = chan(sx, sy), b = chan(sx1, sy), c = chan(sx, sy1), d = chan(sx1, sy1);
                const int r = ref::bilinear(a.r, b.r, c.r, d.r, fx, fy),
                          g = ref::bilinear(a.g, b.g, c.g, d.g, fx, fy),
                          bl = ref::bilinear(a.b, b.b, c.b, d.b, fx, fy);
                uint32_t want;
                if (bpp == 2) {
                    want = ref::pix16_of(format, {r >> 3, g >> 2, bl >> 3});
                } else {
                    // The fourth byte of a 32-bit target is expected to hold the scaled plane when
                    // there is one, and otherwise the source's own fourth byte, blended like a
                    // colour.
                    auto alpha_of = [&](int cc, int rr) {
                        return with_plane ? int(plane[size_t(rr) * sw + cc])
                                          : int(format == 10 ? src[size_t(rr) * sw + cc] >> 24
                                                             : src[size_t(rr) * sw + cc] & 255);
                    };
                    const int al = ref::bilinear(alpha_of(sx, sy), alpha_of(sx1, sy), alpha_of(sx, sy1),
                                                 alpha_of(sx1, sy1), fx, fy);
                    want = ref::pix32_of(format, {r, g, bl}, uint32_t(al));
                }
                ASSERT_EQ(got, want) << iter << " fmt " << format << " at " << x << "," << y;
                if (with_plane) {
                    ASSERT_EQ(int(dplane[di]),
                              ref::bilinear(plane[size_t(sy) * sw + sx], plane[size_t(sy) * sw + sx1],
                                            plane[size_t(sy1) * sw + sx], plane[size_t(sy1) * sw + sx1], fx,
                                            fy));
                }
                // Mask bits are not blended: the target takes the bit of the upper left of the
                // four source pixels.
                if (with_mask && !with_plane) {
                    ASSERT_EQ(dbit, sbit(sx, sy) != 0);
                }
            }
        // With smoothing, a plane takes precedence and the target mask has to keep its starting
        // pattern. The nearest path above checks both together.
        if (smooth && with_plane && with_mask) {
            EXPECT_EQ(dmask, dmask_before) << "mask untouched beside a plane";
        }
    }
}

TEST(Scale, MaskAndPlaneOnlyJobsAndUnsupportedPixels) {
    // no source pixels: nearest even with smoothing asked
    const uint8_t plane[4] = {0, 100, 200, 255};
    uint8_t out[7] = {};
    // The pixel pointers and both position tables stay null here, so a plane-only job has to work
    // without them.
    qmScaleJob j = {};
    j.src_plane = plane, j.dst_plane = out, j.src_width = 4, j.src_height = 1, j.dst_width = 7,
    j.dst_height = 1;
    j.src_plane_bpr = 4, j.dst_plane_bpr = 7, j.smooth = 1;
    scale_image(&j);
    // These are the nearest columns 0 0 1 1 2 2 3; smoothing would have put 50 at target 1.
    const uint8_t want[7] = {0, 0, 100, 100, 200, 200, 255};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(out[i], want[i]) << i;

    // 24-bit and 8-bit pixel data stay as they were; the plane still scales
    for (int format : {8, 14}) {
        for (int smooth = 0; smooth < 2; smooth++) {
            uint8_t src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
            // Room for seven target pixels of three bytes; the 0xEE fill shows up a write to any
            // of them.
            uint8_t dst[21];
            std::memset(dst, 0xEE, sizeof dst);
            Job s(src, dst, 4, 1, 7, 1, pixfmt_bytes_table[format], format, smooth);
            uint8_t pout[7] = {};
            s.j.src_plane = plane, s.j.dst_plane = pout, s.j.src_plane_bpr = 4, s.j.dst_plane_bpr = 7;
            scale_image(&s.j);
            for (uint8_t v : dst)
                EXPECT_EQ(v, 0xEE) << format;
            EXPECT_EQ(pout[6], 255) << format;
            // Here the job has pixels, though unsupported ones, and smoothing does apply to the
            // plane: target 3 lies at 1.5, halfway between 100 and 200. Nearest takes column 1.
            EXPECT_EQ(pout[3], smooth ? 150 : 100) << format;
        }
    }
}

TEST(Scale, HugeEnlargementsAndWideSources) {
    // one row to 20,000 rows reads only row 0; three rows never read past the last
    std::vector<uint32_t> src(3 * 2, 0);
    src[0] = 7, src[1] = 8, src[2] = 1, src[3] = 2, src[4] = 3, src[5] = 4;
    std::vector<uint32_t> dst(size_t(2) * 20000);
    for (int sh : {1, 3}) {
        for (int smooth = 0; smooth < 2; smooth++) {
            Job s(src.data(), dst.data(), 2, sh, 2, 20000, 4, 10, smooth);
            scale_image(&s.j);
            if (sh == 1) {
                // Steps over column 0 of each target row; with a single source row it has to stay
                // 7 throughout, smoothed or not.
                for (size_t i = 0; i < dst.size(); i += 2)
                    ASSERT_EQ(dst[i], 7u) << i;
            } else if (!smooth) {
                EXPECT_EQ(dst[dst.size() - 2], 3u); // the last row, reached by the float accumulator
            }
        }
    }
    // 40,000 pixels wide scaled to 50,000 and to 1: 64-bit positions
    const int sw = 40000;
    // The far end lies near 40000 x 65536 = 2,621,440,000, above the largest signed 32-bit value
    // of 2,147,483,647.
    std::vector<uint32_t> wide(sw);
    for (int i = 0; i < sw; i++)
        wide[size_t(i)] = uint32_t(i % 256);
    // An enlargement, a reduction and the single target pixel, which samples source index 0.
    for (int dw : {50000, 33000, 1}) {
        for (int smooth = 0; smooth < 2; smooth++) {
            std::vector<uint32_t> out(static_cast<size_t>(dw));
            Job s(wide.data(), out.data(), sw, 1, dw, 1, 4, 10, smooth);
            scale_image(&s.j);
            for (int x = 0; x < dw; x += 97) {
                if (smooth) {
                    const int64_t p = ref::smooth_pos(x, sw, dw);
                    const int sx = int(p >> 16), sx1 = std::min(sx + 1, sw - 1);
                    // Values wrap from 255 to 0 every 256 pixels, so some neighbours differ by
                    // -255. The only row serves as top and bottom, with a vertical fraction of 0.
                    ASSERT_EQ(int(out[size_t(x)] & 255),
                              ref::bilinear(sx % 256, sx1 % 256, sx % 256, sx1 % 256, int(p & 0xFFFF), 0))
                        << dw << " " << x;
                } else {
                    ASSERT_EQ(out[size_t(x)], uint32_t(ref::nearest_col(x, sw, dw) % 256)) << dw << " " << x;
                }
            }
            if (!smooth) {
                // The stride of 97 misses the last pixel of the two wide targets, where the
                // position is largest, so it is checked on its own.
                EXPECT_EQ(out[size_t(dw) - 1], uint32_t(ref::nearest_col(dw - 1, sw, dw) % 256));
            }
        }
    }
}

// Runs each smoothed 32-bit job twice, with index 0 on the generic path and 1 on the fast one, and
// demands identical pixels and mask bytes, with no tolerance.
TEST(Scale, FastPathEqualsGeneric) {
    std::mt19937 rng(8);
    for (int iter = 0; iter < 150; iter++) {
        const int format = 10 + int(rng() % 4);
        const int sw = 1 + int(rng() % 50), sh = 1 + int(rng() % 40), dw = 1 + int(rng() % 90);
        // every third job shrinks its height, where rows are sampled straight from the source
        const int dh = iter % 3 == 0 ? 1 + int(rng() % sh) : 1 + int(rng() % 70);
        std::vector<uint32_t> src(size_t(sw) * sh);
        for (auto &v : src)
            v = rng();
        // The extra byte makes room for the five bits skipped at the start of each source mask
        // row.
        const int mbpr = (sw + 7) / 8 + 1, dmbpr = (dw + 7) / 8;
        std::vector<uint8_t> mask(size_t(mbpr) * sh);
        for (auto &v : mask)
            v = uint8_t(rng());
        std::vector<uint32_t> out[2];
        std::vector<uint8_t> outm[2];
        for (int fast = 0; fast < 2; fast++) {
            gfx_set_fast_paths(fast != 0);
            // Both runs start from the same zeros, so anything left unwritten by one path alone
            // shows as a difference wherever the other wrote a nonzero value.
            out[fast].assign(size_t(dw) * dh, 0);
            outm[fast].assign(size_t(dmbpr) * dh, 0);
            Job s(src.data(), out[fast].data(), sw, sh, dw, dh, 4, format, 1);
            if (iter & 1) {
                s.j.src_mask = mask.data(), s.j.dst_mask = outm[fast].data(), s.j.src_mask_bpr = mbpr;
                s.j.dst_mask_bpr = dmbpr, s.j.src_x = 5;
            }
            scale_image(&s.j);
        }
        // The switch lies outside the job and would carry over into later tests. It is restored
        // before the assertions, because a failing ASSERT leaves the test at once.
        gfx_set_fast_paths(true);
        ASSERT_EQ(out[0], out[1]) << iter << " " << sw << "x" << sh << " to " << dw << "x" << dh;
        ASSERT_EQ(outm[0], outm[1]) << iter;
    }
}
