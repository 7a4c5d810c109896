// CreateDisplay and FreeDisplay: a new display record from its option table, its own bgpic filled with
// its backfill, its buffers and screen bitmap, and its place in the display list. A failed creation
// leaves nothing behind.
#include <cstring>
#include <strings.h>

#include "display/display_backend.h"
#include "display/display_options.h"
#include "display/display_size.h"
#include "display/geometry.h"
#include "display/monitors.h"
#include "display/open_display.h"
#include "display/video_seams.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "gfx/blit.h"
#include "gfx/pixfmt.h"
#include "layers/async_draw.h"
#include "libs/display/display_lib.h"
#include "objects/bgpic.h"
#include "objects/bgpic_images.h"
#include "objects/output.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/events.h"
#include "runtime/kept_names.h"

namespace {

// Frees a record that never reached the list, with what it owns.
struct RecordGuard {
    // Null once the display list has taken the record over; until then each early return in
    // display_create frees it through this guard.
    displayarrayinfo *d;
    qmVmState *L;
    ~RecordGuard() {
        if (!d) return;
        // Releasing frees what the record owns, so it has to come before the record's own memory
        // goes.
        display_release(d, L, 0);
        qmos_free(d);
    }
};

int monitor_size(displayarrayinfo *d, int *w, int *h) {
    return display_monitor_rect(d, nullptr, nullptr, w, h) ? ERR_GETMONITORINFO : 0;
}

// The display's own bgpic: the display size filled with its fill settings.
int make_own_bgpic(qmVmState *L, displayarrayinfo *d, qmidinfo id) {
    // Sizes are checked before any picture exists, so a refusal here has nothing to undo.
    if (!image_size_ok(d->width, d->height)) return ERR_BITMAP;
    qmBGPic *pic = nullptr;
    // The top byte is masked off, so 0x80FF0000 becomes 0xFF0000. Other fills start on black and
    // are painted over the image below.
    const uint32_t colour = d->fill_style == FILL_COLOR ? d->fill_color & 0xFFFFFFu : 0;
    if (int rc = bgpic_create_filled(&id, d->width, d->height, colour, nullptr, 0, -1, nullptr, 0, &pic))
        return rc;
    // The fill settings are kept with the picture because resize_bgpic paints the added area from
    // them later. A style of 0 is stored as a plain colour.
    pic->fill.fill_type = d->fill_style ? d->fill_style : FILL_COLOR;
    pic->fill.colour = d->fill_color & 0xFFFFFFu;
    pic->fill.gradient = d->gradient;
    pic->fill.texture_brush = d->texture_brush;
    pic->fill.texture_x = d->texture_x;
    pic->fill.texture_y = d->texture_y;
    pic->fill.made_from_fill = 1;
    if (pic->fill.fill_type != FILL_COLOR) {
        if (int rc = fill_backfill_image(&pic->fill, L, pic->loaded.bitmap, d->width, d->height, nullptr,
                                         nullptr, 0)) {
            // The display does not refer to the picture yet, so the record's guard could not free
            // it; it is freed here by its id.
            bgpic_free(L, &pic->header.id, 0);
            return rc;
        }
    }
    d->bgpic = pic;
    d->own_bgpic = 1;
    return 0;
}

// Resizes the display's bgpic in place: a new image filled with its fill, the old picture kept at the
// top left. Only a display's own picture changes size; a script's bgpic keeps its size.
int resize_bgpic(qmVmState *L, displayarrayinfo *d, int w, int h) {
    qmBGPic *pic = d->bgpic;
    if (!pic || !d->own_bgpic) return 0;
    // Returning early for an unchanged size also avoids needless repainting and reallocation.
    if (pic->shown_width == w && pic->shown_height == h) return 0;
    if (!image_size_ok(w, h)) return ERR_BITMAP;
    qmBitmap *image = alloc_bitmap(w, h, 0, nullptr);
    if (!image) return ERR_BITMAP;
    fill_bitmap_rect(image, 0, 0, w, h, pic->fill.fill_type == FILL_COLOR ? pic->fill.colour : 0);
    // the texture is the copy the picture made of its brush, which the script may have freed since
    if (pic->fill.fill_type != FILL_COLOR)
        if (int rc = fill_backfill_image(&pic->fill, L, image, w, h, nullptr, nullptr, 1)) {
            free_bitmap(image);
            return rc;
        }
    if (qmBitmap *old = pic->loaded.bitmap) {
        // Only the area both sizes share is copied. Going from 640 by 480 to 800 by 400 copies 640
        // by 400, and the 160 columns on the right show the fill.
        const int cw = std::min(w, pic->loaded_width), ch = std::min(h, pic->loaded_height);
        blit_bitmap(old, 0, 0, image, 0, 0, cw, ch);
    }
    // The scaled sets were made from the old image and its size, so they go before that image is
    // replaced.
    bgpic_free_scaled_sets(pic);
    if (pic->loaded.bitmap) free_bitmap(pic->loaded.bitmap);
    pic->loaded.bitmap = image;
    // All three views share the one new bitmap, so it has to be freed just once. The assignment
    // follows the change of loaded.bitmap, or the other two would still point at the freed image.
    pic->logical = pic->shown = pic->loaded;
    pic->loaded_width = pic->logical_width = pic->shown_width = w;
    pic->loaded_height = pic->logical_height = pic->shown_height = h;
    return 0;
}

// Reads from stack index 2, the option table of CreateDisplay. Absent keys leave the record's
// values alone.
int read_internal_keys(qmVmState *L, displayarrayinfo *d) {
    int v = 0, found = 0;
    if (option_flag(L, 2, "__backfill", nullptr)) d->backfill_display = 1;
    if (option_flag(L, 2, "__resourcemonitor", nullptr)) d->resource_monitor = 1;
    // A negative value stands for a percentage and is turned into pixels later in display_create,
    // once the display's size is known.
    if (opt_get_int(L, 2, "__restorewidth", &v, &found)) d->restore_width = v;
    if (opt_get_int(L, 2, "__restoreheight", &v, &found)) d->restore_height = v;
    char *text = nullptr;
    int length = 0;
    if (opt_get_string_copy(L, 2, "__placement", 0, nullptr, &text, &length, nullptr)) {
        // The record owns its copy of the text, so an earlier one is freed before it is replaced.
        if (d->placement) qmos_free(d->placement);
        d->placement = text;
        d->placement_length = length;
    }
    return 0;
}

} // namespace

