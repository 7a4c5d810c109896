// The display library's commands: thin wrappers that read arguments, check the display's state and
// call the display core (opening and closing, sizes and modes, monitors, the back end).
#include <cstring>

#include "display/display_backend.h"
#include "display/display_options.h"
#include "display/display_size.h"
#include "display/menus.h"
#include "display/monitors.h"
#include "display/open_display.h"
#include "display/video_seams.h"
#include "display/positions.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/display/display_commands.h"
#include "libs/display/display_lib.h"
#include "objects/output.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

// The error code of find_display goes back unchanged, and callers use the record only after a 0
// return. An argument of the wrong kind is left to arg_check_id.
int find_arg(qmVmState *L, int index, displayarrayinfo **out) {
    const qmidinfo id = arg_check_id(L, index);
    return find_display(id, out);
}

// The display becomes the current display; another display's off-screen selection ends first.
int make_current(qmVmState *L, displayarrayinfo *d) {
    // The old display's output selection is ended while it is still the current one. If that
    // fails, the function returns before either global changes, so the old display stays current.
    // Reselecting the same display skips this step.
    displayarrayinfo *old = current_display;
    if (old && old != d && (old->out_kind != OUTPUT_DISPLAY || old->double_buffer_suspended))
        if (int rc = end_output_selection(L, old, 0)) return rc;
    current_display = d;
    // Drawing goes to the double buffer's picture when double buffering is on and has one, and
    // otherwise to the display's own picture. This global has to change together with
    // current_display, or output would land in the previous display's picture.
    current_output_bgpic = d->double_buffer && d->double_buffer_bgpic ? d->double_buffer_bgpic : d->bgpic;
    return 0;
}

// Scripts count monitors from 1 and the record counts from 0, so monitor 2 is stored as 1. Without
// the key the record stays as it is and changed stays false; a number out of range is refused
// before anything is written.
int monitor_option(qmVmState *L, int table, displayarrayinfo *d, bool *changed) {
    int m = 0;
    *changed = false;
    if (!opt_get_int(L, table, "monitor", &m, nullptr)) return 0;
    if (m < 1 || m > display_count_monitors(d)) return ERR_MONITORRANGE;
    if (m - 1 != d->monitor) {
        // A new monitor resets the position to centred and relative, as the old coordinates were
        // chosen for another monitor. Callers that accept x and y must therefore read them after
        // this call.
        d->monitor = m - 1;
        d->x = d->y = POSITION_CENTER;
        d->x_relative = d->y_relative = 1;
        *changed = true;
    }
    return 0;
}

// The display whose monitors a question is about: the current one, else the first, else a blank record.
displayarrayinfo *monitor_subject(displayarrayinfo *probe) {
    // The caller supplies the probe because the returned pointer may refer to it, so it has to
    // live as long as the result is used.
    if (current_display) return current_display;
    if (display_list) return display_list;
    *probe = displayarrayinfo{};
    // The divisor and the backing scale are set to the neutral 1.0 so that monitor sizes computed
    // with the blank record are neither divided nor scaled.
    probe->pixel_divisor = probe->backing_scale = 1.0;
    return probe;
}

// Passing 1 makes an unknown display an error here, whereas display_create passes 0 when it clears
// a number for reuse.
int cmd_freedisplay(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    if (display_recording()) return ERR_WRONGCMDRECVIDEO;
    return display_free(L, arg_check_id(L, 1), 1);
}

