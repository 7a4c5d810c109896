// The brush services plug-ins reach through the graphics host table: locking a brush's planes for
// direct access, a brush as ARGB pixels, and freeing a brush by id.
#include <cstring>

#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "libs/brush/brush_internal.h"
#include "media/image/image_export.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "plugins/host.h"

namespace {

// What one brush lock holds until it is released.
struct BrushLockHandle {
    qmBitmapLock rgb;
    void *plane_token; // mask, else alpha channel
    void *pen_token;
};

qmBrush *find_plain(const qmPluginId *id) {
    qmBrush *b = nullptr;
    const qmidinfo i = {id->id, id->handle};
    return find_brush(nullptr, &i, &b, FB_HARDWARE) == 0 ? b : nullptr;
}

void release(BrushLockHandle *h) {
    if (h->rgb.token) unlock_bitmap(&h->rgb);
    if (h->plane_token) unlock_plane(h->plane_token);
    if (h->pen_token) unlock_plane(h->pen_token);
    qmos_free(h);
}

void *lock_brush(const qmPluginId *id, qmPluginBrushLock *lock, int read_only, int pens, int want_pen) {
    qmBrush *b = find_plain(id);
    if (!b || (!b->bitmap && !(pens && b->chunky))) return nullptr;
    auto *h = static_cast<BrushLockHandle *>(qmos_alloc(sizeof(BrushLockHandle), 1));
    if (!h) return nullptr;
    std::memset(lock, 0, sizeof *lock);
    lock->width = b->width, lock->height = b->height;
    lock->transparentcolor = b->transparent_colour;
    lock->transparentpen = want_pen && b->chunky ? int(b->transparent_colour) : -1;
    lock->palette = b->palette;
    if (b->bitmap) {
        if (!lock_bitmap(b->bitmap, read_only ? LOCK_READONLY : 0, &h->rgb)) {
            qmos_free(h);
            return nullptr;
        }
        lock->rgb = h->rgb.base;
        lock->rgbmodulo = h->rgb.pixels_per_row;
        lock->pixfmt = h->rgb.pixfmt;
        lock->bytesperpixel = h->rgb.bytes_per_pixel;
    } else {
        lock->pixfmt = 14;
        lock->bytesperpixel = 1;
    }
    // only the mask is locked when a brush has both
    if (qmBitmap *plane = b->mask ? b->mask : b->alpha) {
        uint8_t *base = nullptr;
        int bpr = 0;
        if (!(h->plane_token = lock_plane(plane, &base, &bpr, !read_only))) {
            release(h);
            return nullptr;
        }
        if (b->mask)
            lock->mask = base, lock->maskmodulo = bpr;
        else
            lock->alpha = base, lock->alphamodulo = bpr;
    }
    if (b->chunky) {
        uint8_t *base = nullptr;
        int bpr = 0;
        if (!(h->pen_token = lock_plane(b->chunky, &base, &bpr, !read_only))) {
            release(h);
            return nullptr;
        }
        lock->pens = base, lock->penmodulo = bpr;
    }
    return h;
}

void unlock_brush(void *handle) {
    release(static_cast<BrushLockHandle *>(handle));
}

uint32_t *brush_pixels(const qmPluginId *id, int *width, int *height, int *opaque) {
    qmBrush *b = find_plain(id);
    if (!b || (!b->bitmap && !b->chunky)) return nullptr;
    *width = b->width, *height = b->height;
    *opaque = !b->mask && !b->alpha;
    if (b->chunky)
        return image_to_argb(nullptr, 0, 0, b->width, b->height, nullptr, nullptr, b->chunky, b->palette,
                             int(b->transparent_colour), -1, 0);
    return bitmap_to_argb_alpha(b->bitmap, b->mask, b->alpha, b->width, b->height);
}

int free_by_id(const qmPluginId *id) {
    const qmidinfo i = {id->id, id->handle};
    return free_brush(nullptr, &i, 1);
}

} // namespace

void brush_install_host_services() {
    host_brush_hooks = {lock_brush, unlock_brush, brush_pixels, free_by_id};
}
