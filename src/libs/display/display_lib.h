// The display library: its opener (which also wires the display code into start-up and the other
// subsystems), CreateDisplay with its option and picture work, FreeDisplay, and the window, mode,
// monitor and refresh commands over the display core.
#pragma once
#include "display/display.h"
#include "libs/display/display_library.h"

// CreateDisplay's work for the id at index 1 and the optional option table at index 2; pushes the
// handle when the id was Nil. Returns the result count or an error code.
int display_create(qmVmState *L);
// FreeDisplay and the replacing of a display under an id: 0, or with report 1041 / 1344; 1346, 1380,
// 1504, 1455 or the close's error.
int display_free(qmVmState *L, const qmidinfo &id, int report_missing);
// The display's buffers made anew at its bgpic's shown size, and a display adapter told their size:
// 0, 1522, 1648 or the adapter's code.
int display_buffers(qmVmState *L, displayarrayinfo *d);
// Buffers, scaled size and screen bitmap of a display from its bgpic: 0, 1558, 1522 or 1000.
int display_prepare_images(qmVmState *L, displayarrayinfo *d);
// mode, scrwidth, scrheight, scrdepth, desktop and the backfill table of the options at the index.
int display_parse_mode_options(qmVmState *L, int table, displayarrayinfo *d);
int display_parse_backfill(qmVmState *L, int table, qmos_backfillstyle *b);
// A nonzero number or True under the key: 1; False, 0 or missing: 0. *found tells whether it was given.
int option_flag(qmVmState *L, int table, const char *key, int *found);
// The display code is in video-recording mode.
bool display_recording();

// CreateDisplay's palette options: `palette` (a palette object or a standard palette) and `fillpen`.
struct qmDisplayPaletteOptions {
    bool given;
    qmidinfo palette;
    int fill_pen;
};
int display_read_palette_options(qmVmState *L, int table, qmDisplayPaletteOptions *out);
// The display's own picture in palette mode: width x height pens of the palette's depth, all the fill
// pen. 0, 1654 (desktop), 1653 (a gradient or texture fill), 1648, or the palette lookup's 1041, 1649,
// 1652 or 1646.
int display_make_palette_bgpic(displayarrayinfo *d, qmidinfo id, const qmDisplayPaletteOptions *p);

// The backfill of a full screen: its brush and picture for the display's monitor (the y offset below
// a system menu bar in *y_offset), recorded in the display. 0, 1558 or the commands' errors.
int display_make_backfill(qmVmState *L, displayarrayinfo *d, const qmos_backfillstyle *b, int *y_offset);
// The backfill objects and a borderless display showing them on the owner's monitor, made with
// CreateDisplay and linked to the owner; any old backfill of the owner is freed first. Nothing is left
// behind on failure.
int display_make_backfill_display(qmVmState *L, displayarrayinfo *d, const qmos_backfillstyle *b);
// Frees the backfill display, picture and brush recorded in the display and clears their handles.
void display_free_backfill_objects(qmVmState *L, displayarrayinfo *d);
// Fills the opening code's backfill slots.
void display_backfill_install();
