// Buttons of background pictures: the hit test, the hit-test order, and the press and hover passes of
// the event collection. The commands that make and change buttons are the event library's.
#include "events/buttons.h"

#include <cstdlib>
#include <cstring>

#include "display/display_backend.h"
#include "display/geometry.h"
#include "display/picture.h"
#include "draw/clip_region.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "layers/composite.h"
#include "layers/layers.h"
#include "layers/overlap.h"

const char *const button_handler_names[BUTTON_HANDLER_COUNT] = {
    "onmouseover",      "onmouseout",     "onmousedown",    "onmouseup",
    "onrightmousedown", "onrightmouseup", "onmidmousedown", "onmidmouseup",
};

// An inactive button keeps its state but is passed over when the cursor runs with active_only. A
// simple button depends on enabled alone; a layer button also drops out while its layer is hidden,
// unless no_auto_hide is set.
bool button_active(const qmBGPicButton *b) {
    if (!b->enabled) return false;
    if (b->kind == LAYERBUTTON && b->layer && b->layer->hidden && !b->no_auto_hide) return false;
    return true;
}

// --- order ---

void button_cursor_start(ButtonCursor *c, qmBGPic *pic, bool active_only) {
    *c = ButtonCursor{pic, pic ? pic->buttons : nullptr, pic ? layer_last(pic) : nullptr, 0, active_only};
}

// Hands out buttons one at a time from the front backwards, null at the end, so the first hit a
// caller finds is the one in front. Phase 0 walks the layers from the last one down, phase 1 walks
// the picture's button list, and phase 2 means finished. A null picture ends at once.
qmBGPicButton *button_cursor_next(ButtonCursor *c) {
    if (!c->pic) return nullptr;
    // z-ordered layer buttons first, as their layers lie over the picture and its simple buttons
    while (c->phase == 0) {
        qmLayer *l = c->layer;
        if (!l) {
            c->phase = 1;
            break;
        }
        // The cursor moves on before the filters run, so a skipped layer cannot be looked at
        // twice.
        c->layer = layer_preceding(l);
        qmBGPicButton *b = l->button;
        if (!b || b->kind != LAYERBUTTON || !b->zorder) continue;
        if (c->active_only && !button_active(b)) continue;
        return b;
    }
    while (c->phase == 1) {
        qmBGPicButton *b = c->pos;
        if (!b) {
            c->phase = 2;
            break;
        }
        c->pos = b->next;
        // Phase 0 has dealt with these; without the skip they would come out a second time.
        if (b->kind == LAYERBUTTON && b->zorder) continue;
        if (c->active_only && !button_active(b)) continue;
        return b;
    }
    return nullptr;
}

// --- hit test ---

namespace {

// The clip region's mask at the point: only bits inside the mask's own size are read.
bool clip_allows(const qmClipRegion *clip, int x, int y) {
    // The lower bounds come first, so the differences are not negative, and no sum of position and
    // size has to be formed.
    if (x < clip->x || y < clip->y || x - clip->x >= clip->width || y - clip->y >= clip->height) return false;
    if (!clip->shape) return true;
    const int mx = x - clip->x, my = y - clip->y;
    // The mask may be smaller than the region; points beyond it count as clear, not as set.
    if (mx >= clip->shape->width || my >= clip->shape->height) return false;
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = lock_plane(clip->shape, &base, &bpr, 0);
    if (!token) return true; // a mask that cannot be locked counts as set
    // One bit per pixel, leftmost pixel in the highest bit: mx = 10 reads byte 1 of the row,
    // shifted right by 5. The row offset is computed in 64 bits.
    const bool set = (base[int64_t(my) * bpr + (mx >> 3)] >> (7 - (mx & 7))) & 1;
    unlock_plane(token);
    return set;
}

// Narrows down in steps from cheap to costly: the layer's shown rectangle, its clip region, then
// the image's own pixels if the button asks for pixel_exact. A layer without a shown state cannot
// be hit.
bool layer_button_hit(qmVmState *L, displayarrayinfo *d, const qmBGPicButton *b, int x, int y) {
    qmLayer *layer = b->layer;
    if (!layer) return false;
    qmLayerState *s = layer->shown_state;
    if (!s) return false;
    // The right and bottom edges are exclusive: x = 10 with width 5 covers 10 to 14. The sums are
    // widened so that a layer near the integer limit does not wrap.
    if (x < s->x || y < s->y || int64_t(x) >= int64_t(s->x) + s->width || int64_t(y) >= int64_t(s->y) + s->height)
        return false;
    if (s->clip && !clip_allows(s->clip, x, y)) return false;
    if (!b->pixel_exact) return true;
    qmImageSet set{};
    const uint32_t *palette = nullptr;
    int depth = 0, pen = -1, w = 0, h = 0;
    // A failure to get the image counts as a miss; the error code is not passed on.
    if (layer_get_image(L, layer, s, -1, LAYERIMAGE_FILTERED | LAYERIMAGE_TRANSFORMED, &set, &palette, &depth,
                        &pen, &w, &h))
        return false;
    int sx = 0, sy = 0;
    const int t = layer->content_type;
    // These content types show a section of a larger image, so the test has to start at the
    // section's offset within it.
    if (t == OBJ_BRUSHPART || t == OBJ_BGPICPART || t == OBJ_VIDEO) sx = s->part_x, sy = s->part_y;
    qmOverlapImage img{s->x, s->y, w, h, set.mask, set.alpha, set.chunky, set.chunky ? pen : -1, sx, sy, nullptr};
    // The point becomes a one-pixel image with no mask or alpha of its own, so the overlap answer
    // depends on the layer's pixel there.
    qmOverlapImage point{x, y, 1, 1, nullptr, nullptr, nullptr, -1, 0, 0, nullptr};
    (void)d;
    return masks_overlap(img, point) != 0;
}

} // namespace

