// Changes to the colours of palette objects: cycling, copying pens, gradients and standard palettes,
// and the library's settings.
#include <algorithm>
#include <cstring>

#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/gradient.h"
#include "libs/palette/palette_lib.h"
#include "objects/palette_std.h"

// These start values must match the ones in palette_settings_reset, which writes them again.
qmPaletteSettings palette_settings = {OBJ_DISPLAY, {0, nullptr}};
// Null until a library fills it, so a caller has to test it first.
void (*palette_text_pen_hook)(int kind, int pen) = nullptr;

void palette_settings_reset() {
    palette_settings = {OBJ_DISPLAY, {0, nullptr}};
}

// With a = 0, b = 3 and count = 5 the length is 4 and one step remains: the colour of pen 3 goes
// to pen 0, and pens 0 to 2 move up by one. With a = 3 and b = 0 it runs the other way, and pen 0
// goes to pen 3.
int palette_cycle(qmPalette *p, int64_t a, int64_t b, int64_t count) {
    if (a == b) return ERR_WRONGUSAGE;
    const int64_t pens = int64_t(1) << p->depth;
    if (a < 0 || b < 0 || a >= pens || b >= pens) return ERR_PENRANGE;
    if (count <= 0) return 0;
    const int64_t lo = std::min(a, b), hi = std::max(a, b), length = hi - lo + 1;
    // each step brings the colour at b to a; the range repeats after length steps
    const int64_t steps = count % length;
    uint32_t *first = p->colours + lo, *last = p->colours + hi + 1;
    if (a < b)
        std::rotate(first, last - steps, last);
    else
        std::rotate(first, first + steps, last);
    return 0;
}

int palette_copy_pens(const qmPalette *src, qmPalette *dst, int64_t first, int64_t count,
                      int64_t first_target) {
    if (count < 0) return ERR_WRONGUSAGE;
    if (count == 0) return 0;
    // Both ends are checked before the copy: 4 pens to pen 14 of a 16-pen target would end at 18
    // and are refused.
    if (first < 0 || first_target < 0 || first_target + count > (int64_t(1) << dst->depth) ||
        first + count > (int64_t(1) << src->depth))
        return ERR_PENRANGE;
    // Source and target may be the same palette with overlapping ranges, which memcpy does not
    // allow.
    std::memmove(dst->colours + first_target, src->colours + first, size_t(count) * sizeof(uint32_t));
    return 0;
}

void palette_gradient(qmPalette *p, uint32_t start, uint32_t end) {
    qmgradientinfo g = {};
    g.style = GRADIENT_LINEAR;
    g.start_color = start & 0xFFFFFF;
    g.end_color = end & 0xFFFFFF;
    g.angle = 90;
    // The gradient is drawn one row high with one pixel per pen, 16 for depth 4. The loop then
    // clears the top byte of those colours.
    fill_bitmap_gradient(p->colour_bitmap, 0, 0, 1 << p->depth, 1, &g);
    for (int i = 0; i < (1 << p->depth); i++)
        p->colours[i] &= 0xFFFFFF;
}

int palette_set_standard(qmPalette *p, int standard) {
    uint32_t c[256];
    int depth = 0;
    // Reading into a local array first leaves the palette untouched when the number is unknown.
    if (!standard_palette(standard, c, &depth)) return ERR_UNKNOWNPALETTE;
    std::memcpy(p->colours, c, sizeof(uint32_t) << depth);
    p->depth = depth;
    return 0;
}
