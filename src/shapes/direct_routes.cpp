// Routes that skip the work images: a plain box filled as rectangles straight into the output device,
// and a thin plain line drawn straight into the display's back buffer and onto the screen. Each is
// taken only where its pixels equal those of the general route; the switch turns both off.
#include <algorithm>
#include <cstdint>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/geometry.h"
#include "display/refresh.h"
#include "display/video_seams.h"
#include "draw/clip_region.h"
#include "draw/draw_image.h"
#include "gfx/blend.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "layers/damage.h"
#include "objects/output.h"
#include "shapes/compose.h"
#include "shapes/coverage.h"
#include "shapes/pens.h"
#include "shapes/render_output.h"

bool shape_direct_routes = true;
long shape_direct_routes_taken = 0;

void shape_set_direct_routes(bool on) {
    shape_direct_routes = on;
}

namespace {

struct Rect {
    int64_t x, y, w, h;
};

// The clip rectangle of the output device: its clip region (without a shape) within the target's size.
Rect clip_area(const displayarrayinfo *d, const qmBGPic *pic) {
    const bool object = d->out_kind != OUTPUT_DISPLAY;
    const qmDisplayGeometry g = display_geometry(d);
    Rect a = {0, 0, object && pic ? pic->logical_width : g.logical_width,
              object && pic ? pic->logical_height : g.logical_height};
    if (const qmClipRegion *c = pic ? pic->clip_region : nullptr) {
        const int64_t x0 = std::max<int64_t>(c->x, 0), y0 = std::max<int64_t>(c->y, 0);
        const int64_t x1 = std::min<int64_t>(int64_t(c->x) + c->width, a.w);
        const int64_t y1 = std::min<int64_t>(int64_t(c->y) + c->height, a.h);
        a = {x0, y0, std::max<int64_t>(x1 - x0, 0), std::max<int64_t>(y1 - y0, 0)};
    }
    return a;
}

Rect cut(Rect r, const Rect &a) {
    const int64_t x0 = std::max(r.x, a.x), y0 = std::max(r.y, a.y);
    const int64_t x1 = std::min(r.x + r.w, a.x + a.w), y1 = std::min(r.y + r.h, a.y + a.h);
    return {x0, y0, std::max<int64_t>(x1 - x0, 0), std::max<int64_t>(y1 - y0, 0)};
}

bool inside(const Rect &r, const Rect &a) {
    return r.x >= a.x && r.y >= a.y && r.x + r.w <= a.x + a.w && r.y + r.h <= a.y + a.h;
}

// A display that shows exactly what its RGB back buffer holds, with nothing drawn over it.
bool plain_display(const displayarrayinfo *d, const qmBGPic *pic) {
    if (d->out_kind != OUTPUT_DISPLAY || d->layers_on || d->hw_double_buffer || gfx_display_adapter())
        return false;
    if (!d->back_bitmap || d->back_pens) return false;
    // a scaled window shows something else than the back buffer; and an auto-scaled display keeps its
    // work buffer in step with the back buffer (draw_image), which this route does not
    if (display_geometry(d).mode != SCALEMODE_NONE || d->auto_scale) return false;
    if (pic && pic->shown_list) return false;
    return !(video_seams.attached && video_seams.attached(const_cast<displayarrayinfo *>(d)));
}

} // namespace

