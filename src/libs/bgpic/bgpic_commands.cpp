// The bgpic library's commands: thin wrappers that read their arguments and call the picture store,
// the sizing code and the gradient readers; the command table and the opener.
#include "libs/bgpic/bgpic_commands.h"

#include <cstring>

#include "display/display.h"
#include "display/display_options.h"
#include "display/display_size.h"
#include "display/open_display.h"
#include "display/positions.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "layers/layer_content.h"
#include "layers/render_object.h"
#include "libs/bgpic/gradient_args.h"
#include "media/image/image_codec.h"
#include "objects/bgpic.h"
#include "objects/bgpic_images.h"
#include "objects/output.h"
#include "objects/palette_std.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/message_table.h"
#include "runtime/objects.h"
#include "runtime/services.h"

namespace {

// Reads script arguments, checks them and hands the work to the picture store, the renderer and
// the output selection, and at the end wires the library into the services other modules call.
// Commands that make an object under a new id mostly go one way: resolve and check the source,
// free what holds the wanted number, build the id, create, then return the id. An automatic id
// starts as number 0 with a placeholder handle, a chosen one as the number with a null handle.
// Pixel copies belong to the command until creation succeeds, so failures in between must free
// them.
qmidinfo new_id(int id, int automatic) {
    return automatic ? qmidinfo{0, reinterpret_cast<void *>(1)} : qmidinfo{id, nullptr};
}

// Only an automatic id is pushed for the script. A chosen number is known to the caller already,
// so 0 is returned with nothing pushed.
int result(int automatic, qmVmState *L, const qmidinfo *id) {
    return automatic ? push_object_id(L, id) : 0;
}

// Clears the number a new picture will take. An automatic id has no predecessor, so nothing is
// freed. An error here must stop the command before it creates anything, since the number may
// still be taken.
int free_old(qmVmState *L, int id, int automatic) {
    if (automatic) return 0;
    const qmidinfo old = {id, nullptr};
    return bgpic_free(L, &old, 0);
}

// The picture is the selected output device (as a picture with layers, or its pixels).
bool is_output(const qmBGPic *pic) {
    const displayarrayinfo *d = current_display;
    const qmBGPic *cur = current_output_bgpic;
    if (!d || !cur) return false;
    if (d->out_kind == OUTPUT_BGPIC) return cur == pic;
    // For these kinds the match goes by the type and id recorded for the target, not by address.
    // Both halves of the id must agree, because new_id starts each automatic id from number 0 and
    // the number alone would not tell them apart.
    return (d->out_kind == OUTPUT_BRUSH || d->out_kind == OUTPUT_MASK || d->out_kind == OUTPUT_ALPHA) &&
           cur->target_type == OBJ_BGPIC && cur->header.id.id == pic->header.id.id &&
           cur->header.id.handle == pic->header.id.handle;
}

// x and y of a position table given as the last argument, in script units; 200000 keeps the
// display's position.
void read_position(qmVmState *L, int index, int *x, int *y) {
    *x = *y = 200000;
    // The table counts only as the very last argument. DisplayBGPic with just an id has top 1 and
    // index 2, so both values stay at 200000.
    if (vm_get_top(L) != index || vm_type(L, index) != QM_TTABLE) return;
    const int xg = opt_get_int(L, index, "x", x, nullptr);
    const int yg = opt_get_int(L, index, "y", y, nullptr);
    // The two flags go along so that the scaling can tell a coordinate the script gave from the
    // untouched 200000.
    if (current_display) display_scale_coords(current_display, x, y, xg, yg);
}

int cmd_display_bgpic(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    int x = 0, y = 0;
    read_position(L, 2, &x, &y);
    return display_show_bgpic(L, &id, x, y);
}

int cmd_display_bgpic_part(qmVmState *L) {
    check_args(L, 5, 8, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int x = arg_check_integer(L, 2), y = arg_check_integer(L, 3);
    const int w = arg_check_integer(L, 4), h = arg_check_integer(L, 5);
    // The destination defaults to the source corner, so without arguments 6 and 7 a part taken at
    // 40,30 is drawn at 40,30.
    const int dx = number_to_int32(arg_opt_number(L, 6, x)), dy = number_to_int32(arg_opt_number(L, 7, y));
    int layers = 0;
    // Argument 8 may be an option table with a "layers" key or the plain number itself; without
    // either, layers stay 0.
    if (vm_get_top(L) >= 8 && vm_type(L, 8) == QM_TTABLE)
        opt_get_int(L, 8, "layers", &layers, nullptr);
    else
        layers = arg_opt_integer(L, 8, 0);
    qmRenderRequest req = {};
    req.L = L;
    req.kind = OBJ_BGPICPART;
    req.id = id;
    req.source_x = x, req.source_y = y;
    req.x = dx, req.y = dy;
    req.width = w, req.height = h;
    req.include_layers = layers;
    return render_object(&req);
}

int cmd_scale_bgpic(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    qmBGPic *pic = nullptr;
    if (int err = find_bgpic(L, &id, &pic, FBG_MODIFY)) return err;
    // A picture that is on show or is the selected output is refused. Both tests run before the
    // sizes are read, so they win over a bad size argument.
    if (bgpic_is_displayed(pic)) return ERR_SCALEBGPIC;
    if (is_output(pic)) return ERR_MODIFYABGPIC;
    // The logical size is the base for percentages: 50% of a picture now 640 wide asks for 320,
    // and the same call repeated then asks for 160.
    const int w = number_to_int32(arg_check_number_or_percent(L, 2, pic->logical_width, 1, nullptr));
    const int h = number_to_int32(arg_check_number_or_percent(L, 3, pic->logical_height, 1, nullptr));
    const int smooth = arg_opt_integer(L, 4, 0);
    return bgpic_scale_to(L, pic, w, h, smooth);
}

int cmd_create_gradient_bgpic(qmVmState *L) {
    check_args(L, 4, 8, 0, 0);
    static const int indexes[6] = {2, 3, 4, 5, 6, 7};
    return create_gradient_object(L, 0, indexes);
}

int cmd_create_textured_bgpic(qmVmState *L) {
    check_args(L, 2, 6, 0, 0);
    return create_textured_object(L, 0);
}

int cmd_brush_to_bgpic(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const qmidinfo brush = arg_check_id(L, 1);
    int automatic = 0;
    const int id = arg_check_new_id(L, 2, &automatic);
    qmBrushView b = {};
    if (int err = bgpic_find_brush(L, &brush, &b)) return err;
    // A vector brush whose size differs from its source's is refused. The test stands before
    // free_old, so a refused brush leaves the picture under the target number alone.
    if (b.kind == 1 && b.transformed) return ERR_TFVBRUSHBGPIC;
    if (int err = free_old(L, id, automatic)) return err;
    qmBGPicImages im = {};
    // The picture gets its own copy of the pixels, as the view only borrows the brush's. The
    // palette is copied only along with palette pixels.
    if (int err = copy_image_set(b.bitmap, b.mask, b.alpha, b.chunky, b.chunky ? b.palette : nullptr, 0, 0,
                                 b.width, b.height, 0, 0, nullptr, nullptr, &im.set.bitmap, &im.set.mask,
                                 &im.set.alpha, &im.set.chunky, &im.palette))
        return err;
    // Until bgpic_create succeeds the copies belong to this function, so each later error leaves
    // through here.
    auto fail = [&](int code) {
        free_image_parts(&im.set.bitmap, &im.set.mask, &im.set.alpha, &im.set.chunky, nullptr);
        qmos_free(im.palette);
        qmos_free(im.cycle_ranges);
        return code;
    };
    if (int err = cycle_ranges_copy(b.cycle_ranges, b.cycle_count, &im.cycle_ranges, &im.cycle_count))
        return fail(err);
    im.width = b.width, im.height = b.height, im.source_row_length = b.width;
    im.depth = b.depth, im.transparent_pen = b.transparent;
    qmidinfo nid = new_id(id, automatic);
    qmBGPic *pic = nullptr;
    if (int err = bgpic_create(&nid, b.kind, &im, nullptr, nullptr, &pic)) return fail(err);
    // The reference is taken only once the picture exists, which is why the fail path above has no
    // source to release.
    if (b.kind == 1 && b.image_source) pic->image_source = image_source_addref(b.image_source);
    return result(automatic, L, &nid);
}

int cmd_bgpic_to_brush(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    int automatic = 0;
    const int bid = arg_check_new_id(L, 2, &automatic);
    qmBGPic *pic = nullptr;
    if (int err = find_bgpic(L, &id, &pic, 0)) return err;
    // A vector picture converts only at its loaded size: loaded at 640x400 and now 320x200, it is
    // refused.
    if (pic->image_type == IMAGETYPE_VECTOR &&
        (pic->logical_width != pic->loaded_width || pic->logical_height != pic->loaded_height))
        return ERR_TFVBGPICBRUSH;
    // Kind 1 needs both a vector picture and its source. A vector picture without a source becomes
    // a pixel brush of kind 0.
    const int kind = pic->image_type == IMAGETYPE_VECTOR && pic->image_source ? 1 : 0;
    // The old brush is freed only after the refusals above, so a rejected picture does not cost
    // the script its existing brush.
    if (!automatic && bgpic_brush_hooks.free) {
        const qmidinfo old = {bid, nullptr};
        if (int err = bgpic_brush_hooks.free(L, &old, 0)) return err;
    }
    qmBrushNew n = {};
    const qmImageSet &s = pic->logical;
    if (int err = copy_image_set(s.bitmap, s.mask, s.alpha, s.chunky, s.chunky ? pic->palette : nullptr, 0, 0,
                                 pic->logical_width, pic->logical_height, 0, 0, nullptr, nullptr, &n.bitmap,
                                 &n.mask, &n.alpha, &n.chunky, &n.palette))
        return err;
    // Unlike in BrushToBGPic, the image source is released here too, because its reference is
    // taken before the brush is created and create has to receive it.
    auto fail = [&](int code) {
        free_image_parts(&n.bitmap, &n.mask, &n.alpha, &n.chunky, nullptr);
        qmos_free(n.palette);
        qmos_free(n.cycle_ranges);
        image_source_release(n.image_source);
        return code;
    };
    if (int err = cycle_ranges_copy(pic->cycle_ranges, pic->cycle_count, &n.cycle_ranges, &n.cycle_count))
        return fail(err);
    n.width = pic->logical_width, n.height = pic->logical_height;
    n.depth = pic->depth, n.transparent = pic->transparent_pen, n.kind = kind;
    if (kind == 1) n.image_source = image_source_addref(pic->image_source);
    qmidinfo nid = new_id(bid, automatic);
    // Without an installed create service the command ends in ERR_WRONGUSAGE, and the copies still
    // go through fail.
    const int err = bgpic_brush_hooks.create ? bgpic_brush_hooks.create(L, &nid, &n) : ERR_WRONGUSAGE;
    if (err) return fail(err);
    return result(automatic, L, &nid);
}

int cmd_create_bgpic(qmVmState *L) {
    check_args(L, 3, 5, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const int w = arg_check_integer(L, 2), h = arg_check_integer(L, 3);
    if (w <= 0 || h <= 0) return ERR_WRONGUSAGE;
    const int top = vm_get_top(L);
    // Finds the optional table at argument 4 or 5. With (1, 640, 480, {...}) the table is 4 and
    // the colour 0; with (1, 640, 480, colour, {...}) the table is 5 and argument 4 is the colour.
    int colour_index = 4, table = 0;
    if (top >= 4 && vm_type(L, 4) == QM_TTABLE) {
        colour_index = 0, table = 4;
    } else if (top >= 5) {
        table = 5;
    }
    const uint32_t colour = colour_index && top >= 4 ? uint32_t(number_to_int32(arg_opt_number(L, 4, 0))) : 0;
    // The all-ones default turns into -1 when converted to int below, which stands for no
    // transparent pen.
    unsigned transparent = unsigned(-1), fill_pen = 0;
    int transparent_given = 0, has_palette = 0;
    qmidinfo palette_id = {};
    if (table) {
        // A table is read only as the last argument. With exactly four arguments and no table, the
        // variable is already 0 and the colour comes from argument 4.
        if (table != top)
            table = 0;
        else
            arg_check_table(L, table);
    }
    if (table) {
        opt_get_uint(L, table, "transparentpen", &transparent, &transparent_given);
        opt_get_uint(L, table, "fillpen", &fill_pen, nullptr);
        opt_get_id(L, table, "palette", &palette_id, &has_palette);
    }
    uint32_t palette[256];
    int depth = 24, tpen = int(transparent), pen = int(fill_pen);
    const qmCycleRange *ranges = nullptr;
    int range_count = 0;
    if (has_palette) {
        // The lookup gets depth, pen and transparent pen by address, so the values used for the
        // picture are those it leaves there.
        if (int err = palette_lookup(&palette_id, palette, int(fill_pen), transparent_given, &depth, &pen,
                                     &tpen, &ranges, &range_count))
            return err;
    } else if (tpen != -1) {
        // A transparent pen has no meaning without a palette, so giving one alone is an error.
        // Like a failed palette lookup, it is caught before the old picture is freed.
        return ERR_WRONGUSAGE;
    }
    if (int err = free_old(L, id, automatic)) return err;
    qmidinfo nid = new_id(id, automatic);
    // With a palette the fill value is a pen number and the depth is the palette's; without one it
    // is a colour and the depth is 24.
    if (int err = bgpic_create_filled(&nid, w, h, has_palette ? uint32_t(pen) : colour,
                                      has_palette ? palette : nullptr, has_palette ? depth : 24, tpen, ranges,
                                      range_count, nullptr))
        return err;
    return result(automatic, L, &nid);
}

int cmd_free_bgpic(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return bgpic_free(L, &id, 1);
}

int cmd_select_bgpic(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    const int mode = arg_opt_integer(L, 2, SELMODE_LAYERS);
    const int combo = arg_opt_integer(L, 3, 0);
    const bool nil = vm_type(L, 1) == QM_TNIL;
    // Any mode other than layers goes straight to the general selection code and needs a real id;
    // nil is accepted only in layers mode.
    if (mode != SELMODE_LAYERS) {
        const qmidinfo id = arg_check_id(L, 1);
        return select_output_device(L, OBJ_BGPIC, &id, OUTPUT_BRUSH, 0, mode, combo);
    }
    displayarrayinfo *d = current_display;
    qmBGPic *pic = nullptr;
    if (!nil) {
        const qmidinfo id = arg_check_id(L, 1);
        if (int err = find_bgpic(L, &id, &pic, 0)) return err;
    } else if (d) {
        // Nil stands for the picture of the current display.
        pic = d->bgpic;
    }
    if (!d || !pic) return ERR_NOLAYERS;
    if (d->out_kind != OUTPUT_DISPLAY) {
        // Selecting the picture that is already selected changes nothing and succeeds. Any other
        // selection in force is ended first, except on a double-buffered display, where it is left
        // in place.
        if (d->out_kind == OUTPUT_BGPIC && current_output_bgpic == pic) return 0;
        if (!d->double_buffer) end_output_selection(L, d, 0);
    }
    if (!d->layers_on) return ERR_NOLAYERS;
    // The current display's own picture may be selected while it is on show; one shown elsewhere
    // may not.
    if (pic != d->bgpic && bgpic_is_displayed(pic)) return ERR_SELECTBGPIC;
    return output_select_picture_layers(L, d, pic);
}

int cmd_end_select(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    displayarrayinfo *d = current_display;
    // A double-buffered display is turned away even if its output is redirected, in line with
    // SelectBGPic, which does not end that selection either.
    if (!d || d->double_buffer || d->out_kind == OUTPUT_DISPLAY) return ERR_WRONGUSAGE;
    return end_output_selection(L, d, 0);
}

int cmd_copy_bgpic(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const qmidinfo src_id = arg_check_id(L, 1);
    int automatic = 0;
    const int id = arg_check_new_id(L, 2, &automatic);
    qmBGPic *src = nullptr;
    if (int err = find_bgpic(L, &src_id, &src, 0)) return err;
    // Copying a picture onto its own number is refused, because free_old would free the source
    // before it is copied. Only a source with a null handle can clash with a chosen number.
    if (!automatic && !src->header.id.handle && src->header.id.id == id) return ERR_WRONGUSAGE;
    if (int err = free_old(L, id, automatic)) return err;
    qmidinfo nid = new_id(id, automatic);
    // Marks the source for the length of the copy. The flag is cleared before the result is
    // tested, so a failed copy does not leave it set.
    src->copying = 1;
    const int err = bgpic_copy(L, src, &nid);
    src->copying = 0;
    if (err) return err;
    return result(automatic, L, &nid);
}

} // namespace

int cmd_load_bgpic(qmVmState *L); // bgpic_load.cpp

namespace {

// CreateGradientBGPic and CreateRainbowBGPic share one function, so a change to it changes both.
// The null row ends the table and must stay last.
const qmCommandEntry bgpic_commands[] = {
    {"DisplayBGPic", cmd_display_bgpic},
    {"DisplayBGPicPart", cmd_display_bgpic_part},
    {"ScaleBGPic", cmd_scale_bgpic},
    {"CreateGradientBGPic", cmd_create_gradient_bgpic},
    {"CreateRainbowBGPic", cmd_create_gradient_bgpic},
    {"CreateTexturedBGPic", cmd_create_textured_bgpic},
    {"BrushToBGPic", cmd_brush_to_bgpic},
    {"BGPicToBrush", cmd_bgpic_to_brush},
    {"CreateBGPic", cmd_create_bgpic},
    {"FreeBGPic", cmd_free_bgpic},
    {"LoadBGPic", cmd_load_bgpic},
    {"SelectBGPic", cmd_select_bgpic},
    {"EndSelect", cmd_end_select},
    {"CopyBGPic", cmd_copy_bgpic},
    {nullptr, nullptr},
};

// Adapts the store's lookup to the renderer's signature, turning its yes or no about pending
// pictures into the FBG_PENDING flag.
int render_find_bgpic(qmVmState *L, const qmidinfo *id, int pending, qmBGPic **out) {
    return find_bgpic(L, id, out, pending ? FBG_PENDING : 0);
}

} // namespace

int open_bgpic_library(qmVmState *L) {
    render_lookups.find_bgpic = render_find_bgpic;
    // a display's fill gradient is read by the same reader as the pictures' one
    display_option_services.read_gradient = [](qmVmState *S, int table, qmgradientinfo *g) {
        return gradient_read_options(S, table, g, 0, 0);
    };
    // The globals table is pushed as the place to register into, and setting the top to -2 drops
    // it again so that the stack ends level.
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, bgpic_commands, 0);
    vm_set_top(L, -2);
    bgpic_install_display_services();
    bgpic_images_install();
    bgpic_display_install();
    bgpic_install_brush_services();
    open_display_services.realize_bgpics = bgpics_realize;
    display_option_services.fill_texture = bgpic_fill_texture;
    display_option_services.update_scale = display_update_scale;
    // a layer-scaled display rebuilds its picture from the picture's source
    display_size_services.bgpic_scale_logical = bgpic_scale_to;
    // The service has no slot for the last argument of bgpic_rescale_for_display, so the wrapper
    // fixes it at 0.
    display_size_services.bgpic_rescale_shown = [](qmVmState *S, displayarrayinfo *d, qmBGPic *p) {
        return bgpic_rescale_for_display(S, d, p, 0);
    };
    display_size_services.bgpic_detach_layers = bgpic_detach_layers;
    // layers asking whether an object is still in use walk every picture, shown or not
    layer_content_services.next_bgpic = [](qmBGPic *after) { return after ? after->next : bgpic_list; };
    // The services above are installed by now; if the list cannot be registered, its error is
    // returned and the library is not recorded.
    if (int rc = register_object_list(&bgpic_list)) return rc;
    return record_library(bgpic_commands, "bgpic");
}

void bgpic_library_shutdown(qmVmState *L) {
    bgpics_free_all(L);
}

// Runs the same function that open_display_services.realize_bgpics points to. Pictures loaded
// while declaring get their pixels in this step.
int bgpic_library_realize(qmVmState *L) {
    return bgpics_realize(L);
}
