// Layer styles: applying a table of style keys to one layer, the fill keys of shapes and paths, the
// style table a layer reads back as, moving a layer in its list, and copying a layer's state record.
#pragma once

#include "layers/layers.h"

struct qmVmState;

// Points the layer engine's style, position and clip-region slots at this code.
void layer_style_install();
// Frees the scratch copies that the last style application kept.
void layer_style_free_scratch();

// Applies the style table at table_index to the layer (the layer engine's apply_style slot).
int apply_layer_style(qmVmState *L, qmLayer *layer, int table_index, int *purge_kinds);

// Pushes the style table of the layer named by the argument at index 1; 0 or an error code.
int layer_style_push_table(qmVmState *L);

// Moves the layer to the 1-based list position (0 the front, 1 the back); 1 when it moved.
int layer_set_zpos(qmLayer *layer, int position);

// A copy of a state record of the content type; with copy_images its image sets and caches too.
// Null when the type has no state copy or on failure.
qmLayerState *layer_state_duplicate(int content_type, qmVmState *L, const qmLayerState *state,
                                    int clear_part_position, int copy_images);
