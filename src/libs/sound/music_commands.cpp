// The music commands: opening, playing, pausing, seeking and closing music and modules, their volume
// and song positions, and the custom music a script fills itself (CreateMusic asks for its first two
// seconds at once; FillMusicBuffer queues data, only from inside its event handler; FlushMusicBuffer
// drops what is queued and asks again).
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "libs/sound/sound_commands.h"
#include "media/audio/modplayer.h"
#include "media/sound/sample_edit.h"
#include "media/sound/sound.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/kept_names.h"
#include "runtime/message_table.h"
#include "runtime/object_index.h"

// Opens a music file and appends it to the list in sound_state, stopped and at full count of one
// pass. A music that already has the numeric id is freed first, and if that fails, nothing is
// opened. Until the append succeeds the node belongs to this function, so each failure path frees
// what was made so far.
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
        if (qmMusic *m = find_music(&old, &unused))
            if (int rc = music_free(L, m)) return rc;
    }
    bool silent = false;
    if (int rc = need_sound(L, &silent)) return rc;
    // With sound silent the command succeeds without making an object, so a script can run on
    // without audio.
    if (silent) return 0;
    print_progress(message_text(MSG_LOADINGMUSIC), file, 1);
    auto *m = static_cast<qmMusic *>(qmos_alloc(int(sizeof(qmMusic)), 1));
    if (!m) return ERR_MEM;
    // another subsong opens the file again: the one named now, whatever folder is current by then
    const std::string kept = fixed_file_name(L, file, KEPT_EXISTING);
    // One byte more than the text, for the ending zero that the copy below takes along.
    m->name = static_cast<char *>(qmos_alloc(int(kept.size() + 1), 0));
    if (!m->name) {
        qmos_free(m);
        return ERR_MEM;
    }
    std::memcpy(m->name, kept.c_str(), kept.size() + 1);
    // The copy length is the size of the field, so the fields in qmMusic must not grow beyond the
    // 256 bytes of the local arrays.
    std::memcpy(m->loader_option, loader, sizeof m->loader_option);
    std::memcpy(m->adapter, adapter, sizeof m->adapter);
    // An empty loader or adapter text means no choice was made and is passed as null.
    if (int rc = music_stream_open(file, loader[0] ? loader : nullptr, adapter[0] ? adapter : nullptr, 0,
                                   &m->kind, &m->what, &m->can_seek, &m->subsongs, &m->loader)) {
        print_failed();
        qmos_free(m->name);
        qmos_free(m);
        return rc;
    }
    m->header.type = OBJ_MUSIC;
    // An automatic music is named by its own address with id 0, and a numbered one by its number
    // with a null handle. This keeps the two kinds apart in lookups.
    m->header.id = automatic ? qmidinfo{0, m} : qmidinfo{id, nullptr};
    m->volume = 64;
    m->times = 1;
    m->pass = 1;
    m->subsong = 1;
    // A format that reports no subsongs still counts as having one, in line with the subsong
    // number 1 set above.
    if (m->subsongs < 1) m->subsongs = 1;
    // The list did not take the node, so stream, name and node are released here, the node last
    // because it holds the other two.
    if (object_list_append(&sound_state.musics, m)) {
        print_failed();
        music_stream_free(m->kind, m->what);
        qmos_free(m->name);
        qmos_free(m);
        return ERR_MEM;
    }
    print_done();
    return automatic ? push_object_id(L, &m->header.id) : 0;
}

int cmd_close_music(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmMusic *m = music_arg(L, 1, &code);
    SILENT_WITHOUT_SOUND();
    if (!m) return code;
    // A custom music that is playing cannot be closed from inside the fill handler, where its
    // stream is waiting for data.
    if (m->custom && m->state == MUSIC_PLAYING && event_in_fill_handler()) return ERR_NOCALLBACK;
    return music_free(L, m);
}

// Starts a stopped music. A paused one is refused here and has to go through cmd_resume_music, so
// that a play never silently continues from the middle.
int cmd_play_music(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    int code = 0;
    qmMusic *m = music_arg(L, 1, &code);
    SILENT_WITHOUT_SOUND();
    if (!m) return code;
    if (int rc = single_music_stop(L)) return rc;
    if (m->state == MUSIC_PLAYING) return ERR_MUSPLAYING;
    if (m->state == MUSIC_PAUSED) return ERR_MUSPAUSED;
    // The options are stored in the music only after the state checks, so a refused play does not
    // change them.
    read_music_play_options(L, 2, m);
    return music_play(L, m);
}

