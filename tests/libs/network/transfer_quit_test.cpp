// DownloadFile and UploadFile on the transfer's own connections, which the event pump is not run for:
// a status line and headers that come one byte a second, an FTP server that never greets, a chunked
// body whose size line never comes, an upload body that the server never takes. With no network
// time-out only the quit can end them, and SIGTERM, sent once the peer has the connection and the call
// waits, does so at once with 1003.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/errcodes.h"
#include "net_fixture.h"
#include "test_util/quit_signals.h"
#include "test_util/tempdir.h"

namespace transfer_quit {
namespace {

using nettest::table;

constexpr double kEnds = 3; // seconds: at once, with room for a loaded machine

// A peer on 127.0.0.1 that serves each connection on a thread of its own until it is told to hang up,
// when it closes them all.
class SlowPeer {
  public:
    using Serve = std::function<void(int fd, const std::atomic<bool> &hung_up)>;
    explicit SlowPeer(Serve serve) : serve_(std::move(serve)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), n) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        accepter_ = std::thread([this] {
            while (!hung_up_) {
                pollfd p{listener_, POLLIN, 0};
                if (poll(&p, 1, 10) <= 0) continue;
                const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) accepted_++;
                if (c >= 0)
                    servers_.emplace_back([this, c] {
                        serve_(c, hung_up_);
                        close(c);
                    });
            }
        });
    }
    ~SlowPeer() {
        hang_up();
        if (accepter_.joinable()) accepter_.join();
        for (std::thread &t : servers_)
            t.join();
        close(listener_);
    }
    void hang_up() { hung_up_ = true; }
    int port() const { return port_; }
    bool connected() const { return accepted_ > 0; }

  private:
    Serve serve_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> hung_up_{false};
    std::atomic<int> accepted_{0};
    std::thread accepter_;
    std::vector<std::thread> servers_;
};

// Sleeps ms in short steps; false once the peer is to hang up.
bool pause_for(int ms, const std::atomic<bool> &hung_up) {
    for (int i = 0; i < ms / 10; i++) {
        if (hung_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !hung_up;
}

void send_text(int fd, const std::string &text) {
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// The request is taken (so that the client's send is done), then the answer comes one byte a second.
void one_byte_a_second(int fd, const std::atomic<bool> &hung_up) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    char scratch[4096];
    for (size_t i = 0; i < answer.size() && pause_for(1000, hung_up); i++) {
        while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
        }
        send_text(fd, answer.substr(i, 1));
    }
}

void silent(int, const std::atomic<bool> &hung_up) {
    while (pause_for(1000, hung_up)) {
    }
}

void chunked_then_silent(int fd, const std::atomic<bool> &hung_up) {
    send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    silent(fd, hung_up);
}

class TransferQuit : public nettest::NetLib, protected test_util::TempDir {
  protected:
    void SetUp() override {
        NetLib::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-transfer-quit-XXXXXX"));
        ASSERT_TRUE(call("SetNetworkTimeout", {0}).ok()); // no time-out: only the quit ends a wait
    }
    void TearDown() override {
        remove_dir();
        NetLib::TearDown();
    }
    test_util::EndSignalsTaken signals_;
};

TEST_F(TransferQuit, EachWaitOnTheTransfersOwnConnectionsEndsAtAQuit) {
    // an upload larger than what the two ends' socket buffers hold, so that its sending waits
    const std::string big = path("big.bin");
    const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
    close(fd);
    struct Case {
        const char *what;
        SlowPeer::Serve serve;
        const char *command, *scheme;
        std::vector<std::pair<std::string, nettest::Arg>> options;
    } cases[] = {
        {"status line and headers, one byte a second", one_byte_a_second, "DownloadFile", "http", {}},
        {"FTP replies that never come", silent, "DownloadFile", "ftp", {}},
        {"a chunk-size line that never comes", chunked_then_silent, "DownloadFile", "http", {}},
        {"an upload body the server never takes",
         silent,
         "UploadFile",
         "http",
         {{"formdata", table({{"0", table({{"name", "f"}, {"file", big}})}})}}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        qmos_reset_quit();
        SlowPeer peer(c.serve);
        ASSERT_GT(peer.port(), 0);
        const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(peer.port()) + "/f";
        const auto start = std::chrono::steady_clock::now();
        qmh::Result r;
        {
            test_util::SignalWhen when(
                [&peer, waits = test_util::this_thread_waits()] { return peer.connected() && waits(); },
                SIGTERM, [&peer] { peer.hang_up(); });
            r = call(c.command, {url, table(c.options)});
        }
        EXPECT_EQ(r.code, ERR_USERABORT) << r;
        EXPECT_LT(test_util::seconds_since(start), kEnds);
        script_end_flag = false;
    }
}

} // namespace
} // namespace transfer_quit
