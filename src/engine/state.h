// The two state records: qmVmShared (one per engine) and qmVmState (one per coroutine, the main
// state first), the call frames and the recovery records of protected runs.
#pragma once
#include "object.h"

// Call-frame flags.
enum : int {
    VM_CF_COMMAND = 1,
    VM_CF_INTERPRETED = 2, // an interpreter runs this frame
    VM_CF_CALLING = 4,     // calling another script frame in the same interpreter invocation
    VM_CF_SAVEDPC = 8,     // saved_pc is valid
    VM_CF_SUSPENDED = 16   // suspended by a yield
};

struct qmCallFrame {
    qmValue *base; // first register or argument slot; the function sits just below
    qmValue *top;  // highest slot the function may use
    int flags;
    int saved_pc;               // script frames: instruction index
    const uint32_t **live_pc;   // script frames: the running interpreter's position
    int tail_calls;             // script frames
};

struct qmRecovery {
    qmRecovery *prev;
    int status; // the error code thrown, 0 none
};

using qmPanicFunc = int (*)(qmVmState *);

struct qmVmShared {
    // string table
    qmString **str_buckets;
    uint32_t str_count;
    uint32_t str_bucket_count; // a power of two
    qmGCObject *objects;       // every collectable object but userdata and the main state
    qmGCObject *userdata;
    qmGCObject *finalise;      // userdata waiting for their finaliser
    char *buffer;              // string-building buffer shared by the chunk reader and concatenation
    size_t buffer_size;
    size_t gc_threshold;
    size_t bytes_in_use;
    qmPanicFunc panic;
    qmValue registry;
    qmValue default_meta;
    qmVmState *main_state;
    qmNode empty_node;
    qmString *event_names[VM_EV_COUNT];
};

using qmHookFunc = void (*)(qmVmState *, struct qmDebugInfo *, int *);
struct qmGosubEntry; // a return position of the shared Gosub stack (execute.cpp)

struct qmVmState : qmGCObject {
    qmValue *top;
    qmValue *base;
    qmVmShared *shared;
    qmCallFrame *frame;      // current call frame
    qmValue *stack_last;     // last usable slot (size minus the slack)
    qmValue *stack;
    int stack_size;          // slots
    qmCallFrame *frame_end;  // last frame of the array
    qmCallFrame *frames;
    uint16_t frame_count;    // size of the frame array
    uint16_t native_depth;
    uint8_t hook_mask;       // 1 call, 2 return, 4 line, 8 count
    uint8_t hook_allowed;
    uint8_t hook_started;
    int base_hook_count;
    int hook_count;
    qmHookFunc hook;
    qmValue globals;
    qmGCObject *open_upvalues; // sorted by stack slot, highest first
    qmGCObject *gray_next;
    qmRecovery *recovery;      // innermost protected run
    ptrdiff_t errfunc;         // byte offset of the error function from the stack start, 0 none
    // Gosub returns of a suspended coroutine, kept off the shared stack until it is resumed
    qmGosubEntry *gosub_parked;
    int gosub_parked_count;
};

constexpr int VM_STACK_SLACK = 6;
constexpr int VM_BASIC_STACK = 45;     // 39 usable plus the slack
constexpr int VM_BASIC_FRAMES = 8;
constexpr int VM_MIN_STRTAB = 32;
constexpr int VM_COMMAND_MIN_STACK = 20;

// Pseudo-indices of the stack interface.
constexpr int VM_REGISTRY_INDEX = -10000;
constexpr int VM_GLOBALS_INDEX = -10001;
inline constexpr int vm_upvalue_index(int n) { return VM_GLOBALS_INDEX - n; }
