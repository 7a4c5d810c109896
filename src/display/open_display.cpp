// Opening, closing and showing displays.
#include "display/open_display.h"
#include "display/double_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "display/display_backend.h"
#include "display/display_options.h"
#include "display/display_size.h"
#include "display/menus.h"
#include "display/monitors.h"
#include "display/picture.h"
#include "display/video_seams.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "gfx/adapter_call.h"
#include "gfx/blit.h"
#include "os/qmos_timer.h"
#include "runtime/attributes.h"

qmOpenDisplayServices open_display_services = {};

namespace {

using AdapterOpenFn = void *(*)(const char *, int, int, int, int, uint32_t, const qmTagItem *);
using AdapterCloseFn = void (*)(void *);
using BordersFn = void (*)(uint32_t, int *, int *, int *, int *);

const char mode_question[] = "Please select desired display mode!";
const char mode_buttons[] = "Full screen (best fit)|Windowed|Full screen (manual select)|Cancel";

bool is_fullscreen_mode(int mode) {
    return mode == DISPMODE_FULLSCREEN;
}

bool shown_at_startup(const displayarrayinfo *d) {
    return !d->open && !(d->flags & DISPFLAG_HIDDEN) && !d->backfill_display;
}

// The adapter's OpenDisplay with the tag list in its fixed order.
int adapter_open(qmVmState *L, displayarrayinfo *d) {
    qmPluginInfo *ad = display_adapter();
    int x = d->x, y = d->y;
    uint32_t dflags = display_adapter_flags_word(d);
    qmTagItem tags[24];
    int n = 0;
    auto tag = [&](int t, uintptr_t v) { tags[n++] = qmTagItem{t, intptr_t(v)}; };
    tag(1, uintptr_t(d->width));
    tag(2, uintptr_t(d->height));
    tag(3, reinterpret_cast<uintptr_t>(&d->refresh_bracketing));
    tag(4, reinterpret_cast<uintptr_t>(&d->backend_word_a));
    tag(5, reinterpret_cast<uintptr_t>(L));
    tag(6, uintptr_t(d->monitor));
    tag(13, 32);
    tag(17, reinterpret_cast<uintptr_t>(&x));
    tag(18, reinterpret_cast<uintptr_t>(&y));
    tag(19, reinterpret_cast<uintptr_t>(&dflags));
    if (d->fullscreen) {
        tag(7, uintptr_t(d->mode.width));
        tag(8, uintptr_t(d->mode.height));
        tag(9, uintptr_t(d->mode.depth));
    }
    if (d->scaled_width && d->scaled_height) {
        tag(10, uintptr_t(d->scaled_width));
        tag(11, uintptr_t(d->scaled_height));
    }
    tag(12, uintptr_t(d->smooth_scale));
    tag(0, 0);
    void *data = gfxa::call<AdapterOpenFn>(ad->OpenDisplay, static_cast<const char *>(d->title), d->x, d->y,
                                           d->width, d->height, dflags, static_cast<const qmTagItem *>(tags));
    if (!data) return ERR_WINDOW;
    {
        DisplayListLock list; // threads that post input look displays up by it
        d->platform_data = data;
    }
    if (d->hw_double_buffer || (d->double_buffer_suspended && d->saved_hw_double_buffer))
        if (int rc = adapter_begin_double_buffer(d)) return rc;
    d->x = x;
    d->y = y;
    return 0;
}

void cut_regions(qmDisplayRegion *regions, int count, int width, int height) {
    for (int i = 0; i < count && i < DISPLAY_REGION_MAX; i++) {
        qmDisplayRegion &r = regions[i];
        if (r.x >= width) r.x = width - 1, r.width = 1;
        if (r.y >= height) r.y = height - 1, r.height = 1;
        if (r.x < 0) r.width += r.x, r.x = 0;
        if (r.y < 0) r.height += r.y, r.y = 0;
        if (r.x + r.width > width) r.width = width - r.x;
        if (r.y + r.height > height) r.height = height - r.y;
        if (r.width < 0) r.width = 0;
        if (r.height < 0) r.height = 0;
    }
}

// Mode ask and mode requester: the mode the user chose, or 1003.
int ask_mode(qmVmState *L, displayarrayinfo *d) {
    if (d->mode.mode == DISPMODE_ASK) {
        if (!open_display_services.system_request) return ERR_WINDOW;
        int chosen = 0;
        if (int rc = open_display_services.system_request(L, d, d->title, mode_question, mode_buttons, 4, 0,
                                                          &chosen))
            return rc;
        switch (chosen) {
        case 1: d->mode.mode = DISPMODE_FULLSCREEN; break;
        case 2: d->mode.mode = DISPMODE_WINDOWED; break;
        case 3: d->mode.mode = DISPMODE_MODEREQUESTER; break;
        default: return ERR_USERABORT;
        }
    }
    if (d->mode.mode != DISPMODE_MODEREQUESTER) return 0;
    const int count = display_backend.display_modes ? display_backend.display_modes(d, nullptr) : 0;
    if (count <= 0) return ERR_NODISPMODES;
    int *modes = static_cast<int *>(qmos_alloc(sizeof(int) * 5 * size_t(count), 1));
    char *entries = static_cast<char *>(qmos_alloc(size_t(count) * 24 + 1, 1));
    int rc = 0;
    if (!modes || !entries) rc = ERR_MEM;
    if (!rc) {
        display_backend.display_modes(d, modes);
        int preselect = -1;
        char *p = entries;
        for (int i = 0; i < count; i++) {
            const int w = modes[i * 5], h = modes[i * 5 + 1];
            if (preselect < 0 && w >= d->width && h >= d->height) preselect = i;
            p += std::snprintf(p, 24, "%dx%d", w, h) + 1;
        }
        *p = 0;
        if (preselect < 0) preselect = 0;
        int chosen = -1;
        if (!open_display_services.list_request)
            rc = ERR_WINDOW;
        else
            rc = open_display_services.list_request(L, d, d->title, mode_question, entries, preselect, 1,
                                                    &chosen);
        if (!rc && (chosen < 0 || chosen >= count)) rc = ERR_USERABORT;
        if (!rc) {
            d->mode.width = modes[chosen * 5];
            d->mode.height = modes[chosen * 5 + 1];
            d->mode.mode = DISPMODE_FULLSCREEN;
        }
    }
    qmos_free(modes);
    qmos_free(entries);
    return rc;
}

// The screen faded out for a mode change, and back in on every way out of it.
struct ScreenFade {
    void *token = nullptr;
    bool faded = false;
    explicit ScreenFade(bool want) {
        if (want && !have_display_adapter() && display_backend.fade_out)
            faded = display_backend.fade_out(&token) == 0;
    }
    ~ScreenFade() {
        if (faded && display_backend.fade_in) display_backend.fade_in(token);
    }
    ScreenFade(const ScreenFade &) = delete;
    ScreenFade &operator=(const ScreenFade &) = delete;
};

// A full screen of any kind, or a borderless window exactly as large as its monitor: `hidepointer`
// hides the pointer there.
bool covers_screen(displayarrayinfo *d) {
    if (d->fullscreen || d->fullscreen_scaled || d->fake_fullscreen) return true;
    if (!(d->flags & DISPFLAG_BORDERLESS)) return false;
    int mw = 0, mh = 0;
    return display_monitor_rect(d, nullptr, nullptr, &mw, &mh) == 0 && mw == d->width && mh == d->height;
}

// A desktop display shows the screen behind it: its monitor's pixels, grabbed before its window
// appears, become its picture (every image set of it that has its own pixels).
int show_desktop(displayarrayinfo *d) {
    int mx = 0, my = 0, mw = 0, mh = 0;
    if (display_monitor_rect(d, &mx, &my, &mw, &mh)) return ERR_GETMONITORINFO;
    qmBitmap *grab = nullptr;
    if (int rc = display_grab_pixels(d, mx, my, mw, mh, &grab)) return rc;
    if (qmBGPic *pic = d->bgpic) {
        qmBitmap *const targets[] = {pic->loaded.bitmap, pic->logical.bitmap, pic->shown.bitmap};
        for (size_t i = 0; i < std::size(targets); i++) {
            qmBitmap *t = targets[i];
            if (!t || (i > 0 && t == targets[0]) || (i > 1 && t == targets[1])) continue;
            blit_bitmap(grab, 0, 0, t, 0, 0, std::min(mw, t->width), std::min(mh, t->height));
        }
        pic->modified = 1;
    }
    free_bitmap(grab);
    return 0;
}

// The user's switch towards full screen (a key or the window's button) goes to full-screen scaling
// instead, and from there back into the window, unless the script said scaleswitch = False: done on the
// open window by applying attributes, with keepproportions and smoothscale unless the script switched
// them off.
int user_scale_switch(qmVmState *L, displayarrayinfo *d) {
    if (!L) return ERR_WRONGUSAGE;
    d->mode.mode = DISPMODE_WINDOWED; // a scaled full screen is a window as large as its monitor
    const bool entering = !d->fullscreen_scaled;
    vm_new_table(L);
    const int at = vm_get_top(L);
    // the options keep the window's flags for the way back, before the two are asked for
    int rc = display_fullscreen_scale_options(d, L, 1, 0);
    if (!rc && entering) {
        if (!(d->flags2 & DISPFLAG2_NOKEEPPROPORTIONS)) d->flags |= DISPFLAG_KEEPPROPORTIONS;
        if (!(d->flags2 & DISPFLAG2_NOSMOOTHSCALE)) d->smooth_scale = 1;
    }
    if (!rc) rc = display_apply_attributes(L, at, d, 0);
    vm_set_top(L, at - 1);
    return rc;
}

int main_chunk_callback(qmVmState *L) {
    return vm_protected_call(L, 0, 0, 0);
}

} // namespace

