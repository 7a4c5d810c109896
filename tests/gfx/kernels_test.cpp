// Alpha, mask, byte-blit and mixing kernels on random buffers in every 16- and 32-bit format, against
// the reference rules, through the generic loops and the fast paths alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "reference.h"

namespace {

// 37 is 2 * 16 + 5, 4 * 8 + 5 and 9 * 4 + 1, so vector loops of 16, 8 or 4 pixels each leave a
// tail. The 4 spare columns show writes beyond the row.
constexpr int W = 37, H = 5, PPR = 41; // odd sizes, rows longer than the rectangle

// The reference of one alpha-kernel pixel; s is null-colour substituted by the caller.
uint32_t ref_alpha32(int kernel, int f, uint32_t s, uint32_t d, int a, int ad) {
    // Returns the target word whole, its fourth byte included.
    if (a == 0) return d;
    // Kernel 1 takes any alpha other than 0 as a full copy. At 255 the source word is returned as
    // it is, so its fourth byte survives, which a blend would not keep.
    if (a == 255 || kernel == 1) return s;
    const ref::RGB S = ref::rgb_of32(f, s), D = ref::rgb_of32(f, d);
    if (kernel == 0)
        return ref::pix32_of(f, {ref::blend(S.r, D.r, a), ref::blend(S.g, D.g, a), ref::blend(S.b, D.b, a)});
    // w is the target's share times 255, A the alpha of the result and k the target's weight, both
    // rounded. With a = 128 and ad = 128: w = 16256, A = 192, k = 64. A channel of 255 over 0 then
    // gives (255 * 128 + 96) / 192 = 170. Since a is at least 1 here, A is never 0.
    const int w = (255 - a) * ad;
    const int A = std::min((a * 255 + w + 127) / 255, 255), k = (w + 127) / 255;
    auto ch = [&](int dc, int sc) { return std::min((dc * k + sc * a + A / 2) / A, 255); };
    return ref::pix32_of(f, {ch(D.r, S.r), ch(D.g, S.g), ch(D.b, S.b)});
}

uint32_t ref_alpha16(int kernel, int f, uint32_t s, uint32_t d, int a, int ad) {
    if (a == 0) return d;
    if (a == 255 || kernel == 1) return s;
    // The fields stay at their own widths; kernel 0 blends them so, and just the last kernel
    // widens them first.
    const ref::RGB S = ref::fields_of16(f, s), D = ref::fields_of16(f, d);
    if (kernel == 0)
        return ref::pix16_of(f, {ref::blend(S.r, D.r, a), ref::blend(S.g, D.g, a), ref::blend(S.b, D.b, a)});
    const int w = (255 - a) * ad;
    const int A = std::min((a * 255 + w + 127) / 255, 255), k = (w + 127) / 255;
    // Widens a field to 8 bits, mixes it like a 32-bit channel, and truncates back. For a source
    // field of 31 over 0 with shift 3, a = 128 and A = 192: 248 * 128 + 96 over 192 is 165, and
    // 165 >> 3 is 20.
    auto ch = [&](int dc, int sc, int shift) {
        return std::min(((dc << shift) * k + (sc << shift) * a + A / 2) / A, 255) >> shift;
    };
    return ref::pix16_of(f, {ch(D.r, S.r, 3), ch(D.g, S.g, 2), ch(D.b, S.b, 3)});
}

// Random input for one round. The 16-bit buffers are the low halves of the 32-bit words, so one
// object serves both pixel sizes. H + 2 rows leave room for a rectangle that starts at row 2 and
// ends with the last row.
struct Buffers {
    std::vector<uint32_t> src, dst;
    std::vector<uint16_t> src16, dst16;
    std::vector<uint8_t> alpha, dst_alpha;
    // The draws come in a fixed order, so one seed gives the same buffers each time; changing the
    // order changes the test data.
    explicit Buffers(std::mt19937 &rng) {
        src = ref::random_words(rng, size_t(PPR) * (H + 2));
        dst = ref::random_words(rng, size_t(PPR) * (H + 2));
        for (uint32_t v : src)
            src16.push_back(uint16_t(v));
        for (uint32_t v : dst)
            dst16.push_back(uint16_t(v));
        alpha = ref::random_alpha(rng, size_t(PPR) * (H + 2));
        dst_alpha = ref::random_alpha(rng, size_t(PPR) * (H + 2));
    }
};

} // namespace

