// The backfill of a full screen: a second, borderless display behind a display that is smaller than
// its monitor, showing a colour, a gradient, a texture or a picture. Its brush and picture are made
// through the registered commands of the brush and bgpic libraries, as a script would make them, so
// that they live in the same object lists and are freed the same way.
#include <cstring>

#include "display/display_backend.h"
#include "display/monitors.h"
#include "display/open_display.h"
#include "display/positions.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "libs/display/display_lib.h"
#include "objects/bgpic.h"
#include "objects/brush.h"
#include "runtime/attributes.h"
#include "runtime/command.h"

namespace {

bool has_id(const qmidinfo &id) {
    return id.handle || id.id;
}

// Runs the command pushed below its nargs arguments, keeping one result: 0 with the result on the
// stack top, or the command's error code with nothing left. The player's own call: it runs no script
// code, whatever the script stored under the command's name.
int run_command(qmVmState *L, int nargs) {
    return vm_protected_call_internal(L, nargs, 1);
}

// The object a creating command handed back for a Nil id.
qmidinfo result_id(qmVmState *L) {
    qmidinfo id{};
    if (vm_type(L, -1) == QM_TLIGHTUSERDATA)
        id.handle = vm_to_userdata(L, -1);
    else if (vm_is_number(L, -1))
        id.id = number_to_int32(vm_to_number(L, -1));
    vm_set_top(L, -2);
    return id;
}

// A command unknown to the program (its library is not opened) fails like a missing object.
constexpr int ERR_NO_COMMAND = ERR_WRONGUSAGE;

int make_brush(qmVmState *L, displayarrayinfo *d, const qmos_backfillstyle *b) {
    const int top = vm_get_top(L);
    vm_check_stack(L, 6);
    int nargs = 0;
    if (b->brush_file[0]) {
        if (!push_registered_command(L, "LoadBrush")) return ERR_NO_COMMAND;
        vm_push_nil(L);
        char file[BRUSH_FILE_SIZE];
        std::memcpy(file, b->brush_file, sizeof file);
        file[sizeof file - 1] = 0;
        vm_push_string(L, file);
        nargs = 2;
        if (b->type == BACKFILL_PICTURE && b->trans_color != 0xFFFFFFFFu) {
            vm_new_table(L);
            vm_push_string(L, "transparency");
            vm_push_number(L, b->trans_color & 0xFFFFFFu);
            vm_direct_set(L, -3);
            nargs = 3;
        }
    } else {
        if (!push_registered_command(L, "CopyBrush")) return ERR_NO_COMMAND;
        vm_push_number(L, b->brush);
        vm_push_nil(L);
        nargs = 2;
    }
    // the brush loads quietly: no progress print for an object the script did not ask for
    const int quiet = runtime_attrs.quiet;
    runtime_attrs.quiet = 1;
    const int rc = run_command(L, nargs);
    runtime_attrs.quiet = quiet;
    if (rc) {
        vm_set_top(L, top);
        return rc;
    }
    d->backfill_brush_id = result_id(L);
    vm_set_top(L, top);
    return 0;
}

// CreateBGPic(Nil, width, height, colour), or CreateGradientBGPic(Nil, 0, start, end, width, height).
int make_plain_bgpic(qmVmState *L, int width, int height, uint32_t start, uint32_t end, bool gradient,
                     qmidinfo *out) {
    vm_check_stack(L, 8);
    if (gradient) {
        if (!push_registered_command(L, "CreateGradientBGPic")) return ERR_NO_COMMAND;
        vm_push_nil(L);
        vm_push_number(L, 0);
        vm_push_number(L, start & 0xFFFFFFu);
        vm_push_number(L, end & 0xFFFFFFu);
        vm_push_number(L, width);
        vm_push_number(L, height);
        if (int rc = run_command(L, 6)) return rc;
    } else {
        if (!push_registered_command(L, "CreateBGPic")) return ERR_NO_COMMAND;
        vm_push_nil(L);
        vm_push_number(L, width);
        vm_push_number(L, height);
        // an unset colour (0xFFFFFFFF) is black
        vm_push_number(L, start == 0xFFFFFFFFu ? 0 : start & 0xFFFFFFu);
        if (int rc = run_command(L, 4)) return rc;
    }
    *out = result_id(L);
    return 0;
}

int make_textured_bgpic(qmVmState *L, const qmidinfo &brush, int width, int height, qmidinfo *out) {
    vm_check_stack(L, 6);
    if (!push_registered_command(L, "CreateTexturedBGPic")) return ERR_NO_COMMAND;
    vm_push_nil(L);
    push_object_id(L, &brush);
    vm_push_number(L, width);
    vm_push_number(L, height);
    if (int rc = run_command(L, 4)) return rc;
    *out = result_id(L);
    return 0;
}

int scale_brush(qmVmState *L, const qmidinfo &brush, int width, int height, int smooth) {
    vm_check_stack(L, 6);
    if (!push_registered_command(L, "ScaleBrush")) return ERR_NO_COMMAND;
    push_object_id(L, &brush);
    vm_push_number(L, width);
    vm_push_number(L, height);
    vm_push_number(L, smooth ? 1 : 0);
    const int rc = run_command(L, 4);
    if (!rc) vm_set_top(L, -2);
    return rc;
}

// The picture backfill's brush, copied into the picture at the backfill's position with its mask or
// alpha channel, clipped to the picture.
int stamp_brush(qmVmState *L, const qmidinfo &brush_id, const qmidinfo &pic_id, const qmos_backfillstyle *b) {
    qmBitmap *bitmap = nullptr, *mask = nullptr, *alpha = nullptr, *chunky = nullptr;
    uint32_t *palette = nullptr, transparent = 0;
    int bw = 0, bh = 0, depth = 0;
    if (!get_brush_images(&brush_id, &bitmap, &mask, &alpha, &chunky, &palette, &bw, &bh, &depth,
                          &transparent) ||
        !bitmap)
        return 0; // a palette or pending brush has no RGB pixels to show here
    qmBGPic *pic = nullptr;
    qmidinfo pid = pic_id;
    if (int rc = find_bgpic(L, &pid, &pic, FBG_MODIFY)) return rc;
    qmBitmap *dst = pic->loaded.bitmap;
    if (!dst) return 0;
    int sx = 0, sy = 0;
    int dx = resolve_x(b->x, bw, pic->loaded_width, 0), dy = resolve_y(b->y, bh, pic->loaded_height, 0);
    int w = bw, h = bh;
    clip_blit_rect(nullptr, &sx, &sy, &dx, &dy, &w, &h, bw, bh, pic->loaded_width, pic->loaded_height, 0);
    if (w <= 0 || h <= 0) return 0;
    if (alpha)
        blit_bitmap_alpha(bitmap, sx, sy, dst, dx, dy, w, h, alpha);
    else if (mask)
        blit_bitmap_masked(bitmap, sx, sy, dst, dx, dy, w, h, mask);
    else
        blit_bitmap(bitmap, sx, sy, dst, dx, dy, w, h);
    return 0;
}

// The picture of the backfill, by its type.
int make_backfill_bgpic(qmVmState *L, displayarrayinfo *d, const qmos_backfillstyle *b, int width, int height,
                        qmidinfo *out) {
    switch (b->type) {
    case BACKFILL_COLOR: return make_plain_bgpic(L, width, height, b->color, 0, false, out);
    case BACKFILL_GRADIENT: return make_plain_bgpic(L, width, height, b->color, b->end_color, true, out);
    case BACKFILL_TEXTURE: return make_textured_bgpic(L, d->backfill_brush_id, width, height, out);
    case BACKFILL_PICTURE: {
        if (b->scale_picture)
            if (int rc = scale_brush(L, d->backfill_brush_id, width, height, b->smooth_scale)) return rc;
        const bool gradient = b->color != 0xFFFFFFFFu && b->end_color != 0xFFFFFFFFu;
        if (int rc = make_plain_bgpic(L, width, height, b->color, b->end_color, gradient, out)) return rc;
        return stamp_brush(L, d->backfill_brush_id, *out, b);
    }
    default: return ERR_WRONGUSAGE;
    }
}

} // namespace

