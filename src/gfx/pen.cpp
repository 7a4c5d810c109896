// Pen plots and the line kernels. Lines step in 64-bit positions and skip, in closed form, the part
// of their walk that lies outside the target, so far-away end points cost nothing and plot the same
// pixels as a full walk would.
#include "gfx/pen.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "gfx/kernels.h"
#include "gfx/kernels_internal.h"

using namespace gfxk;

namespace {

// Integer division rounds down: level 100 at opacity 128 gives 50. Opacity 255 returns the level
// as it is.
int scaled(const qmPen *p, int level) {
    return p->opacity != 255 ? level * p->opacity / 255 : level;
}

// The range of a major coordinate that can reach the target: [lo, hi].
void major_range(int extent, int64_t *lo, int64_t *hi) {
    // An extent of 0 or less means the size is unknown, so the whole int range stays in play and
    // the line kernels skip nothing.
    if (extent > 0) {
        *lo = 0, *hi = extent - 1;
    } else {
        *lo = INT32_MIN, *hi = INT32_MAX;
    }
}

} // namespace

// Takes one pixel through the clip, the target bounds, the colour, the mask and the alpha in that
// order. A pixel size other than 2 or 4 bytes writes no colour but still updates mask and alpha.
void pen_plot(qmPen *p, int x, int y) {
    if (p->clip) {
        if (x < p->clip_x || y < p->clip_y || int64_t(x) >= int64_t(p->clip_x) + p->clip_width ||
            int64_t(y) >= int64_t(p->clip_y) + p->clip_height)
            return;
        // The clip mask is indexed from the clip rectangle's corner, so the rectangle test must
        // come first to keep both offsets from going negative.
        if (p->clip_mask &&
            !mask_bit(p->clip_mask + int64_t(y - p->clip_y) * p->clip_mask_bpr, x - p->clip_x))
            return;
    }
    if (p->dst_width > 0 && p->dst_height > 0 && (x < 0 || y < 0 || x >= p->dst_width || y >= p->dst_height))
        return;
    const int bpp = p->bytes_per_pixel;
    if (bpp == 4 || bpp == 2) {
        uint32_t c = p->colour;
        if (p->texture)
            c = bpp == 4 ? *at<uint32_t>(p->texture, x, y, p->texture_ppr)
                         : *at<uint16_t>(p->texture, x, y, p->texture_ppr);
        // With an alpha plane the colour is stored unblended, because the level goes into that
        // plane at the end; blending here too would apply it twice.
        if (p->level == 255 || p->dst_alpha) {
            if (bpp == 4)
                *at<uint32_t>(p->dst, x, y, p->dst_ppr) = c;
            else
                *at<uint16_t>(p->dst, x, y, p->dst_ppr) = uint16_t(c);
        } else if (bpp == 4) {
            // The blend reads its source from the pen's red, green and blue, so a texture pixel is
            // unpacked into them first. They keep that value after the call.
            if (p->texture) {
                const uint32_t t = to_rgb(p->format, c);
                p->red = int(t >> 16 & 255), p->green = int(t >> 8 & 255), p->blue = int(t & 255);
            }
            uint32_t *d = at<uint32_t>(p->dst, x, y, p->dst_ppr);
            const uint32_t dc = to_rgb(p->format, *d);
            const uint32_t r = uint32_t(blend_channel(p->red, int(dc >> 16 & 255), p->level));
            const uint32_t g = uint32_t(blend_channel(p->green, int(dc >> 8 & 255), p->level));
            const uint32_t b = uint32_t(blend_channel(p->blue, int(dc & 255), p->level));
            *d = from_rgb(p->format, r << 16 | g << 8 | b);
        } else {
            // The 5 and 6 bit channels are shifted up to the 8 bit scale for blending and back
            // down afterwards, so a full red of 31 blends as 248 and a full green of 63 as 252.
            if (p->texture) {
                const uint32_t t = pix16_to_rgb565(p->format, c);
                p->red = int(t >> 11) << 3, p->green = int(t >> 5 & 63) << 2, p->blue = int(t & 31) << 3;
            }
            uint16_t *d = at<uint16_t>(p->dst, x, y, p->dst_ppr);
            const uint32_t dc = pix16_to_rgb565(p->format, *d);
            const int r = blend_channel(p->red, int(dc >> 11) << 3, p->level) >> 3;
            const int g = blend_channel(p->green, int(dc >> 5 & 63) << 2, p->level) >> 2;
            const int b = blend_channel(p->blue, int(dc & 31) << 3, p->level) >> 3;
            *d = uint16_t(rgb565_to_pix16(p->format, uint32_t(r) << 11 | uint32_t(g) << 5 | uint32_t(b)));
        }
    }
    // The mask changes whatever the level is. Under MASKXOR a second plot of the same pixel undoes
    // the first.
    if (p->dst_mask) {
        uint8_t *row = p->dst_mask + int64_t(y) * p->dst_mask_bpr;
        switch (p->mask_mode) {
        case MASKVISIBLE:
        case MASKVANILLACOPY:
        case MASKOR: set_mask_bit(row, x, true); break;
        case MASKINVISIBLE: set_mask_bit(row, x, false); break;
        case MASKXOR: set_mask_bit(row, x, !mask_bit(row, x)); break;
        default: break;
        }
    }
    if (p->dst_alpha)
        p->dst_alpha[int64_t(y) * p->dst_alpha_bpr + x] =
            p->texture_alpha ? p->texture_alpha[int64_t(y) * p->texture_alpha_bpr + x] : uint8_t(p->level);
}

