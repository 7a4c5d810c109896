// The sample commands: loading, playing and freeing samples, their volume, pitch and panning,
// CreateSample with its file and memory sources, saving, and the editing commands (MixSample,
// InsertSample, CopySample). Arguments are read here; the records are in sound.cpp and the frame work
// in sample_edit.cpp.
#include <cstring>
#include <new>

#include "display/positions.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/files.h"
#include "libs/memblock/memblock.h"
#include "libs/sound/sound_commands.h"
#include "media/sound/sound.h"
#include "os/qmos.h"
#include "plugins/host_hooks.h"
#include "plugins/plugins.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/message_table.h"
#include "runtime/services.h"

namespace {

// A panning from the script: the position constants name the centre and the two sides, any other
// value is clamped to the output's range.
int panning_value(int v) {
    // The constants are tested before the clamp, so a plain number that happens to equal one of
    // them is read as that position and not as a raw panning value.
    switch (v) {
    case POS_CENTER: return 128;
    case POS_LEFT: return 0;
    case POS_RIGHT: return 255;
    default: return v < 0 ? 0 : v > 255 ? 255 : v;
    }
}

// Makes room for a new sample under a script-chosen id. An automatic id has no earlier owner, so
// nothing is looked up, and an id not yet in use counts as success. A nonzero result comes from
// sample_free and means the caller must not add its sample.
int free_existing(qmVmState *L, int id, int automatic) {
    if (automatic) return 0;
    const qmidinfo old{id, nullptr};
    int unused = 0;
    qmSample *s = find_sample(&old, &unused);
    return s ? sample_free(L, s) : 0;
}

// A new sample node for a block of signed data; pushes the handle for an automatic id.
int add_signed_sample(qmVmState *L, int id, int automatic, const std::vector<uint8_t> &data, int format,
                      int frequency) {
    qmPcmSample *pcm = pcm_make(data.data(), int64_t(data.size()), format, frequency);
    if (!pcm) return ERR_MEM;
    qmSample *s = sample_add(id, automatic, pcm, int(data.size()), frequency, format);
    if (!s) {
        // sample_add takes over the PCM block only when it returns a node, so on failure the block
        // is still owned here and has to be released.
        free_pcm_sample(pcm);
        return ERR_MEM;
    }
    return automatic ? push_object_id(L, &s->header.id) : 0;
}

// Exchanges the two bytes of each 16-bit value in place: 12 34 56 78 becomes 34 12 78 56. Testing
// i + 1 against the size leaves an odd last byte alone and keeps an empty vector from being
// indexed.
void swap16(std::vector<uint8_t> *data) {
    for (size_t i = 0; i + 1 < data->size(); i += 2)
        std::swap((*data)[i], (*data)[i + 1]);
}

} // namespace

