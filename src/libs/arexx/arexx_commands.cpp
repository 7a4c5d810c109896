// The arexx library: its commands exist so that applets using them load and run, but inter-process
// message ports of that kind are not available here, so each fails with 1288 before reading anything.
#include "libs/arexx/arexx_commands.h"

#include "engine/api.h"
#include "engine/errcodes.h"
#include "runtime/command.h"

namespace {

int unsupported(qmVmState *) {
    return ERR_UNSUPPORTEDFEAT;
}

} // namespace

const qmCommandEntry arexx_commands[] = {
    {"SendRexxCommand", unsupported},
    {"RunRexxScript", unsupported},
    {"CreateRexxPort", unsupported},
    {nullptr, nullptr},
};

int open_arexx_library(qmVmState *L) {
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, arexx_commands, 0);
    vm_set_top(L, -2);
    return record_library(arexx_commands, "arexx");
}