int plain_box_direct(qmVmState *L, const qmShapeRequest *r, int x, int y, int flags) {
    (void)L;
    displayarrayinfo *d = current_display;
    const qmBGPic *pic = current_output_bgpic;
    if (!shape_direct_routes || !d || d->layers_on) return -1;
    // an area beyond the image limit fails as the work images would
    if (!image_size_ok(r->areawidth, r->areaheight)) return -1;
    if (flags & (RENDER_SHAPE_EFFECTS | RENDER_SHAPE_RECREATE | RENDER_SHAPE_NO_DRAW | RENDER_SHAPE_REDRAW))
        return -1;
    if (r->drawtags && tags_need_compositing(r->drawtags)) return -1;
    if (r->fillstyle != FILL_NONE && r->fillstyle != FILL_COLOR && r->fillstyle != FILL_GRADIENT) return -1;
    if (output_in_palette_mode(d, pic, 0) || d->out_pens) return -1;
    if (pic && pic->clip_region && pic->clip_region->shape) return -1;
    const bool decorated = r->hasshadow || r->hasborder;
    const bool display = d->out_kind == OUTPUT_DISPLAY;
    if (display) {
        // the screen takes opaque rectangles only; sprites, videos and scaling need the composition
        if (!plain_display(d, pic) || decorated || r->alpha) return -1;
    } else if (d->out_kind == OUTPUT_BRUSH || d->out_kind == OUTPUT_MASK || d->out_kind == OUTPUT_ALPHA) {
        if (d->out_video) return -1;
        if (decorated &&
            (!d->out_bitmap || (r->hasshadow && r->shadowalpha) || (r->hasborder && r->borderalpha)))
            return -1;
        // a mask or alpha channel follows a whole opaque rectangle exactly; a frame, a translucent or
        // decorated box leaves parts of its area that the general route treats as drawn
        if ((d->out_mask || d->out_alpha) && (r->fillstyle != FILL_COLOR || r->alpha || decorated)) return -1;
        if (!d->out_bitmap && !d->out_mask && !d->out_alpha) return -1;
        if (r->fillstyle == FILL_GRADIENT && !d->out_bitmap) return -1;
    } else {
        return -1;
    }
    // the body as one rectangle and its translucent level only as a blend over RGB pixels
    if (r->alpha && (r->fillstyle != FILL_COLOR || !d->out_bitmap)) return -1;

    const Rect area = clip_area(d, pic);
    const int b = r->hasborder ? r->bordersize : 0;
    const Rect body = {int64_t(x) + r->outlinedx, int64_t(y) + r->outlinedy, r->width, r->height};
    // a gradient is laid over the whole box: a clipped one starts elsewhere
    if (r->fillstyle == FILL_GRADIENT && !inside(body, area)) return -1;
    qmBitmap *rgb = display ? d->back_bitmap : d->out_bitmap;
    shape_direct_routes_taken++;

    auto fill = [&](const Rect &want, uint32_t colour, int level) {
        const Rect c = cut(want, area);
        if (c.w <= 0 || c.h <= 0) return;
        const int cx = int(c.x), cy = int(c.y), cw = int(c.w), ch = int(c.h);
        if (rgb) {
            if (level)
                blend_color_rect(rgb, cx, cy, cw, ch, colour & 0xFFFFFF, level ^ 255);
            else
                fill_bitmap_rect(rgb, cx, cy, cw, ch, colour & 0xFFFFFF);
        }
        if (d->out_mask && !display)
            fill_mask_rect(d->out_mask, cx, cy, cw, ch, d->out_bitmap ? MASKVANILLACOPY : get_mask_mode());
        if (d->out_alpha && !display) {
            const int a = get_alpha_intensity();
            fill_plane_rect(d->out_alpha, cx, cy, cw, ch, d->out_bitmap || a < 0 ? 255 : std::min(a, 255));
        }
    };
    if (r->hasshadow) {
        int dx = 0, dy = 0;
        shape_shadow_offset(r->shadowdir, r->shadowsize, &dx, &dy);
        fill({body.x - b + dx, body.y - b + dy, body.w + 2 * b, body.h + 2 * b}, r->shadowcolor, 0);
    }
    if (b) fill({body.x - b, body.y - b, body.w + 2 * b, body.h + 2 * b}, r->bordercolor, 0);
    if (r->fillstyle == FILL_NONE) {
        // the one-pixel frame; cut edges stay undrawn
        const Rect c = cut(body, area);
        if (c.w > 0 && c.h > 0) {
            const int edges[4] = {c.x != body.x, c.x + c.w != body.x + body.w, c.y != body.y,
                                  c.y + c.h != body.y + body.h};
            draw_box_frame(nullptr, rgb, nullptr, int(c.x), int(c.y), int(c.w), int(c.h), edges, r->color, 0,
                           0, 0);
        }
    } else if (r->fillstyle == FILL_GRADIENT) {
        fill_bitmap_gradient(rgb, int(body.x), int(body.y), int(body.w), int(body.h),
                             &r->drawstate->gradient);
    } else {
        fill(body, r->color, r->alpha);
    }

    // damage and the screen, as the general route's draw leaves them
    const int64_t ax = int64_t(x), ay = int64_t(y);
    if (d->double_buffer && !d->hw_double_buffer)
        display_mark_dirty(int(ax), int(ay), r->areawidth, r->areaheight);
    if (display) {
        const Rect c = cut({ax, ay, r->areawidth, r->areaheight}, area);
        if (c.w > 0 && c.h > 0)
            refresh_rect(d->back_bitmap, int(c.x), int(c.y), d, int(c.x), int(c.y), int(c.w), int(c.h),
                         nullptr, pic ? pic->palette : nullptr, 1);
    }
    return 0;
}

bool thin_line_job(int x1, int y1, int x2, int y2, int x, int y, int width, int height, uint32_t colour,
                   qmCoverageJob *j) {
    if (!clip_line_to_range(&x1, &y1, &x2, &y2, x, x + width - 1)) return false;
    if (!clip_line_to_range(&y1, &x1, &y2, &x2, y, y + height - 1)) return false;
    shape_direct_routes_taken++;
    j->direct_line = 1;
    j->x1 = x1, j->y1 = y1, j->x2 = x2, j->y2 = y2;
    j->thickness = 1;
    j->colour = colour & 0xFFFFFF;
    return true;
}

int thin_line_on_display(int x1, int y1, int x2, int y2, uint32_t colour) {
    displayarrayinfo *d = current_display;
    const qmBGPic *pic = current_output_bgpic;
    if (!shape_direct_routes || !d || !plain_display(d, pic) || output_in_palette_mode(d, pic, 0)) return -1;
    if (pic && pic->clip_region && pic->clip_region->shape) return -1;
    const Rect a = clip_area(d, pic);
    if (a.w <= 0 || a.h <= 0) return 0;
    qmCoverageJob j = {};
    if (!thin_line_job(x1, y1, x2, y2, int(a.x), int(a.y), int(a.w), int(a.h), colour, &j)) return 0;
    x1 = j.x1, y1 = j.y1, x2 = j.x2, y2 = j.y2;
    j.bitmap = d->back_bitmap;
    if (int err = fill_coverage(&j)) return err;
    const int lx = std::min(x1, x2), ly = std::min(y1, y2);
    const int w = std::abs(x2 - x1) + 1, h = std::abs(y2 - y1) + 1;
    if (d->double_buffer) display_mark_dirty(lx, ly, w, h);
    refresh_rect(d->back_bitmap, lx, ly, d, lx, ly, w, h, nullptr, nullptr, 1);
    return 0;
}
