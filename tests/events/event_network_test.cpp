// Network objects polled by the event collection: the order of the four kinds, only while their
// handlers are installed, and the ids the handlers receive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/event_loop.h"
#include "harness/harness.h"
#include "runtime/events.h"
#include "runtime/objects.h"
#include "runtime/services.h"

namespace {

// Client 12 is the tail of the connection list and is defined first because client 11, the head,
// needs its address for its link. The list therefore reads 11, 12.
qmObjectNode g_client2{{0, {12, nullptr}, nullptr}, nullptr};
qmObjectNode g_client1{{0, {11, nullptr}, nullptr}, &g_client2};
qmObjectNode g_server{{0, {20, nullptr}, nullptr}, nullptr};
qmObjectNode g_udp{{0, {30, nullptr}, nullptr}, nullptr};
qmObjectNode g_accepted{{0, {40, nullptr}, nullptr}, nullptr};
void *g_connections = &g_client1, *g_servers = &g_server, *g_udps = &g_udp;

// Only the second node has data, so finding it takes a walk past client 11, while the disconnect
// comes from the head of the same list.
int poll_data(void *node) { return node == &g_client2; }
int poll_disconnect(void *node) { return node == &g_client1; }
// The accepted client is in none of the three lists. It can reach the event only through this out
// parameter, and the test looks for it in object2.
int poll_accept(void *, void **client) {
    *client = &g_accepted;
    return 1;
}
int poll_udp(void *) { return 1; }

TEST(EventNetwork, PolledInKindOrderWhileHandlersAreInstalled) {
    qmh::Engine engine;
    qmVmState *L = engine.state();
    ASSERT_EQ(init_runtime(), 0);
    event_init(L);
    network_event_services = {poll_data, poll_disconnect, poll_accept, poll_udp,
                              &g_connections, &g_servers, &g_udps, nullptr};
    ASSERT_EQ(collect_events(L, 0), 0);
    EXPECT_EQ(event_queue_head(), nullptr) << "no handlers: nothing is polled";

    // The slots are filled in a different order from the expected events, so the order tested is
    // the collection's own. Nothing is dispatched here, so reference 50 is never called.
    for (int slot : {GLOBAL_ON_CONNECT, GLOBAL_ON_DISCONNECT, GLOBAL_ON_RECEIVE_DATA, GLOBAL_ON_RECEIVE_UDP})
        *global_handler_slot(slot) = evtfuncinfo{50, -1};
    ASSERT_EQ(collect_events(L, 0), 0);
    std::vector<std::string> got;
    for (qmEvent *e = event_queue_head(); e; e = e->next)
        got.push_back(std::string(e->action) + " " + std::to_string(e->object_id.id));
    EXPECT_EQ(got, (std::vector<std::string>{"OnReceiveUDPData 30", "OnConnect 20", "OnReceiveData 12",
                                             "OnDisconnect 11"}));
    EXPECT_EQ(event_queue_head()->next->object2, &g_accepted);
    for (int slot : {GLOBAL_ON_CONNECT, GLOBAL_ON_DISCONNECT, GLOBAL_ON_RECEIVE_DATA, GLOBAL_ON_RECEIVE_UDP})
        *global_handler_slot(slot) = evtfuncinfo{-1, -1};
    network_event_services = {};
    event_shutdown(L);
}

} // namespace
