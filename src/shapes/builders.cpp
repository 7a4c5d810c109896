// The draw state every shape copies, the builders that fill a shape request from box, ellipse, arc
// and point arguments, the polygon reader, and the insertion of a new shape layer.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/display.h"
#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "shapes/outlines.h"
#include "shapes/pens.h"
#include "shapes/render_output.h"

// Turns drawing arguments into shape requests and new shape layers. The box, ellipse and arc
// builders refuse unusable sizes, drop anti-aliasing where pens cannot show it, decide between
// points and a direct path, and end in render_shape; render_shape_points passes on finished
// points. read_polygon_points supplies such points from a script table as a closed outline
// starting at zero. insert_shape_layer gives a layer its own copy of the shape record. The global
// state here holds the settings between commands, and builders given its address change it
// directly.
qmDrawState draw_state;
qmDrawHooks draw_hooks;

void draw_state_reset() {
    // Any field without a default below starts at zero. This relies on qmDrawState staying plain
    // data.
    std::memset(&draw_state, 0, sizeof draw_state);
    qmDrawState &s = draw_state;
    s.fillstyle = FILL_NONE;
    s.formstyle = FORM_NORMAL;
    s.drawpen = 1;
    s.gradient.style = GRADIENT_LINEAR;
    s.gradient.start_color = 0x0000FF;
    s.gradient.end_color = 0x000000;
    s.bordersize = 2;
    s.bordercolor = 0x0093DD;
    s.borderpen = 3;
    s.shadowsize = 4;
    s.shadowdir = SHDWSOUTHEAST;
    s.shadowcolor = 0x80000000u;
    s.shadowpen = 2;
    s.linewidth = 1;
}

// Hands out the live global state, not a copy: a change made through the pointer lasts until the
// next change or reset.
qmDrawState *get_draw_state() {
    return &draw_state;
}

// Corrects the state in place and returns the same pointer. Sizes move to the nearest limit, so a
// shadow size of 0 becomes 1 and 200 becomes 64, while an unknown direction or style falls back to
// its default.
qmDrawState *sanitize_draw_state(qmDrawState *s) {
    if (s->linewidth <= 0) s->linewidth = 1;
    s->shadowsize = std::clamp(s->shadowsize, 1, 64);
    s->bordersize = std::clamp(s->bordersize, 1, 64);
    // As unsigned, a negative value turns into a huge one, so a single comparison covers both ends
    // of the range.
    if (unsigned(s->shadowdir) >= 8) s->shadowdir = SHDWSOUTHEAST;
    if (unsigned(s->fillstyle) >= 4) s->fillstyle = FILL_NONE;
    return s;
}

// Truncates towards zero and limits to the int range before converting, as an out-of-range
// conversion is undefined: -3.7 gives -3 and 1e12 gives 2147483647. NaN and infinity return false
// and leave out untouched.
bool shape_position(double v, int *out) {
    if (!std::isfinite(v)) return false;
    *out = int(std::clamp(std::trunc(v), double(INT32_MIN), double(INT32_MAX)));
    return true;
}

namespace {

// Missing options count as no transform. The comparison is exact, so even a tiny rotation is a
// transform.
bool identity(const qmDrawOptions *o) {
    return !o || (o->matrix[0] == 1 && o->matrix[1] == 0 && o->matrix[2] == 0 && o->matrix[3] == 1);
}

// On a palette target in pen mode anti-aliasing cannot be drawn: the builders clear the bit in the
// state they were given (for the draw commands the global state keeps the change).
void clear_antialias_on_pens(qmDrawState *state, int palette_mode) {
    if (palette_mode == PALETTEMODE_PEN && output_in_palette_mode(current_display, current_output_bgpic, 0))
        state->formstyle &= ~FORM_ANTIALIAS;
}

qmShapeRequest new_request(int kind, int position, qmLayer *layer, qmDrawState *state, int x, int y,
                           int width, int height, uint32_t colour, int palette_mode,
                           const qmDrawOptions *options, qmDrawTags *tags, int flags) {
    qmShapeRequest r = {};
    r.kind = kind, r.x = x, r.y = y, r.width = width, r.height = height;
    r.color = colour, r.drawstate = state, r.drawoptions = options, r.drawtags = tags;
    r.palettemode = palette_mode, r.insertpos = position;
    // A full clockwise turn by default; render_arc overwrites both values.
    r.clockwise = 1, r.endangle = 360;
    // Without the redraw flag the redraw fields stay zero, which marks the request as a new shape;
    // the insert position is set either way.
    if (flags & RENDER_SHAPE_REDRAW) r.redrawpos = position, r.redrawlayer = layer;
    return r;
}

} // namespace