int run_main_chunk(qmVmState *L) {
    if (int rc = qmos_start_timer_thread()) return rc;
    int rc;
    if (have_display_adapter() && open_display_services.adapter_main_loop)
        rc = open_display_services.adapter_main_loop(L, main_chunk_callback);
    else
        rc = main_chunk_callback(L);
    qmos_stop_timer_thread();
    return rc;
}

int display_after_first_open(qmVmState *L, displayarrayinfo *first) {
    if (open_display_services.realize_brushes)
        if (int rc = open_display_services.realize_brushes(L, 0, 0)) return rc;
    if (open_display_services.after_first_open)
        if (int rc = open_display_services.after_first_open(L, first)) return rc;
    if (open_display_services.realize_bgpics)
        if (int rc = open_display_services.realize_bgpics(L)) return rc;
    if (!runtime_attrs.quiet) {
        print_done();
        console_printf("And Action!\n");
    }
    set_runtime_attrs(L, RT_QUIET, 1, 0);
    if (first && first->mode.desktop)
        if (int rc = show_desktop(first)) return rc;
    for (displayarrayinfo *d = display_list; d; d = d->next)
        if (open_display_services.prepare_first_picture)
            if (int rc = open_display_services.prepare_first_picture(L, d)) return rc;
    return 0;
}

