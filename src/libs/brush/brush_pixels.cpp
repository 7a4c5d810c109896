// Brush pixels, pens and palettes: single pixels read and written, pixels exchanged with script tables
// (as colours or as pens), palette brushes made from RGB brushes and back, the pen and palette commands
// through the palette sources, the opacity of an alpha channel and the emptiness test. Tables are read
// up to width x height elements and never further.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/positions.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/palette_pen.h"
#include "imageops/imageops.h"
#include "libs/brush/brush_commands.h"
#include "libs/brush/brush_internal.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "objects/palette.h"
#include "os/qmos.h"
#include "runtime/command.h"

namespace {

// Checks the argument count before looking at the type, and stores the argument's index on failure
// so that the caller's ERR_TABEXPECTED can refer to it.
bool table_arg(qmVmState *L, int index) {
    if (vm_get_top(L) >= index && vm_type(L, index) == QM_TTABLE) return true;
    set_error_number(index);
    return false;
}

// Mask rows hold eight pixels to a byte with the leftmost pixel in the highest bit. Pixel 10 is in
// byte 1 under 0x80 >> 2 = 0x20.
bool mask_bit_at(const uint8_t *row, int x) {
    return row[x >> 3] & (0x80 >> (x & 7));
}

// Changes one bit and keeps the other seven pixels of the byte. The row must come from a plane
// locked for writing.
void set_mask_bit_at(uint8_t *row, int x, bool on) {
    if (on)
        row[x >> 3] |= uint8_t(0x80 >> (x & 7));
    else
        row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
}

// Element i of the table at index as a colour or pen: 0, 1448 (missing) or 1190 (not a number).
int table_number(qmVmState *L, int table, int64_t i, double *out) {
    vm_direct_get_index(L, table, int(i));
    const int type = vm_type(L, -1);
    int err = 0;
    if (type == QM_TNIL)
        err = ERR_NOTENOUGHPIXELS;
    else if (!vm_is_number(L, -1))
        err = ERR_NUMCALLBACK;
    else
        *out = vm_to_number(L, -1);
    // Drops the element that was pushed above, on errors too, so a loop over a large table does
    // not grow the stack.
    vm_set_top(L, -2);
    return err;
}

// Resolves arguments 2 and 3 of the command to a pixel and tells whether it lies inside the brush.
// A false result is no error: reading then returns its default values and writing does nothing.
int read_position(qmVmState *L, const qmBrush *b, int *x, int *y) {
    *x = resolve_x(arg_check_integer(L, 2), 1, b->width, 0);
    *y = resolve_y(arg_check_integer(L, 3), 1, b->height, 0);
    return *x >= 0 && *y >= 0 && *x < b->width && *y < b->height;
}

// Reads, and on request replaces, one byte of a pen or alpha plane. The result is the old value, 0
// to 255, which leaves -1 free to report a failed lock. A mask plane is packed eight pixels to a
// byte and cannot go through here.
int pixel_at(qmBitmap *plane, int x, int y, int write, int value) {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(plane, &base, &bpr, write);
    if (!t) return -1;
    uint8_t *p = base + int64_t(y) * bpr + x;
    const int old = *p;
    if (write) *p = uint8_t(value);
    unlock_plane(t);
    return old;
}

// Makes the brush a palette brush of the new pens and palette (QuantizeBrush, RemapBrush).
void become_palette_brush(qmBrush *b, qmBitmap *pens, uint32_t *palette, int pen, int depth) {
    // The old images are freed first, so the caller must have finished reading them and must pass
    // newly made pens and a newly made palette. Both belong to the brush afterwards.
    free_image_parts(&b->bitmap, &b->mask, &b->alpha, &b->chunky, nullptr);
    qmos_free(b->palette);
    b->chunky = pens;
    b->palette = palette;
    b->transparent_colour = pen < 0 ? BRUSH_NOCOLOR : uint32_t(pen);
    b->depth = depth;
}

// A pen or palette command on the brush through the palette sources.
int palette_op(qmVmState *L, qmPaletteRequest &r, int source_arg) {
    const qmidinfo id = arg_check_id(L, 1);
    r.L = L;
    r.type = OBJ_BRUSH;
    r.id = id;
    // The optional argument that selects the palette source is passed on by its index, with 0 when
    // the script left it out.
    r.source_arg = vm_get_top(L) >= source_arg ? source_arg : 0;
    r.dither = 1;
    const int err = resolve_palette_source(&r);
    // Ranges that come back in the request are released whether the operation succeeded or not;
    // callers see only the error code and the result fields.
    qmos_free(r.new_ranges);
    return err;
}

} // namespace

