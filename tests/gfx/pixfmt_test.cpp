// Pixel formats: the two tables, colour <-> pixel conversions of all fifteen formats and the read of
// one pixel of a lock.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "gfx/bitmap.h"
#include "gfx/pixfmt.h"
#include "reference.h"

TEST(PixFmt, DepthAndBytesTables) {
    // The index is the format number: 0 to 3 have 15 bits, 4 to 7 have 16, 8 and 9 have 24, 10 to
    // 13 have 32, and 14 has 8. The 15-bit formats still take two bytes.
    const int depth[] = {15, 15, 15, 15, 16, 16, 16, 16, 24, 24, 32, 32, 32, 32, 8};
    const int bytes[] = {2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 4, 4, 4, 4, 1};
    for (int f = 0; f < 15; f++) {
        EXPECT_EQ(pixfmt_depth(f), depth[f]) << f;
        EXPECT_EQ(pixfmt_bytes(f), bytes[f]) << f;
    }
    // Numbers on either side of 0 to 14 must give 0 rather than an entry read from beyond the
    // tables.
    for (int f : {15, 16, 1000, -1}) {
        EXPECT_EQ(pixfmt_depth(f), 0) << f;
        EXPECT_EQ(pixfmt_bytes(f), 0) << f;
    }
}

TEST(PixFmt, EdgeCases) {
    struct Case {
        const char *what;
        // The conversions run while the table is being built, so the loop below only compares. For
        // example, red 0xFF keeps its top five bits, 31, which RGB15 places at bit 10 as 0x7C00;
        // the swapped format exchanges the two bytes to 0x007C. On the way back the lost low bits
        // stay zero, so white returns as 0xF8F8F8.
        uint32_t got, want;
    } cases[] = {
        {"argb no alpha", rgb_to_pixel(0xFF123456, PIXFMT_ARGB32, 0), 0x00123456},
        {"argb alpha", rgb_to_pixel(0xFF123456, PIXFMT_ARGB32, 1), 0xFF123456},
        {"bgra blue", rgb_to_pixel(0xFF0000FF, PIXFMT_BGRA32, 1), 0xFF0000FF},
        {"rgba", rgb_to_pixel(0x80123456, PIXFMT_RGBA32, 1), 0x12345680},
        {"abgr", rgb_to_pixel(0x80123456, PIXFMT_ABGR32, 1), 0x80563412},
        {"rgb24", rgb_to_pixel(0x80123456, PIXFMT_RGB24, 1), 0x00123456},
        {"bgr24", rgb_to_pixel(0x80123456, PIXFMT_BGR24, 1), 0x00563412},
        {"lut8", rgb_to_pixel(0xFFFFFFFF, PIXFMT_LUT8, 1), 0},
        {"mask1", rgb_to_pixel(0xFFFFFFFF, PIXFMT_MASK1, 1), 0},
        {"rgb15 red", rgb_to_pixel(0xFF0000, PIXFMT_RGB15, 0), 0x7C00},
        {"bgr15 red", rgb_to_pixel(0xFF0000, PIXFMT_BGR15, 0), 0x001F},
        {"rgb15 swapped red", rgb_to_pixel(0xFF0000, PIXFMT_RGB15_SWAPPED, 0), 0x007C},
        {"bgr15 swapped red", rgb_to_pixel(0xFF0000, PIXFMT_BGR15_SWAPPED, 0), 0x1F00},
        {"rgb16 green", rgb_to_pixel(0x00FF00, PIXFMT_RGB16, 0), 0x07E0},
        {"bgr16 blue", rgb_to_pixel(0x0000FF, PIXFMT_BGR16, 0), 0xF800},
        {"rgb16 swapped red", rgb_to_pixel(0xFF0000, PIXFMT_RGB16_SWAPPED, 0), 0x00F8},
        {"bgr16 swapped blue", rgb_to_pixel(0x0000FF, PIXFMT_BGR16_SWAPPED, 0), 0x00F8},
        {"rgb15 white", pixel_to_rgb(0x7FFF, PIXFMT_RGB15, 1), 0x00F8F8F8},
        {"bgr16 white", pixel_to_rgb(0xFFFF, PIXFMT_BGR16, 1), 0x00F8FCF8},
        {"bgr24 back", pixel_to_rgb(0x00563412, PIXFMT_BGR24, 1), 0x00123456},
        {"bgra back no alpha", pixel_to_rgb(0x563412FF, PIXFMT_BGRA32, 0), 0x00123456},
        {"lut8 back", pixel_to_rgb(0x12, PIXFMT_LUT8, 1), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(PixFmt, RoundTripsOfEveryFormat) {
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; i++) {
        const uint32_t c = rng();
        for (int f = 0; f < 15; f++) {
            const uint32_t back = pixel_to_rgb(rgb_to_pixel(c, f, 1), f, 1);
            uint32_t want;
            // What survives depends on the format: 0x12345678 comes back whole from 32-bit
            // formats, as 0x345678 from 24-bit, 0x305478 from 16-bit and 0x305078 from 15-bit
            // ones. Format 14 has to be tested before f >= 4, which would otherwise take it for a
            // 16-bit format.
            if (f >= 10 && f <= 13)
                want = c;
            else if (f == 8 || f == 9)
                want = c & 0xFFFFFF;
            else if (f == 14)
                want = 0;
            else if (f >= 4)
                want = c & 0x00F8FCF8;
            else
                want = c & 0x00F8F8F8;
            ASSERT_EQ(back, want) << "format " << f << " colour " << std::hex << c;
            if (f < 8) {
                // 16-bit values set only their low 16 bits
                EXPECT_EQ(rgb_to_pixel(c, f, 1) >> 16, 0u);
            }
        }
    }
}

TEST(PixFmt, ReadPixelOfEveryStoredSize) {
    uint8_t mem[64] = {};
    // A hand-filled lock over plain memory is enough, as the read needs no bitmap behind it.
    qmBitmapLock lock = {};
    lock.base = mem;
    lock.pixels_per_row = 4;
    struct Case {
        int format;
        uint32_t value;
        uint32_t want;
    } cases[] = {
        {PIXFMT_RGB16, 0xF800, 0xF80000},      {PIXFMT_BGR15_SWAPPED, 0x1F00, 0xF80000},
        {PIXFMT_RGB24, 0x123456, 0x123456},    {PIXFMT_BGR24, 0x563412, 0x123456},
        {PIXFMT_ARGB32, 0xFF123456, 0x123456}, {PIXFMT_BGRA32, 0x563412FF, 0x123456},
        {PIXFMT_RGBA32, 0x123456FF, 0x123456}, {PIXFMT_ABGR32, 0xFF563412, 0x123456},
    };
    for (const Case &c : cases) {
        const int bpp = pixfmt_bytes(c.format);
        // The format and the pixel size must agree, so both change with each case.
        lock.pixfmt = c.format;
        lock.bytes_per_pixel = bpp;
        // Clearing the memory removes the previous pixel, so a read from the wrong place finds
        // zeros instead of an old value.
        std::memset(mem, 0, sizeof mem);
        // This is pixel 9 in rows of 4. At four bytes per pixel it starts at byte 36 and ends
        // before byte 40, well inside mem.
        uint8_t *p = mem + bpp * (1 + 2 * 4); // x 1, y 2
        if (bpp == 3) {
            // 24-bit pixels are stored with the highest byte of the value first, so 0x563412 lies
            // in memory as 56, 34, 12.
            p[0] = uint8_t(c.value >> 16), p[1] = uint8_t(c.value >> 8), p[2] = uint8_t(c.value);
        } else {
            // On a little-endian machine the first bpp bytes are the low ones, so a 16-bit value
            // is copied whole from the 32-bit field.
            std::memcpy(p, &c.value, size_t(bpp)); // little-endian words
        }
        EXPECT_EQ(read_pixel(&lock, 1, 2), c.want) << c.format;
    }
}

// Both sides must be positive. A width of 32767 passes and 32768 fails even at height 1. The area
// may reach 16384 x 16384 = 268435456 pixels, and one more row of 16384 is too much.
TEST(PixFmt, MaximumImageSize) {
    struct Case {
        int64_t w, h;
        bool ok;
    } cases[] = {{1, 1, true},      {0, 5, false},         {5, -1, false},      {32767, 8192, true},
                 {32768, 1, false}, {16384, 16385, false}, {16384, 16384, true}};
    for (const Case &c : cases)
        EXPECT_EQ(image_size_ok(c.w, c.h), c.ok) << c.w << "x" << c.h;
}