TEST(AlphaKernels, RandomBuffersEveryFormatBothPaths) {
    // every vector level this processor has, each against the generic loops
    for (const char *level : {"sse2", "avx2", "avx512"}) {
        // A level that cannot be set on this processor is skipped, not counted as a failure.
        if (!gfx_set_fast_path_level(level)) continue;
        // Seeded anew for each level, so the levels work on the same buffers.
        std::mt19937 rng(11);
        for (int round = 0; round < 4; round++) {
            // Stays untouched, because the reference below needs the target as it was before the
            // kernel wrote to it.
            const Buffers in(rng);
            for (int kernel = 0; kernel < 3; kernel++) {
                // Formats below 10 have 16-bit pixels and those from 10 on 32-bit pixels; wide
                // picks the buffers and the kernel table accordingly.
                for (int f : {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13}) {
                    const bool wide = f >= 10;
                    for (bool null_src : {false, true}) {
                        // Kernel 0 is not run without a source; for the other two a null source
                        // means that colour takes the place of each source pixel.
                        if (null_src && kernel == 0) continue;
                        const uint32_t colour =
                            wide ? rgb_to_pixel(0x00345678, f, 0) : rgb_to_pixel(0x00345678, f, 0);
                        std::vector<uint32_t> out32[2];
                        std::vector<uint16_t> out16[2];
                        // Round 0 is the generic loops and round 1 the vector level. The switch is
                        // global, so it has to be set anew in each round.
                        for (int fast = 0; fast < 2; fast++) {
                            if (fast)
                                gfx_set_fast_path_level(level);
                            else
                                gfx_set_fast_paths(false);
                            // A fresh copy for each run, since the kernels write into the target.
                            Buffers b = in;
                            qmAlphaBlit blk = {};
                            blk.src = null_src ? nullptr
                                      : wide   ? static_cast<const void *>(b.src.data())
                                               : b.src16.data();
                            // The source and its alpha share the offset 3,1, which is why a single
                            // index si serves both in the checks.
                            blk.src_x = 3, blk.src_y = 1, blk.alpha_x = 3, blk.alpha_y = 1, blk.src_ppr = PPR;
                            blk.dst = wide ? static_cast<void *>(b.dst.data()) : b.dst16.data();
                            blk.dst_x = 1, blk.dst_y = 2, blk.dst_ppr = PPR;
                            blk.width = W, blk.height = H;
                            blk.alpha = b.alpha.data(), blk.alpha_bpr = PPR;
                            blk.dst_alpha = b.dst_alpha.data(), blk.dst_alpha_bpr = PPR;
                            blk.format = f, blk.colour = colour;
                            (wide ? alpha_kernels32 : alpha_kernels16)[kernel](&blk);
                            // Both pixel sizes are kept whole, margins included; the buffer the
                            // kernel did not use simply stays equal to its input.
                            out32[fast] = b.dst;
                            out16[fast] = b.dst16;
                        }
                        ASSERT_EQ(out32[0], out32[1]) << level << " kernel " << kernel << " format " << f;
                        ASSERT_EQ(out16[0], out16[1]);
                        for (int y = 0; y < H + 2; y++)
                            for (int x = 0; x < PPR; x++) {
                                // Maps a target pixel to its source: the rectangle's first pixel
                                // at 1,2 is word 83 of the target and comes from 3,1, word 44 of
                                // the source.
                                const size_t i = size_t(y) * PPR + x;
                                const bool inside = y >= 2 && y < 2 + H && x >= 1 && x < 1 + W;
                                const size_t si = size_t(y - 2 + 1) * PPR + (x - 1 + 3);
                                if (wide) {
                                    // Outside the rectangle the word must be what it was, so the
                                    // loops run over the whole buffer.
                                    uint32_t want = in.dst[i];
                                    if (inside)
                                        want = ref_alpha32(kernel, f, null_src ? colour : in.src[si],
                                                           in.dst[i], in.alpha[si], in.dst_alpha[i]);
                                    ASSERT_EQ(out32[0][i], want)
                                        << "kernel " << kernel << " format " << f << " at " << x << "," << y
                                        << " alpha " << int(in.alpha[si]);
                                } else {
                                    uint32_t want = in.dst16[i];
                                    if (inside)
                                        want = ref_alpha16(kernel, f, null_src ? colour : in.src16[si],
                                                           in.dst16[i], in.alpha[si], in.dst_alpha[i]);
                                    ASSERT_EQ(out16[0][i], want)
                                        << "kernel " << kernel << " format " << f << " at " << x << "," << y
                                        << " alpha " << int(in.alpha[si]);
                                }
                            }
                    }
                }
            }
        }
    }
    // The setting is global and would otherwise stay at the last level for the tests that follow.
    gfx_set_fast_paths(true);
}

// Kernel 0 over other pixels: the target receives the blend over under's pixels (its own are never
// read), alpha 0 copies under's pixel; widths cover every tail of every vector level, and under being
// the target itself is the plain kernel.
TEST(AlphaKernels, BlendOverOtherPixelsEveryLevel) {
    // The widest rectangle, 35 pixels from source column 2, ends at column 36, so margin columns
    // remain in each row to show stray writes.
    constexpr int UW = 40, UH = 3;
    std::mt19937 rng(5);
    // Each level is held directly against the reference, so the generic loops are one more entry
    // here and not the yardstick.
    for (const char *level : {"generic", "sse2", "avx2", "avx512"}) {
        if (!gfx_set_fast_path_level(level)) continue;
        for (int f : {10, 11, 12, 13})
            for (int width = 1; width <= 35; width++) {
                const auto src = ref::random_words(rng, size_t(UW) * UH);
                const auto under = ref::random_words(rng, size_t(UW) * UH);
                const auto before = ref::random_words(rng, size_t(UW) * UH);
                auto alpha = ref::random_alpha(rng, size_t(UW) * UH);
                // whole vectors of 0 and of 255 take the kernels' short cuts
                std::fill_n(alpha.begin() + UW, 16, 0);
                // Concerns row 1 alone: columns 0 to 15 hold 0 and 16 to 31 hold 255. The
                // rectangle starts at column 2, so its pixels 0 to 13 have alpha 0 and 14 to 29
                // alpha 255, while the other rows stay random.
                std::fill_n(alpha.begin() + UW + 16, 16, 255);
                auto dst = before;
                // Source and alpha start at column 2 and the target at column 1, hence si = i + 1
                // below. The target alpha is null, as kernel 0 has no use for it.
                const qmAlphaBlit b = {src.data(),   2,       0,  2, 0, UW, dst.data(), 1, 0, UW, width, UH,
                                       alpha.data(), nullptr, UW, 0, f, 0};
                alpha_blend_under_pixels32(&b, under.data(), UW);
                // Target and under are the same buffer in this second run, so each pixel must be
                // read before it is overwritten.
                auto in_place = under;
                qmAlphaBlit p = b;
                p.dst = in_place.data();
                alpha_blend_under_pixels32(&p, in_place.data(), UW);
                for (int y = 0; y < UH; y++)
                    for (int x = 0; x < UW; x++) {
                        const size_t i = size_t(y) * UW + x, si = i + 1;
                        const bool inside = x >= 1 && x < 1 + width;
                        // Outside the rectangle dst must keep before, while the run in place must
                        // keep under.
                        const uint32_t want =
                            inside ? ref_alpha32(0, f, src[si], under[i], alpha[si], 0) : before[i];
                        ASSERT_EQ(dst[i], want) << level << " format " << f << " width " << width << " at "
                                                << x << "," << y << " alpha " << int(alpha[si]);
                        ASSERT_EQ(in_place[i], inside ? want : under[i]) << level << " in place";
                    }
            }
    }
    gfx_set_fast_paths(true);
}

