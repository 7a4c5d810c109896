// Asynchronous draw objects (object type 37): an effect, a move or an anim that draws one frame per
// step instead of all at once. The registry steps and retires them and carries the query protocol
// between the layer engine and the client (effect engine, move engine, anim player) that owns each.
#pragma once
#include "runtime/objects.h"

struct qmVmState;
struct displayarrayinfo;

enum : int { ADF_FX = 0, ADF_MOVEOBJECT = 1, ADF_ANIM = 2 };

// Query codes; the argument's meaning depends on the code.
enum : int {
    ADQ_LAYER_REMOVED = 0, // argument: the layer being removed
    ADQ_LAYER_CHANGED = 1, // argument: the layer whose size or images changed
    ADQ_FRAME_COUNT = 2,   // answer the number of frames
    ADQ_CURRENT_FRAME = 3, // answer the current frame
    ADQ_JUMP = 4,          // argument: int * holding the frame; answer an error code
    ADQ_REDRAW = 5,        // draw the current frame again
    ADQ_DRAWN_OBJECT = 6,  // argument: void ** receiving the layer (or object) drawn
    ADQ_FX_OBJECT = 7,     // argument: void ** receiving the object an effect shows
    ADQ_BGPIC_STEP = 8,    // argument: non-null when a step on a bgpic output begins, null when it ended
};

using qmAsyncStepFunc = int (*)(void *user_data, int *finished);
using qmAsyncFinishFunc = void (*)(void *user_data, int normal);
using qmAsyncFreeFunc = void (*)(void *user_data, int normal);
using qmAsyncQueryFunc = int (*)(int code, void *argument, void *user_data);

struct qmAsyncDraw {
    objectheaderinfo header; // type 37, id 0, the node as handle
    qmAsyncDraw *next;
    displayarrayinfo *output; // the display that was current at registration
    int kind;                 // ADF_*
    int finished;
    qmAsyncStepFunc step;
    qmAsyncFinishFunc finish; // may be null
    qmAsyncFreeFunc free;
    qmAsyncQueryFunc query; // may be null
    void *user_data;
    // what drawing used when the object was registered: every step draws as the synchronous form would
    // have, whatever the script set meanwhile
    int palette_mode, draw_pen, dither_mode;
};

// What the registry needs of the layer engine: the full bounds of the drawn layer added to the damage
// list of the display's output (by default through layer_add_damage; tests put their own). Empty:
// nothing is added.
struct qmAsyncDrawServices {
    void (*add_layer_damage)(qmVmState *L, displayarrayinfo *display, void *layer);
};
extern qmAsyncDrawServices asyncdraw_services;

// Registers the list with the object registry and fills the display code's slot that frees every
// object. 0 or 1000.
int asyncdraw_module_init();
// Frees every object (as asyncdraw_free_all) and empties the display code's slot.
void asyncdraw_module_shutdown(qmVmState *L);

// The first node; null when none.
qmAsyncDraw *asyncdraw_first();

// Appends a zero-filled node for the current display and drawing state; the spare word is not used. 0 or
// 1000.
int asyncdraw_register(int kind, qmAsyncStepFunc step, int spare, qmAsyncFinishFunc finish,
                       qmAsyncFreeFunc free, qmAsyncQueryFunc query, void *user_data, qmAsyncDraw **out);
// retire 0 draws a frame (the step's error is returned unchanged and the object stays); retire 1
// ends the object normally and frees it.
int asyncdraw_step(qmVmState *L, qmAsyncDraw *node, int retire);
// FinishAsyncDraw: the finish callback and the free callback told whether the object had finished,
// then the node unlinked and freed.
void asyncdraw_finish(qmVmState *L, qmAsyncDraw *node);
// Unlinks and frees the node at once, without the finish callback.
void asyncdraw_cancel(qmVmState *L, qmAsyncDraw *node);
// Frees every node (the free callbacks get 0); the list is empty afterwards.
void asyncdraw_free_all(qmVmState *L);
// Any object draws to the display.
bool asyncdraw_on_output(const displayarrayinfo *display);
// What the first effect object that reports one shows (query 7); null when none.
void *asyncdraw_fx_object();
// The object's answer to the query, asked on its own display with the drawing state of its call (a jump
// or a redraw draws); -1 without a query callback.
int asyncdraw_ask(qmAsyncDraw *node, int code, void *argument);
// Sends the code to every object with a query callback; an answer of 1066 marks it finished.
int asyncdraw_broadcast(int code, void *argument);
// Any object answers query 6 with the object.
bool asyncdraw_uses(const void *object);

// The node with that handle, or null.
qmAsyncDraw *asyncdraw_find(const void *handle);
// One AsyncDrawFrame call without a frame number: 1379 while another display than the object's is
// current; a finished object is retired (*done 1), else stepped once (*done 0).
int asyncdraw_frame(qmVmState *L, qmAsyncDraw *node, int *done);
