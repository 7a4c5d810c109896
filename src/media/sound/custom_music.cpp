// Custom music: streams the script fills itself. The event code asks for more through FillMusicBuffer
// events whenever a playing one holds less than a second; the commands that make, fill and flush them
// are the sound library's (libs/sound/music_commands.cpp).
#include <cstring>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "media/sound/sample_edit.h"
#include "media/sound/sound.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "runtime/command.h"

namespace {

qmMusic *music_of_stream(const soundstreaminfo *s) {
    for (qmMusic *m = sound_state.musics; m; m = m->next)
        if (m->what == s) return m;
    return nullptr;
}

int clamp_frames(int64_t n) {
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : n < 0 ? 0 : int(n);
}

// audio_play_music's request after a flush or stop.
int fill_request(qmVmState *L, soundstreaminfo *s, int frames) {
    qmMusic *m = music_of_stream(s);
    return m ? custom_music_ask(L, m, frames) : 0;
}

// The state whose tick claim a custom music's own end left to give back; null when none.
qmVmState *g_release_due = nullptr;

int find_buffer_request(qmidinfo *owner, int *queued) {
    if (g_release_due) custom_music_settle(g_release_due);
    for (qmMusic *m = sound_state.musics; m; m = m->next) {
        if (!m->custom || m->state != MUSIC_PLAYING) continue;
        soundstreaminfo *s = custom_music_stream(m);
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

} // namespace

soundstreaminfo *custom_music_stream(qmMusic *m) {
    return m->kind == MUSIC_STREAM ? static_cast<soundstreaminfo *>(m->what) : nullptr;
}

int custom_music_ask(qmVmState *L, qmMusic *m, int64_t frames) {
    // the handler is script code: what it does to the music must not pull it from under us
    vm_hold_object(m);
    int ended = 0;
    const int64_t queued = custom_stream_pending(custom_music_stream(m), &ended);
    return event_fill_music_buffer(L, 0, m->header.id, clamp_frames(frames), clamp_frames(queued));
}

void custom_music_ended(qmMusic *m) {
    if (soundstreaminfo *s = custom_music_stream(m)) g_release_due = s->custom.L;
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
