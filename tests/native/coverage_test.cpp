// Glyph coverage into a 1-bit mask and an 8-bit alpha channel: bit order, bits left alone, the source
// offsets and row length, and blocks that reach past the plane.
#include <gtest/gtest.h>

#include <vector>

#include "gfx/bitmap.h"
#include "native/qmos_image.h"

namespace {

// A 6 x 4 coverage block inside rows of 9 bytes, starting at column 2, row 1.
struct Source {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(9 * 6, 0xEE); // 0xEE outside the block
    Source() {
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 6; c++)
                bytes[(1 + r) * 9 + 2 + c] = uint8_t((r * 6 + c) % 3 == 0 ? 0 : 40 * r + c + 1);
    }
    uint8_t at(int c, int r) const { return bytes[(1 + r) * 9 + 2 + c]; }
};

TEST(Coverage, IntoAlphaAndMaskWithClipping) {
    const Source src;
    for (int dx : {3, 10, -2}) { // inside, past the right edge, past the left edge
        SCOPED_TRACE(dx);
        qmBitmap *alpha = alloc_alpha(12, 5, 1, nullptr, 0);
        qmBitmap *mask = alloc_mask(nullptr, 12, 5, 1, nullptr, 0);
        ASSERT_NE(alpha, nullptr);
        ASSERT_NE(mask, nullptr);
        uint8_t *m = nullptr;
        int mbpr = 0;
        void *t = lock_plane(mask, &m, &mbpr, 1);
        ASSERT_NE(t, nullptr);
        m[0] = 0x01; // a set bit that the copy must keep
        unlock_plane(t);
        qmos_coverage_to_alpha(src.bytes.data(), 2, 1, alpha, dx, 2, 6, 4, 9);
        qmos_coverage_to_mask(src.bytes.data(), 2, 1, mask, dx, 2, 6, 4, 9);
        uint8_t *a = nullptr;
        int abpr = 0;
        void *ta = lock_plane(alpha, &a, &abpr, 0);
        void *tm = lock_plane(mask, &m, &mbpr, 0);
        ASSERT_TRUE(ta && tm);
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 12; x++) {
                const int c = x - dx, r = y - 2;
                const bool in = c >= 0 && c < 6 && r >= 0 && r < 4;
                const uint8_t want = in ? src.at(c, r) : 0;
                EXPECT_EQ(a[y * abpr + x], want) << x << "," << y;
                const bool bit = (m[y * mbpr + (x >> 3)] >> (7 - (x & 7))) & 1;
                EXPECT_EQ(bit, want != 0 || (x == 7 && y == 0)) << x << "," << y;
            }
        unlock_plane(ta);
        unlock_plane(tm);
        free_alpha(alpha);
        free_mask(mask);
    }
}

} // namespace
