// Plot, Cls and ReadPixel: single pixels and whole-target clears straight on the output device, with
// the clip region, the sprites above the display's pixels, and palette and alpha targets.
#include <algorithm>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/geometry.h"
#include "display/positions.h"
#include "display/video_seams.h"
#include "draw/clip_region.h"
#include "draw/draw_image.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/bitmap_locks.h"
#include "gfx/blit.h"
#include "gfx/palette_pen.h"
#include "layers/damage.h"
#include "layers/layers.h"
#include "libs/draw/draw_commands.h"
#include "objects/output.h"
#include "runtime/command.h"
#include "shapes/pens.h"
#include "shapes/renderer.h"

namespace {

// Writes, clears and reads pixels of whatever the current display d directs output to. Plot and
// Cls first bind an offscreen target if needed; Plot and ReadPixel then resolve the position and
// test it with outside_area. Plot goes on to plot_offscreen for pictures, brushes, masks and alpha
// targets, or to plot_display, which also minds sprites, video and the back copy. The top byte of
// a colour is its transparency, called level here: 0 is opaque and 255 leaves the old pixel.
bool palette_pens(const displayarrayinfo *d) {
    return draw_globals.palette_mode == PALETTEMODE_PEN && output_in_palette_mode(d, current_output_bgpic, 0);
}

bool offscreen(const displayarrayinfo *d) {
    // Background pictures are not in this list, so bind_if_needed does nothing for them.
    return d->out_kind == OUTPUT_BRUSH || d->out_kind == OUTPUT_MASK || d->out_kind == OUTPUT_ALPHA;
}

int bind_if_needed(qmVmState *L, const displayarrayinfo *d) {
    // Binding comes before the first change to a picture not yet marked modified. Callers look at
    // the target's planes only after this call, since they may be different then.
    if (offscreen(d) && current_output_bgpic && !current_output_bgpic->modified) return bind_output_device(L);
    return 0;
}

// Each channel moves from old toward new by 255 - level over 256, rounded toward minus infinity.
uint32_t mix(uint32_t old, uint32_t colour, int level) {
    // Level 255 gives k 0 and keeps the old value. Level 0 gives 255, not 256, so white over black
    // would come out as 254; callers therefore skip the mix at level 0. At level 128, black toward
    // white gives 126 and white toward black gives 128. The top byte of the result is 0.
    const int k = 255 - level;
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int o = int(old >> shift & 255), n = int(colour >> shift & 255);
        out |= uint32_t(o + ((n - o) * k >> 8)) << shift;
    }
    return out;
}

// The pixel lies in the drawing area: 0, 1 (outside or masked off) or 1152 (the clip mask cannot be locked).
int outside_area(int x, int y) {
    const qmBGPic *pic = current_output_bgpic;
    const qmClipRegion *clip = pic ? pic->clip_region : nullptr;
    if (clip) {
        // The right and lower edges are exclusive: a region at x 10 of width 5 takes 10 to 14.
        if (x < clip->x || y < clip->y || x >= clip->x + clip->width || y >= clip->y + clip->height) return 1;
        if (clip->shape) {
            gfxb::PlaneLock lock(clip->shape, 0);
            if (!lock.token) return ERR_LOCKBMAP;
            const int cx = x - clip->x, cy = y - clip->y;
            // The mask holds one bit per pixel, leftmost in the highest bit: cx 10 is byte 1, bit
            // 5. A clear bit is reported as outside.
            if (!(lock.base[int64_t(cy) * lock.bpr + (cx >> 3)] >> (7 - (cx & 7)) & 1)) return 1;
        }
        return 0;
    }
    // Without a picture the area is 0 by 0, so every position is outside.
    const int w = pic ? pic->logical_width : 0, h = pic ? pic->logical_height : 0;
    return x < 0 || y < 0 || x >= w || y >= h;
}

// Reads or writes one pixel of a plane with a byte per pixel. A failed lock gives -1, which no
// byte value can be, so callers test for below zero.
int plane_byte(qmBitmap *plane, int x, int y, int write, int value) {
    gfxb::PlaneLock lock(plane, write);
    if (!lock.token) return -1;
    uint8_t &b = lock.base[int64_t(y) * lock.bpr + x];
    if (write) b = uint8_t(value);
    return b;
}

// The pen a colour is drawn with into palette pixels.
int pen_of(const displayarrayinfo *d, uint32_t colour, const uint32_t *palette, int depth) {
    // In pen mode the colour is ignored and the pen from the draw state is used; otherwise the
    // nearest palette entry is searched with the transparency byte removed.
    if (draw_globals.palette_mode == PALETTEMODE_PEN) return draw_state.drawpen;
    return palette_nearest_pen(colour & 0xFFFFFF, palette ? palette : d->out_palette, depth);
}

