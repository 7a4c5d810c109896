// Opening sound streams along the sound loader chain, reading, seeking and closing them by kind, custom
// PCM streams that the script fills, and loading a whole stream as a sample.
#include <cstring>

#include <quillmere/qmhost.h>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "media/audio/audio.h"
#include "media/audio/sndstream.h"
#include "plugins/plugins.h"
#include "runtime/streams.h"

namespace {

constexpr int SNIFF_SIZE = 1084;

soundstreaminfo *new_stream(int loader_data) {
    auto *s = static_cast<soundstreaminfo *>(qmos_alloc(int(sizeof(soundstreaminfo)), 1));
    if (!s) return nullptr;
    s->seekable = 1;
    s->subsong_count = 1;
    s->loader_data = loader_data;
    return s;
}

// The built-in readers on an open file: 1 when one accepted it (kind set), 0 when none did.
int sniff_builtin(soundstreaminfo *s) {
    uint8_t head[SNIFF_SIZE] = {};
    if (seek_stream(s->source, 0, STREAM_SEEK_BEGINNING) < 0) return 0;
    const int64_t got = read_stream(s->source, head, SNIFF_SIZE);
    if (got >= 12 && std::memcmp(head, "FORM", 4) == 0 && std::memcmp(head + 8, "8SVX", 4) == 0)
        return svx8_open(s);
    if (got >= 12 && std::memcmp(head, "FORM", 4) == 0 && std::memcmp(head + 8, "16SV", 4) == 0)
        return svx16_open(s);
    if (got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0)
        return wave_open(s);
    if (got == SNIFF_SIZE && std::memcmp(head + 1080, "M.K.", 4) == 0) {
        s->kind = SNDKIND_MODULE;
        s->seekable = 0;
        s->frequency = 48000;
        s->channels = 2;
        s->bits = 16;
        s->bytes_per_frame = 4;
        s->flags = SNDFLAG_SIGNED;
        s->format = FMT_S16S;
        return 1;
    }
    return 0;
}

int open_plugin(soundstreaminfo *s, qmPluginInfo *p, const char *name, const char *adapter, int subsong) {
    if (!p->OpenStream) return 0;
    qmStreamOpenRecord rec = {};
    rec.subsong = subsong;
    rec.subsongs = 1;
    rec.adapter = adapter;
    void *h = reinterpret_cast<qmOpenStreamFunc>(p->OpenStream)(name, &rec);
    if (!h) return 0;
    if ((rec.bits != 8 && rec.bits != 16) || (rec.channels != 1 && rec.channels != 2) || rec.frequency <= 0 ||
        rec.frames < 0) {
        // a decoder that describes no PCM we can play is closed again
        if (p->CloseStream) reinterpret_cast<qmCloseStreamFunc>(p->CloseStream)(h);
        return 0;
    }
    s->plugin_handle = h;
    s->plugin = p;
    s->frequency = rec.frequency;
    s->channels = rec.channels;
    s->bits = rec.bits;
    s->bytes_per_frame = rec.bits / 8 * rec.channels;
    s->length = rec.frames;
    s->length_packets = rec.frames;
    const int64_t bytes = int64_t(rec.frames) * s->bytes_per_frame;
    s->byte_length = bytes > 0x7FFFFFFF ? 0 : int(bytes);
    s->largest_packet = s->bytes_per_frame;
    s->frames_per_packet = 1;
    s->seekable = (rec.flags & QM_STREAMFLAG_SEEKABLE) != 0;
    s->subsong_count = rec.subsongs;
    if (rec.flags & QM_STREAMFLAG_UNKNOWNLENGTH) {
        s->length = 0;
        s->byte_length = 0;
        const int64_t ten_minutes = int64_t(600) * rec.frequency;
        s->length_packets = ten_minutes > 0x7FFFFFFF ? 0x7FFFFFFF : int(ten_minutes);
    }
    s->flags = int(rec.flags & (QM_STREAMFLAG_BIGENDIAN | QM_STREAMFLAG_SIGNED));
    s->kind = SNDKIND_PLUGIN;
    return 1;
}

int custom_read(soundstreaminfo *s, void *buffer, int frames, int *end) {
    qmCustomPart &c = s->custom;
    auto *out = static_cast<uint8_t *>(buffer);
    const int bpf = c.bytes_per_frame;
    int copied = 0;
    qmos_lock_mutex(c.mutex);
    qmCustomBuffer *b = c.head;
    while (copied < frames) {
        while (b && b->done)
            b = b->next;
        if (!b) break;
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

} // namespace

int sample_format_index(int channels, int bits, int is_signed) {
    if (bits == 8) return channels == 2 ? (is_signed ? FMT_S8S : FMT_U8S) : (is_signed ? FMT_S8 : FMT_U8);
    if (bits == 16) return channels == 2 ? FMT_S16S : FMT_S16;
    return -1;
}

int format_bytes_per_frame(int format) {
    static const int bytes[6] = {1, 2, 1, 2, 2, 4};
    return format >= 0 && format < 6 ? bytes[format] : 0;
}

int frames_to_ms(int64_t frames, int rate) {
    if (rate <= 0) return 0;
    const int64_t ms = frames * 1000 / rate;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : int(ms);
}

int sndstream_open_file(qmStream *file, int loader_data, soundstreaminfo **out) {
    soundstreaminfo *s = new_stream(loader_data);
    if (!s) {
        close_stream(file);
        return ERR_MEM;
    }
    s->source = file;
    if (!sniff_builtin(s)) {
        svx_close(s);
        close_stream(file);
        qmos_free(s);
        return ERR_OPENSOUND2;
    }
    *out = s;
    return 0;
}

int sndstream_open(const char *loader, const char *name, const char *adapter, int subsong, int loader_data,
                   soundstreaminfo **out, qmPluginInfo **plugin) {
    *out = nullptr;
    if (plugin) *plugin = nullptr;
    soundstreaminfo *s = new_stream(loader_data);
    if (!s) return ERR_MEM;
    qmLoaderIter it;
    init_loader_iter(&it, loader, PLUGINCAPS_SOUND, LOADER_MODE_DEFAULT);
    bool found = false;
    for (int l; !found && (l = next_loader(&it)) != LOADER_NONE;) {
        if (l == LOADER_INBUILT) {
            s->source = open_stream(name, STREAM_READ | STREAM_ADAPTERS, adapter);
            if (!s->source) continue;
            if (sniff_builtin(s)) {
                found = true;
            } else {
                svx_close(s);
                close_stream(s->source);
                s->source = nullptr;
            }
        } else if (l == LOADER_PLUGIN && it.current) {
            if (open_plugin(s, it.current->info, name, adapter, subsong)) {
                found = true;
                if (plugin) *plugin = it.current->info;
            }
        }
        // the operating system's decoder ("native") comes with the sound library
    }
    if (!found) {
        qmos_free(s);
        set_error_string(name);
        return file_readable(name, adapter) ? ERR_OPENSOUND2 : ERR_READFILE;
    }
    if (s->kind != SNDKIND_MODULE) s->format = sample_format_index(s->channels, s->bits, s->flags & SNDFLAG_SIGNED);
    *out = s;
    return 0;
}

int sndstream_read(soundstreaminfo *s, void *buffer, int frames, int *end) {
    if (end) *end = 0;
    if (frames <= 0) return 0;
    int got = 0;
    switch (s->kind) {
    case SNDKIND_8SVX:
    case SNDKIND_16SV: got = svx_read(s, buffer, frames, end); break;
    case SNDKIND_WAVE: got = wave_read(s, buffer, frames, end); break;
    case SNDKIND_PLUGIN: {
        qmStreamReadRecord rec = {buffer, frames, 0, 0};
        if (s->plugin && s->plugin->StreamSamples)
            reinterpret_cast<qmStreamSamplesFunc>(s->plugin->StreamSamples)(s->plugin_handle, &rec);
        got = rec.read < 0 ? 0 : rec.read > frames ? frames : rec.read; // never more than was asked
        if (end) *end = rec.end != 0;
        s->position += got;
        break;
    }
    case SNDKIND_CUSTOM: got = custom_read(s, buffer, frames, end); break;
    default: break;
    }
    s->last_read_frames = got;
    s->last_read_bytes = got * s->bytes_per_frame;
    return got;
}

void sndstream_seek(soundstreaminfo *s, int frame) {
    switch (s->kind) {
    case SNDKIND_8SVX:
    case SNDKIND_16SV: svx_seek(s, frame); break;
    case SNDKIND_WAVE: wave_seek(s, frame); break;
    case SNDKIND_PLUGIN:
        if ((s->seekable || frame == 0) && s->plugin && s->plugin->SeekStream) {
            reinterpret_cast<qmSeekStreamFunc>(s->plugin->SeekStream)(s->plugin_handle, frame);
            s->position = frame;
        }
        break;
    default: break;
    }
    if (s->frequency > 0 && frame >= 0) {
        s->position_time.seconds = unsigned(frame / s->frequency);
        s->position_time.microseconds = unsigned(int64_t(frame % s->frequency) * 1000000 / s->frequency);
    }
    s->start_stamp = {0, 0};
}

const char *sndstream_format_name(soundstreaminfo *s) {
    switch (s->kind) {
    case SNDKIND_8SVX: return "IFF 8SVX";
    case SNDKIND_16SV: return "IFF 16SV";
    case SNDKIND_WAVE: return "RIFF WAVE";
    case SNDKIND_CUSTOM: return "Custom stream";
    case SNDKIND_MODULE: return "Protracker";
    case SNDKIND_PLUGIN:
        if (s->plugin && s->plugin->GetFormatName) {
            const char *n = reinterpret_cast<qmGetFormatNameFunc>(s->plugin->GetFormatName)(s->plugin_handle);
            return n ? n : "";
        }
        return "";
    default: return "";
    }
}

void sndstream_close(soundstreaminfo *s) {
    if (!s) return;
    if (s->kind == SNDKIND_PLUGIN && s->plugin && s->plugin->CloseStream)
        reinterpret_cast<qmCloseStreamFunc>(s->plugin->CloseStream)(s->plugin_handle);
    if (s->kind == SNDKIND_CUSTOM) {
        custom_stream_drop(s, 1);
        qmos_free_mutex(s->custom.mutex);
    }
    svx_close(s);
    if (s->source) close_stream(s->source);
    qmos_free(s);
}

int custom_stream_create(qmVmState *L, int frequency, int format, int *kind, soundstreaminfo **out) {
    soundstreaminfo *s = new_stream(1);
    if (!s) return ERR_MEM;
    s->custom.mutex = qmos_new_mutex();
    if (!s->custom.mutex) {
        qmos_free(s);
        return ERR_SEMAPHORE;
    }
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

int custom_stream_queue(soundstreaminfo *s, const void *data, int frames) {
    if (frames < 0) return ERR_WRONGUSAGE;
    qmCustomPart &c = s->custom;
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
    qmos_lock_mutex(c.mutex);
    if (c.tail)
        c.tail->next = b;
    else
        c.head = b;
    c.tail = b;
    c.total_frames += frames;
    qmos_unlock_mutex(c.mutex);
    return 0;
}

void custom_stream_drop(soundstreaminfo *s, int all) {
    qmCustomPart &c = s->custom;
    if (!c.mutex) return;
    qmos_lock_mutex(c.mutex);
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

int load_sample_file(const char *name, const char *loader, const char *adapter, qmPcmSample **out, int *bytes,
                     int *frequency, int *format, qmPluginInfo **plugin) {
    *out = nullptr;
    soundstreaminfo *s = nullptr;
    if (int rc = sndstream_open(loader, name, adapter, 0, 0, &s, plugin)) return rc;
    if (s->byte_length == 0 || s->bytes_per_frame == 0 || s->bits == 0 || s->kind == SNDKIND_MODULE) {
        sndstream_close(s);
        return ERR_STREAMASSAMPLE;
    }
    if (s->format < 0) {
        sndstream_close(s);
        return ERR_8OR16BITONLY;
    }
    auto *p = static_cast<qmPcmSample *>(qmos_alloc(int(sizeof(qmPcmSample)), 1));
    void *data = p ? qmos_alloc(s->byte_length, 0) : nullptr;
    if (!data) {
        qmos_free(p);
        sndstream_close(s);
        return ERR_MEM;
    }
    sndstream_seek(s, 0);
    int end = 0;
    const int got = sndstream_read(s, data, s->length, &end);
    if (got < s->length) // a short read leaves silence, never stale memory
        std::memset(static_cast<uint8_t *>(data) + int64_t(got) * s->bytes_per_frame,
                    s->format == FMT_U8 || s->format == FMT_U8S ? 128 : 0,
                    size_t(int64_t(s->length - got) * s->bytes_per_frame));
    p->data = data;
    p->bits = s->bits;
    p->bytes_per_frame = s->bytes_per_frame;
    p->channels = s->channels;
    p->flags = s->flags;
    p->frames = s->length;
    p->format = s->format;
    p->frequency = s->frequency;
    if (bytes) *bytes = s->byte_length;
    if (frequency) *frequency = s->frequency;
    if (format) *format = s->format;
    sndstream_close(s);
    *out = p;
    return 0;
}

void free_pcm_sample(qmPcmSample *sample) {
    if (!sample) return;
    qmos_free(sample->data);
    qmos_free(sample);
}

int is_sample_file(const char *name, const char *loader, const char *adapter) {
    soundstreaminfo *s = nullptr;
    if (sndstream_open(loader, name, adapter, 0, 0, &s, nullptr)) return 0;
    const int ok = s->byte_length && s->bytes_per_frame && s->bits && s->kind != SNDKIND_MODULE;
    sndstream_close(s);
    return ok;
}

int is_music_file(const char *name, const char *loader, const char *adapter, char *format_name, int size) {
    soundstreaminfo *s = nullptr;
    if (sndstream_open(loader, name, adapter, 0, 1, &s, nullptr)) return 0;
    if (format_name && size > 0) {
        std::strncpy(format_name, sndstream_format_name(s), size_t(size) - 1);
        format_name[size - 1] = 0;
    }
    sndstream_close(s);
    return 1;
}

int music_stream_open(const char *name, const char *loader, const char *adapter, int subsong, int *kind,
                      void **what, int *seekable, int *subsongs, qmPluginInfo **plugin) {
    *what = nullptr;
    soundstreaminfo *s = nullptr;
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
    int rc = load_file(nullptr, nullptr, s->source, &image, &size, 0, 0);
    sndstream_close(s);
    if (rc) return rc;
    void *module = nullptr;
    if ((rc = audio_hooks.module_open(image, size, subsong, &module))) return rc;
    *kind = MUSIC_MODULE;
    *what = module;
    return 0;
}

void music_stream_free(int kind, void *what) {
    if (!what) return;
    if (kind == MUSIC_MODULE) {
        if (audio_hooks.module_free) audio_hooks.module_free(what);
    } else {
        sndstream_close(static_cast<soundstreaminfo *>(what));
    }
}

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
    case 5: return s->bitrate ? s->bitrate : int(int64_t(s->bytes_per_frame) * s->frequency / 1024 * 8);
    default: return -1;
    }
}

void music_stream_seek_ms(int kind, void *what, int ms) {
    if (kind != MUSIC_STREAM || !what) return;
    auto *s = static_cast<soundstreaminfo *>(what);
    const int64_t frame = int64_t(s->frequency) * ms / 1000;
    sndstream_seek(s, frame > 0x7FFFFFFF ? 0x7FFFFFFF : frame < 0 ? 0 : int(frame));
}
