// Scoped locks the image operations share: an RGB bitmap (or the caller's lock), and a whole image set
// of bitmap, mask and alpha channel or palette pixels, each released when its holder goes.
#pragma once
#include <algorithm>

#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/bitmap_locks.h"
#include "gfx/pixfmt.h"

namespace imageops {

struct Locked {
    qmBitmapLock own = {};
    qmBitmapLock *l = nullptr;
    bool mine = false;
    Locked() = default;
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    ~Locked() {
        if (mine) unlock_bitmap(&own);
    }
    // The caller's lock, or a new one of the bitmap; false when neither can be had.
    bool take(qmBitmap *bm, qmBitmapLock *given, int flags = 0) {
        if (given) return (l = given) != nullptr;
        if (!bm || !lock_bitmap(bm, flags, &own)) return false;
        mine = true, l = &own;
        return true;
    }
    // Keeps a rectangle from 0, 0 inside the locked pixels.
    void fit(int *w, int *h) const {
        if (l->width > 0) *w = std::min(*w, l->width);
        if (l->height > 0) *h = std::min(*h, l->height);
    }
};

struct PlaneHold {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = nullptr;
    PlaneHold() = default;
    PlaneHold(const PlaneHold &) = delete;
    PlaneHold &operator=(const PlaneHold &) = delete;
    ~PlaneHold() {
        if (token) unlock_plane(token);
    }
    bool take(qmBitmap *bm, int write) {
        token = lock_plane(bm, &base, &bpr, write);
        if (!token) base = nullptr;
        return token != nullptr;
    }
};

// Bitmap, mask and plane (alpha channel or palette pixels) of one image set; each may be absent.
struct ImageLocks {
    Locked rgb;
    PlaneHold mask, plane;
    bool has_rgb = false;
    // 0, or 1152 when one lock fails (what was taken is released). The size is cut to every part.
    int take(qmBitmap *bitmap, qmBitmap *m, qmBitmap *p, int *w, int *h, int flags = 0) {
        const int write = !(flags & LOCK_READONLY);
        if (bitmap) {
            if (!rgb.take(bitmap, nullptr, flags)) return ERR_LOCKBMAP;
            has_rgb = true;
            rgb.fit(w, h);
        }
        if (m) {
            if (!mask.take(m, write)) return ERR_LOCKBMAP;
            *w = std::min(*w, m->width), *h = std::min(*h, m->height);
        }
        if (p) {
            if (!plane.take(p, write)) return ERR_LOCKBMAP;
            *w = std::min(*w, p->width), *h = std::min(*h, p->height);
        }
        return 0;
    }
    // A bitmap whose pixels no kernel handles (24-bit): the operation leaves the set alone.
    bool skip() const { return has_rgb && bpp() != 2 && bpp() != 4; }
    void *pixels() const { return has_rgb ? rgb.l->base : nullptr; }
    int ppr() const { return has_rgb ? rgb.l->pixels_per_row : 0; }
    int format() const { return has_rgb ? rgb.l->pixfmt : PIXFMT_ARGB32; }
    int bpp() const { return has_rgb ? rgb.l->bytes_per_pixel : 4; }
};

} // namespace imageops
