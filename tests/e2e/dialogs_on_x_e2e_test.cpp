// The player's own menus and requesters on a private X server (Xvfb, 640 x 480), used as a user would
// through the XTEST extension: a menu of 20,000 items answers at once, a string requester holding or
// pasting a mebibyte of text answers its keys at once, requesters with long bodies fit on the screen
// with their buttons, a system requester ends with the player when SIGTERM comes, in the 8-bit mode
// the requesters hand back what is typed in the script's encoding, whatever their titles' length, and
// the file and folder requesters refuse a pick in a folder that encoding cannot spell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/captured_applet.h"
#include "qmapplet/qmapplet.h"
#include "test_util/applet.h"
#include "test_util/cost.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"
#include "test_util/xvfb.h"

// after GoogleTest: Xlib's macros must not reach its headers
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "test_util/x11_window.h"

namespace dialogs_on_x_e2e {
namespace {

using Clock = std::chrono::steady_clock;
using e2e::qasm_call;

constexpr int SCREEN_W = 640, SCREEN_H = 480;

// A text of n lines "line 1" ... as a listing's string.
std::string lines_text(int n) {
    std::string s;
    for (int i = 1; i <= n; i++)
        s += (i > 1 ? "\\n" : "") + std::string("line ") + std::to_string(i);
    return "\"" + s + "\"";
}

class DialogsOnX : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        QM_START_XVFB(server_, std::to_string(SCREEN_W) + "x" + std::to_string(SCREEN_H) + "x24");
        make_dir("/tmp/qm-dialogs-x-e2e-XXXXXX");
        put("lsan.supp", "leak:libdbus-1.so\n"); // SDL's X11 driver keeps a block of libdbus for good
        x_ = XOpenDisplay(server_.display().c_str());
        ASSERT_NE(x_, nullptr);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (x_) XCloseDisplay(x_);
        remove_dir();
    }

