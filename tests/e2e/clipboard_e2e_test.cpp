// The clipboard between the player and other programs, on a private X server with SDL's X11 driver. One
// player puts a brush with an alpha channel on the clipboard and then waits in ConsolePrompt (its offer
// is served all the same): xclip reads it as image/png and a second player reads it into a brush. Then
// xclip offers a picture larger than an X request may carry: the first player reads it into a brush and
// offers that back, and xclip reads it again; both ways go in INCR chunks. At exit the player ends its
// clipboard's owner itself, also while a requestor has stalled a transfer.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/captured_applet.h"
#include "qmapplet/qmapplet.h"
#include "test_util/applet.h"
#include "test_util/noise.h"
#include "test_util/png_rgba.h"
#include "test_util/png_words.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"
#include "test_util/xclip.h"
#include "test_util/xvfb.h"

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> argb; // 0xAARRGGBB
};

// Noise that no compression shrinks, with alpha from 1 to 255.
Picture noise(int width, int height, uint32_t seed) {
    return {width, height, test_util::noise_argb(width, height, seed)};
}

// k, h = GetClipboard(); DebugPrint(k); SaveBrush(h, file, -1, #IMGFMT_PNG), the handle kept in r10.
std::string read_into_brush(const std::string &file) {
    return "GLOBAL_GET r0, \"getclipboard\"\nCALL r0, 1, 3\nCOPY r10, r1\n"
           "GLOBAL_GET r2, \"debugprint\"\nCOPY r3, r0\nCALL r2, 2, 1\n"
           "GLOBAL_GET r0, \"savebrush\"\nCOPY r1, r10\nLOADCONST r2, \"" +
           file + "\"\nLOADCONST r3, -1\nLOADCONST r4, 1\nCALL r0, 5, 1\n";
}

std::string applet_main(const std::string &code) {
    return ".function main\n.source \"@main.qws\"\n.line 1\n" + code + "RETURN r0, 1, 0\n.end\n";
}