// The 32-bit fill of every vector level writes exactly the rectangle, for every width up to a few
// registers and every start within a cache line (aligned, unaligned and overlapping stores).
TEST(FillKernels, EveryWidthAndStartFillsExactlyTheRectangle) {
    // The furthest fill, 80 words from column 16, ends at column 95, so there are untouched words
    // on both sides of most spans and in the rows above and below.
    constexpr int FPPR = 120;
    for (const char *level : {"sse2", "avx2", "avx512"}) {
        if (!gfx_set_fast_path_level(level)) continue;
        // 16 words of 4 bytes are 64 bytes, so the starts 0 to 15 cover one cache line and 16
        // begins the next.
        for (int x = 0; x < 17; x++)
            for (int width = 0; width <= 80; width++) {
                // The 16 extra words take up the shift of base, so that three whole rows still fit
                // behind it.
                std::vector<uint32_t> p(size_t(FPPR) * 3 + 16, 0x11111111);
                // an offset of one word moves the rows off the vector alignment as well
                uint32_t *base = p.data() + (x & 1);
                // Fills row 1 alone. With a width of 0 no word of the three rows may change.
                fill_pixels32(base, FPPR, x, 1, width, 1, 0xC0FFEE42);
                for (int i = 0; i < FPPR * 3; i++) {
                    const int row = i / FPPR, col = i % FPPR;
                    const bool in = row == 1 && col >= x && col < x + width;
                    ASSERT_EQ(base[i], in ? 0xC0FFEE42u : 0x11111111u)
                        << level << " x " << x << " width " << width << " at " << col << "," << row;
                }
            }
    }
    gfx_set_fast_paths(true);
}

TEST(AlphaKernels, NamedCases) {
    for (bool fast : {false, true}) {
        gfx_set_fast_paths(fast);
        // red over blue at 128 in every 32-bit format; the fourth byte becomes 0
        for (int f = 10; f <= 13; f++) {
            uint32_t s[8], d[8];
            uint8_t a[8];
            for (int i = 0; i < 8; i++) {
                // The fourth bytes 0xAA and 0x55 are markers: if either came through the blend,
                // the comparison with a fourth byte of 0 would fail.
                s[i] = ref::pix32_of(f, {255, 0, 0}, 0xAA);
                d[i] = ref::pix32_of(f, {0, 0, 255}, 0x55);
                a[i] = 128;
            }
            qmAlphaBlit b = {s, 0, 0, 0, 0, 8, d, 0, 0, 8, 8, 1, a, nullptr, 8, 0, f, 0};
            // Red and blue are both expected at 127, adding up to 254 and not 255, so the check
            // fixes the rounding of the blend too.
            alpha_blend_pixels32(&b);
            for (int i = 0; i < 8; i++)
                EXPECT_EQ(d[i], ref::pix32_of(f, {127, 0, 127}, 0)) << f;
        }
        // alpha 255 copies the source bit for bit, alpha 0 never touches the target
        uint32_t s[9] = {0x80FF0000, 0x80FF0000, 0x80FF0000, 0x80FF0000, 0x80FF0000,
                         0x80FF0000, 0x80FF0000, 0x80FF0000, 0x80FF0000};
        uint32_t d[9] = {0x11111111, 0x11111111, 0x11111111, 0x11111111, 0x11111111,
                         0x11111111, 0x11111111, 0x11111111, 0x11111111};
        // Four copies, four skips and one more copy, so groups of four take the short cuts and the
        // ninth pixel is left for the tail.
        uint8_t a[9] = {255, 255, 255, 255, 0, 0, 0, 0, 255};
        qmAlphaBlit b = {s, 0, 0, 0, 0, 9, d, 0, 0, 9, 9, 1, a, nullptr, 9, 0, PIXFMT_ARGB32, 0};
        alpha_blend_pixels32(&b);
        for (int i = 0; i < 9; i++)
            EXPECT_EQ(d[i], a[i] ? 0x80FF0000u : 0x11111111u) << i;
    }
}

TEST(AlphaKernels, OverATransparentTargetKeepsTheSourceColour) {
    // Alpha 0 and 255 are left out because they return before the division this test is about.
    for (int as = 1; as < 255; as++) {
        // The factor is at most 80, so the channels reach 80, 160 and 240 and never carry into
        // each other.
        uint32_t s = 0x00010203u * uint32_t(as % 80 + 1), d = 0x00FFFFFF;
        uint8_t a = uint8_t(as), da = 0;
        qmAlphaBlit b = {&s, 0, 0, 0, 0, 1, &d, 0, 0, 1, 1, 1, &a, &da, 1, 1, PIXFMT_ARGB32, 0};
        // With target alpha 0 the target's weight is 0 and the result's alpha equals the source's.
        // Each channel is (s * a + a / 2) / a, which is exactly s, and the white target must leave
        // no trace.
        alpha_over_pixels32(&b);
        ASSERT_EQ(d, s) << as;
        uint16_t s16 = 0xA5A5, d16 = 0xFFFF;
        // Reuses the blit for one 16-bit pixel; the alpha pointers still refer to a and da.
        b.src = &s16, b.dst = &d16, b.format = PIXFMT_RGB16;
        alpha_over_pixels16(&b);
        ASSERT_EQ(d16, s16) << as;
    }
}

