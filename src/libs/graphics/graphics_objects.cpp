// The graphics library's object commands: clip regions over the region list of the draw code,
// mouse pointers (object type 36) over the display's pointer calls, and the stepping, finishing and
// cancelling of asynchronous draw objects.
#include "display/display.h"
#include "display/display_backend.h"
#include "display/geometry.h"
#include "display/positions.h"
#include "draw/clip_region.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "layers/async_draw.h"
#include "layers/layers.h"
#include "libs/graphics/graphics.h"
#include "libs/graphics/graphics_internal.h"
#include "media/image/image_export.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "sprites/sprite.h"

// Implements the commands that create, select and free clip regions and mouse pointers, and those
// that step, cancel or finish asynchronous draws. Objects are found by a qmidinfo: a number chosen
// by the script, or number 0 with a handle for automatic ones. Freeing is deferred while something
// still uses the object: a region used by a layer or a pointer set on a display loses its number,
// is marked pending_free and goes in a later sweep. Pictures and displays hold plain pointers to
// these objects, so they have to be detached or checked before memory is released.
qmPointer *pointer_list = nullptr;

// A selected picture takes precedence over the display. With neither, both sizes stay 0, and
// SetClipRegion then refuses a region that reaches past 0.
void output_device_size(int *width, int *height) {
    *width = *height = 0;
    if (current_output_bgpic) {
        *width = current_output_bgpic->logical_width;
        *height = current_output_bgpic->logical_height;
    } else if (current_display) {
        // the picture, not the window that may show it scaled
        const qmDisplayGeometry g = display_geometry(current_display);
        *width = g.logical_width;
        *height = g.logical_height;
    }
}

int area_position(int value, int object_size, int area_size, int origin, bool vertical) {
    // An ordinary coordinate is returned unchanged, without the origin; the origin is added to
    // special values alone. A special value that resolves to 40 in an area at origin 100 gives
    // 140.
    if (!(vertical ? is_special_y(value) : is_special_x(value))) return value;
    const int64_t v = int64_t(vertical ? resolve_y(value, object_size, area_size, 0.0)
                                       : resolve_x(value, object_size, area_size, 0.0)) +
                      origin;
    // The sum was formed in 64 bits, so a result beyond the int range is clamped here rather than
    // overflowing.
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int(v);
}

// Number and handle must both match: a numbered pointer has a null handle, an automatic one has
// number 0 and its own address as handle.
int find_pointer(const qmidinfo *id, qmPointer **out) {
    for (qmPointer *p = pointer_list; p; p = p->next)
        if (!p->pending_free && p->header.id.id == id->id && p->header.id.handle == id->handle) {
            *out = p;
            return 0;
        }
    *out = nullptr;
    // An id with a handle has no meaningful number to report, so it gets a different error from a
    // missing numbered pointer.
    if (id->handle) return ERR_FINDARRAY;
    set_error_number(id->id);
    return ERR_FINDPOINTER;
}

