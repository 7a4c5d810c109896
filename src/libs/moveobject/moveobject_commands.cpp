// The moveobject library's commands: they read the object, the four coordinates and the speed, anim
// speed, effect and async flag (as arguments or from one option table) into a move request and start it.
#include "libs/moveobject/moveobject_commands.h"

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "layers/layers.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "runtime/objects.h"
#include "sprites/move.h"

namespace {

// Five thin commands check their argument count and hand over to one shared parser, which turns
// the script's arguments into a heap-allocated move request and passes it to move_object_start.
// Only the object type differs between them, and it decides how the first argument is read and
// where the effect stands among the later ones. MoveLayer with just three arguments is no movement
// and goes to layers_show_hide instead. The opener at the end puts the commands and the effect
// constants into the VM's global table.
int parse_move_request(qmVmState *L, int type) {
    const int args = vm_get_top(L);
    const bool framed = type == OBJ_ANIM || type == OBJ_SPRITE;
    qmidinfo id = {};
    if (type == OBJ_LAYER) {
        int position = 0;
        if (int err = get_layer_arg(L, 1, current_output_bgpic, &position)) return err;
        id = {position, nullptr};
    } else {
        id = arg_check_id(L, 1);
    }
    int64_t c[4];
    // Only MoveLayer can get here with fewer than five arguments: with four, i = 3 needs args >=
    // 5, so end_y becomes 0.
    for (int i = 0; i < 4; i++)
        c[i] = args >= i + 2 ? int64_t(arg_check_integer(L, i + 2)) : 0;
    int fx = 0, speed = -1, anim_speed = -1, async = 0;
    // A table counts as the option form only as the sixth and last argument; otherwise the
    // positions from 6 on are read one by one.
    if (args == 6 && vm_type(L, 6) == QM_TTABLE) {
        opt_get_int(L, 6, "fx", &fx, nullptr);
        opt_get_int(L, 6, "speed", &speed, nullptr);
        opt_get_int(L, 6, "animspeed", &anim_speed, nullptr);
        opt_get_int(L, 6, "async", &async, nullptr);
    } else {
        speed = arg_opt_integer(L, 6, -1);
        // Anims and sprites have their anim speed at 7, which moves the effect to 8; the other
        // types have the effect at 7.
        if (framed) {
            anim_speed = arg_opt_integer(L, 7, -1);
            fx = arg_opt_integer(L, 8, 0);
        } else {
            fx = arg_opt_integer(L, 7, 0);
        }
    }
    auto *r = static_cast<qmMoveRequest *>(qmos_alloc(sizeof(qmMoveRequest), 1));
    if (!r) return ERR_MEM;
    r->L = L;
    r->type = type;
    r->id = id;
    r->x = c[0], r->y = c[1], r->end_x = c[2], r->end_y = c[3];
    r->speed = speed, r->anim_speed = anim_speed, r->fx = fx;
    r->async = async != 0;
    r->pen = -1;
    return move_object_start(r);
}

int cmd_move_brush(qmVmState *L) {
    check_args(L, 5, 7, 0, 0);
    return parse_move_request(L, OBJ_BRUSH);
}

int cmd_move_anim(qmVmState *L) {
    check_args(L, 5, 8, 0, 0);
    return parse_move_request(L, OBJ_ANIM);
}

int cmd_move_text_object(qmVmState *L) {
    check_args(L, 5, 7, 0, 0);
    return parse_move_request(L, OBJ_TEXTOBJECT);
}

int cmd_move_layer(qmVmState *L) {
    check_args(L, 3, 7, 0, 0);
    // This has to come before the shared parser, which would take the missing end coordinates as
    // 0.
    if (vm_get_top(L) == 3) {
        // shown at x, y at once; Nil keeps a coordinate
        const int x = vm_type(L, 2) == QM_TNIL ? 100000 : arg_check_integer(L, 2);
        const int y = vm_type(L, 3) == QM_TNIL ? 100000 : arg_check_integer(L, 3);
        return layers_show_hide(L, x, y, 0);
    }
    return parse_move_request(L, OBJ_LAYER);
}

int cmd_move_sprite(qmVmState *L) {
    check_args(L, 5, 8, 0, 0);
    return parse_move_request(L, OBJ_SPRITE);
}

const qmCommandEntry moveobject_commands[] = {
    {"MoveBrush", cmd_move_brush}, {"MoveAnim", cmd_move_anim},     {"MoveTextObject", cmd_move_text_object},
    {"MoveLayer", cmd_move_layer}, {"MoveSprite", cmd_move_sprite}, {nullptr, nullptr},
};

const qmConstantEntry moveobject_constants[] = {
    {"BOUNCE", nullptr, BOUNCE},         {"SMOOTHOUT", nullptr, SMOOTHOUT},
    {"DAMPED", nullptr, DAMPED},         {"SINE", nullptr, SINE},
    {"BIGSINE", nullptr, BIGSINE},       {"LOWERCURVE", nullptr, LOWERCURVE},
    {"UPPERCURVE", nullptr, UPPERCURVE}, {nullptr, nullptr, 0},
};

} // namespace

int open_moveobject_library(qmVmState *L) {
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, moveobject_commands, 0);
    // Drops the copy of the globals that was pushed for register_library.
    vm_set_top(L, -2);
    register_constants(L, moveobject_constants, 0);
    return record_library(moveobject_commands, "moveobject");
}
