// What the tools and the reference say about the player, held against the player itself: the applet
// builder's lost-register warning names exactly the registers the player loses (through a Gosub, an open
// call consumed by LISTSETOPEN, a closure's capture and a TEST that does not jump) and none it keeps; the
// brush page names the error that SepiaToneBrush raises on a threshold out of range; a face linked by
// the builder opens; the text page says which engine a font file needs; the builder's example of what
// --embed put in runs as it stands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/e2e_util.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

class ToolsOnThePlayer : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-tools-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
    test_util::Outcome build(const std::string &name, const std::string &listing) {
        put(name + ".qasm", listing);
        return test_util::run_program(QM_QMAPPLET, {"--code", name + ".qasm", "-o", name + ".qma"}, dir);
    }
    test_util::Outcome play(const std::string &name) {
        return test_util::run_program(QM_PLAYER_PATH, {"-QUIET", name + ".qma"}, dir, e2e::offscreen_env());
    }
};

// Each case prints r30. `big` uses 40 registers, so a call of it from r10 puts its frame over r30.
const char kCases[] = R"(.function main
    MAKECLOSURE r0, big
    GLOBAL_SET  r0, "big"
    MAKECLOSURE r0, gosub_kept
    CALL        r0, 1, 1
    MAKECLOSURE r0, gosub_lost
    CALL        r0, 1, 1
    MAKECLOSURE r0, open_call
    CALL        r0, 1, 1
    MAKECLOSURE r0, captured
    CALL        r0, 1, 1
    MAKECLOSURE r0, test_skipped
    CALL        r0, 1, 1
    RETURN      r0, 1, 0

    .function big
        LOADNUM r39, 1, 0
        RETURN  r39, 2, 0
    .end

    ; a call loses r30, then a Gosub's subroutine writes it after a call of its own: 7
    .function gosub_kept
        GLOBAL_GET  r10, "big"
        CALL        r10, 1, 1
        JUMP        sub, gosub
        GLOBAL_GET  r0, "consoleprint"
        COPY        r1, r30
        CALL        r0, 2, 1
        RETURN      r0, 1, 0
    sub:
        GLOBAL_GET  r10, "big"
        CALL        r10, 1, 1
        LOADNUM     r30, 7, 0
        RETURN      r0, 0, 1
    .end

    ; r30 is set, then a Gosub's subroutine calls from r10
    .function gosub_lost
        LOADNUM     r30, 5, 0
        JUMP        sub, gosub
        GLOBAL_GET  r0, "consoleprint"
        COPY        r1, r30
        CALL        r0, 2, 1
        RETURN      r0, 1, 0
    sub:
        GLOBAL_GET  r10, "big"
        CALL        r10, 1, 1
        RETURN      r0, 0, 1
    .end

    ; a call from r10 keeps all its results for LISTSETOPEN
    .function open_call
        LOADNUM     r30, 5, 0
        TABLE_NEW   r9, 0, 0
        GLOBAL_GET  r10, "big"
        CALL        r10, 1, 0
        LISTSETOPEN r9, 0
        GLOBAL_GET  r0, "consoleprint"
        COPY        r1, r30
        CALL        r0, 2, 1
        RETURN      r0, 1, 0
    .end

    ; a closure captures r30 after a call from r10
    .function captured
        LOADNUM     r30, 5, 0
        GLOBAL_GET  r10, "big"
        CALL        r10, 1, 1
        MAKECLOSURE r2, get, r30
        CALL        r2, 1, 2
        GLOBAL_GET  r0, "consoleprint"
        COPY        r1, r2
        CALL        r0, 2, 1
        RETURN      r0, 1, 0
        .function get
            .upvalue v
            UPVALUE_GET r0, 0
            RETURN      r0, 2, 0
        .end
    .end

    ; a call from r10 takes r30, and a TEST that does not take its JUMP leaves it so
    .function test_skipped
        LOADNUM     r30, 5, 0
        LOADNUM     r5, 0, 0
        GLOBAL_GET  r10, "big"
        CALL        r10, 1, 1
        TEST        r30, r5, 1
        JUMP        done
    done:
        GLOBAL_GET  r0, "consoleprint"
        COPY        r1, r30
        CALL        r0, 2, 1
        RETURN      r0, 1, 0
    .end