    // Starts the player on main's code (and further functions) with the declarations; DebugPrint's lines
    // go straight to the file the test reads.
    void start(const std::string &code, const std::vector<qmapplet::Declared> &declared = {},
               const std::string &functions = "", const std::vector<std::string> &more_env = {}) {
        qmapplet::Applet a = test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n" +
                                                    code + functions + "RETURN r0, 1, 0\n.end\n");
        a.declared = declared;
        const std::string applet = applet_folder_.empty() ? "a.qma" : applet_folder_ + "/a.qma";
        put(applet, qmapplet::build(a));
        const int out = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // SDL drops a click that it handles within 10 ms of the window's focus, as the click that gave
        // the focus: a busy player handles the test's focus and click together
        std::vector<std::string> env = {"DISPLAY=" + server_.display(), "SDL_VIDEODRIVER=x11",
                                        "SDL_AUDIODRIVER=dummy", "SDL_MOUSE_FOCUS_CLICKTHROUGH=1",
                                        "LSAN_OPTIONS=suppressions=" + path("lsan.supp")};
        env.insert(env.end(), more_env.begin(), more_env.end());
        std::vector<std::string> args = {"-QUIET", "-PRINTERROR", "-FORCEFLUSH"};
        args.insert(args.end(), options_.begin(), options_.end());
        args.push_back(path(applet));
        pid_ = test_util::start_program(test_util::player_path(), args, dir, env, out, path("err"));
        close(out);
        ASSERT_GT(pid_, 0);
    }
    std::vector<std::string> out_lines() {
        std::ifstream in(path("out"));
        std::vector<std::string> v;
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }
    // Waits until the player has printed n lines (false when it ended first or 50 s passed).
    bool wait_for_lines(size_t n) {
        const auto deadline = Clock::now() + std::chrono::seconds(50);
        while (Clock::now() < deadline) {
            if (out_lines().size() >= n) return true;
            if (ended()) return out_lines().size() >= n;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool ended() {
        if (pid_ <= 0) return true;
        rusage usage{};
        if (wait4(pid_, &status_, WNOHANG, &usage) != pid_) return false;
        cpu_at_end_ = test_util::cpu_seconds(usage);
        pid_ = -1;
        return true;
    }
    // The processor time the player has used so far: the work it did, which no load on the machine
    // stretches.
    double cpu_used() {
        if (pid_ > 0)
            if (const double now = test_util::process_cpu_seconds(pid_); now >= 0) return now;
        ended();
        return cpu_at_end_;
    }
    // Waits for the player's end (false after the time, when it is killed).
    bool wait_end(std::chrono::milliseconds within) {
        const auto deadline = Clock::now() + within;
        while (!ended()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::string report() {
        return test_util::read_whole_file(path("out")) + test_util::read_whole_file(path("err"));
    }

    // The top-level window with the title once it is shown, with its place and size (0 after 50 s).
    ::Window wait_for_window(const char *title, XWindowAttributes *at) {
        const auto deadline = Clock::now() + std::chrono::seconds(50);
        while (Clock::now() < deadline && !ended()) {
            if (::Window w = test_util::find_x_window(x_, title)) {
                XErrorHandler old = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
                const bool viewable = XGetWindowAttributes(x_, w, at) && at->map_state == IsViewable;
                XSetErrorHandler(old);
                if (viewable) return w;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    // The keyboard to the window, and the pointer over it, as a window manager would.
    void focus(::Window w, const XWindowAttributes &at) {
        XTestFakeMotionEvent(x_, -1, at.x + at.width / 2, at.y + at.height / 2, CurrentTime);
        XSetInputFocus(x_, w, RevertToPointerRoot, CurrentTime);
        XSync(x_, False);
    }
    void move(int sx, int sy) {
        XTestFakeMotionEvent(x_, -1, sx, sy, CurrentTime);
        XFlush(x_);
    }
    void click(int sx, int sy) {
        move(sx, sy);
        XTestFakeButtonEvent(x_, 1, True, CurrentTime);
        XTestFakeButtonEvent(x_, 1, False, CurrentTime);
        XFlush(x_);
    }
    void key(KeySym sym, KeySym modifier = NoSymbol) {
        if (modifier != NoSymbol) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, modifier), True, CurrentTime);
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), True, CurrentTime);
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), False, CurrentTime);
        if (modifier != NoSymbol) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, modifier), False, CurrentTime);
        XFlush(x_);
    }
    // Whether the window lies on the screen, and clicks its OK button (the dialogs' layout: 82 x 32,
    // 96 from the right edge and 12 above the bottom).
    void expect_on_screen_and_confirm(const char *title) {
        SCOPED_TRACE(title);
        XWindowAttributes at{};
        const ::Window w = wait_for_window(title, &at);
        ASSERT_NE(w, 0u) << report();
        EXPECT_GE(at.x, 0);
        EXPECT_GE(at.y, 0);
        EXPECT_LE(at.x + at.width, SCREEN_W);
        EXPECT_LE(at.y + at.height, SCREEN_H);
        focus(w, at);
        click(at.x + at.width - 96 + 41, at.y + at.height - 12 - 16);
    }

    // A keycode the server's map leaves free, given the keysym: XTEST then types it as a keyboard that
    // has the key would. Done before the player starts, which reads the map as it opens.
    KeyCode map_free_key(KeySym sym) {
        int low = 0, high = 0, per = 0;
        XDisplayKeycodes(x_, &low, &high);
        KeySym *map = XGetKeyboardMapping(x_, KeyCode(low), high - low + 1, &per);
        KeyCode free_code = 0;
        for (int code = high; code >= low && !free_code; code--) {
            bool empty = true;
            for (int i = 0; i < per; i++)
                empty = empty && map[(code - low) * per + i] == NoSymbol;
            if (empty) free_code = KeyCode(code);
        }
        XFree(map);
        if (free_code) XChangeKeyboardMapping(x_, free_code, 1, &sym, 1);
        XSync(x_, False);
        return free_code;
    }
    void key_code(KeyCode code) {
        XTestFakeKeyEvent(x_, code, True, CurrentTime);
        XTestFakeKeyEvent(x_, code, False, CurrentTime);
        XFlush(x_);
    }
    // The window with the title, focused (fails the test when it does not show).
    void focus_window(const std::string &title) {
        XWindowAttributes at{};
        const ::Window w = wait_for_window(title.c_str(), &at);
        ASSERT_NE(w, 0u) << title.substr(0, 20) << "\n" << report();
        focus(w, at);
    }

    std::vector<std::string> options_;
    std::string applet_folder_; // the applet's folder below the test's, which the player changes into
    test_util::Xvfb server_;
    Display *x_ = nullptr;
    pid_t pid_ = -1;
    int status_ = 0;
    double cpu_at_end_ = 0;
};