int open_initial_displays(qmVmState *L) {
    // the screen is set up only for an applet that shows a window (display_create_window starts it);
    // without a screen the first window that cannot open says so
    print_progress("Preparing display", nullptr, 1);
    bool first = true;
    for (displayarrayinfo *d = display_list; d; d = d->next) {
        if (!shown_at_startup(d)) continue;
        d->activate = (d->flags & DISPFLAG_ACTIVE) ? 1 : 0;
        if (int rc = open_display_window(L, d, OPENDISP_STARTUP | (first ? OPENDISP_FIRST : 0))) return rc;
        first = false;
    }
    if (first)
        if (int rc = display_after_first_open(L, display_list)) return rc;
    displayarrayinfo *current = nullptr;
    for (displayarrayinfo *d = display_list; d && !current; d = d->next)
        if ((d->flags & DISPFLAG_ACTIVE) && !(d->flags & DISPFLAG_HIDDEN) && !d->backfill_display)
            current = d;
    if (current) {
        if (current->open) display_activate(current, 1);
    } else {
        find_display(qmidinfo{1, nullptr}, &current);
    }
    if (current) current_display = current;
    if (current && open_display_services.select_output)
        return open_display_services.select_output(L, current);
    return 0;
}

void display_determine_borders(displayarrayinfo *d) {
    int left = 0, right = 0, top = 0, bottom = 0;
    if (qmPluginInfo *ad = display_adapter()) {
        gfxa::call<BordersFn>(ad->DetermineBorderSizes, display_adapter_flags_word(d), &left, &right, &top,
                              &bottom);
        d->border_left = left;
        d->border_top = top;
        d->border_width = left + right;
        d->border_height = top + bottom;
    } else if (display_backend.border_sizes) {
        display_backend.border_sizes(d);
    }
    d->borders_known = 1;
}

