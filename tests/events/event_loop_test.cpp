// Script events: collection of platform events and notifications into the queue, the key texts, the
// user-message split, dispatch through the loop's three modes, and interval records.
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "display/display_fixture.h"
#include "display/video_seams.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "events/event_loop.h"
#include "harness/harness.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_timer.h"
#include "runtime/errors.h"
#include "runtime/events.h"
#include "runtime/objects.h"

namespace {

double g_fake_now = 100.0;
double fake_clock() { return g_fake_now; }

std::vector<std::string> g_calls;

// A handler that records its "action" and returns two values.
int record_handler(qmVmState *L) {
    vm_push_string(L, "action");
    vm_get_field(L, 1);
    g_calls.emplace_back(vm_to_string(L, -1));
    vm_set_top(L, 1);
    vm_push_number(L, 7);
    vm_push_string(L, "x");
    return 2;
}

int failing_handler(qmVmState *L) {
    raise_command_error(L, ERR_WRONGUSAGE);
    return 0;
}

// Reads a field of the table at idx as text (numbers as integers).
std::string field(qmVmState *L, int idx, const char *key) {
    vm_push_string(L, key);
    vm_get_field(L, idx < 0 ? idx - 1 : idx);
    std::string s;
    if (vm_is_number(L, -1) && !vm_is_string(L, -1)) s = std::to_string(static_cast<long long>(vm_to_number(L, -1)));
    else if (vm_is_string(L, -1)) s.assign(vm_to_string(L, -1), vm_string_length(L, -1));
    else s = "<nil>";
    vm_set_top(L, -2);
    return s;
}

class Events : public DisplayTest {
protected:
    qmh::Engine engine;
    qmVmState *L = nullptr;
    void SetUp() override {
        DisplayTest::SetUp();
        ASSERT_EQ(init_runtime(), 0);
        L = engine.state();
        g_fake_now = 100.0;
        event_set_clock(fake_clock);
        event_init(L);
        g_calls.clear();
    }
    void TearDown() override {
        drop_platform_events(L, -1, 0);
        event_shutdown(L);
        event_set_clock(nullptr);
        DisplayTest::TearDown();
    }
    int ref_of(qmCommandFunc fn) {
        vm_push_command(L, fn, 0);
        return ref_create(L, VM_REGISTRY_INDEX);
    }
    std::vector<std::string> queued_actions() {
        std::vector<std::string> out;
        for (qmEvent *e = event_queue_head(); e; e = e->next) out.emplace_back(e->action);
        return out;
    }
};

TEST(EventKeys, KeyTexts) {
    struct Case {
        int code, raw;
        const char *text;
    } cases[] = {
        {274, 0, "\n"},      {273, 0, "\n"},     {272, 0, "        "}, {276, 0, " "},
        {275, 0, "ESC"},     {274, 1, "RETURN"}, {272, 1, "TAB"},      {261, 0, "F1"},
        {313, 0, "RCONTROL"}, {'a', 0, "a"},     {0xE9, 0, "\xC3\xA9"}, {0x20AC, 1, "\xE2\x82\xAC"},
        {-5, 0, ""},         {0x110000, 0, ""},
    };
    for (const Case &c : cases) {
        char out[EVENT_KEY_SIZE];
        event_key_text(c.code, c.raw, out);
        EXPECT_STREQ(out, c.text) << c.code << " raw " << c.raw;
    }
}

TEST(EventMessages, SplitsQuotedArguments) {
    qmUserMessage m;
    ASSERT_EQ(event_split_message("open \"my file\" now", &m), 0);
    EXPECT_EQ(std::string(m.command, m.command_len), "open");
    EXPECT_STREQ(m.rawargs, "\"my file\" now");
    EXPECT_EQ(std::string(m.args, m.args_len), std::string("my file\0now", 11));
    EXPECT_EQ(m.argc, 2);
    std::free(m.args);
    ASSERT_EQ(event_split_message("open", &m), 0);
    EXPECT_EQ(std::string(m.command, m.command_len), "open");
    EXPECT_STREQ(m.rawargs, "");
    EXPECT_EQ(m.args_len, 0u);
    EXPECT_EQ(m.argc, 0);
    std::free(m.args);
}

TEST(EventSlots, NamesAndIndices) {
    EXPECT_EQ(display_handler_index("onkeydown"), 0);
    EXPECT_EQ(display_handler_index("hidesystembars"), 36);
    EXPECT_EQ(display_handler_index("onmousemove"), 2);
    EXPECT_EQ(display_handler_index("nosuch"), -1);
    EXPECT_EQ(global_handler_index("runoutput"), GLOBAL_RUN_OUTPUT);
    EXPECT_EQ(global_handler_index("onusermessage"), GLOBAL_ON_USER_MESSAGE);
}

TEST_F(Events, PlatformCodesBecomeTypedEvents) {
    displayarrayinfo *d = make(1);
    for (auto &h : d->handlers) h = evtfuncinfo{5, -1};
    struct Case {
        int code, a, b, c;
        int type;
        const char *action;
        const char *key;
    } cases[] = {
        {PLATFORM_EVENT_LEFT_BUTTON, 3, 4, 1, EVENT_DISPLAY, "OnMouseDown", ""},
        {PLATFORM_EVENT_LEFT_BUTTON, 3, 4, 0, EVENT_DISPLAY, "OnMouseUp", ""},
        {PLATFORM_EVENT_RIGHT_BUTTON, 0, 0, 1, EVENT_DISPLAY, "OnRightMouseDown", ""},
        {PLATFORM_EVENT_MIDDLE_BUTTON, 0, 0, 0, EVENT_DISPLAY, "OnMidMouseUp", ""},
        {PLATFORM_EVENT_WHEEL_UP, 0, 0, 0, EVENT_DISPLAY, "OnWheelUp", ""},
        {PLATFORM_EVENT_MOVE_WINDOW, 0, 0, 0, EVENT_MOVE_WINDOW, "MoveWindow", ""},
        {PLATFORM_EVENT_CLOSE_WINDOW, 0, 0, 0, EVENT_DISPLAY, "CloseWindow", ""},
        {PLATFORM_EVENT_MODE_SWITCH, 0, 0, 0, EVENT_MODE_SWITCH, "ModeSwitch", ""},
        {PLATFORM_EVENT_HIDE_SYSTEM_BARS, 0, 0, 0, EVENT_DISPLAY, "HideSystemBars", ""},
        {PLATFORM_EVENT_KEY, 1, 0, 274, EVENT_KEY, "OnKeyDown", "\n"},
        {PLATFORM_EVENT_KEY, 0, 0, -7, EVENT_KEY, "OnKeyUp", ""},
        {PLATFORM_EVENT_RAW_KEY, 1, 0, 274, EVENT_KEY, "OnRawKeyDown", "RETURN"},
        {PLATFORM_EVENT_VANILLA_KEY, 1, 0, 0xE9, EVENT_KEY, "VanillaKey", "\xC3\xA9"},
    };
    for (const Case &c : cases) ASSERT_EQ(post_platform_event(d, c.code, c.a, c.b, c.c, nullptr), 1);
    ASSERT_EQ(collect_events(L, 0), 0);
    qmEvent *e = event_queue_head();
    for (const Case &c : cases) {
        ASSERT_NE(e, nullptr) << c.action;
        EXPECT_EQ(e->type, c.type) << c.action;
        EXPECT_STREQ(e->action, c.action);
        EXPECT_STREQ(e->key, c.key) << c.action;
        EXPECT_EQ(e->display, d);
        EXPECT_EQ(e->handler, 5);
        e = e->next;
    }
    EXPECT_EQ(e, nullptr);
}

TEST_F(Events, EmptySlotsDropEventsAndQuitStopsCollection) {
    displayarrayinfo *d = make(1);
    d->handlers[10] = evtfuncinfo{5, -1}; // onmousedown only
    post_platform_event(d, PLATFORM_EVENT_LEFT_BUTTON, 0, 0, 0, nullptr); // up: no slot
    post_platform_event(d, PLATFORM_EVENT_LEFT_BUTTON, 0, 0, 1, nullptr);
    post_platform_event(nullptr, PLATFORM_EVENT_QUIT, 0, 0, 0, nullptr);
    post_platform_event(d, PLATFORM_EVENT_LEFT_BUTTON, 0, 0, 1, nullptr);
    EXPECT_EQ(collect_events(L, 0), ERR_USERABORT);
    EXPECT_EQ(queued_actions(), std::vector<std::string>{"OnMouseDown"});
    // the event behind the quit request stays in the platform queue for the next pass
    EXPECT_EQ(collect_events(L, 0), 0);
    EXPECT_EQ(queued_actions(), (std::vector<std::string>{"OnMouseDown", "OnMouseDown"}));
}

TEST_F(Events, OneMouseMovePerDisplayPerPass) {
    displayarrayinfo *a = make(1);
    displayarrayinfo *b = make(2);
    a->handlers[2] = evtfuncinfo{5, -1};
    a->mouse_moved = 1;
    b->mouse_moved = 1; // no handler: nothing queued
    ASSERT_EQ(collect_events(L, 0), 0);
    ASSERT_EQ(queued_actions(), std::vector<std::string>{"OnMouseMove"});
    EXPECT_EQ(event_queue_head()->display, a);
    EXPECT_EQ(a->mouse_moved, 0);
    EXPECT_EQ(b->mouse_moved, 0);
    ASSERT_EQ(collect_events(L, 0), 0);
    EXPECT_EQ(queued_actions().size(), 1u);
}

// A drag posts many size events; collection sees one per display, at the place of the newest.
TEST_F(Events, SizeEventsOfADisplayCoalesce) {
    displayarrayinfo *a = make(1);
    displayarrayinfo *b = make(2);
    for (displayarrayinfo *d : {a, b}) d->handlers[5] = d->handlers[10] = evtfuncinfo{5, -1};
    ASSERT_EQ(post_platform_event(a, PLATFORM_EVENT_SIZE_WINDOW, 0, 0, 0, nullptr), 1);
    ASSERT_EQ(post_platform_event(b, PLATFORM_EVENT_SIZE_WINDOW, 0, 0, 0, nullptr), 1);
    ASSERT_EQ(post_platform_event(a, PLATFORM_EVENT_LEFT_BUTTON, 0, 0, 1, nullptr), 1);
    ASSERT_EQ(post_platform_event(a, PLATFORM_EVENT_SIZE_WINDOW, 0, 0, 0, nullptr), 1);
    ASSERT_EQ(collect_events(L, 0), 0);
    std::vector<std::string> got;
    for (qmEvent *e = event_queue_head(); e; e = e->next)
        got.push_back(std::string(e->action) + (e->display == a ? "/a" : "/b"));
    EXPECT_EQ(got, (std::vector<std::string>{"SizeWindow/b", "OnMouseDown/a", "SizeWindow/a"}));
}

TEST_F(Events, PurgeKinds) {
    displayarrayinfo *a = make(1);
    displayarrayinfo *b = make(2);
    int timer_obj = 0;
    qmEvent *e1 = event_append(EVENT_DISPLAY);
    e1->display = a;
    qmEvent *e2 = event_append(EVENT_DISPLAY);
    e2->display = b;
    e2->handler = 9;
    qmEvent *e3 = event_append(EVENT_INTERVAL);
    e3->object = &timer_obj;
    qmEvent *e4 = event_append(EVENT_TIMEOUT);
    e4->object = &timer_obj;
    e4->running = 1; // a running event is never purged
    qmEvent *e5 = event_append(EVENT_TIMEOUT);
    e5->object = &timer_obj;
    event_purge_queued(L, EVENT_PURGE_DISPLAY, a);
    EXPECT_EQ(event_queue_head(), e2);
    evtfuncinfo slot{9, -1};
    event_purge_queued(L, EVENT_PURGE_SLOT, &slot);
    EXPECT_EQ(event_queue_head(), e3);
    event_purge_queued(L, EVENT_TIMEOUT, &timer_obj);
    EXPECT_EQ(e3->next, e4);
    EXPECT_EQ(e4->next, nullptr);
    event_purge_queued(L, EVENT_PURGE_ALL, nullptr);
    EXPECT_EQ(event_queue_head(), e4);
    e4->running = 0;
    event_purge_queued(L, EVENT_PURGE_ALL, nullptr);
    EXPECT_EQ(event_queue_head(), nullptr);
    // appending after a purge that emptied the queue starts it again
    qmEvent *e6 = event_append(EVENT_DISPLAY);
    EXPECT_EQ(event_queue_head(), e6);
}

TEST_F(Events, CheckEventWithNothingQueued) {
    ASSERT_EQ(run_event_loop(L, 1), 1);
    EXPECT_EQ(field(L, -1, "action"), "");
    EXPECT_EQ(field(L, -1, "id"), "0");
    EXPECT_EQ(field(L, -1, "nresults"), "0");
    EXPECT_EQ(field(L, -1, "triggered"), "0");
}

TEST_F(Events, HandlerResultsAndTimestamp) {
    displayarrayinfo *d = make(4);
    d->handlers[0] = evtfuncinfo{ref_of(record_handler), -1};
    g_fake_now = 101.0;
    post_platform_event(d, PLATFORM_EVENT_KEY, 1, 0, 'a', nullptr);
    // the platform queue stamps with its own clock; the event's time is what collection copied
    ASSERT_EQ(collect_events(L, 0), 0);
    ASSERT_NE(event_queue_head(), nullptr);
    event_queue_head()->timestamp = 102.5;
    ASSERT_EQ(run_event_loop(L, 1), 1);
    EXPECT_EQ(g_calls, std::vector<std::string>{"OnKeyDown"});
    EXPECT_EQ(field(L, -1, "action"), "OnKeyDown");
    EXPECT_EQ(field(L, -1, "id"), "4");
    EXPECT_EQ(field(L, -1, "nresults"), "2");
    EXPECT_EQ(field(L, -1, "triggered"), "1");
    vm_push_string(L, "timestamp");
    vm_get_field(L, -2);
    EXPECT_DOUBLE_EQ(vm_to_number(L, -1), 2.5);
    vm_set_top(L, -2);
    vm_push_string(L, "results");
    vm_get_field(L, -2);
    vm_direct_get_index(L, -1, 0);
    EXPECT_EQ(vm_to_number(L, -1), 7);
    vm_direct_get_index(L, -2, 1);
    EXPECT_STREQ(vm_to_string(L, -1), "x");
    EXPECT_EQ(event_queue_head(), nullptr);
}

int stamp_handler(qmVmState *L) {
    g_calls.push_back(field(L, 1, "timestamp"));
    return 0;
}

// Timer and notification events are stamped when their handler runs, platform events when they came.
TEST_F(Events, DispatchTimeStamps) {
    qmEvent *e = event_append(EVENT_INTERVAL);
    e->handler = ref_of(stamp_handler);
    e->use_dispatch_time = 1;
    e->timestamp = 101;
    qmEvent *f = event_append(EVENT_DISPLAY);
    f->handler = e->handler;
    f->timestamp = 103;
    g_fake_now = 107;
    ASSERT_EQ(run_event_loop(L, 2), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"7", "3"}));
}

