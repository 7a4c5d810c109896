// Compositing and rectangles. Paint modes of blit_pixels_clipped: 0 writes the colour where the plane
// is set, 1 blends it by the coverage, 2 blends it and builds the alpha plane; merge modes of
// blit_plane_clipped: 1 copies set bytes, 2 writes their inverse (punching a hole), 4 scales them.
#include "shapes/compose.h"
#include "shapes/compose_steps.h"

#include <algorithm>
#include <cmath>

#include "display/display.h"
#include "display/display_backend.h"
#include "draw/draw_options.h"
#include "engine/errcodes.h"
#include "gfx/blend.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "objects/brush.h"

namespace {

// The steps are gathered first and then run together (compose_steps.h); rect is what they touch.
struct Painter {
    // The job is referred to, not copied, so it has to outlive the painter.
    explicit Painter(const qmComposeJob *job) : j(job) {}
    const qmComposeJob *j;
    // Adding a step tests no bound, so COMPOSE_MAX_STEPS must cover the longest sequence below:
    // five steps, for a shape with shadow and border where one of the levels is not 0.
    qmComposeStep steps[COMPOSE_MAX_STEPS];
    int n = 0;
    int rect[4] = {0, 0, 0, 0};
    void touch(int x, int y, int w, int h) {
        if (w <= 0 || h <= 0) return;
        // A width of 0 means nothing was touched yet. The first area has to replace the rectangle,
        // as a union would draw in the origin.
        if (rect[2] <= 0) {
            rect[0] = x, rect[1] = y, rect[2] = w, rect[3] = h;
            return;
        }
        // The far edges are worked out before the origin is overwritten, because they depend on
        // the old one. Joining 0,0,10,10 with 5,5,10,10 gives 0,0,15,15.
        const int x1 = std::max(rect[0] + rect[2], x + w), y1 = std::max(rect[1] + rect[3], y + h);
        rect[0] = std::min(rect[0], x), rect[1] = std::min(rect[1], y);
        rect[2] = x1 - rect[0], rect[3] = y1 - rect[1];
    }
    // src: pixels aligned with the plane that stand for the colour (a gradient or texture body)
    void paint(qmBitmap *plane, int x, int y, int w, int h, uint32_t colour, int mode, int opacity,
               bool with_alpha = true, qmBitmap *src = nullptr) {
        if (!plane) return;
        // With no target pixels, modes 0 and 1 add no step, but mode 2 must still build the alpha
        // plane and becomes a merge in mode 4 with the opacity as its scale.
        if (j->pixels)
            steps[n++] = {plane, x, y, w, h, true, mode, colour, opacity, with_alpha && j->alpha, src};
        else if (mode == 2 && j->alpha) // without target pixels, mode 2 only builds the alpha plane
            steps[n++] = {plane, x, y, w, h, false, 4, 0, opacity, false, nullptr};
        touch(x, y, w, h);
    }
    void merge(qmBitmap *plane, int x, int y, int w, int h, int mode, int value) {
        // Without an alpha plane there is nothing to merge, and the touched rectangle does not
        // grow either.
        if (!plane || !j->alpha) return;
        steps[n++] = {plane, x, y, w, h, false, mode, 0, value, false, nullptr};
        touch(x, y, w, h);
    }
    void merge_by_level(qmBitmap *plane, int x, int y, int w, int h, int level) {
        // A level is a transparency: 0 is opaque and copies the coverage as it is, while level 55
        // scales it by 200.
        if (level)
            merge(plane, x, y, w, h, 4, 255 - level);
        else
            merge(plane, x, y, w, h, 1, 0);
    }
    // Runs the steps: together where compose_steps can, else one after the other through the pixel
    // engine's blits.
    void run() {
        // True means that the whole list is done. Otherwise the loop runs the steps in the order
        // they were gathered, which matters: a hole punched before the border was drawn would be
        // filled again.
        if (compose_steps(j, steps, n)) return;
        for (int i = 0; i < n; i++) {
            const qmComposeStep &s = steps[i];
            if (s.paint)
                blit_pixels_clipped(s.plane, 0, 0, j->pixels, s.x, s.y, s.w, s.h, s.w, s.h, j->target_width,
                                    j->target_height, s.colour, s.mode, s.alpha ? j->alpha : nullptr, s.value,
                                    nullptr, 0, s.src, nullptr, 0);
            else
                blit_plane_clipped(s.plane, 0, 0, j->alpha, s.x, s.y, s.w, s.h, s.w, s.h, j->target_width,
                                   j->target_height, s.mode, s.value);
        }
    }
};

} // namespace