int plot_offscreen(displayarrayinfo *d, int x, int y, uint32_t colour, int level) {
    if (d->out_bitmap) {
        // Transparency takes one of three ways. A video bitmap with adapter bit 0x400 gets it in
        // the top byte, a plain bitmap without an alpha plane is mixed now, and with an alpha
        // plane the colour stays unmixed because the plane records it below.
        if (level && d->out_video && (gfx_adapter_operations() & 0x400))
            colour = (colour & 0xFFFFFF) | uint32_t(level) << 24;
        else if (level && !d->out_video && !d->out_alpha)
            colour = mix(read_bitmap_pixel(d->out_bitmap, x, y, 0), colour, level);
        write_pixel(d->out_bitmap, x, y, colour & (level && d->out_video ? 0xFFFFFFFFu : 0xFFFFFFu), 0);
    }
    if (d->out_mask) write_pixel(d->out_mask, x, y, uint32_t(d->out_bitmap ? 2 : get_mask_mode()), 1);
    qmBitmap *plane = d->out_alpha ? d->out_alpha : d->out_pens;
    if (plane) {
        int value;
        if (d->out_bitmap) {
            // Beside a bitmap the plane stores opacity, the reverse of level: level 64 is written
            // as 191.
            value = 255 - level;
        } else if (d->out_pens) {
            if (level && d->out_palette) {
                // Pens cannot be mixed directly: the old pen is turned into its colour, that is
                // mixed, and the nearest pen to the result is written.
                const int old = plane_byte(plane, x, y, 0, 0);
                if (old < 0) return ERR_LOCKBMAP;
                colour = mix(d->out_palette[old], colour, level);
            }
            value = pen_of(d, colour, nullptr, d->out_depth);
        } else {
            // A target with alpha alone takes the set intensity; -1 stands for none set, and the
            // colour's own transparency is used.
            const int a = get_alpha_intensity();
            value = a == -1 ? 255 - level : a;
        }
        if (plane_byte(plane, x, y, 1, value) < 0) return ERR_LOCKBMAP;
    }
    if (d->double_buffer) display_mark_dirty(x, y, 1, 1);
    return 0;
}

// 1 when a sprite frame above the pixel hides it, 2 when a translucent one covers it.
int under_sprite(const qmBGPic *pic, int x, int y) {
    // Walks the shown entries until one settles the pixel. An entry that is see-through at this
    // point lets the walk go on to the next; 0 at the end means nothing covers it.
    if (!pic || !sprite_frame) return 0;
    for (const qmShownEntry *e = pic->shown_list; e; e = e->next) {
        if (e->visible == -1 || x < e->x || y < e->y || x >= e->x + e->width || y >= e->y + e->height)
            continue;
        qmImageSet f = {};
        int pen = -1;
        if (!sprite_frame(e, &f, &pen)) continue;
        const int fx = x - e->x, fy = y - e->y;
        // With no mask, no alpha and no usable transparent pen, the frame's whole rectangle counts
        // as solid.
        if (!f.mask && !f.alpha && (!f.chunky || pen == 0)) return 1;
        if (f.mask) {
            gfxb::PlaneLock lock(f.mask, 0);
            if (!lock.token) return 0;
            if (lock.base[int64_t(fy) * lock.bpr + (fx >> 3)] >> (7 - (fx & 7)) & 1) return 1;
        } else if (f.alpha) {
            // Alpha 255 hides the pixel, 1 to 254 lets it shine through, and 0 moves on to the
            // next entry. A plane that cannot be locked counts as not covering.
            const int a = plane_byte(f.alpha, fx, fy, 0, 0);
            if (a < 0) return 0;
            if (a == 255) return 1;
            if (a > 0) return 2;
        } else {
            const int p = plane_byte(f.chunky, fx, fy, 0, 0);
            if (p < 0) return 0;
            // pen is the frame's transparent pen, so any other pen here hides the pixel.
            if (p != pen) return 1;
        }
    }
    return 0;
}