// Returns 1 if the shape has to go through a point outline and 0 if it can be drawn directly,
// either as a plain rectangle or by the curve back end. Only anti-aliased shapes go to the curves.
int shape_uses_points(int kind, const int *corners, const qmDrawState *state, const qmDrawOptions *options) {
    const bool aa = state->formstyle & FORM_ANTIALIAS;
    const bool vector = aa && shapes_use_vector_curves();
    if (kind == SHAPE_BOX) {
        const bool round = corners[0] || corners[1] || corners[2] || corners[3];
        // A square box avoids the outline only with no anti-aliasing, no transform and no thick
        // frame: an unfilled box with line width 2 already needs points.
        if (!round && !aa && identity(options) && !(state->fillstyle == FILL_NONE && state->linewidth > 1))
            return 0;
        return round && vector ? 0 : 1;
    }
    if (kind == SHAPE_CIRCLE || kind == SHAPE_ELLIPSE || kind == SHAPE_ARC) return vector ? 0 : 1;
    return 1;
}

int render_box(qmVmState *L, int position, qmLayer *layer, qmDrawState *state, int x, int y, int width,
               int height, uint32_t colour, int corners[4], int palette_mode, const qmDrawOptions *options,
               qmDrawTags *tags, int flags) {
    if (width < 1 || height < 1) return ERR_WRONGUSAGE;
    // Changes the caller's array, and has to come before the copy into the request.
    clamp_corner_levels(corners);
    // Must precede shape_uses_points, which reads the anti-alias bit that may be cleared here.
    clear_antialias_on_pens(state, palette_mode);
    qmShapeRequest r = new_request(SHAPE_BOX, position, layer, state, x, y, width, height, colour,
                                   palette_mode, options, tags, flags);
    std::memcpy(r.corners, corners, sizeof r.corners);
    r.usepoints = shape_uses_points(SHAPE_BOX, corners, state, options);
    return render_shape(&r, L, flags);
}

int render_ellipse(qmVmState *L, int position, qmLayer *layer, qmDrawState *state, int kind, int x, int y,
                   int radius_x, int radius_y, uint32_t colour, int palette_mode,
                   const qmDrawOptions *options, qmDrawTags *tags, int flags) {
    if (radius_x <= 0 || radius_y <= 0) return ERR_WRONGUSAGE;
    clear_antialias_on_pens(state, palette_mode);
    // The centre pixel plus the radius on both sides: radius 10 gives 21. Computed in 64 bits and
    // capped, because from radius 1073741824 on the result no longer fits an int.
    const int w = int(std::min<int64_t>(2 * int64_t(radius_x) + 1, INT32_MAX));
    const int h = int(std::min<int64_t>(2 * int64_t(radius_y) + 1, INT32_MAX));
    qmShapeRequest r =
        new_request(kind, position, layer, state, x, y, w, h, colour, palette_mode, options, tags, flags);
    r.radiusx = radius_x, r.radiusy = radius_y;
    const int none[4] = {};
    r.usepoints = shape_uses_points(kind, none, state, options);
    return render_shape(&r, L, flags);
}

