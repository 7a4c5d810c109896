// GetLayerStyle: the style keys of one layer as a table, the content keys of its type and the keys
// every layer has, in the form SetLayerStyle reads them back.
#include <cmath>

#include "draw/clip_region.h"
#include "draw/layer_filters.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "libs/layers/layer_style.h"
#include "libs/layers/layer_style_internal.h"
#include "runtime/command.h"

using namespace layerstyle;

namespace {

// t[key] = {values...} with the values from index 0.
template <typename T> void put_list(qmVmState *L, const char *key, const T *values, int count) {
    // The caller's table must be on top of the stack on entry: the key and the new list are pushed
    // above it and joined to it by the last vm_set_field.
    vm_push_string(L, key);
    vm_new_table(L);
    // A count of 0 leaves an empty list and never reads values, which may then be null.
    for (int i = 0; i < count; i++) {
        vm_push_number(L, i);
        vm_push_number(L, double(values[i]));
        // Key and value lie on top here, so the table being filled is at -3.
        vm_set_field(L, -3);
    }
    vm_set_field(L, -3);
}

// The enabled slots as {name, priority, args} from index 0, in slot order.
void put_filters(qmVmState *L, const qmFilterBlock &block) {
    // How many of a slot's integer and float arguments are written, both tables indexed by filter
    // slot. Slot 17 has 3 and 2, so its args run from 0 to 4, integers first. A slot added without
    // entries here would count as 0 and show no arguments.
    static const int int_args[FILTER_COUNT] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 1, 2, 3, 0, 0, 2};
    static const int float_args[FILTER_COUNT] = {1, 1, 0, 1, 1, 3, 0, 0, 3, 0, 1,
                                                 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    vm_push_string(L, "filters");
    vm_new_table(L);
    int n = 0;
    for (int i = 0; i < FILTER_COUNT; i++) {
        const qmFilterSlot &s = block.slot[i];
        if (!s.enabled) continue;
        // Numbered by n, not by slot, so the list has no gaps: with just slots 2 and 5 enabled,
        // they become entries 0 and 1.
        vm_push_number(L, n++);
        vm_new_table(L);
        table_put_string(L, "name", filter_name(i));
        table_put_int(L, "priority", s.priority);
        vm_push_string(L, "args");
        vm_new_table(L);
        int k = 0;
        for (int a = 0; a < int_args[i]; a++) {
            vm_push_number(L, k++);
            vm_push_number(L, s.args[a]);
            vm_set_field(L, -3);
        }
        for (int a = 0; a < float_args[i]; a++) {
            vm_push_number(L, k++);
            vm_push_number(L, double(s.fargs[a]));
            vm_set_field(L, -3);
        }
        // The first call stores args in the filter's entry, the second puts that entry under its
        // number in the filters list.
        vm_set_field(L, -3);
        vm_set_field(L, -3);
    }
    vm_set_field(L, -3);
}

// Writes the keys that depend on the content type into the table on top of the stack. The state
// pointer is read as the larger record that goes with the type, so each cast holds just inside its
// own branch. The state must not be null.
void put_content(qmVmState *L, const qmLayer *l) {
    const qmLayerState *s = l->source_state;
    const int type = l->content_type;
    switch (type) {
    case OBJ_BRUSH:
    case OBJ_BRUSHPART:
    case OBJ_BGPICPART:
    case OBJ_VIDEO:
        table_put_id(L, "id", &l->source);
        table_put_int(L, "partx", s->part_x);
        table_put_int(L, "party", s->part_y);
        table_put_int(L, "partwidth", s->basis_width);
        table_put_int(L, "partheight", s->basis_height);
        return;
    case OBJ_ANIM:
        // Frames are held from 0 and reported from 1: a stored 0 is written as 1.
        table_put_int(L, "frame", s->frame + 1);
        table_put_id(L, "id", &l->source);
        return;
    case OBJ_TEXTOBJECT: table_put_id(L, "id", &l->source); return;
    case OBJ_VECTORPATH: {
        const auto *p = reinterpret_cast<const qmPathLayerState *>(s);
        table_put_id(L, "id", &l->source);
        table_put_uint(L, "color", p->colour);
        put_fill_keys(L, &p->style.drawstate);
        table_put_int(L, "linejoin", p->style.linejoin);
        table_put_int(L, "linecap", p->style.linecap);
        table_put_int(L, "fillrule", p->style.fillrule);
        table_put_number(L, "dashoffset", p->style.dashoffset);
        table_put_number(L, "miterlimit", p->style.miterlimit);
        // The tests run left to right, so a path without an engine never reaches modulename, and
        // an engine without a module name also counts as "default".
        const bool inbuilt = !p->engine || is_inbuilt_vector_engine(p->engine) || !p->engine->modulename;
        const char *engine = inbuilt ? "default" : p->engine->modulename;
        table_put_string(L, "vectorengine", engine);
        // A null dash array gives an empty list, whatever dashcount holds.
        put_list(L, "dashes", p->style.dashes, p->style.dashes ? p->style.dashcount : 0);
        return;
    }
    default: break;
    }
    if (is_text(type)) {
        const auto *t = reinterpret_cast<const qmTextLayerStyle *>(s);
        table_put_uint(L, "color", t->style.color);
        table_put_int(L, "fontstyle", t->style.style);
        table_put_int(L, "align", t->align);
        table_put_int(L, "leftmargin", t->left_margin);
        table_put_int(L, "rightmargin", t->wrap_width);
        table_put_int(L, "wordwrap", t->wrap_width);
        // Without a font record the size falls back to 8 and the name below to "topaz", so both
        // keys are present either way.
        table_put_int(L, "fontsize", t->style.font ? t->style.font->size : 8);
        table_put_int(L, "encoding", t->encoding);
        table_put_int(L, "linespacing", t->linespacing);
        table_put_string(L, "text", t->text ? t->text : "");
        const fontkindinfo *f = t->style.font;
        // opened_by wins over name unless it is empty.
        table_put_string(L, "font", f ? (f->opened_by[0] ? f->opened_by : f->name) : "topaz");
        if (type == OBJ_TEXTOUT) {
            table_put_int(L, "frame", t->frame > 0 ? t->frame : 1);
            table_put_int(L, "framemode", t->framemode);
            table_put_int(L, "listmode", t->listmode);
        }
        return;
    }
    // A type that is neither text nor shape and had no case above gets no content keys; the common
    // ones still follow.
    if (!is_shape(type)) return;
    const auto *sh = reinterpret_cast<const qmShapeLayerState *>(s);
    const qmShapeData &d = sh->shape;
    table_put_uint(L, "color", sh->color);
    put_fill_keys(L, &sh->drawstate);
    switch (type) {
    case SHAPE_BOX:
        table_put_int(L, "sizex", d.width);
        table_put_int(L, "sizey", d.height);
        // Four equal corners collapse to one key: 8, 8, 8, 8 gives roundlevel 8, while 8, 8, 0, 0
        // gives cornera to cornerd and no roundlevel.
        if (d.corners[0] == d.corners[1] && d.corners[1] == d.corners[2] && d.corners[2] == d.corners[3]) {
            table_put_int(L, "roundlevel", d.corners[0]);
        } else {
            table_put_int(L, "cornera", d.corners[0]);
            table_put_int(L, "cornerb", d.corners[1]);
            table_put_int(L, "cornerc", d.corners[2]);
            table_put_int(L, "cornerd", d.corners[3]);
        }
        break;
    case SHAPE_CIRCLE: table_put_int(L, "radius", d.radiusx); break;
    case SHAPE_LINE:
        table_put_int(L, "thickness", sh->thickness);
        table_put_int(L, "x1", sh->linex1);
        table_put_int(L, "y1", sh->liney1);
        table_put_int(L, "x2", sh->linex2);
        table_put_int(L, "y2", sh->liney2);
        table_put_int(L, "arrowhead", sh->arrowhead);
        break;
    case SHAPE_POLYGON: {
        vm_push_string(L, "vertices");
        vm_new_table(L);
        // Coordinates are flattened to pairs: the point at index 3 has x at 6 and y at 7. Without
        // a point array the list stays empty and numvertices, which counts points and not numbers,
        // is 0.
        for (int i = 0; d.points && i < d.pointcount; i++) {
            vm_push_number(L, 2 * i);
            vm_push_number(L, d.points[i].x);
            vm_set_field(L, -3);
            vm_push_number(L, 2 * i + 1);
            vm_push_number(L, d.points[i].y);
            vm_set_field(L, -3);
        }
        vm_set_field(L, -3);
        table_put_int(L, "numvertices", d.points ? d.pointcount : 0);
        break;
    }
    // An arc writes its angles and direction, then falls through for the two radii it shares with
    // the ellipse.
    case SHAPE_ARC:
        table_put_int(L, "startangle", d.startangle);
        table_put_int(L, "endangle", d.endangle);
        table_put_int(L, "clockwise", d.clockwise);
        [[fallthrough]];
    case SHAPE_ELLIPSE:
        table_put_int(L, "radiusa", d.radiusx);
        table_put_int(L, "radiusb", d.radiusy);
        break;
    default: break;
    }
}

// Adds the keys that do not depend on the type to the same table, and like put_content needs a
// non-null source_state. The position is the one the caller has already resolved; it comes out as
// z.
void put_common(qmVmState *L, qmLayer *l, int position) {
    const qmLayerState *s = l->source_state;
    const qmDrawOptions &o = l->options;
    table_put_int(L, "type", l->content_type);
    table_put_int(L, "x", s->given_x);
    table_put_int(L, "y", s->given_y);
    table_put_int(L, "width", o.width);
    table_put_int(L, "height", o.height);
    table_put_number(L, "rotate", o.rotate);
    table_put_number(L, "scalex", o.scalex);
    table_put_number(L, "scaley", o.scaley);
    table_put_number(L, "anchorx", l->anchor_x);
    table_put_number(L, "anchory", l->anchor_y);
    table_put_int(L, "smoothscale", o.smoothscale);
    // A layer without a transform of its own still reports four numbers: 1, 0, 0, 1.
    const double identity[4] = {1, 0, 0, 1};
    put_list(L, "transform", o.has_transform ? o.transform : identity, 4);
    table_put_int(L, "transparency", l->transparency);
    const qmFilterSlot &tint = l->filters.slot[FILTER_TINT];
    // A disabled tint reads as 0 whatever its stored argument, while tintcolor still shows the
    // stored colour.
    table_put_int(L, "tint", tint.enabled ? tint.args[1] : 0);
    table_put_uint(L, "tintcolor", uint32_t(tint.args[0]));
    table_put_int(L, "hidden", l->hidden);
    // A private clip is reported as -1, the same as no clip at all.
    if (s->clip && !s->clip_private)
        table_put_id(L, "clipregion", &s->clip->header.id);
    else
        table_put_int(L, "clipregion", -1);
    table_put_int(L, "shadow", l->shadow.on);
    // The shadow's detail keys appear only while it is on; the border's are written in either
    // case.
    if (l->shadow.on) {
        table_put_uint(L, "shadowcolor", l->shadow.color);
        table_put_int(L, "shadowdir", l->shadow.direction);
        table_put_int(L, "shadowsize", l->shadow.size);
        table_put_number(L, "shadowradius", l->shadow.radius);
        table_put_number(L, "shadowsigma", l->shadow.sigma);
        table_put_int(L, "shadowpen", l->shadow.pen);
    }
    table_put_int(L, "border", l->border.on);
    table_put_uint(L, "bordercolor", l->border.color);
    table_put_int(L, "bordersize", l->border.size);
    table_put_int(L, "borderpen", l->border.pen);
    table_put_int(L, "outlinethickness", l->border.size);
    table_put_uint(L, "edgecolor", l->border.color);
    table_put_int(L, "edgesize", l->border.size);
    put_filters(L, l->filters);
    table_put_string(L, "group", l->group);
    table_put_string(L, "name", l->name ? l->name : "");
    table_put_int(L, "z", position);
    table_put_int(L, "palettemode", l->palette_mode);
    table_put_int(L, "drawpen", l->draw_pen);
    table_put_int(L, "dithermode", l->dither_mode);
}

} // namespace

