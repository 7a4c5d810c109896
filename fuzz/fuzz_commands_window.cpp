// Fuzz target for every command of every library (commands_harness.h) on the player's own SDL back end
// under SDL's offscreen driver: windows, refresh, the scaler, screens and modes, the event pump, input
// and its key map, the drawn menus and the clipboard run under the commands, and the input's events
// reach them as SDL events (commands_platform.cpp).
#include "commands_harness.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    cmdfuzz::harness_initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return cmdfuzz::harness_run(data, size, cmdfuzz::Target::window);
}
