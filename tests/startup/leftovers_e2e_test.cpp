// What a linked program and a packed applet leave in the temporary directory after the ends a user
// meets: a relative -TEMPDIR, the terminal closing (SIGHUP), a pipe into "head -1" closing, and the
// legacy 8-bit mode with directories whose names are not ASCII, or not even ISO 8859-1. Each run gets a
// fresh temporary directory of its own, so an empty directory afterwards means nothing was left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "qmapplet/qmapplet.h"
#include "startup/startup.h"
#include "test_util/applet.h"
#include "test_util/png_rgba.h"
#include "test_util/run_program.h"

namespace {

namespace fs = std::filesystem;
using test_util::Outcome;

// The entries of a directory, for the failure messages; one that does not exist has none.
std::vector<std::string> entries(const fs::path &d) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(d, ec))
        names.push_back(fs::relative(e.path(), d).string());
    return names;
}

std::string joined(const std::vector<std::string> &names) {
    std::string s;
    for (const std::string &n : names)
        s += (s.empty() ? "" : " ") + n;
    return s;
}

// Prints "ok" through DebugPrint.
const char kPrintOk[] = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "debugprint"
LOADCONST r1, "ok"
CALL r0, 2, 1
RETURN r0, 1, 0
.end
)";

// Opens the linked face "Mine", then prints "ok".
std::string font_ok() {
    std::string listing = kPrintOk;
    const std::string open = "GLOBAL_GET r0, \"openfont\"\nLOADNUM r1, 1, 0\nLOADCONST r2, \"Mine\"\n"
                             "LOADNUM r3, 12, 0\nCALL r0, 4, 1\n";
    return listing.insert(listing.find("GLOBAL_GET"), open);
}

// Draws a filled circle (which needs the shape module) and prints the pixel at its centre.
const char kCircle[] = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "setfillstyle"
LOADNUM r1, 1, 0
CALL r0, 2, 1
GLOBAL_GET r0, "circle"
LOADNUM r1, 5, 0
LOADNUM r2, 5, 0
LOADNUM r3, 10, 0
LOADCONST r4, 16777215
CALL r0, 5, 1
GLOBAL_GET r0, "readpixel"
LOADNUM r1, 15, 0
LOADNUM r2, 15, 0
CALL r0, 3, 2
GLOBAL_GET r1, "debugprint"
COPY r2, r0
CALL r1, 2, 1
RETURN r0, 1, 0
.end
)";

// Writes the file named by ready once it runs, then waits for events until it is ended.
std::string waiting_loop(const fs::path &ready) {
    return R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "stringtofile"
LOADCONST r1, "ready"
LOADCONST r2, ")" +
           ready.string() +
           R"("
CALL r0, 3, 1
again:
GLOBAL_GET r0, "waitevent"
CALL r0, 1, 1
JUMP again
RETURN r0, 1, 0
.end
)";
}

// Prints lines without end.
const char kPrintForever[] = R"(.function main
.source "@main.qws"
.line 1
again:
GLOBAL_GET r0, "debugprint"
LOADCONST r1, "line"
CALL r0, 2, 1
JUMP again
RETURN r0, 1, 0
.end
)";

