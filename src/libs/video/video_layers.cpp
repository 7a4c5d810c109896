// Videos shown by layers: the layer engine's lookups of a video, the pictures that the main thread puts
// into the layer that shows their video, the layers library's video commands, and DisplayVideoFrame's
// still picture as a layer.
#include <cstring>

#include "display/video_seams.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "layers/damage.h"
#include "layers/layer_content.h"
#include "layers/layers.h"
#include "layers/render_object.h"
#include "libs/video/video_objects.h"
#include "media/image/image_export.h"
#include "objects/bgpic.h"
#include "objects/layer_walks.h"
#include "objects/output.h"

namespace {

bool shows(const qmLayer *l, const qmVideo *v) {
    return l->content_type == OBJ_VIDEO && l->source.id == v->header.id.id &&
           l->source.handle == v->header.id.handle;
}

qmLayer *layer_in(qmBGPic *pic, const qmVideo *v, const void *preferred) {
    qmLayer *first = nullptr;
    for (qmLayer *l = pic ? layer_first(pic) : nullptr; l; l = layer_following(l)) {
        if (!shows(l, v)) continue;
        if (l == preferred) return l;
        if (!first) first = l;
    }
    return first;
}

// The layer that shows the video, preferring the one its player served last.
qmLayer *served_layer(const qmVideo *v, displayarrayinfo *display) {
    if (display && display->bgpic)
        if (qmLayer *l = layer_in(display->bgpic, v, v->layer_word)) return l;
    for (qmBGPic *p = bgpic_list; p; p = p->next)
        if (qmLayer *l = layer_in(p, v, v->layer_word)) return l;
    return nullptr;
}

// A queued picture reaches the layer: the layer is made again around it, and the player's layer word
// follows the new record. A picture whose layer went is dropped.
int frame_to_layer(qmVmState *L, displayarrayinfo *display, void **slot, qmBitmap *frame, int, int, int,
                   int) {
    qmVideo *v = video_list;
    while (v && &v->layer_word != slot)
        v = v->next;
    qmLayer *layer = v ? served_layer(v, display) : nullptr;
    if (!layer || !frame || frame->width != v->width || frame->height != v->height) {
        if (frame) free_bitmap(frame);
        return 0;
    }
    *slot = layer;
    return video_layer_show_frame(L, display, reinterpret_cast<qmLayer **>(slot), frame);
}

int render_find(qmVmState *, int, const qmidinfo *id, int, int find_flags, qmRenderSource *out) {
    qmVideo *v = nullptr;
    if (int rc = find_video(id, &v, find_flags & 2)) return rc;
    *out = {};
    out->transparent_pen = -1;
    out->width = v->width, out->height = v->height;
    return 0;
}

void layer_stop(qmVmState *L, qmLayer *layer) {
    qmVideo *v = video_of_layer(layer);
    if (v && v->layer) stop_video(L, v, 0, 1);
}

// A seek of a stopped video that a layer shows puts the picture at the position into the layer at once;
// the next start plays from there.
int show_stopped_at(qmVmState *L, qmVideo *v, qmLayer *layer, int ms) {
    displayarrayinfo *d = display_of_video_layer(v->header.id);
    if (!d) return ERR_INTERNAL;
    uint32_t *pixels = nullptr;
    int w = 0, h = 0, ppr = 0;
    const int rc = ms ? video_player_grab_frame(v->player, ms, 1, 0, 1, &pixels, &w, &h, &ppr)
                      : video_player_grab_frame(v->player, 0, 0, 0, 1, &pixels, &w, &h, &ppr);
    v->player->player->rewind_needed = 1; // the grab moved the decoder on
    if (rc) return rc;
    qmBitmap *bm = nullptr;
    if (int e = argb_to_bitmap_parts(pixels, -1, w, h, ppr, nullptr, 0, &bm, nullptr, nullptr)) return e;
    const bool served = v->layer_word == layer;
    qmLayer *slot = layer;
    const int e = video_layer_show_frame(L, d, &slot, bm);
    if (served) v->layer_word = slot;
    return e;
}

int layer_command(qmVmState *L, qmLayer *layer, int command, int value) {
    qmVideo *v = nullptr;
    if (int rc = find_video(&layer->source, &v, 1)) return rc;
    switch (command) {
    case LAYER_VIDEO_PLAY: return video_play(L, nullptr, 0, 0, -1, 1, 0, layer);
    case LAYER_VIDEO_STOP: return stop_video(L, v, 0, 0);
    case LAYER_VIDEO_PAUSE: return video_pause(v);
    case LAYER_VIDEO_RESUME: return video_resume(v);
    case LAYER_VIDEO_SEEK: {
        const int rc = video_seek(v, value);
        return rc || v->state != VIDSTATE_STOPPED ? rc : show_stopped_at(L, v, layer, value);
    }
    case LAYER_VIDEO_VOLUME: video_set_volume(v, value); return 0;
    default: return ERR_WRONGUSAGE;
    }
}

} // namespace

