// Colour effects and filters on brushes: one frame of argument reading, the active-brush test and the
// lookup, then a row of the effect table does its work on the brush's own images (on a palette
// brush: over its palette colours or over its pens as one plane, as the row says).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blend.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "imageops/imageops.h"
#include "libs/brush/brush_commands.h"
#include "libs/brush/brush_internal.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "plugins/image_source.h"
#include "runtime/command.h"

namespace {

// What an effect does with a palette brush.
enum PaletteRule { PAL_REFUSED, PAL_COLOURS, PAL_PIXELS };

// The numbers of one call, all kept as doubles; the work functions cast them back. 32-bit colours
// and integers fit a double exactly. stop points to a local of run_effect and is valid only during
// that call.
struct EffectArgs {
    double n[6];
    const qmKernelStop *stop; // asked by the effects that can run for minutes
};

// Effects with repeats or radii that can run for minutes pump the events now and then, as long-running
// commands do: a quit request ends them with 1003.
int pump_stop(void *L) {
    // A stop must never look like 0 to the kernel, which would carry on, so ERR_USERABORT stands
    // in when the pump ends without a code of its own.
    int code = 0;
    if (qmos_pump_events(static_cast<qmVmState *>(L), 0, &code)) return code ? code : ERR_USERABORT;
    return 0;
}

// One row of the table. min and max count the brush id as an argument, so an effect without
// parameters has 1 and 1.
struct Effect {
    int min, max;
    PaletteRule palette;
    // reads arguments 2.. (argument errors come before the lookup); 0 or an error code
    int (*read)(qmVmState *L, EffectArgs *a);
    // bitmap and size of the picture (the palette bitmap for palette colours); plane: the alpha
    // channel, or the pens for palette pixels
    int (*work)(qmBrush *b, qmBitmap *bm, qmBitmap *mask, qmBitmap *plane, int w, int h, const EffectArgs &a);
};

int no_args(qmVmState *, EffectArgs *) {
    return 0;
}

// The colour passes through uint32_t so that one with its top bit set stays positive in the
// double. work_tint casts it back to unsigned, which is undefined for a negative double.
int read_tint(qmVmState *L, EffectArgs *a) {
    a->n[0] = double(uint32_t(arg_check_integer(L, 2)));
    a->n[1] = number_clamp(level_arg(L, 3), 0, 255);
    return 0;
}
int read_integer(qmVmState *L, EffectArgs *a) {
    a->n[0] = arg_check_integer(L, 2);
    return 0;
}
// The level is converted but not clamped here, unlike the tint's.
int read_level_integer(qmVmState *L, EffectArgs *a) {
    a->n[0] = number_to_int32(level_arg(L, 2));
    return 0;
}
// A radius of 0 is accepted. NaN needs its own test because it is not less than 0 either.
int read_radius(qmVmState *L, EffectArgs *a) {
    a->n[0] = arg_check_number(L, 2);
    return a->n[0] < 0 || std::isnan(a->n[0]) ? ERR_WRONGUSAGE : 0;
}
// The second number is the sigma, by default a third of the radius: radius 6 gives 2. Only the
// blur row allows a third argument and only its work function reads this value; the other rows
// sharing this reader stop at two arguments.
int read_opt_radius(qmVmState *L, EffectArgs *a) {
    a->n[0] = arg_opt_number(L, 2, 0);
    a->n[1] = arg_opt_number(L, 3, a->n[0] / 3);
    return a->n[0] < 0 || std::isnan(a->n[0]) ? ERR_WRONGUSAGE : 0;
}
int read_three(qmVmState *L, EffectArgs *a) {
    for (int i = 0; i < 3; ++i)
        a->n[i] = arg_check_number(L, 2 + i);
    return 0;
}
// The negated comparison refuses negative factors and NaN in one test.
int read_modulate(qmVmState *L, EffectArgs *a) {
    read_three(L, a);
    for (int i = 0; i < 3; ++i)
        if (!(a->n[i] >= 0)) return ERR_WRONGUSAGE;
    return 0;
}
// The second number is a repeat count, 1 by default. Zero or less is an error rather than a silent
// no-op.
int read_contrast(qmVmState *L, EffectArgs *a) {
    a->n[0] = arg_check_integer(L, 2);
    a->n[1] = arg_opt_integer(L, 3, 1);
    return a->n[1] <= 0 ? ERR_WRONGUSAGE : 0;
}
int read_dither(qmVmState *L, EffectArgs *a) {
    a->n[0] = number_to_int32(arg_opt_number(L, 2, 1));
    return 0;
}
// Every parameter has a default, so the id alone is enough. The last two stay fractional, while
// the first three are integers.
int read_ripple(qmVmState *L, EffectArgs *a) {
    a->n[0] = arg_opt_integer(L, 2, 32);
    a->n[1] = arg_opt_integer(L, 3, 1);
    a->n[2] = arg_opt_integer(L, 4, 0);
    a->n[3] = arg_opt_number(L, 5, 0.5);
    a->n[4] = arg_opt_number(L, 6, 0.5);
    return 0;
}
// Rejecting other values here lets the default case of work_change_transparency stand for OBJ_MASK
// alone.
int read_transparency_type(qmVmState *L, EffectArgs *a) {
    a->n[0] = arg_check_integer(L, 2);
    const int t = int(a->n[0]);
    return t == -1 || t == OBJ_MASK || t == OBJ_ALPHACHANNEL ? 0 : ERR_WRONGUSAGE;
}

int work_tint(qmBrush *, qmBitmap *bm, qmBitmap *, qmBitmap *, int w, int h, const EffectArgs &a) {
    return blend_color_rect(bm, 0, 0, w, h, uint32_t(a.n[0]), int(a.n[1]));
}
int work_invert(qmBrush *, qmBitmap *bm, qmBitmap *, qmBitmap *, int w, int h, const EffectArgs &) {
    return invert_bitmap(bm, w, h, nullptr);
}
// Mask and plane are flipped together with the bitmap so that transparency stays on its pixels.
// For a palette brush, bm and mask are null and plane holds the pens.
int work_flip(qmBrush *, qmBitmap *bm, qmBitmap *mask, qmBitmap *plane, int w, int h, const EffectArgs &a) {
    return flip_image_set(bm, mask, plane, w, h, int(a.n[0]));
}
int work_gray(qmBrush *, qmBitmap *bm, qmBitmap *, qmBitmap *, int w, int h, const EffectArgs &) {
    return gray_bitmap(bm, w, h, 0, nullptr);
}
// Mode is the filter's letter in the table. Only 'b' takes the sigma read from the script; 'g'
// passes 0, and 'e' and 's' pass 1.
template <int Mode>
int work_convolve(qmBrush *, qmBitmap *bm, qmBitmap *, qmBitmap *plane, int w, int h, const EffectArgs &a) {
    const double sigma = Mode == 'b' ? a.n[1] : Mode == 'g' ? 0 : 1;
    // Only the blur hands over the alpha channel, so soft edges spread with the colours. The other
    // filters leave the transparency alone.
    return convolve_bitmap(Mode, bm, Mode == 'b' ? plane : nullptr, w, h, a.n[0], sigma, nullptr, a.stop);
}
int work_solarize(qmBrush *, qmBitmap *bm, qmBitmap *, qmBitmap *, int w, int h, const EffectArgs &a) {
    return solarize_bitmap(bm, w, h, int(a.n[0]));
}
int work_gamma(qmBrush *, qmBitmap *bm, qmBitmap *, qmBitmap *, int w, int h, const EffectArgs &a) {
    return gamma_bitmap(bm, w, h, a.n[0], a.n[1], a.n[2]);
}
int work_contrast(qmBrush *, qmBitmap *bm, qmBitmap *, qmBitmap *, int w, int h, const EffectArgs &a) {
    return contrast_bitmap(bm, w, h, a.n[0] != 0, int(a.n[1]), nullptr, a.stop);
}
int work_modulate(qmBrush *, qmBitmap *bm, qmBitmap *, qmBitmap *, int w, int h, const EffectArgs &a) {
    return modulate_bitmap(bm, w, h, a.n[0], a.n[1], a.n[2]);
}
int work_sepia(qmBrush *, qmBitmap *bm, qmBitmap *, qmBitmap *, int w, int h, const EffectArgs &a) {
    return sepia_bitmap(bm, w, h, int(a.n[0]));
}
int work_charcoal(qmBrush *, qmBitmap *bm, qmBitmap *, qmBitmap *plane, int w, int h, const EffectArgs &a) {
    return charcoal_bitmap(bm, plane, w, h, a.n[0], 1, a.stop);
}
int work_swirl(qmBrush *, qmBitmap *bm, qmBitmap *mask, qmBitmap *plane, int w, int h, const EffectArgs &a) {
    return swirl_bitmap(bm, mask, plane, w, h, int(a.n[0]));
}
// The cell can be checked only here, since the brush's size is unknown while arguments are read.
// It must fit both sides: on a 100x50 brush a cell of 60 is refused.
int work_pixelate(qmBrush *, qmBitmap *bm, qmBitmap *mask, qmBitmap *plane, int w, int h,
                  const EffectArgs &a) {
    const double cell = a.n[0];
    if (cell <= 0 || cell > w || cell > h) return ERR_WRONGUSAGE;
    return pixelate_bitmap(bm, mask, plane, w, h, int(cell));
}
int work_monochrome(qmBrush *, qmBitmap *bm, qmBitmap *, qmBitmap *, int w, int h, const EffectArgs &a) {
    return monochrome_bitmap(bm, w, h, int(a.n[0]));
}
int work_ripple(qmBrush *, qmBitmap *bm, qmBitmap *mask, qmBitmap *plane, int w, int h, const EffectArgs &a) {
    return water_ripple_bitmap(bm, mask, plane, w, h, int(a.n[0]), int(a.n[1]), int(a.n[2]), a.n[3], a.n[4]);
}
int work_oil(qmBrush *, qmBitmap *bm, qmBitmap *, qmBitmap *, int w, int h, const EffectArgs &a) {
    return oil_paint_bitmap(bm, w, h, a.n[0], a.stop);
}

// Works on the brush's own fields instead of the passed images, because the mask and alpha
// pointers themselves change. The table refuses palette brushes for it. Each conversion allocates
// the new part before it frees the old one, so a failed allocation leaves the brush as it was.
int work_change_transparency(qmBrush *b, qmBitmap *, qmBitmap *, qmBitmap *, int w, int h,
                             const EffectArgs &a) {
    switch (int(a.n[0])) {
    case -1: free_image_parts(nullptr, &b->mask, &b->alpha, nullptr, nullptr); return 0;
    case OBJ_ALPHACHANNEL: {
        // The brush already has the wanted kind, and its existing alpha values are kept.
        if (b->alpha) return 0;
        qmBitmap *alpha = alloc_alpha(w, h, 1, nullptr, 0);
        if (!alpha) return ERR_ALLOCALPHA;
        if (b->mask) {
            // Set mask bits become alpha 255, so the visible shape stays the same.
            mask_to_plane(b->mask, 0, 0, alpha, 0, 0, w, h, 255);
            free_mask(b->mask);
            b->mask = nullptr;
        } else {
            // Without a mask the brush was opaque, so its new channel starts at 255 everywhere.
            fill_plane_rect(alpha, 0, 0, w, h, 255);
        }
        b->alpha = alpha;
        return 0;
    }
    default: {
        // As above, an existing mask is left as it is.
        if (b->mask) return 0;
        qmBitmap *mask = alloc_mask(b->bitmap, w, h, 1, nullptr, 0);
        if (!mask) return ERR_ALLOCMASK;
        if (b->alpha) {
            // a bit is set only where the alpha is exactly 255
            plane_to_mask(b->alpha, 0, 0, mask, 0, 0, w, h, 0, 1, 255);
            free_alpha(b->alpha);
            b->alpha = nullptr;
        } else {
            fill_mask_rect(mask, 0, 0, w, h, 0);
        }
        b->mask = mask;
        return 0;
    }
    }
}

// In the order of the command table.
enum : int {
    // Each value is the index of its row in effects, so a new effect must go into both lists at
    // the same position.
    E_TINT,
    E_INVERT,
    E_FLIP,
    E_GRAY,
    E_BLUR,
    E_EMBOSS,
    E_EDGE,
    E_SHARPEN,
    E_SOLARIZE,
    E_GAMMA,
    E_CONTRAST,
    E_MODULATE,
    E_SEPIA,
    E_CHARCOAL,
    E_SWIRL,
    E_PIXELATE,
    E_MONOCHROME,
    E_TRANSPARENCY,
    E_RIPPLE,
    E_OIL,
};

// cmd_effect picks a row by number alone: E_GAMMA is 9 and must meet the tenth row. PAL_COLOURS
// rows are run over the palette's entries, which changes every pixel using them without touching
// the pens. The PAL_PIXELS rows (flip, swirl, pixelate, ripple) get the pens themselves, so their
// work functions must accept a null bitmap.
const Effect effects[] = {
    {3, 3, PAL_COLOURS, read_tint, work_tint},
    {1, 1, PAL_COLOURS, no_args, work_invert},
    {2, 2, PAL_PIXELS, read_integer, work_flip},
    {1, 1, PAL_COLOURS, no_args, work_gray},
    {1, 3, PAL_REFUSED, read_opt_radius, work_convolve<'b'>},
    {1, 2, PAL_REFUSED, read_opt_radius, work_convolve<'e'>},
    {1, 2, PAL_REFUSED, read_opt_radius, work_convolve<'g'>},
    {1, 2, PAL_REFUSED, read_opt_radius, work_convolve<'s'>},
    {2, 2, PAL_COLOURS, read_level_integer, work_solarize},
    {4, 4, PAL_COLOURS, read_three, work_gamma},
    {2, 3, PAL_COLOURS, read_contrast, work_contrast},
    {4, 4, PAL_COLOURS, read_modulate, work_modulate},
    {2, 2, PAL_REFUSED, read_level_integer, work_sepia},
    {2, 2, PAL_REFUSED, read_radius, work_charcoal},
    {2, 2, PAL_PIXELS, read_integer, work_swirl},
    {2, 2, PAL_PIXELS, read_integer, work_pixelate},
    {1, 2, PAL_REFUSED, read_dither, work_monochrome},
    {2, 2, PAL_REFUSED, read_transparency_type, work_change_transparency},
    {1, 6, PAL_PIXELS, read_ripple, work_ripple},
    {2, 2, PAL_REFUSED, read_radius, work_oil},
};

// The order decides which error a script sees: argument count, id, the effect's own arguments, and
// only then the brush. Nothing has been changed when any of these fails.
int run_effect(qmVmState *L, const Effect &e) {
    check_args(L, e.min, e.max, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    EffectArgs a = {};
    if (int err = e.read(L, &a)) return err;
    // Lives in this frame, so no work function may keep the pointer after it returns.
    const qmKernelStop stop = {pump_stop, L};
    a.stop = &stop;
    qmBrush *b = nullptr;
    // The third argument admits palette brushes. With PAL_REFUSED the lookup turns them away, so
    // those work functions can count on a bitmap.
    if (int err = brush_find_for_change(L, &id, e.palette != PAL_REFUSED, &b)) return err;
    if (!b->chunky) return e.work(b, b->bitmap, b->mask, b->alpha, b->width, b->height, a);
    if (e.palette == PAL_PIXELS) return e.work(b, nullptr, nullptr, b->chunky, b->width, b->height, a);
    // The palette is treated as a picture one row high, and the effect writes into the brush's
    // palette through it.
    qmBitmap *colours = brush_palette_bitmap(b);
    if (!colours) return ERR_MEM;
    // Only the colours the depth can address are changed: depth 4 gives a 16x1 picture. A depth
    // outside 1 to 8 falls back to all 256 entries.
    const int depth = b->depth >= 1 && b->depth <= 8 ? b->depth : 8;
    return e.work(b, colours, nullptr, nullptr, 1 << depth, 1, a);
}

template <int I> int cmd_effect(qmVmState *L) {
    return run_effect(L, effects[I]);
}

} // namespace

// Accepts a plain number or a percentage of 255. Whether it was a percentage is dropped, and the
// result is not clamped, so callers needing 0 to 255 do that themselves.
double level_arg(qmVmState *L, int index) {
    int relative = 0;
    return arg_check_number_or_percent(L, index, 255, 0, &relative);
}

// Returns a 256x1 bitmap wrapped around the palette's memory, so drawing into it changes the
// palette directly. It is made once and kept with the brush; later calls point it at the current
// palette, which may have been replaced meanwhile. Null when there is no palette or no memory.
qmBitmap *brush_palette_bitmap(qmBrush *b) {
    if (!b->palette) return nullptr;
    if (!b->palette_bitmap)
        b->palette_bitmap = alloc_bitmap(256, 1, BMF_WRAP, b->palette);
    else
        bitmap_set_inner(b->palette_bitmap, b->palette);
    return b->palette_bitmap;
}

// The table counts from 0 and alternates old and new colours until Nil or an old colour of -1:
// {0xFF0000, 0x00FF00, -1} turns red into green. The whole table is read before the brush is
// looked up and locked, so a bad entry changes no pixel.
int cmd_replace_colors(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    if (vm_type(L, 2) != QM_TTABLE) {
        set_error_number(2);
        return ERR_TABEXPECTED;
    }
    std::vector<uint32_t> pairs;
    for (int i = 0;; i += 2) {
        vm_direct_get_index(L, 2, i);
        if (vm_type(L, -1) == QM_TNIL) {
            // Setting the top to -2 pops one value. Each fetched entry is popped before the next
            // step, which keeps the stack level however long the table is.
            vm_set_top(L, -2);
            break;
        }
        const double old_colour = arg_check_number_field(L, vm_get_top(L), "colortable");
        vm_set_top(L, -2);
        if (old_colour == -1) break;
        vm_direct_get_index(L, 2, i + 1);
        // An old colour without its partner is an error; the list may only end between pairs.
        if (vm_type(L, -1) == QM_TNIL) {
            vm_set_top(L, -2);
            return ERR_WRONGUSAGE;
        }
        const double new_colour = arg_check_number_field(L, vm_get_top(L), "colortable");
        vm_set_top(L, -2);
        pairs.push_back(uint32_t(number_to_int64(old_colour)));
        pairs.push_back(uint32_t(number_to_int64(new_colour)));
    }
    // An empty list succeeds at once, without looking the brush up.
    if (pairs.empty()) return 0;
    qmBrush *b = nullptr;
    if (int err = brush_find_for_change(L, &id, 0, &b)) return err;
    qmBitmapLock lock = {};
    if (!lock_bitmap(b->bitmap, 0, &lock)) return ERR_LOCKBMAP;
    // One int for each colour and one for the end mark: two pairs need 4 + 4 * 4 = 20 bytes.
    int *list = static_cast<int *>(qmos_alloc(int64_t(4) + 4 * int64_t(pairs.size()), 0));
    if (!list) {
        unlock_bitmap(&lock);
        return ERR_MEM;
    }
    // The colours are converted to the bitmap's pixel format once, so the loops can compare raw
    // pixels. The top byte of each given colour is dropped.
    for (size_t i = 0; i < pairs.size(); ++i)
        list[i] = int(rgb_to_pixel(pairs[i] & 0xFFFFFF, lock.pixfmt, 0));
    list[pairs.size()] = -1;
    if (lock.bytes_per_pixel == 4) {
        // Leaves the byte that holds no colour out of the comparison; with 0x00FFFFFF a pixel
        // 0xFF112233 still matches 0x00112233.
        const uint32_t compare = lock.pixfmt == 10 || lock.pixfmt == 13 ? 0x00FFFFFFu : 0xFFFFFF00u;
        replace_colors_pixels32(b->width, b->height, list, static_cast<uint32_t *>(lock.base),
                                lock.pixels_per_row, compare);
    } else if (lock.bytes_per_pixel == 2) {
        replace_colors_pixels16(b->width, b->height, list, static_cast<uint16_t *>(lock.base),
                                lock.pixels_per_row);
    }
    qmos_free(list);
    unlock_bitmap(&lock);
    return 0;
}

// Blends the second brush onto the first. Only the target has to pass the lookup for changes; the
// source is just read.
int cmd_mix_brush(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    const qmidinfo id = arg_check_id(L, 1), source = arg_check_id(L, 2);
    const int level = number_clamp(level_arg(L, 3), 0, 255);
    qmBrush *b = nullptr, *src = nullptr;
    if (int err = brush_find_for_change(L, &id, 1, &b)) return err;
    if (int err = find_brush(L, &source, &src, 0)) return err;
    // Only the common area from the top left corner is mixed: 100x50 with 60x80 touches 60x50, and
    // the rest of the target stays.
    const int w = std::min(b->width, src->width), h = std::min(b->height, src->height);
    const int pen_or_colour = src->chunky ? int(src->transparent_colour) : -1;
    const int rc = blend_image_onto(b->chunky ? nullptr : b->bitmap, b->chunky, b->palette, b->depth,
                                    src->bitmap, src->mask, src->alpha, src->chunky, src->palette,
                                    pen_or_colour, 0, 0, 0, 0, w, h, level, 0, gfx_dither_mode);
    // into palette pixels the remapper answers 1 when done, 0 when it ran out of work memory
    if (b->chunky) return rc == 1 ? 0 : rc == 0 ? ERR_MEM : rc;
    return rc;
}

// Turns a vector brush into a raster one by dropping its image source. The pixels rendered so far
// stay as they are, and later transforms resample them instead of rendering again.
int cmd_rasterize_brush(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    if (output_is_selected_brush(&id)) return ERR_MODIFYABR;
    qmBrush *b = nullptr;
    if (int err = brush_find_for_edit(L, &id, EDIT_ANY_KIND, &b)) return err;
    if (b->kind != BRUSHKIND_VECTOR) return ERR_WRONGUSAGE;
    b->kind = BRUSHKIND_RASTER;
    // Gives back the brush's hold on the source; the pointer is cleared next so that nothing
    // reaches the source through this brush any more.
    if (b->image_source) image_source_release(b->image_source);
    b->image_source = nullptr;
    return 0;
}

// These thin wrappers give the table rows names that other files can link to, since cmd_effect
// sits in the unnamed namespace.
int cmd_tint_brush(qmVmState *L) {
    return cmd_effect<E_TINT>(L);
}
int cmd_invert_brush(qmVmState *L) {
    return cmd_effect<E_INVERT>(L);
}
int cmd_flip_brush(qmVmState *L) {
    return cmd_effect<E_FLIP>(L);
}
int cmd_brush_to_gray(qmVmState *L) {
    return cmd_effect<E_GRAY>(L);
}
// The only convolution command with a third argument, the sigma.
int cmd_blur_brush(qmVmState *L) {
    return cmd_effect<E_BLUR>(L);
}
int cmd_emboss_brush(qmVmState *L) {
    return cmd_effect<E_EMBOSS>(L);
}
int cmd_edge_brush(qmVmState *L) {
    return cmd_effect<E_EDGE>(L);
}
int cmd_sharpen_brush(qmVmState *L) {
    return cmd_effect<E_SHARPEN>(L);
}
int cmd_solarize_brush(qmVmState *L) {
    return cmd_effect<E_SOLARIZE>(L);
}
int cmd_gamma_brush(qmVmState *L) {
    return cmd_effect<E_GAMMA>(L);
}
int cmd_contrast_brush(qmVmState *L) {
    return cmd_effect<E_CONTRAST>(L);
}
int cmd_modulate_brush(qmVmState *L) {
    return cmd_effect<E_MODULATE>(L);
}
int cmd_sepia_tone_brush(qmVmState *L) {
    return cmd_effect<E_SEPIA>(L);
}
int cmd_charcoal_brush(qmVmState *L) {
    return cmd_effect<E_CHARCOAL>(L);
}
int cmd_swirl_brush(qmVmState *L) {
    return cmd_effect<E_SWIRL>(L);
}
int cmd_pixelate_brush(qmVmState *L) {
    return cmd_effect<E_PIXELATE>(L);
}
int cmd_brush_to_monochrome(qmVmState *L) {
    return cmd_effect<E_MONOCHROME>(L);
}
// Refuses palette brushes, whose transparency is a pen rather than a mask or an alpha channel.
int cmd_change_brush_transparency(qmVmState *L) {
    return cmd_effect<E_TRANSPARENCY>(L);
}
int cmd_water_ripple_brush(qmVmState *L) {
    return cmd_effect<E_RIPPLE>(L);
}
int cmd_oil_paint_brush(qmVmState *L) {
    return cmd_effect<E_OIL>(L);
}
