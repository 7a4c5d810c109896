// The fixed colour tables of the standard palettes, made from their rules where a rule describes them,
// and the lookup that serves palette objects and standard palettes alike.
#include "objects/palette_std.h"

#include <cstring>

#include "engine/errarg.h"
#include "engine/errcodes.h"

// Produces 256-entry colour arrays from a palette id. palette_lookup is the entry point: a handle
// or a positive id goes through the palette_object_lookup slot, and other ids go to
// standard_palette, which picks a table builder or computes the entries itself. Both clear the
// array first, so the builders and short palettes need not care about unused entries. The slot may
// be null, and palette_lookup then reports objects as not found.
int (*palette_object_lookup)(const qmidinfo *id, qmPaletteObjectView *out) = nullptr;

namespace {

// Each part is cut to its low eight bits, so an oversized value cannot spill into the neighbouring
// channel.
constexpr uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) {
    return (r & 255) << 16 | (g & 255) << 8 | (b & 255);
}

// Moves each channel num/den of the way from a to b. Integer division drops the fraction towards
// a: red 0xFF0000 halfway to white gives 0xFF7F7F, but halfway to black gives 0x800000.
uint32_t mix(uint32_t a, uint32_t b, int num, int den) {
    auto ch = [&](int s) {
        const int x = int(a >> s & 255), y = int(b >> s & 255);
        return uint32_t(x + (y - x) * num / den) << s;
    };
    return ch(16) | ch(8) | ch(0);
}

// the thirteen saturated hues of the default table, yellow round to red and orange
constexpr uint32_t hues[13] = {0xFFFB00, 0x80FF00, 0x00FF00, 0x00FF80, 0x00FFFF, 0x0080FF, 0x0000FF,
                               0x8000FF, 0xFF00FF, 0xFF0080, 0xFF0040, 0xFF0000, 0xFF7E00};
constexpr uint32_t browns[3] = {0xCA9844, 0x963F19, 0x630000};
// the ten ramps of the default table: red, orange, yellow, green, cyan, sky blue, blue, violet,
// magenta, brown
constexpr uint32_t ramps[10] = {0xFF0000, 0xFF8000, 0xFFFF00, 0x00FF00, 0x00FFFF,
                                0x00B0FF, 0x0000FF, 0x8000FF, 0xFF00FF, 0xA05020};

// Entries 0 to 63 hold the base colours: 3 to 15 the hues, 16 to 18 the browns, 19 to 31 lighter
// hues, 32 to 44 darker hues, 45 to 47 darker browns and 48 to 63 greys. Ten ramps of 16 fill 64
// to 223, and white fills the rest. The red ramp runs from 0x1F0000 through 0xFF0000 at its eighth
// step to 0xFFCCCC.
void default_table(uint32_t *c) {
    c[0] = 0x000000, c[1] = 0xA0A0A0, c[2] = 0xFFFFFF;
    for (int i = 0; i < 13; i++) {
        c[3 + i] = hues[i];
        c[19 + i] = mix(hues[i], 0xFFFFFF, 1, 2);
        c[32 + i] = mix(hues[i], 0, 1, 2);
    }
    for (int i = 0; i < 3; i++) {
        c[16 + i] = browns[i];
        c[45 + i] = mix(browns[i], 0, 1, 2);
    }
    for (int i = 0; i < 8; i++) {
        c[48 + i] = 0x111111u * uint32_t(i);
        // The last grey is set by hand, because the formula would end at 0xFE and miss pure white.
        c[56 + i] = i == 7 ? 0xFFFFFF : 0x010101u * uint32_t(0x87 + 17 * i);
    }
    // each ramp: eight steps up from near black to the full colour, eight on towards white
    for (int r = 0; r < 10; r++)
        for (int k = 0; k < 16; k++)
            c[64 + 16 * r + k] = k < 8 ? mix(0, ramps[r], k + 1, 8) : mix(ramps[r], 0xFFFFFF, k - 7, 10);
    for (int i = 224; i < 256; i++)
        c[i] = 0xFFFFFF;
}

