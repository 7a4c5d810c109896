// The outline of a path, kept as chains of points in parts of a bounded size. FreeType's stroker
// makes each sub-path's contours, a long sub-path a window of segments at a time (stroke_runs.h);
// the scan converter only sums the edges between the chains' points, so a contour may be cut into
// chains anywhere at an on-curve point and the parts draw exactly what one outline would.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_STROKER_H

#include "shapes/vector_shapes.h"
#include "vector/scan_convert.h"

// One sub-path as the path's records gave it, in 26.6.
struct qmSubPath {
    FT_Vector start;
    std::vector<qmStrokePath::Segment> segments;
    bool closed;
};

struct qmStrokeStyle {
    FT_Fixed radius;
    FT_Stroker_LineCap cap;
    FT_Stroker_LineJoin join;
    FT_Fixed miter;
};

// Points and chains one part holds, and the size of the windows long sub-paths are stroked in
// (a sixteenth of it, in segments): FreeType's outline limit; tests lower it to cut small paths.
extern unsigned outline_part_points;

class qmPathOutline {
  public:
    bool even_odd = false;

    // Appends a chain of count points (the first on the curve), or the same points backwards; false
    // when memory runs out. A chain longer than a part's room goes on in the next part from its last
    // on-curve point.
    bool add_chain(const FT_Vector *points, const char *tags, size_t count, bool reversed = false);
    // A closed contour as FreeType's outlines hold them: a chain back to its first point.
    bool add_contour(const FT_Vector *points, const char *tags, size_t count);

    void clear() { parts_.clear(); }
    // What the outline holds, and taking away what was added after it.
    struct Mark {
        size_t parts, points, chains;
    };
    Mark mark() const;
    void rollback(const Mark &m);

    void transform(const FT_Matrix &m);
    void translate(FT_Pos dx, FT_Pos dy);
    // The control box of every point (all zero when there are none).
    FT_BBox cbox() const;
    // Every chain of every part.
    std::vector<qmChain> chains() const;

  private:
    struct Part {
        std::vector<FT_Vector> points;
        std::vector<char> tags;
        std::vector<uint32_t> ends; // chain i runs from ends[i - 1] (0 for the first) up to ends[i]
    };
    std::vector<Part> parts_;
    template <typename At> bool add(size_t count, At at);
};

// The outline of the sub-paths: their fill (border 0 of a stroker at radius 0; even-odd when asked),
// or with a stroke style that fill widened, each sub-path's contour parsed as open when it is an
// open sub-path and parse_open is set, else as closed. False when memory runs out.
bool sub_paths_outline(const std::vector<qmSubPath> &subs, bool even_odd, const qmStrokeStyle *stroke,
                       bool parse_open, qmPathOutline *out);