int render_arc(qmVmState *L, int position, qmLayer *layer, qmDrawState *state, int x, int y, int radius_x,
               int radius_y, int start, int end, uint32_t colour, int clockwise, int palette_mode,
               const qmDrawOptions *options, qmDrawTags *tags, int flags) {
    if (radius_x <= 0 || radius_y <= 0 || start < 0 || end < 0) return ERR_WRONGUSAGE;
    // An arc between equal angles is empty and counts as success, so a full turn needs two
    // different values such as 0 and 360.
    if (start == end) return 0;
    clear_antialias_on_pens(state, palette_mode);
    const int w = int(std::min<int64_t>(2 * int64_t(radius_x) + 1, INT32_MAX));
    const int h = int(std::min<int64_t>(2 * int64_t(radius_y) + 1, INT32_MAX));
    qmShapeRequest r = new_request(SHAPE_ARC, position, layer, state, x, y, w, h, colour, palette_mode,
                                   options, tags, flags);
    r.radiusx = radius_x, r.radiusy = radius_y;
    r.startangle = start, r.endangle = end, r.clockwise = clockwise;
    const int none[4] = {};
    r.usepoints = shape_uses_points(SHAPE_ARC, none, state, options);
    return render_shape(&r, L, flags);
}

int render_shape_points(qmVmState *L, int position, qmLayer *layer, qmDrawState *state, int kind, int x,
                        int y, int width, int height, const qmLineArgs *line, const qmOutlinePoint *points,
                        int point_count, uint32_t colour, int palette_mode, const qmDrawOptions *options,
                        qmDrawTags *tags, int flags) {
    qmShapeRequest r = new_request(kind, position, layer, state, x, y, width, height, colour, palette_mode,
                                   options, tags, flags);
    if (line) {
        r.linex1 = line->x1, r.liney1 = line->y1, r.linex2 = line->x2, r.liney2 = line->y2;
        r.thickness = line->thickness, r.arrowhead = line->arrowhead;
    }
    // The request refers to the caller's points without copying them, so they must stay alive
    // until render_shape returns.
    r.points = points, r.pointcount = point_count;
    r.usepoints = 1;
    return render_shape(&r, L, flags);
}

int read_polygon_points(qmVmState *L, int table, int count, int *out_count, qmOutlinePoint **out_points,
                        int *width, int *height, int *min_x, int *min_y) {
    *out_points = nullptr;
    *out_count = 0;
    auto *p = static_cast<qmOutlinePoint *>(qmos_alloc(1000 * sizeof(qmOutlinePoint), 1));
    if (!p) return ERR_MEM;
    set_error_string("polygon");
    // With a count of 0 or 10000 the table is read up to its first missing x; any other count
    // demands that many points.
    const bool open_ended = count == 0 || count == 10000;
    auto fail = [&](int code) {
        qmos_free(p);
        return code;
    };
    // one point stays free for the closing copy
    int n = 0;
    for (int i = 0; open_ended || i < count; i++) {
        // The buffer takes 999 points. A fixed count beyond that is cut off silently, while an
        // open-ended table is probed for one more point and refused if there is one.
        if (i >= 999) {
            if (!open_ended) break;
            vm_direct_get_index(L, table, 2 * i);
            const bool more = vm_type(L, -1) != QM_TNIL;
            vm_set_top(L, -2);
            if (!more) break;
            return fail(ERR_INTERNAL);
        }
        double xy[2];
        for (int k = 0; k < 2; k++) {
            // The table is flat and starts at index 0: point 3 has its x at 6 and its y at 7.
            vm_direct_get_index(L, table, 2 * i + k);
            const bool missing = vm_type(L, -1) == QM_TNIL;
            int code = 0;
            xy[k] = missing ? 0 : arg_callback_number(L, -1, &code);
            vm_set_top(L, -2);
            // Only a missing x may end an open-ended list; an x without its y is an error.
            if (missing && open_ended && k == 0) goto done;
            if (missing || code) return fail(ERR_NUMTABLEARG);
        }
        p[n++] = {xy[0], xy[1]};
    }
done:
    // No points is a success, and the caller still receives the buffer and has to free it.
    if (n == 0) {
        *width = *height = *min_x = *min_y = 0;
        *out_points = p;
        return 0;
    }
    double ex = p[0].x, ey = p[0].y;
    int64_t rx0 = std::llrint(p[0].x), ry0 = std::llrint(p[0].y), rx1 = rx0, ry1 = ry0;
    for (int i = 0; i < n; i++) {
        // a vertex beyond any drawable range is refused before it reaches integer arithmetic
        if (!(std::fabs(p[i].x) < 1e9) || !(std::fabs(p[i].y) < 1e9)) return fail(ERR_WRONGUSAGE);
        // Two minimums are kept: the exact one shifts the points, the rounded one gives position
        // and size. For x from 1.4 to 5.6 the points move by 1.4, while min_x is 1 and the width
        // 6.
        ex = std::min(ex, p[i].x), ey = std::min(ey, p[i].y);
        const int64_t x = std::llrint(p[i].x), y = std::llrint(p[i].y);
        rx0 = std::min(rx0, x), ry0 = std::min(ry0, y), rx1 = std::max(rx1, x), ry1 = std::max(ry1, y);
    }
    // Closes the outline unless its ends already match exactly. The entry kept free by the limit
    // of 999 makes room for the copy, and a single point is not doubled.
    if (p[n - 1].x != p[0].x || p[n - 1].y != p[0].y) p[n++] = p[0];
    for (int i = 0; i < n; i++)
        p[i].x -= ex, p[i].y -= ey;
    *out_count = n;
    *out_points = p;
    *width = int(rx1 - rx0 + 1), *height = int(ry1 - ry0 + 1);
    *min_x = int(rx0), *min_y = int(ry0);
    return 0;
}

