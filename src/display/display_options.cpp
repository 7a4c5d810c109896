// Display options: reading the option table of CreateDisplay and SetDisplayAttributes into a display
// record, filling a display's picture from its fill settings, and applying a changed table to an
// existing display. A change is parsed into a copy first and only the differences are acted on.
#include "display/display_options.h"

#include <cstdlib>
#include <cstring>

#include "display/display_size.h"
#include "display/geometry.h"
#include "display/menus.h"
#include "display/monitors.h"
#include "display/open_display.h"
#include "display/picture.h"
#include "display/positions.h"
#include "display/regions.h"
#include "display/video_seams.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/gradient.h"
#include "gfx/pixfmt.h"
#include "runtime/command.h"

qmDisplayOptionServices display_option_services{};

namespace {

struct Switch {
    const char *key;
    uint32_t bit;
};

constexpr Switch kFlagSwitches[] = {
    {"borderless", DISPFLAG_BORDERLESS},
    {"sizeable", DISPFLAG_SIZEABLE},
    {"fixed", DISPFLAG_FIXED},
    {"nohide", DISPFLAG_NOHIDE},
    {"nomodeswitch", DISPFLAG_NOMODESWITCH},
    {"active", DISPFLAG_ACTIVE},
    {"hidepointer", DISPFLAG_HIDEPOINTER},
    {"usequartz", DISPFLAG_USEQUARTZ},
    {"noclose", DISPFLAG_NOCLOSE},
    {"fitscale", DISPFLAG_FITSCALE},
    {"keepscreenon", DISPFLAG_KEEPSCREENON},
    {"hidefromtaskbar", DISPFLAG_HIDEFROMTASKBAR},
    {"hideoptionsmenu", DISPFLAG_HIDEOPTIONSMENU},
    {"nohardwarescale", DISPFLAG_NOHARDWARESCALE},
    {"disableblanker", DISPFLAG_DISABLEBLANKER},
    {"rememberposition", DISPFLAG_REMEMBERPOSITION},
    {"maximized", DISPFLAG_MAXIMIZED},
    {"traprmb", DISPFLAG_TRAPRMB},
    {"noscaleengine", DISPFLAG_NOSCALEENGINE},
    {"nativeunits", DISPFLAG_NATIVEUNITS},
    {"noliveresize", DISPFLAG_NOLIVERESIZE},
    {"alwaysontop", DISPFLAG_ALWAYSONTOP},
    {"singlemenu", DISPFLAG_SINGLEMENU},
};
constexpr Switch kFlag2Switches[] = {
    {"nocyclermenu", DISPFLAG2_NOCYCLERMENU},
    {"softwarerenderer", DISPFLAG2_SOFTWARERENDERER},
    {"vsync", DISPFLAG2_VSYNC},
};
// flags-2 bits that say a switch was given
constexpr uint32_t FLAG2_KEEPPROPORTIONS_GIVEN = 0x8;
constexpr uint32_t FLAG2_SMOOTHSCALE_GIVEN = 0x10;

// A change of any of these reopens the window.
constexpr uint32_t kReopenFlags = DISPFLAG_BORDERLESS | DISPFLAG_SIZEABLE | DISPFLAG_FIXED | DISPFLAG_NOHIDE |
                                  DISPFLAG_USEQUARTZ | DISPFLAG_NOCLOSE | DISPFLAG_KEEPPROPORTIONS |
                                  DISPFLAG_FITSCALE | DISPFLAG_KEEPSCREENON | DISPFLAG_HIDEFROMTASKBAR |
                                  DISPFLAG_HIDEOPTIONSMENU | DISPFLAG_NOHARDWARESCALE | DISPFLAG_MAXIMIZED;

void set_bit(uint32_t *word, uint32_t bit, int on) {
    *word = on ? (*word | bit) : (*word & ~bit);
}

// A switch: True / False, or any number (0 off).
bool read_switch(qmVmState *L, int table, const char *key, uint32_t *word, uint32_t bit) {
    push_raw_field(L, table, key);
    const int type = vm_type(L, -1);
    vm_set_top(L, -2);
    if (type == QM_TNIL) return false;
    int v = 0;
    if (type == QM_TBOOLEAN) {
        push_raw_field(L, table, key);
        v = vm_to_boolean(L, -1);
        vm_set_top(L, -2);
    } else {
        opt_get_int(L, table, key, &v, nullptr);
    }
    set_bit(word, bit, v != 0);
    return true;
}

void bgpic_logical_size(const qmBGPic *pic, int *w, int *h) {
    *w = pic ? pic->logical_width : 0;
    *h = pic ? pic->logical_height : 0;
}

bool pic_transparent(const qmBGPic *pic) {
    if (!pic) return false;
    if (display_services.bgpic_transparent) return display_services.bgpic_transparent(pic) != 0;
    return pic->logical.mask || pic->logical.alpha;
}

// Special positions (CENTER and the others) on the display's monitor; plain ones stay.
void place_on_monitor(displayarrayinfo *d, int *x, int *y) {
    if (!is_special_x(*x) && !is_special_y(*y)) return;
    int mx = 0, my = 0, mw = 0, mh = 0;
    display_monitor_rect(d, &mx, &my, &mw, &mh);
    if (is_special_x(*x)) *x = mx + resolve_x(*x, d->width + d->border_width, mw, 0);
    if (is_special_y(*y)) *y = my + resolve_y(*y, d->height + d->border_height, mh, 0);
}

bool palette_mode(const displayarrayinfo *d, const qmBGPic *pic) {
    (void)d;
    return pic && pic->depth >= 1 && pic->depth <= 8;
}

// The gradient keys; the full reader of the graphics objects when it is installed.
int read_gradient(qmVmState *L, int table, qmgradientinfo *g) {
    if (display_option_services.read_gradient) return display_option_services.read_gradient(L, table, g);
    opt_get_int(L, table, "gradientstyle", &g->style, nullptr);
    opt_get_uint(L, table, "gradientstartcolor", &g->start_color, nullptr);
    opt_get_uint(L, table, "gradientendcolor", &g->end_color, nullptr);
    opt_get_int(L, table, "gradientangle", &g->angle, nullptr);
    opt_get_number(L, table, "gradientcenterx", &g->center_x, nullptr);
    opt_get_number(L, table, "gradientcentery", &g->center_y, nullptr);
    opt_get_number(L, table, "gradientbalance", &g->balance, nullptr);
    opt_get_number(L, table, "gradientborder", &g->border, nullptr);
    return 0;
}

// The size of the display's monitor: 0 or 1558.
int monitor_size(displayarrayinfo *d, int *w, int *h) {
    int x = 0, y = 0;
    const int rc = display_monitor_rect(d, &x, &y, w, h);
    if (rc) return rc;
    return *w > 0 && *h > 0 ? 0 : ERR_GETMONITORINFO;
}

// A scaled side: NATIVE takes the monitor's, a negative value is a percentage of the base.
int resolve_scaled(displayarrayinfo *d, int *value, int base, bool width) {
    if (*value == DISPLAY_NATIVE) {
        int mw = 0, mh = 0;
        if (const int rc = monitor_size(d, &mw, &mh)) return rc;
        *value = width ? mw : mh;
        return 0;
    }
    if (*value < 0) return display_percent_of(*value, base, value);
    return 0;
}

int read_fill(qmVmState *L, int table, displayarrayinfo *d, int create, const qmBGPic *pic) {
    int style = d->fill_style;
    if (opt_get_int(L, table, "fillstyle", &style, nullptr)) {
        if (style < FILL_COLOR || style > FILL_TEXTURE) return ERR_WRONGUSAGE;
    } else if (create) {
        style = FILL_COLOR;
    }
    d->fill_style = style;
    const char *colour_key = !create && palette_mode(d, pic) ? "fillpen" : "color";
    opt_get_uint(L, table, colour_key, &d->fill_color, nullptr);
    opt_get_id(L, table, "texturebrush", &d->texture_brush, nullptr);
    opt_get_int(L, table, "texturex", &d->texture_x, nullptr);
    opt_get_int(L, table, "texturey", &d->texture_y, nullptr);
    return read_gradient(L, table, &d->gradient);
}

int count_monitors(displayarrayinfo *d) {
    const int n = display_count_monitors(d);
    return n > 0 ? n : 1;
}

} // namespace