// Fills data with the raw bytes for CreateSample's file and memory sources. The options table
// names the open file or memory block by its id, and the size comes entirely from the frame count,
// since neither source is asked how many frames it holds. On an error data may already be resized,
// so callers should use it only after a zero result.
int create_sample_source_data(qmVmState *L, int table, bool from_file, int frames, int bytes_per_frame,
                              int bits, std::vector<uint8_t> *data) {
    if (frames <= 0) return ERR_WRONGUSAGE; // these sources need a frame count
    const int64_t bytes = sample_block_bytes(frames, bytes_per_frame);
    if (bytes < 0) return ERR_MEM;
    qmidinfo id{};
    int found = 0;
    opt_get_id(L, table, "id", &id, &found);
    if (!found) return ERR_WRONGUSAGE;
    int swap = 0;
    opt_get_int(L, table, "swap", &swap, nullptr);
    try {
        data->assign(size_t(bytes), 0);
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    if (from_file) {
        qmFile *f = nullptr;
        if (int rc = find_file(&id, &f)) return rc;
        if (f->open_mode == MODE_WRITE) return ERR_WRITEONLY;
        // A short read is an error as a whole; no sample is made from the part that did arrive.
        if (dos_read(f->stream, data->data(), bytes) != bytes) return ERR_READ;
    } else {
        int offset = 0;
        opt_get_int(L, table, "offset", &offset, nullptr);
        // A negative offset would point before the block, and the size test below would let it
        // through.
        if (offset < 0) return ERR_MEMRANGE;
        qmMemBlock *b = nullptr;
        if (int rc = find_memblock(&id, &b)) return rc;
        unsigned char *mem = nullptr;
        int64_t size = 0;
        memblock_view(b, &mem, &size);
        // a block of unknown size (0) is taken at its word, as the script asked
        if (size > 0 && int64_t(offset) + bytes > size) return ERR_MEMRANGE;
        if (!mem) return ERR_MEMRANGE;
        std::memcpy(data->data(), mem + offset, size_t(bytes));
    }
    // Byte order has no meaning for 8-bit data, so the swap option is ignored there.
    if (swap && bits == 16) swap16(data);
    return 0;
}

// Takes four fixed arguments (id, frames, frequency, format) followed by pairs of a source sample
// and its options table. The pairs are gathered into sources, mix_samples renders them into a
// separate buffer, and only a finished mix replaces the target.
int cmd_mix_sample(qmVmState *L) {
    const int n = vm_get_top(L);
    check_args(L, 6, 0, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const int frames = arg_check_integer(L, 2);
    const int frequency = arg_check_integer(L, 3);
    const int script_format = arg_check_integer(L, 4);
    // Four fixed arguments plus pairs always give an even count: 8 arguments mean sources at 5 and
    // 7 with their tables at 6 and 8. An odd count means a source without its table.
    if (script_format < 0 || script_format > 3 || n % 2 || frames <= 0) return ERR_WRONGUSAGE;
    if (frequency < 256) return ERR_LOWFREQ;
    std::vector<qmMixSource> sources;
    for (int i = 5; i < n; i += 2) {
        int code = 0;
        qmSample *s = sample_arg(L, i, &code);
        if (!s) return code;
        arg_check_table(L, i + 1);
        qmMixSource m;
        m.sample = s->pcm;
        // Without a pitch option a source is mixed at its own current frequency, which SetPitch
        // may have changed since the sample was made.
        m.pitch = s->frequency;
        double d = 0;
        int v = 0;
        if (opt_get_number(L, i + 1, "pitch", &d, nullptr)) {
            // Written as a negated comparison so that a NaN is refused too; d < 1 would be false
            // for it. The offset test below works the same way.
            if (!(d >= 1)) return ERR_WRONGUSAGE;
            m.pitch = d;
        }
        if (opt_get_number(L, i + 1, "offset", &d, nullptr)) {
            if (!(d >= 0)) return ERR_SMPRANGE;
            m.offset = d;
        }
        if (opt_get_int(L, i + 1, "threshold", &v, nullptr)) m.threshold = v < 0 ? 0 : v;
        // Every negative length is folded into the single value -1, whereas a length of 0 is
        // passed on as 0.
        if (opt_get_int(L, i + 1, "length", &v, nullptr)) m.length = v < 0 ? -1 : v;
        opt_get_int(L, i + 1, "loop", &m.loop, nullptr);
        opt_get_number(L, i + 1, "scale", &m.scale, nullptr);
        sources.push_back(m);
    }
    const int format = kScriptFormat[script_format];
    std::vector<uint8_t> data;
    if (int rc = mix_samples(sources, frames, frequency, format, &data)) return rc;
    // only now: the target may be one of the sources, and a call that fails must leave it as it was
    if (int rc = free_existing(L, id, automatic)) return rc;
    // The entries in sources hold plain pointers to PCM blocks, and free_existing may just have
    // released one of them. From here on only data may be read.
    return add_signed_sample(L, id, automatic, data, format, frequency);
}

// Builds the enlarged block beside the old one and swaps it in at the end, so that any failure on
// the way leaves the destination sample unchanged.
int cmd_insert_sample(qmVmState *L) {
    check_args(L, 3, 5, 0, 0);
    int code = 0;
    qmSample *src = sample_arg(L, 1, &code);
    if (!src) return code;
    qmSample *dst = sample_arg(L, 2, &code);
    if (!dst) return code;
    int64_t position = arg_check_integer(L, 3);
    const int count = arg_opt_integer(L, 4, 0);
    qmCopyOptions opt;
    read_copy_options(L, 5, &opt);
    if (src == dst) return ERR_WRONGUSAGE;
    // The destination's data block is freed further down, so it must not be replaced while a
    // channel may still be reading it.
    if (audio_pcm_playing(dst->pcm)) return ERR_MODIFYPSMP;
    qmPcmSample *d = dst->pcm;
    // A count that is zero, negative or larger than the source means the whole source: with 500
    // source frames, a count of 200 inserts 200, while 0 or 900 inserts 500.
    const int64_t frames = count > 0 && count < src->pcm->frames ? count : src->pcm->frames;
    const int64_t have = d->frames;
    if (position < 0) position = 0;
    if (position > have) position = have; // beyond the end appends
    const int bpf = d->bytes_per_frame;
    const int64_t bytes = sample_block_bytes(have + frames, bpf);
    if (bytes < 0) return ERR_MEM;
    // An empty result still requests one byte, so a null return can be read as a failed
    // allocation.
    auto *block = static_cast<uint8_t *>(qmos_alloc(bytes > 0 ? int(bytes) : 1, 0));
    if (!block) return ERR_MEM;
    const auto *old = static_cast<const uint8_t *>(d->data);
    // The inserted frames are written in the destination's format, straight into the gap at the
    // insert position, which is why all offsets here use the destination's bytes per frame.
    if (int rc = sample_copy_frames(src->pcm, frame_format_of(d), frames, opt, block + position * bpf)) {
        qmos_free(block);
        return rc;
    }
    // The old frames go around the gap. With 1000 old frames, 200 inserted at 300 and 4 bytes per
    // frame, the new frames start at byte 1200, the first 1200 old bytes go before them, and the
    // remaining 2800 go to byte 2000, filling the block of 4800.
    std::memcpy(block, old, size_t(position * bpf));
    std::memcpy(block + (position + frames) * bpf, old + position * bpf, size_t((have - position) * bpf));
    // The old block was the source of both copies above, so it can be freed only now. The frame
    // count in the PCM record and the byte count in the sample describe the same block and must
    // change together.
    qmos_free(d->data);
    d->data = block;
    d->frames = int(have + frames);
    dst->bytes = int(bytes);
    return 0;
}

// Makes an independent sample: the PCM record, its data and the attached object data are all
// duplicated, then the playing defaults are carried over. Each failure path releases what was
// built up to that point.
int cmd_copy_sample(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int code = 0;
    qmSample *src = sample_arg(L, 1, &code);
    if (!src) return code;
    int automatic = 0;
    const int id = arg_check_new_id(L, 2, &automatic);
    // Copying a sample onto its own id would free the source in the next step, before it is read.
    // Only samples without a handle can collide this way, as a numeric id does not identify the
    // others.
    if (!automatic && !src->header.id.handle && src->header.id.id == id) return ERR_WRONGUSAGE;
    if (int rc = free_existing(L, id, automatic)) return rc;
    const qmPcmSample *p = src->pcm;
    auto *copy = static_cast<qmPcmSample *>(qmos_alloc(int(sizeof(qmPcmSample)), 1));
    if (!copy) return ERR_MEM;
    *copy = *p;
    // The record copy above also took over the source's data pointer. It is replaced at once,
    // since two samples sharing one block would both free it.
    copy->data = qmos_alloc(src->bytes > 0 ? src->bytes : 1, 0);
    if (!copy->data) {
        qmos_free(copy);
        return ERR_MEM;
    }
    if (src->bytes > 0) std::memcpy(copy->data, p->data, size_t(src->bytes));
    objectdatainfo *data = nullptr;
    if (int rc = copy_object_data(L, src->header.data, &data)) {
        free_pcm_sample(copy);
        return rc;
    }
    qmSample *s = sample_add(id, automatic, copy, src->bytes, src->frequency, src->format);
    if (!s) {
        // The object data belongs to no sample until it is attached to the header below, so it
        // needs its own release here.
        free_object_data(L, data);
        free_pcm_sample(copy);
        return ERR_MEM;
    }
    s->header.data = data;
    s->volume = src->volume;
    s->panning = src->panning;
    s->loader = src->loader;
    return automatic ? push_object_id(L, &s->header.id) : 0;
}

// The sound output is made ready before the old sample is freed, so a call that stays silent
// leaves an existing sample in place. The file is loaded after the free, so the id is empty if
// loading fails.
int cmd_load_sample(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const char *file = arg_check_file_name(L, 2, 0, nullptr);
    char loader[256], adapter[256];
    loader_options(L, 3, loader, adapter);
    SILENT_WITHOUT_SOUND();
    bool silent = false;
    if (int rc = need_sound(L, &silent)) return rc;
    if (silent) return 0;
    if (int rc = free_existing(L, id, automatic)) return rc;
    set_error_string(file);
    print_progress(message_text(MSG_LOADINGSAMPLE), file, 1);
    qmPcmSample *pcm = nullptr;
    int bytes = 0, frequency = 0, format = 0;
    qmPluginInfo *plugin = nullptr;
    if (int rc = load_sample_file(file, loader[0] ? loader : nullptr, adapter[0] ? adapter : nullptr, &pcm,
                                  &bytes, &frequency, &format, &plugin)) {
        print_failed(); // the loading line is ours to end
        return rc;
    }
    qmSample *s = sample_add(id, automatic, pcm, bytes, frequency, format);
    if (!s) {
        free_pcm_sample(pcm);
        return ERR_MEM;
    }
    s->loader = plugin;
    print_done();
    return automatic ? push_object_id(L, &s->header.id) : 0;
}

int cmd_free_sample(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmSample *s = sample_arg(L, 1, &code);
    // The silent exit stands between the lookup and its null test: without sound, loading made no
    // samples, so freeing one that does not exist must not raise an error.
    SILENT_WITHOUT_SOUND();
    if (!s) return code;
    return sample_free(L, s);
}

int cmd_is_sample(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const char *file = arg_check_file_name(L, 1, 0, nullptr);
    char loader[256], adapter[256];
    loader_options(L, 2, loader, adapter);
    vm_push_boolean(L, is_sample_file(file, loader[0] ? loader : nullptr, adapter[0] ? adapter : nullptr));
    return 1;
}

int cmd_is_sound(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    bool silent = false;
    // This query answers and does not fail: any error from need_sound turns into false, and with
    // nosound set the output is not even tried.
    const int rc = sound_state.nosound ? -1 : need_sound(L, &silent);
    vm_push_boolean(L, rc == 0 && !silent && sound_state.open);
    return 1;
}

namespace {

// One sample of a PlaySample call with its settings. The value -1 means no time and no particular
// channel. Pitch, volume and panning have no initial value, so read_pair must run after s is set
// and before they are used.
struct PlayPair {
    qmSample *s;
    int time = -1, times = 1, pitch, volume, panning, channel = -1;
};

// A pair's options: a number of times or a table.
int read_pair(qmVmState *L, int index, PlayPair *p) {
    p->pitch = p->s->frequency;
    p->volume = p->s->volume;
    p->panning = p->s->panning;
    // A missing argument counts as nil here, so the last sample of a call can stand without
    // options and plays once with its own settings.
    if (vm_type(L, index) <= QM_TNIL) return 0;
    if (vm_type(L, index) != QM_TTABLE) {
        p->times = arg_check_integer(L, index);
        return 0;
    }
    int v = 0;
    if (opt_get_int(L, index, "time", &v, nullptr)) {
        if (v <= 0) return ERR_WRONGUSAGE;
        p->time = v;
    }
    if (opt_get_int(L, index, "volume", &v, nullptr)) p->volume = v < 0 ? 0 : v > 64 ? 64 : v;
    if (opt_get_int(L, index, "panning", &v, nullptr)) p->panning = panning_value(v);
    if (opt_get_int(L, index, "times", &v, nullptr)) {
        p->times = v;
        p->time = -1; // given times win over a given time
    }
    if (opt_get_int(L, index, "pitch", &v, nullptr)) p->pitch = v;
    // Scripts count channels from 1 and the audio code from 0, so 3 becomes 2. A channel of 0
    // becomes -1, the same as giving none.
    if (opt_get_int(L, index, "channel", &v, nullptr)) p->channel = v - 1;
    if (p->pitch < 256) return ERR_LOWFREQ;
    return 0;
}

} // namespace

// Works in three passes: all arguments are read, then a channel is prepared for each sample, then
// the prepared channels are started with one call. A bad argument in the last pair therefore shows
// up before anything has been prepared.
int cmd_play_sample(qmVmState *L) {
    const int n = vm_get_top(L);
    check_args(L, 1, 10, 0, 0);
    // without sound the samples are not even looked up: a CreateSample that did nothing leaves none
    SILENT_WITHOUT_SOUND();
    std::vector<PlayPair> pairs;
    // An odd argument count is allowed: with 3 arguments the second round takes the sample at 3
    // and finds nothing at 4.
    for (int i = 1; i <= n; i += 2) {
        int code = 0;
        PlayPair p;
        p.s = sample_arg(L, i, &code);
        if (!p.s) return code;
        if (int rc = read_pair(L, i + 1, &p)) return rc;
        pairs.push_back(p);
    }
    // The argument check lets 10 values through, which would be five pairs; the limit of four
    // samples is enforced here.
    if (pairs.size() > 4) return ERR_WRONGUSAGE;
    bool silent = false;
    if (int rc = need_sound(L, &silent)) return rc;
    if (silent) return 0;
    std::vector<int> prepared;
    for (const PlayPair &p : pairs) {
        // The variable carries the wanted channel in and the channel actually prepared out, and
        // the latter is what the cleanup needs.
        int index = p.channel;
        const int rc = audio_play_sample(L, p.s->pcm, &p.s->header.id, p.s->format, p.s->bytes, p.pitch,
                                         p.volume, p.panning, p.time, p.times, &index);
        if (rc) {
            // the channels the earlier pairs prepared are released, not left prepared and silent
            for (size_t k = 0; k < prepared.size(); k++)
                audio_pcm_stop(pairs[k].s->pcm, prepared[k]);
            return rc;
        }
        prepared.push_back(index);
    }
    audio_start_pending(); // nothing records the script into a video here
    return 0;
}

int cmd_stop_sample(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmSample *s = sample_arg(L, 1, &code);
    if (!s) return code;
    if (sound_state.open) audio_pcm_stop(s->pcm, -1);
    return 0;
}

// Polls until no channel plays the sample. Each round pumps events first, and a nonzero code from
// sound_pump ends the wait, so a script can be stopped while it waits here.
int cmd_wait_sample_end(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmSample *s = sample_arg(L, 1, &code);
    if (!s) return code;
    if (host_flags.modal_forbidden) return ERR_FORBIDMODAL;
    if (!sound_state.open) return 0;
    while (audio_pcm_playing(s->pcm)) {
        if (int rc = sound_pump(L)) return rc;
        audio_reap_channels();
        qmos_delay(10);
    }
    return 0;
}

int cmd_is_sample_playing(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    // With the output closed the answer is false before the sample is looked up, so an unknown id
    // raises no error in that case.
    if (!sound_state.open) {
        vm_push_boolean(L, 0);
        return 1;
    }
    int code = 0;
    qmSample *s = sample_arg(L, 1, &code);
    if (!s) return code;
    audio_reap_channels();
    vm_push_boolean(L, audio_pcm_playing(s->pcm));
    return 1;
}

// The volume is stored in the sample, where read_pair picks it up as the default for later plays,
// and is also applied to what is playing now. With the output closed neither happens. In
// audio_pcm_set_attrs the values are pitch, volume, panning and channel, and -1 stands for one
// that is not given.
int cmd_set_volume(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int code = 0;
    qmSample *s = sample_arg(L, 1, &code);
    if (!s) return code;
    if (vm_is_number(L, 2) && vm_to_number(L, 2) == -1) return ERR_LOWFREQ;
    const int v = volume_arg(L, 2);
    if (!sound_state.open) return 0;
    s->volume = v;
    audio_pcm_set_attrs(s->pcm, -1, v, -1, -1);
    return 0;
}

int cmd_set_pitch(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int code = 0;
    qmSample *s = sample_arg(L, 1, &code);
    if (!s) return code;
    const int pitch = arg_check_integer(L, 2);
    if (pitch < 256) return ERR_LOWFREQ;
    if (!sound_state.open) return 0;
    // The stored frequency reaches beyond playback: MixSample takes it as the default source
    // pitch, CopySample carries it over and SaveSample writes it as the sample's rate.
    s->frequency = pitch;
    audio_pcm_set_attrs(s->pcm, pitch, -1, -1, -1);
    return 0;
}

int cmd_set_panning(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int code = 0;
    qmSample *s = sample_arg(L, 1, &code);
    if (!s) return code;
    const int v = arg_check_integer(L, 2);
    // The value is tested as the script gave it, because after panning_value a -1 could no longer
    // be told from other clamped values.
    if (v == -1) return ERR_LOWFREQ;
    if (!sound_state.open) return 0;
    s->panning = panning_value(v);
    audio_pcm_set_attrs(s->pcm, -1, -1, s->panning, -1);
    return 0;
}

int cmd_set_master_volume(qmVmState *) {
    return 0;
}

// A new signed sample of a copy of the block; pushes the handle for an automatic id.
int add_sample_block(qmVmState *L, int id, int automatic, const void *data, int64_t bytes, int format,
                     int pitch) {
    qmPcmSample *pcm = pcm_make(data, bytes, format, pitch);
    if (!pcm) return ERR_MEM;
    qmSample *s = sample_add(id, automatic, pcm, int(bytes), pitch, format);
    if (!s) {
        free_pcm_sample(pcm);
        return ERR_MEM;
    }
    return automatic ? push_object_id(L, &s->header.id) : 0;
}

// The data comes either from an open file or memory block, through create_sample_source_data, or
// from numbers in the options table itself. All ways end in add_sample_block, which gets a
// finished buffer.
int cmd_create_sample(qmVmState *L) {
    check_args(L, 3, 5, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    arg_check_table(L, 2);
    const int pitch = arg_check_integer(L, 3);
    const int script_format = arg_opt_integer(L, 4, 0);
    int frames = arg_opt_integer(L, 5, 0);
    SILENT_WITHOUT_SOUND();
    bool silent = false;
    if (int rc = need_sound(L, &silent)) return rc;
    if (silent) return 0;
    if (script_format < 0 || script_format > 3 || frames < 0) return ERR_WRONGUSAGE;
    if (pitch < 256) return ERR_LOWFREQ;
    // The old sample goes before the source is read, so an error further down leaves the id
    // without a sample.
    if (int rc = free_existing(L, id, automatic)) return rc;
    char source[32] = "pcm";
    opt_get_string(L, 2, "source", source, int(sizeof source), nullptr);
    const int format = kScriptFormat[script_format];
    const int channels = (format == FMT_S8S || format == FMT_S16S) ? 2 : 1;
    // This relies on the order of the format constants: the 16-bit formats must not sort below
    // FMT_S16.
    const bool wide = format >= FMT_S16;
    const bool from_file = text_compare_nocase(source, "file") == 0;
    if (from_file || text_compare_nocase(source, "memory") == 0) {
        std::vector<uint8_t> block;
        if (int rc = create_sample_source_data(L, 2, from_file, frames, format_bytes_per_frame(format),
                                               wide ? 16 : 8, &block))
            return rc;
        return add_sample_block(L, id, automatic, block.data(), int64_t(block.size()), format, pitch);
    }
    if (text_compare_nocase(source, "pcm") != 0) return ERR_WRONGUSAGE;
    int64_t values = int64_t(frames) * channels;
    // Without a frame count the table is measured from index 0 to its first nil. Six stereo values
    // give 3 frames; five would leave half a frame and are refused, as is an empty table.
    if (frames == 0) {
        values = 0;
        for (;; values++) {
            vm_direct_get_index(L, 2, int(values));
            const bool nil = vm_type(L, -1) <= QM_TNIL;
            // Takes the fetched value off the stack again; without it the stack would grow by one
            // entry per value.
            vm_set_top(L, -2);
            if (nil || values >= 0x7FFFFFF) break;
        }
        if (values == 0 || values % channels) return ERR_WRONGUSAGE;
        frames = int(values / channels);
    }
    const int64_t bytes = values * (wide ? 2 : 1);
    // The sample record keeps its size in an int, so a larger block could not be described: 600
    // million frames of 16-bit stereo would need 2.4 billion bytes.
    if (bytes > 0x7FFFFFFF) return ERR_MEM;
    std::vector<uint8_t> data;
    try {
        data.resize(size_t(bytes));
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    for (int64_t i = 0; i < values; i++) {
        vm_direct_get_index(L, 2, int(i));
        // With a given frame count the table may have gaps; a missing or non-numeric entry becomes
        // 0, which is silence in signed data.
        const double v = vm_is_number(L, -1) ? vm_to_number(L, -1) : 0;
        vm_set_top(L, -2);
        int64_t x = 0;
        // Values out of range are refused and not clamped: 128 is an error in an 8-bit sample but
        // fits a 16-bit one.
        if (number_fit(v, wide ? -32768 : -128, wide ? 32767 : 127, &x) != NUMBER_FITS) return ERR_SMPRANGE;
        if (wide) {
            const int16_t w = int16_t(x);
            // Copied bytewise because the buffer is a byte vector; the value lands in the
            // machine's own byte order.
            std::memcpy(&data[size_t(i) * 2], &w, 2);
        } else {
            data[size_t(i)] = uint8_t(int8_t(x));
        }
    }
    return add_sample_block(L, id, automatic, data.data(), bytes, format, pitch);
}

int cmd_save_sample(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    int code = 0;
    qmSample *s = sample_arg(L, 1, &code);
    if (!s) return code;
    const char *file = arg_check_file_name(L, 2, 0, nullptr);
    const int format = arg_opt_integer(L, 3, 0);
    // Format 0 is the built-in wave writer at the end; any other number has to be claimed by a
    // plugin that can save samples.
    if (format != 0) {
        qmPluginInfo *saver = find_saver(format, PLUGINCAPS_SAVESAMPLE, nullptr);
        if (!saver || !saver->SaveSample) return ERR_UNKNOWNSMPOUT;
        const qmPcmSample *p = s->pcm;
        // The fields are filled by position, so their order has to match the declaration of
        // qmSampleSaveInfo. Only the sign and byte order flags are passed on.
        qmSampleSaveInfo info{p->data,
                              s->bytes,
                              p->frames,
                              p->channels,
                              p->bits,
                              s->frequency,
                              p->flags & (SNDFLAG_SIGNED | SNDFLAG_BIG_ENDIAN),
                              format};
        return plugin_call(saver, saver->SaveSample, file, &info) ? 0 : ERR_SAVESAMPLE;
    }
    return wave_write_sample(file, s->pcm->data, s->bytes, s->format, s->frequency,
                             s->pcm->flags & SNDFLAG_BIG_ENDIAN);
}

// Returns a table of values from index 0 and the frame count. Stereo frames stay interleaved, so
// 100 stereo frames give 200 values.
int cmd_get_sample_data(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmSample *s = sample_arg(L, 1, &code);
    if (!s) return code;
    const qmPcmSample *p = s->pcm;
    const int values = p->frames * p->channels;
    vm_new_table_presized(L, values, 0);
    const auto *b = static_cast<const uint8_t *>(p->data);
    for (int i = 0; i < values; i++) {
        int v;
        if (p->bits == 16) {
            // The value is assembled from single bytes, so the result does not depend on the
            // machine's byte order. Little-endian bytes FE FF give hi FF and lo FE, hence FFFE,
            // which the cast to int16_t turns into -2.
            const int hi = (p->flags & SNDFLAG_BIG_ENDIAN) ? b[2 * i] : b[2 * i + 1];
            const int lo = (p->flags & SNDFLAG_BIG_ENDIAN) ? b[2 * i + 1] : b[2 * i];
            v = int16_t((hi << 8) | lo);
        } else {
            // Unsigned data is centred on 128, so it is shifted to the signed range: a byte of 200
            // becomes 72 and 128 becomes 0.
            v = (p->flags & SNDFLAG_SIGNED) ? int(int8_t(b[i])) : int(b[i]) - 128;
        }
        vm_push_number(L, v);
        vm_direct_set_index(L, -2, i);
    }
    vm_push_number(L, p->frames);
    return 2;
}
