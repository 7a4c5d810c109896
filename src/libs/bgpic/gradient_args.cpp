// Reading gradients from script values and making gradient and textured objects from them.
#include "libs/bgpic/gradient_args.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "objects/bgpic.h"
#include "objects/bgpic_images.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/command.h"

namespace {

// Turns a stack index counted from the top into one counted from the bottom, so that it still
// names the same slot after later pushes. With five values on the stack, -1 becomes 5 + 1 - 1 = 5.
int abs_index(qmVmState *L, int i) {
    return i > 0 ? i : vm_get_top(L) + 1 + i;
}

// A fraction 0..1 under the key, when present.
int read_fraction(qmVmState *L, int table, const char *key, double *out) {
    if (!key) return 0;
    double v = 0;
    // An absent key is no error: the value already in the gradient stays.
    if (!opt_get_number(L, table, key, &v, nullptr)) return 0;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(v >= 0 && v <= 1)) return ERR_WRONGUSAGE;
    *out = v;
    return 0;
}

// The key is stored as the error string before the code is returned, so the error can name the
// table field that was wrong.
int numtable_error(const char *key) {
    set_error_string(key);
    return ERR_NUMTABLEARG;
}

} // namespace

// Leaves the stack at its starting height on each return. After an error the fractions and some
// stops may already be overwritten, but stop_count still has its old value. stops_found is set to
// 1 when stops were read and is otherwise left alone, so the caller has to clear it first.
int gradient_read_table(qmVmState *L, int table, qmgradientinfo *g, const char *cx_key, const char *cy_key,
                        const char *balance_key, const char *border_key, const char *colours_key,
                        int *stops_found) {
    table = abs_index(L, table);
    // The style must be settled before this call. For other styles these four keys are not even
    // looked at, so an out-of-range centre passes unnoticed there.
    if (g->style == GRADIENT_RADIAL || g->style == GRADIENT_CONICAL) {
        if (int err = read_fraction(L, table, cx_key, &g->center_x)) return err;
        if (int err = read_fraction(L, table, cy_key, &g->center_y)) return err;
        if (int err = read_fraction(L, table, balance_key, &g->balance)) return err;
        if (int err = read_fraction(L, table, border_key, &g->border)) return err;
    }
    push_raw_field(L, table, colours_key);
    const int t = vm_get_top(L);
    // Without a colours key the stop count in the gradient stays as it was, unlike an empty table,
    // which sets it to 0.
    if (vm_type(L, t) == QM_TNIL) {
        vm_set_top(L, t - 1);
        return 0;
    }
    if (vm_type(L, t) != QM_TTABLE) {
        vm_set_top(L, t - 1);
        return ERR_TABEXPECTED;
    }
    int err = 0, k = 0;
    // The table is flat and counts from 0: stop k has its colour at 2k and its position at 2k + 1.
    // Colours at 0 and 2 with positions at 1 and 3 give two stops, and the loop ends with k = 2
    // when index 4 is nil.
    for (;; k++) {
        vm_direct_get_index(L, t, 2 * k);
        vm_direct_get_index(L, t, 2 * k + 1);
        const int ct = vm_type(L, -2), pt = vm_type(L, -1);
        // A nil colour ends the list, and k is then the number of complete stops. Since this comes
        // before the limit check below, a table with exactly GRADIENT_STOP_MAX stops is accepted.
        if (ct == QM_TNIL) {
            vm_set_top(L, t);
            break;
        }
        if (ct != QM_TNUMBER)
            err = numtable_error(colours_key);
        else if (pt == QM_TNIL)
            err = ERR_MISSINGPARAMTR;
        else if (pt != QM_TNUMBER)
            err = numtable_error(colours_key);
        else if (k >= GRADIENT_STOP_MAX)
            err = ERR_INTERNAL;
        // Reached without an error only when both values are numbers and k is inside the stops
        // array, which keeps the write below in bounds.
        if (!err) {
            const double c = vm_to_number(L, -2), pos = vm_to_number(L, -1);
            if (!(pos >= 0 && pos <= 1))
                err = ERR_WRONGUSAGE;
            else
                g->stops[k] = {uint32_t(number_to_int32(c)), pos};
        }
        vm_set_top(L, t);
        if (err) break;
    }
    vm_set_top(L, t - 1);
    if (err) return err;
    // A single stop spans no range and is refused; none at all is allowed and leaves a gradient of
    // just the start and end colours.
    if (k == 1) return ERR_WRONGUSAGE;
    g->stop_count = k;
    if (k > 0 && stops_found) *stops_found = 1;
    return 0;
}

