// The guide as a newcomer follows it: every page's shell commands run as they stand, from a folder laid
// out as the repository's top (its demo/ and docs/, the built tools and player under build/release/),
// headless, and print exactly the output the page shows, and the game's also from another folder with
// the top folder named in full; the windows are those the pages describe;
// the listings of the questions in the guide's README print and draw what their answers say (the
// system requester's answered under a private X server as a user answers it, the filter's fed a pipe);
// every excerpt a guide page quotes is a run of its listing's own lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <utility>

#include "e2e/e2e_util.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"
#include "test_util/xvfb.h"

// after GoogleTest: Xlib's macros must not reach its headers
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "test_util/x11_window.h"

namespace {

namespace fs = std::filesystem;

const fs::path guide = fs::path(QM_SOURCE_DIR) / "docs/guide";

// A fenced block of a page: its info word ("sh", or empty for output and listings), its text, and
// the number of "## " headings before it.
struct Block {
    std::string info, text;
    int section = 0;
};

std::vector<Block> blocks_of(const fs::path &page) {
    std::vector<Block> out;
    std::ifstream in(page);
    std::string line;
    int section = 0;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            if (!inside) out.push_back({line.substr(3), "", section});
            inside = !inside;
            continue;
        }
        if (inside)
            out.back().text += line + "\n";
        else if (line.rfind("## ", 0) == 0)
            section++;
    }
    return out;
}

class Guide : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-guide-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    // A folder laid out as the top of the repository: its demo/ and docs/, the built tools and the
    // player given under build/release/.
    static void lay_out_top(const fs::path &top, const std::string &player) {
        fs::create_directories(top / "build/release/tools/qmapplet");
        fs::create_directory_symlink(fs::path(QM_SOURCE_DIR) / "demo", top / "demo");
        fs::create_directory_symlink(fs::path(QM_SOURCE_DIR) / "docs", top / "docs");
        fs::create_symlink(QM_QMAPPLET, top / "build/release/tools/qmapplet/qmapplet");
        fs::create_symlink(player, top / "build/release/QuillmerePlayer");
    }
    // The page's shell block and the output blocks that follow it in its section.
    static std::pair<std::string, std::string> commands_and_output(const std::string &name) {
        const std::vector<Block> blocks = blocks_of(guide / (name + ".md"));
        auto sh = std::find_if(blocks.begin(), blocks.end(), [](const Block &b) { return b.info == "sh"; });
        if (sh == blocks.end()) {
            ADD_FAILURE() << name << ".md shows no commands";
            return {};
        }
        std::string expected;
        for (auto b = sh + 1; b != blocks.end() && b->section == sh->section; ++b)
            if (b->info.empty()) expected += b->text;
        return {sh->text, expected};
    }
    // Runs the commands in the folder, headless; they must print the output. The output.
    std::string expect_commands_print(const std::string &commands, const fs::path &folder,
                                      const std::string &expected) {
        std::vector<std::string> env = e2e::offscreen_env();
        env.push_back("QMT_CAPTURE=" + path("capture"));
        const test_util::Outcome r = test_util::run_program("/bin/sh", {"-e", "-c", commands}, folder, env);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.err, "") << r;
        EXPECT_EQ(r.out, expected) << r;
        return r.out;
    }
    // The page's shell block run, with the player given, from a folder laid out as the top of the
    // repository; it must print the output blocks that follow it in its section. The output.
    std::string expect_page_prints_what_it_shows(const std::string &name, const std::string &player) {
        lay_out_top(dir, player);
        const auto [commands, expected] = commands_and_output(name);
        return expect_commands_print(commands, dir, expected);
    }
    // The README's answer listing that calls the command, built into name.qma as the pages build.
    void build_answer(const std::string &command, const std::string &name) {
        std::string found;
        for (const Block &b : blocks_of(guide / "README.md"))
            if (b.text.rfind(".function main", 0) == 0 &&
                b.text.find("\"" + command + "\"") != std::string::npos)
                found = b.text;
        ASSERT_FALSE(found.empty()) << "no answer calls " << command;
        put(name + ".qasm", found);
        const test_util::Outcome b =
            test_util::run_program(QM_QMAPPLET, {"--code", name + ".qasm", "-o", name + ".qma"}, dir);
        ASSERT_EQ(b.status, 0) << b;
        EXPECT_EQ(b.err, "") << b; // no register lost to a call
    }
};