// Takes frame coordinates and converts them to the space each kind is stored in: logical for
// simple buttons, shown for layer buttons. The corners of a simple button are inclusive, so x1 =
// 10 and x2 = 19 is ten pixels wide.
bool button_hit(qmVmState *L, displayarrayinfo *d, qmBGPicButton *b, int x, int y) {
    const qmDisplayGeometry g = display_geometry(d);
    if (b->kind == SIMPLEBUTTON) {
        int bx = 0, by = 0;
        geometry_frame_to_logical(g, x, y, &bx, &by);
        return b->x1 <= bx && bx <= b->x2 && b->y1 <= by && by <= b->y2;
    }
    // a layer button tests the layer's shown images
    int lx = 0, ly = 0;
    geometry_frame_to_shown(g, x, y, &lx, &ly);
    return layer_button_hit(L, d, b, lx, ly);
}

// --- passes ---

namespace {

// The event holds a bare pointer to the button, which is why button_release purges queued events
// before freeing. The handler reference is copied, so the caller must have checked that the slot
// is filled. Null means no event could be made, which callers report as ERR_MEM.
qmEvent *append_button_event(displayarrayinfo *d, qmBGPicButton *b, int slot, const char *action) {
    qmEvent *e = event_append(EVENT_BUTTON);
    if (!e) return nullptr;
    e->display = d;
    e->object = b;
    e->object2 = d->bgpic;
    e->object_id = b->id;
    e->handler = b->handlers[slot];
    e->user_data = b->user_data;
    std::strncpy(e->action, action, sizeof e->action - 1);
    return e;
}

struct PressNames {
    int down_slot, up_slot;
    const char *down, *up;
};
// Indexed by the mouse button number, like pressed[]: 0 left, 1 right, 2 middle.
constexpr PressNames kPress[3] = {
    {BUTTON_ON_DOWN, BUTTON_ON_UP, "OnMouseDown", "OnMouseUp"},
    {BUTTON_ON_RIGHT_DOWN, BUTTON_ON_RIGHT_UP, "OnRightMouseDown", "OnRightMouseUp"},
    {BUTTON_ON_MID_DOWN, BUTTON_ON_MID_UP, "OnMidMouseDown", "OnMidMouseUp"},
};

} // namespace

int buttons_press_pass(qmVmState *L, displayarrayinfo *d, int mouse, int down, int x, int y, double seconds) {
    if (!d || !d->bgpic || mouse < 0 || mouse > 2) return 0;
    ButtonCursor c;
    button_cursor_start(&c, d->bgpic, true);
    qmBGPicButton *found = nullptr;
    while (qmBGPicButton *b = button_cursor_next(&c)) {
        // A release only concerns buttons that took the press. Press on A and release over B: B is
        // skipped here, A fails the hit test, and no up event is sent.
        if (!down && !b->pressed[mouse]) continue;
        if (!button_hit(L, d, b, x, y)) continue;
        found = b;
        break;
    }
    if (!found) {
        // A release away from the pressed button still ends the press, otherwise the hover pass
        // would go on treating that button as held.
        if (!down)
            for (qmBGPicButton *b = d->bgpic->buttons; b; b = b->next)
                if (b->enabled) b->pressed[mouse] = 0;
        // layer buttons with z-order are in the list too: every button of the picture is there
        return 0;
    }
    // The flag is kept even for a button without a handler, since the hover pass and the message
    // table read it.
    found->pressed[mouse] = down ? 1 : 0;
    const PressNames &n = kPress[mouse];
    const int slot = down ? n.down_slot : n.up_slot;
    if (found->handlers[slot] < 0) return 0;
    qmEvent *e = append_button_event(d, found, slot, down ? n.down : n.up);
    if (!e) return ERR_MEM;
    e->timestamp = seconds;
    return 0;
}

