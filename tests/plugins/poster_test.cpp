// What a plug-in's own thread posts while the script goes on: input for a display that the script frees
// and makes again, user messages and plug-in events past the queues' limits (refused, the plug-in told),
// and the payloads of every accepted event handed to the type's free callback exactly once, shutdown
// included. The poster plug-in (fixtures/poster.c) does the posting.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/memory_backend.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "events/event_loop.h"
#include "events/event_posting.h"
#include "harness/harness.h"
#include "host/host.h"
#include "libs/display/display_library.h"
#include "objects/bgpic.h"
#include "os/qmos_locale.h"
#include "plugins/plugins.h"
#include "qmapplet/qmapplet.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/events.h"
#include "test_util/run_program.h"

namespace {

enum { POSTER_MOUSE = 1, POSTER_KEY = 2, POSTER_MESSAGE = 4, POSTER_EVENT = 8 };
enum { POSTER_CALL_STOP = 1, POSTER_CALL_RUN = 2, POSTER_CALL_RUN_AND_POST = 3 };

// The plug-in's record of its posts (poster.c).
struct PosterCounts {
    long accepted, refused, missing, other;
    int last_other;
    long handed, freed, bad_frees;
};

// Stands for the clock of the platform event queue, so that events can be made old.
std::atomic<int64_t> g_now_ms{0};
void queue_clock(qmos_timeval *tv) {
    const int64_t ms = g_now_ms.load();
    tv->seconds = int(ms / 1000);
    tv->microseconds = int(ms % 1000) * 1000;
}

class PosterThreads : public ::testing::Test {
  protected:
    qmh::Engine engine;
    qmVmState *L = nullptr;
    pluginhandleinfo *plugin = nullptr;
    int (*do_register)() = nullptr;
    void (*target)(void *) = nullptr;
    int (*start)(int, int) = nullptr;
    void (*wait)() = nullptr;
    void (*stop)() = nullptr;
    void (*get_counts)(PosterCounts *) = nullptr;
    void (*reset)() = nullptr;
    int (*post_call)(int, int) = nullptr;
    void (*stop_in_free)() = nullptr;
    long (*calls_run)() = nullptr;

    void SetUp() override {
        runtime_attrs.quiet = 1;
        L = engine.state();
        ASSERT_EQ(init_runtime(), 0);
        ASSERT_EQ(qmos_init_event_queue(), 0);
        membackend::install();
        membackend::set_monitors({{0, 0, 1920, 1080}});
        membackend::set_modes({{640, 480}});
        display_backend.open_window = [](displayarrayinfo *d, int, qmBitmap *, qmBitmap *) {
            return membackend::open_display(d);
        };
        display_backend.close_window = membackend::close_display;
        ASSERT_EQ(open_display_library(L), 0);
        event_init(L);
        set_event_timeout(EVENT_TIMEOUT_DEFAULT);
        uint32_t mask = 0;
        ASSERT_EQ(plugin_load_file(QM_TEST_PLUGIN_DIR "/poster.qmp", &mask, &plugin), 0);
        auto sym = [&](const char *name) { return dlsym(plugin->library, name); };
        do_register = reinterpret_cast<decltype(do_register)>(sym("poster_register"));
        target = reinterpret_cast<decltype(target)>(sym("poster_target"));
        start = reinterpret_cast<decltype(start)>(sym("poster_start"));
        wait = reinterpret_cast<decltype(wait)>(sym("poster_wait"));
        stop = reinterpret_cast<decltype(stop)>(sym("poster_stop"));
        get_counts = reinterpret_cast<decltype(get_counts)>(sym("poster_get_counts"));
        reset = reinterpret_cast<decltype(reset)>(sym("poster_reset"));
        post_call = reinterpret_cast<decltype(post_call)>(sym("poster_post_call"));
        stop_in_free = reinterpret_cast<decltype(stop_in_free)>(sym("poster_stop_in_free"));
        calls_run = reinterpret_cast<decltype(calls_run)>(sym("poster_calls_run"));
        ASSERT_TRUE(do_register && target && start && wait && stop && get_counts && reset && post_call &&
                    stop_in_free && calls_run);
        reset();
    }
    void TearDown() override {
        if (stop) stop();
        event_shutting_down = nullptr;
        current_display = nullptr;
        display_library_shutdown(L);
        free_library_records(); // the display library's record, which later cases must not see
        bgpics_free_all(L);
        event_shutdown(L);
        qmos_free_event_queue();
        set_platform_event_clock(nullptr);
        display_adapters_reset();
        display_module_reset();
        membackend::uninstall();
        if (plugin) plugin_unload_file(plugin);
        runtime_attrs.quiet = 0;
    }

