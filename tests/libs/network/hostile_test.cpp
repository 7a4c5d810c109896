// What other machines send and what may change between a transfer's steps: an empty UDP datagram among
// others, redirects that lead to another origin with the applet's credentials and POST body, a download
// whose file cannot be made, and a change of the current folder between the steps of a download.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "engine/errcodes.h"
#include "libs/dos/async_ops.h"
#include "libs/network/http_parse.h"
#include "net_fixture.h"
#include "runtime/services.h"
#include "test_util/ending.h"
#include "test_util/tempdir.h"

namespace {

using nettest::Peer;
using nettest::table;
using qmh::N;
using qmh::S;
using Values = std::vector<qmh::Value>;

class Hostile : public nettest::NetLib, protected test_util::TempDir {
  protected:
    void SetUp() override {
        nettest::NetLib::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-hostile-XXXXXX"));
        ASSERT_TRUE(call("SetNetworkTimeout", {3000}).ok());
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(cwd_), 0);
        while (async_op_list)
            free_async_op(e.state(), async_op_list);
        remove_dir();
        nettest::NetLib::TearDown();
    }
    void folder(const std::string &name) { ASSERT_EQ(mkdir(path(name).c_str(), 0700), 0) << name; }
    static std::string http(int port, const std::string &rest) {
        return "http://127.0.0.1:" + std::to_string(port) + rest;
    }
    char cwd_[PATH_MAX];
};