int display_make_backfill(qmVmState *L, displayarrayinfo *d, const qmos_backfillstyle *b, int *y_offset) {
    int width = 0, height = 0;
    if (display_monitor_rect(d, nullptr, nullptr, &width, &height)) return ERR_GETMONITORINFO;
    int offset = 0;
    if (!b->hide_title_bar && display_backend.menu_bar_height) offset = display_backend.menu_bar_height(d);
    if (offset < 0 || offset >= height) offset = 0;
    height -= offset;
    const int top = vm_get_top(L);
    if (b->type == BACKFILL_PICTURE || b->type == BACKFILL_TEXTURE)
        if (int rc = make_brush(L, d, b)) return rc;
    qmidinfo pic{};
    const int rc = make_backfill_bgpic(L, d, b, width, height, &pic);
    vm_set_top(L, top);
    if (has_id(pic)) d->backfill_bgpic_id = pic;
    if (rc) return rc;
    *y_offset = offset;
    return 0;
}

void display_free_backfill_objects(qmVmState *L, displayarrayinfo *d) {
    if (has_id(d->backfill_display_id)) {
        displayarrayinfo *b = nullptr;
        if (find_display(d->backfill_display_id, &b) == 0 && b && b->backfill_display) {
            b->backfill_owner = nullptr;
            display_free(L, d->backfill_display_id, 0);
        }
        d->backfill_display_id = qmidinfo{};
    }
    if (has_id(d->backfill_bgpic_id)) {
        bgpic_free(L, &d->backfill_bgpic_id, 0);
        bgpics_purge_freed(L);
        d->backfill_bgpic_id = qmidinfo{};
    }
    if (has_id(d->backfill_brush_id)) {
        free_brush(L, &d->backfill_brush_id, 0);
        d->backfill_brush_id = qmidinfo{};
    }
}

