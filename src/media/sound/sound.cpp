// Samples and music as objects, the device opened on demand, and the sound module's part of shutdown.
#include "media/sound/sound.h"

#include <chrono>
#include <cstring>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "runtime/object_index.h"

// Keeps samples and musics in two lists and opens the audio device when a command first needs it.
// Lookups hold what they find; the free functions first ask vm_release_object whether the object
// may go, then silence it, take it off its list and free its parts. The open and failed flags in
// sound_state decide whether the device is touched, while current and last_paused point into the
// music list and are cleared before that music is freed. Custom musics that play share one claim
// on the tick timer.
qmSoundState sound_state;

int sound_need(qmVmState *L) {
    if (sound_state.nosound) return -1;
    if (sound_state.open) return 0;
    // A failed opening is remembered, so later calls give -1 here without trying the device again;
    // with forcesound set, each call tries anew.
    if (sound_state.failed && !sound_state.forcesound) return -1;
    if (int rc = audio_open(L)) {
        sound_state.failed = 1;
        if (sound_state.forcesound) return rc;
        audio_tell_no_device();
        return -1;
    }
    sound_state.open = 1;
    sound_state.failed = 0;
    return 0;
}

qmSample *find_sample(const qmidinfo *id, int *code) {
    if (auto *s = static_cast<qmSample *>(object_list_find(&sound_state.samples, OBJ_SAMPLE, id))) {
        vm_hold_object(s);
        return s;
    }
    if (id->handle) {
        *code = ERR_FINDARRAY;
    } else {
        set_error_number(id->id);
        *code = ERR_FINDSAMPLE;
    }
    return nullptr;
}

qmPcmSample *pcm_make(const void *data, int64_t bytes, int format, int frequency) {
    const int bpf = format_bytes_per_frame(format);
    if (bpf == 0 || bytes < 0 || bytes > 0x7FFFFFFF) return nullptr;
    auto *p = static_cast<qmPcmSample *>(qmos_alloc(int(sizeof(qmPcmSample)), 1));
    // An empty sample still gets one byte, so a null block can only mean that memory ran out.
    void *block = p ? qmos_alloc(bytes > 0 ? int(bytes) : 1, 1) : nullptr;
    if (!block) {
        qmos_free(p);
        return nullptr;
    }
    if (data && bytes) std::memcpy(block, data, size_t(bytes));
    p->data = block;
    p->bits = format >= FMT_S16 ? 16 : 8;
    p->channels = (format == FMT_U8S || format == FMT_S8S || format == FMT_S16S) ? 2 : 1;
    p->bytes_per_frame = bpf;
    p->flags = SNDFLAG_SIGNED;
    // The division drops an incomplete last frame: 10 bytes at 4 bytes per frame give 2 frames.
    p->frames = int(bytes / bpf);
    p->format = format;
    p->frequency = frequency;
    return p;
}

qmSample *sample_add(int id, int automatic, qmPcmSample *pcm, int bytes, int frequency, int format) {
    auto *s = static_cast<qmSample *>(qmos_alloc(int(sizeof(qmSample)), 1));
    if (!s) return nullptr;
    s->header.type = OBJ_SAMPLE;
    // An automatic id is number 0 with the node's own address as handle, a chosen id is the number
    // with a null handle, so neither kind can be taken for the other when both fields are
    // compared.
    s->header.id = automatic ? qmidinfo{0, s} : qmidinfo{id, nullptr};
    s->pcm = pcm;
    s->volume = 64;
    s->panning = 128;
    s->frequency = frequency;
    s->format = format;
    s->bytes = bytes;
    // On failure only the node is freed; pcm stays with the caller, who has to free it.
    if (object_list_append(&sound_state.samples, s)) {
        qmos_free(s);
        return nullptr;
    }
    return s;
}

int sample_free(qmVmState *L, qmSample *s) {
    // This comes first because it may refuse: nothing has been changed yet, so the sample stays
    // whole and listed.
    if (int rc = vm_release_object(s)) return rc;
    // The channels must let go of the sample data before free_pcm_sample takes it away.
    if (sound_state.open) audio_pcm_stop(s->pcm, -1);
    object_list_unlink(&sound_state.samples, s);
    free_object_data(L, s->header.data);
    free_pcm_sample(s->pcm);
    qmos_free(s);
    return 0;
}

