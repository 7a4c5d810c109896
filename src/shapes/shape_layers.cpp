// Shape layers: the layer engine asks the builders to draw a shape layer again from the state it
// keeps (at a new size, style or transform), frees that state's point list, moves a line layer's end
// points, and reads the shape for borders and unfilled outlines.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "display/geometry.h"
#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "layers/composite.h"
#include "layers/content_dispatch.h"
#include "os/qmos.h"
#include "shapes/border_image.h"
#include "shapes/render_output.h"

namespace {

// The states that carry a shape tail. The layer engine's own copies of a state (logical, shown) are
// plain heads, so the tail is looked up by record, never assumed from the content type.
std::unordered_set<const qmLayerState *> &tails() {
    static std::unordered_set<const qmLayerState *> set;
    return set;
}

qmShapeLayerState *tail_of(const qmLayerState *s) {
    return s && tails().count(s) ? reinterpret_cast<qmShapeLayerState *>(const_cast<qmLayerState *>(s))
                                 : nullptr;
}

qmShapeLayerState *layer_tail(const qmLayer *layer) {
    if (!layer) return nullptr;
    for (const qmLayerState *s : {layer->source_state, layer->logical_state, layer->shown_state})
        if (qmShapeLayerState *t = tail_of(s)) return t;
    return nullptr;
}

// The scale a plain box is drawn again with for the shown images of a layer-scaled display. Its outline
// joins its corner pixels' centres, so the plain layer factor f would give w pixels (w - 1) * f + 1 and
// leave the box up to f - 1 pixels short of its place in the picture; instead each axis takes the scale
// that gives the size the brush layers' rule gives the logical box (its size at the layer's own scale)
// at the factor, as an image of that size would be scaled.
void shown_box_scale(const qmShapeData &box, qmDrawOptions *o) {
    double *m = o->matrix;
    if (m[1] != 0 || m[2] != 0 || box.corners[0] || box.corners[1] || box.corners[2] || box.corners[3])
        return;
    double f[2] = {1, 1};
    display_layer_factors(current_display, &f[0], &f[1]);
    if (f[0] <= 0 || f[1] <= 0) return;
    const int n[2] = {box.width, box.height};
    int logical[2], shown[2];
    for (int a = 0; a < 2; a++)
        logical[a] = int(std::clamp(std::nearbyint((n[a] - 1) * std::fabs(m[3 * a] / f[a]) + 1), 1.0, 1e9));
    const double factors[4] = {f[0], 0, 0, f[1]};
    transformed_size(factors, logical[0], logical[1], &shown[0], &shown[1], nullptr, nullptr);
    for (int a = 0; a < 2; a++)
        if (n[a] > 1 && m[3 * a] != 0) m[3 * a] = std::copysign(double(shown[a] - 1) / (n[a] - 1), m[3 * a]);
}

int render_shape_layer(qmVmState *L, qmLayer *layer, qmLayerState *target, int x, int y,
                       const qmDrawOptions *options, qmLayerRect *rect, int flags) {
    qmShapeLayerState *s = layer_tail(layer);
    if (!s) return ERR_WRONGUSAGE;
    qmDrawOptions shown_options;
    if ((flags & CONTENT_DISPLAY_PASS) && options && layer->content_type == SHAPE_BOX) {
        shown_options = *options;
        shown_box_scale(s->shape, &shown_options);
        options = &shown_options;
    }
    qmDrawState state = s->drawstate;
    state.drawpen = layer->draw_pen;
    const int pm = layer->palette_mode;
    const int f = RENDER_SHAPE_REDRAW | (flags & CONTENT_PIXEL_FILTERS ? RENDER_SHAPE_EFFECTS : 0);
    const int pos = layer_index_of(layer);
    shape_redraw_begin(target, rect);
    const qmShapeData &d = s->shape;
    int err = ERR_WRONGUSAGE;
    int corners[4] = {d.corners[0], d.corners[1], d.corners[2], d.corners[3]};
    switch (layer->content_type) {
    case SHAPE_BOX:
        err = render_box(L, pos, layer, &state, x, y, d.width, d.height, s->color, corners, pm, options,
                         nullptr, f);
        break;
    case SHAPE_CIRCLE:
    case SHAPE_ELLIPSE:
        err = render_ellipse(L, pos, layer, &state, layer->content_type, x, y, d.radiusx, d.radiusy, s->color,
                             pm, options, nullptr, f);
        break;
    case SHAPE_ARC:
        err = render_arc(L, pos, layer, &state, x, y, d.radiusx, d.radiusy, d.startangle, d.endangle,
                         s->color, d.clockwise, pm, options, nullptr, f);
        break;
    case SHAPE_POLYGON:
        err = render_shape_points(L, pos, layer, &state, SHAPE_POLYGON, x, y, d.width, d.height, nullptr,
                                  d.points, d.pointcount, s->color, pm, options, nullptr, f);
        break;
    case SHAPE_LINE:
        err = render_line(L, pos, layer, &state, x, y, s->linex1, s->liney1, s->linex2, s->liney2, s->color,
                          s->thickness, s->arrowhead, pm, options, nullptr, f);
        break;
    default: break;
    }
    shape_redraw_end();
    return err;
}

void free_shape_tail(int, qmLayerState *state) {
    qmShapeLayerState *s = tail_of(state);
    if (!s) return;
    qmos_free(const_cast<qmOutlinePoint *>(s->shape.points));
    s->shape.points = nullptr;
    tails().erase(state);
}

void move_line_ends(qmLayer *layer, qmLayerState *, int dx, int dy) {
    qmShapeLayerState *s = layer && layer->content_type == SHAPE_LINE ? layer_tail(layer) : nullptr;
    if (!s) return;
    s->linex1 += dx, s->liney1 += dy, s->linex2 += dx, s->liney2 += dy;
}

int unfilled(const qmLayer *layer, const qmLayerState *, uint32_t *colour, int *pen) {
    const qmShapeLayerState *s = layer_tail(layer);
    if (!s || s->drawstate.fillstyle != FILL_NONE) return 0;
    *colour = s->color;
    *pen = layer->draw_pen;
    return 1;
}

const qmShapeData *shape_data(const qmLayer *layer, const qmLayerState *) {
    const qmShapeLayerState *s = layer_tail(layer);
    return s && layer->content_type != SHAPE_LINE ? &s->shape : nullptr;
}

const qmLayerKindRenderer shape_kind = {render_shape_layer, free_shape_tail};

} // namespace

void shape_tail_adopt(qmShapeLayerState *state) {
    tails().insert(&state->head);
}

void shape_layers_install() {
    for (int kind : {SHAPE_BOX, SHAPE_CIRCLE, SHAPE_ELLIPSE, SHAPE_LINE, SHAPE_POLYGON, SHAPE_ARC})
        layer_kind_register(kind, &shape_kind);
    layer_services.move_line = move_line_ends;
    composite_services.unfilled_shape = unfilled;
    shape_layer_data = shape_data;
}
