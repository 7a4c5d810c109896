// Offscreen bitmaps of the OS layer: row sizes, locks, attributes, the display pixel format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "gfx/qmos_bitmap.h"

namespace {

struct Offscreen : testing::Test {
    // The display pixel format outlives a single test, so it goes back to -1 here. Otherwise the
    // format 4 set below would leak into later tests that count on 4-byte pixels.
    void TearDown() override { qmos_set_display_pixfmt(-1); }
};

} // namespace

TEST_F(Offscreen, RowsOfFourPixelsInTheDisplayFormat) {
    EXPECT_EQ(qmos_display_pixfmt(), -1);
    EXPECT_EQ(qmos_screen_depth(), 32);
    int flag = -1, video = -1;
    qmos_bitmap *bm = qmos_alloc_bitmap(5, 3, 9, &flag, &video); // bit 3: no video memory here
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(video, 0);
    EXPECT_EQ(bm->reserved, 0);
    EXPECT_EQ(bm->pixfmt, 10);
    // Five pixels are padded to 8, and 8 pixels of 4 bytes make 32. With format 4 below, the same
    // width gives 8 * 2 = 16.
    EXPECT_EQ(bm->bytes_per_row, 32);
    qmos_bitmap_lock lock = {};
    ASSERT_EQ(qmos_lock_bitmap(bm, &lock), 1);
    EXPECT_EQ(lock.ok, 1);
    EXPECT_EQ(lock.pixels_per_row, 8);
    EXPECT_EQ(lock.bytes_per_pixel, 4);
    EXPECT_EQ(lock.width, 5);
    EXPECT_EQ(lock.height, 3);
    qmos_unlock_bitmap(&lock);
    EXPECT_EQ(qmos_bitmap_attr(bm, 9), 8u);
    EXPECT_EQ(qmos_bitmap_attr(bm, 16), 10u);
    EXPECT_EQ(qmos_bitmap_attr(bm, 18), reinterpret_cast<uintptr_t>(bm->pixels));
    EXPECT_EQ(qmos_bitmap_attr(bm, 0), 0u);
    EXPECT_EQ(qmos_bitmap_attr(nullptr, 9), 0u);
    qmos_free_bitmap(bm);

    qmos_set_display_pixfmt(4);
    EXPECT_EQ(qmos_screen_depth(), 16);
    bm = qmos_alloc_bitmap(5, 1, 0, nullptr, nullptr);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bm->bytes_per_row, 16);
    EXPECT_EQ(bm->pixfmt, 4);
    qmos_free_bitmap(bm);
}

TEST_F(Offscreen, NullAndVideoBitmapsDoNotLock) {
    qmos_bitmap_lock lock = {};
    // Set to 1 beforehand, so that the 0 read afterwards proves the failed lock wrote the field
    // itself.
    lock.ok = 1;
    EXPECT_EQ(qmos_lock_bitmap(nullptr, &lock), 0);
    EXPECT_EQ(lock.ok, 0);
    qmos_bitmap vid = {};
    vid.video = 1;
    lock.ok = 1;
    EXPECT_EQ(qmos_lock_bitmap(&vid, &lock), 0);
    EXPECT_EQ(lock.ok, 0);
    qmos_free_bitmap(nullptr);
    EXPECT_EQ(qmos_begin_double_buffer(nullptr), 0);
    EXPECT_EQ(qmos_end_double_buffer(nullptr), 0);
    EXPECT_EQ(qmos_flip(nullptr), 0);
}

// Large bitmaps share huge-page regions: buffers never overlap, freed ranges serve again, and a
// cleared bitmap is cleared even where an earlier bitmap left its pixels.
TEST_F(Offscreen, LargeBitmapsShareRegionsWithoutOverlap) {
    struct Live {
        qmos_bitmap *bm;
        uint32_t mark;
    };
    // The word count takes in the row padding, since it comes from bytes_per_row and not from the
    // width. It relies on 4-byte pixels.
    auto words = [](qmos_bitmap *bm) {
        return std::pair(static_cast<uint32_t *>(bm->pixels), size_t(bm->bytes_per_row / 4) * bm->height);
    };
    const int sizes[][2] = {{512, 512}, {640, 480}, {2000, 2000}, {5000, 4000}, {1024, 700}, {300, 300}};
    std::vector<Live> live;
    uint32_t seed = 7, mark = 1;
    for (int round = 0; round < 60; round++) {
        // A fixed seed and wrapping unsigned arithmetic repeat the same mix of allocations and
        // frees on each run.
        seed = seed * 1103515245u + 12345u;
        if (!live.empty() && (seed >> 16) % 3 == 0) {
            const size_t at = (seed >> 8) % live.size();
            auto [px, n] = words(live[at].bm);
            // One word in every 4096 bytes is enough to notice another bitmap's fill running into
            // this one, without reading whole buffers.
            for (size_t i = 0; i < n; i += 1024)
                ASSERT_EQ(px[i], live[at].mark) << "round " << round;
            qmos_free_bitmap(live[at].bm);
            live.erase(live.begin() + long(at));
            continue;
        }
        const auto &s = sizes[(seed >> 12) % 6];
        qmos_bitmap *bm = qmos_alloc_bitmap(s[0], s[1], 0x40, nullptr, nullptr);
        ASSERT_NE(bm, nullptr);
        auto [px, n] = words(bm);
        for (size_t i = 0; i < n; i += 1024)
            ASSERT_EQ(px[i], 0u) << "round " << round;
        // The stride can miss the end: with 90000 words the last one sampled is 89088, so word
        // 89999 is checked separately.
        ASSERT_EQ(px[n - 1], 0u);
        // Marks start at 2 and differ for each bitmap, so leftover pixels can't pass for cleared
        // ones, nor a neighbour's fill for this bitmap's own.
        std::fill(px, px + n, ++mark);
        live.push_back({bm, mark});
    }
    // Bitmaps still held after the last round must have kept their marks at both ends.
    for (const Live &l : live) {
        auto [px, n] = words(l.bm);
        EXPECT_EQ(px[0], l.mark);
        EXPECT_EQ(px[n - 1], l.mark);
        qmos_free_bitmap(l.bm);
    }
}
