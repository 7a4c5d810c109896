// A quit request (SIGTERM, SIGINT, the window's close button) that comes while a command works ends the
// script at its next line, through shutdown, with status 0 and nothing reported: inside a loop of
// transitions, a loop of caught Waits, a copy, a move across file systems, the deletion of a tree, a
// video dump, a line read from a pipe that stays silent and the open of a FIFO without a writer. A copy
// or move cut short leaves its source whole and no cut destination, and the script's next line (which
// would delete the source) never runs. "A second" is given room for a loaded machine: the runs that
// lose the request go on for good. The request comes while the command is held inside: at a callback of
// the file commands, in the wait for input, at a FIFO the video dump writes into.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/scaled_applet.h"
#include "media/video/cdxl_file.h"
#include "test_util/ending.h"
#include "test_util/signs.h"
#include "test_util/xvfb.h"
// after GoogleTest and the headers above: Xlib's macros must not reach them
#include "test_util/x11_window.h"

namespace quit_e2e {
namespace {

namespace fs = std::filesystem;
using e2e::call_with_table;
using e2e::qasm_call;

constexpr double kEnds = 5; // seconds: "within a second", with room for a loaded machine
constexpr int64_t kBig = int64_t(1) << 30;

// The call in a catch: its code in r0, the script goes on.
std::string caught(const std::string &name, const std::vector<std::string> &args) {
    std::string s = qasm_call(name, args);
    s.replace(s.rfind("CALL r0"), 7, "CALL_CATCH r0");
    s.replace(s.rfind(", 1\n"), 4, ", 2\n");
    return s;
}
std::string text(const std::string &s) {
    return "\"" + s + "\"";
}

// name(args..., {callback = held}): the command stops at its first callback, marks "mark" and waits at
// the gate.
std::string with_held_callback(const std::string &name, const std::vector<std::string> &args) {
    std::string s = "GLOBAL_GET r0, \"" + name + "\"\n";
    for (size_t i = 0; i < args.size(); i++)
        s += "LOADCONST r" + std::to_string(i + 1) + ", " + args[i] + "\n";
    const std::string t = "r" + std::to_string(args.size() + 1), f = "r" + std::to_string(args.size() + 2);
    return s + "TABLE_NEW " + t + ", 0, 0\nMAKECLOSURE " + f + ", held\nINDEX_SET " + t + ", \"callback\", " +
           f + "\nCALL r0, " + std::to_string(args.size() + 2) + ", 1\n";
}

// The test's go-ahead, and what the script does after the command the request cut short.
const std::string ready = qasm_call("stringtofile", {text("ready"), text("ready")});
const std::string after = qasm_call("debugprint", {text("after")});

int64_t size_of(const fs::path &p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? -1 : int64_t(n);
}

// The size of a copy's target, or of the new file written beside it to take its place when complete
// (".<name>.XXXXXX"); -1 when neither is there.
int64_t copy_size(const fs::path &target) {
    const std::string beside = "." + target.filename().string() + ".";
    std::error_code ec;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == target.filename().string() || name.rfind(beside, 0) == 0) return size_of(it->path());
    }
    return -1;
}

// A file of the size whose blocks are holes: written fast, read as zeros.
void sparse(const fs::path &p, int64_t size) {
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);
}

class QuitRequests : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-quit-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    // Starts the player on main's code (without its RETURN), standard input from in_fd. The callback
    // "held" is there for the code to use.
    pid_t start(const std::string &code, std::vector<std::string> env = {}, int in_fd = -1) {
        put("a.qma", qmapplet::build(test_util::main_applet(".function main\n.source \"@main.qws\"\n" + code +
                                                            test_util::held_callback("held", "mark", "gate") +
                                                            "RETURN r0, 1, 0\n.end\n")));
        env.push_back("SDL_AUDIODRIVER=dummy");
        const int out = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid =
            test_util::start_program(test_util::player_path(), {"-QUIET", "-PRINTERROR", path("a.qma")}, dir,
                                     env, out, path("err"), in_fd);
        close(out);
        return pid;
    }
    bool started() {
        return test_util::wait_until([&] { return fs::exists(path("ready")); });
    }
    // The command has reached its callback, which waits at the gate.
    bool held() {
        return test_util::wait_until([&] { return fs::exists(path("mark")); });
    }
    // Sends the signal while the command is held, then opens the gate: the command goes on as the
    // request leaves it, and the run ends.
    void quit_when_held(pid_t pid, test_util::Gate &gate) {
        ASSERT_TRUE(held()) << get("err");
        kill(pid, SIGTERM);
        gate.open();
        expect_quit(test_util::end_program(pid, 0));
    }
    // The end, and what the script printed after it (its error report included).
    void expect_quit(const test_util::Ended &e) {
        EXPECT_EQ(e.how, "status 0") << get("err");
        EXPECT_LT(e.seconds, kEnds);
        EXPECT_EQ(get("out"), "");
        EXPECT_EQ(get("err"), "");
    }
};

