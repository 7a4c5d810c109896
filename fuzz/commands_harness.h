// The harness that the command targets share (commands_harness.cpp): fuzz_commands runs the commands on
// displays whose windows live in memory, fuzz_commands_window on the player's own SDL back end under
// SDL's offscreen driver. One input format for both (commands_input.h).
#pragma once
#include <cstddef>
#include <cstdint>

namespace cmdfuzz {

// Before the first input: seed folders named relatively on the command line become absolute, since
// every input runs in a folder of its own.
void harness_initialize(int *argc, char ***argv);
// One input; window: the SDL back end instead of windows in memory (fixed for the process).
int harness_run(const uint8_t *data, size_t size, bool window);

} // namespace cmdfuzz