void workbench_table(uint32_t *c) {
    static constexpr uint32_t head[20] = {0xC0C0C0, 0x000000, 0xF0F0F0, 0x20C0D0, 0xFF0000, 0x00FF00, 0x0000FF,
                                          0xFFFF00, 0x00FFFF, 0xFF00FF, 0xFF8000, 0x8000FF, 0x0080FF, 0x80FF00,
                                          0xFF0080, 0x00FF80, 0x800000, 0x008000, 0x000080, 0x808000};
    std::memcpy(c, head, sizeof head);
    // Twelve greys from 0x404040 to 0xF0F0F0 fill the gap between the 20 fixed colours and the
    // tints at 32.
    for (int i = 0; i < 12; i++)
        c[20 + i] = 0x101010u * uint32_t(4 + i);
    // 224 tinted shades: 14 hues at 16 levels each
    static constexpr uint32_t tints[14] = {0xFF0000, 0xFF8000, 0xFFFF00, 0x80FF00, 0x00FF00, 0x00FF80, 0x00FFFF,
                                           0x0080FF, 0x0000FF, 0x8000FF, 0xFF00FF, 0xFF0080, 0x20C0D0, 0xC0C0C0};
    // The step k + 1 leaves out black and ends on the full hue: the red row runs from 0x0F0000 to
    // 0xFF0000.
    for (int t = 0; t < 14; t++)
        for (int k = 0; k < 16; k++)
            c[32 + 16 * t + k] = mix(0, tints[t], k + 1, 16);
}

// The two fixed groups take the ends, 0 to 9 and 246 to 255, and leave 236 entries between them
// for the colour cube.
void windows_table(uint32_t *c) {
    static constexpr uint32_t low[10] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080,
                                         0x800080, 0x008080, 0xC0C0C0, 0xC0DCC0, 0xA6CAF0};
    static constexpr uint32_t high[10] = {0xFFFBF0, 0xA0A0A4, 0x808080, 0xFF0000, 0x00FF00,
                                          0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
    static constexpr uint32_t reds[6] = {0x2A, 0x55, 0x7F, 0xAA, 0xD4, 0xFF};
    static constexpr uint32_t greens[9] = {0x00, 0x1F, 0x3F, 0x5F, 0x7F, 0x9F, 0xBF, 0xDF, 0xFF};
    static constexpr uint32_t blues[4] = {0x00, 0x55, 0xAA, 0xFF};
    std::memcpy(c, low, sizeof low);
    std::memcpy(c + 246, high, sizeof high);
    for (int j = 0; j < 236; j++) {
        const int k = j % 216; // the cube holds 216; the last twenty repeat its start
        // Blue changes fastest, then green, then red. For j = 41 the indexes are red 1, green 1
        // and blue 1, so entry 51 becomes 0x551F55.
        c[10 + j] = rgb(reds[k / 36], greens[k / 4 % 9], blues[k % 4]);
    }
}

// A 6 by 6 by 6 cube counted down from white, with ramps after it. Position 0 of the cube would be
// white and 215 black, so the loop leaves both out, and they sit at entries 255 and 0 instead.
void macintosh_table(uint32_t *c) {
    c[0] = 0x000000;
    for (int j = 1; j <= 214; j++)
        c[j] = rgb(0xFF - 0x33 * (j / 36), 0xFF - 0x33 * (j / 6 % 6), 0xFF - 0x33 * (j % 6));
    // These levels are the multiples of 0x11 that the cube's steps of 0x33 pass over. They give
    // ten reds, greens, blues and greys in entries 215 to 254.
    static constexpr uint32_t levels[10] = {0xEE, 0xDD, 0xBB, 0xAA, 0x88, 0x77, 0x55, 0x44, 0x22, 0x11};
    for (int i = 0; i < 10; i++) {
        c[215 + i] = levels[i] << 16;
        c[225 + i] = levels[i] << 8;
        c[235 + i] = levels[i];
        c[245 + i] = levels[i] * 0x010101u;
    }
    c[255] = 0xFFFFFF;
}

constexpr uint32_t ocs[32] = {0x000000, 0xA0A0A0, 0xEE0000, 0xAA0000, 0xDD8800, 0xFFEE00, 0x88FF00, 0x008800,
                              0x00BB66, 0x00DDDD, 0x00AAFF, 0x0077CC, 0x0000FF, 0x7700FF, 0xCC00EE, 0xCC0088,
                              0x662200, 0xEE5522, 0xAA5522, 0xFFCCAA, 0x333333, 0x444444, 0x555555, 0x666666,
                              0x777777, 0x888888, 0x999999, 0xAAAAAA, 0xCCCCCC, 0xDDDDDD, 0xEEEEEE, 0xFFFFFF};

} // namespace

