// The palette library's commands: thin wrappers that read their arguments and call the palette store,
// resolve_palette_source and the core of palette_lib.h; the command and constants tables and the opener.
#include "libs/palette/palette_commands.h"

#include <cstring>

#include "display/display.h"
#include "draw/draw_image.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blend.h"
#include "gfx/blit.h"
#include "gfx/palette_pen.h"
#include "imageops/imageops.h"
#include "layers/layers.h"
#include "libs/palette/palette_lib.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "objects/palette_std.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/message_table.h"
#include "runtime/services.h"
#include "shapes/renderer.h"
#include "text/engine/text_objects.h"
#include "text/fonts/fonts.h"

namespace {

// A palette object named by the argument.
qmPalette *arg_palette(qmVmState *L, int index, int *err) {
    // The lookup's status goes to *err and is not raised here, so callers must test err before
    // using the pointer, which starts out null.
    const qmidinfo id = arg_check_id(L, index);
    qmPalette *p = nullptr;
    *err = find_palette(&id, &p);
    return p;
}

// A number id frees the palette with that id first (a missing one is no error).
int free_for_new(qmVmState *L, int id, int automatic) {
    // An automatic id has no number yet, so no existing palette can be in its way.
    if (automatic) return 0;
    const qmidinfo old = {id, nullptr};
    qmPalette *p = nullptr;
    // A failed lookup counts as success here. If the palette does exist, the result of
    // palette_free is passed on, so a caller stops when the old one cannot be freed.
    return find_palette(&old, &p) == 0 ? palette_free(L, &old) : 0;
}

// A command returns an error code or the number of values it pushed. A number the script chose is
// already known to it, so nothing is pushed; an automatic id has to be handed back, or the script
// could not name the new palette.
int created(qmVmState *L, int automatic, const qmidinfo *id) {
    return automatic ? push_object_id(L, id) : 0;
}

// The handle value 1 is no real address, it only marks the id as automatic. Callers pass the
// result by address to palette_create and give the same variable to created() afterwards, so the
// id must not be pushed before the palette has been created.
qmidinfo new_id(int id, int automatic) {
    return automatic ? qmidinfo{0, reinterpret_cast<void *>(1)} : qmidinfo{id, nullptr};
}

// --- object commands ---

int cmd_create_palette(qmVmState *L) {
    check_args(L, 1, 3, 9, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    // Without options the palette has 8 bits, which is 256 pens, and -1 stands for no transparent
    // pen.
    int depth = 8, tpen = -1;
    qmCycleRange *ranges = nullptr;
    int range_count = 0;
    // Releases the cycle ranges on each way out of the function, including the error returns. It
    // keeps the address of the pointer, not its value, because cycle_table_read fills in ranges
    // only later. This function stays the owner even after palette_create has used the array.
    struct Hold {
        qmCycleRange **r;
        ~Hold() { qmos_free(*r); }
    } hold{&ranges};
    if (vm_get_top(L) >= 3 && vm_type(L, 3) == QM_TTABLE) {
        opt_get_int(L, 3, "depth", &depth, nullptr);
        // This check has to come first: the shifts by depth below and the 256 entry colour array
        // both rely on a depth of 1 to 8.
        if (depth < 1 || depth > 8) return ERR_DEPTHRANGE;
        opt_get_int(L, 3, "transparentpen", &tpen, nullptr);
        // Depth 4 has 16 pens, so -1 and 0 to 15 pass and 16 is refused.
        if (tpen != -1 && (tpen < 0 || tpen >= (1 << depth))) return ERR_PENRANGE;
        // The value for the key is left on top of the stack, where its type is tested. A missing
        // key gives nil and means no cycling, while another type that is not a table is an error.
        vm_push_string(L, "cycle");
        vm_direct_get(L, 3);
        const int type = vm_type(L, -1);
        if (type != QM_TNIL) {
            if (type != QM_TTABLE) {
                set_error_string("cycle");
                return ERR_TABEXPECTED2;
            }
            // The table sits on top of the stack, so vm_get_top gives its absolute index, which
            // stays right while the reader pushes values of its own. The pen count for the chosen
            // depth goes along as the limit.
            if (int err = cycle_table_read(vm_get_top(L), L, 1 << depth, &ranges, &range_count)) return err;
        }
        // Drops the fetched value, so the stack is as it was before the lookup.
        vm_set_top(L, -2);
    }
    // Bad options have already returned by now, so they leave an existing palette with this id
    // untouched.
    if (int rc = free_for_new(L, id, automatic)) return rc;
    // Starting from zero makes pens that the script's table leaves out black.
    uint32_t colours[256] = {};
    if (vm_type(L, 2) == QM_TTABLE) {
        // Reads from index 0, so the table index equals the pen number. With depth 2 only entries
        // 0 to 3 are looked at and further ones are ignored.
        for (int i = 0; i < (1 << depth); i++) {
            vm_direct_get_index(L, 2, i);
            const int type = vm_type(L, -1);
            // Only the low 24 bits are kept, so 0xFF102030 is stored as 0x102030.
            if (type == QM_TNUMBER)
                colours[i] = uint32_t(number_to_int32(vm_to_number(L, -1))) & 0xFFFFFF;
            else if (type != QM_TNIL)
                return ERR_NUMCALLBACK;
            // Pops the entry on each turn; otherwise up to 256 values would pile up on the stack.
            vm_set_top(L, -2);
        }
    } else {
        // An omitted argument and an explicit nil both select the default palette.
        const int standard =
            vm_get_top(L) >= 2 && vm_type(L, 2) != QM_TNIL ? arg_check_integer(L, 2) : PALETTE_DEFAULT;
        // Depth is passed by address and may come back changed, so from here on it describes the
        // standard palette and no longer the option.
        if (!standard_palette(standard, colours, &depth)) return ERR_UNKNOWNPALETTE;
        // the standard palette's depth replaces the option: the transparent pen must still fit
        if (tpen >= (1 << depth)) return ERR_PENRANGE;
    }
    qmidinfo nid = new_id(id, automatic);
    if (int err = palette_create(colours, &nid, depth, tpen, ranges, range_count, nullptr, nullptr))
        return err;
    return created(L, automatic, &nid);
}

int cmd_free_palette(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    // There is no lookup first, unlike in free_for_new, so what palette_free reports about an
    // unknown id reaches the script.
    return palette_free(L, &id);
}

int cmd_load_palette(qmVmState *L) {
    check_args(L, 2, 3, 9, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const char *file = arg_check_file_name(L, 2, 0, nullptr);
    char loader[256] = "", adapter[256] = "";
    if (vm_get_top(L) >= 3 && vm_type(L, 3) == QM_TTABLE) {
        // sizeof gives the full 256 bytes only because loader and adapter are arrays in this
        // function; with pointers it would give the pointer size.
        opt_get_string(L, 3, "loader", loader, sizeof loader, nullptr);
        opt_get_string(L, 3, "adapter", adapter, sizeof adapter, nullptr);
    }
    // The old palette goes before the file is read, so after a failed load the number names no
    // palette.
    if (int rc = free_for_new(L, id, automatic)) return rc;
    // Opens a progress message that each later path closes, with print_failed on the two errors or
    // print_done at the end. A new return in between has to do the same.
    print_progress(message_text(MSG_LOADINGPALETTE), file, 1);
    qmLoadedPalette loaded;
    if (int err = palette_load_file(file, loader, adapter, &loaded)) {
        print_failed();
        return err;
    }
    qmidinfo nid = new_id(id, automatic);
    // The colours and ranges belong to the local variable loaded, which lives until the function
    // returns. The loader is passed along as well, which cmd_copy_palette later takes from the
    // source palette.
    if (int err = palette_create(loaded.colours, &nid, loaded.depth, loaded.transparent_pen,
                                 loaded.ranges.data(), int(loaded.ranges.size()), loaded.loader, nullptr)) {
        print_failed();
        return err;
    }
    print_done();
    return created(L, automatic, &nid);
}

int cmd_save_palette(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int err = 0;
    qmPalette *p = arg_palette(L, 1, &err);
    if (err) return err;
    size_t len = 0;
    const char *file = arg_check_string(L, 2, &len);
    return palette_save_file(p, file);
}

int cmd_copy_palette(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int err = 0;
    qmPalette *src = arg_palette(L, 1, &err);
    if (err) return err;
    int automatic = 0;
    const int id = arg_check_new_id(L, 2, &automatic);
    // Copying a palette onto its own number would make free_for_new destroy the source before its
    // colours are read. For instance, 5 copied to 5 is refused. A source with a handle is not
    // known by number and cannot clash, nor can an automatic target.
    if (!automatic && !src->header.id.handle && src->header.id.id == id) return ERR_WRONGUSAGE;
    if (int rc = free_for_new(L, id, automatic)) return rc;
    qmidinfo nid = new_id(id, automatic);
    // The source's arrays are read directly here, which relies on the check above having ruled out
    // that src was just freed.
    if ((err = palette_create(src->colours, &nid, src->depth, src->transparent_pen, src->cycle_ranges,
                              src->cycle_count, src->loader, nullptr)))
        return err;
    return created(L, automatic, &nid);
}

// Fills the view with pointers into the source object and copies no colours, so the view is valid
// only as long as that object stays unchanged. The frame matters for animations and sprites alone.
int extract_from(qmVmState *L, int type, const qmidinfo *source, int frame, qmPaletteObjectView *v) {
    switch (type) {
    case OBJ_BGPIC: {
        qmBGPic *pic = nullptr;
        if (int err = find_bgpic(L, source, &pic, 0)) return err;
        *v = {pic->palette, pic->depth, pic->transparent_pen, pic->cycle_ranges, pic->cycle_count};
        return 0;
    }
    case OBJ_BRUSH: {
        qmBrush *b = nullptr;
        if (int err = find_brush(L, source, &b, 0)) return err;
        *v = {b->palette, b->depth, int(b->transparent_colour), b->cycle_ranges, b->cycle_count};
        return 0;
    }
    case OBJ_ANIM:
        // The hook can be unset. An animation is then answered like an unsupported type.
        return palette_hooks.extract_anim ? palette_hooks.extract_anim(L, source, frame, v) : ERR_WRONGUSAGE;
    case OBJ_SPRITE:
        // Same rule as for animations: no hook means wrong usage.
        return palette_hooks.extract_sprite ? palette_hooks.extract_sprite(L, source, frame, v)
                                            : ERR_WRONGUSAGE;
    case OBJ_FONT: {
        // colour bitmap fonts have a palette; pen 0 is their background
        qmFontObject *f = nullptr;
        if (int err = find_font_object(source, &f)) return err;
        // A font object may come without kind information. The view then has null colours and
        // depth 0, which cmd_extract_palette reports as a missing palette.
        const fontkindinfo *font = f->font;
        *v = {font ? font->color_palette : nullptr, font ? font->palette_depth : 0, 0, nullptr, 0};
        return 0;
    }
    default: return ERR_WRONGUSAGE;
    }
}

int cmd_extract_palette(qmVmState *L) {
    check_args(L, 3, 4, 9, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const int type = arg_check_integer(L, 2);
    const qmidinfo source = arg_check_id(L, 3);
    const int frame = arg_opt_integer(L, 4, 1);
    // Freeing the target first cannot destroy the source, because extract_from accepts no palette
    // objects as a source.
    if (int rc = free_for_new(L, id, automatic)) return rc;
    qmPaletteObjectView v = {};
    if (int err = extract_from(L, type, &source, frame, &v)) return err;
    // Catches objects that were found but have no palette. The depth test also keeps the shift
    // below and the pen count within 256.
    if (!v.colours || v.depth < 1 || v.depth > 8) return ERR_NEEDPALETTEIMAGE;
    qmidinfo nid = new_id(id, automatic);
    // A source's transparent value need not be a pen of its palette; a brush, for example,
    // supplies a colour field cast to int. Whatever does not fit becomes -1, for none: at depth 4,
    // 15 is kept and 16 is dropped.
    const int tpen = v.transparent_pen >= 0 && v.transparent_pen < (1 << v.depth) ? v.transparent_pen : -1;
    if (int err =
            palette_create(v.colours, &nid, v.depth, tpen, v.cycle_ranges, v.cycle_count, nullptr, nullptr))
        return err;
    return created(L, automatic, &nid);
}

// Held below +-2^62 (NaN: 0): a value beyond it names no pen of any palette, and sums of
// two (a first pen plus a count) cannot overflow.
int64_t arg_int64(qmVmState *L, int index) {
    // The limits are plus and minus 2^62 - 1, so the largest sum of two is 2^63 - 2, one below the
    // int64_t maximum.
    return number_clamp64(arg_check_number(L, index), 1 - (int64_t(1) << 62), (int64_t(1) << 62) - 1);
}

int cmd_cycle_palette(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    int err = 0;
    qmPalette *p = arg_palette(L, 1, &err);
    if (err) return err;
    const int64_t a = arg_int64(L, 2), b = arg_int64(L, 3);
    // An omitted or nil count means one step.
    const int64_t count = vm_get_top(L) >= 4 && vm_type(L, 4) != QM_TNIL ? arg_int64(L, 4) : 1;
    return palette_cycle(p, a, b, count);
}

int cmd_get_best_pen(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int err = 0;
    qmPalette *p = arg_palette(L, 1, &err);
    if (err) return err;
    // The colour goes through a 32-bit integer and loses its top byte, to match the 24-bit form in
    // which palette colours are kept.
    const uint32_t colour = uint32_t(number_to_int32(arg_check_number(L, 2)));
    vm_push_number(L, palette_nearest_pen(colour & 0xFFFFFF, p->colours, p->depth));
    return 1;
}

int cmd_set_gradient_palette(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    int err = 0;
    qmPalette *p = arg_palette(L, 1, &err);
    if (err) return err;
    palette_gradient(p, uint32_t(number_to_int32(arg_check_number(L, 2))),
                     uint32_t(number_to_int32(arg_check_number(L, 3))));
    return 0;
}

int cmd_set_standard_palette(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int err = 0;
    qmPalette *p = arg_palette(L, 1, &err);
    if (err) return err;
    return palette_set_standard(p, arg_check_integer(L, 2));
}

int cmd_copy_pens(qmVmState *L) {
    check_args(L, 4, 5, 0, 0);
    int err = 0;
    qmPalette *src = arg_palette(L, 1, &err);
    if (err) return err;
    // Nothing here stops both arguments from naming the same palette, so palette_copy_pens can
    // receive equal pointers and overlapping ranges.
    qmPalette *dst = arg_palette(L, 2, &err);
    if (err) return err;
    const int64_t first = arg_int64(L, 3), count = arg_int64(L, 4);
    // Without a target the pens keep their positions: first 16 and count 8 give a target of 16
    // too.
    const int64_t target = vm_get_top(L) >= 5 && vm_type(L, 5) != QM_TNIL ? arg_int64(L, 5) : first;
    return palette_copy_pens(src, dst, first, count, target);
}

// --- colour effects over the colour bitmap ---

// Runs the effect over the palette's pens; the colours keep a top byte of 0.
template <typename F> int effect(qmVmState *L, F run) {
    // The palette is looked up only now, after the calling command has read its other arguments,
    // so a wrong argument leaves the palette unchanged.
    int err = 0;
    qmPalette *p = arg_palette(L, 1, &err);
    if (err) return err;
    // The effect sees the palette as an image one pixel high with one pixel per pen, so depth 4
    // gives 16 by 1. That lets the ordinary bitmap functions work on it.
    err = run(p->colour_bitmap, 1 << p->depth);
    // The mask is applied even when the effect failed, since it may have changed some pens before
    // stopping.
    for (int i = 0; i < (1 << p->depth); i++)
        p->colours[i] &= 0xFFFFFF;
    return err;
}

int level_of(qmVmState *L, int index) {
    // Takes a plain number or a percentage of 255. Values outside are clamped, not refused: 300
    // becomes 255 and -5 becomes 0.
    return number_clamp(arg_check_number_or_percent(L, index, 255, 0, nullptr), 0, 255);
}

int cmd_tint_palette(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    const uint32_t colour = uint32_t(number_to_int32(arg_check_number(L, 2)));
    const int level = level_of(L, 3);
    return effect(
        L, [&](qmBitmap *bm, int n) { return blend_color_rect(bm, 0, 0, n, 1, colour & 0xFFFFFF, level); });
}

int cmd_invert_palette(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    return effect(L, [&](qmBitmap *bm, int n) { return invert_bitmap(bm, n, 1, nullptr); });
}

int cmd_palette_to_gray(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    return effect(L, [&](qmBitmap *bm, int n) { return gray_bitmap(bm, n, 1, 0, nullptr); });
}

int cmd_solarize_palette(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const int threshold = level_of(L, 2);
    return effect(L, [&](qmBitmap *bm, int n) { return solarize_bitmap(bm, n, 1, threshold); });
}

int cmd_gamma_palette(qmVmState *L) {
    check_args(L, 4, 4, 0, 0);
    const double r = arg_check_number(L, 2), g = arg_check_number(L, 3), b = arg_check_number(L, 4);
    return effect(L, [&](qmBitmap *bm, int n) { return gamma_bitmap(bm, n, 1, r, g, b); });
}

int cmd_contrast_palette(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const int raise = arg_check_integer(L, 2);
    const int steps = arg_opt_integer(L, 3, 1);
    // Refused before effect() runs, so zero or negative steps never reach the bitmap code.
    if (steps <= 0) return ERR_WRONGUSAGE;
    return effect(L, [&](qmBitmap *bm, int n) { return contrast_bitmap(bm, n, 1, raise, steps, nullptr); });
}

int cmd_modulate_palette(qmVmState *L) {
    check_args(L, 4, 4, 0, 0);
    const double b = arg_check_number(L, 2), s = arg_check_number(L, 3), h = arg_check_number(L, 4);
    // Zero is allowed for each of the three factors, only negative values are refused.
    if (b < 0 || s < 0 || h < 0) return ERR_WRONGUSAGE;
    return effect(L, [&](qmBitmap *bm, int n) { return modulate_bitmap(bm, n, 1, b, s, h); });
}

// --- settings ---

int cmd_select_palette(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const int type = arg_check_integer(L, 1);
    // With no second argument the id stays 0 with a null handle.
    qmidinfo id = {0, nullptr};
    if (vm_get_top(L) >= 2) {
        if (type == OBJ_LAYER) {
            if (!current_display || !current_display->layers_on) return ERR_NOLAYERS;
            int position = 0;
            // The background picture that is the current output takes precedence over the one
            // shown by the display.
            qmBGPic *pic = current_output_bgpic ? current_output_bgpic : current_display->bgpic;
            if (int err = get_layer_arg(L, 2, pic, &position)) return err;
            // The layer argument is resolved now, and the setting keeps the resulting position,
            // not the argument the script gave.
            id.id = position;
        } else {
            id = arg_check_id(L, 2);
        }
    }
    // Type and id are written together and only after the checks, so a failed call keeps the
    // previous selection. selected() copies both into each request.
    palette_settings.target_type = type;
    palette_settings.target_id = id;
    return 0;
}

int cmd_set_palette_mode(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int mode = arg_check_integer(L, 1);
    // The two values are those of PALETTEMODE_PEN (0) and PALETTEMODE_REMAP (1) in the constants
    // table.
    if (mode != 0 && mode != 1) return ERR_WRONGUSAGE;
    draw_globals.palette_mode = mode;
    return 0;
}

int cmd_set_dither_mode(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int mode = arg_check_integer(L, 1);
    // 0 is DITHERMODE_NONE and 1 is DITHERMODE_FLOYDSTEINBERG; a further mode needs both a
    // constant and a wider check.
    if (mode != 0 && mode != 1) return ERR_WRONGUSAGE;
    gfx_dither_mode = mode;
    return 0;
}

int cmd_set_transparent_threshold(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int level = arg_check_integer(L, 1);
    if (level < 0 || level > 255) return ERR_WRONGUSAGE;
    gfx_transparent_threshold = level;
    return 0;
}

int pen_setting(qmVmState *L, int kind) {
    check_args(L, 1, 1, 0, 0);
    const int pen = arg_check_integer(L, 1);
    // No palette is involved at this point, so the limit is that of the largest depth, 8 bits, and
    // not of the palette later drawn with.
    if (pen < 0 || pen > 255) return ERR_PENRANGE;
    switch (kind) {
    case 0:
        // The draw pen is held in two places, which have to be changed together.
        draw_globals.draw_pen = pen;
        draw_state.drawpen = pen;
        break;
    case 1: draw_state.shadowpen = pen; break;
    case 2: draw_state.borderpen = pen; break;
    // Kind 3, the bullet pen, has no field in draw_state and ends up here, so only the hook below
    // learns of it.
    default: break;
    }
    // The hook is optional and is told about all four kinds, after the drawing state has been
    // updated.
    if (palette_text_pen_hook) palette_text_pen_hook(kind, pen);
    return 0;
}

int cmd_set_draw_pen(qmVmState *L) {
    return pen_setting(L, 0);
}
int cmd_set_shadow_pen(qmVmState *L) {
    return pen_setting(L, 1);
}
int cmd_set_border_pen(qmVmState *L) {
    return pen_setting(L, 2);
}
int cmd_set_bullet_pen(qmVmState *L) {
    return pen_setting(L, 3);
}

// --- pen and palette commands through resolve_palette_source ---

qmPaletteRequest selected(qmVmState *L, int op, int source_arg) {
    // Builds a request aimed at the target chosen with SelectPalette. Clearing it first leaves
    // new_ranges null for the commands that bring no ranges. source_arg is the stack index of the
    // command's optional last argument, so it must move whenever a command gains or loses an
    // argument.
    qmPaletteRequest r = {};
    r.L = L;
    r.type = palette_settings.target_type;
    r.id = palette_settings.target_id;
    r.op = op;
    r.source_arg = source_arg;
    r.dither = 1;
    return r;
}

qmPaletteRequest on_palette(qmVmState *L, int op, int source_arg) {
    // Starts from the common request and then replaces the selected target by the palette in
    // argument 1. The remaining arguments therefore sit one place further on than in the commands
    // for the selected target: the pen is argument 1 in SetPen and 2 in SetPalettePen.
    qmPaletteRequest r = selected(L, op, source_arg);
    r.type = OBJ_PALETTE;
    r.id = arg_check_id(L, 1);
    return r;
}

// Runs the request and releases new_ranges whatever the outcome. The request is taken by reference
// because callers read r.result afterwards.
int resolve(qmPaletteRequest &r) {
    const int err = resolve_palette_source(&r);
    qmos_free(r.new_ranges);
    return err;
}

int cmd_set_palette(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    int err = 0;
    qmPalette *p = arg_palette(L, 1, &err);
    if (err) return err;
    qmPaletteRequest r = selected(L, PALOP_SETPALETTE, 2);
    // The request borrows the palette's arrays, so the palette must outlive the resolve call.
    r.colours = p->colours, r.depth = p->depth, r.transparent_pen = p->transparent_pen;
    r.ranges = p->cycle_ranges, r.range_count = p->cycle_count;
    return resolve(r);
}

int cmd_set_depth(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    qmPaletteRequest r = selected(L, PALOP_DEPTH, 2);
    r.depth = arg_check_integer(L, 1);
    return resolve(r);
}

int cmd_set_cycle_table(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    arg_check_table(L, 1);
    qmPaletteRequest r = selected(L, PALOP_CYCLETABLE, 2);
    // The target's depth is not known yet, so ranges are read against the maximum of 256 pens,
    // where cmd_create_palette uses its own depth.
    if (int err = cycle_table_read(1, L, 256, &r.new_ranges, &r.new_count)) return err;
    // This guard frees the ranges, which is why resolve_palette_source is called directly below:
    // going through resolve() would release the same array twice.
    struct Hold {
        qmCycleRange **r;
        ~Hold() { qmos_free(*r); }
    } hold{&r.new_ranges};
    const int err = resolve_palette_source(&r);
    return err;
}

int cmd_set_pen(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    qmPaletteRequest r = selected(L, PALOP_SETPEN, 3);
    r.pen = arg_check_integer(L, 1);
    r.colour = uint32_t(number_to_int32(arg_check_number(L, 2)));
    return resolve(r);
}

int cmd_get_pen(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    qmPaletteRequest r = selected(L, PALOP_GETPEN, 2);
    r.pen = arg_check_integer(L, 1);
    if (int err = resolve(r)) return err;
    // The cast keeps a result with its top bit set from appearing negative: 0xFFFFFFFF is pushed
    // as 4294967295, not as -1.
    vm_push_number(L, double(uint32_t(r.result)));
    return 1;
}

int cmd_read_pen(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    qmPaletteRequest r = selected(L, PALOP_READPEN, 3);
    r.x = arg_check_integer(L, 1), r.y = arg_check_integer(L, 2);
    // Negative coordinates answer -1 without resolving the target, so they raise no error about it
    // either.
    if (r.x < 0 || r.y < 0) {
        vm_push_number(L, -1);
        return 1;
    }
    if (int err = resolve(r)) return err;
    // There is no unsigned cast here, unlike in cmd_get_pen, so a negative result stays negative
    // for the script.
    vm_push_number(L, double(r.result));
    return 1;
}

int cmd_write_pen(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    qmPaletteRequest r = selected(L, PALOP_WRITEPEN, 4);
    r.x = arg_check_integer(L, 1), r.y = arg_check_integer(L, 2);
    r.pen = arg_check_integer(L, 3);
    // Writing at a negative position is silently ignored. The pen has been read by then, so a
    // wrong type for it is still noticed.
    if (r.x < 0 || r.y < 0) return 0;
    return resolve(r);
}

int cmd_set_transparent_pen(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    qmPaletteRequest r = selected(L, PALOP_TRANSPARENTPEN, 2);
    // Read as a number and then converted, because the constant NOPEN is 4294967295, which is more
    // than a signed 32-bit integer can hold.
    r.transparent_pen = number_to_int32(arg_check_number(L, 1));
    return resolve(r);
}

int cmd_set_palette_pen(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    qmPaletteRequest r = on_palette(L, PALOP_SETPEN, 4);
    r.pen = arg_check_integer(L, 2);
    r.colour = uint32_t(number_to_int32(arg_check_number(L, 3)));
    return resolve(r);
}

int cmd_get_palette_pen(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    qmPaletteRequest r = on_palette(L, PALOP_GETPEN, 3);
    r.pen = arg_check_integer(L, 2);
    if (int err = resolve(r)) return err;
    vm_push_number(L, double(uint32_t(r.result)));
    return 1;
}

int cmd_set_palette_depth(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    qmPaletteRequest r = on_palette(L, PALOP_DEPTH, 3);
    r.depth = arg_check_integer(L, 2);
    return resolve(r);
}

int cmd_set_palette_transparent_pen(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    qmPaletteRequest r = on_palette(L, PALOP_TRANSPARENTPEN, 3);
    // Same conversion as in cmd_set_transparent_pen, so NOPEN can be given here too.
    r.transparent_pen = number_to_int32(arg_check_number(L, 2));
    return resolve(r);
}

// The null pair marks the end, so new commands go before it. The opener uses this one table both
// to register the commands and to record the library.
const qmCommandEntry palette_commands[] = {
    {"CreatePalette", cmd_create_palette},
    {"FreePalette", cmd_free_palette},
    {"LoadPalette", cmd_load_palette},
    {"SavePalette", cmd_save_palette},
    {"CopyPalette", cmd_copy_palette},
    {"ExtractPalette", cmd_extract_palette},
    {"CyclePalette", cmd_cycle_palette},
    {"GetBestPen", cmd_get_best_pen},
    {"SetGradientPalette", cmd_set_gradient_palette},
    {"SetStandardPalette", cmd_set_standard_palette},
    {"CopyPens", cmd_copy_pens},
    {"TintPalette", cmd_tint_palette},
    {"InvertPalette", cmd_invert_palette},
    {"PaletteToGray", cmd_palette_to_gray},
    {"SolarizePalette", cmd_solarize_palette},
    {"GammaPalette", cmd_gamma_palette},
    {"ContrastPalette", cmd_contrast_palette},
    {"ModulatePalette", cmd_modulate_palette},
    {"SelectPalette", cmd_select_palette},
    {"SetPaletteMode", cmd_set_palette_mode},
    {"SetDitherMode", cmd_set_dither_mode},
    {"SetTransparentThreshold", cmd_set_transparent_threshold},
    {"SetDrawPen", cmd_set_draw_pen},
    {"SetShadowPen", cmd_set_shadow_pen},
    {"SetBorderPen", cmd_set_border_pen},
    {"SetBulletPen", cmd_set_bullet_pen},
    {"SetPalette", cmd_set_palette},
    {"SetDepth", cmd_set_depth},
    {"SetCycleTable", cmd_set_cycle_table},
    {"SetPen", cmd_set_pen},
    {"GetPen", cmd_get_pen},
    {"ReadPen", cmd_read_pen},
    {"WritePen", cmd_write_pen},
    {"SetTransparentPen", cmd_set_transparent_pen},
    {"SetPalettePen", cmd_set_palette_pen},
    {"GetPalettePen", cmd_get_palette_pen},
    {"SetPaletteDepth", cmd_set_palette_depth},
    {"SetPaletteTransparentPen", cmd_set_palette_transparent_pen},
    {nullptr, nullptr},
};

// The values are written out as literals and must agree with those the code uses, such as
// PALETTE_DEFAULT in cmd_create_palette. The standard palettes run without a gap from -1000 to
// -985. The entry with a null name ends the table.
const qmConstantEntry palette_constants[] = {
    {"PALETTEMODE_REMAP", nullptr, 1},    {"PALETTEMODE_PEN", nullptr, 0},
    {"DITHERMODE_NONE", nullptr, 0},      {"DITHERMODE_FLOYDSTEINBERG", nullptr, 1},
    {"PALETTE_DEFAULT", nullptr, -1000},  {"PALETTE_CGA", nullptr, -999},
    {"PALETTE_EGA", nullptr, -998},       {"PALETTE_OCS", nullptr, -997},
    {"PALETTE_AGA", nullptr, -996},       {"PALETTE_WORKBENCH", nullptr, -995},
    {"PALETTE_MACINTOSH", nullptr, -994}, {"PALETTE_WINDOWS", nullptr, -993},
    {"PALETTE_GRAY4", nullptr, -992},     {"PALETTE_GRAY8", nullptr, -991},
    {"PALETTE_GRAY16", nullptr, -990},    {"PALETTE_GRAY32", nullptr, -989},
    {"PALETTE_GRAY64", nullptr, -988},    {"PALETTE_GRAY128", nullptr, -987},
    {"PALETTE_GRAY256", nullptr, -986},   {"PALETTE_MONOCHROME", nullptr, -985},
    {"NOPEN", nullptr, 4294967295.0},     {nullptr, nullptr, 0},
};

} // namespace

int open_palette_library(qmVmState *L) {
    // The globals table is pushed for register_library, which gets no library name, and is dropped
    // again right after, so the commands go in as globals.
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, palette_commands, 0);
    vm_set_top(L, -2);
    register_constants(L, palette_constants, 0);
    palette_settings_reset();
    // A failure to install the services ends the opening here, and the library is not recorded.
    if (int rc = palette_install_services()) return rc;
    return record_library(palette_commands, "palette");
}

// Needs the state to be still alive, since it is passed on for freeing the palettes.
void palette_library_shutdown(qmVmState *L) {
    palettes_free_all(L);
}