TEST(MaskKernels, CopiesStampsAndPlaneToMask) {
    // a mask aligned with the source: columns 1, 2 and 9 of row 0 set
    const uint8_t mask[4] = {0x60, 0x40, 0x00, 0x00};
    uint32_t src[12], dst[12];
    for (int i = 0; i < 12; i++)
        src[i] = 100 + i, dst[i] = 0;
    // The source starts at column 1 and the mask is counted in the source's columns. So mask
    // columns 1, 2 and 9 land in target columns 0, 1 and 8, carrying 101, 102 and 109.
    qmMaskBlit mb = {src, dst, mask, 1, 0, 0, 0, 10, 1, 12, 2, 12, 0};
    mask_copy_pixels32(&mb);
    const uint32_t want[12] = {101, 102, 0, 0, 0, 0, 0, 0, 109, 0, 0, 0};
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(dst[i], want[i]) << i;

    uint16_t d16[12] = {};
    // Uses the same mask and offset as the copy above, so the stamp appears in columns 0, 1 and 8
    // again, now with one fixed value.
    qmMaskStamp ms = {mask, d16, 1, 0, 0, 0, 10, 1, 2, 12, 0xBEEF};
    mask_stamp_pixels16(&ms);
    EXPECT_EQ(d16[0], 0xBEEF);
    EXPECT_EQ(d16[1], 0xBEEF);
    EXPECT_EQ(d16[2], 0);
    EXPECT_EQ(d16[8], 0xBEEF);
    uint8_t plane[12] = {};
    // The mask is read from column 0 and the plane written from column 2, so mask columns 1, 2 and
    // 9 become bytes 3, 4 and 11, the last one at the very end of the plane.
    qmPlaneStamp ps = {mask, 0, 0, 2, plane, 2, 0, 12, 10, 1, 7};
    mask_stamp_plane(&ps);
    EXPECT_EQ(plane[3], 7);
    EXPECT_EQ(plane[4], 7);
    EXPECT_EQ(plane[11], 7);
    EXPECT_EQ(plane[2], 0);

    // plane to mask: one row of 6 bytes, key 5; hit = byte != key
    const uint8_t bytes[6] = {5, 1, 5, 2, 5, 3};
    struct Case {
        int mode, invert;
        uint8_t before, after;
    } cases[] = {
        {MASKVISIBLE, 0, 0xF0, 0x54},     {MASKVISIBLE, 1, 0x00, 0xA8}, {MASKINVISIBLE, 0, 0x00, 0xA8},
        {MASKVANILLACOPY, 0, 0xFF, 0x57}, {MASKXOR, 0, 0xFF, 0xAB},     {MASKAND, 0, 0xFF, 0x57},
        {MASKAND, 0, 0x00, 0x00},         {MASKOR, 0, 0x80, 0xD4},      {9, 0, 0x33, 0x33},
    };
    // The last case passes a mode outside the named ones, and the mask must stay as it was.
    for (const Case &c : cases) {
        uint8_t m = c.before;
        qmPlaneToMask pm = {0, 0, 0, 0, 6, 1, c.invert, 5};
        plane_to_mask_kernel(bytes, &m, 6, 1, c.mode, &pm);
        EXPECT_EQ(m, c.after) << "mode " << c.mode << " invert " << c.invert;
    }
}

TEST(MaskKernels, MaskLimitedCopy) {
    const uint8_t mask[2] = {0xA0, 0x00}; // columns 0 and 2
    const uint8_t src[4] = {1, 2, 3, 4};
    uint8_t dst[4] = {9, 9, 9, 9};
    // With a source, selected columns take its byte and the others take fill, so the target's old
    // 9s are all replaced.
    qmMaskToMask j = {};
    j.mask = mask, j.dst = dst, j.src = src, j.width = 4, j.height = 1;
    j.mask_x = 0, j.x = 0, j.dst_bpr = 4, j.src_bpr = 4, j.mask_bpr = 2, j.fill = 0x77;
    mask_limited_copy(&j);
    const uint8_t want[4] = {1, 0x77, 3, 0x77};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(dst[i], want[i]);
    // no source: target mask bits, limited by a second mask; the mask lies at x 1 in its space
    uint8_t out[1] = {0xFF};
    const uint8_t limit[1] = {0xE0};
    qmMaskToMask k = {};
    // A mask_x of -1 makes target column 0 read mask column 1. The limit is ANDed in, so bit 3 is
    // written as 0 and does not keep its old 1. The four low bits lie beyond the width of 4 and
    // stay set: 0100 and 1111 give 0x4F.
    k.mask = mask, k.dst = out, k.dst_mask = limit, k.mask_x = -1, k.x = 0, k.width = 4, k.height = 1;
    k.dst_mask_bpr = 1, k.mask_bpr = 2;
    mask_limited_copy(&k);
    EXPECT_EQ(out[0], 0x4F); // mask columns 1..4 -> bits 0..3: 0,1,0,0; limited by 1,1,1,0
}

