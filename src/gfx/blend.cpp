// Tinting rectangles and blending image sets onto RGB or palette targets through the mix and alpha
// kernels; palette targets go to the remapper.
#include "gfx/blend.h"

#include <algorithm>

#include "engine/errcodes.h"
#include "gfx/bitmap_locks.h"
#include "gfx/blit.h"
#include "gfx/mix_kernels.h"

using gfxb::PlaneLock;
using gfxb::RgbLock;

// Blends a source, held as RGB pixels, pens or an alpha channel alone, into a target. With an RGB
// target, a source that has an alpha channel goes through the blit functions, which take their own
// locks, after the opacity has been worked into a temporary copy of that channel; other sources
// are locked here and handed to a mix kernel as one job. With a pen target, the locked pixels and
// all settings are packed into one request for this service. While it is null, pen targets stay
// unchanged and the answer is 0.
int (*gfx_blend_remap_service)(const qmBlendRemap *request) = nullptr;

// The lock comes before the size test, so a bitmap that cannot be locked gives ERR_LOCKBMAP even
// for an empty rectangle, while an empty one on a lockable bitmap gives 0.
int blend_color_rect(qmBitmap *bitmap, int x, int y, int width, int height, uint32_t colour, int level) {
    RgbLock l(bitmap, 0);
    if (!l.ok) return ERR_LOCKBMAP;
    if (width > 0 && height > 0)
        fill_pixels_rect(l.l.base, x, y, width, height, colour, level, l.l.pixels_per_row, l.l.pixfmt);
    return 0;
}

namespace {

// The locks are held by this function's scope, so the pointers in the request are good only until
// the service returns. Mask and alpha travel as handles.
int blend_into_pens(qmBitmap *target_pens, const uint32_t *target_palette, int target_depth, qmBitmap *src,
                    qmBitmap *mask, qmBitmap *alpha, qmBitmap *src_pens, const uint32_t *src_palette,
                    int pen_or_colour, int tx, int ty, int sx, int sy, int w, int h, int level,
                    int own_palette, int remap) {
    PlaneLock d(target_pens, 1);
    if (!d.ok()) return ERR_LOCKBMAP;
    qmBlendRemap r = {};
    RgbLock s(src, LOCK_READONLY);
    // The source is picked in the order RGB, pens, alpha; with none of them the holder stays
    // unlocked and the call ends in ERR_LOCKBMAP.
    PlaneLock p(src ? nullptr : (src_pens ? src_pens : alpha), 0);
    if (src) {
        if (!s.ok) return ERR_LOCKBMAP;
        r.src = s.l.base, r.src_format = s.l.pixfmt, r.src_bytes_per_pixel = s.l.bytes_per_pixel;
        r.src_ppr = s.l.pixels_per_row;
    } else {
        if (!p.ok()) return ERR_LOCKBMAP;
        r.src = p.base, r.src_format = PIXFMT_LUT8, r.src_bytes_per_pixel = 1, r.src_ppr = p.bpr;
    }
    const bool alpha_only = !src && !src_pens && alpha;
    // Pens without a palette of their own are read through the target's palette.
    r.src_palette = src_pens ? (own_palette ? src_palette : target_palette) : src_palette;
    r.transparent_pen = src_pens ? pen_or_colour : -1;
    r.sx = sx, r.sy = sy, r.dst = d.base, r.dst_bpr = d.bpr, r.dx = tx, r.dy = ty, r.width = w, r.height = h;
    r.dst_palette = target_palette;
    // A depth outside 1 to 8 counts as 8: depth 4 gives 16 pens, depth 0 gives 256.
    r.pens = 1 << (target_depth > 0 && target_depth <= 8 ? target_depth : 8);
    r.mask = mask, r.alpha = alpha;
    // Colour 0x102030 at level 128 is packed as 0x80102030; the other sources pass the bare level.
    r.level_or_colour =
        alpha_only ? (uint32_t(pen_or_colour) & 0xFFFFFF) | uint32_t(level & 255) << 24 : uint32_t(level);
    r.flags = (alpha_only ? 0x7C : 0x3C) + (remap ? 2 : 0);
    return gfx_blend_remap_service ? gfx_blend_remap_service(&r) : 0;
}

} // namespace

