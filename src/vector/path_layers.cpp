// Vector-path layers: the layer engine renders them again through draw_path from the state they keep
// (a private copy of the buffer and the style), frees that tail, and asks for the border image and
// whether the path is unfilled. Also the draw library's shapes drawn as temporary paths.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "display/display.h"
#include "draw/draw_image.h"
#include "engine/errcodes.h"
#include "layers/composite.h"
#include "layers/content_dispatch.h"
#include "os/qmos.h"
#include "shapes/render_output.h"
#include "vector/draw_path.h"

namespace {

// Keeps drawn paths re-renderable: a state handed to path_tail_adopt enters this set, and the
// callbacks installed by path_layers_install look the layer's states up here before they touch
// path data. Rendering and border drawing work on shallow copies, so the kept state stays as it
// was and its buffer and dashes are only borrowed. free_path_tail ends that life by freeing both
// and erasing the entry. Temporary shapes go round the set: they build a path, draw it and release
// it at once.
std::unordered_set<const qmLayerState *> &tails() {
    static std::unordered_set<const qmLayerState *> set;
    return set;
}

// Membership in the set is the only proof that a plain layer state is the head of a path state;
// the cast back relies on head standing at the start of qmPathLayerState.
qmPathLayerState *tail_of(const qmLayerState *s) {
    return s && tails().count(s) ? reinterpret_cast<qmPathLayerState *>(const_cast<qmLayerState *>(s))
                                 : nullptr;
}

qmPathLayerState *layer_tail(const qmLayer *layer) {
    if (!layer) return nullptr;
    // The first registered state wins, so a source state's path is preferred to the logical one,
    // and that to the shown one.
    for (const qmLayerState *s : {layer->source_state, layer->logical_state, layer->shown_state})
        if (qmPathLayerState *t = tail_of(s)) return t;
    return nullptr;
}

int render_path_layer(qmVmState *L, qmLayer *layer, qmLayerState *target, int x, int y,
                      const qmDrawOptions *options, qmLayerRect *rect, int flags) {
    qmPathLayerState *s = layer_tail(layer);
    if (!s) return ERR_WRONGUSAGE;
    // A shallow copy: the pen can be replaced by the layer's present one without changing the kept
    // state, while buffer and dashes still belong to s and must not be freed here.
    qmPathLayerState copy = *s;
    copy.style.drawstate.drawpen = layer->draw_pen;
    const int f = DRAWPATH_REDRAW | (flags & CONTENT_PIXEL_FILTERS ? DRAWPATH_EFFECTS : 0) |
                  (flags & CONTENT_DISPLAY_PASS ? DRAWPATH_SCALED_OFFSET : 0);
    shape_redraw_begin(target, rect);
    const int err = draw_path(L, layer, layer_index_of(layer), x, y, &copy, layer->palette_mode, options,
                              nullptr, f, nullptr, 0);
    // Runs after a failed draw too, so that each begin has its end; the error is returned only
    // afterwards.
    shape_redraw_end();
    return err;
}

// Frees what the state points to, not the state's own memory. A second call finds no entry and
// does nothing.
void free_path_tail(int, qmLayerState *state) {
    qmPathLayerState *s = tail_of(state);
    if (!s) return;
    qmos_free(s->buffer);
    s->buffer = nullptr;
    free_path_style_dashes(&s->style);
    // Without this, another state later allocated at the same address would be taken for a path
    // state.
    tails().erase(state);
}

// Returns 1 with colour and pen for a path without fill; on 0 both outputs are left untouched. The
// pen comes from the layer, as in render_path_layer, not from the stored style.
int unfilled(const qmLayer *layer, const qmLayerState *, uint32_t *colour, int *pen) {
    const qmPathLayerState *s = layer_tail(layer);
    if (!s || s->style.drawstate.fillstyle != FILL_NONE) return 0;
    *colour = s->colour;
    *pen = layer->draw_pen;
    return 1;
}

int compose_path_border(qmVmState *L, displayarrayinfo *d, qmLayer *layer, qmLayerState *st) {
    qmPathLayerState *s = layer_tail(layer);
    if (!s || layer->border.size <= 0) return ERR_WRONGUSAGE;
    // The new border is drawn before the old one is freed, so an error leaves the state's previous
    // border in place.
    qmPathImage img;
    // drawn at full level (255 keeps the colour's own): the composition scales it by the border's level
    if (int err = path_layer_border(L, layer, s, layer->border.color & 0xFFFFFF, layer->border.pen, 255,
                                    layer->border.size, d, d ? d->bgpic : nullptr, &img, st))
        return err;
    qmos_free(st->border_palette);
    if (st->border_alpha) free_alpha(st->border_alpha);
    if (st->border_chunky) free_chunky(st->border_chunky);
    st->border_alpha = img.images.alpha;
    st->border_chunky = img.images.chunky;
    st->border_palette = img.palette;
    if (img.images.chunky) st->border_pen = layer->border.pen;
    // The state takes over the alpha, chunky and palette data; the bitmap has no place in it and
    // would leak.
    if (img.images.bitmap) free_bitmap(img.images.bitmap);
    // the margins by which the border reaches past the image on its left and top
    st->border_x = -img.offset_x, st->border_y = -img.offset_y;
    st->border_width = img.width, st->border_height = img.height;
    return 0;
}

int (*shape_unfilled)(const qmLayer *, const qmLayerState *, uint32_t *, int *) = nullptr;

// A path layer's answer is final even when it is 0: it isn't passed on to the shape handler.
int path_or_shape_unfilled(const qmLayer *layer, const qmLayerState *s, uint32_t *colour, int *pen) {
    if (layer && layer->content_type == OBJ_VECTORPATH) return unfilled(layer, s, colour, pen);
    return shape_unfilled ? shape_unfilled(layer, s, colour, pen) : 0;
}

const qmLayerKindRenderer path_kind = {render_path_layer, free_path_tail};

} // namespace

