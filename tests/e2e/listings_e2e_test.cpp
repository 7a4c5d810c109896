// What a newcomer meets first, run end to end with the built tools and player: every listing shipped in
// demo/ and in the READMEs assembles and runs, the README's own printing what the README shows; an
// applet built with the tools' default options names the file and line of an uncaught error; the
// console comes before the report on a shared pipe, and the call trace comes through a pipe at once
// with -FORCEFLUSH; a listing the player would refuse is refused at build time; an unknown option that
// swallowed the applet's name is named; no Wayland complaint without a window system; a linked program
// draws shapes away from the build folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

namespace fs = std::filesystem;

// The listings of a Markdown file: fenced blocks holding a .function, except C++ and shell ones.
std::vector<std::string> listings_in(const fs::path &file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line, block, info;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            if (inside && info != "cpp" && info != "sh" && block.find(".function") != std::string::npos)
                out.push_back(block);
            inside = !inside;
            info = line.substr(3);
            block.clear();
            continue;
        }
        if (inside) block += line + "\n";
    }
    return out;
}

class Listings : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-listings-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    // qmapplet with its default options, then the player on the applet in this folder.
    test_util::Outcome build(const std::vector<std::string> &args) {
        return test_util::run_program(QM_QMAPPLET, args, dir);
    }
    test_util::Outcome play(const std::string &applet, std::vector<std::string> options = {"-QUIET"}) {
        options.push_back(applet);
        return test_util::run_program(QM_PLAYER_PATH, options, dir, e2e::offscreen_env());
    }
    test_util::Outcome build_and_play(const std::string &name, const std::string &listing) {
        put(name + ".qasm", listing);
        const test_util::Outcome b = build({"--code", name + ".qasm", "-o", name + ".qma"});
        EXPECT_EQ(b.status, 0) << b;
        return play(name + ".qma");
    }
};

TEST_F(Listings, EveryShippedListingAssemblesAndRuns) {
    const fs::path src = QM_SOURCE_DIR;
    std::ifstream demo(src / "demo/demo.qasm");
    std::stringstream text;
    text << demo.rdbuf();
    const test_util::Outcome d = build_and_play("demo", text.str());
    EXPECT_EQ(d.status, 0) << d;
    EXPECT_EQ(d.out, "sum of squares 1..10: 385\n") << d;

    std::vector<fs::path> docs = {src / "README.md", src / "tools/qmasm/README.md",
                                  src / "tools/qmapplet/README.md"};
    for (const fs::directory_entry &e : fs::directory_iterator(src / "docs"))
        if (e.path().extension() == ".md") docs.push_back(e.path());
    int count = 0;
    for (const fs::path &doc : docs) {
        const std::vector<std::string> found = listings_in(doc);
        if (doc == src / "README.md" || doc == src / "tools/qmasm/README.md") {
            EXPECT_FALSE(found.empty()) << doc << " shows no listing";
        }
        for (const std::string &listing : found) {
            const test_util::Outcome r = build_and_play("listing" + std::to_string(count++), listing);
            EXPECT_EQ(r.status, 0) << doc << "\n" << listing << r;
            EXPECT_EQ(r.err, "") << doc << "\n" << listing << r;
        }
    }
}

// The README's own listing prints, from the folder it runs in, what the README shows after it (the
// README's top folder standing for this one), and writes its file there.
TEST_F(Listings, TheReadmesListingPrintsWhatItShows) {
    std::ifstream in(fs::path(QM_SOURCE_DIR) / "README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const size_t listing = readme.find("```\n.function main\n");
    ASSERT_NE(listing, std::string::npos);
    const size_t shown = readme.find("```\nQuillmerePlayer 9.1", listing);
    ASSERT_NE(shown, std::string::npos);
    const std::string code = readme.substr(listing + 4, readme.find("```", listing + 4) - listing - 4);
    std::string expected = readme.substr(shown + 4, readme.find("```", shown + 4) - shown - 4);
    const std::string folder = "/home/you/quillmere";
    ASSERT_NE(expected.find(folder), std::string::npos);
    expected.replace(expected.find(folder), folder.size(), fs::canonical(dir).string());
    put("hello.qasm", code);
    ASSERT_EQ(build({"--code", "hello.qasm", "-o", "hello.qma"}).status, 0);
    const test_util::Outcome r = play("hello.qma", {});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, expected) << r;
    EXPECT_EQ(test_util::read_whole_file(path("hello.txt")), "written by the applet\n");
}