bool display_recording() {
    // Without an installed video hook the answer is that nothing is being recorded.
    return video_seams.recording && video_seams.recording();
}

// Reads a switch that may be a boolean or a number, where non-zero means on. found is set to 1
// when the key is present and is not cleared otherwise, so the caller has to start it at 0 to tell
// an absent key from one that is off.
int option_flag(qmVmState *L, int table, const char *key, int *found) {
    if (vm_type(L, table) != QM_TTABLE) return 0;
    // A negative index counts from the top, and pushing would shift it. With five values on the
    // stack, -1 becomes 5 and stays right.
    if (table < 0) table = vm_get_top(L) + table + 1;
    push_raw_field(L, table, key);
    int v = 0;
    const int t = vm_type(L, -1);
    if (t != QM_TNIL) {
        if (found) *found = 1;
        v = t == QM_TBOOLEAN ? vm_to_boolean(L, -1) : (vm_to_number(L, -1) != 0);
    }
    // Takes the pushed value off again, so the stack is as the caller left it.
    vm_set_top(L, -2);
    return v;
}

namespace {

// The picture file of the backfill, whole: read into a buffer a byte longer than the field, so that a
// name the field cannot hold shows and is refused naming it (cut, it would load another picture).
int backfill_brush_file(qmVmState *L, int table, qmos_backfillstyle *b) {
    char name[BRUSH_FILE_SIZE + 1];
    if (!opt_get_string(L, table, "brushfile", name, int(sizeof name), nullptr)) return 0;
    // the picture is loaded whenever the window opens: the file named now, whatever folder is current then
    const std::string kept = fixed_file_name(L, name, KEPT_EXISTING);
    // The kept name can be longer than the one the script gave, so it needs its own length check
    // even though the first read succeeded.
    if (!copy_string_bounded(b->brush_file, BRUSH_FILE_SIZE, kept.c_str())) {
        // An empty field makes sure that no part of the refused name is loaded later.
        b->brush_file[0] = 0;
        set_error_string(name);
        return ERR_READFILE;
    }
    return 0;
}

} // namespace