// Walks the longer axis and splits each step between the two pixels that straddle the line on the
// other axis, weighted by closeness. Every plot overwrites the pen's level.
void pen_line_aa(qmPen *p, int x1, int y1, int x2, int y2) {
    // A single point would make the division by a1 - a0 below a division by zero.
    if (x1 == x2 && y1 == y2) {
        p->level = p->opacity;
        pen_plot(p, x1, y1);
        return;
    }
    const int64_t dx = int64_t(x2) - x1, dy = int64_t(y2) - y1;
    const bool along_x = std::llabs(dx) > std::llabs(dy);
    // major a, minor b, ordered so that a increases
    int64_t a0 = along_x ? x1 : y1, b0 = along_x ? y1 : x1, a1 = along_x ? x2 : y2, b1 = along_x ? y2 : x2;
    if (a0 > a1) std::swap(a0, a1), std::swap(b0, b1);
    // A 16.16 fixed-point slope: from (0,0) to (4,1) it is 16384, so at x = 1 the fraction f is
    // 64, and rows 0 and 1 get levels 191 and 64 before opacity.
    const int64_t step = ((b1 - b0) * 65536) / (a1 - a0); // truncated toward zero
    int64_t lo, hi;
    major_range(along_x ? p->dst_width : p->dst_height, &lo, &hi);
    const int64_t first = std::max(a0, lo), last = std::min(a1, hi);
    int64_t pos = b0 * 65536 + (first - a0) * step;
    for (int64_t a = first; a <= last; a++, pos += step) {
        // The right shift rounds down for negative positions too, which keeps f in 0..255: pos
        // -16384 gives m = -1 and f = 192, so row -1 gets 63 and row 0 gets 192.
        const int64_t m = pos >> 16;
        const int f = int(pos >> 8 & 255);
        const int64_t mlo = m, mhi = m + 1;
        auto plot = [&](int64_t minor, int level) {
            if (minor < INT32_MIN || minor > INT32_MAX) return;
            p->level = scaled(p, level);
            if (along_x)
                pen_plot(p, int(a), int(minor));
            else
                pen_plot(p, int(minor), int(a));
        };
        plot(mlo, 255 - f);
        plot(mhi, f);
    }
}

namespace {

// One span across the minor axis, cut to the target where its extent is known.
void span(qmPen *p, bool along_x, int64_t a, int64_t m, int64_t len) {
    // An even length puts the extra pixel on the lower side: m = 10 with length 4 covers 8 to 11,
    // with length 3 it covers 9 to 11.
    int64_t s = m - len / 2, e = s + len - 1;
    const int extent = along_x ? p->dst_height : p->dst_width;
    if (extent > 0 && (along_x ? p->dst_width : p->dst_height) > 0) {
        s = std::max<int64_t>(s, 0);
        e = std::min<int64_t>(e, extent - 1);
    }
    s = std::max<int64_t>(s, INT32_MIN);
    e = std::min<int64_t>(e, INT32_MAX);
    for (int64_t v = s; v <= e; v++) {
        if (along_x)
            pen_plot(p, int(a), int(v));
        else
            pen_plot(p, int(v), int(a));
    }
}

} // namespace

