// Name lookups run on a thread of their own, so that a quit request ends the wait for a resolver that
// does not answer: the call gives up at once, and the lookup it left finishes on its thread and frees
// what it found. Numeric addresses never reach the resolver; answers pass through unchanged.
#include "os/qmos.h"
#include "os/qmos_sockets.h"

#include <gtest/gtest.h>

#include "test_util/quit_signals.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A resolver that answers 127.0.0.1 for any name once it is let go (or at once when never held).
struct StandIn {
    static inline std::mutex mutex;
    static inline std::condition_variable cv;
    static inline bool held = false;
    static inline std::atomic<int> calls{0}, finished{0};
    static int call(const char *, const char *service, const addrinfo *hints, addrinfo **list) {
        calls++;
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait_for(lock, std::chrono::seconds(10), [] { return !held; });
        }
        addrinfo numeric = hints ? *hints : addrinfo{};
        numeric.ai_flags |= AI_NUMERICHOST;
        const int rc = getaddrinfo("127.0.0.1", service, &numeric, list);
        finished++;
        return rc;
    }
    static void hold(bool on) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = on;
        }
        cv.notify_all();
    }
};

class QmosLookups : public ::testing::Test {
  protected:
    void SetUp() override {
        StandIn::calls = 0;
        StandIn::finished = 0;
        StandIn::hold(false);
        qmos_getaddrinfo_call = StandIn::call;
    }
    void TearDown() override {
        StandIn::hold(false);
        // a lookup left behind finishes before the next test looks at the counts
        for (int i = 0; i < 500 && StandIn::finished < StandIn::calls; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        qmos_getaddrinfo_call = getaddrinfo;
    }
    test_util::EndSignalsTaken signals_;
};

std::string first_address(const addrinfo *list) {
    char text[INET6_ADDRSTRLEN] = "";
    if (list && list->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr, text, sizeof text);
    return text;
}

TEST_F(QmosLookups, AnswersPassThroughAndNumbersNeedNoResolver) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    ASSERT_EQ(qmos_getaddrinfo("some.host.test", "80", &hints, &list), 0);
    EXPECT_EQ(first_address(list), "127.0.0.1");
    freeaddrinfo(list);
    EXPECT_EQ(StandIn::calls, 1);
    ASSERT_EQ(qmos_getaddrinfo("10.1.2.3", "80", &hints, &list), 0);
    EXPECT_EQ(first_address(list), "10.1.2.3");
    freeaddrinfo(list);
    EXPECT_EQ(StandIn::calls, 1);
    // the host entries of the plain lookups, through the system's own resolver
    qmos_getaddrinfo_call = getaddrinfo;
    hostent *entry = nullptr;
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    ASSERT_EQ(qmos_resolve_address(&loopback, sizeof loopback, &entry), 0);
    ASSERT_NE(entry, nullptr);
    const std::string name = entry->h_name;
    ASSERT_EQ(qmos_resolve_name(name.c_str(), &entry), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->h_addrtype, AF_INET);
}

TEST_F(QmosLookups, AQuitEndsTheWaitForAResolverThatDoesNotAnswer) {
    StandIn::hold(true);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const Clock::time_point start = Clock::now();
    int rc = 0;
    {
        // once the resolver has the question and the call waits for it
        test_util::SignalWhen when(
            [waits = test_util::this_thread_waits()] { return StandIn::calls > 0 && waits(); }, SIGTERM,
            [] { StandIn::hold(false); });
        rc = qmos_getaddrinfo("silent.resolver.test", "80", &hints, &list);
    }
    EXPECT_EQ(rc, QMOS_LOOKUP_QUIT);
    EXPECT_EQ(list, nullptr);
    EXPECT_LT(test_util::seconds_since(start), 3.0);
    EXPECT_EQ(StandIn::finished, 0) << "the wait ended only when the resolver answered";
    EXPECT_STREQ(qmos_addrinfo_error_text(rc), "interrupted");
}

// A lookup left to run is looked at, never waited for: no answer while the resolver holds the name, the
// answer once it is let go; a number is answered at once, and one let go unanswered finishes on its own.
TEST_F(QmosLookups, ALookupLeftToRunIsLookedAtWithoutWaiting) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    int rc = -1;
    addrinfo *list = nullptr;
    qmos_lookup *number = qmos_start_getaddrinfo("10.1.2.3", "80", &hints);
    ASSERT_NE(number, nullptr);
    ASSERT_EQ(qmos_lookup_answer(number, &rc, &list), 1);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(first_address(list), "10.1.2.3");
    freeaddrinfo(list);
    qmos_lookup_free(number);
    EXPECT_EQ(StandIn::calls, 0);

    StandIn::hold(true);
    qmos_lookup *name = qmos_start_getaddrinfo("held.resolver.test", "80", &hints);
    qmos_lookup *left = qmos_start_getaddrinfo("left.resolver.test", "80", &hints);
    ASSERT_NE(name, nullptr);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(qmos_lookup_answer(name, &rc, &list), 0);
    qmos_lookup_free(left); // before its answer: its thread frees what it finds
    StandIn::hold(false);
    while (!qmos_lookup_answer(name, &rc, &list))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(first_address(list), "127.0.0.1");
    freeaddrinfo(list);
    qmos_lookup_free(name);
}

} // namespace
