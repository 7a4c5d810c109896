// Special positions (CENTER, LEFT, ... with offsets of up to 4999 either way) resolved against an
// object's size and its container, and sizes derived from the aspect ratio (KEEPASPRAT).
#pragma once

enum : int {
    POS_CENTER = -100000,
    POS_LEFT = -90000,
    POS_RIGHT = -80000,
    POS_TOP = -70000,
    POS_BOTTOM = -60000,
    POS_LEFTOUT = -50000,
    POS_RIGHTOUT = -40000,
    POS_TOPOUT = -30000,
    POS_BOTTOMOUT = -20000,
    POS_NATIVE = -110000,
    POS_JUSTIFIED = -110001,
    POS_KEEPASPRAT = 100000,
    POS_OFFSET_RANGE = 4999,
};

// True when value is one of the special positions for that axis (with an offset).
bool is_special_x(int value);
bool is_special_y(int value);

// The position of an object width (height) wide inside a container; container 0 is the current output
// bgpic, or its active clip region (whose x or y is then added). anchor is the object's anchor as a
// fraction of its size (0 = top-left). Plain coordinates come back unchanged.
int resolve_x(int value, int width, int container_width, double anchor);
int resolve_y(int value, int height, int container_height, double anchor);

// The container of positions on the current output: its active clip region, else its logical size at
// 0, 0; false when there is no output picture. The output code of the graphics objects fills the slot
// as the program starts; a program without them has no output picture.
extern bool (*position_container)(int *x, int *y, int *width, int *height);

// Derives a KEEPASPRAT width or height from the source's aspect: 0, 1218 (a size or the source size is
// 0 or less) or 1055 (both KEEPASPRAT).
int keep_aspect(int source_width, int source_height, int *width, int *height);