int g_queue_more = 0;
int queueing_handler(qmVmState *L) {
    record_handler(L);
    if (g_queue_more-- > 0) {
        qmEvent *e = event_append(EVENT_DISPLAY);
        e->handler = event_queue_head() ? event_queue_head()->handler : -1;
        std::strcpy(e->action, "Queued");
    }
    return 0;
}

TEST_F(Events, CheckEventsServesEventsQueuedByHandlers) {
    int ref = ref_of(queueing_handler);
    g_queue_more = 2;
    qmEvent *e = event_append(EVENT_DISPLAY);
    e->handler = ref;
    std::strcpy(e->action, "First");
    ASSERT_EQ(run_event_loop(L, 2), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"First", "Queued", "Queued"}));
    EXPECT_EQ(event_queue_head(), nullptr);
}

TEST_F(Events, HandlerErrorEndsThePass) {
    int bad = ref_of(failing_handler), good = ref_of(record_handler);
    qmEvent *e = event_append(EVENT_DISPLAY);
    e->handler = bad;
    qmEvent *f = event_append(EVENT_DISPLAY);
    f->handler = good;
    std::strcpy(f->action, "Later");
    EXPECT_EQ(run_event_loop(L, 2), ERR_WRONGUSAGE);
    EXPECT_EQ(event_queue_head(), f);
    EXPECT_TRUE(g_calls.empty());
}