// OpenFile of a file that cannot exist, called on listing line 8, after a console line.
const char kFailing[] = R"(.function main
    GLOBAL_GET r0, "consoleprint"
    LOADCONST  r1, "before the error"
    CALL       r0, 2, 1
    GLOBAL_GET r0, "openfile"
    LOADNUM    r1, 1, 0
    LOADCONST  r2, "/nonexistent/folder/x.txt"
    CALL       r0, 3, 1
    RETURN     r0, 1, 0
.end
)";

TEST_F(Listings, DefaultBuildsNameTheFileAndLineOfAnError) {
    put("fail.qasm", kFailing);
    // from the listing, and from a chunk the assembler wrote
    ASSERT_EQ(build({"--code", "fail.qasm", "-o", "a.qma"}).status, 0);
    ASSERT_EQ(test_util::run_program(QM_QMASM, {"fail.qasm", "-o", "fail.qmb"}, dir).status, 0);
    ASSERT_EQ(build({"--code-bin", "fail.qmb", "-o", "b.qma"}).status, 0);
    for (const char *applet : {"a.qma", "b.qma"}) {
        test_util::Outcome r = play(applet);
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_NE(
            r.err.find("Cannot read file x.txt !\nFile: fail.qasm (current line: 8 - In function: OpenFile)"),
            std::string::npos)
            << r;
        r = play(applet, {"-QUIET", "-PRINTERROR"});
        EXPECT_NE(r.out.find("\nfail.qasm:8: Cannot read file x.txt !\n"), std::string::npos) << r;
    }
    // bare, the applet carries neither, as before
    ASSERT_EQ(build({"--code", "fail.qasm", "--bare", "-o", "c.qma"}).status, 0);
    EXPECT_NE(play("c.qma").err.find("File: --- (current line: -1"), std::string::npos);
}

// The five-field include records of the applet builder's README: engine lines 10 to 19 of the functions
// named "@two" stand for lib.qws from its line 1.
TEST_F(Listings, IncludeRecordsMapLinesToTheirFiles) {
    put("two.qasm", R"(.function main
    .source "@two"
    .line 2
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "in main.qws"
    CALL        r0, 2, 1
    .line 12
    GLOBAL_GET  r0, "openfile"
    LOADNUM     r1, 1, 0
    LOADCONST   r2, "/nonexistent/folder/x.txt"
    CALL        r0, 3, 1
    RETURN      r0, 1, 0
.end
)");
    ASSERT_EQ(build({"--code", "two.qasm", "--include", "1:9:0:main.qws:@two", "--include",
                     "10:19:0:lib.qws:@two", "-o", "two.qma"})
                  .status,
              0);
    const test_util::Outcome r = play("two.qma");
    EXPECT_NE(r.err.find("File: lib.qws (current line: 3 - In function: OpenFile)"), std::string::npos) << r;
}

TEST_F(Listings, TheConsoleComesBeforeTheReportOnOnePipe) {
    put("fail.qasm", kFailing);
    ASSERT_EQ(build({"--code", "fail.qasm", "-o", "fail.qma"}).status, 0);
    const test_util::Outcome r = test_util::run_program(
        "/bin/sh", {"-c", std::string("\"$0\" fail.qma 2>&1"), QM_PLAYER_PATH}, dir, e2e::offscreen_env());
    const size_t banner = r.out.find("QuillmerePlayer 9.1"), line = r.out.find("before the error"),
                 report = r.out.find("Cannot read file");
    ASSERT_NE(report, std::string::npos) << r;
    EXPECT_LT(banner, line) << r;
    EXPECT_LT(line, report) << r;
}

// With -FORCEFLUSH the call trace of -DEBUGOUTPUT is written through as the applet's own lines are: the
// reader at the end of the pipe answers the applet's prompt only once it has read the trace line of
// the call that waits for the answer (a trace kept in the buffer would leave both waiting).
TEST_F(Listings, ForceFlushWritesTheCallTraceThroughAPipe) {
    put("trace.qasm", R"(.function main
    GLOBAL_GET r0, "consoleprompt"
    LOADCONST  r1, ""
    CALL       r0, 2, 2
    GLOBAL_GET r1, "consoleprint"
    LOADCONST  r2, "read"
    COPY       r3, r0
    CALL       r1, 3, 1
    RETURN     r0, 1, 0
.end
)");
    ASSERT_EQ(build({"--code", "trace.qasm", "-o", "trace.qma"}).status, 0);
    const char script[] = R"(mkfifo answer
"$0" -QUIET -DEBUGOUTPUT -FORCEFLUSH trace.qma < answer | {
    exec 3> answer
    while IFS= read -r line; do
        printf '%s\n' "$line"
        case $line in *consoleprompt*) break ;; esac
    done
    echo answered
    echo hello >&3
    exec 3>&-
    cat
})";
    const test_util::Outcome r =
        test_util::run_program("/bin/sh", {"-c", script, QM_PLAYER_PATH}, dir, e2e::offscreen_env());
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    // the trace names commands as the applet's globals do
    const size_t prompt = r.out.find("Now calling consoleprompt() with arguments #1=(STRING)\"\" \n"
                                     "answered\n");
    const size_t print =
        r.out.find("Now calling consoleprint() with arguments #1=(STRING)\"read\" #2=(STRING)\"hello\" \n");
    EXPECT_NE(prompt, std::string::npos) << r;
    EXPECT_LT(prompt, print) << r;
    EXPECT_TRUE(r.out.ends_with("\nread hello\n")) << r;
}