namespace {

// The music of an optional first argument, else the current (or last paused) one.
qmMusic *music_or_default(qmVmState *L, qmMusic *fallback, int *code) {
    if (vm_type(L, 1) > QM_TNIL) return music_arg(L, 1, code);
    // Without an argument and without a fallback there is nothing to act on, which counts as wrong
    // usage.
    if (!fallback) *code = ERR_WRONGUSAGE;
    return fallback;
}

int stop_or_pause(qmVmState *L, bool pause) {
    check_args(L, 0, 1, 0, 0);
    SILENT_WITHOUT_SOUND();
    int code = 0;
    qmMusic *m = music_or_default(L, sound_state.current, &code);
    if (!m) return code;
    // Stopping a stopped music or pausing a paused one succeeds and does nothing. Stopping a
    // paused music goes on to music_stop.
    if (m->state == MUSIC_STOPPED || (pause && m->state == MUSIC_PAUSED)) return 0;
    return music_stop(L, m, pause);
}

} // namespace

int cmd_stop_music(qmVmState *L) {
    return stop_or_pause(L, false);
}

int cmd_pause_music(qmVmState *L) {
    return stop_or_pause(L, true);
}

// Without an argument it takes the last paused music, where stop and pause take the current one. A
// music in another state is an error here, unlike the quiet success of a repeated pause.
int cmd_resume_music(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    SILENT_WITHOUT_SOUND();
    int code = 0;
    qmMusic *m = music_or_default(L, sound_state.last_paused, &code);
    if (!m) return code;
    if (m->state != MUSIC_PAUSED) return ERR_MUSNOTPAUSED;
    return music_play(L, m);
}

// Moves a music to a time in milliseconds, whether it plays or not. Modules are refused even if
// can_seek is set, because the kind must be MUSIC_STREAM.
int cmd_seek_music(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int code = 0;
    qmMusic *m = music_arg(L, 1, &code);
    const int ms = arg_check_integer(L, 2);
    SILENT_WITHOUT_SOUND();
    if (!m) return code;
    if (!m->can_seek || m->kind != MUSIC_STREAM) return ERR_SEEKFORMAT;
    const int duration = music_stream_info(0, m->kind, m->what, nullptr);
    // The duration itself is already out of range: 180000 ms allows 0 to 179999. A stream of
    // unknown length, 0 or less, cannot be sought at all.
    if (duration <= 0 || ms < 0 || ms >= duration) return ERR_SEEKRANGE;
    const bool playing = m->state == MUSIC_PLAYING;
    // A playing music is paused around the seek and started again afterwards.
    if (playing) music_stop(L, m, true);
    music_stream_seek_ms(m->kind, m->what, ms);
    // Clears the place that a pause has kept, which no longer fits after the seek.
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
    // The volume is kept in the music as well as sent to the audio layer, so both must be set
    // together.
    m->volume = v;
    audio_music_set_volume(m->kind, m->what, v, -1);
    return 0;
}

// Only tests the file and makes no music object. Returns false alone, or true and the name that
// is_music_file filled in.
int cmd_is_music(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const char *file = arg_check_file_name(L, 1, 0, nullptr);
    char loader[256], adapter[256];
    loader_options(L, 2, loader, adapter);
    char name[128] = {};
    const int ok = is_music_file(file, loader[0] ? loader : nullptr, adapter[0] ? adapter : nullptr, name,
                                 int(sizeof name));
    vm_push_boolean(L, ok);
    if (!ok) return 1;
    vm_push_string(L, name);
    return 2;
}

int cmd_is_music_playing(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmMusic *m = music_arg(L, 1, &code);
    if (!m) return code;
    // The reap comes before the state and the ended flag are read, so the answer includes what it
    // changes in them.
    audio_reap_channels();
    vm_push_boolean(L, m->state == MUSIC_PLAYING && !m->ended);
    return 1;
}

namespace {

// Works on the current music and takes no argument. The script gets -1 when there is none, when it
// is not a module or when it is not playing, so a paused module also gives -1.
int module_query(qmVmState *L, int query) {
    check_args(L, 0, 0, 0, 0);
    const qmMusic *m = sound_state.current;
    vm_push_number(L, m && m->kind == MUSIC_MODULE && m->state == MUSIC_PLAYING
                          ? module_position(m->what, query, 0)
                          : -1);
    return 1;
}

} // namespace

int cmd_get_pattern_position(qmVmState *L) {
    return module_query(L, 1);
}

int cmd_get_song_position(qmVmState *L) {
    return module_query(L, 2);
}

// --- custom music ---

