// ARGB export of pixels and palette expansion with transparent pens, limiting masks and marks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "reference.h"

// Each case fills a picture with one pixel value and exports a window of it, once without and once
// with the fast paths. A 5- or 6-bit field is only shifted up, not stretched to 255: red 31 of
// 0xFFFF becomes 0xF8 and green 63 becomes 0xFC. The top byte of the result is alpha where the
// format's alpha is exported, else 0.
TEST(ArgbExport, WordsOfEachFormatBothPaths) {
    struct Case {
        int format, bpp;
        uint32_t pixel, want;
    } cases[] = {{PIXFMT_RGB16, 2, 0xFFFF, 0x00F8FCF8},      {PIXFMT_RGB16, 2, 0xF81F, 0x00F800F8},
                 {PIXFMT_ARGB32, 4, 0x11223344, 0x11223344}, {PIXFMT_BGRA32, 4, 0x11223344, 0x44332211},
                 {PIXFMT_RGBA32, 4, 0x11223344, 0x00112233}, {PIXFMT_ABGR32, 4, 0x11223344, 0x00443322}};
    for (bool fast : {false, true}) {
        gfx_set_fast_paths(fast);
        for (const Case &c : cases) {
            // 19 pixels a row: vector steps and a remainder
            std::vector<uint32_t> src32(19 * 3, c.pixel);
            std::vector<uint16_t> src16(19 * 3, uint16_t(c.pixel));
            // The filler equals none of the wanted words, so a word the kernel leaves unwritten
            // fails the comparison below.
            std::vector<uint32_t> out(17 * 2, 0xDEADBEEF);
            const qmRect4 r = {1, 1, 17, 2};
            argb_export_pixels(c.bpp == 4 ? static_cast<const void *>(src32.data()) : src16.data(),
                               out.data(), &r, 19, c.bpp, c.format);
            for (uint32_t w : out)
                ASSERT_EQ(w, c.want) << c.format << " fast " << fast;
        }
    }
    // random pixels: both paths give the same words, rows back to back
    std::mt19937 rng(9);
    const auto px = ref::random_words(rng, 40 * 6);
    std::vector<uint16_t> px16(40 * 6);
    for (size_t i = 0; i < px16.size(); i++)
        px16[i] = uint16_t(px[i]);
    std::vector<uint32_t> out16[2];
    for (int fast = 0; fast < 2; fast++) {
        gfx_set_fast_paths(fast != 0);
        out16[fast].assign(35 * 5, 0);
        // Columns 3 to 37 of rows 1 to 5, so the window ends on the last source row. The output
        // has no gap between rows: its word y * 35 + x comes from source pixel (y + 1) * 40 + x +
        // 3, word 0 from pixel 43.
        const qmRect4 r = {3, 1, 35, 5};
        argb_export_pixels(px16.data(), out16[fast].data(), &r, 40, 2, PIXFMT_RGB16);
    }
    ASSERT_EQ(out16[0], out16[1]);
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 35; x++)
            ASSERT_EQ(out16[0][size_t(y) * 35 + x],
                      pixel_to_rgb(px16[size_t(y + 1) * 40 + x + 3], PIXFMT_RGB16, 0));
    for (int f = 10; f <= 13; f++) {
        std::vector<uint32_t> out[2];
        for (int fast = 0; fast < 2; fast++) {
            gfx_set_fast_paths(fast != 0);
            out[fast].assign(35 * 5, 0);
            const qmRect4 r = {3, 1, 35, 5};
            argb_export_pixels(px.data(), out[fast].data(), &r, 40, 4, f);
        }
        ASSERT_EQ(out[0], out[1]) << f;
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 35; x++) {
                const uint32_t p = px[size_t(y + 1) * 40 + x + 3];
                const ref::RGB c = ref::rgb_of32(f, p);
                // Formats 10 and 11 carry their alpha into the exported top byte, the first from
                // the pixel's top byte and the second from its low byte; 12 and 13 give 0.
                const uint32_t alpha = f == 10 ? p >> 24 : f == 11 ? p & 255 : 0;
                ASSERT_EQ(out[0][size_t(y) * 35 + x],
                          alpha << 24 | uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | uint32_t(c.b));
            }
    }
    // The switch is global and outlives the test, so it is left on for the tests that run
    // afterwards.
    gfx_set_fast_paths(true);
}

