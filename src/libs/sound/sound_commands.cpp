// The sound library's channel and device commands, the argument readers the command files share, the
// runtime attributes, the command table, the constants and the opener. The sample and music commands
// are in their own files; objects and the device rule are in media/sound/sound.cpp.
#include <cstring>
#include <vector>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "libs/sound/sound_commands.h"
#include "libs/system/errorfuncs.h"
#include "media/audio/modplayer.h"
#include "media/sound/sound.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "plugins/host_hooks.h"
#include "plugins/plugins.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/message_table.h"
#include "runtime/services.h"

// Gives scripts their commands for the audio device and its channels, and holds the argument
// readers the sound commands share. need_sound puts the outcome of sound_need in a command's
// terms: a positive value is an error to return, a negative one sets silent and counts as success.
// The commands and hooks work on one sound_state, and a command returns either the number of
// values it pushed or an error code. open_sound_library has to run first, since it registers the
// command table, the object lists, the attribute callbacks and the player's hooks.
int need_sound(qmVmState *L, bool *silent) {
    const int rc = sound_need(L);
    *silent = rc < 0;
    return rc > 0 ? rc : 0;
}

qmSample *sample_arg(qmVmState *L, int index, int *code) {
    const qmidinfo id = arg_check_id(L, index);
    return find_sample(&id, code);
}

qmMusic *music_arg(qmVmState *L, int index, int *code) {
    const qmidinfo id = arg_check_id(L, index);
    return find_music(&id, code);
}

// Both buffers are emptied before anything is read, so an early return leaves valid empty strings.
// Each must hold at least 256 bytes, the limit passed to opt_get_string.
void loader_options(qmVmState *L, int index, char *loader, char *adapter) {
    loader[0] = adapter[0] = 0;
    if (vm_type(L, index) <= QM_TNIL) return;
    arg_check_table(L, index);
    opt_get_string(L, index, "loader", loader, 256, nullptr);
    opt_get_string(L, index, "adapter", adapter, 256, nullptr);
}

// With 64 as the base for percentages, 50% gives 32; a plain 200 is cut to 64 and -5 is raised to
// 0.
int volume_arg(qmVmState *L, int index) {
    return number_clamp(arg_check_number_or_percent(L, index, 64, 0, nullptr), 0, 64);
}

int single_music_stop(qmVmState *L) {
    // Written as the case for doing nothing: a current music is left alone only when the switch is
    // off and the applet is 6.0 or newer.
    if (!sound_state.current || (!system_state.single_music && check_applet_version(6, 0))) return 0;
    return music_stop(L, sound_state.current, false);
}