int insert_shape_layer(qmVmState *L, int kind, int x, int y, int width, int height,
                       const qmDrawOptions *options, qmDrawTags *tags, const qmImageSet *images,
                       uint32_t *palette, const qmShapeLayerState *record, int insert_pos, int depth,
                       int transparent_pen, int flags) {
    // The planes and the palette are taken over by this call: fail releases them, so the caller
    // must not free them after an error.
    qmImageSet set = *images;
    auto fail = [&](int code) {
        free_image_parts(&set.bitmap, &set.mask, &set.alpha, &set.chunky, nullptr);
        qmos_free(palette);
        return code;
    };
    auto *s = static_cast<qmShapeLayerState *>(qmos_alloc(sizeof(qmShapeLayerState), 1));
    if (!s) return fail(ERR_MEM);
    // Copies from the shape member to the end of the record and leaves the head in front of it
    // alone, so any field to be copied has to stand at or after shape.
    std::memcpy(&s->shape, &record->shape, sizeof *s - offsetof(qmShapeLayerState, shape));
    // The copied pointer still refers to the record's points, which the layer must not share.
    s->shape.points = nullptr;
    if (kind == SHAPE_POLYGON || kind == SHAPE_LINE) {
        const int n = record->shape.pointcount;
        if (n > 0 && record->shape.points) {
            auto *p = static_cast<qmOutlinePoint *>(qmos_alloc(sizeof(qmOutlinePoint) * size_t(n), 0));
            if (!p) {
                // fail knows only the images and the palette, so the new record is freed by hand.
                qmos_free(s);
                return fail(ERR_MEM);
            }
            std::memcpy(p, record->shape.points, sizeof *p * size_t(n));
            s->shape.points = p;
        } else {
            // Keeps the count in step with the null pointer, so nobody walks points that are not
            // there.
            s->shape.pointcount = 0;
        }
    }
    // the position the shape was given, from which the layer's moves are measured
    s->head.given_x = record->x, s->head.given_y = record->y;
    shape_tail_adopt(s);
    const qmidinfo id = {0, nullptr};
    // Only these three flags concern the layer itself; the rest of the drawing flags are held
    // back.
    const int layer_flags = flags & (LAYER_HIDDEN | LAYER_MAKE_SHOWN | LAYER_REPLACE);
    return create_layer(L, kind, &id, x, y, width, height, options, tags, &set, palette, &s->head, insert_pos,
                        layer_flags, depth, transparent_pen, nullptr);
}