// Opens a display that already has a record. The options run in a fixed order: the monitor first,
// then the mode, whose native size is measured on that monitor, then x and y, which override the
// centring a monitor change brings.
int cmd_opendisplay(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    if (display_recording()) return ERR_WRONGCMDRECVIDEO;
    displayarrayinfo *d = nullptr;
    if (int rc = find_arg(L, 1, &d)) return rc;
    // Any non-zero state counts as open, so a display hidden by cmd_hidedisplay (state 2) is
    // refused as well and has to be shown instead.
    if (d->open) return ERR_WRONGUSAGE;
    int noselect = 0;
    if (vm_type(L, 2) == QM_TTABLE) {
        noselect = option_flag(L, 2, "noselect", nullptr);
        bool changed = false;
        if (int rc = monitor_option(L, 2, d, &changed)) return rc;
        if (int rc = display_parse_mode_options(L, 2, d)) return rc;
        int v = 0;
        if (opt_get_int(L, 2, "x", &v, nullptr)) d->x = v, d->x_relative = 1;
        if (opt_get_int(L, 2, "y", &v, nullptr)) d->y = v, d->y_relative = 1;
    } else if (vm_type(L, 2) > QM_TNIL) {
        // A second argument that is not a table is itself the noselect number, so 1 opens the
        // window without making the display current.
        noselect = arg_check_integer(L, 2);
    }
    d->activate = (d->flags & DISPFLAG_ACTIVE) ? 1 : 0;
    if (int rc = display_fullscreen_scale_options(d, L, 0, 0)) return rc;
    // Taken from the flags after the full-screen scale options have had the record, the same order
    // display_create follows.
    d->auto_scale = (d->flags & DISPFLAG_AUTOSCALE) ? 1 : 0;
    if (int rc = open_display_window(L, d, OPENDISP_STARTUP)) return rc;
    // With noselect the window is open but current_display stays as it was, so later commands
    // still act on the earlier display.
    return noselect ? 0 : make_current(L, d);
}

// Closes the window but keeps the record, so the display can be opened again. The refusals come
// before display_close, so a refused call leaves the window untouched.
int cmd_closedisplay(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    if (display_recording()) return ERR_WRONGCMDRECVIDEO;
    displayarrayinfo *d = nullptr;
    if (int rc = find_arg(L, 1, &d)) return rc;
    if (!d->open) return ERR_WRONGUSAGE;
    if (video_seams.attached && video_seams.attached(d)) return ERR_VIDATTACHED;
    // The second test looks at the current display, which need not be the one being closed: a
    // suspended hardware double buffer there blocks the closing of other displays too.
    if (d->hw_double_buffer || (current_display && current_display->double_buffer_suspended &&
                                current_display->saved_hw_double_buffer))
        return ERR_HWDBFREEDISP;
    // The menu is asked to be saved because the record lives on; display_free closes without that
    // flag, since it releases the record right after.
    return display_close(L, d, nullptr, CLOSEDISP_FREEBACKFILL | 0x10 | CLOSEDISP_SAVEMENU);
}

int cmd_selectdisplay(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    if (display_recording()) return ERR_WRONGCMDRECVIDEO;
    displayarrayinfo *d = nullptr;
    if (int rc = find_arg(L, 1, &d)) return rc;
    // The flag may be a boolean or a number: true and any non-zero number mean that the window is
    // not activated. A missing or nil argument gives 0.
    const int noactivate = vm_type(L, 2) > QM_TNIL ? vm_to_boolean(L, 2) || vm_to_number(L, 2) != 0 : 0;
    // Selecting the display that is already current does nothing at all, so it does not activate
    // the window either.
    if (d == current_display) return 0;
    // Only a visible window (state 1) is activated. A closed or hidden display can still be
    // selected, and drawing then goes to its picture.
    if (!noactivate && d->open == 1) display_activate(d, 1);
    return make_current(L, d);
}

// Activates a window without touching current_display. A hidden display passes the check, since
// state 2 is not closed.
int cmd_activatedisplay(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    displayarrayinfo *d = nullptr;
    if (int rc = find_arg(L, 1, &d)) return rc;
    if (!d->open) return ERR_CLOSEDDISPLAY;
    const int flag = vm_type(L, 2) > QM_TNIL ? (vm_to_boolean(L, 2) || vm_to_number(L, 2) != 0) : 0;
    // The script's flag is inverted on its way to the core: no flag passes 1, the value
    // cmd_selectdisplay passes too, and a set flag passes 0.
    display_activate(d, flag ? 0 : 1);
    return 0;
}

