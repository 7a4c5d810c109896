// The two back ends of a display: the display adapter plug-in, when one is installed, and the built-in
// back end, one record of function pointers that the platform layer fills (tests fill it with an
// in-memory back end). Also the thin wrappers that choose between them, and display satellites:
// plug-in attachments told of every blit, fill, line, pixel, size change, vertical-blank wait and
// pointer change of their display, which may feed input into it.
#pragma once
#include <cstdint>

#include <quillmere/qmhost.h>
#include <quillmere/qmplugin.h>

#include "display/display.h"

// One monitor, in display pixels; lists are built fresh for every question and freed by the asker.
struct qmMonitorNode {
    qmMonitorNode *next;
    int x, y, width, height;
};

// The built-in back end. Every slot may be empty: an empty slot does nothing and answers 0 or null.
struct qmDisplayBackend {
    // the application behind the windows (made once, before the first display opens): 0 or an error
    int (*start_application)(qmVmState *L);
    // windows
    int (*new_window_data)(qmVmState *L, displayarrayinfo *display); // 0 or 1000
    void (*free_window_data)(displayarrayinfo *display);
    int (*open_window)(displayarrayinfo *display, int activate, qmBitmap *mask, qmBitmap *alpha);
    void (*close_window)(displayarrayinfo *display);
    void (*border_sizes)(displayarrayinfo *display);
    void (*move_window)(displayarrayinfo *display);
    void (*resize_window)(displayarrayinfo *display);
    void (*set_title)(displayarrayinfo *display);
    void (*minimize_window)(displayarrayinfo *display, int hide);
    void (*activate_window)(displayarrayinfo *display);
    // pointer
    void (*show_pointer)(displayarrayinfo *display, int show);
    void (*set_pointer)(displayarrayinfo *display, void *image, int kind);
    // a synthetic mouse move to x, y in screen points
    void (*move_pointer)(displayarrayinfo *display, int x, int y);
    int (*create_pointer)(const uint32_t *argb, int kind, int hot_x, int hot_y, void **out, int *width,
                          int *height);
    void (*free_pointer)(void *image);
    // input
    void (*mouse_pos)(displayarrayinfo *display, int *x, int *y);
    uint32_t (*qualifiers)(displayarrayinfo *display);
    void (*reset_input)(displayarrayinfo *display);
    // refresh: marks a rectangle of the screen bitmap for redraw
    void (*refresh_rect)(displayarrayinfo *display, int x, int y, int width, int height);
    qmBitmap *(*grab_screen)(displayarrayinfo *display, int x, int y, int width, int height);
    // a new bitmap of the client area as last presented in the player's own window
    qmBitmap *(*read_window)(displayarrayinfo *display);
    int (*fade_out)(void **token);
    void (*fade_in)(void *token);
    void (*shutdown)();
    // monitors and modes
    qmMonitorNode *(*monitor_list)(displayarrayinfo *display);
    // the count of the monitor's modes, filling five-word entries when an array is given
    int (*display_modes)(displayarrayinfo *display, int *array);
    // puts an open window into the screen mode closest to the display's mode size (1) or back into
    // a window (0): 0 or an error code
    int (*set_screen_mode)(displayarrayinfo *display, int fullscreen);
    // 0 when the display's monitor has a screen mode for a full screen of width x height, else the
    // error set_screen_mode would give for it (empty: every size is taken)
    int (*check_screen_mode)(displayarrayinfo *display, int width, int height);
    // the height of a menu bar that the system keeps across the top of the display's monitor (empty:
    // none, as on this platform, where menus are drawn inside the windows)
    int (*menu_bar_height)(displayarrayinfo *display);
    // the screen's resolution in dots per inch, for sizes in points (empty: 72 both ways)
    void (*screen_dpi)(int *x, int *y);
};
extern qmDisplayBackend display_backend;

// --- adapters ---

// Adapter display flags (information record word 24) of this Part; the bitmap flags are gfx's.
enum : uint32_t {
    DISPADAPTER_FIXED = 0x1,
    DISPADAPTER_SCALES = 0x8,
    DISPADAPTER_SLEEP = 0x100,
    DISPADAPTER_VWAIT = 0x200,
    DISPADAPTER_MONITORS = 0x400,
    DISPADAPTER_GRAB = 0x800,
    DISPADAPTER_DRAW_CLOSED = 0x1000,
    DISPADAPTER_MENUS = 0x20000,
};

qmPluginInfo *display_adapter();
qmPluginInfo *requester_adapter();
int have_display_adapter();
// Start-up opens the window in which adapters may be installed while the applet's required plug-ins
// are initialised, and closes it afterwards.
void display_adapter_window(int open);
// 0, 1055 (the plug-in is no display adapter) or 1518 (outside the window, or the installed one is
// fixed). Tags (pairs, 0 ends): 1 pixel format, 2 bitmap operations, 3 word 16.
int install_display_adapter(qmPluginInfo *info, uint32_t flags, const qmTagItem *tags);
// The requester adapter's installation, as the display adapter's with word 25.
int install_requester_adapter(qmPluginInfo *info, uint32_t flags);
// Forgets both adapters (shutdown, tests).
void display_adapters_reset();

// The adapter display flags word of a display (tag 5 of display_get_attrs).
uint32_t display_adapter_flags_word(const displayarrayinfo *display);

// --- wrappers: adapter first, else the built-in back end ---

void display_activate(displayarrayinfo *display, int flag);
void display_set_title(displayarrayinfo *display);
void display_show_window(displayarrayinfo *display, int hide);
void display_move_window(displayarrayinfo *display);
void display_size_move_window(displayarrayinfo *display);
void display_show_pointer(displayarrayinfo *display, int show);
void display_set_pointer(displayarrayinfo *display, void *image, int kind);
void display_move_pointer(displayarrayinfo *display, int x, int y);
int pointer_image_create(const uint32_t *argb, int system_kind, int hot_x, int hot_y, void **out, int *width,
                         int *height);
