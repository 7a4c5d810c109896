// Serial ports opened on one device through two names: each keeps the line it set, the device carries
// the line of the port that set one last, and closing that port gives the device the other port's line
// back, never a line no open port asked for.
#include "os/qmos_serial.h"

#include "test_util/pty_pair.h"
#include "test_util/tempdir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

class SerialSharedLine : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-serial-line-XXXXXX"));
        own = pty.settings();
        for (const char *name : {"linkA", "linkB"})
            ASSERT_EQ(symlink(pty.path().c_str(), path(name).c_str()), 0);
    }
    void TearDown() override {
        qmos_serial_free(a);
        qmos_serial_free(b);
        remove_dir();
    }
    // A port opened through the link with the baud index stored before the open, as the library does.
    qmos_serialport *open_port(const char *link, int baud) {
        qmos_serialport *port = qmos_serial_new();
        EXPECT_NE(port, nullptr);
        if (!port) return nullptr;
        port->baud = baud;
        EXPECT_EQ(qmos_serial_set_device(port, path(link).c_str()), QMOS_SERIAL_OK);
        EXPECT_EQ(qmos_serial_open(port), QMOS_SERIAL_OK);
        return port;
    }
    void close_port(qmos_serialport *&port) {
        qmos_serial_free(port);
        port = nullptr;
    }
    // The device's line as tcgetattr gives it: the output speed and the two-stop-bits flag.
    void expect_line(speed_t speed, bool two_stop_bits) const {
        const termios t = pty.settings();
        EXPECT_EQ(cfgetospeed(&t), speed);
        EXPECT_EQ(cfgetispeed(&t), speed);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, two_stop_bits);
        EXPECT_EQ(t.c_lflag, 0u) << "not in raw mode";
    }

    test_util::PtyPair pty;
    termios own{};
    qmos_serialport *a = nullptr;
    qmos_serialport *b = nullptr;
};

TEST_F(SerialSharedLine, ClosingThePortWhoseLineTheDeviceCarriesGivesTheOthersBack) {
    a = open_port("linkA", 3); // 9600
    b = open_port("linkB", 7); // 115200
    expect_line(B115200, false);
    close_port(b);
    expect_line(B9600, false);
    EXPECT_EQ(qmos_serial_get_baud(a), 3);

    // a setter of the port whose line the device does not carry edits that port's own line
    b = open_port("linkB", 7);
    ASSERT_EQ(qmos_serial_set_stop_bits(a, 1), QMOS_SERIAL_OK);
    expect_line(B9600, true);
    close_port(a);
    expect_line(B115200, false);
    EXPECT_EQ(qmos_serial_get_baud(b), 7);

    // the last port to close gives the device its own settings back
    close_port(b);
    const termios t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&own));
    EXPECT_EQ(t.c_lflag, own.c_lflag);
    EXPECT_EQ(t.c_iflag, own.c_iflag);
}

TEST_F(SerialSharedLine, ClosingAnotherPortLeavesTheLineAsItIs) {
    a = open_port("linkA", 3);
    b = open_port("linkB", 7);
    ASSERT_EQ(qmos_serial_set_baud(a, 4), QMOS_SERIAL_OK); // 19200, from a's own line
    expect_line(B19200, false);
    close_port(b);
    expect_line(B19200, false);
    // a refused setting changes neither the line nor which port's line the device carries
    b = open_port("linkB", 7);
    EXPECT_EQ(qmos_serial_set_baud(a, 11), QMOS_SERIAL_UNKNOWN);
    expect_line(B115200, false);
    close_port(b);
    expect_line(B19200, false);
}

} // namespace
