// A pseudo-terminal pair standing in for a serial line: the test holds the master end, the code under
// test opens the slave by its path. Reading the settings through the master gives the slave's settings,
// so a test sees what the port set on "its" device.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace test_util {

class PtyPair {
  public:
    PtyPair() {
        char name[256] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        // a program the test starts must not keep either end open
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        path_ = name;
    }
    ~PtyPair() { close_master(); }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    const std::string &path() const { return path_; }
    int master() const { return master_; }

    // The slave's settings as the device has them now.
    termios settings() const {
        termios t{};
        EXPECT_EQ(tcgetattr(master_, &t), 0);
        return t;
    }
    void set_settings(const termios &t) const { EXPECT_EQ(tcsetattr(master_, TCSANOW, &t), 0); }

    void send(const std::string &data) const {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(master_, data.data() + done, data.size() - done);
            ASSERT_GT(n, 0) << "write to the master failed";
            done += size_t(n);
        }
    }
    // What the slave side wrote, until size bytes have come or timeout_ms has passed without them.
    std::string receive(size_t size, int timeout_ms = 10000) const {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(master_, buffer, std::min(sizeof buffer, size - got.size()));
            if (n <= 0) break;
            got.append(buffer, size_t(n));
        }
        return got;
    }

    // Hangs the line up: both ends the test holds are closed.
    void close_master() {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
        slave_ = master_ = -1;
    }

  private:
    int master_ = -1;
    int slave_ = -1; // held so the slave's settings live on while the port under test is closed
    std::string path_;
};

} // namespace test_util
