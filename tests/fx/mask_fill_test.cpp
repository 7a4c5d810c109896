// The mask fill under the transition steps: fill_mask_rect against a bit-by-bit walk of the same
// rectangle, over offsets and widths that start, end and cross byte and 64-bit word edges, in every
// mode, on a mask whose bytes start random so that a bit set or cleared outside the rectangle shows.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"

namespace {

// What each mode does to one bit: MASKINVISIBLE clears, MASKXOR inverts, the others set.
void reference_fill(std::vector<uint8_t> &px, int bpr, int x, int y, int w, int h, int mode) {
    for (int r = y; r < y + h; r++)
        for (int c = x; c < x + w; c++) {
            uint8_t &b = px[size_t(r) * bpr + size_t(c) / 8];
            const uint8_t bit = uint8_t(0x80 >> (c % 8));
            b = mode == MASKINVISIBLE ? uint8_t(b & ~bit)
                : mode == MASKXOR     ? uint8_t(b ^ bit)
                                      : uint8_t(b | bit);
        }
}

TEST(MaskFill, MatchesTheBitByBitWalkAcrossByteAndWordEdges) {
    constexpr int W = 200, H = 3, BPR = 26; // two spare bytes at the end of every row
    std::mt19937 rng(87);
    std::vector<uint8_t> start(size_t(BPR) * H);
    for (auto &b : start)
        b = uint8_t(rng());
    const int offsets[] = {0, 1, 7, 8, 9, 15, 16, 63, 64, 65, 71, 130};
    const int widths[] = {1, 2, 6, 7, 8, 9, 15, 16, 17, 56, 63, 64, 65, 72, 73, 127, 128, 129};
    for (int mode : {MASKVISIBLE, MASKINVISIBLE, MASKVANILLACOPY, MASKXOR, MASKOR})
        for (int x : offsets)
            for (int w : widths) {
                if (x + w > W) continue;
                std::vector<uint8_t> got = start, want = start;
                qmBitmap *m = alloc_mask(nullptr, W, H, 0, got.data(), BPR);
                ASSERT_NE(m, nullptr);
                fill_mask_rect(m, x, 1, w, 1, mode); // the middle row only: the rows around it stay
                free_mask(m);
                reference_fill(want, BPR, x, 1, w, 1, mode);
                ASSERT_EQ(got, want) << "mode " << mode << " x " << x << " w " << w;
            }
}

TEST(MaskFill, WholeMaskAndModesThatDrawNothing) {
    constexpr int W = 37, H = 5, BPR = 6;
    std::vector<uint8_t> px(size_t(BPR) * H, 0x5A), want = px;
    qmBitmap *m = alloc_mask(nullptr, W, H, 0, px.data(), BPR);
    ASSERT_NE(m, nullptr);
    for (int mode : {-1, int(MASKAND), MASKOR + 1})
        fill_mask_rect(m, 0, 0, W, H, mode);
    fill_mask_rect(m, 3, 0, 0, H, MASKVISIBLE);
    fill_mask_rect(m, 3, 0, 4, 0, MASKVISIBLE);
    EXPECT_EQ(px, want);
    fill_mask_rect(m, 0, 0, W, H, MASKVISIBLE);
    reference_fill(want, BPR, 0, 0, W, H, MASKVISIBLE);
    EXPECT_EQ(px, want);
    fill_mask_rect(m, 5, 1, 30, 3, MASKXOR);
    reference_fill(want, BPR, 5, 1, 30, 3, MASKXOR);
    EXPECT_EQ(px, want);
    free_mask(m);
}

} // namespace
