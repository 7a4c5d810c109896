// The nearest pen: exact matches take the first such pen, ties the first of the smallest distance,
// only the first 2^depth entries count, and true-colour targets have no pen.
#include <gtest/gtest.h>

#include <vector>

#include "gfx/blit.h"
#include "gfx/palette_pen.h"

TEST(PalettePen, NearestByRedGreenBlue) {
    uint32_t pal[256] = {};
    pal[0] = 0x000000;
    pal[1] = 0xFF0000;
    pal[2] = 0x00FF00;
    pal[3] = 0xFF0000; // a second red: the first wins
    pal[4] = 0x0000FF; // outside depth 2
    struct Case {
        uint32_t colour;
        int depth, pen;
    } cases[] = {
        {0xFF0000, 2, 1},   {0x12FF0000u, 2, 1}, {0xE01010, 2, 1},  {0x0000F0, 2, 0},
        {0x0000F0, 3, 4},   {0x808080, 1, 1},    {0x7F0000, 1, 0},  {0x800000, 1, 1},
        {0xFF0000, 31, -1}, {0xFF0000, 0, -1},   {0xFF0000, 9, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(palette_nearest_pen(static_cast<uint32_t>(c.colour), pal, c.depth), c.pen)
            << std::hex << c.colour << " depth " << std::dec << c.depth;
    EXPECT_EQ(palette_nearest_pen(0, nullptr, 8), -1);
}

// One colour into palette pixels: full coverage takes the nearest pen, partial coverage the pen nearest
// to the colour mixed into the pen's colour (d + floor((s - d) x w / 256)), no coverage keeps the pen
// (a second red stays itself); a mask or no plane at all limits it instead, among 2^depth pens.
TEST(PalettePen, ColourIntoPensThroughCoverage) {
    uint32_t pal[256] = {};
    pal[1] = 0xFF0000, pal[2] = 0x00FF00, pal[3] = 0x808000, pal[4] = 0xFF0000, pal[5] = 0x0000FF;
    struct Case {
        const char *what;
        std::vector<int> coverage; // empty: none; values 0/1 with mask set: mask bits
        bool mask;
        uint32_t colour;
        int depth;
        std::vector<int> before, after;
    } cases[] = {
        // 127 over green: (126, 128, 0), olive; 1: (0, 254, 0), green; 200: (199, 55, 0), red
        {"coverage",
         {0, 255, 127, 1, 0, 200, 255},
         false,
         0xFF0000,
         3,
         {2, 2, 2, 2, 4, 2, 2},
         {2, 1, 3, 2, 4, 1, 1}},
        {"mask", {1, 0, 1, 1, 0, 0, 1}, true, 0x808000, 3, {2, 2, 2, 2, 4, 2, 2}, {3, 2, 3, 3, 4, 2, 3}},
        {"fill", {}, false, 0x0000FF, 3, {2, 2, 2, 2, 4, 2, 2}, {5, 5, 5, 5, 5, 5, 5}},
        {"fill, 4 pens", {}, false, 0x0000FF, 2, {2, 2, 2, 2, 4, 2, 2}, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        const int w = int(c.before.size());
        std::vector<uint8_t> cov(static_cast<size_t>(w), 0), bits(1, 0);
        for (int i = 0; i < int(c.coverage.size()); i++)
            cov[size_t(i)] = uint8_t(c.coverage[size_t(i)]),
            bits[0] |= uint8_t(c.coverage[size_t(i)] << (7 - i));
        qmBitmap *dst = alloc_chunky(w, 1, 0);
        ASSERT_NE(dst, nullptr);
        auto pens = [&](const std::vector<int> *write) {
            uint8_t *base = nullptr;
            int bpr = 0;
            void *t = lock_plane(dst, &base, &bpr, 1);
            std::vector<int> v;
            for (int i = 0; t && i < w; i++) {
                if (write) base[i] = uint8_t((*write)[size_t(i)]);
                v.push_back(base[i]);
            }
            if (t) unlock_plane(t);
            return v;
        };
        pens(&c.before);
        qmBitmap *plane = c.coverage.empty() || c.mask ? nullptr : alloc_alpha(w, 1, 0, cov.data(), w);
        qmBitmap *mask = c.mask ? alloc_mask(nullptr, w, 1, 0, bits.data(), 1) : nullptr;
        draw_colour_to_pens(plane, mask, 0, 0, dst, 0, 0, w, 1, c.colour, pal, c.depth);
        EXPECT_EQ(pens(nullptr), c.after) << c.what;
        free_chunky(dst);
        if (plane) free_alpha(plane);
        if (mask) free_mask(mask);
    }
}