int nested_wait_code = 0;
int nested_wait_handler(qmVmState *L) {
    nested_wait_code = run_event_loop(L, 0);
    return 0;
}

TEST_F(Events, NestedWaitEventFails) {
    qmEvent *e = event_append(EVENT_DISPLAY);
    e->handler = ref_of(nested_wait_handler);
    ASSERT_EQ(run_event_loop(L, 0), 1);
    EXPECT_EQ(nested_wait_code, ERR_WRONGUSAGE);
    // inside a handler that CheckEvent runs, WaitEvent may run (and returns on an end request)
    nested_wait_code = -1;
    qmEvent *f = event_append(EVENT_DISPLAY);
    f->handler = ref_of(nested_wait_handler);
    post_platform_event(nullptr, PLATFORM_EVENT_QUIT, 0, 0, 0, nullptr);
    // the quit request ends the inner wait and the outer handler: no result
    EXPECT_EQ(run_event_loop(L, 1), 0);
    EXPECT_EQ(nested_wait_code, 0);
    EXPECT_TRUE(event_end_flag());
}

TEST_F(Events, UserMessageNotification) {
    global_handler_slot(GLOBAL_ON_USER_MESSAGE)->func_ref = ref_of(record_handler);
    const char text[] = "sender\0open \"my file\" now";
    char *block = static_cast<char *>(qmos_alloc(sizeof text, 0));
    std::memcpy(block, text, sizeof text);
    qmidinfo obj{0, block};
    ASSERT_EQ(qmos_init_event_queue(), 0);
    ASSERT_EQ(qmos_post_event(QMOS_EVENT_PLUGIN_MESSAGE, &obj, 0, 1, 0, 0), 1);
    ASSERT_EQ(run_event_loop(L, 1), 1);
    EXPECT_EQ(field(L, -1, "action"), "OnUserMessage");
    EXPECT_EQ(field(L, -1, "command"), "open");
    EXPECT_EQ(field(L, -1, "rawargs"), "\"my file\" now");
    EXPECT_EQ(field(L, -1, "args"), std::string("my file\0now", 11));
    EXPECT_EQ(field(L, -1, "argc"), "2");
}

