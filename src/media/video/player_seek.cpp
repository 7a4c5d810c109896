// Seeking a built-in video while it plays (handed to the demultiplexer), while it is paused or ended
// (done at once on the main thread), or while it is stopped (remembered for the next start); moving
// and resizing it; and decoding single frames of a stopped video for grabs.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/errcodes.h"
#include "gfx/fx_kernels.h"
#include "gfx/pixfmt.h"
#include "media/video/player.h"
#include "media/video/video_frames.h"
#include "os/qmos.h"

namespace {

constexpr int WAIT_POLLS = 100; // about a second

uint32_t *alloc_words(int64_t count) {
    if (count <= 0 || count > (int64_t(1) << 29)) return nullptr;
    return static_cast<uint32_t *>(qmos_alloc(int(count * 4), 1));
}

// Reads packets until a picture is complete; the packet holding it is handed out (the caller gives it
// back). plane0 is where ARGB decoders write. False when the decoder runs out of packets.
bool decode_next_picture(videoplayerinfo *p, uint32_t *plane0, void **held) {
    for (int errors = 0;;) {
        qmVideoPacket pkt = {};
        const int rc = p->decoder.ops.next_packet(p->decoder.handle, &pkt);
        if (rc == -1) return false;
        if (rc < 0) {
            if (++errors >= 64) return false;
            continue;
        }
        errors = 0;
        if (pkt.audio) {
            p->decoder.ops.free_packet(pkt.data);
            continue;
        }
        if (p->argb) p->planes[0] = plane0;
        qmVideoFrameOut out = {p->planes, p->pitches, 0, 0, -1.0, -1.0};
        if (p->decoder.ops.decode_video(p->decoder.handle, pkt.data, &out) == 0) {
            *held = pkt.data;
            return true;
        }
        p->decoder.ops.free_packet(pkt.data);
    }
}

} // namespace

int64_t video_seek_bytes(videoplayerinfo *p, int64_t target_ms, int64_t now_ms, int64_t now_byte) {
    const int64_t t = int64_t(p->byte_rate) * (target_ms - now_ms) / 1000 + now_byte;
    return t < 0 ? 0 : t;
}

