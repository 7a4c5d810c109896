// The sound library's command files: samples (sample_commands.cpp), music (music_commands.cpp), song
// positions (position_commands.cpp) and channels, attributes, the table and the opener
// (sound_commands.cpp); the argument readers they share.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/state.h"
#include "media/sound/sample_edit.h"
#include "media/sound/sound.h"

// Script formats MONO8, MONO16, STEREO8, STEREO16 and the format indices they stand for.
inline constexpr int kScriptFormat[4] = {FMT_S8, FMT_S16, FMT_S8S, FMT_S16S};

// Commands that only take effect with sound do nothing, successfully, while sound is off.
#define SILENT_WITHOUT_SOUND()                                                                               \
    do {                                                                                                     \
        if (sound_silent()) return 0;                                                                        \
    } while (0)

// The device rule (sound_need) for a command: its error, else 0 with *silent set while sound is off.
int need_sound(qmVmState *L, bool *silent);
// The sample or music whose id is the argument at index; null with the lookup's error in *code.
qmSample *sample_arg(qmVmState *L, int index, int *code);
qmMusic *music_arg(qmVmState *L, int index, int *code);
// The "loader" and "adapter" fields of an option table at index (absent or nil: both empty).
void loader_options(qmVmState *L, int index, char *loader, char *adapter);
// A volume argument: a number or a percentage of 64, held to 0..64.
int volume_arg(qmVmState *L, int index);

// CreateSample's "file" and "memory" sources: bytes of signed data read as the option table at index
// says (16-bit data swapped with "swap"). 0 or an error code.
int create_sample_source_data(qmVmState *L, int table, bool from_file, int frames, int bytes_per_frame,
                              int bits, std::vector<uint8_t> *data);

// PlayMusic's second argument: a number of times, or a table with "volume", "times" and "channel".
void read_music_play_options(qmVmState *L, int index, struct qmMusic *m);
// Before a music starts: with the "singlemusic" switch on (or an applet older than 6.0) the current
// music is stopped. 0 or its error.
int single_music_stop(qmVmState *L);
// One pass of the event pump inside a waiting command: 0, or the stop code (1003 on a quit request).
int sound_pump(qmVmState *L);

// samples
int cmd_load_sample(qmVmState *L);
int cmd_free_sample(qmVmState *L);
int cmd_is_sample(qmVmState *L);
int cmd_is_sound(qmVmState *L);
int cmd_play_sample(qmVmState *L);
int cmd_stop_sample(qmVmState *L);
int cmd_wait_sample_end(qmVmState *L);
int cmd_is_sample_playing(qmVmState *L);
int cmd_set_volume(qmVmState *L);
int cmd_set_pitch(qmVmState *L);
int cmd_set_panning(qmVmState *L);
int cmd_set_master_volume(qmVmState *L);
int cmd_create_sample(qmVmState *L);
int cmd_save_sample(qmVmState *L);
int cmd_get_sample_data(qmVmState *L);
int cmd_mix_sample(qmVmState *L);
int cmd_insert_sample(qmVmState *L);
int cmd_copy_sample(qmVmState *L);
// music
int cmd_open_music(qmVmState *L);
int cmd_close_music(qmVmState *L);
int cmd_play_music(qmVmState *L);
int cmd_stop_music(qmVmState *L);
int cmd_pause_music(qmVmState *L);
int cmd_resume_music(qmVmState *L);
int cmd_seek_music(qmVmState *L);
int cmd_set_music_volume(qmVmState *L);
int cmd_is_music(qmVmState *L);
int cmd_is_music_playing(qmVmState *L);
int cmd_get_pattern_position(qmVmState *L);
int cmd_get_song_position(qmVmState *L);
int cmd_play_subsong(qmVmState *L);
int cmd_wait_pattern_position(qmVmState *L);
int cmd_wait_song_position(qmVmState *L);
int cmd_set_channel_volume(qmVmState *L);
int cmd_create_music(qmVmState *L);
int cmd_fill_music_buffer(qmVmState *L);
int cmd_flush_music_buffer(qmVmState *L);