// A menu "Long" of 20,000 items: the user opens it, passes over its first 20 rows and clicks the 20th.
// The OnMenuSelect handler prints the item's id, and the player did little work for it from the opening
// click to its end (before, the open list was laid out again for each row it drew or hit: 46 s of work).
TEST_F(DialogsOnX, AMenuOfTwentyThousandItemsAnswersAtOnce) {
    qmapplet::Declared menu(DECLARED_MENU, 1);
    qmapplet::MenuItem title;
    title.title = "Long";
    for (int i = 0; i < 20000; i++) {
        qmapplet::MenuItem item;
        item.title = "Item " + std::to_string(i), item.id = "i" + std::to_string(i);
        title.children.push_back(item);
    }
    menu.menu = {title};
    qmapplet::Declared display(DECLARED_DISPLAY, 1);
    display.display.width = SCREEN_W - 40, display.display.height = SCREEN_H - 40;
    display.display.menu = 1;
    std::snprintf(display.display.title, sizeof display.display.title, "menus");
    start("GLOBAL_GET r0, \"installeventhandler\"\nTABLE_NEW r1, 0, 0\nMAKECLOSURE r2, on_menu\n"
          "INDEX_SET r1, \"onmenuselect\", r2\nCALL r0, 2, 1\n" +
              qasm_call("debugprint", {"\"ready\""}) + "wait:\n" + qasm_call("waitevent", {}) + "JUMP wait\n",
          {menu, display},
          ".function on_menu\n.params 1\nGLOBAL_GET r1, \"debugprint\"\nINDEX_GET r2, r0, \"item\"\n"
          "CALL r1, 2, 1\nGLOBAL_GET r1, \"end\"\nCALL r1, 1, 1\nRETURN r0, 1, 0\n.end\n");
    ASSERT_TRUE(wait_for_lines(1)) << report();
    XWindowAttributes at{};
    const ::Window w = wait_for_window("menus", &at);
    ASSERT_NE(w, 0u) << report();
    focus(w, at);
    // the title from x 2 in the strip of 12 points; the rows 12 high from y 13
    const double cpu_before = cpu_used();
    click(at.x + 10, at.y + 6);
    for (int row = 0; row < 20; row++)
        move(at.x + 20, at.y + 13 + 12 * row + 6);
    click(at.x + 20, at.y + 13 + 12 * 19 + 6);
    ASSERT_TRUE(wait_for_lines(2)) << report();
    EXPECT_EQ(out_lines().at(1), "i19");
    EXPECT_TRUE(wait_end(std::chrono::seconds(60)));
    EXPECT_LT(cpu_used() - cpu_before, 10.0) << "seconds of processor time";
}

