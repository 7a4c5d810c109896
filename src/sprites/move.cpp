// The move engine: looking up and locking the moved object, showing it at each step (a sprite through
// the shown list, a layer through its position, anything else drawn over a saved copy of the picture),
// frame cycling of anims and sprites, and the synchronous loop, async draw objects and driven moves.
#include "sprites/move.h"

#include <algorithm>
#include <cstdlib>

#include "anims/anim_play.h"
#include "display/builtin.h"
#include "display/display.h"
#include "display/geometry.h"
#include "display/positions.h"
#include "draw/draw_image.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "layers/async_draw.h"
#include "layers/layers.h"
#include "layers/render_object.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "plugins/host_hooks.h"
#include "sprites/move_path.h"
#include "sprites/sprite.h"
#include "text/engine/text_objects.h"

qmMoveClock move_clock = {qmos_time_now};

namespace {

// Frame times only move forward: delays and anim speeds are 0 or more.
void add_ms(qmos_timeval *t, int64_t ms) {
    if (ms <= 0) return;
    const qmos_timeval d = {unsigned(ms / 1000), unsigned(ms % 1000 * 1000)};
    qmos_time_add(t, &d);
}

int frame_delay(const qmMoveRequest *r, int frame) {
    if (r->anim_speed != -4) return int(r->anim_speed);
    return r->anim ? anim_frame_delay(r->anim, frame) : 0;
}

void drop_frame_images(qmMoveRequest *r) {
    if (r->has_images) frame_images_free(&r->frame_images);
    r->has_images = 0;
    if (r->type == OBJ_ANIM) r->images = {};
}

int clamp_int(int64_t v) {
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int(v);
}

qmLayer *layer_showing(qmBGPic *pic, int type, const qmidinfo &id) {
    for (qmLayer *l = pic ? layer_first(pic) : nullptr; l; l = layer_following(l))
        if (l->content_type == type && l->source.id == id.id && l->source.handle == id.handle) return l;
    return nullptr;
}

// Locks and measures the object; 0 or the lookup's error.
int take_object(qmMoveRequest *r) {
    qmVmState *L = r->L;
    switch (r->type) {
    case OBJ_BRUSH: {
        qmBrush *b = nullptr;
        if (int err = find_brush(L, &r->id, &b, 0)) return err;
        r->lock = &b->locked;
        r->width = b->width, r->height = b->height, r->depth = b->depth;
        r->images = {b->bitmap, b->mask, b->alpha, b->chunky};
        r->palette = b->palette;
        r->pen = b->transparent_colour == BRUSH_NOCOLOR ? -1 : int(b->transparent_colour);
        break;
    }
    case OBJ_ANIM: {
        qmAnim *a = nullptr;
        if (int err = find_anim(L, &r->id, &a, 0)) return err;
        r->anim = a;
        r->lock = &a->lock_count;
        r->width = a->width, r->height = a->height;
        r->frame_count = a->frame_count;
        r->disk = a->disk;
        break;
    }
    case OBJ_TEXTOBJECT: {
        qmTextObject *t = nullptr;
        if (int err = find_text_object(L, &r->id, 0, &t)) return err;
        r->lock = &t->locked;
        r->width = t->width, r->height = t->height, r->depth = t->depth;
        r->images = t->images;
        r->palette = t->palette;
        r->pen = t->transparent_pen;
        break;
    }
    case OBJ_SPRITE: {
        qmSprite *s = nullptr;
        if (int err = find_sprite(&r->id, &s, 0)) return err;
        r->lock = &s->lock_count;
        r->width = s->width, r->height = s->height;
        r->frame_count = s->frame_count;
        if (s->linked) {
            int n = 0;
            while (s->linked[n])
                n++;
            r->link_locks = static_cast<int **>(qmos_alloc(int(sizeof(int *)) * (n + 1), 1));
            if (!r->link_locks) return ERR_MEM;
            for (int i = 0; i < n; i++) {
                r->link_locks[i] = &s->linked[i]->lock_count;
                s->linked[i]->lock_count++;
            }
        }
        break;
    }
    default: return 0; // layers are not locked; a driven image set is filled in
    }
    (*r->lock)++;
    return 0;
}

int take_layer(qmMoveRequest *r, double *anchor_x, double *anchor_y) {
    displayarrayinfo *d = current_display;
    if (!d || !d->layers_on) return ERR_NOLAYERS;
    qmLayer *l = layer_by_pos(current_output_bgpic, r->id.id);
    if (!l || !l->shown_state) return ERR_LAYERRANGE;
    r->layer = l;
    r->layer_position = r->id.id;
    // a move on the picture starts from the layer's place and size there; the shown state lies on a
    // layer-scaled display's images, where only a direct place is given
    const qmLayerState *s = r->picture_relative ? l->shown_state
                            : l->logical_state  ? l->logical_state
                                                : l->shown_state;
    r->width = s->width, r->height = s->height;
    *anchor_x = l->anchor_x, *anchor_y = l->anchor_y;
    // 95001 .. 104999: offsets from where the layer is now
    auto relative = [](int64_t *v, int current) {
        if (*v >= 95001 && *v <= 104999) *v = *v - 100000 + current;
    };
    relative(&r->x, s->given_x);
    relative(&r->end_x, s->given_x);
    relative(&r->y, s->given_y);
    relative(&r->end_y, s->given_y);
    return 0;
}

void resolve(qmMoveRequest *r, double ax, double ay) {
    qmBGPic *pic = current_output_bgpic;
    int cw = 0, ch = 0;
    if (r->picture_relative && pic) {
        cw = pic->shown_width, ch = pic->shown_height;
    } else if (current_display) {
        // the display's picture, not its window, which may show the picture scaled
        const qmDisplayGeometry g = display_geometry(current_display);
        cw = g.logical_width, ch = g.logical_height;
    }
    auto rx = [&](int64_t v) { return int64_t(resolve_x(clamp_int(v), r->width, cw, ax)); };
    auto ry = [&](int64_t v) { return int64_t(resolve_y(clamp_int(v), r->height, ch, ay)); };
    r->x = rx(r->x), r->end_x = rx(r->end_x);
    r->y = ry(r->y), r->end_y = ry(r->end_y);
}

void place_layer(qmMoveRequest *r) {
    const int flags = r->picture_relative ? LAYERPOS_DIRECT : 0;
    layer_set_position(r->L, r->layer, nullptr, clamp_int(r->x), clamp_int(r->y), flags, nullptr);
}

// A layer that shows the object, made when none does (it stays after the move).
int find_or_make_layer(qmMoveRequest *r) {
    qmBGPic *pic = current_output_bgpic;
    if ((r->layer = layer_showing(pic, r->type, r->id))) return 0;
    if (r->type == OBJ_TEXTOBJECT) {
        qmTextObject *t = nullptr;
        if (int err = find_text_object(r->L, &r->id, 0, &t)) return err;
        if (int err = text_object_insert_layer(r->L, t, clamp_int(r->x), clamp_int(r->y), 0, 0, nullptr,
                                               nullptr, 0, 0))
            return err;
    } else {
        qmRenderRequest req = {};
        req.L = r->L;
        req.kind = r->type;
        req.id = r->id;
        req.frame = 0;
        req.x = clamp_int(r->x), req.y = clamp_int(r->y);
        if (int err = render_object(&req)) return err;
    }
    r->layer = pic ? layer_last(pic) : nullptr;
    if (!r->layer) return ERR_LAYERRANGE;
    r->layer_position = layer_count(pic);
    return 0;
}

int show_start(qmMoveRequest *r) {
    displayarrayinfo *d = current_display;
    if (r->type == OBJ_SPRITE) return sprite_show(r->L, &r->id, clamp_int(r->x), clamp_int(r->y), 1);
    if (d && d->layers_on && !(r->driven && r->type != OBJ_LAYER)) {
        if (r->type != OBJ_LAYER)
            if (int err = find_or_make_layer(r)) return err;
        place_layer(r);
        return 0;
    }
    r->layer = nullptr;
    return move_save_background(r);
}

bool background_stale(const qmMoveRequest *r, const qmBGPic *pic) {
    const qmBitmap *b = r->back ? r->back : r->back_pens;
    return pic != r->saved_pic || !b || b->width != pic->shown_width || b->height != pic->shown_height;
}

// The object drawn over the saved picture in the union of its old and new rectangles.
int draw_step(qmMoveRequest *r) {
    qmVmState *L = r->L;
    qmBGPic *pic = current_output_bgpic;
    displayarrayinfo *d = current_display;
    if (!pic || !d || (!r->back && !r->back_pens)) return 0;
    // the display changed size or shows another picture since the background was saved (an async move
    // lives across commands): the saved buffers no longer fit it, so save it again
    if (background_stale(r, pic))
        if (int err = move_save_background(r)) return err;
    const int64_t pw = pic->shown_width, ph = pic->shown_height;
    int64_t x0 = std::min(r->prev_x, r->x), y0 = std::min(r->prev_y, r->y);
    int64_t x1 = std::max(r->prev_x, r->x) + r->width, y1 = std::max(r->prev_y, r->y) + r->height;
    x0 = std::max<int64_t>(x0, 0), y0 = std::max<int64_t>(y0, 0);
    x1 = std::min(x1, pw), y1 = std::min(y1, ph);
    if (r->type == OBJ_ANIM && !r->has_images) {
        if (int err = anim_frame_images(L, r->anim, r->frame, 0, 0, 0, &r->frame_images)) return err;
        r->has_images = 1;
        const qmFrameImages &im = r->frame_images;
        r->images = {im.bitmap, im.mask, im.alpha, im.chunky};
        r->palette = im.palette;
        r->pen = im.pen;
        r->depth = im.depth;
        add_ms(&r->next_time, frame_delay(r, r->frame));
    }
    if (r->images.chunky && !palette_depth_compatible(r->images.chunky, r->depth)) return ERR_DEPTHMISMATCH;
    if (x1 <= x0 || y1 <= y0) return 0;
    const int ux = int(x0), uy = int(y0), uw = int(x1 - x0), uh = int(y1 - y0);
    const int flags = DRAW_NOCLIPREGION | DRAW_NOSPRITES | DRAW_TARGETONLY;
    const int w = int(pw), h = int(ph);
    blit_rect_copy(r->back, r->back_pens, ux, uy, r->work, r->work_pens, ux, uy, uw, uh);
    // the object's part inside the picture (a source corner below 0 would draw nothing)
    const int64_t ox = std::max<int64_t>(r->x, 0), oy = std::max<int64_t>(r->y, 0);
    const int64_t ow = std::min<int64_t>(r->x + r->width, pw) - ox,
                  oh = std::min<int64_t>(r->y + r->height, ph) - oy;
    if (ow > 0 && oh > 0 && (r->images.bitmap || r->images.chunky))
        draw_image(L, r->images.bitmap, int(ox - r->x), int(oy - r->y), r->work, r->work_pens, pic->palette,
                   pic->depth, int(ox), int(oy), int(ow), int(oh), r->width, r->height, w, h, flags,
                   r->images.mask, r->images.alpha, r->images.chunky, r->palette,
                   r->images.chunky ? r->pen : -1, -1, -1, -1, nullptr);
    draw_image(L, r->work, ux, uy, nullptr, nullptr, nullptr, 0, ux, uy, uw, uh, w, h, w, h,
               DRAW_BACKBUFFER | r->extra_bits, nullptr, nullptr, r->work_pens, pic->palette, -1, -1, -1, -1,
               pic->clip_region);
    return 0;
}

void cycle_frames(qmMoveRequest *r) {
    if (r->frame_count <= 0) return;
    qmos_timeval now;
    move_clock.now(&now);
    if (qmos_time_compare(&now, &r->next_time) <= 0) return;
    r->frame = r->frame + 1 >= r->frame_count ? 0 : r->frame + 1;
    r->next_time = now;
    if (r->layer) {
        // a new frame rebuilds the layer, whose replacement takes its place in the list: the place it has
        // now, which layers inserted or removed below since the start have changed
        qmBGPic *pic = layer_picture(r->layer);
        const int position = layer_index_of(r->layer);
        layer_set_pos_frame(r->L, r->layer, clamp_int(r->x), clamp_int(r->y), r->frame + 1, 0);
        r->layer = layer_by_pos(pic, position);
        add_ms(&r->next_time, frame_delay(r, r->frame));
    }
    drop_frame_images(r);
    r->frame_changed = 1;
}

int async_step(void *user, int *finished) {
    return move_object_step(static_cast<qmMoveRequest *>(user), finished);
}

void async_free(void *user, int) {
    move_request_free(static_cast<qmMoveRequest *>(user));
}

bool same_content(const qmLayer *a, const qmLayer *b) {
    return a->content_type == b->content_type && a->source.id == b->source.id &&
           a->source.handle == b->source.handle;
}

// The layer engine reports the move's layer as going when it is replaced (the replacement is put in
// front of it in the list), when its content changed in place, and when its picture lets go of all its
// layers. A replacement is followed; otherwise the next step looks whether the layer is still there.
int async_query(int code, void *argument, void *user) {
    auto *r = static_cast<qmMoveRequest *>(user);
    if (code == ADQ_DRAWN_OBJECT && argument) *static_cast<void **>(argument) = r->layer;
    if (code == ADQ_LAYER_REMOVED && argument && argument == r->layer) {
        qmLayer *before = layer_preceding(r->layer);
        if (before && same_content(before, r->layer)) {
            r->layer = before;
        } else {
            r->layer_in_doubt = 1;
            r->layer_type = r->layer->content_type;
            r->layer_source = r->layer->source;
        }
    }
    return 0;
}

// Whether the layer in doubt is still on the picture the move works on, showing what it showed.
bool layer_still_there(const qmMoveRequest *r) {
    for (qmLayer *l = current_output_bgpic ? layer_first(current_output_bgpic) : nullptr; l;
         l = layer_following(l))
        if (l == r->layer)
            return l->content_type == r->layer_type && l->source.id == r->layer_source.id &&
                   l->source.handle == r->layer_source.handle;
    return false;
}

void free_buffers(qmMoveRequest *r) {
    free_image_parts(&r->work, nullptr, nullptr, &r->work_pens, nullptr);
    free_image_parts(&r->back, nullptr, nullptr, &r->back_pens, nullptr);
}

} // namespace