qmMusic *find_music(const qmidinfo *id, int *code) {
    if (auto *m = static_cast<qmMusic *>(object_list_find(&sound_state.musics, OBJ_MUSIC, id))) {
        vm_hold_object(m);
        return m;
    }
    if (id->handle) {
        *code = ERR_FINDARRAY;
    } else {
        set_error_number(id->id);
        *code = ERR_FINDMUSIC;
    }
    return nullptr;
}

int music_free(qmVmState *L, qmMusic *m) {
    if (int rc = vm_release_object(m)) return rc;
    // also when stopped: a music that ended keeps its finished channel until it is reaped, and that
    // channel must not outlive the stream
    music_stop_now(L, m, false);
    event_orphan_music_end(m->header.id);
    if (sound_state.current == m) sound_state.current = nullptr;
    if (sound_state.last_paused == m) sound_state.last_paused = nullptr;
    object_list_unlink(&sound_state.musics, m);
    music_stream_free(m->kind, m->what);
    free_object_data(L, m->header.data);
    qmos_free(m->name);
    qmos_free(m);
    return 0;
}

namespace {
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

int music_watch_ms(const qmMusic *m) {
    // A watch_start_us of 0 means the watch is standing still. With 1500000 gathered and a running
    // part begun 700000 microseconds ago the result is 2200 ms.
    int64_t us = m->watch_us;
    if (m->watch_start_us) us += now_us() - m->watch_start_us;
    const int64_t ms = us / 1000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : int(ms);
}

namespace {
// Whether a custom music other than m is playing (they share the 20-ms tick).
bool other_custom_playing(const qmMusic *m) {
    for (const qmMusic *p = sound_state.musics; p; p = p->next)
        if (p != m && p->custom && p->state == MUSIC_PLAYING) return true;
    return false;
}
} // namespace

int music_play(qmVmState *L, qmMusic *m) {
    if (event_in_fill_handler()) return ERR_NOCALLBACK;
    if (m->custom && !other_custom_playing(m)) {
        // the tick wakes the event loop so that fill requests are collected while the script waits
        if (int rc = qmos_claim_tick_timer(L, QMOS_TICK_SOUND)) return rc;
    }
    if (int rc = audio_play_music(L, m->kind, m->what, &m->header.id, m->times, m->pass, m->volume,
                                  m->channel - 1, m))
    {
        // Gives back the claim made above when the start fails, under the same condition, so that
        // claims and releases stay paired.
        if (m->custom && !other_custom_playing(m)) qmos_release_tick_timer(L, QMOS_TICK_SOUND);
        return rc;
    }
    sound_state.current = m;
    sound_state.last_paused = nullptr;
    m->state = MUSIC_PLAYING;
    m->ended = 0;
    if (!m->watch_start_us) m->watch_start_us = now_us(); // continues its time
    return 0;
}

int music_stop(qmVmState *L, qmMusic *m, bool pause) {
    if (event_in_fill_handler()) return ERR_NOCALLBACK;
    music_stop_now(L, m, pause);
    return 0;
}

void music_stop_now(qmVmState *L, qmMusic *m, bool pause) {
    // Read before the state changes below, because only a custom music that was playing has a
    // share in the tick to give back.
    const bool was_playing = m->state == MUSIC_PLAYING;
    int pass = 1, frame = 0;
    audio_music_stop(m->kind, m->what, pause ? m : nullptr, &pass, &frame);
    if (pause) {
        m->pass = pass;
        m->paused_frame = frame;
        sound_state.last_paused = m;
    } else {
        m->pass = 1;
        m->paused_frame = 0;
        m->channel = 0;
        if (sound_state.last_paused == m) sound_state.last_paused = nullptr;
    }
    if (sound_state.current == m) sound_state.current = nullptr;
    m->state = pause ? MUSIC_PAUSED : MUSIC_STOPPED;
    // A pause banks the running part so that music_play can continue the time; a stop discards it
    // and the next play counts from 0.
    if (m->watch_start_us && pause) m->watch_us += now_us() - m->watch_start_us;
    if (!pause) m->watch_us = 0;
    m->watch_start_us = 0;
    if (m->custom && was_playing && !other_custom_playing(m)) qmos_release_tick_timer(L, QMOS_TICK_SOUND);
}

void sound_stop_all_playback(qmVmState *L) {
    if (sound_state.open) audio_stop_all(L);
}

void sound_free_all(qmVmState *L) {
    custom_music_settle(L);
    while (sound_state.samples) sample_free(L, sound_state.samples);
    while (sound_state.musics) music_free(L, sound_state.musics);
    if (sound_state.open) audio_close();
    sound_state.open = 0;
    sound_state.failed = 0;
}
