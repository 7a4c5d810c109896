// Fuzz target for every command of every library (commands_harness.h), on displays whose windows live in
// memory: the back end fills only what a display needs, so that an input costs little more than its
// calls. fuzz_commands_window runs the same inputs on the player's own window code.
#include "commands_harness.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    cmdfuzz::harness_initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return cmdfuzz::harness_run(data, size, cmdfuzz::Target::memory);
}