.end
)";

TEST_F(ToolsOnThePlayer, TheLostRegisterWarningNamesWhatThePlayerLoses) {
    const test_util::Outcome b = build("cases", kCases);
    ASSERT_EQ(b.status, 0) << b;
    std::vector<std::string> warned;
    std::istringstream lines(b.err);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(": function ");
        ASSERT_NE(at, std::string::npos) << line;
        warned.push_back(line.substr(at + 11, line.find(',', at) - at - 11));
        EXPECT_NE(line.find(" r30, which the CALL"), std::string::npos) << line;
    }
    EXPECT_EQ(warned, (std::vector<std::string>{"gosub_lost", "open_call", "captured", "test_skipped"})) << b;
    const test_util::Outcome p = play("cases");
    EXPECT_EQ(p.status, 0) << p;
    EXPECT_EQ(p.out, "7\nNil\nNil\nNil\nNil\n") << p;
}

// A face linked with --font opens by its linked name: the builder writes the flags word the player
// reads in front of the face's data.
TEST_F(ToolsOnThePlayer, AFaceLinkedByTheBuilderOpensByItsName) {
    put("font.qasm", R"(.function main
    GLOBAL_GET  r0, "openfont"
    LOADNUM     r1, 1, 0
    LOADCONST   r2, "Mine"
    LOADNUM     r3, 12, 0
    CALL        r0, 4, 1
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "opened"
    CALL        r0, 2, 1
    RETURN      r0, 1, 0
.end
)");
    const test_util::Outcome b = test_util::run_program(
        QM_QMAPPLET,
        {"--code", "font.qasm", "--font", "Mine=/usr/share/fonts/truetype/ttf-bitstream-vera/Vera.ttf", "-o",
         "font.qma"},
        dir);
    ASSERT_EQ(b.status, 0) << b;
    const test_util::Outcome p = play("font");
    EXPECT_EQ(p.status, 0) << p;
    EXPECT_EQ(p.out, "opened\n") << p;
}

// What the text page says about opening a font: the default engine takes the system's names and refuses
// a path (1664) or a bare file name (1064), the built-in TrueType engine opens files, relative ones from
// the applet's folder, and the embedded faces by their names.
TEST_F(ToolsOnThePlayer, TheTextPageSaysWhichEngineAFileNeeds) {
    const std::string vera = "/usr/share/fonts/truetype/ttf-bitstream-vera/Vera.ttf";
    std::filesystem::create_directory(path("fonts"));
    std::filesystem::copy_file(vera, path("fonts/v.ttf"));
    std::filesystem::copy_file(vera, path("v.ttf"));
    struct Case {
        std::string name;
        int engine; // -1: no options
        int code;
    };
    const Case cases[] = {
        {vera, -1, 1664},
        {"fonts/v.ttf", 0, 1664},
        {"v.ttf", -1, 1064},
        {vera, 4, 0},
        {"fonts/v.ttf", 4, 0},
        {"v.ttf", 4, 0},
        {"Bitstream Vera Sans", 4, 0},
        {"Bitstream Vera Sans", -1, 0},
        {":::default_serif", -1, 0},
        {"topaz", -1, 0},
    };
    std::string listing = ".function main\n", expected;
    for (const Case &c : cases) {
        listing += "    GLOBAL_GET r0, \"setfont\"\n    LOADCONST r1, \"" + c.name + "\"\n    LOADNUM r2, " +
                   (c.name == "topaz" ? "8" : "20") + ", 0\n";
        if (c.engine >= 0)
            listing += "    TABLE_NEW r3, 0, 0\n    LOADNUM r4, " + std::to_string(c.engine) +
                       ", 0\n    INDEX_SET r3, \"engine\", r4\n";
        listing += std::string("    CALL_CATCH r0, ") + (c.engine >= 0 ? "4" : "3") +
                   ", 2\n    GLOBAL_GET r1, \"consoleprint\"\n    COPY r2, r0\n    CALL r1, 2, 1\n";
        expected += std::to_string(c.code) + "\n";
    }
    listing += "    RETURN r0, 1, 0\n.end\n";
    const test_util::Outcome b = build("fonts", listing);
    ASSERT_EQ(b.status, 0) << b;
    const test_util::Outcome p =
        test_util::run_program(QM_PLAYER_PATH, {"-QUIET", "fonts.qma"}, dir, e2e::offscreen_env());
    EXPECT_EQ(p.status, 0) << p;
    EXPECT_EQ(p.out, expected) << listing << p;
}