// A full screen the monitor has no mode for is refused before the window is touched, so that the
// display stays as it was.
int check_full_screen(displayarrayinfo *d, int width, int height) {
    // With a display adapter, or a back end that offers no such check, the answer is 0 and the
    // switch goes ahead unchecked.
    if (have_display_adapter() || !display_backend.check_screen_mode) return 0;
    return display_backend.check_screen_mode(d, width, height);
}

// Changes the current display between window, full screen and scaled full screen. Arguments come
// as mode and table, or as mode, width, height and an optional table. The wanted mode is written
// to the record last, after the refusals, and open_display_window then does the switch.
int cmd_changedisplaymode(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    if (display_recording()) return ERR_WRONGCMDRECVIDEO;
    displayarrayinfo *d = current_display;
    if (!d || !d->open) return ERR_CLOSEDDISPLAY;
    int mode = arg_check_integer(L, 1);
    int flags = OPENDISP_SWITCH | OPENDISP_STARTUP;
    // The toggle looks at fullscreen alone and keeps the display's own size as the screen size. It
    // returns from here, so the width, height and table arguments are not read in this mode.
    if (mode == DISPMODE_MODESWITCH) {
        mode = d->fullscreen ? DISPMODE_WINDOWED : DISPMODE_FULLSCREEN;
        if (mode == DISPMODE_FULLSCREEN)
            if (int rc = check_full_screen(d, d->width, d->height)) return rc;
        d->mode.mode = mode;
        d->mode.width = d->width;
        d->mode.height = d->height;
        return open_display_window(L, d, OPENDISP_SWITCH);
    }
    if (mode != DISPMODE_WINDOWED && mode != DISPMODE_FULLSCREEN && mode != DISPMODE_FULLSCREENSCALE)
        return ERR_WRONGUSAGE;
    const bool is_full = d->fullscreen || d->fullscreen_scaled;
    // Asking for a state the display already has succeeds without reopening the window. A repeated
    // plain full-screen request does go on, since it may name another size or monitor.
    if (mode == DISPMODE_WINDOWED && !is_full) return 0;
    if (mode == DISPMODE_FULLSCREENSCALE && d->fullscreen_scaled) return 0;
    int table = 0;
    // A table in second place means that no positional size was given. One in fourth place counts
    // only when exactly four arguments were passed.
    if (vm_type(L, 2) == QM_TTABLE)
        table = 2;
    else if (vm_get_top(L) == 4 && vm_type(L, 4) == QM_TTABLE)
        table = 4;
    int width = d->width, height = d->height;
    if (mode == DISPMODE_FULLSCREEN && table != 2) {
        if (vm_type(L, 2) > QM_TNIL) width = arg_check_integer(L, 2);
        if (vm_type(L, 3) > QM_TNIL) height = arg_check_integer(L, 3);
    }
    if (table) {
        int v = 0;
        // The table is read after the positional arguments, so its width and height win when both
        // are given. Sizes matter for plain full screen only; the other modes ignore them.
        if (opt_get_int(L, table, "width", &v, nullptr)) width = v;
        if (opt_get_int(L, table, "height", &v, nullptr)) height = v;
        if (option_flag(L, table, "keepproportions", nullptr)) flags |= 0x10, d->flags |= DISPFLAG_KEEPPROPORTIONS;
        if (option_flag(L, table, "layerscale", nullptr)) flags |= 0x80;
        if (option_flag(L, table, "smoothscale", nullptr)) flags |= 0x20, d->smooth_scale = 1;
        // Saved first because monitor_option overwrites d->monitor, and the switch needs to know
        // which monitor the display is leaving.
        const int old_monitor = d->monitor;
        bool changed = false;
        int m = 0;
        // This read only finds out whether the key is present; monitor_option reads the value
        // again and checks its range.
        if (opt_get_int(L, table, "monitor", &m, nullptr)) {
            flags |= OPENDISP_MONITOR;
            if (int rc = monitor_option(L, table, d, &changed)) return rc;
            if (changed && is_full) {
                // Stored counting from 1: leaving the record's monitor 0 stores 1. This is done
                // only when a full-screen display really moves to another monitor.
                d->mode_monitor = old_monitor + 1;
                flags |= OPENDISP_NEWMONITOR;
            }
        }
        if (int rc = display_parse_backfill(L, table, &d->mode.backfill)) return rc;
    }
    if (mode == DISPMODE_FULLSCREEN) {
        // Each side is resolved on its own, against the monitor chosen above. On a 1920 by 1080
        // monitor a native width with a height of 1080 becomes 1920 by 1080.
        if (width == DISPLAY_NATIVE || height == DISPLAY_NATIVE) {
            int mw = 0, mh = 0;
            if (display_monitor_rect(d, nullptr, nullptr, &mw, &mh)) return ERR_GETMONITORINFO;
            if (width == DISPLAY_NATIVE) width = mw;
            if (height == DISPLAY_NATIVE) height = mh;
        }
        // a screen mode smaller than the display cannot show it
        if (width <= 0 || height <= 0 || width < d->width || height < d->height) return ERR_WRONGUSAGE;
        if (int rc = check_full_screen(d, width, height)) return rc;
        d->mode.width = width;
        d->mode.height = height;
    }
    // full-screen scaling is entered and left on the open window, through its attributes
    if (mode == DISPMODE_FULLSCREENSCALE && d->fullscreen) return ERR_WRONGUSAGE;
    // Scaled full screen can be left for a window only, and the line before refuses entering it
    // from plain full screen. Going between the two kinds takes a step through windowed mode.
    if (d->fullscreen_scaled && mode != DISPMODE_WINDOWED) return ERR_WRONGUSAGE;
    if (mode == DISPMODE_FULLSCREENSCALE || d->fullscreen_scaled) {
        // Both calls work with a fresh table on top of the stack. Setting the top to at - 1 drops
        // it again on success and failure alike, so the stack ends as it began. If the scale
        // options fail, the attributes are not applied.
        vm_new_table(L);
        const int at = vm_get_top(L);
        int rc = display_fullscreen_scale_options(d, L, 1, (flags & 0x80) ? 1 : 0);
        if (!rc) rc = display_apply_attributes(L, at, d, 0);
        vm_set_top(L, at - 1);
        return rc;
    }
    d->mode.mode = mode;
    return open_display_window(L, d, flags);
}

