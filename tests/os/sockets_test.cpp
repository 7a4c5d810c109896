// The OS layer's sockets on loopback: waits that end at once, closed and reset peers, refused connects,
// the error texts, the interface filter on a synthetic list, and a descriptor above 1023.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "os/qmos.h"
#include "os/qmos_sockets.h"
#include "test_util/signs.h"

namespace {

// A listening socket on 127.0.0.1 and a port the system chose.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, which asks the system for a free one; getsockname
        // below reads back which it chose.
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        // The kernel completes handshakes into this backlog, so Pair can connect first and accept
        // afterwards on the same thread.
        listen(fd, 4);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    sockaddr_in address() const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        return a;
    }
};

// A connected pair: our qmSocket as client, the accepted peer as a plain descriptor.
struct Pair {
    Listener l;
    qmSocket s;
    // -1 means there is no peer to close. A test that closes the peer itself must set this back to
    // -1, or the destructor would close that number a second time.
    int peer = -1;
    Pair() {
        qmos_sock_init();
        qmos_sock_setup(&s, AF_INET);
        qmos_sock_create(&s, AF_INET, SOCK_STREAM, 0);
        qmos_sock_set_nonblocking(&s);
        sockaddr_in a = l.address();
        int pump = 0;
        EXPECT_EQ(qmos_sock_connect(nullptr, &s, reinterpret_cast<sockaddr *>(&a), sizeof a, 5000, &pump), 0);
        peer = accept(l.fd, nullptr, nullptr);
    }
    ~Pair() {
        // s may already be closed here, as ClosedAndResetPeers does, so closing has to work twice
        // on one object.
        qmos_sock_close(&s);
        if (peer >= 0) close(peer);
    }
};

// Both limits are in seconds and count from this call, so build the value right before the wait it
// bounds. A negative limit means none.
qmSockTimeout limit(double block, double total) {
    return {block, total, qmos_seconds_now()};
}

