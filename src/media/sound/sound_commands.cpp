// The sound library's commands, their table, the constants and the opener: samples, music and the
// audio channels. Commands read their arguments here; objects and the device rule are in sound.cpp.
#include <cstring>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "libs/system/errorfuncs.h"
#include "media/audio/modplayer.h"
#include "media/sound/sound.h"
#include "media/sound/sound_commands.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "plugins/host.h"
#include "plugins/plugins.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/message_table.h"
#include "runtime/services.h"
#include "text/encoding.h"

namespace {

// Script formats MONO8, MONO16, STEREO8, STEREO16 and the format indices they stand for.
const int kScriptToIndex[4] = {FMT_S8, FMT_S16, FMT_S8S, FMT_S16S};

// Returns from the command that uses it, not just from the block. Its place in a command matters:
// argument checks above it still raise their errors without sound, those below it are skipped.
#define SILENT_WITHOUT_SOUND()                                                                             \
    do {                                                                                                   \
        if (sound_silent()) return 0;                                                                      \
    } while (0)

// Splits the three-way result of sound_need: 0 gives 0 with silent false, -1 gives 0 with silent
// true, and a positive error is passed on with silent false. Callers therefore test the return
// value first and silent second.
int need_sound(qmVmState *L, bool *silent) {
    const int rc = sound_need(L);
    *silent = rc < 0;
    return rc > 0 ? rc : 0;
}

qmSample *sample_arg(qmVmState *L, int index, int *code) {
    // Null comes back with the error in code, and code is left alone on success. The sample found
    // is held by the running command, as find_sample records it.
    const qmidinfo id = arg_check_id(L, index);
    return find_sample(&id, code);
}

qmMusic *music_arg(qmVmState *L, int index, int *code) {
    const qmidinfo id = arg_check_id(L, index);
    return find_music(&id, code);
}

void loader_options(qmVmState *L, int index, char *loader, char *adapter) {
    // Both buffers must hold 256 bytes. They are emptied first, so an absent table or option reads
    // as an empty string, which the callers turn into a null pointer for the loading functions.
    loader[0] = adapter[0] = 0;
    if (vm_type(L, index) <= QM_TNIL) return;
    arg_check_table(L, index);
    opt_get_string(L, index, "loader", loader, 256, nullptr);
    opt_get_string(L, index, "adapter", adapter, 256, nullptr);
}

int panning_value(int v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

int volume_arg(qmVmState *L, int index) {
    const double v = arg_check_number_or_percent(L, index, 64, 0, nullptr);
    // Clamped first, then cut to a whole number: 63.9 gives 63, and 80 gives 64.
    return v < 0 ? 0 : v > 64 ? 64 : int(v);
}

} // namespace

int single_music_stop(qmVmState *L) {
    // Does nothing when no music is current, or when single_music is off and
    // check_applet_version(6, 0) holds. Otherwise the current music is stopped for good, not
    // paused, before another one starts.
    if (!sound_state.current || (!system_state.single_music && check_applet_version(6, 0))) return 0;
    return music_stop(L, sound_state.current, false);
}

void read_music_play_options(qmVmState *L, int index, qmMusic *m) {
    // The count starts from 1 at each play, so an earlier one is not carried over. The volume is
    // different: without an option the music keeps the one it has.
    m->times = 1;
    if (vm_type(L, index) == QM_TTABLE) {
        int v = 0;
        if (opt_get_int(L, index, "volume", &v, nullptr)) m->volume = v < 0 ? 0 : v > 64 ? 64 : v;
        opt_get_int(L, index, "times", &m->times, nullptr);
        opt_get_int(L, index, "channel", &m->channel, nullptr);
    } else if (vm_type(L, index) > QM_TNIL) {
        m->times = arg_check_integer(L, index);
    }
}

namespace {

// --- samples ---

int cmd_load_sample(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const char *file = arg_check_file_name(L, 2, 0, nullptr);
    char loader[256], adapter[256];
    loader_options(L, 3, loader, adapter);
    // Placed after the arguments are read, so a script with wrong arguments fails the same way on
    // a machine without sound.
    SILENT_WITHOUT_SOUND();
    bool silent = false;
    if (int rc = need_sound(L, &silent)) return rc;
    if (silent) return 0;
    // A chosen number may already be in use, and its old sample is freed ahead of the load; a load
    // that then fails does not bring it back. An automatic id is new by nature and needs no such
    // step.
    if (!automatic) {
        const qmidinfo old{id, nullptr};
        int unused = 0;
        if (qmSample *s = find_sample(&old, &unused)) sample_free(L, s);
    }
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
        // sample_add does not take the platform sample when it fails, so it is still ours to free.
        free_pcm_sample(pcm);
        return ERR_MEM;
    }
    s->loader = plugin;
    print_done();
    // Only an automatic id has to be told to the script, which has no other way to name the
    // sample.
    return automatic ? push_object_id(L, &s->header.id) : 0;
}

int cmd_free_sample(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    // The lookup runs before the sound test but its error is returned after it: without sound,
    // freeing a sample that was never made is no error.
    qmSample *s = sample_arg(L, 1, &code);
    SILENT_WITHOUT_SOUND();
    if (!s) return code;
    sample_free(L, s);
    return 0;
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
    // With nosound set the device is not tried at all. Otherwise asking opens it if need be, so
    // this command can have that side effect; an opening error turns into a false answer.
    const int rc = sound_state.nosound ? -1 : need_sound(L, &silent);
    vm_push_boolean(L, rc == 0 && !silent && sound_state.open);
    return 1;
}

// One sample of a PlaySample call with its settings. A time or channel of -1 means that none was
// given; the fields without a default are filled from the sample by read_pair.
struct PlayPair {
    qmSample *s;
    int time = -1, times = 1, pitch, volume, panning, channel = -1;
};

// A pair's options: a number of times or a table.
int read_pair(qmVmState *L, int index, PlayPair *p) {
    // The sample's own settings are the defaults, so what SetPitch, SetVolume and SetPanning
    // stored applies unless this pair's table overrides it.
    p->pitch = p->s->frequency;
    p->volume = p->s->volume;
    p->panning = p->s->panning;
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
    // Scripts count channels from 1, the audio code from 0: channel 1 becomes 0.
    if (opt_get_int(L, index, "channel", &v, nullptr)) p->channel = v - 1;
    // Checked after all options, so it also covers a pitch taken over from the sample; the short
    // forms above return before this test.
    if (p->pitch < 256) return ERR_LOWFREQ;
    return 0;
}

int cmd_play_sample(qmVmState *L) {
    const int n = vm_get_top(L);
    check_args(L, 1, 10, 0, 0);
    // without sound the samples are not even looked up: a CreateSample that did nothing leaves none
    SILENT_WITHOUT_SOUND();
    std::vector<PlayPair> pairs;
    // Arguments come as sample and options in turn. Three arguments make two pairs, (1, 2) and (3,
    // 4), the last without options. Ten pass the argument check but make five pairs, which the
    // limit of four below turns down.
    for (int i = 1; i <= n; i += 2) {
        int code = 0;
        PlayPair p;
        p.s = sample_arg(L, i, &code);
        if (!p.s) return code;
        if (int rc = read_pair(L, i + 1, &p)) return rc;
        pairs.push_back(p);
    }
    if (pairs.size() > 4) return ERR_WRONGUSAGE;
    bool silent = false;
    // The device is opened only once every pair has been read, so a wrong argument is reported
    // without touching it.
    if (int rc = need_sound(L, &silent)) return rc;
    if (silent) return 0;
    std::vector<int> prepared;
    for (const PlayPair &p : pairs) {
        // Goes in as the wished channel and is passed by address, so that after the call it names
        // the channel to remember for undoing.
        int index = p.channel;
        const int rc = audio_play_sample(L, p.s->pcm, &p.s->header.id, p.s->format, p.s->bytes, p.pitch,
                                         p.volume, p.panning, p.time, p.times, &index);
        if (rc) {
            // the channels the earlier pairs prepared are released, not left prepared and silent
            for (size_t k = 0; k < prepared.size(); k++) audio_pcm_stop(pairs[k].s->pcm, prepared[k]);
            return rc;
        }
        // Grows in step with the loop, so prepared[k] is the channel of pairs[k]; the clean-up
        // above depends on that.
        prepared.push_back(index);
    }
    // Up to here the channels were only prepared. Starting them in one call lets the samples of
    // one command begin together.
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

int cmd_wait_sample_end(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmSample *s = sample_arg(L, 1, &code);
    if (!s) return code;
    // Waiting blocks the script, so it is refused where modal commands are forbidden.
    if (host_flags.modal_forbidden) return ERR_FORBIDMODAL;
    if (!sound_state.open) return 0;
    // Each round lets sound_pump run, whose error ends the wait, then reaps finished channels,
    // without which the sample could go on counting as playing, and sleeps 10 ms to spare the
    // processor. The command's hold on the sample keeps it from being freed by script code that
    // runs meanwhile.
    while (audio_pcm_playing(s->pcm)) {
        if (int rc = sound_pump(L)) return rc;
        audio_reap_channels();
        qmos_delay(10);
    }
    return 0;
}

int cmd_is_sample_playing(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    // With the device closed the answer is false before the sample is even looked up, so an
    // unknown id is no error then.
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

int cmd_set_volume(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int code = 0;
    qmSample *s = sample_arg(L, 1, &code);
    if (!s) return code;
    if (vm_is_number(L, 2) && vm_to_number(L, 2) == -1) return ERR_LOWFREQ;
    const int v = volume_arg(L, 2);
    // Without an open device the call succeeds but stores nothing; the sample keeps its earlier
    // volume.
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
    // Stored as the sample's frequency, so it also becomes the default pitch of later plays and
    // changes the duration that the attribute getter works out: doubling it halves the time.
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
    if (v == -1) return ERR_LOWFREQ;
    if (!sound_state.open) return 0;
    s->panning = panning_value(v);
    // The -1 arguments stand for the attributes this command does not set; SetVolume and SetPitch
    // call it the same way with their own value filled in.
    audio_pcm_set_attrs(s->pcm, -1, -1, s->panning, -1);
    return 0;
}

int cmd_set_master_volume(qmVmState *) {
    return 0;
}

// A new signed sample of a copy of the block; pushes the handle for an automatic id.
int add_sample_block(qmVmState *L, int id, int automatic, const void *data, int64_t bytes, int format,
                     int pitch) {
    // pcm_make copies the block, so the caller's buffer may go as soon as this returns.
    qmPcmSample *pcm = pcm_make(data, bytes, format, pitch);
    if (!pcm) return ERR_MEM;
    qmSample *s = sample_add(id, automatic, pcm, int(bytes), pitch, format);
    if (!s) {
        free_pcm_sample(pcm);
        return ERR_MEM;
    }
    return automatic ? push_object_id(L, &s->header.id) : 0;
}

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
    // These limits are tested after the sound check, so without sound they are not reported. The
    // format is used as an index into kScriptToIndex and must be within 0 to 3 before that.
    if (script_format < 0 || script_format > 3 || frames < 0) return ERR_WRONGUSAGE;
    if (pitch < 256) return ERR_LOWFREQ;
    if (!automatic) {
        const qmidinfo old{id, nullptr};
        int unused = 0;
        if (qmSample *s = find_sample(&old, &unused)) sample_free(L, s);
    }
    // The default when the table has no source entry: the samples are then the table's own
    // numbers.
    char source[32] = "pcm";
    opt_get_string(L, 2, "source", source, int(sizeof source), nullptr);
    const int format = kScriptToIndex[script_format];
    const int channels = (format == FMT_S8S || format == FMT_S16S) ? 2 : 1;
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
    // Counts single values, not frames: 100 stereo frames are 200 values. Widened to 64 bits
    // because the product can exceed an int.
    int64_t values = int64_t(frames) * channels;
    if (frames == 0) {
        values = 0;
        // Without a frame count the table is read from index 0 to its first nil. In stereo 6
        // values make 3 frames, while 5 are refused because the last frame would lack a channel.
        for (;; values++) {
            vm_direct_get_index(L, 2, int(values));
            const bool nil = vm_type(L, -1) <= QM_TNIL;
            vm_set_top(L, -2);
            if (nil || values >= 0x7FFFFFF) break;
        }
        if (values == 0 || values % channels) return ERR_WRONGUSAGE;
        frames = int(values / channels);
    }
    const int64_t bytes = values * (wide ? 2 : 1);
    if (bytes > 0x7FFFFFFF) return ERR_MEM;
    std::vector<uint8_t> data;
    // The size comes from the script and can be large, so a failed allocation is turned into the
    // usual memory error instead of leaving the command as an exception.
    try {
        data.resize(size_t(bytes));
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    for (int64_t i = 0; i < values; i++) {
        vm_direct_get_index(L, 2, int(i));
        // When a frame count was given the table may be shorter: a missing or non-numeric entry
        // counts as 0, which is silence in signed data.
        const double v = vm_is_number(L, -1) ? vm_to_number(L, -1) : 0;
        vm_set_top(L, -2);
        // The test runs on the number before it is narrowed, so 128 in 8 bits is an error and does
        // not wrap to -128.
        if (wide ? (v < -32768 || v > 32767) : (v < -128 || v > 127)) return ERR_SMPRANGE;
        if (wide) {
            const int16_t w = int16_t(v);
            std::memcpy(&data[size_t(i) * 2], &w, 2);
        } else {
            // Stored as the signed byte's bit pattern: -1 becomes 255.
            data[size_t(i)] = uint8_t(int8_t(v));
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
    // Format 0 is written by the built-in wave writer at the end; another number must belong to a
    // plug-in that can save samples.
    if (format != 0) {
        qmPluginInfo *saver = find_saver(format, PLUGINCAPS_SAVESAMPLE, nullptr);
        if (!saver || !saver->SaveSample) return ERR_UNKNOWNSMPOUT;
        const qmPcmSample *p = s->pcm;
        // The frequency is taken from the sample object, not from p, so a pitch set by the script
        // is what gets saved.
        qmSampleSaveInfo info{p->data, s->bytes, p->frames, p->channels, p->bits, s->frequency,
                              p->flags & (SNDFLAG_SIGNED | SNDFLAG_BIG_ENDIAN), format};
        return plugin_call(saver, saver->SaveSample, file, &info) ? 0 : ERR_SAVESAMPLE;
    }
    return wave_write_sample(file, s->pcm->data, s->bytes, s->format, s->frequency,
                             s->pcm->flags & SNDFLAG_BIG_ENDIAN);
}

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
            // Puts the two bytes in order by the flag, whatever the machine's own order is.
            // Without the flag, 34 12 in hex is 0x1234, or 4660; the cast to int16_t makes FF FF
            // into -1.
            const int hi = (p->flags & SNDFLAG_BIG_ENDIAN) ? b[2 * i] : b[2 * i + 1];
            const int lo = (p->flags & SNDFLAG_BIG_ENDIAN) ? b[2 * i + 1] : b[2 * i];
            v = int16_t((hi << 8) | lo);
        } else {
            // Unsigned data is moved so that silence is 0: byte 128 gives 0, byte 0 gives -128.
            // The script thus gets signed values in either case.
            v = (p->flags & SNDFLAG_SIGNED) ? int(int8_t(b[i])) : int(b[i]) - 128;
        }
        vm_push_number(L, v);
        // Indices start at 0, as CreateSample reads them, with the channels of a frame next to
        // each other.
        vm_direct_set_index(L, -2, i);
    }
    vm_push_number(L, p->frames);
    return 2;
}

// --- music ---

int cmd_open_music(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const char *file = arg_check_file_name(L, 2, 0, nullptr);
    char loader[256], adapter[256];
    loader_options(L, 3, loader, adapter);
    SILENT_WITHOUT_SOUND();
    if (!automatic) {
        const qmidinfo old{id, nullptr};
        int unused = 0;
        if (qmMusic *m = find_music(&old, &unused)) music_free(L, m);
    }
    bool silent = false;
    if (int rc = need_sound(L, &silent)) return rc;
    if (silent) return 0;
    print_progress(message_text(MSG_LOADINGMUSIC), file, 1);
    auto *m = static_cast<qmMusic *>(qmos_alloc(int(sizeof(qmMusic)), 1));
    if (!m) return ERR_MEM;
    const size_t len = std::strlen(file);
    m->name = static_cast<char *>(qmos_alloc(int(len + 1), 0));
    if (!m->name) {
        qmos_free(m);
        return ERR_MEM;
    }
    // The length counts no terminator, hence the extra byte both in the allocation and in this
    // copy.
    std::memcpy(m->name, file, len + 1);
    std::memcpy(m->loader_option, loader, sizeof m->loader_option);
    std::memcpy(m->adapter, adapter, sizeof m->adapter);
    if (int rc = music_stream_open(file, loader[0] ? loader : nullptr, adapter[0] ? adapter : nullptr, 0,
                                   &m->kind, &m->what, &m->can_seek, &m->subsongs, &m->loader)) {
        // The music is in no list yet, so freeing the name and the node undoes everything done so
        // far.
        print_failed();
        qmos_free(m->name);
        qmos_free(m);
        return rc;
    }
    m->header.type = OBJ_MUSIC;
    m->header.id = automatic ? qmidinfo{0, m} : qmidinfo{id, nullptr};
    m->volume = 64;
    m->times = 1;
    m->pass = 1;
    m->subsong = 1;
    // A loader that reports no subsongs still leaves one, matching the subsong number 1 set above.
    if (m->subsongs < 1) m->subsongs = 1;
    qmMusic **tail = &sound_state.musics;
    while (*tail) tail = &(*tail)->next;
    *tail = m;
    print_done();
    return automatic ? push_object_id(L, &m->header.id) : 0;
}

int cmd_close_music(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmMusic *m = music_arg(L, 1, &code);
    SILENT_WITHOUT_SOUND();
    if (!m) return code;
    // A playing custom music must not be closed from inside a fill handler. The test is needed
    // here because music_free stops through music_stop_now, which does not look for the handler.
    if (m->custom && m->state == MUSIC_PLAYING && event_in_fill_handler()) return ERR_NOCALLBACK;
    music_free(L, m);
    return 0;
}

int cmd_play_music(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    int code = 0;
    qmMusic *m = music_arg(L, 1, &code);
    SILENT_WITHOUT_SOUND();
    if (!m) return code;
    // Runs before the state is tested. If it stops this very music, the state below reads stopped,
    // and the music starts over instead of giving ERR_MUSPLAYING.
    if (int rc = single_music_stop(L)) return rc;
    if (m->state == MUSIC_PLAYING) return ERR_MUSPLAYING;
    // A paused music has to go through ResumeMusic or be stopped first; playing it here would
    // start with the pass left over from the pause.
    if (m->state == MUSIC_PAUSED) return ERR_MUSPAUSED;
    read_music_play_options(L, 2, m);
    return music_play(L, m);
}

// The music of an optional first argument, else the current (or last paused) one.
qmMusic *music_or_default(qmVmState *L, qmMusic *fallback, int *code) {
    // A given argument wins over the fallback even when it names no music: the lookup error is
    // returned then. Without an argument and without a fallback the command was used wrongly.
    if (vm_type(L, 1) > QM_TNIL) return music_arg(L, 1, code);
    if (!fallback) *code = ERR_WRONGUSAGE;
    return fallback;
}

int stop_or_pause(qmVmState *L, bool pause) {
    check_args(L, 0, 1, 0, 0);
    SILENT_WITHOUT_SOUND();
    int code = 0;
    qmMusic *m = music_or_default(L, sound_state.current, &code);
    if (!m) return code;
    // Asking for a state the music is already in succeeds quietly. Stopping a paused music goes on
    // to music_stop, which throws its position away.
    if (m->state == MUSIC_STOPPED || (pause && m->state == MUSIC_PAUSED)) return 0;
    return music_stop(L, m, pause);
}

int cmd_stop_music(qmVmState *L) {
    return stop_or_pause(L, false);
}

int cmd_pause_music(qmVmState *L) {
    return stop_or_pause(L, true);
}

int cmd_resume_music(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    SILENT_WITHOUT_SOUND();
    int code = 0;
    qmMusic *m = music_or_default(L, sound_state.last_paused, &code);
    if (!m) return code;
    if (m->state != MUSIC_PAUSED) return ERR_MUSNOTPAUSED;
    // No options are read, so times, volume and channel stay as they were at the pause, and
    // playing goes on in the stored pass.
    return music_play(L, m);
}

int cmd_seek_music(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int code = 0;
    qmMusic *m = music_arg(L, 1, &code);
    const int ms = arg_check_integer(L, 2);
    SILENT_WITHOUT_SOUND();
    if (!m) return code;
    if (!m->can_seek || m->kind != MUSIC_STREAM) return ERR_SEEKFORMAT;
    const int duration = music_stream_info(0, m->kind, m->what, nullptr);
    // The end itself is out of range: with a duration of 60000 ms the last valid position is
    // 59999. A stream of unknown length, with 0 or less, cannot be sought.
    if (duration <= 0 || ms < 0 || ms >= duration) return ERR_SEEKRANGE;
    const bool playing = m->state == MUSIC_PLAYING;
    // Paused rather than stopped, because a stop would reset the pass, the channel and the
    // stopwatch that music_play is to continue with.
    if (playing) music_stop(L, m, true);
    music_stream_seek_ms(m->kind, m->what, ms);
    m->paused_frame = 0;
    if (playing) return music_play(L, m);
    return 0;
}

int cmd_set_music_volume(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int code = 0;
    qmMusic *m = music_arg(L, 1, &code);
    const int v = volume_arg(L, 2);
    SILENT_WITHOUT_SOUND();
    if (!m) return code;
    // Kept in the object as well as sent to the audio code, so a music that is not playing starts
    // with it later.
    m->volume = v;
    audio_music_set_volume(m->kind, m->what, v, -1);
    return 0;
}

int cmd_is_music(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const char *file = arg_check_file_name(L, 1, 0, nullptr);
    char loader[256], adapter[256];
    loader_options(L, 2, loader, adapter);
    char name[128] = {};
    const int ok = is_music_file(file, loader[0] ? loader : nullptr, adapter[0] ? adapter : nullptr, name,
                                 int(sizeof name));
    vm_push_boolean(L, ok);
    // One result when the file is no music, two with the name when it is.
    if (!ok) return 1;
    vm_push_string(L, name);
    return 2;
}

int cmd_is_music_playing(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmMusic *m = music_arg(L, 1, &code);
    if (!m) return code;
    audio_reap_channels();
    // The ended flag counts as not playing even while the state still says playing.
    vm_push_boolean(L, m->state == MUSIC_PLAYING && !m->ended);
    return 1;
}

int module_query(qmVmState *L, int query) {
    check_args(L, 0, 0, 0, 0);
    const qmMusic *m = sound_state.current;
    // Looks at the current music only. A stream, a pause or no music at all gives -1, since only a
    // playing module has such a position.
    vm_push_number(L, m && m->kind == MUSIC_MODULE && m->state == MUSIC_PLAYING
                          ? module_position(m->what, query, 0)
                          : -1);
    return 1;
}

int cmd_get_pattern_position(qmVmState *L) {
    return module_query(L, 1);
}

int cmd_get_song_position(qmVmState *L) {
    return module_query(L, 2);
}

// --- channels and the device ---

int cmd_is_channel_playing(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int channel = arg_check_integer(L, 1);
    if (!sound_state.open) {
        vm_push_boolean(L, 0);
        return 1;
    }
    // Valid script channels run from 1 to the count; the audio calls below take them less 1. The
    // closed device is handled first, so this error needs an open one.
    if (channel < 1 || channel > audio_channel_count()) return ERR_CHANNELRANGE;
    audio_reap_channels();
    int kind = 0;
    qmidinfo owner{};
    audio_channel_info(channel - 1, &kind, &owner, nullptr);
    if (kind == CHANKIND_FREE) {
        vm_push_boolean(L, 0);
        return 1;
    }
    vm_push_boolean(L, 1);
    vm_push_number(L, kind);
    // The owner is told the way the script knows it, by handle for an automatic id and otherwise
    // by number. A busy channel thus gives three results, a free one just false.
    if (owner.handle) vm_push_pointer(L, owner.handle);
    else vm_push_number(L, owner.id);
    return 3;
}

int cmd_have_free_channel(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    bool silent = false;
    const int rc = sound_state.nosound ? -1 : need_sound(L, &silent);
    if (rc > 0) return rc;
    int free_channel = 0;
    if (!sound_state.nosound && !silent && sound_state.open) {
        audio_reap_channels();
        // Ends at the first free channel. The answer counts from 1, which leaves 0 to say that
        // none is free or that there is no sound.
        for (int i = 0; i < audio_channel_count() && !free_channel; i++) {
            int kind = 0;
            audio_channel_info(i, &kind, nullptr, nullptr);
            if (kind == CHANKIND_FREE) free_channel = i + 1;
        }
    }
    vm_push_number(L, free_channel);
    return 1;
}

int cmd_stop_channel(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int channel = arg_check_integer(L, 1);
    if (!sound_state.open) return 0;
    if (channel < 1 || channel > audio_channel_count()) return ERR_CHANNELRANGE;
    audio_stop_channel(L, channel - 1);
    return 0;
}

int cmd_get_channels(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_push_number(L, sound_state.nosound ? 0 : audio_channel_count());
    return 1;
}

int cmd_open_audio(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    if (sound_state.nosound || sound_state.open) return 0;
    // Forgets an earlier failure, so that sound_need tries the device again instead of giving up
    // at once.
    sound_state.failed = 0;
    bool silent = false;
    // The silent flag is dropped: a device that cannot be opened is an error here only with
    // forcesound set.
    return need_sound(L, &silent);
}

int cmd_close_audio(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    if (!sound_state.open) return 0;
    audio_stop_all(L);
    // Musics are stopped but stay in their list, so they can be played once the device is open
    // again. Samples, by contrast, are freed.
    for (qmMusic *m = sound_state.musics; m; m = m->next)
        if (m->state != MUSIC_STOPPED) music_stop_now(L, m, false);
    while (sound_state.samples) sample_free(L, sound_state.samples);
    // Closed after the samples have gone, because sample_free still stops channels as long as open
    // is set.
    audio_close();
    sound_state.open = 0;
    return 0;
}

int cmd_force_sound(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    sound_state.forcesound = vm_type(L, 1) == QM_TBOOLEAN ? vm_to_boolean(L, 1) : arg_check_integer(L, 1);
    return 0;
}

// --- runtime attributes and hooks ---

int attr_setter(qmVmState *, int tag, int value) {
    // Returns 1 for a tag that belongs to the sound library and 0 for any other, which tells the
    // caller that the attribute was not handled.
    switch (tag) {
    case 2: sound_state.nosound = value; return 1;
    case 3: sound_state.attr3 = value; return 1;
    case 12: audio_set_handler_flag("onsampleloop", value); return 1;
    case 13: audio_set_handler_flag("onsampleend", value); return 1;
    case 18: audio_set_handler_flag("onmusicend", value); return 1;
    case 23: audio_set_handler_flag("onvideoend", value); return 1;
    case 33: sound_state.forcesound = value; return 1;
    default: return 0;
    }
}

void hook_music_ended(void *music) {
    auto *m = static_cast<qmMusic *>(music);
    // The pointer is compared with the list before it is followed, so a music that has been freed
    // by now is ignored.
    for (qmMusic *p = sound_state.musics; p; p = p->next)
        if (p == m) {
            // Must come before the state is changed, since only a custom music that was still
            // playing has a share in the tick to give back.
            if (m->custom && m->state == MUSIC_PLAYING) custom_music_ended(m);
            m->state = MUSIC_STOPPED;
            m->pass = 1;
            // Clearing both halves stops the watch and sets it to 0, so the next play does not
            // continue the old time.
            m->watch_us = m->watch_start_us = 0;
            if (sound_state.current == m) sound_state.current = nullptr;
        }
}

void hook_music_stop(qmVmState *L, const qmidinfo *owner) {
    int code = 0;
    // Looked up by id, so a channel whose owner is no longer listed is passed over. music_stop_now
    // is used because this path must work inside a fill handler too.
    if (qmMusic *m = find_music(owner, &code))
        if (m->state != MUSIC_STOPPED) music_stop_now(L, m, false);
}

} // namespace

// The Module names are aliases that run the same functions as the Music ones, so a change to one
// changes both. The null pair ends the table and must stay last.
const qmCommandEntry sound_commands[] = {
    {"LoadSample", cmd_load_sample},
    {"FreeSample", cmd_free_sample},
    {"IsSample", cmd_is_sample},
    {"IsSound", cmd_is_sound},
    {"PlaySample", cmd_play_sample},
    {"StopSample", cmd_stop_sample},
    {"WaitSampleEnd", cmd_wait_sample_end},
    {"IsSamplePlaying", cmd_is_sample_playing},
    {"SetVolume", cmd_set_volume},
    {"SetPitch", cmd_set_pitch},
    {"SetPanning", cmd_set_panning},
    {"SetMasterVolume", cmd_set_master_volume},
    {"CreateSample", cmd_create_sample},
    {"SaveSample", cmd_save_sample},
    {"GetSampleData", cmd_get_sample_data},
    {"MixSample", cmd_mix_sample},
    {"CopySample", cmd_copy_sample},
    {"InsertSample", cmd_insert_sample},
    {"OpenMusic", cmd_open_music},
    {"LoadModule", cmd_open_music},
    {"CloseMusic", cmd_close_music},
    {"FreeModule", cmd_close_music},
    {"PlayMusic", cmd_play_music},
    {"PlayModule", cmd_play_music},
    {"StopMusic", cmd_stop_music},
    {"StopModule", cmd_stop_music},
    {"PauseMusic", cmd_pause_music},
    {"PauseModule", cmd_pause_music},
    {"ResumeMusic", cmd_resume_music},
    {"ResumeModule", cmd_resume_music},
    {"SeekMusic", cmd_seek_music},
    {"SetMusicVolume", cmd_set_music_volume},
    {"IsMusic", cmd_is_music},
    {"IsModule", cmd_is_music},
    {"IsMusicPlaying", cmd_is_music_playing},
    {"GetPatternPosition", cmd_get_pattern_position},
    {"GetSongPosition", cmd_get_song_position},
    {"PlaySubsong", cmd_play_subsong},
    {"WaitPatternPosition", cmd_wait_pattern_position},
    {"WaitSongPosition", cmd_wait_song_position},
    {"CreateMusic", cmd_create_music},
    {"FillMusicBuffer", cmd_fill_music_buffer},
    {"FlushMusicBuffer", cmd_flush_music_buffer},
    {"IsChannelPlaying", cmd_is_channel_playing},
    {"HaveFreeChannel", cmd_have_free_channel},
    {"StopChannel", cmd_stop_channel},
    {"GetChannels", cmd_get_channels},
    {"SetChannelVolume", cmd_set_channel_volume},
    {"OpenAudio", cmd_open_audio},
    {"CloseAudio", cmd_close_audio},
    {"ForceSound", cmd_force_sound},
    {nullptr, nullptr},
};

// The four format values are the positions in kScriptToIndex and the answers of script_format, so
// the three must change together. SAMPLE and MUSIC are the object type numbers.
const qmConstantEntry sound_constants[] = {
    {"MONO8", nullptr, 0},   {"MONO16", nullptr, 1}, {"STEREO8", nullptr, 2},     {"STEREO16", nullptr, 3},
    {"SAMPLE", nullptr, 2},  {"MUSIC", nullptr, 33}, {"SMPFMT_WAVE", nullptr, 0}, {nullptr, nullptr, 0},
};

int open_sound_library(qmVmState *L) {
    // With a null library name the commands go into the table on top of the stack, here the
    // globals, which is popped again afterwards.
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, sound_commands, 0);
    vm_set_top(L, -2);
    register_constants(L, sound_constants, 0);
    // Both lists are registered before any command can add an object to them.
    if (int rc = register_object_list(&sound_state.samples)) return rc;
    if (int rc = register_object_list(&sound_state.musics)) return rc;
    // the runtime drops its callbacks when it is freed; each opening registers again
    if (int rc = add_runtime_attr_setter(attr_setter)) return rc;
    if (int rc = add_runtime_attr_getter(sound_attr_getter)) return rc;
    sound_install_host_slots();
    if (audio_module_init()) return ERR_SEMAPHORE;
    // Lets the audio code report an ended music and ask for a stop without knowing the music
    // objects; both hooks find the object in the list by themselves.
    audio_hooks.music_ended = hook_music_ended;
    audio_hooks.music_stop = hook_music_stop;
    custom_music_install_hooks();
    return record_library(sound_commands, "sound");
}