int display_parse_options(int table, qmVmState *L, displayarrayinfo *d, displayarrayinfo *other, int create,
                          int reapply, int *scaled_given, int *orientation_given, int *x_given,
                          int *y_given) {
    (void)reapply;
    if (table < 0) table = vm_get_top(L) + table + 1;
    int sw_given = 0, sh_given = 0, xg = 0, yg = 0, og = 0;

    // 1. regions, switches, position, scaling, menu and monitor
    if (const int rc =
            region_list_parse(L, table, "dragregion", d->drag_regions, &d->drag_count, &d->drag_given))
        return rc;
    if (const int rc =
            region_list_parse(L, table, "sizeregion", d->size_regions, &d->size_count, &d->size_given))
        return rc;
    std::memcpy(d->drag_regions_saved, d->drag_regions, sizeof d->drag_regions);
    std::memcpy(d->size_regions_saved, d->size_regions, sizeof d->size_regions);
    for (const Switch &s : kFlagSwitches)
        read_switch(L, table, s.key, &d->flags, s.bit);
    for (const Switch &s : kFlag2Switches)
        read_switch(L, table, s.key, &d->flags2, s.bit);
    if (read_switch(L, table, "smoothscale", &d->flags, DISPFLAG_SMOOTHSCALE))
        d->flags2 |= FLAG2_SMOOTHSCALE_GIVEN;
    if (read_switch(L, table, "keepproportions", &d->flags, DISPFLAG_KEEPPROPORTIONS))
        d->flags2 |= FLAG2_KEEPPROPORTIONS_GIVEN;
    if (read_switch(L, table, "scaleswitch", &d->flags2, DISPFLAG2_SCALESWITCH))
        d->flags2 |= DISPFLAG2_NOSCALESWITCH;

    int x = d->x, y = d->y;
    xg = opt_get_int(L, table, "x", &x, nullptr);
    yg = opt_get_int(L, table, "y", &y, nullptr);
    if (!create && other) display_scale_coords(other, &x, &y, xg, yg);
    d->x = x, d->y = y;

    int sw = d->scaled_width, sh = d->scaled_height;
    sw_given = opt_get_int_or_percent(L, table, "scalewidth", 1, &sw, nullptr);
    sh_given = opt_get_int_or_percent(L, table, "scaleheight", 1, &sh, nullptr);
    if ((sw_given && sw == 0) || (sh_given && sh == 0)) return ERR_WRONGUSAGE;
    display_set_scaled_size(d, sw, sh);

    int mode = 0;
    if (opt_get_int(L, table, "scalemode", &mode, nullptr)) {
        switch (mode) {
        case SCALEMODE_NONE:
            d->flags &= ~(DISPFLAG_AUTOSCALE | DISPFLAG_LAYERSCALE);
            if (d->auto_scale && d->double_buffer && d->damage.capacity) d->damage.count = d->damage.capacity;
            display_clear_scaled_area(d);
            break;
        case SCALEMODE_AUTO: d->flags = (d->flags & ~DISPFLAG_LAYERSCALE) | DISPFLAG_AUTOSCALE; break;
        case SCALEMODE_LAYER: d->flags = (d->flags & ~DISPFLAG_AUTOSCALE) | DISPFLAG_LAYERSCALE; break;
        default: return ERR_WRONGUSAGE;
        }
    }
    og = opt_get_int(L, table, "orientation", &d->orientation, nullptr);
    opt_get_int(L, table, "immersivemode", &d->immersive_mode, nullptr);

    qmidinfo menu_id{};
    if (opt_get_id(L, table, "menu", &menu_id, nullptr)) {
        if (display_adapter() && !(display_adapter()->dispadapterflags & DISPADAPTER_MENUS))
            return ERR_DISPLAYADAPTERSUPPORT;
        menuarrayinfo *m = nullptr;
        if (const int rc = menu_find(menu_id, &m)) return rc;
        d->menu = m;
    }
    int monitor = 0;
    const bool monitor_given = opt_get_int(L, table, "monitor", &monitor, nullptr);
    if (monitor_given) {
        if (monitor < 1) return ERR_MONITORRANGE;
        d->monitor = monitor - 1;
        if (create) {
            if (!xg) d->x = POSITION_CENTER;
            if (!yg) d->y = POSITION_CENTER;
        }
    }

    // 2. a bgpic of the script's
    qmidinfo pic_id{};
    qmBGPic *pic = nullptr;
    bool skip = false;
    if (opt_get_id(L, table, "bgpic", &pic_id, nullptr)) {
        if (!display_option_services.find_bgpic) return ERR_FINDARRAY;
        if (const int rc = display_option_services.find_bgpic(L, pic_id, &pic)) return rc;
        for (displayarrayinfo *o = display_list; o; o = o->next)
            if (o->bgpic == pic && (create || o != other)) return ERR_MULTIBGPIC;
        d->bgpic = pic;
        d->own_bgpic = 0;
        bgpic_logical_size(pic, &d->width, &d->height);
        if (pic->fill.made_from_fill) {
            d->fill_style = pic->fill.fill_type;
            d->fill_color = pic->fill.colour;
            d->gradient = pic->fill.gradient;
            d->texture_brush = pic->fill.texture_brush;
            d->texture_x = pic->fill.texture_x;
            d->texture_y = pic->fill.texture_y;
        }
        skip = create;
    }
    if (!skip) {
        // 3. size
        opt_get_int(L, table, "width", &d->width, nullptr);
        opt_get_int(L, table, "height", &d->height, nullptr);
        // 4. fill
        const qmBGPic *fill_pic = pic ? pic : (other ? other->bgpic : nullptr);
        if (create || (fill_pic && fill_pic->fill.made_from_fill)) {
            if (const int rc = read_fill(L, table, d, create, fill_pic)) return rc;
        }
        // 5. the monitor's size, and sizes below 1
        if (d->width == DISPLAY_NATIVE || d->height == DISPLAY_NATIVE) {
            int mw = 0, mh = 0;
            if (const int rc = monitor_size(d, &mw, &mh)) return rc;
            if (d->width == DISPLAY_NATIVE) d->width = mw;
            if (d->height == DISPLAY_NATIVE) d->height = mh;
        }
        if (d->width < 1 || d->height < 1) return ERR_WRONGUSAGE;
    }

    // 6. title, scaled sizes, scaling words, monitor range
    opt_get_string(L, table, "title", d->title, DISPLAY_TITLE_SIZE, nullptr);
    sw = d->scaled_width, sh = d->scaled_height;
    if (const int rc = resolve_scaled(d, &sw, d->width, true)) return rc;
    if (const int rc = resolve_scaled(d, &sh, d->height, false)) return rc;
    display_set_scaled_size(d, sw, sh);
    d->auto_scale = (d->flags & DISPFLAG_AUTOSCALE) ? 1 : 0;
    d->layer_scale = (d->flags & DISPFLAG_LAYERSCALE) ? 1 : 0;
    d->smooth_scale = (d->flags & DISPFLAG_SMOOTHSCALE) ? 1 : 0;
    if (monitor_given && monitor > count_monitors(d)) return ERR_MONITORRANGE;

    if (scaled_given) *scaled_given = sw_given || sh_given;
    if (orientation_given) *orientation_given = og;
    if (x_given) *x_given = xg;
    if (y_given) *y_given = yg;
    return 0;
}

