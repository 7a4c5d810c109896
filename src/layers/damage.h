// Damage: the flushing of the lists of rectangles that must be recomposed, the redraw of one region of
// the shown picture and the held rectangles. The lists themselves and the rectangle helpers are the
// display's (display/regions.h).
#pragma once
#include <cstdint>

#include "display/display.h"
#include "display/regions.h"

// Damage of the current output: a selected picture collects it in the display's list, the display
// itself redraws at once, any other output records nothing.
void add_damage_rect(qmVmState *L, int x, int y, int width, int height);
// Dirty rectangles of a double-buffered display; one that covers the picture marks the list full.
void display_mark_dirty(int x, int y, int width, int height);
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
