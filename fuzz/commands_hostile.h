// The hostile file adapter of fuzz_commands_poster (commands_hostile.cpp): the test plug-in
// tests/plugins/fixtures/hostilefs.c, loaded for every input as LoadPlugin loads it, joins the file
// adapters' list and, once the input turns it on, serves every file it can open in the input's folder
// with wrong answers: counts above the request or below 0, short reads, a read error half-way, nothing
// at all, sizes and positions that cannot be, a stream that cannot seek. The input chooses through one
// call that joins the shared calls (commands_input.h).
#pragma once
struct qmVmState;

namespace cmdfuzz {

// The call the input makes, which the harness appends to the command list and its shared calls after the
// poster's.
extern const char *const hostile_calls[1];
// Once per process: the library held open for the process, so that LoadPlugin's open and close for every
// input find it loaded and its switch stays reachable.
void hostile_start_once(const char *path);
// Per engine, after the plug-in is loaded: the call registered as a global; the adapter is off (it
// declines every name) until the input turns it on.
void hostile_begin_input(qmVmState *L);
// After the input: off again.
void hostile_end_input();

} // namespace cmdfuzz
