// The hostile file adapter under the commands (commands_hostile.h). The call the input makes:
//   fuzz_files_hostile(mode, amount)  mode % 256 is the adapter's mask (tests/plugins/fixtures/hostilefs.c:
//                                     bits 0-3 the counts of its reads and writes, 0 true, 1 above the
//                                     request, 2 below 0, 3 short, 4 an error half-way, 5 nothing; 16 a
//                                     size beyond the file's, 32 one below -1 with a full path that does
//                                     not end, 64 positions below -1 and values that are no byte, 128 a
//                                     stream that cannot seek; nil or 0: off, the player's own files serve
//                                     every name); amount 0 to 2^62 (nil: 0) how far it lies
// It takes effect for the files opened after it, among them those the FileLines iterators and
// asynchronous operations of the input open later.
#include "commands_hostile.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/api.h"
#include "engine/vm.h"

namespace {

void (*set_mode)(int mode, int64_t amount) = nullptr;

int cmd_hostile(qmVmState *L) {
    int mode = 0;
    if (vm_is_number(L, 1)) {
        const double n = vm_to_number(L, 1);
        mode = std::isnan(n) || n < 0 || n > 1e9 ? 0 : int(n) % 256;
    }
    int64_t amount = 0;
    if (vm_is_number(L, 2)) {
        const double n = vm_to_number(L, 2);
        amount = !(n > 0) ? 0 : n >= 4611686018427387904.0 ? int64_t(1) << 62 : int64_t(n);
    }
    set_mode(mode, amount);
    return 0;
}

} // namespace

namespace cmdfuzz {

const char *const hostile_calls[1] = {"fuzz_files_hostile"};

void hostile_start_once(const char *path) {
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "fuzz_commands_poster: %s\n", dlerror());
        std::abort();
    }
    set_mode = reinterpret_cast<void (*)(int, int64_t)>(dlsym(library, "hostilefs_set"));
    if (!set_mode) {
        std::fprintf(stderr, "fuzz_commands_poster: %s lacks hostilefs_set\n", path);
        std::abort();
    }
}

void hostile_begin_input(qmVmState *L) {
    vm_push_string(L, hostile_calls[0]);
    vm_push_command(L, cmd_hostile, 0);
    vm_set_field(L, VM_GLOBALS_INDEX);
    set_mode(0, 0);
}

void hostile_end_input() {
    set_mode(0, 0);
}

} // namespace cmdfuzz
