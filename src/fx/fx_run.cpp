// run_transition: the request copied into an effect record, the output checked, the effect chosen, the
// new and the old picture collected for the object kind, the output mode and flags decided, and the
// step function run synchronously between event pumps or registered as an async draw object.
#include <algorithm>
#include <cstring>

#include "display/builtin.h"
#include "display/display.h"
#include "display/double_buffer.h"
#include "display/geometry.h"
#include "display/positions.h"
#include "display/refresh.h"
#include "display/video_seams.h"
#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "fx/fx_internal.h"
#include "gfx/blit.h"
#include "layers/async_draw.h"
#include "layers/composite.h"
#include "layers/layers.h"
#include "layers/render_object.h"
#include "objects/bgpic.h"
#include "objects/bgpic_images.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "plugins/host_hooks.h"
#include "text/engine/text_objects.h"

namespace {

// The old picture is kept for these ids (without real-time layer mode, with it, or always).
bool wants_old_picture(int id, bool realtime) {
    if (id < 55 || id > 139) return false;
    if (id == 82 || id == 83 || id == 113 || (id >= 88 && id <= 96) || (id >= 105 && id <= 110)) return false;
    if (id == 75 || id == 77) return realtime;
    if ((id >= 55 && id <= 73) || (id >= 84 && id <= 87) || (id >= 97 && id <= 100) || id == 114 ||
        id == 116 || id == 117 || id == 132 || (id >= 134 && id <= 139))
        return !realtime;
    return true;
}

// Effects that keep a transparent new image as it is instead of flattening it onto the background.
bool keeps_transparency(int id) {
    return (id >= 47 && id <= 73) || (id >= 84 && id <= 87) || id == 99 || id == 100 || id == 116 ||
           id == 117 || id == 132 || id == 133;
}

// A hide of these effects without real-time layer mode cannot be drawn over the display.
bool reverse_needs_realtime(int id) {
    return (id >= 55 && id <= 73) || (id >= 84 && id <= 87) || id == 99 || id == 100 || id == 116 ||
           id == 117 || id == 132 || id == 133;
}

bool has_transparency(const qmEffect *e) {
    return e->mask || e->alpha || (e->chunky && e->pen >= 0);
}

// The output check: 0 to go on, -1 to return quietly, or the error. *into_bgpic: drawing goes into the
// selected picture's layers.
int check_output(qmVmState *L, qmEffect *e, displayarrayinfo *d, bool *into_bgpic) {
    *into_bgpic = false;
    const int out = layers_output_kind(d);
    if (out == OUTPUT_DISPLAY) return 0;
    if (e->kind == FXK_BGPIC && out == OUTPUT_BGPIC) {
        qmBGPic *pic = nullptr;
        if (find_bgpic(L, &e->id, &pic, 0) == 0 && pic == layers_current_bgpic()) return 0;
    }
    if (e->kind == FXK_BRUSH && (out == OUTPUT_BRUSH || out == OUTPUT_MASK || out == OUTPUT_ALPHA) &&
        output_is_selected_brush(&e->id))
        return 0;
    if (e->async && d->layers_on && out == OUTPUT_BGPIC && layers_current_bgpic() == d->bgpic) {
        *into_bgpic = true;
        return 0;
    }
    if (int err = output_refuse_direct_draw(d)) return err;
    return d->refresh_bracket ? ERR_BEGINREFRESH : -1;
}

// The new picture of a brush or text object drawn without layers: the object's own images.
void take_object_images(qmEffect *e, const qmImageSet &set, uint32_t *palette, int pen, int depth, int w,
                        int h) {
    e->bitmap = set.bitmap, e->mask = set.mask, e->alpha = set.alpha, e->chunky = set.chunky;
    e->palette = palette;
    e->pen = set.chunky ? pen : -1;
    e->depth = depth == 0 ? 24 : depth;
    e->width = w, e->height = h;
}

// A new layer on top for an object shown with layers on; the run goes on as a layer show.
int become_layer(qmEffect *e, qmLayer *made) {
    if (!made) return ERR_WRONGUSAGE;
    e->kind = FXK_LAYER;
    e->layer = made;
    e->enginelayer = 1;
    e->id = {layer_index_of(made), nullptr};
    return 0;
}

int collect_brush(qmVmState *L, qmEffect *e, displayarrayinfo *d) {
    qmBrush *b = nullptr;
    if (int err = find_brush(L, &e->id, &b, 0)) return err;
    e->usecount = &b->locked;
    ++b->locked;
    if (d->layers_on) {
        qmDrawOptions options = draw_options_template();
        qmDrawTags tags = draw_tags_template();
        tags.hidden = 1;
        qmRenderRequest req = {};
        req.L = L, req.kind = OBJ_BRUSH, req.id = e->id, req.x = e->x, req.y = e->y;
        req.options = &options, req.tags = &tags;
        if (int err = render_object(&req)) return err;
        return become_layer(e, req.made_layer);
    }
    // special positions on the output picture (its clip region), as DisplayBrush places the brush: the
    // picture the script's places are on, not the window or the layer-scaled images
    e->x = resolve_x(e->x, b->width, 0, 0);
    e->y = resolve_y(e->y, b->height, 0, 0);
    take_object_images(e, {b->bitmap, b->mask, b->alpha, b->chunky}, b->palette, int(b->transparent_colour),
                       b->depth, b->width, b->height);
    return 0;
}

int collect_text_object(qmVmState *L, qmEffect *e, displayarrayinfo *d) {
    qmTextObject *t = nullptr;
    if (int err = find_text_object(L, &e->id, 0, &t)) return err;
    e->usecount = &t->locked;
    ++t->locked;
    // the text's own offset moves a place at the end of the int range no farther than that end
    const int x = int(std::clamp<int64_t>(int64_t(resolve_x(e->x, t->width, 0, 0)) + t->origin_x, INT32_MIN, INT32_MAX));
    const int y = int(std::clamp<int64_t>(int64_t(resolve_y(e->y, t->height, 0, 0)) + t->origin_y, INT32_MIN, INT32_MAX));
    if (d->layers_on) {
        qmDrawTags tags = draw_tags_template();
        tags.hidden = 1;
        const int before = d->bgpic ? layer_count(d->bgpic) : 0;
        // shown at the display's scale, as every new layer is
        if (int err = text_object_insert_layer(L, t, x, y, t->width, t->height, nullptr, &tags, 0,
                                               LAYER_MAKE_SHOWN))
            return err;
        if (!d->bgpic || layer_count(d->bgpic) == before) return ERR_WRONGUSAGE;
        return become_layer(e, layer_last(d->bgpic));
    }
    e->x = x, e->y = y;
    take_object_images(e, t->images, t->palette, t->transparent_pen, t->depth == 8 ? 8 : 24, t->width,
                       t->height);
    return 0;
}

int collect_bgpic_part(qmVmState *L, qmEffect *e, displayarrayinfo *d) {
    qmBGPic *pic = nullptr;
    if (int err = find_bgpic(L, &e->id, &pic, 0)) return err;
    e->usecount = &pic->lock_count;
    ++pic->lock_count;
    qmDrawOptions options = draw_options_template();
    qmDrawTags tags = draw_tags_template();
    tags.hidden = 1;
    qmRenderRequest req = {};
    req.L = L, req.kind = OBJ_BGPICPART, req.id = e->id;
    req.source_x = e->partx, req.source_y = e->party, req.width = e->width, req.height = e->height;
    req.x = e->x, req.y = e->y, req.include_layers = e->layers;
    req.options = &options, req.tags = &tags;
    if (d->layers_on) {
        if (int err = render_object(&req)) return err;
        return become_layer(e, req.made_layer);
    }
    int bitmap_owned = 0, chunky_owned = 0, pen = -1;
    uint32_t *palette = nullptr;
    req.flags = RENDER_NO_DRAW;
    req.out_bitmap = &e->bitmap, req.out_chunky = &e->chunky, req.out_palette = &palette;
    req.out_transparent_pen = &pen, req.out_bitmap_owned = &bitmap_owned,
    req.out_chunky_owned = &chunky_owned;
    if (int err = render_object(&req)) return err;
    e->ownbitmap = bitmap_owned, e->ownchunky = chunky_owned;
    e->palette = palette; // the picture's own
    e->pen = e->chunky ? pen : -1;
    e->depth = e->chunky ? pic->depth : 24;
    // a part reaching past the picture was cut to it: the area is the size of the images handed out
    if (const qmBitmap *got = e->bitmap ? e->bitmap : e->chunky)
        e->width = got->width, e->height = got->height;
    e->x = resolve_x(e->x, e->width, 0, 0);
    e->y = resolve_y(e->y, e->height, 0, 0);
    return 0;
}

int collect_bgpic(qmVmState *L, qmEffect *e, displayarrayinfo *d) {
    qmBGPic *pic = nullptr;
    if (int err = find_bgpic(L, &e->id, &pic, 0)) return err;
    if (bgpic_has_transparency(pic) || (d->bgpic && bgpic_has_transparency(d->bgpic))) return ERR_WRONGUSAGE;
    qmShowCapture cap = {};
    if (int err = display_show_bgpic(L, &e->id, e->bgx, e->bgy, &cap)) return err;
    e->bitmap = cap.after_bitmap, e->chunky = cap.after_pens, e->ownbitmap = e->ownchunky = 1;
    e->palette = const_cast<uint32_t *>(cap.after_palette);
    e->depth = cap.after_depth;
    e->curbitmap = cap.before_bitmap, e->curchunky = cap.before_pens;
    e->oldpalette = cap.before_palette;
    e->olddepth = cap.before_depth;
    e->width = d->bgpic ? d->bgpic->shown_width : pic->shown_width;
    e->height = d->bgpic ? d->bgpic->shown_height : pic->shown_height;
    e->x = e->y = 0;
    if (int err = fx_bgpic_old_for_display(e, d)) return err;
    // redraws during the effect show the old picture
    if (e->curbitmap && d->back_bitmap)
        fx_blit_clipped(e->curbitmap, nullptr, 0, 0, d->back_bitmap, nullptr, 0, 0, e->width, e->height,
                        e->curbitmap->width, e->curbitmap->height, d->back_bitmap->width,
                        d->back_bitmap->height);
    if (e->curchunky && d->back_pens)
        fx_blit_clipped(nullptr, e->curchunky, 0, 0, nullptr, d->back_pens, 0, 0, e->width, e->height,
                        e->curchunky->width, e->curchunky->height, d->back_pens->width, d->back_pens->height);
    return 0;
}

// On a display that scales its layers the emulated picture is made at the display's scaled size, as the
// display's own picture is; the new image is composed from it again once the layer is prepared.
int rescale_emulated(qmVmState *L, qmEffect *e, displayarrayinfo *d) {
    qmBGPic *pic = e->emupic;
    const qmDisplayGeometry g = display_geometry(d);
    if (!pic || g.mode != SCALEMODE_LAYER) return 0;
    if (pic->shown_width == g.area_width && pic->shown_height == g.area_height) return 0;
    // the scale factors are the display picture's, not the emulated one's
    const qmKeptScaleFactors kept(d);
    const int err = bgpic_rescale_for_display(L, d, pic, 0);
    if (!err) pic->modified = 1;
    return err;
}

int collect_layer(qmVmState *L, qmEffect *e, displayarrayinfo *d) {
    if (!d->layers_on) return ERR_NOLAYERS;
    qmLayer *layer = d->bgpic ? layer_by_pos(d->bgpic, e->id.id) : nullptr;
    if (!layer) return ERR_LAYERRANGE;
    if (asyncdraw_uses(layer)) return ERR_ALREADYASYNC;
    e->layer = layer;
    // a playing video changes the layer under the effect, which only an asynchronous run follows: the
    // command steps it itself unless the script asked for the async draw object (and steps it)
    if (layer->content_type == OBJ_VIDEO && video_seams.video_layer_playing &&
        video_seams.video_layer_playing(layer)) {
        if (!e->async) e->waitasync = 1;
        e->async = 1;
    }
    if (e->bgpicemu) {
        // what changes from now on is composed again into the pictures taken below
        if (find_bgpic(L, &e->emubgpic, &e->emupic, 0) == 0) {
            // lent to the effect for its lifetime: freeing it is refused until the effect ends (drawing
            // into it is not: the effect follows what is drawn)
            ++e->emupic->lent;
            e->emulocked = 1;
            fx_clear_changed(e->emupic);
        }
        fx_clear_changed(d->bgpic);
        if (int err = rescale_emulated(L, e, d)) return err;
    }
    return 0;
}

// Composes the display's region with its layers and copies the rectangle (display coordinates) into the
// target at its top-left corner. Parts outside the display stay as they were.
void grab_background(qmVmState *L, displayarrayinfo *d, qmBitmap *rgb, qmBitmap *pens, int x, int y, int w,
                     int h) {
    const int dw = d->bgpic ? d->bgpic->shown_width : d->width,
              dh = d->bgpic ? d->bgpic->shown_height : d->height;
    int64_t gx = std::max(0, x), gy = std::max(0, y);
    const int64_t gw = std::min<int64_t>(int64_t(x) + w, dw) - gx,
                  gh = std::min<int64_t>(int64_t(y) + h, dh) - gy;
    if (gw <= 0 || gh <= 0) return;
    qmBitmap *from = d->back_bitmap, *from_pens = d->back_pens;
    if (d->layers_on && display_services.composite_region && (d->work_bitmap || d->work_pens)) {
        display_services.composite_region(L, d, int(gx), int(gy), int(gw), int(gh), 0);
        from = d->work_bitmap, from_pens = d->work_pens;
    }
    if (!from && !from_pens) return;
    fx_blit_clipped(rgb ? from : nullptr, pens ? from_pens : nullptr, int(gx), int(gy), rgb, pens,
                    int(gx - x), int(gy - y), int(gw), int(gh), dw, dh, w, h);
}

// Flattens a transparent new image onto the picture under the area: opaque afterwards.
int flatten(qmVmState *L, qmEffect *e, displayarrayinfo *d) {
    qmBitmap *flat = nullptr, *flat_pens = nullptr;
    const bool palette_display = fx_palette_display(d);
    if (int err = alloc_chunky_or_bitmap(e->width, e->height, palette_display, &flat, &flat_pens)) return err;
    const int saved_hidden = e->layer ? e->layer->hidden : 0;
    if (e->layer) e->layer->hidden = 1;
    grab_background(L, d, flat, flat_pens, e->x, e->y, e->width, e->height);
    if (e->layer) e->layer->hidden = saved_hidden;
    const uint32_t *pal = d->bgpic ? d->bgpic->palette : nullptr;
    draw_image(L, e->bitmap, 0, 0, flat, flat_pens, pal, d->bgpic ? d->bgpic->depth : 24, 0, 0, e->width,
               e->height, e->width, e->height, e->width, e->height,
               DRAW_TARGETONLY | DRAW_NOSPRITES | DRAW_NOCLIPREGION, e->mask, e->alpha, e->chunky, e->palette,
               e->pen, -1, -1, -1, nullptr);
    fx_free_work_images(e);
    e->bitmap = flat, e->chunky = flat_pens, e->ownbitmap = flat != nullptr,
    e->ownchunky = flat_pens != nullptr;
    e->mask = e->alpha = nullptr;
    e->pen = -1;
    if (flat_pens) {
        e->palette = d->bgpic ? d->bgpic->palette : nullptr;
        e->depth = d->bgpic ? d->bgpic->depth : 8;
    } else {
        e->palette = nullptr;
        e->depth = 32;
    }
    return 0;
}

// The picture behind the target layer, for a hide drawn over the display.
int picture_behind_layer(qmVmState *L, qmEffect *e, displayarrayinfo *d) {
    qmLayerState *s = e->layer->shown_state;
    qmBitmap *rgb = nullptr, *pens = nullptr;
    const bool palette_display = fx_palette_display(d);
    if (int err = alloc_chunky_or_bitmap(s->width, s->height, palette_display, &rgb, &pens)) return err;
    const int hidden = e->layer->hidden;
    e->layer->hidden = 1;
    grab_background(L, d, rgb, pens, s->x, s->y, s->width, s->height);
    e->layer->hidden = hidden;
    e->bitmap = rgb, e->chunky = pens, e->ownbitmap = rgb != nullptr, e->ownchunky = pens != nullptr;
    e->palette = pens && d->bgpic ? d->bgpic->palette : nullptr;
    e->depth = pens && d->bgpic ? d->bgpic->depth : 24;
    e->width = s->width, e->height = s->height;
    return 0;
}

int old_picture(qmVmState *L, qmEffect *e, displayarrayinfo *d) {
    if (!wants_old_picture(e->type, e->realtime)) return 0;
    if (e->kind == FXK_BGPIC) {
        e->oldbitmap = e->curbitmap, e->oldchunky = e->curchunky;
        e->curbitmap = e->curchunky = nullptr;
        return fx_remap_old_chunky(e);
    }
    const bool chunky = fx_palette_display(d);
    if (int err = alloc_chunky_or_bitmap(e->width, e->height, chunky, &e->oldbitmap, &e->oldchunky))
        return err;
    e->oldpalette = chunky && d->bgpic ? d->bgpic->palette : nullptr;
    if (int64_t(e->x) + e->width > 0 && int64_t(e->y) + e->height > 0 && e->x < e->dispwidth &&
        e->y < e->dispheight) {
        const bool keep =
            e->reverse &&
            ((e->type >= 97 && e->type <= 98) || e->type == 114 || e->type == 116 || e->type == 117 ||
             (e->type >= 134 && e->type <= 139) || (e->type == 115 && !e->realtime));
        const int hidden = e->layer ? e->layer->hidden : 0;
        if (e->layer && !keep) e->layer->hidden = 1;
        grab_background(L, d, e->oldbitmap, e->oldchunky, e->x, e->y, e->width, e->height);
        if (e->layer) e->layer->hidden = hidden;
    }
    return 0;
}

// Output flags by the display's state.
void output_flags(qmEffect *e, displayarrayinfo *d) {
    e->dispwidth = d->bgpic ? d->bgpic->shown_width : d->width;
    e->dispheight = d->bgpic ? d->bgpic->shown_height : d->height;
    e->drawflags = DRAW_BACKBUFFER;
    if (d->auto_scale) e->scaled = 1, e->drawflags = DRAW_BACKBUFFER | DRAW_NOREFRESH;
    if (d->backend_word_a)
        e->drawflags = DRAW_BACKBUFFER | DRAW_NOREFRESH, e->fxblit = 1;
    else if (e->kind == FXK_BGPIC && e->chunky && (e->type == 97 || e->type == 98 || e->type == 114))
        e->chunkyout = 1, e->drawflags = DRAW_BACKBUFFER | DRAW_NOREFRESH, e->fxblit = 1;
    if (e->kind == FXK_BGPIC && d->layers_on) e->drawflags |= DRAW_BACKALWAYS;
}

// The layer kinds: the output mode and the new image.
int prepare_layer_kind(qmVmState *L, qmEffect *e, displayarrayinfo *d) {
    qmLayer *layer = e->layer;
    e->wasvisible = !layer->hidden;
    if (e->scroll) {
        e->x = e->layerx = layer->shown_state->x;
        e->y = e->layery = layer->shown_state->y;
        if (int err = fx_get_layer_images(e)) return err;
        if (int err = fx_show_cut_images(e)) return err;
        if (!e->cropped && layer->source_state) {
            // the move goes to, and the layer is put back at, its place as the script gave it: on the
            // picture (a cut layer is placed directly on the shown images instead)
            e->layerx = layer->source_state->given_x;
            e->layery = layer->source_state->given_y;
        }
        if (e->bgpicemu && e->emupic) fx_take_emulated_images(e);
        return 0;
    }
    if (d->backend_word_a) e->forcerealtime = 1;
    // a TEXTOUT layer cut to its opaque bounds runs in real-time layer mode
    const bool taken = layer->content_type == OBJ_TEXTOUT;
    if (taken)
        if (int err = fx_get_layer_images(e)) return err;
    bool above_overlaps = false;
    for (qmLayer *l = layer_following(layer); l; l = layer_following(l)) {
        const qmLayerState *a = l->shown_state, *s = layer->shown_state;
        if (a && s && a->x < int64_t(s->x) + s->width && s->x < int64_t(a->x) + a->width &&
            a->y < int64_t(s->y) + s->height && s->y < int64_t(a->y) + a->height)
            above_overlaps = true;
    }
    e->realtime = e->forcerealtime || e->async || e->bgpicemu || layer->transparency || layer->shadow.on ||
                  layer->border.on || layer->has_filters ||
                  (layer->shown_state && layer->shown_state->clip) || d->auto_scale ||
                  (e->reverse && reverse_needs_realtime(e->type)) || above_overlaps;
    e->x = layer->shown_state->x, e->y = layer->shown_state->y;
    if (e->kind == FXK_LAYER || e->realtime) {
        if (!taken)
            if (int err = fx_get_layer_images(e)) return err;
    } else {
        fx_free_work_images(e); // what a TEXTOUT layer showed when it was looked at for a cut
        if (int err = picture_behind_layer(L, e, d)) return err;
    }
    if (e->realtime) {
        e->layerstyled = layer->shadow.on || layer->border.on || layer->has_filters;
        fx_lend_source(e);
        if (int err = fx_prepare_layer(e, 1)) return err;
        if (e->bgpicemu) fx_redraw_behind(e, 2);
    }
    return 0;
}

// The synchronous run: frames between event pumps until the last, a quit, an error or a size change.
int run_sync(qmEffect *e, qmEffect *request, displayarrayinfo *d) {
    qmVmState *L = e->state;
    const int start_w = d->bgpic ? d->bgpic->shown_width : 0, start_h = d->bgpic ? d->bgpic->shown_height : 0;
    if (e->kind == FXK_BGPIC) fx_set_transition_running(1);
    int err = 0, stopped = 0;
    for (;;) {
        int code = 0;
        if (pump_events(L, 2, &code)) {
            err = code, stopped = 1;
            break;
        }
        const int w = d->bgpic ? d->bgpic->shown_width : 0, h = d->bgpic ? d->bgpic->shown_height : 0;
        if ((w != start_w || h != start_h) && !d->auto_scale) {
            e->sizechanged = 1;
            if (e->kind != FXK_BGPIC) fx_abandon(e, request);
            break;
        }
        int finished = 0;
        fx_make_visible(e);
        if ((err = e->step(e, &finished))) break;
        vwait_if_enabled(L, 1);
        if (finished) {
            fx_finish(e, 1);
            break;
        }
    }
    fx_set_transition_running(0);
    if (e->kind == FXK_BGPIC && !e->sizechanged && !stopped && !err) {
        // the new picture whole, and kept in the display's buffers
        qmBitmap *rgb = e->bitmap, *pens = e->chunky;
        if (d->back_bitmap && rgb)
            fx_blit_clipped(rgb, nullptr, 0, 0, d->back_bitmap, nullptr, 0, 0, e->width, e->height,
                            rgb->width, rgb->height, d->back_bitmap->width, d->back_bitmap->height);
        if (d->back_pens && pens)
            fx_blit_clipped(nullptr, pens, 0, 0, nullptr, d->back_pens, 0, 0, e->width, e->height,
                            pens->width, pens->height, d->back_pens->width, d->back_pens->height);
        if (d->layers_on && display_services.composite_region)
            display_services.composite_region(L, d, 0, 0, e->width, e->height, 0);
        if (d->layers_on && (d->work_bitmap || d->work_pens))
            refresh_rect(d->work_bitmap, 0, 0, d, 0, 0, e->width, e->height, d->work_pens, e->palette, 1);
        else
            refresh_rect(d->back_bitmap, 0, 0, d, 0, 0, e->width, e->height, d->back_pens, e->palette, 1);
    }
    // an error leaves a shown layer hidden again; a quit or the end keeps what was drawn
    fx_free_effect(e, err ? 0 : 1);
    return err;
}

int run_async(qmEffect *e) {
    qmVmState *L = e->state;
    qmAsyncDraw *node = nullptr;
    if (int err = asyncdraw_register(ADF_FX, fx_async_step, 0, fx_finish, fx_free_effect, fx_async_query, e,
                                     &node)) {
        fx_free_effect(e, 0);
        return err;
    }
    if (!e->waitasync) return push_object_id(L, &node->header.id);
    for (;;) {
        int code = 0;
        if (pump_events(L, 2, &code)) return code;
        const int finished = node->finished;
        if (int err = asyncdraw_step(L, node, finished)) return err;
        if (finished) return 0;
        vwait_if_enabled(L, 1);
    }
}

} // namespace