void compose_shape_images(const qmComposeJob *j, int out_rect[4]) {
    // Works from the bottom up: shadow, border, shape. Each later step relies on what the earlier
    // ones left in the pixels and the alpha plane.
    Painter p(j);
    const int sw = j->shape_width, sh = j->shape_height, bw = j->border_width, bh = j->border_height;
    // the shadow is painted first, into pixels nothing has set yet: it writes its colour where its plane
    // is set (mode 0) and leaves the coverage to the alpha plane; blending it in by the coverage (mode
    // 1) would mix whatever the new image's memory held into its anti-aliased edge
    if (j->has_shadow && !j->has_border) {
        p.paint(j->shape, j->shadow_x, j->shadow_y, sw, sh, j->shadow_colour, 0, 255, false);
        p.merge_by_level(j->shape, j->shadow_x, j->shadow_y, sw, sh, j->shadow_level);
        p.paint(j->shape, j->outer_x, j->outer_y, sw, sh, j->shape_colour, 2, 255 - j->shape_level, true,
                j->shape_source);
    } else if (!j->has_shadow && !j->has_border) {
        // Nothing lies under the shape, so its colour is written unblended and the soft edge lives
        // in the alpha plane alone.
        p.merge_by_level(j->shape, j->outer_x, j->outer_y, sw, sh, j->shape_level);
        if (j->pixels)
            p.paint(j->shape, j->outer_x, j->outer_y, sw, sh, j->shape_colour, 0, 255, false,
                    j->shape_source);
    } else {
        // The shadow is cast from the border plane, not the shape's, so that it matches the full
        // bordered silhouette.
        if (j->has_shadow) {
            p.paint(j->border, j->shadow_x, j->shadow_y, bw, bh, j->shadow_colour, 0, 255, false);
            p.merge_by_level(j->border, j->shadow_x, j->shadow_y, bw, bh, j->shadow_level);
            // The border now lies over a shadow, so it is blended in mode 2, which builds the
            // alpha plane along with the colour; the plain write in the other branch would lose
            // the shadow under soft edges.
            p.paint(j->border, j->outer_x, j->outer_y, bw, bh, j->border_colour, 2, 255 - j->border_level);
        } else {
            if (j->pixels)
                p.paint(j->border, j->outer_x, j->outer_y, bw, bh, j->border_colour, 0, 255, false);
            p.merge_by_level(j->border, j->outer_x, j->outer_y, bw, bh, j->border_level);
        }
        // the shape over its border
        const int ix = j->inner_x, iy = j->inner_y;
        // A see-through shape first cuts its area out of the alpha plane, or the border and shadow
        // beneath would show through it. At level 255 the hole is all that remains.
        if (j->shape_level) {
            p.merge(j->shape, ix, iy, sw, sh, 2, 0);
            if (j->shape_level != 255)
                p.paint(j->shape, ix, iy, sw, sh, j->shape_colour, 2, 255 - j->shape_level, true,
                        j->shape_source);
        } else if (j->border_level) {
            // The shape is opaque but the border is not: cutting the hole first keeps the border's
            // partial alpha from mixing into the shape's, which is then built at full opacity.
            p.merge(j->shape, ix, iy, sw, sh, 2, 0);
            p.paint(j->shape, ix, iy, sw, sh, j->shape_colour, 2, 255, true, j->shape_source);
        } else {
            // With both opaque, the border has already set the alpha under the shape, so only the
            // colours are blended by coverage.
            p.paint(j->shape, ix, iy, sw, sh, j->shape_colour, 1, 255, false, j->shape_source);
        }
    }
    p.run();
    // The rectangle encloses the areas of all steps as the job places them, not cut to the target.
    // Callers that do not need it pass null.
    if (out_rect)
        for (int i = 0; i < 4; i++)
            out_rect[i] = p.rect[i];
}