TEST(FillAndStoreKernels, BothPathsAgree) {
    std::mt19937 rng(5);
    const auto words = ref::random_words(rng, size_t(PPR) * H);
    for (int f : {0, 4, 6, 10, 11, 12, 13}) {
        std::vector<uint32_t> d32[2];
        std::vector<uint16_t> d16[2];
        std::vector<uint8_t> plane[2];
        for (int fast = 0; fast < 2; fast++) {
            gfx_set_fast_paths(fast != 0);
            // Both runs start from the same pattern, so comparing whole buffers also shows a path
            // that writes outside its rectangle.
            d32[fast].assign(size_t(PPR) * (H + 1), 0xCCCCCCCC);
            d16[fast].assign(size_t(PPR) * (H + 1), 0xCCCC);
            plane[fast].assign(size_t(PPR) * H, 0xCC);
            // Reads from column 2 of row 0 and writes from 1,1, which is why the targets have H +
            // 1 rows.
            qmArgbStore st = {words.data(), d32[fast].data(), 2, 0, 1, 1, W, H, PPR, PPR, f};
            if (f >= 10)
                argb_store_pixels32(&st);
            else {
                // The same descriptor is pointed at the 16-bit target; its row lengths are counted
                // in pixels and hold for both sizes.
                st.dst = d16[fast].data();
                argb_store_pixels16(&st);
            }
            // Starts at column 0 and not at 2 like the stores, so its check below has an index of
            // its own.
            argb_alpha_to_plane(words.data(), W, H, PPR, plane[fast].data(), PPR);
        }
        ASSERT_EQ(d32[0], d32[1]) << f;
        ASSERT_EQ(d16[0], d16[1]) << f;
        ASSERT_EQ(plane[0], plane[1]);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const uint32_t v = words[size_t(y) * PPR + x + 2];
                const size_t o = size_t(y + 1) * PPR + x + 1;
                if (f >= 10) {
                    const ref::RGB c = {int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)};
                    // Format 10 keeps the source's top byte in the fourth byte; the other three
                    // 32-bit formats get 0 there.
                    ASSERT_EQ(d32[0][o], ref::pix32_of(f, c, f == 10 ? v >> 24 : 0)) << f;
                } else {
                    ASSERT_EQ(d16[0][o], rgb_to_pixel(v, f, 0)) << f;
                }
                ASSERT_EQ(plane[0][size_t(y) * PPR + x], uint8_t(words[size_t(y) * PPR + x] >> 24));
            }
    }
    for (int fast = 0; fast < 2; fast++) {
        gfx_set_fast_paths(fast != 0);
        // Four rows with the fill in rows 1 and 2, so the rows above and below and the columns
        // beside it must keep their 1.
        std::vector<uint32_t> p(size_t(PPR) * 4, 1);
        fill_pixels32(p.data(), PPR, 2, 1, W, 2, 0xABCDEF01);
        std::vector<uint16_t> q(size_t(PPR) * 4, 1);
        fill_pixels16(q.data(), PPR, 2, 1, W, 2, 0xABCD);
        std::vector<uint8_t> r(size_t(PPR) * 4, 1);
        fill_plane_kernel(r.data(), 2, 1, W, 2, PPR, 0x5A);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < PPR; x++) {
                const bool in = y >= 1 && y < 3 && x >= 2 && x < 2 + W;
                const size_t i = size_t(y) * PPR + x;
                ASSERT_EQ(p[i], in ? 0xABCDEF01u : 1u);
                ASSERT_EQ(q[i], in ? 0xABCD : 1);
                ASSERT_EQ(r[i], in ? 0x5A : 1);
            }
        fill_pixels32(p.data(), PPR, 0, 0, 0, 4, 7); // nothing for a width of 0
        ASSERT_EQ(p[0], 1u);
    }
    gfx_set_fast_paths(true);
    uint8_t s[4] = {0, 128, 255, 200}, t[4];
    // Each byte is multiplied by the level and divided by 255: 200 * 128 / 255 is 100.4, giving
    // 100. A full byte gives the level itself, 128, where a truncating division by 256 would give
    // 127. At level 255 a byte stays as it is.
    scale_plane_bytes(s, t, 128, 1, 4);
    EXPECT_EQ(t[1], 64);
    EXPECT_EQ(t[2], 128);
    EXPECT_EQ(t[3], 100);
    scale_plane_bytes(s, t, 255, 1, 4);
    EXPECT_EQ(t[3], 200);
}

