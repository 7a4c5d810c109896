// Display sizes and scaling. Every size product is taken in 64 bits first: a scale factor or a
// percentage from a script can push a size beyond the int range, which must be an error and never a
// short buffer.
#include "display/display_size.h"
#include "display/double_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "display/display_backend.h"
#include "display/display_blit.h"
#include "display/monitors.h"
#include "display/open_display.h"
#include "display/picture.h"
#include "display/positions.h"
#include "display/video_seams.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/pixfmt.h"

qmDisplaySizeServices display_size_services = {};

namespace {

struct NameValue {
    const char *name;
    int value;
};

constexpr NameValue mode_names[] = {
    {"windowed", 1},        {"fullscreen", 2},       {"fullscreenscale", 7}, {"ask", 3},
    {"fakefullscreen", 6},  {"moderequester", 4},    {"systemscale", 8},     {"__modeswitch", 9},
    {"autofullscreen", 10}, {"layerfullscreen", 11},
};
constexpr NameValue backfill_names[] = {{"color", 1}, {"gradient", 2}, {"texture", 3}, {"picture", 4}};

template <size_t N> const char *name_of(const NameValue (&table)[N], int value) {
    for (const NameValue &e : table)
        if (e.value == value) return e.name;
    return "(not found)";
}
template <size_t N> int value_of(const NameValue (&table)[N], const char *name) {
    if (!name) return -1;
    for (const NameValue &e : table)
        if (strcasecmp(e.name, name) == 0) return e.value;
    return -1;
}

bool is_marker(int v) {
    return v <= 0 || v == DISPLAY_KEEP || v == DISPLAY_NOT_GIVEN;
}

bool fits_int(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

// A window's side in the script's units: at least 1 however small the window, and within the int range
// however small the factor (the image size check refuses what is too large).
int window_to_script_units(int pixels, double factor) {
    const double v = std::trunc(pixels / factor);
    return v >= double(INT32_MAX) ? INT32_MAX : std::max(1, int(v));
}

void bgpic_size_of(const displayarrayinfo *d, int *w, int *h) {
    *w = d->width;
    *h = d->height;
    if (d->bgpic && display_services.bgpic_width) {
        *w = display_services.bgpic_width(d->bgpic);
        *h = display_services.bgpic_height(d->bgpic);
    }
}

// The size the script draws in: the bgpic's logical size, without a bgpic the display's own.
void logical_size_of(const displayarrayinfo *d, int *w, int *h) {
    *w = d->width;
    *h = d->height;
    if (d->bgpic && d->bgpic->logical_width > 0 && d->bgpic->logical_height > 0) {
        *w = d->bgpic->logical_width;
        *h = d->bgpic->logical_height;
    }
}

// x, y resolved on the display's monitor for a window of the outer size.
int resolve_position(displayarrayinfo *d, int x, int y) {
    int mx = 0, my = 0, mw = 0, mh = 0;
    if (display_monitor_rect(d, &mx, &my, &mw, &mh)) return ERR_GETMONITORINFO;
    if (x != DISPLAY_KEEP) d->x = mx + resolve_x(x, d->width + d->border_width, mw, 0);
    if (y != DISPLAY_KEEP) d->y = my + resolve_y(y, d->height + d->border_height, mh, 0);
    d->x_relative = d->y_relative = 0;
    return 0;
}

// The four handles of a set with their release functions, in one order.
using FreeFn = void (*)(qmBitmap *);
constexpr FreeFn free_kind[4] = {free_bitmap, free_mask, free_alpha, free_chunky};
void handles(const qmImageSet &s, qmBitmap *out[4]) {
    out[0] = s.bitmap, out[1] = s.mask, out[2] = s.alpha, out[3] = s.chunky;
}

// Frees the handles of set that neither keep_a nor keep_b holds; the sets share handles.
void free_unshared_set(const qmImageSet &set, const qmImageSet &keep_a, const qmImageSet &keep_b) {
    qmBitmap *h[4], *a[4], *b[4];
    handles(set, h), handles(keep_a, a), handles(keep_b, b);
    for (int i = 0; i < 4; i++)
        if (h[i] && h[i] != a[i] && h[i] != b[i]) free_kind[i](h[i]);
}

// The bgpic's loaded images scaled to width x height.
int scaled_from_loaded(const qmBGPic *pic, int width, int height, int smooth, qmImageSet *out) {
    *out = {};
    if (!image_size_ok(width, height)) return pic->loaded.chunky ? ERR_ALLOCCHUNKY : ERR_BITMAP;
    const qmImageSet &l = pic->loaded;
    if (!l.bitmap && !l.chunky) return ERR_BITMAP;
    return scale_image_set(l.bitmap, l.mask, l.alpha, l.chunky, 0, 0, nullptr, nullptr, pic->loaded_width,
                           pic->loaded_height, width, height, smooth, nullptr, &out->bitmap, &out->mask,
                           &out->alpha, &out->chunky);
}

// The picture is about to change size: refused while an effect holds its images (1314); layers showing
// parts of it keep what they show.
int detach_layers(qmVmState *L, qmBGPic *pic, int w, int h) {
    if (!pic || (w == pic->logical_width && h == pic->logical_height)) return 0;
    if (pic->lock_count > 0) return ERR_LOCKEDOBJ;
    return display_size_services.bgpic_detach_layers ? display_size_services.bgpic_detach_layers(L, pic) : 0;
}

int scale_logical(qmVmState *L, qmBGPic *pic, int w, int h, int smooth) {
    if (int rc = detach_layers(L, pic, w, h)) return rc;
    if (display_size_services.bgpic_scale_logical)
        return display_size_services.bgpic_scale_logical(L, pic, w, h, smooth);
    if (w == pic->logical_width && h == pic->logical_height) return 0;
    qmImageSet set = {};
    if (int rc = scaled_from_loaded(pic, w, h, smooth, &set)) return rc;
    // the new images exist: only now do the old ones go
    free_unshared_set(pic->shown, pic->logical, pic->loaded);
    free_unshared_set(pic->logical, pic->loaded, pic->loaded);
    pic->logical = pic->shown = set;
    pic->logical_width = pic->shown_width = w;
    pic->logical_height = pic->shown_height = h;
    return 0;
}

int rescale_shown(qmVmState *L, displayarrayinfo *d, qmBGPic *pic) {
    if (display_size_services.bgpic_rescale_shown)
        return display_size_services.bgpic_rescale_shown(L, d, pic);
    qmImageSet set = {};
    if (int rc = scaled_from_loaded(pic, d->scaled_width, d->scaled_height, d->smooth_scale, &set)) return rc;
    free_unshared_set(pic->shown, pic->logical, pic->loaded);
    pic->shown = set;
    pic->shown_width = d->scaled_width;
    pic->shown_height = d->scaled_height;
    return 0;
}

// Whether the display's background and work buffers have the size of its picture's shown images.
bool buffers_fit_picture(const displayarrayinfo *d) {
    const qmBGPic *pic = d->bgpic;
    if (!pic) return false;
    const qmBitmap *back = d->back_bitmap ? d->back_bitmap : d->back_pens;
    const qmBitmap *work = d->work_bitmap ? d->work_bitmap : d->work_pens;
    const auto fits = [pic](const qmBitmap *b) {
        return b && b->width == pic->shown_width && b->height == pic->shown_height;
    };
    return fits(back) && fits(work);
}

int make_buffers(qmVmState *L, displayarrayinfo *d) {
    return display_size_services.make_buffers ? display_size_services.make_buffers(L, d)
                                              : display_make_buffers(L, d);
}

// The display's picture at a new logical size: its own picture through the display library (which keeps
// what was drawn on it), a script's picture scaled as ScaleBGPic scales it.
int resize_picture(qmVmState *L, displayarrayinfo *d, int w, int h) {
    if (int rc = detach_layers(L, d->bgpic, w, h)) return rc;
    if (display_size_services.bgpic_resize)
        if (int rc = display_size_services.bgpic_resize(L, d, w, h)) return rc;
    qmBGPic *pic = d->bgpic;
    if (!pic || d->own_bgpic || (pic->logical_width == w && pic->logical_height == h)) return 0;
    return scale_logical(L, pic, w, h, d->smooth_scale);
}

// The videos shown straight on the display follow its scale, also back to their own geometry when the
// scaling went (the video code leaves those whose geometry stays as they are).
void rescale_videos(qmVmState *L, displayarrayinfo *d) {
    if (video_seams.rescaled) video_seams.rescaled(L, d, 0, 0);
}

// A scripted change of the logical size of a layer-scaled display: the window keeps its scaled area,
// the bgpic gets the new resolution and the layers follow the new ratio.
int layer_scripted_size(qmVmState *L, displayarrayinfo *d, int w, int h, int flags) {
    qmBGPic *pic = d->bgpic;
    if (pic && (w != pic->logical_width || h != pic->logical_height)) {
        if (int rc = scale_logical(L, pic, w, h, d->smooth_scale)) return rc;
        if (!(flags & DCS_SHOWNDIRECT)) {
            if (int rc = display_layer_rescale(L, d)) return rc;
        }
    }
    display_set_scale_factors(d, w, h);
    if (int rc = make_buffers(L, d)) return rc;
    if (d->open && !(flags & DCS_CLOSED) && display_services.redraw_display)
        display_services.redraw_display(L, d, 0);
    rescale_videos(L, d);
    display_reset_text_cursor(d, w);
    return 0;
}
} // namespace

int display_scale_value(int value, double factor, int *out) {
    const double v = std::trunc(double(value) * factor);
    if (!(v >= double(INT32_MIN) && v <= double(INT32_MAX))) return ERR_WRONGUSAGE;
    *out = int(v);
    return 0;
}

int display_percent_of(int value, int base, int *out) {
    if (base == 0) return ERR_BADDIMENSIONS;
    const int64_t v = int64_t(-int64_t(value)) * base / 100;
    if (!fits_int(v)) return ERR_WRONGUSAGE;
    *out = int(v);
    return 0;
}

void display_scale_coords(const displayarrayinfo *d, int *x, int *y, int sx, int sy) {
    if (!d->scaling_on) return;
    auto scale = [d](int *v) {
        if (!v || is_marker(*v)) return;
        int r = 0;
        // beyond the int range the value stays: the caller's own range checks refuse it
        if (display_scale_value(*v, d->scale_factor, &r) == 0) *v = r;
    };
    if (sx) scale(x);
    if (sy) scale(y);
}

int display_can_switch_mode(displayarrayinfo *d) {
    if (d->backfill_display || d->resource_monitor) return 0;
    if (d->fullscreen) return 1;
    const int monitor = display_overlapping_monitor(d);
    for (displayarrayinfo *o = display_list; o; o = o->next)
        if (o != d && o->open && o->fullscreen && o->monitor == monitor) return 0;
    return 1;
}

int display_scale_switch(const displayarrayinfo *d) {
    if (!(d->flags2 & DISPFLAG2_NOSCALESWITCH)) return 1;
    return (d->flags2 & DISPFLAG2_SCALESWITCH) ? 1 : 0;
}

const char *display_mode_name(int value) {
    return name_of(mode_names, value);
}
int display_mode_value(const char *name) {
    return value_of(mode_names, name);
}
const char *backfill_type_name(int value) {
    return name_of(backfill_names, value);
}
int backfill_type_value(const char *name) {
    return value_of(backfill_names, name);
}

namespace {

// The display's background and work buffers become the given ones (pixels or pens); the old go.
void swap_buffers(displayarrayinfo *d, qmBitmap *back, qmBitmap *work, qmBitmap *back_pens,
                  qmBitmap *work_pens) {
    display_finish_held();
    if (d->back_bitmap) free_bitmap(d->back_bitmap);
    if (d->work_bitmap) free_bitmap(d->work_bitmap);
    if (d->back_pens) free_chunky(d->back_pens);
    if (d->work_pens) free_chunky(d->work_pens);
    d->back_bitmap = back;
    d->work_bitmap = work;
    d->back_pens = back_pens;
    d->work_pens = work_pens;
}

// Whether the top-left w x h pixels of bm are all 0 (a bitmap that cannot be locked is not).
bool bitmap_all_zero(qmBitmap *bm, int w, int h) {
    // a cleared picture never drawn on is not read: reading would bring in its pages for nothing
    if (bitmap_known_clear(bm)) return true;
    qmBitmapLock l = {};
    if (!lock_bitmap(bm, LOCK_READONLY, &l)) return false;
    const size_t row = size_t(std::min(w, l.width)) * size_t(l.bytes_per_pixel);
    const size_t stride = size_t(l.pixels_per_row) * size_t(l.bytes_per_pixel);
    const int rows = std::min(h, l.height);
    // compared in pieces with a block of zeros: the C library's memcmp reads them many bytes at a time
    static const uint8_t zeros[16384] = {};
    bool zero = true;
    for (int y = 0; y < rows && zero; y++) {
        const auto *p = static_cast<const uint8_t *>(l.base) + size_t(y) * stride;
        for (size_t i = 0; i < row && zero; i += sizeof zeros)
            zero = std::memcmp(p + i, zeros, std::min(sizeof zeros, row - i)) == 0;
    }
    unlock_bitmap(&l);
    return zero;
}

// A palette picture's buffers are pens.
int make_pen_buffers(displayarrayinfo *d, qmBGPic *pic) {
    const int w = pic->shown_width, h = pic->shown_height;
    qmBitmap *back = alloc_chunky(w, h, 0);
    qmBitmap *work = back ? alloc_chunky(w, h, 0) : nullptr;
    if (!work) {
        if (back) free_chunky(back);
        return ERR_ALLOCCHUNKY;
    }
    blit_rect_copy(nullptr, pic->shown.chunky, 0, 0, nullptr, back, 0, 0, w, h);
    blit_rect_copy(nullptr, back, 0, 0, nullptr, work, 0, 0, w, h);
    swap_buffers(d, nullptr, nullptr, back, work);
    return 0;
}

} // namespace

int display_make_buffers(qmVmState *, displayarrayinfo *d) {
    if (!d->bgpic) return 0;
    qmBGPic *pic = d->bgpic;
    const int w = pic->shown_width, h = pic->shown_height;
    if (w <= 0 || h <= 0) return 0; // a picture without images yet
    if (!image_size_ok(w, h)) return ERR_BITMAP;
    if (pic->shown.chunky && !pic->shown.bitmap) {
        if (int rc = make_pen_buffers(d, pic)) return rc;
        return d->double_buffer ? realloc_display_buffer(d, w, h) : 0;
    }
    qmBitmap *back = alloc_bitmap(w, h, BMF_CLEAR, nullptr);
    qmBitmap *work = back ? alloc_bitmap(w, h, BMF_CLEAR, nullptr) : nullptr;
    if (!work) {
        if (back) free_bitmap(back);
        return ERR_BITMAP;
    }
    // both come cleared: a picture that is all 0 (a new display's black) is not copied, so that their
    // pages stay untouched until something is drawn
    if (pic->shown.bitmap && !bitmap_all_zero(pic->shown.bitmap, w, h)) {
        blit_bitmap(pic->shown.bitmap, 0, 0, back, 0, 0, w, h);
        blit_bitmap(back, 0, 0, work, 0, 0, w, h);
    }
    swap_buffers(d, back, work, nullptr, nullptr);
    // a double-buffered display's front buffer follows the new size
    return d->double_buffer ? realloc_display_buffer(d, w, h) : 0;
}

namespace {

int retransform_layers(qmVmState *L, displayarrayinfo *d, qmBGPic *pic) {
    return display_content.retransform_all ? display_content.retransform_all(L, d, pic) : 0;
}

// The picture at scale 1: its logical images shown, its layers transformed again for them.
int unscale_picture(qmVmState *L, displayarrayinfo *d, qmBGPic *pic) {
    free_unshared_set(pic->shown, pic->logical, pic->loaded);
    pic->shown = pic->logical;
    pic->shown_width = pic->logical_width;
    pic->shown_height = pic->logical_height;
    return retransform_layers(L, d, pic);
}

// A picture that layer scaling left at another resolution: shown at its own again. 0 or an error code.
int unscale_layer_scaled(qmVmState *L, displayarrayinfo *d, qmBGPic *pic) {
    if (!pic || (pic->shown_width == pic->logical_width && pic->shown_height == pic->logical_height &&
                 pic->shown.bitmap == pic->logical.bitmap && pic->shown.chunky == pic->logical.chunky))
        return 0;
    return unscale_picture(L, d, pic);
}

// One picture at the display's scaled area, its layers transformed again for it.
int layer_rescale_picture(qmVmState *L, displayarrayinfo *d, qmBGPic *pic) {
    if (!pic || d->scaled_width <= 0 || d->scaled_height <= 0 || pic->logical_width <= 0 ||
        pic->logical_height <= 0)
        return 0;
    if (d->scaled_width == pic->logical_width && d->scaled_height == pic->logical_height) {
        display_reset_scale_factors(d);
        return unscale_picture(L, d, pic);
    }
    if (pic->shown_width != d->scaled_width || pic->shown_height != d->scaled_height ||
        pic->shown.bitmap == pic->logical.bitmap)
        if (int rc = rescale_shown(L, d, pic)) return rc;
    display_set_scale_factors(d, pic->logical_width, pic->logical_height);
    return retransform_layers(L, d, pic);
}

} // namespace

int display_layer_rescale(qmVmState *L, displayarrayinfo *d) {
    // the picture that an asynchronous transition effect emulates follows the display as its picture
    // does; it goes first, so that the display's own picture leaves the scale factors
    qmBGPic *emulated =
        display_size_services.async_fx_picture ? display_size_services.async_fx_picture() : nullptr;
    if (emulated && emulated != d->bgpic) {
        const int w = emulated->shown_width, h = emulated->shown_height;
        const qmKeptScaleFactors kept(d);
        if (int rc = layer_rescale_picture(L, d, emulated)) return rc;
        // the effect composes its new image from the picture again
        if (emulated->shown_width != w || emulated->shown_height != h) emulated->modified = 1;
    }
    return layer_rescale_picture(L, d, d->bgpic);
}

namespace {

int change_size(qmVmState *L, displayarrayinfo *d, int x, int y, int w, int h, int smooth, int sw, int sh,
                int flags) {
    const bool by_user = flags & DCS_WINDOWPIXELS;
    // While a user's size waits for an effect to let go of the picture, the window's sizes go there and
    // the display keeps the picture's: the latest of them is the user's size.
    const bool waiting = d->deferred_width > 0;
    if (by_user && waiting) w = d->deferred_width, h = d->deferred_height;
    // a window the user shrank to a sliver (below a menu strip, or below the scale factor) is never the
    // script's wrong usage: the display keeps at least one pixel each way
    if (by_user) w = std::max(w, 1), h = std::max(h, 1);
    if (w <= 0 || h <= 0) return ERR_WRONGUSAGE;
    if (!image_size_ok(w, h)) return ERR_BITMAP;
    const bool scaled = d->auto_scale || d->layer_scale;
    const int old_w = d->width, old_h = d->height;
    const int old_x = d->x, old_y = d->y;
    if (by_user && !scaled && !d->scaling_on && d->bgpic && d->bgpic->lock_count > 0) {
        // a window the user resized while an effect holds the picture: the display keeps the picture's
        // size until the effect lets go (display_apply_deferred_sizes), so that drawing never meets
        // buffers of another size and nothing is lost; the window shows the picture at its top-left
        const qmBGPic *pic = d->bgpic;
        const bool fits = w == pic->logical_width && h == pic->logical_height;
        d->deferred_width = fits ? 0 : w, d->deferred_height = fits ? 0 : h;
        d->width = pic->logical_width, d->height = pic->logical_height;
        return 0;
    }
    // a user's size that waited is replaced by this one, the user's or the script's (a script's that
    // fails gives it back); after the script's the window takes the display's size again
    d->deferred_width = d->deferred_height = 0;
    const bool window_differs = waiting && !by_user;
    d->smooth_scale = smooth ? 1 : d->smooth_scale;
    if (d->layer_scale && (flags & DCS_SCRIPTED) && d->scaled_width > 0 && d->scaled_height > 0 &&
        !(d->flags & DISPFLAG_KEEPPROPORTIONS))
        return layer_scripted_size(L, d, w, h, flags);
    if ((flags & DCS_WINDOWPIXELS) && d->scaling_on && d->scale_factor != 1.0) {
        sw = w;
        sh = h;
        w = window_to_script_units(w, d->scale_factor);
        h = window_to_script_units(h, d->scale_factor);
        flags |= DCS_COORDSCALE;
    }
    int ww = w, wh = h; // the window size
    if ((flags & DCS_COORDSCALE) && d->scale_factor != 1.0) {
        if (!scaled)
            if (int rc = resize_picture(L, d, w, h)) return rc;
        if (sw > 0 && sh > 0) {
            ww = sw, wh = sh;
        } else {
            if (int rc = display_scale_value(w, d->scale_factor, &ww)) return rc;
            if (int rc = display_scale_value(h, d->scale_factor, &wh)) return rc;
        }
        if (!image_size_ok(ww, wh)) return ERR_BITMAP;
    }
    int bw, bh; // the picture's size before any change: without a bgpic, the display's own
    bgpic_size_of(d, &bw, &bh);
    const qmScaledArea old_area = display_scaled_area(d);
    d->width = ww;
    d->height = wh;
    // a picture that cannot take the new size (an effect holds it: 1314) leaves the display as it was,
    // so that a later change still finds the window at its old size
    const auto resize_or_keep = [&] {
        const int rc = resize_picture(L, d, ww, wh);
        if (rc) d->width = old_w, d->height = old_h, display_set_scaled_area(d, old_area);
        return rc;
    };
    if (flags & DCS_SCRIPTED) {
        if (scaled && (ww != bw || wh != bh) && !(flags & DCS_COORDSCALE))
            if (int rc = resize_or_keep()) return rc;
    }
    if (scaled) {
        if (d->bgpic) logical_size_of(d, &bw, &bh);
        if (int rc = display_fit_scaled_area(d, d->width, d->height, bw, bh)) return rc;
    } else {
        display_clear_scaled_area(d);
        if (!(flags & DCS_COORDSCALE) && (ww != bw || wh != bh))
            if (int rc = resize_or_keep()) return rc;
    }
    if (x != DISPLAY_KEEP || y != DISPLAY_KEEP)
        if (int rc = resolve_position(d, x, y)) return rc;
    if (d->layer_scale) {
        // the bgpic's shown images and the layers follow the new scaled area
        if (int rc = display_layer_rescale(L, d)) return rc;
    } else {
        // layer scaling went: the picture is shown at its own resolution again, its layers at scale 1
        if (int rc = unscale_layer_scaled(L, d, d->bgpic)) return rc;
        if (d->bgpic || !scaled) logical_size_of(d, &bw, &bh);
        if (scaled)
            display_set_scale_factors(d, bw, bh);
        else
            display_reset_scale_factors(d);
    }
    if (d->bgpic || !scaled) bgpic_size_of(d, &bw, &bh);

    const bool transparent = d->transparent_window;
    // the screen bitmap holds the composed picture at the bgpic's size; the window shows it scaled
    const bool renew = d->open ? !transparent : !(flags & DCS_KEEPSCREEN);
    if (renew && bw > 0 && bh > 0 &&
        (!d->screen_bitmap || d->screen_bitmap->width != bw || d->screen_bitmap->height != bh)) {
        qmBitmap *screen = alloc_bitmap(bw, bh, 0, nullptr);
        if (!screen) return ERR_BITMAP;
        fill_bitmap_rect(screen, 0, 0, bw, bh, 0);
        if (d->screen_bitmap) free_bitmap(d->screen_bitmap);
        d->screen_bitmap = screen;
    }
    // a window resize under auto scaling keeps the picture's resolution, and with it the buffers and
    // what was drawn into them: the window shows them stretched
    const bool keep_buffers = d->auto_scale && !d->layer_scale &&
                              !(flags & (DCS_SCRIPTED | DCS_COORDSCALE)) && buffers_fit_picture(d);
    if (!keep_buffers)
        if (int rc = make_buffers(L, d)) return rc;
    if (d->open && !(flags & DCS_CLOSED)) {
        if (d->width != old_w || d->height != old_h || d->x != old_x || d->y != old_y || window_differs)
            display_size_move_window(d);
        display_clamp_regions(d);
        if (display_services.redraw_display) display_services.redraw_display(L, d, 0);
    }
    rescale_videos(L, d);
    if ((flags & (DCS_SCRIPTED | DCS_COORDSCALE)) || !scaled) display_reset_text_cursor(d, bw);
    if (!(flags & DCS_NOSATEVENT) && (d->width != old_w || d->height != old_h))
        notify_satellites_size(d, d->width, d->height);
    return 0;
}

} // namespace

int display_change_size(qmVmState *L, displayarrayinfo *d, int x, int y, int w, int h, int smooth, int sw,
                        int sh, int flags) {
    const int waiting_w = d->deferred_width, waiting_h = d->deferred_height;
    const int rc = change_size(L, d, x, y, w, h, smooth, sw, sh, flags);
    // a scripted size replaces the user's waiting one only once it has taken effect: refused (an effect
    // holds the picture: 1314) or failed, it leaves the user's size to wait for the hold to end
    if (rc && !(flags & DCS_WINDOWPIXELS) && waiting_w > 0)
        d->deferred_width = waiting_w, d->deferred_height = waiting_h;
    return rc;
}

void display_apply_deferred_sizes(qmVmState *L) {
    for (displayarrayinfo *d = display_list; d; d = d->next) {
        const int w = d->deferred_width, h = d->deferred_height;
        if (w <= 0 || h <= 0 || (d->bgpic && d->bgpic->lock_count > 0)) continue;
        d->deferred_width = d->deferred_height = 0;
        display_change_size(L, d, DISPLAY_KEEP, DISPLAY_KEEP, w, h, d->smooth_scale, 0, 0,
                            DCS_WINDOWPIXELS | (d->open ? 0 : DCS_CLOSED));
    }
}

int display_fullscreen_scale_options(displayarrayinfo *d, qmVmState *L, int switch_flag, int layer_flag) {
    if (!switch_flag) {
        if (d->mode.mode != DISPMODE_FULLSCREENSCALE) return 0;
        d->mode.backfill.hide_title_bar = 1;
        int mw = 0, mh = 0;
        if (display_monitor_rect(d, nullptr, nullptr, &mw, &mh)) return ERR_GETMONITORINFO;
        display_set_scaled_size(d, mw, mh);
        d->flags |= DISPFLAG_BORDERLESS | DISPFLAG_FIXED;
        d->fullscreen_scaled = 1;
        d->mode.mode = DISPMODE_WINDOWED;
        if (!(d->flags & DISPFLAG_AUTOSCALE)) {
            if (d->flags & DISPFLAG_LAYERSCALE) {
                d->layer_scaled_fullscreen = 1;
            } else if (d->flags & DISPFLAG_NOSCALEENGINE) {
                d->restore_width = mw;
                d->restore_height = mh;
                display_set_scaled_size(d, 0, 0);
            } else {
                d->flags |= DISPFLAG_AUTOSCALE;
            }
        } else if (d->flags & DISPFLAG_LAYERSCALE) {
            d->layer_scaled_fullscreen = 1;
        }
        return 0;
    }
    const bool entering = !d->fullscreen_scaled;
    int scalemode = -1, x = d->x, y = d->y, w = 0, h = 0;
    bool borderless = false;
    if (entering) {
        d->saved_x = d->x;
        d->saved_y = d->y;
        d->saved_flags = d->flags;
        d->saved_flags2 = d->flags2;
        d->scaling_saved = d->scaling_on;
        display_scaled_frame(d, &d->restore_width, &d->restore_height);
        d->saved_valid = 1;
        d->scaling_on = 0;
        if (layer_flag)
            scalemode = SCALEMODE_LAYER;
        else if (!d->auto_scale && !d->layer_scale)
            scalemode = SCALEMODE_AUTO;
        if (display_monitor_rect(d, &x, &y, &w, &h)) return ERR_GETMONITORINFO;
        borderless = true;
    } else if (d->saved_valid) {
        x = d->saved_x;
        y = d->saved_y;
        w = d->restore_width;
        h = d->restore_height;
        d->scaling_on = d->scaling_saved;
        if (!(d->saved_flags & DISPFLAG_KEEPPROPORTIONS)) {
            d->flags &= ~DISPFLAG_KEEPPROPORTIONS;
            d->flags2 &= ~DISPFLAG2_NOKEEPPROPORTIONS;
        }
        borderless = d->saved_flags & DISPFLAG_BORDERLESS;
        if (w <= 0 || h <= 0) scalemode = SCALEMODE_NONE;
        d->saved_valid = 0;
    } else {
        x = y = POSITION_CENTER;
        scalemode = SCALEMODE_NONE;
    }
    // the window reopens at a position counted from its monitor's origin
    int mx = 0, my = 0;
    if (display_monitor_rect(d, &mx, &my, nullptr, nullptr) == 0) {
        if (!is_special_x(x)) x -= mx;
        if (!is_special_y(y)) y -= my;
    }
    const int t = vm_get_top(L);
    auto put = [&](const char *key, double v) {
        vm_push_string(L, key);
        vm_push_number(L, v);
        vm_set_field(L, t);
    };
    put("x", x);
    put("y", y);
    put("borderless", borderless ? 1 : 0);
    put("fixed", entering ? 1 : 0);
    put("__fullscreenscale", entering ? 1 : 0);
    if (scalemode >= 0) put("scalemode", scalemode);
    if (w) put("scalewidth", w);
    if (h) put("scaleheight", h);
    return 0;
}