int size_arg(qmVmState *L, int index, int base, int *out) {
    int relative = 0;
    const double v = arg_check_number_or_percent(L, index, base, 1, &relative);
    // The test is written as a negated range so that NaN, which fails both comparisons, is refused
    // too. Converting a double outside the range of int would be undefined. A fraction is cut off:
    // 99.9 becomes 99.
    if (!(v >= -2147483648.0 && v <= 2147483647.0)) return ERR_WRONGUSAGE;
    *out = int(v);
    return 0;
}

// Works on a closed display as well, which then only gets its new size recorded and its buffers
// adjusted. Native sizes are resolved first, then kept proportions, and the result goes to
// display_change_size.
int cmd_changedisplaysize(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    displayarrayinfo *d = current_display;
    if (!d) return ERR_CLOSEDDISPLAY;
    // percentages and KEEPASPRAT count from the size the script draws at, also on a layer-scaled display
    const int bw = d->bgpic ? d->bgpic->logical_width : d->width;
    const int bh = d->bgpic ? d->bgpic->logical_height : d->height;
    int w = 0, h = 0;
    if (int rc = size_arg(L, 1, bw, &w)) return rc;
    if (int rc = size_arg(L, 2, bh, &h)) return rc;
    int x = POSITION_CENTER, y = POSITION_CENTER, smooth = 0;
    if (vm_type(L, 3) == QM_TTABLE) {
        int v = 0;
        if (opt_get_int(L, 3, "x", &v, nullptr)) x = v == DISPLAY_KEEP ? DISPLAY_KEEP : v;
        if (opt_get_int(L, 3, "y", &v, nullptr)) y = v == DISPLAY_KEEP ? DISPLAY_KEEP : v;
        smooth = option_flag(L, 3, "smooth", nullptr);
    } else if (vm_type(L, 3) > QM_TNIL) {
        smooth = arg_check_integer(L, 3);
    }
    // The borders are worked out on first need, before the new window size is applied.
    if (!d->borders_known) display_determine_borders(d);
    if (w == DISPLAY_NATIVE || h == DISPLAY_NATIVE) {
        int mw = 0, mh = 0;
        if (display_monitor_rect(d, nullptr, nullptr, &mw, &mh)) return ERR_GETMONITORINFO;
        if (w == DISPLAY_NATIVE) w = mw;
        if (h == DISPLAY_NATIVE) h = mh;
    }
    // Runs after the native sizes are replaced by real numbers, since the other side may be
    // derived from them. From 640 by 480, a width of 1280 with the height kept in proportion gives
    // 960.
    if (int rc = keep_aspect(bw, bh, &w, &h)) return rc;
    int flags = d->scaling_on ? DCS_COORDSCALE : DCS_SCRIPTED;
    if (!d->open) flags |= DCS_CLOSED;
    const int rc = display_change_size(L, d, x, y, w, h, smooth, 0, 0, flags);
    // The saved state no longer matches what the script asked for, so it is dropped, even when the
    // resize reports an error. Moving the display and changing its attributes drop it too.
    d->saved_valid = 0;
    return rc;
}

