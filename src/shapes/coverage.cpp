// fill_coverage: the locks, the pen records of the pixel engine, and OpenCV's polygon and line
// routines (through the mask module) on our own zeroed mask (rows padded to 4 bytes, 16.16 vertices).
#include "shapes/coverage.h"
#include "shapes/stamp.h"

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

bool points_finite(const qmOutlinePoint *p, int n) {
    for (int i = 0; i < n; i++)
        if (!std::isfinite(p[i].x) || !std::isfinite(p[i].y)) return false;
    return true;
}

// The vertices (16.16) moved by (dx, dy); false when one lands farther than 1,024 pixels beyond the
// rectangle lo..hi: the mask module's fixed-point edges are exact near their mask only, so such a
// polygon is cut to the rectangle first.
bool move_points(const qmOutlinePoint *p, int n, double dx, double dy, double lo_x, double lo_y, double hi_x,
                 double hi_y, std::vector<qmOutlinePoint> &out) {
    constexpr double NEAR = 1024 * 65536.0;
    out.resize(size_t(n));
    bool near = true;
    for (int i = 0; i < n; i++) {
        const qmOutlinePoint q = {p[i].x + dx, p[i].y + dy};
        out[size_t(i)] = q;
        near = near && q.x >= lo_x - NEAR && q.x <= hi_x + NEAR && q.y >= lo_y - NEAR && q.y <= hi_y + NEAR;
    }
    return near;
}

// The closed polygon clipped to the rectangle lo..hi on both axes (Sutherland-Hodgman): within the
// rectangle it covers exactly what the polygon covers; the edges it gains run along the rectangle's
// sides, which the caller keeps outside the mask.
void clip_polygon(std::vector<qmOutlinePoint> &p, double x0, double y0, double x1, double y1) {
    auto pass = [&p](auto inside, auto cross) {
        std::vector<qmOutlinePoint> out;
        const size_t n = p.size();
        for (size_t i = 0; i < n; i++) {
            const qmOutlinePoint a = p[(i + n - 1) % n], b = p[i];
            if (inside(b)) {
                if (!inside(a)) out.push_back(cross(a, b));
                out.push_back(b);
            } else if (inside(a)) {
                out.push_back(cross(a, b));
            }
        }
        p.swap(out);
    };
    auto at_x = [](double x) {
        return [x](qmOutlinePoint a, qmOutlinePoint b) {
            return qmOutlinePoint{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)};
        };
    };
    auto at_y = [](double y) {
        return [y](qmOutlinePoint a, qmOutlinePoint b) {
            return qmOutlinePoint{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y};
        };
    };
    pass([x0](qmOutlinePoint q) { return q.x >= x0; }, at_x(x0));
    pass([x1](qmOutlinePoint q) { return q.x <= x1; }, at_x(x1));
    pass([y0](qmOutlinePoint q) { return q.y >= y0; }, at_y(y0));
    pass([y1](qmOutlinePoint q) { return q.y <= y1; }, at_y(y1));
}

// The segment clipped to the rectangle lo..hi (Liang-Barsky, in doubles); false when none of it is
// left. Ends inside the rectangle stay as they are.
bool clip_segment(double &ax, double &ay, double &bx, double &by, double x0, double y0, double x1,
                  double y1) {
    double t0 = 0, t1 = 1;
    const double dx = bx - ax, dy = by - ay;
    const double p[4] = {-dx, dx, -dy, dy}, q[4] = {ax - x0, x1 - ax, ay - y0, y1 - ay};
    for (int i = 0; i < 4; i++) {
        if (p[i] == 0) {
            if (q[i] < 0) return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1) return false;
    }
    const double sx = ax, sy = ay;
    if (t1 < 1) bx = sx + t1 * dx, by = sy + t1 * dy;
    if (t0 > 0) ax = sx + t0 * dx, ay = sy + t0 * dy;
    return true;
}

void pen_plot_at(void *pen, int x, int y) {
    pen_plot(static_cast<qmPen *>(pen), x, y);
}

} // namespace

