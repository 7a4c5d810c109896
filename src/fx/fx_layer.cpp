// The target layer during an effect: its work images in real-time layer mode, putting it back at the
// end, and the async draw callbacks that step, finish, free and answer the layer engine's queries.
#include <cmath>
#include <cstring>

#include "display/display.h"
#include "display/display_size.h"
#include "engine/errcodes.h"
#include "fx/fx_internal.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "layers/async_draw.h"
#include "layers/composite.h"
#include "layers/damage.h"
#include "layers/layer_state.h"
#include "layers/layers.h"
#include "objects/bgpic.h"
#include "os/qmos.h"
#include "runtime/services.h"

namespace {

int transition_running = 0;

void free_set(qmImageSet *set) {
    free_image_parts(&set->bitmap, &set->mask, &set->alpha, &set->chunky, nullptr);
}

void lower_counter(qmEffect *e) {
    if (e->usecount && !e->counterlowered) {
        --*e->usecount;
        e->counterlowered = 1;
    }
    if (e->emulocked) {
        --e->emupic->lent;
        e->emulocked = 0;
    }
}

void free_second_planes(qmEffect *e) {
    if (e->layermask) free_mask(e->layermask), e->layermask = nullptr;
    if (e->layeralpha) free_alpha(e->layeralpha), e->layeralpha = nullptr;
}

// Shows the whole layer rectangle (after a visibility change).
void show_layer_rect(qmEffect *e) {
    if (!e->layer || !e->layer->shown_state) return;
    const qmLayerState *s = e->layer->shown_state;
    int w = s->width, h = s->height;
    if (w <= 0 || h <= 0) w = e->width, h = e->height;
    fx_layer_refresh(e, 0, 0, w, h, FXB_WHOLE);
}

// The opacity of the new image into a plane: the mask, else the alpha channel, else opaque.
void alpha_from_object(qmBitmap *plane, qmBitmap *mask, qmBitmap *alpha, int w, int h) {
    if (mask)
        mask_to_plane(mask, 0, 0, plane, 0, 0, w, h, 255);
    else if (alpha)
        blit_plane(alpha, 0, 0, plane, 0, 0, w, h, 0, 0);
    else
        fill_plane_rect(plane, 0, 0, w, h, 255);
}

// The vector shapes, whose border follows their outline rather than their pixels.
bool vector_shape(int type) {
    return type == OBJ_BOX || type == OBJ_CIRCLE || type == OBJ_ELLIPSE || type == OBJ_POLYGON ||
           type == OBJ_ARC || type == OBJ_VECTORPATH;
}

// Whether the layer's border follows the effect (shaped by the work images' transparency) or holds
// still; a held border is built now from the layer's own images, before the work images replace them.
void choose_border_mode(qmEffect *e) {
    qmLayer *l = e->layer;
    if (!l->border.on) return;
    const bool transparent = e->mask || e->alpha || (e->chunky && e->pen >= 0);
    if (!e->borderfx[1] && !vector_shape(l->content_type) && !fx_is_blending(e->type) && transparent)
        e->borderfx[0] = 1;
    if (e->borderfx[0]) return;
    l->effect_direct = 1;
    int x, y, w, h;
    layer_border_image(e->state, current_display, nullptr, l, l->shown_state, &x, &y, &w, &h);
}

void free_work(qmEffect *e) {
    if (!e->layer || !e->layer->shown_state) return;
    qmLayerState *s = e->layer->shown_state;
    free_set(&s->transformed);
    qmos_free(s->transformed_palette);
    s->transformed_palette = nullptr;
}

void release_private(qmEffect *e, int final) {
    if (!e->priv) return;
    if (e->release) e->release(e, final);
    qmos_free(e->priv);
    e->priv = nullptr;
}

// The layer's own images while its work images are put aside.
template <typename F> void with_own_images(qmEffect *e, F f) {
    qmLayerState *s = e->layer->shown_state;
    std::swap(s->transformed, e->savedset);
    std::swap(s->transformed_palette, e->savedpal);
    f();
    std::swap(s->transformed, e->savedset);
    std::swap(s->transformed_palette, e->savedpal);
}

// The layer's bounds as damage after a show or hide; a border that followed the effect is built again
// from the layer's own images, and the rectangle it had is united with the new one.
void add_border_damage(qmEffect *e, qmLayer *layer) {
    int x, y, w, h;
    layer_bounds(e->state, layer, layer->shown_state, &x, &y, &w, &h);
    if (e->borderfx[0]) {
        layer_drop_caches(layer, 2);
        int x2, y2, w2, h2;
        layer_bounds(e->state, layer, layer->shown_state, &x2, &y2, &w2, &h2);
        rect_union(&x, &y, &w, &h, x2, y2, w2, h2);
    }
    add_damage_rect(e->state, x, y, w, h);
}

// The layer's images taken again (the layer changed or was replaced): its part offset and a cut hold as
// at the set-up.
int retake_images(qmEffect *e) {
    int err = 0;
    with_own_images(e, [&] { err = fx_get_layer_images(e); });
    return err;
}

// The set-up again for a new size, with the progress scaled to the new number of frames.
int setup_again(qmEffect *e) {
    const int old_frame = e->stepno, old_steps = e->steps;
    release_private(e, 0);
    if (int err = fx_retake_old_picture(e)) return err;
    e->speed = e->givenspeed;
    e->phase = 0;
    if (int err = e->step(e, nullptr)) return err;
    e->phase = 1;
    e->stepno = 0;
    if (old_frame <= 0 || old_steps <= 0) return 0;
    int frame = int(std::lround(double(old_frame) * e->steps / old_steps));
    if (frame < 1) frame = 1;
    if (frame > e->steps) frame = e->steps;
    e->resetup = 1;
    const int err = fx_seek(frame, e, 1);
    e->resetup = 0;
    return err;
}

// The layer changed its size during an asynchronous run: new work images, then the set-up again.
int resetup(qmEffect *e) {
    free_work(e);
    free_second_planes(e);
    if (int err = fx_prepare_layer(e, 0)) return err;
    return setup_again(e);
}

// The layer engine built the target layer's shown state anew under the effect (a layer-scaled display
// changed its size): the work images were in the record it replaced. That record gets its own images
// back when the layer still has it; when it went, the work images went with it and the own images that
// were put aside go as well. True when this happened: the effect holds no work images then.
bool release_replaced_state(qmEffect *e) {
    if (!e->layerprepared || !e->layer || e->layer->shown_state == e->workstate) return false;
    qmLayer *l = e->layer;
    auto *old = static_cast<qmLayerState *>(e->workstate);
    if (old == l->source_state || old == l->logical_state) {
        // the lent offsets and a cut go back to the record that has them
        qmLayerState *now = l->shown_state;
        l->shown_state = old;
        fx_restore_source(e);
        l->shown_state = now;
        free_set(&old->transformed);
        qmos_free(old->transformed_palette);
        old->transformed = e->savedset, old->transformed_palette = e->savedpal;
    } else {
        free_set(&e->savedset);
        qmos_free(e->savedpal);
    }
    e->savedset = {}, e->savedpal = nullptr;
    e->layer->transparent_pen = e->savedtransparency[0];
    e->layerprepared = 0;
    e->workstate = nullptr;
    e->croprestored = 1; // the new record was never cut
    free_second_planes(e);
    return true;
}

// Before a frame, a jump or a redraw: an effect whose layer got a new shown state prepares that one and
// sets itself up again for its size. A part layer's lent offsets and a cut layer lived in the record
// that went: such an effect cannot follow and ends (*ended). 0 or an error.
int follow_replaced_state(qmEffect *e, int *ended) {
    *ended = 0;
    if (!release_replaced_state(e)) return 0;
    if (e->cropped || e->savedoffset[0] || e->savedoffset[1]) {
        *ended = 1;
        return 0;
    }
    if (int err = fx_get_layer_images(e)) return err;
    if (int err = fx_prepare_layer(e, 1)) return err;
    if (e->bgpicemu) fx_redraw_behind(e, 2);
    return setup_again(e);
}

// The layer that took the removed one's place: a neighbour showing the same object.
qmLayer *replacement_of(qmLayer *gone) {
    for (qmLayer *c : {layer_following(gone), layer_preceding(gone)})
        if (c && c->content_type == gone->content_type && c->source.id == gone->source.id &&
            c->source.handle == gone->source.handle && c->shown_state)
            return c;
    return nullptr;
}

// The work images go over to the replacement layer; the removed layer gets its own back to free.
void move_to(qmEffect *e, qmLayer *to) {
    qmLayerState *from = e->layer->shown_state, *s = to->shown_state;
    qmImageSet work_set = from->transformed;
    uint32_t *work_pal = from->transformed_palette;
    from->transformed = e->savedset, from->transformed_palette = e->savedpal;
    e->savedset = s->transformed, e->savedpal = s->transformed_palette;
    s->transformed = work_set, s->transformed_palette = work_pal;
    e->layer = to;
    e->workstate = s;
}

// A scroll moves the target layer itself, with the layer's own images. It follows a replacement (a cut
// is first undone on the layer that goes, which then frees only its own images); it cannot go on when a
// cut layer changed in place or the layer went without a replacement (1066).
int scroll_layer_query(qmEffect *e, int code) {
    layer_state_drop_filtered(e->layer->shown_state);
    if (code == ADQ_LAYER_CHANGED && e->cropped) {
        e->failed = 1;
        return ERR_INTERNAL;
    }
    if (code == ADQ_LAYER_REMOVED) {
        fx_restore_source(e);
        qmLayer *to = replacement_of(e->layer);
        if (!to) {
            e->failed = 1;
            e->layer = nullptr;
            return ERR_INTERNAL;
        }
        fx_scroll_follow(e, to);
    }
    if (e->bgpicemu && e->emupic) fx_take_emulated_images(e);
    return 0;
}

} // namespace

