// The standard palettes against the rules that define them, and palette_lookup's checks of pens and
// palette numbers.
#include <gtest/gtest.h>

#include "engine/errcodes.h"
#include "objects/palette_std.h"

namespace {

// Nothing is masked, so each channel must stay within 0 to 255 or it would spill into its
// neighbour.
uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) {
    return r << 16 | g << 8 | b;
}

struct Palette {
    uint32_t c[256];
    int depth = 0;
    // EXPECT rather than ASSERT, because ASSERT returns from the function on failure and a
    // constructor does not allow that.
    explicit Palette(int which) { EXPECT_TRUE(standard_palette(which, c, &depth)) << which; }
};

TEST(StandardPalettes, RuleDefinedTables) {
    const Palette cga(PALETTE_CGA);
    EXPECT_EQ(cga.depth, 4);
    for (uint32_t i = 0; i < 16; i++) {
        // Bit 0 adds 0x55 to all three channels, while bits 3, 2 and 1 add 0xAA to red, green and
        // blue. Pen 9 is therefore 0xFF5555. Pen 12 would be 0xAAAA00 by this rule, but is the
        // brown exception.
        const uint32_t lo = i & 1 ? 0x55 : 0;
        const uint32_t want =
            i == 12 ? 0xAA5500 : rgb((i & 8 ? 0xAA : 0) + lo, (i & 4 ? 0xAA : 0) + lo, (i & 2 ? 0xAA : 0) + lo);
        EXPECT_EQ(cga.c[i], want) << "CGA " << i;
    }
    const Palette ega(PALETTE_EGA);
    EXPECT_EQ(ega.depth, 6);
    EXPECT_EQ(ega.c[0], 0u);
    EXPECT_EQ(ega.c[1], 0x0000AAu);
    EXPECT_EQ(ega.c[8], 0x000055u);
    EXPECT_EQ(ega.c[63], 0xFFFFFFu);
    // Bit 2 gives red its 0xAA and bit 5 another 0x55, together 0xFF; entries 1 and 8 are the same
    // two parts for blue.
    EXPECT_EQ(ega.c[4 + 32], 0xFF0000u);

    // A colour cube indexed by red x 36 + green x 6 + blue, where level k stands for 0xFF - k x
    // 0x33. Entry 0 departs from it: the rule would give white, but black sits there and white is
    // at 255.
    const Palette mac(PALETTE_MACINTOSH);
    EXPECT_EQ(mac.c[0], 0u);
    EXPECT_EQ(mac.c[1], rgb(0xFF, 0xFF, 0xCC));
    EXPECT_EQ(mac.c[43], rgb(0xCC, 0xCC, 0xCC)); // 43 = 1 x 36 + 1 x 6 + 1
    EXPECT_EQ(mac.c[80], rgb(0x99, 0xCC, 0x99)); // 80: levels 80 / 36 = 2, (80 / 6) mod 6 = 1, 80 mod 6 = 2
    EXPECT_EQ(mac.c[214], rgb(0x00, 0x00, 0x33)); // 5 x 36 + 5 x 6 + 4
    // From here on come ramps of ten entries running from 0xEE down to 0x11: red, green, blue,
    // then grey from 245.
    EXPECT_EQ(mac.c[215], 0xEE0000u);
    EXPECT_EQ(mac.c[234], 0x001100u);
    EXPECT_EQ(mac.c[244], 0x000011u);
    EXPECT_EQ(mac.c[245], 0xEEEEEEu);
    EXPECT_EQ(mac.c[255], 0xFFFFFFu);

    // Each palette number is one bit deeper than the one before, starting at 2 bits. The division
    // truncates: with 8 pens, pen 3 is 255 x 3 / 7 = 109, repeated in all three channels.
    for (int which = PALETTE_GRAY4; which <= PALETTE_GRAY256; which++) {
        const Palette g(which);
        const int n = 1 << g.depth;
        EXPECT_EQ(g.depth, which - PALETTE_GRAY4 + 2);
        for (int i = 0; i < n; i++)
            ASSERT_EQ(g.c[i], 0x010101u * uint32_t(255 * i / (n - 1))) << which << " pen " << i;
    }
    const Palette mono(PALETTE_MONOCHROME);
    EXPECT_EQ(mono.depth, 1);
    EXPECT_EQ(mono.c[0], 0u);
    EXPECT_EQ(mono.c[1], 0xFFFFFFu);

    const Palette ocs(PALETTE_OCS);
    EXPECT_EQ(ocs.depth, 5);
    EXPECT_EQ(ocs.c[4], 0xDD8800u);
    EXPECT_EQ(ocs.c[31], 0xFFFFFFu);
}