// From here on free_path_tail will free the state's buffer and dash array, so both must be its own
// allocations. The state must stay at this address, since the set knows it by pointer.
void path_tail_adopt(qmPathLayerState *state) {
    tails().insert(&state->head);
}

int path_layer_border(qmVmState *L, const qmLayer *layer, const qmPathLayerState *state, uint32_t colour,
                      int pen, int level, int border_size, displayarrayinfo *display, const qmBGPic *picture,
                      qmPathImage *out, const qmLayerState *layer_state) {
    *out = {};
    out->target_display = display, out->target_picture = picture;
    qmDrawOptions options = layer->options;
    options.anchorx = layer->anchor_x, options.anchory = layer->anchor_y;
    layer_state_matrix(current_display, layer, layer_state, options.matrix);
    // Shares buffer and dashes with state; only the scalar fields below may be changed.
    qmPathLayerState c = *state;
    c.head = {};
    // Must be read before the fill style is overwritten two lines below.
    out->outline_only = c.style.drawstate.fillstyle == FILL_NONE;
    qmDrawState &ds = c.style.drawstate;
    ds.fillstyle = FILL_NONE;
    ds.formstyle &= ~(FORM_BORDER | FORM_SHADOW);
    // The stroke runs along the middle of the outline, so only half its width reaches outside: a
    // border of 3 needs a line of 6. Size 0 still gives a line of 1.
    ds.linewidth = std::max(1, 2 * border_size);
    ds.borderpen = pen, ds.drawpen = pen;
    // The top byte holds the inverse of the level: level 55 stores 200. At level 255 the colour's
    // own top byte is kept instead.
    c.colour = (colour & 0xFFFFFF) | (level == 255 ? colour & 0xFF000000u : uint32_t(255 - level) << 24);
    // where the border's box lies against the layer's own image, at the scale the state is drawn at
    double scale[4] = {1, 0, 0, 1};
    layer_state_factors(current_display, layer, layer_state, &scale[0], &scale[3]);
    const double *m = scale[0] == 1 && scale[3] == 1 ? nullptr : scale;
    double border_box[4] = {0, 0, 0, 0}, image_box[4] = {0, 0, 0, 0};
    path_extents(&c, 0, ds.linewidth, m, border_box);
    // Taken from state, because the copy's fill style is already FILL_NONE; the image box needs
    // the original fill and line width.
    const bool filled = state->style.drawstate.fillstyle != FILL_NONE;
    path_extents(state, filled, std::max(1, state->style.drawstate.linewidth), m, image_box);
    // draw_path receives out as well, so the value is saved here and put back after the drawing.
    const int outline_only = out->outline_only;
    if (int err = draw_path(L, nullptr, 0, 0, 0, &c, layer->palette_mode, &options, nullptr, 0, out, 0))
        return err;
    out->outline_only = outline_only;
    // Each box is floored to its own pixel first: with edges at -3.2 and 0.5 the offset is -4 - 0
    // = -4, where truncating the difference -3.7 would give -3. compose_path_border negates it to
    // a margin of 4.
    out->offset_x = int(std::floor(border_box[0]) - std::floor(image_box[0]));
    out->offset_y = int(std::floor(border_box[1]) - std::floor(image_box[1]));
    return 0;
}

// The test before the slot is saved lets this run twice: otherwise shape_unfilled would become
// path_or_shape_unfilled itself and a layer of another kind would recurse without end. Only a
// handler already in the slot is chained.
void path_layers_install() {
    layer_kind_register(OBJ_VECTORPATH, &path_kind);
    composite_services.path_border = compose_path_border;
    // shapes and paths share the slot: a path layer answers here, the others go on to the shapes
    if (composite_services.unfilled_shape != path_or_shape_unfilled)
        shape_unfilled = composite_services.unfilled_shape;
    composite_services.unfilled_shape = path_or_shape_unfilled;
}