    PosterCounts counts() {
        PosterCounts c{};
        get_counts(&c);
        return c;
    }
    // CreateDisplay(id, {width = 32, height = 24}): a small picture keeps each round cheap
    qmh::Result create(int id) {
        return engine.run(".function main\nGLOBAL_GET r0, \"createdisplay\"\nLOADCONST r1, " + std::to_string(id) +
                          "\nTABLE_NEW r2, 0, 2\nINDEX_SET r2, \"width\", 32\nINDEX_SET r2, \"height\", 24\n"
                          "CALL r0, 3, 1\nRETURN r0, 1, 0\n.end\n");
    }
    qmh::Result call(const std::string &command, int id) {
        return engine.run(".function main\nGLOBAL_GET r0, \"" + command + "\"\nLOADCONST r1, " +
                          std::to_string(id) + "\nCALL r0, 2, 1\nRETURN r0, 1, 0\n.end\n");
    }
    static displayarrayinfo *display(int id) {
        for (displayarrayinfo *d = display_list; d; d = d->next)
            if (d->header.id.id == id && !d->header.id.handle) return d;
        return nullptr;
    }
};

// The plug-in posts presses and keys for display 2 without a pause while the script makes, opens and
// frees it again and again, collecting events in between. Freeing the display must never leave an
// event, or a write of the poster, on the freed record (the sanitizers watch both).
TEST_F(PosterThreads, InputForADisplayThatIsFreedAndMadeAgain) {
    // display 1 stays the current one, so that display 2 may be freed
    ASSERT_TRUE(create(1).ok());
    ASSERT_TRUE(call("opendisplay", 1).ok());
    ASSERT_EQ(start(POSTER_MOUSE | POSTER_KEY, 0), 0);
    for (int round = 0; round < 150; round++) {
        ASSERT_TRUE(create(2).ok());
        displayarrayinfo *d = display(2);
        ASSERT_NE(d, nullptr);
        target(d->platform_data);
        ASSERT_TRUE(call("opendisplay", 2).ok());
        ASSERT_TRUE(call("selectdisplay", 1).ok());
        ASSERT_EQ(run_event_loop(L, 2), 0);
        // the poster may be between its lookup and its post at this very moment
        const qmh::Result freed = call("freedisplay", 2);
        ASSERT_TRUE(freed.ok()) << freed;
        ASSERT_EQ(run_event_loop(L, 2), 0);
    }
    stop();
    const PosterCounts c = counts();
    EXPECT_GT(c.accepted, 0);
    EXPECT_GT(c.missing, 0) << "presses came also while display 2 was gone";
    EXPECT_EQ(c.other, 0) << "answer " << c.last_other;
}

// The plug-in posts input for the open display while the script changes the display's attributes
// again and again: the change writes the whole record, the list's link and the window's platform data
// among it, which the poster's lookup reads (ThreadSanitizer watches it).
TEST_F(PosterThreads, InputWhileTheDisplaysAttributesChange) {
    ASSERT_TRUE(create(1).ok());
    ASSERT_TRUE(call("opendisplay", 1).ok());
    target(display(1)->platform_data);
    ASSERT_EQ(start(POSTER_MOUSE | POSTER_KEY, 0), 0);
    for (int round = 0; round < 100; round++) {
        const qmh::Result r = engine.run(".function main\nGLOBAL_GET r0, \"setdisplayattributes\"\n"
                                         "TABLE_NEW r1, 0, 1\nINDEX_SET r1, \"title\", \"round " +
                                         std::to_string(round) + "\"\nCALL r0, 2, 1\nRETURN r0, 1, 0\n.end\n");
        ASSERT_TRUE(r.ok()) << r;
        ASSERT_EQ(run_event_loop(L, 2), 0);
    }
    stop();
    EXPECT_GT(counts().accepted, 0);
}

// A plug-in that outruns the script, which collects nothing meanwhile: its messages stop at their limit
// with the rest refused and the plug-in told, the queue holds no more than that, the player's own
// notifications still find room, and once the script collects, the plug-in is heard again.
TEST_F(PosterThreads, UserMessagesPastTheirLimitAreRefused) {
    constexpr int kExtra = 1000;
    ASSERT_EQ(start(POSTER_MESSAGE, QMOS_PLUGIN_MESSAGE_LIMIT + kExtra), 0);
    wait();
    PosterCounts c = counts();
    EXPECT_EQ(c.accepted, QMOS_PLUGIN_MESSAGE_LIMIT);
    EXPECT_EQ(c.refused, kExtra);
    EXPECT_EQ(c.other, 0) << "answer " << c.last_other;
    EXPECT_EQ(qmos_event_queue_length(QMOS_EVENT_PLUGIN_MESSAGE), QMOS_PLUGIN_MESSAGE_LIMIT);

    const qmidinfo sample{3, nullptr};
    EXPECT_EQ(qmos_post_event(QMOS_EVENT_SAMPLE_END, &sample, 0, 1, 0, 0), 1) << "room for the player's own";

    ASSERT_EQ(run_event_loop(L, 2), 0); // no handler: each message is taken and dropped
    EXPECT_EQ(qmos_event_queue_length(0), 0);
    ASSERT_EQ(start(POSTER_MESSAGE, 10), 0);
    wait();
    c = counts();
    EXPECT_EQ(c.accepted, QMOS_PLUGIN_MESSAGE_LIMIT + 10);
    EXPECT_EQ(c.refused, kExtra);
}

// The whole notification queue has its limit too, whoever posts.
TEST_F(PosterThreads, TheNotificationQueueStopsAtItsLimit) {
    const qmidinfo sample{3, nullptr};
    int queued = 0;
    while (queued <= QMOS_EVENT_QUEUE_LIMIT && qmos_post_event(QMOS_EVENT_SAMPLE_LOOP, &sample, 0, 1, 0, 0))
        queued++;
    EXPECT_EQ(queued, QMOS_EVENT_QUEUE_LIMIT);
    EXPECT_EQ(qmos_event_queue_length(0), QMOS_EVENT_QUEUE_LIMIT);
    ASSERT_EQ(start(POSTER_MESSAGE, 5), 0);
    wait();
    EXPECT_EQ(counts().refused, 5);
    int type = 0, value = 0, count = 0;
    qmidinfo obj{};
    ASSERT_EQ(qmos_next_event(&type, &obj, &value, &count), 1);
    EXPECT_EQ(qmos_post_event(QMOS_EVENT_SAMPLE_LOOP, &sample, 0, 1, 0, 0), 1) << "one taken, one in";
}

// Events of a plug-in type take every way out of the player: dispatched, expired, waiting in the script
// queue, waiting in the platform queue past its limit, and at shutdown. Each accepted payload reaches the
// free callback once; each refused one stays the plug-in's.
TEST_F(PosterThreads, EveryAcceptedPayloadIsFreedOnce) {
    ASSERT_GE(do_register(), PLATFORM_EVENT_FIRST_PLUGIN);
    g_now_ms = 1000000;
    set_platform_event_clock(queue_clock);
    auto batch = [&](int rounds) {
        ASSERT_EQ(start(POSTER_EVENT, rounds), 0);
        wait();
    };

    batch(100);
    ASSERT_EQ(run_event_loop(L, 2), 0); // collected and dispatched
    EXPECT_EQ(counts().freed, 100);

    batch(50);
    g_now_ms += 61000;
    expire_platform_events(L); // older than the time-out
    EXPECT_EQ(counts().freed, 150);

    batch(70);
    ASSERT_EQ(collect_events(L, 0), 0); // into the script queue, not dispatched

    batch(PLATFORM_EVENT_PLUGIN_LIMIT + 300); // the platform queue fills up to the plug-ins' mark
    PosterCounts c = counts();
    EXPECT_EQ(c.refused, 300);
    EXPECT_EQ(platform_event_count(), PLATFORM_EVENT_PLUGIN_LIMIT);
    EXPECT_EQ(c.accepted, 220 + PLATFORM_EVENT_PLUGIN_LIMIT);

    event_shutdown(L); // as at the end of a run: the types go, and the queues before them
    c = counts();
    EXPECT_EQ(c.handed, c.accepted);
    EXPECT_EQ(c.freed, c.handed);
    EXPECT_EQ(c.bad_frees, 0);
    EXPECT_EQ(c.other, 0) << "answer " << c.last_other;
}

// Shutdown begins while the plug-in posts: from the moment the player says it is shutting down, and
// after the event code has closed, every post is refused (the plug-in keeps its payload), and what was
// accepted before is freed exactly once.
// A display hook's input from another thread changes nothing of the display until the main thread
// runs the calls it was handed as; a drop's names are copied before the poster's buffer goes, and the
// input of a hook removed meanwhile is dropped.
TEST_F(PosterThreads, HookInputFromAnotherThreadIsRecordedOnTheMainThread) {
    ASSERT_TRUE(create(1).ok());
    ASSERT_TRUE(call("opendisplay", 1).ok());
    displayarrayinfo *d = display(1);
    ASSERT_NE(d, nullptr);
    qmDisplayHook *hook = host_add_display_hook(qmPluginId{1, nullptr}, nullptr, nullptr, nullptr);
    qmDisplayHook *gone = host_add_display_hook(qmPluginId{1, nullptr}, nullptr, nullptr, nullptr);
    ASSERT_TRUE(hook && gone);
    const int x0 = d->last_mouse_x;
    std::thread t([&] {
        const qmDisplayInput move{5, 6, 0}, press{5, 6, 1}, late{9, 9, 0};
        EXPECT_EQ(host_post_display_input(hook, 0, &move), 0);
        EXPECT_EQ(host_post_display_input(hook, 1, &press), 0);
        std::string names("in.txt\0\0", 8);
        const qmDisplayInput drop{2, 3, reinterpret_cast<intptr_t>(names.data())};
        EXPECT_EQ(host_post_display_input(hook, 7, &drop), 0);
        names.assign(names.size(), '?');
        EXPECT_EQ(host_post_display_input(gone, 0, &late), 0);
    });
    t.join();
    EXPECT_EQ(d->last_mouse_x, x0);
    EXPECT_EQ(d->left_button, 0);
    host_remove_display_hook(gone);
    // the main-thread calls, run as collection runs them; the events they queue stay
    qmPlatformEventRecord r;
    while (get_platform_event(L, 0, &r, 1) && r.type == PLATFORM_EVENT_CALL) {
        drop_platform_events(L, 0, 1);
        auto *c = static_cast<qmMainCall *>(r.payload);
        c->free_arg = nullptr;
        EXPECT_EQ(c->fn(L, c->arg), 0);
        event_free_payload(L, r.type, c);
    }
    EXPECT_EQ(d->last_mouse_x, 5) << "the removed hook's move was dropped";
    EXPECT_EQ(d->left_button, 1);
    std::string dropped;
    for (int n = 0; (n = get_platform_event(L, n, &r, 0)) != 0;)
        if (r.type == PLATFORM_EVENT_DROP_FILE) dropped = static_cast<const char *>(r.payload);
    drop_platform_events(L, -1, 0);
    EXPECT_EQ(dropped, "in.txt");
    host_remove_display_hook(hook);
}

TEST_F(PosterThreads, PostsDuringShutdownAreRefused) {
    ASSERT_GE(do_register(), PLATFORM_EVENT_FIRST_PLUGIN);
    // the player's flag, read by posters on any thread, is set up before they start
    static std::atomic<int> shutting{0};
    event_shutting_down = [] { return shutting.load(); };
    ASSERT_EQ(start(POSTER_EVENT | POSTER_MESSAGE, 0), 0);
    while (counts().accepted < 1000)
        std::this_thread::yield();
    // a post under way at the switch may count itself a moment later: wait for more refusals
    auto refusals = [&](long more) {
        const long until = counts().refused + more;
        while (counts().refused < until)
            std::this_thread::yield();
    };

    shutting = 1;
    refusals(100);
    long accepted = counts().accepted;
    refusals(100);
    EXPECT_EQ(counts().accepted, accepted) << "nothing is accepted while the player shuts down";
    shutting = 0;

    event_shutdown(L); // the thread still posts
    refusals(100);
    accepted = counts().accepted;
    refusals(100);
    stop();
    event_shutting_down = nullptr;
    const PosterCounts c = counts();
    EXPECT_EQ(c.accepted, accepted) << "nothing is accepted once posting is closed";
    EXPECT_EQ(c.freed, c.handed);
    EXPECT_EQ(c.bad_frees, 0);
    EXPECT_EQ(c.other, 0) << "answer " << c.last_other;
}

// A main-thread call and a payload's free callback are the plug-in's code, run while its own thread may
// be posting: each may wait for that thread (here: for its next post, then stop it and join it), and
// must not find the queue held by the player meanwhile, neither by the collection nor by a reader that
// holds the queue while it drops or expires events (as the label events and InKeyStr do).
TEST_F(PosterThreads, PluginCodeOnTheMainThreadMayWaitForItsPostingThread) {
    ASSERT_GE(do_register(), PLATFORM_EVENT_FIRST_PLUGIN);
    g_now_ms = 1000000;
    set_platform_event_clock(queue_clock);
    enum How { CALL, DROP, EXPIRE };
    const struct {
        const char *name;
        How how;
    } cases[] = {
        {"a call that the collection runs", CALL},
        {"a payload freed by a drop while the queue is held", DROP},
        {"a payload freed by the expiry while the queue is held", EXPIRE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const long before = counts().accepted;
        ASSERT_EQ(start(POSTER_EVENT, 0), 0);
        while (counts().accepted == before) // the thread is posting
            std::this_thread::yield();
        switch (c.how) {
        case CALL:
            ASSERT_EQ(post_call(POSTER_CALL_STOP, 0), 0);
            ASSERT_EQ(collect_events(L, 0), 0);
            EXPECT_EQ(calls_run(), 1);
            break;
        case DROP: {
            stop_in_free();
            PlatformEventsLock hold;
            drop_platform_events(L, -1, 1);
            break;
        }
        case EXPIRE: {
            stop_in_free();
            g_now_ms += 61000;
            PlatformEventsLock hold;
            expire_platform_events(L);
            break;
        }
        }
        EXPECT_EQ(start(POSTER_EVENT, 1), 0) << "the thread was stopped and joined";
        wait();
        ASSERT_EQ(run_event_loop(L, 2), 0);
    }
    event_shutdown(L);
    const PosterCounts c = counts();
    EXPECT_EQ(c.freed, c.handed);
    EXPECT_EQ(c.bad_frees, 0);
    EXPECT_EQ(c.other, 0) << "answer " << c.last_other;
}

// A collection takes the events queued when it began, then those it queues itself (a call's own posts),
// but stops at the first that another thread posted meanwhile: posters that never pause cannot keep the
// script in one collection. Here the call has the thread post its rounds and waits for them before it
// returns, and may post one event itself.
TEST_F(PosterThreads, ACollectionLeavesWhatAnotherThreadPostsMeanwhile) {
    ASSERT_GE(do_register(), PLATFORM_EVENT_FIRST_PLUGIN);
    constexpr int kRounds = 200;
    const struct {
        const char *name;
        int what;
        int left, delivered;
        int rounds;
    } cases[] = {
        {"the thread's events wait for the next collection", POSTER_CALL_RUN, kRounds, 0, kRounds},
        {"the call's own post is taken at once", POSTER_CALL_RUN_AND_POST, 0, 1, 0},
        {"but not past the thread's events before it", POSTER_CALL_RUN_AND_POST, kRounds + 1, 0, kRounds},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ASSERT_EQ(post_call(c.what, c.rounds), 0);
        ASSERT_EQ(run_event_loop(L, 2), 0); // one collection, then every queued event dispatched
        EXPECT_EQ(calls_run(), 1);
        EXPECT_EQ(platform_event_count(), c.left);
        EXPECT_EQ(counts().freed, c.delivered);
        ASSERT_EQ(run_event_loop(L, 2), 0);
        EXPECT_EQ(platform_event_count(), 0);
        const PosterCounts n = counts();
        EXPECT_EQ(n.freed, n.handed);
        EXPECT_EQ(n.handed, c.left + c.delivered);
    }
}

// A plug-in's events and calls stop at the queue's lower mark, so that what the plug-in posts can never
// take the room of input: a display adapter's keys on the main thread and a display hook's input from
// another thread still go in, up to the full limit.
TEST_F(PosterThreads, APluginThatFillsTheQueueLeavesRoomForInput) {
    ASSERT_GE(do_register(), PLATFORM_EVENT_FIRST_PLUGIN);
    ASSERT_TRUE(create(1).ok());
    ASSERT_TRUE(call("opendisplay", 1).ok());
    displayarrayinfo *d = display(1);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(start(POSTER_EVENT, PLATFORM_EVENT_PLUGIN_LIMIT + 100), 0);
    wait();
    PosterCounts c = counts();
    EXPECT_EQ(c.accepted, PLATFORM_EVENT_PLUGIN_LIMIT);
    EXPECT_EQ(c.refused, 100);
    EXPECT_EQ(post_call(POSTER_CALL_STOP, 0), ERR_ADDSYSEVENT);

    qmDisplayHook *hook = host_add_display_hook(qmPluginId{1, nullptr}, nullptr, nullptr, nullptr);
    ASSERT_NE(hook, nullptr);
    std::thread t([&] {
        const qmDisplayInput press{5, 6, 1};
        EXPECT_EQ(host_post_display_input(hook, 1, &press), 0);
    });
    t.join();
    qmAdapterInput key{};
    key.display = d->platform_data;
    key.a = 'a';
    key.b = 1;
    int keys = 0;
    while (post_adapter_event(L, ADAPTER_KEY, &key) == 0)
        keys++;
    EXPECT_EQ(keys, PLATFORM_EVENT_LIMIT - PLATFORM_EVENT_PLUGIN_LIMIT - 1) << "one place for the hook";
    EXPECT_EQ(platform_event_count(), PLATFORM_EVENT_LIMIT);
    host_remove_display_hook(hook);
}

// News of a closed display's window comes too late: shown, hidden or activated, posted on the main
// thread or handed over from another, it changes nothing of the display and queues nothing (marked open
// without a window, the display refused to open again with 1055).
TEST_F(PosterThreads, WindowNewsOfAClosedDisplayChangesNothing) {
    // as the SDL back end does, closing keeps the window's record until the display is freed
    display_backend.close_window = [](displayarrayinfo *) {};
    ASSERT_TRUE(create(1).ok());
    const struct {
        const char *name;
        int code, value;
        bool other_thread;
    } cases[] = {
        {"shown", ADAPTER_SHOWN, 1, false},
        {"shown from another thread", ADAPTER_SHOWN, 1, true},
        {"hidden from another thread", ADAPTER_SHOWN, 0, true},
        {"activated from another thread", ADAPTER_ACTIVATED, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(call("opendisplay", 1).ok());
        displayarrayinfo *d = display(1);
        ASSERT_NE(d, nullptr);
        qmAdapterInput in{};
        in.display = d->platform_data;
        in.a = c.value;
        auto post = [&] { EXPECT_EQ(post_adapter_event(nullptr, c.code, &in), 0); };
        if (c.other_thread) {
            std::thread t(post); // handed to the main thread, which runs it after the close
            t.join();
        }
        ASSERT_TRUE(call("closedisplay", 1).ok());
        if (!c.other_thread) post();
        ASSERT_EQ(run_event_loop(L, 2), 0);
        EXPECT_EQ(d->open, 0);
        EXPECT_EQ(d->activate, 0);
        EXPECT_EQ(platform_event_count(), 0);
    }
    const qmh::Result again = call("opendisplay", 1);
    EXPECT_TRUE(again.ok()) << again;
}

// The script ends while the plug-in's thread posts events and messages: shutdown refuses the posts from
// its first step and frees what was accepted, with no data race between the posts and shutdown (the
// ThreadSanitizer build runs its own player here) and a clean end.
TEST_F(PosterThreads, ThePlayerEndsWhileThePluginPosts) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/qm-poster-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    std::string error;
    qmapplet::Applet a;
    a.code = qmapplet::assemble(".function main\n"
                                "GLOBAL_GET r0, \"loadplugin\"\n"
                                "LOADCONST r1, \"" QM_TEST_PLUGIN_DIR "/poster.qmp\"\n"
                                "TABLE_NEW r2, 0, 1\n"
                                "INDEX_SET r2, \"post\", 12\n" // messages and events
                                "CALL r0, 3, 1\n"
                                "GLOBAL_GET r0, \"checkevents\"\n"
                                "CALL r0, 1, 1\n"
                                "RETURN r0, 1, 0\n"
                                ".end\n",
                                &error);
    ASSERT_FALSE(a.code.empty()) << error;
    ASSERT_TRUE(qmapplet::write_file((dir / "end.qma").string(), qmapplet::build(a)));
    const test_util::Outcome r =
        test_util::run_program(test_util::player_path(), {"-QUIET", (dir / "end.qma").string()}, dir);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    fs::remove_all(dir);
}

} // namespace
