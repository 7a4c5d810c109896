// Shared by the shape tests: the outline tables made once, a request on a given draw state, the
// outline points an arc should have by its formula, and reference rasterisation with OpenCV.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "draw/draw_options.h"
#include "gfx/bitmap.h"
#include "shapes/outlines.h"

namespace shapes_test {

// An 8-bit plane over a vector the test reads.
struct Plane {
    int w, h;
    std::vector<uint8_t> bytes;
    qmBitmap *bm;
    Plane(int width, int height, uint8_t fill = 0) : w(width), h(height), bytes(size_t(w) * size_t(h), fill) {
        bm = alloc_alpha(w, h, 0, bytes.data(), w);
    }
    ~Plane() { free_alpha(bm); }
    uint8_t at(int x, int y) const { return bytes[size_t(y) * size_t(w) + size_t(x)]; }
};

// 32-bit pixels of format 10 over a vector.
struct Pixels {
    int w, h;
    std::vector<uint32_t> px;
    qmBitmap *bm;
    Pixels(int width, int height, uint32_t fill) : w(width), h(height), px(size_t(w) * size_t(h), fill) {
        bm = alloc_bitmap(w, h, BMF_WRAP, px.data());
    }
    ~Pixels() { free_bitmap(bm); }
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)] & 0xFFFFFF; }
};

class Tables : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_EQ(shape_tables_init(), 0); }
    void TearDown() override { shape_tables_free(); }
};

inline qmDrawOptions identity_options() {
    qmDrawOptions o = {};
    o.matrix[0] = o.matrix[3] = 1;
    return o;
}

// A request of kind at x, y with the box size, on the draw state and options given.
inline qmShapeRequest request(int kind, int x, int y, int width, int height, const qmDrawState *state,
                              const qmDrawOptions *options) {
    qmShapeRequest r = {};
    r.kind = kind, r.x = x, r.y = y, r.width = width, r.height = height;
    r.usepoints = 1, r.clockwise = 1, r.endangle = 360, r.palettemode = 1;
    r.drawstate = state, r.drawoptions = options;
    return r;
}

inline qmDrawState plain_state(int fillstyle = 1) {
    qmDrawState s = {};
    s.fillstyle = fillstyle, s.formstyle = 1, s.linewidth = 1, s.bordersize = 2, s.shadowsize = 4;
    s.shadowdir = 3;
    return s;
}

// The point of an untransformed ellipse at whole degrees t (counter-clockwise from three o'clock on a
// screen whose y grows downward) from the tables' definition (sine and cosine of 360 - t degrees at
// 0.017453292519943295 radians per degree), in 16.16 and rounded to whole pixels, ties to even.
inline qmOutlinePoint ellipse_point(double cx, double cy, double rx, double ry, int t) {
    const double a = (360 - t) * 0.017453292519943295, F = 65536;
    return {std::nearbyint((cx * F + rx * F * std::cos(a)) / F) * F,
            std::nearbyint((cy * F + ry * F * std::sin(a)) / F) * F};
}

// OpenCV's own fill of 16.16 points into a w x h mask, as the reference of coverage.
inline std::vector<uint8_t> reference_fill(const qmOutlinePoint *p, int n, int w, int h, bool aa) {
    std::vector<uint8_t> out(size_t(w) * size_t(h), 0);
    cv::Mat m(h, w, CV_8UC1, out.data());
    std::vector<cv::Point> pts;
    for (int i = 0; i < n; i++)
        pts.emplace_back(int(std::lrint(p[i].x)), int(std::lrint(p[i].y)));
    const cv::Point *list = pts.data();
    cv::fillPoly(m, &list, &n, 1, cv::Scalar(255), aa ? cv::LINE_AA : cv::LINE_8, 16);
    return out;
}

} // namespace shapes_test