void fx_set_transition_running(int running) {
    transition_running = running;
}

int fx_transition_in_progress() {
    return transition_running;
}

void fx_install_services() {
    redraw_services.transition_in_progress = fx_transition_in_progress;
}

void fx_free_work_images(qmEffect *e) {
    if (e->ownbitmap && e->bitmap) free_bitmap(e->bitmap);
    if (e->ownmask && e->mask) free_mask(e->mask);
    if (e->ownalpha && e->alpha) free_alpha(e->alpha);
    if (e->ownchunky && e->chunky) free_chunky(e->chunky);
    if (e->ownpalette) qmos_free(e->palette);
    e->bitmap = e->mask = e->alpha = e->chunky = nullptr;
    e->palette = nullptr;
    e->ownbitmap = e->ownmask = e->ownalpha = e->ownchunky = e->ownpalette = 0;
}

int fx_prepare_layer(qmEffect *e, int first) {
    qmLayerState *s = e->layer->shown_state;
    if (!s) return ERR_WRONGUSAGE;
    if (first && !e->layerprepared) {
        choose_border_mode(e);
        e->savedset = s->transformed, e->savedpal = s->transformed_palette;
        s->transformed = {}, s->transformed_palette = nullptr;
        e->savedtransparency[0] = e->layer->transparent_pen;
    }
    e->layerprepared = 1;
    e->workstate = s;
    qmImageSet &t = s->transformed;
    const int w = e->width, h = e->height;
    if (e->chunky) {
        if (!(t.chunky = alloc_chunky(w, h, 1))) return ERR_ALLOCCHUNKY;
        fill_plane_rect(t.chunky, 0, 0, w, h, e->pen >= 0 ? e->pen : 0);
        s->transformed_palette = static_cast<uint32_t *>(qmos_alloc(1024, 1));
        if (!s->transformed_palette) return ERR_MEM;
        if (e->palette) std::memcpy(s->transformed_palette, e->palette, 1024);
    } else if (!(t.bitmap = alloc_bitmap(w, h, 0, nullptr))) {
        return ERR_BITMAP;
    }
    const bool blending = fx_is_blending(e->type) && !e->chunky;
    if (blending || e->alpha) {
        if (!(t.alpha = alloc_alpha(w, h, 1, nullptr, 0))) return ERR_ALLOCALPHA;
        if (e->async && !(e->layeralpha = alloc_alpha(w, h, 1, nullptr, 0))) return ERR_ALLOCALPHA;
        if (blending && e->reverse) {
            blit_rect_copy(e->bitmap, nullptr, 0, 0, t.bitmap, nullptr, 0, 0, w, h);
            alpha_from_object(t.alpha, e->mask, e->alpha, w, h);
            return 0;
        }
    } else if (fx_usable_for_objects(e->type)) {
        if (!(t.mask = alloc_mask(t.bitmap, w, h, 1, nullptr, 0))) return ERR_ALLOCMASK;
        if (e->async && e->mask && !(e->layermask = alloc_mask(nullptr, w, h, 1, nullptr, 0)))
            return ERR_ALLOCMASK;
    }
    if (e->reverse) fx_layer_blit(e, 0, 0, 0, 0, w, h, FXB_NOSHOW);
    return 0;
}

