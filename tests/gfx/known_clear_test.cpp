// Cleared pixels known without reading them: a large bitmap fresh from the kernel is known clear until
// a pixel is written; a small one (the C library's heap) is never told; and whenever a bitmap is known
// clear, every pixel reads 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "gfx/bitmap.h"

namespace {

bool all_zero(const qmBitmapLock &l, int w, int h) {
    const std::vector<uint8_t> zeros(size_t(w) * size_t(l.bytes_per_pixel), 0);
    for (int y = 0; y < h; y++) {
        const auto *row = static_cast<const uint8_t *>(l.base) +
                          size_t(y) * size_t(l.pixels_per_row) * size_t(l.bytes_per_pixel);
        if (std::memcmp(row, zeros.data(), zeros.size()) != 0) return false;
    }
    return true;
}

TEST(KnownClear, AFreshClearedBitmapIsKnownClearUntilAPixelIsWritten) {
    // larger than a region of pixel buffers: mapped fresh for it
    const int w = 4200, h = 4096;
    qmBitmap *bm = alloc_bitmap(w, h, BMF_CLEAR, nullptr);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bitmap_known_clear(bm), 1);
    qmBitmapLock l = {};
    ASSERT_TRUE(lock_bitmap(bm, 0, &l));
    EXPECT_TRUE(all_zero(l, w, h));
    auto *last = static_cast<uint8_t *>(l.base) +
                 (size_t(h - 1) * size_t(l.pixels_per_row) + size_t(w - 1)) * size_t(l.bytes_per_pixel);
    last[0] = 0x5A;
    EXPECT_EQ(bitmap_known_clear(bm), 0);
    EXPECT_FALSE(all_zero(l, w, h));
    unlock_bitmap(&l);
    free_bitmap(bm);

    qmBitmap *small = alloc_bitmap(8, 8, BMF_CLEAR, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(bitmap_known_clear(small), 0);
    free_bitmap(small);
    EXPECT_EQ(bitmap_known_clear(nullptr), 0);
}

// Whatever the allocator hands out again (pixels of earlier bitmaps cleared, or left for a bitmap that
// is not cleared), a bitmap is known clear only when all of its pixels read 0.
TEST(KnownClear, ReusedPixelsAreKnownClearOnlyWhenZero) {
    const int w = 640, h = 480;
    for (int round = 0; round < 3; round++) {
        qmBitmap *bm = alloc_bitmap(w, h, round == 1 ? 0u : unsigned(BMF_CLEAR), nullptr);
        ASSERT_NE(bm, nullptr);
        qmBitmapLock l = {};
        const int known = bitmap_known_clear(bm);
        ASSERT_TRUE(lock_bitmap(bm, 0, &l));
        if (known) {
            EXPECT_TRUE(all_zero(l, w, h)) << round;
        }
        std::memset(l.base, 0x33, size_t(l.pixels_per_row) * size_t(l.bytes_per_pixel) * size_t(h));
        unlock_bitmap(&l);
        EXPECT_EQ(bitmap_known_clear(bm), 0) << round;
        free_bitmap(bm);
    }
}

} // namespace
