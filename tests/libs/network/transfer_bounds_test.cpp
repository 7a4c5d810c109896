// Where a transfer stops holding the script or the machine: a body kept in memory ends with 1000 at its
// bound (lowered here) however the server sends it, where a file takes it whole; an asynchronous download
// returns at once while its host's name is looked up (a stand-in resolver that answers only when the
// test lets it), and its steps connect once the answer is in, also after a redirect to another name.
#include <netdb.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/errcodes.h"
#include "libs/network/net_io.h"
#include "net_fixture.h"
#include "os/qmos_sockets.h"
#include "test_util/tempdir.h"

namespace {

using nettest::Peer;
using nettest::table;
using qmh::N;
using qmh::S;
using Values = std::vector<qmh::Value>;

constexpr int64_t kBound = 65536;

// A resolver that answers 127.0.0.1 for any name but "nowhere.test" once the test lets it.
struct HeldResolver {
    static inline std::mutex mutex;
    static inline std::condition_variable cv;
    static inline bool held = false;
    static inline int asked = 0, answered = 0; // under mutex
    static int call(const char *host, const char *service, const addrinfo *hints, addrinfo **list) {
        std::unique_lock<std::mutex> lock(mutex);
        asked++;
        // (a caller that waits for the answer gets it after a while, so that the test fails, not hangs)
        cv.wait_for(lock, std::chrono::seconds(10), [] { return !held; });
        answered++;
        cv.notify_all();
        if (std::string(host) == "nowhere.test") return EAI_NONAME;
        addrinfo numeric = hints ? *hints : addrinfo{};
        numeric.ai_flags |= AI_NUMERICHOST;
        return getaddrinfo("127.0.0.1", service, &numeric, list);
    }
    static void hold(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        held = on;
        cv.notify_all();
    }
    static int count(int *of) {
        std::lock_guard<std::mutex> lock(mutex);
        return *of;
    }
};

class TransferBounds : public nettest::NetLib, protected test_util::TempDir {
  protected:
    void SetUp() override {
        nettest::NetLib::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-bounds-XXXXXX"));
        ASSERT_TRUE(call("SetNetworkTimeout", {3000}).ok());
    }
    void TearDown() override {
        net_memory_body_limit = NET_MEMORY_BODY_LIMIT;
        while (async_op_list)
            free_async_op(e.state(), async_op_list);
        // a lookup given up finishes on its thread before the stand-in goes
        HeldResolver::hold(false);
        {
            std::unique_lock<std::mutex> lock(HeldResolver::mutex);
            HeldResolver::cv.wait(lock, [] { return HeldResolver::answered == HeldResolver::asked; });
        }
        qmos_getaddrinfo_call = getaddrinfo;
        remove_dir();
        nettest::NetLib::TearDown();
    }
    static std::string url(int port, const std::string &host = "127.0.0.1") {
        return "http://" + host + ":" + std::to_string(port) + "/body";
    }
};

// Endless bodies come from a peer that sends for ever; the others from one that reads the request
// first, so that its close after the body loses nothing.
TEST_F(TransferBounds, ABodyKeptInMemoryEndsAtItsBound) {
    net_memory_body_limit = kBound;
    const std::string whole(size_t(kBound), 'y');
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const struct Case {
        const char *what;
        std::vector<std::string> peer;
        int64_t length; // -1: the transfer ends with 1000
    } cases[] = {
        {"chunks for ever",
         {"talk", "s:HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n",
          "e:1000\\r\\n" + std::string(4096, 'x') + "\\r\\n"},
         -1},
        {"until a close that never comes",
         {"talk", "s:HTTP/1.1 200 OK\\r\\n\\r\\n", "e:" + std::string(1000, 'z')},
         -1},
        {"a length past the bound", {"record", ok + "Content-Length: 65537\r\n\r\n" + whole + "y"}, -1},
        {"the bound's length", {"record", ok + "Content-Length: 65536\r\n\r\n" + whole}, kBound},
        {"the bound, then the close", {"record", ok + "\r\n" + whole}, kBound},
        {"the bound in chunks",
         {"record", ok + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + whole + "\r\n0\r\n\r\n"},
         kBound},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> peer = c.peer;
        if (peer[0] == "record") {
            put("resp0", peer[1]);
            peer[1] = dir;
        }
        Peer server(peer);
        ASSERT_GT(server.port(), 0);
        const qmh::Result r = call("DownloadFile", {url(server.port())});
        if (c.length < 0) {
            EXPECT_EQ(r.code, ERR_MEM);
        } else {
            ASSERT_TRUE(r.ok()) << r;
            EXPECT_EQ(r.values, (Values{S(whole), N(double(c.length))}));
        }
        // the same asynchronously: the failing step fails every later one
        const qmh::Result a = call("DownloadFile", {url(server.port()), table({{"async", 1}})});
        ASSERT_TRUE(a.ok()) << a;
        EXPECT_EQ(run_steps(), c.length < 0 ? ERR_MEM : 0);
        if (c.length < 0) {
            bool done = true;
            EXPECT_EQ(step(&done), ERR_MEM);
            EXPECT_FALSE(done);
        }
        while (async_op_list)
            free_async_op(e.state(), async_op_list);
    }
    // a file takes what memory may not hold
    put("resp0", ok + "Content-Length: 200000\r\n\r\n" + std::string(200000, 'f'));
    Peer server({"record", dir});
    ASSERT_GT(server.port(), 0);
    const qmh::Result r = call("DownloadFile", {url(server.port()), table({{"file", path("big.bin")}})});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (Values{S(""), N(200000)}));
    EXPECT_EQ(get("big.bin"), std::string(200000, 'f'));
}

