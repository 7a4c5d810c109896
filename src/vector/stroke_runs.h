// One sub-path through FreeType's stroker, whole or a window of segments at a time. The stroker keeps
// every point of a sub-path until the sub-path ends, so a long one is stroked in windows: each begins
// a few segments early (its lead-in), which brings the stroker to the window's first joint in the state
// a run of the whole sub-path has there, and the windows' points join into the contours that run makes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector/outline_parts.h"

// A sub-path as the stroker is fed it: from start, lines and cubics in 26.6, read from the segments of
// a path's records or from a contour's points (segment i ends at point ends[i]; a cubic when two
// control points come before it).
struct qmSegmentSource {
    FT_Vector start = {0, 0};
    size_t count = 0;
    const qmStrokePath::Segment *segments = nullptr;
    const FT_Vector *points = nullptr;
    const char *tags = nullptr;
    const uint32_t *ends = nullptr;

    qmStrokePath::Segment at(size_t i) const;
    FT_Vector from(size_t i) const; // where segment i starts
};

// One contour of an outline, read as FreeType's outline parsing feeds a stroker: from its first point,
// a line to each on-curve point, a cubic through each pair of control points (the last to the first
// point when the contour ends with controls).
struct qmContour {
    std::vector<FT_Vector> points;
    std::vector<char> tags;
    std::vector<uint32_t> ends;
    // Finds the segments; false for points that make no contour.
    bool index();
    qmSegmentSource source() const;
};

// Points one run of the stroker may export: FreeType's outline limit; tests lower it, so that small
// paths need the windows long ones do.
extern unsigned stroke_run_points;

// Feeds the sub-path to the stroker as open or closed, in windows of about `window` segments when it
// has more, and keeps what the stroker exports when it ends: the chains of both borders of a stroke
// in the style, or, with no style, of border 0 at radius 0 (the fill); or that border's contour. The
// stroker is set for each run. False when memory runs out or the stroker refuses.
bool stroke_sub_path(FT_Stroker stroker, const qmStrokeStyle *style, const qmSegmentSource &source, bool open,
                     size_t window, qmPathOutline *out);
bool stroke_sub_path(FT_Stroker stroker, const qmSegmentSource &source, bool open, size_t window,
                     qmContour *border0);