int cmd_movedisplay(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    displayarrayinfo *d = current_display;
    if (!d) return ERR_CLOSEDDISPLAY;
    int x = arg_check_integer(L, 1), y = arg_check_integer(L, 2);
    display_scale_coords(d, &x, &y, 1, 1);
    int mx = 0, my = 0, mw = 0, mh = 0;
    if (display_monitor_rect(d, &mx, &my, &mw, &mh)) return ERR_GETMONITORINFO;
    // The position is resolved within the monitor, counting the window with its borders, and the
    // monitor's origin is added afterwards. A borderless window 640 wide, centred on a monitor
    // 1280 wide that starts at 1920, gets 320 + 1920 = 2240.
    d->x = mx + resolve_x(x, d->width + d->border_width, mw, 0);
    d->y = my + resolve_y(y, d->height + d->border_height, mh, 0);
    // The coordinates now include the monitor's origin, so they must not be taken as relative to
    // it again.
    d->x_relative = d->y_relative = 0;
    d->saved_valid = 0;
    // A closed or hidden display only has its position recorded.
    if (d->open == 1) display_move_window(d);
    return 0;
}

// Accepts a visible display only and pairs with cmd_showdisplay, which accepts a hidden one only.
// The state 2 set here still counts as open, so the display can be closed or freed without being
// shown first.
int cmd_hidedisplay(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    if (display_recording()) return ERR_WRONGCMDRECVIDEO;
    displayarrayinfo *d = current_display;
    if (!d || d->open != 1) return ERR_WRONGUSAGE;
    display_show_window(d, 1);
    d->open = 2;
    d->activate = 0;
    return 0;
}

int cmd_showdisplay(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    if (display_recording()) return ERR_WRONGCMDRECVIDEO;
    displayarrayinfo *d = current_display;
    if (!d || d->open != 2) return ERR_WRONGUSAGE;
    // The second argument says whether to hide: 0 shows the window here, and cmd_hidedisplay
    // passes 1.
    display_show_window(d, 0);
    d->open = 1;
    d->activate = 1;
    return 0;
}

int cmd_settitle(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    size_t length = 0;
    const char *title = arg_check_string(L, 1, &length);
    displayarrayinfo *d = current_display;
    if (!d) return 0;
    // A title too long for the field is cut, leaving one byte for the terminating zero. The length
    // comes from the argument, so the copy does not depend on a terminator in the script's string.
    const size_t n = length < DISPLAY_TITLE_SIZE - 1 ? length : DISPLAY_TITLE_SIZE - 1;
    std::memcpy(d->title, title, n);
    d->title[n] = 0;
    // A closed display just keeps the title in its record.
    if (d->open) display_set_title(d);
    return 0;
}

