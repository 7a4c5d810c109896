// The math library's command table and opener.
#include "libs/math/math_commands.h"

#include "engine/api.h"
#include "runtime/command.h"

const qmCommandEntry math_commands[] = {
    {nullptr, nullptr},
};

int open_math_library(qmVmState *L) {
    vm_push_copy(L, VM_GLOBALS_INDEX); // commands become globals
    register_library(L, nullptr, math_commands, 0);
    vm_set_top(L, -2);
    return record_library(math_commands, "math");
}
