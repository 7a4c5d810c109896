// The window's resampler for auto-scaled displays: source positions of every target column and row
// are tabled once per size, so a refreshed rectangle only resamples the target pixels that read it.
#include "platform/window_scaler.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "display/geometry.h"
#include "gfx/bitmap.h"
#include "gfx/scale.h"
#include "platform/qmos_window.h"

struct qmWindowScaler {
    int src_w = 0, src_h = 0, dst_w = 0, dst_h = 0, smooth = -1;
    // 16.16 source positions of each target column and row (nearest: fraction 0)
    std::vector<int64_t> xpos, ypos;
    // their whole parts, for finding the targets a source rectangle reaches
    std::vector<int> xsrc, ysrc;
    std::vector<uint32_t> out;
};

namespace {

// Nearest source positions: the pixels the display's frame-to-shown mapping names (geometry.h), so
// that a picture's pixel shows where the mapping puts it.
void nearest_tables(qmWindowScaler *s) {
    for (int k = 0; k < s->dst_w; k++)
        s->xpos[size_t(k)] = int64_t(geometry_area_to_shown(k, s->src_w, s->dst_w)) << 16;
    for (int j = 0; j < s->dst_h; j++)
        s->ypos[size_t(j)] = int64_t(geometry_area_to_shown(j, s->src_h, s->dst_h)) << 16;
}

bool fit_tables(qmWindowScaler *s, int sw, int sh, int dw, int dh, int smooth) {
    if (s->src_w == sw && s->src_h == sh && s->dst_w == dw && s->dst_h == dh && s->smooth == smooth)
        return true;
    try {
        // one more entry than targets, as the kernel's position tables have
        s->xpos.assign(size_t(dw) + 1, 0);
        s->ypos.assign(size_t(dh) + 1, 0);
        s->xsrc.assign(size_t(dw), 0);
        s->ysrc.assign(size_t(dh), 0);
    } catch (const std::bad_alloc &) {
        s->smooth = -1;
        return false;
    }
    s->src_w = sw, s->src_h = sh, s->dst_w = dw, s->dst_h = dh, s->smooth = smooth;
    if (smooth) {
        scale_position_table(s->xpos.data(), sw, dw);
        scale_position_table(s->ypos.data(), sh, dh);
    } else {
        nearest_tables(s);
    }
    for (int k = 0; k < dw; k++)
        s->xsrc[size_t(k)] = int(s->xpos[size_t(k)] >> 16);
    for (int j = 0; j < dh; j++)
        s->ysrc[size_t(j)] = int(s->ypos[size_t(j)] >> 16);
    return true;
}

// The targets whose source index lies in [lo, hi): a run, since the tables only grow.
void reach(const std::vector<int> &src, int lo, int hi, int *first, int *end) {
    *first = int(std::lower_bound(src.begin(), src.end(), lo) - src.begin());
    *end = int(std::lower_bound(src.begin(), src.end(), hi) - src.begin());
}

// One channel at bit shift: c00 + (c01 - c00) x fx >> 16 along the rows, then between them by fy.
inline uint32_t lerp_channel(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, int shift, int64_t fx,
                             int64_t fy) {
    const int64_t c00 = (p00 >> shift) & 0xFF, c01 = (p01 >> shift) & 0xFF;
    const int64_t c10 = (p10 >> shift) & 0xFF, c11 = (p11 >> shift) & 0xFF;
    const int64_t top = c00 + (((c01 - c00) * fx) >> 16);
    const int64_t bottom = c10 + (((c11 - c10) * fx) >> 16);
    return uint32_t(top + (((bottom - top) * fy) >> 16)) << shift;
}

} // namespace

bool scaler_resample(qmPlatformWindow *w, qmBitmap *screen, int dst_w, int dst_h, int smooth,
                     const SDL_Rect &src, SDL_Rect *out, const void **pixels) {
    if (!w->scaler) {
        w->scaler = new (std::nothrow) qmWindowScaler;
        if (!w->scaler) return false;
    }
    qmWindowScaler *s = w->scaler;
    const int sw = screen->width, sh = screen->height;
    if (sw <= 0 || sh <= 0 || dst_w <= 0 || dst_h <= 0) return false;
    if (!fit_tables(s, sw, sh, dst_w, dst_h, smooth ? 1 : 0)) return false;
    // a smoothed target also reads the source column right of (and the row below) its own
    const int grow = smooth ? 1 : 0;
    int k0, k1, j0, j1;
    reach(s->xsrc, src.x - grow, src.x + src.w, &k0, &k1);
    reach(s->ysrc, src.y - grow, src.y + src.h, &j0, &j1);
    if (k0 >= k1 || j0 >= j1) return false;
    const int ow = k1 - k0, oh = j1 - j0;
    try {
        s->out.resize(size_t(ow) * size_t(oh));
    } catch (const std::bad_alloc &) {
        return false;
    }
    qmBitmapLock lock{};
    if (!lock_bitmap(screen, LOCK_READONLY, &lock)) return false;
    const bool readable = lock.bytes_per_pixel == 4 && lock.width >= sw && lock.height >= sh;
    if (readable) {
        const auto *base = static_cast<const uint32_t *>(lock.base);
        const size_t ppr = size_t(lock.pixels_per_row);
        uint32_t *o = s->out.data();
        for (int j = j0; j < j1; j++) {
            const int sy = s->ysrc[size_t(j)];
            const uint32_t *row = base + size_t(sy) * ppr;
            if (!smooth) {
                for (int k = k0; k < k1; k++)
                    *o++ = row[s->xsrc[size_t(k)]];
                continue;
            }
            const int64_t fy = s->ypos[size_t(j)] & 0xFFFF;
            const uint32_t *below = sy < sh - 1 ? row + ppr : row;
            for (int k = k0; k < k1; k++) {
                const int sx = s->xsrc[size_t(k)], nx = sx < sw - 1 ? sx + 1 : sx;
                const int64_t fx = s->xpos[size_t(k)] & 0xFFFF;
                const uint32_t p00 = row[sx], p01 = row[nx], p10 = below[sx], p11 = below[nx];
                *o++ = lerp_channel(p00, p01, p10, p11, 24, fx, fy) |
                       lerp_channel(p00, p01, p10, p11, 16, fx, fy) |
                       lerp_channel(p00, p01, p10, p11, 8, fx, fy) |
                       lerp_channel(p00, p01, p10, p11, 0, fx, fy);
            }
        }
    }
    unlock_bitmap(&lock);
    if (!readable) return false;
    *out = SDL_Rect{k0, j0, ow, oh};
    *pixels = s->out.data();
    return true;
}

void scaler_free(qmPlatformWindow *w) {
    delete w->scaler;
    w->scaler = nullptr;
}
