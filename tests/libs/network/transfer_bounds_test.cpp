// Where a transfer stops holding the script or the machine: a body kept in memory ends with 1000 at its
// bound (lowered here) however the server sends it, where a file takes it whole.
#include <string>
#include <vector>

#include "engine/errcodes.h"
#include "libs/network/net_io.h"
#include "net_fixture.h"
#include "test_util/tempdir.h"

namespace {

using nettest::Peer;
using nettest::table;
using qmh::N;
using qmh::S;
using Values = std::vector<qmh::Value>;

constexpr int64_t kBound = 65536;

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
        remove_dir();
        nettest::NetLib::TearDown();
    }
    static std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/body"; }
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

} // namespace
