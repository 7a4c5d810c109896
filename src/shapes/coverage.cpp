// fill_coverage: the locks, the pen records of the pixel engine, and OpenCV's polygon and line
// routines (through the mask module) on our own zeroed mask (rows padded to 4 bytes, 16.16 vertices).
#include "shapes/coverage.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "draw/clip_region.h"
#include "engine/errcodes.h"
#include "gfx/kernels.h"
#include "gfx/pen.h"
#include "gfx/pixfmt.h"
#include "native/maskapi.h"
#include "os/qmos.h"

namespace {

constexpr double LIMIT = 32767.0 * 65536.0;

// Everything locked for one call; released in the destructor.
struct Locks {
    qmBitmapLock rgb = {}, source = {};
    void *alpha = nullptr, *pens = nullptr, *clip = nullptr, *source_plane = nullptr;
    ~Locks() {
        if (rgb.token) unlock_bitmap(&rgb);
        if (source.token) unlock_bitmap(&source);
        for (void *t : {alpha, pens, clip, source_plane})
            if (t) unlock_plane(t);
    }
};

void set_colour(qmPen *p, uint32_t colour) {
    p->colour = rgb_to_pixel(colour, p->format, 0);
    if (p->bytes_per_pixel == 2) {
        const uint32_t v = pix16_to_rgb565(p->format, p->colour);
        p->red = int(v >> 8 & 0xF8), p->green = int(v >> 3 & 0xFC), p->blue = int((v & 0x1F) << 3);
    } else {
        p->red = int(colour >> 16 & 255), p->green = int(colour >> 8 & 255), p->blue = int(colour & 255);
    }
}

// Alpha plane only, no clip, no source: coverage (or the full value) times the opacity, written.
void stamp_alpha(const uint8_t *mask, int mask_bpr, const qmCoverageJob *j, uint8_t *alpha, int alpha_bpr,
                 int w, int h, bool keep) {
    const int opacity = j->level ^ 255;
    if (w <= 0 || h <= 0) w = j->x + j->width, h = j->y + j->height; // raw targets of unknown extent
    const int x0 = std::max(0, -j->x), y0 = std::max(0, -j->y);
    const int x1 = std::min(j->width, w - j->x), y1 = std::min(j->height, h - j->y);
    for (int r = y0; r < y1; r++) {
        const uint8_t *m = mask + int64_t(r) * mask_bpr;
        uint8_t *d = alpha + int64_t(j->y + r) * alpha_bpr + j->x;
        for (int c = x0; c < x1; c++) {
            const int v = m[c];
            if (!v) continue;
            d[c] = uint8_t(keep || v == 255 ? opacity : opacity != 255 ? v * opacity / 255 : v);
        }
    }
}

bool points_ok(const qmOutlinePoint *p, int n) {
    for (int i = 0; i < n; i++)
        if (!(std::fabs(p[i].x) <= LIMIT) || !(std::fabs(p[i].y) <= LIMIT)) return false;
    return true;
}

void pen_plot_at(void *pen, int x, int y) {
    pen_plot(static_cast<qmPen *>(pen), x, y);
}

} // namespace