TEST_F(Guide, EveryListingHasItsPage) {
    int listings = 0;
    for (const fs::directory_entry &e : fs::directory_iterator(guide)) {
        if (e.path().extension() != ".qasm") continue;
        listings++;
        EXPECT_TRUE(fs::exists(fs::path(e.path()).replace_extension(".md"))) << e.path();
    }
    EXPECT_EQ(listings, 3);
}

// The game draws a shape, whose module sits beside the real player.
TEST_F(Guide, TheGamePagesCommandsPrintWhatItShows) {
    const std::string out = expect_page_prints_what_it_shows("game", QM_PLAYER_PATH);
    // the README's banner is the game's
    const std::vector<Block> readme = blocks_of(guide / "README.md");
    auto banner = std::find_if(readme.begin(), readme.end(),
                               [](const Block &b) { return b.text.rfind("QuillmerePlayer 9.1", 0) == 0; });
    ASSERT_NE(banner, readme.end());
    EXPECT_EQ(out.rfind(banner->text, 0), 0u) << banner->text;
}

// The README's game commands for another folder: the top folder named in full, run from elsewhere, print
// what the game's page shows.
TEST_F(Guide, TheGameRunsFromAnotherFolderWithFullPaths) {
    const fs::path top = fs::path(dir) / "top", elsewhere = fs::path(dir) / "elsewhere";
    lay_out_top(top, QM_PLAYER_PATH);
    fs::create_directory(elsewhere);
    const std::vector<Block> readme = blocks_of(guide / "README.md");
    auto sh = std::find_if(readme.begin(), readme.end(), [](const Block &b) { return b.info == "sh"; });
    ASSERT_NE(sh, readme.end());
    const std::string first = "top=~/quillmere\n";
    ASSERT_EQ(sh->text.rfind(first, 0), 0u) << sh->text;
    const std::string commands = "top=" + top.string() + "\n" + sh->text.substr(first.size());
    expect_commands_print(commands, elsewhere, commands_and_output("game").second);
    EXPECT_TRUE(fs::exists(elsewhere / "game/game.qma"));
}

TEST_F(Guide, TheViewerPagesCommandsPrintWhatItShows) {
    expect_page_prints_what_it_shows("viewer", QM_CAPTURE_PLAYER);
    // the last picture is the logo, square: a window of 480 x 480 inside the box of 640 x 480
    const std::vector<e2e::Window> w = e2e::read_capture(path("capture"));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].width, 480);
    EXPECT_EQ(w[0].height, 480);
}

TEST_F(Guide, TheResizePagesCommandsPrintWhatItShows) {
    expect_page_prints_what_it_shows("resize", QM_CAPTURE_PLAYER);
    // the last run's window: the square picture scaled to 480 x 480 in the middle of 640 x 480, with
    // black bars of 80 at either side
    const std::vector<e2e::Window> w = e2e::read_capture(path("capture"));
    ASSERT_EQ(w.size(), 1u);
    ASSERT_EQ(w[0].width, 640);
    ASSERT_EQ(w[0].height, 480);
    int black_bars = 0, black_picture = 0;
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 640; x++)
            (x < 80 || x >= 560 ? black_bars : black_picture) += w[0].at(x, y) == 0;
    EXPECT_EQ(black_bars, 2 * 80 * 480);
    EXPECT_EQ(black_picture, 0);
}

