// Screens, screen modes and pointers on SDL: the monitors and their modes, the choice of a full-screen
// mode, the pixel scale, pointer images and the built-in busy pointer; fades through the windows' gamma
// ramps and screen grabs from the X11 desktop where the video driver has them. These work on SDL's
// displays and cursors alone; binding them to a display is the display code's. Main thread, with the
// application started (qmos_ensure_application).
#pragma once
#include <cstdint>

struct qmBitmap;

// One monitor: its bounds times the pixel scale, truncated. A list made by qmos_get_monitors.
struct qmos_monitor {
    qmos_monitor *next;
    int x, y, width, height;
};
// One screen mode; the three further ints are not written here.
struct qmos_screenmode {
    int width, height;
    int reserved[3];
};

// The main screen's backing scale (SDL gives no such scale before a window exists: 1.0).
double qmos_backing_scale();
// 72 x the backing scale, truncated, for both.
void qmos_screen_dpi(int *x, int *y);

// One record per monitor in SDL's order, bounds times pixel_scale; null when the monitors cannot be
// asked or a record cannot be allocated (nothing is left allocated). Free with qmos_free_monitors.
qmos_monitor *qmos_get_monitors(double pixel_scale);
void qmos_free_monitors(qmos_monitor *list);
// The SDL display of a monitor index: the index itself, or 0 (the main one) when it is past the list.
int qmos_monitor_display(int monitor);
// With modes null: the number of modes of the monitor. Else writes each distinct width and height pair
// once, in SDL's order, at most capacity of them, and returns the number written.
int qmos_list_screen_modes(int monitor, qmos_screenmode *modes, int capacity);
// The mode for a full screen of width x height among n modes: the first in order that is at least that
// large and smaller in both directions than the one chosen before (the search starts from 100,000 x
// 100,000); -1 when none qualifies.
int qmos_choose_mode(const qmos_screenmode *modes, int n, int width, int height);
// The SDL display mode (an SDL_DisplayMode) for a full screen of width x height on the monitor: the
// chosen mode, else the monitor's current one. 0, or 1004 when the modes cannot be asked.
int qmos_find_fullscreen_mode(int monitor, int width, int height, void *sdl_mode);

// Fades every open window's gamma ramp to black in 0.5 s (waiting for the end when wait is set; else at
// once) and back in 1 s. SDL applies a window's ramp while the window has the keyboard focus. The token
// is 0, and fading in with token 0 does nothing, when no window takes a ramp (drivers without gamma
// ramps, the offscreen one) or a fade is already in progress.
// The fader is reserved for 10 seconds from the fade-out, measured on the timers' clock: then the
// reservation lapses by itself and the windows get back the ramps they had before it (a fade-in with
// its token then does nothing).
int qmos_fade_out(int *token, int wait);
void qmos_fade_in(int token, int wait);
// Gives the windows their ramps back when the reservation has lapsed. The pump calls it on each drain,
// and the timer thread wakes the main thread at the lapse so that a blocked wait ends for it.
void qmos_lapse_fade_reservation();
// A new bitmap of width x height desktop pixels from x, y (desktop coordinates; what lies beyond the
// desktop is black), or null where there is no X11 desktop or the size is refused; the display code
// reports null as 1561. The monitor is not needed: the root window holds every monitor.
qmBitmap *qmos_grab_screen(int monitor, int x, int y, int width, int height);

// Pointer kinds.
enum : int { QMOS_POINTER_SYSTEM = 0, QMOS_POINTER_BUSY = 1, QMOS_POINTER_CUSTOM = 2 };
// A pointer image from width x height 0xAARRGGBB words (rows without padding; only read) with the hot
// spot: 0, 1000, or 1321 when the system cannot make it (also without a video driver that has
// pointers). The kind is not used.
int qmos_create_pointer(const uint32_t *argb, int kind, int hot_x, int hot_y, void **pointer, int *width,
                        int *height);
void qmos_free_pointer(void *pointer); // null is allowed
// The built-in busy pointer (the system's wait pointer), made when the application starts.
void qmos_create_builtin_pointers();
void qmos_free_builtin_pointers();
// Shows the pointer of a kind at once (the image for custom pointers); hidden hides it.
void qmos_show_pointer_kind(int kind, void *image, int hidden);