int fill_coverage(const qmCoverageJob *j) {
    if (!j->line && !j->direct_line && (j->count < 0 || (j->count && !j->points))) return ERR_WRONGUSAGE;
    if (!j->line && !j->direct_line && !points_ok(j->points, j->count)) return ERR_WRONGUSAGE;
    if (j->thickness < 0 || j->thickness > 32767) return ERR_WRONGUSAGE;
    Locks locks;
    qmPen rgb = {}, pens = {};
    int extent_w = j->raw_width, extent_h = j->raw_height;
    bool have_rgb = false, have_pens = false;
    uint8_t *alpha_base = j->raw_alpha, *pens_base = j->raw_pens;
    int alpha_bpr = j->raw_alpha_bpr, pens_bpr = j->raw_pens_bpr;
    if (j->bitmap) {
        if (!lock_bitmap(j->bitmap, 0, &locks.rgb)) return ERR_LOCKBMAP;
        rgb.dst = locks.rgb.base;
        rgb.dst_ppr = locks.rgb.pixels_per_row;
        rgb.bytes_per_pixel = locks.rgb.bytes_per_pixel;
        rgb.format = locks.rgb.pixfmt;
        extent_w = j->bitmap->width, extent_h = j->bitmap->height;
        have_rgb = true;
    } else if (j->raw_pixels) {
        rgb.format = j->raw_format;
        rgb.bytes_per_pixel = pixfmt_bytes(j->raw_format);
        rgb.dst = j->raw_pixels;
        rgb.dst_ppr = rgb.bytes_per_pixel ? j->raw_bytes_per_row / rgb.bytes_per_pixel : 0;
        have_rgb = true;
    }
    if (j->alpha) {
        if (!(locks.alpha = lock_plane(j->alpha, &alpha_base, &alpha_bpr, 1))) return ERR_LOCKBMAP;
        if (!have_rgb) extent_w = j->alpha->width, extent_h = j->alpha->height;
    }
    if (j->pens) {
        if (!(locks.pens = lock_plane(j->pens, &pens_base, &pens_bpr, 1))) return ERR_LOCKBMAP;
        if (!have_rgb && !alpha_base) extent_w = j->pens->width, extent_h = j->pens->height;
    }
    have_pens = pens_base != nullptr;
    if (!have_rgb && !alpha_base && !have_pens) return 0;
    const int opacity = j->level ^ 255;
    rgb.dst_alpha = alpha_base, rgb.dst_alpha_bpr = alpha_bpr;
    rgb.opacity = opacity, rgb.level = opacity;
    rgb.thickness = std::max(1, j->thickness);
    rgb.dst_width = extent_w, rgb.dst_height = extent_h;
    if (have_rgb) set_colour(&rgb, j->colour);
    if (j->source) {
        if (!lock_bitmap(j->source, LOCK_READONLY, &locks.source)) return ERR_LOCKBMAP;
        rgb.texture = locks.source.base, rgb.texture_ppr = locks.source.pixels_per_row;
    }
    if (j->source_plane) {
        uint8_t *b;
        int bpr;
        if (!(locks.source_plane = lock_plane(j->source_plane, &b, &bpr, 0))) return ERR_LOCKBMAP;
        rgb.texture_alpha = b, rgb.texture_alpha_bpr = bpr;
    }
    if (j->clip) {
        rgb.clip = 1;
        rgb.clip_x = j->clip->x, rgb.clip_y = j->clip->y;
        rgb.clip_width = j->clip->width, rgb.clip_height = j->clip->height;
        if (j->clip->shape) {
            uint8_t *b;
            int bpr;
            if (!(locks.clip = lock_plane(j->clip->shape, &b, &bpr, 0))) return ERR_LOCKBMAP;
            rgb.clip_mask = b, rgb.clip_mask_bpr = bpr;
        }
    }
    if (have_pens) {
        pens = rgb;
        pens.dst = nullptr, pens.bytes_per_pixel = 0, pens.texture = nullptr, pens.texture_alpha = nullptr;
        pens.dst_alpha = pens_base, pens.dst_alpha_bpr = pens_bpr;
        pens.opacity = 255, pens.level = opacity;
    }
    qmPen *targets[2] = {have_rgb || alpha_base ? &rgb : nullptr, have_pens ? &pens : nullptr};

    if (j->direct_line) {
        for (qmPen *p : targets) {
            if (!p) continue;
            if (j->antialias && p == &rgb)
                pen_line_aa(p, j->x1, j->y1, j->x2, j->y2);
            else if (rgb.thickness <= 1)
                thin_line_pixels(j->x1, j->y1, j->x2, j->y2, p->dst_width, p->dst_height, pen_plot_at, p);
            else
                pen_line_thick(p, j->x1, j->y1, j->x2, j->y2);
        }
        return 0;
    }
    if (j->width <= 0 || j->height <= 0) return 0;
    if (!image_size_ok(j->width, j->height)) return ERR_MEM;
    if (!masks_load()) return ERR_UNSUPPORTEDFEAT;
    const bool aa = j->antialias && !j->plain_fill;
    qmMaskShape shape = {};
    shape.line = j->line, shape.x1 = j->x1, shape.y1 = j->y1, shape.x2 = j->x2, shape.y2 = j->y2;
    shape.fill = j->plain_fill || j->thickness == 0;
    shape.antialias = aa;
    shape.thickness = j->thickness;
    std::vector<int32_t> xy;
    if (!j->line && j->count > 0) {
        try {
            xy.resize(size_t(j->count) * 2);
        } catch (const std::bad_alloc &) {
            return ERR_MEM;
        }
        for (int i = 0; i < j->count; i++) {
            xy[size_t(i) * 2] = int32_t(std::lrint(j->points[i].x));
            xy[size_t(i) * 2 + 1] = int32_t(std::lrint(j->points[i].y));
        }
        shape.xy = xy.data(), shape.count = j->count;
    }
    const int bpr = (j->width + 3) & ~3;
    auto *mask = static_cast<uint8_t *>(qmos_alloc(size_t(bpr) * size_t(j->height), 1));
    if (!mask) return ERR_MEM;
    if (masks::qm_mask_draw_v1(mask, j->width, j->height, bpr, &shape)) {
        qmos_free(mask);
        return ERR_WRONGUSAGE;
    }
    const bool keep = !aa;
    if (!have_rgb && !have_pens && !j->clip && !j->source_plane) {
        stamp_alpha(mask, bpr, j, alpha_base, alpha_bpr, extent_w, extent_h, keep);
    } else {
        // pens are all or nothing whatever the coverage
        for (qmPen *p : targets)
            if (p) {
                p->level = opacity;
                pen_stamp_coverage(mask, j->x, j->y, p, j->width, j->height, bpr, keep || p == &pens);
            }
    }
    qmos_free(mask);
    return 0;
}

