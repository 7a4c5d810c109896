// The coroutine commands of the system library: engine coroutines on the script thread, created with
// the per-line hook installed, resumed with values moved across stacks, and their states.
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "libs/system/tables.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

// The script's CR_ constants.
enum : int { CR_RUNNING = 0, CR_SUSPENDED = 1, CR_DEAD = 2 };

// A command hands back at most this many results: larger counts read as error codes.
constexpr int MAX_RESULTS = 999;

} // namespace

int cmd_create_coroutine(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    arg_check_function(L, 1);
    qmVmState *co = vm_new_thread(L);
    if (install_line_hook) install_line_hook(co);
    vm_push_copy(L, 1);
    vm_move_values(L, co, 1);
    return 1;
}

int cmd_resume_coroutine(qmVmState *L) {
    check_args(L, 1, -1, 0, 0);
    qmVmState *co = arg_check_coroutine(L, 1);
    const int nargs = vm_get_top(L) - 1;
    if (co == L) return ERR_NONSUSPENDEDRESUME; // the caller itself is running
    if (!vm_check_stack(co, nargs)) return ERR_STACK;
    vm_move_values(L, co, nargs);
    if (const int status = vm_resume(co, nargs)) {
        // Refused before it ran (dead, not suspended, nested too deep): the arguments are taken back,
        // or a finished coroutine would look suspended. One that ran and failed has an empty stack.
        if (nargs > 0 && vm_get_top(co) >= nargs) vm_set_top(co, -nargs - 1);
        return status;
    }
    const int n = vm_get_top(co);
    if (n > MAX_RESULTS || !vm_check_stack(L, n)) {
        vm_set_top(co, 0); // undeliverable; a finished coroutine must read as dead
        return ERR_STACK;
    }
    vm_move_values(co, L, n);
    return n;
}

int cmd_yield_coroutine(qmVmState *L) {
    return vm_yield(L, vm_get_top(L));
}

int cmd_get_coroutine_status(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmVmState *co = arg_check_coroutine(L, 1);
    int status = CR_DEAD;
    if (co == L)
        status = CR_RUNNING;
    else if (co->frame != co->frames || co->top > co->base)
        status = CR_SUSPENDED; // an active call level, or values waiting on its stack
    vm_push_number(L, status);
    return 1;
}
