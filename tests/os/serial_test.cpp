// Serial ports of the OS layer: the settings edits (data bits and parity too, which a pseudo-terminal
// forces back to CS8 without parity), raw mode, a port that is not open, timed reads and writes that give
// up after their time, the drain, a line that hung up, and descriptors that are closed whatever became
// of the device.
#include "os/qmos_serial.h"

#include "test_util/pty_pair.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Edit = int (*)(termios *, int);

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

// Every line-setting bit set, so a test sees which ones an edit clears and which it leaves alone.
termios busy_settings() {
    termios t{};
    t.c_cflag = CS6 | PARENB | PARODD | CSTOPB | CRTSCTS | CREAD | CLOCAL;
    t.c_iflag = IXON | IXOFF | IXANY | IGNPAR;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return t;
}

TEST(SerialEdits, EachSettingChangesOnlyItsBits) {
    struct Row {
        Edit edit;
        int index;
        tcflag_t cmask, cwant, imask, iwant;
    };
    constexpr tcflag_t soft = IXON | IXOFF | IXANY;
    const Row rows[] = {
        {qmos_serial_edit_data_bits, 0, CSIZE, CS5, 0, 0},
        {qmos_serial_edit_data_bits, 1, CSIZE, CS6, 0, 0},
        {qmos_serial_edit_data_bits, 2, CSIZE, CS7, 0, 0},
        {qmos_serial_edit_data_bits, 3, CSIZE, CS8, 0, 0},
        {qmos_serial_edit_parity, 0, PARENB | PARODD, PARODD, 0, 0}, // PARODD stays
        {qmos_serial_edit_parity, 1, PARENB | PARODD, PARENB | PARODD, 0, 0},
        {qmos_serial_edit_parity, 2, PARENB | PARODD, PARENB, 0, 0},
        {qmos_serial_edit_stop_bits, 0, CSTOPB, 0, 0, 0},
        {qmos_serial_edit_stop_bits, 1, CSTOPB, CSTOPB, 0, 0},
        {qmos_serial_edit_flow, 0, CRTSCTS, 0, soft, 0},
        {qmos_serial_edit_flow, 1, CRTSCTS, CRTSCTS, soft, 0},
        {qmos_serial_edit_flow, 2, CRTSCTS, 0, soft, soft},
    };
    for (const Row &r : rows) {
        const termios before = busy_settings();
        termios t = before;
        ASSERT_EQ(r.edit(&t, r.index), QMOS_SERIAL_OK);
        EXPECT_EQ(t.c_cflag & r.cmask, r.cwant) << r.index;
        EXPECT_EQ(t.c_cflag & ~r.cmask, before.c_cflag & ~r.cmask) << r.index;
        EXPECT_EQ(t.c_iflag & r.imask, r.iwant) << r.index;
        EXPECT_EQ(t.c_iflag & ~r.imask, before.c_iflag & ~r.imask) << r.index;
    }
    const speed_t rates[] = {B300,   B2400,   B4800,   B9600, B19200, B38400,
                             B57600, B115200, B460800, B600,  B1200};
    for (int i = 0; i < QMOS_SERIAL_BAUD_COUNT; i++) {
        termios t = busy_settings();
        ASSERT_EQ(qmos_serial_edit_baud(&t, i), QMOS_SERIAL_OK);
        EXPECT_EQ(cfgetispeed(&t), rates[i]) << i;
        EXPECT_EQ(cfgetospeed(&t), rates[i]) << i;
    }
}

TEST(SerialEdits, AnIndexOutOfRangeChangesNothing) {
    const std::pair<Edit, int> edits[] = {{qmos_serial_edit_baud, QMOS_SERIAL_BAUD_COUNT},
                                          {qmos_serial_edit_data_bits, QMOS_SERIAL_DATA_BITS_COUNT},
                                          {qmos_serial_edit_parity, QMOS_SERIAL_PARITY_COUNT},
                                          {qmos_serial_edit_stop_bits, QMOS_SERIAL_STOP_BITS_COUNT},
                                          {qmos_serial_edit_flow, QMOS_SERIAL_FLOW_COUNT}};
    for (const auto &[edit, count] : edits) {
        for (int index : {-1, count, 1 << 30}) {
            const termios before = busy_settings();
            termios t = before;
            EXPECT_EQ(edit(&t, index), QMOS_SERIAL_UNKNOWN) << index;
            EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0) << index;
        }
    }
}