int gradient_read_args(qmVmState *L, int index, qmgradientinfo *g) {
    const int style = g->style; // the style the caller stored survives the reset
    gradient_init(g, 0);
    g->style = style;
    // Styles 0 and 1 are shorthands for a linear gradient at 0 and 90 degrees, and for them the
    // angle argument is ignored. A radial gradient ignores it as well and keeps the angle from the
    // reset.
    if (g->style == 0) {
        g->style = GRADIENT_LINEAR, g->angle = 0;
    } else if (g->style == 1) {
        g->style = GRADIENT_LINEAR, g->angle = 90;
    } else if (g->style == GRADIENT_LINEAR || g->style == GRADIENT_CONICAL) {
        g->angle = arg_opt_integer(L, index, 0);
    }
    if (vm_get_top(L) > index) {
        arg_check_table(L, index + 1);
        return gradient_read_table(L, index + 1, g, "centerx", "centery", "balance", "border", "colors",
                                   nullptr);
    }
    return 0;
}

int gradient_read_options(qmVmState *L, int table, qmgradientinfo *g, int keep, int reset) {
    table = abs_index(L, table);
    // With reset, keys missing from the table end up with what gradient_init leaves; without it
    // they keep the caller's values, so a table can change just a part of a gradient.
    if (reset) gradient_init(g, keep);
    // Read ahead of gradient_read_table, which uses the style to decide whether centre, balance
    // and border count. The 0 and 1 shorthands of gradient_read_args are not translated here.
    opt_get_int(L, table, "gradientstyle", &g->style, nullptr);
    opt_get_uint(L, table, "gradientstartcolor", &g->start_color, nullptr);
    opt_get_uint(L, table, "gradientendcolor", &g->end_color, nullptr);
    opt_get_int(L, table, "gradientangle", &g->angle, nullptr);
    return gradient_read_table(L, table, g, "gradientcenterx", "gradientcentery", "gradientbalance",
                               "gradientborder", "gradientcolors", nullptr);
}

void gradient_to_table(qmVmState *L, const char *prefix, const qmgradientinfo *g) {
    char key[256];
    // Each call overwrites the one shared buffer, so a returned key must be used before the next
    // call. The prefix "gradient" with "style" gives "gradientstyle", the key
    // gradient_read_options looks for.
    auto name = [&](const char *n) {
        std::snprintf(key, sizeof key, "%s%s", prefix, n);
        return key;
    };
    table_put_int(L, name("style"), g->style);
    table_put_int(L, name("startcolor"), int(g->start_color));
    table_put_int(L, name("endcolor"), int(g->end_color));
    table_put_int(L, name("angle"), g->angle);
    table_put_number(L, name("centerx"), g->center_x);
    table_put_number(L, name("centery"), g->center_y);
    table_put_number(L, name("balance"), g->balance);
    table_put_number(L, name("border"), g->border);
    if (g->stop_count == 0) return;
    // The target's index is taken before the key and the new table are pushed on top of it.
    const int t = vm_get_top(L);
    vm_push_string(L, name("colors"));
    vm_new_table(L);
    // Same flat layout as gradient_read_table expects: stop 1 goes to indexes 2 and 3.
    for (int i = 0; i < g->stop_count && i < GRADIENT_STOP_MAX; i++) {
        vm_push_number(L, g->stops[i].color);
        vm_direct_set_index(L, -2, 2 * i);
        vm_push_number(L, g->stops[i].position);
        vm_direct_set_index(L, -2, 2 * i + 1);
    }
    vm_set_field(L, t);
}

