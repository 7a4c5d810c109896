// The window's close button (no closewindow handler) while the player waits for something that is no
// window event: a line from a FIFO whose writer stays silent, and a name lookup whose name server never
// answers. Each ends as a quit: status 0 (under the sanitizers, also nothing left unfreed) with nothing
// reported, and the script's next line never runs. The test acts on signs the player gives from inside
// the command: the FIFO it opened, the question that reached the name server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "test_util/ending.h"
#include "test_util/xvfb.h"
// after GoogleTest and the headers above: Xlib's macros must not reach them
#include "test_util/x11_window.h"

namespace close_in_waits_e2e {
namespace {

namespace fs = std::filesystem;
using e2e::qasm_call;

// What the program gets before it is taken for hanging: the waits here last far longer unless the
// close ends them (a silent FIFO for good, the name server's 30 seconds).
constexpr double kLimit = 20;

std::string text(const std::string &s) {
    return "\"" + s + "\"";
}

const std::string after = qasm_call("debugprint", {text("after")});

class CloseInWaitsE2e : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        QM_START_XVFB(server);
        make_dir("/tmp/qm-close-waits-XXXXXX");
        put("lsan.supp", "leak:libdbus-1.so\n"); // SDL's X11 driver keeps a block of libdbus for good
        x = XOpenDisplay(server.display().c_str());
        ASSERT_NE(x, nullptr);
    }
    void TearDown() override {
        if (x) XCloseDisplay(x);
        remove_dir();
    }

    // Starts the player on main's code (without its RETURN) on the X server, through the command
    // before it (a namespace of its own) when there is one.
    pid_t start(const std::string &code, const std::vector<std::string> &before = {}) {
        put("a.qma", qmapplet::build(test_util::main_applet(".function main\n.source \"@main.qws\"\n" + code +
                                                            "RETURN r0, 1, 0\n.end\n")));
        std::vector<std::string> command = before;
        command.push_back(test_util::player_path());
        for (const char *a : {"-QUIET", "-PRINTERROR"})
            command.push_back(a);
        command.push_back(path("a.qma"));
        const int out = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = test_util::start_program(
            command[0], std::vector<std::string>(command.begin() + 1, command.end()), dir,
            {"SDL_AUDIODRIVER=dummy", "SDL_VIDEODRIVER=x11", "DISPLAY=" + server.display(),
             "LSAN_OPTIONS=print_suppressions=0:suppressions=" + path("lsan.supp")},
            out, path("err"));
        close(out);
        return pid;
    }

    // The user's close of the player's window, once it is there and the sign has come.
    void close_when(const std::function<bool()> &sign) {
        ::Window w = 0;
        ASSERT_TRUE(test_util::wait_until([&] {
            return sign() && (w = test_util::find_x_window(x, "Quillmere"));
        })) << get("err");
        test_util::send_close_request(x, w);
    }

    void expect_quit(pid_t pid) {
        const test_util::Ended e = test_util::end_program(pid, 0, kLimit);
        EXPECT_EQ(e.how, "status 0") << get("err");
        EXPECT_EQ(get("out"), "");
        EXPECT_EQ(get("err"), "");
    }

    test_util::Xvfb server;
    Display *x = nullptr;
};

// ReadLine of a FIFO: the test holds the writing end, which it can open once the player has opened the
// reading end, and never writes.
TEST_F(CloseInWaitsE2e, AReadOfASilentFifo) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const pid_t pid =
        start(qasm_call("openfile", {"1", text("fifo")}) + qasm_call("readline", {"1"}) + after);
    int writer = -1;
    ASSERT_NO_FATAL_FAILURE(close_when([&] {
        if (writer < 0) writer = open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    }));
    expect_quit(pid);
    close(writer);
}

// DownloadFile from a host whose name the player looks up in a network of its own, where the only name
// server (tests/e2e/silent_resolver.py) hears the question and never answers.
TEST_F(CloseInWaitsE2e, ANameLookupThatHangs) {
    const std::vector<std::string> unshare{"/usr/bin/unshare", geteuid() == 0 ? "-mn" : "-rmn"};
    if (access(unshare[0].c_str(), X_OK) != 0) GTEST_SKIP() << "unshare(1) is not installed";
    std::vector<std::string> probe = unshare;
    probe.push_back("/bin/true");
    if (test_util::run_program(probe[0], std::vector<std::string>(probe.begin() + 1, probe.end()), dir, {})
            .status != 0)
        GTEST_SKIP() << "no network namespace of our own here";
    const char *python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> before = unshare;
    for (const std::string &a :
         {std::string(python), std::string(QM_SOURCE_DIR) + "/tests/e2e/silent_resolver.py", path("asked")})
        before.push_back(a);
    const pid_t pid =
        start(qasm_call("downloadfile", {text("http://silent.example.test/file")}) + after, before);
    ASSERT_NO_FATAL_FAILURE(close_when([&] { return fs::exists(path("asked")); }));
    expect_quit(pid);
}

} // namespace
} // namespace close_in_waits_e2e