namespace {

// Entry i holds i in its top and red bytes, 255 - i in green and 7 in blue, so entry 5 is
// 0x0505FA07. Entry 0 is 0x0000FF07 rather than 0, which lets a written pen 0 be told from a
// cleared pixel.
std::vector<uint32_t> test_palette() {
    std::vector<uint32_t> pal(256);
    for (int i = 0; i < 256; i++)
        pal[i] = uint32_t(i) << 24 | uint32_t(i) << 16 | uint32_t(255 - i) << 8 | 7;
    return pal;
}

} // namespace

TEST(PaletteExpansion, PlainTransparentPenAndFormats) {
    const auto pal = test_palette();
    // Two rows of four pens of which three are expanded, so src_bpr has to step over the fourth at
    // each row's end.
    const uint8_t pens[2 * 4] = {0, 1, 2, 3, 3, 2, 1, 0};
    for (int f : {10, 11, 12, 13, 0, 4, 7}) {
        // -1 matches no pen, since a pen is 0 to 255; 2 leaves a hole at column 2 of the first row
        // and column 1 of the second.
        for (int tp : {-1, 2}) {
            const bool wide = f >= 10;
            std::vector<uint32_t> d32(3 * 2, 0x99999999);
            std::vector<uint16_t> d16(3 * 2, 0x9999);
            qmPaletteBlit b = {};
            b.src = pens, b.width = 3, b.height = 2, b.dst_ppr = 3, b.src_bpr = 4, b.transparent_pen = tp;
            b.format = f, b.palette = pal.data();
            if (wide) {
                b.dst = d32.data();
                expand_palette_pixels32(&b);
            } else {
                b.dst = d16.data();
                expand_palette_pixels16(&b);
            }
            for (int y = 0; y < 2; y++)
                for (int x = 0; x < 3; x++) {
                    const uint8_t pen = pens[y * 4 + x];
                    const uint32_t c = pal[pen];
                    const size_t i = size_t(y) * 3 + x;
                    if (pen == tp) {
                        EXPECT_EQ(wide ? d32[i] : d16[i], wide ? 0x99999999u : 0x9999u);
                        continue;
                    }
                    if (f == 10)
                        EXPECT_EQ(d32[i], c); // the palette's alpha kept
                    else if (wide)
                        EXPECT_EQ(d32[i],
                                  ref::pix32_of(f, {int(c >> 16 & 255), int(c >> 8 & 255), int(c & 255)}, 0));
                    else
                        EXPECT_EQ(d16[i], rgb_to_pixel(c, f, 0));
                }
        }
    }
}

TEST(PaletteExpansion, LimitingMaskAndMarks) {
    const auto pal = test_palette();
    const uint8_t pens[10] = {5, 5, 0, 5, 5, 5, 5, 5, 5, 5};
    // source mask from bit 3 on: columns 3..12 of the row; bits set for columns 4 and 12
    const uint8_t src_mask[2] = {0x08, 0x08};
    uint32_t d[10] = {};
    qmPaletteBlit b = {};
    b.src = pens, b.dst = d, b.width = 10, b.height = 1, b.dst_ppr = 10, b.src_bpr = 10,
    b.transparent_pen = 0;
    b.format = PIXFMT_ARGB32, b.palette = pal.data(), b.src_mask = src_mask, b.mask_x = 3, b.mask_bpr = 2;
    expand_palette_pixels32(&b);
    for (int x = 0; x < 10; x++)
        EXPECT_EQ(d[x], (x == 1 || x == 9) ? pal[5] : 0u) << x;

    // marking mode: old bits stay; every pen but the transparent one is marked from the row's first bit
    uint8_t mask[2] = {0x01, 0x80};
    uint32_t d2[10] = {};
    b.src_mask = nullptr, b.dst = d2, b.dst_mask = mask;
    expand_palette_pixels32(&b);
    // Columns 0, 1 and 3 to 7 give the bits 1101 1111, which is 0xDF, and columns 8 and 9 give
    // 0xC0. mask_x is still 3 from the first pass and does not shift these marks.
    EXPECT_EQ(mask[0], 0xDF | 0x01);
    EXPECT_EQ(mask[1], 0xC0);
    EXPECT_EQ(d2[2], pal[0]); // the transparent pen is written too
    uint8_t alpha[10] = {};
    b.dst_mask = nullptr, b.dst_alpha = alpha, b.alpha_bpr = 10, b.transparent_pen = -1;
    expand_palette_pixels32(&b);
    for (int x = 0; x < 10; x++)
        EXPECT_EQ(alpha[x], 255) << x; // no transparent pen: all marked
}