void pointer_image_free(void *image);
void display_mouse_pos(displayarrayinfo *display, int *x, int *y);
uint32_t display_qualifiers(displayarrayinfo *display);
// The screen's resolution (either pointer may be null): the back end's, or 72 by 72.
void display_screen_dpi(int *x, int *y);
void display_rect_fill(displayarrayinfo *display, int x, int y, int width, int height, uint32_t colour,
                       int flags);
void display_write_pixel(displayarrayinfo *display, int x, int y, uint32_t colour);
void display_draw_line(displayarrayinfo *display, int x1, int y1, int x2, int y2, uint32_t colour);
int display_cls(displayarrayinfo *display, uint32_t colour);
int display_grab_pixels(displayarrayinfo *display, int x, int y, int width, int height, qmBitmap **out);
// The display's client area as its window presents it (the adapter's grab of the window rectangle when an
// adapter is installed): 0 with a new bitmap, or 1561.
int display_read_window(displayarrayinfo *display, qmBitmap **out);
int display_sleep(qmVmState *L, int ms);
void display_vwait(qmVmState *L, displayarrayinfo *display, int value);
int display_adapter_iterate();

// --- satellites ---

// The data of satellite event 0 (a blit); kind 1 RGB pixels, 2 video bitmap, 3 adapter bitmap, 4
// palette pixels (format 14).
struct qmSatelliteBlit {
    void *image;
    int kind;
    int width, height;
    int row; // pixels per row (kind 1) or bytes per row (kind 4)
    int pixfmt;
    const uint8_t *video_mask; // 1 bit per pixel, or null
    int video_mask_bpr;
    int sx, sy, dx, dy, w, h;
    const uint32_t *palette;
};

using qmSatelliteCallback = void (*)(dispsatelliteinfo *satellite, int event, void *data, void *user);

struct dispsatelliteinfo {
    dispsatelliteinfo *next;
    qmSatelliteCallback callback;
    void *user;
    int foreign_call;
    int notified;
    int vwait;
    displayarrayinfo *display;
    int refresh_bracketing;
    int unscaled;
    int palette_images;
    int pointer_events;
};

enum : int {
    SATEVENT_BLIT = 0,
    SATEVENT_FILL = 1,
    SATEVENT_LINE = 2,
    SATEVENT_PIXEL = 3,
    SATEVENT_SIZE = 4,
    SATEVENT_VWAIT = 5,
    SATEVENT_SET_POINTER = 6,
    SATEVENT_SHOW_POINTER = 7,
    SATEVENT_MOVE_POINTER = 8,
};

// Tags of add_display_satellite (pairs, 0 ends).
enum : int {
    SATTAG_WIDTH = 1,
    SATTAG_HEIGHT = 2,
    SATTAG_VWAIT = 3,
    SATTAG_REFRESH_BRACKETING = 4,
    SATTAG_UNSCALED = 5,
    SATTAG_BGPIC_WIDTH = 6,
    SATTAG_BGPIC_HEIGHT = 7,
    SATTAG_PALETTE = 8,
    SATTAG_POINTER_EVENTS = 9,
};

// Tag values of the out tags are pointers to int.
dispsatelliteinfo *add_display_satellite(const qmidinfo &id, qmSatelliteCallback callback, void *user,
                                         const qmTagItem *tags, int foreign_call);
void remove_display_satellite(dispsatelliteinfo *satellite);
// 0 or 1344.
int satellite_refresh_display(qmVmState *L, dispsatelliteinfo *satellite);
// Tags 1 and 2 give the window size in scaled units. 0, 1344 or the size change's error.
int satellite_change_size(qmVmState *L, dispsatelliteinfo *satellite, int width, int height,
                          const qmTagItem *tags);
// -1 when no display matches, else the number of tags answered (through the pointers in the values;
// tag 11 points at a double). Tag 10 nonzero: the key is a satellite, else platform data.
int display_get_attrs(void *key, const qmTagItem *tags);
int display_refresh_by_platform_data(qmVmState *L, void *data);
// One input event from a plug-in: c is a pointer for dropped files (the names, NUL-separated, ended by
// an empty name).
struct qmSatelliteInput {
    int a, b;
    intptr_t c;
};
// Input from a plug-in (any thread): only recorded and queued, and the main thread woken. 0, or 1000
// when a payload cannot be copied.
int satellite_post_input(dispsatelliteinfo *satellite, int type, const qmSatelliteInput *event);
// Tells the satellites of the display (the rule of notification: once each, callbacks may add or
// remove satellites; only the exclusive one while it is set).
void notify_satellites(displayarrayinfo *display, int event, void *data);
// The same with data made per satellite: prepare gives the data (null: skip this one) or sets *stop to
// end the pass; finish, when given, runs after that satellite's callback.
using qmSatellitePrepare = void *(*)(dispsatelliteinfo *satellite, void *user, int *stop);
using qmSatelliteFinish = void (*)(dispsatelliteinfo *satellite, void *user);
void notify_satellites_with(displayarrayinfo *display, int event, qmSatellitePrepare prepare,
                            qmSatelliteFinish finish, void *user);
// The size event: every satellite in order, without marks.
void notify_satellites_size(displayarrayinfo *display, int width, int height);
// Frees every satellite of a display (its release).
void free_display_satellites(displayarrayinfo *display);
// The program is shutting down: posted input is ignored.
void display_set_shutting_down(int on);