class Leftovers : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qm-leftovers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        player = test_util::player_path();
    }
    void TearDown() override { fs::remove_all(dir); }

    // A linked program at dir/folder/name as the applet builder links it: the shape module rides along.
    fs::path linked(const std::string &name, const qmapplet::Applet &a, const std::string &folder = "app") {
        std::string image, error, warning;
        EXPECT_TRUE(qmapplet::link_program(player, {}, false, qmapplet::build(a), &image, &error, &warning))
            << error;
        EXPECT_TRUE(warning.empty()) << warning;
        fs::create_directories(dir / folder);
        const fs::path program = dir / folder / name;
        EXPECT_TRUE(qmapplet::write_file(program.string(), image, 0755));
        return program;
    }
    // A packed (or with packed false, plain) applet at dir/folder/name.
    fs::path packed(const std::string &name, const qmapplet::Applet &a, const std::string &folder = "applets",
                    bool packed = true) {
        fs::create_directories(dir / folder);
        const fs::path file = dir / folder / name;
        EXPECT_TRUE(
            qmapplet::write_file(file.string(), packed ? qmapplet::build_packed(a) : qmapplet::build(a)));
        return file;
    }
    // A fresh, empty temporary directory for one run.
    fs::path temp(const std::string &name) {
        const fs::path t = dir / name;
        fs::create_directories(t);
        return t;
    }

    // Starts the program in dir under the offscreen drivers, standard output into out.
    pid_t start(const fs::path &program, const std::vector<std::string> &args, int out) {
        return test_util::start_program(program.string(), args, dir, {"SDL_AUDIODRIVER=dummy"}, out,
                                        dir / ".stderr");
    }
    // How the program ended.
    std::string wait_end(pid_t pid) {
        const int status = test_util::wait_program(pid);
        if (WIFSIGNALED(status)) return "killed by " + std::string(strsignal(WTERMSIG(status)));
        return "status " + std::to_string(WEXITSTATUS(status)) + test_util::read_whole_file(dir / ".stderr");
    }

    fs::path dir;
    std::string player;
};

// A relative -TEMPDIR names the directory below the folder the player started in, although the player
// works in the applet's folder by then: the linked program opens its module from its private
// directory, and the packed applet that returns to the start folder reads its embedded brush from the
// unpacked copy.
TEST_F(Leftovers, RelativeTempDirServesLinkedAndPackedApplets) {
    const fs::path circle = linked("circle", test_util::main_applet(kCircle));
    const fs::path t = temp("tmp");
    Outcome r = test_util::run_program(circle.string(), {"-TEMPDIR", "tmp"}, dir);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "16777215\n") << r;
    EXPECT_EQ(joined(entries(t)), "");
    EXPECT_EQ(joined(entries(dir / "app")), "circle");

    qmapplet::Applet a = test_util::main_applet(kPrintOk);
    a.flags = APPLETFLAG_RESTORE_DIR;
    a.declared.emplace_back(DECLARED_BRUSH, 1, "b.png");
    a.declared.back().data = test_util::png_rgba(2, 2, {0xFF102030, 0xFF102030, 0xFF102030, 0xFF102030});
    const fs::path applet = packed("p.qma", a);
    fs::create_directories(dir / "applets" / "tmp"); // the same name below the applet's folder
    r = test_util::run_program(player, {"-QUIET", "-TEMPDIR", "tmp", applet.string()}, dir);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "ok\n") << r;
    EXPECT_EQ(joined(entries(t)), "");
    EXPECT_EQ(joined(entries(dir / "applets")), "p.qma tmp");
}

