// Fuzz target for the vector paths: random records of every kind (MoveTo, LineTo, CurveTo with
// absolute and relative points, NewSubPath, ClosePath, Arc, Box with any corner levels, Text with
// handles that name no font) with extreme values, and long runs of curves (bumps, random curves, or
// curves mixed with lines and segments the stroker passes over), through the built-in engine's entry points
// (filled and stroked extents with every join, cap and fill rule, coverage with and without anti-aliasing,
// translation, the current point) and through draw_path's images. Checks: nothing reads or writes
// past a buffer, every call ends with success or an error code, and a path forced into parts has the
// extents and the pixels of the same path drawn whole (within one level with anti-aliasing), and draws
// whenever the whole path draws.
// Input: a style byte, a line-width byte (its top bit lowers the points one outline part holds and
// one stroker run may export, so that small paths are made in parts and their long sub-paths in
// windows), then per record a kind byte and the bytes of its values (cycled when short).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "draw/draw_options.h"
#include "fuzz_bytes.h"
#include "os/qmos.h"
#include "vector/builtin_engine.h"
#include "vector/draw_path.h"
#include "vector/outline_parts.h"
#include "vector/stroke_runs.h"

namespace {

struct Input : fuzz::Bytes {
    double number() {
        const uint8_t kind = byte();
        if (kind < 200) return int8_t(byte()) + (kind & 3) * 0.25;
        if (kind < 230) return int16_t(word()) / 16.0;
        if (kind < 245) return double(word());
        const double odd[6] = {NAN, INFINITY, -INFINITY, 1e300, -4e7, 3.3e7};
        return odd[kind % 6];
    }
};

qmPathValue D(double v) {
    return {1, 0, v, nullptr};
}
qmPathValue I(int v) {
    return {0, v, 0, nullptr};
}

// A run of n relative segments from a seed: bumps up and down, random curves, or those mixed with
// lines and segments that stay (within 1/64 pixel) on their point.
void curve_run(qmPath *p, uint8_t kind, uint8_t seed, int n) {
    uint32_t s = seed + 1u;
    auto next = [&](int range) { return int((s = s * 1103515245u + 12345u) >> 16 & 0x7FFF) % range; };
    for (int i = 0; i < n; i++) {
        const int pick = kind % 3 == 2 ? next(6) : 0;
        if (pick == 4) {
            const qmPathValue v[3] = {I(1), D(next(2) ? 0 : next(9) - 4), D(next(9) - 4)};
            path_append_to(p, PATH_LINETO, 3, v);
            continue;
        }
        double c[6];
        if (pick == 5) {
            for (double &x : c)
                x = (next(3) - 1) / 128.0;
        } else if (kind % 3 == 0) {
            const double dx = 1 + (kind >> 2 & 7), a = (i % 2 ? 1 : -1) * (2 + (kind >> 5));
            c[0] = 0, c[1] = a, c[2] = dx, c[3] = a, c[4] = dx, c[5] = 0;
        } else {
            for (double &x : c)
                x = next(33) - 16 + next(4) * 0.25;
        }
        const qmPathValue v[7] = {I(1), D(c[0]), D(c[1]), D(c[2]), D(c[3]), D(c[4]), D(c[5])};
        path_append_to(p, PATH_CURVETO, 7, v);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    Input in;
    in.data = data, in.size = size;
    const uint8_t style_byte = in.byte();
    const uint8_t lw_byte = in.byte();
    const int lw = lw_byte % 24;
    const unsigned parts = lw_byte & 0x80 ? 8u + (lw_byte & 0x3F) : unsigned(FT_OUTLINE_POINTS_MAX);
    const unsigned run_points = lw_byte & 0x80 ? 64 * parts : unsigned(FT_OUTLINE_POINTS_MAX);
    outline_part_points = parts, stroke_run_points = run_points;
    const qmidinfo none = {0, nullptr};
    qmPathStyle ps = {};
    ps.linejoin = style_byte & 3;
    ps.linecap = (style_byte >> 2) & 3;
    ps.fillrule = (style_byte >> 4) & 1;
    ps.miterlimit = (style_byte & 0x20) ? 0.5 : 10;
    qmPath *p = path_new(&none, 1, &ps);
    if (!p) return 0;
    const int records = size ? int(1 + size / 6) : 0;
    for (int r = 0; r < std::min(records, 200); r++) {
        const uint8_t k = in.byte();
        const int rel = k >> 7;
        switch (k % 9) {
        case 0:
        case 1: {
            const qmPathValue v[3] = {I(rel), D(in.number()), D(in.number())};
            path_append_to(p, k % 2 ? PATH_LINETO : PATH_MOVETO, 3, v);
            break;
        }
        case 2: {
            qmPathValue v[7] = {I(rel)};
            for (int i = 1; i < 7; i++)
                v[i] = D(in.number());
            path_append_to(p, PATH_CURVETO, 7, v);
            break;
        }
        case 3: path_append_to(p, PATH_NEWSUBPATH, 0, nullptr); break;
        case 4: path_append_to(p, PATH_CLOSEPATH, 0, nullptr); break;
        case 5: {
            qmPathValue v[7];
            for (int i = 0; i < 6; i++)
                v[i] = D(in.number() * (i >= 4 ? 10 : 1));
            v[6] = I(in.byte() & 1);
            path_append_to(p, PATH_ARC, 7, v);
            break;
        }
        case 6: {
            qmPathValue v[8];
            for (int i = 0; i < 4; i++)
                v[i] = D(in.number());
            for (int i = 4; i < 8; i++)
                v[i] = I(int8_t(in.byte()));
            path_append_to(p, PATH_BOX, 8, v);
            break;
        }
        case 7: {
            std::string text(in.byte() % 7, 'a');
            for (char &c : text)
                c = char(in.byte() | 1);
            const qmPathValue v[3] = {{3, in.word(), 0, nullptr}, I(in.byte()), {2, 0, 0, text.c_str()}};
            path_append_to(p, PATH_TEXT, 3, v);
            break;
        }
        case 8: {
            const uint8_t kind = in.byte(), seed = in.byte();
            curve_run(p, kind, seed, 8 + in.byte() % 120);
            break;
        }
        default: break;
        }
    }
    if (p->buffer) {
        for (int aa = 0; aa < 2; aa++) {
            qmVectorStyle vs = vector_style_of(&ps, aa);
            for (int filled = 0; filled < 2; filled++) {
                qmPathExtentsArgs e = {};
                e.path = p->buffer, e.style = &vs, e.filled = filled, e.linewidth = lw;
                if (!inbuilt_get_path_extents(&e)) {
                    if (parts == FT_OUTLINE_POINTS_MAX) continue;
                    // a path the parts cannot make is one the whole cannot make either
                    outline_part_points = stroke_run_points = FT_OUTLINE_POINTS_MAX;
                    const int whole = inbuilt_get_path_extents(&e);
                    outline_part_points = parts, stroke_run_points = run_points;
                    if (whole) abort();
                    continue;
                }
                const double w = std::ceil(e.x2) - std::floor(e.x1), h = std::ceil(e.y2) - std::floor(e.y1);
                if (!(w > 0 && h > 0 && w <= 256 && h <= 256)) continue;
                auto draw = [&] {
                    std::vector<uint8_t> plane(size_t(w) * size_t(h));
                    qmPathDrawArgs d = {};
                    d.path = p->buffer, d.style = &vs, d.filled = filled, d.linewidth = lw;
                    d.pixels = plane.data(), d.bytesperrow = int(w), d.width = int(w), d.height = int(h);
                    inbuilt_draw_path(&d);
                    return plane;
                };
                const std::vector<uint8_t> plane = draw();
                if (parts == FT_OUTLINE_POINTS_MAX) continue;
                // the same path drawn whole
                outline_part_points = stroke_run_points = FT_OUTLINE_POINTS_MAX;
                qmPathExtentsArgs whole_e = e;
                inbuilt_get_path_extents(&whole_e);
                const std::vector<uint8_t> whole = draw();
                outline_part_points = parts, stroke_run_points = run_points;
                if (whole_e.x1 != e.x1 || whole_e.y1 != e.y1 || whole_e.x2 != e.x2 || whole_e.y2 != e.y2)
                    abort();
                for (size_t i = 0; i < plane.size(); i++)
                    if (std::abs(int(plane[i]) - int(whole[i])) > aa) abort();
            }
        }
        double x = 0, y = 0;
        const qmVectorStyle vs = vector_style_of(&ps, 1);
        inbuilt_get_current_point(p->buffer, &vs, &x, &y);
        // draw_path's images, only for paths whose images stay small
        qmPathLayerState s = {};
        s.buffer = p->buffer, s.capacity = p->capacity;
        s.style = ps;
        s.style.drawstate.fillstyle = style_byte & 0x40 ? 1 : 0;
        s.style.drawstate.formstyle = (style_byte & 0x80 ? 64 : 0) | (style_byte & 0x20 ? 16 : 0);
        s.style.drawstate.bordersize = 1 + lw % 4;
        s.style.drawstate.linewidth = 1 + lw;
        double box[4] = {0, 0, 0, 0};
        path_extents(&s, 0, 2 * (1 + lw), nullptr, box);
        if (box[2] - box[0] < 200 && box[3] - box[1] < 200) {
            qmDrawOptions o = {};
            init_draw_options(&o, nullptr, 0, 0, 0, 0);
            qmPathImage img;
            if (draw_path(nullptr, nullptr, 0, 0, 0, &s, 1, &o, nullptr, 0, &img, 0) == 0) {
                free_image_parts(&img.images.bitmap, &img.images.mask, &img.images.alpha, &img.images.chunky,
                                 nullptr);
                qmos_free(img.palette);
            }
        }
        qmPathTranslateArgs t = {};
        t.path = p->buffer, t.dx = in.number(), t.dy = in.number();
        inbuilt_translate_path(&t);
    }
    path_release(nullptr, p);
    outline_part_points = stroke_run_points = FT_OUTLINE_POINTS_MAX;
    return 0;
}