// A stand-in for the built-in pump: what it was asked with, and what it does when asked.
std::vector<int> g_pump_flags;
displayarrayinfo *g_pump_display = nullptr;
int g_pump_stop = 0, g_pump_code = 0;
int fake_builtin_pump(qmVmState *, int flags, int *code) {
    g_pump_flags.push_back(flags);
    if (g_pump_display) post_platform_event(g_pump_display, PLATFORM_EVENT_KEY, 1, 0, 'k', nullptr);
    *code = g_pump_code;
    return g_pump_stop;
}

// CheckEvent and CheckEvents let the platform hand over its input before they look at the queues, so
// an input that arrived just before the call is served by that call; a stop reported by the pump ends
// the command without a result, an error of it is the command's error.
TEST_F(Events, CheckEventsPumpThePlatformFirst) {
    auto saved = event_builtin_handle;
    event_builtin_handle = fake_builtin_pump;
    displayarrayinfo *d = make(1);
    d->handlers[0] = evtfuncinfo{ref_of(record_handler), -1};
    g_pump_display = d;
    g_pump_flags.clear();
    g_pump_stop = g_pump_code = 0;
    vm_set_top(L, 0);
    EXPECT_EQ(qmh::protect_code(L, [&] { return cmd_check_events(L); }), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"OnKeyDown"});
    EXPECT_EQ(qmh::protect_code(L, [&] { return cmd_check_event(L) == 1 ? 0 : -1; }), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"OnKeyDown", "OnKeyDown"}));
    EXPECT_EQ(g_pump_flags, (std::vector<int>{4, 4}));

    g_pump_display = nullptr;
    g_pump_stop = 1, g_pump_code = ERR_MEM;
    EXPECT_EQ(qmh::protect_code(L, [&] { return cmd_check_events(L); }), ERR_MEM);
    EXPECT_FALSE(event_end_flag());
    g_pump_code = 0; // a quit request
    int results = -1;
    EXPECT_EQ(qmh::protect(L, [&] { results = cmd_check_event(L); }), 0);
    EXPECT_EQ(results, 0) << "no result";
    EXPECT_TRUE(event_end_flag());
    event_set_end_flag(0);
    event_builtin_handle = saved;
}