TEST(ByteBlit, EveryMode) {
    // Read as pairs of source and target: 0 on 128, 128 on 128, 255 on 0, 7 on 9, 128 on 0 and 3
    // on 255. So the table meets a source of 0, equal bytes, and sources both above and below the
    // target.
    const uint8_t s[6] = {0, 128, 255, 7, 128, 3};
    const uint8_t d0[6] = {128, 128, 0, 9, 0, 255};
    // In modes 1, 2, 3, 4 and 6 a source byte of 0 keeps the target, hence the leading 128. Mode 4
    // scales by the value: 7 * 128 / 255 gives 3. Mode 6 writes the value's low byte, 0x34. Modes
    // 10 and 11 keep the target where the source equals 128, the low byte of the value; elsewhere
    // 10 copies and 11 writes the high byte, 0xFF.
    struct Case {
        int mode, value;
        uint8_t want[6];
    } cases[] = {
        {0, 0, {0, 128, 255, 7, 128, 3}},
        {13, 0, {0, 128, 255, 7, 128, 3}},
        {1, 0, {128, 128, 255, 7, 128, 3}},
        {2, 0, {128, 127, 0, 248, 127, 252}},
        {3, 0, {128, 255, 255, 255, 255, 255}},
        {4, 128, {128, 64, 128, 3, 64, 1}},
        {6, 0x1234, {128, 0x34, 0x34, 0x34, 0x34, 0x34}},
        {7, 0, {0, 128, 0, 7, 0, 3}},
        {8, 0, {128, 128, 255, 9, 128, 255}},
        {9, 0, {128, 192, 255, 16, 128, 255}},
        {10, 128, {0, 128, 255, 7, 0, 3}},
        {11, 0xFF00 | 128, {255, 128, 255, 255, 0, 255}},
    };
    for (const Case &c : cases) {
        uint8_t d[6];
        // Each mode starts from the same target bytes, since the kernel overwrites them.
        std::copy(d0, d0 + 6, d);
        qmPlaneBlit b = {s, 0, 0, d, 0, 0, 6, 1, 6, 6, c.mode, c.value, nullptr, 0};
        byte_blit_kernel(&b);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(d[i], c.want[i]) << "mode " << c.mode << " byte " << i;
    }
    // mode 9's formula on d = 0 and 255
    uint8_t one = 128, zero = 0, full = 255;
    // A source of 128 gives 128 on 0 and stays at 255 on 255, where a plain sum would overflow the
    // byte; the table above has 192 for 128 on 128.
    qmPlaneBlit b9 = {&one, 0, 0, &zero, 0, 0, 1, 1, 1, 1, 9, 0, nullptr, 0};
    byte_blit_kernel(&b9);
    EXPECT_EQ(zero, 128);
    b9.dst = &full;
    byte_blit_kernel(&b9);
    EXPECT_EQ(full, 255);
    // mode 12 reads its table from its own top-left corner
    const uint8_t src[2 * 4] = {0, 0, 0, 0, 0, 0, 1, 1};
    const uint8_t table[2] = {42, 43};
    uint8_t dst[3 * 4] = {};
    // The source rectangle starts at 2,1, where the two 1 bytes are, and the target at 1,2, which
    // is bytes 9 and 10. The table is still read from its column 0, so the results are 42 and 43.
    qmPlaneBlit b12 = {src, 2, 1, dst, 1, 2, 2, 1, 4, 4, 12, 0, table, 2};
    byte_blit_kernel(&b12);
    EXPECT_EQ(dst[9], 42);
    EXPECT_EQ(dst[10], 43);
    // overlapping rows copy forwards byte by byte
    uint8_t row[40];
    for (int i = 0; i < 40; i++)
        row[i] = uint8_t(i);
    // Each byte is read after the one before it was written, so the first 0 spreads through the
    // row. A copy that kept the old bytes, as memmove does, would leave 0, 0, 1, 2 and so on.
    qmPlaneBlit ov = {row, 0, 0, row, 1, 0, 39, 1, 40, 40, 0, 0, nullptr, 0};
    byte_blit_kernel(&ov);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(row[i], 0);
}