// A string requester whose field holds a mebibyte of text: Escape is answered (empty text, 0) for little
// work of the player (before, each redraw laid out the whole text, every 100 ms: 131 s of work). Then one
// whose user pastes a mebibyte from the clipboard and confirms: the text arrives whole, as cheaply.
TEST_F(DialogsOnX, AStringRequesterWithAMebibyteOfTextAnswersAtOnce) {
    std::string repeat = qasm_call("repeatstr", {"\"x\"", "1048576"});
    repeat.replace(repeat.rfind(", 1\n"), 4, ", 2\n");
    const std::string code =
        repeat +
        "COPY r3, r0\nGLOBAL_GET r0, \"stringrequest\"\nLOADCONST r1, \"big\"\nLOADCONST r2, \"Name:\"\n"
        "CALL r0, 4, 3\nGLOBAL_GET r2, \"debugprint\"\nCOPY r3, r1\nCALL r2, 2, 1\n" +
        "GLOBAL_GET r0, \"repeatstr\"\nLOADCONST r1, \"y\"\nLOADCONST r2, 1048576\nCALL r0, 3, 2\n"
        "COPY r2, r0\nGLOBAL_GET r0, \"setclipboard\"\nLOADCONST r1, 1\nCALL r0, 3, 1\n"
        "GLOBAL_GET r0, \"stringrequest\"\nLOADCONST r1, \"paste\"\nLOADCONST r2, \"Name:\"\nCALL r0, 3, 3\n"
        "GLOBAL_GET r2, \"strlen\"\nCOPY r3, r0\nCALL r2, 2, 2\nGLOBAL_GET r3, \"debugprint\"\n"
        "COPY r4, r2\nCOPY r5, r1\nCALL r3, 3, 1\n";
    start(code);
    XWindowAttributes at{};
    ::Window w = wait_for_window("big", &at);
    ASSERT_NE(w, 0u) << report();
    focus(w, at);
    double cpu_before = cpu_used();
    key(XK_Escape);
    ASSERT_TRUE(wait_for_lines(1)) << report();
    EXPECT_LT(cpu_used() - cpu_before, 10.0) << "seconds of processor time";
    EXPECT_EQ(out_lines().at(0), "0");

    w = wait_for_window("paste", &at);
    ASSERT_NE(w, 0u) << report();
    focus(w, at);
    cpu_before = cpu_used();
    key(XK_v, XK_Control_L);
    key(XK_Return);
    ASSERT_TRUE(wait_for_lines(2)) << report();
    EXPECT_LT(cpu_used() - cpu_before, 10.0) << "seconds of processor time";
    EXPECT_EQ(out_lines().at(1), "1048576 1");
    EXPECT_TRUE(wait_end(std::chrono::seconds(60)));
}

// String and list requesters whose bodies have 32 and 64 short lines open windows that lie on the
// screen, their OK buttons where a click confirms them (before, they were as wide as the body's bytes:
// 32 lines made a window far wider than the screen, with OK and Cancel off it, and 64 lines failed with
// 1010). A list requester asked for a height of 2,147,483,647 fits the screen as well.
TEST_F(DialogsOnX, RequestersWithLongBodiesFitTheScreenWithTheirButtons) {
    auto string_request = [](const char *title, int lines) {
        return std::string("GLOBAL_GET r0, \"stringrequest\"\nLOADCONST r1, \"") + title +
               "\"\nLOADCONST r2, " + lines_text(lines) +
               "\nCALL r0, 3, 3\nGLOBAL_GET r2, \"debugprint\"\nCOPY r3, r1\nCALL r2, 2, 1\n";
    };
    auto list_request = [](const char *title, int lines, bool tall) {
        return std::string("GLOBAL_GET r0, \"listrequest\"\nLOADCONST r1, \"") + title +
               "\"\nLOADCONST r2, " + lines_text(lines) +
               "\nTABLE_NEW r3, 0, 0\nINDEX_SET r3, 0, \"a\"\nINDEX_SET r3, 1, \"b\"\nINDEX_SET r3, 2, "
               "\"c\"\n"
               "TABLE_NEW r4, 0, 0\nINDEX_SET r4, \"active\", 1\n" +
               (tall ? "LOADCONST r5, 2147483647\nINDEX_SET r4, \"height\", r5\n" : "") +
               "CALL r0, 5, 2\nGLOBAL_GET r1, \"debugprint\"\nCOPY r2, r0\nCALL r1, 2, 1\n";
    };
    start(string_request("s32", 32) + string_request("s64", 64) + list_request("l32", 32, false) +
          list_request("l64", 64, false) + list_request("tall", 2, true));
    size_t n = 0;
    for (const char *title : {"s32", "s64", "l32", "l64", "tall"}) {
        expect_on_screen_and_confirm(title);
        ASSERT_TRUE(wait_for_lines(++n)) << title << "\n" << report();
    }
    // confirmed: the string requester's second answer, the list requester's chosen row
    EXPECT_EQ(out_lines(), (std::vector<std::string>{"1", "1", "1", "1", "1"})) << report();
    EXPECT_TRUE(wait_end(std::chrono::seconds(60)));
}

