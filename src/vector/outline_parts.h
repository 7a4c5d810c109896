// The outline of a path as one or several FreeType outlines. One outline holds at most 32,767 points,
// which a few hundred curves of a path already pass once the stroker has cut them into arcs; a larger
// outline is made in parts whose coverages add up to the whole: groups of whole sub-paths, and a
// sub-path too large alone in pieces (fan-shaped for its fill; for its stroke overlapping pieces with
// the overlaps taken away again and the caps of its ends added).
#pragma once
#include <cstddef>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_STROKER_H

#include "shapes/vector_shapes.h"

// One sub-path as the path's records gave it, in 26.6.
struct qmSubPath {
    FT_Vector start;
    std::vector<qmStrokePath::Segment> segments;
    bool closed;
};

// The parts of a path's outline; a part of sign -1 takes its coverage away again.
struct qmPathOutline {
    struct Part {
        FT_Outline outline;
        int sign;
    };
    std::vector<Part> parts;
    bool even_odd = false;

    qmPathOutline() = default;
    qmPathOutline(const qmPathOutline &) = delete;
    qmPathOutline &operator=(const qmPathOutline &) = delete;
    ~qmPathOutline() { clear(); }
    void clear();
    void transform(const FT_Matrix &m);
    void translate(FT_Pos dx, FT_Pos dy);
    // The control box of the parts that add (all zero when they hold no points).
    FT_BBox cbox() const;
};

struct qmStrokeStyle {
    FT_Fixed radius;
    FT_Stroker_LineCap cap;
    FT_Stroker_LineJoin join;
    FT_Fixed miter;
};

// Points and contours one part may hold: FreeType's limit; tests lower it to cut small paths.
extern unsigned outline_part_points;

// The outline of the sub-paths: their fill (border 0 of a stroker at radius 0; even-odd when asked), or
// with a stroke style that fill widened, its contours parsed as open (parse_open) or as closed. One
// outline when one holds it, else parts. False when memory runs out.
bool sub_paths_outline(const std::vector<qmSubPath> &subs, bool even_odd, const qmStrokeStyle *stroke,
                       bool parse_open, qmPathOutline *out);
