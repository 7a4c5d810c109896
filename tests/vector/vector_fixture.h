// Shared by the vector path tests: paths built record by record through path_append_to, the
// built-in engine's extents and coverage of them, and FreeType's own rendering of an outline given
// point by point (the expected pixels).
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "draw/ft_library.h"
#include "vector/builtin_engine.h"
#include "vector/paths.h"

namespace vectest {

struct PathHolder {
    qmPath *p;
    PathHolder() {
        const qmidinfo none = {0, nullptr};
        qmPathStyle style = {};
        style.miterlimit = 10;
        p = path_new(&none, 1, &style);
    }
    ~PathHolder() { path_release(nullptr, p); }
    PathHolder &move(double x, double y, int rel = 0) { return add(PATH_MOVETO, {I(rel), D(x), D(y)}); }
    PathHolder &line(double x, double y, int rel = 0) { return add(PATH_LINETO, {I(rel), D(x), D(y)}); }
    PathHolder &close() { return add(PATH_CLOSEPATH, {}); }
    PathHolder &arc(double xc, double yc, double ra, double rb, double s, double e, int cw) {
        return add(PATH_ARC, {D(xc), D(yc), D(ra), D(rb), D(s), D(e), I(cw)});
    }
    PathHolder &box(double x, double y, double w, double h, int a = 0, int b = 0, int c = 0, int d = 0) {
        return add(PATH_BOX, {D(x), D(y), D(w), D(h), I(a), I(b), I(c), I(d)});
    }
    PathHolder &add(int kind, std::vector<qmPathValue> v) {
        EXPECT_EQ(path_append_to(p, kind, int(v.size()), v.data()), 0);
        return *this;
    }
    static qmPathValue D(double v) { return {1, 0, v, nullptr}; }
    static qmPathValue I(int v) { return {0, v, 0, nullptr}; }
};

inline qmVectorStyle style_of(int join = 0, int cap = 0, int rule = 0, int aa = 1, double miter = 10) {
    qmVectorStyle s = {};
    s.linejoin = join, s.linecap = cap, s.fillrule = rule, s.antialias = aa, s.miterlimit = miter;
    return s;
}

struct Extents {
    double x1, y1, x2, y2;
    bool operator==(const Extents &o) const { return x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2; }
};

inline Extents extents(const qmPath *p, const qmVectorStyle &s, int filled, int lw) {
    qmPathExtentsArgs a = {};
    a.path = p->buffer, a.style = &s, a.filled = filled, a.linewidth = lw;
    inbuilt_get_path_extents(&a);
    return {a.x1, a.y1, a.x2, a.y2};
}

// Coverage of the path in a w x h plane whose origin is path point (ox, oy) moved to the box's corner.
struct Plane {
    int w, h;
    std::vector<uint8_t> px;
    uint8_t at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
};

inline Plane coverage(const qmPath *p, const qmVectorStyle &s, int filled, int lw, int w, int h) {
    Plane pl{w, h, std::vector<uint8_t>(size_t(w) * size_t(h), 0)};
    qmPathDrawArgs a = {};
    a.path = p->buffer, a.style = &s, a.filled = filled, a.linewidth = lw;
    a.pixels = pl.px.data(), a.bytesperrow = w, a.width = w, a.height = h;
    EXPECT_EQ(inbuilt_draw_path(&a), 1);
    return pl;
}

// FreeType's rendering of one closed polygon (pixels, y down), moved so that its box starts at 0.
inline Plane freetype_polygon(const std::vector<std::pair<double, double>> &pts, int w, int h,
                              bool aa = true) {
    FT_Outline o;
    EXPECT_EQ(FT_Outline_New(ft_library(), FT_UInt(pts.size()), 1, &o), 0);
    for (size_t i = 0; i < pts.size(); i++) {
        o.points[i] = {FT_Pos(pts[i].first * 64), FT_Pos(pts[i].second * 64)};
        o.tags[i] = FT_CURVE_TAG_ON;
    }
    o.contours[0] = short(pts.size() - 1);
    FT_BBox box;
    FT_Outline_Get_CBox(&o, &box);
    FT_Outline_Translate(&o, -box.xMin, -box.yMin);
    Plane pl{w, h, std::vector<uint8_t>(size_t(w) * size_t(h), 0)};
    FT_Bitmap bm = {};
    bm.rows = unsigned(h), bm.width = unsigned(w), bm.pitch = -w, bm.buffer = pl.px.data();
    bm.num_grays = 256, bm.pixel_mode = FT_PIXEL_MODE_GRAY;
    EXPECT_TRUE(aa);
    FT_Outline_Get_Bitmap(ft_library(), &o, &bm);
    FT_Outline_Done(ft_library(), &o);
    return pl;
}

} // namespace vectest
