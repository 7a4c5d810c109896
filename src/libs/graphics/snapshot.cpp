// SaveSnapshot: the player's own window as presented, the display's picture composited with its
// layers (or its back buffer while double buffering), or the desktop through the screen grab.
#include "display/display.h"
#include "display/display_backend.h"
#include "display/geometry.h"
#include "display/monitors.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "layers/composite.h"
#include "libs/graphics/graphics.h"
#include "libs/graphics/graphics_internal.h"
#include "media/image/image_export.h"
#include "objects/bgpic.h"

namespace {

// Frees what the snapshot made for itself.
struct OwnedParts {
    qmBitmap *bitmap = nullptr, *chunky = nullptr;
    ~OwnedParts() { free_image_parts(&bitmap, nullptr, nullptr, &chunky, nullptr); }
};

// The window as the user sees it: the presented client area at the border offsets, window-manager
// rows and columns 0.
int grab_window(displayarrayinfo *d, OwnedParts *owned, int *width, int *height) {
    if (!d->open) return ERR_CLOSEDDISPLAY;
    const int64_t w = int64_t(d->width) + d->border_width, h = int64_t(d->height) + d->border_height;
    qmBitmap *client = nullptr;
    if (int rc = display_read_window(d, &client)) return rc;
    if (w <= 0 || h <= 0 || w > 32767 || h > 32767) {
        free_bitmap(client);
        return ERR_GRABSCREEN;
    }
    owned->bitmap = alloc_bitmap(int(w), int(h), 0, nullptr);
    if (!owned->bitmap) {
        free_bitmap(client);
        return ERR_MEM;
    }
    fill_bitmap_rect(owned->bitmap, 0, 0, int(w), int(h), 0);
    blit_bitmap(client, 0, 0, owned->bitmap, d->border_left, d->border_top, std::min(client->width, d->width),
                std::min(client->height, d->height));
    free_bitmap(client);
    *width = int(w), *height = int(h);
    return 0;
}

} // namespace

int save_snapshot(qmVmState *L, displayarrayinfo *d, const char *file, int type, const qmSnapshotRequest *r) {
    qmSaveRequest s = {};
    s.format = r->format;
    s.file = file;
    s.transparent_colour = r->fill_colour;
    s.quality = r->quality;
    s.dither = r->dither;
    s.depth = r->depth;
    s.pen = -1;
    OwnedParts owned;
    if (type == SNAPWINDOW) {
        if (!d) return ERR_CLOSEDDISPLAY;
        if (int rc = grab_window(d, &owned, &s.width, &s.height)) return rc;
        s.bitmap = owned.bitmap;
    } else if (type == SNAPDISPLAY) {
        if (!d || !d->bgpic) return ERR_WRONGUSAGE;
        if (d->hw_double_buffer || (d->double_buffer_suspended && d->saved_hw_double_buffer))
            return ERR_WRONGUSAGE;
        qmBGPic *pic = d->bgpic;
        s.width = pic->logical_width, s.height = pic->logical_height;
        if (d->double_buffer && d->out_bitmap) {
            // the back buffer is saved as it is, before Flip shows it
            s.bitmap = d->out_bitmap;
            s.alpha = d->out_alpha;
        } else {
            qmCompositeTarget t = {};
            const bool pens = pic->depth >= 1 && pic->depth <= 8;
            if (alloc_chunky_or_bitmap(s.width, s.height, pens, &owned.bitmap, &owned.chunky)) return ERR_MEM;
            t.bitmap = owned.bitmap, t.pens = owned.chunky;
            t.palette = pic->palette, t.depth = pens ? pic->depth : 32;
            // the layers at their logical places and sizes, as an unscaled display shows them
            const qmDisplayGeometry g = display_geometry(d);
            const bool scaled = g.shown_width != g.logical_width || g.shown_height != g.logical_height;
            composite_region(L, d, pic, &t, 0, 0, s.width, s.height, scaled ? COMPOSE_LOGICAL : 0);
            s.bitmap = owned.bitmap, s.chunky = owned.chunky;
            if (pens) s.palette = pic->palette, s.depth = pic->depth, s.pen = pic->transparent_pen;
        }
    } else if (type == SNAPDESKTOP) {
        if (!d) return ERR_WRONGUSAGE;
        int x = 0, y = 0;
        if (int rc = display_monitor_rect(d, &x, &y, &s.width, &s.height)) return rc;
        if (int rc = display_grab_pixels(d, x, y, s.width, s.height, &owned.bitmap)) return rc;
        s.bitmap = owned.bitmap;
    } else {
        return ERR_WRONGUSAGE;
    }
    return save_image_set(&s);
}