// Reads the nested backfill table into b. An absent key is no error and leaves b alone, which is
// why display_parse_mode_options sets the defaults beforehand. The pushed field is taken off the
// stack on each way out.
int display_parse_backfill(qmVmState *L, int table, qmos_backfillstyle *b) {
    push_raw_field(L, table, "backfill");
    const int t = vm_type(L, -1);
    if (t == QM_TNIL) {
        vm_set_top(L, -2);
        return 0;
    }
    if (t != QM_TTABLE) {
        vm_set_top(L, -2);
        set_error_number(table);
        return ERR_TABEXPECTED;
    }
    // The absolute index keeps pointing at the nested table while the option readers push values
    // above it.
    const int bt = vm_get_top(L);
    int rc = 0;
    char name[64];
    if (opt_get_string(L, bt, "type", name, sizeof name, nullptr)) {
        const int v = backfill_type_value(name);
        if (v < 0) rc = ERR_WRONGUSAGE;
        b->type = v;
    }
    unsigned c = 0;
    if (!rc) {
        if (opt_get_uint(L, bt, "color", &c, nullptr)) b->color = c;
        // Both keys write the same field; startcolor is read second and wins when both are given.
        if (opt_get_uint(L, bt, "startcolor", &c, nullptr)) b->color = c;
        if (opt_get_uint(L, bt, "endcolor", &c, nullptr)) b->end_color = c;
        opt_get_int(L, bt, "x", &b->x, nullptr);
        opt_get_int(L, bt, "y", &b->y, nullptr);
        opt_get_int(L, bt, "brush", &b->brush, nullptr);
        // These three flags are overwritten even when their keys are absent, and then become 0.
        // The colours, the position and the brush keep their earlier values.
        b->scale_picture = option_flag(L, bt, "scalepicture", nullptr);
        b->hide_title_bar = option_flag(L, bt, "hidetitlebar", nullptr);
        b->smooth_scale = option_flag(L, bt, "smoothscale", nullptr);
        rc = backfill_brush_file(L, bt, b);
    }
    vm_set_top(L, -2);
    return rc;
}

// Shared by creating and opening a display, so options given at opening replace the matching ones
// from creation. The monitor has to be set in the record beforehand, because native sizes are
// measured on it.
int display_parse_mode_options(qmVmState *L, int table, displayarrayinfo *d) {
    char name[64];
    if (opt_get_string(L, table, "mode", name, sizeof name, nullptr)) {
        const int v = display_mode_value(name);
        if (v < 0) return ERR_WRONGUSAGE;
        d->mode.mode = v;
    }
    opt_get_int(L, table, "scrwidth", &d->mode.width, nullptr);
    opt_get_int(L, table, "scrheight", &d->mode.height, nullptr);
    opt_get_int(L, table, "scrdepth", &d->mode.depth, nullptr);
    int found = 0;
    const int desktop = option_flag(L, table, "desktop", &found);
    // Written only when the key was present, so opening without it keeps the choice made at
    // creation.
    if (found) d->mode.desktop = desktop;
    // Either side may be native on its own; a side with an explicit number is kept.
    if (d->mode.width == DISPLAY_NATIVE || d->mode.height == DISPLAY_NATIVE) {
        int mw = 0, mh = 0;
        if (int rc = monitor_size(d, &mw, &mh)) return rc;
        if (d->mode.width == DISPLAY_NATIVE) d->mode.width = mw;
        if (d->mode.height == DISPLAY_NATIVE) d->mode.height = mh;
    }
    // The backfill starts from its defaults on each call, so an option table without a backfill
    // drops the one from an earlier call.
    backfill_style_init(&d->mode.backfill);
    return display_parse_backfill(L, table, &d->mode.backfill);
}

