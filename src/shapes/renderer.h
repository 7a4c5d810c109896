// The shape renderer: the program-wide draw state, the builders that turn box, ellipse, arc, polygon
// and line arguments into a request, the renderer that makes the request's images and draws them or
// hands them to a layer, the line renderer with its arrowheads, and the state a shape layer keeps.
#pragma once
#include <cstdint>

#include "layers/layers.h"
#include "shapes/border_image.h"
#include "shapes/shape_request.h"

struct qmVmState;

// --- the draw state ---

extern qmDrawState draw_state;
// Clears the record and sets the start values.
void draw_state_reset();
qmDrawState *get_draw_state();
// Line width at least 1, shadow and border sizes 1..64, a shadow direction beyond 7 becomes
// SHDWSOUTHEAST and a fill style beyond 3 FILL_NONE. Returns the record.
qmDrawState *sanitize_draw_state(qmDrawState *state);

// Renderer flags.
enum : int {
    RENDER_SHAPE_NO_DRAW = 1,     // insert the layer without drawing it directly
    RENDER_SHAPE_INSERTED = 2,    // added when a new layer is inserted
    RENDER_SHAPE_RECREATE = 8,    // a layer re-created from stored options
    RENDER_SHAPE_REDRAW = 0x10,   // the images replace those of the layer being redrawn
    RENDER_SHAPE_EFFECTS = 0x400, // the layer needs its effects
};

// What other parts of the program lend the draw library; empty slots are passed over.
struct qmDrawHooks {
    // a shape drawn as a temporary vector path while ForcePathUse is on (the vector paths fill it);
    // empty: the switch is off
    int (*shape_as_path)(qmVmState *L, int kind, int x, int y, uint32_t colour, int options_index,
                         const int *ints, int int_count, const qmOutlinePoint *points, int point_count);
};
extern qmDrawHooks draw_hooks;

// The routes that skip work images (the plain-box shortcut, thin lines drawn directly): on by
// default; off, every shape takes the general route, so that tests compare both.
extern bool shape_direct_routes;
void shape_set_direct_routes(bool on);
// How often a direct route was taken: tests see that they compared two routes.
extern long shape_direct_routes_taken;
// A shape, line or path drawn straight into the output device whose drawn area has more pixels than
// this (or more than any image may have) gets work images of the part on the target only (its
// pixels there are the whole shape's); tests lower it to compare cut shapes with whole ones.
extern int64_t shape_cut_area;

// --- shape layers ---

// The state a shape layer owns: the layer head, then what the builders need to draw it again.
struct qmShapeLayerState {
    qmLayerState head;
    qmShapeData shape; // kind, size, corners, radii, angles, points (owned, POLYGON only)
    int x, y;
    qmDrawState drawstate;
    int linex1, liney1, linex2, liney2;
    int thickness, arrowhead;
    uint32_t color;
};

// Serves the shape kinds through the layer engine's tables and fills the composition's shape slots.
void shape_layers_install();

// --- builders and the renderer (0 or an error code) ---

// A position that a script gives a drawing command, truncated toward zero; beyond the int range it is
// the nearest end, outside every target. False for NaN and the infinities: no truncation makes them a
// position, and the command refuses them.
bool shape_position(double v, int *out);

// Whether the builders draw the shape from point outlines (1) or as rectangles or vector curves (0).
int shape_uses_points(int kind, const int *corners, const qmDrawState *state, const qmDrawOptions *options);

int render_box(qmVmState *L, int position, qmLayer *layer, qmDrawState *state, int x, int y, int width,
               int height, uint32_t colour, int corners[4], int palette_mode, const qmDrawOptions *options,
               qmDrawTags *tags, int flags);
int render_ellipse(qmVmState *L, int position, qmLayer *layer, qmDrawState *state, int kind, int x, int y,
                   int radius_x, int radius_y, uint32_t colour, int palette_mode,
                   const qmDrawOptions *options, qmDrawTags *tags, int flags);
int render_arc(qmVmState *L, int position, qmLayer *layer, qmDrawState *state, int x, int y, int radius_x,
               int radius_y, int start, int end, uint32_t colour, int clockwise, int palette_mode,
               const qmDrawOptions *options, qmDrawTags *tags, int flags);
struct qmLineArgs {
    int x1, y1, x2, y2;
    int thickness, arrowhead;
};
int render_shape_points(qmVmState *L, int position, qmLayer *layer, qmDrawState *state, int kind, int x,
                        int y, int width, int height, const qmLineArgs *line, const qmOutlinePoint *points,
                        int point_count, uint32_t colour, int palette_mode, const qmDrawOptions *options,
                        qmDrawTags *tags, int flags);
int render_shape(qmShapeRequest *request, qmVmState *L, int flags);

// Reads count points (0 or 10000: until the first missing x) from the table at the index into a new
// list (qmos_alloc, room for 1,000 points), closed and moved so that the smallest x and y are 0.
// 0, 1000, 1066 or 1189; nothing is left allocated on an error.
int read_polygon_points(qmVmState *L, int table, int count, int *out_count, qmOutlinePoint **out_points,
                        int *width, int *height, int *min_x, int *min_y);

int insert_shape_layer(qmVmState *L, int kind, int x, int y, int width, int height,
                       const qmDrawOptions *options, qmDrawTags *tags, const qmImageSet *images,
                       uint32_t *palette, const qmShapeLayerState *record, int insert_pos, int depth,
                       int transparent_pen, int flags);

// --- lines ---

int render_line(qmVmState *L, int position, qmLayer *layer, qmDrawState *state, int x, int y, int x1, int y1,
                int x2, int y2, uint32_t colour, int thickness, int arrowhead, int palette_mode,
                const qmDrawOptions *options, qmDrawTags *tags, int flags);

// Clips the line on its first coordinate to lo..hi; the second follows the slope. 1 when something is
// left, 0 when the line lies wholly outside. Results saturate to the int range.
int clip_line_to_range(int *p1, int *q1, int *p2, int *q2, int lo, int hi);

// The filled outline of a thick line with arrowheads (8 points for one arrow, 11 for two, first point
// repeated) in pixels, with its bounding box; the points are moved so that the box starts at 0.
int thick_arrow_outline(int x1, int y1, int x2, int y2, int thickness, int arrowhead, qmOutlinePoint *out,
                        int *box_x, int *box_y, int *box_width, int *box_height);
// The two wings of the thin arrow at (tx, ty) pointing away from (fx, fy).
void thin_arrow_wings(int fx, int fy, int tx, int ty, int wings[4]);
