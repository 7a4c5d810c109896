// Input posting, plug-in event types, the timer adapter and the event module's wiring.
#include "display/event_posting.h"

int post_adapter_event(qmVmState *, int, void *) { return 0; }
void wake_main_thread() {}
// Answers 1 whichever thread asks, so a caller that branches on it takes its main-thread path.
int on_main_thread() { return 1; }
int register_user_event(const char *, int, qmUserEventFill, qmUserEventPush, qmUserEventFinish,
                        qmUserEventFree, int) {
    return 0;
}
qmUserEventType *remove_user_event(int) { return nullptr; }
evtfuncinfo *user_event_handler_slot(const char *) { return nullptr; }
// The result for no handler is -1 and not 0, as in find_user_event, so test for a negative value.
int user_event_handler(const char *, const qmTagItem *) { return -1; }
int find_user_event(const char *) { return -1; }
int fire_user_event(qmVmState *, int, void *) { return 0; }
qmUserEventType *user_event_type(int, int) { return nullptr; }
qmUserEventType *user_event_types() { return nullptr; }
void free_user_events(qmVmState *) {}
qmPluginInfo *timer_adapter() { return nullptr; }
int install_timer_adapter(qmPluginInfo *, uint32_t) { return 0; }
int timer_adapter_fired(qmVmState *, void *) { return 0; }
// Null at the start, with no default function behind it: test the pointer before calling through
// it.
int (*timer_adapter_install_allowed)() = nullptr;
void event_module_install() {}