class ClipboardApplets : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        QM_START_XVFB(server_);
        if (!test_util::xclip_installed()) GTEST_SKIP() << "xclip is not installed";
        make_dir("/tmp/qm-clipboard-e2e-XXXXXX");
        put("lsan.supp", "leak:libdbus-1.so\n"); // SDL's X11 driver keeps a block of libdbus
        env_ = {"DISPLAY=" + server_.display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                "LSAN_OPTIONS=suppressions=" + path("lsan.supp")};
    }
    void TearDown() override {
        offer_.stop();
        end_first();
        remove_dir();
    }

    // Starts the first player on the applet, its standard input a pipe of ours.
    void start_first(const std::string &code) {
        put("first.qma", qmapplet::build(test_util::main_applet(applet_main(code))));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::vector<std::string> vars{"LC_ALL=C.UTF-8", "ASAN_OPTIONS=exitcode=99",
                                      "SDL_RENDER_DRIVER=software"};
        for (char **e = environ; *e; e++) {
            const std::string v = *e;
            const std::string key = v.substr(0, v.find('=') + 1);
            bool replaced = key == "LC_ALL=" || key == "ASAN_OPTIONS=" || key == "SDL_RENDER_DRIVER=";
            for (const std::string &o : env_)
                replaced = replaced || o.compare(0, key.size(), key) == 0;
            if (!replaced) vars.push_back(v);
        }
        vars.insert(vars.end(), env_.begin(), env_.end());
        std::vector<char *> envp, argv;
        for (std::string &v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{test_util::player_path(), "-QUIET", "-PRINTERROR", path("first.qma")};
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        posix_spawn_file_actions_addopen(&fa, 1, path("first.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&fa, 2, path("first.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        ASSERT_EQ(posix_spawn(&first_, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[0]);
        stdin_ = fds[1];
    }
    // Waits until the first player has written the file of a step (false after a minute, or when it ended).
    bool reached(const std::string &step) {
        for (int i = 0; i < 6000; i++) {
            if (std::filesystem::exists(path(step))) return true;
            if (first_ > 0 && waitpid(first_, &status_, WNOHANG) == first_) {
                first_ = -1;
                return std::filesystem::exists(path(step));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void go_on() { ASSERT_EQ(write(stdin_, "go\n", 3), 3); }
    // Ends the first player (closing its input ends its wait); its exit status.
    int end_first() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        if (first_ > 0) {
            for (int i = 0; i < 6000 && waitpid(first_, &status_, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waitpid(first_, &status_, WNOHANG) == 0) {
                kill(first_, SIGKILL);
                waitpid(first_, &status_, 0);
            }
            first_ = -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    // How many pixels of the PNG differ from the picture (-1 when the sizes differ or it has no alpha).
    int wrong_pixels(const std::string &png_file, const Picture &want) {
        int w = 0, h = 0, alpha = 0;
        const std::vector<uint32_t> got = test_util::png_words(png_file, &w, &h, &alpha);
        if (w != want.width || h != want.height || !alpha) return -1;
        int wrong = 0;
        for (size_t i = 0; i < got.size(); i++)
            wrong += got[i] != want.argb[i];
        return wrong;
    }
    int xclip_wrong_pixels(const Picture &want) {
        std::string bytes;
        EXPECT_TRUE(test_util::xclip_read("image/png", &bytes));
        put("xclip.png", bytes);
        return wrong_pixels(path("xclip.png"), want);
    }

    test_util::Xvfb server_;
    test_util::XclipOffer offer_;
    std::vector<std::string> env_;
    pid_t first_ = -1;
    int stdin_ = -1, status_ = 0;
};

TEST_F(ClipboardApplets, PicturesPassBetweenThePlayerAndOtherPrograms) {
    const Picture small = noise(9, 7, 1), big = noise(640, 480, 2); // big: 1.2 MB as a stored PNG
    put("small.png", test_util::png_rgba(small.width, small.height, small.argb));
    put("big.png", test_util::png_rgba(big.width, big.height, big.argb));
    start_first("GLOBAL_GET r0, \"loadbrush\"\nLOADCONST r1, 1\nLOADCONST r2, \"small.png\"\n"
                "TABLE_NEW r3, 0, 0\nLOADCONST r4, 1\nINDEX_SET r3, \"loadalpha\", r4\nCALL r0, 4, 1\n" +
                e2e::qasm_call("setclipboard", {"2", "1"}) +
                e2e::qasm_call("stringtofile", {"\"1\"", "\"offered\""}) +
                e2e::qasm_call("consoleprompt", {"\"\""}) +
                "GLOBAL_GET r2, \"debugprint\"\nGLOBAL_GET r3, \"peekclipboard\"\n"
                "CALL r3, 1, 2\nCALL r2, 2, 1\n" +
                read_into_brush("read.png") +
                "GLOBAL_GET r0, \"setclipboard\"\nLOADCONST r1, 2\nCOPY r2, r10\nCALL r0, 3, 1\n" +
                e2e::qasm_call("stringtofile", {"\"2\"", "\"offered_back\""}) +
                e2e::qasm_call("consoleprompt", {"\"\""}));
    ASSERT_TRUE(reached("offered"));

    // another program, and another player
    EXPECT_EQ(xclip_wrong_pixels(small), 0);
    put("second.qma", qmapplet::build(test_util::main_applet(applet_main(read_into_brush("second.png")))));
    const test_util::Outcome second = test_util::run_program(
        test_util::player_path(), {"-QUIET", "-PRINTERROR", path("second.qma")}, dir, env_);
    EXPECT_EQ(second.status, 0) << second;
    EXPECT_EQ(second.out, "2\n") << second;
    EXPECT_EQ(wrong_pixels(path("second.png"), small), 0);

    // a large picture from another program, read and offered back
    ASSERT_TRUE(offer_.start("image/png", path("big.png")));
    go_on();
    ASSERT_TRUE(reached("offered_back"));
    EXPECT_EQ(wrong_pixels(path("read.png"), big), 0);
    EXPECT_EQ(xclip_wrong_pixels(big), 0);
    go_on();
    EXPECT_EQ(end_first(), 0) << test_util::read_whole_file(path("first.err"));
    EXPECT_EQ(test_util::read_whole_file(path("first.out")), "2\n2\n");
}

// A connection of the test's own that hears of every change of the CLIPBOARD selection's owner (XFixes).
class OwnerWatch {
  public:
    ~OwnerWatch() {
        if (x_) XCloseDisplay(x_);
    }
    bool start() {
        x_ = XOpenDisplay(nullptr);
        int error_base = 0;
        if (!x_ || !XFixesQueryExtension(x_, &event_base_, &error_base)) return false;
        XFixesSelectSelectionInput(x_, DefaultRootWindow(x_), XInternAtom(x_, "CLIPBOARD", False),
                                   XFixesSetSelectionOwnerNotifyMask |
                                       XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        XSync(x_, False);
        return true;
    }
    // How the owner lost the selection: the subtype of the first report that is not a new owner, or -1
    // when none comes within 10 s.
    int lost() {
        for (int i = 0; i < 1000; i++) {
            while (XPending(x_) > 0) {
                XEvent ev;
                XNextEvent(x_, &ev);
                if (ev.type != event_base_ + XFixesSelectionNotify) continue;
                const auto *n = reinterpret_cast<const XFixesSelectionNotifyEvent *>(&ev);
                if (n->subtype != XFixesSetSelectionOwnerNotify) return n->subtype;
            }
            pollfd p{ConnectionNumber(x_), POLLIN, 0};
            poll(&p, 1, 10);
        }
        return -1;
    }
    Display *display() const { return x_; }

  private:
    Display *x_ = nullptr;
    int event_base_ = 0;
};

// At exit the player ends its clipboard's owner before SDL's video, even while a requestor has stalled an
// incremental transfer of the player's text: the owner's window is destroyed (XFixes reports the
// selection's window destroyed), where a player that left it to the process's end would have the server
// find its connection closed. The player exits with 0 and no X error.
TEST_F(ClipboardApplets, AtExitThePlayerEndsItsClipboardOwnerItself) {
    OwnerWatch watch;
    ASSERT_TRUE(watch.start());
    start_first(
        "GLOBAL_GET r0, \"repeatstr\"\nLOADCONST r1, \"x\"\nLOADCONST r2, 600000\nCALL r0, 3, 2\n"
        "COPY r12, r0\nGLOBAL_GET r0, \"setclipboard\"\nLOADCONST r1, 1\nCOPY r2, r12\nCALL r0, 3, 1\n" +
        e2e::qasm_call("stringtofile", {"\"1\"", "\"offered\""}) + e2e::qasm_call("consoleprompt", {"\"\""}));
    ASSERT_TRUE(reached("offered"));

    // a requestor takes the INCR answer and the first chunk, then never deletes it
    Display *x = watch.display();
    const Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(x, w, PropertyChangeMask);
    const Atom property = XInternAtom(x, "TEST_PROPERTY", False);
    XConvertSelection(x, XInternAtom(x, "CLIPBOARD", False), XInternAtom(x, "UTF8_STRING", False), property,
                      w, CurrentTime);
    bool stalled = false, answered = false;
    for (int i = 0; i < 1000 && !stalled; i++) {
        while (XPending(x) > 0 && !stalled) {
            XEvent ev;
            XNextEvent(x, &ev);
            if (ev.type == SelectionNotify && ev.xselection.property == property) {
                Atom type = None;
                int format = 0;
                unsigned long items = 0, after = 0;
                unsigned char *data = nullptr;
                XGetWindowProperty(x, w, property, 0, 16, True, AnyPropertyType, &type, &format, &items,
                                   &after, &data);
                if (data) XFree(data);
                answered = type == XInternAtom(x, "INCR", False);
            } else if (answered && ev.type == PropertyNotify && ev.xproperty.atom == property &&
                       ev.xproperty.state == PropertyNewValue) {
                stalled = true; // the first chunk, which stays
            }
        }
        pollfd p{ConnectionNumber(x), POLLIN, 0};
        poll(&p, 1, 10);
    }
    ASSERT_TRUE(stalled);

    EXPECT_EQ(end_first(), 0) << test_util::read_whole_file(path("first.err"));
    EXPECT_EQ(watch.lost(), XFixesSelectionWindowDestroyNotify);
    EXPECT_EQ(test_util::read_whole_file(path("first.err")).find("X Error"), std::string::npos);
}

} // namespace
