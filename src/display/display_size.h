// A display's three sizes: its bgpic, its window and, while scaled, the fitted area inside the window
// with letterbox margins. The size change of a display, the aspect and letterbox arithmetic, the
// scaling of script coordinates, the switch between window and full-screen scaling, and the mode and
// backfill name tables.
#pragma once
#include <cstdint>

#include "display/display.h"
#include "display/geometry.h"

// Flags of display_change_size.
enum : int {
    DCS_SCRIPTED = 0x01,     // a scripted change of the logical size
    DCS_CLOSED = 0x02,       // no window work, no redraw
    DCS_NOSATEVENT = 0x04,   // the satellites hear nothing
    DCS_SHOWNDIRECT = 0x08,  // layer scaling: the new images are the shown ones at once
    DCS_KEEPSCREEN = 0x10,   // keep the screen bitmap of a closed or transparent display
    DCS_COORDSCALE = 0x20,   // the size is in script units; the window gets size x scale factor
    DCS_WINDOWPIXELS = 0x40, // the user resized the window
};

constexpr int DISPLAY_NATIVE = -110000;

// Multiplies x and y (each when given) by the scale factor while coordinate scaling is on, except values
// of 0 or less and the markers 100000 and 200000.
void display_scale_coords(const displayarrayinfo *d, int *x, int *y, int scale_x, int scale_y);
// A size or position times a factor in 64 bits: 0, or 1055 beyond the int range.
int display_scale_value(int value, double factor, int *out);
// A percentage (negative value: -50 is 50 %) of a base size, truncated: 0, or 1218 for a base of 0.
int display_percent_of(int value, int base, int *out);

int display_can_switch_mode(displayarrayinfo *d);
int display_scale_switch(const displayarrayinfo *d);

// The name tables: -1 for an unknown name, "(not found)" for an unknown value.
const char *display_mode_name(int value);
int display_mode_value(const char *name);
const char *backfill_type_name(int value);
int backfill_type_value(const char *name);

// The size change of a display. x, y: 100000 keeps the position. sw, sh: optional window size for
// coordinate scaling (0 none). 0 or an error code (1558, 1085, 1055, 1522, 1000).
int display_change_size(qmVmState *L, displayarrayinfo *d, int x, int y, int width, int height, int smooth,
                        int sw, int sh, int flags);
// The window sizes the user gave while an effect held a display's picture, applied to the displays
// whose pictures are free again (as that resize would have been).
void display_apply_deferred_sizes(qmVmState *L);
// The entries for full-screen scaling (see the switch into and out of it): without the switch flag only
// mode fullscreenscale is handled; with it, the option table on the stack top is filled.
int display_fullscreen_scale_options(displayarrayinfo *d, qmVmState *L, int switch_flag, int layer_flag);
// What the size code needs of the graphics objects: a bgpic resized in place to width x height (its
// shown and logical images; the fill of a display's own bgpic is kept); the display's buffers made again
// at its bgpic's shown size; for layer scaling, the bgpic's logical images built anew at width x height
// from its source (the shown images become the logical ones) and its shown images built at the
// display's scaled size. Empty slots: the bgpic keeps its size, the buffers are made by
// display_make_buffers, and the layer-scaling images are scaled from the bgpic's loaded images.
struct qmDisplaySizeServices {
    int (*bgpic_resize)(qmVmState *L, displayarrayinfo *d, int width, int height);
    int (*make_buffers)(qmVmState *L, displayarrayinfo *d);
    int (*bgpic_scale_logical)(qmVmState *L, qmBGPic *pic, int width, int height, int smooth);
    int (*bgpic_rescale_shown)(qmVmState *L, displayarrayinfo *d, qmBGPic *pic);
    // the picture an asynchronous transition effect emulates on a layer, or null (filled by the async
    // draw objects' registry)
    qmBGPic *(*async_fx_picture)();
    // gives the layers that show parts of the picture private copies of what they show, before the
    // picture changes size (empty: the layers show the picture as it becomes)
    int (*bgpic_detach_layers)(qmVmState *L, qmBGPic *pic);
};
extern qmDisplaySizeServices display_size_services;

// The background and work buffers at the bgpic's shown size, the background holding the bgpic's shown
// picture: 0, 1522.
int display_make_buffers(qmVmState *L, displayarrayinfo *d);
// Layer scaling: the bgpic's shown images at the display's scaled size, the scale factors from the
// scaled size and the bgpic's logical size, and every layer transformed again for them; a scaled size
// equal to the logical size drops the display-scaled images and states (scale 1.0). 0 or the first
// error.
int display_layer_rescale(qmVmState *L, displayarrayinfo *d);
