// Custom PCM streams, which the script fills buffer by buffer, and the opening, querying and seeking of
// music streams (a module found by the sniff goes to the module replayer).
#include <cstring>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "media/audio/audio.h"
#include "media/audio/sndstream.h"
#include "runtime/streams.h"

// A request ends in one of three ways. Queued data fills it; an end marker cuts it short and sets
// end; or an empty queue is made up with silence and the full count is returned. With 500 frames
// queued, a request for 1000 returns 500 before a marker and 1000 without one. end is written only
// at a marker, so the caller must clear it beforehand.
int custom_stream_read(soundstreaminfo *s, void *buffer, int frames, int *end) {
    qmCustomPart &c = s->custom;
    auto *out = static_cast<uint8_t *>(buffer);
    const int bpf = c.bytes_per_frame;
    int copied = 0;
    qmos_lock_mutex(c.mutex);
    qmCustomBuffer *b = c.head;
    while (copied < frames) {
        // Used-up buffers stay linked until custom_stream_drop frees them, so reading never frees
        // memory and has to step over them.
        while (b && b->done)
            b = b->next;
        if (!b) break;
        // The marker is not set to done, so later reads stop here too until it is dropped.
        if (!b->data) { // the end marker
            qmos_unlock_mutex(c.mutex);
            if (end) *end = 1;
            return copied;
        }
        int n = b->frames - b->consumed;
        if (n > frames - copied) n = frames - copied;
        std::memcpy(out + int64_t(copied) * bpf, static_cast<uint8_t *>(b->data) + int64_t(b->consumed) * bpf,
                    size_t(n) * size_t(bpf));
        b->consumed += n;
        copied += n;
        if (b->consumed >= b->frames) b->done = 1;
    }
    qmos_unlock_mutex(c.mutex);
    if (copied < frames) // nothing queued: silence, and the stream goes on
        std::memset(out + int64_t(copied) * bpf, c.format == FMT_U8 || c.format == FMT_U8S ? 128 : 0,
                    size_t(frames - copied) * size_t(bpf));
    return frames;
}

// On success the caller owns the stream in out. It starts with an empty queue, which reads as
// silence until custom_stream_queue adds data.
int custom_stream_create(qmVmState *L, int frequency, int format, int *kind, soundstreaminfo **out) {
    soundstreaminfo *s = new_sound_stream(1);
    if (!s) return ERR_MEM;
    s->custom.mutex = qmos_new_mutex();
    if (!s->custom.mutex) {
        qmos_free(s);
        return ERR_SEMAPHORE;
    }
    // An unknown format falls back to 16-bit mono, and the channels, bits and frame size below are
    // all derived from the corrected value.
    if (format < 0 || format > 5) format = FMT_S16;
    const bool is_unsigned = format == FMT_U8 || format == FMT_U8S;
    s->kind = SNDKIND_CUSTOM;
    s->frequency = frequency;
    s->seekable = 0;
    s->channels = (format == FMT_U8S || format == FMT_S8S || format == FMT_S16S) ? 2 : 1;
    s->bits = (format == FMT_S16 || format == FMT_S16S) ? 16 : 8;
    s->bytes_per_frame = format_bytes_per_frame(format);
    s->flags = is_unsigned ? 0 : SNDFLAG_SIGNED; // unsigned 8-bit data stays unsigned (its silence is 128)
    s->length_packets = -1;
    s->largest_packet = s->bytes_per_frame;
    s->frames_per_packet = 1;
    s->format = format;
    // The custom part gets its own copy of the layout, so that reading and queueing work from it
    // alone.
    s->custom.L = L;
    s->custom.frequency = frequency;
    s->custom.bits = s->bits;
    s->custom.channels = s->channels;
    s->custom.bytes_per_frame = s->bytes_per_frame;
    s->custom.format = format;
    if (kind) *kind = SNDKIND_CUSTOM;
    *out = s;
    return 0;
}

// Null data queues the end marker. Other data is copied, so the caller may reuse its memory once
// this returns.
int custom_stream_queue(soundstreaminfo *s, const void *data, int frames) {
    if (frames < 0) return ERR_WRONGUSAGE;
    qmCustomPart &c = s->custom;
    // The record has to come zeroed: next and consumed are never set here, and a marker is
    // recognised by data being null while done is 0.
    auto *b = static_cast<qmCustomBuffer *>(qmos_alloc(int(sizeof(qmCustomBuffer)), 1));
    if (!b) return ERR_MEM;
    if (data) {
        const int64_t bytes = int64_t(frames) * c.bytes_per_frame;
        if (bytes > 0x7FFFFFFF) {
            qmos_free(b);
            return ERR_MEM;
        }
        if (bytes > 0) {
            b->data = qmos_alloc(int(bytes), 0);
            if (!b->data) {
                qmos_free(b);
                return ERR_MEM;
            }
            std::memcpy(b->data, data, size_t(bytes));
        } else {
            b->done = 1; // an empty buffer is no end marker
        }
        b->bytes = int(bytes);
        b->frames = frames;
    }
    // Allocation and copying are finished by now, so the reader is kept waiting only while the
    // buffer is linked in.
    qmos_lock_mutex(c.mutex);
    if (c.tail)
        c.tail->next = b;
    else
        c.head = b;
    c.tail = b;
    // This is a running total of everything queued, and custom_stream_drop does not reduce it.
    c.total_frames += frames;
    qmos_unlock_mutex(c.mutex);
    return 0;
}

