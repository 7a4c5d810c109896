// Opening sound streams along the sound loader chain (the built-in sniff, sound plug-ins), reading,
// seeking and closing them by kind, and loading a whole stream as a sample.
#include <cstring>
#include <new>
#include <vector>

#include <quillmere/qmhost.h>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "media/audio/audio.h"
#include "media/audio/ffdecoder.h"
#include "media/audio/sndstream.h"
#include "plugins/plugins.h"
#include "runtime/streams.h"

namespace {

// Turns a sound name or an already open file into a soundstreaminfo record and serves it by its
// kind. sndstream_open walks the loader chain until the signature sniff, a plug-in or the osaudio
// decoder accepts the sound, and from then on the kind field picks the reader that sndstream_read,
// sndstream_seek and sndstream_close go to. load_sample_file runs open, read and close in a row to
// gather a whole sound in one qmPcmSample, while is_sample_file and is_music_file open and close a
// stream just to answer. The record holds its source file and decoder handle until sndstream_close
// gives them back.
constexpr int SNIFF_SIZE = 1084;

// The built-in readers on an open file: 1 when one accepted it (kind set), 0 when none did.
int sniff_builtin(soundstreaminfo *s) {
    uint8_t head[SNIFF_SIZE] = {};
    if (seek_stream(s->source, 0, STREAM_SEEK_BEGINNING) < 0) return 0;
    // A failed or short read needs no branch of its own: each test below demands a minimum of got.
    // The file position is left behind the sniffed bytes when a reader takes over.
    const int64_t got = read_stream(s->source, head, SNIFF_SIZE);
    // An IFF or RIFF file starts with a 4-byte id, a 4-byte size and a 4-byte type, so 12 bytes
    // must be there before the type at offset 8 counts.
    if (got >= 12 && std::memcmp(head, "FORM", 4) == 0 && std::memcmp(head + 8, "8SVX", 4) == 0)
        return svx8_open(s);
    if (got >= 12 && std::memcmp(head, "FORM", 4) == 0 && std::memcmp(head + 8, "16SV", 4) == 0)
        return svx16_open(s);
    if (got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0)
        return wave_open(s);
    // The module signature sits at offset 1080, and its 4 bytes end at 1084, which is why
    // SNIFF_SIZE has that value and the read must be complete. The record is only described here:
    // sndstream_read has no case for this kind and delivers 0 frames.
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

// Asks one sound plug-in to open the name; 1 when it did, 0 when it refused. The record is written
// only after the description passed the checks, so a refusal leaves it unchanged for the next
// loader in the chain.
int open_plugin(soundstreaminfo *s, qmPluginInfo *p, const char *name, const char *adapter, int subsong) {
    if (!p->OpenStream) return 0;
    qmStreamOpenRecord rec = {};
    rec.subsong = subsong;
    // Preset, so that a plug-in which leaves the field alone still reports one subsong.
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
    // A size past the int range becomes 0, the same value as an unknown length: 600,000,000 frames
    // of 4 bytes are 2,400,000,000 bytes and give 0. load_sample_file refuses such a plug-in
    // stream.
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
    // The plug-in bits are taken over as they are and later tested with SNDFLAG_SIGNED, so the
    // QM_STREAMFLAG and SNDFLAG values have to stay equal.
    s->flags = int(rec.flags & (QM_STREAMFLAG_BIGENDIAN | QM_STREAMFLAG_SIGNED));
    s->kind = SNDKIND_PLUGIN;
    return 1;
}

} // namespace

soundstreaminfo *new_sound_stream(int loader_data) {
    // The cleared memory is relied on: sndstream_close skips a null source, and a kind of 0
    // matches no reader.
    auto *s = static_cast<soundstreaminfo *>(qmos_alloc(int(sizeof(soundstreaminfo)), 1));
    if (!s) return nullptr;
    s->seekable = 1;
    s->subsong_count = 1;
    s->loader_data = loader_data;
    return s;
}

// Any channel count other than 2 is taken as mono, and for 16 bits the signed flag plays no part.
int sample_format_index(int channels, int bits, int is_signed) {
    if (bits == 8) return channels == 2 ? (is_signed ? FMT_S8S : FMT_U8S) : (is_signed ? FMT_S8 : FMT_U8);
    if (bits == 16) return channels == 2 ? FMT_S16S : FMT_S16;
    return -1;
}

int format_bytes_per_frame(int format) {
    // In the order of the FMT_ indices: FMT_S16S is 5 and gives 4 bytes. An index outside the
    // table, such as the -1 of sample_format_index, gives 0.
    static const int bytes[6] = {1, 2, 1, 2, 2, 4};
    return format >= 0 && format < 6 ? bytes[format] : 0;
}

int frames_to_ms(int64_t frames, int rate) {
    if (rate <= 0) return 0;
    // Multiplying before dividing keeps the part below a second: 66150 frames at 44100 Hz are 1500
    // ms.
    const int64_t ms = frames * 1000 / rate;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : int(ms);
}

int sndstream_open_file(qmStream *file, int loader_data, soundstreaminfo **out) {
    soundstreaminfo *s = new_sound_stream(loader_data);
    if (!s) {
        close_stream(file);
        return ERR_MEM;
    }
    s->source = file;
    if (!sniff_builtin(s)) {
        // The reader's leftovers go first, while the record and its file still exist;
        // sndstream_close keeps the same order.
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
    soundstreaminfo *s = new_sound_stream(loader_data);
    if (!s) return ERR_MEM;
    qmLoaderIter it;
    init_loader_iter(&it, loader, PLUGINCAPS_SOUND, LOADER_MODE_DEFAULT);
    bool found = false;
    // The iterator sets the order of the loaders, and the first one that accepts ends the walk.
    // One that fails just passes the turn on, so it must leave nothing open in the record.
    for (int l; !found && (l = next_loader(&it)) != LOADER_NONE;) {
        if (l == LOADER_INBUILT) {
            s->source = open_stream(name, STREAM_READ | STREAM_ADAPTERS, adapter);
            if (!s->source) continue;
            if (sniff_builtin(s)) {
                found = true;
            } else {
                svx_close(s);
                close_stream(s->source);
                // Cleared because a later loader may still succeed with this record, and
                // sndstream_close would then close the same file a second time.
                s->source = nullptr;
            }
        } else if (l == LOADER_PLUGIN && it.current) {
            if (open_plugin(s, it.current->info, name, adapter, subsong)) {
                found = true;
                if (plugin) *plugin = it.current->info;
            }
        } else if (l == LOADER_NATIVE) {
            if (osaudio_open(name, adapter, s) == 0) found = true;
        }
    }
    if (!found) {
        qmos_free(s);
        set_error_string(name);
        // Every failed attempt has closed its file by now, so freeing the record was enough. A
        // file that can be read but that no loader knows gives ERR_OPENSOUND2, one that cannot be
        // read ERR_READFILE.
        return file_readable(name, adapter) ? ERR_OPENSOUND2 : ERR_READFILE;
    }
    // A module got its format in the sniff. For the rest, a depth other than 8 or 16 bits stores
    // -1 and the stream still opens; load_sample_file is where it is refused.
    if (s->kind != SNDKIND_MODULE)
        s->format = sample_format_index(s->channels, s->bits, s->flags & SNDFLAG_SIGNED);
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
        // The frame count and end mark start at 0, so a plug-in without StreamSamples reads as no
        // frames and no end.
        qmStreamReadRecord rec = {buffer, frames, 0, 0};
        if (s->plugin && s->plugin->StreamSamples)
            reinterpret_cast<qmStreamSamplesFunc>(s->plugin->StreamSamples)(s->plugin_handle, &rec);
        got = rec.read < 0 ? 0 : rec.read > frames ? frames : rec.read; // never more than was asked
        if (end) *end = rec.end != 0;
        s->position += got;
        break;
    }
    case SNDKIND_CUSTOM: got = custom_stream_read(s, buffer, frames, end); break;
    case SNDKIND_NATIVE: got = osaudio_read(s, buffer, frames, end); break;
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
    case SNDKIND_NATIVE: osaudio_seek(s, frame); break;
    case SNDKIND_PLUGIN:
        // A stream that cannot seek may still be rewound to frame 0.
        if ((s->seekable || frame == 0) && s->plugin && s->plugin->SeekStream) {
            reinterpret_cast<qmSeekStreamFunc>(s->plugin->SeekStream)(s->plugin_handle, frame);
            s->position = frame;
        }
        break;
    default: break;
    }
    // Splits the frame into seconds and microseconds: frame 66150 at 44100 Hz is 1 s and 22050 *
    // 1000000 / 44100 = 500000 microseconds. That product does not fit 32 bits, hence the int64_t.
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
    case SNDKIND_NATIVE: return osaudio_format_name(s);
    case SNDKIND_PLUGIN:
        if (s->plugin && s->plugin->GetFormatName) {
            // The text comes from the plug-in and is not copied here; is_music_file copies it
            // before it closes the stream. A null answer becomes an empty string, so callers can
            // use the result as a string directly.
            const char *n = reinterpret_cast<qmGetFormatNameFunc>(s->plugin->GetFormatName)(s->plugin_handle);
            return n ? n : "";
        }
        return "";
    default: return "";
    }
}