// Returns a table with one number per pixel, row by row from index 0: the colour in the low 24
// bits and the opacity in the top byte. Pixel (2, 1) of a brush 10 wide is at index 12.
int cmd_brush_to_rgb_array(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int invert = arg_opt_integer(L, 2, 0) != 0;
    vm_new_table(L);
    const int table = vm_get_top(L);
    qmBrush *b = nullptr;
    if (int err = find_brush(L, &id, &b, 0)) return err;
    const int w = b->width, h = b->height;
    // The value is put together unsigned and pushed as a double, which holds any 32-bit value
    // exactly: opaque red, 0xFFFF0000, arrives as 4294901760 and not as a negative number.
    auto store = [&](int64_t i, uint32_t rgb, uint32_t alpha) {
        if (invert) alpha = 255 - alpha;
        vm_push_number(L, double((rgb & 0xFFFFFF) | alpha << 24));
        vm_direct_set_index(L, table, int(i));
    };
    if (b->chunky) {
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(b->chunky, &base, &bpr, 0);
        if (!t) return ERR_LOCKBMAP;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int pen = base[int64_t(y) * bpr + x];
                const uint32_t colour = b->palette ? b->palette[pen] : 0;
                // The transparent pen gets opacity 0 and the other pens 255, before any inversion.
                // A palette brush without a palette gives colour 0.
                store(int64_t(y) * w + x, colour, uint32_t(pen) == b->transparent_colour ? 0 : 255);
            }
        unlock_plane(t);
        return 1;
    }
    uint32_t *argb = nullptr;
    int format = 0;
    if (read_bitmap_argb(b->bitmap, 0, 0, w, h, &format, &argb)) return ERR_LOCKBMAP;
    // A mask takes precedence over an alpha channel, and the choice of alpha value below tests in
    // the same order, so the bytes are read in the format of the locked plane.
    qmBitmap *plane = b->mask ? b->mask : b->alpha;
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = plane ? lock_plane(plane, &base, &bpr, 0) : nullptr;
    if (plane && !t) {
        // The ARGB copy belongs to this function from here on, so the failed lock has to free it
        // before leaving.
        qmos_free(argb);
        return ERR_LOCKBMAP;
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t *row = base ? base + int64_t(y) * bpr : nullptr;
            // The three cases end on one scale: 255 without a plane, 0 or 255 for a mask bit, and
            // the byte itself for an alpha channel.
            const uint32_t alpha = !row ? 255 : b->mask ? (mask_bit_at(row, x) ? 255 : 0) : row[x];
            store(int64_t(y) * w + x, argb[int64_t(y) * w + x], alpha);
        }
    if (t) unlock_plane(t);
    qmos_free(argb);
    return 1;
}

