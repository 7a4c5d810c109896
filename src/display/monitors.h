// Monitors and full screen: the monitor list (from the display adapter or the built-in back end), a
// display's monitor rectangle, the full-screen modes of its monitor, and which monitor a window is on.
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