int fill_backfill_image(qmBGPicFill *fill, qmVmState *L, qmBitmap *rgb, int width, int height,
                        qmBitmap *chunky, uint32_t *target, int reuse) {
    if (width <= 0 || height <= 0) return 0;
    switch (fill->fill_type) {
    case FILL_GRADIENT:
        if (target) {
            qmGradientJob job{};
            job.pixels = target;
            job.bytes_per_pixel = 4;
            job.format = PIXFMT_ARGB32;
            job.width = width;
            job.height = height;
            job.pixels_per_row = width;
            job.gradient = &fill->gradient;
            make_gradient(&job);
        } else if (rgb) {
            fill_bitmap_gradient(rgb, 0, 0, width, height, &fill->gradient);
        }
        return 0;
    case FILL_TEXTURE:
        if (!display_option_services.fill_texture) return 0;
        return display_option_services.fill_texture(L, fill, rgb, width, height, chunky, target, reuse);
    default:
        if (target) {
            const size_t n = size_t(width) * size_t(height); // 64-bit count
            for (size_t i = 0; i < n; i++)
                target[i] = fill->colour;
        } else if (chunky) {
            fill_plane_rect(chunky, 0, 0, width, height, int(fill->colour & 0xff));
        } else if (rgb) {
            fill_bitmap_rect(rgb, 0, 0, width, height, fill->colour);
        }
        return 0;
    }
}

