// The object notification queue: the reported values, posting order, payload ownership, set-up and
// shutdown, the wake-up of the main thread, and many posting threads against one taker (also run
// under ThreadSanitizer).
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_wakes{0};
void count_wake() {
    g_wakes++;
}

class QmosNotify : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(qmos_init_event_queue(), 0); }
    void TearDown() override {
        qmos_free_event_queue();
        qmos_set_wake_main_loop_hook(nullptr);
    }
};

TEST_F(QmosNotify, ValuesAreThePositionOfTheEventAndCountsArePassedOn) {
    const struct {
        int type, a, count, extra;
        int value;
    } cases[] = {
        {QMOS_EVENT_SAMPLE_LOOP, 1000, 3, 17, 2000}, // the extra counts for sample ends only
        {QMOS_EVENT_SAMPLE_END, 1000, 3, 17, 2017},  {QMOS_EVENT_SAMPLE_END, 1000, 1, 250, 250},
        {QMOS_EVENT_MUSIC_END, 0, 0, 0, 0},          {QMOS_EVENT_VIDEO_END, 5, 0, 0, -5},
        {QMOS_EVENT_SAMPLE_LOOP, INT_MAX, 3, 0, -2}, // wraps instead of overflowing
    };
    for (const auto &c : cases) {
        qmidinfo sample = {c.type, nullptr};
        ASSERT_EQ(qmos_post_event(c.type, &sample, c.a, c.count, c.extra, 0), 1);
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.a);
        int type = 0, value = 0, count = 0;
        qmidinfo object = {};
        ASSERT_EQ(qmos_next_event(&type, &object, &value, &count), 1);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(object.id, c.type);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(count, c.count);
    }
    EXPECT_EQ(qmos_next_event(nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(QmosNotify, TakesComeInPostingOrderUntilTheQueueIsEmpty) {
    int marker = 0;
    qmidinfo first = {1, nullptr}, second = {0, &marker};
    qmos_post_event(QMOS_EVENT_MUSIC_END, &first, 0, 0, 0, 0);
    qmos_post_event(QMOS_EVENT_VIDEO_END, &second, 0, 0, 0, 0);
    int type;
    qmidinfo object;
    ASSERT_EQ(qmos_next_event(&type, &object, nullptr, nullptr), 1);
    EXPECT_EQ(type, QMOS_EVENT_MUSIC_END);
    EXPECT_EQ(object.id, 1);
    ASSERT_EQ(qmos_next_event(&type, &object, nullptr, nullptr), 1);
    EXPECT_EQ(type, QMOS_EVENT_VIDEO_END);
    EXPECT_EQ(object.handle, &marker);
    EXPECT_EQ(qmos_next_event(&type, &object, nullptr, nullptr), 0);
    // The emptied queue takes posts again.
    qmos_post_event(QMOS_EVENT_MUSIC_END, &first, 0, 0, 0, 0);
    EXPECT_EQ(qmos_next_event(&type, &object, nullptr, nullptr), 1);
}

TEST_F(QmosNotify, PayloadsPassToTheTakerOrAreFreedAtShutdown) {
    // Blocks left in the queue must be freed by the shutdown (the leak checker watches); a taken block
    // belongs to the taker.
    for (int type : {12, 13, 14, 15}) {
        qmidinfo payload = {0, qmos_alloc(32, 1)};
        ASSERT_EQ(qmos_post_event(type, &payload, 0, 0, 0, 0), 1);
    }
    qmidinfo taken_block = {0, qmos_alloc(8, 1)};
    qmos_post_event(QMOS_EVENT_CALLBACK, &taken_block, 0, 0, 0, 0);
    int type;
    qmidinfo object;
    ASSERT_EQ(qmos_next_event(&type, &object, nullptr, nullptr), 1);
    qmos_free(object.handle);
    qmos_free_event_queue();
    qmos_free_event_queue(); // twice is harmless

    // Without a queue nothing is queued, and the poster keeps its block.
    void *block = qmos_alloc(8, 1);
    qmidinfo payload = {0, block};
    EXPECT_EQ(qmos_post_event(QMOS_EVENT_RUN_OUTPUT, &payload, 0, 0, 0, 0), 0);
    EXPECT_EQ(qmos_next_event(&type, &object, nullptr, nullptr), 0);
    qmos_free(block);
    ASSERT_EQ(qmos_init_event_queue(), 0);
}

TEST_F(QmosNotify, PostsWithTheWakeFlagWakeTheMainThread) {
    g_wakes = 0;
    qmos_set_wake_main_loop_hook(count_wake);
    qmidinfo o = {1, nullptr};
    qmos_post_event(QMOS_EVENT_MUSIC_END, &o, 0, 0, 0, 0);
    EXPECT_EQ(g_wakes.load(), 0);
    qmos_post_event(QMOS_EVENT_MUSIC_END, &o, 0, 0, 0, 1);
    EXPECT_EQ(g_wakes.load(), 1);
}

TEST_F(QmosNotify, ManyPostingThreadsAndOneTaker) {
    constexpr int kThreads = 6, kPosts = 3000;
    g_wakes = 0;
    qmos_set_wake_main_loop_hook(count_wake);
    std::atomic<int> go{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; t++) {
        posters.emplace_back([t, &go] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kPosts; i++) {
                qmidinfo o = {t, nullptr};
                // value = i * (2 - 1): the sequence number, so the taker can check the order
                while (!qmos_post_event(QMOS_EVENT_SAMPLE_LOOP, &o, i, 2, 0, i % 100 == 0))
                    std::this_thread::yield();
            }
        });
    }
    go = 1;
    std::vector<int> next(kThreads, 0);
    int taken = 0;
    while (taken < kThreads * kPosts) {
        int type, value, count;
        qmidinfo o;
        if (!qmos_next_event(&type, &o, &value, &count)) {
            std::this_thread::yield();
            continue;
        }
        taken++;
        // No assertion may leave this loop while the posters run: failures are recorded and counted on.
        EXPECT_EQ(type, QMOS_EVENT_SAMPLE_LOOP);
        if (o.id < 0 || o.id >= kThreads) {
            ADD_FAILURE() << "unknown poster " << o.id;
            continue;
        }
        EXPECT_EQ(value, next[size_t(o.id)]) << "thread " << o.id; // each poster's order is kept
        next[size_t(o.id)] = value + 1;
    }
    for (auto &p : posters)
        p.join();
    EXPECT_EQ(qmos_next_event(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(g_wakes.load(), kThreads * (kPosts / 100));
}

} // namespace
