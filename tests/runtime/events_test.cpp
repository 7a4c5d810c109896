// The platform event queue on a clock the tests set: what readers see of each event type, size events
// replacing each other, expiry and dropping with their payloads, closed displays, the runtime's start
// and end, and many posting threads against one reader.
#include "runtime/events.h"

#include "engine/errarg.h"
#include "os/qmos_files.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The time test_clock reports, in microseconds. It moves only when a test calls set_now_ms, so
// events posted between two such calls carry the same time.
std::atomic<int64_t> g_now_us{0};
// Splits the microsecond count into whole seconds and the rest: after set_now_ms(1000250) the
// count is 1000250000, which reads as 1000 seconds and 250000 microseconds.
void test_clock(qmos_timeval *tv) {
    const int64_t us = g_now_us.load();
    tv->seconds = unsigned(us / 1000000);
    tv->microseconds = unsigned(us % 1000000);
}
void set_now_ms(int64_t ms) {
    g_now_us = ms * 1000;
}

// Payloads in these tests are markers that count their release instead of heap blocks.
std::vector<void *> g_freed;
// Appends instead of freeing, so g_freed shows which payloads were released and in which order.
// The markers are addresses of locals and vector elements, which a real free must not be given.
void record_free(qmVmState *, int, void *payload) {
    g_freed.push_back(payload);
}

// Made-up addresses that serve as identities only. No object lives behind them, so nothing called
// with them may dereference them.
auto *const kDisplayA = reinterpret_cast<displayarrayinfo *>(0x1000);
auto *const kDisplayB = reinterpret_cast<displayarrayinfo *>(0x2000);

class PlatformEvents : public ::testing::Test {
  protected:
    // Starts each test at second 1000 of the test clock with the default time-out and an empty
    // release list. The tests compute their expected times from that starting point.
    void SetUp() override {
        ASSERT_EQ(init_runtime(), 0);
        set_platform_event_clock(test_clock);
        set_now_ms(1000000);
        set_event_timeout(EVENT_TIMEOUT_DEFAULT);
        g_freed.clear();
        platform_event_free_payload = record_free;
    }
    // The runtime is freed first, while record_free is still installed, because payloads left in
    // the queue go through that hook and may be markers rather than heap blocks. Only then are the
    // clock, the time-out and both hooks put back for tests outside this fixture.
    void TearDown() override {
        free_runtime(nullptr);
        set_platform_event_clock(nullptr);
        set_event_timeout(EVENT_TIMEOUT_DEFAULT);
        platform_event_size_ignored = default_size_rule;
        platform_event_free_payload = default_free;
    }

    // The types of the queued events, in order.
    static std::vector<int> queued_types() {
        std::vector<int> types;
        qmPlatformEventRecord r;
        // get_platform_event returns the position after the one it read, or 0 past the end, so its
        // result is both the next index and the loop condition. The final 0 leaves the payload
        // with the event.
        for (int n = 0; (n = get_platform_event(nullptr, n, &r, 0)) != 0;)
            types.push_back(r.type);
        return types;
    }

    // Copies of the two hooks from static initialisation, before a test has replaced them;
    // TearDown restores from here.
    static inline const auto default_size_rule = platform_event_size_ignored;
    static inline const auto default_free = platform_event_free_payload;
};

