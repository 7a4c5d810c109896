// Gradients and textures from script arguments: reading a gradient from arguments and option tables,
// writing it back into a table, and the creation of gradient and textured pictures and brushes.
#pragma once
#include "engine/state.h"
#include "gfx/gradient.h"

// The optional parts of a gradient from the table at the index: centre, balance and border (radial and
// conical only, each 0..1) and the colour stops under colours_key. 0, 1055, 1066, 1140, 1189 or 1014.
int gradient_read_table(qmVmState *L, int table, qmgradientinfo *g, const char *cx_key, const char *cy_key,
                        const char *balance_key, const char *border_key, const char *colours_key,
                        int *stops_found);
// Style mapping and the angle argument at the index, then an optional table after it.
int gradient_read_args(qmVmState *L, int index, qmgradientinfo *g);
// The "gradient..." keys of an option table; with reset, gradient_init(keep) first.
int gradient_read_options(qmVmState *L, int table, qmgradientinfo *g, int keep, int reset);
// Writes the gradient into the table on the stack top under prefixed keys.
void gradient_to_table(qmVmState *L, const char *prefix, const qmgradientinfo *g);

// CreateGradientBGPic/CreateRainbowBGPic (make_brush 0) and CreateGradientBrush (1): the argument
// indexes of style, start colour, end colour, width, height and angle. A result count or an error code.
int create_gradient_object(qmVmState *L, int make_brush, const int indexes[6]);
// CreateTexturedBGPic (0) and CreateTexturedBrush (1).
int create_textured_object(qmVmState *L, int make_brush);