void fx_restore_layer(qmEffect *e) {
    if (!e->layer) return;
    release_replaced_state(e);
    fx_restore_source(e);
    if (e->layerprepared) {
        free_work(e);
        e->layer->shown_state->transformed = e->savedset;
        e->layer->shown_state->transformed_palette = e->savedpal;
        e->savedset = {}, e->savedpal = nullptr;
        e->layer->transparent_pen = e->savedtransparency[0];
        e->layerprepared = 0;
    }
    if (e->freelater) {
        layer_free(e->state, e->layer, 0, nullptr, nullptr, 1);
        e->layer = nullptr;
        e->freelater = 0;
    } else if (e->hidelater) {
        e->layer->hidden = !e->wasvisible;
        e->hidelater = 0;
        show_layer_rect(e);
    }
}

void fx_drop_style_caches(qmEffect *e, qmLayer *layer) {
    layer_drop_caches(layer, 1 | 4 | (e->borderfx[0] || e->cropped ? 2 : 0));
    if (!layer->has_filters) return;
    qmLayerState *states[3];
    for (int i = 0, n = layer_distinct_states(layer, states); i < n; ++i)
        layer_state_drop_filtered(states[i]);
}

void fx_make_visible(qmEffect *e) {
    if (e->layer && e->kind == FXK_LAYER && e->layer->hidden) e->layer->hidden = 0;
}

