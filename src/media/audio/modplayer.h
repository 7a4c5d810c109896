// The four-channel "M.K." module replayer: patterns decoded once at initialisation, then rendered as
// 16-bit stereo on the audio thread without allocating or locking. The records are open so tests can
// watch periods, volumes and positions tick by tick.
#pragma once
#include <atomic>
#include <cstdint>

struct qmModSample {
    char name[22];
    int8_t *data;       // into the file image (funk writes to it)
    int64_t length;     // 18.14 fixed point, bytes
    int64_t repeat_start, repeat_length, repeat_end;
    int finetune; // 0..15
    int volume;   // 0..64
};

struct qmModChannel {
    int sample;           // current sample number, 0 none
    int remembered;       // last sample number given
    int64_t pos;          // 18.14; -1 silent
    int base_period;
    int64_t step;         // 18.14 per mixing sample
    int offset_mem;       // 9xx memory, bytes
    int slide;            // period slide per tick
    int volume, row_volume, out_volume, vol_slide;
    int panning;
    int finetune;
    int flags; // MODF_*
    int porta_speed, porta_target;
    int out_period;
    int retrig_interval, cut_count, retrig_count;
    int arpeggio;
    int note_period;
    int vib_mem_speed, vib_mem_depth, vib_speed, vib_depth, vib_pos;
    int trem_mem_speed, trem_depth2, trem_speed, trem_pos;
    int vib_wave, trem_wave;
    int funk_word, funk_acc, invert_pos;
    int pending; // sample taking over at the next loop, 0 none
    int loop_row, loop_count;
    int row_effect, row_param; // the row's effect, for the per-tick pass
};

enum : int { MODF_SKIP_FIRST = 1, MODF_PORTA = 2 };
enum : int { MODCTL_STOP_AT_END = 1, MODCTL_FILTER_CMDS = 4, MODCTL_SONG_END = 8 };

struct qmModCell {
    int period;
    int sample;
    uint8_t effect, x, y, param;
};

struct qmModPlayer {
    char title[20];
    int pattern_count, song_length;
    qmModSample samples[31];
    qmModChannel ch[4];
    uint8_t order[128];
    int control;
    int mix_rate;
    int master_volume;
    int song_pos, row, speed, tempo;
    int samples_per_tick;
    int counter;
    int tick, pattern_delay, break_row, filter_on;
    int song_end_count;
    bool jump, loop_jump; // during a row
    int jump_pos, loop_jump_row;
    float fa, fb;
    float fstate[2][4]; // per side: stage 1 x, y, stage 2 x, y
    // set by any thread, taken by the renderer: bit 31 pending, bits 8..15 position, 0..7 row
    std::atomic<uint32_t> request;
    // published by the renderer after each row for readers on other threads
    std::atomic<int> shown_pos, shown_row;
    // for a reset
    uint8_t *image;
    int image_size;
    int output_rate;
    qmModCell *cells; // pattern_count * 64 * 4, right after the record
};

// With player null: the bytes the record needs for this file, 0 when the file is refused. With a
// record of that size: initialises it in place and returns 1.
int64_t module_init(qmModPlayer *player, uint8_t *image, int size, int output_rate);
// Renders frames of 16-bit stereo; left and right at their addresses, advanced by step bytes.
void module_mix(qmModPlayer *player, int16_t *left, int16_t *right, int step, int frames);
// Runs one tick (tests step through a row with it).
void module_tick(qmModPlayer *player);
// query 1 row, 2 song position; 0 requests a jump to song position value, row 0.
int module_player_position(qmModPlayer *player, int query, int value);
// The period table row for a finetune (0..15), 36 notes.
const int16_t *module_period_row(int finetune);
// Sets the replayer's entries of audio_hooks.
void module_install_hooks();
