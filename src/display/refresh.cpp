// refresh_rect and fx_blit: whether a drawn rectangle reaches the window now, later (the refresh
// bracket's end redraws it) or not at all (a recording captures the frames), scaled when the display is.
#include "display/refresh.h"

#include <algorithm>

#include "display/display_blit.h"
#include "display/geometry.h"
#include "display/video_seams.h"

namespace {
qmVideoRecording *recording() {
    return video_seams.recording ? video_seams.recording() : nullptr;
}
} // namespace

int refresh_rect(qmBitmap *src, int sx, int sy, displayarrayinfo *d, int dx, int dy, int width, int height,
                 qmBitmap *src_pens, const uint32_t *palette, int flags) {
    if (!d) return 0;
    if (!(flags & BLIT_IGNORE_BRACKET) && d->refresh_bracket) return 0;
    qmVideoRecording *rec = recording();
    if (rec && (rec->options & 0x02) && !(flags & (BLIT_SHOW_RECORDING | BLIT_SHOW_RECORDING2))) {
        rec->frame_changed = 1;
        return 0;
    }
    const qmBitmap *image = src ? src : src_pens;
    const int iw = image ? image->width : 0, ih = image ? image->height : 0;
    // a whole buffer of a scaled display goes to the scaled area's size (geometry.h)
    if (const qmDisplayGeometry g = display_geometry(d); (flags & BLIT_WHOLE_BUFFER) &&
                                                         g.mode != SCALEMODE_NONE &&
                                                         (g.area_width != iw || g.area_height != ih)) {
        if (rec) return 0;
        return display_blit(src, sx, sy, d, dx, dy, width, height, g.area_width, g.area_height, flags,
                            nullptr, nullptr, src_pens, palette, -1, nullptr);
    }
    return display_blit(src, sx, sy, d, dx, dy, width, height, 0, 0, flags, nullptr, nullptr, src_pens, palette, -1,
                        nullptr);
}

void fx_blit(qmVmState *L, int sx, int sy, displayarrayinfo *d, int dx, int dy, int width, int height) {
    if (!d || !d->bgpic) return;
    const int64_t shown_w = display_services.bgpic_width ? display_services.bgpic_width(d->bgpic) : 0;
    const int64_t shown_h = display_services.bgpic_height ? display_services.bgpic_height(d->bgpic) : 0;
    // 64-bit sums: a position near the limits of int clips to nothing rather than wrapping
    int64_t x = sx, y = sy, w = width, h = height;
    if (dx < 0) x -= dx;
    if (dy < 0) y -= dy;
    w = std::min<int64_t>(w + std::min(dx, 0), shown_w - x);
    w = std::min<int64_t>(w, shown_w - std::max(dx, 0));
    h = std::min<int64_t>(h + std::min(dy, 0), shown_h - y);
    h = std::min<int64_t>(h, shown_h - std::max(dy, 0));
    if (w <= 0 || h <= 0 || x < 0 || y < 0) return;
    const int tx = std::max(dx, 0), ty = std::max(dy, 0);
    qmBitmap *source = d->back_bitmap, *pens = d->back_pens;
    if (display_services.bgpic_overlaps_sprite &&
        display_services.bgpic_overlaps_sprite(d->bgpic, tx, ty, int(w), int(h))) {
        if (display_services.composite_region) {
            display_services.composite_region(L, d, tx, ty, int(w), int(h), 0);
            source = d->work_bitmap, pens = d->work_pens;
        }
    }
    const uint32_t *palette = display_services.bgpic_palette ? display_services.bgpic_palette(d->bgpic) : nullptr;
    refresh_rect(source, int(x), int(y), d, tx, ty, int(w), int(h), pens, palette, BLIT_WHOLE_BUFFER);
}