// With all set the whole queue goes, end marker included. Otherwise only the buffers already read
// to their end are freed.
void custom_stream_drop(soundstreaminfo *s, int all) {
    qmCustomPart &c = s->custom;
    if (!c.mutex) return;
    qmos_lock_mutex(c.mutex);
    // link points at the pointer that leads to the current buffer, so the head needs no special
    // case. The tail is rebuilt on the way: from a done, an unread and another done buffer, the
    // middle one remains as both head and tail.
    qmCustomBuffer **link = &c.head;
    c.tail = nullptr;
    while (*link) {
        qmCustomBuffer *b = *link;
        if (all || b->done) {
            *link = b->next;
            qmos_free(b->data);
            qmos_free(b);
        } else {
            c.tail = b;
            link = &b->next;
        }
    }
    qmos_unlock_mutex(c.mutex);
}

// Counts the frames not yet read. A buffer of 1000 with 300 consumed and a fresh one of 500 give
// 1200. ended reports a queued marker, which adds no frames.
int64_t custom_stream_pending(soundstreaminfo *s, int *ended) {
    qmCustomPart &c = s->custom;
    if (ended) *ended = 0;
    if (!c.mutex) return 0;
    int64_t n = 0;
    qmos_lock_mutex(c.mutex);
    for (qmCustomBuffer *b = c.head; b; b = b->next)
        if (!b->done) {
            if (b->data)
                n += b->frames - b->consumed;
            else if (ended)
                *ended = 1;
        }
    qmos_unlock_mutex(c.mutex);
    return n;
}

int music_stream_open(const char *name, const char *loader, const char *adapter, int subsong, int *kind,
                      void **what, int *seekable, int *subsongs, qmPluginInfo **plugin) {
    *what = nullptr;
    soundstreaminfo *s = nullptr;
    // On failure what stays null, so music_stream_free can be called on it without effect.
    if (int rc = sndstream_open(loader, name, adapter, subsong, 1, &s, plugin)) return rc;
    if (seekable) *seekable = s->seekable;
    if (subsongs) *subsongs = s->subsong_count;
    if (s->kind != SNDKIND_MODULE) {
        *kind = MUSIC_STREAM;
        *what = s;
        return 0;
    }
    // a module is played from its whole file image by the module replayer
    if (!audio_hooks.module_open) {
        sndstream_close(s);
        set_error_string(name);
        return ERR_OPENSOUND2;
    }
    void *image = nullptr;
    int size = 0;
    // The image is read through the stream that is already open, so the stream may be closed only
    // afterwards. It is closed before rc is looked at, which covers both outcomes.
    int rc = load_file(nullptr, nullptr, s->source, &image, &size, 0, 0);
    sndstream_close(s);
    if (rc) return rc;
    void *module = nullptr;
    set_error_string(name); // a refused module reports the file's name
    if ((rc = audio_hooks.module_open(image, size, subsong, &module))) return rc;
    *kind = MUSIC_MODULE;
    *what = module;
    return 0;
}

// kind must be the one music_stream_open gave, because it alone decides which type what is treated
// as.
void music_stream_free(int kind, void *what) {
    if (!what) return;
    if (kind == MUSIC_MODULE) {
        if (audio_hooks.module_free) audio_hooks.module_free(what);
    } else {
        sndstream_close(static_cast<soundstreaminfo *>(what));
    }
}

// The queries are 0 duration in ms, 1 time played in ms, 2 format name through text, 3 sample
// format, 4 frequency and 5 bit rate. A module answers only 2, 3 and 4 and gives -1 for the
// others.
int music_stream_info(int query, int kind, void *what, const char **text) {
    if (text) *text = nullptr;
    if (kind == MUSIC_MODULE) {
        switch (query) {
        case 2:
            if (text) *text = "Protracker";
            return 0;
        case 3: return FMT_S16S;
        case 4: return 48000;
        default: return -1;
        }
    }
    auto *s = static_cast<soundstreaminfo *>(what);
    const int64_t duration = s->frequency > 0 ? int64_t(s->length) * 1000 / s->frequency : 0;
    switch (query) {
    case 0: return duration > 0 ? (duration > 0x7FFFFFFF ? 0x7FFFFFFF : int(duration)) : -1;
    case 1: {
        int played = 0;
        if (audio_stream_played_ms(s, &played)) return played; // what the output has reached
        // No channel is playing the stream, so the time is its last known position plus the wall
        // clock since start_stamp, if that is set, wrapped at the duration.
        int64_t ms = int64_t(s->position_time.seconds) * 1000 + s->position_time.microseconds / 1000;
        if (s->start_stamp.seconds || s->start_stamp.microseconds) {
            qmos_timeval now;
            qmos_time_now(&now);
            qmos_time_sub(&now, &s->start_stamp);
            ms += int64_t(now.seconds) * 1000 + now.microseconds / 1000;
            if (duration > 0) ms %= duration;
        }
        return ms > 0x7FFFFFFF ? 0x7FFFFFFF : int(ms);
    }
    case 2:
        if (text) *text = sndstream_format_name(s);
        return 0;
    case 3: return s->format;
    case 4: return s->frequency;
    // The division by 1024 comes before the factor 8 and drops the remainder: 4 bytes at 44100 Hz
    // make 172 and then 1376.
    case 5: return s->bitrate ? s->bitrate : int(int64_t(s->bytes_per_frame) * s->frequency / 1024 * 8);
    default: return -1;
    }
}

void music_stream_seek_ms(int kind, void *what, int ms) {
    if (kind != MUSIC_STREAM || !what) return;
    auto *s = static_cast<soundstreaminfo *>(what);
    // 1500 ms at 22050 Hz is frame 33075. Negative times go to frame 0, and modules are ignored
    // altogether.
    const int64_t frame = int64_t(s->frequency) * ms / 1000;
    sndstream_seek(s, frame > 0x7FFFFFFF ? 0x7FFFFFFF : frame < 0 ? 0 : int(frame));
}