// A display adapter's HandleEvents and WaitEvents: what they were called with; the one named in
// g_adapter_posts posts a key press of g_adapter_display when called.
std::vector<std::string> g_adapter_calls;
std::string g_adapter_posts;
displayarrayinfo *g_adapter_display = nullptr;
int g_handle_result = 0;
void adapter_note(const char *name, int flags) {
    g_adapter_calls.push_back(name + std::to_string(flags));
    if (g_adapter_posts == name) post_platform_event(g_adapter_display, PLATFORM_EVENT_KEY, 1, 0, 'k', nullptr);
}
int adapter_handle(qmVmState *, int flags, void *) {
    adapter_note("Handle", flags);
    return g_handle_result;
}
int adapter_wait(qmVmState *, int flags, void *) {
    adapter_note("Wait", flags);
    return 0;
}
qmVideoRecording g_recording{};
qmVideoRecording *recording_on() { return &g_recording; }

// With a display adapter, WaitEvent waits in its WaitEvents and pumps through its HandleEvents (8), except
// while a video is recorded; CheckEvent and CheckEvents let it handle its events first (4): 1003 ends the
// command without a result, another code is the command's error. A plug-in's suspension makes them
// return at once after that.
TEST_F(Events, ADisplayAdapterWaitsAndPumps) {
    qmPluginInfo info;
    std::memset(&info, 0, sizeof info);
    info.capabilities = PLUGINCAPS_DISPLAYADAPTER;
    info.HandleEvents = reinterpret_cast<qmPluginFunc>(adapter_handle);
    info.WaitEvents = reinterpret_cast<qmPluginFunc>(adapter_wait);
    display_adapter_window(1);
    ASSERT_EQ(install_display_adapter(&info, 0, nullptr), 0);
    display_adapter_window(0);
    displayarrayinfo *d = make(1);
    d->handlers[0] = evtfuncinfo{ref_of(record_handler), -1};
    g_adapter_display = d;
    g_adapter_calls.clear();
    g_handle_result = 0;

    g_adapter_posts = "Wait";
    ASSERT_EQ(run_event_loop(L, 0), 1);
    vm_set_top(L, 0);
    EXPECT_EQ(g_adapter_calls, (std::vector<std::string>{"Wait0", "Handle8"}));
    EXPECT_EQ(g_calls, std::vector<std::string>{"OnKeyDown"});

    g_adapter_calls.clear();
    g_adapter_posts = "Handle";
    auto saved_recording = video_seams.recording;
    video_seams.recording = recording_on;
    ASSERT_EQ(run_event_loop(L, 0), 1);
    vm_set_top(L, 0);
    video_seams.recording = saved_recording;
    EXPECT_EQ(g_adapter_calls, std::vector<std::string>{"Handle8"}) << "a recording never waits";

    g_adapter_calls.clear();
    EXPECT_EQ(qmh::protect_code(L, [&] { return cmd_check_events(L); }), 0);
    EXPECT_EQ(g_adapter_calls, std::vector<std::string>{"Handle4"});
    EXPECT_EQ(g_calls.size(), 3u) << "what the adapter handed over is served by the same call";

    event_checks_suspended = [] { return 1; };
    int results = -1;
    EXPECT_EQ(qmh::protect(L, [&] { results = cmd_check_event(L); }), 0);
    EXPECT_EQ(results, 0);
    EXPECT_EQ(g_calls.size(), 3u) << "suspended: nothing served";
    event_checks_suspended = nullptr;
    g_adapter_posts.clear();

    g_handle_result = ERR_MEM;
    EXPECT_EQ(qmh::protect_code(L, [&] { return cmd_check_events(L); }), ERR_MEM);
    g_handle_result = ERR_USERABORT;
    results = -1;
    EXPECT_EQ(qmh::protect(L, [&] { results = cmd_check_event(L); }), 0);
    EXPECT_EQ(results, 0);
    EXPECT_TRUE(event_end_flag());
    event_set_end_flag(0);
    display_adapters_reset();
}

} // namespace

