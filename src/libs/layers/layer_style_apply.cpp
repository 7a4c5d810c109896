// apply_layer_style: one style table on one layer. The keys are read into a private copy of the layer
// record and a working record of its content (content keys by type, then geometry, position and
// appearance keys in a fixed order); only the clip region, the no-clip-transform flag and the list
// position take effect as they are read. The commit (layer_style_commit.cpp) stores the rest.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "charset/encoding.h"
#include "display/positions.h"
#include "draw/clip_region.h"
#include "draw/draw_image.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/layers/layer_style.h"
#include "libs/layers/layer_style_internal.h"
#include "os/qmos.h"
#include "runtime/command.h"

namespace layerstyle {

// Reports the type as stored, without converting it, so size_key can tell the text "50%" from a
// number. Setting the top to -2 drops the pushed value and leaves the stack as it was.
int field_type(qmVmState *L, int table, const char *key) {
    push_raw_field(L, table, key);
    const int type = vm_type(L, -1);
    vm_set_top(L, -2);
    return type;
}

// The result says whether the key was present, not whether it was usable: infinity or NaN also
// returns 1, with *out untouched and *error set. An error already in *error is kept, so one
// variable can serve a run of calls and still hold the first failure.
int get_finite(qmVmState *L, int table, const char *key, double *out, int *error) {
    double v = 0;
    if (!opt_get_number(L, table, key, &v, nullptr)) return 0;
    if (!std::isfinite(v)) {
        if (!*error) *error = ERR_WRONGUSAGE;
        return 1;
    }
    *out = v;
    return 1;
}

namespace {

// A level: a number, or a text "N%" of 255 (at most 100%); clamped to 0..255. 1055 for NaN.
int get_level_key(qmVmState *L, int t, const char *key, int *out, bool *found) {
    double v = 0;
    *found = false;
    if (!opt_get_number_or_percent(L, t, key, 255, 0, &v, nullptr, nullptr)) return 0;
    // NaN has to be caught before the clamp: fmax(NaN, 0) yields 0, so it would pass as a valid
    // level. Other values are clamped and cut to whole numbers: 300 gives 255, -5 gives 0, 127.9
    // gives 127.
    if (std::isnan(v)) return ERR_WRONGUSAGE;
    *out = int(std::fmin(std::fmax(v, 0.0), 255.0));
    *found = true;
    return 0;
}

// "width" or "height": a percentage sets the scale and the size 0; a number the size, and the scale
// against the anchor basis size. 1 when present.
int size_key(qmVmState *L, int t, const char *key, int basis, int *size, double *scale, bool *number,
             int *error) {
    const int type = field_type(L, t, key);
    if (type == QM_TNIL) return 0;
    if (type == QM_TSTRING) {
        int n = 0;
        // A percentage comes back as a negative number: -50 stands for 50% and becomes scale 0.5.
        // Text with a plain number comes back as it is and is handled as a size below.
        opt_get_int_or_percent(L, t, key, 1, &n, nullptr);
        if (n < 0) {
            *scale = -double(n) / 100.0, *size = 0, *number = false;
            return 1;
        }
        *size = n;
    } else {
        // The size is cut toward zero, so 99.9 becomes 99. Its scale is size over basis: 200 on a
        // basis of 400 gives 0.5. A size of 0 or a basis without extent gives scale 1, which
        // avoids a division by zero and a zero scale that read_common_keys would refuse.
        double v = 0;
        if (!get_finite(L, t, key, &v, error)) return 0;
        if (*error) return 1;
        // sizes beyond the int range cannot be drawn; they count as out of range
        if (std::fabs(v) > 2147483647.0) {
            *error = ERR_BADDIMENSIONS;
            return 1;
        }
        *size = int(std::trunc(v));
    }
    *number = true;
    *scale = *size == 0 || basis <= 0 ? 1.0 : double(*size) / basis;
    return 1;
}

// Works on the options of the copy, so an error return leaves the layer's own options alone. A
// matrix settles everything by itself. Otherwise the order is scale, then size, then aspect ratio,
// then angle, and a width or height overrides the scale given for its axis.
int geometry_keys(qmVmState *L, Work &w) {
    const int t = w.table;
    qmDrawOptions &o = w.copy.options;
    const qmLayerState *s = w.layer->source_state;
    const int bw = s->basis_width, bh = s->basis_height;
    int error = 0;
    double m[4];
    if (opt_get_matrix(L, t, "transform", m, nullptr)) {
        // a matrix that flattens the image or holds no number cannot be drawn or inverted
        const bool finite =
            std::isfinite(m[0]) && std::isfinite(m[1]) && std::isfinite(m[2]) && std::isfinite(m[3]);
        // Zero in the first or last entry is refused, and so is a zero determinant: 2, 4, 1, 2
        // fails because 2*2 - 4*1 = 0.
        if (!finite || m[0] == 0 || m[3] == 0 || m[0] * m[3] - m[1] * m[2] == 0) return ERR_WRONGUSAGE;
        std::memcpy(o.transform, m, sizeof m);
        o.has_transform = 1, o.rotated_scaled = 0;
        // Size, angle and scale go back to neutral so that values from an earlier style do not
        // linger beside the matrix. The neutral values also pass the dimension check in
        // read_common_keys.
        o.width = o.height = 0, o.rotate = 0, o.scalex = o.scaley = 1;
        w.transform_given = w.geometry = true;
        return 0;
    }
    double v = 0;
    // A scale equal to the current one is no change and starts no new transformation. A different
    // one clears the fixed size of its axis, which would otherwise contradict it.
    if (get_finite(L, t, "scalex", &v, &error) && !error && v != o.scalex)
        o.scalex = v, o.width = 0, w.geometry = true;
    if (get_finite(L, t, "scaley", &v, &error) && !error && v != o.scaley)
        o.scaley = v, o.height = 0, w.geometry = true;
    if (error) return error;
    bool wn = false, hn = false;
    const bool wg = size_key(L, t, "width", bw, &o.width, &o.scalex, &wn, &error);
    if (error) return error;
    const bool hg = size_key(L, t, "height", bh, &o.height, &o.scaley, &hn, &error);
    if (error) return error;
    if (wg || hg) w.geometry = true;
    // The keep-aspect constant passes through size_key like an ordinary size, so the scale
    // computed there means nothing. keep_aspect replaces the constant with a real size and both
    // scales are derived again: 200 by 100 on a 400 by 200 basis gives 0.5 twice.
    if (wg && wn && (o.width == POS_KEEPASPRAT || (hg && hn && o.height == POS_KEEPASPRAT))) {
        int width = o.width, height = hg && hn ? o.height : POS_KEEPASPRAT;
        if (o.width != POS_KEEPASPRAT && !(hg && hn)) height = POS_KEEPASPRAT;
        if (int err = keep_aspect(bw, bh, &width, &height)) return err;
        o.width = width, o.height = height;
        o.scalex = width == 0 || bw <= 0 ? 1.0 : double(width) / bw;
        o.scaley = height == 0 || bh <= 0 ? 1.0 : double(height) / bh;
    }
    if (get_finite(L, t, "rotate", &v, &error) && !error && v != o.rotate) {
        // fmod keeps the sign: 450 becomes 90, while -90 stays -90.
        o.rotate = std::fmod(v, 360.0);
        w.geometry = true;
    }
    if (error) return error;
    return 0;
}

// Collects a target position and its flags in the working record; the layer itself is moved at the
// commit. Apart from the line and polygon cases, each axis is handled on its own, so translatex
// can be combined with an absolute y.
int position_keys(qmVmState *L, Work &w) {
    const int t = w.table;
    int flag = 0, error = 0;
    if (opt_get_int(L, t, "ignoreanchor", &flag, nullptr)) w.ignore_anchor = flag == 1;
    // A Print layer given a new cursor takes its place from that cursor, so a position or anchor
    // key in the same table is a contradiction and fails.
    const char *refused[] = {"x", "y", "translatex", "translatey", "anchorx", "anchory"};
    if (w.print_cursor)
        for (const char *key : refused)
            if (field_type(L, t, key) != QM_TNIL) return ERR_WRONGUSAGE;
    bool anchor_changed = false;
    if (!w.ignore_anchor) {
        double a = 0;
        // Anchors are fractions from 0 to 1, and both copies of the value, in the layer record and
        // in its options, must stay equal. With ignoreanchor on, the anchor keys are not read at
        // all.
        if (get_finite(L, t, "anchorx", &a, &error)) {
            if (error || a < 0 || a > 1) return ERR_WRONGUSAGE;
            anchor_changed |= a != w.copy.anchor_x;
            w.copy.anchor_x = w.copy.options.anchorx = a;
        }
        if (get_finite(L, t, "anchory", &a, &error)) {
            if (error || a < 0 || a > 1) return ERR_WRONGUSAGE;
            anchor_changed |= a != w.copy.anchor_y;
            w.copy.anchor_y = w.copy.options.anchory = a;
        }
    }
    if (w.line_points) {
        // the end points place a line: its box's top-left corner, absolute
        const qmShapeLayerState &s = w.shape;
        w.x = std::min(s.linex1, s.linex2), w.y = std::min(s.liney1, s.liney2);
        w.x_given = w.y_given = w.position_given = true;
        return 0;
    }
    int v = 0;
    // The translate keys are read first and mark their axis as relative. The absolute key of a
    // marked axis is then skipped, so translatex wins over x when both are given.
    if (opt_get_int(L, t, "translatex", &v, nullptr)) w.x = v, w.x_given = true, w.pos_flags |= LAYERPOS_XREL;
    if (opt_get_int(L, t, "translatey", &v, nullptr)) w.y = v, w.y_given = true, w.pos_flags |= LAYERPOS_YREL;
    if (!(w.pos_flags & LAYERPOS_XREL) && opt_get_int(L, t, "x", &v, nullptr)) w.x = v, w.x_given = true;
    if (!(w.pos_flags & LAYERPOS_YREL) && opt_get_int(L, t, "y", &v, nullptr)) w.y = v, w.y_given = true;
    if (w.poly_origin) {
        // the vertices' top-left corner, moved by x and y
        const int64_t px = int64_t(w.poly_x) + (w.x_given && !(w.pos_flags & LAYERPOS_XREL) ? w.x : 0);
        // The sum is made in 64 bits because two large int values could overflow, and is then
        // clamped back. A corner at 30 with y = 20 ends at 50. The result is absolute, hence the
        // cleared flags.
        const int64_t py = int64_t(w.poly_y) + (w.y_given && !(w.pos_flags & LAYERPOS_YREL) ? w.y : 0);
        w.x = int(std::clamp<int64_t>(px, INT32_MIN, INT32_MAX));
        w.y = int(std::clamp<int64_t>(py, INT32_MIN, INT32_MAX));
        w.x_given = w.y_given = true;
        w.pos_flags = 0;
    }
    if (anchor_changed) {
        // the position is placed again from the current given position with the new anchor
        const qmLayerState *s = w.layer->source_state;
        // An axis without a new value takes over its stored given position. Marking it as given
        // makes the commit move the layer even when the table holds nothing but an anchor.
        if (!w.x_given) w.x = s->given_x, w.x_given = true;
        if (!w.y_given) w.y = s->given_y, w.y_given = true;
    }
    w.position_given = w.x_given || w.y_given;
    int smooth = 0;
    if (opt_get_int(L, t, "smoothscale", &smooth, nullptr)) w.copy.options.smoothscale = smooth;
    return 0;
}

// The layer image's palette: its own, a palette image of a state, or the source object's.
bool layer_has_palette(qmVmState *L, const Work &w) {
    // The cheap tests come first; the image service is asked last. It returns 0 on success, and of
    // its results just the palette image is looked at. Without the service or a shown state the
    // answer is no, and the palette keys are refused.
    qmLayer *layer = w.layer;
    if (layer->own_palette) return true;
    qmLayerState *states[3];
    const int n = layer_distinct_states(layer, states);
    for (int i = 0; i < n; i++)
        if (states[i]->images.chunky || states[i]->transformed.chunky) return true;
    qmImageSet set = {};
    const uint32_t *palette = nullptr;
    int depth = 0, pen = -1, width = 0, height = 0;
    if (layer_services.get_image && layer->shown_state &&
        !layer_services.get_image(L, layer, layer->shown_state, -1, 0, &set, &palette, &depth, &pen, &width,
                                  &height))
        return set.chunky != nullptr;
    return false;
}

// Going through the distinct states matters, because one state can serve several roles and its
// region would otherwise be freed twice. Private regions are freed; a shared one is merely
// detached, and that from the source state alone.
void drop_private_clips(qmLayer *layer) {
    qmLayerState *states[3];
    const int n = layer_distinct_states(layer, states);
    for (int i = 0; i < n; i++) {
        qmLayerState *s = states[i];
        if (s->clip_private && s->clip && layer_services.free_clip_region)
            layer_services.free_clip_region(s->clip);
        if (s->clip_private || s == layer->source_state) s->clip = nullptr, s->clip_private = 0;
    }
}

int appearance_keys(qmVmState *L, Work &w) {
    const int t = w.table;
    qmLayer &c = w.copy;
    bool found = false;
    int level = 0;
    if (int err = get_level_key(L, t, "transparency", &level, &found)) return err;
    if (found && level != c.transparency) c.transparency = level, w.style_changed = true;
    int error = 0, present = 0;
    parse_layer_filters(L, t, &c.filters, &present, &error);
    if (error) return error;
    qmFilterSlot &tint = c.filters.slot[FILTER_TINT];
    if (int err = get_level_key(L, t, "tint", &level, &found)) return err;
    // The tint keys are written over what the filter table put in the same slot. A level of 0
    // switches the tint off; a colour alone leaves the switch as it is.
    if (found) tint.args[1] = level, tint.enabled = level != 0;
    unsigned colour = 0;
    if (opt_get_uint(L, t, "tintcolor", &colour, nullptr)) tint.args[0] = int32_t(colour);
    int v = 0;
    // Runs after the filter and tint keys, so it also wipes filters set by the same table.
    if (opt_get_int(L, t, "clearfilters", &v, nullptr) && v) std::memset(&c.filters, 0, sizeof c.filters);
    if (opt_get_int(L, t, "visible", &v, nullptr)) c.hidden = !v;
    // Read after "visible", so "hidden" decides when both are present.
    if (opt_get_int(L, t, "hidden", &v, nullptr)) c.hidden = v != 0;
    if (c.hidden != w.layer->hidden) w.style_changed = true;
    if (int err = parse_shadow_options(L, t, &c.shadow, nullptr)) return err;
    if (int err = parse_border_options(L, t, 1, &c.border, nullptr)) return err;
    int mode = 0;
    const char *palette_keys[] = {"palettemode", "drawpen", "dithermode"};
    for (const char *key : palette_keys)
        if (field_type(L, t, key) != QM_TNIL) w.palette_keys = true;
    if (w.palette_keys) {
        if (!layer_has_palette(L, w)) return ERR_NEEDPALETTEIMAGE;
        if (opt_get_int(L, t, "palettemode", &mode, nullptr)) {
            if (mode != 0 && mode != 1) return ERR_WRONGUSAGE;
            c.palette_mode = mode;
        }
        opt_get_int(L, t, "drawpen", &c.draw_pen, nullptr);
        if (opt_get_int(L, t, "dithermode", &mode, nullptr)) {
            if (mode != 0 && mode != 1) return ERR_WRONGUSAGE;
            c.dither_mode = mode;
        }
    }
    // from here on the changes take effect at once
    qmLayer *layer = w.layer;
    const int type = field_type(L, t, "clipregion");
    if (type != QM_TNIL) {
        double number = 0;
        // The comma expression reads the number once the type is known to be numeric, then
        // compares it: the number -1 removes the clip, while other values are looked up as an id.
        if (type == QM_TNUMBER && (opt_get_number(L, t, "clipregion", &number, nullptr), number == -1)) {
            drop_private_clips(layer);
        } else {
            qmidinfo id = {};
            opt_get_id(L, t, "clipregion", &id, nullptr);
            qmClipRegion *region = nullptr;
            // The lookup comes before the old region is freed, so an unknown id leaves the layer's
            // current clip in place.
            if (int err = find_clip_region(&id, &region, 0)) return err;
            qmLayerState *s = layer->source_state;
            if (s->clip_private && s->clip && layer_services.free_clip_region)
                layer_services.free_clip_region(s->clip);
            // The found region belongs to the clip region list, so it is marked as not private;
            // otherwise the next change of clip would free it. Other states are brought into line
            // by the commit, which transforms the layer again.
            s->clip = region, s->clip_private = 0;
        }
        w.clip_changed = true;
    }
    if (opt_get_int(L, t, "nocliptransform", &v, nullptr)) {
        layer->no_clip_transform = c.no_clip_transform = v;
        w.clip_changed = true;
    }
    if (opt_get_layer(L, t, "z", &v, nullptr) && layer_set_zpos(layer, v)) w.style_changed = true;
    return 0;
}

} // namespace

int read_common_keys(qmVmState *L, Work &w) {
    if (int err = geometry_keys(L, w)) return err;
    if (int err = position_keys(L, w)) return err;
    if (int err = appearance_keys(L, w)) return err;
    qmDrawOptions &o = w.copy.options;
    if (o.width < 0 || o.height < 0 || o.scalex == 0 || o.scaley == 0) return ERR_BADDIMENSIONS;
    o.rotated_scaled = (o.scalex != 1 || o.scaley != 1) && o.rotate != 0;
    // A new size, scale or angle replaces an earlier matrix. If the flag stayed set,
    // resolve_matrix would copy the old matrix and ignore the new values.
    if (w.geometry && !w.transform_given) o.has_transform = 0;
    return 0;
}

} // namespace layerstyle

