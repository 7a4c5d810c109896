// The draw library: boxes, circles, ellipses, arcs, lines, polygons and pixels into the output device,
// and the draw state that decides how shapes are filled and decorated.
#pragma once
#include "engine/aux.h"
#include "engine/state.h"

// The command table, ended by an entry with a null name; recorded under the name "draw".
const qmCommandEntry *draw_command_table();
// Start-up: the draw state's start values, the outline tables, the shape layers' services, the
// commands and constants. 0 or 1000.
int open_draw_library(qmVmState *L);
// Shutdown: frees the outline tables.
void draw_shutdown(qmVmState *L);

// Plot, Cls and ReadPixel.
int cmd_plot(qmVmState *L);
int cmd_cls(qmVmState *L);
int cmd_read_pixel(qmVmState *L);