namespace {

// Intervals and time-outs through the timer service's thread.
// The timer thread on a clock the test moves: a timer fires when the test says its time has come, on a
// machine of any speed.
std::atomic<int64_t> g_timer_us{1000000};
int64_t timer_clock() {
    return g_timer_us.load();
}

class Timers : public Events {
protected:
    void SetUp() override {
        Events::SetUp();
        g_timer_us = 1000000;
        qmos_set_timer_clock(timer_clock);
        ASSERT_EQ(qmos_timers_init(), 0);
        ASSERT_EQ(qmos_start_timer_thread(), 0);
        engine.add_command("SetInterval", cmd_set_interval);
        engine.add_command("SetTimeout", cmd_set_timeout);
        engine.add_command("ClearInterval", cmd_clear_interval);
        engine.add_command("ClearTimeout", cmd_clear_timeout);
        engine.add_command("Record", record_handler);
        engine.add_command("CheckEvents", cmd_check_events);
    }
    void TearDown() override {
        qmos_stop_timer_thread();
        Events::TearDown();
        qmos_timers_free();
        qmos_set_timer_clock(nullptr);
    }
    // The time passes, and the timer thread has marked every timer that came due meanwhile.
    static void advance(int ms) {
        g_timer_us += int64_t{ms} * 1000;
        qmos_timer_thread_settle();
    }
};

} // namespace

TEST_F(Timers, IntervalIdsAndErrors) {
    qmidinfo one{1, nullptr};
    vm_push_nil(L);
    vm_push_command(L, record_handler, 0);
    EXPECT_EQ(interval_add(L, &one, 100, 0), 0);
    vm_set_top(L, 0);
    EXPECT_EQ(interval_remove(L, &one), 0);
    set_error_number(0);
    EXPECT_EQ(interval_remove(L, &one), ERR_FINDINTERVAL);
    char text[128];
    get_error_text(ERR_FINDINTERVAL, text, sizeof text);
    EXPECT_STREQ(text, "Could not find interval function 1!");
    qmidinfo seven{7, nullptr};
    EXPECT_EQ(timeout_remove(L, &seven), ERR_FINDTIMEOUT);
    EXPECT_EQ(get_error_number(), 7);
    get_error_text(ERR_FINDTIMEOUT, text, sizeof text);
    EXPECT_STREQ(text, "Could not find timeout function 7!");
    int x = 0;
    qmidinfo handle{0, &x};
    EXPECT_EQ(interval_remove(L, &handle), ERR_FINDARRAY);
}

TEST_F(Timers, TenMsIntervalGivesOneEventPerCollection) {
    qmidinfo one{1, nullptr};
    vm_push_nil(L);
    vm_push_command(L, record_handler, 0);
    ASSERT_EQ(interval_add(L, &one, 10, 0), 0);
    vm_set_top(L, 0);
    for (int pass = 0; pass < 2; ++pass) {
        advance(50); // five periods
        ASSERT_EQ(collect_events(L, 0), 0);
        EXPECT_EQ(queued_actions(), std::vector<std::string>{"Interval"});
        // dispatch only what was collected: the loop's own collection could catch a later firing
        ASSERT_EQ(dispatch_events(L, nullptr), 0);
        EXPECT_EQ(g_calls.size(), static_cast<size_t>(pass + 1));
    }
    // cleared with an event waiting: its handler never runs
    advance(30);
    ASSERT_EQ(collect_events(L, 0), 0);
    ASSERT_EQ(queued_actions(), std::vector<std::string>{"Interval"});
    ASSERT_EQ(interval_remove(L, &one), 0);
    EXPECT_EQ(event_queue_head(), nullptr);
}

TEST_F(Timers, TimeoutFiresOnceAndFreesItsRecord) {
    qmidinfo id{0, nullptr};
    vm_push_nil(L);
    vm_push_command(L, record_handler, 0);
    ASSERT_EQ(timeout_add(L, &id, 5), 0);
    vm_set_top(L, 0);
    ASSERT_NE(id.handle, nullptr);
    advance(5);
    ASSERT_EQ(run_event_loop(L, 2), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"Timeout"});
    EXPECT_EQ(timeout_list(), nullptr);
    EXPECT_EQ(timeout_remove(L, &id), ERR_FINDARRAY);
}

// Freeing the timer lists (at the end of a run) takes their records out of the timer service too: a
// record left there would fire for a later timer of the same id and queue a second event for it, whose
// dispatch would free that timer twice.
TEST_F(Timers, FreedListsLeaveNothingInTheTimerService) {
    qmidinfo one{1, nullptr}, two{2, nullptr};
    vm_push_nil(L);
    vm_push_command(L, record_handler, 0);
    ASSERT_EQ(timeout_add(L, &one, 20), 0);
    ASSERT_EQ(interval_add(L, &two, 20, 0), 0);
    vm_set_top(L, 0);
    event_shutdown(L);
    advance(60);
    int fired = 0;
    qmos_timernode *node = nullptr;
    do {
        int kind = QMOS_TIMER_NONE;
        qmidinfo owner{};
        node = qmos_next_fired_timer(node, &kind, &owner);
        if (kind != QMOS_TIMER_NONE) fired++;
    } while (node);
    EXPECT_EQ(fired, 0);
}