int move_save_background(qmMoveRequest *r) {
    free_buffers(r);
    qmBGPic *pic = current_output_bgpic;
    displayarrayinfo *d = current_display;
    if (!pic || !d) return 0;
    const int w = pic->shown_width, h = pic->shown_height;
    const int pens = d->back_pens && !d->back_bitmap;
    if (int err = alloc_chunky_or_bitmap(w, h, pens, &r->back, &r->back_pens)) return err;
    if (int err = alloc_chunky_or_bitmap(w, h, pens, &r->work, &r->work_pens)) return err;
    r->saved_pic = pic;
    // the display's buffer may lag behind a picture that is changing size: copy what both hold
    const qmBitmap *from = pens ? d->back_pens : d->back_bitmap;
    if (from)
        blit_rect_copy(d->back_bitmap, d->back_pens, 0, 0, r->back, r->back_pens, 0, 0,
                       std::min(w, from->width), std::min(h, from->height));
    return 0;
}

int move_object_step(qmMoveRequest *r, int *done) {
    if (r->layer && r->layer_in_doubt) {
        r->layer_in_doubt = 0;
        if (!layer_still_there(r)) {
            // the layer went with its picture: there is nothing left to move
            r->layer = nullptr;
            *done = 1;
            return 0;
        }
    }
    move_advance(r, done);
    if (r->type == OBJ_SPRITE) {
        if (int err = sprite_show(r->L, &r->id, clamp_int(r->x), clamp_int(r->y), r->frame + 1)) return err;
        if (r->frame_changed) add_ms(&r->next_time, frame_delay(r, r->frame));
        r->frame_changed = 0;
    } else if (r->layer) {
        place_layer(r);
    } else if (int err = draw_step(r)) {
        return err;
    }
    r->prev_x = r->x, r->prev_y = r->y;
    cycle_frames(r);
    return 0;
}