TEST(Sockets, ZeroTimeoutWaitsEndAtOnce) {
    Pair p;
    qmSockTimeout none{0, 0, 0};
    char buffer[16];
    int n = 0;
    // none of them sleeps: a thread's sleeps are counted apart from the time a loaded machine takes it
    // away (a page brought in from disk may count once)
    const long switches = test_util::voluntary_switches();
    EXPECT_EQ(qmos_sock_wait(p.s.descriptor, 1, &none), -1);
    EXPECT_EQ(qmos_sock_recv(&p.s, buffer, sizeof buffer, &n, &none), -1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(qmos_sock_poll(p.s.descriptor, &none, 0), -1);
    // Three calls that each slept once would add 3 and fail here, while one or two stray switches
    // still pass.
    EXPECT_LT(test_util::voluntary_switches() - switches, 3);
    // with data waiting, a {0, 0} receive takes it without waiting
    ASSERT_EQ(write(p.peer, "hello", 5), 5);
    // Wait for the bytes to become readable first, so that the receive with no time to spare
    // cannot run ahead of them.
    qmSockTimeout wait = limit(5, 5);
    EXPECT_EQ(qmos_sock_poll(p.s.descriptor, &wait, 0), 0);
    EXPECT_EQ(qmos_sock_recv(&p.s, buffer, sizeof buffer, &n, &none), 0);
    EXPECT_EQ(std::string(buffer, size_t(n)), "hello");
    // a bounded wait on nothing runs out
    qmSockTimeout shortwait = limit(0.02, -1);
    EXPECT_EQ(qmos_sock_wait(p.s.descriptor, 1, &shortwait), -1);
}

TEST(Sockets, ClosedAndResetPeers) {
    {
        Pair p;
        close(p.peer);
        p.peer = -1;
        qmSockTimeout wait = limit(5, 5);
        char b[4];
        int n = 0;
        // An orderly close by the peer reads as -2, "closed", and not as -1, the time-out.
        EXPECT_EQ(qmos_sock_recv(&p.s, b, 4, &n, &wait), -2);
        EXPECT_EQ(qmos_sock_poll(p.s.descriptor, &wait, 0), -2);
        qmos_sock_close(&p.s);
        // The closed socket forgets its descriptor, so the calls below answer -2 instead of acting
        // on a number the system may have handed out again.
        EXPECT_EQ(p.s.descriptor, -1);
        EXPECT_EQ(qmos_sock_recv(&p.s, b, 4, &n, &wait), -2);
        EXPECT_EQ(qmos_sock_send(&p.s, "x", 1, &n, &wait), -2);
    }
    {
        // a reset peer: sends report "closed" and the program lives on (no SIGPIPE)
        Pair p;
        // Lingering switched on with a time of zero makes close send a reset instead of the normal
        // end of stream.
        linger l{1, 0};
        setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(p.peer);
        p.peer = -1;
        // Gives the reset time to arrive before the first send.
        usleep(20000);
        qmSockTimeout wait = limit(5, 5);
        int sent = 0, rc = 0;
        // A send may still succeed before the reset is noticed, so try up to ten times and stop at
        // the first failure.
        for (int i = 0; i < 10 && rc == 0; i++)
            rc = qmos_sock_send(&p.s, "data", 4, &sent, &wait);
        EXPECT_EQ(rc, -2);
        // Had an earlier round succeeded, sent would hold 4; the failing call must set it back to
        // 0.
        EXPECT_EQ(sent, 0);
    }
}

TEST(Sockets, RefusedConnectAndBudget) {
    qmos_sock_init();
    int port = 0;
    {
        // The listener lives just long enough to learn a port number. Its destructor closes it, so
        // nothing listens there when the connect below runs.
        Listener gone;
        port = gone.port;
    }
    qmSocket s;
    qmos_sock_setup(&s, AF_INET);
    ASSERT_EQ(qmos_sock_create(&s, AF_INET, SOCK_STREAM, 0), 0);
    qmos_sock_set_nonblocking(&s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    int pump = 0;
    // A system failure comes back as the positive errno value, apart from the negative codes for
    // time-out and closed.
    EXPECT_EQ(qmos_sock_connect(nullptr, &s, reinterpret_cast<sockaddr *>(&a), sizeof a, 2000, &pump),
              ECONNREFUSED);
    qmos_sock_close(&s);
    // The same address now gives -2, because the socket is closed and the connect is not tried.
    EXPECT_EQ(qmos_sock_connect(nullptr, &s, reinterpret_cast<sockaddr *>(&a), sizeof a, 2000, &pump), -2);
}

TEST(Sockets, TimeoutLeft) {
    const double now = qmos_seconds_now();
    // With both limits negative the answer is -1, meaning no limit.
    qmSockTimeout both{-1, -1, now};
    EXPECT_EQ(net_timeout_left(&both), -1);
    // Started half a second ago with 2 seconds to block: 2 - 0.5 leaves 1.5.
    qmSockTimeout block{2, -1, now - 0.5};
    EXPECT_NEAR(net_timeout_left(&block), 1.5, 0.1);
    // 1 - 3 would be -2; the result stops at 0, so an expired limit cannot be taken for the -1 of
    // no limit.
    qmSockTimeout total{-1, 1, now - 3};
    EXPECT_EQ(net_timeout_left(&total), 0);
    // With both limits set the smaller remainder wins, here 0.25 over 10.
    qmSockTimeout smaller{0.25, 10, now};
    EXPECT_NEAR(net_timeout_left(&smaller), 0.25, 0.01);
}

TEST(Sockets, ErrorTexts) {
    struct Case {
        const char *text;
        const char *expected;
    } const cases[] = {
        {net_error_text(-2), "closed"},
        {net_error_text(-1), "timeout"},
        {net_error_text(5), "unknown error"},
        {qmos_sock_error_text(-2), "closed"},
        {qmos_sock_error_text(ECONNREFUSED), strerror(ECONNREFUSED)},
        {qmos_resolver_error_text(-1), "timeout"},
        {qmos_addrinfo_error_text(EAI_NONAME), "host or service not provided, or not known"},
        {qmos_addrinfo_error_text(EAI_AGAIN), "temporary failure in name resolution"},
        {qmos_addrinfo_error_text(EAI_SERVICE), "service not supported for socket type"},
        {qmos_addrinfo_error_text(EAI_OVERFLOW), "argument buffer overflow"},
        {qmos_addrinfo_error_text(EAI_NODATA), gai_strerror(EAI_NODATA)},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(c.text, c.expected);
    // Zero is no error and yields a null pointer, not an empty text.
    EXPECT_EQ(net_error_text(0), nullptr);
    EXPECT_EQ(qmos_addrinfo_error_text(0), nullptr);
}

std::vector<std::string> pairs(const char *block) {
    std::vector<std::string> out;
    for (const char *p = block; *p;) {
        std::string name = p;
        // The extra 1 steps over the terminating zero: "eth0" moves p by 5.
        p += name.size() + 1;
        std::string text = p;
        p += text.size() + 1;
        out.push_back(name + "=" + text);
    }
    return out;
}

TEST(Sockets, InterfaceFilterOnSyntheticList) {
    auto v4 = [](const char *text) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, text, &a.sin_addr);
        return a;
    };
    auto v6 = [](const char *text) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a.sin6_addr);
        return a;
    };
    const sockaddr_in lo = v4("127.0.0.1"), ll4 = v4("169.254.3.4"), lan = v4("192.168.1.7");
    const sockaddr_in6 ll6 = v6("fe80::1"), global = v6("2001:db8::5"), mapped = v6("::ffff:10.0.0.1"),
                       compat = v6("::10.0.0.2");
    sockaddr other{};
    other.sa_family = AF_UNIX;
    // Takes its argument by reference, so the list points at the named addresses above, which must
    // outlive it.
    auto sa = [](const auto &a) { return reinterpret_cast<const sockaddr *>(&a); };
    const qmos_ifaddr list[] = {
        {"lo", IFF_LOOPBACK, sa(lo)}, {"eth0", 0, sa(ll4)},    {"eth0", 0, sa(lan)},
        {"eth0", 0, sa(ll6)},         {"eth0", 0, sa(global)}, {"eth0", 0, sa(mapped)},
        {"eth0", 0, sa(compat)},      {"eth0", 0, &other},     {"eth1", 0, nullptr},
    };
    char *some = qmos_filter_interfaces(list, 9, 0);
    ASSERT_TRUE(some);
    // Kept entries stay in list order. Loopback, both link-local addresses, the two IPv6 forms
    // that embed an IPv4 address, the foreign family and the null address are dropped.
    EXPECT_EQ(pairs(some), (std::vector<std::string>{"eth0=192.168.1.7", "eth0=2001:db8::5"}));
    qmos_free(some);
    // The last argument lets the link-local addresses back in; everything else dropped above stays
    // out.
    char *all = qmos_filter_interfaces(list, 9, 1);
    EXPECT_EQ(pairs(all), (std::vector<std::string>{"eth0=169.254.3.4", "eth0=192.168.1.7", "eth0=fe80::1",
                                                    "eth0=2001:db8::5"}));
    qmos_free(all);
    // only loopback and a link-local address: just the terminating empty name
    char *none = qmos_filter_interfaces(list, 2, 0);
    EXPECT_EQ(none[0], 0);
    qmos_free(none);
    char *real = qmos_local_interfaces(0);
    ASSERT_TRUE(real);
    // The machine may have no other interface, so an empty list passes too; only a loopback
    // address fails.
    for (const std::string &p : pairs(real))
        EXPECT_EQ(p.find("127.0.0.1"), std::string::npos);
    qmos_free(real);
}

TEST(Sockets, DescriptorAbove1023) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < 1100) GTEST_SKIP() << "descriptor limit below 1100";
    Pair p;
    const int high = fcntl(p.s.descriptor, F_DUPFD_CLOEXEC, 1500);
    // An fd_set for select holds descriptors 0 to 1023, so a wait built on it could not take this
    // one.
    ASSERT_GE(high, 1024);
    // The duplicate refers to the same connection, so closing the low number keeps it open. s then
    // owns the high one, and Pair's destructor closes it.
    close(p.s.descriptor);
    p.s.descriptor = high;
    ASSERT_EQ(write(p.peer, "z", 1), 1);
    qmSockTimeout wait = limit(5, 5);
    EXPECT_EQ(qmos_sock_wait(p.s.descriptor, 1, &wait), 0);
    char b[2];
    int n = 0;
    EXPECT_EQ(qmos_sock_recv(&p.s, b, 2, &n, &wait), 0);
    // Two bytes were asked for and one was there: a short receive counts as success, and n tells
    // how much came.
    EXPECT_EQ(n, 1);
}

} // namespace
