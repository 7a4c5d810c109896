// Layer styles: applying a table of style keys to one layer, the fill keys of shapes and paths, the
// style table a layer reads back as, moving a layer in its list, and copying a layer's state record.
#pragma once

#include "layers/layers.h"

struct qmVmState;
struct qmDrawState;

// Points the layer engine's style, position and clip-region slots at this code.
void layer_style_install();
// Frees the scratch copies that the last style application kept.
void layer_style_free_scratch();

// Applies the style table at table_index to the layer (the layer engine's apply_style slot). A call
// that reaches the layer through its group name leaves its content alone; the slot tells it from the
// argument before the table (see layer_style_group_call).
int apply_layer_style(qmVmState *L, qmLayer *layer, int table_index, int *purge_kinds);
int apply_layer_style_ex(qmVmState *L, qmLayer *layer, int table_index, int group_call, int *purge_kinds);

// Pushes the style table of the layer named by the argument at index 1; 0 or an error code.
int layer_style_push_table(qmVmState *L);

// Moves the layer to the 1-based list position (0 the front, 1 the back); 1 when it moved.
int layer_set_zpos(qmLayer *layer, int position);

// A copy of a state record of the content type; with copy_images its image sets and caches too.
// Null when the type has no state copy or on failure.
qmLayerState *layer_state_duplicate(int content_type, qmVmState *L, const qmLayerState *state,
                                    int clear_part_position, int copy_images);

// The fill keys of shapes and vector paths into the draw state; *rebuild set when one was given and
// *style_changed when the form style's shadow or border bits switched the layer's effects. The layer
// copy takes those effects. 0 or an error code.
int parse_fill_keys(qmVmState *L, int table, qmDrawState *state, qmLayer *copy, int *rebuild,
                    int *style_changed);
// Stores the fill keys of the draw state into the table on top of the stack.
void put_fill_keys(qmVmState *L, const qmDrawState *state);

// Frees the shadow caches of each distinct state of the layer and clears the handles in the copy's
// states (the copy may share its state pointers with the layer).
void layer_drop_shadow_cache(qmLayer *layer, qmLayer *copy);

// Moves the layer so that its anchor point (or, with ignore_anchor, its top-left corner) lies at x, y;
// special positions are resolved against the state's anchor basis size. flags: LAYERPOS_ bits.
void layer_move_anchored(qmLayer *layer, qmVmState *L, qmLayerState *state, int x, int y, int x_given,
                         int y_given, int flags, int ignore_anchor);