int display_make_backfill_display(qmVmState *L, displayarrayinfo *d, const qmos_backfillstyle *b) {
    // a display has at most one backfill: a window opened again makes it anew
    display_free_backfill_objects(L, d);
    int offset = 0;
    int rc = display_make_backfill(L, d, b, &offset);
    const int top = vm_get_top(L);
    if (!rc) {
        vm_check_stack(L, 6);
        if (!push_registered_command(L, "CreateDisplay")) {
            rc = ERR_NO_COMMAND;
        } else {
            vm_push_nil(L);
            vm_new_table(L);
            table_put_int(L, "y", offset);
            table_put_int(L, "borderless", 1);
            table_put_int(L, "fixed", 1);
            table_put_id(L, "bgpic", &d->backfill_bgpic_id);
            table_put_int(L, "hidepointer", 1);
            table_put_int(L, "monitor", d->monitor + 1);
            table_put_int(L, "__backfill", 1);
            rc = run_command(L, 2);
            if (!rc) d->backfill_display_id = result_id(L);
        }
    }
    vm_set_top(L, top);
    displayarrayinfo *fill = nullptr;
    if (!rc && (find_display(d->backfill_display_id, &fill) || !fill)) rc = ERR_FINDDISPLAY;
    if (rc) {
        display_free_backfill_objects(L, d);
        return rc;
    }
    fill->fullscreen = d->fullscreen;
    fill->fake_fullscreen = d->fake_fullscreen;
    fill->backfill_owner = d;
    return 0;
}

void display_backfill_install() {
    open_display_services.make_backfill_display = display_make_backfill_display;
    open_display_services.free_backfill_objects = display_free_backfill_objects;
}
