// Coroutine commands for engine tests: create(f), resume(co, ...) and yield(...), as scripts reach
// coroutines through the system library.
#pragma once
#include "engine/api.h"
#include "engine/vm.h"

namespace coroutine_commands {

// create(f): a new coroutine that will run f.
inline int create_cmd(qmVmState *L) {
    qmVmState *co = vm_new_thread(L);
    vm_push_copy(L, 1);
    vm_move_values(L, co, 1);
    return 1;
}

// resume(co, ...): the resume's code, then the values the coroutine yielded or returned.
inline int resume_cmd(qmVmState *L) {
    qmVmState *co = vm_to_thread(L, 1);
    const int n = vm_get_top(L) - 1;
    vm_move_values(L, co, n);
    const int code = vm_resume(co, n);
    vm_push_number(L, code);
    if (code != 0) return 1;
    // a hook that yielded leaves a script frame suspended: its registers are no results
    const bool hook_yield = co->frame != co->frames && !(co->frame->flags & VM_CF_COMMAND);
    const int results = hook_yield ? 0 : vm_get_top(co);
    vm_check_stack(L, results);
    vm_move_values(co, L, results);
    return results + 1;
}

inline int yield_cmd(qmVmState *L) {
    return vm_yield(L, vm_get_top(L));
}

} // namespace coroutine_commands