// Works in two walks over the active buttons: the first finds the front button under the mouse and
// the first one held down, the second compares each over flag with that result and queues events
// for the changes.
int buttons_hover_pass(qmVmState *L, displayarrayinfo *d) {
    if (!d || !d->bgpic) return 0;
    int x = 0, y = 0;
    display_mouse_pos(d, &x, &y);
    qmBGPic *pic = d->bgpic;
    qmBGPicButton *hit = nullptr, *pressed = nullptr;
    ButtonCursor c;
    button_cursor_start(&c, pic, true);
    while (qmBGPicButton *b = button_cursor_next(&c)) {
        if (!hit && button_hit(L, d, b, x, y)) hit = b;
        if (!pressed && (b->pressed[0] || b->pressed[1] || b->pressed[2])) pressed = b;
        if (hit && pressed) break;
    }
    auto out_event = [&](qmBGPicButton *b) -> int {
        if (b->handlers[BUTTON_ON_OUT] < 0) return 0;
        qmEvent *e = append_button_event(d, b, BUTTON_ON_OUT, "OnMouseOut");
        if (!e) return ERR_MEM;
        e->use_dispatch_time = 1;
        return 0;
    };
    button_cursor_start(&c, pic, true);
    while (qmBGPicButton *b = button_cursor_next(&c)) {
        // While a button is held, only that button can be entered or left; the others keep their
        // over flags until the release.
        if (pressed && b != pressed) continue;
        if (b != hit) {
            if (b->over) {
                b->over = 0;
                if (int rc = out_event(b)) return rc;
            }
            continue;
        }
        if (b->over) continue;
        if (!pressed) {
            // every leave event goes before the enter event
            ButtonCursor all;
            // This walk includes inactive buttons, so one that was disabled or hidden while under
            // the mouse loses its flag too, but without an event. Buttons handled here have over
            // cleared, so the outer walk does not send their leave event again.
            button_cursor_start(&all, pic, false);
            while (qmBGPicButton *o = button_cursor_next(&all)) {
                if (o == b || !o->over) continue;
                o->over = 0;
                if (button_active(o))
                    if (int rc = out_event(o)) return rc;
            }
        }
        b->over = 1;
        if (b->handlers[BUTTON_ON_OVER] >= 0) {
            qmEvent *e = append_button_event(d, b, BUTTON_ON_OVER, "OnMouseOver");
            if (!e) return ERR_MEM;
            e->use_dispatch_time = 1;
        }
    }
    return 0;
}

// --- message table ---

void button_message_fields(qmVmState *L, const qmEvent *e) {
    // Expects the message table on top of the stack: each key and value is pushed above it, which
    // puts the table at -3 when the field is set.
    const auto *b = static_cast<const qmBGPicButton *>(e->object);
    if (!b) return;
    auto put = [L](const char *key, double v) {
        vm_push_string(L, key);
        vm_push_number(L, v);
        vm_set_field(L, -3);
    };
    // Inclusive corners, hence the + 1: 10 to 19 gives width 10. A layer button with a shown state
    // reports that state's rectangle instead.
    int x1 = b->x1, y1 = b->y1, w = b->x2 - b->x1 + 1, h = b->y2 - b->y1 + 1;
    if (b->kind == LAYERBUTTON && b->layer && b->layer->shown_state) {
        const qmLayerState *s = b->layer->shown_state;
        x1 = s->x, y1 = s->y, w = s->width, h = s->height;
    }
    // the button's id: its number, or the handle of an automatic id
    vm_push_string(L, "id");
    if (e->object_id.handle && e->object_id.id == 0) vm_push_pointer(L, e->object_id.handle);
    else vm_push_number(L, e->object_id.id);
    vm_set_field(L, -3);
    put("x", x1);
    put("y", y1);
    put("width", w);
    put("height", h);
    put("mousedown", b->pressed[0]);
    put("rightmousedown", b->pressed[1]);
    put("midmousedown", b->pressed[2]);
    if (e->display) {
        vm_push_string(L, "display");
        const qmidinfo &id = e->display->header.id;
        if (id.handle) vm_push_pointer(L, id.handle);
        else vm_push_number(L, id.id);
        vm_set_field(L, -3);
    }
    if (b->kind == LAYERBUTTON && b->layer && e->object2) {
        int pos = 0, i = 1;
        // Positions count from 1 at the first layer; 0 stays if the layer is not in the picture.
        for (qmLayer *l = layer_first(static_cast<qmBGPic *>(e->object2)); l; l = layer_following(l), ++i)
            if (l == b->layer) pos = i;
        put("layer", pos);
        vm_push_string(L, "layername");
        vm_push_string(L, b->layer->name ? b->layer->name : "");
        vm_set_field(L, -3);
    }
}

