// Monitors and full screen: the monitor list (from the display adapter or the built-in back end), a
// display's monitor rectangle, the full-screen modes of its monitor, which monitor a window is on, and
// positions given relative to a monitor.
#pragma once
#include "display/display_backend.h"

// Adapter arrays are read up to their terminator and at most this many entries.
constexpr int MONITOR_ARRAY_MAX = 256;

qmMonitorNode *display_get_monitor_list(displayarrayinfo *display);
void display_free_monitor_list(qmMonitorNode *list);
int display_count_monitors(displayarrayinfo *display);
// 0 or 1558; every given output is set to 0 first.
int display_monitor_rect(displayarrayinfo *display, int *x, int *y, int *width, int *height);
int display_is_fullscreen(displayarrayinfo *display);
int display_overlapping_monitor(displayarrayinfo *display);
int display_monitor_index(displayarrayinfo *display);

// Five ints per mode: width, height and three words.
struct qmDisplayModeEntry {
    int width, height;
    int extra[3];
};
// A new array (free with qmos_free) sorted by width, then height: 0, 1443 or 1000, or the adapter's
// nonzero result.
int display_list_modes(displayarrayinfo *display, qmDisplayModeEntry **out, int *count);

// The position of a window about to open: the monitor's origin is added on monitor 0, and on another
// monitor for each axis whose relative word is set; special positions are resolved for the outer
// window size inside the monitor; the relative words are cleared. 0, or 1558 when the display's
// monitor is missing. Without any monitor (a back end that reports none) the position stays.
int display_place_window(displayarrayinfo *display);
// A position the script gave (per axis) on a monitor other than 0 counts from that monitor's origin
// when the window opens.
void display_mark_monitor_relative(displayarrayinfo *display, int x_given, int y_given);
// The backfill display of a full screen follows its owner to the owner's monitor: placed at the same
// offset from the new monitor's origin and, when the new monitor's size differs, sized to it with a new
// screen bitmap. 0, 1558 or 1522; nothing happens without a backfill display.
int display_move_backfill_along(qmVmState *L, displayarrayinfo *owner, int old_monitor);