// SIGTERM once a system requester is shown: the requester ends as at a quit, and so does the player,
// within a second (before, SDL's message box held it until the user answered: for ever, which a bound of
// 20 s tells apart on a loaded machine). The leak check a sanitizer build runs at the exit is left out
// of this run.
TEST_F(DialogsOnX, ASystemRequesterEndsWithThePlayerOnSigterm) {
    start(qasm_call("systemrequest", {"\"sys\"", "\"Hold on\"", "\"OK|Cancel\""}) +
              qasm_call("wait", {"500"}) + qasm_call("debugprint", {"\"went on\""}),
          {}, "", {"ASAN_OPTIONS=exitcode=99:detect_leaks=0"});
    XWindowAttributes at{};
    const ::Window w = wait_for_window("sys", &at);
    ASSERT_NE(w, 0u) << report();
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_TRUE(wait_end(std::chrono::seconds(20))) << report();
    EXPECT_TRUE(out_lines().empty()) << report();
}

// In the 8-bit mode (-ENCODING iso8859_1), under X as a user types:
// - a string requester of at most 3 characters typed "ü ü BackSpace a ü ü" answers "üaü" in ISO 8859-1,
//   three bytes (before, UTF-8 came back, and BackSpace took bytes, not characters);
// - the colour requester's field emptied and pasted "-00001" refuses the paste and answers its colour
//   (before, -1: the answer that means cancelled);
// - a system requester titled with 16 MiB shows the title's first KiB and answers its key (before, the X
//   server refused the title with BadLength and the player ended with status 1).
TEST_F(DialogsOnX, RequestersUnderXSpeakTheScriptsEncodingWhateverTheTitle) {
    const KeyCode u_umlaut = map_free_key(XK_udiaeresis);
    ASSERT_NE(u_umlaut, 0) << "no free keycode";
    options_ = {"-ENCODING", "iso8859_1"};
    const std::string code =
        "GLOBAL_GET r0, \"stringrequest\"\nLOADCONST r1, \"typed\"\nLOADCONST r2, \"Name:\"\n"
        "TABLE_NEW r3, 0, 0\nINDEX_SET r3, \"maxlength\", 3\nCALL r0, 4, 3\n"
        "GLOBAL_GET r2, \"strlen\"\nCOPY r3, r0\nCALL r2, 2, 2\n"
        "GLOBAL_GET r3, \"debugprint\"\nCOPY r4, r0\nCOPY r5, r2\nCALL r3, 3, 1\n" +
        qasm_call("setclipboard", {"1", "\"-00001\""}) +
        "GLOBAL_GET r0, \"colorrequest\"\nLOADCONST r1, \"colour\"\nLOADCONST r2, 0x123456\nCALL r0, 3, 2\n"
        "GLOBAL_GET r1, \"debugprint\"\nCOPY r2, r0\nCALL r1, 2, 1\n"
        "GLOBAL_GET r0, \"repeatstr\"\nLOADCONST r1, \"x\"\nLOADCONST r2, 16777216\nCALL r0, 3, 2\n"
        "COPY r1, r0\nGLOBAL_GET r0, \"systemrequest\"\nLOADCONST r2, \"Hold on\"\nLOADCONST r3, \"OK\"\n"
        "CALL r0, 4, 2\nGLOBAL_GET r1, \"debugprint\"\nCOPY r2, r0\nCALL r1, 2, 1\n";
    start(code);

    focus_window("typed");
    for (KeyCode k : {u_umlaut, u_umlaut})
        key_code(k);
    key(XK_BackSpace);
    key(XK_a);
    for (KeyCode k : {u_umlaut, u_umlaut})
        key_code(k);
    key(XK_Return);
    ASSERT_TRUE(wait_for_lines(1)) << report();
    // three characters of ISO 8859-1, which the console shows in UTF-8
    EXPECT_EQ(out_lines().at(0), std::string("\xC3\xBC") + "a\xC3\xBC 3");

    focus_window("colour");
    for (int i = 0; i < 6; i++)
        key(XK_BackSpace);
    key(XK_v, XK_Control_L);
    key(XK_Return);
    ASSERT_TRUE(wait_for_lines(2)) << report();
    EXPECT_EQ(out_lines().at(1), std::to_string(0x123456));

    focus_window(std::string(1024, 'x'));
    key(XK_Return);
    ASSERT_TRUE(wait_for_lines(3)) << report();
    EXPECT_EQ(out_lines().at(2), "0");
    ASSERT_TRUE(wait_end(std::chrono::seconds(60))) << report();
    EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << report();
}