// Null is accepted. The decoder is closed before the source file, and the record is freed last
// because each step before still reads it.
void sndstream_close(soundstreaminfo *s) {
    if (!s) return;
    if (s->kind == SNDKIND_PLUGIN && s->plugin && s->plugin->CloseStream)
        reinterpret_cast<qmCloseStreamFunc>(s->plugin->CloseStream)(s->plugin_handle);
    if (s->kind == SNDKIND_CUSTOM) {
        // The queued buffers go while the mutex still exists.
        custom_stream_drop(s, 1);
        qmos_free_mutex(s->custom.mutex);
    }
    if (s->kind == SNDKIND_NATIVE) osaudio_close(s);
    svx_close(s);
    if (s->source) close_stream(s->source);
    qmos_free(s);
}

namespace {
// Reads of the file that failed: a sample read past one would hold silence or a cut sound as if it were
// the file's (a plug-in decoder reads the file its own way).
int source_read_failures(soundstreaminfo *s) {
    if (s->kind == SNDKIND_NATIVE) return osaudio_read_failures(s);
    // A plug-in stream has no source in its record and so counts 0 failures.
    return s->source ? s->source->read_failures : 0;
}
} // namespace

// Two ways lead to the sample: a native stream is decoded block by block until it runs dry, other
// kinds are read into a buffer of their stated length. On each error the stream is closed and *out
// stays null; on success the caller owns the sample and returns it with free_pcm_sample.
int load_sample_file(const char *name, const char *loader, const char *adapter, qmPcmSample **out, int *bytes,
                     int *frequency, int *format, qmPluginInfo **plugin) {
    *out = nullptr;
    soundstreaminfo *s = nullptr;
    if (int rc = sndstream_open(loader, name, adapter, 0, 0, &s, plugin)) return rc;
    const bool decoded = s->kind == SNDKIND_NATIVE; // its length is an estimate: take what decodes
    if ((s->byte_length == 0 && !decoded) || s->bytes_per_frame == 0 || s->bits == 0 ||
        s->kind == SNDKIND_MODULE) {
        sndstream_close(s);
        return ERR_STREAMASSAMPLE;
    }
    if (s->format < 0) {
        sndstream_close(s);
        return ERR_8OR16BITONLY;
    }
    if (decoded) {
        std::vector<uint8_t> all;
        // Counted in frames, so 16-bit stereo grows by 65536 * 4 = 262144 bytes a round.
        const int block = 65536;
        try {
            for (;;) {
                const size_t at = all.size();
                // Checked before growing, because the sizes of a sample are ints.
                if (int64_t(at) + int64_t(block) * s->bytes_per_frame > 0x7FFFFFFF) {
                    sndstream_close(s);
                    return ERR_MEM; // past the largest sample
                }
                all.resize(at + size_t(block) * s->bytes_per_frame);
                int end = 0;
                const int got = sndstream_read(s, all.data() + at, block, &end);
                // Cut back to what really arrived: 1000 frames of 4 bytes leave at + 4000. After
                // the last round, which delivers nothing, the vector holds exactly the decoded
                // sound.
                all.resize(at + size_t(got > 0 ? got : 0) * s->bytes_per_frame);
                if (got <= 0) break;
            }
        } catch (const std::bad_alloc &) {
            sndstream_close(s);
            return ERR_MEM;
        }
        if (source_read_failures(s)) {
            sndstream_close(s);
            return ERR_READ;
        }
        if (all.empty()) {
            sndstream_close(s);
            return ERR_STREAMASSAMPLE;
        }
        // The measured size replaces the estimate before the sample is filled from the record.
        s->length = int(all.size() / s->bytes_per_frame);
        s->byte_length = int(all.size());
        auto *p = static_cast<qmPcmSample *>(qmos_alloc(int(sizeof(qmPcmSample)), 1));
        void *data = p ? qmos_alloc(s->byte_length, 0) : nullptr;
        if (!data) {
            qmos_free(p);
            sndstream_close(s);
            return ERR_MEM;
        }
        std::memcpy(data, all.data(), all.size());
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
        // Closing frees the record, so everything the sample and the caller need has been copied
        // out above.
        sndstream_close(s);
        *out = p;
        return 0;
    }
    auto *p = static_cast<qmPcmSample *>(qmos_alloc(int(sizeof(qmPcmSample)), 1));
    void *data = p ? qmos_alloc(s->byte_length, 0) : nullptr;
    if (!data) {
        qmos_free(p);
        sndstream_close(s);
        return ERR_MEM;
    }
    sndstream_seek(s, 0);
    // a read may deliver fewer frames than asked before the end (a file adapter's): read on until the
    // frames are all there or a read delivers none
    int got = 0;
    while (got < s->length) {
        int end = 0;
        const int n = sndstream_read(s, static_cast<uint8_t *>(data) + int64_t(got) * s->bytes_per_frame,
                                     s->length - got, &end);
        if (n <= 0) break;
        got += n;
    }
    if (source_read_failures(s)) {
        qmos_free(data);
        qmos_free(p);
        sndstream_close(s);
        return ERR_READ;
    }
    // Silence is 128 for unsigned 8-bit samples and 0 for signed ones. With 900 of 1000 frames
    // read at 4 bytes each, the 400 bytes from offset 3600 are filled, and the sample keeps its
    // stated length of 1000 frames.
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

// Gives back the two allocations of load_sample_file, the data before the record that points to
// it; null is accepted.
void free_pcm_sample(qmPcmSample *sample) {
    if (!sample) return;
    qmos_free(sample->data);
    qmos_free(sample);
}

int is_sample_file(const char *name, const char *loader, const char *adapter) {
    soundstreaminfo *s = nullptr;
    if (sndstream_open(loader, name, adapter, 0, 0, &s, nullptr)) return 0;
    // Decided from the record alone, without decoding a frame.
    const int ok = s->byte_length && s->bytes_per_frame && s->bits && s->kind != SNDKIND_MODULE;
    sndstream_close(s);
    return ok;
}

int is_music_file(const char *name, const char *loader, const char *adapter, char *format_name, int size) {
    soundstreaminfo *s = nullptr;
    if (sndstream_open(loader, name, adapter, 0, 1, &s, nullptr)) return 0;
    if (format_name && size > 0) {
        // strncpy writes no terminator when the name fills the space, so the last byte is set by
        // hand.
        std::strncpy(format_name, sndstream_format_name(s), size_t(size) - 1);
        format_name[size - 1] = 0;
    }
    sndstream_close(s);
    return 1;
}
