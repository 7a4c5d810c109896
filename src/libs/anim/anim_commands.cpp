// The anim library's commands: thin wrappers that read their arguments and call the anim store, the
// loader and builder, playback and the anim streams; the command and constants tables and the opener.
#include "libs/anim/anim_commands.h"

#include "anims/anim.h"
#include "anims/anim_build.h"
#include "anims/anim_load.h"
#include "anims/anim_play.h"
#include "display/display.h"
#include "display/open_display.h"
#include "display/positions.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "layers/async_draw.h"
#include "layers/render_object.h"
#include "libs/anim/anim_services.h"
#include "libs/anim/anim_streams.h"
#include "libs/brush/brush_internal.h"
#include "media/anim/anim_decoder.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/command.h"
#include "runtime/objects.h"
#include "sprites/sprite.h"

namespace {

// An id is automatic when new_id_arg gave it a handle instead of a number. The script does not
// know such an id yet, so it is pushed as the command's return value, while a numbered target
// returns nothing.
int result(qmVmState *L, const qmidinfo &id, bool automatic) {
    return automatic ? push_object_id(L, &id) : 0;
}

int run_load(qmVmState *L, int from_disk) {
    check_args(L, 2, 3, 0, 0);
    // The loader reports an error as a negative number, but a command returns its errors as
    // positive codes, so the sign is turned here. Zero and positive results pass through
    // unchanged.
    const int n = load_frames_object(L, 4, from_disk, nullptr);
    return n < 0 ? -n : n;
}

int cmd_load_anim(qmVmState *L) {
    return run_load(L, 0);
}

int cmd_open_anim(qmVmState *L) {
    return run_load(L, 1);
}

int cmd_free_anim(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    // The last argument is 1 for an explicit free. CopyAnim and CreateAnim pass 0 when they only
    // clear a target id before filling it.
    return anim_free(L, &id, 1);
}

int cmd_get_anim_frame(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    qmidinfo brush = new_id_arg(L, 1);
    const bool automatic = brush.handle != nullptr;
    const int frame = arg_check_integer(L, 2);
    const qmidinfo anim = arg_check_id(L, 3);
    qmAnim *a = nullptr;
    if (int err = find_anim(L, &anim, &a, 0)) return err;
    // The anim is looked up here only to check the frame number, which counts from 1. The copy
    // below finds the anim again by its id.
    if (frame < 1 || frame > a->frame_count) return ERR_ANIMFRAME;
    // This comes after the anim and the frame were accepted, so that a wrong frame number leaves a
    // brush already stored under the target id untouched.
    if (int err = free_brush_for_new(L, &brush)) return err;
    if (int err = anim_frame_to_brush(L, &anim, &brush, frame)) return err;
    return result(L, brush, automatic);
}

int cmd_display_anim_frame(qmVmState *L) {
    check_args(L, 4, 5, 0, 0);
    // Zeroing the request leaves the bitmap, layer, tag and output pointers null and the flags
    // clear, so only the fields set below steer the drawing.
    qmRenderRequest req = {};
    req.L = L;
    req.kind = OBJ_ANIM;
    req.id = arg_check_id(L, 1);
    req.x = arg_check_integer(L, 2);
    req.y = arg_check_integer(L, 3);
    const int frame = arg_check_integer(L, 4);
    // Scripts count frames from 1 and the request from 0, so frame 1 becomes 0. Frames 0 and -7
    // both become -1, which also avoids an overflow when subtracting from the smallest int.
    req.frame = frame > 0 ? frame - 1 : -1; // any frame below 1 is out of range
    // Argument positions start at 1, so 0 can stand for "no options given".
    req.option_index = vm_get_top(L) >= 5 ? 5 : 0;
    return render_object(&req);
}

int cmd_set_anim_frame_delay(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int frame = arg_check_integer(L, 2);
    const double delay = arg_check_number(L, 3);
    int64_t ms = 0; // NaN and delays beyond an int refused as negative ones are
    // A comparison with NaN is false, so the first test alone would let it through; number_fit has
    // to refuse it. The check runs before the lookup, so a bad delay is reported even when the
    // anim does not exist.
    if (delay < 0 || number_fit(delay, 0, INT32_MAX, &ms) != NUMBER_FITS) return ERR_WRONGUSAGE;
    qmAnim *a = nullptr;
    if (int err = find_anim(L, &id, &a, 0)) return err;
    if (frame < 1 || frame > a->frame_count) return ERR_ANIMFRAME;
    // The cast cannot overflow, because number_fit was asked for the range from 0 to INT32_MAX.
    a->frames[frame - 1].delay = int(ms);
    return 0;
}

int cmd_modify_anim_frames(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int count = arg_check_integer(L, 2);
    const int position = arg_opt_integer(L, 3, 0);
    // An anim that is the current output must keep its frames while it is drawn to, so the change
    // is refused. PlayAnim treats the same case differently and ends the selection.
    if (output_is_selected_anim(&id)) return ERR_MODIFYAANIM;
    return anim_modify_frames(L, &id, count, position, 0);
}

int cmd_copy_anim(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const qmidinfo source = arg_check_id(L, 1);
    qmidinfo target = new_id_arg(L, 2);
    const bool automatic = target.handle != nullptr;
    qmAnim *a = nullptr;
    if (int err = find_anim(L, &source, &a, 0)) return err;
    if (!automatic) {
        // Copying a numbered anim onto its own number must be refused before the free below, which
        // would otherwise destroy the source that a points to. A source with a handle is not
        // compared, since its number does not identify it.
        if (!source.handle && source.id == target.id) return ERR_WRONGUSAGE;
        if (int err = anim_free(L, &target, 0)) return err;
    }
    if (int err = anim_copy(L, a, &target)) return err;
    return result(L, target, automatic);
}

int cmd_create_anim(qmVmState *L) {
    check_args(L, 6, 8, 0, 0);
    qmFramesRequest r = {};
    r.target_id = new_id_arg(L, 1);
    const bool automatic = r.target_id.handle != nullptr;
    r.source_id = arg_check_id(L, 2);
    r.has_source_id = 1;
    r.frame_width = arg_check_integer(L, 3);
    r.frame_height = arg_check_integer(L, 4);
    r.frame_count = arg_check_integer(L, 5);
    r.frames_per_row = arg_check_integer(L, 6);
    r.x = arg_opt_integer(L, 7, 0);
    r.y = arg_opt_integer(L, 8, 0);
    r.target_kind = 4;
    r.source_kind = 3;
    r.mode = 7;
    r.transparent = -1;
    // A numbered target is emptied before the build starts, so when the build fails the id no
    // longer holds its earlier anim.
    if (!automatic)
        if (int err = anim_free(L, &r.target_id, 0)) return err;
    if (int err = build_frames_object(L, &r, nullptr)) return err;
    return result(L, r.target_id, automatic);
}

int cmd_is_anim(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const char *file = arg_check_file_name(L, 1, 0, nullptr);
    char loader[256] = {}, adapter[256] = {};
    if (vm_get_top(L) >= 2) {
        if (vm_type(L, 2) != QM_TTABLE) return ERR_TABEXPECTED;
        opt_get_string(L, 2, "loader", loader, sizeof loader, nullptr);
        opt_get_string(L, 2, "adapter", adapter, sizeof adapter, nullptr);
    }
    // A buffer that is still empty is passed as null, so that a name left out of the table is not
    // taken for a loader or adapter with an empty name.
    vm_push_number(L,
                   anim_decoder_is_anim(file, loader[0] ? loader : nullptr, adapter[0] ? adapter : nullptr));
    return 1;
}

// Every frame is scaled into new images first; they replace the old ones only when all were made.
int cmd_scale_anim(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int smooth = vm_get_top(L) >= 4 ? arg_check_integer(L, 4) != 0 : 0;
    if (output_is_selected_anim(&id)) return ERR_MODIFYAANIM;
    qmAnim *a = nullptr;
    // This first lookup only reads the size and the lock count. The one with FA_MODIFY follows
    // once the new size is known to be valid and different, so a call that changes nothing returns
    // before it.
    if (int err = find_anim(L, &id, &a, 0)) return err;
    if (a->lock_count > 0) return ERR_LOCKEDOBJ;
    int width = size_or_percent_arg(L, 2, a->width), height = size_or_percent_arg(L, 3, a->height);
    // POS_KEEPASPRAT is a marker and not a size, so keep_aspect has to replace it from the anim's
    // proportions before the range check and the comparison with the old size.
    if (width == POS_KEEPASPRAT || height == POS_KEEPASPRAT)
        if (int err = keep_aspect(a->width, a->height, &width, &height)) return err;
    if (width <= 0 || height <= 0) return ERR_BADDIMENSIONS;
    if (width == a->width && height == a->height) return 0;
    if (int err = find_anim(L, &id, &a, FA_MODIFY)) return err;
    // A disk anim skips this block: its images and its frame_width and frame_height stay as they
    // are, and only the size, smooth_scale and scaled fields set at the end change.
    if (!a->disk) {
        const int n = a->frame_count;
        auto *made = static_cast<qmImageSet *>(qmos_alloc(int(sizeof(qmImageSet)) * n, 1));
        if (!made) return ERR_MEM;
        // Undoes a partial run by freeing the first upto image sets and then the array. The frames
        // of the anim are not touched, so after a failure it still has its old images and size.
        auto drop = [&](int upto) {
            for (int i = 0; i < upto; i++)
                free_image_parts(&made[i].bitmap, &made[i].mask, &made[i].alpha, &made[i].chunky, nullptr);
            qmos_free(made);
        };
        // vector frames are drawn again at the new size, under the scale from the first frame's source
        int base_width = 0, base_height = 0;
        if (a->type == ANIMTYPE_VECTOR && n > 0 && a->frames[0].image_source)
            image_source_size(a->frames[0].image_source, &base_width, &base_height);
        for (int i = 0; i < n; i++) {
            const qmFrame &f = a->frames[i];
            qmImageSet &m = made[i];
            // A vector frame that has its source is drawn anew instead of being stretched. It gets
            // an alpha channel only if the old frame had one, and its transparent pen only if it
            // had a mask, else -1. Other frames are scaled from the anim's current size.
            const int err =
                a->type == ANIMTYPE_VECTOR && f.image_source
                    ? render_vector_frame(L, f.image_source, base_width, base_height, width, height,
                                          f.alpha != nullptr, f.mask ? f.transparent_pen : -1, &m)
                    : scale_image_set(f.bitmap, f.mask, f.alpha, f.chunky, 0, 0, nullptr, nullptr, a->width,
                                      a->height, width, height, smooth, nullptr, &m.bitmap, &m.mask, &m.alpha,
                                      &m.chunky);
            if (err) {
                // With i = 2 the third frame failed, so sets 0 and 1 are freed. Set 2 is not,
                // which relies on the failed call leaving nothing in it.
                drop(i);
                return err;
            }
        }
        // Nothing in this loop can fail, so the frames change together. Each old set is freed
        // before its pointers are overwritten, and the new images then belong to the frame.
        for (int i = 0; i < n; i++) {
            qmFrame &f = a->frames[i];
            free_image_parts(&f.bitmap, &f.mask, &f.alpha, &f.chunky, nullptr);
            f.bitmap = made[i].bitmap, f.mask = made[i].mask, f.alpha = made[i].alpha,
            f.chunky = made[i].chunky;
        }
        // Only the array goes here. Calling drop would also free the images that the frames have
        // just taken over.
        qmos_free(made);
        a->frame_width = width, a->frame_height = height;
    }
    a->width = width, a->height = height;
    a->smooth_scale = smooth;
    a->scaled = 1;
    return 0;
}

int cmd_play_anim(qmVmState *L) {
    check_args(L, 1, 5, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int top = vm_get_top(L);
    qmAnimPlayArgs args = {};
    args.x = arg_opt_integer(L, 2, 0);
    args.y = arg_opt_integer(L, 3, 0);
    args.times = 1;
    // The table form counts only with exactly four arguments. Otherwise the fourth is the speed
    // and the fifth the number of repeats, and option_index stays 0. Keys missing from the table
    // keep the values set before, such as times = 1.
    if (top == 4 && vm_type(L, 4) == QM_TTABLE) {
        opt_get_int(L, 4, "speed", &args.speed, nullptr);
        opt_get_int(L, 4, "times", &args.times, nullptr);
        opt_get_int(L, 4, "async", &args.async, nullptr);
        args.option_index = 4;
    } else {
        args.speed = arg_opt_integer(L, 4, 0);
        args.times = arg_opt_integer(L, 5, 1);
    }
    // An anim cannot be played while it is the drawing target, so its selection is ended first,
    // and playback does not start if that fails.
    if (output_is_selected_anim(&id))
        if (int err = end_output_selection(L, current_display, 0)) return err;
    void *handle = nullptr;
    if (int err = anim_play(L, &id, &args, &handle)) return err;
    // Without a handle the command returns no value. Otherwise the handle is wrapped in an id with
    // number 0 and pushed for the script.
    if (!handle) return 0;
    const qmidinfo h = {0, handle};
    return push_object_id(L, &h);
}

int cmd_play_anim_disk(qmVmState *L) {
    check_args(L, 1, 7, 0, 0);
    const int top = vm_get_top(L);
    qmidinfo made = {};
    // The loaded anim is temporary: its id is kept in made, is not given to the script, and has to
    // be freed here after playback.
    const int n = load_frames_object(L, 20, 1, &made);
    if (n < 0) return -n;
    qmAnimPlayArgs args = {};
    args.x = arg_opt_integer(L, 2, 0);
    args.y = arg_opt_integer(L, 3, 0);
    args.option_index = top == 4 && vm_type(L, 4) == QM_TTABLE ? 4 : 0;
    args.speed = arg_opt_integer(L, 5, 0);
    args.times = arg_opt_integer(L, 7, 1);
    args.disk = 1;
    const int err = anim_play(L, &made, &args, nullptr);
    // The anim is freed whether playback worked or not. The result of the free is dropped so that
    // the playback error reaches the caller.
    anim_free(L, &made, 0);
    return err;
}

int cmd_select_anim(qmVmState *L) {
    check_args(L, 2, 4, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int frame = arg_check_integer(L, 2);
    const int mode = arg_opt_integer(L, 3, 0);
    const int flags = arg_opt_integer(L, 4, 0);
    // The frame is passed on as the script counted it, without the shift to 0 that
    // DisplayAnimFrame makes, and its range is not checked here.
    return select_output_device(L, OBJ_ANIM, &id, 3, frame, mode, flags);
}

int cmd_load_anim_frame(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    qmidinfo brush = new_id_arg(L, 1);
    const bool automatic = brush.handle != nullptr;
    int frame = arg_check_integer(L, 2);
    const char *file = arg_check_file_name(L, 3, 0, nullptr);
    int load_alpha = 0, load_transparency = 0, load_palette = 0, deinterlace = 0, has_colour = 0, has_pen = 0;
    int transparent = -1;
    char loader[256] = {}, adapter[256] = {};
    if (vm_get_top(L) >= 4) {
        if (vm_type(L, 4) == QM_TTABLE) {
            // Reduces an option to 0 or 1: a value of 5 gives 1, and a missing key gives 0. The
            // assignments below store this result over the raw value that opt_get_int wrote.
            auto flag = [&](const char *key, int *v) { return opt_get_int(L, 4, key, v, nullptr) && *v; };
            load_alpha = flag("loadalpha", &load_alpha);
            load_transparency = flag("loadtransparency", &load_transparency);
            load_palette = flag("loadpalette", &load_palette);
            opt_get_int(L, 4, "deinterlace", &deinterlace, nullptr);
            opt_get_string(L, 4, "loader", loader, sizeof loader, nullptr);
            opt_get_string(L, 4, "adapter", adapter, sizeof adapter, nullptr);
            unsigned v = 0;
            if (opt_get_uint(L, 4, "transparency", &v, &has_colour)) transparent = int(v);
            if (opt_get_uint(L, 4, "transparentpen", &v, &has_pen)) transparent = int(v);
        } else {
            transparent = int(number_to_int32(arg_check_number(L, 4)));
        }
    }
    // A transparent colour needs true-colour loading and a transparent pen needs palette loading,
    // so giving both is always refused. Alpha excludes the palette and the file's own
    // transparency, and the latter excludes an explicit one. For example, transparentpen = 3
    // without loadpalette is a usage error.
    if ((has_colour && load_palette) || (has_pen && !load_palette) ||
        (load_alpha && (load_palette || load_transparency)) || (load_transparency && transparent != -1))
        return ERR_WRONGUSAGE;
    // The target brush is cleared only after the options were accepted, so a wrong combination
    // leaves it alone.
    if (int err = free_brush_for_new(L, &brush)) return err;
    animhandleinfo *dec = nullptr;
    int width = 0, height = 0, count = 0, alpha = 0;
    if (int err = anim_decoder_open(file, loader[0] ? loader : nullptr, adapter[0] ? adapter : nullptr,
                                    deinterlace, load_palette, load_transparency, &dec, &width, &height,
                                    &count, &alpha, nullptr, nullptr))
        return err;
    // From here on the decoder is open, so every return has to go through done, which releases it
    // and passes the code on.
    auto done = [&](int code) {
        anim_decoder_release(dec);
        return code;
    };
    if (load_alpha && !alpha) {
        set_error_string(file);
        return done(ERR_NOALPHA);
    }
    // -1 asks for the last frame: with 12 frames it becomes 12. This must come before the range
    // check, which would refuse -1 and which also catches a file with no frames.
    if (frame == -1) frame = count;
    if (frame < 1 || frame > count) return done(ERR_ANIMFRAME);
    qmFrame f = {};
    f.transparent_pen = transparent;
    f.delay = -1;
    const qmDecodeFrameRequest req = {dec,  width, height, load_alpha, load_palette, load_transparency,
                                      file, 0};
    if (int err = decode_anim_frame(&req, frame - 1, &f)) return done(err);
    // The brush is built from the decoded images alone, so the frame's image source is released
    // here and does not travel with them.
    image_source_release(f.image_source);
    f.image_source = nullptr;
    qmBrushParts p = {};
    p.width = width, p.height = height;
    p.bitmap = f.bitmap, p.mask = f.mask, p.alpha = f.alpha, p.chunky = f.chunky;
    p.palette = f.palette;
    p.depth = f.depth;
    // The pen is read from the frame and not from the local variable, so a value set during
    // decoding is used. A value of -1 becomes 0xFFFFFFFF.
    p.transparent_colour = uint32_t(f.transparent_pen);
    // On success the brush takes over the images and the palette. On failure they are still owned
    // here, and the palette needs its own free because free_image_parts is not given it.
    if (int err = new_brush_node(&brush, &p, nullptr)) {
        free_image_parts(&f.bitmap, &f.mask, &f.alpha, &f.chunky, nullptr);
        qmos_free(f.palette);
        return done(err);
    }
    done(0);
    return result(L, brush, automatic);
}

// The names scripts call, ended by a null pair that must stay last. CloseAnim shares its function
// with FreeAnim, so a change to one affects both.
const qmCommandEntry anim_commands[] = {
    {"PlayAnim", cmd_play_anim},
    {"FreeAnim", cmd_free_anim},
    {"ScaleAnim", cmd_scale_anim},
    {"PlayAnimDisk", cmd_play_anim_disk},
    {"LoadAnimFrame", cmd_load_anim_frame},
    {"LoadAnim", cmd_load_anim},
    {"IsAnim", cmd_is_anim},
    {"CreateAnim", cmd_create_anim},
    {"CopyAnim", cmd_copy_anim},
    {"GetAnimFrame", cmd_get_anim_frame},
    {"DisplayAnimFrame", cmd_display_anim_frame},
    {"ModifyAnimFrames", cmd_modify_anim_frames},
    {"SelectAnim", cmd_select_anim},
    {"SaveAnim", cmd_save_anim},
    {"BeginAnimStream", cmd_begin_anim_stream},
    {"WriteAnimFrame", cmd_write_anim_frame},
    {"FinishAnimStream", cmd_finish_anim_stream},
    {"SetAnimFrameDelay", cmd_set_anim_frame_delay},
    {"OpenAnim", cmd_open_anim},
    {"CloseAnim", cmd_free_anim},
    {nullptr, nullptr},
};

const qmConstantEntry anim_constants[] = {
    {"ANMFMT_GIF", nullptr, 0},    {"ANMFMT_MJPEG", nullptr, 1},        {"ANMFMT_IFF", nullptr, 2},
    {"DEFAULTSPEED", nullptr, -4}, {"DEINTERLACE_DEFAULT", nullptr, 0}, {"DEINTERLACE_DOUBLE", nullptr, 1},
    {nullptr, nullptr, 0},
};

} // namespace

int open_anim_library(qmVmState *L) {
    // The commands are registered without a library name, so they go into the table on top of the
    // stack, here the globals. The pushed copy is dropped again afterwards.
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, anim_commands, 0);
    vm_set_top(L, -2);
    register_constants(L, anim_constants, 0);
    anim_install_services();
    // anims declared before the first display get their bitmaps once it is open (sprites follow them)
    open_display_services.after_first_open = [](qmVmState *S, displayarrayinfo *) {
        return anim_library_after_first_open(S);
    };
    anim_streams_shutdown = anim_streams_free_all;
    // The first registration that fails ends the opening with its code, so the library is recorded
    // only after both have succeeded.
    if (int rc = register_object_list(&anim_list)) return rc;
    if (int rc = anim_streams_register()) return rc;
    return record_library(anim_commands, "anim");
}

void anim_library_shutdown(qmVmState *L) {
    anim_shutdown(L);
}

int anim_library_after_first_open(qmVmState *L) {
    // Sprites are realized only when the anims were, and an error from the anims is returned
    // without trying them.
    const int err = anims_realize(L);
    return err ? err : sprites_realize(L);
}
