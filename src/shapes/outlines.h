// Shape outlines in 16.16 units: arcs and ellipses from the sine tables, rounded boxes, polygons and
// lines, the border outlines around them, the rotation about the anchor, shadow margins, and the
// placement of shape, border and shadow in the drawn area.
#pragma once
#include "shapes/shape_request.h"

// The six outline buffers and the two angle tables: made by the draw library's opener, freed by its
// shutdown. Entry i of the tables holds the sine or cosine of (360 - i) degrees.
extern qmOutlinePoint *shape_point_buffers[6];
extern double *draw_sin_table;
extern double *draw_cos_table;
// 0, or 1000 with what was made kept for shape_tables_free.
int shape_tables_init();
void shape_tables_free();

// The seven rotation matrices of make_transform for 90, 180, 270, 360, -90, -180 and -270 degrees,
// as that routine makes them (with the residues of sine and cosine); built once at start-up and handed
// to the image-set transforms so that a script's quarter turn takes their quarter-turn path.
extern double reference_rotations[7][4];
void build_reference_rotations();

// The outline step in degrees for radii in 16.16: 90, 30, 18 or 5.
int outline_step(double rx, double ry);

// An elliptical arc (whole degrees) or a full ellipse into buf; returns the entries written (with
// with_box the first two are the full ellipse's bounding box). Centre and radii in pixels unless
// fixed (16.16). m may be null for the identity.
int arc_outline_points(int start, int end, qmOutlinePoint *buf, double cx, double cy, double rx, double ry,
                       const double *m, double anchor_x, double anchor_y, int close_centre, int with_box,
                       int fixed);

// The outline of the request's kind at a box of width x height pixels; returns the point count.
int shape_outline_points(int width, const qmShapeRequest *req, int height, qmOutlinePoint *buf);

// Entries at the start of an outline of the kind that are no vertices: an arc's two box entries keep it
// placed in its full ellipse's frame, and whoever fills or strokes the outline skips them.
inline int outline_box_entries(int kind) {
    return kind == SHAPE_ARC ? 2 : 0;
}

// Derives colour, border, shadow and anti-alias fields from the request's draw state.
void prepare_shape_request(qmShapeRequest *req);

// The outline generator: shape and border outlines into the point buffers (valid until the next call)
// and the placement fields of the request. Every out argument may be null.
void generate_shape_outlines(qmShapeRequest *req, int *border_width, int *border_height,
                             const qmOutlinePoint **shape_points, int *shape_count,
                             const qmOutlinePoint **border_points, int *border_count);

struct qmIntPoint {
    int x, y;
};
void transform_int_points(const double m[4], double anchor_x, double anchor_y, int width, int height,
                          qmIntPoint *points, int count, int normalise, int *min_x, int *min_y,
                          int *out_width, int *out_height);
void transform_points(const double m[4], double width, double height, double anchor_x, double anchor_y,
                      qmOutlinePoint *points, int count, int normalise, int fixed, double *min_x,
                      double *min_y, double *out_width, double *out_height);

void shadow_margins(int size, int direction, int *left, int *top, int *right, int *bottom);
void grow_by_shadow(int direction, int size, int *width, int *height);
// Clamps each level into 0..100 in place and returns the array.
int *clamp_corner_levels(int levels[4]);

// The switch of LegacyControl's "linebasedshapes": nonzero keeps anti-aliased curves on point outlines.
extern int line_based_shapes;
// Where the switch is read from when set (the draw library points it at LegacyControl's state).
extern int (*line_based_shapes_source)();
// Anti-aliased curves and rounded boxes go to the vector back end (applets of 6.0 and later).
bool shapes_use_vector_curves();
