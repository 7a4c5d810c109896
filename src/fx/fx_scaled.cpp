// Scaled pieces of the new or the old picture for the scaling effect families: scaled with
// scale_image_set, drawn to the display or into the target layer's work images, and freed again.
#include "fx/fx_scaled.h"

#include <algorithm>

#include "display/display.h"
#include "draw/draw_image.h"
#include "engine/errcodes.h"
#include "fx/transition.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/palette_pen.h"
#include "objects/bgpic.h"

namespace {

// The images scale_image_set made, freed at the end of the scope.
struct ScaledSet {
    qmBitmap *bitmap = nullptr, *mask = nullptr, *alpha = nullptr, *pens = nullptr;
    ~ScaledSet() { free_image_parts(&bitmap, &mask, &alpha, &pens, nullptr); }
};

// Cuts a piece of a w x h source placed at (*x, *y) to 0, 0, limit_w x limit_h; the source offset
// follows. False when nothing is left.
bool cut(int64_t *x, int64_t *y, int64_t *w, int64_t *h, int64_t *ox, int64_t *oy, int64_t limit_w,
         int64_t limit_h) {
    if (*x < 0) *ox -= *x, *w += *x, *x = 0;
    if (*y < 0) *oy -= *y, *h += *y, *y = 0;
    *w = std::min(*w, limit_w - *x);
    *h = std::min(*h, limit_h - *y);
    return *w > 0 && *h > 0;
}

// The scaled piece composed over the old picture's pixels at its place: a new opaque set.
int compose_over_old(qmEffect *e, ScaledSet &s, const qmFxPicture &pic, int64_t dx, int64_t dy, int dw,
                     int dh) {
    ScaledSet flat;
    const bool pens = e->oldchunky && !e->oldbitmap;
    if (int err = alloc_chunky_or_bitmap(dw, dh, pens, &flat.bitmap, &flat.pens)) return err;
    if (dx < e->width && dy < e->height && dx + dw > 0 && dy + dh > 0)
        fx_blit_clipped(e->oldbitmap, e->oldchunky, int(dx), int(dy), flat.bitmap, flat.pens, 0, 0, dw, dh,
                        e->width, e->height, dw, dh);
    draw_image(e->state, s.bitmap, 0, 0, flat.bitmap, flat.pens, e->oldpalette, pens ? fx_old_depth(e) : 24,
               0, 0, dw, dh, dw, dh, dw, dh, DRAW_TARGETONLY | DRAW_NOSPRITES | DRAW_NOCLIPREGION, s.mask,
               s.alpha, s.pens, pic.palette, s.pens ? pic.pen : -1, -1, -1, -1, nullptr);
    std::swap(s.bitmap, flat.bitmap);
    std::swap(s.pens, flat.pens);
    free_image_parts(nullptr, &s.mask, &s.alpha, nullptr, nullptr);
    return 0;
}

} // namespace

void fx_draw_opaque(qmEffect *e, qmBitmap *bitmap, qmBitmap *pens, const uint32_t *palette, int64_t dx,
                    int64_t dy, int64_t dw, int64_t dh) {
    int64_t ox = 0, oy = 0, w = dw, h = dh;
    if (!cut(&dx, &dy, &w, &h, &ox, &oy, e->width, e->height)) return;
    int64_t tx = e->x + dx, ty = e->y + dy;
    if (!cut(&tx, &ty, &w, &h, &ox, &oy, e->dispwidth, e->dispheight)) return;
    displayarrayinfo *d = current_display;
    const qmClipRegion *clip = d && d->bgpic ? d->bgpic->clip_region : nullptr;
    draw_image(e->state, bitmap, int(ox), int(oy), nullptr, nullptr, nullptr, 0, int(tx), int(ty), int(w),
               int(h), int(dw), int(dh), e->dispwidth, e->dispheight, e->drawflags, nullptr, nullptr, pens,
               palette, -1, -1, -1, -1, clip);
}

int fx_draw_scaled(qmEffect *e, const qmFxPicture &pic, int sx, int sy, int sw, int sh, int64_t dx,
                   int64_t dy, int64_t dw, int64_t dh, int layer_flags, int options) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || (!pic.bitmap && !pic.chunky)) return 0;
    // nothing of it inside the area: not scaled at all
    if (dx >= e->width || dy >= e->height || dx + dw <= 0 || dy + dh <= 0) return 0;
    if (dw > INT32_MAX || dh > INT32_MAX) return ERR_BITMAP;
    ScaledSet s;
    if (int err = scale_image_set(pic.bitmap, pic.mask, pic.alpha, pic.chunky, sx, sy, nullptr, nullptr, sw,
                                  sh, int(dw), int(dh), 0, nullptr, &s.bitmap, &s.mask, &s.alpha, &s.pens))
        return err;
    const bool transparent = s.mask || s.alpha || (s.pens && pic.pen >= 0);
    if (e->realtime) {
        const qmFxPicture scaled = {s.bitmap,    s.pens,  s.mask,  s.alpha,
                                    pic.palette, pic.pen, int(dw), int(dh)};
        int64_t ox = 0, oy = 0, w = dw, h = dh;
        if (cut(&dx, &dy, &w, &h, &ox, &oy, e->width, e->height))
            fx_layer_blit_picture(e, scaled, int(ox), int(oy), int(dx), int(dy), int(w), int(h), layer_flags);
        return 0;
    }
    if (transparent && (options & FXS_OVER_OLD) && (e->oldbitmap || e->oldchunky)) {
        if (int err = compose_over_old(e, s, pic, dx, dy, int(dw), int(dh))) return err;
        fx_draw_opaque(e, s.bitmap, s.pens, e->oldpalette, dx, dy, dw, dh);
        return 0;
    }
    fx_draw_opaque(e, s.bitmap, s.pens, pic.palette, dx, dy, dw, dh);
    return 0;
}

int fx_fill_pen(uint32_t colour, const uint32_t *palette, int depth) {
    if (!palette) return 0;
    const int pen = palette_nearest_pen(colour, palette, depth >= 1 && depth <= 8 ? depth : 8);
    return pen < 0 ? 0 : pen;
}
