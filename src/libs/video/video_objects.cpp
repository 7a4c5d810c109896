// Video objects and how a built-in player's pictures reach a display: the refresh thread hands each
// picture to the display's frame queue as a bitmap of the display's format (the main thread draws it
// when it pumps events); paused and ended pictures are drawn again when the display is redrawn.
#include "libs/video/video_objects.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "display/display_backend.h"
#include "display/geometry.h"
#include "display/video_seams.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "gfx/clip.h"
#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "layers/layers.h"
#include "layers/render_object.h"
#include "libs/graphics/video_attributes.h"
#include "media/audio/audio.h"
#include "media/audio/audio_internal.h"
#include "media/sound/sound.h"
#include "media/video/video_frames.h"
#include "objects/bgpic.h"
#include "objects/layer_walks.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "plugins/plugins.h"
#include "runtime/kept_names.h"
#include "runtime/services.h"
#include "sprites/sprite_video.h"

qmVideo *video_list = nullptr;
char video_default_loader[256] = "";

namespace {

bool on_display(const qmVideo *v) {
    return v->state == VIDSTATE_PLAYING || v->state == VIDSTATE_PAUSED || v->state == VIDSTATE_ENDED;
}

// Displays are matched by their id: a window that opens again may come back in another record.
bool same_display(const displayarrayinfo *a, const displayarrayinfo *b) {
    return a && b && a->header.id.id == b->header.id.id && a->header.id.handle == b->header.id.handle;
}

// The visible part of a picture at (x, y) of the size on a display of dw x dh.
bool clip_to(int dw, int dh, int &x, int &y, int &w, int &h, int &sx, int &sy) {
    sx = sy = 0;
    return dw > 0 && dh > 0 && clip_blit64(sx, sy, x, y, w, h, -1, -1, dw, dh);
}

// Words drawn at (x, y) on the display, clipped to dw x dh: queued for the main thread with the
// drawing record, or (null) drawn at once.
void draw_words_clipped(displayarrayinfo *d, int dw, int dh, const uint32_t *pixels, int ppr, int x, int y,
                        int w, int h, qmVideoDrawing *queue_for) {
    int sx, sy;
    if (!clip_to(dw, dh, x, y, w, h, sx, sy)) return;
    qmBitmap *bm = video_words_bitmap(pixels + int64_t(sy) * ppr + sx, ppr, w, h);
    if (!bm) return;
    if (queue_for) {
        if (display_queue_video_frame(d, queue_for, bm, x, y, w, h, nullptr) != 0) free_bitmap(bm);
    } else {
        display_blit_frame(bm, 0, 0, d, x, y, w, h);
        free_bitmap(bm);
    }
}

// What pictures drawn straight on the display are clipped to: its shown images (the picture, or its
// layer-scaled images), where they are drawn, not the window that may show them scaled.
void shown_size(const displayarrayinfo *d, int *w, int *h) {
    const qmDisplayGeometry g = display_geometry(d);
    *w = g.shown_width, *h = g.shown_height;
}

// The display's size for the refresh thread's clipping, on the main thread.
void note_display_size(qmVideo *v, const displayarrayinfo *d) {
    int w = 0, h = 0;
    shown_size(d, &w, &h);
    v->clip_width.store(w), v->clip_height.store(h);
}

// The player's pictures that still wait in the display's queue are withdrawn.
void drop_pending(videoplayerinfo *p) {
    auto *d = static_cast<displayarrayinfo *>(p->display);
    auto *v = static_cast<qmVideo *>(p->sink_data);
    if (!d || !d->frame_lock) return;
    qmos_lock_mutex(d->frame_lock);
    for (videoframelist **n = &d->pending_frames; *n;) {
        if ((*n)->video == &v->drawing) {
            videoframelist *gone = *n;
            *n = gone->next;
            if (gone->frame) free_bitmap(gone->frame);
            qmos_free(gone);
        } else {
            n = &(*n)->next;
        }
    }
    qmos_unlock_mutex(d->frame_lock);
}

void show(videoplayerinfo *p, const uint32_t *pixels, int ppr, int queue) {
    auto *d = static_cast<displayarrayinfo *>(p->display);
    auto *v = static_cast<qmVideo *>(p->sink_data);
    if (!d) return;
    if (queue || p->layer) drop_pending(p);
    if (p->layer) {
        // a layer takes the whole picture; the main thread puts it into the layer when it pumps events
        qmBitmap *bm = video_words_bitmap(pixels, ppr, p->shown_w, p->shown_h);
        if (bm && display_queue_video_frame(d, &v->drawing, bm, 0, 0, p->shown_w, p->shown_h, p->layer) != 0)
            free_bitmap(bm);
        return;
    }
    draw_words_clipped(d, v->clip_width.load(), v->clip_height.load(), pixels, ppr, p->x, p->y, p->shown_w,
                       p->shown_h, queue ? &v->drawing : nullptr);
}

void ended(videoplayerinfo *p) {
    auto *v = static_cast<qmVideo *>(p->sink_data);
    v->state = VIDSTATE_ENDED;
    if (audio_state.on_video_end.load()) qmos_post_event(QMOS_EVENT_VIDEO_END, &p->owner, 0, 0, 0, 1);
}

const qmVideoSink display_sink = {show, drop_pending, ended};

// A display adapter draws the display: the video joins its picture's shown list after the sprites, so
// that composition keeps its current frame over the picture.
int enter_shown_list(qmVideo *v, displayarrayinfo *d) {
    if (!have_display_adapter() || !d->bgpic) return 0;
    if (int rc = shown_list_add(d->bgpic, v->eff_x, v->eff_y, v->eff_w, v->eff_h, 0, nullptr, &v->drawing,
                                nullptr, nullptr, &v->shown_entry))
        return rc;
    v->shown_entry->visible = 1;
    v->shown_pic = d->bgpic;
    return 0;
}

void leave_shown_list(qmVmState *L, qmVideo *v) {
    // only from a picture that still exists (shown_list_remove frees nothing that is not in its list)
    bool pic_alive = false;
    for (qmBGPic *p = bgpic_list; p && !pic_alive; p = p->next)
        pic_alive = p == v->shown_pic;
    if (v->display && v->display->bgpic == v->shown_pic) pic_alive = true;
    if (v->shown_entry && pic_alive) shown_list_remove(L, v->shown_pic, v->shown_entry, 0);
    v->shown_entry = nullptr, v->shown_pic = nullptr;
    // the frame the adapter path kept goes with it
    if (v->drawing.frame) free_bitmap(v->drawing.frame);
    v->drawing = {};
}

// Composition's view of a video entry: the frame last drawn, at the rectangle it was drawn to.
int shown_video_frame(qmShownEntry *e, qmCompositeSprite *out) {
    auto *drawing = static_cast<qmVideoDrawing *>(e->video);
    if (!drawing || !drawing->frame) return 0;
    e->x = drawing->x, e->y = drawing->y, e->width = drawing->width, e->height = drawing->height;
    out->set = qmImageSet{drawing->frame, nullptr, nullptr, nullptr};
    out->width = drawing->frame->width, out->height = drawing->frame->height;
    return 1;
}

void free_node(qmVmState *L, qmVideo *v) {
    if (v->state == VIDSTATE_SUSPENDED) v->state = v->saved_state;
    if (on_display(v)) stop_video(L, v, 1);
    video_player_free(v->player);
    free_object_data(L, v->header.data);
    delete v;
}

void unlink(qmVideo *v) {
    VideoListLock hold;
    for (qmVideo **n = &video_list; *n; n = &(*n)->next)
        if (*n == v) {
            *n = v->next;
            return;
        }
}

} // namespace