namespace {

// The size arguments at the indexes: default the logical size of the output picture, 0 or less 1218.
int read_size(qmVmState *L, int wi, int hi, int *w, int *h) {
    // With no output picture the defaults are 0, so a script that omits a size then gets the
    // dimensions error.
    const qmBGPic *cur = current_output_bgpic;
    *w = number_to_int32(arg_opt_number(L, wi, cur ? cur->logical_width : 0));
    *h = number_to_int32(arg_opt_number(L, hi, cur ? cur->logical_height : 0));
    return *w <= 0 || *h <= 0 ? ERR_BADDIMENSIONS : 0;
}

// A script that chose its own number gets no result back; one that asked for an automatic id gets
// the new object's id.
int push_result(qmVmState *L, int automatic, const qmidinfo *id) {
    return automatic ? push_object_id(L, id) : 0;
}

int free_old(qmVmState *L, int make_brush, int id, int automatic) {
    if (automatic) return 0;
    const qmidinfo old = {id, nullptr};
    if (make_brush) return bgpic_brush_hooks.free ? bgpic_brush_hooks.free(L, &old, 0) : 0;
    return bgpic_free(L, &old, 0);
}

} // namespace

int create_gradient_object(qmVmState *L, int make_brush, const int ix[6]) {
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    qmgradientinfo g = {};
    g.style = arg_check_integer(L, ix[0]);
    g.start_color = uint32_t(arg_check_integer(L, ix[1]));
    g.end_color = uint32_t(arg_check_integer(L, ix[2]));
    int w = 0, h = 0;
    // Size and gradient are read before free_old, so a refused argument leaves an existing object
    // with this number untouched.
    if (int err = read_size(L, ix[3], ix[4], &w, &h)) return err;
    if (int err = gradient_read_args(L, ix[5], &g)) return err;
    if (int err = free_old(L, make_brush, id, automatic)) return err;
    if (!image_size_ok(w, h)) return ERR_BITMAP;
    qmBitmap *bm = alloc_bitmap(w, h, 0, nullptr);
    if (!bm) return ERR_BITMAP;
    fill_bitmap_gradient(bm, 0, 0, w, h, &g);
    // For an automatic id the non-null handle is just a mark; the create call receives the address
    // of nid, and push_result later passes on what it holds.
    qmidinfo nid = {automatic ? 0 : id, automatic ? reinterpret_cast<void *>(1) : nullptr};
    if (make_brush) {
        qmBrushNew b = {};
        b.bitmap = bm, b.width = w, b.height = h, b.depth = 24, b.transparent = -1;
        const int err = bgpic_brush_hooks.create ? bgpic_brush_hooks.create(L, &nid, &b) : ERR_WRONGUSAGE;
        // The bitmap still belongs to this function when creation fails, and to the new object
        // once it succeeds.
        if (err) {
            free_bitmap(bm);
            return err;
        }
        return push_result(L, automatic, &nid);
    }
    qmBGPicImages im = {};
    im.set.bitmap = bm;
    im.width = w, im.height = h, im.source_row_length = w;
    im.depth = 24, im.transparent_pen = -1;
    qmBGPicFill fill = {};
    fill.fill_type = FILL_GRADIENT;
    fill.gradient = g;
    fill.made_from_fill = 1;
    if (int err = bgpic_create(&nid, IMAGETYPE_VECTOR, &im, nullptr, &fill, nullptr)) {
        free_bitmap(bm);
        return err;
    }
    return push_result(L, automatic, &nid);
}