bool standard_palette(int which, uint32_t c[256], int *depth) {
    // Outside the range neither the colours nor the depth are written.
    if (which < PALETTE_DEFAULT || which > PALETTE_MONOCHROME) return false;
    std::memset(c, 0, 256 * sizeof(uint32_t));
    int d = 8;
    switch (which) {
    case PALETTE_DEFAULT:
    case PALETTE_AGA: default_table(c); break;
    case PALETTE_CGA:
        d = 4;
        for (uint32_t i = 0; i < 16; i++) {
            // Bit 0 brightens all three channels, while bits 3, 2 and 1 switch red, green and
            // blue: entry 9 is 0xFF5555.
            const uint32_t lo = i & 1 ? 0x55 : 0;
            c[i] = rgb((i & 8 ? 0xAA : 0) + lo, (i & 4 ? 0xAA : 0) + lo, (i & 2 ? 0xAA : 0) + lo);
        }
        // The rule would give 0xAAAA00 here; this entry is the one exception.
        c[12] = 0xAA5500;
        break;
    case PALETTE_EGA:
        d = 6;
        // Each channel has a strong bit worth 0xAA and a weak one worth 0x55. Entry 20 has bits 4
        // and 16 set, so it is 0xAA5500.
        for (uint32_t i = 0; i < 64; i++)
            c[i] = rgb((i & 4 ? 0xAA : 0) + (i & 32 ? 0x55 : 0), (i & 2 ? 0xAA : 0) + (i & 16 ? 0x55 : 0),
                       (i & 1 ? 0xAA : 0) + (i & 8 ? 0x55 : 0));
        break;
    case PALETTE_OCS:
        d = 5;
        std::memcpy(c, ocs, sizeof ocs);
        break;
    case PALETTE_WORKBENCH: workbench_table(c); break;
    case PALETTE_MACINTOSH: macintosh_table(c); break;
    case PALETTE_WINDOWS: windows_table(c); break;
    case PALETTE_MONOCHROME:
        d = 1;
        c[1] = 0xFFFFFF;
        break;
    default: { // the grey ramps
        // The constants ascend with the depth, from 2 at PALETTE_GRAY4 to 8 at PALETTE_GRAY256.
        // Dividing by n - 1 makes the last entry pure white: depth 2 gives 0, 85, 170 and 255.
        d = which - PALETTE_GRAY4 + 2;
        const int n = 1 << d;
        for (int i = 0; i < n; i++)
            c[i] = 0x010101u * uint32_t(255 * i / (n - 1));
    }
    }
    *depth = d;
    return true;
}

int palette_lookup(const qmidinfo *id, uint32_t colours[256], int fill_pen, int transparent_given, int *depth,
                   int *out_fill_pen, int *transparent_pen, const qmCycleRange **ranges, int *range_count) {
    std::memset(colours, 0, 256 * sizeof(uint32_t));
    if (ranges) *ranges = nullptr;
    if (range_count) *range_count = 0;
    // Id 0 without a handle goes to the standard palettes and ends in ERR_UNKNOWNPALETTE there.
    if (id->handle || id->id > 0) {
        qmPaletteObjectView v = {};
        int err = palette_object_lookup ? palette_object_lookup(id, &v) : 0;
        if (!palette_object_lookup) {
            if (id->handle) return ERR_FINDARRAY;
            set_error_number(id->id);
            return ERR_FINDPALETTE;
        }
        if (err) return err;
        // Copies just the colours the depth covers, 16 entries or 64 bytes for depth 4; the rest
        // stay 0 from the clearing above.
        std::memcpy(colours, v.colours, sizeof(uint32_t) << v.depth);
        *depth = v.depth;
        if (ranges) *ranges = v.cycle_ranges;
        if (range_count) *range_count = v.cycle_count;
        if (!transparent_given && transparent_pen) *transparent_pen = v.transparent_pen;
    } else if (!standard_palette(id->id, colours, depth)) {
        return ERR_UNKNOWNPALETTE;
    }
    const int pens = 1 << *depth;
    if (fill_pen < 0 || fill_pen >= pens) return ERR_PENRANGE;
    // The pen may come from the caller or from the object, and both are checked. A standard
    // palette never sets it, so the caller must have put a value there. The colours and depth are
    // already written when this fails.
    if (transparent_pen && *transparent_pen != -1 && (*transparent_pen < 0 || *transparent_pen >= pens))
        return ERR_PENRANGE;
    if (out_fill_pen) *out_fill_pen = fill_pen;
    return 0;
}
