// Byte-order conversions, colour keys, replacement chains, grey, flips, inversion and tint.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "reference.h"

// Formats other than ARGB lose the top byte on the way in, while ARGB keeps the word whole. Going
// from 565 to a 15-bit format halves green: 63 becomes 31, or 0x03E0. Coming back, 31 is doubled
// to 62, which gives 0x07C0, not the full 0x07E0.
TEST(ColourOps, SinglePixelConversions) {
    struct Case {
        const char *what;
        uint32_t got, want;
    } cases[] = {
        {"argb to bgra", argb_to_pix32(PIXFMT_BGRA32, 0x80123456), 0x56341200},
        {"argb to rgba", argb_to_pix32(PIXFMT_RGBA32, 0x80123456), 0x12345600},
        {"argb to abgr", argb_to_pix32(PIXFMT_ABGR32, 0x80123456), 0x00563412},
        {"argb to argb", argb_to_pix32(PIXFMT_ARGB32, 0x80123456), 0x80123456},
        {"bgra back", pix32_to_rgb(PIXFMT_BGRA32, 0x56341200), 0x00123456},
        {"argb back keeps alpha", pix32_to_rgb(PIXFMT_ARGB32, 0x80123456), 0x80123456},
        {"565 red to 5", rgb565_to_pix16(5, 0xF800), 0x001F},
        {"565 red to 7", rgb565_to_pix16(7, 0xF800), 0x1F00},
        {"565 red to 0", rgb565_to_pix16(0, 0xF800), 0x7C00},
        {"565 green to 0 loses low bit", rgb565_to_pix16(0, 0x07E0), 0x03E0},
        {"5 to 565", pix16_to_rgb565(5, 0x001F), 0xF800},
        {"15-bit green widens", pix16_to_rgb565(0, 0x03E0), 0x07C0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // 16-bit conversions agree with the reference fields in every format
    std::mt19937 rng(3);
    for (int i = 0; i < 500; i++) {
        const uint32_t v = rng() & 0xFFFF;
        for (int f = 0; f < 8; f++) {
            const ref::RGB fl = ref::fields_of16(f, v);
            EXPECT_EQ(pix16_to_rgb565(f, v), uint32_t(fl.r << 11 | fl.g << 5 | fl.b)) << f;
            // The same random word is now read as 565, so one loop tests both directions.
            const ref::RGB k = {int(v >> 11), int(v >> 5 & 63), int(v & 31)};
            EXPECT_EQ(rgb565_to_pix16(f, v), ref::pix16_of(f, k)) << f;
        }
    }
}

TEST(ColourOps, GreyLevels) {
    // The grouping of the sum matters. For 0x808080 the exact result is 128, but rounding in this
    // order leaves it just below, and the cast cuts it to 127. Another order of additions could
    // give 128.
    auto level = [](int r, int g, int b) { return int(0.114 * b + (0.587 * g + 0.299 * r)); };
    struct Case {
        uint32_t colour;
        int want, want_bw;
    } cases[] = {{0x00FF00, 149, 255},
                 {0x808080, 127, 0},
                 {0xFFFFFF, 255, 255},
                 {0x000000, 0, 0},
                 {0x818181, 129, 255}};
    for (const Case &c : cases) {
        // Checks the table against the formula first, so a wrong entry is not mistaken for a
        // kernel error.
        EXPECT_EQ(level(int(c.colour >> 16), int(c.colour >> 8 & 255), int(c.colour & 255)), c.want);
        for (int f = 10; f <= 13; f++) {
            for (int bw = 0; bw < 2; bw++) {
                uint32_t px[2] = {
                    ref::pix32_of(f, {int(c.colour >> 16), int(c.colour >> 8 & 255), int(c.colour & 255)},
                                  0x77),
                    0xDEADBEEF};
                // Only one pixel of a two-pixel row is converted. The neighbour must stay as it
                // is, and the 0x77 in the fourth byte must come back as 0.
                grey_pixels32(px, 1, 1, f, 2, bw);
                const int l = bw ? c.want_bw : c.want;
                EXPECT_EQ(px[0], ref::pix32_of(f, {l, l, l}, 0))
                    << f << " bw " << bw << " " << std::hex << c.colour;
                EXPECT_EQ(px[1], 0xDEADBEEFu);
            }
        }
    }
    // 16-bit: channels widened by shifts before the sum, the level stored back as 5/6/5
    for (int f = 0; f < 8; f++) {
        uint16_t px = uint16_t(rgb_to_pixel(0x00FF00, f, 0));
        grey_pixels16(&px, 1, 1, f, 1, 0);
        // Full green is 63 in six bits but 62 when five bits are widened. Shifted left by 2 these
        // are 252 and 248, giving levels 147 and 145; both are stored as 18 in red and blue and 36
        // in green.
        const int g6 = f >= 4 ? 63 : 62;
        const int l = int(0.114 * 0 + (0.587 * (g6 << 2) + 0.299 * 0));
        EXPECT_EQ(px, ref::pix16_of(f, {l >> 3, (l >> 2) & (f >= 4 ? 63 : 62), l >> 3})) << f;
    }
}

TEST(ColourOps, TintLevels) {
    // The blend divides by 256, so level 255 does not quite reach white: 255 * 255 / 256 gives
    // 254, or 0xFE, and level 128 gives 127.
    struct Case {
        int level;
        uint32_t want;
    } cases[] = {{128, 0x7F7F7F}, {255, 0xFEFEFE}, {0, 0x000000}};
    for (const Case &c : cases) {
        for (int f = 10; f <= 13; f++) {
            uint32_t px[4] = {0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000}; // black with a fourth byte
            // In these two formats the fourth byte is the lowest one, so black with that byte set
            // is a different word.
            if (f == 11 || f == 12)
                for (auto &p : px)
                    p = 0x000000FF;
            qmTintJob job = {px, 1, 0, 1, 1, 0xFFFFFF, c.level, 4, f};
            tint_pixels32(&job);
            // written back with the fourth byte 0, also at level 0
            const uint32_t want =
                ref::pix32_of(f, {int(c.want >> 16), int(c.want >> 8 & 255), int(c.want & 255)}, 0);
            EXPECT_EQ(px[1], want) << f << " level " << c.level;
            EXPECT_EQ(px[0], px[2]); // outside the rectangle
        }
    }
    uint16_t p16[2] = {0, 0};
    qmTintJob job = {p16, 0, 0, 1, 1, 0xFFFF, 128, 2, PIXFMT_RGB16};
    tint_pixels16(&job);
    // Red and blue give 31 * 128 / 256 = 15, and green gives 63 * 128 / 256 = 31.
    EXPECT_EQ(p16[0], 15 << 11 | 31 << 5 | 15); // the fields blended at their own widths
    EXPECT_EQ(p16[1], 0);
    EXPECT_EQ(mix_colors(0x000000, 0xFFFFFF, 256), 0xFFFFFFu);
    EXPECT_EQ(mix_colors(0xFF000000, 0x0000FF, 128), 0x00007Fu);
}

TEST(ColourOps, ReplacementChainsAndColourKeys) {
    // Pairs of old and new colour, ended by -1. They are applied in one pass, each to the result
    // of those before it, so red becomes green and then blue.
    const int pairs[] = {0xFF0000, 0x00FF00, 0x00FF00, 0x0000FF, -1};
    // The last pixel has a top byte, but the comparison uses only the bits in 0xFFFFFF, so it
    // still counts as red.
    uint32_t px[4] = {0xFF0000, 0x00FF00, 0x123456, 0xAAFF0000};
    replace_colors_pixels32(4, 1, pairs, px, 4, 0xFFFFFF);
    const uint32_t want[4] = {0x0000FF, 0x0000FF, 0x123456, 0x0000FF};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(px[i], want[i]) << i;
    // px[0] is blue by now: the first pair makes it red and the second blue again, and there it
    // must stop. Starting over after a match would never end with this list.
    const int back[] = {0x0000FF, 0xFF0000, 0xFF0000, 0x0000FF, -1}; // earlier pairs are not tried again
    replace_colors_pixels32(1, 1, back, px, 1, 0xFFFFFF);
    EXPECT_EQ(px[0], 0x0000FFu);
    uint16_t p16[3] = {0xF800, 0x07E0, 0x1234};
    const int pairs16[] = {0xF800, 0x07E0, 0x07E0, 0x001F, -1};
    replace_colors_pixels16(3, 1, pairs16, p16, 3);
    EXPECT_EQ(p16[0], 0x001F);
    EXPECT_EQ(p16[1], 0x001F);
    EXPECT_EQ(p16[2], 0x1234);

    // The third pixel equals the key 1 once its top byte is masked off, so its bit must be clear.
    const uint32_t keyed[10] = {1, 2, 0xFF000001, 1, 5, 1, 1, 1, 1, 7};
    uint8_t mask[4] = {0x00, 0x3F, 0xFF, 0xFF};
    colour_key_mask32(keyed, mask, 10, 1, 2, 1, 10, 0xFFFFFF);
    EXPECT_EQ(mask[0], 0x48); // set where the pixel differs from the key: columns 1 and 4
    EXPECT_EQ(mask[1], 0x7F); // column 9 set, 8 clear; the padding bits are left as they were
    const uint16_t k16[3] = {9, 8, 9};
    uint8_t m16 = 0xFF;
    colour_key_mask16(k16, &m16, 3, 1, 1, 9, 3);
    // Columns 0 and 2 match key 9 and are cleared, column 1 is set and the five padding bits stay
    // set: 01011111.
    EXPECT_EQ(m16, 0x5F);
}

TEST(ColourOps, FlipsKeepMaskPadding) {
    // one 10-pixel mask row, columns 0 and 1 set, padding bits 10..15 set to see them kept
    uint8_t mask[2] = {0xC0, 0x3F};
    uint32_t px[10];
    for (int i = 0; i < 10; i++)
        px[i] = uint32_t(i);
    uint8_t alpha[12];
    for (int i = 0; i < 12; i++)
        alpha[i] = uint8_t(i);
    qmFlipJob job = {px, 10, 1, 10, mask, 2, alpha, 12, 1, 4, nullptr};
    flip_pixels(&job);
    EXPECT_EQ(mask[0], 0x00);
    // Columns 0 and 1 move to 9 and 8, the top two bits of this byte, beside the six kept padding
    // bits.
    EXPECT_EQ(mask[1], 0xC0 | 0x3F);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(px[i], uint32_t(9 - i));
        EXPECT_EQ(alpha[i], 9 - i);
    }
    EXPECT_EQ(alpha[10], 10); // past the width
    // vertical: rows exchanged in every plane, 16-bit pixels too
    uint16_t p16[3 * 2] = {1, 2, 0, 3, 4, 0};
    uint8_t m2[2] = {0x80, 0x40};
    uint8_t a2[2 * 4] = {1, 1, 0, 0, 2, 2, 0, 0};
    // The 0 in place of the first job's 1 selects the vertical flip. Rows are three pixels long
    // but only two wide.
    qmFlipJob v = {p16, 2, 2, 3, m2, 1, a2, 4, 0, 2, nullptr};
    flip_pixels(&v);
    EXPECT_EQ(p16[0], 3);
    EXPECT_EQ(p16[1], 4);
    EXPECT_EQ(p16[3], 1);
    EXPECT_EQ(m2[0], 0x40);
    EXPECT_EQ(a2[0], 2);
    EXPECT_EQ(a2[4], 1);
}

TEST(ColourOps, Inversion) {
    // The switch is global and picks between implementations that must give the same pixels, so it
    // is set back after the loop.
    for (bool fast : {false, true}) {
        gfx_set_fast_paths(fast);
        std::vector<uint32_t> px(37 * 3);
        for (size_t i = 0; i < px.size(); i++)
            px[i] = uint32_t(i * 0x01020304u);
        std::vector<uint32_t> orig = px;
        // The width of 35 is not a multiple of four, so code working in blocks has pixels left
        // over at the row end. Columns 35 and 36 lie past the width and must not change.
        invert_pixels32(px.data(), 35, 3, 37);
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 37; x++) {
                const size_t i = size_t(y) * 37 + x;
                EXPECT_EQ(px[i], x < 35 ? ~orig[i] : orig[i]) << x << "," << y;
            }
    }
    gfx_set_fast_paths(true);
    uint16_t p16[2] = {0x1234, 0x0F0F};
    invert_pixels16(p16, 1, 1, 2);
    EXPECT_EQ(p16[0], 0xEDCB);
    EXPECT_EQ(p16[1], 0x0F0F);
    uint8_t rows[6] = {0, 1, 2, 3, 4, 5};
    invert_plane_rows(rows, 2, 3);
    EXPECT_EQ(rows[5], 0xFA);
}
