// The pixel-exact overlap test: only the overlap of the two rectangles is scanned, row by row, and the
// scan stops at the first pixel where every image (and every shaped clip region) is opaque.
#include "layers/overlap.h"

#include <algorithm>
#include <cstdint>

#include "draw/draw_image.h"
#include "gfx/bitmap_locks.h"

using gfxb::PlaneLock;

namespace {

struct Span {
    int64_t x0, y0, x1, y1; // half-open
    void cut(int64_t ax0, int64_t ay0, int64_t ax1, int64_t ay1) {
        x0 = std::max(x0, ax0), y0 = std::max(y0, ay0);
        x1 = std::min(x1, ax1), y1 = std::min(y1, ay1);
    }
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// One image's planes, locked. Opaque where its mask bit is set and its byte is opaque, for the
// planes it has; pixels outside a plane are never opaque, so the scan is cut to every plane's extent.
struct Locked {
    const qmOverlapImage &im;
    PlaneLock mask, bytes;
    bool chunky;
    bool has_plane() const { return im.mask || im.chunky || im.alpha; }
    explicit Locked(const qmOverlapImage &i)
        : im(i), mask(i.mask, 0), bytes(i.chunky ? i.chunky : i.alpha, 0), chunky(i.chunky != nullptr) {}
    bool ok() const { return (!im.mask || mask.ok()) && (!(im.chunky || im.alpha) || bytes.ok()); }
    void cut(Span &s) const {
        // plane coordinates are src + (pixel - rectangle origin)
        const int64_t ox = int64_t(im.x) - im.src_x, oy = int64_t(im.y) - im.src_y;
        if (im.mask) s.cut(ox, oy, ox + im.mask->width, oy + im.mask->height);
        const qmBitmap *b = im.chunky ? im.chunky : im.alpha;
        if (b) s.cut(ox, oy, ox + b->width, oy + b->height);
    }
    bool opaque(int64_t px, int64_t py) const {
        const int64_t c = im.src_x + (px - im.x), r = im.src_y + (py - im.y);
        if (im.mask && !((mask.base[r * mask.bpr + (c >> 3)] >> (7 - (c & 7))) & 1)) return false;
        if (bytes.ok()) {
            const int v = bytes.base[r * bytes.bpr + c];
            if (chunky ? v == im.transparent_pen : v == 0) return false;
        }
        return true;
    }
};

struct ClipLocked {
    const qmClipRegion *clip;
    PlaneLock shape;
    explicit ClipLocked(const qmClipRegion *c) : clip(c), shape(c && c->shape ? c->shape : nullptr, 0) {}
    bool present() const { return clip && clip->shape; }
    void cut(Span &s) const {
        if (present())
            s.cut(clip->x, clip->y, int64_t(clip->x) + clip->shape->width,
                  int64_t(clip->y) + clip->shape->height);
    }
    bool inside(int64_t px, int64_t py) const {
        const int64_t c = px - clip->x, r = py - clip->y;
        return (shape.base[r * shape.bpr + (c >> 3)] >> (7 - (c & 7))) & 1;
    }
};

} // namespace

int masks_overlap(const qmOverlapImage &a, const qmOverlapImage &b) {
    Span s = {a.x, a.y, int64_t(a.x) + a.width, int64_t(a.y) + a.height};
    s.cut(b.x, b.y, int64_t(b.x) + b.width, int64_t(b.y) + b.height);
    if (s.empty()) return 0;
    const bool a_planes = a.mask || a.alpha || a.chunky, b_planes = b.mask || b.alpha || b.chunky;
    const bool shaped = (a.clip && a.clip->shape) || (b.clip && b.clip->shape);
    if (!a_planes && !b_planes && !shaped) return 1;

    const Locked la(a), lb(b);
    const ClipLocked ca(a.clip), cb(b.clip);
    if (!la.ok() || !lb.ok()) return 0;
    if ((ca.present() && !ca.shape.ok()) || (cb.present() && !cb.shape.ok())) return 0;
    la.cut(s), lb.cut(s), ca.cut(s), cb.cut(s);
    for (int64_t y = s.y0; y < s.y1; y++)
        for (int64_t x = s.x0; x < s.x1; x++) {
            if (a_planes && !la.opaque(x, y)) continue;
            if (b_planes && !lb.opaque(x, y)) continue;
            if (ca.present() && !ca.inside(x, y)) continue;
            if (cb.present() && !cb.inside(x, y)) continue;
            return 1;
        }
    return 0;
}

int masks_overlap(int x1, int y1, int w1, int h1, qmBitmap *mask1, qmBitmap *alpha1, qmBitmap *chunky1,
                  int pen1, int src_x1, int src_y1, int x2, int y2, int w2, int h2, qmBitmap *mask2,
                  qmBitmap *alpha2, qmBitmap *chunky2, int pen2, int src_x2, int src_y2,
                  const qmClipRegion *clip1, const qmClipRegion *clip2) {
    const qmOverlapImage a = {x1, y1, w1, h1, mask1, alpha1, chunky1, pen1, src_x1, src_y1, clip1};
    const qmOverlapImage b = {x2, y2, w2, h2, mask2, alpha2, chunky2, pen2, src_x2, src_y2, clip2};
    return masks_overlap(a, b);
}