int plot_display(qmVmState *L, displayarrayinfo *d, int x, int y, uint32_t colour, int level) {
    qmBGPic *pic = current_output_bgpic;
    const int covered = under_sprite(pic, x, y);
    const bool real_alpha = gfx_adapter_operations() & 0x400;
    const bool scaled = display_geometry(d).mode != SCALEMODE_NONE;
    // back is the opaque colour that ends up in the back copy; the branches below replace it with
    // a mix when level is not 0.
    uint32_t back = colour & 0xFFFFFF;
    int pen = -1;
    if (d->back_pens) {
        const uint32_t *pal = pic ? pic->palette : nullptr;
        if (level && pal) {
            const int old = plane_byte(d->back_pens, x, y, 0, 0);
            // If the old pen cannot be read, the colour is used unmixed.
            if (old >= 0) back = mix(pal[old], back, level);
        }
        pen = pen_of(d, back, pal, pic ? pic->depth : 8);
    } else if (level && d->back_bitmap) {
        back = mix(read_bitmap_pixel(d->back_bitmap, x, y, 0), back, level);
    }
    const bool hidden = !d->open;
    const bool under_video = video_seams.covers_point && video_seams.covers_point(d, x, y);
    // The direct write is for a pixel with nothing in its way: an open, unscaled display with no
    // sprite or video above it. Palette displays do not take it either; they are refreshed through
    // the dirty mark below.
    if (!covered && !hidden && !scaled && !under_video && !d->back_pens)
        display_write_pixel(d, x, y,
                            real_alpha && level ? (colour & 0xFFFFFF) | uint32_t(level) << 24 : back);
    // The back copy is updated even for a covered or hidden pixel, so that a later repaint finds
    // it.
    if (!d->hw_double_buffer) {
        if (d->back_pens)
            plane_byte(d->back_pens, x, y, 1, pen);
        else if (d->back_bitmap)
            write_pixel(d->back_bitmap, x, y, back, 0);
    }
    // Fully hidden by a sprite: the back copy has the pixel and nothing visible changed. Under a
    // translucent sprite this one pixel is composed again.
    if (covered == 1) return 0;
    if (covered == 2 && display_services.composite_region)
        display_services.composite_region(L, d, x, y, 1, 1, 0);
    if (d->back_pens) display_mark_dirty(x, y, 1, 1);
    return 0;
}

} // namespace

int cmd_plot(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    int x = 0, y = 0;
    // NaN and the infinities name no pixel: like a pixel outside the area, nothing is drawn
    const double fx = arg_check_number(L, 1), fy = arg_check_number(L, 2);
    const bool somewhere = shape_position(fx, &x) && shape_position(fy, &y);
    const uint32_t colour = uint32_t(number_to_int32(arg_opt_number(L, 3, 0)));
    displayarrayinfo *d = current_display;
    if (!d) return ERR_WRONGUSAGE;
    if (d->layers_on) return ERR_LAYERSUPPORT2;
    // The quiet return comes after the display and layer checks, so those errors are reported for
    // a NaN position too.
    if (!somewhere) return 0;
    // Where colours stand for pens the top byte has no meaning, so the pixel is treated as opaque.
    const int level = palette_pens(d) ? 0 : int(colour >> 24);
    if (int err = bind_if_needed(L, d)) return err;
    // Resolved before the area test, which compares final pixel coordinates; the size passed is 1
    // because a pixel is one wide and one high.
    x = resolve_x(x, 1, 0, 0), y = resolve_y(y, 1, 0, 0);
    // 1 means outside and ends without an error; any other nonzero value is a real error code.
    if (int out = outside_area(x, y)) return out == 1 ? 0 : out;
    if (d->out_kind != OUTPUT_DISPLAY && !d->hw_double_buffer) return plot_offscreen(d, x, y, colour, level);
    return plot_display(L, d, x, y, colour, level);
}