void display_clamp_regions(displayarrayinfo *d) {
    cut_regions(d->drag_regions, d->drag_count, d->width, d->height);
    cut_regions(d->size_regions, d->size_count, d->width, d->height);
}

int display_create_window(qmVmState *L, displayarrayinfo *d, int activate, int) {
    // the first window starts the application, so that its monitors are known for the placement
    if (!have_display_adapter() && display_backend.start_application) display_backend.start_application(L);
    if (int code = display_place_window(d)) return code;
    display_clamp_regions(d);
    int rc;
    if (display_adapter()) {
        rc = adapter_open(L, d);
    } else {
        if (!d->platform_data && display_backend.new_window_data)
            if (int code = display_backend.new_window_data(L, d)) return code;
        rc = display_backend.open_window
                 ? display_backend.open_window(d, activate, d->window_mask, d->window_alpha)
                 : ERR_WINDOW;
    }
    if (rc) return rc;
    if (!display_adapter() && video_seams.resume) video_seams.resume(d);
    display_determine_borders(d);
    // a brush that cannot go back into video memory stays a memory brush
    if (open_display_services.restore_hardware_brushes) open_display_services.restore_hardware_brushes(d);
    d->open = 1;
    d->activate = activate;
    d->transparent_window = d->window_alpha ? 1 : 0;
    // item states saved when the window closed are applied to the new window
    if (d->menu_restore) {
        if (d->menu && !d->fullscreen)
            menu_restore_states(d);
        else
            menu_drop_states(d);
    }
    // the pointer is a setting of the whole screen here: every window says what it shows
    if ((d->flags & DISPFLAG_HIDEPOINTER) && covers_screen(d))
        display_show_pointer(d, 0);
    else if (d->pointer_hidden)
        display_show_pointer(d, 0);
    else if (d->pointer)
        display_set_pointer(d, d->pointer, 0);
    else
        display_show_pointer(d, 1);
    if (display_services.redraw_display) display_services.redraw_display(L, d, 0);
    qmos_time_now(&d->last_frame_time);
    return 0;
}

