// The sound commands that live outside sound_commands.cpp (sample editing, positions and channels),
// and the argument readers they share with it.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/state.h"
#include "media/sound/sample_edit.h"

// The frame-copy options "loop", "offset", "start" and "end" of an option table at index (absent or
// nil: the defaults).
void read_copy_options(qmVmState *L, int index, qmCopyOptions *opt);

// CreateSample's "file" and "memory" sources: bytes of signed data read as the option table at index
// says (16-bit data swapped with "swap"). 0 or an error code.
int create_sample_source_data(qmVmState *L, int table, bool from_file, int frames, int bytes_per_frame, int bits,
                              std::vector<uint8_t> *data);

// PlayMusic's second argument: a number of times, or a table with "volume", "times" and "channel".
void read_music_play_options(qmVmState *L, int index, struct qmMusic *m);
// Before a music starts: with the "singlemusic" switch on (or an applet older than 6.0) the current
// music is stopped. 0 or its error.
int single_music_stop(qmVmState *L);
// One pass of the event pump inside a waiting command: 0, or the stop code (1003 on a quit request).
int sound_pump(qmVmState *L);

int cmd_mix_sample(qmVmState *L);
int cmd_insert_sample(qmVmState *L);
int cmd_copy_sample(qmVmState *L);
int cmd_play_subsong(qmVmState *L);
int cmd_wait_pattern_position(qmVmState *L);
int cmd_wait_song_position(qmVmState *L);
int cmd_set_channel_volume(qmVmState *L);
int cmd_create_music(qmVmState *L);
int cmd_fill_music_buffer(qmVmState *L);
int cmd_flush_music_buffer(qmVmState *L);
