// The plug-in thread of fuzz_commands_poster (commands_poster.cpp): the poster test plug-in
// (tests/plugins/fixtures/poster.c), loaded for every input as LoadPlugin loads it, posts input for a
// display, user messages and events of a type it registers from a thread of its own, while the input's
// calls make, open and free displays and wait. The input starts, stops and aims it through three calls
// that join the shared calls (commands_input.h).
#pragma once
struct qmVmState;

namespace cmdfuzz {

// The calls the input makes, which the harness appends to the command list and its shared calls.
extern const char *const poster_calls[3];
// Once per process: the library held open for the process, so that LoadPlugin's open and close for
// every input find it loaded (its functions, and coverage counters that stay mapped).
void poster_start_once(const char *path);
// Per engine, after the plug-in is loaded and display 1 is open: the calls registered as globals, the
// plug-in's event type registered, display 1 its target. The thread is not running.
void poster_begin_input(qmVmState *L);
// After the input, once the plug-in is unloaded (its thread stopped): with trace, what the posts were
// answered on stderr; the counts start again.
void poster_end_input(bool trace);

} // namespace cmdfuzz
