// The style keys of shape and vector-path layers: the fill keys both share (form and fill style,
// gradient, texture), the parameters of each shape, and the path object, stroke style, dashes and
// engine of a path layer; and the fill keys as GetLayerStyle returns them.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/gradient.h"
#include "layers/render_object.h"
#include "libs/bgpic/gradient_args.h"
#include "libs/layers/layer_style.h"
#include "libs/layers/layer_style_internal.h"
#include "objects/bgpic.h"
#include "os/qmos.h"
#include "runtime/command.h"

namespace layerstyle {

namespace {

// Pushes t[key] when it is present and a table: its stack index in *at (0 with nothing pushed when the
// key is absent). 1140 when it is present but no table.
int push_table_field(qmVmState *L, int t, const char *key, int *at) {
    *at = 0;
    // The field is pushed whatever its type and stays on the stack just when it is a table. The
    // caller must then drop it by setting the top back to *at - 1.
    push_raw_field(L, t, key);
    const int type = vm_type(L, -1);
    if (type == QM_TTABLE) {
        *at = vm_get_top(L);
        return 0;
    }
    vm_set_top(L, -2);
    if (type == QM_TNIL) return 0;
    set_error_number(t);
    return ERR_TABEXPECTED;
}

// "vertices": the points (kept in the scratch buffer), their count and the bounding size; the shape's
// place becomes their top-left corner.
int read_vertices(qmVmState *L, Work &w, bool *found) {
    int v = 0;
    *found = field_type(L, w.table, "vertices") != QM_TNIL;
    // A missing key gives err 0 and v 0, so this returns success with *found false; shape_keys
    // decides whether that is an error.
    if (int err = push_table_field(L, w.table, "vertices", &v); err || !v) return err;
    const int top = v - 1;
    int n = 0, width = 0, height = 0, mx = 0, my = 0;
    qmOutlinePoint *points = nullptr;
    const int err = read_polygon_points(L, v, 0, &n, &points, &width, &height, &mx, &my);
    vm_set_top(L, top);
    if (err) return err;
    // The scratch slot owns the points from here on and the shape merely borrows them. The next
    // scratch_take on SCRATCH_ARRAY frees them, so a record that is to last needs its own copy, as
    // layer_state_duplicate makes.
    scratch_take(SCRATCH_ARRAY, points);
    qmShapeLayerState &s = w.shape;
    s.shape.points = points, s.shape.pointcount = n;
    s.shape.width = width, s.shape.height = height;
    w.poly_origin = true, w.poly_x = mx, w.poly_y = my;
    return 0;
}

// A key that a type change to this shape needs, unless the old type already carried it.
bool needs(const Work &w, bool found, std::initializer_list<int> carriers) {
    // Without a type change the state was copied from the old record, so a missing key just keeps
    // its value. Example: for "radiusa", circle to ellipse passes because the circle set both
    // radii, while box to ellipse without the key returns true.
    if (found || !w.type_change) return false;
    for (int c : carriers)
        if (w.old_type == c) return false;
    return true;
}

// Works in two passes over the table, whose entries start at index 0: the first counts up to the
// first nil and checks the types, the second copies. A missing key leaves the dashes as they are;
// an empty table removes them.
int read_dashes(qmVmState *L, Work &w) {
    int v = 0;
    if (int err = push_table_field(L, w.table, "dashes", &v); err || !v) return err;
    const int top = v - 1;
    int n = 0;
    for (;; n++) {
        vm_direct_get_index(L, v, n);
        const int type = vm_type(L, -1);
        vm_set_top(L, v);
        if (type == QM_TNIL) break;
        // At most 1048576 entries pass. At 8 bytes each that is 8 MiB, which keeps the byte count
        // well inside the int that qmos_alloc is given.
        if (type != QM_TNUMBER || n >= 1 << 20) {
            vm_set_top(L, top);
            set_error_string("dashes");
            return ERR_NUMTABLEARG;
        }
    }
    qmPathStyle &style = w.path.style;
    double *dashes = n ? static_cast<double *>(qmos_alloc(int(size_t(n) * sizeof(double)), 0)) : nullptr;
    if (n && !dashes) {
        vm_set_top(L, top);
        return ERR_MEM;
    }
    for (int i = 0; i < n; i++) {
        vm_direct_get_index(L, v, i);
        const double d = vm_to_number(L, -1);
        // An infinite or NaN length is stored as 0 instead of failing the call.
        dashes[i] = std::isfinite(d) ? d : 0;
        vm_set_top(L, v);
    }
    vm_set_top(L, top);
    // For an empty table dashes is null, so this merely frees the block of an earlier call.
    // Otherwise the slot keeps ownership and the style borrows the pointer.
    scratch_take(SCRATCH_SPARE, dashes);
    style.dashes = dashes, style.dashcount = n;
    if (!n) style.dashoffset = 0;
    w.rebuild = true;
    return 0;
}

} // namespace

// Builds the new shape state in w.shape: start from the old shape or from defaults, lay the given
// keys over it, then sanitize the draw state. The layer's own record is just read, so an early
// error return leaves it as it was.
int shape_keys(qmVmState *L, Work &w) {
    const int t = w.table;
    qmShapeLayerState &s = w.shape;
    const qmLayerState *old = w.layer->source_state;
    if (is_shape(w.old_type)) {
        // This is a plain struct copy, so s.shape.points still points at the old record's array
        // until read_vertices puts another in its place.
        s = *reinterpret_cast<const qmShapeLayerState *>(old);
    } else {
        s = {};
        s.drawstate = draw_state;
        // The old basis size becomes the default size: a 320 by 200 brush layer turned into a box
        // without "sizex" and "sizey" gives a 320 by 200 box.
        s.shape.width = old->basis_width, s.shape.height = old->basis_height;
    }
    // The common head is blanked so that the working copy does not share the image pointers of the
    // old record.
    s.head = {};
    s.shape.kind = w.type;
    if (w.type_change) w.rebuild = true;
    bool any = false;
    if (opt_get_uint(L, t, "color", &w.colour, nullptr)) w.colour_given = true;
    int rebuild = 0, effects = 0;
    if (int err = parse_fill_keys(L, t, &s.drawstate, &w.copy, &rebuild, &effects)) return err;
    any |= rebuild != 0;
    if (effects) w.style_changed = true;
    int found = 0;
    switch (w.type) {
    case SHAPE_BOX: {
        found = 0;
        opt_get_int(L, t, "sizex", &s.shape.width, &found);
        opt_get_int(L, t, "sizey", &s.shape.height, &found);
        int level = 0;
        // "roundlevel" has to come before the single corners, which then override it: roundlevel
        // 20 with cornera 0 gives 0, 20, 20, 20.
        if (opt_get_int(L, t, "roundlevel", &level, &found))
            for (int &c : s.shape.corners)
                c = level;
        opt_get_int(L, t, "cornera", &s.shape.corners[0], &found);
        opt_get_int(L, t, "cornerb", &s.shape.corners[1], &found);
        opt_get_int(L, t, "cornerc", &s.shape.corners[2], &found);
        opt_get_int(L, t, "cornerd", &s.shape.corners[3], &found);
        any |= found != 0;
        break;
    }
    case SHAPE_CIRCLE: {
        int r = 0;
        found = 0;
        if (opt_get_int(L, t, "radius", &r, &found)) s.shape.radiusx = s.shape.radiusy = r;
        if (needs(w, found, {SHAPE_ELLIPSE, SHAPE_ARC})) return ERR_MISSINGPARAMTR;
        any |= found != 0;
        break;
    }
    case SHAPE_ARC:
    case SHAPE_ELLIPSE: {
        // Each radius has its own flag because each is required on its own: a box changed to an
        // ellipse with just "radiusa" fails on b.
        int a = 0, b = 0;
        opt_get_int(L, t, "radiusa", &s.shape.radiusx, &a);
        opt_get_int(L, t, "radiusb", &s.shape.radiusy, &b);
        if (needs(w, a, {SHAPE_CIRCLE, SHAPE_ARC}) || needs(w, b, {SHAPE_CIRCLE, SHAPE_ARC}))
            return ERR_MISSINGPARAMTR;
        any |= a || b;
        if (w.type == SHAPE_ARC) {
            int sa = 0, ea = 0;
            opt_get_int(L, t, "startangle", &s.shape.startangle, &sa);
            opt_get_int(L, t, "endangle", &s.shape.endangle, &ea);
            // The list of carriers is empty because no other shape has these angles, so a change
            // to an arc must give both.
            if (needs(w, sa, {}) || needs(w, ea, {})) return ERR_MISSINGPARAMTR;
            found = 0;
            opt_get_int(L, t, "clockwise", &s.shape.clockwise, &found);
            any |= sa || ea || found;
        }
        break;
    }
    case SHAPE_LINE:
        found = 0;
        opt_get_int(L, t, "x1", &s.linex1, &found);
        opt_get_int(L, t, "y1", &s.liney1, &found);
        opt_get_int(L, t, "x2", &s.linex2, &found);
        opt_get_int(L, t, "y2", &s.liney2, &found);
        // Taken before thickness and arrowhead are read, so it tells of the end points alone. A
        // new thickness still sets any, but does not count as moved points.
        w.line_points = found != 0;
        opt_get_int(L, t, "thickness", &s.thickness, &found);
        opt_get_int(L, t, "arrowhead", &s.arrowhead, &found);
        any |= found != 0;
        break;
    case SHAPE_POLYGON: {
        bool given = false;
        if (int err = read_vertices(L, w, &given)) return err;
        if (!given && w.type_change) return ERR_MISSINGPARAMTR;
        any |= given;
        break;
    }
    default: break;
    }
    sanitize_draw_state(&s.drawstate);
    if (any) w.rebuild = true;
    return 0;
}

// Works like shape_keys, but on w.path. The buffer and the dashes in the working state are
// borrowed: from the old record, from the path object found by "id", or from the scratch slot.
int path_keys(qmVmState *L, Work &w) {
    const int t = w.table;
    qmPathLayerState &p = w.path;
    const qmLayerState *old = w.layer->source_state;
    if (w.old_type == OBJ_VECTORPATH) {
        p = *reinterpret_cast<const qmPathLayerState *>(old);
    } else {
        p = {};
        p.style = vector_settings;
        if (is_shape(w.old_type)) {
            const auto *s = reinterpret_cast<const qmShapeLayerState *>(old);
            // A shape hands over its whole fill and its colour, a text layer just its colour;
            // other types start with the module's draw state and colour 0.
            p.style.drawstate = s->drawstate, p.colour = s->color;
        } else {
            p.style.drawstate = draw_state;
            if (is_text(w.old_type)) p.colour = reinterpret_cast<const qmTextLayerStyle *>(old)->style.color;
        }
        p.engine = current_vector_engine;
    }
    p.head = {};
    if (w.type_change) w.rebuild = true;
    int found = 0;
    if (opt_get_id(L, t, "id", &w.id, &found)) {
        qmPath *path = nullptr;
        if (int err = find_path(&w.id, &path)) return err;
        p.buffer = path->buffer, p.capacity = path->buffer ? path->capacity : 0;
        w.id_given = w.rebuild = true;
    } else if (w.type_change) {
        return ERR_MISSINGPARAMTR;
    }
    if (opt_get_uint(L, t, "color", &p.colour, nullptr)) w.rebuild = true;
    int rebuild = 0, effects = 0;
    if (int err = parse_fill_keys(L, t, &p.style.drawstate, &w.copy, &rebuild, &effects)) return err;
    if (effects) w.style_changed = true;
    found = 0;
    opt_get_int(L, t, "linejoin", &p.style.linejoin, &found);
    opt_get_int(L, t, "linecap", &p.style.linecap, &found);
    opt_get_int(L, t, "fillrule", &p.style.fillrule, &found);
    int error = 0;
    get_finite(L, t, "dashoffset", &p.style.dashoffset, &error);
    get_finite(L, t, "miterlimit", &p.style.miterlimit, &error);
    if (error) return error;
    // get_finite reports errors but not whether a key was there, so presence is looked up
    // separately.
    if (rebuild || found || field_type(L, t, "dashoffset") != QM_TNIL ||
        field_type(L, t, "miterlimit") != QM_TNIL)
        w.rebuild = true;
    char name[256];
    if (opt_get_string(L, t, "vectorengine", name, sizeof name, nullptr)) {
        const qmPluginInfo *engine = find_vector_engine(name);
        if (!engine) {
            set_error_string(name);
            return ERR_FINDPLUGIN;
        }
        // A null engine stands for the inbuilt one, so the plugin record is stored just for an
        // external engine.
        p.engine = is_inbuilt_vector_engine(engine) ? nullptr : engine;
        w.rebuild = true;
    }
    // Read last on purpose: an empty "dashes" table resets dashoffset to 0 even when "dashoffset"
    // was given in the same call.
    return read_dashes(L, w);
}

} // namespace layerstyle