namespace {

// The values of a "pcm" table's "data" table, frame by frame and channel by channel from index 0, as
// the stream's signed 8- or 16-bit values; a value that is not a number ends the reading (the rest
// stays silent).
void read_pcm_values(qmVmState *L, int data, int64_t count, int bits, uint8_t *out) {
    // In stereo, index 3 is the second channel of the second frame. The caller must provide room
    // for count values of the given width.
    for (int64_t i = 0; i < count; ++i) {
        vm_direct_get_index(L, data, int(i));
        const bool number = vm_type(L, -1) == QM_TNUMBER;
        const double v = number ? vm_to_number(L, -1) : 0;
        // Type and number are taken before this, because the value is gone from the stack
        // afterwards.
        vm_set_top(L, -2);
        if (!number) return;
        if (bits == 16) {
            // Values out of range are held at the limit and do not wrap: 40000 becomes 32767.
            const int16_t x = int16_t(number_clamp(v, -32768, 32767));
            std::memcpy(out + i * 2, &x, 2);
        } else {
            // The signed value is stored by its bit pattern, so -1 becomes the byte 255.
            out[i] = uint8_t(int8_t(number_clamp(v, -128, 127)));
        }
    }
}

} // namespace

// Makes a music without a file, whose data the script supplies through its fill handler. The
// checks on the call come before the sound check, so a wrong format is reported even when sound is
// silent.
int cmd_create_music(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const int frequency = arg_check_integer(L, 2);
    const int format = arg_check_integer(L, 3);
    if (event_in_fill_handler()) return ERR_NOCALLBACK;
    // The handler must be installed before the creation, because the first data is asked for
    // before this command returns.
    if (global_handler_slot(GLOBAL_FILL_MUSIC_BUFFER)->func_ref < 0) return ERR_NOFMBHANDLER;
    // The format is the index into kScriptFormat below, so this range check also guards the table.
    if (format < 0 || format > 3) return ERR_WRONGUSAGE;
    if (frequency < 256) return ERR_LOWFREQ;
    if (sound_silent()) return 0;
    if (!automatic) {
        const qmidinfo old{id, nullptr};
        int unused = 0;
        if (qmMusic *m = find_music(&old, &unused))
            if (int rc = music_free(L, m)) return rc;
    }
    const int need = sound_need(L);
    // A negative answer means go on silently and counts as success; a positive one is the error
    // code to return.
    if (need < 0) return 0;
    if (need > 0) return need;
    auto *m = static_cast<qmMusic *>(qmos_alloc(int(sizeof(qmMusic)), 1));
    if (!m) return ERR_MEM;
    soundstreaminfo *s = nullptr;
    if (int rc = custom_stream_create(L, frequency, kScriptFormat[format], nullptr, &s)) {
        qmos_free(m);
        return rc;
    }
    m->header.type = OBJ_MUSIC;
    m->header.id = automatic ? qmidinfo{0, m} : qmidinfo{id, nullptr};
    m->what = s;
    m->kind = MUSIC_STREAM;
    m->volume = 64;
    m->times = 1;
    m->pass = 1;
    m->subsong = m->subsongs = 1;
    m->custom = 1;
    // The append comes before the first request for data, because cmd_fill_music_buffer looks the
    // music up by its id while that request runs.
    if (object_list_append(&sound_state.musics, m)) {
        music_stream_free(m->kind, m->what);
        qmos_free(m);
        return ERR_MEM;
    }
    // Two seconds in frames: 88200 at 44100 Hz. The product is formed in 64 bits, so a very high
    // frequency does not overflow.
    if (int rc = custom_music_ask(L, m, int64_t(frequency) * 2)) {
        // a creation that failed leaves nothing behind (the script has no handle to free it with)
        music_free(L, m);
        return rc;
    }
    return automatic ? push_object_id(L, &m->header.id) : 0;
}