TEST_F(Timers, SetIntervalCommand) {
    auto set = [&](qmh::Value id, int ms) {
        vm_set_top(L, 0);
        engine.push(id);
        vm_push_command(L, record_handler, 0);
        vm_push_number(L, ms);
        return qmh::protect_code(L, [&] {
            const int r = cmd_set_interval(L);
            return r >= 1000 ? r : 0;
        });
    };
    EXPECT_EQ(set(qmh::N(1), 0), ERR_WRONGUSAGE);
    // a period that is no number is the number reader's error, raised
    vm_set_top(L, 0);
    vm_push_number(L, 1);
    vm_push_command(L, record_handler, 0);
    vm_push_string(L, "soon");
    EXPECT_EQ(qmh::protect(L, [&] { cmd_set_interval(L); }), ERR_NUMEXPECTED);
    EXPECT_EQ(set(qmh::N(1), 100), 0);
    EXPECT_EQ(set(qmh::N(1), 100), 0);
    ASSERT_NE(interval_list(), nullptr);
    EXPECT_EQ(interval_list()->next, nullptr); // a reused id keeps one record
    EXPECT_EQ(set(qmh::NIL, 100), 0);
    ASSERT_EQ(vm_get_top(L), 4); // the handle was pushed
    EXPECT_NE(vm_to_pointer(L, 4), nullptr);
    vm_set_top(L, 0);
    vm_push_number(L, 7);
    EXPECT_EQ(qmh::protect_code(L, [&] { return cmd_clear_interval(L); }), ERR_FINDINTERVAL);
    EXPECT_EQ(get_error_number(), 7);
}

// The generic object commands find intervals and time-outs through the registry; a record's object
// data goes with it when it is cleared, fires or is left at shutdown (the leak checker watches).
TEST_F(Timers, IntervalsAndTimeoutsAreRegistryObjects) {
    ASSERT_EQ(event_register_timer_lists(), 0);
    qmidinfo three{3, nullptr}, handle{0, nullptr}, kept{4, nullptr};
    vm_push_nil(L);
    vm_push_command(L, record_handler, 0);
    ASSERT_EQ(interval_add(L, &three, 100, 0), 0);
    ASSERT_EQ(timeout_add(L, &handle, 5), 0);
    ASSERT_EQ(timeout_add(L, &kept, 100000), 0);
    vm_set_top(L, 0);
    EXPECT_EQ(find_object(OBJ_INTERVAL, &three), interval_list());
    EXPECT_EQ(find_object(OBJ_TIMEOUT, &handle), timeout_list());
    EXPECT_EQ(find_object(OBJ_TIMEOUT, &three), nullptr);
    EXPECT_EQ(count_objects_of_type(OBJ_TIMEOUT), 2);
    auto note = [&](const qmidinfo &id, int type) {
        auto *t = static_cast<qmTimer *>(find_object(type, &id));
        ASSERT_NE(t, nullptr);
        vm_push_string(L, "a note");
        EXPECT_EQ(set_object_data(L, "note", vm_get_top(L), &t->header.data), 0);
        vm_set_top(L, 0);
    };
    note(three, OBJ_INTERVAL);
    note(handle, OBJ_TIMEOUT);
    note(kept, OBJ_TIMEOUT);
    ASSERT_EQ(interval_remove(L, &three), 0);
    EXPECT_EQ(count_objects_of_type(OBJ_INTERVAL), 0);
    advance(5);
    ASSERT_EQ(run_event_loop(L, 2), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"Timeout"});
    EXPECT_EQ(count_objects_of_type(OBJ_TIMEOUT), 1); // the one left for shutdown
    object_registry_reset();
}

// ChangeInterval keeps the record and its stored period and asks the timer service for the new one.
TEST_F(Timers, ChangeInterval) {
    qmidinfo one{1, nullptr}, nine{9, nullptr};
    vm_push_nil(L);
    vm_push_command(L, record_handler, 0);
    ASSERT_EQ(interval_add(L, &one, 100000, 0), 0);
    vm_set_top(L, 0);
    qmTimer *t = interval_list();
    ASSERT_EQ(interval_change(L, &one, 5), 0);
    EXPECT_EQ(interval_list(), t);
    EXPECT_EQ(t->period, 100000);
    advance(5);
    ASSERT_EQ(run_event_loop(L, 2), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"Interval"}) << "fires at the new period";
    EXPECT_EQ(interval_change(L, &nine, 5), ERR_FINDINTERVAL);
    EXPECT_EQ(get_error_number(), 9);
    int x = 0;
    qmidinfo stray{0, &x};
    EXPECT_EQ(interval_change(L, &stray, 5), ERR_FINDARRAY);
}

int second_handler(qmVmState *) {
    g_calls.push_back("second");
    return 0;
}

// SetInterval with an id in use replaces that interval: one record, the second call's function and period.
TEST_F(Timers, ReusedIdTakesTheSecondFunction) {
    for (auto [fn, ms] : {std::pair<qmCommandFunc, int>{record_handler, 100000}, {second_handler, 5}}) {
        vm_set_top(L, 0);
        vm_push_number(L, 1);
        vm_push_command(L, fn, 0);
        vm_push_number(L, ms);
        ASSERT_EQ(qmh::protect_code(L, [&] { return cmd_set_interval(L); }), 0);
    }
    vm_set_top(L, 0);
    ASSERT_NE(interval_list(), nullptr);
    EXPECT_EQ(interval_list()->next, nullptr);
    advance(5);
    ASSERT_EQ(run_event_loop(L, 2), 0);
    ASSERT_FALSE(g_calls.empty());
    EXPECT_EQ(g_calls[0], "second");
}

