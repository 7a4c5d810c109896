// The whole player ended by a signal while it waits for a peer: a StringToFile of a mebibyte into a FIFO
// whose reader stalls, a loop of WriteLine into one (whose shutdown closes the FIFO with the reader
// still stalled), a loop of DebugPrint into a standard output that is never read, an Execute of a
// program that never ends. Each ends within moments with status 0 and
// nothing reported; Execute's program is left running.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "test_util/ending.h"
#include "test_util/quit_signals.h"
#include "test_util/signs.h"

namespace quit_waits_e2e {
namespace {

namespace fs = std::filesystem;
using e2e::qasm_call;

constexpr double kEnds = 5; // seconds: at once, with room for a loaded machine

std::string text(const std::string &s) {
    return "\"" + s + "\"";
}

const std::string ready = qasm_call("stringtofile", {text("ready"), text("ready")});

class QuitWaitsE2e : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-quit-waits-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    // Starts the player on main's code (without its RETURN), standard output into the file "out" or
    // into out_fd.
    pid_t start(const std::string &code, int out_fd = -1) {
        put("a.qma", qmapplet::build(test_util::main_applet(".function main\n.source \"@main.qws\"\n" + code +
                                                            "RETURN r0, 1, 0\n.end\n")));
        const int out =
            out_fd >= 0 ? out_fd : open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid =
            test_util::start_program(test_util::player_path(), {"-QUIET", "-PRINTERROR", path("a.qma")}, dir,
                                     {"SDL_AUDIODRIVER=dummy"}, out, path("err"));
        if (out != out_fd) close(out);
        return pid;
    }
    // Waits for the script's go-ahead and then until the player sleeps in its wait; then ends it.
    test_util::Ended end_when_waiting(pid_t pid, int signal) {
        EXPECT_TRUE(test_util::wait_until([&] { return fs::exists(path("ready")); })) << get("err");
        EXPECT_TRUE(test_util::wait_until_asleep_in_wait(pid)) << get("err");
        return test_util::end_program(pid, signal, 15);
    }
    void expect_quit(const test_util::Ended &e) {
        EXPECT_EQ(e.how, "status 0") << get("err");
        EXPECT_LT(e.seconds, kEnds);
        EXPECT_EQ(get("out"), "");
        EXPECT_EQ(get("err"), "");
    }
};

TEST_F(QuitWaitsE2e, WritesIntoAFifoWhoseReaderStalls) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // the reader is there from the start, and never reads
    const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // StringToFile(RepeatStr("x", 1048576), "fifo")
    const std::string whole = ready + "GLOBAL_GET r0, \"stringtofile\"\nGLOBAL_GET r1, \"repeatstr\"\n" +
                              "LOADCONST r2, \"x\"\nLOADCONST r3, 1048576\nCALL r1, 3, 2\nLOADCONST r2, " +
                              text("fifo") + "\nCALL r0, 3, 1\n" + qasm_call("debugprint", {text("after")});
    const std::string lines = qasm_call("openfile", {"1", text("fifo"), "1006"}) + ready + "again:\n" +
                              qasm_call("writeline", {"1", text(std::string(1000, 'y'))}) + "JUMP again\n";
    struct Case {
        const char *what;
        const std::string &code;
        int signal;
    } cases[] = {{"StringToFile", whole, SIGTERM}, {"a loop of WriteLine", lines, SIGHUP}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path("ready"));
        expect_quit(end_when_waiting(start(c.code), c.signal));
        char block[65536];
        while (read(reader, block, sizeof block) > 0) {
        }
    }
    close(reader);
}

// The same for standard output: a DebugPrint of more than a pipe holds, into a pipe that is never read.
TEST_F(QuitWaitsE2e, OutputIntoAPipeWhoseReaderStalls) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // DebugPrint(RepeatStr("z", 200000))
    const std::string print =
        "GLOBAL_GET r0, \"debugprint\"\nGLOBAL_GET r1, \"repeatstr\"\nLOADCONST r2, \"z\"\n"
        "LOADCONST r3, 200000\nCALL r1, 3, 2\nCALL r0, 2, 1\n";
    const pid_t pid = start(ready + print + qasm_call("debugprint", {text("after")}), out[1]);
    close(out[1]);
    const test_util::Ended e = end_when_waiting(pid, SIGTERM);
    EXPECT_EQ(e.how, "status 0") << get("err");
    EXPECT_LT(e.seconds, kEnds);
    EXPECT_EQ(get("err"), "");
    close(out[0]);
}

TEST_F(QuitWaitsE2e, ExecuteOfAProgramThatNeverEnds) {
    const std::string args = text("-c 'echo $$ $PPID > child.pid; exec sleep 60'");
    const pid_t pid = start(ready + qasm_call("execute", {text("/bin/sh"), args}) +
                            qasm_call("debugprint", {text("after")}));
    // the program has named itself: Execute waits for it
    EXPECT_TRUE(test_util::wait_until([&] { return test_util::LeftProgram(path("child.pid")).program > 0; }));
    expect_quit(end_when_waiting(pid, SIGINT));
    const test_util::LeftProgram left(path("child.pid"));
    ASSERT_GT(left.program, 0);
    EXPECT_EQ(kill(left.program, 0), 0) << "the program Execute started is left running";
    left.end();
}

} // namespace
} // namespace quit_waits_e2e
