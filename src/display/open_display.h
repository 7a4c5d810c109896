// Opening, closing and showing displays: the displays opened at start-up, the choice of the display
// mode (window, full screen, asked of the user), the creation of the window through the back end with
// its borders and drag and size regions, the first redraw, closing with the remembered placement, and
// the run of the script's main chunk.
#pragma once
#include "display/display.h"

// Flags of open_display_window.
enum : int {
    OPENDISP_FIRST = 0x01,      // first display opened at start-up: run display_after_first_open
    OPENDISP_SWITCH = 0x02,     // mode switch of an open display
    OPENDISP_NEWMONITOR = 0x04, // with 0x02: the monitor changed while full screen
    OPENDISP_MONITOR = 0x08,    // the monitor was named by the caller
    OPENDISP_STARTUP = 0x40,    // opened by start-up, not by the user
};

// Flags of display_close.
enum : int {
    CLOSEDISP_REOPEN = 0x01,
    CLOSEDISP_KEEPFULLSCREEN = 0x02,
    CLOSEDISP_FREEBACKFILL = 0x04,
    CLOSEDISP_NOFADE = 0x08,
    CLOSEDISP_SAVEMENU = 0x20,
};

// What the opening code needs of the requesters, the script runner and the first-open work of other
// subsystems; an empty slot is passed over (a requester slot then answers as a requester that cannot
// be shown: 1010).
struct qmOpenDisplayServices {
    int (*system_request)(qmVmState *L, displayarrayinfo *d, const char *title, const char *body,
                          const char *buttons, int icon, int tagword, int *chosen);
    int (*list_request)(qmVmState *L, displayarrayinfo *d, const char *title, const char *body,
                        const char *entries, int active, int tagword, int *chosen);
    // realizes the images that wait for the first display (pending brushes, bgpics, anims, ...)
    int (*after_first_open)(qmVmState *L, displayarrayinfo *first);
    // the brush library: pixels of the brushes declared before any display (after_first_open runs next)
    int (*realize_brushes)(qmVmState *L, int forget_hardware, int defer_hardware);
    // the brush library: a display's hardware brushes kept as pixels while its window is remade, made
    // again in the new window's video memory, or freed with a display that closes for good
    int (*save_hardware_brushes)(void *display);
    int (*restore_hardware_brushes)(void *display);
    void (*free_hardware_brushes)(qmVmState *L, void *display);
    // the pixels of the background pictures loaded while the applet's objects were declared
    int (*realize_bgpics)(qmVmState *L);
    // the display library's first picture of a display
    int (*prepare_first_picture)(qmVmState *L, displayarrayinfo *d);
    // makes the display's bgpic the current output object
    int (*select_output)(qmVmState *L, displayarrayinfo *d);
    // an installed display adapter's main loop: runs the callback (with the state) and returns what it
    // ended with; null when the adapter has none
    int (*adapter_main_loop)(qmVmState *L, int (*callback)(qmVmState *L));
    // the display library: the backfill display of a full screen (its brush, picture and display made
    // through the script commands, the handles recorded in the owner), and their release
    int (*make_backfill_display)(qmVmState *L, displayarrayinfo *owner, const qmos_backfillstyle *backfill);
    void (*free_backfill_objects)(qmVmState *L, displayarrayinfo *owner);
    // the applet's preferences: keeps the registry's "__placement" table there (rememberposition)
    void (*save_placement)(qmVmState *L);
    // timer thread around the main chunk
    int (*start_timer_thread)();
    void (*stop_timer_thread)();
};
extern qmOpenDisplayServices open_display_services;

// Runs the main chunk on the stack top as a protected call, or through the adapter's main loop.
int run_main_chunk(qmVmState *L);
// Opens the displays that are not hidden at start-up and makes the current display; an error code.
int open_initial_displays(qmVmState *L);
// Work done once the first display is open (or, when none opens, with the first of the list).
int display_after_first_open(qmVmState *L, displayarrayinfo *first);
int open_display_window(qmVmState *L, displayarrayinfo *d, int flags);
// Makes the window through the back end: 0, 1010 when the window cannot open, or the back end's code.
int display_create_window(qmVmState *L, displayarrayinfo *d, int activate, int restore);
void display_determine_borders(displayarrayinfo *d);
// Cuts the drag and size regions to the display's size.
void display_clamp_regions(displayarrayinfo *d);
// p: the display whose window is closed (null: d itself).
int display_close(qmVmState *L, displayarrayinfo *d, displayarrayinfo *p, int flags);
// Stores the placement of a display named by number in the registry's "__placement" table and that
// table in the applet's preferences.
void display_store_placement(qmVmState *L, displayarrayinfo *d);
// Fills display_services.close_display with display_close.
void open_display_install();