TEST(StandardPalettes, FixedEntriesOfTheTables) {
    const Palette def(PALETTE_DEFAULT), aga(PALETTE_AGA);
    EXPECT_EQ(def.depth, 8);
    EXPECT_EQ(std::vector<uint32_t>(def.c, def.c + 256), std::vector<uint32_t>(aga.c, aga.c + 256));
    EXPECT_EQ(def.c[1], 0xA0A0A0u);
    EXPECT_EQ(def.c[2], 0xFFFFFFu);
    EXPECT_EQ(def.c[3], 0xFFFB00u);
    EXPECT_EQ(def.c[14], 0xFF0000u);
    EXPECT_EQ(def.c[15], 0xFF7E00u);
    EXPECT_EQ(def.c[16], 0xCA9844u);
    EXPECT_EQ(def.c[18], 0x630000u);
    // The checked greys rise by 0x11 a pen, but the upper part starts at 0x87 instead of 0x88, so
    // pen 62 is 0x87 + 6 x 0x11 = 0xED.
    EXPECT_EQ(def.c[49], 0x111111u);
    EXPECT_EQ(def.c[55], 0x777777u);
    EXPECT_EQ(def.c[56], 0x878787u);
    EXPECT_EQ(def.c[62], 0xEDEDEDu);
    EXPECT_EQ(def.c[63], 0xFFFFFFu);
    for (int i = 224; i < 256; i++)
        EXPECT_EQ(def.c[i], 0xFFFFFFu) << i;

    const Palette wb(PALETTE_WORKBENCH);
    EXPECT_EQ(wb.c[0], 0xC0C0C0u);
    EXPECT_EQ(wb.c[3], 0x20C0D0u);
    // Twelve greys, from 0x404040 at pen 20 to 0xF0F0F0 at pen 31.
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(wb.c[20 + i], 0x101010u * uint32_t(4 + i)) << i;

    const Palette win(PALETTE_WINDOWS);
    EXPECT_EQ(win.c[8], 0xC0DCC0u);
    EXPECT_EQ(win.c[9], 0xA6CAF0u);
    EXPECT_EQ(win.c[246], 0xFFFBF0u);
    EXPECT_EQ(win.c[255], 0xFFFFFFu);
}

TEST(StandardPalettes, Lookup) {
    uint32_t c[256];
    int depth = 0, pen = -1, tpen = -1;
    // A pen is valid below 2 to the power of the depth: CGA with 4 bits takes 15 and refuses 16,
    // monochrome with 1 bit takes 1 and refuses 2. A transparent pen of -1 means none and passes.
    // In the handle case, c merely serves as an address that belongs to no palette object.
    struct Case {
        const char *what;
        qmidinfo id;
        int fill_pen, transparent_pen, code;
    } cases[] = {
        {"CGA, pen 15", {PALETTE_CGA, nullptr}, 15, -1, 0},
        {"CGA, fill pen 16", {PALETTE_CGA, nullptr}, 16, -1, ERR_PENRANGE},
        {"mono, transparent pen 2", {PALETTE_MONOCHROME, nullptr}, 0, 2, ERR_PENRANGE},
        {"mono, transparent pen 1", {PALETTE_MONOCHROME, nullptr}, 0, 1, 0},
        {"below the standard palettes", {-1001, nullptr}, 0, -1, ERR_UNKNOWNPALETTE},
        {"above the standard palettes", {-984, nullptr}, 0, -1, ERR_UNKNOWNPALETTE},
        {"zero", {0, nullptr}, 0, -1, ERR_UNKNOWNPALETTE},
        {"a palette object number", {5, nullptr}, 0, -1, ERR_FINDPALETTE},
        {"a palette object handle", {0, c}, 0, -1, ERR_FINDARRAY},
    };
    for (const Case &k : cases) {
        // Passed by address below, so it is loaded afresh for each case.
        tpen = k.transparent_pen;
        EXPECT_EQ(palette_lookup(&k.id, c, k.fill_pen, 1, &depth, &pen, &tpen, nullptr, nullptr), k.code) << k.what;
    }
}

} // namespace
