// Anim playback: frames shown one after the other at a place, a number of times, at a speed or with
// the frames' own delays; synchronously inside the command, or as an async draw object (ADF_ANIM).
#pragma once
#include "anims/anim.h"
#include "draw/draw_options.h"
#include "os/qmos.h"

struct qmLayer;

struct qmAnimPlay {
    qmVmState *L;
    qmBitmap *work, *work_pens;
    qmBitmap *saved, *saved_pens;
    qmAnim *anim;
    qmLayer *layer;
    qmidinfo id;
    int layer_position;
    int x, y;
    int64_t speed; // ms per frame, or -4: the frames' own delays
    int times;
    int area_width, area_height;
    int placed_x, placed_y;
    int frame_width, frame_height;
    int clip_x, clip_y;
    int frame, loop;
    qmos_timeval next_time;
    int async;
    int *lock_count;
    qmDrawOptions options;
    int transformed;
    int layers;
    qmos_timeval mark;
};

struct qmAnimPlayArgs {
    int x, y;
    int speed, times;
    int async;
    int disk;
    int option_index; // a table of draw options, 0 none
};

// The playback clock and the pause between frames; tests put their own. Monotonic time and
// display_sleep by default.
struct qmAnimPlayClock {
    void (*now)(qmos_timeval *tv);
    int (*sleep)(qmVmState *L, int ms);
};
extern qmAnimPlayClock anim_play_clock;

// Speed constants to milliseconds per frame (-4 stays: each frame's own delay).
int64_t anim_speed_ms(int speed);
// Plays the anim: 0 (synchronous, or async with *async_handle set), or an error code.
int anim_play(qmVmState *L, const qmidinfo *id, const qmAnimPlayArgs *args, void **async_handle);
int anim_play_save_under(qmAnimPlay *p, int x, int y, int width, int height);
int anim_play_step(qmAnimPlay *p, int *done);
void anim_play_free(qmAnimPlay *p);