void fx_abandon(qmEffect *e, qmEffect *request) {
    request->rerun = 1;
    if (!e->layer) return;
    // the request runs again from the start: a layer the engine made is made again then
    if (e->enginelayer)
        e->freelater = 1;
    else
        e->hidelater = 1;
    if (e->scroll) {
        int acc[4] = {};
        layer_set_position(e->state, e->layer, acc, e->layerx, e->layery, e->cropped ? LAYERPOS_DIRECT : 0,
                           nullptr);
    }
}

int fx_async_step(void *user, int *finished) {
    auto *e = static_cast<qmEffect *>(user);
    if (e->failed) return ERR_INTERNAL;
    int ended = 0;
    if (int err = follow_replaced_state(e, &ended)) return err;
    if (ended) {
        // the end state at the next frame call, as when the last frame was drawn
        *finished = 1;
        return 0;
    }
    if (e->bgpicemu && !e->scroll && fx_usable_for_objects(e->type) && (fx_redraw_behind(e, 2) & 2)) {
        // the emulated picture changed: the frames so far again with the new image, then shown
        if (int err = fx_seek(e->stepno, e, 0)) return err;
        if (e->layer) layer_refresh(e->state, e->layer, 0);
    }
    if (e->realtime && e->layer && e->layer->shown_state)
        e->x = e->layer->shown_state->x, e->y = e->layer->shown_state->y;
    fx_make_visible(e);
    return e->step(e, finished);
}

void fx_finish(void *user, int done) {
    auto *e = static_cast<qmEffect *>(user);
    if (e->finished) return;
    fx_restore_layer(e);
    lower_counter(e);
    qmLayer *layer = e->layer;
    // the end of a show or hide shows the layer's style as it is, without the effect's fades
    if (layer && done) layer->border_fade = layer->shadow_fade = 0;
    if (layer) {
        switch (e->kind) {
        case FXK_REMOVELAYER:
            layer->hidden = 1;
            show_layer_rect(e);
            layer_free(e->state, layer, 0, nullptr, nullptr, 1);
            e->layer = nullptr;
            break;
        case FXK_HIDELAYER:
            layer->hidden = 1;
            show_layer_rect(e);
            break;
        case FXK_LAYER:
            layer->hidden = 0;
            if (e->realtime || !done) show_layer_rect(e);
            break;
        default: break;
        }
        if ((e->kind == FXK_HIDELAYER || e->kind == FXK_LAYER) && done && layer->border.on)
            add_border_damage(e, layer);
    }
    e->finished = 1;
    // a window the user resized meanwhile gets the picture's new size now that the effect let go
    display_apply_deferred_sizes(e->state);
}