// --- life cycle ---

void button_release(qmVmState *L, qmBGPicButton *b) {
    // Without a state the references are not released, but the button is still detached and freed.
    // Handlers are set to -1, the value that the passes read as no handler.
    if (L) {
        for (int &h : b->handlers) {
            ref_release(L, VM_REGISTRY_INDEX, h);
            h = -1;
        }
        ref_release(L, VM_REGISTRY_INDEX, b->user_data);
    }
    // The layer may by now point to another button, which must be left alone.
    if (b->layer && b->layer->button == b) b->layer->button = nullptr;
    event_purge_queued(L, EVENT_BUTTON, b);
    std::free(b);
}

void button_release_after_layers(qmVmState *L, qmBGPicButton *b) {
    // Cleared first because the layers are already gone, and button_release would otherwise read
    // through this pointer.
    b->layer = nullptr;
    button_release(L, b);
}

int button_free(qmVmState *L, qmBGPic *pic, qmBGPicButton *b) {
    qmBGPicButton **link = &pic->buttons;
    while (*link && *link != b) link = &(*link)->next;
    // A button that is not in this picture's list is neither unlinked nor freed. The error depends
    // on the kind of id; a numeric one is recorded for the message.
    if (!*link) {
        if (b->id.handle) return ERR_FINDARRAY;
        set_error_number(b->id.id);
        return ERR_FINDBUTTON;
    }
    *link = b->next;
    button_release(L, b);
    return 0;
}

int button_find(qmBGPic *pic, const qmidinfo &id, qmBGPicButton **out) {
    *out = nullptr;
    // Number and handle must both match. On failure *out stays null.
    for (qmBGPicButton *b = pic ? pic->buttons : nullptr; b; b = b->next)
        if (b->id.id == id.id && b->id.handle == id.handle) {
            *out = b;
            return 0;
        }
    if (id.handle) return ERR_FINDARRAY;
    set_error_number(id.id);
    return ERR_FINDBUTTON;
}

void buttons_reset_presses(qmBGPic *pic) {
    for (qmBGPicButton *b = pic ? pic->buttons : nullptr; b; b = b->next)
        b->pressed[0] = b->pressed[1] = b->pressed[2] = 0;
}

int button_rect(int64_t x, int64_t y, int64_t width, int64_t height, int out[4]) {
    if (width <= 0 || height <= 0) return ERR_WRONGUSAGE;
    const int64_t x2 = x + width - 1, y2 = y + height - 1;
    // Testing x and y from below and x2 and y2 from above is enough, as a size of at least 1 keeps
    // the far corner from lying before the near one. For example, x = 10 and width = 5 give x2 =
    // 14.
    if (x < INT32_MIN || y < INT32_MIN || x2 > INT32_MAX || y2 > INT32_MAX) return ERR_WRONGUSAGE;
    out[0] = int(x), out[1] = int(y), out[2] = int(x2), out[3] = int(y2);
    return 0;
}

namespace {

void delete_layer_button(qmVmState *L, qmBGPic *pic, qmLayer *layer) {
    qmBGPicButton *b = layer->button;
    if (!b) return;
    // If the button is not in the picture's list, the layer only lets go of it; nothing is freed.
    if (button_free(L, pic, b)) {
        layer->button = nullptr;
    }
}

// Changes only the buttons' side of the link; the button pointers in the two layers are not
// touched here.
void retarget_layer_buttons(qmBGPic *pic, qmLayer *from, qmLayer *to) {
    for (qmBGPicButton *b = pic ? pic->buttons : nullptr; b; b = b->next)
        if (b->layer == from) b->layer = to;
}

} // namespace

void buttons_install() {
    // The layer and display code reach the buttons through these service tables, so this has to
    // run before they need them.
    layer_services.delete_button = delete_layer_button;
    layer_services.retarget_buttons = retarget_layer_buttons;
    display_services.bgpic_reset_buttons = buttons_reset_presses;
}