TEST(PixelCopies, RowsAndOverlap) {
    uint32_t a[3 * 10];
    for (int i = 0; i < 30; i++)
        a[i] = uint32_t(i);
    uint32_t b[3 * 10] = {};
    // Copies 8 x 2 pixels from 1,1 to 2,0. The first target row gets 11 to 18 in columns 2 to 9,
    // up to its last word, and the second starts with 21 at word 12.
    qmRgbBlit r = {a, b, 1, 1, 2, 0, 8, 2, 10, 10};
    copy_pixels32(&r);
    EXPECT_EQ(b[2], 11u);
    EXPECT_EQ(b[9], 18u);
    EXPECT_EQ(b[12], 21u);
    EXPECT_EQ(b[1], 0u);
    uint16_t c[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, e[10] = {};
    // A shift by one column that fills the target row to its end: e[1] takes c[0] and e[9] takes
    // c[8].
    qmRgbBlit r16 = {c, e, 0, 0, 1, 0, 9, 1, 10, 10};
    copy_pixels16(&r16);
    EXPECT_EQ(e[1], 1);
    EXPECT_EQ(e[9], 9);
}

// Every row width from one pixel to past the short-row moves copies exactly the row, in both sizes.
TEST(PixelCopies, EveryWidthCopiesExactlyTheRow) {
    // The longest row, 40 pixels from target column 5, ends at column 44, inside the row of 48.
    constexpr int CPPR = 48;
    for (int width = 1; width <= 40; width++) {
        std::vector<uint32_t> s32(CPPR * 2), d32(CPPR * 2, 0xEEEEEEEE);
        std::vector<uint16_t> s16(CPPR * 2), d16(CPPR * 2, 0xEEEE);
        // Each word gets a value of its own, so a pixel taken from the wrong place shows, which a
        // constant fill would hide.
        for (int i = 0; i < CPPR * 2; i++)
            s32[size_t(i)] = 0x01000000u + uint32_t(i), s16[size_t(i)] = uint16_t(0x100 + i);
        qmRgbBlit r = {s32.data(), d32.data(), 3, 0, 5, 1, width, 1, CPPR, CPPR};
        copy_pixels32(&r);
        qmRgbBlit r16 = {s16.data(), d16.data(), 3, 0, 5, 1, width, 1, CPPR, CPPR};
        copy_pixels16(&r16);
        for (int i = 0; i < CPPR * 2; i++) {
            const bool in = i >= CPPR + 5 && i < CPPR + 5 + width;
            // The target starts at column 5 of row 1 and the source at column 3 of row 0, so the
            // source index is i - CPPR - 2.
            ASSERT_EQ(d32[size_t(i)], in ? s32[size_t(i - CPPR - 2)] : 0xEEEEEEEEu) << width << " at " << i;
            ASSERT_EQ(d16[size_t(i)], in ? s16[size_t(i - CPPR - 2)] : 0xEEEE) << width << " at " << i;
        }
    }
}

namespace {

// The reference of one mixing-blit pixel (32-bit); returns the new pixel and updates F.
uint32_t ref_mix32(int mode, int f, uint32_t S, uint32_t D, int whole, int level, uint8_t &F) {
    // Decided on the whole coverage and before the mode, so a pixel without coverage keeps its
    // colour and its alpha F.
    if (whole == 0) return D;
    // The weight is the low byte alone. A 16-bit coverage of 0x0100 is therefore not 0, yet has
    // weight 0, and the code below has to treat that separately.
    const int w = whole & 255;
    auto blend = [&](int wt) {
        // Full weight returns the source word untouched, fourth byte included, instead of a word
        // put together from blended channels.
        if (wt == 255) return S;
        const ref::RGB s = ref::rgb_of32(f, S), d = ref::rgb_of32(f, D);
        return ref::pix32_of(f,
                             {ref::blend(s.r, d.r, wt), ref::blend(s.g, d.g, wt), ref::blend(s.b, d.b, wt)});
    };
    switch (mode) {
    case 0: return S;
    case 1: return blend(w);
    default:
        // Nothing lies below a target with alpha 0, so the source replaces it and F is the
        // coverage scaled by the level: 128 at level 200 gives 100. A product above 255 is cut to
        // its low byte.
        if (F == 0) {
            F = uint8_t(whole * level / 255);
            return S;
        }
        const uint32_t out = w == 0 ? D : blend(w);
        // F moves towards w by w / 256 of their distance and is then scaled by the level. floor
        // matters when w is below F: for w = 128 and F = 255 the step is -63.5, which becomes -64
        // and gives 191, where truncation would give 192.
        F = uint8_t((F + int(std::floor(double(w - F) * w / 256.0))) * level / 255);
        return out;
    }
}

} // namespace

TEST(MixingBlits, RandomBuffers32AndNamedCases) {
    std::mt19937 rng(23);
    const Buffers in(rng);
    std::vector<uint16_t> cov16(in.alpha.size());
    // About a third of the values are plain alpha bytes and the rest full 16-bit numbers, so mode
    // 3 meets coverage both below and above 255.
    for (size_t i = 0; i < cov16.size(); i++)
        cov16[i] = uint16_t(rng() % 3 == 0 ? in.alpha[i] : rng());
    for (int fast = 0; fast < 2; fast++) // every mode through the generic loops and the fast paths
        for (int mode = 0; mode < 4; mode++)
            for (int f = 10; f <= 13; f++)
                for (bool null_src : {false, true}) {
                    // The last round is the one with fast paths on, so the global setting needs no
                    // restoring afterwards.
                    gfx_set_fast_paths(fast != 0);
                    Buffers b = in;
                    const uint32_t colour = rgb_to_pixel(0x00A0B0C0, f, 0);
                    qmMixBlit m = {};
                    m.src_x = 3, m.src_y = 1, m.dst = b.dst.data(), m.dst_x = 1, m.dst_y = 2, m.dst_ppr = PPR;
                    m.width = W, m.height = H, m.coverage = in.alpha.data(), m.dst_alpha = b.dst_alpha.data();
                    m.coverage_bpr = PPR, m.dst_alpha_bpr = PPR, m.format = f, m.colour = colour,
                    m.mode = mode;
                    m.level = 200, m.coverage16 = cov16.data(), m.coverage16_wpr = PPR;
                    m.src = null_src ? nullptr : in.src.data(), m.src_ppr = PPR;
                    mix_pixels32(&m);
                    for (int y = 0; y < H; y++)
                        for (int x = 0; x < W; x++) {
                            const size_t si = size_t(y + 1) * PPR + x + 3, di = size_t(y + 2) * PPR + x + 1;
                            // Mode 3 takes the colour even when a source is given, and its
                            // coverage comes from the 16-bit buffer.
                            const uint32_t S = (null_src || mode == 3) ? colour : in.src[si];
                            const int whole = mode == 3 ? cov16[si] : in.alpha[si];
                            // A copy of the old target alpha; the reference call below updates it,
                            // and the result is then compared with the kernel's.
                            uint8_t F = in.dst_alpha[di];
                            const uint32_t want = ref_mix32(mode, f, S, in.dst[di], whole, 200, F);
                            ASSERT_EQ(b.dst[di], want)
                                << "mode " << mode << " format " << f << " at " << x << "," << y;
                            // Modes 0 and 1 must leave the target's alpha alone; the other two
                            // write it.
                            ASSERT_EQ(b.dst_alpha[di], mode >= 2 ? F : in.dst_alpha[di]) << "mode " << mode;
                        }
                }
    // coverage 128 on alpha 255 at level 255 lowers the alpha to 191; level 0 writes alpha 0
    for (int level : {255, 0}) {
        uint32_t d = 0x000000FF;
        uint8_t cov = 128, F = 255;
        // The source pointer stays null, so the colour is drawn. The pixel must come out as
        // 0x7F007F at both levels, because the level acts on the alpha alone.
        qmMixBlit m = {};
        m.dst = &d, m.dst_ppr = 1, m.width = 1, m.height = 1, m.coverage = &cov, m.dst_alpha = &F;
        m.coverage_bpr = 1, m.dst_alpha_bpr = 1, m.format = PIXFMT_ARGB32, m.colour = 0xFF0000, m.mode = 2,
        m.level = level;
        mix_pixels32(&m);
        EXPECT_EQ(F, level ? 191 : 0);
        EXPECT_EQ(d, 0x7F007Fu);
    }
}

namespace {

// The reference of one 16-bit mixing-blit pixel: modes 1 and 2 blend the fields widened to 8 bits and
// truncated back, mode 3 the fields at their own widths.
uint32_t ref_mix16(int mode, int f, uint32_t S, uint32_t D, int whole, int level, uint8_t &F) {
    if (whole == 0) return D;
    // As in the 32-bit reference, the weight is the low byte, which can be 0 although there is
    // coverage.
    const int w = whole & 255;
    auto blend = [&](int wt) {
        if (wt == 255) return S;
        const ref::RGB s = ref::fields_of16(f, S), d = ref::fields_of16(f, D);
        // The two ways differ in where the truncation falls: mode 3 loses the fraction at the
        // field's own width, the others blend 31 as 248 and drop the low bits afterwards. Green is
        // widened by 2 bits, red and blue by 3.
        if (mode == 3)
            return ref::pix16_of(
                f, {ref::blend(s.r, d.r, wt), ref::blend(s.g, d.g, wt), ref::blend(s.b, d.b, wt)});
        return ref::pix16_of(f, {ref::blend(s.r << 3, d.r << 3, wt) >> 3,
                                 ref::blend(s.g << 2, d.g << 2, wt) >> 2,
                                 ref::blend(s.b << 3, d.b << 3, wt) >> 3});
    };
    switch (mode) {
    case 0: return S;
    case 1: return blend(w);
    default:
        // The alpha follows the same rules as in the 32-bit reference; pixel size changes how the
        // colour blends and nothing else.
        if (F == 0) {
            F = uint8_t(whole * level / 255);
            return S;
        }
        const uint32_t out = w == 0 ? D : blend(w);
        F = uint8_t((F + int(std::floor(double(w - F) * w / 256.0))) * level / 255);
        return out;
    }
}

} // namespace

TEST(MixingBlits, RandomBuffers16) {
    std::mt19937 rng(29);
    const Buffers in(rng);
    std::vector<uint16_t> cov16(in.alpha.size());
    for (size_t i = 0; i < cov16.size(); i++)
        cov16[i] = uint16_t(rng() % 3 == 0 ? in.alpha[i] : rng());
    for (int mode = 0; mode < 4; mode++)
        for (int f = 0; f < 8; f++)
            for (bool null_src : {false, true}) {
                // Copied for each combination, so that in still holds the old pixels and alphas
                // when the reference is computed.
                Buffers b = in;
                const uint32_t colour = rgb_to_pixel(0x00A0B0C0, f, 0);
                qmMixBlit m = {};
                m.src_x = 3, m.src_y = 1, m.dst = b.dst16.data(), m.dst_x = 1, m.dst_y = 2, m.dst_ppr = PPR;
                m.width = W, m.height = H, m.coverage = in.alpha.data(), m.dst_alpha = b.dst_alpha.data();
                m.coverage_bpr = PPR, m.dst_alpha_bpr = PPR, m.format = f, m.colour = colour, m.mode = mode;
                // A level other than the 200 of the 32-bit test, again below 255, so that a
                // missing scaling of the alpha shows.
                m.level = 131, m.coverage16 = cov16.data(), m.coverage16_wpr = PPR;
                m.src = null_src ? nullptr : in.src16.data(), m.src_ppr = PPR;
                mix_pixels16(&m);
                for (int y = 0; y < H; y++)
                    for (int x = 0; x < W; x++) {
                        // The same placement as in the 32-bit test: the source starts at 3,1 and
                        // the target at 1,2.
                        const size_t si = size_t(y + 1) * PPR + x + 3, di = size_t(y + 2) * PPR + x + 1;
                        const uint32_t S = (null_src || mode == 3) ? colour : in.src16[si];
                        const int whole = mode == 3 ? cov16[si] : in.alpha[si];
                        uint8_t F = in.dst_alpha[di];
                        const uint32_t want = ref_mix16(mode, f, S, in.dst16[di], whole, 131, F);
                        ASSERT_EQ(b.dst16[di], want)
                            << "mode " << mode << " format " << f << " at " << x << "," << y;
                        ASSERT_EQ(b.dst_alpha[di], mode >= 2 ? F : in.dst_alpha[di]) << "mode " << mode;
                    }
            }
}

TEST(MixingBlits, SixteenBitModes) {
    // modes 1 and 2 blend widened 8-bit fields; mode 3 at the fields' own widths
    for (int f : {4, 5, 0, 7}) {
        // White sets each field to its maximum, so full below gives the largest value each field
        // of the format can hold.
        const uint32_t white = rgb_to_pixel(0xFFFFFF, f, 0), black = 0;
        for (int mode = 1; mode <= 3; mode++) {
            uint16_t d = uint16_t(black);
            // F starts above 0 on purpose: with 0, modes 2 and 3 would replace the pixel by the
            // colour and nothing would be blended.
            uint8_t cov = 100, F = 10;
            // The same coverage as cov, so mode 3 differs from the others just in how it blends.
            uint16_t cov16 = 100;
            qmMixBlit m = {};
            m.dst = &d, m.dst_ppr = 1, m.width = 1, m.height = 1, m.coverage = &cov, m.dst_alpha = &F;
            m.coverage_bpr = 1, m.dst_alpha_bpr = 1, m.format = f, m.colour = white, m.mode = mode,
            m.level = 255;
            m.coverage16 = &cov16, m.coverage16_wpr = 1;
            mix_pixels16(&m);
            // The target is black, so the expected value is each full field blended over 0 at 100,
            // taken at its own width for mode 3 and widened to 8 bits for the other modes.
            const ref::RGB full = ref::fields_of16(f, white);
            ref::RGB want;
            if (mode == 3)
                want = {ref::blend(full.r, 0, 100), ref::blend(full.g, 0, 100), ref::blend(full.b, 0, 100)};
            else
                want = {ref::blend(full.r << 3, 0, 100) >> 3, ref::blend(full.g << 2, 0, 100) >> 2,
                        ref::blend(full.b << 3, 0, 100) >> 3};
            EXPECT_EQ(d, ref::pix16_of(f, want)) << "format " << f << " mode " << mode;
        }
    }
}