// FileRequest and PathRequest with no path start in the applet's folder; the user picks its last file
// (End, Return) and then the folder itself (Return). In the 8-bit mode each answers 1303 from a folder
// that ISO 8859-1 cannot spell ("ŝ", "日本"), where before they answered as a cancel (empty text, no
// error), and the path in the script's encoding from "café"; in the UTF-8 mode the path.
TEST_F(DialogsOnX, FileAndPathRequestersRefuseAPickTheScriptCannotSpell) {
    const struct {
        bool latin1;
        const char *folder;
        bool spelled;
    } cases[] = {{true, "caf\xC3\xA9", true},
                 {true, "\xC5\x9D", false},
                 {true, "\xE6\x97\xA5\xE6\x9C\xAC", false},
                 {false, "\xE6\x97\xA5\xE6\x9C\xAC", true}};
    // each request's error code (GetLastError, with errors not stopping the script) and its answer
    const auto request = [](const char *command, const char *title) {
        return std::string("GLOBAL_GET r0, \"") + command + "\"\nLOADCONST r1, \"" + title +
               "\"\nCALL r0, 2, 2\nGLOBAL_GET r1, \"getlasterror\"\nCALL r1, 1, 2\n"
               "GLOBAL_GET r2, \"debugprint\"\nCOPY r3, r1\nCOPY r4, r0\nCALL r2, 3, 1\n";
    };
    const std::string code = qasm_call("exitonerror", {"0"}) + request("filerequest", "pick file") +
                             request("pathrequest", "pick folder");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.latin1 ? "ISO 8859-1, " : "UTF-8, ") + c.folder);
        applet_folder_ = c.folder;
        ASSERT_TRUE(mkdir(path(c.folder).c_str(), 0700) == 0 || errno == EEXIST);
        put(applet_folder_ + "/pick.txt", "x");
        options_ = c.latin1 ? std::vector<std::string>{"-ENCODING", "iso8859_1"} : std::vector<std::string>{};
        start(code);
        focus_window("pick file");
        key(XK_End);
        key(XK_Return);
        ASSERT_TRUE(wait_for_lines(1)) << report();
        focus_window("pick folder");
        key(XK_Return);
        ASSERT_TRUE(wait_for_lines(2)) << report();
        ASSERT_TRUE(wait_end(std::chrono::seconds(60))) << report();
        EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << report();
        // the console shows the script's ISO 8859-1 in UTF-8, the system's own spelling here
        const std::string folder = path(c.folder);
        const std::vector<std::string> want =
            c.spelled ? std::vector<std::string>{"0 " + folder + "/pick.txt", "0 " + folder}
                      : std::vector<std::string>{"1303 Nil", "1303 Nil"};
        EXPECT_EQ(out_lines(), want) << report();
    }
}

} // namespace
} // namespace dialogs_on_x_e2e