namespace {

int32_t arg_word(qmVmState *L, int index) {
    return number_to_int32(arg_check_number(L, index));
}

// --- clip regions ---

// A freed region clips nothing any more: besides the output device (and the display's own picture while
// something else is selected), any picture that kept it as its region while it was not the output (a
// picture selected with SelectBGPic, a double buffer suspended by a selection) lets go of it too.
void drop_picture_clips(const qmClipRegion *r) {
    // The comparison leaves pictures that clip with another region as they are.
    auto drop = [r](qmBGPic *pic) {
        if (pic && pic->clip_region == r) pic->clip_region = nullptr;
    };
    drop(current_output_bgpic);
    for (qmBGPic *p = bgpic_list; p; p = p->next)
        drop(p);
    for (displayarrayinfo *d = display_list; d; d = d->next)
        drop(d->bgpic), drop(d->double_buffer_bgpic);
    // The current display is visited separately because the loop reaches just the members of
    // display_list. A second visit to the same picture does no harm, since its region is already
    // null.
    if (current_display) drop(current_display->bgpic), drop(current_display->double_buffer_bgpic);
}

// With report 0 a missing region counts as success, which lets CreateClipRegion free an id that
// may not exist. Other errors are returned in either case.
int clip_region_free(qmVmState *L, const qmidinfo *id, int report) {
    qmClipRegion *r = nullptr;
    if (int rc = find_clip_region(id, &r, 0)) return report ? rc : 0;
    // A refusal here must come before any picture or sprite lets go of the region, so that a
    // failed free changes nothing.
    if (int rc = vm_release_object(r)) return rc;
    drop_picture_clips(r);
    sprites_drop_clip_region(L, r);
    // The layers are asked with the region's present id, so this must happen before the id is
    // overwritten.
    if (clip_region_hooks.layer_uses && clip_region_hooks.layer_uses(&r->header.id)) {
        // a layer still clips with it: the number is free again, the record lives on until the sweep
        r->header.id = {0, r};
        r->pending_free = 1;
        return 0;
    }
    clip_region_release(L, r);
    return 0;
}

int cmd_create_clip_region(qmVmState *L) {
    // The upper bound stays open until the type is known; a mask region then takes exactly 5
    // arguments and a box exactly 6.
    check_args(L, 2, -1, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const int type = arg_word(L, 2);
    // A region with the same number is freed before the remaining arguments are examined, so it is
    // gone even if the call then fails.
    if (!automatic) {
        const qmidinfo old = {id, nullptr};
        if (int rc = clip_region_free(L, &old, 0)) return rc;
    }
    int x = 0, y = 0, width = 0, height = 0;
    qmBitmap *mask = nullptr;
    if (type == OBJ_MASK) {
        check_args(L, 5, 5, 0, 0);
        const qmidinfo bid = arg_check_id(L, 3);
        qmBrush *b = nullptr;
        if (int rc = find_brush(L, &bid, &b, 0)) return rc;
        if (!b->mask) return ERR_NOMASKBRUSH;
        x = arg_word(L, 4), y = arg_word(L, 5);
        width = b->width, height = b->height;
        // Until the crop below makes the copy, this pointer still belongs to the brush.
        mask = b->mask;
    } else if (type == OBJ_BOX) {
        check_args(L, 6, 6, 0, 0);
        x = arg_word(L, 3), y = arg_word(L, 4), width = arg_word(L, 5), height = arg_word(L, 6);
        // a box without area cannot clip anything
        if (width < 1 || height < 1) return ERR_WRONGUSAGE;
    } else {
        return ERR_WRONGUSAGE;
    }
    int ow = 0, oh = 0;
    output_device_size(&ow, &oh);
    // Special positions need the final width and height of the region, so they are resolved after
    // the type branch, against an output area at origin 0.
    x = area_position(x, width, ow, 0, false);
    y = area_position(y, height, oh, 0, true);
    // A region entirely left of or above the output is refused: x -50 with width 50 ends at 0 and
    // fails, width 51 passes. The right and bottom edges are tested in SetClipRegion, against the
    // output selected at that time.
    if (int64_t(x) + width <= 0 || int64_t(y) + height <= 0) return ERR_WRONGUSAGE;
    if (mask) {
        // the region keeps a copy of the brush's mask, cropped with it
        if (int rc = crop_clip_region_mask(&x, &y, &width, &height, &mask, 1, 0)) return rc;
    }
    qmClipRegion *r = nullptr;
    const qmidinfo nid = automatic ? qmidinfo{0, nullptr} : qmidinfo{id, nullptr};
    if (int rc = clip_region_add(&nid, automatic, x, y, width, height, mask, &r)) return rc;
    // An automatic region returns its id object as the one result; a numbered one returns nothing,
    // as the script already knows its number.
    return automatic ? push_object_id(L, &r->header.id) : 0;
}

void set_text_area(displayarrayinfo *d, int x, int width) {
    if (!d) return;
    d->cursor_x = x, d->cursor_y = 0;
    d->left_margin = x, d->right_margin = x + width - 1;
}

int cmd_set_clip_region(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    displayarrayinfo *d = current_display;
    if (d && (d->out_kind == OUTPUT_MASK || d->out_kind == OUTPUT_ALPHA)) return ERR_WRONGUSAGE;
    const qmidinfo id = arg_check_id(L, 1);
    int ow = 0, oh = 0;
    output_device_size(&ow, &oh);
    // A plain 0 or -1 removes the clipping and opens the text margins to the full output width.
    // The handle is tested too, because automatic regions also carry number 0.
    if (!id.handle && (id.id == 0 || id.id == -1)) {
        if (current_output_bgpic) current_output_bgpic->clip_region = nullptr;
        set_text_area(d, 0, ow);
        return 0;
    }
    qmClipRegion *r = nullptr;
    if (int rc = find_clip_region(&id, &r, 0)) return rc;
    // The region may touch the right and bottom edges but not pass them: on an output 320 wide, x
    // 20 with width 300 is accepted and x 21 is not.
    if (int64_t(r->x) + r->width > ow || int64_t(r->y) + r->height > oh) return ERR_WRONGCLIPREG;
    // The picture stores the pointer itself, which is why freeing a region has to go through
    // drop_picture_clips.
    if (current_output_bgpic) current_output_bgpic->clip_region = r;
    set_text_area(d, r->x, r->width);
    return 0;
}

int cmd_free_clip_region(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return clip_region_free(L, &id, 1);
}

// --- pointers ---

bool shown_by_a_display(const qmPointer *p) {
    // Only the stored pointer is compared, so a pointer hidden by HidePointer still counts as
    // shown.
    for (const displayarrayinfo *d = display_list; d; d = d->next)
        if (d->pointer == p) return true;
    return false;
}

void pointer_free(qmVmState *L, qmPointer *p) {
    // Walking the links instead of the nodes lets the first entry be removed like any other.
    for (qmPointer **pp = &pointer_list; *pp; pp = &(*pp)->next)
        if (*pp == p) {
            *pp = p->next;
            break;
        }
    pointer_image_free(p->image);
    free_object_data(L, p->header.data);
    // The node goes last because its image and user data are read from it above.
    qmos_free(p);
}

// Frees the pointer now, or marks it to be freed once no display shows it.
void pointer_release(qmVmState *L, qmPointer *p) {
    if (shown_by_a_display(p)) {
        // The number can be reused at once; the old record keeps a unique id made of its own
        // address, and find_pointer skips it.
        p->header.id = {0, p};
        p->pending_free = 1;
    } else {
        pointer_free(L, p);
    }
}

void sweep_pointers(qmVmState *L) {
    for (qmPointer *p = pointer_list, *next; p; p = next) {
        // The successor is read first because p may be freed in this pass.
        next = p->next;
        if (p->pending_free && !shown_by_a_display(p)) pointer_free(L, p);
    }
}

int clamp_hot_spot(int hot, int size) {
    // A negative hot spot means the centre, and a large one is pulled back to the last pixel: for
    // size 16, -1 gives 8 and 20 gives 15.
    if (hot < 0) return size / 2;
    return hot > size - 1 ? size - 1 : hot;
}

int cmd_create_pointer(qmVmState *L) {
    check_args(L, 3, 6, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const int type = arg_word(L, 2);
    // The old pointer of that number is released first. If a display shows it, it lives on as
    // pending beside the new one, without a number.
    if (!automatic) {
        const qmidinfo old = {id, nullptr};
        qmPointer *p = nullptr;
        if (find_pointer(&old, &p) == 0) pointer_release(L, p);
    }
    // every argument is read before anything is allocated: a reader that raises leaves nothing behind
    const int top = vm_get_top(L);
    // The defaults for omitted arguments: the first frame, and -1 for a hot spot in the centre.
    int kind = STDPTR_CUSTOM, frame = 1, hot_x = -1, hot_y = -1;
    qmidinfo oid = {};
    if (type == OBJ_POINTER) {
        kind = arg_word(L, 3);
        if (kind != STDPTR_SYSTEM && kind != STDPTR_BUSY) return ERR_WRONGUSAGE;
    } else if (type == OBJ_BRUSH || type == OBJ_SPRITE) {
        // a brush (hot spot in arguments 4, 5) or a frame of a sprite (frame 4, hot spot 5, 6)
        oid = arg_check_id(L, 3);
        const int hot = type == OBJ_BRUSH ? 4 : 5;
        if (type == OBJ_SPRITE && top >= 4) frame = arg_word(L, 4);
        if (top >= hot) hot_x = arg_word(L, hot);
        if (top >= hot + 1) hot_y = arg_word(L, hot + 1);
    } else {
        return ERR_WRONGUSAGE;
    }
    auto *node = static_cast<qmPointer *>(qmos_alloc(int(sizeof(qmPointer)), 1));
    if (!node) return ERR_MEM;
    if (type == OBJ_POINTER) {
        node->kind = kind;
        node->width = node->height = 16; // the system pointer's size on this platform
    } else {
        // Brush and sprite data are gathered in one frame record so that both share the conversion
        // below. The record borrows their buffers and frees none of them.
        qmFrame image = {};
        int width = 0, height = 0, rc = 0;
        if (type == OBJ_BRUSH) {
            qmBrush *b = nullptr;
            if (!(rc = find_brush(L, &oid, &b, 0))) {
                image.bitmap = b->bitmap, image.mask = b->mask, image.alpha = b->alpha;
                image.chunky = b->chunky, image.palette = b->palette;
                image.transparent_pen = int(b->transparent_colour);
                width = b->width, height = b->height;
            }
        } else {
            qmSprite *sp = nullptr;
            if (!(rc = find_sprite(&oid, &sp, 0))) {
                // Frames count from 1 in the script and from 0 in the sprite, so frame 1 reads
                // index 0. A number out of range leaves f null and ends in ERR_ANIMFRAME.
                const qmFrame *f =
                    frame >= 1 && frame <= sp->frame_count ? sprite_frame_at(sp, frame - 1) : nullptr;
                if (f) image = *f;
                width = sp->width, height = sp->height;
                if (!f || (!f->bitmap && !f->chunky)) rc = ERR_ANIMFRAME;
            }
        }
        uint32_t *argb = nullptr;
        if (!rc) {
            // The transparent value goes into one of two parameters: the first for chunky images,
            // the second for the others. The unused one is -1.
            argb = image_to_argb(image.bitmap, 0, 0, width, height, image.mask, image.alpha, image.chunky,
                                 image.palette, image.chunky ? image.transparent_pen : -1,
                                 image.chunky ? -1 : image.transparent_pen, 0);
            if (!argb) rc = ERR_MEM;
        }
        // The node is not in the list yet, so freeing its memory is enough.
        if (rc) {
            qmos_free(node);
            return rc;
        }
        const int hx = clamp_hot_spot(hot_x, width), hy = clamp_hot_spot(hot_y, height);
        node->width = width, node->height = height;
        // The call receives the addresses of width and height and can replace the source size with
        // that of the image it made. The ARGB buffer is temporary and is freed whether or not this
        // succeeds.
        rc = pointer_image_create(argb, STDPTR_CUSTOM, hx, hy, &node->image, &node->width, &node->height);
        qmos_free(argb);
        if (rc) {
            qmos_free(node);
            return rc;
        }
        node->kind = STDPTR_CUSTOM;
    }
    node->header.type = OBJ_POINTER;
    node->header.id = automatic ? qmidinfo{0, node} : qmidinfo{id, nullptr};
    // The node is linked in at the end, once nothing can fail any more, so the list never holds a
    // half-built pointer.
    qmPointer **tail = &pointer_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    return automatic ? push_object_id(L, &node->header.id) : 0;
}

// The pointer that the single argument names.
int pointer_arg(qmVmState *L, qmPointer **out) {
    // The argument count is checked here, so commands that use this helper need no check of their
    // own.
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return find_pointer(&id, out);
}

int cmd_free_pointer(qmVmState *L) {
    qmPointer *p = nullptr;
    if (int rc = pointer_arg(L, &p)) return rc;
    pointer_release(L, p);
    return 0;
}

int cmd_set_pointer(qmVmState *L) {
    qmPointer *p = nullptr;
    if (int rc = pointer_arg(L, &p)) return rc;
    if (displayarrayinfo *d = current_display) {
        d->pointer_hidden = 0;
        // The new pointer is stored before the sweep below, so a pending pointer that this display
        // showed until now can be freed in the same call.
        d->pointer = p;
        display_set_pointer(d, p->image, p->kind);
    }
    sweep_pointers(L);
    return 0;
}

int cmd_show_pointer(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    if (displayarrayinfo *d = current_display) {
        d->pointer_hidden = 0;
        display_show_pointer(d, 1);
    }
    return 0;
}

int cmd_hide_pointer(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    if (displayarrayinfo *d = current_display) {
        d->pointer_hidden = 1;
        display_show_pointer(d, 0);
    }
    return 0;
}

int cmd_move_pointer(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int x = arg_word(L, 1), y = arg_word(L, 2);
    displayarrayinfo *d = current_display;
    if (!d) return 0;
    int ax = 0, ay = 0, aw = 0, ah = 0;
    // Special positions refer to the picture's clip region if it has one, otherwise to the whole
    // output.
    const qmClipRegion *clip = current_output_bgpic ? current_output_bgpic->clip_region : nullptr;
    if (clip)
        ax = clip->x, ay = clip->y, aw = clip->width, ah = clip->height;
    else
        output_device_size(&aw, &ah);
    const qmPointer *p = static_cast<const qmPointer *>(d->pointer);
    // Without a pointer set, the size of the standard pointer, 16 x 16, is assumed.
    const int pw = p ? p->width : 16, ph = p ? p->height : 16;
    x = area_position(x, pw, aw, ax, false);
    y = area_position(y, ph, ah, ay, true);
    // the point of the picture where the window shows it, between the margins
    geometry_logical_to_frame(display_geometry(d), x, y, &x, &y);
    display_move_pointer(d, x, y);
    return 0;
}

// --- asynchronous draw objects ---

int find_async(const qmidinfo *id, qmAsyncDraw **out) {
    *out = id->handle ? asyncdraw_find(id->handle) : nullptr;
    // Asynchronous draws are found by handle alone. A plain number therefore ends in
    // ERR_FINDASYNCDRAW with the number stored, and an unknown handle in ERR_FINDARRAY.
    if (*out && id->id == 0) return 0;
    if (id->handle) return ERR_FINDARRAY;
    set_error_number(id->id);
    return ERR_FINDASYNCDRAW;
}

int async_query(qmAsyncDraw *n, int code, void *argument) {
    return asyncdraw_ask(n, code, argument);
}

int cmd_async_draw_frame(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    displayarrayinfo *d = current_display;
    if (d && d->out_kind != OUTPUT_BGPIC)
        if (int rc = output_refuse_direct_draw(d)) return rc;
    const qmidinfo id = arg_check_id(L, 1);
    qmAsyncDraw *n = nullptr;
    if (int rc = find_async(&id, &n)) return rc;
    // A draw can be stepped only while the display it was started on is current.
    if (n->output != d) return ERR_ADFWRONGDISP;
    int done = 0;
    // Without a frame number the draw advances by itself, and the result tells whether it is done.
    if (vm_get_top(L) < 2) {
        if (int rc = asyncdraw_frame(L, n, &done)) return rc;
        vm_push_boolean(L, done);
        return 1;
    }
    if (!d->layers_on) return ERR_NOLAYERS;
    const int arg = arg_word(L, 2);
    // Negative numbers count as frame 0, while arg keeps its sign because zero and below never
    // cause a jump.
    const int f = arg < 0 ? 0 : arg;
    const int cur = async_query(n, ADQ_CURRENT_FRAME, nullptr);
    const int total = async_query(n, ADQ_FRAME_COUNT, nullptr);
    // A finished draw goes back to the plain step for 0, a negative number or a frame past the
    // end; this comes before the range check, which would reject the last of these.
    if (n->finished && (f > total || arg <= 0)) {
        if (int rc = asyncdraw_frame(L, n, &done)) return rc;
        vm_push_boolean(L, done);
        return 1;
    }
    if (f > total) return ERR_ANIMFRAME;
    // The requested frame is already the current one, so nothing is drawn.
    if (f == cur) {
        vm_push_boolean(L, 0);
        return 1;
    }
    // Only a target other than the next frame needs a jump. With current frame 3, 7 jumps, whereas
    // 4 falls through to the ordinary step at the end.
    if (arg > 0 && f != cur + 1) {
        int frame = f;
        if (int rc = async_query(n, ADQ_JUMP, &frame); rc > 0) return rc;
        // When drawing into a picture, the layer that holds the object is marked as damaged;
        // elsewhere the object is asked to redraw itself.
        if (d->out_kind == OUTPUT_BGPIC) {
            void *layer = nullptr;
            async_query(n, ADQ_DRAWN_OBJECT, &layer);
            if (layer && asyncdraw_services.add_layer_damage)
                asyncdraw_services.add_layer_damage(L, d, layer);
        } else {
            async_query(n, ADQ_REDRAW, nullptr);
        }
        // Landing on the last frame finishes the draw, and jumping back from it clears the flag
        // again.
        n->finished = f == total;
        vm_push_boolean(L, n->finished);
        return 1;
    }
    if (int rc = asyncdraw_frame(L, n, &done)) return rc;
    vm_push_boolean(L, 0);
    return 1;
}

// The asynchronous draw object that the single argument names.
int async_arg(qmVmState *L, qmAsyncDraw **out) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return find_async(&id, out);
}

int cmd_cancel_async_draw(qmVmState *L) {
    qmAsyncDraw *n = nullptr;
    if (int rc = async_arg(L, &n)) return rc;
    asyncdraw_cancel(L, n);
    return 0;
}

int cmd_finish_async_draw(qmVmState *L) {
    qmAsyncDraw *n = nullptr;
    if (int rc = async_arg(L, &n)) return rc;
    asyncdraw_finish(L, n);
    return 0;
}

} // namespace

void free_all_pointers(qmVmState *L) {
    // Each call unlinks the head, so the loop ends. Pointers still set on a display are freed as
    // well, without the deferral that FreePointer applies.
    while (pointer_list)
        pointer_free(L, pointer_list);
}

const qmCommandEntry graphics_object_commands[] = {
    {"CreateClipRegion", cmd_create_clip_region},
    {"SetClipRegion", cmd_set_clip_region},
    {"FreeClipRegion", cmd_free_clip_region},
    {"CreatePointer", cmd_create_pointer},
    {"FreePointer", cmd_free_pointer},
    {"SetPointer", cmd_set_pointer},
    {"ShowPointer", cmd_show_pointer},
    {"HidePointer", cmd_hide_pointer},
    {"MovePointer", cmd_move_pointer},
    {"AsyncDrawFrame", cmd_async_draw_frame},
    {"CancelAsyncDraw", cmd_cancel_async_draw},
    {"FinishAsyncDraw", cmd_finish_async_draw},
    {nullptr, nullptr},
};
