// Display options: the option table of CreateDisplay and SetDisplayAttributes read into a display
// record, the fill of a display's picture from its fill settings, and the change of an existing
// display to a new option table, doing only the work its differences need.
#pragma once
#include "display/display.h"

struct qmBGPicFill;

// What the option code needs of the graphics objects and of the size code; their owners fill the
// slots, and an empty slot answers as "none" (a bgpic or brush that cannot be found gives 1041).
struct qmDisplayOptionServices {
    // Part of the graphics objects: the bgpic lookup, its fill block and whether another display shows it.
    int (*find_bgpic)(qmVmState *L, const qmidinfo &id, qmBGPic **out);
    qmBGPicFill *(*bgpic_fill)(qmBGPic *bgpic);
    // The gradient option reader: the gradient keys of the table at the index into g.
    int (*read_gradient)(qmVmState *L, int table, qmgradientinfo *g);
    // The texture brush's images tiled over a picture from the texture offset (the arguments as
    // fill_backfill_image's); unless reuse is set the brush's images are copied into the fill's cache
    // anew first. 0 or the brush lookup's or copy's error.
    int (*fill_texture)(qmVmState *L, qmBGPicFill *fill, qmBitmap *rgb, int width, int height,
                        qmBitmap *chunky, uint32_t *target, int reuse);
    // Makes the bgpic the display's picture: buffers, screen bitmap, output object.
    int (*prepare_bgpic)(qmVmState *L, displayarrayinfo *display, qmBGPic *old_bgpic);
    // The size change of a display (flags as display_change_size).
    int (*change_size)(qmVmState *L, displayarrayinfo *display, int x, int y, int width, int height,
                       int flags);
    // The bgpic library: the scale factors and, for a display that scales its finished frame, the
    // picture's shape at the scaled size, after the display's size, scaling or picture changed.
    int (*update_scale)(qmVmState *L, displayarrayinfo *display, qmBGPic *bgpic);
};
extern qmDisplayOptionServices display_option_services;

// Reads the option table at the stack index into d. other: the display being changed, or the current
// display. 0 or an error code; argument readers may raise.
int display_parse_options(int table, qmVmState *L, displayarrayinfo *d, displayarrayinfo *other, int create,
                          int reapply, int *scaled_given, int *orientation_given, int *x_given, int *y_given);

// Fills a picture from a fill description: the target buffer of width x height words when given, else
// the chunky bitmap with the pen, else the RGB bitmap. 0 or the texture's error.
int fill_backfill_image(qmBGPicFill *fill, qmVmState *L, qmBitmap *rgb, int width, int height,
                        qmBitmap *chunky, uint32_t *target, int reuse);

// SetDisplayAttributes: applies the option table at the stack index to d. 0 or an error code.
int display_apply_attributes(qmVmState *L, int table, displayarrayinfo *d, int no_redraw);