qmBitmap *video_words_bitmap(const uint32_t *pixels, int ppr, int w, int h) {
    qmBitmap *bm = alloc_bitmap(w, h, 0, nullptr);
    if (!bm) return nullptr;
    qmBitmapLock lock = {};
    if (!lock_bitmap(bm, 0, &lock)) {
        free_bitmap(bm);
        return nullptr;
    }
    for (int r = 0; r < h; r++) {
        const uint32_t *src = pixels + int64_t(r) * ppr;
        uint8_t *dst =
            static_cast<uint8_t *>(lock.base) + int64_t(r) * lock.pixels_per_row * lock.bytes_per_pixel;
        if (lock.pixfmt == PIXFMT_ARGB32) {
            std::memcpy(dst, src, size_t(w) * 4);
        } else {
            // other display formats: the words as bytes A, R, G, B, then the generic conversion
            uint32_t row[1024];
            for (int c0 = 0; c0 < w; c0 += 1024) {
                const int n = w - c0 < 1024 ? w - c0 : 1024;
                for (int c = 0; c < n; c++)
                    row[c] = __builtin_bswap32(src[c0 + c]);
                pixels_from_bgra32(n, dst + int64_t(c0) * lock.bytes_per_pixel, row, n, 1, n, lock.pixfmt);
            }
        }
    }
    unlock_bitmap(&lock);
    return bm;
}