void fill_box_planes(int x, qmBitmap *bitmap, int y, int width, int height, qmBitmap *mask, qmBitmap *plane,
                     uint32_t colour, int level, int filled) {
    // Left, top, right and bottom edge of an unfilled box. The corners are covered twice, which
    // does no harm because each fill writes a constant. 64-bit values keep x + width from
    // overflowing.
    const int64_t rects[4][4] = {{x, y, 1, height},
                                 {x, y, width, 1},
                                 {int64_t(x) + width - 1, y, 1, height},
                                 {x, int64_t(y) + height - 1, width, 1}};
    // the rectangles are cut to the targets, which the pixel engine's fills do not do
    const qmBitmap *first = bitmap ? bitmap : mask ? mask : plane;
    // One plane's size is used to cut the rectangles for all three, so the planes passed together
    // must be equally large.
    if (!first) return;
    const int64_t tw = first->width, th = first->height;
    const int n = filled ? 1 : 4;
    for (int i = 0; i < n; i++) {
        const int64_t *r = filled ? nullptr : rects[i];
        const int64_t x0 = std::max<int64_t>(r ? r[0] : x, 0), y0 = std::max<int64_t>(r ? r[1] : y, 0);
        // With x = -5 and width 20 on a wide enough target, columns 0 to 14 remain.
        const int64_t x1 = std::min<int64_t>((r ? r[0] : x) + (r ? r[2] : width), tw),
                      y1 = std::min<int64_t>((r ? r[1] : y) + (r ? r[3] : height), th);
        if (x0 >= x1 || y0 >= y1) continue;
        const int rx = int(x0), ry = int(y0), rw = int(x1 - x0), rh = int(y1 - y0);
        if (bitmap) fill_bitmap_rect(bitmap, rx, ry, rw, rh, colour);
        if (mask) fill_mask_rect(mask, rx, ry, rw, rh, 0);
        // Flipping the bits of a byte equals 255 minus it, which turns the level into coverage:
        // level 55 writes 200.
        if (plane) fill_plane_rect(plane, rx, ry, rw, rh, level ^ 255);
    }
}

int draw_box_frame(qmBitmap *mask, qmBitmap *bitmap, qmBitmap *plane, int x, int y, int width, int height,
                   const int edges[4], uint32_t colour, int level, int pen, int mask_mode) {
    if (width <= 0 || height <= 0) return 0;
    // A non-zero entry in edges means that this side is left out.
    const bool left = !edges[FRAME_LEFT], right = !edges[FRAME_RIGHT], top = !edges[FRAME_TOP],
               bottom = !edges[FRAME_BOTTOM];
    // the drawn edges as rectangles, every pixel in exactly one of them
    int rects[4][4];
    int n = 0;
    // Opposite edges coincide on a box one pixel thick: the left entry alone decides for a column,
    // the top entry for a row, and a single pixel needs both.
    if (width == 1 && height == 1) {
        if (left && top) rects[n][0] = x, rects[n][1] = y, rects[n][2] = 1, rects[n][3] = 1, n++;
    } else if (width == 1) {
        if (left) rects[n][0] = x, rects[n][1] = y, rects[n][2] = 1, rects[n][3] = height, n++;
    } else if (height == 1) {
        if (top) rects[n][0] = x, rects[n][1] = y, rects[n][2] = width, rects[n][3] = 1, n++;
    } else {
        // Each edge gives up one corner to its neighbour: top to right, right to bottom, bottom to
        // left, left to top. A full 10 x 5 frame has 9 + 4 + 4 + 9 = 26 pixels. An overlap would
        // blend the corners twice and make them stand out.
        if (top)
            rects[n][0] = x, rects[n][1] = y, rects[n][2] = width - (right ? 1 : 0), rects[n][3] = 1, n++;
        if (right)
            rects[n][0] = x + width - 1, rects[n][1] = y, rects[n][2] = 1,
            rects[n][3] = height - (bottom ? 1 : 0), n++;
        if (left)
            rects[n][0] = x, rects[n][1] = y + (top ? 1 : 0), rects[n][2] = 1,
            rects[n][3] = height - (top ? 1 : 0), n++;
        if (bottom)
            rects[n][0] = x + (left ? 1 : 0), rects[n][1] = y + height - 1,
            rects[n][2] = width - (left ? 1 : 0), rects[n][3] = 1, n++;
    }
    displayarrayinfo *d = current_display;
    // With no bitmap the frame goes to the display, which can show a level only through an adapter
    // with real alpha. Otherwise nothing is drawn, the mask and pen plane included, and a result
    // of 1 tells the caller so if the output is a display.
    if (!bitmap && level) {
        const qmPluginInfo *ad = gfx_display_adapter();
        if (!(ad && (ad->dispadapterflags & DISPADAPTER_REALALPHA)))
            return d && d->out_kind == OUTPUT_DISPLAY;
    }
    for (int i = 0; i < n; i++) {
        const int *r = rects[i];
        if (r[2] <= 0 || r[3] <= 0) continue;
        if (bitmap) {
            if (level)
                blend_color_rect(bitmap, r[0], r[1], r[2], r[3], colour & 0xFFFFFF, level ^ 255);
            else
                fill_bitmap_rect(bitmap, r[0], r[1], r[2], r[3], colour & 0xFFFFFF);
        } else if (d && d->out_kind == OUTPUT_DISPLAY) {
            // an adapter with real alpha takes the level in the top byte
            display_rect_fill(d, r[0], r[1], r[2], r[3], (colour & 0xFFFFFF) | uint32_t(level) << 24, 0);
        }
        if (mask) fill_mask_rect(mask, r[0], r[1], r[2], r[3], mask_mode);
        if (plane) fill_plane_rect(plane, r[0], r[1], r[2], r[3], pen);
    }
    return 0;
}