// Every type is posted with the same three ints, 11, 22 and 33, so the table shows where each one
// lands. Buttons put them in x, y and state; the key types in state, key_extra and key_code; a
// menu event keeps only the third, as its state. Fields a type does not use must read as 0.
TEST_F(PlatformEvents, ReadersGetTheIntsOfEachTypeInTheirFields) {
    const struct {
        int type;
        int x, y, state, key_code, key_extra;
    } cases[] = {
        {PLATFORM_EVENT_LEFT_BUTTON, 11, 22, 33, 0, 0},
        {PLATFORM_EVENT_RIGHT_BUTTON, 11, 22, 33, 0, 0},
        {PLATFORM_EVENT_MIDDLE_BUTTON, 11, 22, 33, 0, 0},
        {PLATFORM_EVENT_DROP_FILE, 11, 22, 0, 0, 0},
        {PLATFORM_EVENT_TOUCH, 11, 22, 0, 0, 0},
        {PLATFORM_EVENT_KEY, 0, 0, 11, 33, 22}, // a: down flag, b: qualifiers, c: key
        {PLATFORM_EVENT_VANILLA_KEY, 0, 0, 11, 33, 22},
        {PLATFORM_EVENT_RAW_KEY, 0, 0, 11, 33, 22},
        {PLATFORM_EVENT_MENU, 0, 0, 33, 0, 0},
        {PLATFORM_EVENT_MOVE_WINDOW, 0, 0, 0, 0, 0},
        {PLATFORM_EVENT_QUIT, 0, 0, 0, 0, 0},
        {PLATFORM_EVENT_FIRST_PLUGIN + 5, 0, 0, 0, 0, 0},
    };
    int marker = 0;
    for (const auto &c : cases) {
        // Gives each type its own post time in quarter seconds, which a double holds exactly: a
        // type numbered 4 would be posted at 1001000 ms and read back as 1001.0.
        set_now_ms(1000000 + 250 * c.type);
        ASSERT_EQ(post_platform_event(kDisplayA, c.type, 11, 22, 33, &marker), 1);
    }
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        qmPlatformEventRecord r;
        const int next = get_platform_event(nullptr, n, &r, 0);
        // An ASSERT, since n feeds the next read: going on after a wrong position would compare
        // the remaining rows with the wrong events.
        ASSERT_EQ(next, n + 1);
        n = next;
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.display, kDisplayA);
        EXPECT_EQ(r.payload, &marker);
        EXPECT_EQ(r.x, c.x);
        EXPECT_EQ(r.y, c.y);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.key_code, c.key_code);
        EXPECT_EQ(r.key_extra, c.key_extra);
        EXPECT_DOUBLE_EQ(r.seconds, 1000.0 + 0.25 * c.type);
    }
    qmPlatformEventRecord r;
    EXPECT_EQ(get_platform_event(nullptr, n, &r, 0), 0);
    EXPECT_EQ(get_platform_event(nullptr, -1, &r, 0), 0);
    // Positions may be read again and out of order, not only walked forwards.
    ASSERT_EQ(get_platform_event(nullptr, 2, &r, 0), 3);
    EXPECT_EQ(r.type, PLATFORM_EVENT_MIDDLE_BUTTON);
    ASSERT_EQ(get_platform_event(nullptr, 0, &r, 0), 1);
    EXPECT_EQ(r.type, PLATFORM_EVENT_LEFT_BUTTON);
}

TEST_F(PlatformEvents, ANewSizeCancelsTheQueuedSizesOfItsDisplayOnly) {
    ASSERT_EQ(post_platform_event(kDisplayA, PLATFORM_EVENT_SIZE_WINDOW, 0, 0, 0, nullptr), 1);
    ASSERT_EQ(post_platform_event(kDisplayB, PLATFORM_EVENT_SIZE_WINDOW, 0, 0, 0, nullptr), 1);
    ASSERT_EQ(post_platform_event(kDisplayA, PLATFORM_EVENT_SIZE_WINDOW, 0, 0, 0, nullptr), 1);
    ASSERT_EQ(post_platform_event(kDisplayA, PLATFORM_EVENT_LEFT_BUTTON, 1, 2, 1, nullptr), 1);
    // The older size of display A becomes a cancelled entry in place instead of being removed, so
    // the events behind it keep their positions. The size of display B, posted between the two, is
    // untouched.
    EXPECT_EQ(queued_types(), (std::vector<int>{PLATFORM_EVENT_CANCELLED, PLATFORM_EVENT_SIZE_WINDOW,
                                                PLATFORM_EVENT_SIZE_WINDOW, PLATFORM_EVENT_LEFT_BUTTON}));
    qmPlatformEventRecord r;
    ASSERT_EQ(get_platform_event(nullptr, 1, &r, 0), 2);
    EXPECT_EQ(r.display, kDisplayB);
}