void video_draw_words(displayarrayinfo *d, const uint32_t *pixels, int ppr, int x, int y, int w, int h,
                      qmVideoDrawing *queue_for) {
    int dw = 0, dh = 0;
    shown_size(d, &dw, &dh);
    draw_words_clipped(d, dw, dh, pixels, ppr, x, y, w, h, queue_for);
}

int find_video(const qmidinfo *id, qmVideo **out, int with_pending) {
    for (qmVideo *v = video_list; v; v = v->next) {
        if (v->pending_free && !with_pending) continue;
        if (v->header.id.id == id->id && v->header.id.handle == id->handle) {
            vm_hold_object(v);
            *out = v;
            return 0;
        }
    }
    if (id->handle) return ERR_FINDARRAY;
    set_error_number(id->id);
    return ERR_FINDVIDEO;
}

int video_release(qmVmState *L, qmVideo *v) {
    if (int rc = vm_release_object(v)) return rc;
    // layers that still show the video keep it as a pending-free object under its own record
    const qmidinfo kept = {0, v};
    if (layers_take_object(uint64_t(1) << OBJ_VIDEO, &v->header.id, &kept)) {
        v->header.id = kept;
        v->pending_free = 1;
        return 0;
    }
    unlink(v);
    free_node(L, v);
    return 0;
}

void videos_purge_freed(qmVmState *L) {
    for (qmVideo *v = video_list, *next; v; v = next) {
        next = v->next;
        if (v->pending_free && !find_layer_using_object(uint64_t(1) << OBJ_VIDEO, &v->header.id)) {
            unlink(v);
            free_node(L, v);
        }
    }
}

int video_object_create(qmVmState *L, qmidinfo *id, const char *file, const char *loader,
                        const char *adapter) {
    if (!id->handle) {
        qmVideo *old = nullptr;
        if (find_video(id, &old, 0) == 0)
            if (int rc = video_release(L, old)) return rc;
    }
    print_progress("Loading video %s", file, 1);
    if (std::strlen(file) >= sizeof qmVideo::file) {
        set_error_string(file);
        return ERR_READFILE;
    }
    int w = 0, h = 0, duration = 0, seekable = 0;
    qmVideoRef *ref = nullptr;
    if (int rc = video_player_open(file, loader, adapter, &ref, &w, &h, &duration, &seekable)) return rc;
    auto *v = new (std::nothrow) qmVideo{};
    if (!v) {
        video_player_free(ref);
        return ERR_MEM;
    }
    v->header.type = OBJ_VIDEO;
    v->player = ref;
    v->width = v->req_w = v->eff_w = w;
    v->height = v->req_h = v->eff_h = h;
    v->duration = duration;
    v->seekable = seekable;
    v->volume = 64;
    // a hidden copy opens the file again: the one named now, whatever folder is current by then
    const std::string kept = fixed_file_name(L, file, KEPT_EXISTING);
    if (kept.size() < sizeof v->file)
        std::memcpy(v->file, kept.c_str(), kept.size() + 1);
    else
        std::memcpy(v->file, file, std::strlen(file) + 1);
    std::snprintf(v->adapter, sizeof v->adapter, "%s", adapter ? adapter : "");
    if (id->handle) id->handle = v, id->id = 0;
    v->header.id = *id;
    {
        VideoListLock hold;
        qmVideo **tail = &video_list;
        while (*tail)
            tail = &(*tail)->next;
        *tail = v;
    }
    print_done();
    return 0;
}

