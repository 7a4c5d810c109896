// One colour drawn into palette pixels through its coverage: where it covers fully the pixel takes the
// pen nearest to the colour, where it covers partly the colour is first mixed with the colour of the
// pen already there, as a blended pixel would be.
#include <algorithm>

#include "gfx/bitmap_locks.h"
#include "gfx/blit.h"
#include "gfx/palette_pen.h"

using gfxb::PlaneLock;

void draw_colour_to_pens(qmBitmap *coverage, qmBitmap *mask, int sx, int sy, qmBitmap *dst, int dx, int dy,
                         int w, int h, uint32_t colour, const uint32_t *palette, int depth) {
    if (!dst || !palette || w <= 0 || h <= 0) return;
    if (depth < 1 || depth > 8) depth = 8;
    PlaneLock d(dst, 1), c(coverage, 0), m(coverage ? nullptr : mask, 0);
    if (!d.ok() || (coverage && !c.ok()) || (!coverage && mask && !m.ok())) return;
    const uint32_t rgb = colour & 0xFFFFFF;
    const int full = palette_nearest_pen(rgb, palette, depth);
    // a translucent colour meets the same few pens at the same level over and over
    int cached_pen[256], cached_level[256];
    std::fill(cached_level, cached_level + 256, -1);
    for (int row = 0; row < h; row++) {
        uint8_t *out = d.base + int64_t(dy + row) * d.bpr + dx;
        const uint8_t *cov = c.ok() ? c.base + int64_t(sy + row) * c.bpr + sx : nullptr;
        const uint8_t *bits = m.ok() ? m.base + int64_t(sy + row) * m.bpr : nullptr;
        for (int col = 0; col < w; col++) {
            int level = 255;
            if (cov)
                level = cov[col];
            else if (bits)
                level = (bits[(sx + col) >> 3] >> (7 - ((sx + col) & 7)) & 1) ? 255 : 0;
            if (level == 0) continue;
            if (level == 255) {
                out[col] = uint8_t(full);
                continue;
            }
            const uint8_t old = out[col];
            if (cached_level[old] != level) {
                // d + floor((s - d) x w / 256) per channel
                const uint32_t under = palette[old];
                uint32_t mixed = 0;
                for (int shift = 0; shift < 24; shift += 8) {
                    const int s = int(rgb >> shift & 255), t = int(under >> shift & 255);
                    mixed |= uint32_t(t + ((s - t) * level >> 8)) << shift;
                }
                cached_pen[old] = palette_nearest_pen(mixed, palette, depth);
                cached_level[old] = level;
            }
            out[col] = uint8_t(cached_pen[old]);
        }
    }
}
