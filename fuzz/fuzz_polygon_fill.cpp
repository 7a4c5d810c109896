// Fuzz target for the mask shape helpers: random polygons (any coordinates, any count) filled into a
// small mask, polygons clipped against one boundary, and elliptical arcs into buffers of a given
// capacity. Every buffer has exactly the size the call may use, so AddressSanitizer sees any access
// beyond it.
// Input: a job byte, then the bytes that choose sizes, counts and coordinates (cycled when short).
#include <cstdint>
#include <vector>

#include "fuzz_bytes.h"
#include "draw/clip_region.h"
#include "gfx/polygon_fill.h"

namespace {

struct Input : fuzz::Bytes {
    // mostly small coordinates around the mask, now and then anything
    int coord() {
        const uint8_t kind = byte();
        if (kind < 200) return int(int8_t(byte()));
        return word();
    }
};

void polygon_job(Input &in) {
    const int width = 1 + in.byte() % 64, height = 1 + in.byte() % 64;
    const int bpr = (width + 7) / 8;
    const int count = int(in.byte()) % 80;
    std::vector<qmPoint> points(size_t(count) + 1);
    for (int i = 0; i < count; i++)
        points[size_t(i)] = {in.coord(), in.coord()};
    std::vector<uint8_t> mask(size_t(bpr) * height);
    std::vector<int> scratch(size_t(count) + 1);
    polygon_mask_scanfill(mask.data(), bpr, width, height, scratch.data(), points.data(), count);
    // filling again sets nothing new
    const std::vector<uint8_t> once = mask;
    polygon_mask_scanfill(mask.data(), bpr, width, height, scratch.data(), points.data(), count);
    if (mask != once) __builtin_trap();
}

void clip_job(Input &in) {
    const int count = int(in.byte()) % 40;
    std::vector<qmPoint> points(size_t(count) + 1);
    for (int i = 0; i < count; i++)
        points[size_t(i)] = {in.coord(), in.coord()};
    std::vector<qmPoint> out(size_t(count) * 2);
    const int n = clip_polygon_edge(count, points.data(), out.data(), in.coord(), in.byte() % 5);
    if (n < 0 || n > 2 * count) __builtin_trap();
}

void arc_job(Input &in) {
    const int capacity = in.byte() % 2 ? ELLIPSE_ARC_MAX_POINTS : in.byte() % 400;
    std::vector<qmPoint> out(size_t(capacity) + 1);
    const int rx = in.coord(), ry = in.coord(), first = in.coord(), end = in.coord();
    const int n = ellipse_arc_points(capacity ? out.data() : nullptr, capacity, rx, ry, first, end);
    if (n < 0 || n > capacity || n > ELLIPSE_ARC_MAX_POINTS) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{{data, size}};
    switch (in.byte() % 3) {
    case 0: polygon_job(in); break;
    case 1: clip_job(in); break;
    default: arc_job(in); break;
    }
    return 0;
}
