// The sound library's program-wide state and objects: samples (type 2) and music (type 33) in their
// lists, the rule by which the audio device is opened on demand, and the shutdown steps. The commands
// in sound_commands.cpp read arguments and call in here.
#pragma once
#include "engine/state.h"
#include "media/audio/audio.h"
#include "media/audio/sndstream.h"
#include "runtime/objects.h"

struct qmSample {
    objectheaderinfo header; // type OBJ_SAMPLE
    qmSample *next;
    qmPcmSample *pcm; // owned
    int volume;       // 0..64
    int frequency;
    int format; // sample format index
    int bytes;
    int panning; // 0..255
    qmPluginInfo *loader;
};

enum : int { MUSIC_STOPPED = 0, MUSIC_PLAYING = 1, MUSIC_PAUSED = 2 };

struct qmMusic {
    objectheaderinfo header; // type OBJ_MUSIC
    qmMusic *next;
    char *name; // owned
    void *what; // the stream or the module player, owned
    int kind;   // MUSIC_STREAM or MUSIC_MODULE
    int state;
    int volume;
    int times;
    int pass;
    int paused_frame;
    int can_seek;
    int subsongs, subsong;
    int channel; // 1-based from the "channel" option, 0 any
    int ended;
    int custom; // made by CreateMusic: the script fills its stream
    qmPluginInfo *loader;
    char loader_option[256]; // the "loader" and "adapter" options it was opened with, for reopening
    char adapter[256];
    // play-time stopwatch, in monotonic microseconds: time gathered and the start of the running part
    int64_t watch_us, watch_start_us;
};

struct qmSoundState {
    int nosound, forcesound, open, failed;
    int attr3;
    // in creation order; changed only through runtime/object_index.h (the index by id)
    qmSample *samples;
    qmMusic *musics;
    qmMusic *current, *last_paused;
};
extern qmSoundState sound_state;

// Sound on demand: 0 when the device is open, -1 when the command should return 0 at once (no-sound,
// or the device failed without the force-sound flag), else the error to report.
int sound_need(qmVmState *L);
// Whether a command that is silent without sound should return at once.
inline bool sound_silent() {
    return sound_state.nosound || sound_state.failed;
}

// The lookups record what they find as held by the running command (vm_hold_object).
qmSample *find_sample(const qmidinfo *id, int *code);
// A new sample node appended to the list (taking the platform sample over); null when out of memory.
qmSample *sample_add(int id, int automatic, qmPcmSample *pcm, int bytes, int frequency, int format);
// 0, or 1478 with nothing freed while a command that the running script code was called from holds
// it (vm_release_object).
int sample_free(qmVmState *L, qmSample *s);
// The platform sample for a block of signed data (copied); null when out of memory.
qmPcmSample *pcm_make(const void *data, int64_t bytes, int format, int frequency);

qmMusic *find_music(const qmidinfo *id, int *code);
// As sample_free.
int music_free(qmVmState *L, qmMusic *m);
int music_play(qmVmState *L, qmMusic *m);
// pause false: stop. 1478 inside a FillMusicBuffer handler.
int music_stop(qmVmState *L, qmMusic *m, bool pause);
// The same without the handler check (freeing, shutdown, the channel commands).
void music_stop_now(qmVmState *L, qmMusic *m, bool pause);
// Custom music: the event code's hooks and the audio code's fill request, installed by the opener.
void custom_music_install_hooks();
// The stream of a custom (or any stream) music, else null.
soundstreaminfo *custom_music_stream(qmMusic *m);
// Asks the script's FillMusicBuffer handler at once for frames of the custom music: 0 or an error.
// The running command holds the music meanwhile.
int custom_music_ask(qmVmState *L, qmMusic *m, int64_t frames);
// A playing custom music reached its end by itself: its share of the 20-ms tick is given back at the
// next fill-request pass (the end may be noticed with the channel table locked), or by
// custom_music_settle.
void custom_music_ended(qmMusic *m);
void custom_music_settle(qmVmState *L);

// The play-time stopwatch's elapsed milliseconds.
int music_watch_ms(const qmMusic *m);

// Sample access for other parts (the plug-in tables): 1 with the sample's format index, platform
// sample, byte length and frequency; 0 when there is none (a number is stored as error argument).
int sample_get_data_info(const qmidinfo *id, int *format, qmPcmSample **pcm, int *bytes, int *frequency);
int sample_is_busy(const qmPcmSample *pcm);
// Puts a block of the sample's own format in place of its data (taking the block over; a playing
// sample is stopped first). 0, or 1041/1178 when the sample is gone (the block is then freed).
int sample_replace_data(qmVmState *L, const qmidinfo *id, void *block, int bytes);
// What the attribute getter is handed (the object's qmidinfo) and writes over it: one or two int words,
// or a text that stays valid while the object lives.
union qmSoundAttrOut {
    qmidinfo id;
    int words[2];
    const char *text;
};
// The runtime attribute getter of samples and music, and the plug-in table's sample slots.
int sound_attr_getter(qmVmState *L, int tag, unsigned *out);
void sound_install_host_slots();

// Shutdown: first every channel, last the objects and the device.
void sound_stop_all_playback(qmVmState *L);
void sound_free_all(qmVmState *L);

int open_sound_library(qmVmState *L);