namespace {
// The loader that opened the video, as GetAttribute names it.
const char *loader_of(const qmVideo *v) {
    if (!v->player || !v->player->player) return loader_name(nullptr);
    const qmVideoDecoder &dec = v->player->player->decoder;
    const void *native = reinterpret_cast<const void *>(uintptr_t(1));
    return loader_name(dec.plugin ? dec.plugin : dec.kind == VIDDEC_FFMPEG ? native : nullptr);
}
} // namespace

int video_hidden_copy(qmVmState *L, qmVideo *v, qmVideo **out) {
    static int marker;
    qmidinfo id = {0, &marker};
    // a handle request: the video copied stays as it is while its copy is made
    if (int rc = video_object_create(L, &id, v->file, loader_of(v), v->adapter)) return rc;
    qmVideo *copy = static_cast<qmVideo *>(id.handle);
    copy->pending_free = 1;
    copy->req_w = v->req_w, copy->req_h = v->req_h, copy->smooth = v->smooth, copy->volume = v->volume;
    *out = copy;
    return 0;
}

int video_object_free(qmVmState *L, const qmidinfo *id) {
    qmVideo *v = nullptr;
    if (int rc = find_video(id, &v, 0)) return rc;
    if (int rc = vm_release_object(v)) return rc;
    unlink(v);
    free_node(L, v);
    return 0;
}

void videos_free_all(qmVmState *L) {
    while (qmVideo *v = video_list) {
        unlink(v);
        free_node(L, v);
    }
}

namespace {

// The requested geometry times the factors from the picture to the display's scaled area, or to a
// trial area of area_w x area_h (1 without either).
void video_scaled_geometry(qmVideo *v, const qmDisplayGeometry &g, int area_w = 0, int area_h = 0) {
    if (area_w <= 0 && g.mode != SCALEMODE_NONE) area_w = g.area_width, area_h = g.area_height;
    const bool scaled = area_w > 0 && area_h > 0 && g.logical_width > 0 && g.logical_height > 0;
    const double sx = scaled ? double(area_w) / g.logical_width : 1.0;
    const double sy = scaled ? double(area_h) / g.logical_height : 1.0;
    v->scaled_x = geometry_to_shown(v->req_x, sx), v->scaled_w = geometry_to_shown(v->req_w, sx);
    v->scaled_y = geometry_to_shown(v->req_y, sy), v->scaled_h = geometry_to_shown(v->req_h, sy);
}

// The geometry handed to the player: the built-in player draws on the shown images, so it follows the
// display's scale only under layer scaling (an auto-scaled display stretches the whole picture, videos
// included, when it shows it).
void video_effective_geometry(qmVideo *v, const displayarrayinfo *d) {
    const qmDisplayGeometry g = display_geometry(d);
    video_scaled_geometry(v, g);
    v->eff_x = v->req_x, v->eff_y = v->req_y, v->eff_w = v->req_w, v->eff_h = v->req_h;
    if (g.mode != SCALEMODE_LAYER) return;
    v->eff_x = geometry_to_shown(v->req_x, g.layer_x), v->eff_w = geometry_to_shown(v->req_w, g.layer_x);
    v->eff_y = geometry_to_shown(v->req_y, g.layer_y), v->eff_h = geometry_to_shown(v->req_h, g.layer_y);
}

} // namespace