namespace {

// Holds the work and old copies of a display and clears the applying mark on every path.
struct ApplyCopies {
    displayarrayinfo *display;
    displayarrayinfo *work = nullptr;
    displayarrayinfo *old = nullptr;
    explicit ApplyCopies(displayarrayinfo *d) : display(d) {
        {
            VideoListLock hold; // the video threads read the mark
            d->applying_attributes = 1;
        }
        work = static_cast<displayarrayinfo *>(qmos_alloc(int(sizeof *d), 0));
        old = static_cast<displayarrayinfo *>(qmos_alloc(int(sizeof *d), 0));
        if (work) std::memcpy(static_cast<void *>(work), d, sizeof *d);
        if (old) std::memcpy(static_cast<void *>(old), d, sizeof *d);
    }
    ~ApplyCopies() {
        qmos_free(work);
        qmos_free(old);
        display->applying_attributes = 0;
    }
    ApplyCopies(const ApplyCopies &) = delete;
    ApplyCopies &operator=(const ApplyCopies &) = delete;
};

// Parses into a fresh copy of d with the bgpic's size and no bgpic.
int parse_into_copy(qmVmState *L, int table, displayarrayinfo *d, displayarrayinfo *work, int *scaled_given,
                    int *x_given, int *y_given, int *fullscreen_scale) {
    std::memcpy(static_cast<void *>(work), d, sizeof *d);
    bgpic_logical_size(d->bgpic, &work->width, &work->height);
    if (!d->bgpic) work->width = d->width, work->height = d->height;
    work->bgpic = nullptr;
    int og = 0;
    int reapply = 0;
    push_raw_field(L, table, "__fullscreenscale");
    if (vm_type(L, -1) != QM_TNIL) {
        work->fullscreen_scaled = number_to_int32(vm_to_number(L, -1));
        reapply = 1;
        *fullscreen_scale = 1;
    }
    vm_set_top(L, -2);
    return display_parse_options(table, L, work, d, 0, reapply, scaled_given, &og, x_given, y_given);
}

bool fill_differs(const displayarrayinfo *w, const qmBGPicFill &f) {
    return w->fill_style != f.fill_type || w->fill_color != f.colour || w->texture_x != f.texture_x ||
           w->texture_y != f.texture_y || w->texture_brush.id != f.texture_brush.id ||
           w->texture_brush.handle != f.texture_brush.handle ||
           std::memcmp(&w->gradient, &f.gradient, sizeof f.gradient) != 0;
}

int refill(qmVmState *L, displayarrayinfo *d, const displayarrayinfo *w) {
    qmBGPic *pic = d->bgpic;
    qmBGPicFill &f = pic->fill;
    if (palette_mode(d, pic)) {
        if (w->fill_style != FILL_COLOR) return ERR_PALETTEFILL;
        if (w->fill_color >= (1u << pic->depth)) return ERR_PENRANGE;
    }
    f.fill_type = w->fill_style;
    f.colour = w->fill_color;
    f.gradient = w->gradient;
    f.texture_brush = w->texture_brush;
    f.texture_x = w->texture_x;
    f.texture_y = w->texture_y;
    int rc = fill_backfill_image(&f, L, pic->logical.bitmap, pic->logical_width, pic->logical_height,
                                 pic->logical.chunky, nullptr, 0);
    if (!rc && pic->shown.bitmap && pic->shown.bitmap != pic->logical.bitmap)
        rc = fill_backfill_image(&f, L, pic->shown.bitmap, pic->shown_width, pic->shown_height,
                                 pic->shown.chunky, nullptr, 1);
    // the display composes from its background buffer, a copy of the picture made with the buffers
    if (!rc && (d->back_bitmap || d->back_pens))
        rc = fill_backfill_image(&f, L, d->back_pens ? nullptr : d->back_bitmap, pic->shown_width,
                                 pic->shown_height, d->back_pens, nullptr, 1);
    return rc;
}

} // namespace

