// The platform that the command targets play under the player: displays whose windows live in memory
// (fuzz_commands) or the player's own SDL back end under SDL's offscreen driver (fuzz_commands_window),
// a requester adapter that answers from the input, the player's own dialogs driven by events drawn from
// the input, input posted to the display (as SDL events on the SDL back end), a console that reads a
// fixed text, waits and event pumps that end as a user's quit would once a call has waited or pumped
// long enough, and a network whose only other end is a peer on the loopback interface. What stays out
// of reach is listed in commands_harness.cpp.
#pragma once
#include <vector>

struct qmVmState;

namespace cmdfuzz {

class Drawer;
struct InputEvent;

// Once per process: the display back end (the SDL one with window), the hooks, the adapter and the
// console's text.
void platform_start(bool window);
// Per input: where the answers come from, and everything rewound.
void platform_begin_input(Drawer *drawer);
// Per top-level call: the budgets of waits and pumps start again; dialogs chooses the player's own
// dialogs over the adapter for every requester of the call.
void platform_begin_call(bool dialogs);
// Posts the events onto the current display (before the call that drew them).
void platform_post(qmVmState *L, const std::vector<InputEvent> &events);

// The network (commands_network.cpp), per engine: the commands that would reach another machine are
// wrapped so that only the loopback peer is reached (commands_peer.h), and IsOnline asks the peer. May
// raise (in a protected run).
void network_guard(qmVmState *L);
// Per top-level call: the network time-out back within its bound (a short one, never none).
void network_begin_call();
// After every top-level call and input: a credential that the peer's other origin received (a redirect
// followed with the Authorization, Proxy-Authorization or Cookie line or the body of a POST) is reported
// and stops the target.
void network_end_call();
void network_end_input();

} // namespace cmdfuzz
