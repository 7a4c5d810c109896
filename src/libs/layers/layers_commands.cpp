// The layers library's commands: thin wrappers that read their arguments and call the layer engine,
// the style path, the move lists and the collision test; the command table and the opener.
#include "libs/layers/layers_commands.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "charset/encoding.h"
#include "display/geometry.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "libs/layers/layer_style.h"
#include "libs/layers/layers_core.h"
#include "objects/output.h"
#include "objects/palette.h"
#include "runtime/command.h"
#include "runtime/objects.h"

namespace {

constexpr int KEEP = 100000; // a position argument not given

qmBGPic *picture() {
    return layers_current_bgpic();
}

// The layer at the argument (number or name) after the layer command precondition.
int layer_arg(qmVmState *L, int index, qmLayer **out) {
    *out = nullptr;
    // The precondition comes first, so a call without usable layers fails with that error before
    // the argument is read. On each error path *out is null.
    if (int err = layer_precondition(current_display)) return err;
    qmBGPic *pic = picture();
    if (!pic) return ERR_NOLAYERS;
    int pos = 0;
    if (int err = get_layer_arg(L, index, pic, &pos)) return err;
    *out = layer_by_pos(pic, pos);
    return *out ? 0 : ERR_LAYERRANGE;
}

// The style wrappers: argument 1 and the table the wrapper fills make the one pair of the style path.
template <typename Fill> int style_pair(qmVmState *L, Fill fill) {
    // The wrapper must read its arguments before it calls this, as the table overwrites argument 2
    // and the rest is cut off. Example: ScaleLayer with four arguments builds the table at index
    // 5, moves it to 2 and leaves just layer and table. The fill function must leave the table on
    // top.
    vm_new_table(L);
    fill();
    vm_replace(L, 2);
    vm_set_top(L, 2);
    return layers_set_style_args(2, L, 0);
}

// The optional smoothscale argument, read before the wrapper pushes its table (which would take its
// place at the top of the stack).
std::optional<int> smooth_arg(qmVmState *L, int index) {
    // No value means that put_smooth writes no key, which differs from passing 0.
    if (vm_get_top(L) < index || vm_type(L, index) == QM_TNIL) return std::nullopt;
    return arg_check_integer(L, index);
}

void put_smooth(qmVmState *L, std::optional<int> smooth) {
    if (smooth) table_put_int(L, "smoothscale", *smooth);
}

// A missing or nil second argument becomes an id with number 0 and no handle. The level defaults
// to 1.
int cmd_undo(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    const int type = arg_check_integer(L, 1);
    const qmidinfo id =
        vm_get_top(L) >= 2 && vm_type(L, 2) != QM_TNIL ? arg_check_id(L, 2) : qmidinfo{0, nullptr};
    const int level = arg_opt_integer(L, 3, 1);
    const int quiet = arg_opt_integer(L, 4, 0);
    return layer_remove_object(L, type, &id, level, quiet != 0, nullptr);
}

int cmd_enable_layers(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    return current_display ? layers_enable_check(current_display) : ERR_WRONGUSAGE;
}

// Refuses in a fixed order: no display, an asynchronous operation running, output directed away
// from the display, layer scaling in use. Just after that are video layers stopped and the flag
// cleared.
int cmd_disable_layers(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    displayarrayinfo *d = current_display;
    if (!d) return ERR_WRONGUSAGE;
    if (layer_services.async_active && layer_services.async_active()) return ERR_LAYERSWITCH;
    if (layers_output_kind(d) != OUTPUT_DISPLAY) return ERR_LAYERSON;
    if (d->layer_scale) return ERR_NODISLAYERS;
    if (qmBGPic *pic = d->bgpic)
        for (qmLayer *l = layer_first(pic); l; l = layer_following(l))
            if (l->content_type == OBJ_VIDEO && layer_services.stop_video) layer_services.stop_video(L, l);
    // Just the switch changes; the layer list stays with the picture.
    d->layers_on = 0;
    return 0;
}

int cmd_swap_layers(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    if (int err = layer_precondition(current_display)) return err;
    int a = 0, b = 0;
    if (int err = get_layer_arg(L, 1, picture(), &a)) return err;
    if (int err = get_layer_arg(L, 2, picture(), &b)) return err;
    // Compared after both arguments became positions, so a name and a number that mean the same
    // layer are caught as well.
    if (a == b) return ERR_WRONGUSAGE;
    return layers_swap(L, a, b);
}

int cmd_insert_layer(qmVmState *L) {
    check_args(L, 5, 6, 0, 0);
    const int position = arg_check_integer(L, 1);
    const int type = arg_check_integer(L, 2);
    // Layers are not accepted as a source here; cmd_copy_layer is the command that passes
    // OBJ_LAYER to insert_object_layer.
    if (type == OBJ_LAYER) return ERR_WRONGUSAGE;
    const qmidinfo id = arg_check_id(L, 3);
    const int x = arg_check_integer(L, 4), y = arg_check_integer(L, 5);
    // Tells an explicit "not hidden" from a missing argument, which the value 0 alone could not.
    const int hidden_given = vm_get_top(L) >= 6;
    const int hidden = arg_opt_integer(L, 6, 0) != 0;
    return insert_object_layer(L, position, type, &id, x, y, 0, hidden, hidden_given, nullptr);
}

int cmd_show_layer(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    // A coordinate that is not given is passed as KEEP, so 0 remains a real position.
    return layers_show_hide(L, arg_opt_integer(L, 2, KEEP), arg_opt_integer(L, 3, KEEP), 0);
}

int cmd_hide_layer(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    return layers_show_hide(L, KEEP, KEEP, 1);
}

int cmd_remove_layer(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    return layers_remove_arg(L, 1);
}

int cmd_set_layer_transparency(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const int level = arg_check_integer(L, 2);
    return style_pair(L, [&] { table_put_int(L, "transparency", level); });
}

int cmd_set_layer_tint(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    const unsigned colour = unsigned(arg_check_integer(L, 2));
    const int level = arg_check_integer(L, 3);
    return style_pair(L, [&] {
        table_put_uint(L, "tintcolor", colour);
        table_put_int(L, "tint", level);
    });
}

// AddMove: what arguments 3 to 6 are depends on the kind.
int cmd_add_move(qmVmState *L) {
    check_args(L, 3, 6, 0, 0);
    // A nil first argument means that the caller chose no id. When move_list_add hands back a list
    // in made, its id becomes the command's return value.
    const int nil_id = vm_type(L, 1) == QM_TNIL;
    const qmidinfo id = nil_id ? qmidinfo{0, nullptr} : arg_check_id(L, 1);
    const int kind = arg_check_integer(L, 2);
    qmidinfo object = {0, nullptr};
    int x = 0, y = 0, extra = 0;
    // A layer name is turned into its position now, when the move is added, and not when the list
    // runs; move_list_add receives just the number.
    auto layer_position = [&](int index, int *out) {
        if (int err = layer_precondition(current_display)) return err;
        return get_layer_arg(L, index, picture(), out);
    };
    switch (kind) {
    case OBJ_UNDO:
        // For an undo x and y are no coordinates: they carry arguments 3 and 5, with the optional
        // object id between them.
        x = arg_check_integer(L, 3);
        if (vm_get_top(L) >= 4) object = arg_check_id(L, 4);
        y = arg_opt_integer(L, 5, 0);
        break;
    case OBJ_LAYER:
    case OBJ_HIDELAYER:
    case OBJ_REMOVELAYER:
    case OBJ_NEXTFRAME2:
        if (int err = layer_position(3, &object.id)) return err;
        x = arg_opt_integer(L, 4, 0), y = arg_opt_integer(L, 5, 0), extra = arg_opt_integer(L, 6, 0);
        break;
    case OBJ_INSERTBRUSH:
        object = arg_check_id(L, 3);
        x = arg_opt_integer(L, 4, 0), y = arg_opt_integer(L, 5, 0);
        // The sixth argument of an inserted brush is a layer, by number or name, and not a plain
        // integer. Missing or nil leaves extra at 0.
        if (vm_get_top(L) >= 6 && vm_type(L, 6) != QM_TNIL)
            if (int err = layer_position(6, &extra)) return err;
        break;
    default:
        object = arg_check_id(L, 3);
        x = arg_opt_integer(L, 4, 0), y = arg_opt_integer(L, 5, 0), extra = arg_opt_integer(L, 6, 0);
    }
    qmMoveList *made = nullptr;
    if (int err = move_list_add(&id, nil_id, kind, &object, x, y, extra, &made)) return err;
    return made ? push_object_id(L, &made->header.id) : 0;
}

int cmd_clear_move(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return move_list_clear(&id);
}

int cmd_do_move(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return move_list_run(L, &id);
}

int cmd_free_layers(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    // The flag defaults to 1 here, whereas cmd_remove_layers passes 0 to the same function.
    return layers_clear(L, arg_opt_integer(L, 1, 1) != 0);
}

int cmd_next_frame(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    qmLayer *l = nullptr;
    if (int err = layer_arg(L, 1, &l)) return err;
    // Just animation and text output layers have frames to step through here; other types are
    // refused before the optional arguments are read.
    if (l->content_type != OBJ_ANIM && l->content_type != OBJ_TEXTOUT) return ERR_NOANMLAYER;
    const int x = arg_opt_integer(L, 2, KEEP), y = arg_opt_integer(L, 3, KEEP),
              frame = arg_opt_integer(L, 4, 0);
    return layer_set_pos_frame(L, l, x, y, frame, 0);
}

int cmd_set_layer_name(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    // The layer is given by number alone; unlike in the commands that use layer_arg, a name is not
    // accepted.
    const int position = arg_check_integer(L, 1);
    const char *name = arg_check_string(L, 2, nullptr);
    if (int err = layer_precondition(current_display)) return err;
    return layer_set_name(picture(), position, name);
}

// Collision: the type chooses the argument form; BOX compares at once.
int cmd_collision(qmVmState *L) {
    // The number of arguments depends on the type, so just the minimum is checked here; each case
    // checks the ones it reads.
    check_args(L, 3, 0, 0, 0);
    const int type = arg_check_integer(L, 1);
    auto num = [&](int i) { return arg_check_integer(L, i); };
    qmCollideSide a = {}, b = {};
    switch (type) {
    case OBJ_BOX: {
        // 64-bit values keep x2 + w2 from overflowing. The comparisons are strict, so boxes that
        // merely touch do not collide: with x1 0, w1 10 and x2 10 the test 10 < 10 fails.
        const int64_t x1 = num(2), y1 = num(3), w1 = num(4), h1 = num(5);
        const int64_t x2 = num(6), y2 = num(7), w2 = num(8), h2 = num(9);
        vm_push_boolean(L, x1 < x2 + w2 && x2 < x1 + w1 && y1 < y2 + h2 && y2 < y1 + h1);
        return 1;
    }
    case OBJ_BRUSH:
        a = {COLLIDE_BRUSH, arg_check_id(L, 2), num(3), num(4), 0, 0};
        b = {COLLIDE_BRUSH, arg_check_id(L, 5), num(6), num(7), 0, 0};
        break;
    case 46: // BRUSH_VS_BOX
        a = {COLLIDE_BRUSH, arg_check_id(L, 2), num(3), num(4), 0, 0};
        b = {COLLIDE_BOX, {}, num(5), num(6), num(7), num(8)};
        break;
    case OBJ_LAYER:
    case 47: { // LAYER_VS_BOX
        if (!current_display || !current_display->layers_on) return ERR_NOLAYERS;
        a.kind = COLLIDE_LAYER;
        // For a layer side the id field holds the position in the layer list, not an object id.
        if (int err = get_layer_arg(L, 2, picture(), &a.id.id)) return err;
        if (type == OBJ_LAYER) {
            b.kind = COLLIDE_LAYER;
            if (int err = get_layer_arg(L, 3, picture(), &b.id.id)) return err;
            break;
        }
        // the box on the shown images, where the layers' shown states lie: times the display's layer
        // factors (none under auto scaling, which scales the composed picture)
        double sx = 1, sy = 1;
        display_layer_factors(current_display, &sx, &sy);
        // Example: with a factor sx of 2, a box at x 10 with width 30 is tested at 20 with width
        // 60. Position and size both have to be converted, or the box would not match the shown
        // layers.
        b = {COLLIDE_BOX,
             {},
             geometry_to_shown(num(3), sx),
             geometry_to_shown(num(4), sy),
             geometry_to_shown(num(5), sx),
             geometry_to_shown(num(6), sy)};
        break;
    }
    case OBJ_SPRITE:
        // A sprite side is described by its id alone; the coordinates stay 0.
        a = {COLLIDE_SPRITE, arg_check_id(L, 2), 0, 0, 0, 0};
        b = {COLLIDE_SPRITE, arg_check_id(L, 3), 0, 0, 0, 0};
        break;
    case 48: // SPRITE_VS_BOX
        a = {COLLIDE_SPRITE, arg_check_id(L, 2), 0, 0, 0, 0};
        b = {COLLIDE_BOX, {}, num(3), num(4), num(5), num(6)};
        break;
    case 58: // SPRITE_VS_BRUSH
        a = {COLLIDE_SPRITE, arg_check_id(L, 2), 0, 0, 0, 0};
        b = {COLLIDE_BRUSH, arg_check_id(L, 3), num(4), num(5), 0, 0};
        break;
    default: return ERR_WRONGUSAGE;
    }
    int hit = 0;
    if (int err = collide(L, a, b, &hit)) return err;
    vm_push_boolean(L, hit);
    return 1;
}

int cmd_dump_layers(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    const int which = arg_opt_integer(L, 1, 0);
    if (int err = layer_precondition(current_display)) return err;
    if (qmBGPic *pic = picture()) dump_layers(pic, which);
    return 0;
}

int cmd_scale_layer(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    const double w = arg_check_number(L, 2), h = arg_check_number(L, 3);
    // Read here and not inside the lambda: by then the new table is on the stack, and with three
    // arguments it would sit at index 4 and be taken for the smoothscale value.
    const std::optional<int> smooth = smooth_arg(L, 4);
    return style_pair(L, [&] {
        table_put_number(L, "width", w);
        table_put_number(L, "height", h);
        put_smooth(L, smooth);
    });
}

int cmd_rotate_layer(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const double angle = arg_check_number(L, 2);
    const std::optional<int> smooth = smooth_arg(L, 3);
    return style_pair(L, [&] {
        table_put_number(L, "rotate", angle);
        put_smooth(L, smooth);
    });
}

int cmd_set_layer_style(qmVmState *L) {
    check_args(L, 2, 0, 0, 0);
    // The arguments go on as they stand, with the stack top as their count, so one call can carry
    // more than the single pair that style_pair builds.
    return layers_set_style_args(vm_get_top(L), L, 0);
}

int cmd_get_layer_style(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    if (int err = layer_style_push_table(L)) return err;
    return 1;
}

int cmd_transform_layer(qmVmState *L) {
    check_args(L, 5, 6, 0, 0);
    double m[4];
    // The four matrix values are arguments 2 to 5 and are read before style_pair puts its table in
    // their place.
    for (int i = 0; i < 4; ++i)
        m[i] = arg_check_number(L, 2 + i);
    const std::optional<int> smooth = smooth_arg(L, 6);
    return style_pair(L, [&] {
        // The style table is on top when the lambda starts. Its index is kept, because the key and
        // the inner table are pushed above it before vm_set_field stores them.
        const int t = vm_get_top(L);
        vm_push_string(L, "transform");
        vm_new_table(L);
        for (int i = 0; i < 4; ++i) {
            vm_push_number(L, m[i]);
            // The number is on top and the inner table right below it, hence -2. The entries are
            // numbered from 0 to 3.
            vm_direct_set_index(L, -2, i);
        }
        vm_set_field(L, t);
        put_smooth(L, smooth);
    });
}

int cmd_set_layer_anchor(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    const double x = arg_check_number(L, 2), y = arg_check_number(L, 3);
    return style_pair(L, [&] {
        table_put_number(L, "anchorx", x);
        table_put_number(L, "anchory", y);
    });
}

int cmd_layer_exists(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *name = arg_check_string(L, 1, nullptr);
    vm_push_boolean(L, layer_find_by_name(picture(), name) != 0);
    return 1;
}

int cmd_set_layer_zpos(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    // A negative number is refused at once, while a name goes on to layer_arg. Position 0 is
    // allowed; just negative positions are wrong.
    if (vm_type(L, 1) == QM_TNUMBER && arg_check_number(L, 1) < 0) return ERR_WRONGUSAGE;
    const int position = arg_check_integer(L, 2);
    if (position < 0) return ERR_WRONGUSAGE;
    qmLayer *l = nullptr;
    if (int err = layer_arg(L, 1, &l)) return err;
    return layer_zpos(L, l, position);
}

int cmd_translate_layer(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    qmLayer *l = nullptr;
    if (int err = layer_arg(L, 1, &l)) return err;
    const int dx = arg_check_integer(L, 2), dy = arg_check_integer(L, 3);
    if (qmBGPic *pic = picture()) pic->layers_changed = 1;
    // Both axes are marked relative, so dx and dy are offsets from the present place and the
    // special position values are not resolved here.
    layer_set_position(L, l, nullptr, dx, dy, LAYERPOS_XREL | LAYERPOS_YREL, nullptr);
    return 0;
}

int cmd_select_layer(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    int pos = 0;
    if (int err = get_layer_arg(L, 1, picture(), &pos)) return err;
    const int a = arg_opt_integer(L, 2, 0), b = arg_opt_integer(L, 3, 0), c = arg_opt_integer(L, 4, 0);
    // The layer is passed on as its position in the number field with a null handle, the same form
    // that cmd_copy_layer and palette_op use.
    const qmidinfo id = {pos, nullptr};
    return select_output_device(L, OBJ_LAYER, &id, OUTPUT_BRUSH, a, b, c);
}

int cmd_create_layer(qmVmState *L) {
    check_args(L, 4, 5, 0, 0);
    qmEmptyLayer r = {};
    r.x = arg_check_integer(L, 1), r.y = arg_check_integer(L, 2);
    r.width = arg_check_integer(L, 3), r.height = arg_check_integer(L, 4);
    // Index 5 if the options table is there, else 0. A fifth argument of another type is ignored,
    // and create_empty_layer learns from the 0 that there are no options.
    const int table = vm_get_top(L) >= 5 && vm_type(L, 5) == QM_TTABLE ? 5 : 0;
    if (table) {
        opt_get_int(L, 5, "alphachannel", &r.alpha, nullptr);
        opt_get_int(L, 5, "mask", &r.mask, nullptr);
        opt_get_int(L, 5, "clear", &r.clear, nullptr);
        opt_get_uint(L, 5, "color", &r.colour, nullptr);
        opt_get_int(L, 5, "frames", &r.frames, nullptr);
    }
    if (int err = layer_precondition(current_display)) return err;
    return create_empty_layer(L, &r, table);
}

int cmd_modify_layer_frames(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    qmLayer *l = nullptr;
    if (int err = layer_arg(L, 1, &l)) return err;
    return layer_modify_frames(L, l, arg_check_integer(L, 2), arg_opt_integer(L, 3, 0));
}

int cmd_get_layer_at_pos(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const int x = arg_check_integer(L, 1), y = arg_check_integer(L, 2);
    if (int err = layer_precondition(current_display)) return err;
    // The name starts empty so that two values can be returned even when layer_at_pos sets none.
    // The number is pushed first because the call also fills in the name pushed after it.
    const char *name = "";
    vm_push_number(L, layer_at_pos(picture(), x, y, &name));
    vm_push_string(L, name);
    return 2;
}

int cmd_set_layer_shadow(qmVmState *L) {
    check_args(L, 2, 7, 0, 0);
    qmLayer *l = nullptr;
    if (int err = layer_arg(L, 1, &l)) return err;
    const int on = arg_check_integer(L, 2);
    const unsigned colour = vm_get_top(L) >= 3 ? unsigned(arg_check_integer(L, 3)) : 0x80000000u;
    const double radius = arg_opt_number(L, 4, 5);
    const int distance = arg_opt_integer(L, 5, 4), direction = arg_opt_integer(L, 6, 3);
    // sigma follows the radius when it is not given: radius 6 gives 2, and the default radius of 5
    // gives about 1.67.
    const double sigma = arg_opt_number(L, 7, radius / 3);
    return layer_set_shadow(L, l, on, colour, radius, distance, direction, sigma);
}

int cmd_set_layer_filter(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    if (vm_type(L, 2) == QM_TTABLE) {
        // Argument 2 becomes the "filters" entry of a new table, which then takes its place.
        // check_args allows exactly two arguments, so the new table is at index 3.
        vm_new_table(L);
        vm_push_string(L, "filters");
        vm_push_copy(L, 2);
        vm_set_field(L, 3);
        vm_replace(L, 2);
        vm_set_top(L, 2);
        return layers_set_style_args(2, L, 0);
    }
    // Apart from a table just the number 0 is accepted, and it means to remove the filters.
    if (arg_check_number(L, 2) != 0) return ERR_WRONGUSAGE;
    return style_pair(L, [&] { table_put_int(L, "clearfilters", 1); });
}

int cmd_set_layer_border(qmVmState *L) {
    check_args(L, 2, 4, 0, 0);
    qmLayer *l = nullptr;
    if (int err = layer_arg(L, 1, &l)) return err;
    const int on = arg_check_integer(L, 2);
    const unsigned colour = vm_get_top(L) >= 3 ? unsigned(arg_check_integer(L, 3)) : 0;
    return layer_set_border(L, l, on, colour, arg_opt_integer(L, 4, 2));
}

// Shared by LayerToFront and LayerToBack, which differ just in front. The optional second argument
// counts as true when it is missing.
int layer_to(qmVmState *L, int front) {
    check_args(L, 1, 2, 0, 0);
    qmLayer *l = nullptr;
    if (int err = layer_arg(L, 1, &l)) return err;
    return layer_to_end(L, l, front, arg_opt_integer(L, 2, 1) != 0);
}
int cmd_layer_to_front(qmVmState *L) {
    return layer_to(L, 1);
}
int cmd_layer_to_back(qmVmState *L) {
    return layer_to(L, 0);
}

// The video commands: the video library serves video layers.
int video_command(qmVmState *L, int min, int max, int command) {
    check_args(L, min, max, 6, 0);
    qmLayer *l = nullptr;
    if (int err = layer_arg(L, 1, &l)) return err;
    int value = 0;
    // The value is read before the layer type is checked, so a bad argument is reported first even
    // on a layer that is no video. Commands other than seek and volume pass 0.
    if (command == LAYER_VIDEO_SEEK) value = arg_check_integer(L, 2);
    if (command == LAYER_VIDEO_VOLUME)
        value = number_to_int32(arg_check_number_or_percent(L, 2, 64, 0, nullptr));
    // A missing video service gives the same error as a layer of the wrong type, so the slot is
    // not called while it is empty.
    if (l->content_type != OBJ_VIDEO || !layer_services.video_command) return ERR_BADLAYERTYPE;
    return layer_services.video_command(L, l, command, value);
}
int cmd_play_layer(qmVmState *L) {
    return video_command(L, 1, 1, LAYER_VIDEO_PLAY);
}
int cmd_stop_layer(qmVmState *L) {
    return video_command(L, 1, 1, LAYER_VIDEO_STOP);
}
int cmd_pause_layer(qmVmState *L) {
    return video_command(L, 1, 1, LAYER_VIDEO_PAUSE);
}
int cmd_resume_layer(qmVmState *L) {
    return video_command(L, 1, 1, LAYER_VIDEO_RESUME);
}
int cmd_seek_layer(qmVmState *L) {
    return video_command(L, 2, 2, LAYER_VIDEO_SEEK);
}
int cmd_set_layer_volume(qmVmState *L) {
    return video_command(L, 2, 2, LAYER_VIDEO_VOLUME);
}

int cmd_remove_layers(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    return layers_clear(L, 0);
}

// The palette commands on a layer: the palette library carries them out.
int palette_op(qmVmState *L, int op, int table_index, qmPaletteRequest *r) {
    // The caller fills in the fields its operation needs; this adds the layer, the operation and
    // the source table. The same request also brings the answer back, which cmd_get_layer_pen
    // reads from r.result.
    if (!current_display || !current_display->layers_on) return ERR_NOLAYERS;
    int pos = 0;
    if (int err = get_layer_arg(L, 1, picture(), &pos)) return err;
    r->L = L;
    r->type = OBJ_LAYER;
    r->id = {pos, nullptr};
    r->op = op;
    // Index of the optional table, or 0 when the argument is missing or no table.
    r->source_arg = vm_get_top(L) >= table_index && vm_type(L, table_index) == QM_TTABLE ? table_index : 0;
    return resolve_palette_source(r);
}

int cmd_set_layer_palette(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const qmidinfo palette_id = arg_check_id(L, 2);
    qmPalette *p = nullptr;
    if (int err = find_palette(&palette_id, &p)) return err;
    qmPaletteRequest r = {};
    // The request points at the colours and cycle ranges of the palette object instead of copying
    // them, so the palette must live until palette_op returns.
    r.colours = p->colours, r.depth = p->depth, r.transparent_pen = p->transparent_pen;
    r.ranges = p->cycle_ranges, r.range_count = p->cycle_count;
    return palette_op(L, PALOP_SETPALETTE, 3, &r);
}

int cmd_set_layer_pen(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    qmPaletteRequest r = {};
    r.pen = arg_check_integer(L, 2);
    r.colour = unsigned(arg_check_integer(L, 3));
    return palette_op(L, PALOP_SETPEN, 4, &r);
}

int cmd_get_layer_pen(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    qmPaletteRequest r = {};
    r.pen = arg_check_integer(L, 2);
    if (int err = palette_op(L, PALOP_GETPEN, 3, &r)) return err;
    // Goes through an unsigned type so that a colour with the top bit set does not come out
    // negative: 0xFF000000 gives 4278190080.
    vm_push_number(L, double(uint32_t(r.result)));
    return 1;
}

int cmd_set_layer_transparent_pen(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    qmPaletteRequest r = {};
    r.transparent_pen = arg_check_integer(L, 2);
    return palette_op(L, PALOP_TRANSPARENTPEN, 3, &r);
}

int cmd_set_layer_depth(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    qmPaletteRequest r = {};
    r.depth = arg_check_integer(L, 2);
    return palette_op(L, PALOP_DEPTH, 3, &r);
}

int cmd_copy_layer(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    if (int err = layer_precondition(current_display)) return err;
    qmBGPic *pic = picture();
    int source = 0, position = 0;
    if (int err = get_layer_arg(L, 1, pic, &source)) return err;
    if (int err = get_layer_arg(L, 2, pic, &position)) return err;
    int hidden = 0, hidden_given = 0;
    char name[LAYER_NAME_MAX + 2] = {};
    if (vm_get_top(L) >= 3 && vm_type(L, 3) == QM_TTABLE) {
        opt_get_int(L, 3, "hidden", &hidden, &hidden_given);
        opt_get_string(L, 3, "name", name, sizeof name, nullptr);
        // The name is checked before the layer is made, so a refused name does not leave an
        // unnamed copy behind. An empty name counts as not given.
        if (name[0])
            if (int err = layer_name_check(pic, name, nullptr)) return err;
    }
    qmLayer *made = nullptr;
    const qmidinfo id = {source, nullptr};
    if (int err = insert_object_layer(L, position, OBJ_LAYER, &id, 0, 0, 0, hidden != 0, hidden_given, &made))
        return err;
    // The index is asked from the new layer itself, since the insertion decides where it ends up.
    if (name[0]) return layer_set_name(pic, layer_index_of(made), name);
    return 0;
}

// Pairs each script name with its function; the null pair marks the end. SetLayerLight and
// SetLayerTint share one function. The table serves both register_library and record_library.
const qmCommandEntry layers_commands[] = {
    {"Undo", cmd_undo},
    {"EnableLayers", cmd_enable_layers},
    {"DisableLayers", cmd_disable_layers},
    {"SwapLayers", cmd_swap_layers},
    {"InsertLayer", cmd_insert_layer},
    {"ShowLayer", cmd_show_layer},
    {"HideLayer", cmd_hide_layer},
    {"RemoveLayer", cmd_remove_layer},
    {"SetLayerTransparency", cmd_set_layer_transparency},
    {"SetLayerLight", cmd_set_layer_tint},
    {"SetLayerTint", cmd_set_layer_tint},
    {"AddMove", cmd_add_move},
    {"ClearMove", cmd_clear_move},
    {"DoMove", cmd_do_move},
    {"FreeLayers", cmd_free_layers},
    {"NextFrame", cmd_next_frame},
    {"SetLayerName", cmd_set_layer_name},
    {"Collision", cmd_collision},
    {"DumpLayers", cmd_dump_layers},
    {"ScaleLayer", cmd_scale_layer},
    {"RotateLayer", cmd_rotate_layer},
    {"SetLayerStyle", cmd_set_layer_style},
    {"GetLayerStyle", cmd_get_layer_style},
    {"TransformLayer", cmd_transform_layer},
    {"SetLayerAnchor", cmd_set_layer_anchor},
    {"LayerExists", cmd_layer_exists},
    {"SetLayerZPos", cmd_set_layer_zpos},
    {"TranslateLayer", cmd_translate_layer},
    {"SelectLayer", cmd_select_layer},
    {"CreateLayer", cmd_create_layer},
    {"ModifyLayerFrames", cmd_modify_layer_frames},
    {"GetLayerAtPos", cmd_get_layer_at_pos},
    {"SetLayerShadow", cmd_set_layer_shadow},
    {"SetLayerFilter", cmd_set_layer_filter},
    {"SetLayerBorder", cmd_set_layer_border},
    {"LayerToFront", cmd_layer_to_front},
    {"LayerToBack", cmd_layer_to_back},
    {"PlayLayer", cmd_play_layer},
    {"StopLayer", cmd_stop_layer},
    {"PauseLayer", cmd_pause_layer},
    {"ResumeLayer", cmd_resume_layer},
    {"SeekLayer", cmd_seek_layer},
    {"SetLayerVolume", cmd_set_layer_volume},
    {"RemoveLayers", cmd_remove_layers},
    {"SetLayerPalette", cmd_set_layer_palette},
    {"SetLayerPen", cmd_set_layer_pen},
    {"GetLayerPen", cmd_get_layer_pen},
    {"SetLayerTransparentPen", cmd_set_layer_transparent_pen},
    {"SetLayerDepth", cmd_set_layer_depth},
    {"CopyLayer", cmd_copy_layer},
    {nullptr, nullptr},
};

} // namespace

// Registers the commands in the globals table, then the move lists, the service slots and the
// damage tracking. The first step that reports an error ends the opening, and what was installed
// before it stays in place.
int open_layers_library(qmVmState *L) {
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, layers_commands, 0);
    // Drops the globals table pushed above, so the stack is balanced before the steps that can
    // return early.
    vm_set_top(L, -2);
    if (int rc = register_object_list(&move_lists)) return rc;
    layer_style_install();
    layers_install_output_hooks();
    layers_install_brush_slots();
    // Handed over as a function pointer, so the layer core can free the move lists without calling
    // this part by name.
    layers_free_move_lists = move_lists_free_all;
    if (int rc = layers_damage_init()) return rc;
    return record_library(layers_commands, "layers");
}

// Layers are shut down first; the scratch blocks, which belong to the style code and not to a
// layer, are freed afterwards.
void layers_library_shutdown(qmVmState *) {
    layers_shutdown();
    layer_style_free_scratch();
}