int video_play(qmVmState *L, qmVideo *v, int x, int y, int channel, int uselayer, int option_index,
               qmLayer *layer) {
    if (!v) {
        if (!layer) return ERR_WRONGUSAGE;
        if (int rc = find_video(&layer->source, &v, 1)) return rc;
    }
    displayarrayinfo *d = current_display;
    if (!d || !d->open) return ERR_WRONGUSAGE;
    if (!d->layers_on) {
        if (d->bgpic && bgpic_has_transparency(d->bgpic)) return ERR_VIDEOTRANS;
        if (uselayer) return ERR_NOLAYERS;
    }
    if (video_seams.recording && video_seams.recording()) return ERR_WRONGCMDRECVIDEO;
    if (v->state == VIDSTATE_SUSPENDED) {
        // its window closes to open again and its player still runs, held for that window
        if (v->saved_state != VIDSTATE_ENDED)
            return v->saved_state == VIDSTATE_PAUSED ? ERR_VIDPAUSED : ERR_VIDPLAYING;
        // an ended one starts again as an ended one does, here
        v->state = VIDSTATE_ENDED;
    }
    if (v->state == VIDSTATE_ENDED) stop_video(L, v, !v->layer, 0);
    const bool shown_by_layer = find_layer_using_object(uint64_t(1) << OBJ_VIDEO, &v->header.id);
    if (uselayer && (!layer || layer != v->layer_word) &&
        (v->state == VIDSTATE_PLAYING || v->state == VIDSTATE_PAUSED || (!layer && shown_by_layer))) {
        // the video is busy elsewhere: a hidden copy plays in the layer
        qmVideo *copy = nullptr;
        if (int rc = video_hidden_copy(L, v, &copy)) return rc;
        if (layer) layer->source = copy->header.id;
        v = copy;
    } else {
        if (v->state == VIDSTATE_PLAYING) return ERR_VIDPLAYING;
        if (v->state == VIDSTATE_PAUSED) return ERR_VIDPAUSED;
        if (!uselayer && shown_by_layer) return ERR_DBVIDEOLAYER;
    }
    v->display = d;
    note_display_size(v, d);
    v->state = VIDSTATE_PLAYING;
    v->layer = uselayer ? 1 : 0;
    int w = v->width, h = v->height;
    if (uselayer) {
        v->req_x = x, v->req_y = y;
        if (!layer) {
            qmBitmap *bm = alloc_bitmap(v->width, v->height, 0, nullptr);
            if (!bm) {
                v->state = VIDSTATE_STOPPED, v->display = nullptr;
                return 0;
            }
            fill_bitmap_rect(bm, 0, 0, v->width, v->height, 0);
            qmRenderRequest r = {};
            r.L = L, r.kind = OBJ_VIDEO, r.id = v->header.id, r.bitmap = bm;
            r.x = x, r.y = y, r.option_index = option_index, r.flags = RENDER_FIND_PENDING;
            if (int rc = render_object(&r)) {
                if (!r.frame_taken) free_bitmap(bm);
                v->state = VIDSTATE_STOPPED, v->display = nullptr, v->layer = 0;
                return rc;
            }
            layer = r.made_layer;
        }
        v->layer_word = layer;
    } else {
        v->req_x = x, v->req_y = y;
        video_effective_geometry(v, d);
        if (display_geometry(d).mode == SCALEMODE_LAYER) v->smooth = d->smooth_scale;
        x = v->eff_x, y = v->eff_y, w = v->eff_w, h = v->eff_h;
        if (int rc = enter_shown_list(v, d)) {
            v->state = VIDSTATE_STOPPED;
            v->display = nullptr;
            return rc;
        }
    }
    qmVideoStart a = {L,
                      &v->header.id,
                      d,
                      x,
                      y,
                      w,
                      h,
                      v->volume,
                      v->smooth,
                      channel,
                      uselayer ? &v->layer_word : nullptr,
                      &display_sink,
                      v};
    if (int rc = video_player_start(v->player, a)) {
        leave_shown_list(L, v);
        v->state = VIDSTATE_STOPPED;
        v->display = nullptr;
        v->layer = 0;
        return rc;
    }
    // the device a video's sound opened is the sound library's open device too (IsChannelPlaying,
    // CloseAudio)
    if (!v->player->player->no_sound && audio_is_open()) sound_state.open = 1, sound_state.failed = 0;
    return 0;
}

