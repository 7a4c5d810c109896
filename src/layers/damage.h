// Damage: the lists of rectangles (inclusive corners) that must be recomposed, their merging and
// flushing, the redraw of one region of the shown picture, and the small rectangle operations that
// layers, sprites and effects share. Rectangle sums are taken in 64 bits: a rectangle that is empty
// or whose corners leave the int range is dropped.
#pragma once
#include <cstdint>

#include "display/display.h"

constexpr int DAMAGE_GROWTH = 1024; // entries a damage list grows by
constexpr int RECT_MERGED = 100000; // x1 of a damage entry merged into another

// Appends the corners of {x, y, width, height}; a full list grows only with grow set. 1 when added.
int damage_list_append(rectctrlinfo *list, int x, int y, int width, int height, int grow);
// Damage of the current output: a selected picture collects it in the display's list, the display
// itself redraws at once, any other output records nothing.
void add_damage_rect(qmVmState *L, int x, int y, int width, int height);
// Dirty rectangles of a double-buffered display; one that covers the picture marks the list full.
void display_mark_dirty(int x, int y, int width, int height);
void merge_damage_rects(rectctrlinfo *list);
// Merges, then redraws each remaining entry; the caller resets the count.
void damage_flush(qmVmState *L, rectctrlinfo *list);
// Recomposes the rectangle (clipped to the shown picture) and brings it to the window.
void refresh_region(qmVmState *L, int x, int y, int width, int height, int flags);
// As refresh_region, held back until a command other than hold_command runs or the display is next
// reached by any other road (display_finish_held): the rectangles held meanwhile are recomposed and
// brought to the window once, each pixel once. Only for the current display's own picture.
void refresh_region_held(qmVmState *L, int x, int y, int width, int height);
// The command whose rectangles may be held (run again, it adds to them; any other finishes them).
extern int (*refresh_hold_command)(qmVmState *L);

// The module's damage list (made by the layers library's opener) and its release at shutdown.
extern rectctrlinfo layers_damage;
int layers_damage_init();
void layers_shutdown();
// The move lists' storage, freed by layers_shutdown (empty: none).
extern void (*layers_free_move_lists)();

// --- rectangles ({x, y, width, height} unless named corners) ---

void rect_intersection(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2, int *x, int *y, int *w,
                       int *h);
bool rects_overlap(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2);
bool corner_rects_overlap(const qmrect2 &a, const qmrect2 &b);
void rect_clip(int bx, int by, int bw, int bh, int *x, int *y, int *w, int *h);
void rect_union(int *x, int *y, int *w, int *h, int x2, int y2, int w2, int h2);
void scale_rect(int x, int y, int w, int h, double sx, double sy, int *ox, int *oy, int *ow, int *oh);
