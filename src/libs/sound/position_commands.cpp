// Commands that address where a music is and the channels themselves: PlaySubsong, the waits for a
// module's row or song position, and SetChannelVolume.
#include <cstring>

#include "engine/api.h"
#include "engine/errcodes.h"
#include "media/sound/sound.h"
#include "libs/sound/sound_commands.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "plugins/host_hooks.h"
#include "plugins/plugins.h"
#include "runtime/command.h"

namespace {

// The current music when it is a playing module, else null.
qmMusic *current_module() {
    qmMusic *m = sound_state.current;
    return m && m->kind == MUSIC_MODULE && m->state == MUSIC_PLAYING ? m : nullptr;
}

// Waits until the current module's row (query 1) or song position (query 2) reaches value, the module
// stops being current, or the event pump asks the script to stop.
int wait_module_position(qmVmState *L, int query) {
    check_args(L, 1, 1, 0, 0);
    const int value = arg_check_integer(L, 1);
    if (host_flags.modal_forbidden) return ERR_FORBIDMODAL;
    while (current_module()) {
        if (int rc = sound_pump(L)) return rc;
        audio_reap_channels();
        qmMusic *m = current_module();
        if (!m) break;
        const int at = module_position(m->what, query, 0);
        if (at < 0 || at >= value) break;
        qmos_delay(10);
    }
    return 0;
}

// Reopens a stream music at another subsong (from 1), keeping its loader and adapter.
int switch_subsong(qmVmState *L, qmMusic *m, int subsong) {
    // the stream goes: a command that holds the music may still be using it
    if (vm_object_held(m)) return ERR_NOCALLBACK;
    const char *loader = m->loader ? loader_name(m->loader) : m->loader_option;
    int kind = 0, can_seek = 0, subsongs = 0;
    void *what = nullptr;
    qmPluginInfo *plugin = nullptr;
    if (int rc = music_stream_open(m->name, loader[0] ? loader : nullptr, m->adapter[0] ? m->adapter : nullptr,
                                   subsong - 1, &kind, &what, &can_seek, &subsongs, &plugin))
        return rc;
    if (m->state != MUSIC_STOPPED) music_stop(L, m, false);
    music_stream_free(m->kind, m->what);
    m->kind = kind;
    m->what = what;
    m->can_seek = can_seek;
    m->subsongs = subsongs < 1 ? 1 : subsongs;
    m->loader = plugin;
    m->pass = 1;
    m->paused_frame = 0;
    m->subsong = subsong;
    return 0;
}

} // namespace

int sound_pump(qmVmState *L) {
    int code = 0;
    if (qmos_pump_events(L, 0, &code)) return code ? code : ERR_USERABORT;
    return 0;
}

int cmd_play_subsong(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    const int subsong = arg_check_integer(L, 1);
    int code = 0;
    qmMusic *m = nullptr;
    if (vm_type(L, 2) > QM_TNIL) {
        const qmidinfo id = arg_check_id(L, 2);
        m = find_music(&id, &code);
    }
    if (sound_silent()) return 0;
    if (vm_type(L, 2) <= QM_TNIL) {
        m = sound_state.current;
        code = ERR_WRONGUSAGE;
    }
    if (!m) return code;
    if (m->kind == MUSIC_MODULE) {
        module_position(m->what, 0, subsong);
    } else if (subsong < 1 || subsong > m->subsongs) {
        return ERR_WRONGUSAGE;
    } else if (subsong == m->subsong) {
        if (m->state != MUSIC_STOPPED) music_stop(L, m, false); // starts over below
    } else if (int rc = switch_subsong(L, m, subsong)) {
        return rc;
    }
    if (m->state == MUSIC_PLAYING) return 0;
    if (int rc = single_music_stop(L)) return rc;
    read_music_play_options(L, 3, m);
    return music_play(L, m);
}

int cmd_wait_pattern_position(qmVmState *L) {
    return wait_module_position(L, 1);
}

int cmd_wait_song_position(qmVmState *L) {
    return wait_module_position(L, 2);
}

int cmd_set_channel_volume(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const int channel = arg_check_integer(L, 1);
    const int index = channel > 0 ? channel - 1 : -1; // no channel below 1
    const int volume = number_clamp(arg_check_number_or_percent(L, 2, 64, 0, nullptr), 0, 64);
    if (!sound_state.open) return 0;
    int kind = CHANKIND_FREE;
    qmidinfo owner{};
    qmos_mutex *lock = nullptr;
    if (int rc = audio_channel_info(index, &kind, &owner, &lock)) return rc;
    int rc = 0, unused = 0;
    if (kind == CHANKIND_VIDEO) {
        if (audio_hooks.video_set_volume) rc = audio_hooks.video_set_volume(L, &owner, volume);
        else video_sound_set_volume(index, volume);
    } else if (kind == CHANKIND_MUSIC) {
        if (qmMusic *m = find_music(&owner, &unused)) {
            m->volume = volume;
            audio_music_set_volume(m->kind, m->what, volume, index);
        }
    } else if (kind == CHANKIND_SAMPLE) {
        if (qmSample *s = find_sample(&owner, &unused)) {
            s->volume = volume;
            audio_pcm_set_attrs(s->pcm, -1, volume, -1, index);
        }
    }
    if (lock) qmos_unlock_mutex(lock);
    return rc;
}