// The listings that answer the README's questions, built and played as the pages' commands do.
TEST_F(Guide, TheAnswersListingsShowWhatTheySay) {
    std::vector<std::string> listings;
    int answers = 0;
    for (const Block &b : blocks_of(guide / "README.md")) {
        if (b.text.rfind(".function main", 0) != 0) continue;
        answers++;
        // the others are run by the tests below
        if (b.text.find("\"drawpath\"") != std::string::npos ||
            b.text.find("\"selectbgpic\"") != std::string::npos)
            listings.push_back(b.text);
    }
    EXPECT_EQ(answers, 5);
    ASSERT_EQ(listings.size(), 2u);
    for (size_t i = 0; i < listings.size(); i++) {
        SCOPED_TRACE(listings[i]);
        const std::string name = "answer" + std::to_string(i);
        put(name + ".qasm", listings[i]);
        const test_util::Outcome b =
            test_util::run_program(QM_QMAPPLET, {"--code", name + ".qasm", "-o", name + ".qma"}, dir);
        ASSERT_EQ(b.status, 0) << b;
        EXPECT_EQ(b.err, "") << b; // no register lost to a call
        std::vector<std::string> env = e2e::offscreen_env();
        env.push_back("QMT_CAPTURE=" + path(name + ".capture"));
        const test_util::Outcome r =
            test_util::run_program(QM_CAPTURE_PLAYER, {"-QUIET", name + ".qma"}, dir, env);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.err, "") << r;
        const std::vector<e2e::Window> w = e2e::read_capture(path(name + ".capture"));
        ASSERT_EQ(w.size(), 1u);
        if (listings[i].find("\"drawpath\"") != std::string::npos) {
            // the box of 40 filled red from 20 to 59, and stroked 4 wide centred on its edges: green
            // from 18 to 61 less the inside from 22 to 57
            EXPECT_EQ(r.out, "") << r;
            auto within = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
            EXPECT_EQ(w[0].count_wrong([&](int x, int y) -> uint32_t {
                if (x >= 80 || y >= 80) return w[0].at(x, y);
                if (within(x, 18, 61) && within(y, 18, 61) && !(within(x, 22, 57) && within(y, 22, 57)))
                    return 0x00FF00;
                return within(x, 20, 59) && within(y, 20, 59) ? 0xFF0000 : 0;
            }),
                      0);
        } else {
            // 1078 without layers and 1390 for the pixels of a gradient; the square drawn into the copy
            EXPECT_EQ(r.out, "SelectBGPic gives 1078 and 1390\n") << r;
            ASSERT_EQ(w[0].width, 320);
            ASSERT_EQ(w[0].height, 240);
            int white_inside = 0;
            for (int y = 100; y < 140; y++)
                for (int x = 140; x < 180; x++)
                    white_inside += w[0].at(x, y) == 0xFFFFFF;
            EXPECT_EQ(white_inside, 40 * 40);
            for (auto [x, y] : {std::pair{139, 120}, {180, 120}, {160, 99}, {160, 140}, {0, 0}, {319, 239}})
                EXPECT_NE(w[0].at(x, y), 0xFFFFFFu) << x << ", " << y;
        }
    }
}

// The command-line answer, run as it says: the two words for the applet come back as its table shows.
TEST_F(Guide, TheCommandLineAnswerPrintsWhatItSays) {
    ASSERT_NO_FATAL_FAILURE(build_answer("getcommandline", "args"));
    const test_util::Outcome r = test_util::run_program(
        QM_PLAYER_PATH, {"-QUIET", "args.qma", "-name", "Ada", "-verbose"}, dir, e2e::offscreen_env());
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "2 arguments\n0: name [Ada]\n1: verbose []\n") << r;
}

