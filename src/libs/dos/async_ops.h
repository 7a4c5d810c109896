// Asynchronous operations: long file work (and the network library's transfers) cut into steps that run
// on the script's thread. A synchronous run calls the steps inside its command, letting the platform
// handle events in between; an asynchronous one hands the script a handle that it drives with
// ContinueAsyncOperation or ends with CancelAsyncOperation.
#pragma once
#include "engine/errarg.h"
#include "engine/state.h"
#include "runtime/objects.h"

struct qmAsyncOp;

// Does the next piece of work: 0, an error code (1000 and up), 1003 to abort quietly, or a small count of
// results it pushed. Sets *done when the operation is complete.
using qmAsyncStepFunc = int (*)(qmVmState *L, qmAsyncOp *op, int *done);
// Releases everything the operation owns (the payload included); called once, before the node goes.
using qmAsyncFreeFunc = void (*)(qmVmState *L, qmAsyncOp *op);

struct qmAsyncOp {
    objectheaderinfo header; // type OBJ_ASYNCOBJ; id 0, the handle is the node itself
    qmAsyncOp *next;         // new nodes go to the end
    int delay;               // a synchronous run sleeps 1 ms between steps
    qmAsyncStepFunc step;
    qmAsyncFreeFunc free;
    void *payload; // the operation's own data
    int running;   // steps of this node on the stack (a callback may run script code inside one)
    int cancelled; // freed while a step ran: the node goes when the outermost step returns
    // Undoes the piece in progress when a synchronous run stops before the operation is done (a quit
    // request): a copy's cut destination goes. Null when nothing is left half-done; called before free.
    qmAsyncFreeFunc abort;
    // The error that ended the operation (its last step failed): its payload is freed, and every later
    // step answers this error again with the message's argument it had, until the node is cancelled.
    int ended;
    int ended_number;
    char ended_text[ERRARG_TEXT_SIZE];
};

// The operation list (registered by the dos library's opener).
extern qmAsyncOp *async_op_list;
int register_async_op_list(); // 0 or 1000

// A zeroed node with header, step, free and payload set; null when out of memory (nothing is freed).
qmAsyncOp *new_async_op(qmAsyncStepFunc step, qmAsyncFreeFunc free, void *payload);

// Appends the node to the list. With async set pushes its handle and returns 1. Otherwise runs the steps
// until one returns nonzero, the operation is done, or the event pump asks the script to stop; then
// unlinks and frees the node. A step's own 1003 (a callback's abort) answers 0; a stop of the pump before
// the operation is done calls its abort and answers the pump's code (1003 for a quit request, whose end
// flag ends the script at its next line). The node is freed as well when a step raises a script error.
int run_async_op(qmVmState *L, qmAsyncOp *op, int async);

// The node the reference names; null with 1041 (a handle) or 1642 (an id, as the message's number).
qmAsyncOp *find_async_op(const qmidinfo *id, int *code);
// One step of a listed operation, as ContinueAsyncOperation runs it: pushes the done flag as a boolean
// below the step's results and returns the count; an error result (1000 and up, not 1003) is returned and
// the operation stays listed; a finished, aborted or meanwhile cancelled operation is freed. An error of
// the step that ends the operation (its done flag set) frees its payload there, once, and is answered
// again by every later step without running one. A step of the operation that is already running (its
// callback continuing it) is refused with 1055.
int continue_async_op(qmVmState *L, qmAsyncOp *op);
// Unlinks the node (when listed), calls its free function, frees its object data and the node. While one
// of its steps is running (a callback cancelled it) the node is only unlinked and marked; the step
// finishes on live data and the node is freed when it returns.
void free_async_op(qmVmState *L, qmAsyncOp *op);
// Whether the innermost running step's operation has been cancelled meanwhile (callbacks then abort).
int async_op_cancelled();
// Frees every listed operation (shutdown).
void free_all_async_ops(qmVmState *L);
// Whether the operations are freed because the player ends: what a cancel would keep of a piece in
// progress (a cut copy) goes instead.
int async_ops_ending();

// --- callbacks: a script function called with one table, its number result read back ---

// Pushes the function of callback_ref and a new table holding "action" and, when userdata_ref is not
// -1, "userdata". The caller adds its fields to the table on the stack top, then calls finish.
void async_callback_begin(qmVmState *L, int callback_ref, int action, int userdata_ref);
// Calls the function protected (callback nesting raised) with the table: 0 with its result as a number
// (not a number: 0) in *result, the call's error code, or 1003 when the script has been asked to end or
// the callback cancelled the running operation.
int async_callback_finish(qmVmState *L, double *result);

// Hands the platform its pending events between steps: 0, or the code that stops the script (a quit
// request gives 1003).
int async_pump_events(qmVmState *L);
