// The four threads of a playing video: the demultiplexer fills the picture and sound packet queues, the
// video server decodes and times pictures into the two-slot picture queue, the refresh thread shows
// each when it is due and reports the end, and the audio server keeps the video's channel going while
// the mixer pulls the sound. None of them calls the script engine.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "media/audio/audio.h"
#include "media/video/player.h"
#include "os/qmos.h"

namespace {

constexpr int SOUND_QUEUE_LIMIT = 0x14000;
constexpr int PICTURE_QUEUE_LIMIT = 0x140000;
// So many NextPacket errors in a row count as the end of the file, so that the end is still reported.
constexpr int MAX_PACKET_ERRORS = 64;

videoplayerinfo *player_of(void *arg, qmos_threadinfo **self) {
    *self = qmos_thread_self(arg);
    return static_cast<videoplayerinfo *>(qmos_thread_user_data(*self));
}

void finish(qmos_threadinfo *self) {
    qmos_thread_wait_final(self);
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

void qmVideoSignal::post() {
    std::lock_guard<std::mutex> hold(m);
    pending = true;
    cv.notify_all();
}

int qmVideoSignal::wait(int ms, const std::atomic<int> *quit) {
    std::unique_lock<std::mutex> hold(m);
    auto ready = [&] { return pending || (quit && quit->load()); };
    if (ms < 0)
        cv.wait(hold, ready);
    else
        cv.wait_for(hold, std::chrono::milliseconds(ms), ready);
    if (pending) {
        pending = false;
        return 2;
    }
    return quit && quit->load() ? 1 : 0;
}

void video_queue_put(qmPacketQueue *q, void *data, int size, double pts) {
    auto *n = new (std::nothrow) qmPacketNode{nullptr, data, size, pts};
    if (!n) return;
    std::lock_guard<std::mutex> hold(q->lock);
    if (q->tail)
        q->tail->next = n;
    else
        q->head = n;
    q->tail = n;
    q->bytes += size;
    q->cv.notify_all();
}

void video_queue_flush(videoplayerinfo *p, qmPacketQueue *q) {
    std::lock_guard<std::mutex> hold(q->lock);
    for (qmPacketNode *n = q->head, *next; n; n = next) {
        next = n->next;
        if (n->data) p->decoder.ops.free_packet(n->data);
        delete n;
    }
    q->head = q->tail = nullptr;
    q->bytes = 0;
    q->end = 0;
}

int video_packet_get(videoplayerinfo *p, qmPacketQueue *q, void **data, double *pts, int stop_at_end,
                     int no_wait) {
    std::unique_lock<std::mutex> hold(q->lock, std::defer_lock);
    if (no_wait) {
        if (!hold.try_lock()) return 0;
    } else {
        hold.lock();
    }
    for (;;) {
        // a paused video server takes no picture: a pause may have completed on the one shown
        if (q == &p->picture_q && !no_wait && p->paused.load()) return 0;
        if (qmPacketNode *n = q->head) {
            // taken under the queue's lock, so that no one sees the queue empty and the packet nowhere
            if (q == &p->picture_q && !no_wait) p->server_busy.store(1);
            q->head = n->next;
            if (!q->head) q->tail = nullptr;
            q->bytes -= n->size;
            *data = n->data;
            if (pts) *pts = n->pts;
            delete n;
            return 1;
        }
        if (stop_at_end && q->end) return -2;
        if (p->quit.load()) return -1;
        if (no_wait) return 0;
        q->cv.wait_for(hold, std::chrono::milliseconds(10));
    }
}

// --- the demultiplexer ---

void *video_decoder_thread(void *arg) {
    qmos_threadinfo *self;
    videoplayerinfo *p = player_of(arg, &self);
    qmos_thread_started(self);
    int errors = 0;
    while (!p->quit.load()) {
        if (p->seek_request.load() && !p->paused.load()) {
            if (p->decoder.ops.seek)
                p->decoder.ops.seek(p->decoder.handle, p->seek_target.load(), p->seek_by_bytes);
            if (!p->no_sound) {
                video_queue_flush(p, &p->sound_q);
                video_queue_put(&p->sound_q, nullptr, 0, -1.0);
            }
            video_queue_flush(p, &p->picture_q);
            video_queue_put(&p->picture_q, nullptr, 0, -1.0);
            p->eof.store(0);
            p->seek_request.store(0);
            errors = 0;
        }
        int sound_bytes, picture_bytes;
        {
            std::lock_guard<std::mutex> a(p->sound_q.lock);
            sound_bytes = p->sound_q.bytes;
        }
        {
            std::lock_guard<std::mutex> b(p->picture_q.lock);
            picture_bytes = p->picture_q.bytes;
        }
        if (sound_bytes > SOUND_QUEUE_LIMIT || picture_bytes > PICTURE_QUEUE_LIMIT || p->eof.load() ||
            p->paused.load()) {
            if (p->eof.load()) {
                for (qmPacketQueue *q : {&p->picture_q, &p->sound_q}) {
                    std::lock_guard<std::mutex> hold(q->lock);
                    q->end = 1;
                    q->cv.notify_all();
                }
            }
            if (p->paused.load()) p->ack_demux.store(1);
            sleep_ms(10);
            continue;
        }
        qmVideoPacket pkt = {};
        const int rc = p->decoder.ops.next_packet(p->decoder.handle, &pkt);
        if (rc == -1 || (rc < 0 && ++errors >= MAX_PACKET_ERRORS)) {
            p->eof.store(1);
            continue;
        }
        if (rc < 0) continue;
        errors = 0;
        if (pkt.audio && p->no_sound) {
            p->decoder.ops.free_packet(pkt.data);
            continue;
        }
        video_queue_put(pkt.audio ? &p->sound_q : &p->picture_q, pkt.data, pkt.size < 0 ? 0 : pkt.size,
                        pkt.pts);
    }
    finish(self);
    return nullptr;
}

// --- the video server ---

namespace {

bool picture_queue_empty(videoplayerinfo *p) {
    std::lock_guard<std::mutex> hold(p->picture_q.lock);
    return p->picture_q.head == nullptr;
}

void after_flush_marker(videoplayerinfo *p) {
    if (p->decoder.ops.flush_video) p->decoder.ops.flush_video(p->decoder.handle);
    {
        // the pictures from before the seek are due at once; the clocks start again once they are
        // shown. A pause meanwhile finds this thread standing still here (a seek while paused empties
        // the queue)
        std::unique_lock<std::mutex> hold(p->pic_lock);
        p->pics[0].target = p->pics[1].target = 0;
        while (p->pic_count >= 1 || p->paused.load()) {
            if (p->quit.load()) return;
            if (p->paused.load())
                p->ack_server.store(1);
            else
                p->resume_wait.store(0);
            p->pic_cv.wait_for(hold, std::chrono::milliseconds(10));
        }
    }
    p->bytepos_on_screen.store(-1);
    p->last_pts = -10000.0;
    p->last_delay = 0.0;
    p->frame_timer.store(qmos_seconds_now());
    p->skip_factor.store(1.0);
    p->skip_acc = 0.0;
    p->picture_flush.store(2);
}

} // namespace

double video_sync_delay(videoplayerinfo *p, double pts) {
    double delay = pts - p->last_pts;
    if (delay <= 0 || delay >= 10.0)
        delay = p->last_delay;
    else
        p->last_delay = delay;
    p->last_pts = pts;
    if (!p->no_sound) {
        const double video_time =
            p->paused.load() ? p->pts_on_screen.load() : qmos_seconds_now() + p->drift.load();
        const int buffered = p->sound_fill.load() - p->sound_read.load();
        const double sound_time =
            p->sound_clock.load() - double(buffered) / (double(p->rate) * p->channels * 2);
        const double diff = video_time - sound_time;
        if (std::fabs(diff) < 10.0) {
            const double threshold = std::max(delay, 0.01);
            if (diff <= -threshold)
                delay = 0;
            else if (diff >= threshold)
                delay = 2 * delay;
        }
    }
    return delay;
}

namespace {

// The next picture to show, decoded into the planes and kept as the held packet: 1; 0 when none came or
// its packet is gone (a flush marker, a picture that does not decode or is skipped); -1 on a quit.
int decode_next(videoplayerinfo *p) {
    void *data = nullptr;
    const int got = video_packet_get(p, &p->picture_q, &data, nullptr, 0, 0);
    if (got <= 0) return got;
    if (!data) {
        p->server_busy.store(0);
        after_flush_marker(p);
        return 0;
    }
    if (p->argb) p->planes[0] = p->argb_buffer;
    qmVideoFrameOut out = {p->planes, p->pitches, 0, 0, -1.0, -1.0};
    if (p->decoder.ops.decode_video(p->decoder.handle, data, &out) != 0) {
        p->decoder.ops.free_packet(data);
        p->server_busy.store(0);
        return 0;
    }
    p->skip_acc += 1.0;
    const double skip = p->skip_factor.load();
    // the last picture of the file is never skipped: it stays on screen at the end
    if (skip > p->skip_acc && !(p->eof.load() && picture_queue_empty(p))) {
        p->decoder.ops.free_packet(data);
        p->server_busy.store(0);
        return 0;
    }
    p->skip_acc -= std::max(skip, 1.0);
    {
        std::lock_guard<std::mutex> hold(p->pic_lock);
        if (p->pic_count >= 2 && !p->refresh_busy.load())
            p->skip_factor.store(std::max(0.95, p->skip_factor.load() * 0.95));
    }
    p->held_packet = data;
    p->held_pts = out.pts_b != -1.0 ? out.pts_b : out.pts_a != -1.0 ? out.pts_a : 0.0;
    p->held_repeat = out.repeat;
    p->held_bytepos = out.bytepos;
    return 1;
}

// The held picture into the free slot at the write index, timed and queued.
void queue_held(videoplayerinfo *p) {
    std::lock_guard<std::mutex> clock(p->clock_lock);
    double pts = p->held_pts;
    if (pts == 0)
        pts = p->video_clock.load();
    else
        p->video_clock.store(pts);
    p->video_clock.store(pts + p->frame_duration + p->frame_duration * 0.5 * p->held_repeat);
    const int slot = p->write_index;
    video_keep_screen_picture(p, slot);
    video_picture_convert(p, slot, 1);
    p->pics[slot].pts = pts;
    p->pics[slot].bytepos = p->held_bytepos;
    const double delay = video_sync_delay(p, pts);
    p->frame_timer.store(p->frame_timer.load() + delay);
    p->write_index = slot ^ 1;
    {
        std::lock_guard<std::mutex> hold(p->pic_lock);
        p->pics[slot].target = p->frame_timer.load();
        p->pic_count++;
        p->pic_cv.notify_all();
    }
    int two = 2;
    p->picture_flush.compare_exchange_strong(two, 3);
}

} // namespace

void video_drop_held_picture(videoplayerinfo *p) {
    if (p->held_packet) p->decoder.ops.free_packet(p->held_packet);
    p->held_packet = nullptr;
    p->server_busy.store(0);
}

void *video_server_thread(void *arg) {
    qmos_threadinfo *self;
    videoplayerinfo *p = player_of(arg, &self);
    qmos_thread_started(self);
    while (!p->quit.load()) {
        if (p->paused.load()) {
            p->ack_server.store(1);
            sleep_ms(10);
            continue;
        }
        p->resume_wait.store(0);
        if (!p->held_packet) {
            const int got = decode_next(p);
            if (got < 0) break;
            if (got == 0) continue;
        }
        {
            // A free slot is waited for without the clock lock, so that a resize never waits for the
            // refresh thread to show a picture; a pause keeps the picture for the resume.
            std::unique_lock<std::mutex> hold(p->pic_lock);
            while (p->pic_count >= 2 && !p->paused.load() && !p->quit.load())
                p->pic_cv.wait_for(hold, std::chrono::milliseconds(10));
            if (p->pic_count >= 2 || p->paused.load()) continue;
        }
        queue_held(p);
        std::this_thread::yield();
        video_drop_held_picture(p);
    }
    video_drop_held_picture(p);
    finish(self);
    return nullptr;
}

// --- the refresh thread ---

namespace {

bool queue_empty(qmPacketQueue *q) {
    std::lock_guard<std::mutex> hold(q->lock);
    return q->head == nullptr;
}

} // namespace

int video_pictures_waiting(videoplayerinfo *p) {
    std::lock_guard<std::mutex> hold(p->pic_lock);
    return p->pic_count;
}

// Checked in this order, since a packet moves from the queue to the server to the picture queue.
bool video_pictures_exhausted(videoplayerinfo *p) {
    return p->eof.load() && queue_empty(&p->picture_q) && !p->server_busy.load();
}

void *video_refresh_thread(void *arg) {
    qmos_threadinfo *self;
    videoplayerinfo *p = player_of(arg, &self);
    p->refresh_running.store(1);
    p->last_shown = qmos_seconds_now();
    qmos_thread_started(self);
    while (!p->quit.load()) {
        int wait_ms = 1;
        std::unique_lock<std::mutex> hold(p->pic_lock);
        if (p->paused.load()) {
            // the pictures queued wait for the resume, which wakes this thread
            hold.unlock();
            p->ack_refresh.store(1);
            wait_ms = 10;
        } else if (p->pic_count > 0) {
            qmVideoPicture &slot = p->pics[p->read_index];
            const double now = qmos_seconds_now();
            const double ahead = slot.target - now;
            if (ahead > 0) {
                hold.unlock();
                if (ahead < 0.001) continue;
                wait_ms = int(ahead * 1000);
            } else {
                p->refresh_busy.store(1);
                p->pts_on_screen.store(slot.pts);
                p->drift.store(slot.pts - now);
                p->bytepos_on_screen.store(slot.bytepos);
                int three = 3;
                p->picture_flush.compare_exchange_strong(three, 0);
                const double next_due = p->pic_count == 2 ? p->pics[p->read_index ^ 1].target
                                                          : slot.target + (p->video_clock.load() - slot.pts);
                const bool late = now > next_due;
                if (late) p->skip_factor.store(p->skip_factor.load() * 1.05);
                // the last picture of the file is always shown: it is what stays on screen at the end
                const bool drop = late && (p->pic_count == 2 || now > next_due + 0.5) &&
                                  now - p->last_shown < 1.0 &&
                                  !(p->pic_count == 1 && video_pictures_exhausted(p));
                const int index = p->read_index;
                hold.unlock();
                if (!drop) {
                    p->last_shown = now;
                    std::lock_guard<std::mutex> frame(p->frame_lock);
                    if (!p->suppressed.load())
                        p->sink->show(p, p->pics[index].pixels, p->pics[index].pitch, 1);
                    video_note_shown(p, index);
                }
                hold.lock();
                p->read_index ^= 1;
                p->pic_count--;
                p->pic_cv.notify_all();
                hold.unlock();
                p->refresh_busy.store(0);
                continue;
            }
        } else {
            hold.unlock();
            // the end: every packet read, none in a queue, none with the video server, no picture
            // waiting
            const auto drained = [p] {
                return video_pictures_exhausted(p) && (p->no_sound || queue_empty(&p->sound_q)) &&
                       video_pictures_waiting(p) == 0;
            };
            if (!p->end_reported.load() && drained()) {
                // a pause holds the end back until the video resumes: a paused video is not ended,
                // and a seek while paused empties the queues for a moment
                std::lock_guard<std::mutex> end(p->end_lock);
                // nor while a seek waits for the demultiplexer: the file plays on from its target.
                // Weighed again after the flags: a seek and a resume while this thread waited for
                // the lock leave a video that plays on, not one that ended
                if (!p->paused.load() && !p->end_reported.load() && !p->seek_request.load() && drained()) {
                    p->end_position.store(int(video_master_clock(p) * 1000));
                    p->end_reported.store(1);
                    if (p->sink->ended) p->sink->ended(p);
                }
            }
        }
        const int r = p->refresh_signal.wait(wait_ms, &p->quit);
        if (p->refresh_counter.load() < 10) p->refresh_counter.fetch_add(1);
        if (r == 2 && p->flush_request.exchange(0)) {
            {
                std::lock_guard<std::mutex> pics(p->pic_lock);
                p->pic_count = 0, p->read_index = 0, p->write_index = 0;
                p->pic_cv.notify_all();
            }
            p->flush_ack.post();
        } else if (r == 1) {
            break;
        }
    }
    p->refresh_running.store(0);
    finish(self);
    return nullptr;
}

// --- the audio server ---

void *video_audio_server_thread(void *arg) {
    qmos_threadinfo *self;
    videoplayerinfo *p = player_of(arg, &self);
    qmos_audio_thread_init();
    qmos_thread_started(self);
    bool stopped = false;
    while (!p->quit.load()) {
        if (video_sound_step(self, p->channel_index.load()) < 0) break;
        if (!stopped && p->end_reported.load()) {
            // the channel goes back to the table: from here on it may be another sound's
            video_sound_stop(p->channel_index.exchange(-1));
            stopped = true;
        }
    }
    finish(self);
    return nullptr;
}

// --- the sound pull (the mixer's thread, or the audio adapter's) ---

int video_player_pull_audio(void *player, int16_t *out, int frames) {
    auto *p = static_cast<videoplayerinfo *>(player);
    if (!p || p->no_sound || frames <= 0) return 0;
    // while paused the channel plays silence and the decoded sound waits for the resume; while the
    // main thread holds the sound side of the decoder (a paused seek) silence too, never a wait
    if (p->paused.load()) return 0;
    std::unique_lock<std::mutex> hold(p->sound_lock, std::try_to_lock);
    if (!hold.owns_lock()) return 0;
    const int bpf = 2 * p->channels;
    const int wanted = frames * bpf;
    int produced = 0;
    auto *dst = reinterpret_cast<uint8_t *>(out);
    const auto *buffer = reinterpret_cast<const uint8_t *>(p->sound_buffer);
    while (produced < wanted) {
        int read = p->sound_read.load(), fill = p->sound_fill.load();
        if (read >= fill) {
            if (!p->packet_used) {
                qmAudioDecodeOut o = {p->sound_buffer, VIDEO_SOUND_CAPACITY, 0, 1};
                if (p->decoder.ops.decode_audio)
                    p->decoder.ops.decode_audio(p->decoder.handle, p->sound_packet, &o);
                p->packet_used = o.done || o.length < 0;
                if (p->packet_used) {
                    p->decoder.ops.free_packet(p->sound_packet);
                    p->sound_packet = nullptr;
                }
                if (o.length > 0) {
                    const int length = std::min(o.length, VIDEO_SOUND_CAPACITY) / bpf * bpf;
                    p->sound_clock.store(p->sound_clock.load() +
                                         double(length) / (double(p->channels) * p->rate * 2));
                    p->sound_read.store(0);
                    p->sound_fill.store(length);
                }
                continue;
            }
            if (p->paused.load()) break; // paused meanwhile
            void *data = nullptr;
            double pts = -1.0;
            if (video_packet_get(p, &p->sound_q, &data, &pts, 1, 1) <= 0) break;
            if (!data) {
                if (p->decoder.ops.flush_audio) p->decoder.ops.flush_audio(p->decoder.handle);
                p->sound_flush.store(2);
                continue;
            }
            p->sound_packet = data;
            p->packet_used = 0;
            if (pts != -1.0) p->sound_clock.store(pts);
            continue;
        }
        const int n = std::min(wanted - produced, fill - read);
        std::memcpy(dst + produced, buffer + read, size_t(n));
        p->sound_read.store(read + n);
        produced += n;
        int two = 2;
        p->sound_flush.compare_exchange_strong(two, 0);
    }
    return produced / bpf;
}