using namespace layerstyle;

// The two output flags are set to 1 but not cleared here, so the caller must start them at 0. On
// an error they stay unset, although state and copy may already hold some of the new values.
int parse_fill_keys(qmVmState *L, int t, qmDrawState *state, qmLayer *copy, int *rebuild,
                    int *style_changed) {
    bool changed = false, effects = false;
    constexpr unsigned shadow = FORM_SHADOW, edge = FORM_BORDER;
    unsigned v = 0;
    if (opt_get_uint(L, t, "formstyle", &v, nullptr)) {
        // FORM_NORMAL replaces the whole form style, and shadow or border bits in the same value
        // are then ignored. Without it the bits are added to those already set, which is why
        // "formstyleclear" exists.
        if (v & FORM_NORMAL) {
            state->formstyle = FORM_NORMAL;
        } else {
            if (v & shadow) copy->shadow.on = 1, effects = true;
            if (v & edge) copy->border.on = 1, effects = true;
            state->formstyle |= int(v & ~(shadow | edge));
        }
        // Shadow and border belong to the layer and not to the draw state, so a value with just
        // those bits reports an effect change and no rebuild.
        changed = changed || (v & ~(shadow | edge)) != 0;
    }
    // Handled after "formstyle", so a bit named in both keys ends up cleared.
    if (opt_get_uint(L, t, "formstyleclear", &v, nullptr)) {
        if (v & shadow) copy->shadow.on = 0, effects = true;
        if (v & edge) copy->border.on = 0, effects = true;
        state->formstyle &= ~int(v & ~(shadow | edge));
        changed = changed || (v & ~(shadow | edge)) != 0;
    }
    int found = 0;
    opt_get_int(L, t, "fillstyle", &state->fillstyle, &found);
    qmgradientinfo &g = state->gradient;
    opt_get_int(L, t, "gradientstyle", &g.style, &found);
    opt_get_int(L, t, "gradientangle", &g.angle, &found);
    // A single start or end colour drops the stop list. It must happen before gradient_read_table,
    // which reads "gradientcolors" from the same table and may set new stops.
    if (opt_get_uint(L, t, "gradientstartcolor", &g.start_color, &found)) g.stop_count = 0;
    if (opt_get_uint(L, t, "gradientendcolor", &g.end_color, &found)) g.stop_count = 0;
    // Tests the style after "fillstyle" was applied, so the extra gradient keys count if the layer
    // has a gradient already or gets one in this call. With another fill style they are ignored.
    if (state->fillstyle == FILL_GRADIENT) {
        int stops = 0;
        const bool extras = field_type(L, t, "gradientcenterx") != QM_TNIL ||
                            field_type(L, t, "gradientcentery") != QM_TNIL ||
                            field_type(L, t, "gradientbalance") != QM_TNIL ||
                            field_type(L, t, "gradientborder") != QM_TNIL;
        if (int err = gradient_read_table(L, t, &g, "gradientcenterx", "gradientcentery", "gradientbalance",
                                          "gradientborder", "gradientcolors", &stops))
            return err;
        if (extras || stops) found = 1;
    }
    // The lookup serves as a test that the brush can be used as a source. Its images are not kept:
    // those handed over as owned are freed at once, and just the id stays in the state.
    if (opt_get_id(L, t, "texturebrush", &state->texturebrush, &found)) {
        qmRenderSource src = {};
        if (!render_lookups.find) return ERR_WRONGUSAGE;
        if (int err = render_lookups.find(L, OBJ_BRUSH, &state->texturebrush, 0, 0, &src)) return err;
        if (src.owned)
            free_image_parts(&src.images.bitmap, &src.images.mask, &src.images.alpha, &src.images.chunky,
                             nullptr);
    }
    opt_get_int(L, t, "texturex", &state->texturex, &found);
    opt_get_int(L, t, "texturey", &state->texturey, &found);
    if (changed || found) *rebuild = 1;
    if (effects) *style_changed = 1;
    return 0;
}

// Uses the key names that parse_fill_keys reads. Gradient and texture values are written even when
// the current fill style does not use them.
void put_fill_keys(qmVmState *L, const qmDrawState *state) {
    table_put_int(L, "formstyle", state->formstyle);
    table_put_int(L, "fillstyle", state->fillstyle);
    table_put_int(L, "gradientstyle", state->gradient.style);
    table_put_int(L, "gradientangle", state->gradient.angle);
    table_put_uint(L, "gradientstartcolor", state->gradient.start_color);
    table_put_uint(L, "gradientendcolor", state->gradient.end_color);
    table_put_id(L, "texturebrush", &state->texturebrush);
    table_put_int(L, "texturex", state->texturex);
    table_put_int(L, "texturey", state->texturey);
}