int display_apply_attributes(qmVmState *L, int table, displayarrayinfo *d, int no_redraw) {
    if (table < 0) table = vm_get_top(L) + table + 1;
    const bool user_size_waiting = d->deferred_width > 0;
    ApplyCopies copies(d);
    if (!copies.work || !copies.old) return ERR_MEM;
    displayarrayinfo *w = copies.work, *old = copies.old;

    // 2. parse; a switch out of scaling first brings the display back unscaled
    int scaled_given = 0, xg = 0, yg = 0, fullscreen_scale = 0;
    if (const int rc = parse_into_copy(L, table, d, w, &scaled_given, &xg, &yg, &fullscreen_scale)) return rc;
    const bool was_scaled = (d->auto_scale || d->layer_scale) && d->scaled_width > 0;
    if (was_scaled && !w->auto_scale && !w->layer_scale) {
        int bw = d->width, bh = d->height;
        if (d->bgpic) bgpic_logical_size(d->bgpic, &bw, &bh);
        d->scaling_on = 0;
        d->scale_factor = 1.0;
        // sized to the picture while still scaled, so that the scale goes back to 1 and the layers are
        // placed for it; the window follows with the other changes below (the old copy keeps its size),
        // and the satellites of a closed display hear of the size there
        const int flags = DCS_CLOSED | DCS_KEEPSCREEN | (d->open ? 0 : DCS_NOSATEVENT);
        if (const int rc =
                display_change_size(L, d, DISPLAY_KEEP, DISPLAY_KEEP, bw, bh, d->smooth_scale, 0, 0, flags))
            return rc;
        d->auto_scale = d->layer_scale = 0;
        d->flags &= ~(DISPFLAG_AUTOSCALE | DISPFLAG_LAYERSCALE);
        display_clear_scaled_area(d);
        if (const int rc = parse_into_copy(L, table, d, w, &scaled_given, &xg, &yg, &fullscreen_scale))
            return rc;
    }
    qmBGPic *const new_pic = w->bgpic; // a bgpic the script gave

    // 3. what the sizes need
    if (!w->auto_scale && !w->layer_scale) {
        display_clear_scaled_area(w);
    }
    int old_bw = d->width, old_bh = d->height;
    if (d->bgpic) bgpic_logical_size(d->bgpic, &old_bw, &old_bh);
    bool size_change = false, new_shape = false;
    int nw = 0, nh = 0;
    if (new_pic) {
        bgpic_logical_size(new_pic, &nw, &nh);
        if (nw != old_bw || nh != old_bh) {
            if (w->scaling_on) {
                int sw = 0, sh = 0;
                if (const int rc = display_scale_value(nw, w->scale_factor, &sw)) return rc;
                if (const int rc = display_scale_value(nh, w->scale_factor, &sh)) return rc;
                display_set_scaled_size(w, sw, sh);
            }
            size_change = !w->auto_scale && !w->layer_scale;
            new_shape = !size_change;
            w->width = nw, w->height = nh;
        }
    } else if (w->width != old_bw || w->height != old_bh) {
        size_change = true;
    }
    const bool scaled_change = w->scaled_width != d->scaled_width || w->scaled_height != d->scaled_height;
    // a scaled display keeps its window for a picture of another size: the scaled area and the margins
    // are fitted anew in it (a new scaled size sizes the window, and the fit follows there)
    const bool refit = new_shape && !scaled_change && w->scaled_width > 0 && w->scaled_height > 0 &&
                       (w->flags & DISPFLAG_KEEPPROPORTIONS);
    if (refit)
        if (const int rc = display_fit_scaled_area(w, d->width, d->height, nw, nh)) return rc;

    // 4. the copy becomes the display; size, position and picture are changed by the steps below
    qmBGPic *const kept_pic = d->bgpic;
    // asked now: the display's own picture is freed when a new one replaces it
    const bool kept_transparent = pic_transparent(kept_pic);
    const int kx = d->x, ky = d->y, kw = d->width, kh = d->height;
    const qmScaledArea kept_area = display_scaled_area(d);
    {
        // the copy writes the list's link and the window's platform data (with their own values), which
        // other threads read under the list's lock
        DisplayListLock list;
        std::memcpy(static_cast<void *>(d), w, sizeof *d);
    }
    d->bgpic = kept_pic;
    d->x = kx, d->y = ky, d->width = kw, d->height = kh;
    if (!refit) display_set_scaled_area(d, kept_area);
    const bool borderless_changed = (old->flags ^ d->flags) & DISPFLAG_BORDERLESS;
    if (borderless_changed && d->open) display_determine_borders(d);

    // 5. a new bgpic
    if (new_pic && new_pic != kept_pic) {
        if (display_option_services.prepare_bgpic) {
            d->bgpic = new_pic;
            if (const int rc = display_option_services.prepare_bgpic(L, d, kept_pic)) return rc;
        } else {
            d->bgpic = new_pic;
        }
        d->own_bgpic = 0;
        int nw = 0, nh = 0;
        bgpic_logical_size(new_pic, &nw, &nh);
        display_reset_text_cursor(d, nw);
        // the picture CreateDisplay made for the display goes with it
        if (old->own_bgpic && kept_pic && display_services.free_bgpic)
            display_services.free_bgpic(L, kept_pic);
    }

    // 6. a new fill of the display's own picture
    if (!new_pic && d->bgpic && d->bgpic->fill.made_from_fill && fill_differs(w, d->bgpic->fill)) {
        if (const int rc = refill(L, d, w)) return rc;
    }

    // 7. size and scaled size
    int nx = xg && w->x != DISPLAY_NOT_GIVEN ? w->x : POSITION_CENTER;
    int ny = yg && w->y != DISPLAY_NOT_GIVEN ? w->y : POSITION_CENTER;
    if (size_change) {
        const int flags = DCS_SCRIPTED | DCS_CLOSED | DCS_KEEPSCREEN | (scaled_change ? DCS_SHOWNDIRECT : 0);
        if (const int rc =
                display_change_size(L, d, nx, ny, w->width, w->height, d->smooth_scale, 0, 0, flags))
            return rc;
    }
    const bool scaling_changed = d->auto_scale != old->auto_scale || d->layer_scale != old->layer_scale;
    if (scaled_change && w->scaled_width > 0 && w->scaled_height > 0) {
        display_set_scaled_size(d, w->scaled_width, w->scaled_height);
        if (const int rc =
                display_change_size(L, d, DISPLAY_KEEP, DISPLAY_KEEP, w->scaled_width, w->scaled_height,
                                    d->smooth_scale, 0, 0, DCS_CLOSED | DCS_KEEPSCREEN))
            return rc;
    } else if (scaled_change) {
        display_set_scaled_area(d, display_scaled_area(w));
    } else if (((((old->flags ^ d->flags) & DISPFLAG_KEEPPROPORTIONS) && !refit) || scaling_changed) &&
               (d->auto_scale || d->layer_scale) && d->scaled_width > 0 && d->scaled_height > 0) {
        // proportions switched on or off, or another scale mode: the same window, its scaled area fitted
        // anew for the picture it shows now, a new one too; the picture's shown images and its layers
        // follow the mode (built at the area's size for layer scaling, at their own for auto scaling)
        if (const int rc = display_change_size(L, d, DISPLAY_KEEP, DISPLAY_KEEP, d->width, d->height,
                                               d->smooth_scale, 0, 0, DCS_CLOSED | DCS_KEEPSCREEN))
            return rc;
    }
    // the picture's scale factors and scaled shape follow the new size, scaling or picture
    if ((size_change || scaled_change || scaling_changed || new_pic) && d->bgpic &&
        display_option_services.update_scale)
        if (const int rc = display_option_services.update_scale(L, d, d->bgpic)) return rc;
    const bool size_stayed = d->width == old->width && d->height == old->height;
    // a size the user gave while an effect held the picture is replaced by the script's own size, scale
    // mode or picture: the window takes the display's size again
    if (user_size_waiting &&
        (size_change || scaled_change || scaling_changed || (new_pic && new_pic != kept_pic)))
        d->deferred_width = d->deferred_height = 0;
    const bool window_resized = !size_stayed || (user_size_waiting && d->deferred_width == 0);
    if (size_change) {
        nx = d->x, ny = d->y; // placed by the size change
    } else {
        nx = xg && w->x != DISPLAY_NOT_GIVEN ? w->x : old->x;
        ny = yg && w->y != DISPLAY_NOT_GIVEN ? w->y : old->y;
        place_on_monitor(d, &nx, &ny);
    }
    bool position_changed = nx != old->x || ny != old->y;
    // plain positions the script gave count from the monitor; special ones are resolved on it already
    const int plain_x = xg && !is_special_x(w->x), plain_y = yg && !is_special_y(w->y);

    const bool regions_changed =
        d->drag_count != old->drag_count || d->size_count != old->size_count ||
        std::memcmp(d->drag_regions, old->drag_regions, sizeof(qmreginfo) * size_t(d->drag_count)) != 0 ||
        std::memcmp(d->size_regions, old->size_regions, sizeof(qmreginfo) * size_t(d->size_count)) != 0;
    const bool title_changed = std::strcmp(d->title, old->title) != 0;
    const bool menu_changed = d->menu != old->menu;
    const bool transparent = kept_transparent || pic_transparent(new_pic);

    int rc = 0;
    if (d->open) {
        // 8. an open window: reopen for a new style, else the smaller steps
        const bool reopen = ((old->flags ^ d->flags) & kReopenFlags) ||
                            ((new_pic || !size_stayed) && transparent) || fullscreen_scale;
        if (borderless_changed && !position_changed) {
            // the position names the frame: keep the inner area where it was
            if (d->flags & DISPFLAG_BORDERLESS) {
                nx = old->x + old->border_left, ny = old->y + old->border_top;
            } else {
                nx = old->x - d->border_left, ny = old->y - d->border_top;
            }
        }
        if (reopen && (position_changed || fullscreen_scale))
            display_mark_monitor_relative(d, plain_x, plain_y);
        if (reopen) {
            d->x = nx, d->y = ny;
            // a window keeps its item states: the close saves them, the new window applies them
            rc = display_close(L, d, nullptr,
                               CLOSEDISP_REOPEN | CLOSEDISP_KEEPFULLSCREEN | CLOSEDISP_SAVEMENU);
            if (!rc) rc = open_display_window(L, d, 0);
        } else {
            if (d->monitor != old->monitor) rc = display_move_backfill_along(L, d, old->monitor);
            if (window_resized || position_changed) {
                d->x = nx, d->y = ny;
                if (window_resized)
                    display_size_move_window(d);
                else
                    display_move_window(d);
            }
            if (regions_changed) display_clamp_regions(d);
            if (title_changed) display_set_title(d);
            if (!no_redraw && display_services.redraw_display) display_services.redraw_display(L, d, 0);
            if (menu_changed) {
                if (qmPluginInfo *ad = display_adapter()) {
                    using SetMenuBarFn = int (*)(void *, qmos_menutreeinfo *);
                    if (ad->SetMenuBar && !reinterpret_cast<SetMenuBarFn>(ad->SetMenuBar)(
                                              d->platform_data, menu_tree_of_display(d)))
                        rc = ERR_SETMENU;
                } else if (menu_backend.set_menu_bar) {
                    rc = menu_backend.set_menu_bar(d);
                }
                menu_drop_states(d);
            }
        }
    } else {
        // 9. a closed display keeps its new record
        d->x = nx, d->y = ny;
        if (position_changed) display_mark_monitor_relative(d, plain_x, plain_y);
        if (!size_stayed && !size_change) notify_satellites_size(d, d->width, d->height); // else told already
        if (!no_redraw && display_services.redraw_display) display_services.redraw_display(L, d, 0);
        if (menu_changed) menu_drop_states(d);
    }
    // 10. a picture given by the script is no longer the display's own
    if (new_pic) d->own_bgpic = 0;
    return rc;
}
