// Moving objects: one engine that moves a brush, anim, text object, layer or sprite (or an image set that
// the transition engine hands over) from a start to an end point in steps, with the bounce, smooth-stop,
// damped, sine and curve effects. A move runs inside its command, as an async draw object, or driven
// step by step by the transition engine. Coordinates, distances and paths are kept in 64 bits.
#pragma once
#include <cstdint>

#include "anims/anim.h"
#include "objects/bgpic.h"
#include "os/qmos.h"

struct qmLayer;

enum : int {
    MOVEFX_NONE = 0,
    BOUNCE = 1,
    SMOOTHOUT = 2,
    DAMPED = 3,
    SINE = 4,
    BIGSINE = 5,
    LOWERCURVE = 6,
    UPPERCURVE = 7
};
enum : int { MOVE_IMAGESET = 7 }; // the object type of a driven move of the transition engine's images
constexpr int MOVE_SINE_ENTRIES = 79;

struct qmMoveRequest;
using qmMoveStepFunc = int (*)(qmMoveRequest *request, int *done);
using qmMoveFreeFunc = void (*)(qmMoveRequest *request);

struct qmMoveRequest {
    qmVmState *L;
    qmImageSet images; // borrowed from the object (an anim's current frame: owned while fetched)
    qmBitmap *work, *work_pens, *back, *back_pens;
    const uint32_t *palette;
    int pen;
    int type;    // OBJ_BRUSH, OBJ_ANIM, OBJ_TEXTOBJECT, OBJ_LAYER, OBJ_SPRITE or MOVE_IMAGESET
    qmidinfo id; // a layer's 1-based position as id
    int fx;
    // the four coordinates as given (resolved by move_object_start)
    int64_t x, y, end_x, end_y, prev_x, prev_y;
    int width, height, depth;
    int64_t speed; // pixels per step, negative when the path runs backwards
    int64_t unit;  // the speed at the start
    int64_t anim_speed;
    int state; // 0 moving, 1..6 bounce phases, 7..8 damped phases, 9 settling after a sine wave
    int64_t zone, decrement;
    int frame, frame_count;
    int direction; // 0 up, 1 up-right, 2 right, ... 7 up-left
    int64_t sine_step, index;
    double table[MOVE_SINE_ENTRIES]; // curves use the first entry: their factor
    qmAnim *anim;
    qmLayer *layer;
    int layer_position; // at the start; the move follows the layer itself, wherever it goes in the list
    // the layer was reported gone with no replacement beside it: it may have changed in place, or its
    // picture may be letting go of all its layers; the next step looks
    int layer_in_doubt;
    int layer_type;
    qmidinfo layer_source;
    int async, driven, disk;
    qmos_timeval next_time;
    int extra_bits;
    qmMoveStepFunc step;
    qmMoveFreeFunc free;
    int *lock;
    int **link_locks; // null-terminated
    int frame_changed;
    // the path: a Bresenham line along the major axis, whose entries (the minor coordinate at each
    // position) are computed when a step needs one, so that its cost follows the steps, not the pixels
    int has_path; // horizontal sine and curve moves have none
    int y_major;
    int64_t path_index;
    int64_t path_length;
    int64_t path_from, path_shift;  // the minor coordinate of entry 0 before the shift, and the shift
    int64_t path_major, path_minor; // the distances the line covers along each axis
    int path_step;                  // -1, 0 or 1: where the minor coordinate goes along the build
    int reverse;
    int picture_relative;
    int has_images; // an anim's current frame images are fetched
    qmFrameImages frame_images;
    const qmBGPic *saved_pic; // the picture the background buffers were saved from
};

// The clock of frame cycling (tests put their own).
struct qmMoveClock {
    void (*now)(qmos_timeval *tv);
};
extern qmMoveClock move_clock;

// Starts the request (a qmos_alloc block, freed by the engine unless driven): 0 when done or driven, 1
// with the async draw object's handle pushed, or an error code (the request is freed unless driven).
int move_object_start(qmMoveRequest *request);
int move_object_step(qmMoveRequest *request, int *done);
void move_request_free(qmMoveRequest *request);
int move_save_background(qmMoveRequest *request);