void fx_free_effect(void *user, int final) {
    auto *e = static_cast<qmEffect *>(user);
    // fx_finish may have put the layer back already: real time alone says the work images were made
    const bool prepared = e->layerprepared || (e->realtime && !e->scroll);
    fx_restore_layer(e);
    lower_counter(e);
    if (!final && e->kind == FXK_LAYER && !e->finished && e->layer) {
        e->layer->hidden = 1;
        show_layer_rect(e);
    }
    release_private(e, final);
    fx_free_work_images(e);
    free_image_parts(&e->oldbitmap, nullptr, nullptr, &e->oldchunky, nullptr);
    free_image_parts(&e->curbitmap, nullptr, nullptr, &e->curchunky, nullptr);
    if (e->kind == FXK_BGPIC) qmos_free(e->oldpalette);
    free_second_planes(e);
    if (prepared && e->layer) {
        fx_drop_style_caches(e, e->layer);
        e->layer->border_fade = e->layer->shadow_fade = 0;
        e->layer->effect_direct = 0;
        if (!final) layer_refresh(e->state, e->layer, 0);
    }
    // an emulated picture whose free waited for the effect goes now
    const bool purge = e->emupic && e->emupic->pending_free;
    qmVmState *L = e->state;
    qmos_free(e);
    if (purge) bgpics_purge_freed(L);
    // a cancelled effect lets go of the picture too (at shutdown the displays go anyway)
    if (!final) display_apply_deferred_sizes(L);
}

int fx_async_query(int code, void *argument, void *user) {
    auto *e = static_cast<qmEffect *>(user);
    if (code == ADQ_LAYER_REMOVED || code == ADQ_LAYER_CHANGED || code == ADQ_JUMP || code == ADQ_REDRAW) {
        int ended = 0;
        if (int err = follow_replaced_state(e, &ended)) return err;
        if (ended) {
            e->failed = 1;
            return ERR_INTERNAL;
        }
    }
    switch (code) {
    case ADQ_LAYER_REMOVED:
    case ADQ_LAYER_CHANGED: {
        if (!e->layer || argument != e->layer) return 0;
        if (e->scroll) return scroll_layer_query(e, code);
        if (!e->realtime) return 0;
        if (code == ADQ_LAYER_REMOVED) {
            qmLayer *to = replacement_of(e->layer);
            if (!to) {
                // nothing to follow: the effect cannot go on
                e->failed = 1;
                fx_restore_layer(e);
                e->layer = nullptr;
                return ERR_INTERNAL;
            }
            move_to(e, to);
        }
        layer_state_drop_filtered(e->layer->shown_state);
        const int w = e->width, h = e->height;
        if (int err = retake_images(e)) return err;
        if (e->width != w || e->height != h) return resetup(e);
        // the same size: the effect goes on where it is (its random order and pattern kept), and what it
        // revealed shows the layer's new pixels (a playing video's layer changes with every frame), drawn
        // from the progress planes in one go rather than replaying every frame so far
        return fx_seek(e->stepno, e, 0);
    }
    case ADQ_FRAME_COUNT: return e->steps;
    case ADQ_CURRENT_FRAME: return e->stepno;
    case ADQ_JUMP: return argument ? fx_seek(*static_cast<int *>(argument), e, 0) : 0;
    case ADQ_REDRAW:
        if (e->layer) layer_refresh(e->state, e->layer, 0);
        return 0;
    case ADQ_DRAWN_OBJECT:
        if (argument) *static_cast<void **>(argument) = e->layer;
        return 0;
    case ADQ_FX_OBJECT:
        if (argument) *static_cast<void **>(argument) = e->bgpicemu ? e->emupic : nullptr;
        return 0;
    case ADQ_BGPIC_STEP: e->norefresh = argument != nullptr; return 0;
    default: return 0;
    }
}
