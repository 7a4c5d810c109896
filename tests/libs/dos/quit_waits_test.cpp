// Long commands of the dos library end at a quit, whichever way it comes: SIGTERM, or the event pump's
// stop as the window's close makes it. CompressFile and DecompressFile stop between two blocks and
// leave no cut target; Execute stops waiting for its program, which runs on by itself.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "dos_fixture.h"
#include "engine/errcodes.h"
#include "libs/dos/programs.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "runtime/services.h"
#include "startup/packed.h"
#include "test_util/quit_signals.h"

namespace dos_quit {
namespace {

using namespace dos_test;

constexpr double kEnds = 3; // seconds: at once, with room for a loaded machine

// The pump as the platform's reports the window's close: the script is to stop, with no code of its
// own. Until then it has nothing to do. A command that pumps is at work: at the pump's call g_signal_at
// SIGTERM comes instead, from inside the command.
int g_pumps = 0, g_stop_at = 0, g_signal_at = 0;
int pump_until_closed(qmVmState *, int, int, int *code) {
    *code = 0;
    ++g_pumps;
    if (g_signal_at && g_pumps == g_signal_at) raise(SIGTERM);
    return g_stop_at && g_pumps >= g_stop_at ? 1 : 0;
}

class DosQuit : public DosTest {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        g_pumps = g_stop_at = g_signal_at = 0;
        static const qmos_event_hooks hooks{nullptr, pump_until_closed, nullptr, nullptr};
        qmos_set_event_hooks(&hooks);
        program_main_state = e.state();
        dos_pack_hooks = {script_pack_file, script_unpack_file};
    }
    void TearDown() override {
        dos_pack_hooks = {};
        program_main_state = nullptr;
        qmos_set_event_hooks(nullptr);
        DosTest::TearDown();
    }
    // A file of the size whose blocks are holes: written fast, read as zeros.
    void sparse(const std::string &name, off_t size) {
        const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }
    // Calls the command with the quit coming the given way: SIGTERM at the command's third pump, else
    // the window's close as the pump's third call reports it (and every call after it). Its code.
    int cut(std::string_view name, std::initializer_list<Value> args, bool by_signal) {
        const auto start = std::chrono::steady_clock::now();
        if (by_signal)
            g_signal_at = g_pumps + 3;
        else
            g_stop_at = 3;
        const int rc = code(name, args);
        g_signal_at = g_stop_at = 0;
        EXPECT_LT(test_util::seconds_since(start), kEnds);
        return rc;
    }
    // Calls the command with SIGTERM coming once sign() holds and the command sleeps in its wait, or
    // (by_signal false) with the window's close at its third pump; its code.
    int cut_waiting(std::string_view name, std::initializer_list<Value> args, bool by_signal,
                    const std::function<bool()> &sign, const std::function<void()> &rescue) {
        if (!by_signal) return cut(name, args, false);
        const auto start = std::chrono::steady_clock::now();
        int rc;
        {
            test_util::SignalWhen when(
                [sign, waits = test_util::this_thread_waits()] { return sign() && waits(); }, SIGTERM,
                rescue);
            rc = code(name, args);
        }
        EXPECT_LT(test_util::seconds_since(start), kEnds);
        return rc;
    }
    test_util::EndSignalsTaken signals_;
};

TEST_F(DosQuit, CompressAndDecompressStopBetweenBlocks) {
    // a gibibyte of zeros packs for many seconds; the quit ends it within a block
    ASSERT_NO_FATAL_FAILURE(sparse("big", off_t(1) << 30));
    // a mebibyte that does not pack: the packed file is read in many blocks too
    std::string noise(1 << 20, '\0');
    uint32_t seed = 12345;
    for (char &c : noise)
        c = char((seed = seed * 1103515245u + 12345u) >> 24);
    put("small", noise);
    ASSERT_EQ(code("compressfile", {S(path("small")), S(path("small.qmpk"))}), 0);
    for (bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "the window's close");
        qmos_reset_quit();
        put("packed", "old");
        put("unpacked", "old");
        EXPECT_EQ(cut("compressfile", {S(path("big")), S(path("packed"))}, by_signal), ERR_USERABORT);
        EXPECT_EQ(get("packed"), "old") << "the file it was to replace stays whole";
        // after SIGTERM the quit holds: the unpacking stops at its first block
        EXPECT_EQ(cut("decompressfile", {S(path("small.qmpk")), S(path("unpacked"))}, false), ERR_USERABORT);
        EXPECT_EQ(get("unpacked"), "old");
    }
}

TEST_F(DosQuit, ExecuteStopsWaitingAndLeavesItsProgramRunning) {
    for (bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "the window's close");
        qmos_reset_quit();
        const std::string pid_file = path("child.pid");
        unlink(pid_file.c_str());
        auto left = [&] { return test_util::LeftProgram(pid_file); };
        const std::string args = "-c 'echo $$ $PPID > " + pid_file + "; exec sleep 60'";
        // the program has named itself: Execute waits for it
        EXPECT_EQ(cut_waiting(
                      "execute", {S("/bin/sh"), S(args)}, by_signal, [&] { return left().program > 0; },
                      [&] { left().end(); }),
                  ERR_USERABORT);
        // the pump's stop may come before the shell has named its program
        for (int i = 0; i < 500 && left().program <= 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(left().program, 0);
        EXPECT_EQ(kill(left().program, 0), 0) << "the program runs on";
        left().end();
    }
}

} // namespace
} // namespace dos_quit