TEST(SerialEdits, RawModeKeepsTheLineAndTheReadTiming) {
    termios t{};
    t.c_iflag = ICRNL | IXON | ISTRIP | BRKINT;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag = CS7 | PARENB | HUPCL;
    t.c_cc[VMIN] = 4;
    t.c_cc[VTIME] = 2;
    t.c_cc[VINTR] = 3;
    t.c_cc[VSTOP] = 0x55;
    qmos_serial_make_raw(&t);
    EXPECT_EQ(t.c_iflag, tcflag_t(IGNPAR));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cflag, tcflag_t(CS7 | PARENB | HUPCL | CREAD | CLOCAL));
    EXPECT_EQ(t.c_cc[VMIN], 4);
    EXPECT_EQ(t.c_cc[VTIME], 2);
    for (int c : {VEOF, VEOL, VERASE, VKILL, VINTR, VQUIT, VSUSP})
        EXPECT_EQ(t.c_cc[c], _POSIX_VDISABLE) << c;
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);
}

class SerialPortTest : public ::testing::Test {
  protected:
    void TearDown() override { qmos_serial_free(port); }
    // A port on the test's pseudo-terminal, open.
    void open_port() {
        port = qmos_serial_new();
        ASSERT_NE(port, nullptr);
        ASSERT_EQ(qmos_serial_set_device(port, pty.path().c_str()), QMOS_SERIAL_OK);
        ASSERT_EQ(qmos_serial_open(port), QMOS_SERIAL_OK);
    }
    // Waits (generously) until the port reports that many bytes waiting: the pseudo-terminal hands data
    // from master to slave on a kernel worker.
    int pending_after_arrival(int expected) {
        int count = -1;
        for (const auto start = Clock::now(); ms_since(start) < 10000; std::this_thread::yield()) {
            EXPECT_EQ(qmos_serial_pending(port, &count), QMOS_SERIAL_OK);
            if (count >= expected) break;
        }
        return count;
    }
    test_util::PtyPair pty;
    qmos_serialport *port = nullptr;
};

TEST_F(SerialPortTest, APortThatDidNotOpenRefusesEverything) {
    port = qmos_serial_new();
    ASSERT_NE(port, nullptr);
    EXPECT_STREQ(port->device, "/dev/cua00");
    ASSERT_EQ(qmos_serial_set_device(port, "/dev/nonexistent"), QMOS_SERIAL_OK);
    EXPECT_EQ(qmos_serial_open(port), QMOS_SERIAL_OPEN);
    for (auto set :
         {qmos_serial_set_baud, qmos_serial_set_data_bits, qmos_serial_set_parity, qmos_serial_set_stop_bits,
          qmos_serial_set_flow, qmos_serial_set_dtr, qmos_serial_set_rts})
        EXPECT_EQ(set(port, 1), QMOS_SERIAL_CLOSED);
    EXPECT_EQ(port->baud, 3);
    EXPECT_EQ(port->data_bits, 3);
    EXPECT_EQ(port->parity + port->stop_bits + port->flow + port->dtr + port->rts, 0);
    char buffer[8];
    int count = -1;
    EXPECT_EQ(qmos_serial_read(port, buffer, 8, &count), QMOS_SERIAL_CLOSED);
    EXPECT_EQ(qmos_serial_read_timeout(port, buffer, 8, &count, 10), QMOS_SERIAL_CLOSED);
    EXPECT_EQ(qmos_serial_write(port, "x", 1, &count), QMOS_SERIAL_CLOSED);
    EXPECT_EQ(qmos_serial_write_timeout(port, "x", 1, &count, 10), QMOS_SERIAL_CLOSED);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(qmos_serial_pending(port, &count), QMOS_SERIAL_CLOSED);
    EXPECT_EQ(qmos_serial_flush(port), QMOS_SERIAL_CLOSED);
    qmos_serial_drain(port);
}

TEST_F(SerialPortTest, FailedOpensAndFreesLeaveNoDescriptorOpen) {
    const int before = open_descriptors();
    port = qmos_serial_new();
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(qmos_serial_set_device(port, "/dev/null"), QMOS_SERIAL_OK); // opens, but is no terminal
    EXPECT_EQ(qmos_serial_open(port), QMOS_SERIAL_SETTINGS);
    EXPECT_EQ(open_descriptors(), before);
    qmos_serial_free(port);

    // a hung-up line no longer takes its saved settings back; the descriptor is closed all the same
    open_port();
    EXPECT_EQ(open_descriptors(), before + 1);
    pty.close_master();
    qmos_serial_free(port);
    port = nullptr;
    EXPECT_EQ(open_descriptors(), before - 2); // the pair's two ends are gone too
}