int cmd_setdisplayattributes(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    if (vm_type(L, 1) != QM_TTABLE) {
        // Tells the error message which argument was wrong.
        set_error_number(1);
        return ERR_TABEXPECTED;
    }
    displayarrayinfo *d = current_display;
    if (!d) return ERR_CLOSEDDISPLAY;
    d->saved_valid = 0;
    return display_apply_attributes(L, 1, d, 0);
}

int cmd_getdisplaymodes(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    displayarrayinfo probe;
    displayarrayinfo *d = monitor_subject(&probe);
    // Without an argument the first monitor is meant.
    const int monitor = vm_type(L, 1) > QM_TNIL ? arg_check_integer(L, 1) : 1;
    if (monitor < 1 || monitor > display_count_monitors(d)) return ERR_MONITORRANGE;
    qmDisplayModeEntry *modes = nullptr;
    int count = 0;
    // display_list_modes takes its monitor from the record, so the record is pointed at the wanted
    // one for the call. The old value is put back before the result is looked at, so an error
    // return cannot leave the display on the wrong monitor.
    const int saved = d->monitor;
    d->monitor = monitor - 1;
    const int rc = display_list_modes(d, &modes, &count);
    d->monitor = saved;
    // Having no modes is not an error to the script: count stays 0 and it receives an empty table.
    if (rc && rc != ERR_NODISPMODES) return rc;
    vm_new_table(L);
    for (int i = 0; i < count; i++) {
        // Entries are numbered from 0. The key and the inner table lie above the outer one, which
        // is therefore at -3 when the field is set.
        vm_push_number(L, i);
        vm_new_table(L);
        table_put_int(L, "width", modes[i].width);
        table_put_int(L, "height", modes[i].height);
        vm_set_field(L, -3);
    }
    // The array belongs to this function once the call has filled it, and its values have been
    // copied into the tables by now.
    if (modes) qmos_free(modes);
    return 1;
}

int cmd_getmonitors(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    displayarrayinfo probe;
    qmMonitorNode *list = display_get_monitor_list(monitor_subject(&probe));
    if (!list) return ERR_MEM;
    vm_new_table(L);
    int i = 0;
    for (const qmMonitorNode *m = list; m; m = m->next, i++) {
        // The keys start at 0, while the monitor arguments of the other commands start at 1.
        vm_push_number(L, i);
        vm_new_table(L);
        table_put_int(L, "x", m->x);
        table_put_int(L, "y", m->y);
        table_put_int(L, "width", m->width);
        table_put_int(L, "height", m->height);
        vm_set_field(L, -3);
    }
    display_free_monitor_list(list);
    return 1;
}

int cmd_refreshdisplay(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    displayarrayinfo *d = current_display;
    if (!d) return 0;
    // Refused before the options are read, so nothing is redrawn on a display that this check
    // turns down.
    if (int err = output_refuse_direct_draw(d)) return err;
    int flags = 0;
    if (vm_type(L, 1) == QM_TTABLE) {
        // Each option adds its own bit, so they can be combined. An argument that is not a table
        // is ignored and gives a plain redraw.
        if (option_flag(L, 1, "forcerefresh", nullptr)) flags |= 0x80;
        if (option_flag(L, 1, "forcevideo", nullptr)) flags |= 4;
        if (option_flag(L, 1, "novideo", nullptr)) flags |= 2;
        if (option_flag(L, 1, "skipclip", nullptr)) flags |= 0x20;
        if (option_flag(L, 1, "skipsats", nullptr)) flags |= 0x40;
    }
    redraw_display(L, d, flags);
    return 0;
}

// Keeps the names of commands this library does not offer in the table, so that calling one gives
// a clear error.
int cmd_unsupported(qmVmState *) {
    return ERR_UNSUPPORTEDFEAT;
}