// The result borrows the path's buffer and the settings' dashes. It must not be adopted or freed,
// and it goes stale once the path grows or is released.
qmPathLayerState path_state_now(const qmPath *path, uint32_t colour) {
    qmPathLayerState s = {};
    s.buffer = path->buffer, s.capacity = path->capacity;
    s.style = vector_settings;
    // Has to follow the style assignment, which would overwrite it with the settings' unused
    // drawstate.
    s.style.drawstate = draw_state;
    s.colour = colour;
    s.engine = current_vector_engine;
    return s;
}

int draw_shape_as_path(qmVmState *L, int kind, int x, int y, uint32_t colour, int options_index,
                       const int *ints, int int_count, const qmOutlinePoint *points, int point_count) {
    const qmidinfo none = {0, nullptr};
    qmPath *p = path_new(&none, 1, &vector_settings);
    if (!p) return ERR_MEM;
    auto D = [](double v) { return qmPathValue{1, 0, v, nullptr}; };
    auto I = [](int v) { return qmPathValue{0, v, 0, nullptr}; };
    // Missing trailing integers read as 0.
    auto at = [&](int i) { return i < int_count ? ints[i] : 0; };
    int err = 0;
    switch (kind) {
    case SHAPE_BOX: {
        // Four doubles and four ints after the kind word make the 52 bytes path_record_size
        // expects of a box; number and tags of the values must match that size.
        const qmPathValue v[8] = {D(0), D(0), D(at(0)), D(at(1)), I(at(2)), I(at(3)), I(at(4)), I(at(5))};
        err = path_append_to(p, PATH_BOX, 8, v);
        break;
    }
    case SHAPE_CIRCLE:
    case SHAPE_ELLIPSE: {
        // A circle, or an ellipse given one number, uses the first radius for both axes.
        const double a = at(0), b = kind == SHAPE_CIRCLE || int_count < 2 ? a : at(1);
        // The radii also serve as the centre, so the figure's bounding box starts at the origin:
        // 30 and 20 span 0 to 60 and 0 to 40.
        const qmPathValue v[7] = {D(a), D(b), D(a), D(b), D(0), D(360), I(1)};
        err = path_append_to(p, PATH_ARC, 7, v);
        break;
    }
    case SHAPE_POLYGON:
        for (int i = 0; i < point_count && !err; i++) {
            const qmPathValue v[3] = {I(0), D(points[i].x), D(points[i].y)};
            err = path_append_to(p, i ? PATH_LINETO : PATH_MOVETO, 3, v);
        }
        break;
    case SHAPE_ARC: {
        const double a = at(0), b = at(1);
        const qmPathValue m[3] = {I(0), D(a), D(b)};
        const qmPathValue v[7] = {D(a), D(b), D(a), D(b), D(at(2)), D(at(3)), I(at(4))};
        // Starting at the arc's centre makes the closing line turn the arc into a sector.
        err = path_append_to(p, PATH_MOVETO, 3, m);
        if (!err) err = path_append_to(p, PATH_ARC, 7, v);
        break;
    }
    default: err = ERR_WRONGUSAGE; break;
    }
    if (!err) err = path_append_to(p, PATH_CLOSEPATH, 0, nullptr);
    if (!err) {
        // Taken after the last append, since each append may move the buffer.
        qmPathLayerState s = path_state_now(p, colour);
        err = draw_path(L, nullptr, 0, x, y, &s, draw_globals.palette_mode, nullptr, nullptr, 0, nullptr,
                        options_index);
    }
    // Reached on success and on error alike, because path_new has put the temporary path into the
    // global list.
    path_release(L, p);
    return err;
}

// Works on the corner pixels, hence width - 1 here and + 1 on the resulting extents. A 10 by 4 box
// turned by m = {0, 1, -1, 0} about anchor 0.5, 0.5 has x from 4 to 7 and y from -3 to 6, so it
// becomes 4 by 10 at (x + 4, y - 3). Null outputs are skipped.
void transformed_box_bounds(double x, double y, double width, double height, double anchor_x, double anchor_y,
                            const double m[4], double *ox, double *oy, double *ow, double *oh) {
    const double ax = anchor_x * width, ay = anchor_y * height;
    const double cx[4] = {-ax, width - 1 - ax, width - 1 - ax, -ax};
    const double cy[4] = {-ay, -ay, height - 1 - ay, height - 1 - ay};
    double minx = 100000, miny = 100000, maxx = -100000, maxy = -100000;
    for (int i = 0; i < 4; i++) {
        const double tx = m[0] * cx[i] + m[2] * cy[i] + ax, ty = m[1] * cx[i] + m[3] * cy[i] + ay;
        minx = std::min(minx, tx), maxx = std::max(maxx, tx);
        miny = std::min(miny, ty), maxy = std::max(maxy, ty);
    }
    if (ox) *ox = x + minx;
    if (oy) *oy = y + miny;
    if (ow) *ow = maxx - minx + 1;
    if (oh) *oh = maxy - miny + 1;
}