TEST_F(SerialPortTest, OpenAppliesTheStoredSettingsAndKeepsThoseTheDeviceRefuses) {
    port = qmos_serial_new();
    ASSERT_NE(port, nullptr);
    port->baud = 9;
    port->stop_bits = 1;
    port->flow = 2;
    port->parity = 7; // out of range: skipped, but kept as given
    ASSERT_EQ(qmos_serial_set_device(port, pty.path().c_str()), QMOS_SERIAL_OK);
    ASSERT_EQ(qmos_serial_open(port), QMOS_SERIAL_OK);
    const termios t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B600));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), tcflag_t(IXON | IXOFF | IXANY));
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(port->parity, 7);
    EXPECT_EQ(qmos_serial_open(port), QMOS_SERIAL_OPEN); // already open
    // a pseudo-terminal has no modem lines; the stored state stays
    EXPECT_EQ(qmos_serial_set_dtr(port, 1), QMOS_SERIAL_IOCTL);
    EXPECT_EQ(qmos_serial_set_rts(port, 1), QMOS_SERIAL_IOCTL);
    EXPECT_EQ(port->dtr + port->rts, 0);
}

TEST_F(SerialPortTest, TimedReadGivesUpAfterItsTime) {
    ASSERT_NO_FATAL_FAILURE(open_port());
    char buffer[16];
    int count = -1;
    const auto start = Clock::now();
    EXPECT_EQ(qmos_serial_read_timeout(port, buffer, 16, &count, 300), QMOS_SERIAL_TIMEOUT);
    EXPECT_GE(ms_since(start), 300);
    EXPECT_EQ(count, 0);
}

TEST_F(SerialPortTest, TimedWriteOnAFullLineTakesWhatFitsThenTimesOut) {
    ASSERT_NO_FATAL_FAILURE(open_port());
    const std::vector<char> big(4 << 20, 'x'); // more than the line holds: nobody reads the master
    int count = -1, rc = QMOS_SERIAL_OK;
    long long waited = 0;
    // the kernel moves data on towards the master for a while, so the line fills over a few writes
    for (int i = 0; i < 1000 && rc == QMOS_SERIAL_OK; i++) {
        const auto start = Clock::now();
        rc = qmos_serial_write_timeout(port, big.data(), int(big.size()), &count, 200);
        waited = ms_since(start);
        if (rc == QMOS_SERIAL_OK) {
            EXPECT_GT(count, 0);
            EXPECT_LT(count, int(big.size()));
        }
    }
    EXPECT_EQ(rc, QMOS_SERIAL_TIMEOUT);
    EXPECT_GE(waited, 200);
    EXPECT_EQ(count, 0);
}

// Once the other end hangs up, every read fails at once, with a time-out or without, and again when
// asked again (it used to read nothing, successfully, for ever); writes fail too. What was read before
// stays read.
TEST_F(SerialPortTest, AHungUpLineFailsEveryReadAndWrite) {
    ASSERT_NO_FATAL_FAILURE(open_port());
    pty.send("abc");
    ASSERT_EQ(pending_after_arrival(3), 3);
    char buffer[16] = {};
    int count = -1;
    ASSERT_EQ(qmos_serial_read(port, buffer, 16, &count), QMOS_SERIAL_OK);
    EXPECT_EQ(std::string(buffer, size_t(count)), "abc");
    pty.close_master();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        count = -1;
        EXPECT_EQ(qmos_serial_read(port, buffer, 16, &count), QMOS_SERIAL_READ);
        EXPECT_EQ(count, 0);
        count = -1;
        EXPECT_EQ(qmos_serial_read_timeout(port, buffer, 16, &count, 60000), QMOS_SERIAL_READ);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(qmos_serial_write(port, "x", 1, &count), QMOS_SERIAL_WRITE);
        EXPECT_EQ(qmos_serial_write_timeout(port, "x", 1, &count, 60000), QMOS_SERIAL_WRITE);
        EXPECT_EQ(count, 0);
    }
}

TEST_F(SerialPortTest, DrainDiscardsWhatWasWaiting) {
    ASSERT_NO_FATAL_FAILURE(open_port());
    pty.send(std::string(3000, 'q'));
    ASSERT_EQ(pending_after_arrival(3000), 3000);
    qmos_serial_drain(port);
    int count = -1;
    EXPECT_EQ(qmos_serial_pending(port, &count), QMOS_SERIAL_OK);
    EXPECT_EQ(count, 0);
    pty.send("z");
    char c = 0;
    EXPECT_EQ(qmos_serial_read_timeout(port, &c, 1, &count, 10000), QMOS_SERIAL_OK);
    EXPECT_EQ(c, 'z');
}

} // namespace
