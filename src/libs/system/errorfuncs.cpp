// The system library's state and exit code, and the error handling between commands, the engine and
// the script's error function. The engine decides on the code, the errors-stop flag and its running
// guard; the conditions it does not know of (callbacks, plug-ins) are decided here.
#include "libs/system/errorfuncs.h"

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/vm.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"

qmSystemState system_state = {AUX_NO_REF, 0, 0, 0};
void (*system_free_deferred_objects)(qmVmState *L) = nullptr;

namespace {

int exit_code = 0;

bool error_function_wanted() {
    return system_state.error_function_ref != AUX_NO_REF && runtime_attrs.callback_nesting == 0 &&
           !system_state.error_handling_suspended;
}

// The engine's side of the path: a declined call leaves the command's code standing.
int engine_error_function(qmVmState *L, int code) {
    return error_function_wanted() ? invoke_error_function(L, code) : code;
}

void release_error_function(qmVmState *L) {
    if (system_state.error_function_ref == AUX_NO_REF) return;
    const int ref = system_state.error_function_ref;
    system_state.error_function_ref = AUX_NO_REF;
    if (L) ref_release(L, VM_REGISTRY_INDEX, ref);
}

} // namespace

int program_exit_code() {
    return exit_code;
}

void set_program_exit_code(int code) {
    exit_code = code;
}

void system_errors_open() {
    vm_get_last_error_command = cmd_get_last_error;
    vm_invoke_error_function = engine_error_function;
}

void system_errors_close(qmVmState *L) {
    release_error_function(L);
    if (vm_get_last_error_command == cmd_get_last_error) vm_get_last_error_command = nullptr;
    if (vm_invoke_error_function == engine_error_function) vm_invoke_error_function = nullptr;
}

// --- the script's error function ---

int invoke_error_function(qmVmState *L, int code) {
    capture_error_context(L);
    char message[ERROR_TEXT_SIZE];
    get_error_text(code, message, sizeof message);
    vm_check_stack(L, 5);
    vm_direct_get_index(L, VM_REGISTRY_INDEX, system_state.error_function_ref);
    vm_push_number(L, code);
    vm_push_string(L, message);
    vm_push_string(L, error_context().function_name);
    vm_push_number(L, get_current_line(L));
    clear_error_context();
    // raised nesting: a command failing inside the function raises at once instead of calling it again
    set_runtime_attrs(L, RT_CALLBACK_NESTING, 1, 0);
    const int result = vm_protected_call(L, 4, 0, 0);
    set_runtime_attrs(L, RT_CALLBACK_NESTING, 0, 0);
    return result;
}

int error_handler_enabled() {
    return runtime_attrs.exit_on_error && !vm_error_function_running && error_function_wanted();
}

int call_error_handler(qmVmState *L, int code) {
    if (!error_handler_enabled()) return code;
    struct Running {
        Running() { vm_error_function_running = true; }
        ~Running() { vm_error_function_running = false; }
    } running;
    return invoke_error_function(L, code);
}

// --- commands ---

int cmd_exit_on_error(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    set_runtime_attrs(L, RT_EXITONERROR, arg_check_integer(L, 1), 0);
    return 0;
}

int cmd_raise_on_error(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    release_error_function(L);
    if (vm_type(L, 1) == QM_TFUNCTION) {
        vm_push_copy(L, 1);
        system_state.error_function_ref = ref_create(L, VM_REGISTRY_INDEX);
    }
    return 0;
}

int cmd_error(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    set_error_string(arg_check_string(L, 1, nullptr));
    return ERR_ERRORCALLED;
}

int cmd_end(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    set_program_exit_code(arg_opt_integer(L, 1, 0));
    script_end_flag = true;
    return ERR_USERABORT;
}

int cmd_get_last_error(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_push_number(L, get_last_error_code());
    return 1;
}

int cmd_get_error_name(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    char message[ERROR_TEXT_SIZE];
    get_error_text(arg_check_integer(L, 1), message, sizeof message);
    vm_push_string(L, message);
    return 1;
}

int cmd_assert(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    if (vm_nodebug) return 0;
    const int type = vm_type(L, 1);
    // a NaN is not equal to 0 and passes
    if (type == QM_TNIL || (type == QM_TNUMBER && vm_to_number(L, 1) == 0)) return ERR_ASSERTFAILED;
    vm_push_copy(L, 1);
    return 1;
}