TEST_F(Hostile, AnEmptyDatagramIsReportedAndTakenLikeAnyOther) {
    ASSERT_TRUE(call("CreateUDPObject", {1, 0, "127.0.0.1", UDPSERVER}).ok());
    const int port = int(call("GetLocalPort", {1, NETWORKUDP}).values.at(0).n);
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sender, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    socklen_t length = sizeof from;
    ASSERT_EQ(getsockname(sender, reinterpret_cast<sockaddr *>(&from), &length), 0);
    const double sender_port = ntohs(from.sin_port);
    for (const std::string &data : {std::string(), std::string("after")})
        ASSERT_EQ(sendto(sender, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  ssize_t(data.size()));
    close(sender);

    qmNetObject *node = net_udp_objects;
    auto reported = [&] {
        for (int i = 0; i < 500; i++) {
            if (network_event_services.poll_udp(node)) return 1;
            usleep(1000);
        }
        return 0;
    };
    // each datagram gives its event, is taken by ReceiveUDPData with its sender, and makes room for the next
    for (const char *data : {"", "after"}) {
        SCOPED_TRACE(data);
        ASSERT_EQ(reported(), 1);
        EXPECT_EQ(network_event_services.poll_udp(node), 0); // one event until it is taken
        EXPECT_EQ(call("ReceiveUDPData", {1}).values, (Values{S(data), S("127.0.0.1"), N(sender_port)}));
    }
    EXPECT_EQ(network_event_services.poll_udp(node), 0);
    EXPECT_EQ(call("ReceiveUDPData", {1}).values, (Values{S(""), S(""), N(0)}));
}

TEST_F(Hostile, CredentialLinesStayWithTheirOrigin) {
    const struct {
        std::string headers, kept, proxy_kept;
    } cases[] = {
        {"Authorization: Bearer t\r\nX-A: 1\r\nCookie: s=1\r\n", "X-A: 1\r\n", "X-A: 1\r\n"},
        {"authorization:x\r\nCOOKIE :y\r\nProxy-Authorization: Basic cA==\r\n", "",
         "Proxy-Authorization: Basic cA==\r\n"},
        // continuation lines go with their header; a CR or LF alone ends a line too
        {"Cookie: a\r\n b\r\n\tc\r\nX-B: 2\r\n continued\r\n", "X-B: 2\r\n continued\r\n",
         "X-B: 2\r\n continued\r\n"},
        {"X-C: 3\rCookie: s\nX-D: 4", "X-C: 3\rX-D: 4", "X-C: 3\rX-D: 4"},
        {"X-Authorization: 5\r\nCookies: 6\r\nCookie", "X-Authorization: 5\r\nCookies: 6\r\n",
         "X-Authorization: 5\r\nCookies: 6\r\n"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        EXPECT_EQ(headers_without_credentials(c.headers, false), c.kept);
        EXPECT_EQ(headers_without_credentials(c.headers, true), c.proxy_kept);
    }
}

// A server that never ends its answer's head: FTP continuation lines (in the greeting and in a reply
// to a command), HTTP header lines, "100 Continue" answers one after another. Each ends the transfer
// with the server's fault once a megabyte has come, where it used to read for as long as the server
// sent.
TEST_F(Hostile, AnAnswerThatNeverEndsIsTheServersFault) {
    const struct {
        std::vector<std::string> talk;
        std::string scheme;
        int code, number;
    } cases[] = {
        {{"talk", "e:220-welcome, and one more line\\r\\n"}, "ftp", ERR_FTPERROR, 1},
        {{"talk", "s:220 ready\\r\\n", "r:16", "s:331-password\\r\\n", "e:331-and more\\r\\n"},
         "ftp",
         ERR_FTPERROR,
         1},
        {{"talk", "s:HTTP/1.1 200 OK\\r\\n", "e:X-Padding: 0123456789abcdef\\r\\n"}, "http", ERR_HTTPERROR, 1004},
        {{"talk", "e:HTTP/1.1 100 Continue\\r\\n\\r\\n"}, "http", ERR_HTTPERROR, 1004},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.talk.back());
        Peer server(c.talk);
        ASSERT_GT(server.port(), 0);
        const qmh::Result r =
            call("DownloadFile", {c.scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/file"});
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(get_error_number(), c.number);
    }
}

// Every redirect status to every kind of place, for a POST and a GET that carry credentials in the URL
// and in their own header lines: what the second server receives (the POST's method and body only on
// the same origin). One server answers every first
// request (and a second one on its own origin or under another host name), one listens on another port
// and one speaks FTP; the responses are laid out before, in the order the requests will come.
TEST_F(Hostile, RedirectsKeepCredentialsAndBodiesFromOtherOrigins) {
    const std::string headers =
        "Authorization: Bearer tok\r\nCookie: sid=1\r\nProxy-Authorization: Basic cHg=\r\nX-Keep: 1\r\n";
    const char *secret_lines[] = {"Authorization: Bearer tok\r\n", "Cookie: sid=1\r\n",
                                  "Proxy-Authorization: Basic cHg=\r\n", "Authorization: Basic dTpw\r\n"};
    enum Place { SAME, HOST, PORT, SCHEME };
    struct Case {
        int status;
        Place place;
        bool post;
        int first, second; // the record servers' request numbers; second -1: not followed
    };
    std::vector<Case> cases;
    int a = 0, b = 0;
    for (const int status : {301, 302, 303, 307, 308})
        for (const Place place : {SAME, HOST, PORT, SCHEME})
            for (const bool post : {true, false}) {
                const bool followed = status == 301 || status == 302;
                Case c{status, place, post, a++, -1};
                if (followed && (place == SAME || place == HOST)) c.second = a++;
                if (followed && place == PORT) c.second = b++;
                if (followed && place == SCHEME) c.second = 0;
                cases.push_back(c);
            }
    for (const char *name : {"a", "b", "f"})
        folder(name);
    put("f/f.bin", "ftp body");
    Peer first({"record", path("a")}), other_port({"record", path("b")}), ftp({"ftp", path("f")});
    ASSERT_GT(first.port(), 0);
    ASSERT_GT(other_port.port(), 0);
    ASSERT_GT(ftp.port(), 0);
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (const Case &c : cases) {
        std::string location = "/next";
        if (c.place == HOST) location = "http://localhost:" + std::to_string(first.port()) + "/next";
        if (c.place == PORT) location = http(other_port.port(), "/next");
        if (c.place == SCHEME) location = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/f.bin";
        put("a/resp" + std::to_string(c.first), "HTTP/1.1 " + std::to_string(c.status) +
                                                    " Moved\r\nLocation: " + location +
                                                    "\r\nContent-Length: 3\r\n\r\nred");
        if (c.second >= 0 && c.place != SCHEME)
            put((c.place == PORT ? "b/resp" : "a/resp") + std::to_string(c.second), ok);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " to place " + std::to_string(c.place) +
                     (c.post ? " after a POST" : " after a GET"));
        const std::string ftp_log = get("f/log");
        std::vector<std::pair<std::string, nettest::Arg>> options{{"customheaders", headers}};
        if (c.post) options.push_back({"post", "password=secret"});
        const qmh::Result r =
            call("DownloadFile",
                 {"http://u:p@127.0.0.1:" + std::to_string(first.port()) + "/start", table(options)});
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_EQ(get("a/req" + std::to_string(c.first)).find(c.post ? "POST /start " : "GET /start "), 0u);
        if (c.second < 0) {
            // not a redirect this client follows: its answer is the result, nothing goes further
            EXPECT_EQ(r.values, (Values{S("red"), N(3)}));
            EXPECT_EQ(get("a/req" + std::to_string(a)), "");
            EXPECT_EQ(get("b/req" + std::to_string(b)), "");
            EXPECT_EQ(get("f/log"), ftp_log);
            continue;
        }
        if (c.place == SCHEME) {
            EXPECT_EQ(r.values, (Values{S("ftp body"), N(8)}));
            // the client does not wait for the answer to its last command
            std::string dialogue;
            EXPECT_TRUE(test_util::wait_until(
                [&] { return (dialogue = get("f/log").substr(ftp_log.size())).ends_with("quit\r\n"); }));
            EXPECT_EQ(dialogue.find("user anonymous\r\n"), 0u) << dialogue;
            continue;
        }
        EXPECT_EQ(r.values, (Values{S("ok"), N(2)}));
        const std::string second = get((c.place == PORT ? "b/req" : "a/req") + std::to_string(c.second));
        // a POST moved on its own origin is sent again with its body; moved elsewhere it goes on as a GET
        // without it; the other lines stay
        const bool body = c.post && c.place == SAME;
        EXPECT_EQ(second.find(body ? "POST /next HTTP/1.1\r\n" : "GET /next HTTP/1.1\r\n"), 0u) << second;
        EXPECT_EQ(second.find("\r\n\r\npassword=secret") != std::string::npos, body) << second;
        EXPECT_EQ(second.find("Content-Length: 15\r\n") != std::string::npos, body);
        EXPECT_EQ(second.find("Content-Type: application/x-www-form-urlencoded\r\n") != std::string::npos,
                  body);
        EXPECT_NE(second.find("X-Keep: 1\r\n"), std::string::npos);
        for (const char *line : secret_lines)
            EXPECT_EQ(second.find(line) != std::string::npos, c.place == SAME) << line;
    }
}

// A download whose file cannot be made fails at its first body step and at every step after it, over
// HTTP and FTP, and leaves no file.
TEST_F(Hostile, AnAsyncDownloadWithoutItsFileNeverSucceeds) {
    put("resp0", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
    put("f.bin", "ftp body");
    Peer web({"record", dir}), ftp({"ftp", dir});
    ASSERT_GT(web.port(), 0);
    ASSERT_GT(ftp.port(), 0);
    const std::string target = path("missing/out.bin");
    for (const std::string &url :
         {http(web.port(), "/"), "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/f.bin"}) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(call("DownloadFile", {url, table({{"file", target}, {"async", 1}})}).ok());
        for (int i = 0; i < 3; i++) {
            ASSERT_NE(async_op_list, nullptr); // still listed, for CancelAsyncOperation
            bool done = true;
            EXPECT_EQ(step(&done), ERR_WRITEFILE);
            EXPECT_FALSE(done);
            EXPECT_STREQ(get_error_string(), target.c_str());
        }
        free_async_op(e.state(), async_op_list);
        struct stat st;
        EXPECT_NE(stat(path("missing").c_str(), &st), 0);
    }
}

// The file of a download is the one named when the command was called (through a link: the file the link
// leads to), whatever folder is current when its body arrives; in a folder whose full path the encoding
// cannot spell ("x\y", which a script path would read as x/y) the file lands in that folder, not in x/y.
TEST_F(Hostile, TheDownloadsFileIsFixedWhenCalled) {
    put("resp0", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnew bytes");
    Peer web({"record", dir});
    ASSERT_GT(web.port(), 0);
    const struct {
        const char *start;
        bool change; // to the folder B between the call and the steps
    } cases[] = {{"A", true}, {"L", true}, {"x\\y", false}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        const std::string root = "w" + std::to_string(n++) + "/";
        for (const char *name : {"", "A", "B", "C", "L", "x", "x/y", "x\\y"})
            folder(root + name);
        // a link's file is the file it leads to
        put(root + "C/real.bin", "old");
        ASSERT_EQ(symlink("../C/real.bin", path(root + "L/out.bin").c_str()), 0);
        for (const char *other : {"B/out.bin", "x/y/out.bin"})
            put(root + other, "old");
        ASSERT_EQ(chdir(path(root + c.start).c_str()), 0);
        ASSERT_TRUE(
            call("DownloadFile", {http(web.port(), "/"), table({{"file", "out.bin"}, {"async", 1}})}).ok());
        if (c.change) {
            ASSERT_EQ(chdir(path(root + "B").c_str()), 0);
        }
        EXPECT_EQ(run_steps(), 0);
        EXPECT_EQ(get(root + c.start + "/out.bin"), "new bytes");
        for (const char *other : {"B/out.bin", "x/y/out.bin"})
            EXPECT_EQ(get(root + other), "old") << other;
        const bool through_link = std::string(c.start) == "L";
        EXPECT_EQ(get(root + "C/real.bin"), through_link ? "new bytes" : "old");
        struct stat st;
        EXPECT_TRUE(lstat(path(root + "L/out.bin").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        ASSERT_EQ(chdir(cwd_), 0);
    }
}

} // namespace