using namespace layerstyle;

namespace {

// The layer was reached through its group name: the argument before the table names no layer of the
// picture and is the layer's group (as layer_arg_next decides).
bool reached_by_group(qmVmState *L, qmLayer *layer, int table_index) {
    // The type test has to come before vm_to_string, so that a numeric id is not taken as a name.
    // A layer bearing the name takes precedence over a group of the same name.
    if (table_index < 2 || vm_type(L, table_index - 1) != QM_TSTRING || !layer->group[0]) return false;
    const char *name = vm_to_string(L, table_index - 1);
    qmBGPic *pic = layers_current_bgpic();
    if (!pic || layer_find_by_name(pic, name)) return false;
    return text_compare_nocase(layer->group, name) == 0;
}

} // namespace

int apply_layer_style(qmVmState *L, qmLayer *layer, int table_index, int *purge_kinds) {
    // A relative index becomes absolute: -1 with three values on the stack becomes 3.
    // reached_by_group needs this, since it looks at the index one below.
    if (table_index < 0 && table_index > VM_REGISTRY_INDEX) table_index = vm_get_top(L) + table_index + 1;
    return apply_layer_style_ex(L, layer, table_index, reached_by_group(L, layer, table_index), purge_kinds);
}

int apply_layer_style_ex(qmVmState *L, qmLayer *layer, int t, int group_call, int *purge_kinds) {
    layer_style_free_scratch();
    // Made absolute here too, because the key readers push values and a relative index would then
    // point elsewhere. Indices at or below the registry index are left alone.
    if (t < 0 && t > VM_REGISTRY_INDEX) t = vm_get_top(L) + t + 1;
    if (vm_type(L, t) != QM_TTABLE) {
        set_error_number(t);
        return ERR_TABEXPECTED;
    }
    if (!layer || !layer->source_state || layer->content_type == OBJ_NOOBJECT) return ERR_WRONGUSAGE;
    Work w;
    w.layer = layer;
    // The key readers change this copy, and the layer keeps its old values so that the commit can
    // compare the two and find out what changed.
    w.copy = *layer;
    w.table = t;
    w.group = group_call != 0;
    w.old_type = w.type = layer->content_type;
    w.copy.options.anchorx = layer->anchor_x, w.copy.options.anchory = layer->anchor_y;
    if (!w.group) {
        int type = layer->content_type;
        // Naming the current type is no type change, so the content keys then start from the
        // existing content.
        if (opt_get_int(L, t, "type", &type, nullptr) && type != layer->content_type) {
            if (type == OBJ_VIDEO) return ERR_WRONGUSAGE;
            w.type_change = true;
            w.type = type;
        }
        if (int err = read_content_keys(L, w)) return err;
        // a type without content keys keeps its content
        if (w.type_change && w.type == type && !is_shape(type) && !is_text(type) && type != OBJ_VECTORPATH &&
            type != OBJ_BRUSH && type != OBJ_BRUSHPART && type != OBJ_BGPICPART && type != OBJ_ANIM &&
            type != OBJ_TEXTOBJECT)
            w.type_change = false, w.type = layer->content_type;
    }
    if (w.group) {
        // the content stays as it is; it is read as a table without content keys would give it
        vm_new_table(L);
        w.table = vm_get_top(L);
        const int err = read_content_keys(L, w);
        // The temporary table is removed and the real one restored before the error is tested, so
        // both outcomes leave the stack balanced.
        vm_set_top(L, -2);
        w.table = t;
        if (err) return err;
    }
    if (int err = read_common_keys(L, w)) return err;
    // The bits are added to those the caller already holds, and not before every key has been
    // accepted.
    if (purge_kinds) *purge_kinds |= w.purge;
    return commit_style(L, w);
}