int fill_rect_texture(qmVmState *L, qmBitmap *pixels, qmBitmap *pens, int x, int y, int width, int height,
                      const qmDrawState *state, const qmDrawOptions *options) {
    qmBrush *brush = nullptr;
    if (int err = find_brush(L, &state->texturebrush, &brush, 0)) return err;
    qmBitmap *bitmap = brush->bitmap, *chunky = brush->chunky;
    int tw = brush->width, th = brush->height;
    qmBitmap *scaled = nullptr, *scaled_pens = nullptr;
    const double *m = options ? options->matrix : nullptr;
    // Only a pure scale resizes the tile; under rotation or shear it keeps its size. The sign is
    // ignored, so mirroring by -1 needs no scaled copy, while a factor of 2 turns a 32 pixel tile
    // into 64.
    if (m && m[1] == 0 && m[2] == 0 && !(std::fabs(m[0]) == 1 && std::fabs(m[3]) == 1)) {
        const double sw = std::trunc(std::fabs(m[0]) * tw), sh = std::trunc(std::fabs(m[3]) * th);
        // A tile shrunk below one pixel draws nothing and is no error; the negated test also
        // catches NaN.
        if (!(sw >= 1) || !(sh >= 1)) return 0;
        // The factors can be huge, so the sizes are capped at 1e9 before the conversion to an
        // integer, which would otherwise be undefined.
        if (!image_size_ok(int64_t(std::min(sw, 1e9)), int64_t(std::min(sh, 1e9)))) return ERR_BITMAP;
        displayarrayinfo *d = current_display;
        if (int err =
                scale_image_set(bitmap, nullptr, nullptr, chunky, 0, 0, nullptr, nullptr, tw, th, int(sw),
                                int(sh), d ? d->smooth_scale : 0, d, &scaled, nullptr, nullptr, &scaled_pens))
            return err;
        // From here on the locals may refer to the scaled copies. The brush's own planes are never
        // freed here, which is why the copies are kept in separate pointers for the release at the
        // end.
        bitmap = scaled, chunky = scaled_pens, tw = int(sw), th = int(sh);
    }
    qmTileJob job = {};
    job.target = pixels;
    job.target_plane = pens;
    job.x = x, job.y = y, job.width = width, job.height = height;
    job.texture = bitmap;
    job.texture_pens = chunky;
    job.palette = brush->palette;
    job.start_x = state->texturex, job.start_y = state->texturey;
    job.tile_width = tw, job.tile_height = th;
    tile_texture(&job);
    free_image_parts(&scaled, nullptr, nullptr, &scaled_pens, nullptr);
    return 0;
}