// The standard-input answer fed three lines through a pipe prints exactly those three and their count.
TEST_F(Guide, TheStandardInputAnswerReadsExactlyThePipedLines) {
    ASSERT_NO_FATAL_FAILURE(build_answer("eof", "filter"));
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const std::string lines = "one\ntwo\nthree\n";
    ASSERT_EQ(write(in[1], lines.data(), lines.size()), ssize_t(lines.size()));
    close(in[1]);
    const int out = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = test_util::start_program(QM_PLAYER_PATH, {"-QUIET", "filter.qma"}, dir,
                                               e2e::offscreen_env(), out, path("err"), in[0]);
    close(out);
    close(in[0]);
    ASSERT_GT(pid, 0);
    const int status = test_util::wait_program(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << get("err");
    EXPECT_EQ(get("out"), "1: one\n2: two\n3: three\n3 lines\n") << get("err");
}

// The system requester's answer under a private X server: the user clicks Save, then Discard, then
// Cancel, and each click prints the number the answer says. Each requester is waited for as a window
// manager sees it (a new window of that title, mapped), each answer as the player prints it.
TEST_F(Guide, TheSystemRequestAnswerGivesTheNumbersItSays) {
    test_util::Xvfb server;
    QM_START_XVFB(server, "640x480x24");
    ASSERT_NO_FATAL_FAILURE(build_answer("systemrequest", "ask"));
    put("lsan.supp", "leak:libdbus-1.so\n"); // SDL's X11 driver keeps a block of libdbus for good
    Display *x = XOpenDisplay(server.display().c_str());
    ASSERT_NE(x, nullptr);
    const int out = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // SDL drops a click that it handles within 10 ms of the window's focus, as the click that gave it
    const pid_t pid = test_util::start_program(QM_PLAYER_PATH, {"-QUIET", "-FORCEFLUSH", "ask.qma"}, dir,
                                               {"DISPLAY=" + server.display(), "SDL_VIDEODRIVER=x11",
                                                "SDL_AUDIODRIVER=dummy", "SDL_MOUSE_FOCUS_CLICKTHROUGH=1",
                                                "LSAN_OPTIONS=suppressions=" + path("lsan.supp")},
                                               out, path("err"));
    close(out);
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    auto report = [&] { return get("out") + get("err"); };
    // Waits for the condition while the player runs (at most 50 s).
    auto wait_for = [&](const std::function<bool()> &done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
        while (!done()) {
            if (ended || std::chrono::steady_clock::now() > deadline) return false;
            ended = waitpid(pid, &status, WNOHANG) == pid;
            usleep(5000);
        }
        return true;
    };
    const std::vector<std::string> answers = {"The answer is 1", "The answer is 2", "The answer is 0"};
    ::Window last = 0;
    std::string expected;
    for (size_t n = 0; n < answers.size(); n++) {
        ::Window w = 0;
        XWindowAttributes at{};
        ASSERT_TRUE(wait_for([&] {
            const ::Window found = test_util::find_x_window(x, "Save");
            XErrorHandler old = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
            if (found && found != last && XGetWindowAttributes(x, found, &at) && at.map_state == IsViewable)
                w = found;
            XSetErrorHandler(old);
            return w != 0;
        })) << "requester "
            << n + 1 << " did not show\n"
            << report();
        // the buttons (82 wide, 8 apart) end 20 from the right edge, 12 above the bottom: the n-th from
        // the left of the three
        const int bx = at.x + at.width - 20 - 82 - int(2 - n) * 90 + 41, by = at.y + at.height - 12 - 16;
        XTestFakeMotionEvent(x, -1, bx, by, CurrentTime);
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        XFlush(x);
        last = w;
        expected += answers[n] + "\n";
        ASSERT_TRUE(wait_for([&] { return get("out").size() >= expected.size(); })) << report();
        EXPECT_EQ(get("out"), expected) << report();
    }
    if (!ended) status = test_util::wait_program(pid);
    XCloseDisplay(x);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << report();
}

// Blocks of a page that quote instructions: lines with an opcode, such as "    GLOBAL_GET  r0, ...".
TEST(GuidePages, EveryExcerptIsARunOfItsListingsLines) {
    const std::regex instruction(R"(^\s+[A-Z][A-Z_]{2,}\s+r\d)");
    int excerpts = 0;
    for (const fs::directory_entry &e : fs::directory_iterator(guide)) {
        if (e.path().extension() != ".md" || e.path().filename() == "README.md") continue;
        SCOPED_TRACE(e.path().filename().string());
        const fs::path listing = fs::path(e.path()).replace_extension(".qasm");
        ASSERT_TRUE(fs::exists(listing)) << "a page without its listing";
        const std::string code = "\n" + test_util::read_whole_file(listing);
        for (const Block &b : blocks_of(e.path())) {
            std::istringstream lines(b.text);
            std::string line;
            bool quotes = false;
            while (std::getline(lines, line))
                quotes = quotes || std::regex_search(line, instruction);
            if (!quotes) continue;
            excerpts++;
            EXPECT_NE(code.find("\n" + b.text), std::string::npos) << "not in " << listing << ":\n" << b.text;
        }
    }
    EXPECT_GT(excerpts, 10);
}

} // namespace