TEST_F(PlatformEvents, SizesOfADisplayThatScalesItselfAreNotQueuedAndCancelNothing) {
    // A lambda without captures converts to the plain function pointer the hook needs. TearDown
    // puts the default rule back.
    platform_event_size_ignored = [](displayarrayinfo *d) { return d == kDisplayB ? 1 : 0; };
    // A result of 0 means the event was not queued; the queue listing at the end confirms that it
    // left no entry.
    ASSERT_EQ(post_platform_event(kDisplayB, PLATFORM_EVENT_SIZE_WINDOW, 0, 0, 0, nullptr), 0);
    ASSERT_EQ(post_platform_event(kDisplayA, PLATFORM_EVENT_SIZE_WINDOW, 0, 0, 0, nullptr), 1);
    // Only size events ask the display.
    ASSERT_EQ(post_platform_event(kDisplayB, PLATFORM_EVENT_MOVE_WINDOW, 0, 0, 0, nullptr), 1);
    EXPECT_EQ(queued_types(), (std::vector<int>{PLATFORM_EVENT_SIZE_WINDOW, PLATFORM_EVENT_MOVE_WINDOW}));
}

// Each case posts its events at their ages before one fixed "now", moves the clock there and
// expires once. The walk starts at the head and stops at the first event that is not older than
// the time-out: with ages 61000, 5000, 61000 and a limit of 60000 only the first goes, and the
// last stays behind the young one despite its age.
TEST_F(PlatformEvents, ExpiryDropsFromTheHeadTheEventsOlderThanTheTimeOut) {
    // Post times in ms before "now"; -1 marks the events expected to stay.
    const struct {
        const char *what;
        int timeout;
        std::vector<int64_t> ages_ms;
        int dropped;
    } cases[] = {
        {"a time-out of -1 keeps everything", EVENT_TIMEOUT_KEEP, {600000000, 61000}, 0},
        {"older than 60 s goes, with all older ones", 60000, {90000, 61000, 60001, 59000, 100}, 3},
        {"exactly the time-out is not older", 60000, {60000, 30000}, 0},
        {"the first younger event ends the walk", 60000, {61000, 5000, 61000}, 1},
        {"an empty queue", 60000, {}, 0},
        {"ages past 2^32 ms still count as old", 60000, {4294967296LL + 30000}, 1},
        {"a time-out of 0 drops all but the events of this very moment", 0, {1, 1, 0}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_freed.clear();
        set_event_timeout(c.timeout);
        // Must exceed the largest age, or the post time would be negative. For the case past 2^32
        // ms the event is posted at 705002704 ms; its age cut to 32 bits would be 30000 and
        // wrongly look younger than the 60000 limit.
        const int64_t now_ms = 5000000000LL;
        // Sized once before posting, because the queue holds pointers to the elements and a
        // growing vector would move them.
        std::vector<int> markers(c.ages_ms.size());
        for (size_t i = 0; i < c.ages_ms.size(); i++) {
            set_now_ms(now_ms - c.ages_ms[i]);
            // The index goes in as the first int, which a key event returns as its state. That
            // lets the check below tell which events survived.
            ASSERT_EQ(post_platform_event(nullptr, PLATFORM_EVENT_KEY, int(i), 0, 0, &markers[i]), 1);
        }
        set_now_ms(now_ms);
        expire_platform_events(nullptr);
        ASSERT_EQ(int(g_freed.size()), c.dropped);
        for (int i = 0; i < c.dropped; i++)
            EXPECT_EQ(g_freed[i], &markers[i]);
        qmPlatformEventRecord r;
        int n = 0, left = 0;
        while ((n = get_platform_event(nullptr, n, &r, 0)) != 0) {
            EXPECT_EQ(r.state, c.dropped + left); // the survivors in their order
            left++;
        }
        EXPECT_EQ(left, int(c.ages_ms.size()) - c.dropped);
        // A position of -1 drops whatever is left, so the next case starts with an empty queue and
        // no event still points into this case's markers.
        drop_platform_events(nullptr, -1, 1);
    }
}

TEST_F(PlatformEvents, DroppingFreesPayloadsExceptThoseAReaderTook) {
    int markers[5];
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(post_platform_event(kDisplayA, PLATFORM_EVENT_DROP_FILE, i, 0, 0, &markers[i]), 1);
    qmPlatformEventRecord r;
    // The final 1 takes the payload: the caller now owns it, and the event stays queued without
    // one.
    ASSERT_EQ(get_platform_event(nullptr, 1, &r, 1), 2);
    EXPECT_EQ(r.payload, &markers[1]);
    ASSERT_EQ(get_platform_event(nullptr, 1, &r, 0), 2);
    EXPECT_EQ(r.payload, nullptr); // taken: the event no longer owns it

    lock_platform_events(); // the collection holds the queue while it drops without the flag
    // The position is inclusive, so events 0, 1 and 2 go. Only two payloads are released, because
    // that of event 1 was taken above, and event 3 becomes the new head.
    drop_platform_events(nullptr, 2, 0);
    unlock_platform_events();
    EXPECT_EQ(g_freed, (std::vector<void *>{&markers[0], &markers[2]}));
    ASSERT_EQ(get_platform_event(nullptr, 0, &r, 0), 1);
    EXPECT_EQ(r.x, 3);

    g_freed.clear();
    drop_platform_events(nullptr, 10, 1); // past the end: everything
    EXPECT_EQ(g_freed, (std::vector<void *>{&markers[3], &markers[4]}));
    EXPECT_EQ(get_platform_event(nullptr, 0, &r, 0), 0);
    ASSERT_EQ(post_platform_event(kDisplayA, PLATFORM_EVENT_KEY, 7, 0, 0, nullptr), 1);
    ASSERT_EQ(get_platform_event(nullptr, 0, &r, 0), 1); // the queue works on after being emptied
    EXPECT_EQ(r.state, 7);
}

TEST_F(PlatformEvents, ClosingADisplayClearsItFromItsQueuedEventsOnly) {
    ASSERT_EQ(post_platform_event(kDisplayA, PLATFORM_EVENT_LEFT_BUTTON, 0, 0, 0, nullptr), 1);
    ASSERT_EQ(post_platform_event(kDisplayB, PLATFORM_EVENT_LEFT_BUTTON, 0, 0, 0, nullptr), 1);
    ASSERT_EQ(post_platform_event(kDisplayA, PLATFORM_EVENT_KEY, 0, 0, 0, nullptr), 1);
    // The events stay queued in their order and only their display pointer becomes null, so a
    // later reader cannot pick up a pointer to a closed display.
    forget_display_events(kDisplayA);
    std::vector<displayarrayinfo *> displays;
    qmPlatformEventRecord r;
    for (int n = 0; (n = get_platform_event(nullptr, n, &r, 0)) != 0;)
        displays.push_back(r.display);
    EXPECT_EQ(displays, (std::vector<displayarrayinfo *>{nullptr, kDisplayB, nullptr}));
}

TEST_F(PlatformEvents, FreeingTheRuntimeEmptiesAndClosesTheQueueUntilTheNextStart) {
    int marker = 0;
    ASSERT_EQ(post_platform_event(nullptr, PLATFORM_EVENT_CLIPBOARD, 0, 0, 0, &marker), 1);
    free_runtime(nullptr);
    EXPECT_EQ(g_freed, (std::vector<void *>{&marker}));
    EXPECT_EQ(post_platform_event(nullptr, PLATFORM_EVENT_CLIPBOARD, 0, 0, 0, nullptr), 0);
    qmPlatformEventRecord r;
    EXPECT_EQ(get_platform_event(nullptr, 0, &r, 0), 0);
    // Reopens the queue, and also leaves a started runtime for TearDown to free.
    ASSERT_EQ(init_runtime(), 0);
    EXPECT_EQ(post_platform_event(nullptr, PLATFORM_EVENT_CLIPBOARD, 0, 0, 0, nullptr), 1);
}

// Runs outside the fixture so that the default free hook and the real clock are in use. The
// payloads are released by three routes: dropping position 0 frees the first, expiry the next two,
// and freeing the runtime the last.
TEST(PlatformEventsDefaults, BuiltInPayloadsAreFreedWithTheirEvents) {
    // Run under the address sanitizer: a payload not freed here is reported as a leak.
    ASSERT_EQ(init_runtime(), 0);
    for (int type : {PLATFORM_EVENT_DROP_FILE, PLATFORM_EVENT_MENU, PLATFORM_EVENT_CALL})
        ASSERT_EQ(post_platform_event(nullptr, type, 0, 0, 0, qmos_alloc(16, 1)), 1);
    drop_platform_events(nullptr, 0, 1);
    set_event_timeout(0);
    // With a time-out of 0, events of the current moment are kept, so some time has to pass before
    // expiry can take them.
    qmos_delay(2);
    expire_platform_events(nullptr); // on the monotonic clock: the 2-ms-old event goes
    set_event_timeout(EVENT_TIMEOUT_DEFAULT);
    ASSERT_EQ(post_platform_event(nullptr, PLATFORM_EVENT_MENU, 0, 0, 0, qmos_alloc(16, 1)), 1);
    free_runtime(nullptr);
}

// ---------------------------------------------------------------------------------------------------

int g_setter_calls = 0;
// Stands in the registry of attribute setters and counts its calls, so a setter that outlived
// free_runtime would show up as a non-zero count.
int count_setter(qmVmState *, int, int) {
    g_setter_calls++;
    return 1;
}

TEST(RuntimeLifecycle, StartRecordsTheDateAndInstallsTheErrorHooks) {
    ASSERT_EQ(init_runtime(), 0);
    qmos_datefields now;
    current_date_fields(&now);
    const qmos_datefields &start = runtime_start_date();
    EXPECT_GE(start.year, 2024);
    EXPECT_EQ(start.year, now.year);
    EXPECT_EQ(start.month, now.month);
    EXPECT_GE(start.day, 1);
    EXPECT_LE(start.day, 31);

    // The OS layer's "%s" arguments now reach the error text.
    char dir[] = "/tmp/qm_lifecycle_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/plain";
    std::FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // Locks a plain file, not a folder, so that the folder check below fails with 1250 and has a
    // path to put in the error text.
    qmos_dirlock *lock = qmos_lock_dir(file.c_str(), 1);
    ASSERT_NE(lock, nullptr);
    // Cleared first, so the path found afterwards can only come from the failing call.
    set_error_string("");
    EXPECT_EQ(qmos_lock_is_dir(lock, nullptr), 1250);
    EXPECT_STREQ(get_error_string(), lock->full_path);
    qmos_unlock_dir(lock);
    unlink(file.c_str());
    rmdir(dir);
    free_runtime(nullptr);
}

// Puts something into each registry, frees the runtime and checks that nothing is left. The
// numbering shows it too: the first error code is 1671, the next 1672, and after a restart 1671
// again.
TEST(RuntimeLifecycle, FreeingTheRuntimeEmptiesTheRegistriesOfTheRuntime) {
    ASSERT_EQ(init_runtime(), 0);
    ASSERT_EQ(register_error("first"), 1671);
    ASSERT_EQ(register_error("second"), 1672);
    ASSERT_EQ(add_runtime_attr_setter(count_setter), 0);
    // Static, like the command table below, so the addresses handed to the registries stay valid
    // for the rest of the program.
    static void *plugin_list = nullptr;
    int type_id = 0;
    ASSERT_EQ(register_object_type(&plugin_list, "gadget", nullptr, &type_id, 0), 0);
    ASSERT_EQ(type_id, OBJ_FIRST_PLUGIN_TYPE);
    static const qmCommandEntry no_commands[] = {{nullptr, nullptr}};
    ASSERT_EQ(record_library(no_commands, "gadgets"), 0);
    runtime_attrs.quiet = 1;

    free_runtime(nullptr);
    EXPECT_EQ(library_records(), nullptr);
    EXPECT_EQ(plugin_object_type_count(), 0);
    EXPECT_EQ(runtime_attrs.quiet, 0);
    g_setter_calls = 0;
    EXPECT_EQ(set_runtime_attrs(nullptr, 1000, 5, 0), 0);
    EXPECT_EQ(g_setter_calls, 0);
    ASSERT_EQ(init_runtime(), 0);
    EXPECT_EQ(register_error("again"), 1671); // codes are handed out afresh
    free_runtime(nullptr);
}

// ---------------------------------------------------------------------------------------------------

TEST(PlatformEventThreads, PostersOnManyThreadsAgainstOneReader) {
    ASSERT_EQ(init_runtime(), 0);
    constexpr int kThreads = 4, kEach = 2000;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; t++) {
        posters.emplace_back([t, &running] {
            for (int i = 0; i < kEach; i++) {
                // Size events of one display per thread cancel only that thread's earlier sizes.
                const int type = i % 10 == 5 ? PLATFORM_EVENT_SIZE_WINDOW : PLATFORM_EVENT_LEFT_BUTTON;
                auto *display = reinterpret_cast<displayarrayinfo *>(uintptr_t(0x1000 * (t + 1)));
                // Retries until the event is queued, because the reader's final count allows for
                // no lost post.
                while (post_platform_event(display, type, t, i, 0, qmos_alloc(8, 0)) != 1) {
                }
            }
            // Comes after this thread's last post, so a reader that sees 0 knows that every event
            // is already in the queue.
            running--;
        });
    }
    int next_seq[kThreads] = {};
    int seen = 0;
    double last_time = 0;
    bool ordered = true;
    for (;;) {
        // Read before the walk, not after it. If the count is already 0 here, this pass sees
        // everything; checked afterwards, events posted between the walk and the check would be
        // missed.
        const bool last_pass = running.load() == 0;
        // Held across both the walk and the drop. Otherwise an event posted between them would be
        // dropped without having been counted.
        lock_platform_events();
        qmPlatformEventRecord r;
        int n = 0;
        while ((n = get_platform_event(nullptr, n, &r, 0)) != 0) {
            if (r.seconds < last_time) ordered = false;
            last_time = r.seconds;
            // Counts cancelled sizes as well, since they keep their place in the queue; that is
            // why the total can be compared with the number of posts.
            seen++;
            // Size events carry no position for the reader; the buttons tell the order.
            if (r.type != PLATFORM_EVENT_LEFT_BUTTON) continue;
            // No ASSERT while the queue is held: a failure must not leave it locked.
            const int t = r.x, i = r.y;
            if (t < 0 || t >= kThreads) {
                ADD_FAILURE() << "a poster that does not exist: " << t;
                continue;
            }
            // Not an equality, because the numbers of size events are skipped: after button 4 the
            // next expected number is 5, but the next button carries 6.
            EXPECT_GE(i, next_seq[t]) << "events of one thread came out of order";
            next_seq[t] = i + 1;
        }
        // The flag is 0 because this thread already holds the queue.
        drop_platform_events(nullptr, -1, 0);
        unlock_platform_events();
        if (last_pass) break;
    }
    for (auto &p : posters)
        p.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(seen, kThreads * kEach);
    // The last post of a thread has i = 1999, and 1999 % 10 is 9, so it is a button and leaves
    // next_seq at 2000.
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(next_seq[t], kEach);
    free_runtime(nullptr);
}

} // namespace