int blend_image_onto(qmBitmap *target, qmBitmap *target_pens, const uint32_t *target_palette,
                     int target_depth, qmBitmap *src, qmBitmap *src_mask, qmBitmap *src_alpha,
                     qmBitmap *src_pens, const uint32_t *src_palette, int pen_or_colour, int tx, int ty,
                     int sx, int sy, int w, int h, int level, int own_palette, int remap) {
    if (w <= 0 || h <= 0) return 0;
    if (level < 0) level = 0;
    if (level > 255) level = 255;
    if (!target)
        return blend_into_pens(target_pens, target_palette, target_depth, src, src_mask, src_alpha, src_pens,
                               src_palette, pen_or_colour, tx, ty, sx, sy, w, h, level, own_palette, remap);

    if (src_alpha) {
        // Palette pixels with an alpha channel are their palette colours through it (not the colour
        // argument, which is their transparent pen here); that pen becomes alpha 0.
        const bool pens = !src && src_pens;
        // Pen pixels are keyed by clearing their alpha, since the colours drawn later carry no
        // transparent pen.
        const bool keyed = pens && pen_or_colour >= 0;
        // a copy scaled by level / 255; at 255 the scaling would give the same bytes back
        qmBitmap *scaled = src_alpha;
        // The caller's channel must stay as it is, so both scaling and keying work on a copy.
        if (level != 255 || keyed) {
            scaled = alloc_alpha(src_alpha->width, src_alpha->height, 0, nullptr, 0);
            if (!scaled) return ERR_ALLOCALPHA;
            scale_alpha_plane(src_alpha, scaled, src_alpha->height, level);
        }
        // This block ends before the blits, so the copy is unlocked again when they lock it
        // themselves.
        if (keyed) {
            PlaneLock a(scaled, 1), p(src_pens, 0);
            if (!a.ok() || !p.ok()) {
                free_alpha(scaled);
                return ERR_LOCKBMAP;
            }
            // Only the part of the rectangle inside both planes is visited; the alpha outside it
            // is not keyed.
            const int rows = std::min({sy + h, scaled->height, src_pens->height});
            const int cols = std::min({sx + w, scaled->width, src_pens->width});
            for (int y = std::max(sy, 0); y < rows; y++)
                for (int x = std::max(sx, 0); x < cols; x++)
                    if (p.base[int64_t(y) * p.bpr + x] == pen_or_colour) a.base[int64_t(y) * a.bpr + x] = 0;
        }
        if (src) {
            blit_bitmap_alpha(src, sx, sy, target, tx, ty, w, h, scaled);
        } else if (pens) {
            // the rectangle's colours at the same place in a bitmap of their own, so that the alpha
            // channel lines up with them
            const uint32_t *palette = src_palette ? src_palette : target_palette;
            // With sx 10 and w 20 the bitmap is 30 wide, and its first 10 columns are never drawn
            // or read.
            qmBitmap *colours = palette ? alloc_bitmap(sx + w, sy + h, 0, nullptr) : nullptr;
            if (colours) {
                blit_chunky_to_bitmap(src_pens, sx, sy, colours, sx, sy, w, h, palette, -1, nullptr);
                blit_bitmap_alpha(colours, sx, sy, target, tx, ty, w, h, scaled);
                free_bitmap(colours);
            }
        } else {
            // An alpha channel alone serves as the coverage through which the one colour is drawn.
            blit_pixels_to_bitmap(scaled, sx, sy, target, tx, ty, w, h, uint32_t(pen_or_colour), 1, nullptr,
                                  255, nullptr, 0, nullptr, nullptr, 0);
        }
        // The copy is freed only when one was made; otherwise scaled is the caller's own channel.
        if (scaled != src_alpha) free_alpha(scaled);
        return 0;
    }

    RgbLock d(target, 0);
    if (!d.ok) return ERR_LOCKBMAP;
    PlaneLock m(src_mask, 0);
    if (src_mask && !m.ok()) return ERR_LOCKBMAP;
    RgbLock s(src, LOCK_READONLY);
    PlaneLock p(src ? nullptr : src_pens, 0);
    // A source with neither RGB pixels nor pens also ends here.
    if (src ? !s.ok : !p.ok()) return ERR_LOCKBMAP;

    qmMixJob j = {};
    if (src) {
        // RGB pixels are not converted between sizes: a 2-byte source on a 4-byte target draws
        // nothing and still answers 0.
        if (s.l.bytes_per_pixel != d.l.bytes_per_pixel) return 0;
        j.src = s.l.base, j.src_ppr = s.l.pixels_per_row, j.src_bytes_per_pixel = s.l.bytes_per_pixel;
    } else {
        j.src = p.base, j.src_ppr = p.bpr, j.src_bytes_per_pixel = 1;
        j.palette = src_palette ? src_palette : target_palette;
        if (!j.palette) return 0;
        j.transparent_pen = pen_or_colour;
    }
    j.dst = d.l.base, j.dst_ppr = d.l.pixels_per_row;
    j.src_x = sx, j.src_y = sy, j.dst_x = tx, j.dst_y = ty, j.width = w, j.height = h;
    j.level = level, j.format = d.l.pixfmt;
    // The pointer is moved down to the first source row only; the column stays in src_x, because a
    // mask pixel is a bit and a byte pointer cannot address it.
    j.mask = src_mask ? m.base + int64_t(sy) * m.bpr : nullptr, j.mask_bpr = m.bpr;
    if (d.l.bytes_per_pixel == 4)
        mix_brush_pixels32(&j);
    else if (d.l.bytes_per_pixel == 2)
        mix_brush_pixels16(&j);
    return 0;
}