// Builds an RGB brush from a table in the layout that cmd_brush_to_rgb_array writes. The new brush
// exists before the table is read, so an element that is missing or not a number makes the command
// delete it again.
int cmd_rgb_array_to_brush(qmVmState *L) {
    check_args(L, 4, 6, 0, 0);
    qmidinfo id = new_id_arg(L, 1);
    if (!table_arg(L, 2)) return ERR_TABEXPECTED;
    const int w = arg_check_integer(L, 3), h = arg_check_integer(L, 4);
    const int type = arg_opt_integer(L, 5, -1);
    const int invert = arg_opt_integer(L, 6, 0) != 0;
    // Stands before free_brush_for_new, so wrong dimensions are reported while an earlier brush
    // under this id is still untouched.
    if (w <= 0 || h <= 0) return ERR_BADDIMENSIONS;
    if (int err = free_brush_for_new(L, &id)) return err;
    qmBrushCreate c = {};
    c.width = w, c.height = h, c.clear = 1, c.no_fill = 1;
    c.transparent_colour = BRUSH_NOCOLOR;
    // Any type other than these two creates neither plane, and the top byte of the table values is
    // then ignored.
    c.mask = type == OBJ_MASK, c.alpha = type == OBJ_ALPHACHANNEL;
    qmBrush *b = nullptr;
    if (int err = create_brush(&id, &c, &b)) return err;
    qmBitmapLock lock = {};
    qmBitmap *plane = b->mask ? b->mask : b->alpha;
    uint8_t *pbase = nullptr;
    int pbpr = 0;
    void *pt = nullptr;
    int err = lock_bitmap(b->bitmap, 0, &lock) ? 0 : ERR_LOCKBMAP;
    // The second lock is tried only after the first has succeeded. The loops below test err as
    // well, so they do not run with a lock missing.
    if (!err && plane && !(pt = lock_plane(plane, &pbase, &pbpr, 1))) err = ERR_LOCKBMAP;
    for (int y = 0; !err && y < h; ++y)
        for (int x = 0; !err && x < w; ++x) {
            double v = 0;
            if ((err = table_number(L, 2, int64_t(y) * w + x, &v))) break;
            // Going through a 64-bit integer keeps values above the signed 32-bit range, such as
            // 4294901760 for opaque red.
            const uint32_t colour = uint32_t(number_to_int64(v));
            const uint32_t pixel = rgb_to_pixel(colour & 0xFFFFFF, lock.pixfmt, 0);
            // The row length of the lock counts pixels, not bytes, so it is multiplied by the
            // pixel size together with x.
            uint8_t *p = static_cast<uint8_t *>(lock.base) +
                         (int64_t(y) * lock.pixels_per_row + x) * lock.bytes_per_pixel;
            if (lock.bytes_per_pixel == 4) {
                const uint32_t v32 = pixel;
                std::memcpy(p, &v32, 4);
            } else if (lock.bytes_per_pixel == 2) {
                const uint16_t v16 = uint16_t(pixel);
                std::memcpy(p, &v16, 2);
            }
            // The top byte is the opacity. With invert, plain 0xRRGGBB values with a zero top byte
            // become 255, fully opaque. A mask keeps just the difference between zero and
            // non-zero.
            uint8_t top = uint8_t(colour >> 24);
            if (invert) top = uint8_t(255 - top);
            if (b->mask)
                set_mask_bit_at(pbase + int64_t(y) * pbpr, x, top != 0);
            else if (b->alpha)
                pbase[int64_t(y) * pbpr + x] = top;
        }
    // Both locks are given back before the brush may be freed below, and each is tested because a
    // failure can leave one or both of them not taken.
    if (pt) unlock_plane(pt);
    if (lock.token) unlock_bitmap(&lock);
    if (err) {
        free_brush(L, &b->header.id, 0);
        return err;
    }
    return id.handle ? push_object_id(L, &id) : 0;
}

// Returns two numbers: the colour or pen, and the transparency. The meaning of the second depends
// on the brush: 1 for the transparent pen of a palette brush, the byte of an alpha channel, or 1
// for a set mask bit.
int cmd_read_brush_pixel(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    qmBrush *b = nullptr;
    if (int err = find_brush(L, &id, &b, 0)) return err;
    int x = 0, y = 0;
    // These values are what the script gets for a position outside the brush. The -1 also stays
    // for an RGB brush with neither mask nor alpha channel.
    double first = 4294967295.0, second = -1;
    if (read_position(L, b, &x, &y)) {
        if (b->chunky) {
            const int pen = pixel_at(b->chunky, x, y, 0, 0);
            if (pen < 0) return ERR_LOCKBMAP;
            first = pen;
            second = uint32_t(pen) == b->transparent_colour ? 1 : 0;
        } else {
            first = read_bitmap_pixel(b->bitmap, x, y, 0);
            if (b->alpha) {
                const int a = pixel_at(b->alpha, x, y, 0, 0);
                if (a < 0) return ERR_LOCKBMAP;
                second = a;
            } else if (b->mask) {
                uint8_t *base = nullptr;
                int bpr = 0;
                void *t = lock_plane(b->mask, &base, &bpr, 0);
                if (!t) return ERR_LOCKBMAP;
                second = mask_bit_at(base + int64_t(y) * bpr, x);
                unlock_plane(t);
            }
        }
    }
    vm_push_number(L, first);
    vm_push_number(L, second);
    return 2;
}