// The command returns while the resolver holds the name; the steps find the lookup still running, and
// once it is let go they connect and bring the body, or fail with the resolver's error.
TEST_F(TransferBounds, AnAsyncDownloadDoesNotWaitForItsName) {
    qmos_getaddrinfo_call = HeldResolver::call;
    Peer web({"record", dir});
    ASSERT_GT(web.port(), 0);
    const std::string port = std::to_string(web.port());
    // the record server answers its requests in turn: a redirect to a name (for the numeric URL), then the
    // body for every later request
    put("resp0",
        "HTTP/1.1 302 Found\r\nLocation: http://moved.test:" + port + "/next\r\nContent-Length: 0\r\n\r\n");
    put("resp1", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
    const struct Case {
        const char *what;
        std::string url;
        int code; // of the steps
    } cases[] = {
        {"a redirect to a name", url(web.port()), 0},
        {"a name", url(web.port(), "named.test"), 0},
        {"a name without an address", url(web.port(), "nowhere.test"), ERR_SOCKET},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HeldResolver::hold(true);
        const int asked = HeldResolver::count(&HeldResolver::asked);
        const qmh::Result r = call("DownloadFile", {c.url, table({{"async", 1}})});
        ASSERT_TRUE(r.ok()) << r;
        bool done = true;
        EXPECT_EQ(step(&done), 0);
        EXPECT_FALSE(done);
        EXPECT_EQ(HeldResolver::count(&HeldResolver::answered), asked) << "nothing answered yet";
        HeldResolver::hold(false);
        Values results;
        int code = 0;
        for (int i = 0; i < 200000 && !done && !code; i++)
            code = step(&done, &results);
        EXPECT_EQ(code, c.code);
        if (!c.code) {
            EXPECT_EQ(results, (Values{S("body"), N(4)}));
        }
        while (async_op_list)
            free_async_op(e.state(), async_op_list);
    }
    // cancelled while the name is looked up: the lookup finishes on its own
    HeldResolver::hold(true);
    ASSERT_TRUE(call("DownloadFile", {url(web.port(), "named.test"), table({{"async", 1}})}).ok());
    free_async_op(e.state(), async_op_list);
}

} // namespace
