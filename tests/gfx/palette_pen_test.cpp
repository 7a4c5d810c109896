// The nearest pen: exact matches take the first such pen, ties the first of the smallest distance,
// only the first 2^depth entries count, and true-colour targets have no pen.
#include <gtest/gtest.h>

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
        {0xFF0000, 2, 1},   {0x12FF0000u, 2, 1}, {0xE01010, 2, 1}, {0x0000F0, 2, 0}, {0x0000F0, 3, 4},
        {0x808080, 1, 1},   {0x7F0000, 1, 0},      {0x800000, 1, 1}, {0xFF0000, 31, -1}, {0xFF0000, 0, -1},
        {0xFF0000, 9, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(palette_nearest_pen(static_cast<uint32_t>(c.colour), pal, c.depth), c.pen)
            << std::hex << c.colour << " depth " << std::dec << c.depth;
    EXPECT_EQ(palette_nearest_pen(0, nullptr, 8), -1);
}