// Endless loops whose every pass runs a command that pumps: each signal ends them.
TEST_F(QuitRequests, LoopsOfPumpingCommandsEndAtTheSignal) {
    const std::string transitions =
        qasm_call("createbgpic", {"2", "640", "480", "16711680"}) +
        qasm_call("createbgpic", {"3", "640", "480", "65280"}) + ready + "again:\n" +
        call_with_table("displaytransitionfx", {"2"}, {{"type", "1"}, {"speed", "2"}}) +
        call_with_table("displaytransitionfx", {"3"}, {{"type", "1"}, {"speed", "2"}}) + "JUMP again\n" +
        after;
    const std::string waits = ready + "again:\n" + caught("wait", {"2"}) + "JUMP again\n" + after;
    struct Case {
        const char *what;
        const std::string &code;
        int signal;
    } cases[] = {
        {"transitions", transitions, SIGTERM},
        {"transitions", transitions, SIGHUP},
        {"caught waits", waits, SIGTERM},
        {"caught waits", waits, SIGINT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + strsignal(c.signal));
        fs::remove(path("ready"));
        const pid_t pid = start(c.code);
        ASSERT_TRUE(started()) << get("err");
        expect_quit(test_util::end_program(pid, c.signal));
    }
}

// CopyFile("big.bin", "backup") and then DeleteFile("big.bin"): the signal during the copy keeps the
// source and drops the cut copy, and the deletion never runs.
TEST_F(QuitRequests, ACopyCutShortKeepsItsSourceAndLeavesNoCutCopy) {
    test_util::Gate gate(path("gate"));
    sparse(path("big.bin"), kBig);
    const pid_t pid = start(with_held_callback("copyfile", {text("big.bin"), text("backup")}) +
                            qasm_call("deletefile", {text("big.bin")}) + after);
    quit_when_held(pid, gate);
    EXPECT_EQ(size_of(path("big.bin")), kBig);
    EXPECT_EQ(copy_size(path("backup/big.bin")), -1);
}