void move_request_free(qmMoveRequest *r) {
    if (!r) return;
    if (r->lock && *r->lock > 0) (*r->lock)--;
    if (r->link_locks)
        for (int **p = r->link_locks; *p; p++)
            if (**p > 0) (**p)--;
    qmos_free(r->link_locks);
    r->link_locks = nullptr;
    r->lock = nullptr;
    free_buffers(r);
    drop_frame_images(r);
    if (!r->driven) qmos_free(r);
}

int move_object_start(qmMoveRequest *r) {
    qmVmState *L = r->L;
    displayarrayinfo *d = current_display;
    auto fail = [&](int code) {
        move_request_free(r);
        return code;
    };
    if (!r->driven) {
        if (int err = output_refuse_direct_draw(d)) return fail(err);
        if (d && d->refresh_bracket) return fail(ERR_BEGINREFRESH);
        if (!r->async && host_flags.modal_forbidden) return fail(ERR_FORBIDMODAL);
    }
    if (r->type == OBJ_SPRITE &&
        ((d && d->layers_on) || (current_output_bgpic && layer_first(current_output_bgpic))))
        return fail(ERR_LAYERSOFF);
    switch (r->speed) {
    case -1: r->speed = 10; break;
    case -2: r->speed = 15; break;
    case -3: r->speed = 5; break;
    default:
        if (r->speed < 1 && r->type != MOVE_IMAGESET) return fail(ERR_WRONGUSAGE);
        if (r->speed < 1) r->speed = 10;
    }
    r->unit = r->speed;
    r->anim_speed = r->anim_speed == -4 && r->type == OBJ_SPRITE ? 60 : anim_speed_ms(int(r->anim_speed));
    double ax = 0, ay = 0;
    if (r->type == OBJ_LAYER) {
        if (int err = take_layer(r, &ax, &ay)) return fail(err);
    } else if (int err = take_object(r)) {
        return fail(err);
    }
    resolve(r, ax, ay);
    if (r->type == OBJ_TEXTOBJECT) {
        qmTextObject *t = nullptr;
        if (!find_text_object(L, &r->id, 0, &t)) {
            r->x += t->origin_x, r->end_x += t->origin_x;
            r->y += t->origin_y, r->end_y += t->origin_y;
        }
    }
    if (r->x == r->end_x && r->y == r->end_y) {
        if (!r->driven) return fail(0);
        r->x -= 10, r->y -= 10;
    }
    r->prev_x = r->x, r->prev_y = r->y;
    // a speed is a step size: one longer than the way reaches the end in one step, and goes no further
    // (the paths and turns of bounce and damped moves grow with it)
    const int64_t way = std::max(std::llabs(r->end_x - r->x), std::llabs(r->end_y - r->y));
    if (r->speed > way) r->speed = r->unit = way;
    move_prepare(r);
    if (int err = show_start(r)) return fail(err);
    move_clock.now(&r->next_time);
    add_ms(&r->next_time, r->anim_speed == -4
                              ? (r->anim ? anim_frame_delay(r->anim, 1 % std::max(1, r->frame_count)) : 0)
                              : r->anim_speed);
    if (r->driven) {
        r->step = move_object_step;
        r->free = move_request_free;
        return 0;
    }
    if (r->async) {
        qmAsyncDraw *node = nullptr;
        if (int err =
                asyncdraw_register(ADF_MOVEOBJECT, async_step, 0, nullptr, async_free, async_query, r, &node))
            return fail(err);
        return push_object_id(L, &node->header.id);
    }
    const int width = d ? d->width : 0, height = d ? d->height : 0;
    int err = 0;
    for (int done = 0; !done;) {
        int code = 0;
        if (qmos_pump_events(L, 0, &code)) {
            err = code;
            break;
        }
        if (!r->layer && r->type != OBJ_SPRITE && d && (d->width != width || d->height != height) &&
            display_geometry(d).mode == SCALEMODE_NONE && !d->layers_on)
            if ((err = move_save_background(r))) break;
        if ((err = move_object_step(r, &done))) break;
        vwait_if_enabled(L, 0);
    }
    move_request_free(r);
    return err;
}