// Queues one block for a custom music. The type picks the source: "pcm" reads a table, "sample"
// copies from a sample object, "mute" queues silence and "end" marks the end of the data. Each
// block is built completely in memory first, so a failure before the queue call adds nothing to
// the stream.
int cmd_fill_music_buffer(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    int code = 0;
    const qmidinfo id = arg_check_id(L, 1);
    const char *type = arg_check_string(L, 2, nullptr);
    const int frames = arg_check_integer(L, 3);
    const bool has_table = vm_type(L, 4) > QM_TNIL;
    if (has_table) arg_check_table(L, 4);
    // Tested after the arguments are read, so a malformed call is reported as such even outside
    // the handler.
    if (!event_in_fill_handler()) return ERR_NOMUSICCB;
    qmMusic *m = find_music(&id, &code);
    if (!m) return code;
    soundstreaminfo *s = m->custom ? custom_music_stream(m) : nullptr;
    if (!s) return ERR_WRONGUSAGE;

    // Null data with no frames is the end marker, so the frame count given by the script is
    // ignored here.
    if (std::strcmp(type, "end") == 0) {
        custom_stream_drop(s, 0);
        return custom_stream_queue(s, nullptr, 0);
    }
    const bool pcm = std::strcmp(type, "pcm") == 0, mute = std::strcmp(type, "mute") == 0,
               from_sample = std::strcmp(type, "sample") == 0;
    if (!pcm && !mute && !from_sample) return ERR_WRONGUSAGE;
    if (frames < 0) return ERR_WRONGUSAGE;
    const int bpf = s->bytes_per_frame;
    const int64_t bytes = sample_block_bytes(frames, bpf);
    // A negative size means that the frame count cannot be held in a block, and it must not reach
    // the size_t conversion below.
    if (bytes < 0) return ERR_MEM;
    qmCopyOptions opt;
    if (has_table) read_copy_options(L, 4, &opt);
    const qmFrameFormat out_fmt{s->bits, (s->flags & SNDFLAG_SIGNED) ? 1 : 0, s->channels, 0};

    std::vector<uint8_t> block;
    std::vector<uint8_t> source;
    qmSample *free_after = nullptr;
    try {
        // For "mute" these zeros are the finished block; the other types write over them.
        // Allocation failures are caught and returned as a memory error, so the exception does not
        // leave the command.
        block.assign(size_t(bytes), 0); // signed silence
        if (pcm) {
            if (!has_table) return ERR_WRONGUSAGE;
            push_raw_field(L, 4, "data");
            const bool is_table = vm_type(L, -1) == QM_TTABLE;
            // The field was pushed even if it is not a table, so this path has to pop it as well.
            if (!is_table) {
                vm_set_top(L, -2);
                return ERR_WRONGUSAGE;
            }
            source.assign(size_t(bytes), 0);
            // The top is passed as an absolute index, which stays right while read_pcm_values
            // pushes and pops its values above the table.
            read_pcm_values(L, vm_get_top(L), int64_t(frames) * s->channels, s->bits, source.data());
            vm_set_top(L, -2);
        }
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    if (from_sample) {
        qmidinfo sid{};
        int found = 0;
        if (has_table) opt_get_id(L, 4, "id", &sid, &found);
        // Without a table found stays 0, so this also covers the missing fourth argument, and the
        // "free" field can be read below without another test.
        if (!found) return ERR_WRONGUSAGE;
        qmSample *smp = find_sample(&sid, &code);
        if (!smp) return code;
        if (frames > 0)
            if (int rc = sample_copy_frames(smp->pcm, out_fmt, frames, opt, block.data())) return rc;
        int free_it = 0;
        opt_get_int(L, 4, "free", &free_it, nullptr);
        // The sample is only noted here and freed after the block has been queued, so a failed
        // call leaves it to the script.
        if (free_it) free_after = smp;
    } else if (pcm && frames > 0) {
        // A temporary description of the script's values, so that they take the same copy path and
        // options as a real sample. It borrows the memory of source, which must live until the
        // copy is done.
        qmPcmSample src{};
        src.data = source.data();
        src.bits = s->bits;
        src.bytes_per_frame = bpf;
        src.channels = s->channels;
        src.flags = SNDFLAG_SIGNED;
        src.frames = frames;
        src.format = s->format;
        src.frequency = s->frequency;
        if (int rc = sample_copy_frames(&src, out_fmt, frames, opt, block.data())) return rc;
    }
    custom_stream_drop(s, 0);       // consumed buffers go before the new one is appended
    static const uint8_t kNone = 0; // null data would be the end marker
    if (int rc = custom_stream_queue(s, frames > 0 ? block.data() : &kNone, frames)) return rc;
    if (free_after) return sample_free(L, free_after);
    return 0;
}

// Drops what is queued and restarts the music with new data. It must be a custom music that is
// playing; a paused one is refused as wrong usage.
int cmd_flush_music_buffer(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    const qmidinfo id = arg_check_id(L, 1);
    qmMusic *m = find_music(&id, &code);
    if (!m) return code;
    if (!m->custom || m->state != MUSIC_PLAYING) return ERR_WRONGUSAGE;
    // the stop marks the stream flushed: the play drops its queue and asks for fresh data at once
    if (int rc = music_stop(L, m, false)) return rc;
    m->times = 1;
    return music_play(L, m);
}