namespace {
std::string g_drop;
int drop_reader(qmVmState *L) {
    g_drop = field(L, 1, "numdropfiles") + ":";
    vm_push_string(L, "dropfiles");
    vm_get_field(L, 1);
    for (int i = 0; i < 4; ++i) {
        vm_direct_get_index(L, -1, i);
        if (vm_is_string(L, -1)) g_drop += std::string(vm_to_string(L, -1)) + ";";
        vm_set_top(L, -2);
    }
    return 0;
}
} // namespace

TEST_F(Events, DroppedFilesAndHandlerlessEvents) {
    displayarrayinfo *d = make(1);
    d->handlers[17] = evtfuncinfo{ref_of(drop_reader), -1};
    static const char names[] = "a.txt\0dir/b\0\0";
    void *block = std::malloc(sizeof names);
    std::memcpy(block, names, sizeof names);
    ASSERT_EQ(post_platform_event(d, PLATFORM_EVENT_DROP_FILE, 5, 6, 0, block), 1);
    // an event without a handler (-1) is passed over without a call
    qmEvent *none = event_append(EVENT_FILL_MUSIC);
    std::strcpy(none->action, "FillMusicBuffer");
    ASSERT_EQ(run_event_loop(L, 2), 0);
    EXPECT_EQ(g_drop, "2:a.txt;dir/b;");
    EXPECT_EQ(event_queue_head(), nullptr);
}

namespace {
std::vector<std::string> g_tables;
int table_reader(qmVmState *L) {
    std::string s = field(L, 1, "action");
    for (const char *key : {"key", "modifiers", "mode", "width", "height", "orientation", "id"}) {
        vm_push_string(L, key);
        vm_get_field(L, 1);
        const bool absent = vm_type(L, -1) == QM_TNIL;
        vm_set_top(L, -2);
        s += std::string(" ") + key + "=" + (absent ? "<nil>" : field(L, 1, key));
    }
    g_tables.push_back(s);
    return 0;
}
} // namespace

// The keys that key, mode-switch and orientation events add to the message table: "modifiers" of the
// raw keys from the display's qualifiers when the handler runs, the display's state and size after a
// switch, its orientation.
TEST_F(Events, MessageTablesOfRawKeysModeSwitchesAndOrientation) {
    displayarrayinfo *d = make(3);
    const int ref = ref_of(table_reader);
    for (int slot : {0, 16, 21, 31, 32})
        d->handlers[slot] = evtfuncinfo{ref, -1};
    struct Case {
        int code, down, key;
        uint32_t qualifiers;
        int fullscreen, orientation;
        const char *table;
    } cases[] = {
        // left shift, right control and left command held, the word valid
        {PLATFORM_EVENT_RAW_KEY, 1, 'A', 0x80000000u | 0x10000u | 0x800000u | 0x100000u, 0, 0,
         "OnRawKeyDown key=A modifiers=97 mode=<nil> width=<nil> height=<nil> orientation=<nil> id=3"},
        // right shift, left and right alt, left control and right command
        {PLATFORM_EVENT_RAW_KEY, 0, 274, 0x80000000u | 0x20000u | 0xC0000u | 0x400000u | 0x200000u, 0, 0,
         "OnRawKeyUp key=RETURN modifiers=158 mode=<nil> width=<nil> height=<nil> orientation=<nil> id=3"},
        // without the validity bit no key counts as held
        {PLATFORM_EVENT_RAW_KEY, 1, 'B', 0x10000u, 0, 0,
         "OnRawKeyDown key=B modifiers=0 mode=<nil> width=<nil> height=<nil> orientation=<nil> id=3"},
        {PLATFORM_EVENT_KEY, 1, 'c', 0x80000000u | 0x10000u, 0, 0,
         "OnKeyDown key=c modifiers=<nil> mode=<nil> width=<nil> height=<nil> orientation=<nil> id=3"},
        {PLATFORM_EVENT_MODE_SWITCH, 0, 0, 0, 1, 0,
         "ModeSwitch key=<nil> modifiers=<nil> mode=2 width=320 height=200 orientation=<nil> id=3"},
        {PLATFORM_EVENT_MODE_SWITCH, 0, 0, 0, 0, 0,
         "ModeSwitch key=<nil> modifiers=<nil> mode=1 width=320 height=200 orientation=<nil> id=3"},
        {PLATFORM_EVENT_ORIENTATION, 0, 0, 0, 0, 3,
         "OrientationChange key=<nil> modifiers=<nil> mode=<nil> width=<nil> height=<nil> "
         "orientation=3 id=3"},
    };
    d->width = 320;
    d->height = 200;
    for (const Case &c : cases) {
        g_tables.clear();
        d->last_qualifiers = c.qualifiers; // the closed display's qualifier word
        d->fullscreen = c.fullscreen;
        d->orientation = c.orientation;
        ASSERT_EQ(post_platform_event(d, c.code, c.down, 0, c.key, nullptr), 1);
        ASSERT_EQ(collect_events(L, 0), 0);
        ASSERT_EQ(run_event_loop(L, 2), 0);
        ASSERT_EQ(g_tables.size(), 1u) << c.table;
        EXPECT_EQ(g_tables[0], c.table);
    }
}