// A move from another file system copies: cut short, the source stays and nothing arrives.
TEST_F(QuitRequests, AMoveAcrossFileSystemsCutShortKeepsItsSource) {
    struct stat shm {
    }, tmp{};
    char other[] = "/dev/shm/qm-quit-XXXXXX";
    if (stat("/dev/shm", &shm) != 0 || stat(dir.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev ||
        !mkdtemp(other))
        GTEST_SKIP() << "no second file system in /dev/shm";
    test_util::Gate gate(path("gate"));
    const fs::path source = fs::path(other) / "big.bin";
    sparse(source, kBig);
    const pid_t pid =
        start(with_held_callback("movefile", {text(source.string()), text("moved.bin")}) + after);
    quit_when_held(pid, gate);
    EXPECT_EQ(size_of(source), kBig);
    EXPECT_EQ(copy_size(path("moved.bin")), -1);
    fs::remove_all(other);
}

// DeleteFile of a tree stops where the signal finds it: at the first file it was about to delete.
TEST_F(QuitRequests, TheDeletionOfATreeStops) {
    constexpr int files = 5000;
    test_util::Gate gate(path("gate"));
    fs::create_directory(path("tree"));
    for (int i = 0; i < files; i++)
        close(open(path("tree/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    auto left = [&] {
        std::error_code ec;
        int n = 0;
        for (fs::directory_iterator it(path("tree"), ec), end; !ec && it != end; it.increment(ec))
            n++;
        return n;
    };
    const pid_t pid = start(with_held_callback("deletefile", {text("tree")}) + after);
    quit_when_held(pid, gate);
    EXPECT_GE(left(), files - 1);
}

// DumpVideo of a long clip into numbered pictures ends at the signal. Its second picture's name is a
// FIFO without a reader, whose open holds the dump until the signal comes.
TEST_F(QuitRequests, AVideoDumpEnds) {
    cdxl_test::CdxlSpec s;
    s.width = 64, s.height = 48, s.frames = 3000, s.sound = 400;
    put("v.cdxl", cdxl_test::make_cdxl(s, {}));
    ASSERT_EQ(mkfifo(path("frame1.bmp").c_str(), 0600), 0);
    const pid_t pid = start(qasm_call("openvideo", {"1", text("v.cdxl")}) +
                            qasm_call("dumpvideo", {"1", "-1", "-1", text("frame")}) + after);
    ASSERT_TRUE(test_util::wait_until([&] { return fs::exists(path("frame0.bmp")); })) << get("err");
    ASSERT_TRUE(test_util::wait_until_asleep_in_wait(pid)) << get("err");
    expect_quit(test_util::end_program(pid, SIGTERM));
    EXPECT_FALSE(fs::exists(path("frame2.bmp")));
    EXPECT_FALSE(fs::exists(path("frame.wav"))) << "the sound of a cut dump is no whole file";
}

// A wait for input that never comes: ReadLine on ::stdin from a pipe whose writer stays open, and the
// open of a FIFO that has no writer. SIGINT and SIGTERM interrupt the wait.
TEST_F(QuitRequests, AWaitForInputEndsAtTheSignal) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const std::string read_line =
        qasm_call("openfile", {"1", text("::stdin")}) + ready + qasm_call("readline", {"1"}) + after;
    const std::string open_fifo = ready + qasm_call("openfile", {"1", text("fifo")}) + after;
    for (int signal : {SIGINT, SIGTERM}) {
        for (const std::string *code : {&read_line, &open_fifo}) {
            SCOPED_TRACE(std::string(code == &read_line ? "ReadLine" : "FIFO") + ", " + strsignal(signal));
            fs::remove(path("ready"));
            int silent[2];
            ASSERT_EQ(pipe2(silent, O_CLOEXEC), 0);
            const pid_t pid = start(*code, {}, silent[0]);
            close(silent[0]);
            ASSERT_TRUE(started()) << get("err");
            ASSERT_TRUE(test_util::wait_until_asleep_in_wait(pid)) << get("err");
            expect_quit(test_util::end_program(pid, signal));
            close(silent[1]);
        }
    }
}

// The window's close button takes the way of the signals: under an X server, a loop of transitions and
// a copy end when the window is asked to close. The copy is held at its first callback until the request
// is on its way; its next pump of events takes it.
TEST_F(QuitRequests, TheWindowsCloseButtonEndsAsTheSignalsDo) {
    test_util::Xvfb server;
    QM_START_XVFB(server);
    put("lsan.supp", "leak:libdbus-1.so\n"); // SDL's X11 driver keeps a block of libdbus for good
    sparse(path("big.bin"), kBig);
    const std::string loop = qasm_call("createbgpic", {"2", "640", "480", "16711680"}) +
                             qasm_call("createbgpic", {"3", "640", "480", "65280"}) + ready + "again:\n" +
                             call_with_table("displaytransitionfx", {"2"}, {{"type", "1"}, {"speed", "2"}}) +
                             call_with_table("displaytransitionfx", {"3"}, {{"type", "1"}, {"speed", "2"}}) +
                             "JUMP again\n" + after;
    const std::string copy = ready + with_held_callback("copyfile", {text("big.bin"), text("backup")}) +
                             qasm_call("deletefile", {text("big.bin")}) + after;
    Display *x = XOpenDisplay(server.display().c_str());
    ASSERT_NE(x, nullptr);
    for (const std::string *code : {&loop, &copy}) {
        SCOPED_TRACE(code == &loop ? "transitions" : "copy");
        test_util::Gate gate(path("gate"));
        fs::remove(path("ready"));
        const pid_t pid =
            start(*code, {"SDL_VIDEODRIVER=x11", "DISPLAY=" + server.display(),
                          "LSAN_OPTIONS=print_suppressions=0:suppressions=" + path("lsan.supp")});
        ::Window w = 0;
        ASSERT_TRUE(test_util::wait_until([&] {
            return fs::exists(path("ready")) && (w = test_util::find_x_window(x, "Quillmere"));
        })) << get("err");
        if (code == &copy) {
            ASSERT_TRUE(held()) << get("err");
        }
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(x, w, False, NoEventMask, &e);
        XSync(x, False);
        gate.open();
        expect_quit(test_util::end_program(pid, 0));
        EXPECT_EQ(size_of(path("big.bin")), kBig);
        EXPECT_EQ(copy_size(path("backup/big.bin")), -1);
    }
    XCloseDisplay(x);
}

} // namespace
} // namespace quit_e2e
