// The system library as a whole (its program-wide state, opener and shutdown, the exit code that End
// leaves for start-up) and the error handling between commands, the engine and the script's error
// function: ExitOnError, RaiseOnError, Error, End, GetLastError and the path plug-ins share.
#pragma once
#include "engine/aux.h"
#include "engine/state.h"

// --- library state, one for the whole program ---

// The switches scripts steer. The debug-off flag (NODEBUG) is the engine's vm_nodebug, so the call
// trace and the debug commands agree; the errors-stop flag is the runtime attribute RT_EXITONERROR.
struct qmSystemState {
    int error_function_ref; // registry reference of the RaiseOnError function, AUX_NO_REF for none
    int single_music;       // legacy switch read by the sound library; 1 once the library is open
    int line_based_shapes;  // legacy switch read by the draw library
    // set by the plug-in host while a plug-in has suspended error handling
    int error_handling_suspended;
};
extern qmSystemState system_state;

// Frees the objects whose release was deferred while layers still showed them; CollectGarbage calls it.
// The library's opener installs the layer engine's purge of all five kinds; empty: nothing is freed.
extern void (*system_free_deferred_objects)(qmVmState *L);

// The exit status the program returns when the script ends normally or through End: 0 until End
// stores its number. Start-up reads it after the script has ended.
int program_exit_code();
void set_program_exit_code(int code);

// The constants of the library (without the ERR_* codes, which come from the runtime's message table),
// ended by an entry with a null name.
extern const qmConstantEntry system_constants[];
// The command table of the whole library (every part's commands), ended by an entry with a null name;
// recorded under the name "system".
const qmCommandEntry *system_command_table();

// Called once at start-up with the main state, in a protected run (registering can raise 1000):
// registers the commands as globals and the constants, records the library and installs the error
// function path in the engine. 0, or 1000 when the library record cannot be allocated.
int open_system_library(qmVmState *L);
// Called once during shutdown: releases the error function and takes the library's hooks out of the
// engine. Returns 0.
int system_shutdown(qmVmState *L);
// The error handling's share of those two: GetLastError and the error function path into the engine,
// and out again with the error function released.
void system_errors_open();
void system_errors_close(qmVmState *L);

// --- the script's error function ---

// Calls the error function with (code, message, function name, line) in a protected call with the
// callback nesting raised; 0 when it returned normally, else the code of its error. The engine's
// command path reaches it through vm_invoke_error_function, which declines (returns the code) unless an
// error function is installed, no callback is running and no plug-in has suspended error handling.
int invoke_error_function(qmVmState *L, int code);
// For plug-ins: 1 when a reported code would go to the error function (apart from the code itself).
int error_handler_enabled();
// For plug-ins: the error function's result for the code when error_handler_enabled(), else the code.
int call_error_handler(qmVmState *L, int code);

// --- commands ---

int cmd_exit_on_error(qmVmState *L);
int cmd_raise_on_error(qmVmState *L);
int cmd_error(qmVmState *L);
int cmd_end(qmVmState *L);
int cmd_get_last_error(qmVmState *L);
int cmd_get_error_name(qmVmState *L);
int cmd_assert(qmVmState *L);