int open_display_window(qmVmState *L, displayarrayinfo *d, int flags) {
    if ((flags & OPENDISP_SWITCH) && !(flags & OPENDISP_STARTUP) && d->mode.mode == DISPMODE_FULLSCREEN &&
        display_scale_switch(d))
        return user_scale_switch(L, d);
    if (d->mode.desktop && have_display_adapter()) return ERR_DISPLAYADAPTERSUPPORT;
    if (d->mode.desktop && (d->auto_scale || d->layer_scale)) return ERR_DDAUTOSCALE;
    if (d->mode.desktop) {
        d->mode.mode = DISPMODE_WINDOWED;
        d->flags = (d->flags & (DISPFLAG_DISABLEBLANKER | DISPFLAG_USEQUARTZ)) | DISPFLAG_BORDERLESS |
                   DISPFLAG_FIXED | DISPFLAG_NOMODESWITCH | DISPFLAG_NOHIDE | DISPFLAG_ACTIVE |
                   DISPFLAG_ALWAYSONTOP;
    }
    if (int rc = ask_mode(L, d)) return rc;
    const uint32_t window_flags = d->flags, window_flags2 = d->flags2; // before full screen changes them
    switch (d->mode.mode) {
    case DISPMODE_FAKEFULLSCREEN:
        d->flags |= DISPFLAG_BORDERLESS | DISPFLAG_FIXED;
        d->fake_fullscreen = 1;
        break;
    case DISPMODE_FULLSCREEN:
        d->flags |= DISPFLAG_BORDERLESS | DISPFLAG_FIXED;
        if (!d->mode.width) d->mode.width = d->width;
        if (!d->mode.height) d->mode.height = d->height;
        break;
    default:
        if (!(flags & OPENDISP_SWITCH)) d->fake_fullscreen = 0;
        break;
    }
    // what surrounds the display: none with an adapter or on a desktop display; else its own backfill,
    // or black without a menu bar for a full screen that has none
    qmos_backfillstyle backfill = d->mode.backfill;
    if (have_display_adapter() || d->mode.desktop) {
        backfill.type = 0;
        backfill.hide_title_bar = 1;
    } else if (!backfill.type && (is_fullscreen_mode(d->mode.mode) ||
                                  d->mode.mode == DISPMODE_FAKEFULLSCREEN || d->fake_fullscreen)) {
        backfill_style_init(&backfill);
        backfill.type = BACKFILL_COLOR;
        backfill.color = 0;
        backfill.hide_title_bar = 1;
    }
    if (!have_display_adapter() && is_fullscreen_mode(d->mode.mode))
        for (displayarrayinfo *o = display_list; o; o = o->next)
            if (o != d && !o->backfill_display && o->fullscreen && o->monitor == d->monitor)
                return ERR_MONITORFULLSCREEN;
    const ScreenFade fade((flags & OPENDISP_SWITCH) || is_fullscreen_mode(d->mode.mode));
    if (flags & OPENDISP_SWITCH)
        if (int rc = display_close(L, d, nullptr,
                                   CLOSEDISP_REOPEN | CLOSEDISP_KEEPFULLSCREEN | CLOSEDISP_SAVEMENU))
            return rc;
    if ((flags & OPENDISP_SWITCH) && open_display_services.free_backfill_objects)
        open_display_services.free_backfill_objects(L, d);
    const int was_fullscreen = d->fullscreen;
    d->fullscreen = is_fullscreen_mode(d->mode.mode) ? 1 : 0;
    if (flags & OPENDISP_SWITCH) {
        if (d->fullscreen && !was_fullscreen) {
            // entering full screen from a window: keep where the window was
            d->saved_x = d->x;
            d->saved_y = d->y;
            d->saved_flags = window_flags;
            d->saved_flags2 = window_flags2;
            d->saved_valid = 1;
            d->x = d->y = POSITION_CENTER; // on the display's monitor
            d->x_relative = d->y_relative = 1;
        } else if (!d->fullscreen && was_fullscreen && d->saved_valid) {
            d->x = d->saved_x;
            d->y = d->saved_y;
            d->flags = d->saved_flags;
            d->flags2 = d->saved_flags2;
            d->saved_valid = 0;
        } else {
            d->x = d->y = POSITION_CENTER; // on the display's monitor
            d->x_relative = d->y_relative = 1;
            if (d->fullscreen)
                d->flags |= DISPFLAG_BORDERLESS | DISPFLAG_FIXED;
            else
                d->flags &= ~uint32_t(DISPFLAG_BORDERLESS | DISPFLAG_FIXED);
        }
        d->activate = 1;
    }
    if (flags & OPENDISP_FIRST)
        if (int rc = display_after_first_open(L, d)) {
            d->fullscreen = 0;
            return rc;
        }
    // the backfill is made once the screen has its mode, and its window opens below the display's
    displayarrayinfo *fill = nullptr;
    if (backfill.type && open_display_services.make_backfill_display) {
        if (int rc = open_display_services.make_backfill_display(L, d, &backfill)) {
            d->fullscreen = 0;
            return rc;
        }
        if (find_display(d->backfill_display_id, &fill) || !fill) fill = nullptr;
    }
    auto fail = [&](int rc) {
        if (open_display_services.free_backfill_objects) open_display_services.free_backfill_objects(L, d);
        d->fullscreen = 0;
        return rc;
    };
    if (fill && !fill->open)
        if (int rc = display_create_window(L, fill, 0, 1)) return fail(rc);
    if (!d->fullscreen && !d->scaled_width && d->restore_width > 0 && d->restore_height > 0 &&
        (d->restore_width != d->width || d->restore_height != d->height) && display_services.change_size)
        display_services.change_size(L, d, DISPLAY_KEEP, DISPLAY_KEEP, d->restore_width, d->restore_height, 0,
                                     0);
    if (int rc = display_create_window(L, d, d->activate, 1)) return fail(rc);
    return 0;
}