int video_player_seek(qmVideoRef *ref, int ms) {
    videoplayerinfo *p = ref->player;
    const bool playing = p->display != nullptr;
    if (playing && !p->end_reported.load() && !p->paused.load()) {
        // the previous seek must have been carried out (or the end reached) before a new one goes in
        for (int i = 0; i < WAIT_POLLS; i++) {
            if (p->eof.load() ||
                (p->picture_flush.load() == 0 && (p->no_sound || p->sound_flush.load() == 0) &&
                 p->refresh_counter.load() >= 10))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!playing) {
        // remembered for the next start, which seeks there first (0 too: a grab may have moved on)
        p->start_position = ms;
        p->start_pending = 1;
        p->saved_position = ms;
        p->rewind_needed = 0;
        return 0;
    }
    int64_t target = ms;
    if (p->seek_by_bytes) {
        if (p->eof.load() && p->file_size >= 0)
            target = video_seek_bytes(p, ms, p->duration, p->file_size);
        else
            target =
                video_seek_bytes(p, ms, int64_t(video_master_clock(p) * 1000), p->bytepos_on_screen.load());
    }
    {
        // handed over before the refresh thread can report an end, or done here after it did
        std::lock_guard<std::mutex> end(p->end_lock);
        if (!p->end_reported.load() && !p->paused.load()) {
            p->seek_target.store(target);
            p->picture_flush.store(1);
            if (!p->no_sound) p->sound_flush.store(1);
            p->seek_request.store(1);
            if (p->sink && p->sink->drop_pending) p->sink->drop_pending(p);
            return 0;
        }
    }
    p->seek_target.store(target);
    // paused or ended: the threads are idle and the decoder is the main thread's for a moment; the
    // sound pull keeps off it while the sound lock is held, and what it decoded before is dropped
    {
        std::lock_guard<std::mutex> sound(p->sound_lock);
        if (p->decoder.ops.seek) p->decoder.ops.seek(p->decoder.handle, target, p->seek_by_bytes);
        if (p->decoder.ops.flush_video) p->decoder.ops.flush_video(p->decoder.handle);
        if (!p->no_sound) {
            if (p->decoder.ops.flush_audio) p->decoder.ops.flush_audio(p->decoder.handle);
            // the position is the target from here on, and the sound plays on from it
            video_sound_reset(p, ms / 1000.0);
            p->sound_flush.store(0);
        }
    }
    // the demultiplexer reads on from the target after the resume; a video paused after its end stays
    // ended, as a seek of an ended video leaves it (a new start plays from the target)
    const bool ended = p->end_reported.load();
    if (p->paused.load() && !ended) p->eof.store(0);
    video_queue_flush(p, &p->picture_q);
    video_queue_flush(p, &p->sound_q);
    // the picture the paused video server keeps for the resume is one from before the target
    if (p->paused.load()) video_drop_held_picture(p);
    {
        // pictures decoded before the seek are not shown any more
        std::lock_guard<std::mutex> pics(p->pic_lock);
        p->pic_count = 0;
        p->read_index = p->write_index.load();
        p->pic_cv.notify_all();
    }
    int last;
    {
        // named under the lock under which the refresh thread names it
        std::lock_guard<std::mutex> frame(p->frame_lock);
        last = p->last_slot;
    }
    void *held = nullptr;
    const bool same = p->shown_w == p->width && p->shown_h == p->height;
    int rc = 0;
    if (p->pics[last].pixels && decode_next_picture(p, same ? p->pics[last].pixels : p->argb_buffer, &held)) {
        const int keep = p->write_index;
        p->write_index = last;
        {
            std::lock_guard<std::mutex> frame(p->frame_lock);
            video_picture_convert(p, last, 0);
            video_note_shown(p, last);
            const qmVideoPicture &pic = p->pics[last];
            if (p->sink && !p->suppressed.load()) p->sink->show(p, pic.pixels, pic.pitch, 0);
        }
        if (p->paused.load()) video_picture_snapshot(p, p->pause_snap);
        // the end snapshot of a resize after the end holds the picture at its shown size: it grows to
        // the video's size first
        if ((!p->paused.load() || ended) &&
            !(video_snapshot_reserve(p->end_snap, int64_t(p->width) * p->height) &&
              video_picture_snapshot(p, p->end_snap)))
            rc = ERR_MEM;
        p->write_index = keep;
        // the clocks go on from the shown picture, as after the seek marker of a playing video
        const double now = qmos_seconds_now();
        const double pts = ms / 1000.0;
        p->pts_on_screen.store(pts);
        p->drift.store(pts - now);
        p->video_clock.store(pts);
        p->last_pts = -10000.0;
        p->frame_timer.store(now);
        p->decoder.ops.free_packet(held);
    }
    if (ended) {
        p->start_position = ms; // an ended video that starts again plays from here
        p->start_pending = 1;
        p->end_position.store(ms);
    }
    if (p->paused.load()) {
        p->paused_seek = 1;
        p->paused_seek_pos = ms;
    }
    if (p->sink && p->sink->drop_pending) p->sink->drop_pending(p);
    p->rewind_needed = 0;
    return rc;
}

int video_player_set_geometry(qmVideoRef *ref, void *display, int x, int y, int width, int height,
                              int smooth) {
    videoplayerinfo *p = ref->player;
    // Only the main thread pauses, but the refresh thread may report the end until the slots are
    // swapped. One look decides well all the same: the end is weighed again where the end snapshot is
    // taken, so an end reported before that gets its snapshot and one reported after it is an end after
    // this resize; and a playing video's picture is shown again at the new size from the last shown
    // slot, which is what the ended branch would show.
    const bool running = !p->paused.load() && !p->end_reported.load();
    std::unique_lock<std::mutex> clock(p->clock_lock, std::defer_lock);
    if (width == p->shown_w && height == p->shown_h) {
        // A move waits for no picture: the smooth flag the video server reads is atomic, and a picture
        // is shown at the place it finds under the frame lock; those queued at the old place go, so that
        // the caller's redraw leaves the picture behind there. A playing video's picture on screen is
        // shown whole at the new place at once, as the next one may be long in coming (the caller's
        // redraw draws a paused or ended one); the clock lock keeps the video server from its slots
        // meanwhile, which holds it for one conversion at most. The same place again redraws nothing.
        const bool moved = x != p->x || y != p->y || (display && p->display && display != p->display);
        if (running && moved && p->display) clock.lock();
        std::lock_guard<std::mutex> frame(p->frame_lock);
        p->smooth = smooth;
        p->x = x, p->y = y;
        if (display && p->display) p->display = display;
        if (p->display && p->sink && p->sink->drop_pending) p->sink->drop_pending(p);
        if (clock.owns_lock() && p->sink && !p->suppressed.load())
            if (const qmVideoPicture *pic = video_screen_picture(p))
                p->sink->show(p, pic->pixels, pic->pitch, 1);
        return 0;
    }
    if (!p->display) {
        // stopped: the next start makes its slots at this size
        p->smooth = smooth;
        p->x = x, p->y = y, p->shown_w = width, p->shown_h = height;
        return 0;
    }
    // the slots of the new size come first: a size that cannot be had leaves the video as it was
    qmVideoPicture fresh[2];
    if (video_pictures_make(fresh, width, height)) return ERR_MEM;
    if (running) {
        clock.lock();
        // the video server stops before its next picture (it waits for a free slot without the clock
        // lock, so this waits for no picture); the refresh thread empties the picture queue and
        // answers. Until it has, it may be showing a slot, so the slots go only after its answer or once
        // it has ended
        {
            std::lock_guard<std::mutex> stale(p->flush_ack.m);
            p->flush_ack.pending = false;
        }
        p->flush_request.store(1);
        p->refresh_signal.post();
        while (p->refresh_running.load() && p->flush_ack.wait(1000, &p->quit) == 0) {
        }
    }
    // the last shown slot is read and the slots change under the lock under which the refresh thread
    // shows a slot and names it the last shown one
    std::unique_lock<std::mutex> frame(p->frame_lock);
    const qmVideoPicture &last = p->pics[p->last_slot];
    if (p->end_reported.load() && !p->end_snap.pixels && last.pixels) {
        qmVideoSnapshot &end = p->end_snap;
        if (!video_snapshot_reserve(end, int64_t(p->shown_w) * p->shown_h)) {
            qmos_free(fresh[0].pixels);
            qmos_free(fresh[1].pixels);
            return ERR_MEM;
        }
        for (int r = 0; r < p->shown_h; r++)
            std::memcpy(end.pixels + int64_t(r) * p->shown_w, last.pixels + int64_t(r) * last.pitch,
                        size_t(p->shown_w) * 4);
        end.width = p->shown_w, end.height = p->shown_h, end.ppr = p->shown_w;
    }
    // a playing video shows its picture again at the new size: the pictures the refresh thread let go
    // may have been its last ones, and the next may be long in coming
    const bool again = running && p->any_shown.load() && last.pixels && p->shown_w > 0 && p->shown_h > 0;
    if (again) {
        scale_words(last.pixels, p->shown_w, p->shown_h, last.pitch, fresh[0].pixels, width, height, width,
                    smooth);
        fresh[0].pitch = width;
    }
    {
        // the slots change under the picture lock too, under which the video server clears their times
        // at a seek's flush marker without the clock lock
        std::lock_guard<std::mutex> pics(p->pic_lock);
        p->smooth = smooth;
        p->x = x, p->y = y, p->shown_w = width, p->shown_h = height;
        video_pictures_free(p);
        p->pics[0] = fresh[0], p->pics[1] = fresh[1];
        if (again) p->last_slot = 0; // the slot the video server fills next
        // pictures a paused video holds for its resume were made at the old size: it goes on with the
        // next one
        if (!running) p->pic_count = 0, p->read_index = p->write_index.load();
    }
    if (running) {
        // queued for the display after what the caller redraws; the video server waits on the clock
        // lock until then, so that its next picture follows this one
        if (p->sink && p->sink->drop_pending) p->sink->drop_pending(p);
        if (again && p->sink && !p->suppressed.load())
            p->sink->show(p, p->pics[0].pixels, p->pics[0].pitch, 1);
        return 0;
    }
    {
        const qmVideoSnapshot &snap = p->paused.load() ? p->pause_snap : p->end_snap;
        qmVideoPicture &pic = p->pics[p->last_slot];
        if (snap.pixels && snap.width > 0 && snap.height > 0) {
            if (snap.width == width && snap.height == height)
                for (int r = 0; r < height; r++)
                    std::memcpy(pic.pixels + int64_t(r) * width, snap.pixels + int64_t(r) * snap.ppr,
                                size_t(width) * 4);
            else
                scale_words(snap.pixels, snap.width, snap.height, snap.ppr, pic.pixels, width, height, width,
                            smooth);
            pic.pitch = width;
        }
    }
    if (p->sink && p->sink->drop_pending) p->sink->drop_pending(p);
    return 0;
}

int video_player_grab_frame(qmVideoRef *ref, int what, int mode, int decode_count, int keep,
                            uint32_t **pixels, int *width, int *height, int *ppr) {
    videoplayerinfo *p = ref->player;
    if (p->started || (mode == 0 && what + 1 <= p->grab_count) || p->grab_count < 0) {
        video_player_rewind(p);
        p->grab_count = 0;
    }
    p->started = 0;
    if (!p->grab_buffer) p->grab_buffer = alloc_words((int64_t(p->width) + 64) * p->height);
    if (!p->grab_buffer) return ERR_MEM;
    int wanted = what;
    bool decode = true;
    if (mode == 0 && p->grab_count == what + 1) decode = false;
    if (mode == 1) {
        video_player_rewind(p);
        p->sound_read.store(0), p->sound_fill.store(0);
        const int64_t pos = p->seek_by_bytes ? video_seek_bytes(p, what, 0, 0) : what;
        if (p->decoder.ops.seek && p->decoder.ops.seek(p->decoder.handle, pos, p->seek_by_bytes) != 0)
            return ERR_SEEKRANGE;
        p->grab_count = 0;
        wanted = what != 0 ? decode_count : 1;
    }
    if (decode) {
        for (;;) {
            void *held = nullptr;
            if (!decode_next_picture(p, p->grab_buffer, &held)) {
                if (!keep) p->rewind_needed = 1;
                p->grab_count = -1; // the decoder stands at the end: the next grab rewinds
                return ERR_VIDEOFRAME;
            }
            const int before = p->grab_count++;
            if (before == wanted) {
                if (p->argb) {
                    argb_bytes_to_words(p->grab_buffer, p->grab_buffer, p->width, p->height,
                                        p->pitches[0] / 4, p->width);
                } else {
                    video_frame_convert(
                        const_cast<const uint8_t *const *>(reinterpret_cast<uint8_t *const *>(p->planes)),
                        p->pitches, p->grab_buffer, p->width, p->height, p->width, p->height, p->width,
                        PIXFMT_ARGB32, 4, 0, nullptr);
                }
                p->decoder.ops.free_packet(held);
                break;
            }
            p->decoder.ops.free_packet(held);
        }
    }
    if (!keep) p->rewind_needed = 1;
    *pixels = p->grab_buffer;
    *width = p->width;
    *height = p->height;
    *ppr = p->width;
    return 0;
}