// A one-pixel line in the order and with the tie rule of the 8-connected lines of the coverage masks,
// so that a line drawn straight into its targets covers the pixels the general route's mask would:
// walked from the left end point along the major axis, the minor coordinate steps at step k when
// 2 dmaj n < 2 dmin k - dmaj, that is n_k = ceil((2 dmin k - dmaj) / (2 dmaj)). Only the steps whose
// major coordinate lies within the target's extent are visited.
void thin_line_pixels(int x1, int y1, int x2, int y2, int width, int height, void (*plot)(void *, int, int),
                      void *context) {
    if (x2 < x1) std::swap(x1, x2), std::swap(y1, y2);
    const int64_t dx = int64_t(x2) - x1, dy = std::llabs(int64_t(y2) - y1);
    const int64_t ys = y2 < y1 ? -1 : 1;
    const bool vertical = dy > dx;
    const int64_t dmaj = vertical ? dy : dx, dmin = vertical ? dx : dy;
    const int64_t a0 = vertical ? y1 : x1, sa = vertical ? ys : 1, m0 = vertical ? x1 : y1,
                  sm = vertical ? 1 : ys;
    int64_t kfirst = 0, klast = dmaj;
    const int extent = vertical ? height : width;
    if (extent > 0) {
        // a0 + sa k within 0 .. extent - 1
        const int64_t lo = sa > 0 ? -a0 : a0 - (extent - 1), hi = sa > 0 ? extent - 1 - a0 : a0;
        kfirst = std::max<int64_t>(kfirst, lo), klast = std::min<int64_t>(klast, hi);
    }
    for (int64_t k = kfirst; k <= klast; k++) {
        const __int128 num = __int128(2) * dmin * k - dmaj, den = __int128(2) * (dmaj ? dmaj : 1);
        const int64_t n = num <= 0 ? 0 : int64_t((num + den - 1) / den);
        const int64_t a = a0 + sa * k, m = m0 + sm * n;
        if (a < INT32_MIN || a > INT32_MAX || m < INT32_MIN || m > INT32_MAX) continue;
        if (vertical)
            plot(context, int(m), int(a));
        else
            plot(context, int(a), int(m));
    }
}