void display_store_placement(qmVmState *L, displayarrayinfo *d) {
    if (!L || !(d->flags & DISPFLAG_REMEMBERPOSITION) || d->header.id.handle) return;
    const int top = vm_get_top(L);
    vm_push_string(L, "__placement");
    vm_direct_get(L, VM_REGISTRY_INDEX);
    if (vm_type(L, -1) != QM_TTABLE) {
        vm_set_top(L, top);
        vm_push_string(L, "__placement");
        vm_new_table(L);
        vm_direct_set(L, VM_REGISTRY_INDEX);
        vm_push_string(L, "__placement");
        vm_direct_get(L, VM_REGISTRY_INDEX);
    }
    vm_push_number(L, d->header.id.id);
    vm_new_table(L);
    auto field = [L](const char *name, double value) {
        vm_push_string(L, name);
        vm_push_number(L, value);
        vm_direct_set(L, -3);
    };
    const bool window = !d->fullscreen;
    field("active", window ? 1 : 0);
    if (window) {
        int scaled_w = 0, scaled_h = 0;
        display_scaled_frame(d, &scaled_w, &scaled_h);
        if (scaled_w <= 0 || scaled_h <= 0) scaled_w = d->width, scaled_h = d->height;
        field("x", d->x);
        field("y", d->y);
        field("width", d->width);
        field("height", d->height);
        field("scalefactor", d->base_scale_factor);
        field("scalewidth", scaled_w);
        field("scaleheight", scaled_h);
        field("autoscale", d->auto_scale);
        field("layerscale", d->layer_scale);
        field("sizeable", (d->flags & DISPFLAG_SIZEABLE) ? 1 : 0);
        vm_push_string(L, "osdata");
        if (d->placement && d->placement_length > 0) {
            std::string text(d->placement, size_t(d->placement_length));
            vm_push_string(L, text.c_str());
        } else {
            vm_push_string(L, "");
        }
        vm_direct_set(L, -3);
        d->restore_width = d->width;
        d->restore_height = d->height;
    }
    vm_direct_set(L, -3);
    vm_set_top(L, top);
    if (open_display_services.save_placement) open_display_services.save_placement(L);
}

int display_close(qmVmState *L, displayarrayinfo *d, displayarrayinfo *p, int flags) {
    // the window's bitmaps go: a command that holds the display may still draw into them
    if (vm_object_held(d)) return ERR_NOCALLBACK;
    if (!p) p = d;
    if ((flags & CLOSEDISP_SAVEMENU) && d->menu && !d->fullscreen)
        if (int rc = menu_save_states(d)) return rc;
    // hardware brushes live in the window's video memory: kept as pixels when the window comes back,
    // else freed; a failed save still closes (what was saved comes back with the next window)
    int rc = 0;
    if (flags & CLOSEDISP_REOPEN) {
        if (open_display_services.save_hardware_brushes) rc = open_display_services.save_hardware_brushes(p);
    } else if (open_display_services.free_hardware_brushes) {
        open_display_services.free_hardware_brushes(L, d);
    }
    // the adapter's double buffer goes with the window and is begun again when it reopens
    if (p->platform_data &&
        (d->hw_double_buffer || (d->double_buffer_suspended && d->saved_hw_double_buffer)))
        adapter_end_double_buffer(p);
    if (qmPluginInfo *ad = display_adapter()) {
        gfxa::call<AdapterCloseFn>(ad->CloseDisplay, p->platform_data);
        DisplayListLock list;
        p->platform_data = nullptr;
    } else if (display_backend.close_window) {
        if (video_seams.suspend) video_seams.suspend(p);
        display_backend.close_window(p);
    }
    // the backfill lives as long as the window it surrounds, unless the window reopens in its place
    const bool free_backfill = !(flags & CLOSEDISP_KEEPFULLSCREEN) || (flags & CLOSEDISP_FREEBACKFILL);
    if (L && !d->backfill_display && free_backfill && open_display_services.free_backfill_objects)
        open_display_services.free_backfill_objects(L, d);
    display_store_placement(L, d);
    display_reset_input_state(d);
    d->open = 0;
    d->activate = 0;
    if (!(flags & CLOSEDISP_KEEPFULLSCREEN)) d->fullscreen = 0;
    return rc;
}

void open_display_install() {
    display_services.close_display = [](qmVmState *L, displayarrayinfo *d, int flags) {
        display_close(L, d, nullptr, flags);
    };
}
