// The built player on an applet that talks over a serial line: the test holds the master end of a
// pseudo-terminal and hands the applet the slave's path as a user argument; the applet sends "ping",
// reads the test's answer and prints it. A device that does not open, or a line that hangs up under a
// read, ends the applet with its error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "qmapplet/qmapplet.h"
#include "test_util/applet.h"
#include "test_util/ending.h"
#include "test_util/pty_pair.h"
#include "test_util/run_program.h"
#include "test_util/signs.h"
#include "test_util/tempdir.h"

namespace {

// Opens serial port 1 on the path given as "-port <path>" and writes "ping"; then the reading lines.
std::string applet_code(const std::string &reading) {
    return R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "getcommandline"
CALL r0, 1, 2
INDEX_GET r0, r0, 0
INDEX_GET r5, r0, "param"
.line 2
GLOBAL_GET r1, "openserialport"
LOADNUM r2, 1, 0
COPY r3, r5
CALL r1, 3, 1
.line 3
GLOBAL_GET r1, "writeserialdata"
LOADNUM r2, 1, 0
LOADCONST r3, "ping"
CALL r1, 3, 1
.line 4
)" + reading +
           "RETURN r0, 1, 0\n.end\n";
}

// Waits up to 30 s for an answer of at most 64 bytes, prints it and closes the port.
const char answer_printed[] = R"(GLOBAL_GET r1, "readserialdata"
LOADNUM r2, 1, 0
LOADNUM r3, 64, 0
LOADCONST r4, 30000
CALL r1, 4, 2
GLOBAL_GET r2, "debugprint"
COPY r3, r1
CALL r2, 2, 1
.line 5
GLOBAL_GET r1, "closeserialport"
LOADNUM r2, 1, 0
CALL r1, 2, 1
)";

// A read without a time-out, on a line that stays silent.
const char silent_read[] = R"(GLOBAL_GET r1, "readserialdata"
LOADNUM r2, 1, 0
LOADNUM r3, 64, 0
CALL r1, 3, 1
.line 5
GLOBAL_GET r1, "debugprint"
LOADCONST r2, "read"
CALL r1, 2, 1
)";

class SerialE2E : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-serial-e2e-XXXXXX"));
        ASSERT_TRUE(std::filesystem::exists(test_util::player_path())) << "build QuillmerePlayer first";
        put("serial.qma", qmapplet::build(test_util::main_applet(applet_code(answer_printed))));
        put("silent.qma", qmapplet::build(test_util::main_applet(applet_code(silent_read))));
    }
    void TearDown() override { remove_dir(); }

    test_util::Outcome run(const std::string &device) {
        return test_util::run_program(test_util::player_path(),
                                      {"-QUIET", "-PRINTERROR", path("serial.qma"), "-port", device}, dir);
    }
};

TEST_F(SerialE2E, AppletSendsAndPrintsTheAnswer) {
    test_util::PtyPair line;
    std::string asked;
    std::thread answer([&] {
        asked = line.receive(4, 30000);
        if (asked == "ping") line.send("pong");
    });
    const test_util::Outcome r = run(line.path());
    answer.join();
    EXPECT_EQ(asked, "ping");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "pong\n") << r;
    EXPECT_EQ(r.err, "") << r;
}

TEST_F(SerialE2E, ADeviceThatDoesNotOpenEndsTheApplet) {
    const test_util::Outcome r = run("/dev/nonexistent");
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "\nmain.qws:2: Error opening serial port /dev/nonexistent!\n") << r;
}

// A read without a time-out on a silent line ends within a second of SIGTERM, and of SIGINT, as a quit:
// through shutdown, with nothing reported, and the device has its own settings again.
TEST_F(SerialE2E, ASilentReadEndsOnAQuitRequest) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        test_util::PtyPair line;
        const termios own = line.settings();
        const int out = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = test_util::start_program(
            test_util::player_path(), {"-QUIET", "-PRINTERROR", path("silent.qma"), "-port", line.path()},
            dir, {}, out, path("err"));
        close(out);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(line.receive(4, 30000), "ping");
        ASSERT_TRUE(test_util::wait_until_asleep_in_wait(pid)) << test_util::read_whole_file(path("err"));
        // a second asked; 20 s let a loaded machine end it while a read that the quit does not cut waits
        // for good
        const test_util::Ended e = test_util::end_program(pid, signal, 20);
        EXPECT_EQ(e.how, "status 0") << test_util::read_whole_file(path("err"));
        EXPECT_EQ(test_util::read_whole_file(path("out")), "");
        const termios now = line.settings();
        EXPECT_EQ(now.c_lflag, own.c_lflag);
        EXPECT_EQ(now.c_iflag, own.c_iflag);
    }
}

// The other end hangs up while the script waits in a read without a time-out: the read fails with 1622
// and the script ends with its error, where it used to go on reading nothing for ever.
TEST_F(SerialE2E, AReadOnALineThatHangsUpEndsWith1622) {
    test_util::PtyPair line;
    const int out = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = test_util::start_program(
        test_util::player_path(), {"-QUIET", "-PRINTERROR", path("silent.qma"), "-port", line.path()}, dir,
        {}, out, path("err"));
    close(out);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(line.receive(4, 30000), "ping");
    ASSERT_TRUE(test_util::wait_until_asleep_in_wait(pid)) << test_util::read_whole_file(path("err"));
    line.close_master();
    const test_util::Ended e = test_util::end_program(pid, 0, 30);
    EXPECT_EQ(e.how, "status 1") << test_util::read_whole_file(path("err"));
    EXPECT_EQ(test_util::read_whole_file(path("out")), "\nmain.qws:4: Serial I/O error!\n");
    EXPECT_EQ(test_util::read_whole_file(path("err")), "");
}

} // namespace
