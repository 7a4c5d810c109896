// The harness that the command targets share (commands_harness.cpp): fuzz_commands runs the commands on
// displays whose windows live in memory, fuzz_commands_window on the player's own SDL back end under
// SDL's offscreen driver, fuzz_commands_poster on memory displays with a plug-in posting from a thread of
// its own (commands_poster.h) and a file adapter that answers wrongly (commands_hostile.h). One input
// format for all (commands_input.h).
#pragma once
#include <cstddef>
#include <cstdint>

namespace cmdfuzz {

enum class Target { memory, window, poster };

// Before the first input: seed folders named relatively on the command line become absolute, since
// every input runs in a folder of its own; poster and hostile: the paths of the poster plug-in and of the
// hostile file adapter (fuzz_commands_poster).
void harness_initialize(int *argc, char ***argv, const char *poster = nullptr, const char *hostile = nullptr);
// One input; the target is fixed for the process.
int harness_run(const uint8_t *data, size_t size, Target target);

} // namespace cmdfuzz