int cmd_cls(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    const uint32_t colour = uint32_t(number_to_int32(arg_opt_number(L, 1, 0)));
    displayarrayinfo *d = current_display;
    if (!d) return ERR_WRONGUSAGE;
    if (int err = bind_if_needed(L, d)) return err;
    qmBGPic *pic = current_output_bgpic;
    if (d->out_kind == OUTPUT_DISPLAY || d->out_kind == OUTPUT_BGPIC) {
        // With a hardware double buffer the colour is used. For other displays and background
        // pictures it is not: clearing brings back the picture's own image.
        if (d->hw_double_buffer) return display_cls(d, colour & 0xFFFFFF);
        if (d->layers_on && pic) {
            for (qmLayer *l = layer_first(pic); l; l = layer_following(l)) {
                if (layer_services.async_uses && layer_services.async_uses(l)) return ERR_REMADLAYER;
                // The damage is noted while the layers still exist, because it is taken from their
                // shown_state and layers_free_all below ends them.
                if (d->out_kind == OUTPUT_BGPIC && !l->hidden)
                    layer_add_damage(L, &d->damage, l, l->shown_state);
            }
            layers_free_all(L, pic, 1, 1);
        } else if (pic) {
            if (bgpic_hooks.shown_list_free) bgpic_hooks.shown_list_free(pic);
            const qmImageSet &img = pic->shown;
            // The picture's image is copied over the back copy, in the form that both have: true
            // colour, pens, or both.
            if (img.bitmap && d->back_bitmap)
                blit_bitmap(img.bitmap, 0, 0, d->back_bitmap, 0, 0, pic->shown_width, pic->shown_height);
            if (img.chunky && d->back_pens)
                blit_rect_copy(nullptr, img.chunky, 0, 0, nullptr, d->back_pens, 0, 0, pic->shown_width,
                               pic->shown_height);
        }
        // Only a display has something on screen to repaint; a picture that is just the output
        // target is finished here.
        if (d->out_kind == OUTPUT_DISPLAY && display_services.redraw_display)
            display_services.redraw_display(L, d, 0);
        return 0;
    }
    const int w = pic ? pic->logical_width : 0, h = pic ? pic->logical_height : 0;
    if (d->out_bitmap) fill_bitmap_rect(d->out_bitmap, 0, 0, w, h, colour & 0xFFFFFF);
    if (qmBitmap *plane = d->out_alpha ? d->out_alpha : d->out_pens) {
        // Beside a bitmap the clear makes the plane fully opaque. Pens get the pen for the colour,
        // and a target with alpha alone gets the set intensity, or 255 when that is -1.
        int v = d->out_bitmap ? 255
                : d->out_pens ? pen_of(d, colour, nullptr, d->out_depth)
                              : get_alpha_intensity();
        if (v == -1) v = 255;
        fill_plane_rect(plane, 0, 0, w, h, v);
    }
    if (d->out_mask) fill_mask_rect(d->out_mask, 0, 0, w, h, d->out_bitmap ? 2 : get_mask_mode());
    if (d->double_buffer) display_mark_dirty(0, 0, w, h);
    return 0;
}

int cmd_read_pixel(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int x = 0, y = 0;
    // NaN and the infinities name no pixel: out of range like one outside the area
    const double fx = arg_check_number(L, 1), fy = arg_check_number(L, 2);
    const bool somewhere = shape_position(fx, &x) && shape_position(fy, &y);
    displayarrayinfo *d = current_display;
    if (!d) return ERR_WRONGUSAGE;
    if (!somewhere) return ERR_PIXELRANGE;
    x = resolve_x(x, 1, 0, 0), y = resolve_y(y, 1, 0, 0);
    // Unlike Plot, which ignores a position outside the area, reading there is an error, since
    // there is no value to give.
    if (int out = outside_area(x, y)) return out == 1 ? ERR_PIXELRANGE : out;
    const qmBGPic *pic = current_output_bgpic;
    double value = 0;
    switch (d->out_kind) {
    case OUTPUT_BGPIC:
        if (pic && pic->logical.bitmap) value = read_bitmap_pixel(pic->logical.bitmap, x, y, 0) & 0xFFFFFF;
        break;
    case OUTPUT_BRUSH:
        if (!d->out_bitmap || d->out_video) return ERR_WRONGUSAGE;
        value = read_bitmap_pixel(d->out_bitmap, x, y, 0) & 0xFFFFFF;
        break;
    case OUTPUT_DISPLAY:
        if (d->back_pens) {
            const int p = plane_byte(d->back_pens, x, y, 0, 0);
            // A pen that cannot be read counts as pen 0, which keeps the palette index from being
            // negative; without a palette the result is 0.
            value = pic && pic->palette ? pic->palette[p < 0 ? 0 : p] & 0xFFFFFF : 0;
        } else if (d->back_bitmap) {
            value = read_bitmap_pixel(d->back_bitmap, x, y, 0) & 0xFFFFFF;
        }
        break;
    case OUTPUT_MASK:
        if (d->out_video) return ERR_WRONGUSAGE;
        // The answer is 1 for a set mask bit and 0 for a clear one; a target without a mask reads
        // as 1, visible.
        value = d->out_mask ? read_bitmap_pixel(d->out_mask, x, y, 1) != 0 : 1;
        break;
    case OUTPUT_ALPHA: {
        if (d->out_video) return ERR_WRONGUSAGE;
        qmBitmap *plane = d->out_alpha ? d->out_alpha : d->out_pens;
        // Without a plane the pixel reads as 255, opaque; a plane that cannot be locked gives 0.
        const int v = plane ? plane_byte(plane, x, y, 0, 0) : 255;
        value = v < 0 ? 0 : v;
        break;
    }
    default: break;
    }
    vm_push_number(L, value);
    return 1;
}