TEST_F(Listings, AListingThePlayerWouldRefuseIsRefusedWhenBuilt) {
    put("noreturn.qasm", ".function main\n    LOADNUM r0, 1, 0\n.end\n");
    test_util::Outcome r = build({"--code", "noreturn.qasm", "-o", "x.qma"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("noreturn.qasm: line 2: function main: its last instruction is not a RETURN"),
              std::string::npos)
        << r;
    EXPECT_FALSE(fs::exists(path("x.qma")));
    r = test_util::run_program(QM_QMASM, {"noreturn.qasm", "-o", "x.qmb"}, dir);
    EXPECT_EQ(r.status, 1) << r;
    // written on purpose all the same, the player refuses it
    ASSERT_EQ(build({"--code", "noreturn.qasm", "--unverified", "-o", "x.qma"}).status, 0);
    r = play("x.qma");
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("Bad bytecode!"), std::string::npos) << r;
}

TEST_F(Listings, AnUnknownOptionThatTookTheAppletIsNamed) {
    put("ok.qasm", ".function main\nRETURN r0, 1, 0\n.end\n");
    ASSERT_EQ(build({"--code", "ok.qasm", "-o", "ok.qma"}).status, 0);
    const test_util::Outcome r =
        test_util::run_program(QM_PLAYER_PATH, {"-bogusoption", "ok.qma"}, dir, {"SDL_VIDEODRIVER=dummy"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(
        r.err.find(
            "-bogusoption is no option of the player; it was kept for the applet with the value ok.qma"),
        std::string::npos)
        << r;
    EXPECT_NE(r.err.find("Wrong arguments specified!"), std::string::npos) << r;
    // known options and user arguments with the applet named say nothing
    EXPECT_EQ(play("ok.qma", {"-QUIET", "-myflag", "-NOSOUND"}).err, "");
}

TEST_F(Listings, NoWaylandComplaintWithoutAWindowSystem) {
    put("window.qasm", ".function main\nRETURN r0, 1, 0\n.end\n");
    ASSERT_EQ(build({"--code", "window.qasm", "--legacy-size", "64,48", "-o", "window.qma"}).status, 0);
    const test_util::Outcome r = test_util::run_program(
        QM_PLAYER_PATH, {"-QUIET", "window.qma"}, dir,
        {"SDL_VIDEODRIVER", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "SDL_AUDIODRIVER=dummy"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
}

TEST_F(Listings, ALinkedProgramDrawsShapesAwayFromTheBuild) {
    put("circle.qasm", R"(.function main
    GLOBAL_GET r0, "circle"
    LOADNUM    r1, 20, 0
    LOADNUM    r2, 20, 0
    LOADNUM    r3, 10, 0
    LOADCONST  r4, 0xFF0000
    CALL       r0, 5, 1
    GLOBAL_GET r0, "debugprint"
    LOADCONST  r1, "drawn"
    CALL       r0, 2, 1
    RETURN     r0, 1, 0
.end
)");
    fs::create_directory(path("away"));
    // the player named as it is, and through a symlink in another folder: the module lies beside the
    // real file
    fs::create_directory(path("bin"));
    fs::create_symlink(fs::absolute(QM_PLAYER_PATH), path("bin/player"));
    for (const std::string &player : {std::string(QM_PLAYER_PATH), path("bin/player")}) {
        const test_util::Outcome b =
            build({"--code", "circle.qasm", "--legacy-size", "64,48", "--link", player, "-o", "away/circle"});
        ASSERT_EQ(b.status, 0) << b;
        EXPECT_EQ(b.err, "") << player;
        EXPECT_FALSE(fs::exists(path("away/quillmere-masks.so"))); // it travels inside the program
        const test_util::Outcome r =
            test_util::run_program(path("away/circle"), {}, path("away"), e2e::offscreen_env());
        EXPECT_EQ(r.status, 0) << player << "\n" << r;
        EXPECT_EQ(r.out, "drawn\n") << player << "\n" << r;
    }
}

} // namespace