// Returns 0 with the table left on top of the stack, or an error code before any table is made.
// Argument 1 picks the layer, looked up in the picture chosen here.
int layer_style_push_table(qmVmState *L) {
    displayarrayinfo *d = current_display;
    if (!d) return ERR_NOLAYERS;
    // during an off-screen selection the display's saved flag and its shown picture count
    const int kind = layers_output_kind(d);
    const bool offscreen =
        kind == OUTPUT_BRUSH || kind == OUTPUT_MASK || kind == OUTPUT_ALPHA || kind == OBJ_ANIM;
    // The flag and the picture must come from the same side of the choice, or the test below would
    // judge one picture by the other's state.
    const int layers = offscreen ? d->saved_selection.layers : d->layers_on;
    qmBGPic *pic = offscreen ? d->bgpic : layers_current_bgpic();
    if (!layers || !pic) return ERR_NOLAYERS;
    int position = 0;
    if (int err = get_layer_arg(L, 1, pic, &position)) return err;
    qmLayer *l = layer_by_pos(pic, position);
    if (!l) return ERR_LAYERRANGE;
    vm_new_table(L);
    // A layer without content yields an empty table, not an error. The test also protects
    // put_content and put_common, which read source_state without checking it.
    if (l->source_state && l->content_type != OBJ_NOOBJECT) {
        put_content(L, l);
        put_common(L, l, position);
    }
    return 0;
}