// Writes straight into m. The count of times starts again at 1 on each call, while the volume
// stays as it was unless the table has that field; a volume of 90 is stored as 64 and -3 as 0.
void read_music_play_options(qmVmState *L, int index, qmMusic *m) {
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

// --- channels and the device ---

int cmd_is_channel_playing(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int channel = arg_check_integer(L, 1);
    // A closed device answers false before the range check, so while it is closed even an
    // out-of-range number gives no error.
    if (!sound_state.open) {
        vm_push_boolean(L, 0);
        return 1;
    }
    if (channel < 1 || channel > audio_channel_count()) return ERR_CHANNELRANGE;
    audio_reap_channels();
    int kind = 0;
    qmidinfo owner{};
    // Scripts count channels from 1 and the audio layer from 0. A channel in use yields three
    // values: true, its kind and the id of its owner.
    audio_channel_info(channel - 1, &kind, &owner, nullptr);
    if (kind == CHANKIND_FREE) {
        vm_push_boolean(L, 0);
        return 1;
    }
    vm_push_boolean(L, 1);
    vm_push_number(L, kind);
    push_object_id(L, &owner);
    return 3;
}

// Pushes the 1-based number of the first free channel, or 0 when there is none or sound is off.
// Unlike the other channel queries it goes through need_sound, so only a real error ends the
// command without a value.
int cmd_have_free_channel(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    bool silent = false;
    const int rc = sound_state.nosound ? -1 : need_sound(L, &silent);
    if (rc > 0) return rc;
    int free_channel = 0;
    if (!sound_state.nosound && !silent && sound_state.open) {
        audio_reap_channels();
        // The loop stops at the first hit because free_channel is then nonzero; index 0 is
        // reported as 1, which keeps 0 free to mean no channel.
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
    // Nothing can be playing on a closed device, so the call succeeds without looking at the
    // number.
    if (!sound_state.open) return 0;
    if (channel < 1 || channel > audio_channel_count()) return ERR_CHANNELRANGE;
    audio_stop_channel(L, channel - 1);
    return 0;
}

int cmd_get_channels(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    // Does not go through need_sound, so asking for the count is not an attempt to open the
    // device.
    vm_push_number(L, sound_state.nosound ? 0 : audio_channel_count());
    return 1;
}

int cmd_open_audio(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    if (sound_state.nosound || sound_state.open) return 0;
    // The recorded failure is cleared first, so that this explicit request starts afresh. The
    // silent outcome is dropped: the script sees success even if sound stays off.
    sound_state.failed = 0;
    bool silent = false;
    return need_sound(L, &silent);
}

int cmd_close_audio(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    if (!sound_state.open) return 0;
    // the samples all go, and every music loses its device: none may be in a running command's hands
    for (const qmSample *s = sound_state.samples; s; s = s->next)
        if (vm_object_held(s)) return ERR_NOCALLBACK;
    // Both lists are checked in full before the first change, so a refusal leaves the device, the
    // samples and the musics as they were.
    for (const qmMusic *m = sound_state.musics; m; m = m->next)
        if (vm_object_held(m)) return ERR_NOCALLBACK;
    audio_stop_all(L);
    // Musics are stopped but stay in their list, so their ids outlive the device; only the samples
    // are freed below.
    for (qmMusic *m = sound_state.musics; m; m = m->next)
        if (m->state != MUSIC_STOPPED) music_stop_now(L, m, false);
    // The head is read again on each turn because sample_free destroys it; the loop depends on
    // that call taking the sample off the list.
    while (sound_state.samples)
        sample_free(L, sound_state.samples);
    // The device is closed last, after the channels, musics and samples that use it have been
    // dealt with.
    audio_close();
    sound_state.open = 0;
    return 0;
}

int cmd_force_sound(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    // Takes a boolean or an integer; any other type is left to arg_check_integer.
    sound_state.forcesound = vm_type(L, 1) == QM_TBOOLEAN ? vm_to_boolean(L, 1) : arg_check_integer(L, 1);
    return 0;
}

// --- runtime attributes and hooks ---

int attr_setter(qmVmState *, int tag, int value) {
    // Returns 1 for a tag that was handled and 0 for one that belongs to no case here. The values
    // go either into sound_state or into the audio layer's handler flags.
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

// The pointer is only compared with the list until a match is found, so a music that is no longer
// listed is ignored without being read.
void hook_music_ended(void *music) {
    auto *m = static_cast<qmMusic *>(music);
    for (qmMusic *p = sound_state.musics; p; p = p->next)
        if (p == m) {
            // Has to come before the state is changed, since it applies only to a custom music
            // that was still playing.
            if (m->custom && m->state == MUSIC_PLAYING) custom_music_ended(m);
            m->state = MUSIC_STOPPED;
            m->pass = 1;
            m->watch_us = m->watch_start_us = 0;
            // Without this, single_music_stop would go on treating the ended music as the current
            // one.
            if (sound_state.current == m) sound_state.current = nullptr;
        }
}

void hook_music_stop(qmVmState *L, const qmidinfo *owner) {
    int code = 0;
    // An owner that matches no music is passed over and the lookup's error dropped, as the hook
    // has no way to return it.
    if (qmMusic *m = find_music(owner, &code))
        if (m->state != MUSIC_STOPPED) music_stop_now(L, m, false);
}

} // namespace

// Several names share a handler, so PlayModule and PlayMusic behave alike. The null pair marks the
// end, and new entries go above it.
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

// The four format values are positions in kScriptFormat, so STEREO8, which is 2, selects FMT_S8S;
// the two orders must change together.
const qmConstantEntry sound_constants[] = {
    {"MONO8", nullptr, 0},  {"MONO16", nullptr, 1}, {"STEREO8", nullptr, 2},     {"STEREO16", nullptr, 3},
    {"SAMPLE", nullptr, 2}, {"MUSIC", nullptr, 33}, {"SMPFMT_WAVE", nullptr, 0}, {nullptr, nullptr, 0},
};

// Stops at the first step that fails and returns its error. The library is recorded last, so that
// happens only when everything before it has succeeded.
int open_sound_library(qmVmState *L) {
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, sound_commands, 0);
    // Takes the globals table pushed above off the stack again.
    vm_set_top(L, -2);
    register_constants(L, sound_constants, 0);
    if (int rc = register_object_list(&sound_state.samples)) return rc;
    if (int rc = register_object_list(&sound_state.musics)) return rc;
    // the runtime drops its callbacks when it is freed; each opening registers again
    if (int rc = add_runtime_attr_setter(attr_setter)) return rc;
    if (int rc = add_runtime_attr_getter(sound_attr_getter)) return rc;
    sound_install_host_slots();
    if (audio_module_init()) return ERR_SEMAPHORE;
    // The player reports back through these slots, which are filled only once the module layer has
    // been initialised.
    audio_hooks.music_ended = hook_music_ended;
    audio_hooks.music_stop = hook_music_stop;
    custom_music_install_hooks();
    return record_library(sound_commands, "sound");
}
