// What posting may leave waiting: a full platform queue, user messages past their bytes and closed
// posting refuse with 1528, freeing what the player had copied and leaving the poster what it handed
// over; a main-thread call is never dropped by the event time-out.
#include <cstring>
#include <vector>

#include "display/display_fixture.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "events/event_posting.h"
#include "harness/harness.h"
#include "os/qmos_locale.h"
#include "runtime/events.h"

namespace {

int64_t g_now_ms = 0;
void queue_clock(qmos_timeval *tv) {
    tv->seconds = int(g_now_ms / 1000);
    tv->microseconds = int(g_now_ms % 1000) * 1000;
}

int count_call(qmVmState *, void *arg) {
    ++*static_cast<int *>(arg);
    return 0;
}

class PostingLimits : public DisplayTest {
  protected:
    qmh::Engine engine;
    qmVmState *L = nullptr;
    int platform = 0; // stands for the adapter's platform data of display 1
    void SetUp() override {
        DisplayTest::SetUp();
        ASSERT_EQ(init_runtime(), 0);
        L = engine.state();
        event_init(L);
        set_event_timeout(EVENT_TIMEOUT_DEFAULT);
        g_now_ms = 5000000;
        set_platform_event_clock(queue_clock);
        make(1)->platform_data = &platform;
    }
    void TearDown() override {
        event_shutdown(L);
        set_platform_event_clock(nullptr);
        for (displayarrayinfo *d = display_list; d; d = d->next)
            d->platform_data = nullptr; // not a window
        DisplayTest::TearDown();
    }
};

// Old input goes at the expiry, a call of the same age stays where it was and runs at the collection.
TEST_F(PostingLimits, AMainThreadCallOutlivesTheEventTimeOut) {
    int ran = 0;
    qmAdapterInput call{};
    call.fn = count_call;
    call.arg = &ran;
    ASSERT_EQ(post_platform_event(nullptr, PLATFORM_EVENT_KEY, 1, 0, 'a', nullptr), 1);
    ASSERT_EQ(post_adapter_event(L, ADAPTER_CALL, &call), 0);
    ASSERT_EQ(post_platform_event(nullptr, PLATFORM_EVENT_KEY, 1, 0, 'b', nullptr), 1);
    g_now_ms += 61000;
    ASSERT_EQ(post_platform_event(nullptr, PLATFORM_EVENT_KEY, 1, 0, 'c', nullptr), 1);
    expire_platform_events(L);
    ASSERT_EQ(platform_event_count(), 2);
    qmPlatformEventRecord r{};
    ASSERT_EQ(get_platform_event(L, 0, &r, 0), 1);
    EXPECT_EQ(r.type, PLATFORM_EVENT_CALL);
    ASSERT_EQ(get_platform_event(L, 1, &r, 0), 2);
    EXPECT_EQ(r.key_code, 'c');
    ASSERT_EQ(collect_events(L, 0), 0);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(platform_event_count(), 0);
}

// User messages stop at their bytes as at their count: a flood of large ones is refused with 1528 once
// those waiting hold QMOS_PLUGIN_MESSAGE_BYTES (a small one still fits in what is left), and heard again
// once the script has taken them; one larger than the bound goes alone into a queue that holds no other.
TEST_F(PostingLimits, UserMessagesStopAtTheirBytes) {
    ASSERT_EQ(qmos_init_event_queue(), 0);
    auto post_message = [&](const std::vector<char> &bytes, size_t length) {
        qmAdapterInput in{};
        in.bytes = bytes.data();
        in.length = length;
        return post_adapter_event(L, ADAPTER_USER_MESSAGE, &in);
    };
    const std::vector<char> mib(size_t(1) << 20, 'm');
    const int fit = int(QMOS_PLUGIN_MESSAGE_BYTES / int64_t(mib.size() + 3)); // the block adds 3 bytes
    int accepted = 0, rc = 0;
    // the count alone would take thousands of them: a few more than fit show the bound
    while (accepted <= fit + 8 && (rc = post_message(mib, mib.size())) == 0)
        accepted++;
    EXPECT_EQ(rc, ERR_ADDSYSEVENT);
    EXPECT_EQ(accepted, fit);
    EXPECT_EQ(post_message(mib, 1), 0) << "a small one fits beside them";
    ASSERT_EQ(collect_events(L, 0), 0); // no handler: each message is taken and dropped
    EXPECT_EQ(qmos_event_queue_length(QMOS_EVENT_PLUGIN_MESSAGE), 0);
    EXPECT_EQ(post_message(mib, mib.size()), 0) << "room again";
    ASSERT_EQ(collect_events(L, 0), 0);

    const std::vector<char> big(size_t(QMOS_PLUGIN_MESSAGE_BYTES), 'b');
    EXPECT_EQ(post_message(big, big.size()), 0);
    EXPECT_EQ(post_message(mib, 1), ERR_ADDSYSEVENT);
    ASSERT_EQ(collect_events(L, 0), 0);
    EXPECT_EQ(post_message(mib, 1), 0);
    ASSERT_EQ(collect_events(L, 0), 0);
}

// Refused posts, with the queue full and with posting closed: the poster hears 1528 and keeps what it
// handed over (a call's argument is not run, a payload is not freed: the sanitizer would see a stack
// block freed); what the player copied for the event (dropped names, a menu id) is freed (the leak
// checker would see it kept).
TEST_F(PostingLimits, RefusedPostsAnswer1528) {
    int ran = 0, marker = 0;
    auto refusals = [&](const char *state) {
        SCOPED_TRACE(state);
        qmAdapterInput call{};
        call.fn = count_call;
        call.arg = &ran;
        EXPECT_EQ(post_adapter_event(L, ADAPTER_CALL, &call), ERR_ADDSYSEVENT);
        EXPECT_EQ(post_adapter_event(L, PLATFORM_EVENT_FIRST_PLUGIN, &marker), ERR_ADDSYSEVENT);
        qmAdapterInput in{};
        in.display = &platform;
        in.a = 5, in.b = 6, in.c = 1, in.d = 1;
        EXPECT_EQ(post_adapter_event(L, ADAPTER_MOUSE, &in), ERR_ADDSYSEVENT);
        static const char names[] = "a.txt\0b.txt";
        in.bytes = names;
        in.length = sizeof names;
        EXPECT_EQ(post_adapter_event(L, ADAPTER_DROP, &in), ERR_ADDSYSEVENT);
        in.bytes = "menu-id";
        in.length = 0;
        EXPECT_EQ(post_adapter_event(L, ADAPTER_MENU, &in), ERR_ADDSYSEVENT);
    };

    int filled = 0;
    while (post_platform_event(nullptr, PLATFORM_EVENT_KEY, 1, 0, 'a', nullptr) == 1)
        filled++;
    EXPECT_EQ(filled, PLATFORM_EVENT_LIMIT);
    refusals("full");
    EXPECT_EQ(platform_event_count(), PLATFORM_EVENT_LIMIT);
    drop_platform_events(L, 0, 1);
    qmAdapterInput in{};
    in.display = &platform;
    in.a = 5, in.b = 6, in.c = 1, in.d = 1;
    EXPECT_EQ(post_adapter_event(L, ADAPTER_MOUSE, &in), 0) << "room for one again";
    drop_platform_events(L, -1, 1);

    event_shutdown(L);
    refusals("closed");
    EXPECT_EQ(platform_event_count(), 0);
    event_init(L);
    EXPECT_EQ(ran, 0);
}

} // namespace
