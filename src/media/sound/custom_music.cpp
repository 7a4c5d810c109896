// Custom music: streams the script fills itself. CreateMusic makes one and asks for its first two
// seconds at once; the event code asks for more through FillMusicBuffer events whenever a playing one
// holds less than a second; FillMusicBuffer queues data (only from inside that handler) and
// FlushMusicBuffer drops what is queued and asks again.
#include <cstring>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "media/sound/sample_edit.h"
#include "media/sound/sound.h"
#include "media/sound/sound_commands.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "runtime/command.h"

namespace {

// Script formats MONO8, MONO16, STEREO8, STEREO16 and the format indices they stand for.
const int kScriptFormat[4] = {FMT_S8, FMT_S16, FMT_S8S, FMT_S16S};

soundstreaminfo *stream_of(qmMusic *m) {
    return m->kind == MUSIC_STREAM ? static_cast<soundstreaminfo *>(m->what) : nullptr;
}

qmMusic *music_of_stream(const soundstreaminfo *s) {
    for (qmMusic *m = sound_state.musics; m; m = m->next)
        if (m->what == s) return m;
    return nullptr;
}

int clamp_frames(int64_t n) {
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : n < 0 ? 0 : int(n);
}

// The script's handler asked at once for frames of m.
int ask_script(qmVmState *L, qmMusic *m, int frames) {
    int ended = 0;
    const int64_t queued = custom_stream_pending(stream_of(m), &ended);
    return event_fill_music_buffer(L, 0, m->header.id, frames, clamp_frames(queued));
}

// audio_play_music's request after a flush or stop.
int fill_request(qmVmState *L, soundstreaminfo *s, int frames) {
    qmMusic *m = music_of_stream(s);
    return m ? ask_script(L, m, frames) : 0;
}

// The state whose tick claim a custom music's own end left to give back; null when none.
qmVmState *g_release_due = nullptr;

int find_buffer_request(qmidinfo *owner, int *queued) {
    if (g_release_due) custom_music_settle(g_release_due);
    for (qmMusic *m = sound_state.musics; m; m = m->next) {
        if (!m->custom || m->state != MUSIC_PLAYING) continue;
        soundstreaminfo *s = stream_of(m);
        int ended = 0;
        const int64_t pending = custom_stream_pending(s, &ended);
        if (ended || pending >= s->custom.frequency) continue; // its end is queued: nothing more to ask
        *owner = m->header.id;
        *queued = clamp_frames(pending);
        return clamp_frames(s->custom.frequency - pending);
    }
    return 0;
}

void mark_ended(qmidinfo owner) {
    for (qmMusic *m = sound_state.musics; m; m = m->next)
        if (m->header.id.id == owner.id && m->header.id.handle == owner.handle) m->ended = 1;
}

// The values of a "pcm" table's "data" table, frame by frame and channel by channel from index 0, as
// the stream's signed 8- or 16-bit values; a value that is not a number ends the reading (the rest
// stays silent).
void read_pcm_values(qmVmState *L, int data, int64_t count, int bits, uint8_t *out) {
    for (int64_t i = 0; i < count; ++i) {
        vm_direct_get_index(L, data, int(i));
        const bool number = vm_type(L, -1) == QM_TNUMBER;
        const double v = number ? vm_to_number(L, -1) : 0;
        vm_set_top(L, -2);
        if (!number) return;
        if (bits == 16) {
            const int16_t x = int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : int(v));
            std::memcpy(out + i * 2, &x, 2);
        } else {
            out[i] = uint8_t(int8_t(v < -128 ? -128 : v > 127 ? 127 : int(v)));
        }
    }
}

} // namespace

void custom_music_ended(qmMusic *m) {
    if (soundstreaminfo *s = stream_of(m)) g_release_due = s->custom.L;
}

void custom_music_settle(qmVmState *L) {
    if (!g_release_due) return;
    g_release_due = nullptr;
    for (const qmMusic *m = sound_state.musics; m; m = m->next)
        if (m->custom && m->state == MUSIC_PLAYING) return; // still needed
    qmos_release_tick_timer(L, QMOS_TICK_SOUND);
}

void custom_music_install_hooks() {
    audio_hooks.fill_music_buffer = fill_request;
    sound_event_hooks.find_buffer_request = find_buffer_request;
    sound_event_hooks.mark_ended = mark_ended;
}

int cmd_create_music(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const int frequency = arg_check_integer(L, 2);
    const int format = arg_check_integer(L, 3);
    if (event_in_fill_handler()) return ERR_NOCALLBACK;
    if (global_handler_slot(GLOBAL_FILL_MUSIC_BUFFER)->func_ref < 0) return ERR_NOFMBHANDLER;
    if (format < 0 || format > 3) return ERR_WRONGUSAGE;
    if (frequency < 256) return ERR_LOWFREQ;
    if (sound_silent()) return 0;
    if (!automatic) {
        const qmidinfo old{id, nullptr};
        int unused = 0;
        if (qmMusic *m = find_music(&old, &unused)) music_free(L, m);
    }
    const int need = sound_need(L);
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
    qmMusic **tail = &sound_state.musics;
    while (*tail) tail = &(*tail)->next;
    *tail = m;
    if (int rc = ask_script(L, m, clamp_frames(int64_t(frequency) * 2))) return rc;
    return automatic ? push_object_id(L, &m->header.id) : 0;
}

int cmd_fill_music_buffer(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    int code = 0;
    const qmidinfo id = arg_check_id(L, 1);
    const char *type = arg_check_string(L, 2, nullptr);
    const int frames = arg_check_integer(L, 3);
    const bool has_table = vm_type(L, 4) > QM_TNIL;
    if (has_table) arg_check_table(L, 4);
    if (!event_in_fill_handler()) return ERR_NOMUSICCB;
    qmMusic *m = find_music(&id, &code);
    if (!m) return code;
    soundstreaminfo *s = m->custom ? stream_of(m) : nullptr;
    if (!s) return ERR_WRONGUSAGE;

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
    if (bytes < 0) return ERR_MEM;
    qmCopyOptions opt;
    if (has_table) read_copy_options(L, 4, &opt);
    const qmFrameFormat out_fmt{s->bits, (s->flags & SNDFLAG_SIGNED) ? 1 : 0, s->channels, 0};

    std::vector<uint8_t> block;
    std::vector<uint8_t> source;
    qmSample *free_after = nullptr;
    try {
        block.assign(size_t(bytes), 0); // signed silence
        if (pcm) {
            if (!has_table) return ERR_WRONGUSAGE;
            vm_push_string(L, "data");
            vm_get_field(L, 4);
            const bool is_table = vm_type(L, -1) == QM_TTABLE;
            if (!is_table) {
                vm_set_top(L, -2);
                return ERR_WRONGUSAGE;
            }
            source.assign(size_t(bytes), 0);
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
        if (!found) return ERR_WRONGUSAGE;
        qmSample *smp = find_sample(&sid, &code);
        if (!smp) return code;
        if (frames > 0)
            if (int rc = sample_copy_frames(smp->pcm, out_fmt, frames, opt, block.data())) return rc;
        int free_it = 0;
        opt_get_int(L, 4, "free", &free_it, nullptr);
        if (free_it) free_after = smp;
    } else if (pcm && frames > 0) {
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
    custom_stream_drop(s, 0); // consumed buffers go before the new one is appended
    static const uint8_t kNone = 0; // null data would be the end marker
    if (int rc = custom_stream_queue(s, frames > 0 ? block.data() : &kNone, frames)) return rc;
    if (free_after) sample_free(L, free_after);
    return 0;
}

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