int create_textured_object(qmVmState *L, int make_brush) {
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const qmidinfo tex = arg_check_id(L, 2);
    int w = 0, h = 0;
    if (int err = read_size(L, 3, 4, &w, &h)) return err;
    const int tx = number_to_int32(arg_opt_number(L, 5, 0)), ty = number_to_int32(arg_opt_number(L, 6, 0));
    // The old brush is freed before the texture is looked up, so a brush textured with itself
    // would lose its source. A picture may share the number, because the texture is looked up
    // among brushes.
    if (make_brush && !automatic && !tex.handle && tex.id == id) return ERR_WRONGUSAGE;
    if (int err = free_old(L, make_brush, id, automatic)) return err;
    qmBrushView b = {};
    if (int err = bgpic_find_brush(L, &tex, &b)) return err;
    qmBitmap *bm = nullptr, *pens = nullptr;
    uint32_t *palette = nullptr;
    qmBGPicFill fill = {};
    // Until creation succeeds the image, the palette and the fill's texture copy are owned here,
    // so each failure after the first allocation leaves through this.
    auto fail = [&](int code) {
        free_image_parts(&bm, nullptr, nullptr, &pens, nullptr);
        qmos_free(palette);
        bgpic_fill_free_texture(&fill);
        return code;
    };
    if (!image_size_ok(w, h)) return b.chunky ? ERR_ALLOCCHUNKY : ERR_BITMAP;
    // A texture made of pens gives a result made of pens with its own copy of the 1024-byte
    // palette, 256 entries of 4 bytes. Otherwise the result is a bitmap, so one of bm and pens
    // stays null.
    if (b.chunky) {
        if (!(pens = alloc_chunky(w, h, 0))) return fail(ERR_ALLOCCHUNKY);
        if (!(palette = static_cast<uint32_t *>(qmos_alloc(1024, 1)))) return fail(ERR_MEM);
        if (b.palette) std::memcpy(palette, b.palette, 1024);
    } else if (!(bm = alloc_bitmap(w, h, 0, nullptr))) {
        return fail(ERR_BITMAP);
    }
    qmTileJob job = {};
    job.target = bm, job.target_plane = pens;
    job.width = w, job.height = h;
    job.texture = b.bitmap, job.texture_pens = b.chunky, job.palette = b.palette;
    job.start_x = tx, job.start_y = ty;
    job.tile_width = b.width, job.tile_height = b.height;
    tile_texture(&job);
    qmidinfo nid = {automatic ? 0 : id, automatic ? reinterpret_cast<void *>(1) : nullptr};
    if (make_brush) {
        qmBrushNew n = {};
        n.bitmap = bm, n.chunky = pens, n.palette = palette;
        n.width = w, n.height = h, n.depth = b.depth, n.transparent = -1;
        const int err = bgpic_brush_hooks.create ? bgpic_brush_hooks.create(L, &nid, &n) : ERR_WRONGUSAGE;
        if (err) return fail(err);
        return push_result(L, automatic, &nid);
    }
    fill.fill_type = FILL_TEXTURE;
    fill.texture_brush = tex;
    fill.texture_x = tx, fill.texture_y = ty;
    fill.texture_width = b.width, fill.texture_height = b.height;
    fill.made_from_fill = 1;
    // The picture's fill gets its own copy of the texture, so it does not rely on the brush's
    // pixels staying as they are.
    if (int err = copy_image_set(b.bitmap, nullptr, nullptr, b.chunky, b.chunky ? b.palette : nullptr, 0, 0,
                                 b.width, b.height, 0, 0, nullptr, nullptr, &fill.texture_bitmap, nullptr,
                                 nullptr, &fill.texture_chunky, &fill.texture_palette))
        return fail(err);
    qmBGPicImages im = {};
    im.set.bitmap = bm, im.set.chunky = pens;
    im.width = w, im.height = h, im.source_row_length = w;
    im.depth = b.chunky ? b.depth : 24, im.transparent_pen = -1;
    im.palette = palette;
    if (int err = bgpic_create(&nid, IMAGETYPE_VECTOR, &im, nullptr, &fill, nullptr)) return fail(err);
    return push_result(L, automatic, &nid);
}
