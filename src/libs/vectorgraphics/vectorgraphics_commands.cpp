// The vectorgraphics commands: thin wrappers that read arguments and call the path core, the engine
// entry points and draw_path; the one command table and the constants.
#include "libs/vectorgraphics/vectorgraphics_commands.h"

#include <cmath>
#include <cstring>

#include "charset/encoding.h"
#include "draw/draw_image.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/brush/brush_commands.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "plugins/plugins.h"
#include "runtime/command.h"
#include "shapes/renderer.h"
#include "text/engine/text_objects.h"
#include "text/fonts/fonts.h"
#include "vector/builtin_engine.h"
#include "vector/draw_path.h"
#include "vector/vector_brush.h"
#include "vector/vector_fonts.h"

namespace {

// Lets scripts build vector paths as byte records and draw, measure or convert them. Creating a
// path hands it a snapshot of the vector settings and the draw state; the building commands then
// pack tagged values into records at the end of its buffer. Measuring and moving pass that buffer
// to the current vector engine, with the settings of the moment where a style is needed. A path
// without a buffer is empty, and most commands test for that before calling the engine. The opener
// must run first, since it resets the shared settings and chooses the engine.
int to_int(double v) {
    return number_to_int32(std::trunc(v));
}

// The path named by the argument: 0, or the lookup's code (1041, or 1393 with the number), returned
// like every other command's error so that the report carries the applet's file and line.
int path_arg(qmVmState *L, int index, qmPath **out) {
    const qmidinfo id = arg_check_id(L, index);
    return find_path(&id, out);
}

qmPathValue D(double v) {
    return {1, 0, v, nullptr};
}
qmPathValue I(int v) {
    return {0, v, 0, nullptr};
}

// Argument 1 is looked up here, after the caller has gathered its values, so a wrong number
// argument is reported before an unknown path.
int append(qmVmState *L, int kind, int count, const qmPathValue *values) {
    qmPath *p = nullptr;
    if (int err = path_arg(L, 1, &p)) return err;
    return path_append_to(p, kind, count, values);
}

// Records of the point commands: rel, then count numbers from argument 2.
int append_points(qmVmState *L, int kind, int rel, int numbers) {
    // The path counts as one more argument: CurveTo has 6 numbers and so takes exactly 7.
    check_args(L, numbers + 1, numbers + 1, 0, 0);
    // Seven slots hold rel and at most six numbers, which is what CurveTo needs; a longer record
    // kind needs a larger array.
    qmPathValue v[7] = {I(rel)};
    for (int i = 0; i < numbers; i++)
        v[1 + i] = D(arg_check_number(L, 2 + i));
    return append(L, kind, numbers + 1, v);
}

int cmd_start_path(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    // A number chosen by the script may already name a path, which has to go first. If
    // vm_release_object reports an error, the old path stays and no new one is made.
    if (!automatic) {
        const qmidinfo old = {id, nullptr};
        qmPath *p = nullptr;
        if (find_path(&old, &p) == 0) {
            if (int rc = vm_release_object(p)) return rc;
            path_release(L, p);
        }
    }
    // The draw state goes into a local copy, so the shared settings stay free of it and later
    // changes to either global do not alter this style.
    qmPathStyle style = vector_settings;
    style.drawstate = draw_state;
    const qmidinfo nid = {id, nullptr};
    qmPath *p = path_new(&nid, automatic, &style);
    if (!p) return ERR_MEM;
    // Only an automatic path hands its id back, as the script already knows a number it chose
    // itself.
    return automatic ? push_object_id(L, &p->header.id) : 0;
}

// The record has no values, so it consists of its kind alone; ClosePath works the same way.
int cmd_start_sub_path(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    return append(L, PATH_NEWSUBPATH, 0, nullptr);
}
int cmd_close_path(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    return append(L, PATH_CLOSEPATH, 0, nullptr);
}
int cmd_move_to(qmVmState *L) {
    return append_points(L, PATH_MOVETO, 0, 2);
}
int cmd_line_to(qmVmState *L) {
    return append_points(L, PATH_LINETO, 0, 2);
}
int cmd_curve_to(qmVmState *L) {
    return append_points(L, PATH_CURVETO, 0, 6);
}
int cmd_rel_move_to(qmVmState *L) {
    return append_points(L, PATH_MOVETO, 1, 2);
}
int cmd_rel_line_to(qmVmState *L) {
    return append_points(L, PATH_LINETO, 1, 2);
}
int cmd_rel_curve_to(qmVmState *L) {
    return append_points(L, PATH_CURVETO, 1, 6);
}

// The value order fixes the record's layout, which items_iterate reads back by byte offset: the
// kind takes 4 bytes, six doubles follow from offset 4, and clockwise lands at 4 + 48 = 52. Change
// both together.
int arc(qmVmState *L, double x, double y, double ra, double rb, double start, double end, int clockwise) {
    const qmPathValue v[7] = {D(x), D(y), D(ra), D(rb), D(start), D(end), I(clockwise)};
    return append(L, PATH_ARC, 7, v);
}

int cmd_add_arc_to_path(qmVmState *L) {
    check_args(L, 7, 8, 0, 0);
    double n[6];
    for (int i = 0; i < 6; i++)
        n[i] = arg_check_number(L, 2 + i);
    // Without the eighth argument the arc runs clockwise; a given number is truncated, so 0.5
    // counts as 0.
    const int clockwise = vm_get_top(L) >= 8 ? to_int(arg_check_number(L, 8)) : 1;
    return arc(L, n[0], n[1], n[2], n[3], n[4], n[5], clockwise);
}
int cmd_add_circle_to_path(qmVmState *L) {
    check_args(L, 4, 4, 0, 0);
    const double x = arg_check_number(L, 2), y = arg_check_number(L, 3), r = arg_check_number(L, 4);
    // A circle is stored as a full arc with two equal radii, so PathItems later reports it as
    // "Arc".
    return arc(L, x, y, r, r, 0, 360, 1);
}
int cmd_add_ellipse_to_path(qmVmState *L) {
    check_args(L, 5, 5, 0, 0);
    const double x = arg_check_number(L, 2), y = arg_check_number(L, 3);
    return arc(L, x, y, arg_check_number(L, 4), arg_check_number(L, 5), 0, 360, 1);
}

int cmd_add_box_to_path(qmVmState *L) {
    check_args(L, 5, 6, 0, 0);
    double n[4];
    for (int i = 0; i < 4; i++)
        n[i] = arg_check_number(L, 2 + i);
    // Corners are square unless the table says otherwise.
    int levels[4] = {0, 0, 0, 0};
    if (vm_get_top(L) >= 6) {
        arg_check_table(L, 6);
        int all = 0;
        if (opt_get_int(L, 6, "roundlevel", &all, nullptr))
            levels[0] = levels[1] = levels[2] = levels[3] = all;
        // The corner keys are read after "roundlevel" and override it one by one: roundlevel 20
        // with cornerb 50 gives 20, 50, 20, 20.
        const char *keys[4] = {"cornera", "cornerb", "cornerc", "cornerd"};
        for (int i = 0; i < 4; i++)
            opt_get_int(L, 6, keys[i], &levels[i], nullptr);
    }
    // Four doubles, then four rounding levels held to 0..100, so -5 is stored as 0 and 150 as 100.
    // The levels begin at byte 4 + 32 = 36, where items_iterate looks for them.
    qmPathValue v[8] = {D(n[0]), D(n[1]), D(n[2]), D(n[3])};
    for (int i = 0; i < 4; i++)
        v[4 + i] = I(levels[i] < 0 ? 0 : levels[i] > 100 ? 100 : levels[i]);
    return append(L, PATH_BOX, 8, v);
}

int cmd_add_text_to_path(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    // the path is looked up last, but its argument is read before the text is converted: a reader that
    // raises would leave the converted text behind
    const qmidinfo id = arg_check_id(L, 1);
    size_t length = 0;
    const char *text = arg_check_string(L, 2, &length);
    int encoding = text_state()->encoding;
    if (vm_get_top(L) >= 3) {
        arg_check_table(L, 3);
        opt_get_int(L, 3, "encoding", &encoding, nullptr);
    }
    if (encoding != 0 && encoding != 1) return ERR_WRONGUSAGE;
    fontkindinfo *font = text_current_font();
    // Only TrueType fonts can be bound to a vector engine here, so other kinds stop before
    // anything is allocated.
    if (!font || font->kind != FONTKIND_TRUETYPE) return ERR_VFONTTYPE;
    // Records hold UTF-8. Encoding 0 is Latin-1 and needs a converted copy; encoding 1 is used as
    // it came, and converted stays null.
    char *converted = nullptr;
    if (encoding == 0 && !(converted = latin1_to_utf8(text, length))) return ERR_MEM;
    uint32_t index = 0;
    // The record refers to the font by the index obtained here, not by a pointer, so the binding
    // has to succeed before the record can be written.
    int err = vector_font_bind(font, current_vector_engine, &index);
    if (!err) {
        const qmPathValue v[3] = {
            {3, int32_t(index), 0, nullptr}, I(font->size), {2, 0, 0, converted ? converted : text}};
        err = path_append(&id, PATH_TEXT, 3, v);
    }
    // Reached after a failed binding or append as well, so the copy is freed on each of these ways
    // out. On success the text is part of the path's buffer, where PathItems reads it.
    qmos_free(converted);
    return err;
}

// --- settings ---

// The settings are fields of vector_settings: integers are truncated, the miter limit is a number.
template <int qmPathStyle::*field> int set_int(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    vector_settings.*field = to_int(arg_check_number(L, 1));
    return 0;
}
// One template serves integer and double fields alike, because the VM receives a number in both
// cases.
template <typename T, T qmPathStyle::*field> int get_setting(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_push_number(L, double(vector_settings.*field));
    return 1;
}
int cmd_set_miter_limit(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    vector_settings.miterlimit = arg_check_number(L, 1);
    return 0;
}
int cmd_set_dash(qmVmState *L) {
    // The -1 leaves the number of arguments open: an offset, then one or more dash lengths.
    check_args(L, 2, -1, 0, 0);
    const int top = vm_get_top(L);
    const double offset = arg_check_number(L, 1), first = arg_check_number(L, 2);
    // every length is checked before the array is made: one that is no number raises, which would
    // leave the array behind
    if (first >= 0)
        for (int i = 3; i <= top; i++)
            arg_check_number(L, i);
    // The old pattern is dropped and the fields cleared before the allocation, so running out of
    // memory leaves no dashes at all instead of a pointer to freed memory.
    qmos_free(vector_settings.dashes);
    vector_settings.dashes = nullptr;
    vector_settings.dashcount = 0;
    vector_settings.dashoffset = 0;
    // A negative first length switches dashing off, and the given offset is ignored. Written as a
    // negation, the test catches NaN as well.
    if (!(first >= 0)) return 0;
    // All arguments but the offset are lengths: SetDash(0, 10, 5) has top 3 and stores two of
    // them, 10 and 5, at indices 0 and 1.
    auto *dashes = static_cast<double *>(qmos_alloc(sizeof(double) * size_t(top - 1), 0));
    if (!dashes) return ERR_MEM;
    for (int i = 2; i <= top; i++)
        dashes[i - 2] = arg_check_number(L, i);
    vector_settings.dashes = dashes;
    vector_settings.dashcount = top - 1;
    vector_settings.dashoffset = offset;
    return 0;
}
int cmd_get_dash(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    // Without a pattern the script gets the single value -1, otherwise two values: the offset and
    // a table counted from 0.
    if (!vector_settings.dashes) {
        vm_push_number(L, -1);
        return 1;
    }
    vm_push_number(L, vector_settings.dashoffset);
    vm_new_table(L);
    for (int i = 0; i < vector_settings.dashcount; i++) {
        vm_push_number(L, vector_settings.dashes[i]);
        vm_direct_set_index(L, -2, i);
    }
    return 2;
}
int cmd_force_path_use(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    force_path_use = to_int(arg_check_number(L, 1));
    // The draw library reaches the path code through this hook alone, so clearing it restores
    // ordinary shape drawing. The argument is truncated first, and 0.5 therefore means off.
    draw_hooks.shape_as_path = force_path_use ? draw_shape_as_path : nullptr;
    return 0;
}
int cmd_set_vector_engine(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *name = arg_check_string(L, 1, nullptr);
    const qmPluginInfo *e = find_vector_engine(name);
    if (!e) {
        // The unknown name is kept for the error message, and the engine in use stays current.
        set_error_string(name);
        return ERR_FINDPLUGIN;
    }
    current_vector_engine = e;
    return 0;
}

// --- paths as a whole ---

int cmd_free_path(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmPath *p = nullptr;
    if (int err = path_arg(L, 1, &p)) return err;
    // An error from the release ends the command with the path still in place.
    if (int rc = vm_release_object(p)) return rc;
    path_release(L, p);
    return 0;
}
int cmd_clear_path(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmPath *p = nullptr;
    if (int err = path_arg(L, 1, &p)) return err;
    qmos_free(p->buffer);
    // The pointers have to be cleared together with the buffer: a null buffer is the sign of an
    // empty path that the other commands test. The path keeps its id and style and can be filled
    // again.
    p->buffer = p->end = nullptr;
    p->capacity = 0;
    return 0;
}
int cmd_is_path_empty(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmPath *p = nullptr;
    if (int err = path_arg(L, 1, &p)) return err;
    vm_push_number(L, p->buffer ? 0 : 1);
    return 1;
}

int cmd_copy_path(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const qmidinfo sid = arg_check_id(L, 1);
    qmPath *src = nullptr;
    if (int err = find_path(&sid, &src)) return err;
    int automatic = 0;
    const int id = arg_check_new_id(L, 2, &automatic);
    if (!automatic) {
        // Copying a path onto its own number is refused, because the step below would free the
        // source before it is read. Only a source without a handle can collide with a plain
        // number.
        if (!sid.handle && sid.id == id) return ERR_WRONGUSAGE;
        const qmidinfo old = {id, nullptr};
        qmPath *p = nullptr;
        if (find_path(&old, &p) == 0) {
            if (int rc = vm_release_object(p)) return rc;
            path_release(L, p);
        }
    }
    uint8_t *copy = nullptr;
    if (src->buffer) {
        if (!(copy = static_cast<uint8_t *>(qmos_alloc(size_t(src->capacity), 0)))) return ERR_MEM;
        // The whole capacity is copied, not just the used part, so the source's capacity figure
        // holds for the copy too.
        std::memcpy(copy, src->buffer, size_t(src->capacity));
    }
    const qmidinfo nid = {id, nullptr};
    qmPath *p = path_new(&nid, automatic, src->style);
    if (!p) {
        // No path owns the copied buffer yet, so it has to be freed here.
        qmos_free(copy);
        return ERR_MEM;
    }
    if (copy) {
        p->buffer = copy;
        // The end pointer is carried over as a distance: with 40 bytes used in the source, the
        // copy ends at copy + 40. An empty source skips this block and gives an empty path.
        p->end = copy + (src->end - src->buffer);
        p->capacity = src->capacity;
    }
    return automatic ? push_object_id(L, &p->header.id) : 0;
}

int cmd_append_path(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    qmPath *target = nullptr, *source = nullptr;
    if (int err = path_arg(L, 1, &target)) return err;
    if (int err = path_arg(L, 2, &source)) return err;
    // A path cannot be appended to itself: reserving room may move the target's buffer, which
    // would then be the source's buffer as well.
    if (target == source) return ERR_WRONGUSAGE;
    const int64_t n = path_used(source);
    if (n <= 0) return 0;
    // The 4 extra bytes are for the closing integer. Take target->end only after this call, since
    // the buffer may have been moved or first created by it.
    if (int err = path_reserve(target, n + 4)) return err;
    std::memcpy(target->end, source->buffer, size_t(n));
    target->end += n;
    // The closing zero is written at the end pointer without moving it, so the next record
    // overwrites it and the records stay contiguous.
    path_put_int(target->end, 0);
    return 0;
}

// Queries use the settings as they are now, not the style stored with the path, so changing a
// setting can change what they report.
qmVectorStyle query_style() {
    return vector_style_of(&vector_settings, 0);
}

// Falls back to the built-in engine when none is current, so the callers never get null.
const qmPluginInfo *engine() {
    return current_vector_engine ? current_vector_engine : builtin_vector_engine();
}

// The engine gets the path's own buffer and nothing is taken back, so the records are shifted in
// place. The caller must have checked that there is a buffer.
int translate(qmPath *p, double dx, double dy) {
    qmPathTranslateArgs a = {};
    a.path = p->buffer, a.dx = dx, a.dy = dy;
    const qmPluginInfo *e = engine();
    plugin_call(e, e->TranslatePath, &a);
    return 0;
}

// Measures with the identity matrix, that is in the path's own coordinates, and writes left, top,
// right and bottom to out. As with translate, the buffer must exist.
int extents(qmPath *p, int filled, int line_width, double out[4]) {
    const qmVectorStyle style = query_style();
    static const double identity[4] = {1, 0, 0, 1};
    qmPathExtentsArgs a = {};
    a.path = p->buffer, a.style = &style;
    a.filled = filled, a.linewidth = line_width;
    a.matrix = identity;
    const qmPluginInfo *e = engine();
    plugin_call(e, e->GetPathExtents, &a);
    out[0] = a.x1, out[1] = a.y1, out[2] = a.x2, out[3] = a.y2;
    return 0;
}

int cmd_translate_path(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    qmPath *p = nullptr;
    if (int err = path_arg(L, 1, &p)) return err;
    const double dx = arg_check_number(L, 2), dy = arg_check_number(L, 3);
    // A zero shift or an empty path leaves nothing to do, so the engine is not called.
    if ((dx == 0 && dy == 0) || !p->buffer) return 0;
    return translate(p, dx, dy);
}
int cmd_normalize_path(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmPath *p = nullptr;
    if (int err = path_arg(L, 1, &p)) return err;
    if (!p->buffer) return 0;
    double e[4] = {0, 0, 0, 0};
    // Always measured as filled with line width 1, whatever the draw state says. Extents that
    // begin at (12, -3) lead to a shift by (-12, 3), which puts the corner at the origin.
    extents(p, 1, 1, e);
    return translate(p, -e[0], -e[1]);
}
int cmd_get_current_point(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmPath *p = nullptr;
    if (int err = path_arg(L, 1, &p)) return err;
    // An empty path has no current point and reports 0, 0 without asking the engine.
    double x = 0, y = 0;
    if (p->buffer) {
        const qmVectorStyle style = query_style();
        const qmPluginInfo *e = engine();
        plugin_call(e, e->GetCurrentPoint, static_cast<const void *>(p->buffer), &style, &x, &y);
    }
    vm_push_number(L, x);
    vm_push_number(L, y);
    return 2;
}
int cmd_get_path_extents(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmPath *p = nullptr;
    if (int err = path_arg(L, 1, &p)) return err;
    double e[4] = {0, 0, 0, 0};
    // Here the present fill style and line width count, unlike in NormalizePath, so the result
    // follows what drawing now would cover. An empty path gives four zeros.
    if (p->buffer) extents(p, draw_state.fillstyle != FILL_NONE, draw_state.linewidth, e);
    for (double v : e)
        vm_push_number(L, v);
    return 4;
}

// The iterator of PathItems keeps the path's id and a byte offset, and looks the path up at every
// step: a path freed, cleared or rebuilt under it ends the walk instead of being read.
struct ItemsCursor {
    qmidinfo id;
    int64_t offset;
    // Once set, further calls return nothing, even if the path grows again afterwards.
    int done;
};

int items_iterate(qmVmState *L) {
    auto *c = static_cast<ItemsCursor *>(vm_to_userdata(L, vm_upvalue_index(1)));
    if (!c || c->done) return 0;
    qmPath *p = nullptr;
    const uint8_t *at = nullptr;
    int64_t n = 0;
    // The offset is compared with the present length at each step, as the path may have been
    // shortened since the last one.
    if (find_path(&c->id, &p) == 0 && p->buffer && c->offset >= 0 && c->offset < path_used(p)) {
        at = p->buffer + c->offset;
        n = path_record_size(at, path_used(p) - c->offset);
    }
    // No path, a record whose size comes out as 0 and the end mark all finish the walk in the same
    // way.
    if (!at || !n || path_get_int(at) == PATH_END) {
        c->done = 1;
        vm_set_top(L, 0);
        return 0;
    }
    // Moves on before the record is decoded, so the next call starts at the following record; at
    // still points to the current one.
    c->offset += n;
    vm_new_table(L);
    auto num = [&](const char *key, const uint8_t *q) { table_put_number(L, key, path_get_double(q)); };
    const int kind = path_get_int(at);
    switch (kind) {
    case PATH_MOVETO:
    case PATH_LINETO:
        table_put_string(L, "type", kind == PATH_MOVETO ? "MoveTo" : "LineTo");
        table_put_int(L, "rel", path_get_int(at + 4));
        // After the kind at 0 and rel at 4, the coordinates are doubles from byte 8, 8 bytes
        // apart; CurveTo goes on in the same way for six of them.
        num("x", at + 8), num("y", at + 16);
        break;
    case PATH_CURVETO: {
        table_put_string(L, "type", "CurveTo");
        table_put_int(L, "rel", path_get_int(at + 4));
        const char *keys[6] = {"x1", "y1", "x2", "y2", "x3", "y3"};
        for (int i = 0; i < 6; i++)
            num(keys[i], at + 8 + 8 * i);
        break;
    }
    case PATH_NEWSUBPATH: table_put_string(L, "type", "NewSubPath"); break;
    case PATH_CLOSEPATH: table_put_string(L, "type", "ClosePath"); break;
    case PATH_ARC: {
        table_put_string(L, "type", "Arc");
        const char *keys[6] = {"xc", "yc", "ra", "rb", "start", "end"};
        // Arcs and boxes have no rel, so their doubles begin at byte 4 already.
        for (int i = 0; i < 6; i++)
            num(keys[i], at + 4 + 8 * i);
        table_put_int(L, "clockwise", path_get_int(at + 52));
        break;
    }
    case PATH_BOX: {
        table_put_string(L, "type", "Box");
        const char *keys[4] = {"x", "y", "width", "height"};
        for (int i = 0; i < 4; i++)
            num(keys[i], at + 4 + 8 * i);
        // The key is pushed before its table is built above it, so that vm_direct_set at -3 finds
        // key and value on top of the item's table.
        vm_push_string(L, "round");
        vm_new_table(L);
        for (int i = 0; i < 4; i++) {
            vm_push_number(L, path_get_int(at + 36 + 4 * i));
            vm_direct_set_index(L, -2, i);
        }
        vm_direct_set(L, -3);
        break;
    }
    case PATH_TEXT:
        table_put_string(L, "type", "Text");
        // Bytes 4 to 7 hold the font index, which is not reported; the size follows at 8 and the
        // text itself at 12.
        table_put_int(L, "size", path_get_int(at + 8));
        table_put_string(L, "text", reinterpret_cast<const char *>(at + 12));
        break;
    // A kind not listed here yields an empty table, and the walk continues behind it.
    default: break;
    }
    return 1;
}

int cmd_path_items(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmPath *p = nullptr;
    if (int err = path_arg(L, 1, &p)) return err;
    auto *c = static_cast<ItemsCursor *>(vm_new_userdata(L, sizeof(ItemsCursor)));
    c->id = p->header.id, c->offset = 0, c->done = 0;
    // The cursor on top of the stack becomes the iterator's upvalue, from which items_iterate
    // fetches it again, so each walk has its own position.
    vm_push_command(L, items_iterate, 1);
    return 1;
}

int cmd_draw_path(qmVmState *L) {
    check_args(L, 3, 5, 0, 0);
    const int top = vm_get_top(L);
    const double fx = arg_check_number(L, 2), fy = arg_check_number(L, 3);
    int x, y;
    // NaN and the infinities name no position
    if (!shape_position(fx, &x) || !shape_position(fy, &y)) return ERR_WRONGUSAGE;
    uint32_t colour = 0;
    int options = 0;
    // The colour may be left out: a table as the fourth argument is taken as the options and the
    // colour stays 0. Otherwise argument 4 is the colour and argument 5 has to be the table.
    if (top >= 4 && vm_type(L, 4) == QM_TTABLE) {
        options = 4;
    } else {
        if (top >= 4) colour = uint32_t(number_to_int32(arg_check_number(L, 4)));
        if (top >= 5) options = (arg_check_table(L, 5), 5);
    }
    qmPath *p = nullptr;
    if (int err = path_arg(L, 1, &p)) return err;
    qmPathLayerState s = path_state_now(p, colour);
    // Without an options table, top + 1 is passed, an index just beyond the arguments where the
    // option readers find nothing.
    return draw_path(L, nullptr, 0, x, y, &s, draw_globals.palette_mode, nullptr, nullptr, 0, nullptr,
                     options ? options : top + 1);
}

int cmd_path_to_brush(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int automatic = 0;
    const int number = arg_check_new_id(L, 1, &automatic);
    // Only the address matters: a handle that is not null marks the id as automatic, and nothing
    // is stored in the variable.
    static int marker;
    qmidinfo id = automatic ? qmidinfo{0, &marker} : qmidinfo{number, nullptr};
    const qmidinfo none = {0, nullptr};
    if (int err = convert_to_brush(L, OBJ_VECTORPATH, &none, &id, 2, 0)) return err;
    return automatic ? push_object_id(L, &id) : 0;
}

const qmCommandEntry vectorgraphics_commands[] = {
    {"AddArcToPath", cmd_add_arc_to_path},
    {"AddBoxToPath", cmd_add_box_to_path},
    {"AddCircleToPath", cmd_add_circle_to_path},
    {"AddEllipseToPath", cmd_add_ellipse_to_path},
    {"AddTextToPath", cmd_add_text_to_path},
    {"AppendPath", cmd_append_path},
    {"ClearPath", cmd_clear_path},
    {"ClosePath", cmd_close_path},
    {"CopyPath", cmd_copy_path},
    {"CurveTo", cmd_curve_to},
    {"DrawPath", cmd_draw_path},
    {"ForcePathUse", cmd_force_path_use},
    {"FreePath", cmd_free_path},
    {"GetCurrentPoint", cmd_get_current_point},
    {"GetDash", cmd_get_dash},
    {"GetFillRule", get_setting<int, &qmPathStyle::fillrule>},
    {"GetLineCap", get_setting<int, &qmPathStyle::linecap>},
    {"GetLineJoin", get_setting<int, &qmPathStyle::linejoin>},
    {"GetMiterLimit", get_setting<double, &qmPathStyle::miterlimit>},
    {"GetPathExtents", cmd_get_path_extents},
    {"IsPathEmpty", cmd_is_path_empty},
    {"LineTo", cmd_line_to},
    {"MoveTo", cmd_move_to},
    {"NormalizePath", cmd_normalize_path},
    {"PathItems", cmd_path_items},
    {"PathToBrush", cmd_path_to_brush},
    {"RelCurveTo", cmd_rel_curve_to},
    {"RelLineTo", cmd_rel_line_to},
    {"RelMoveTo", cmd_rel_move_to},
    {"SetDash", cmd_set_dash},
    {"SetFillRule", set_int<&qmPathStyle::fillrule>},
    {"SetLineCap", set_int<&qmPathStyle::linecap>},
    {"SetLineJoin", set_int<&qmPathStyle::linejoin>},
    {"SetMiterLimit", cmd_set_miter_limit},
    {"SetVectorEngine", cmd_set_vector_engine},
    {"StartPath", cmd_start_path},
    {"StartSubPath", cmd_start_sub_path},
    {"TranslatePath", cmd_translate_path},
    {nullptr, nullptr},
};

// The numbers repeat between the groups, so a constant fits only its own setter: 1 is round for
// joins and caps but even-odd for the fill rule.
const qmConstantEntry vectorgraphics_constants[] = {
    {"JOINMITER", nullptr, 0},       {"JOINROUND", nullptr, 1},       {"JOINBEVEL", nullptr, 2},
    {"CAPBUTT", nullptr, 0},         {"CAPROUND", nullptr, 1},        {"CAPSQUARE", nullptr, 2},
    {"FILLRULEWINDING", nullptr, 0}, {"FILLRULEEVENODD", nullptr, 1}, {nullptr, nullptr, 0},
};

} // namespace

int open_vectorgraphics_library(qmVmState *L) {
    current_vector_engine = builtin_vector_engine();
    force_path_use = 0;
    vector_settings_reset();
    path_layers_install();
    vector_brush_install();
    font_close_hook = vector_fonts_forget;
    // The globals table is pushed as the place where the commands are registered, and popped again
    // below.
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, vectorgraphics_commands, 0);
    vm_set_top(L, -2);
    register_constants(L, vectorgraphics_constants, 0);
    if (int rc = register_object_list(&path_list)) return rc;
    return record_library(vectorgraphics_commands, "vectorgraphics");
}

// The paths go first, then the drawing hook is cleared so that the draw library can no longer call
// into this one.
void vectorgraphics_shutdown(qmVmState *L) {
    paths_shutdown(L);
    draw_hooks.shape_as_path = nullptr;
    force_path_use = 0;
}