int cmd_write_brush_pixel(qmVmState *L) {
    check_args(L, 4, 5, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    // The colour is taken as a number and widened to 64 bits, so the pen check below sees negative
    // and very large values as they are and can refuse them.
    const int64_t colour = number_to_int64(arg_check_number(L, 4));
    const int transparency = arg_opt_integer(L, 5, -1);
    qmBrush *b = nullptr;
    if (int err = brush_find_for_change(L, &id, 1, &b)) return err;
    int x = 0, y = 0;
    if (!read_position(L, b, &x, &y)) return 0;
    if (b->chunky) {
        // The clamp keeps the shift within 1 to 8 whatever depth the brush holds. At depth 4 the
        // pens 0 to 15 are accepted.
        if (colour < 0 || colour >= (int64_t(1) << std::clamp(b->depth, 1, 8))) return ERR_PENRANGE;
        return pixel_at(b->chunky, x, y, 1, int(colour)) < 0 ? ERR_LOCKBMAP : 0;
    }
    write_pixel(b->bitmap, x, y, uint32_t(colour) & 0xFFFFFF, 0);
    // Without the fifth argument, or with -1, the colour changes and the mask or alpha channel
    // keeps its value at this pixel.
    if (transparency == -1) return 0;
    // Only the low eight bits reach an alpha channel, so 256 would store 0. For a mask, any value
    // other than 0 sets the bit.
    if (b->alpha) return pixel_at(b->alpha, x, y, 1, transparency & 0xFF) < 0 ? ERR_LOCKBMAP : 0;
    if (b->mask) {
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(b->mask, &base, &bpr, 1);
        if (!t) return ERR_LOCKBMAP;
        set_mask_bit_at(base + int64_t(y) * bpr, x, transparency != 0);
        unlock_plane(t);
    }
    return 0;
}

// Reduces the colours of a brush. A palette brush, or an RGB brush with the palette option set,
// ends as a palette brush with new pens; an RGB brush without that option keeps its kind.
int cmd_quantize_brush(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    int colours = 256, dither = 1, make_palette = 0, pen = 0, has_depth = 0, depth = 0;
    int transparent_colour = -1;
    if (vm_get_top(L) >= 2 && vm_type(L, 2) == QM_TTABLE) {
        opt_get_int(L, 2, "colors", &colours, nullptr);
        opt_get_int(L, 2, "dither", &dither, nullptr);
        opt_get_int(L, 2, "palette", &make_palette, nullptr);
        opt_get_int(L, 2, "transparentpen", &pen, nullptr);
        opt_get_int(L, 2, "transparentcolor", &transparent_colour, nullptr);
        opt_get_int(L, 2, "depth", &depth, &has_depth);
        if (has_depth) {
            if (depth < 1 || depth > 8) return ERR_DEPTHRANGE;
            // A depth replaces the colour count, so depth 5 means 32 colours even if colors was
            // given too. The pen check further down relies on this final count.
            colours = 1 << depth;
        }
        if (transparent_colour != -1) transparent_colour &= 0xFFFFFF;
    } else {
        colours = arg_opt_integer(L, 2, 256);
        dither = arg_opt_integer(L, 3, 1);
    }
    if (colours < 1 || colours > 256) return ERR_WRONGUSAGE;
    if (pen < 0 || pen >= colours) return ERR_PENRANGE;
    qmBrush *b = nullptr;
    if (int err = brush_find_for_change(L, &id, 1, &b)) return err;
    // A palette brush that already fits is left alone: depth 4 has 16 pens, so a request for 32
    // colours changes nothing.
    if (b->chunky && (1 << std::clamp(b->depth, 1, 8)) <= colours) return 0;
    qmQuantizeRequest r = {};
    r.width = b->width, r.height = b->height, r.count = colours, r.dither = dither != 0;
    r.transparent_colour = -1;
    r.wanted_pen = pen;
    r.alpha_threshold = -1;
    qmBitmap *pens = nullptr;
    uint32_t *palette = nullptr;
    int out_pen = -1;
    if (b->chunky) {
        r.pens = b->chunky, r.src_palette = b->palette;
        r.src_transparent_pen = b->transparent_colour == BRUSH_NOCOLOR ? -1 : int(b->transparent_colour);
    } else {
        r.bitmap = b->bitmap;
        r.src_transparent_pen = -1;
        // The RGB brush stays an RGB brush here. No output pointers are set in the request, and
        // the code below that swaps the images is not reached.
        if (!make_palette) return quantize_to_palette_bitmap(&r);
        r.mask = b->mask, r.alpha = b->alpha;
        r.transparent_colour = transparent_colour;
    }
    r.out_pens = &pens, r.out_palette = &palette, r.out_transparent_pen = &out_pen;
    if (int err = quantize_to_palette_bitmap(&r)) {
        // Outputs may already have been filled in when the call fails. They do not belong to the
        // brush yet, so they are freed here and the brush keeps its old images.
        free_image_parts(nullptr, nullptr, nullptr, &pens, nullptr);
        qmos_free(palette);
        return err;
    }
    if (!b->chunky && !b->mask && !b->alpha) out_pen = -1;
    // For a brush that had a mask or an alpha channel, the transparent pen gets a fixed palette
    // colour: the one given as transparentcolor, or black.
    if (!b->chunky && (b->mask || b->alpha) && out_pen >= 0 && palette)
        palette[out_pen] = transparent_colour == -1 ? 0 : uint32_t(transparent_colour);
    become_palette_brush(b, pens, palette, out_pen, palette_depth_for(colours));
    return 0;
}

int cmd_reduce_alpha_channel(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const double level = level_arg(L, 2);
    // Written as a negated range test so that a value that is not a number is refused too, since
    // both comparisons are false for it.
    if (!(level >= 0 && level <= 255)) return ERR_WRONGUSAGE;
    qmBrush *b = nullptr;
    if (int err = brush_find_for_change(L, &id, 0, &b)) return err;
    if (!b->alpha) return ERR_WRONGUSAGE;
    // Source and target are the same plane, so the reduction is applied in place and repeated
    // calls add up. The fraction of the level is cut off: 127.9 counts as 127.
    scale_alpha_plane(b->alpha, b->alpha, b->height, int(level));
    return 0;
}

// A brush is empty when each of its pixels is transparent. One without a transparent pen, mask or
// alpha channel has no transparent pixels and gives false without any lock.
int cmd_is_brush_empty(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    qmBrush *b = nullptr;
    if (int err = find_brush(L, &id, &b, 0)) return err;
    int empty = 0;
    if (b->chunky ? b->transparent_colour != BRUSH_NOCOLOR : (b->alpha || b->mask)) {
        qmBitmap *plane = b->chunky ? b->chunky : b->alpha ? b->alpha : b->mask;
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(plane, &base, &bpr, 0);
        if (!t) return ERR_LOCKBMAP;
        empty = 1;
        // The byte that means transparent: the transparent pen for a palette brush, 0 for an alpha
        // channel. A mask is tested bit by bit instead, a clear bit being transparent.
        const int key = b->chunky ? int(b->transparent_colour & 0xFF) : 0;
        // Both loops stop at the first visible pixel, so the full scan happens only for a brush
        // that is really empty.
        for (int y = 0; empty && y < b->height; ++y) {
            const uint8_t *row = base + int64_t(y) * bpr;
            for (int x = 0; empty && x < b->width; ++x)
                empty = plane == b->mask ? !mask_bit_at(row, x) : row[x] == key;
        }
        unlock_plane(t);
    }
    vm_push_boolean(L, empty);
    return 1;
}

// Matches the brush to the colours of an existing palette instead of choosing new ones, and turns
// it into a palette brush. RGB and palette brushes are both accepted.
int cmd_remap_brush(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const qmidinfo id = arg_check_id(L, 1), palette_id = arg_check_id(L, 2);
    int dither = 1;
    if (vm_get_top(L) >= 3) {
        if (!table_arg(L, 3)) return ERR_TABEXPECTED;
        opt_get_int(L, 3, "dither", &dither, nullptr);
    }
    qmBrush *b = nullptr;
    if (int err = brush_find_for_change(L, &id, 1, &b)) return err;
    qmPalette *p = nullptr;
    if (int err = find_palette(&palette_id, &p)) return err;
    qmQuantizeRequest r = {};
    // The colour count follows from the depth of the palette object, so a palette of depth 4
    // allows 16 pens.
    r.width = b->width, r.height = b->height, r.count = 1 << p->depth, r.dither = dither != 0;
    r.transparent_colour = -1;
    // The colours are lent from the palette object for the call. The brush gets the separate block
    // returned through out_palette, which is why a failure frees that one and not these.
    r.palette = p->colours, r.wanted_pen = p->transparent_pen, r.keep_palette = 1;
    r.mask = b->mask, r.alpha = b->alpha;
    r.alpha_threshold = -1;
    if (b->chunky) {
        r.pens = b->chunky, r.src_palette = b->palette;
        r.src_transparent_pen = b->transparent_colour == BRUSH_NOCOLOR ? -1 : int(b->transparent_colour);
    } else {
        r.bitmap = b->bitmap, r.src_transparent_pen = -1;
    }
    qmBitmap *pens = nullptr;
    uint32_t *palette = nullptr;
    int out_pen = -1;
    r.out_pens = &pens, r.out_palette = &palette, r.out_transparent_pen = &out_pen;
    if (int err = quantize_to_palette_bitmap(&r)) {
        free_image_parts(nullptr, nullptr, nullptr, &pens, nullptr);
        qmos_free(palette);
        return err;
    }
    become_palette_brush(b, pens, palette, out_pen, p->depth);
    return 0;
}

// Turns a palette brush back into an RGB brush. The transparent pen becomes a mask unless the
// second argument names another type.
int cmd_remove_brush_palette(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int type = arg_opt_integer(L, 2, OBJ_MASK);
    qmBrush *b = nullptr;
    if (int err = brush_find_for_change(L, &id, 1, &b)) return err;
    if (!b->chunky) return ERR_NEEDPALETTEIMAGE;
    const int pen = b->transparent_colour == BRUSH_NOCOLOR ? -1 : int(b->transparent_colour);
    qmBitmap *bm = nullptr, *mask = nullptr, *alpha = nullptr;
    // The new images are made in local variables while the pens and palette are still in place, so
    // an error leaves the palette brush as it was.
    if (int err = palette_to_image_set(b->chunky, 0, 0, b->width, b->height, pen, type == OBJ_MASK,
                                       b->palette, &bm, &mask, &alpha))
        return err;
    brush_replace_images(b, bm, mask, alpha, nullptr, b->width, b->height);
    // The palette can go only now, after the conversion has read its colours. Depth and
    // transparent colour are then reset, since the old values described pens.
    qmos_free(b->palette);
    b->palette = nullptr;
    b->depth = mask || alpha ? 32 : 24;
    b->transparent_colour = BRUSH_NOCOLOR;
    return 0;
}

int cmd_set_brush_pen(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    qmPaletteRequest r = {};
    r.op = PALOP_SETPEN;
    r.pen = arg_check_integer(L, 2);
    // Only the 24 colour bits are kept, whatever the script has in the top byte.
    r.colour = uint32_t(arg_check_integer(L, 3)) & 0xFFFFFF;
    return palette_op(L, r, 4);
}

int cmd_get_brush_pen(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    qmPaletteRequest r = {};
    r.op = PALOP_GETPEN;
    r.pen = arg_check_integer(L, 2);
    // The result field is read only after the operation has succeeded; on an error nothing is
    // pushed.
    if (int err = palette_op(L, r, 3)) return err;
    vm_push_number(L, double(r.result));
    return 1;
}

int cmd_set_brush_depth(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    qmPaletteRequest r = {};
    r.op = PALOP_DEPTH;
    r.depth = arg_check_integer(L, 2);
    return palette_op(L, r, 3);
}

int cmd_set_brush_transparent_pen(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    qmPaletteRequest r = {};
    r.op = PALOP_TRANSPARENTPEN;
    r.transparent_pen = arg_check_integer(L, 2);
    return palette_op(L, r, 3);
}

int cmd_set_brush_palette(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const qmidinfo palette_id = arg_check_id(L, 2);
    qmPalette *p = nullptr;
    if (int err = find_palette(&palette_id, &p)) return err;
    qmPaletteRequest r = {};
    r.op = PALOP_SETPALETTE;
    // Colours and ranges point into the palette object and are not copied here, so that object has
    // to stay in place until palette_op returns.
    r.colours = p->colours, r.depth = p->depth, r.transparent_pen = p->transparent_pen;
    r.ranges = p->cycle_ranges, r.range_count = p->cycle_count;
    return palette_op(L, r, 3);
}

// Returns the raw pens row by row from index 0, the layout that cmd_pen_array_to_brush reads. An
// RGB brush is refused before the table is made.
int cmd_brush_to_pen_array(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    qmBrush *b = nullptr;
    if (int err = find_brush(L, &id, &b, 0)) return err;
    if (!b->chunky) return ERR_NEEDPALETTEIMAGE;
    vm_new_table(L);
    const int table = vm_get_top(L);
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(b->chunky, &base, &bpr, 0);
    if (!t) return ERR_LOCKBMAP;
    for (int y = 0; y < b->height; ++y)
        for (int x = 0; x < b->width; ++x) {
            vm_push_number(L, base[int64_t(y) * bpr + x]);
            vm_direct_set_index(L, table, int(int64_t(y) * b->width + x));
        }
    unlock_plane(t);
    return 1;
}

// Builds a palette brush from a table of pens, with an optional palette object and transparent
// pen. The brush starts at depth 8 and gets its real depth after the pens have been read.
int cmd_pen_array_to_brush(qmVmState *L) {
    check_args(L, 4, 5, 0, 0);
    qmidinfo id = new_id_arg(L, 1);
    if (!table_arg(L, 2)) return ERR_TABEXPECTED;
    const int w = arg_check_integer(L, 3), h = arg_check_integer(L, 4);
    if (w <= 0 || h <= 0) return ERR_BADDIMENSIONS;
    int pen = -1, has_pen = 0, has_palette = 0, depth = 0;
    qmidinfo palette_id = {};
    // Without a palette option the brush starts with 256 zero entries, all black.
    uint32_t colours[256] = {};
    if (vm_get_top(L) >= 5) {
        if (!table_arg(L, 5)) return ERR_TABEXPECTED;
        opt_get_int(L, 5, "transparentpen", &pen, &has_pen);
        opt_get_id(L, 5, "palette", &palette_id, &has_palette);
    }
    if (has_palette) {
        int palette_pen = -1, fill = 0;
        const qmCycleRange *ranges = nullptr;
        int range_count = 0;
        if (int err = palette_lookup(&palette_id, colours, 0, has_pen, &depth, &fill, &palette_pen, &ranges,
                                     &range_count))
            return err;
        // A transparentpen given by the script takes precedence over the one of the palette
        // object.
        if (!has_pen) pen = palette_pen;
    }
    // Comes after the argument checks and the palette lookup, so an error in those leaves an
    // earlier brush with this id alone.
    if (int err = free_brush_for_new(L, &id)) return err;
    qmBrushCreate c = {};
    c.width = w, c.height = h, c.clear = 1, c.depth = 8, c.palette = colours;
    c.transparent_colour = pen < 0 ? BRUSH_NOCOLOR : uint32_t(pen);
    qmBrush *b = nullptr;
    if (int err = create_brush(&id, &c, &b)) return err;
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(b->chunky, &base, &bpr, 1);
    int err = t ? 0 : ERR_LOCKBMAP, largest = 0;
    // With a palette of depth 4 the pens must be below 16. Without one, any value that fits a byte
    // is accepted for now.
    const int limit = depth ? 1 << depth : 256;
    for (int y = 0; !err && y < h; ++y)
        for (int x = 0; !err && x < w; ++x) {
            double v = 0;
            if ((err = table_number(L, 2, int64_t(y) * w + x, &v))) break;
            // The negated test also refuses a value that is not a number, before the cast to a
            // byte. A fraction passes and is cut off, so 3.7 is stored as pen 3.
            if (!(v >= 0 && v < limit)) {
                err = ERR_PENRANGE;
                break;
            }
            base[int64_t(y) * bpr + x] = uint8_t(v);
            largest = std::max(largest, int(v));
        }
    if (t) unlock_plane(t);
    // Without a palette the depth comes from the pens actually used: a largest pen of 12 asks for
    // a depth that holds 13 colours.
    const int final_depth = depth ? depth : palette_depth_for(largest + 1);
    // The transparent pen can be checked only here, once the depth is known. At depth 4 a pen of
    // 16 is refused, as is any negative value other than -1.
    if (!err && pen != -1 && (pen < 0 || pen >= (1 << final_depth))) err = ERR_PENRANGE;
    if (err) {
        // The brush was already created under its id, so a failed table read has to remove it. The
        // plane has been unlocked before this point.
        free_brush(L, &b->header.id, 0);
        return err;
    }
    b->depth = final_depth;
    return id.handle ? push_object_id(L, &id) : 0;
}