qmVideo *video_of_layer(const qmLayer *layer) {
    qmVideo *v = nullptr;
    if (!layer || layer->content_type != OBJ_VIDEO || find_video(&layer->source, &v, 1) != 0) return nullptr;
    return v;
}

namespace {

// A picture of the video (mode 0: frame index, 1: time in ms) as a new layer at x, y with the draw
// options at the stack index or the tags; a busy video or one a layer shows gives a hidden copy.
int still_layer(qmVmState *L, qmVideo *v, int x, int y, int what, int mode, int option_index,
                const qmDrawTags *tags) {
    if (v->state == VIDSTATE_ENDED) stop_video(L, v, !v->layer, 0);
    if (v->state == VIDSTATE_PLAYING || v->state == VIDSTATE_PAUSED ||
        find_layer_using_object(uint64_t(1) << OBJ_VIDEO, &v->header.id)) {
        qmVideo *copy = nullptr;
        if (int rc = video_hidden_copy(L, v, &copy)) return rc;
        v = copy;
    }
    v->state = VIDSTATE_STOPPED;
    v->layer = 1;
    uint32_t *pixels = nullptr;
    int w = 0, h = 0, ppr = 0;
    if (int rc = video_player_grab_frame(v->player, what, mode, 15, 1, &pixels, &w, &h, &ppr)) return rc;
    qmBitmap *bm = nullptr;
    if (int rc = argb_to_bitmap_parts(pixels, -1, w, h, ppr, nullptr, 0, &bm, nullptr, nullptr)) return rc;
    qmRenderRequest r = {};
    r.L = L, r.kind = OBJ_VIDEO, r.id = v->header.id, r.bitmap = bm;
    r.x = x, r.y = y, r.option_index = option_index, r.flags = RENDER_FIND_PENDING;
    if (tags) r.options = &draw_options_template(), r.tags = tags, r.flags |= RENDER_NO_DRAW;
    const int rc = render_object(&r);
    if (rc && !r.frame_taken) free_bitmap(bm);
    return rc;
}

int insert_layer(qmVmState *L, const qmidinfo *id, int x, int y, const qmDrawTags *tags) {
    qmVideo *v = nullptr;
    if (int rc = find_video(id, &v, 0)) return rc;
    return still_layer(L, v, x, y, 0, 0, 0, tags);
}

} // namespace

int video_display_frame(qmVmState *L, qmVideo *v, int x, int y, int ms, int option_index) {
    if (int rc = layer_precondition(current_display)) return rc;
    if (ms != 0) {
        if (!v->seekable) return ERR_SEEKFORMAT;
        if (ms < 0 || (v->duration > 0 && ms >= v->duration)) return ERR_SEEKRANGE;
    }
    return still_layer(L, v, x, y, ms, 1, option_index, nullptr);
}

void video_install_layer_hooks() {
    video_seams.frame_to_layer = frame_to_layer;
    video_seams.refresh_region = [](qmVmState *L, displayarrayinfo *, int x, int y, int w, int h, int flags) {
        refresh_region(L, x, y, w, h, flags);
    };
    video_seams.video_layer_playing = [](const void *layer) {
        const qmVideo *v = video_of_layer(static_cast<const qmLayer *>(layer));
        return v && v->state == VIDSTATE_PLAYING ? 1 : 0;
    };
    render_lookups.find_video = render_find;
    layer_services.stop_video = layer_stop;
    layer_services.video_command = layer_command;
    layer_services.video_insert = insert_layer;
    layer_services.video_layer_replaced = [](const qmLayer *old_layer, qmLayer *now) {
        qmVideo *v = video_of_layer(now);
        if (!v || v->layer_word != old_layer) return;
        video_player_set_layer(v->player, now);
        v->layer_word = now; // also for a stopped video, whose next play serves this layer
    };
    output_hooks.prepare_video = video_bitmap_begin_draw;
}
