// The built-in player's record and its control operations on the main thread: open, start, stop,
// pause, resume, position and volume, and the conversion of decoded pictures into the two slots.
// Slots and snapshots hold the display's own words (0xAARRGGBB), so showing a picture is a copy.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "engine/errcodes.h"
#include "gfx/fx_kernels.h"
#include "gfx/pixfmt.h"
#include "gfx/scale.h"
#include "media/audio/audio.h"
#include "media/video/player.h"
#include "media/video/video_frames.h"
#include "os/qmos.h"
#include "runtime/streams.h"

namespace {

// Handshakes with the threads give up after about a second: a thread that never answers (no picture
// comes any more) must not hang the script.
constexpr int HANDSHAKE_POLLS = 100;

template <typename Pred> bool poll_until(Pred done) {
    for (int i = 0; i < HANDSHAKE_POLLS; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

uint32_t *alloc_pixels(int64_t count) {
    if (count <= 0 || count > (int64_t(1) << 29)) return nullptr;
    return static_cast<uint32_t *>(qmos_alloc(int(count * 4), 1));
}

} // namespace

double video_master_clock(videoplayerinfo *p) {
    if (!p->no_sound) return p->sound_clock.load();
    if (p->paused.load()) return p->pts_on_screen.load();
    return qmos_seconds_now() + p->drift.load();
}

int video_player_open(const char *name, const char *loader, const char *adapter, qmVideoRef **out, int *width,
                      int *height, int *duration, int *seekable) {
    *out = nullptr;
    auto *ref = new (std::nothrow) qmVideoRef{};
    auto *p = new (std::nothrow) videoplayerinfo;
    if (!ref || !p) {
        delete ref;
        delete p;
        return ERR_MEM;
    }
    if (int rc = video_decoder_open(name, loader && *loader ? loader : nullptr, adapter, &p->format,
                                    &p->decoder)) {
        delete ref;
        delete p;
        return rc;
    }
    const qmVideoFormat &f = p->format;
    p->width = p->shown_w = f.width;
    p->height = p->shown_h = f.height;
    p->duration = f.duration < 0 ? 0 : f.duration;
    p->rate = f.samplerate;
    p->channels = f.channels;
    p->seek_by_bytes = f.seekbybytes;
    p->byte_rate = f.byterate;
    p->argb = f.argbframes != 0;
    p->frame_duration = f.frameduration > 0 ? f.frameduration : 0;
    p->seekable = f.flags & 1;
    p->file_size = f.filesize;
    if (p->file_size == -2) {
        p->file_size = -1;
        if (p->seek_by_bytes) {
            if (qmStream *s = open_stream(name, STREAM_READ | STREAM_ADAPTERS, adapter)) {
                p->file_size = get_stream_size(s);
                close_stream(s);
            }
        }
    }
    p->no_sound = p->channels == 0;
    const int64_t pixels = (int64_t(p->width) + 64) * p->height;
    p->sound_buffer = static_cast<int16_t *>(qmos_alloc(VIDEO_SOUND_CAPACITY, 1));
    if (p->argb) p->argb_buffer = alloc_pixels(pixels);
    if (!p->sound_buffer || (p->argb && !p->argb_buffer)) {
        ref->player = p;
        video_player_free(ref);
        return ERR_MEM;
    }
    ref->player = p;
    ref->kind = 0;
    p->ref = ref;
    *out = ref;
    if (width) *width = p->width;
    if (height) *height = p->height;
    if (duration) *duration = p->duration;
    if (seekable) *seekable = p->seekable;
    return 0;
}

int video_is_video(const char *name, const char *loader, const char *adapter) {
    qmVideoRef *ref = nullptr;
    if (video_player_open(name, loader, adapter, &ref, nullptr, nullptr, nullptr, nullptr)) return 0;
    video_player_free(ref);
    return 1;
}

void video_player_free(qmVideoRef *ref) {
    if (!ref) return;
    if (videoplayerinfo *p = ref->player) {
        if (p->display) video_player_stop(ref, 1);
        video_decoder_close(&p->decoder);
        qmos_free(p->sound_buffer);
        qmos_free(p->argb_buffer);
        video_snapshot_free(p->pause_snap);
        video_snapshot_free(p->end_snap);
        qmos_free(p->grab_buffer);
        qmos_free(p->convert_buffer);
        video_pictures_free(p);
        delete p;
    }
    delete ref;
}

void video_player_rewind(videoplayerinfo *p) {
    if (p->decoder.ops.seek) p->decoder.ops.seek(p->decoder.handle, 0, p->seek_by_bytes);
    if (p->decoder.ops.flush_video) p->decoder.ops.flush_video(p->decoder.handle);
    if (p->decoder.ops.flush_audio) p->decoder.ops.flush_audio(p->decoder.handle);
}

void video_sound_reset(videoplayerinfo *p, double clock) {
    if (p->sound_packet) p->decoder.ops.free_packet(p->sound_packet);
    p->sound_packet = nullptr;
    p->packet_used = 1;
    p->sound_read.store(0), p->sound_fill.store(0);
    p->sound_clock.store(clock);
}

void video_player_set_layer(qmVideoRef *ref, void *layer) {
    // the slot is only read on the main thread, which draws the queued pictures into the layer it names
    if (ref && ref->player && ref->player->layer) *ref->player->layer = layer;
}

int video_pictures_make(qmVideoPicture (&pics)[2], int width, int height) {
    const int64_t count = (int64_t(width) + 64) * height;
    uint32_t *first = alloc_pixels(count), *second = first ? alloc_pixels(count) : nullptr;
    if (!second) {
        qmos_free(first);
        return ERR_MEM;
    }
    pics[0] = {first, width + 64, 0, 0, 0};
    pics[1] = {second, width + 64, 0, 0, 0};
    return 0;
}

int video_pictures_alloc(videoplayerinfo *p, int width, int height) {
    // both new buffers before the old ones go: a slot of another size must never stay in use
    qmVideoPicture fresh[2];
    if (int rc = video_pictures_make(fresh, width, height)) return rc;
    video_pictures_free(p);
    p->pics[0] = fresh[0], p->pics[1] = fresh[1];
    return 0;
}

void video_pictures_free(videoplayerinfo *p) {
    for (qmVideoPicture &pic : p->pics) {
        qmos_free(pic.pixels);
        pic.pixels = nullptr;
    }
    qmos_free(p->aside.pixels);
    p->aside = {};
    p->aside_taken = 0;
}

void video_note_shown(videoplayerinfo *p, int slot) {
    p->last_slot.store(slot);
    p->any_shown.store(1);
    p->shown_count.fetch_add(1);
}

void video_keep_screen_picture(videoplayerinfo *p, int slot) {
    // The count is read before the slot: a picture the refresh thread shows meanwhile either names its
    // slot first (nothing goes aside) or raises the count past the one kept here (what went aside is
    // not taken for the picture on screen).
    const unsigned shown = p->shown_count.load();
    if (slot != p->last_slot.load() || !p->any_shown.load()) return;
    if (p->aside_taken && p->aside_shown_count == shown) return;
    // the spare has the slots' size; made once for each size of the slots
    if (!p->aside.pixels) p->aside.pixels = alloc_pixels((int64_t(p->shown_w) + 64) * p->shown_h);
    if (!p->aside.pixels) return; // the move shows what the slot holds then
    std::swap(p->pics[slot].pixels, p->aside.pixels);
    std::swap(p->pics[slot].pitch, p->aside.pitch);
    p->aside_taken = 1;
    p->aside_shown_count = shown;
}

const qmVideoPicture *video_screen_picture(const videoplayerinfo *p) {
    if (!p->any_shown.load()) return nullptr;
    if (p->aside_taken && p->aside_shown_count == p->shown_count.load()) return &p->aside;
    const qmVideoPicture &pic = p->pics[p->last_slot];
    return pic.pixels ? &pic : nullptr;
}

void video_picture_convert(videoplayerinfo *p, int slot, int swap) {
    qmVideoPicture &pic = p->pics[slot];
    if (!pic.pixels) return;
    const bool same = p->shown_w == p->width && p->shown_h == p->height;
    if (!p->argb) {
        video_frame_convert(const_cast<const uint8_t *const *>(reinterpret_cast<uint8_t *const *>(p->planes)),
                            p->pitches, pic.pixels, p->width, p->height, p->shown_w, p->shown_h, p->shown_w,
                            PIXFMT_ARGB32, 4, p->smooth, &p->convert_buffer);
        pic.pitch = p->shown_w;
        return;
    }
    auto *src = static_cast<uint32_t *>(p->planes[0]);
    const int ppr = p->pitches[0] / 4 > 0 ? p->pitches[0] / 4 : p->width;
    if (same && swap && src == p->argb_buffer) {
        // the decoder's picture becomes the slot's, turned into display words in place
        argb_bytes_to_words(src, src, p->width, p->height, ppr, ppr);
        std::swap(pic.pixels, p->argb_buffer);
        pic.pitch = ppr;
    } else if (same) {
        argb_bytes_to_words(src, pic.pixels, p->width, p->height, ppr, p->shown_w);
        pic.pitch = p->shown_w;
    } else {
        argb_bytes_to_words(src, src, p->width, p->height, ppr, ppr);
        scale_words(src, p->width, p->height, ppr, pic.pixels, p->shown_w, p->shown_h, p->shown_w, p->smooth);
        pic.pitch = p->shown_w;
    }
}

bool video_snapshot_reserve(qmVideoSnapshot &s, int64_t words) {
    if (s.pixels && s.capacity >= words) return true;
    uint32_t *fresh = alloc_pixels(words);
    if (!fresh) return false;
    qmos_free(s.pixels);
    s = {fresh, words, 0, 0, 0};
    return true;
}

void video_snapshot_free(qmVideoSnapshot &s) {
    qmos_free(s.pixels);
    s = {};
}

bool video_picture_snapshot(videoplayerinfo *p, qmVideoSnapshot &s) {
    if (!s.pixels || s.capacity < int64_t(p->width) * p->height) return false;
    uint32_t *dst = s.pixels;
    if (!p->argb) {
        video_frame_convert(const_cast<const uint8_t *const *>(reinterpret_cast<uint8_t *const *>(p->planes)),
                            p->pitches, dst, p->width, p->height, p->width, p->height, p->width,
                            PIXFMT_ARGB32, 4, 0, nullptr);
    } else {
        // the picture was turned into words already and sits in the slot just written
        const qmVideoPicture &pic = p->pics[p->write_index];
        if (p->shown_w == p->width && p->shown_h == p->height && pic.pixels) {
            for (int r = 0; r < p->height; r++)
                std::memcpy(dst + int64_t(r) * p->width, pic.pixels + int64_t(r) * pic.pitch,
                            size_t(p->width) * 4);
        } else {
            const auto *src = static_cast<const uint32_t *>(p->planes[0]);
            const int sppr = p->pitches[0] / 4;
            for (int r = 0; r < p->height; r++)
                std::memcpy(dst + int64_t(r) * p->width, src + int64_t(r) * sppr, size_t(p->width) * 4);
        }
    }
    s.width = p->width, s.height = p->height, s.ppr = p->width;
    return true;
}

int video_player_start(qmVideoRef *ref, const qmVideoStart &a) {
    videoplayerinfo *p = ref->player;
    p->x = a.x, p->y = a.y, p->shown_w = a.width, p->shown_h = a.height;
    p->volume = a.volume, p->smooth = a.smooth, p->channel_option = a.channel, p->layer = a.layer, p->L = a.L;
    p->sink = a.sink, p->sink_data = a.sink_data;
    if (!p->no_sound)
        if (int rc = audio_open(a.L)) return rc;
    if (p->start_pending) {
        // a seek while stopped: from there, also from 0 when a grab left the decoder elsewhere
        video_player_rewind(p);
        p->sound_read.store(0), p->sound_fill.store(0);
        const int64_t pos =
            p->seek_by_bytes ? video_seek_bytes(p, p->start_position, 0, 0) : p->start_position;
        if (p->decoder.ops.seek && p->decoder.ops.seek(p->decoder.handle, pos, p->seek_by_bytes) != 0)
            return ERR_SEEKRANGE;
        p->start_position = 0, p->start_pending = 0, p->rewind_needed = 0;
    } else if (p->rewind_needed) {
        video_player_rewind(p);
        p->rewind_needed = 0;
    }
    p->display = a.display;
    if (a.owner) p->owner = *a.owner;
    p->started = 1;
    int rc = 0;
    p->quit.store(0);
    if (!p->no_sound) {
        p->sound_read.store(0), p->sound_fill.store(0);
        // the channel asked for (-1: any free one); the player holds it only once it is open
        int index = a.channel;
        rc = video_sound_open(a.L, &p->owner, p->rate, p->channels, p->volume, &index, p);
        if (!rc) p->channel_index.store(index);
    }
    if (!rc) {
        video_queue_flush(p, &p->sound_q);
        video_queue_flush(p, &p->picture_q);
        p->pic_count = 0, p->read_index = 0, p->write_index = 0;
        p->bytepos_on_screen.store(-1);
        p->video_clock.store(0), p->drift.store(0), p->pts_on_screen.store(0), p->sound_clock.store(0);
        p->last_pts = -10000.0, p->last_delay = 0.0;
        p->frame_timer.store(qmos_seconds_now());
        p->skip_factor.store(1.0), p->skip_acc = 0.0;
        p->paused.store(0), p->eof.store(0), p->end_reported.store(0), p->flush_request.store(0);
        p->any_shown.store(0);
        p->end_position.store(0), p->last_slot = 0, p->paused_seek = 0, p->saved_position = 0;
        p->seek_request.store(0), p->picture_flush.store(0), p->sound_flush.store(0);
        p->packet_used = 1, p->sound_packet = nullptr;
        p->refresh_counter.store(0), p->refresh_running.store(0);
        p->refresh_signal.pending = false, p->flush_ack.pending = false;
        rc = video_pictures_alloc(p, p->shown_w, p->shown_h);
    }
    if (!rc) {
        p->server_thread = qmos_new_thread("Quillmere video server", video_server_thread, p, 200000, 0, 0);
        if (p->server_thread && !p->no_sound)
            p->audio_thread =
                qmos_new_thread("Quillmere audio server", video_audio_server_thread, p, 200000, 0, 100);
        if (p->server_thread && (p->no_sound || p->audio_thread))
            p->demux_thread =
                qmos_new_thread("Quillmere video decoder", video_decoder_thread, p, 200000, 0, 0);
        if (p->demux_thread)
            p->refresh_thread =
                qmos_new_thread("Quillmere video refresh", video_refresh_thread, p, 16384, 0, 0);
        if (!p->refresh_thread) rc = ERR_THREAD;
    }
    if (rc) video_player_stop(ref, 0);
    return rc;
}

void video_player_stop(qmVideoRef *ref, int clear_layer) {
    videoplayerinfo *p = ref->player;
    p->saved_position = video_player_position(ref);
    p->quit.store(1);
    p->refresh_signal.post();
    for (qmos_threadinfo **t : {&p->refresh_thread, &p->demux_thread, &p->server_thread, &p->audio_thread}) {
        if (!*t) continue;
        qmos_request_quit(*t);
        {
            std::lock_guard<std::mutex> hold(p->pic_lock);
            p->pic_cv.notify_all();
        }
        for (qmPacketQueue *q : {&p->picture_q, &p->sound_q}) {
            std::lock_guard<std::mutex> hold(q->lock);
            q->cv.notify_all();
        }
        qmos_free_thread(*t);
        *t = nullptr;
    }
    const int channel = p->channel_index.exchange(-1);
    if (channel >= 0) video_sound_stop(channel);
    {
        std::lock_guard<std::mutex> sound(p->sound_lock);
        video_sound_reset(p, 0);
    }
    video_pictures_free(p);
    video_snapshot_free(p->end_snap);
    if (p->sink && p->sink->drop_pending && p->display) p->sink->drop_pending(p);
    video_queue_flush(p, &p->picture_q);
    video_queue_flush(p, &p->sound_q);
    video_player_rewind(p);
    p->paused.store(0);
    p->suppressed.store(0); // a stopped player shows on no display, suspended or not
    if (clear_layer) p->layer = nullptr;
    p->display = nullptr;
    p->started = 0;
    p->grab_count = -1; // a grab after a play starts from the beginning
}

namespace {

// The last picture shown into the pause snapshot, at the video's size; the caller holds the frame lock.
void snapshot_last_shown(videoplayerinfo *p) {
    qmVideoSnapshot &s = p->pause_snap;
    const qmVideoPicture &pic = p->pics[p->last_slot];
    if (!p->any_shown.load() || !pic.pixels || s.capacity < int64_t(p->width) * p->height) return;
    if (p->shown_w == p->width && p->shown_h == p->height) {
        for (int r = 0; r < p->height; r++)
            std::memcpy(s.pixels + int64_t(r) * p->width, pic.pixels + int64_t(r) * pic.pitch,
                        size_t(p->width) * 4);
    } else {
        scale_words(pic.pixels, p->shown_w, p->shown_h, pic.pitch, s.pixels, p->width, p->height, p->width,
                    0);
    }
    s.width = p->width, s.height = p->height, s.ppr = p->width;
}

// The paused picture: the one on screen, or the next one, shown at once, when the video server has
// already written its next picture over that one's slot (both slots wait) or none was shown yet. It is
// drawn again straight away, since a picture the refresh thread queued for the display may have been
// withdrawn, and kept in the pause snapshot. The pause begins now: the resume goes on from this moment.
// The slots are read under the locks they are written under.
void settle_paused_picture(videoplayerinfo *p) {
    std::lock_guard<std::mutex> frame(p->frame_lock);
    {
        std::lock_guard<std::mutex> pics(p->pic_lock);
        if (p->pic_count == 2 || (p->pic_count == 1 && !p->any_shown.load())) {
            const int slot = p->read_index;
            const qmVideoPicture &next = p->pics[slot];
            p->pts_on_screen.store(next.pts);
            p->bytepos_on_screen.store(next.bytepos);
            int three = 3;
            p->picture_flush.compare_exchange_strong(three, 0);
            video_note_shown(p, slot);
            p->read_index = slot ^ 1;
            p->pic_count--;
            p->pic_cv.notify_all();
        }
    }
    p->drift.store(p->pts_on_screen.load() - qmos_seconds_now());
    const qmVideoPicture &pic = p->pics[p->last_slot];
    if (p->any_shown.load() && pic.pixels && p->sink && !p->suppressed.load())
        p->sink->show(p, pic.pixels, pic.pitch, 0);
    snapshot_last_shown(p);
}

} // namespace

void video_player_pause(qmVideoRef *ref) {
    videoplayerinfo *p = ref->player;
    if (!video_snapshot_reserve(p->pause_snap, (int64_t(p->width) + 64) * p->height)) return;
    p->paused_seek = 0;
    p->ack_server.store(0), p->ack_refresh.store(0), p->ack_demux.store(0);
    {
        // no end is reported from here on until the resume: a paused video has not ended
        std::lock_guard<std::mutex> end(p->end_lock);
        p->paused.store(1);
    }
    // Every thread stands still within a pass of its loop, waiting for no picture: the video server
    // keeps a picture it decoded for the resume, the refresh thread (woken from its wait for the next
    // one) the pictures queued. Then a paused seek may use the decoder on this thread.
    p->refresh_signal.post();
    if (!poll_until([&] { return p->ack_demux.load() && p->ack_server.load() && p->ack_refresh.load(); }))
        p->handshakes_given_up++;
    if (p->sink && p->sink->drop_pending) p->sink->drop_pending(p);
    settle_paused_picture(p);
}

void video_player_resume(qmVideoRef *ref) {
    videoplayerinfo *p = ref->player;
    const double now = qmos_seconds_now();
    // the pictures go on from the paused one as if no time had passed since it was shown
    const double shift = (now + p->drift.load()) - p->pts_on_screen.load();
    p->frame_timer.store(p->frame_timer.load() + shift);
    p->drift.store(p->pts_on_screen.load() - now);
    {
        std::lock_guard<std::mutex> pics(p->pic_lock);
        for (int i = 0; i < p->pic_count; i++)
            p->pics[(p->read_index + i) & 1].target += shift;
    }
    p->paused_seek = 0;
    p->resume_wait.store(1);
    p->paused.store(0);
    p->refresh_signal.post();
    // a video server that waits for packets at the end of the file answers only when one comes
    if (!poll_until([&] { return p->resume_wait.load() == 0 || video_pictures_exhausted(p); }))
        p->handshakes_given_up++;
}

int video_player_position(qmVideoRef *ref) {
    videoplayerinfo *p = ref->player;
    if (!p->display) return p->saved_position;
    if (p->paused.load() && p->paused_seek) return p->paused_seek_pos;
    if (p->end_reported.load()) return p->end_position.load();
    const double clock = video_master_clock(p);
    return clock <= 0 ? 0 : clock * 1000 > 2e9 ? 2000000000 : int(clock * 1000);
}

void video_player_set_volume(qmVideoRef *ref, int volume, int channel) {
    videoplayerinfo *p = ref->player;
    p->volume = volume;
    if (p->no_sound || !p->display) return;
    video_sound_set_volume(channel >= 0 ? channel : p->channel_index.load(), volume);
}

const char *video_player_format_name(qmVideoRef *ref) {
    videoplayerinfo *p = ref->player;
    return p->decoder.ops.format_name ? p->decoder.ops.format_name(p->decoder.handle) : "";
}

int video_player_frame_count(qmVideoRef *ref) {
    videoplayerinfo *p = ref->player;
    return p->decoder.ops.frame_count ? p->decoder.ops.frame_count(p->decoder.handle) : 0;
}