int stop_video(qmVmState *L, qmVideo *v, int redraw, int clear_layer) {
    if (!on_display(v)) {
        if (clear_layer) v->layer_word = nullptr;
        return ERR_VIDSTOPPED;
    }
    displayarrayinfo *d = v->display;
    video_player_stop(v->player, clear_layer);
    leave_shown_list(L, v);
    if (clear_layer) v->layer_word = nullptr;
    v->state = VIDSTATE_STOPPED;
    v->display = nullptr;
    // a layer keeps showing the last picture
    if (redraw && d && !v->layer) redraw_display(L, d, 2);
    return 0;
}

void video_stop_by_id(qmVmState *L, const qmidinfo *id) {
    qmVideo *v = nullptr;
    if (find_video(id, &v, 1) == 0) stop_video(L, v, 1);
}

int video_pause(qmVideo *v) {
    if (v->state != VIDSTATE_PLAYING) return ERR_VIDNOTPLAYING;
    video_player_pause(v->player);
    int playing = VIDSTATE_PLAYING;
    if (v->state.compare_exchange_strong(playing, VIDSTATE_PAUSED)) return 0;
    // the refresh thread reported the end before the pause took hold: the video stays ended, its
    // player as an ended one (not held paused where ResumeVideo cannot reach it), and it was not
    // playing to be paused
    video_player_resume(v->player);
    return ERR_VIDNOTPLAYING;
}

int video_resume(qmVideo *v) {
    if (v->state != VIDSTATE_PAUSED) return ERR_VIDNOTPAUSED;
    // playing before the player goes on: an end that it reports from then on stands
    v->state = VIDSTATE_PLAYING;
    video_player_resume(v->player);
    return 0;
}

int video_seek(qmVideo *v, int ms) {
    if (!v->seekable) return ERR_SEEKFORMAT;
    if (v->duration > 0 && (ms < 0 || ms >= v->duration)) return ERR_SEEKRANGE;
    return video_player_seek(v->player, ms);
}

void video_set_volume(qmVideo *v, int volume) {
    v->volume = volume < 0 ? 0 : volume > 64 ? 64 : volume;
    if (on_display(v)) video_player_set_volume(v->player, v->volume, -1);
}

namespace {

// The effective geometry for the display handed to the player; false (the old geometry kept) when the
// player cannot have slots of the new size.
bool apply_geometry(qmVideo *v, displayarrayinfo *d, int smooth) {
    const int x = v->eff_x, y = v->eff_y, w = v->eff_w, h = v->eff_h;
    video_effective_geometry(v, d);
    if (video_player_set_geometry(v->player, v->display, v->eff_x, v->eff_y, v->eff_w, v->eff_h, smooth)) {
        v->eff_x = x, v->eff_y = y, v->eff_w = w, v->eff_h = h;
        return false;
    }
    return true;
}

} // namespace

int video_geometry_changed(qmVmState *L, qmVideo *v) {
    if (!on_display(v)) return 0;
    if (!apply_geometry(v, current_display, v->smooth)) return ERR_MEM;
    redraw_display(L, v->display, 2);
    return 0;
}

void video_display_rescaled(qmVmState *L, displayarrayinfo *display, int refresh_flags, int scale_only) {
    bool changed = false;
    for (qmVideo *v = video_list; v; v = v->next) {
        if (!on_display(v) || v->layer || !same_display(v->display, display)) continue;
        if (scale_only) {
            video_scaled_geometry(v, display_geometry(display));
            continue;
        }
        note_display_size(v, display);
        const int x = v->eff_x, y = v->eff_y, w = v->eff_w, h = v->eff_h;
        // a size the player cannot have leaves the video where it was
        if (!apply_geometry(v, display, display->smooth_scale)) continue;
        if (x == v->eff_x && y == v->eff_y && w == v->eff_w && h == v->eff_h) continue;
        changed = true;
        if (v->shown_entry && display_geometry(display).mode == SCALEMODE_LAYER) {
            // the picture composed under an adapter is drawn afresh at the new place and size
            v->shown_entry->x = v->eff_x, v->shown_entry->y = v->eff_y;
            v->shown_entry->width = v->eff_w, v->shown_entry->height = v->eff_h;
            if (v->drawing.frame) free_bitmap(v->drawing.frame);
            v->drawing.frame = nullptr;
        }
    }
    if (changed) redraw_display(L, display, refresh_flags | 2);
}