int fill_coverage(const qmCoverageJob *j) {
    if (!j->line && !j->direct_line && (j->count < 0 || (j->count && !j->points))) return ERR_WRONGUSAGE;
    if (!j->line && !j->direct_line && !points_finite(j->points, j->count)) return ERR_WRONGUSAGE;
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
    // The mask covers only what lands on the targets (with a margin of 16 pixels, clear of the few
    // where a cut mask's edge fill differs): a large shape partly on them gets a mask of the part that
    // shows, its vertices moved with it.
    qmCoverageJob c = *j;
    if (extent_w > 0 && extent_h > 0) {
        const int64_t x0 = std::clamp<int64_t>(-int64_t(j->x) - 16, 0, j->width),
                      y0 = std::clamp<int64_t>(-int64_t(j->y) - 16, 0, j->height),
                      x1 = std::clamp<int64_t>(int64_t(extent_w) - j->x + 16, 0, j->width),
                      y1 = std::clamp<int64_t>(int64_t(extent_h) - j->y + 16, 0, j->height);
        if (x0 >= x1 || y0 >= y1) return 0;
        c.x = int(j->x + x0), c.y = int(j->y + y0), c.width = int(x1 - x0), c.height = int(y1 - y0);
    }
    if (!image_size_ok(c.width, c.height)) return ERR_MEM;
    if (const int rc = masks_open()) return rc;
    const double dx = double(j->x) - c.x, dy = double(j->y) - c.y; // the mask's move, pixels
    // what lies beyond the mask by more than the pen's reach is clipped away
    const double reach = double(j->thickness) + 2;
    const double lo_x = -reach, lo_y = -reach, hi_x = c.width + reach, hi_y = c.height + reach;
    const bool aa = j->antialias && !j->plain_fill;
    qmMaskShape shape = {};
    shape.line = j->line;
    shape.fill = j->plain_fill || j->thickness == 0;
    shape.antialias = aa;
    shape.thickness = j->thickness;
    if (j->line) {
        double ax = j->x1 + dx, ay = j->y1 + dy, bx = j->x2 + dx, by = j->y2 + dy;
        // the mask module's lines hold 16,383 pixels either way in their fixed point; one reaching
        // farther is cut to the rectangle (whole pixels at its new ends, which lie outside the mask)
        constexpr double FAR = 16383;
        if (std::max({std::fabs(ax), std::fabs(ay), std::fabs(bx), std::fabs(by)}) > FAR &&
            !clip_segment(ax, ay, bx, by, lo_x, lo_y, hi_x, hi_y))
            return 0;
        shape.x1 = int(std::lrint(ax)), shape.y1 = int(std::lrint(ay));
        shape.x2 = int(std::lrint(bx)), shape.y2 = int(std::lrint(by));
    }
    std::vector<int32_t> xy;
    if (!j->line && j->count > 0) {
        try {
            std::vector<qmOutlinePoint> moved;
            const double x0 = lo_x * 65536, y0 = lo_y * 65536, x1 = hi_x * 65536, y1 = hi_y * 65536;
            if (!move_points(j->points, j->count, dx * 65536, dy * 65536, x0, y0, x1, y1, moved))
                clip_polygon(moved, x0, y0, x1, y1);
            if (moved.empty()) return 0;
            xy.resize(moved.size() * 2);
            for (size_t i = 0; i < moved.size(); i++) {
                xy[i * 2] = int32_t(std::lrint(moved[i].x));
                xy[i * 2 + 1] = int32_t(std::lrint(moved[i].y));
            }
        } catch (const std::bad_alloc &) {
            return ERR_MEM;
        }
        shape.xy = xy.data(), shape.count = int(xy.size() / 2);
    }
    const int bpr = (c.width + 3) & ~3;
    auto *mask = static_cast<uint8_t *>(qmos_alloc(size_t(bpr) * size_t(c.height), 1));
    if (!mask) return ERR_MEM;
    if (masks::qm_mask_draw_v1(mask, c.width, c.height, bpr, &shape)) {
        qmos_free(mask);
        return ERR_WRONGUSAGE;
    }
    const bool keep = !aa;
    // pens are all or nothing whatever the coverage
    for (qmPen *p : targets) {
        if (!p) continue;
        p->level = opacity;
        const bool keep_level = keep || p == &pens;
        if (stamp_fits(p, keep_level))
            stamp_coverage(mask, c.x, c.y, p, c.width, c.height, bpr, keep_level);
        else
            pen_stamp_coverage(mask, c.x, c.y, p, c.width, c.height, bpr, keep_level);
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
