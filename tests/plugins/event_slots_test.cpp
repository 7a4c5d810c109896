// The system table's event entries as a plug-in uses them: registering types, posting, one pass of
// the event machinery, delivering at once, finding and disabling types.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "events/event_loop.h"
#include "events/event_posting.h"
#include "harness/harness.h"
#include "host/host.h"
#include "runtime/events.h"

namespace {

// The callbacks are plain functions without a context of their own, so they share this log. It has
// to be empty when the test starts, and is cleared between the queued and the immediate delivery.
std::vector<std::string> g_seen;

// Joins the arguments from stack index 1 upwards, so the single payload "queued" is logged as
// "handler:queued". It returns 0 because it leaves no results.
int args_handler(qmVmState *L) {
    std::string s = "handler";
    for (int i = 1; i <= vm_get_top(L); ++i) s += ":" + std::string(vm_to_string(L, i));
    g_seen.push_back(s);
    return 0;
}
// The returned 1 is the number of values pushed, which become the handler's arguments.
int push_payload(qmVmState *L, int, void *data) {
    vm_push_string(L, static_cast<const char *>(data));
    return 1;
}
void finish(qmVmState *, int, void *) { g_seen.push_back("finish"); }
// The payload has to come from malloc, as strdup's does. Its text is logged before the memory
// goes.
void release(qmVmState *, int, void *data) {
    g_seen.push_back(std::string("free:") + static_cast<const char *>(data));
    std::free(data);
}

TEST(EventSlots, APluginTypeThroughTheSystemTable) {
    qmh::Engine engine;
    qmVmState *L = engine.state();
    ASSERT_EQ(init_runtime(), 0);
    event_init(L);
    const qmSysAPI &sys = host_sys_table;
    EXPECT_EQ(sys.RegisterEventType("OnKeyDown", nullptr), 0);
    qmPluginEventCallbacks cb{nullptr, push_payload, finish, release};
    const int id = sys.RegisterEventTypeEx("OnTick", 1, &cb, 0);
    ASSERT_EQ(id, 34);
    EXPECT_EQ(sys.FindEventType("ontick", nullptr), -1) << "no handler yet";
    vm_push_command(L, args_handler, 0);
    const int ref = ref_create(L, VM_REGISTRY_INDEX);
    // The handler is put into the registry, and its reference is written straight into the type's
    // slot. From then on FindEventType answers with that reference instead of -1, and "ontick"
    // finds "OnTick" whatever the case.
    user_event_handler_slot("OnTick")->func_ref = ref;
    EXPECT_EQ(sys.FindEventType("ontick", nullptr), ref);

    // The copy made by strdup passes to the event. It is freed in release, after the handler and
    // finish have run.
    ASSERT_EQ(sys.PostEvent(id, strdup("queued")), 0);
    EXPECT_TRUE(g_seen.empty()) << "posting only queues";
    ASSERT_EQ(sys.RunEventLoop(L, 1), 0);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"handler:queued", "finish", "free:queued"}));

    g_seen.clear();
    ASSERT_EQ(sys.DeliverEvent(L, id, strdup("now")), 0);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"handler:now", "finish", "free:now"}));

    EXPECT_EQ(sys.DisableEventType(id), 1);
    EXPECT_EQ(sys.DisableEventType(77), 0);
    EXPECT_EQ(sys.FindEventType("OnTick", nullptr), -1);

    // a quit request posted by a plug-in ends the pass
    ASSERT_EQ(sys.PostEventState(L, 0, nullptr), 0);
    EXPECT_EQ(sys.RunEventLoop(L, 1), ERR_USERABORT);
    // The end flag, the queued events and the event module outlast the engine, so they are cleared
    // here for whichever test runs next.
    event_set_end_flag(0);
    drop_platform_events(L, -1, 0);
    event_shutdown(L);
}

} // namespace