void video_display_try_scale(displayarrayinfo *display, int scaled_width, int scaled_height) {
    if (scaled_width <= 0 || scaled_height <= 0) return;
    const qmDisplayGeometry g = display_geometry(display);
    for (qmVideo *v = video_list; v; v = v->next)
        if (on_display(v) && !v->layer && same_display(v->display, display))
            video_scaled_geometry(v, g, scaled_width, scaled_height);
}

int video_grab(qmVideo *v, int frame_or_ms, int mode, int count, uint32_t **pixels, int *width, int *height,
               int *ppr) {
    return video_player_grab_frame(v->player, frame_or_ms, mode, count, 0, pixels, width, height, ppr);
}

namespace {

// The rectangle a video shows straight on the display (not as a layer), clipped to width x height.
bool video_area(const qmVideo *v, const displayarrayinfo *d, int width, int height, int &x, int &y, int &w,
                int &h) {
    if (v->display != d || !on_display(v) || v->layer) return false;
    int64_t x0 = v->eff_x, y0 = v->eff_y, x1 = x0 + v->eff_w, y1 = y0 + v->eff_h;
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > width) x1 = width;
    if (y1 > height) y1 = height;
    if (x1 <= x0 || y1 <= y0) return false;
    x = int(x0), y = int(y0), w = int(x1 - x0), h = int(y1 - y0);
    return true;
}

// A 1-bit mask of the size, cleared or set to start, with the videos' areas set to the other value;
// null when no video plays straight on the display (or the mask cannot be made).
qmBitmap *video_mask(qmBitmap *friend_bitmap, int width, int height, displayarrayinfo *d, int cover) {
    if (width <= 0 || height <= 0) return nullptr;
    VideoListLock hold;
    qmBitmap *mask = nullptr;
    for (qmVideo *v = video_list; v; v = v->next) {
        int x, y, w, h;
        if (!video_area(v, d, width, height, x, y, w, h)) continue;
        if (!mask) {
            mask = alloc_mask(friend_bitmap, width, height, 1, nullptr, 0);
            if (!mask) return nullptr;
            if (cover) fill_mask_rect(mask, 0, 0, width, height, MASKVISIBLE);
        }
        fill_mask_rect(mask, x, y, w, h, cover ? MASKINVISIBLE : MASKVISIBLE);
    }
    return mask;
}

} // namespace

qmBitmap *video_cover_mask(qmBitmap *bitmap, displayarrayinfo *display) {
    if (!bitmap) return nullptr;
    // a chunky bitmap gets a mask of its own size without a friend
    qmBitmap *friend_bitmap = bitmap->kind == BMKIND_CHUNKY ? nullptr : bitmap;
    return video_mask(friend_bitmap, bitmap->width, bitmap->height, display, 1);
}

qmBitmap *video_area_mask(int width, int height, displayarrayinfo *display) {
    return video_mask(nullptr, width, height, display, 0);
}

int video_covers_point(displayarrayinfo *display, int x, int y) {
    for (qmVideo *v = video_list; v; v = v->next) {
        if (v->display != display || v->layer || !on_display(v)) continue;
        if (x >= v->eff_x && y >= v->eff_y && int64_t(x) < int64_t(v->eff_x) + v->eff_w &&
            int64_t(y) < int64_t(v->eff_y) + v->eff_h)
            return 1;
    }
    return 0;
}