// The entry of null pointers ends the table, so new commands go above it.
const qmCommandEntry display_commands[] = {
    {"CreateDisplay", display_create},
    {"FreeDisplay", cmd_freedisplay},
    {"OpenDisplay", cmd_opendisplay},
    {"CloseDisplay", cmd_closedisplay},
    {"SelectDisplay", cmd_selectdisplay},
    {"ActivateDisplay", cmd_activatedisplay},
    {"ChangeDisplayMode", cmd_changedisplaymode},
    {"ChangeDisplaySize", cmd_changedisplaysize},
    {"MoveDisplay", cmd_movedisplay},
    {"HideDisplay", cmd_hidedisplay},
    {"ShowDisplay", cmd_showdisplay},
    {"SetTitle", cmd_settitle},
    {"SetDisplayAttributes", cmd_setdisplayattributes},
    {"GetDisplayModes", cmd_getdisplaymodes},
    {"GetMonitors", cmd_getmonitors},
    {"RefreshDisplay", cmd_refreshdisplay},
    {"CreateMenu", cmd_createmenu},
    {"FreeMenu", cmd_freemenu},
    {"SelectMenuItem", cmd_selectmenuitem},
    {"DeselectMenuItem", cmd_deselectmenuitem},
    {"IsMenuItemSelected", cmd_ismenuitemselected},
    {"DisableMenuItem", cmd_disablemenuitem},
    {"EnableMenuItem", cmd_enablemenuitem},
    {"IsMenuItemDisabled", cmd_ismenuitemdisabled},
    {"GetPubScreens", cmd_unsupported},
    {"ShowScreen", cmd_unsupported},
    {"HideScreen", cmd_unsupported},
    {"SetScreenTitle", cmd_unsupported},
    {"GetFrontScreen", cmd_unsupported},
    {"SetSubtitle", cmd_unsupported},
    {nullptr, nullptr},
};

// Scripts pass these numbers straight back, and cmd_changedisplaymode compares them with the
// DISPMODE constants of the C++ code, so both sets have to agree. The DISPSTATE values are those
// of the record's open field: 0 closed, 1 visible, 2 hidden.
const qmConstantEntry display_constants[] = {
    {"DISPSTATE_OPEN", nullptr, 1},        {"DISPSTATE_CLOSED", nullptr, 0},
    {"DISPSTATE_MINIMIZED", nullptr, 2},   {"DISPMODE_FULLSCREEN", nullptr, 2},
    {"DISPMODE_FULLSCREENSCALE", nullptr, 7}, {"DISPMODE_WINDOWED", nullptr, 1},
    {"DISPMODE_ASK", nullptr, 3},          {"DISPMODE_MODEREQUESTER", nullptr, 4},
    {"DISPMODE_FAKEFULLSCREEN", nullptr, 6}, {"DISPMODE_SYSTEMSCALE", nullptr, 8},
    {"DISPMODE_MODESWITCH", nullptr, 9},   {"SCALEMODE_NONE", nullptr, 0},
    {"SCALEMODE_AUTO", nullptr, 1},        {"SCALEMODE_LAYER", nullptr, 2},
    {"KEEPPOSITION", nullptr, 100000},     {"ORIENTATION_NONE", nullptr, 0},
    {"ORIENTATION_PORTRAIT", nullptr, 1},  {"ORIENTATION_LANDSCAPE", nullptr, 3},
    {"ORIENTATION_PORTRAITREV", nullptr, 2}, {"ORIENTATION_LANDSCAPEREV", nullptr, 4},
    {"DENSITY_NONE", nullptr, 0},          {"DENSITY_LOW", nullptr, 1},
    {"DENSITY_MEDIUM", nullptr, 2},        {"DENSITY_HIGH", nullptr, 3},
    {"MENUITEM_TOGGLE", nullptr, 1},       {"MENUITEM_SELECTED", nullptr, 2},
    {"MENUITEM_DISABLED", nullptr, 4},     {"MENUITEM_RADIO", nullptr, 8},
    {"IMMERSIVE_NONE", nullptr, 0},        {"IMMERSIVE_NORMAL", nullptr, 1},
    {"IMMERSIVE_LEANBACK", nullptr, 2},    {"IMMERSIVE_STICKY", nullptr, 3},
    {nullptr, nullptr, 0},
};

} // namespace

const qmCommandEntry *display_command_table() {
    return display_commands;
}
const qmConstantEntry *display_constant_table() {
    return display_constants;
}