// Draws one span across the minor axis for each major step, so no pixel is plotted twice, which
// matters for MASKXOR. The pen's level is used as the caller left it.
void pen_line_thick(qmPen *p, int x1, int y1, int x2, int y2) {
    if (p->thickness < 0) return;
    const int64_t ax = std::llabs(int64_t(x2) - x1), ay = std::llabs(int64_t(y2) - y1);
    const bool along_x = !(ax < ay);
    int64_t len = 1;
    if (ax || ay) {
        const double angle = std::atan2(double(ay), double(ax));
        // A slanted line needs a longer cut along the minor axis to keep its thickness: 3 at 45
        // degrees gives 4.24, cut to 4. Dividing by the major axis's share keeps the divisor at
        // about 0.7 or more.
        const double t = along_x ? p->thickness / std::cos(angle) : p->thickness / std::sin(angle);
        len = t >= 1 ? (t < 4.0e9 ? int64_t(t) : int64_t(4e9)) : 1;
    }
    // major a, minor m; start at the end with the smaller major coordinate
    int64_t a0 = along_x ? x1 : y1, m0 = along_x ? y1 : x1, a1 = along_x ? x2 : y2, m1 = along_x ? y2 : x2;
    if (a0 > a1) std::swap(a0, a1), std::swap(m0, m1);
    const int64_t da = a1 - a0, dm = std::llabs(m1 - m0), dir = m1 >= m0 ? 1 : -1;
    int64_t lo, hi;
    major_range(along_x ? p->dst_width : p->dst_height, &lo, &hi);
    if (a0 >= lo && a0 <= hi) span(p, along_x, a0, m0, len);
    // step k (1..da) lands on a0 + k; after it the minor coordinate has moved n_k times, where the
    // error walk e = 2dm - da, e += 2dm (- 2da when moving) gives n_k = floor((2 dm k + da) / (2 da))
    const int64_t kfirst = std::max<int64_t>(1, lo - a0), klast = std::min(da, hi - a0);
    // Also ends a single-point line, where da is 0 and klast cannot reach 1, before the division
    // by 2 * da.
    if (kfirst > klast) return;
    // Sets n and e as they stand after step kfirst - 1; 128 bits are needed as the product can
    // pass 2^64. With da = 5 and dm = 2 the offsets for k = 1..5 are 0, 1, 1, 2, 2; starting at k
    // = 4 gives n = 1 and e = 1, just as the full walk does.
    __int128 n = (__int128(2) * dm * (kfirst - 1) + da) / (2 * da);
    __int128 e = __int128(2) * dm - da + __int128(2) * dm * (kfirst - 1) - __int128(2) * da * n;
    for (int64_t k = kfirst; k <= klast; k++) {
        if (e >= 0) {
            n++;
            e += 2 * (dm - da);
        } else {
            e += 2 * dm;
        }
        span(p, along_x, a0 + k, m0 + dir * int64_t(n), len);
    }
}

// Plots a coverage bitmap with its top left corner at x, y. Unless keep_level is set, each byte
// becomes the pen's level, scaled by opacity; otherwise the level already in the pen serves for
// every covered pixel.
void pen_stamp_coverage(const uint8_t *coverage, int x, int y, qmPen *p, int width, int height,
                        int coverage_bpr, int keep_level) {
    for (int r = 0; r < height; r++) {
        const uint8_t *row = coverage + int64_t(r) * coverage_bpr;
        for (int c = 0; c < width; c++) {
            const int v = row[c];
            // Skipped rather than plotted at level 0, since a plot would still change the mask and
            // overwrite the alpha.
            if (!v) continue;
            const int px = x + c, py = y + r;
            if (!keep_level) {
                int level = v;
                // pen_plot replaces the stored alpha, so the coverage is first laid over what is
                // there: 128 over 128 gives 192.
                if (p->alpha_over && p->dst_alpha) {
                    const int a = p->dst_alpha[int64_t(py) * p->dst_alpha_bpr + px];
                    level = v == 255 ? 255 : std::min((v * 255 + (255 - v) * a + 127) / 255, 255);
                }
                p->level = scaled(p, level);
            }
            pen_plot(p, px, py);
        }
    }
}