void video_display_suspend(displayarrayinfo *display) {
    for (qmVideo *v = video_list; v; v = v->next) {
        if (!on_display(v) || v->layer || !same_display(v->display, display)) continue;
        videoplayerinfo *p = v->player->player;
        {
            std::lock_guard<std::mutex> frame(p->frame_lock);
            p->suppressed.store(1);
        }
        v->saved_state = v->state;
        v->state = VIDSTATE_SUSPENDED;
    }
}

void video_display_resume(displayarrayinfo *display) {
    for (qmVideo *v = video_list; v; v = v->next) {
        if (v->state != VIDSTATE_SUSPENDED || !same_display(v->display, display)) continue;
        videoplayerinfo *p = v->player->player;
        {
            std::lock_guard<std::mutex> frame(p->frame_lock);
            p->suppressed.store(0);
        }
        note_display_size(v, display);
        v->state = v->saved_state;
    }
}

void video_refresh_display_frames(displayarrayinfo *display) {
    for (qmVideo *v = video_list; v; v = v->next) {
        if (v->display != display || v->state == VIDSTATE_STOPPED || v->layer) continue;
        videoplayerinfo *p = v->player->player;
        if (!p->paused.load() && !p->end_reported.load()) continue;
        // under the lock under which the refresh thread shows a slot and names it the last shown one
        std::lock_guard<std::mutex> frame(p->frame_lock);
        const qmVideoPicture &pic = p->pics[p->last_slot];
        if (p->any_shown.load() && pic.pixels) show(p, pic.pixels, pic.pitch, 0);
    }
}

namespace {

int audio_video_volume(qmVmState *, const qmidinfo *owner, int volume) {
    qmVideo *v = nullptr;
    if (int rc = find_video(owner, &v, 1)) return rc;
    v->volume = volume < 0 ? 0 : volume > 64 ? 64 : volume;
    return 0;
}

// GetAttribute's view of a video: its record and what its player reports.
int video_attributes_of(const qmidinfo *id, int with_pending, qmVideoAttributes *out) {
    qmVideo *v = nullptr;
    if (int rc = find_video(id, &v, with_pending)) return rc;
    *out = {};
    out->width = v->width, out->height = v->height, out->duration = v->duration;
    out->scale_mode = v->smooth, out->scale_width = v->req_w, out->scale_height = v->req_h;
    out->can_seek = v->seekable, out->state = v->state;
    out->driver = 1; // the built-in player plays every video here
    out->format = "", out->loader = loader_name(nullptr);
    if (v->player && v->player->player) {
        out->frames = video_player_frame_count(v->player);
        out->position = video_player_position(v->player);
        out->format = video_player_format_name(v->player);
        out->loader = loader_of(v);
    }
    return 0;
}

} // namespace

void video_install_hooks() {
    audio_hooks.video_pull = video_player_pull_audio;
    audio_hooks.video_stop_by_id = video_stop_by_id;
    audio_hooks.video_set_volume = audio_video_volume;
    redraw_services.video_refresh_frames = [](void *display) {
        video_refresh_display_frames(static_cast<displayarrayinfo *>(display));
    };
    video_seams.refresh_display_frames = video_refresh_display_frames;
    layer_services.purge[4] = videos_purge_freed; // PURGE_VIDEOS
    // a window laid out anew draws the held pictures of paused and ended videos again; playing ones
    // bring their next picture at the new size by themselves
    video_seams.live_resize = [](displayarrayinfo *display, int width, int height) {
        video_display_try_scale(display, width, height);
        video_refresh_display_frames(display);
    };
    video_seams.rescaled = video_display_rescaled;
    video_install_layer_hooks();
    shown_video_image = shown_video_frame;
    video_seams.suspend = video_display_suspend;
    video_seams.resume = video_display_resume;
    video_seams.cover_mask = video_cover_mask;
    video_seams.area_mask = video_area_mask;
    video_seams.covers_point = video_covers_point;
    video_attribute_lookup = video_attributes_of;
    video_seams.attached = [](displayarrayinfo *display) {
        for (qmVideo *v = video_list; v; v = v->next)
            if (v->display == display && on_display(v)) return 1;
        return 0;
    };
}
