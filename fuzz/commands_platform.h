// The platform that fuzz_commands plays under the player: displays whose windows live in memory, a
// requester adapter that answers from the input, the player's own dialogs driven by events drawn from the
// input, input posted to the display, a console that reads a fixed text, waits and event pumps that end
// as a user's quit would once a call has waited or pumped long enough, and a network whose only other
// end is a peer on the loopback interface. What stays out of reach is listed in fuzz_commands.cpp.
#pragma once
#include <vector>

struct qmVmState;

namespace cmdfuzz {

class Drawer;
struct InputEvent;

// Once per process: the display back end, the hooks, the adapter and the console's text.
void platform_start();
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

} // namespace cmdfuzz
