// Fuzz target for coverage filling and the curve back end: random polygons (any coordinates, NaN and
// infinities included), lines and thicknesses through fill_coverage into raw targets of exactly the
// size given (RGB pixels of 2 or 4 bytes, an alpha and a pen plane), and random arcs, ellipses and
// rounded boxes measured and rendered by shape_coverage into a plane of the measured size (or a part of
// the image from any pixel on).
// Input: a job byte, then the bytes that choose the fields (cycled when short).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_bytes.h"
#include "shapes/coverage.h"
#include "shapes/vector_shapes.h"

namespace {

struct Input : fuzz::Bytes {
    double fixed() {
        const uint8_t kind = byte();
        if (kind < 220) return int8_t(byte()) * 65536.0 / 4 + byte() * 256.0;
        if (kind < 240) return word() * 65536.0;
        const double odd[4] = {NAN, INFINITY, -INFINITY, 1e300};
        return odd[kind % 4];
    }
};

void coverage_job(Input &in) {
    const int w = 1 + in.byte() % 48, h = 1 + in.byte() % 48;
    const int format = in.byte() & 1 ? 10 : 4, bpp = format == 10 ? 4 : 2;
    std::vector<uint8_t> pixels(size_t(w) * size_t(h) * size_t(bpp)), alpha(size_t(w) * size_t(h)),
        pens(size_t(w) * size_t(h));
    const int count = in.byte() % 64;
    std::vector<qmOutlinePoint> points(size_t(count) + 1);
    for (int i = 0; i < count; i++)
        points[size_t(i)] = {in.fixed(), in.fixed()};
    qmCoverageJob j = {};
    j.x = int8_t(in.byte()), j.y = int8_t(in.byte());
    j.width = 1 + in.byte() % 64, j.height = 1 + in.byte() % 64;
    j.points = points.data(), j.count = count;
    const uint8_t flags = in.byte();
    j.line = flags & 1, j.direct_line = flags & 2, j.plain_fill = flags & 4, j.antialias = flags & 8;
    j.x1 = int16_t(in.word()), j.y1 = int16_t(in.word()), j.x2 = int16_t(in.word()),
    j.y2 = int16_t(in.word());
    if (flags & 16) j.x2 = in.word();
    j.thickness = flags & 32 ? in.word() : in.byte() % 12;
    j.colour = uint32_t(in.word()) & 0xFFFFFF, j.level = in.byte();
    if (flags & 64) j.raw_pixels = pixels.data(), j.raw_bytes_per_row = w * bpp, j.raw_format = format;
    if (flags & 128) j.raw_alpha = alpha.data(), j.raw_alpha_bpr = w;
    if (in.byte() & 1) j.raw_pens = pens.data(), j.raw_pens_bpr = w;
    j.raw_width = w, j.raw_height = h;
    fill_coverage(&j);
}

void curve_job(Input &in) {
    static const int kinds[] = {SHAPE_BOX, SHAPE_ARC, SHAPE_ELLIPSE};
    int corners[4];
    for (int &c : corners)
        c = in.byte() % 101;
    double m[4] = {1, 0, 0, 1};
    if (in.byte() & 1)
        for (double &v : m)
            v = int8_t(in.byte()) / 32.0;
    qmShapeCoverage c = {};
    c.kind = kinds[in.byte() % 3];
    c.radius_x = in.byte() % 64, c.radius_y = in.byte() % 64;
    c.start_angle = in.word(), c.end_angle = in.word(), c.clockwise = in.byte() & 1;
    c.width = in.byte() % 100, c.height = in.byte() % 100;
    c.padding = in.byte() % 8, c.matrix = m, c.corners = corners;
    c.filled = in.byte() & 1, c.line_width = 1 + in.byte() % 10;
    shape_coverage(&c);
    if (c.image_width <= 0 || c.image_height <= 0 || int64_t(c.image_width) * c.image_height > 1 << 16)
        return;
    std::vector<uint8_t> plane(size_t(c.image_width) * size_t(c.image_height));
    c.pixels = plane.data(), c.bytes_per_row = c.image_width;
    // a part of the image, from any pixel on (partly or wholly off the image)
    if (in.byte() & 1) c.origin_x = int8_t(in.byte()) * 4, c.origin_y = int8_t(in.byte()) * 4;
    shape_coverage(&c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{{data, size}};
    if (in.byte() & 1)
        coverage_job(in);
    else
        curve_job(in);
    return 0;
}
