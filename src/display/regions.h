// Drag and size regions of a display: the boxes a script names in the display options, by which the
// user moves or resizes a (typically borderless) window. The window's hit test reads the lists.
// Also the rectangle helpers and damage lists (rectangles with inclusive corners) that displays,
// layers, sprites and effects share. Rectangle sums are taken in 64 bits: a rectangle that is empty or
// whose corners leave the int range is dropped.
#pragma once
#include <cstdint>

#include "display/display.h"

constexpr int REGION_BOX = 14;

// Reads the field key ("dragregion" or "sizeregion") of the option table at the stack index into list
// (DISPLAY_REGION_MAX entries). Absent or Nil: nothing changes. 0, 1140, 1014 or 1055 (also for more
// than DISPLAY_REGION_MAX entries); the list is never written past its end.
int region_list_parse(qmVmState *L, int options, const char *key, qmreginfo *list, int *count, int *given);

// --- rectangles ({x, y, width, height} unless named corners) ---

inline bool fits_int32(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}
void rect_intersection(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2, int *x, int *y, int *w,
                       int *h);
bool rects_overlap(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2);
bool corner_rects_overlap(const qmrect2 &a, const qmrect2 &b);
void rect_clip(int bx, int by, int bw, int bh, int *x, int *y, int *w, int *h);
void rect_union(int *x, int *y, int *w, int *h, int x2, int y2, int w2, int h2);
void scale_rect(int x, int y, int w, int h, double sx, double sy, int *ox, int *oy, int *ow, int *oh);

// --- damage lists ---

constexpr int DAMAGE_GROWTH = 1024; // entries a damage list grows by
constexpr int RECT_MERGED = 100000; // x1 of a damage entry merged into another

// Appends the corners of {x, y, width, height}; a full list grows only with grow set. 1 when added.
int damage_list_append(rectctrlinfo *list, int x, int y, int width, int height, int grow);
// Joins the entries that overlap or touch, once over the list; joined ones get x1 RECT_MERGED.
void merge_damage_rects(rectctrlinfo *list);
