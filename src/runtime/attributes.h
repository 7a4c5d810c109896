// Three small registries through which subsystems and plug-ins reach the runtime without knowing each
// other: runtime attributes read and written by numeric tags, plug-in hooks of five kinds run at fixed
// moments, and calls of global script functions by name with typed arguments.
#pragma once
#include "engine/state.h"

// --- runtime attributes ---

// The tags the runtime serves itself; every other tag goes to the registered callbacks.
enum : int {
    RT_QUIET = 1,             // no loading lines on the console
    RT_DECLARING = 5,         // the applet's declared objects are being created
    RT_CALLBACK_NESTING = 10, // set: nonzero adds 1, zero subtracts 1
    RT_EXITONERROR = 11,      // errors stop the script
    RT_ERROR_POSITIONS = 22,  // error reports carry file and line (set only)
};

// The values behind those tags. The error handling and the console read them directly on their hot
// paths; everything else goes through set_runtime_attrs and get_runtime_attrs.
struct qmRuntimeAttrs {
    int quiet;
    int declaring;
    int callback_nesting;
    int exit_on_error;
    int error_positions;
};
extern qmRuntimeAttrs runtime_attrs;

// A callback returns nonzero when it handled the tag.
using qmAttrSetter = int (*)(qmVmState *L, int tag, int value);
using qmAttrGetter = int (*)(qmVmState *L, int tag, unsigned *out);

// set_runtime_attrs(L, tag, int value, ..., 0) and get_runtime_attrs(L, tag, int *out, ..., 0) return the
// number of tags handled; a tag nobody serves is skipped and not counted. Some getters take a record
// of their own as the out pointer (the sound code reads a qmidinfo there).
int set_runtime_attrs(qmVmState *L, int tag, ...);
int get_runtime_attrs(qmVmState *L, int tag, ...);
// Append a callback; 0, or 1000 when out of memory.
int add_runtime_attr_setter(qmAttrSetter fn);
int add_runtime_attr_getter(qmAttrGetter fn);
void free_runtime_attr_callbacks();

// --- plug-in hooks ---

enum : int {
    HOOK_KIND_LOOP = 0,        // int(user data): run by nobody
    HOOK_KIND_PUMP = 1,        // int(state, user data): every event pump; nonzero stops the pump
    HOOK_KIND_VALUE = 2,       // void(int value, user data): run by nobody
    HOOK_KIND_LEGACY_TEXT = 3, // void(int value, user data): the switch to ISO 8859-1 text mode
    HOOK_KIND_DROP = 4,        // void(pointer, int value, user data): a display's drop handler changed
    HOOK_KIND_COUNT = 5
};

using qmHookCallback = void (*)(); // the callback as registered; called with its kind's signature
using qmHookLoopFunc = int (*)(void *user);
using qmHookPumpFunc = int (*)(qmVmState *L, void *user);
using qmHookValueFunc = void (*)(int value, void *user);
using qmHookDropFunc = void (*)(void *pointer, int value, void *user);

struct qmHook {
    qmHook *next;
    int kind;
    int foreign; // called through the OS layer's foreign-call gate
    void *user_data;
    int disabled;
    int suspended;
    // one slot per kind; only the slot of the hook's kind is set
    qmHookLoopFunc loop;
    qmHookPumpFunc pump;
    qmHookValueFunc value;
    qmHookValueFunc legacy_text;
    qmHookDropFunc drop;
    int removed; // unlinked at the end of the run of hooks that removed it
};

// The new hook at the tail of the list; null for a kind outside 0..4 or when out of memory.
qmHook *add_hook(int kind, qmHookCallback fn, void *user_data, int foreign);
// Sets the disabled flag; returns the hook, or null when it is not registered.
qmHook *disable_hook(qmHook *hook, int flag);
// Unlinks and frees a registered hook; anything else is ignored.
void remove_hook(qmHook *hook);
// Sets or clears the suspended flag of every hook registered so far.
void suspend_hooks(int flag);
// Calls the hooks of the kind that are neither disabled nor suspended, in registration order. Kind 1
// stops at the first nonzero result and returns it; every other kind returns 0.
int run_hooks(qmVmState *L, int kind, void *pointer, int value);
// 1 when a hook of the kind would run now (registered, neither disabled nor suspended), else 0.
int have_hooks(int kind);
void free_hooks();

// --- calls of global script functions ---

// Type words of call_script_function's arguments; each but SCRIPT_ARG_NIL is followed by a value word.
enum : int {
    SCRIPT_ARG_INT = 0,
    SCRIPT_ARG_UINT = 1,
    SCRIPT_ARG_STRING = 2,
    SCRIPT_ARG_NIL = 3,
    SCRIPT_ARG_POINTER = 4,
    SCRIPT_ARG_ID = 5
};

// Calls the global of that name (lower-cased, at most 63 bytes of it) with count typed arguments for
// results results (-1 all), as vm_call does: returns a called command's error code or 0, the results
// stay on the stack, and errors of script code are raised. A null state does nothing and returns 0.
int call_script_function(qmVmState *L, const char *name, int results, int count, ...);

// --- program-wide state ---

// Frees the callbacks and hooks and restores the attributes to their start values.
void attributes_reset();
