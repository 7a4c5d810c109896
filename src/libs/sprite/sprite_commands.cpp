// The sprite library's commands: thin wrappers that read their arguments and call the sprite store,
// the shown list and the frame builder; the command table and the opener.
#include "libs/sprite/sprite_commands.h"

#include <vector>

#include "anims/anim_load.h"
#include "display/display_blit.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "layers/damage.h"
#include "libs/brush/brush_internal.h"
#include "runtime/command.h"
#include "runtime/objects.h"
#include "sprites/sprite.h"

namespace {

// Turns script calls into operations on the sprite store: the handlers read their arguments, call
// the store or the frame builder, and pass back an error code or a result count. When a sprite is
// created or copied, a target id with a handle marks an automatic id, which is pushed for the
// script here; an id the script chose gives no value. open_sprite_library registers the handlers
// and installs the hooks through which the builder creates and frees sprites, and
// sprite_library_shutdown finishes a held refresh before the sprites go.
int result(qmVmState *L, const qmidinfo &id, bool automatic) {
    return automatic ? push_object_id(L, &id) : 0;
}

// Two routes: OBJ_SPRITE links existing sprites into a new one, while a brush, anim or text object
// is cut into frames by the builder. A script's own id replaces the sprite that had it, so the old
// one is freed just before the new one is made.
int cmd_create_sprite(qmVmState *L) {
    check_args(L, 3, 0, 0, 0);
    const int args = vm_get_top(L);
    qmidinfo target = new_id_arg(L, 1);
    const bool automatic = target.handle != nullptr;
    const int type = arg_check_integer(L, 2);
    if (type == OBJ_SPRITE) {
        std::vector<qmidinfo> ids;
        // All the source ids are read before the old target is freed, so a bad argument cannot
        // cost the script its sprite.
        for (int i = 3; i <= args; i++)
            ids.push_back(arg_check_id(L, i));
        if (!automatic)
            if (int err = sprite_free(L, &target, 0)) return err;
        if (int err = sprite_link(L, &target, ids.data(), int(ids.size()))) return err;
        return result(L, target, automatic);
    }
    // Other types are turned away here, before anything has been freed.
    if (type != OBJ_BRUSH && type != OBJ_ANIM && type != OBJ_TEXTOBJECT) return ERR_WRONGUSAGE;
    qmFramesRequest r = {};
    r.target_id = target;
    // 32 is the object type under which the sprite list is registered.
    r.target_kind = 32;
    r.source_kind = type;
    r.source_id = arg_check_id(L, 3);
    r.has_source_id = 1;
    r.mode = args;
    r.transparent = -1;
    // Only a brush takes the frame layout from the arguments; for the other sources these fields
    // stay 0 from the initialiser.
    if (type == OBJ_BRUSH) {
        r.frame_width = arg_opt_integer(L, 4, 0);
        r.frame_height = arg_opt_integer(L, 5, 0);
        r.frame_count = arg_opt_integer(L, 6, 0);
        r.frames_per_row = arg_opt_integer(L, 7, 0);
        r.x = arg_opt_integer(L, 8, 0);
        r.y = arg_opt_integer(L, 9, 0);
    }
    if (!automatic)
        if (int err = sprite_free(L, &r.target_id, 0)) return err;
    if (int err = build_frames_object(L, &r, nullptr)) return err;
    // Reads the id from the request and not from target, because the request holds the copy the
    // builder works on.
    return result(L, r.target_id, automatic);
}

int cmd_display_sprite(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int x = arg_check_integer(L, 2), y = arg_check_integer(L, 3);
    const int frame = arg_opt_integer(L, 4, 0);
    // The screen is checked after the arguments are read and before the sprite is shown, so a
    // refusal leaves the shown list alone.
    if (int err = sprite_screen_check()) return err;
    return sprite_show(L, &id, x, y, frame, true);
}

int cmd_remove_sprite(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return sprite_remove(L, &id);
}

int cmd_free_sprite(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return sprite_free(L, &id, 1);
}

int cmd_load_sprite(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const int n = load_frames_object(L, 32, 0, nullptr);
    // load_frames_object gives errors as negative numbers, while a command returns them as
    // positive ones: -1000 becomes 1000, and a result count passes through unchanged.
    return n < 0 ? -n : n;
}

int cmd_scale_sprite(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    qmSprite *s = nullptr;
    // The sprite is looked up before the sizes are read because percentages refer to its present
    // size: 50% of a width of 80 gives 40.
    if (int err = sprite_find_changeable(&id, &s)) return err;
    const int width = number_to_int32(arg_check_number_or_percent(L, 2, s->width, 1, nullptr));
    const int height = number_to_int32(arg_check_number_or_percent(L, 3, s->height, 1, nullptr));
    return sprite_scale(s, width, height, arg_opt_integer(L, 4, 0));
}

int cmd_copy_sprite(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const qmidinfo source = arg_check_id(L, 1);
    qmidinfo target = new_id_arg(L, 2);
    // Noted before the copy, which receives target by address and may change it.
    const bool automatic = target.handle != nullptr;
    if (int err = sprite_copy(L, &source, &target)) return err;
    return result(L, target, automatic);
}

int cmd_flip_sprite(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return sprite_flip(L, &id, arg_check_integer(L, 2));
}

int cmd_remove_sprites(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    // Without an argument keep is 0; otherwise a boolean or an integer is accepted.
    int keep = 0;
    if (vm_get_top(L) >= 1)
        keep = vm_type(L, 1) == QM_TBOOLEAN ? vm_to_boolean(L, 1) : arg_check_integer(L, 1);
    return sprites_remove_all(L, keep);
}

int cmd_set_sprite_zpos(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return sprite_set_zpos(L, &id, arg_check_integer(L, 2));
}

const qmCommandEntry sprite_commands[] = {
    {"CreateSprite", cmd_create_sprite},
    {"DisplaySprite", cmd_display_sprite},
    {"RemoveSprite", cmd_remove_sprite},
    {"FreeSprite", cmd_free_sprite},
    {"LoadSprite", cmd_load_sprite},
    {"ScaleSprite", cmd_scale_sprite},
    {"CopySprite", cmd_copy_sprite},
    {"FlipSprite", cmd_flip_sprite},
    {"RemoveSprites", cmd_remove_sprites},
    {"SetSpriteZPos", cmd_set_sprite_zpos},
    {nullptr, nullptr},
};

// Fits sprite_create to the signature the builder's hook expects, with null for the two parameters
// the builder has no values for.
int build_create(qmidinfo *id, int width, int height, animhandleinfo *decoder, qmFrame *frames, int count) {
    return sprite_create(id, width, height, decoder, frames, count, nullptr, nullptr);
}

// Passes the same 0 as cmd_create_sprite does when it replaces a sprite, where the FreeSprite
// command passes 1.
int build_free(qmVmState *L, const qmidinfo *id) {
    return sprite_free(L, id, 0);
}

} // namespace

int open_sprite_library(qmVmState *L) {
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, sprite_commands, 0);
    vm_set_top(L, -2);
    sprite_install_services();
    // The pair must be set before a script can build frames, since the builder reaches the sprite
    // store through it.
    sprite_build_hooks = {build_create, build_free};
    // a script that moves many sprites a frame has the window brought up to date once, when it next
    // does something else
    refresh_hold_command = cmd_display_sprite;
    if (int rc = register_object_list(&sprite_list)) return rc;
    return record_library(sprite_commands, "sprite");
}

void sprite_library_shutdown(qmVmState *L) {
    // The held refresh is finished while the sprites still exist; only then is the hold lifted and
    // the store emptied.
    display_finish_held(L);
    refresh_hold_command = nullptr;
    sprite_shutdown(L);
}
