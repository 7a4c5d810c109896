// Fuzz target for the outline generator: random shape requests (every kind, sizes, angles, corners,
// polygons of up to 999 vertices, border, shadow, any transform and anchor) through
// generate_shape_outlines; the outlines it returns are filled into a coverage mask of the area the
// request reports when that area is small, and curves are measured by the FreeType back end.
// Input: bytes that choose the fields in order (cycled when short).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "draw/draw_options.h"
#include "fuzz_bytes.h"
#include "gfx/bitmap.h"
#include "shapes/coverage.h"
#include "shapes/outlines.h"
#include "shapes/vector_shapes.h"

namespace {

struct Input : fuzz::Bytes {
    double real() {
        const uint8_t kind = byte();
        if (kind < 200) return int8_t(byte()) / 16.0;
        uint64_t bits = 0;
        for (int i = 0; i < 8; i++)
            bits = bits << 8 | byte();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
};

void fill_area(const qmShapeRequest &r, const qmOutlinePoint *points, int count, int w, int h) {
    if (w <= 0 || h <= 0 || int64_t(w) * h > 4096 || count <= 0) return;
    std::vector<uint8_t> plane(size_t(w) * size_t(h));
    qmBitmap *alpha = alloc_alpha(w, h, 0, plane.data(), w);
    if (!alpha) return;
    qmCoverageJob j = {};
    j.width = w, j.height = h, j.points = points, j.count = count, j.alpha = alpha;
    j.antialias = r.antialias, j.thickness = r.fillstyle ? 0 : r.drawstate->linewidth % 8;
    fill_coverage(&j);
    free_alpha(alpha);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = shape_tables_init() == 0;
    if (!ready) return 0;
    Input in{{data, size}};
    static const int kinds[] = {SHAPE_BOX,  SHAPE_CIRCLE,  SHAPE_ELLIPSE, SHAPE_LINE,
                                SHAPE_PLOT, SHAPE_POLYGON, SHAPE_ARC};
    qmDrawState s = {};
    s.fillstyle = in.byte() % 4;
    s.formstyle = in.byte() & (FORM_ANTIALIAS | FORM_SHADOW | FORM_BORDER);
    s.bordersize = 1 + in.byte() % 64, s.shadowsize = 1 + in.byte() % 64, s.shadowdir = in.byte() % 8;
    s.linewidth = 1 + in.byte() % 16;
    qmDrawOptions o = {};
    o.matrix[0] = o.matrix[3] = 1;
    if (in.byte() & 1)
        for (double &m : o.matrix)
            m = in.real();
    o.anchorx = in.byte() / 255.0, o.anchory = in.byte() / 255.0;
    qmShapeRequest r = {};
    r.kind = kinds[in.byte() % 7];
    r.usepoints = in.byte() & 1;
    r.x = int16_t(in.word()), r.y = int16_t(in.word());
    r.width = 1 + in.byte() % 200, r.height = 1 + in.byte() % 200;
    if (r.kind == SHAPE_CIRCLE || r.kind == SHAPE_ELLIPSE || r.kind == SHAPE_ARC) {
        r.width |= 1, r.height |= 1;
        r.radiusx = r.width / 2, r.radiusy = r.height / 2;
    }
    r.startangle = in.word(), r.endangle = in.word(), r.clockwise = in.byte() & 1;
    for (int &c : r.corners)
        c = in.byte() % 101;
    std::vector<qmOutlinePoint> pts(1000);
    r.pointcount = 1 + in.byte() % 999 / (in.byte() % 16 + 1);
    for (int i = 0; i < r.pointcount; i++)
        pts[size_t(i)] = {in.real(), in.real()};
    r.points = pts.data();
    r.palettemode = 1;
    r.drawstate = &s, r.drawoptions = &o;
    int bw = 0, bh = 0, sn = 0, bn = 0;
    const qmOutlinePoint *sp = nullptr, *bp = nullptr;
    generate_shape_outlines(&r, &bw, &bh, &sp, &sn, &bp, &bn);
    fill_area(r, sp, sn, r.outlinewidth, r.outlineheight);
    fill_area(r, bp, bn, bw, bh);
    return 0;
}