int fx_retake_old_picture(qmEffect *e) {
    displayarrayinfo *d = current_display;
    if (!d || e->kind == FXK_BGPIC) return 0;
    // the display's picture may have a new size: pieces are cut to it from now on
    e->dispwidth = d->bgpic ? d->bgpic->shown_width : d->width;
    e->dispheight = d->bgpic ? d->bgpic->shown_height : d->height;
    if (e->realtime && e->layer && e->layer->shown_state)
        e->x = e->layer->shown_state->x, e->y = e->layer->shown_state->y;
    if (!e->oldbitmap && !e->oldchunky) return 0;
    free_image_parts(&e->oldbitmap, nullptr, nullptr, &e->oldchunky, nullptr);
    return old_picture(e->state, e, d);
}

int run_transition(qmEffect *request) {
    qmVmState *L = request->state;
    auto *e = static_cast<qmEffect *>(qmos_alloc(sizeof(qmEffect), 1));
    if (!e) return ERR_MEM;
    *e = *request;
    auto fail = [&](int err) {
        fx_free_effect(e, 0);
        return err;
    };
    if (!e->async && host_flags.modal_forbidden) return fail(ERR_FORBIDMODAL);
    e->givenspeed = e->speed;
    e->pen = -1;
    e->depth = 24;
    if (e->type == 113) e->type = FX_RANDOM;
    displayarrayinfo *d = current_display;
    if (!d) return fail(0);
    if (d->double_buffer)
        if (int err = end_double_buffer(L, d)) return fail(err);

    bool into_bgpic = false;
    const int checked = check_output(L, e, d, &into_bgpic);
    if (checked < 0) return fail(0);
    if (checked) return fail(checked);

    const bool free_choice = e->kind == FXK_BGPIC || (e->kind == FXK_LAYER && e->bgpicemu);
    e->type = fx_choose_effect(e->type, !free_choice, false);
    if (!into_bgpic && d->out_kind != OUTPUT_DISPLAY)
        if (int err = end_output_selection(L, d, 0)) return fail(err);
    if (e->reverse) e->type = fx_choose_effect(e->type, false, true);
    e->scroll = fx_is_scroll(e->type);

    int err = 0;
    switch (e->kind) {
    case FXK_BGPIC: err = collect_bgpic(L, e, d); break;
    case FXK_BRUSH: err = collect_brush(L, e, d); break;
    case FXK_TEXTOBJECT: err = collect_text_object(L, e, d); break;
    case FXK_BGPICPART: err = collect_bgpic_part(L, e, d); break;
    case FXK_LAYER:
    case FXK_HIDELAYER:
    case FXK_REMOVELAYER: err = collect_layer(L, e, d); break;
    default: err = ERR_WRONGUSAGE;
    }
    if (err) return fail(err);
    if (e->kind != FXK_BGPIC && e->layer == nullptr && e->chunky &&
        !palette_depth_compatible(e->chunky, e->depth))
        return fail(ERR_DEPTHMISMATCH);
    if (e->layer) {
        if ((err = prepare_layer_kind(L, e, d))) return fail(err);
        if (e->chunky && !palette_depth_compatible(e->chunky, e->depth)) return fail(ERR_DEPTHMISMATCH);
    }
    output_flags(e, d);
    const bool visible = int64_t(e->x) + e->width > 0 && int64_t(e->y) + e->height > 0 &&
                         e->x < e->dispwidth && e->y < e->dispheight;
    if (!e->realtime)
        if ((err = fx_display_pens(e, d))) return fail(err);
    if (!e->realtime && e->kind != FXK_BGPIC && has_transparency(e) && !keeps_transparency(e->type) &&
        visible)
        if ((err = flatten(L, e, d))) return fail(err);
    if ((err = old_picture(L, e, d))) return fail(err);

    if (e->type < 0 || e->type >= FX_EFFECT_COUNT) return fail(ERR_WRONGUSAGE);
    qmEffectRow row = *fx_effect_row(e->type);
    if (fx_family_override) {
        const qmEffectRow o = fx_family_override(e->type);
        if (o.step) row.step = o.step, row.release = o.release;
    }
    if (!row.step) return fail(ERR_WRONGUSAGE);
    e->step = row.step, e->release = row.release;
    e->phase = 0;
    if ((err = e->step(e, nullptr))) return fail(err);
    e->phase = 1;
    if (e->async) return run_async(e);
    return run_sync(e, request, d);
}
