// The curve back end of the shape renderer on FreeType: boxes with rounded corners, ellipses and arcs
// built from cubic Bezier pieces through the stroker (one piece per half turn at most), measured and
// rendered with 256 grey levels; the same sub-path, box and arc builders serve the vector paths.
#pragma once
#include <cstdint>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_STROKER_H

#include "shapes/shape_request.h"

// The request of shape_coverage.
struct qmShapeCoverage {
    uint8_t *pixels; // 8-bit target, or null to measure
    int bytes_per_row;
    int kind; // SHAPE_BOX, SHAPE_ARC, anything else an ellipse from start to end angle
    int radius_x, radius_y;
    int start_angle, end_angle; // degrees
    int width, height;          // of boxes
    int clockwise;
    int image_width, image_height; // set when measuring, read when rendering
    int padding;                   // grows radii and half-sizes
    const double *matrix;          // four doubles, or null for the identity
    const int *corners;            // four levels 0..100 of boxes, or null
    int filled;                    // 0: the outline ring of line_width
    int line_width;
    int origin_x, origin_y; // the pixel of the measured image at the target's top-left when rendering
};

// Measures (pixels null) or renders the shape; 0 always. Without an outline (no memory) neither the
// sizes nor the pixels are touched.
int shape_coverage(qmShapeCoverage *request);

// A sub-path collected until it ends open or closed, then handed to the stroker in one go: the
// stroker must know at its start whether a sub-path is open, which only its end tells.
struct qmStrokePath {
    FT_Stroker stroker = nullptr;
    struct Segment {
        int cubic;
        FT_Vector p[3];
    };
    std::vector<Segment> segments;
    FT_Vector start = {0, 0};
    double current_x = 0, current_y = 0;
    bool open = false; // a sub-path is being collected
    bool failed = false;
};

// Points in pixels; each becomes 26.6 (times 64, truncated toward zero) when it is collected.
void stroke_path_begin(qmStrokePath *path, double x, double y);
void stroke_path_line(qmStrokePath *path, double x, double y);
void stroke_path_cubic(qmStrokePath *path, double x1, double y1, double x2, double y2, double x, double y);
// Replays the collected sub-path into the stroker; nothing when none is open.
void stroke_path_end(qmStrokePath *path, int closed);

// One cubic piece per arc of at most pi from angle a to b (radians) of a circle of radius r whose
// y offsets are scaled by ry / r; backward draws from b to a. Spans beyond 4 pi are reduced.
void arc_to_curves(qmStrokePath *path, double xc, double yc, double r, double ry, double a, double b,
                   int forward);
// An arc from start to end degrees; with begin a sub-path starts at its first point (the centre of a pie
// slice, else the arc's start); with join a line leads from the current point to the arc's start.
void arc_outline(qmStrokePath *path, double xc, double yc, double rx, double ry, double start, double end,
                 int clockwise, int begin, int join, int pie);
// A box sub-path from (x1, y1) to (x2, y2) with four corner levels (null: square); the caller ends it.
void box_outline(qmStrokePath *path, double x1, double y1, double x2, double y2, const int *corners);

// The outline of the request (filled, or its ring) between two angles, into out; 1, or 0 on failure.
int shape_outline(const qmShapeCoverage *request, int start, int end, int clockwise, FT_Outline *out);

// An outline of the stroker's border 0, or of both borders; false when memory ran out.
bool stroker_export(FT_Stroker stroker, bool both, FT_Outline *out);

// The 16.16 FreeType matrix of {m0, m1, m2, m3}.
FT_Matrix ft_matrix(const double m[4]);

// The request's curve (kind, size, angles, corners, transform, fill and line width) grown by padding,
// measured (at least 1 x 1), or rendered into an 8-bit plane: the part of the measured image of width x
// height from (origin_x, origin_y) on.
void shape_measure(const qmShapeRequest *request, int padding, int *width, int *height);
void shape_render(const qmShapeRequest *request, int padding, uint8_t *pixels, int bytes_per_row, int width,
                  int height, int origin_x = 0, int origin_y = 0);