// Makes the buffers and then passes the picture's size and depth to the adapter. With no picture,
// or an empty one, there is nothing to pass on and the call succeeds.
int display_buffers(qmVmState *L, displayarrayinfo *d) {
    if (int rc = display_make_buffers(L, d)) return rc;
    const qmBGPic *pic = d->bgpic;
    if (!pic || pic->shown_width <= 0 || pic->shown_height <= 0) return 0;
    return display_buffers_to_adapter(d, pic->shown_width, pic->shown_height, pic->depth);
}

// Needs the display's picture and scaling flags in place. It makes the buffers, gives a scaled
// display its window size, and allocates the screen bitmap last, at the size of the shown picture.
int display_prepare_images(qmVmState *L, displayarrayinfo *d) {
    if (int rc = display_buffers(L, d)) return rc;
    if (d->auto_scale || d->layer_scale) {
        // the window: the scaled area and the margins a display that shows another picture has around it
        int win_w = 0, win_h = 0;
        display_scaled_frame(d, &win_w, &win_h);
        // The window is placed at the monitor's corner and its inner size leaves room for the
        // borders: a monitor 1920 wide and borders of 10 give 1910. The position is absolute from
        // here on.
        if (d->flags & DISPFLAG_FITSCALE) {
            int mx = 0, my = 0, mw = 0, mh = 0;
            if (display_monitor_rect(d, &mx, &my, &mw, &mh)) return ERR_GETMONITORINFO;
            d->x = mx;
            d->y = my;
            win_w = mw - d->border_width;
            win_h = mh - d->border_height;
            d->x_relative = d->y_relative = 0;
        }
        if (win_w > 0 && win_h > 0) {
            // the window takes the scaled size; the picture keeps its resolution
            if (int rc = display_change_size(L, d, DISPLAY_KEEP, DISPLAY_KEEP, win_w, win_h, 0, 0, 0,
                                             DCS_CLOSED | DCS_KEEPSCREEN))
                return rc;
        }
    }
    // The screen bitmap follows the picture, not the window, whose size may be scaled.
    const int w = d->bgpic ? d->bgpic->shown_width : d->width;
    const int h = d->bgpic ? d->bgpic->shown_height : d->height;
    if (!image_size_ok(w, h)) return ERR_BITMAP;
    qmBitmap *screen = alloc_bitmap(w, h, BMF_CLEAR, nullptr);
    if (!screen) return ERR_BITMAP;
    // The old bitmap goes only after the new one was allocated, so a failed allocation leaves the
    // display with a usable one.
    if (d->screen_bitmap) free_bitmap(d->screen_bitmap);
    d->screen_bitmap = screen;
    return 0;
}

// Frees a display, closing it first if needed. The refusals all come before the record is
// unlinked, so a display that is current or still used by an asynchronous draw, a satellite or a
// video stays listed.
int display_free(qmVmState *L, const qmidinfo &id, int report_missing) {
    displayarrayinfo *d = nullptr;
    // With report_missing at 0 an unknown id counts as success, which is what display_create needs
    // when the number is still free.
    if (int rc = find_display(id, &d)) return report_missing ? rc : 0;
    if (int rc = vm_release_object(d)) return rc;
    if (d == current_display) return ERR_FREEADISPLAY;
    for (qmAsyncDraw *a = asyncdraw_first(); a; a = a->next)
        if (a->output == d) return ERR_ADFFREEDISP;
    if (d->satellites) return ERR_SATFREEDISP;
    if (video_seams.attached && video_seams.attached(d)) return ERR_VIDATTACHED;
    // Unlinked first: a thread that posts input finds a display only in the list, under the list's lock,
    // and keeps the lock until its event is queued. From here on nothing writes into the record or names
    // it in a new event while it is closed and released, and forgetting clears the events already queued.
    display_unlink(d);
    if (d->open)
        if (int rc = display_close(L, d, nullptr, CLOSEDISP_FREEBACKFILL | 0x10)) {
            // Put back under the id it had, so that scripts can still reach it.
            display_append(d, d->header.id); // a display that would not close stays
            return rc;
        }
    display_release(d, L, 0);
    // Events and the queue refer to the record by its address, so they are cleared before the
    // memory is freed.
    forget_display_events(d);
    event_purge_queued(L, EVENT_PURGE_DISPLAY, d);
    qmos_free(d);
    return 0;
}

