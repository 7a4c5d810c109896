// Masks, alpha channels and the geometric brush commands: transparency from a colour, deleting and
// inverting planes, cropping, trimming to the visible pixels, and flood fills.
#include <cstring>

#include "display/positions.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/flood_fill.h"
#include "gfx/image_set.h"
#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "libs/brush/brush_commands.h"
#include "libs/brush/brush_internal.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "runtime/object_index.h"

namespace {

// Opens the mask and alpha commands. They pass allow_palette as 0, so the lookup goes through
// find_brush with FB_NOPALETTE and never reaches brush_find_for_edit.
int find_plane_brush(qmVmState *L, int count_max, qmBrush **b) {
    check_args(L, 1, count_max, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return brush_find_for_change(L, &id, 0, b);
}

// Rewrites the plane in place under a write lock. It works on bytes per row rather than pixels, so
// one routine serves the one-bit mask and the one-byte alpha channel. A brush without the plane
// gives ERR_WRONGUSAGE.
int invert_plane(qmBitmap *plane) {
    if (!plane) return ERR_WRONGUSAGE;
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(plane, &base, &bpr, 1);
    if (!t) return ERR_LOCKBMAP;
    invert_plane_rows(base, plane->height, bpr);
    unlock_plane(t);
    return 0;
}

// Replaces all images by the rectangle; the palette stays. 0 or the copy's error (nothing changed).
int cut_to(qmBrush *b, int x, int y, int width, int height) {
    // The rectangle must already lie inside the brush: cmd_crop_brush clips it and cmd_trim_brush
    // takes it from the visible bounds. All copies are made before the old images are replaced.
    qmBitmap *bm = nullptr, *mask = nullptr, *alpha = nullptr, *pens = nullptr;
    const int err = copy_image_set(b->bitmap, b->mask, b->alpha, b->chunky, nullptr, x, y, width, height, 0,
                                   0, nullptr, nullptr, &bm, &mask, &alpha, &pens, nullptr);
    if (err) return err;
    brush_replace_images(b, bm, mask, alpha, pens, width, height);
    return 0;
}

// The leftmost pixel sits in the highest bit: x = 10 reads byte 1 with 0x80 >> 2 = 0x20.
bool mask_bit(const uint8_t *row, int x) {
    return row[x >> 3] & (0x80 >> (x & 7));
}

} // namespace

int brush_find_for_edit(qmVmState *L, const qmidinfo *id, int allow, qmBrush **out) {
    *out = nullptr;
    int err = 0;
    // Returning true ends the walk, whether the record was accepted or refused; false passes over
    // a record waiting to be freed. Layer copies are detached last, when no other test can refuse
    // the brush.
    qmBrush *found = object_list_each<qmBrush>(&brush_list, OBJ_BRUSH, id, [&](qmBrush *b) {
        if (!(allow & EDIT_ANY_KIND) && b->kind == BRUSHKIND_VECTOR)
            err = ERR_BRUSHTYPE;
        else if (!(allow & EDIT_HARDWARE) && b->hardware)
            err = ERR_HWBRUSH;
        else if (b->pending_free)
            return false;
        else if (b->locked)
            err = ERR_LOCKEDOBJ;
        else
            err = brush_detach_layer_copies(L, b);
        return true;
    });
    // Must be tested before found, because a refused record also stops the walk and comes back as
    // found.
    if (err) return err;
    if (found) {
        *out = found;
        return 0;
    }
    if (id->handle) return ERR_FINDARRAY;
    // A numeric id is stored for the error report; a handle has its own error code and stores
    // nothing.
    set_error_number(id->id);
    return ERR_FINDBRUSH;
}

// The output check comes first on both routes, since neither lookup below is told about the output
// target.
int brush_find_for_change(qmVmState *L, const qmidinfo *id, int allow_palette, qmBrush **out) {
    *out = nullptr;
    if (output_is_selected_brush(id)) return ERR_MODIFYABR;
    if (!allow_palette) return find_brush(L, id, out, FB_MODIFY | FB_NOVECTOR | FB_NOPALETTE);
    return brush_find_for_edit(L, id, 0, out);
}

// The mask decides visibility if there is one, then the alpha channel, then the pens. The four
// results are written only on success; a brush with no visible pixel gives ERR_TRANSBRUSH and
// leaves them alone.
int brush_visible_bounds(qmBrush *b, int *bx, int *by, int *bw, int *bh) {
    qmBitmap *plane = b->mask ? b->mask : b->alpha ? b->alpha : b->chunky;
    const bool pens = !b->mask && !b->alpha && b->chunky;
    // Nothing can be transparent here, so the whole brush counts as visible and no lock is needed.
    if (!plane || (pens && b->transparent_colour == BRUSH_NOCOLOR)) {
        *bx = 0, *by = 0, *bw = b->width, *bh = b->height;
        return 0;
    }
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(plane, &base, &bpr, 0);
    if (!t) return ERR_LOCKBMAP;
    // The box starts inside out so that the first visible pixel sets every edge. Visible pixels at
    // (3,2) and (5,2) end as x0 = 3, x1 = 5, y0 = y1 = 2, giving a box of 3 x 1; x1 still at -1
    // means none was seen.
    int x0 = b->width, y0 = b->height, x1 = -1, y1 = -1;
    for (int y = 0; y < b->height; ++y) {
        const uint8_t *row = base + int64_t(y) * bpr;
        for (int x = 0; x < b->width; ++x) {
            // Any alpha value above zero counts as visible, even 1. Pens are compared with the low
            // byte of the transparent colour only.
            const bool visible = b->mask ? mask_bit(row, x)
                                 : pens  ? row[x] != (b->transparent_colour & 0xFF)
                                         : row[x];
            if (!visible) continue;
            if (x < x0) x0 = x;
            if (x > x1) x1 = x;
            if (y < y0) y0 = y;
            // Rows are visited downwards, so the latest visible row is the lowest and needs no
            // comparison.
            y1 = y;
        }
    }
    unlock_plane(t);
    if (x1 < 0) return ERR_TRANSBRUSH;
    *bx = x0, *by = y0, *bw = x1 - x0 + 1, *bh = y1 - y0 + 1;
    return 0;
}

// Takes one of three routes: an 8-bit plane is filled directly, an alpha channel can be filled
// over a region found in the colours, and otherwise the bitmap's own pixels are filled. A border
// of -1 selects seed mode; the coordinates must already be resolved and lie inside the brush.
int brush_flood_fill(qmBrush *b, int x, int y, int64_t border, int64_t fill, int alpha_channel,
                     int colour_source) {
    if (x < 0 || y < 0) return ERR_NEGCOORDS;
    if (x >= b->width || y >= b->height) return ERR_COORDSRANGE;
    qmFloodFill f = {};
    f.width = b->width, f.height = b->height;
    f.seed_mode = border == -1;
    qmBitmap *plane = alpha_channel ? b->alpha : (b->chunky ? b->chunky : nullptr);
    if (alpha_channel && !b->alpha) return ERR_WRONGUSAGE;
    if (plane || colour_source) {
        const int depth = alpha_channel ? 8 : b->depth;
        // At depth 4 the limit is 16, so pens 0 to 15 pass; the alpha channel takes 0 to 255. A
        // border of -1 passes too, as it stands for seed mode.
        const int64_t limit = int64_t(1) << depth;
        if (fill < 0 || fill >= limit || border < -1 || border >= limit) return ERR_PENRANGE;
    }
    // If the colours are asked for as the source but there is no bitmap, the alpha plane itself
    // still determines the region.
    if (plane && !(alpha_channel && colour_source && b->bitmap)) {
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(plane, &base, &bpr, 1);
        if (!t) return ERR_LOCKBMAP;
        f.pixels = base, f.pixels_per_row = bpr, f.kind = 1;
        // A border of -1 turns into 0xFFFFFFFF here, which no 8-bit pixel can equal; seed_mode
        // carries the real meaning.
        f.border = uint32_t(border), f.fill = uint32_t(fill);
        const int err = flood_fill_span8(&f, x, y);
        unlock_plane(t);
        return err;
    }
    qmBitmapLock lock = {};
    if (!b->bitmap || !lock_bitmap(b->bitmap, 0, &lock)) return ERR_LOCKBMAP;
    // Selects the three colour bytes of a 32-bit pixel and leaves out alpha, which is the top byte
    // in ARGB and ABGR and the lowest byte otherwise. It is used only for four-byte pixels;
    // three-byte ones get 0xFFFFFF.
    const uint32_t mask =
        (lock.pixfmt == PIXFMT_ARGB32 || lock.pixfmt == PIXFMT_ABGR32) ? 0x00FFFFFFu : 0xFFFFFF00u;
    f.kind = lock.bytes_per_pixel;
    f.pixels_per_row = lock.pixels_per_row;
    f.pixels = lock.base;
    int err = 0;
    if (alpha_channel) {
        // the region comes from the colours, the value goes into the alpha channel: fill a scratch copy
        const int64_t bytes = int64_t(lock.pixels_per_row) * lock.bytes_per_pixel * b->height;
        // The size is computed in 64 bits because qmos_alloc takes an int; a larger copy ends as
        // ERR_MEM instead of a wrapped size.
        void *scratch = bytes <= 0x7FFFFFFF ? qmos_alloc(int(bytes), 0) : nullptr;
        if (scratch) std::memcpy(scratch, lock.base, size_t(bytes));
        // From here on only the scratch copy is read. The lock's format and row fields are still
        // used below, but its base pointer must not be.
        unlock_bitmap(&lock);
        if (!scratch) return ERR_MEM;
        uint8_t *abase = nullptr;
        int abpr = 0;
        void *t = lock_plane(b->alpha, &abase, &abpr, 1);
        if (!t) {
            qmos_free(scratch);
            return ERR_LOCKBMAP;
        }
        f.pixels = scratch;
        f.mark_plane = abase, f.mark_bytes_per_row = abpr, f.mark_byte = uint8_t(fill);
        // Only the pixel's own bytes are copied, so for two- and three-byte pixels the rest of v
        // stays zero.
        const uint32_t seed = [&] {
            const uint8_t *p = static_cast<uint8_t *>(scratch) +
                               (int64_t(y) * lock.pixels_per_row + x) * lock.bytes_per_pixel;
            uint32_t v = 0;
            std::memcpy(&v, p, size_t(lock.bytes_per_pixel));
            return v;
        }();
        if (f.seed_mode) {
            // Inverting changes every bit: a seed of 0x00123456 gives 0xFFEDCBA9. The value lands
            // in the scratch copy only; the alpha channel receives mark_byte.
            f.fill = ~seed; // any value other than the seed's marks a pixel as done
        } else {
            f.border = rgb_to_pixel(uint32_t(border), lock.pixfmt, 0);
            // Flipping a low bit in the colour bytes keeps the marker different from the border:
            // 0x00FF0000 gives 0x00FE0101.
            f.fill = f.border ^ 0x00010101u;
        }
        err = f.kind == 2 ? flood_fill_span16(&f, x, y)
                          : flood_fill_span(&f, x, y, f.kind == 4 ? mask : 0xFFFFFFu);
        unlock_plane(t);
        qmos_free(scratch);
        return err;
    }
    f.fill = rgb_to_pixel(uint32_t(fill), lock.pixfmt, 0);
    // In seed mode the border is just a placeholder, as -1 is no colour to convert.
    f.border = border == -1 ? 0 : rgb_to_pixel(uint32_t(border), lock.pixfmt, 0);
    if (f.seed_mode && f.kind == 4) {
        // the seed fill compares whole pixels: keep the seed's alpha byte, so that a region already of
        // the fill colour counts as filled
        uint32_t seed = 0;
        std::memcpy(&seed, static_cast<uint8_t *>(lock.base) + (int64_t(y) * lock.pixels_per_row + x) * 4, 4);
        // In ARGB, a fill of 0x0000FF00 on a seed of 0x80112233 becomes 0x8000FF00.
        f.fill = (f.fill & mask) | (seed & ~mask);
    }
    err =
        f.kind == 2 ? flood_fill_span16(&f, x, y) : flood_fill_span(&f, x, y, f.kind == 4 ? mask : 0xFFFFFFu);
    unlock_bitmap(&lock);
    return err;
}

int cmd_set_brush_transparency(qmVmState *L) {
    qmBrush *b = nullptr;
    // Two arguments are demanded here because the check inside find_plane_brush would also accept
    // one.
    check_args(L, 2, 2, 0, 0);
    if (int err = find_plane_brush(L, 2, &b)) return err;
    const uint32_t colour = uint32_t(arg_check_integer(L, 2));
    qmBitmap *mask = nullptr;
    if (colour != BRUSH_NOCOLOR) {
        // The new mask is built before the old planes are freed, so running out of memory leaves
        // the brush as it was. BRUSH_NOCOLOR skips this step, and the command then just removes
        // both planes.
        mask = mask_from_color(b->bitmap, b->width, b->height, colour & 0xFFFFFF);
        if (!mask) return ERR_MEM;
    }
    if (b->mask) free_mask(b->mask);
    if (b->alpha) free_alpha(b->alpha);
    b->mask = mask, b->alpha = nullptr;
    b->transparent_colour = colour;
    return 0;
}

int cmd_delete_alpha_channel(qmVmState *L) {
    qmBrush *b = nullptr;
    if (int err = find_plane_brush(L, 1, &b)) return err;
    // A brush without an alpha channel is accepted and left unchanged, unlike in
    // cmd_invert_alpha_channel, which reports an error.
    if (b->alpha) free_alpha(b->alpha);
    b->alpha = nullptr;
    return 0;
}

int cmd_delete_mask(qmVmState *L) {
    qmBrush *b = nullptr;
    if (int err = find_plane_brush(L, 1, &b)) return err;
    if (b->mask) free_mask(b->mask);
    b->mask = nullptr;
    // The colour is reset along with the mask because cmd_set_brush_transparency stores the two as
    // a pair.
    b->transparent_colour = BRUSH_NOCOLOR;
    return 0;
}

int cmd_invert_mask(qmVmState *L) {
    qmBrush *b = nullptr;
    if (int err = find_plane_brush(L, 1, &b)) return err;
    return invert_plane(b->mask);
}

int cmd_invert_alpha_channel(qmVmState *L) {
    qmBrush *b = nullptr;
    if (int err = find_plane_brush(L, 1, &b)) return err;
    return invert_plane(b->alpha);
}

int cmd_crop_brush(qmVmState *L) {
    check_args(L, 5, 5, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int xa = arg_check_integer(L, 2), ya = arg_check_integer(L, 3);
    int width = arg_check_integer(L, 4), height = arg_check_integer(L, 5);
    if (width <= 0 || height <= 0) return ERR_BADDIMENSIONS;
    // Calls brush_find_for_edit directly, which accepts palette brushes, so the output check has
    // to be made here.
    if (output_is_selected_brush(&id)) return ERR_MODIFYABR;
    qmBrush *b = nullptr;
    if (int err = brush_find_for_edit(L, &id, 0, &b)) return err;
    // Positions are resolved with the requested size, before clipping shrinks it.
    const int x = resolve_x(xa, width, b->width, 0), y = resolve_y(ya, height, b->height, 0);
    if (x < 0 || y < 0) return ERR_NEGCOORDS;
    if (x >= b->width || y >= b->height) return ERR_COORDSRANGE;
    // Clips to the right edge: x = 80 and width 50 on a brush 100 wide leave 20. The range check
    // above guarantees at least one pixel.
    if (width > b->width - x) width = b->width - x;
    if (height > b->height - y) height = b->height - y;
    return cut_to(b, x, y, width, height);
}

// Gives the script the offset of the kept rectangle within the old brush, 0 and 0 if nothing was
// cut off at the left and top.
int cmd_trim_brush(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    if (output_is_selected_brush(&id)) return ERR_MODIFYABR;
    qmBrush *b = nullptr;
    if (int err = brush_find_for_edit(L, &id, 0, &b)) return err;
    int x = 0, y = 0, w = b->width, h = b->height;
    if (!(b->chunky && !b->mask && !b->alpha && b->transparent_colour == BRUSH_NOCOLOR)) {
        if (int err = brush_visible_bounds(b, &x, &y, &w, &h)) return err;
        // If both sizes match, the box is the whole brush and the copy is saved.
        if (w != b->width || h != b->height)
            if (int err = cut_to(b, x, y, w, h)) return err;
    }
    vm_push_number(L, x);
    vm_push_number(L, y);
    return 2;
}

int cmd_flood_fill(qmVmState *L) {
    check_args(L, 3, 6, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int xa = arg_check_integer(L, 2), ya = arg_check_integer(L, 3);
    const int64_t border = number_to_int64(arg_check_number(L, 4));
    const int64_t fill = number_to_int64(arg_check_number(L, 5));
    int alpha = 0, source = 0;
    if (vm_get_top(L) >= 6 && vm_type(L, 6) == QM_TTABLE) {
        opt_get_int(L, 6, "alphachannel", &alpha, nullptr);
        opt_get_int(L, 6, "colorsource", &source, nullptr);
    }
    if (output_is_selected_brush(&id)) return ERR_MODIFYABR;
    qmBrush *b = nullptr;
    if (int err = brush_find_for_edit(L, &id, 0, &b)) return err;
    // The fill starts from a single point, so the size passed for resolving is 1 x 1.
    const int x = resolve_x(xa, 1, b->width, 0), y = resolve_y(ya, 1, b->height, 0);
    // colours of drawing commands carry a transparency in the top byte: the pixel compare ignores it
    const int64_t border_value = border == -1 ? -1 : (b->chunky || alpha) ? border : (border & 0xFFFFFF);
    // A colour of 0x80FF0000 becomes 0x00FF0000. The border is tested for -1 before masking, since
    // -1 & 0xFFFFFF would be 0xFFFFFF, a real colour, and seed mode would be lost. Pens and alpha
    // values stay whole so that the range check sees them.
    const int64_t fill_value = (b->chunky || alpha) ? fill : (fill & 0xFFFFFF);
    return brush_flood_fill(b, x, y, border_value, fill_value, alpha != 0, alpha && source);
}