// The builder's README shows how a script reaches what --embed put in: its commands, run as they stand
// from a folder laid out as the repository's top with the tools on the path, print what it shows.
TEST_F(ToolsOnThePlayer, TheEmbedExampleOfTheBuildersReadmePrintsWhatItShows) {
    std::ifstream in(std::filesystem::path(QM_SOURCE_DIR) / "tools/qmapplet/README.md");
    std::string line, commands, shown, *into = nullptr;
    bool section = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) section = line == "## What a script does with the embedded files";
        if (!section) continue;
        if (line.rfind("```", 0) == 0) {
            into = into ? nullptr : line == "```sh" ? &commands : shown.empty() ? &shown : nullptr;
            continue;
        }
        if (into) *into += line + "\n";
    }
    ASSERT_FALSE(commands.empty());
    ASSERT_FALSE(shown.empty());
    std::filesystem::create_directory_symlink(std::filesystem::path(QM_SOURCE_DIR) / "demo", path("demo"));
    std::filesystem::create_directory(path("bin"));
    std::filesystem::create_symlink(QM_QMAPPLET, path("bin/qmapplet"));
    std::filesystem::create_symlink(QM_PLAYER_PATH, path("bin/QuillmerePlayer"));
    std::vector<std::string> env = e2e::offscreen_env();
    env.push_back("PATH=" + path("bin") + ":" + std::getenv("PATH"));
    const test_util::Outcome r = test_util::run_program("/bin/sh", {"-e", "-c", commands}, dir, env);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(r.out, shown) << r;
}

// SepiaToneBrush reads its threshold as SolarizeBrush does, so "150%" raises 1184 there too.
TEST_F(ToolsOnThePlayer, TheBrushPageNamesTheSepiaThresholdError) {
    const test_util::Outcome b = build("sepia", R"(.function main
    GLOBAL_GET  r0, "createbrush"
    LOADNUM     r1, 1, 0
    LOADNUM     r2, 16, 0
    LOADNUM     r3, 16, 0
    CALL        r0, 4, 1
    GLOBAL_GET  r0, "sepiatonebrush"
    LOADNUM     r1, 1, 0
    LOADCONST   r2, "150%"
    CALL        r0, 3, 1
    RETURN      r0, 1, 0
.end
)");
    ASSERT_EQ(b.status, 0) << b;
    const test_util::Outcome p = play("sepia");
    EXPECT_EQ(p.status, 1) << p;
    EXPECT_NE(p.err.find("Invalid percent format in argument 2!"), std::string::npos) << p; // 1184's text

    std::ifstream page(std::filesystem::path(QM_SOURCE_DIR) / "docs/reference/brush.md");
    std::string row;
    while (std::getline(page, row) && row.rfind("| `SepiaToneBrush` |", 0) != 0) {
    }
    ASSERT_FALSE(row.empty());
    // the fourth column holds the error codes
    size_t at = 0;
    for (int bar = 0; bar < 4; bar++)
        at = row.find('|', at) + 1;
    const std::string codes = row.substr(at, row.find('|', at) - at);
    EXPECT_NE(codes.find("1184"), std::string::npos) << row;
}

} // namespace