// The terminal closing ends the player as SIGTERM does; a pipe into "head -1" closing ends it as
// normally as the end of its script, not by the signal's default. Either way shutdown removes the
// linked program's private directory and the packed applet's unpacked copy.
TEST_F(Leftovers, HangUpAndBrokenPipeEndThroughShutdown) {
    const fs::path ready = dir / "ready";
    const qmapplet::Applet loop = test_util::main_applet(waiting_loop(ready));
    const qmapplet::Applet printer = test_util::main_applet(kPrintForever);
    struct Program {
        const char *what;
        fs::path loop;
        std::vector<std::string> loop_args;
        fs::path printer;
        std::vector<std::string> printer_args;
    };
    const Program programs[] = {
        {"linked", linked("loop", loop), {}, linked("printer", printer), {}},
        {"packed",
         player,
         {"-QUIET", packed("loop.qma", loop).string()},
         player,
         {"-QUIET", packed("printer.qma", printer).string()}},
    };
    for (const Program &p : programs) {
        SCOPED_TRACE(p.what);
        const fs::path t = temp(std::string("hup-") + p.what);
        std::vector<std::string> args{"-TEMPDIR", t.string()};
        args.insert(args.end(), p.loop_args.begin(), p.loop_args.end());
        fs::remove(ready);
        const int out = open((dir / ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = start(p.loop, args, out);
        close(out);
        ASSERT_GT(pid, 0);
        for (int i = 0; i < 6000 && !fs::exists(ready) && waitpid(pid, nullptr, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(ready)) << wait_end(pid);
        EXPECT_FALSE(entries(t).empty()) << "the run made nothing to remove";
        kill(pid, SIGHUP);
        EXPECT_EQ(wait_end(pid), "status 0");
        EXPECT_EQ(joined(entries(t)), "");

        const fs::path t2 = temp(std::string("pipe-") + p.what);
        args = {"-TEMPDIR", t2.string()};
        args.insert(args.end(), p.printer_args.begin(), p.printer_args.end());
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const pid_t printing = start(p.printer, args, fds[1]);
        close(fds[1]);
        ASSERT_GT(printing, 0);
        char first[5] = {};
        EXPECT_EQ(read(fds[0], first, sizeof first), ssize_t(sizeof first));
        EXPECT_EQ(std::string(first, sizeof first), "line\n");
        close(fds[0]); // the reader goes, as "head -1" does
        EXPECT_EQ(wait_end(printing), "status 0");
        EXPECT_EQ(joined(entries(t2)), "");
    }
}

// In the legacy 8-bit mode every name a script sees is ISO 8859-1 from the switch on, while the private
// directory and the unpacked copy were made before it, under UTF-8 names; they still go at the end, and
// a face linked into the applet's file and a declared brush still load, also where the temporary
// directory and the applet's or program's folder have names ISO 8859-1 cannot spell ("ŝ", "日本": the
// player reaches them through the folders it holds, where a "?" in their place led nowhere).
TEST_F(Leftovers, LegacyModeRemovesWhatWasMadeBeforeTheSwitch) {
    qmapplet::Applet a = test_util::main_applet(font_ok());
    a.declared.emplace_back(DECLARED_BRUSH, 1, "b.png");
    a.declared.back().data = test_util::png_rgba(1, 1, {0xFF102030});
    // a linked face is read from the applet's file by its path
    std::ifstream face("/usr/share/fonts/truetype/ttf-bitstream-vera/Vera.ttf", std::ios::binary);
    a.fonts = {{"Mine", qmapplet::Font::Inline,
                std::string("\0\0\0\2", 4) + std::string(std::istreambuf_iterator<char>(face), {})}};
    ASSERT_GT(a.fonts[0].data.size(), 4u);
    int n = 0;
    for (const std::string folder : {"\xc3\xbc", "\xc5\x9d", "\xe6\x97\xa5\xe6\x9c\xac"}) { // ü ŝ 日本
        qmapplet::Applet asked = a, by_option = a;
        asked.encoding = 0; // the applet asks for the switch while it is read
        // the switch asked for by the option, after the applet has been read and its copy's name kept
        const std::vector<std::pair<fs::path, std::vector<std::string>>> runs = {
            {linked("legacy", asked, folder), {}},
            {player, {"-QUIET", packed("legacy.qma", asked, folder).string()}},
            {player, {"-QUIET", packed("plain.qma", asked, folder, false).string()}},
            {player,
             {"-QUIET", "-ENCODING", "iso8859_1", packed("by_option.qma", by_option, folder).string()}},
            {player,
             {"-QUIET", "-ENCODING", "iso8859_1",
              packed("plain_by_option.qma", by_option, folder, false).string()}},
        };
        for (const auto &[program, more] : runs) {
            const fs::path t = temp("temp-" + folder + std::to_string(n++));
            std::vector<std::string> args{"-TEMPDIR", t.string()};
            args.insert(args.end(), more.begin(), more.end());
            const Outcome r = test_util::run_program(program.string(), args, dir);
            EXPECT_EQ(r.status, 0) << program << r;
            EXPECT_EQ(r.out, "ok\n") << program << r;
            EXPECT_EQ(joined(entries(t)), "") << program;
        }
    }
}

} // namespace
