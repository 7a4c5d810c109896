// What the parts of a style application share: the private working record of one call (the copy of
// the layer, the content the keys describe, the change flags), the module scratch buffers, and the
// small option readers the key groups use.
#pragma once
#include <cstdint>

#include "layers/layers.h"
#include "shapes/renderer.h"
#include "text/engine/text_request.h"
#include "vector/draw_path.h"

struct qmVmState;

namespace layerstyle {

// Positions given to layers stay within this far from the origin (the anchor arithmetic is 32-bit).
constexpr int POSITION_LIMIT = 1 << 28;

// One style application. The copy is a shallow copy of the layer record: its state pointers are the
// layer's, and nothing of the layer changes before the commit, except what takes effect at once.
struct Work {
    qmLayer *layer = nullptr;
    qmLayer copy = {};
    int table = 0;
    int old_type = 0, type = 0;
    bool type_change = false, group = false;
    bool rebuild = false, geometry = false, position_given = false, clip_changed = false;
    bool style_changed = false, recolour = false, pen_swap = false;
    bool new_object = false; // "id" named an object (0x80 on the rebuild)
    bool transform_given = false;
    bool filters_changed = false;
    // position keys
    int x = 100000, y = 100000;
    bool x_given = false, y_given = false;
    int pos_flags = 0; // LAYERPOS_XREL, LAYERPOS_YREL
    bool ignore_anchor = false;
    bool print_cursor = false; // a PRINT layer placed by its cursor
    bool palette_keys = false;
    int purge = 0;
    // content
    qmidinfo id = {};
    bool id_given = false;
    int part_x = 0, part_y = 0, part_w = 0, part_h = 0;
    int frame = 0; // 0-based (anims and text frames)
    qmTextLayerStyle text = {};
    qmShapeLayerState shape = {};
    qmPathLayerState path = {};
    bool line_points = false; // a LINE's end points were given
    bool poly_origin = false; // a POLYGON's vertices were given: its place is their top-left corner
    int poly_x = 0, poly_y = 0;
    bool colour_given = false;
    uint32_t colour = 0;
};

// The module scratch buffers: freed at the start of every call and at shutdown.
enum : int { SCRATCH_ARRAY = 0, SCRATCH_NAME = 1, SCRATCH_SPARE = 2 };
void *scratch_take(int slot, void *block);

// The type of t[key] (QM_TNIL when absent).
int field_type(qmVmState *L, int table, const char *key);
// A number key refused as 1055 when it is not finite; 1 when present.
int get_finite(qmVmState *L, int table, const char *key, double *out, int *error);

// Step 3 by content type, then step 4 and step 5.
int read_content_keys(qmVmState *L, Work &w);
int read_common_keys(qmVmState *L, Work &w);
int commit_style(qmVmState *L, Work &w);

// The rebuild: the content is made again as a new layer in the old one's place. 0 or an error code;
// on failure the layer keeps its content.
int rebuild_layer(qmVmState *L, Work &w, qmLayer **made);

// The draw options the layer would have after the keys: the matrix from the explicit transform or from
// the size, scales and rotation against the anchor basis size.
void resolve_matrix(qmDrawOptions *o, int basis_width, int basis_height);

// Tells the async draw objects that draw the layer that it changed.
void tell_async_changed(qmVmState *L, qmLayer *layer);

// The layer's bounds (shown state, border and shadow) into the module damage list.
void add_bounds(qmVmState *L, qmLayer *layer);
// Hidden, transparency, shadow, border, palette keys, filters and anchor of the copy into the layer.
void store_appearance(qmLayer *layer, const qmLayer &copy);

bool is_shape(int type);
bool is_text(int type);

} // namespace layerstyle