// Builds the record step by step: options, scale, flags, picture, window size, buffers. The order
// matters because the picture is made at the unscaled size before width and height take on the
// scaled one. The record joins the list last.
int display_create(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    if (display_recording()) return ERR_VIDRECMULTI;
    int automatic = 0;
    const int number = arg_check_new_id(L, 1, &automatic);
    // A number already in use is freed and reused. If that display cannot be freed, for instance
    // because it is current, creation stops with that error.
    if (!automatic)
        if (int rc = display_free(L, qmidinfo{number, nullptr}, 0)) return rc;
    displayarrayinfo *d = nullptr;
    if (int rc = display_new(qmidinfo{automatic ? 0 : number, nullptr}, &d)) return rc;
    // From here each early return releases the half-built record.
    RecordGuard guard{d, L};
    d->fill_style = FILL_COLOR;
    d->fill_color = 0;
    const bool options = vm_type(L, 2) == QM_TTABLE;
    qmDisplayPaletteOptions palette = {};
    bool factor_given = false;
    if (options) {
        int scaled_given = 0, orient_given = 0, x_given = 0, y_given = 0;
        if (int rc = display_parse_options(2, L, d, current_display, 1, 0, &scaled_given, &orient_given,
                                           &x_given, &y_given))
            return rc;
        int found = 0;
        if (option_flag(L, 2, "hidden", &found)) d->flags |= DISPFLAG_HIDDEN;
        if (option_flag(L, 2, "layers", &found)) d->flags |= DISPFLAG_LAYERS;
        display_read_palette_options(L, 2, &palette);
        double factor = 1.0;
        found = 0;
        if (opt_get_number(L, 2, "scalefactor", &factor, &found)) {
            // Written this way so that zero, negative values and NaN are all refused.
            if (!(factor > 0)) return ERR_WRONGUSAGE;
            d->scale_factor = d->base_scale_factor = factor;
            factor_given = true;
        }
        read_internal_keys(L, d);
        if (int rc = display_parse_mode_options(L, 2, d)) return rc;
    }
    if (d->mode.mode == DISPMODE_SYSTEMSCALE) {
        // The script's own factor is kept as the base before the backing scale is multiplied in: a
        // factor of 1.5 on a backing scale of 2 keeps 1.5 and gives 3.0. The mode then becomes an
        // ordinary window.
        d->base_scale_factor = d->scale_factor;
        d->scale_factor *= d->backing_scale > 0 ? d->backing_scale : 1.0;
        d->mode.mode = DISPMODE_WINDOWED;
        if (d->scale_factor != 1.0) d->system_scale = 1;
        d->scaling_on = 1;
    }
    // A display of 640 by 480 at 1.5 gets a scaled size of 960 by 720. If neither way of scaling
    // was chosen, auto scaling is switched on, since a factor needs one of them.
    if (d->scale_factor != 1.0) {
        int sw = 0, sh = 0;
        if (int rc = display_scale_value(d->width, d->scale_factor, &sw)) return rc;
        if (int rc = display_scale_value(d->height, d->scale_factor, &sh)) return rc;
        if (!image_size_ok(sw, sh)) return ERR_BITMAP;
        display_set_scaled_size(d, sw, sh);
        if (!(d->flags & (DISPFLAG_AUTOSCALE | DISPFLAG_LAYERSCALE))) d->flags |= DISPFLAG_AUTOSCALE;
        d->scaling_on = 1;
    } else if (factor_given) {
        // A factor of exactly 1 given by the script needs no scaled size but still turns scaling
        // on, so coordinates and later size changes take the scaled route.
        d->scaling_on = 1;
    }
    if (d->scaling_on) display_scale_coords(d, &d->x, &d->y, 1, 1);
    // A negative restore size is a percentage of the width or height the display has at this
    // point, before the desktop or scaled size replaces it.
    if (d->restore_width < 0)
        if (int rc = display_percent_of(d->restore_width, d->width, &d->restore_width)) return rc;
    if (d->restore_height < 0)
        if (int rc = display_percent_of(d->restore_height, d->height, &d->restore_height)) return rc;
    if (d->mode.desktop) {
        int mw = 0, mh = 0;
        if (int rc = monitor_size(d, &mw, &mh)) return rc;
        d->width = mw;
        d->height = mh;
    }
    if (d->backfill_display || d->resource_monitor) d->flags |= DISPFLAG_HIDEFROMTASKBAR;
    d->auto_scale = (d->flags & DISPFLAG_AUTOSCALE) ? 1 : 0;
    d->layer_scale = (d->flags & DISPFLAG_LAYERSCALE) ? 1 : 0;
    d->smooth_scale = (d->flags & DISPFLAG_SMOOTHSCALE) ? 1 : 0;
    if (int rc = display_fullscreen_scale_options(d, L, 0, 0)) return rc;
    // The flags are read a second time because the full-screen scale options were handed the
    // record in between.
    d->auto_scale = (d->flags & DISPFLAG_AUTOSCALE) ? 1 : 0;
    d->layer_scale = (d->flags & DISPFLAG_LAYERSCALE) ? 1 : 0;
    if (d->layer_scale || (d->flags & DISPFLAG_LAYERS)) d->layers_on = 1;
    if (!d->auto_scale && !d->layer_scale) {
        display_clear_scaled_area(d);
    }
    // Skipped when the options already gave the display a picture; that one is then used as it is.
    if (!d->bgpic) {
        qmidinfo pic_id{0, reinterpret_cast<void *>(1)}; // an automatic handle
        // Display 1, given by number while declaring is set, gets bgpic 1 and replaces an existing
        // one. A desktop display refuses instead if bgpic 1 already exists.
        if (runtime_attrs.declaring && number == 1 && !automatic) {
            pic_id = qmidinfo{1, nullptr};
            if (d->mode.desktop) {
                qmBGPic *old = nullptr;
                if (find_bgpic(L, &pic_id, &old, 0) == 0) return ERR_DISPLAYDESKTOP;
            }
            if (int rc = bgpic_free(L, &pic_id, 0)) return rc;
        }
        if (int rc = palette.given ? display_make_palette_bgpic(d, pic_id, &palette)
                                   : make_own_bgpic(L, d, pic_id))
            return rc;
    }
    if ((d->auto_scale || d->layer_scale) && d->scaled_width > 0 && d->scaled_height > 0) {
        // From here on width and height are those of the window, while the picture keeps the
        // unscaled size it was made with.
        d->width = d->scaled_width;
        d->height = d->scaled_height;
    }
    display_reset_text_cursor(d, d->bgpic ? d->bgpic->shown_width : d->width);
    if (int rc = display_prepare_images(L, d)) return rc;
    if (!have_display_adapter() && display_backend.new_window_data)
        if (int rc = display_backend.new_window_data(L, d)) return rc;
    // 72 dots per inch times the backing scale, cut to a whole number: a scale of 2 gives 144. A
    // scale that is not positive counts as 1.
    d->dpi_x = d->dpi_y = int(72 * (d->backing_scale > 0 ? d->backing_scale : 1.0));
    // The guard lets go before the record enters the list; otherwise it would free a listed
    // display on return.
    guard.d = nullptr;
    // An automatic display is identified by its own address with number 0, and that handle is
    // returned to the script. A display created by number returns nothing.
    const qmidinfo id{automatic ? 0 : number, automatic ? d : nullptr};
    display_append(d, id);
    if (automatic) {
        const qmidinfo handle{0, d};
        return push_object_id(L, &handle);
    }
    return 0;
}

void display_create_install() {
    // Through these hooks the size code reaches the functions here, so they have to be installed
    // before a display changes size.
    display_size_services.bgpic_resize = resize_bgpic;
    // every size change makes the buffers here, so that a display adapter hears of them
    display_size_services.make_buffers = display_buffers;
}
