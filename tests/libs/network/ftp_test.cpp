// The FTP client against a small python3 FTP peer that logs every command (the dialogue, transfer types,
// PASV replies with five numbers or another address, refusals) and against Debian's python3-pyftpdlib
// (RETR and STOR compared byte for byte); and an asynchronous HTTP download driven step by step.
#include <sys/stat.h>

#include "engine/errcodes.h"
#include "libs/dos/async_ops.h"
#include "net_fixture.h"
#include "test_util/ending.h"
#include "test_util/tempdir.h"

namespace {

using nettest::Arg;
using nettest::fn;
using nettest::Peer;
using nettest::table;
using qmh::N;
using qmh::S;
using V = std::vector<qmh::Value>;

double g_total = -1;
int status_total(qmVmState *L) {
    vm_push_string(L, "total");
    vm_get_field(L, 1);
    g_total = vm_to_number(L, -1);
    vm_push_number(L, 0);
    return 1;
}

class Ftp : public nettest::NetLib, protected test_util::TempDir {
  protected:
    void SetUp() override {
        nettest::NetLib::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-ftp-XXXXXX"));
        ASSERT_TRUE(call("SetNetworkTimeout", {5000}).ok());
    }
    void TearDown() override {
        remove_dir();
        nettest::NetLib::TearDown();
    }
    std::string url(const Peer &p, const std::string &path) {
        return "ftp://127.0.0.1:" + std::to_string(p.port()) + path;
    }
};

TEST_F(Ftp, DialogueAndTypes) {
    put("file.txt", "ftp body");
    Peer server({"ftp", dir});
    ASSERT_GT(server.port(), 0);
    g_total = -1;
    EXPECT_EQ(call("DownloadFile", {url(server, "/file.txt"), table({}), fn(status_total)}).values,
              (V{S("ftp body"), N(8)}));
    EXPECT_EQ(g_total, 8); // from the 150 reply, as SIZE was refused
    // the peer logs the closing "quit" once it has read it
    EXPECT_TRUE(test_util::wait_until([&] { return get("log").find("quit") != std::string::npos; }));
    EXPECT_EQ(get("log"), "user anonymous\r\npass guest@quillmere.invalid\r\npasv\r\ntype i\r\n"
                          "size /file.txt\r\nretr /file.txt\r\nquit\r\n");
    put("log", "");
    EXPECT_EQ(call("DownloadFile", {url(server, "/file.txt;type=a")}).values, (V{S("ftp body"), N(8)}));
    EXPECT_NE(get("log").find("type a\r\nsize /file.txt\r\nretr /file.txt\r\n"), std::string::npos);
    EXPECT_EQ(call("DownloadFile", {url(server, "/file.txt;type=x")}).code, ERR_BADURL);
    qmh::Result missing = call("DownloadFile", {url(server, "/nope")});
    EXPECT_EQ(missing.code, ERR_FILENOTFOUND);
    EXPECT_EQ(missing.message, "/nope");
    const std::string bad = "ftp://u:bad@127.0.0.1:" + std::to_string(server.port()) + "/file.txt";
    EXPECT_EQ(call("DownloadFile", {bad}).code, ERR_FTPAUTH);
    EXPECT_EQ(call("UploadFile", {url(server, "/up.txt"), table({{"data", "sent up"}})}).values, V{});
    EXPECT_EQ(get("stored_up.txt"), "sent up");
}

TEST_F(Ftp, PasvReplies) {
    put("file.txt", "pasv body");
    {
        Peer five({"ftp", dir, "--pasv-five"});
        qmh::Result r = call("DownloadFile", {url(five, "/file.txt")});
        EXPECT_EQ(r.code, ERR_FTPERROR);
        EXPECT_EQ(get_error_number(), 2);
    }
    // a reply that names another machine: the data connection still goes to the control peer
    Peer elsewhere({"ftp", dir, "--pasv-host", "10.9.8.7"});
    EXPECT_EQ(call("DownloadFile", {url(elsewhere, "/file.txt")}).values, (V{S("pasv body"), N(9)}));
}

// A binary body shorter than the server's SIZE was cut on its way: an error, and a file it was to
// replace stays as it was. An ASCII body may differ from the size in its line ends.
TEST_F(Ftp, ABinaryBodyShortOfItsSizeFails) {
    put("file.bin", std::string(3000, 'b'));
    put("older.bin", "the older file");
    Peer server({"ftp", dir, "--cut", "1000"});
    ASSERT_GT(server.port(), 0);
    EXPECT_EQ(call("DownloadFile", {url(server, "/file.bin")}).code, ERR_RECVCLOSED);
    EXPECT_EQ(call("DownloadFile", {url(server, "/file.bin"), table({{"file", path("older.bin")}})}).code,
              ERR_RECVCLOSED);
    EXPECT_EQ(get("older.bin"), "the older file");
    EXPECT_EQ(call("DownloadFile", {url(server, "/file.bin;type=a")}).values,
              (V{S(std::string(1000, 'b')), N(1000)}));
}

TEST_F(Ftp, RetrAndStorWithPyftpdlib) {
    std::string data;
    for (int i = 0; i < 200000; i++)
        data += char((i * 31) ^ (i >> 8));
    put("big.bin", data);
    Peer server({"pyftpd", dir});
    if (server.port() == 0) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    qmh::Result r = call("DownloadFile", {url(server, "/big.bin"), table({{"file", path("got.bin")}})});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (V{S(""), N(double(data.size()))}));
    EXPECT_EQ(system(("cmp -s " + path("big.bin") + " " + path("got.bin")).c_str()), 0);
    qmh::Result up = call("UploadFile", {url(server, "/sent.bin"), table({{"file", path("big.bin")}})});
    ASSERT_TRUE(up.ok()) << up;
    EXPECT_EQ(system(("cmp -s " + path("big.bin") + " " + path("sent.bin")).c_str()), 0);
}

TEST_F(Ftp, AsyncHttpDownload) {
    std::string body(50000, 'a');
    put("resp0", "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + body);
    Peer server({"record", dir});
    qmh::Result h = call("DownloadFile",
                         {"http://127.0.0.1:" + std::to_string(server.port()) + "/", table({{"async", 1}})});
    ASSERT_TRUE(h.ok()) << h;
    ASSERT_EQ(h.values.size(), 1u);
    ASSERT_TRUE(async_op_list);
    qmVmState *L = e.state();
    std::string got;
    double count = -1;
    bool done = false;
    for (int i = 0; i < 100000 && !done; i++) {
        const int code = qmh::protect_code(L, [&] {
            const int base = vm_get_top(L);
            const int n = continue_async_op(L, async_op_list);
            if (n >= 1000) return n;
            done = vm_to_boolean(L, base + 1);
            if (done) {
                got = std::string(vm_to_string(L, base + 2), vm_string_length(L, base + 2));
                count = vm_to_number(L, base + 3);
            }
            vm_set_top(L, base);
            return 0;
        });
        ASSERT_EQ(code, 0);
        if (!done) usleep(200);
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(got, body);
    EXPECT_EQ(count, 50000);
    EXPECT_EQ(async_op_list, nullptr);
}

} // namespace
