// The guide's programs as a newcomer builds and runs them: every listing in docs/guide is packed by
// qmapplet with its default options and played headless to its own end, beside the files its page
// tells the reader to put there; the viewer's window takes the shape of the picture it shows. Every
// excerpt a guide page quotes is a run of its listing's own lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "e2e/e2e_util.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

namespace fs = std::filesystem;

const fs::path guide = fs::path(QM_SOURCE_DIR) / "docs/guide";

class Guide : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-guide-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

// A picture of 200 x 100, red on the left half and blue on the right.
std::string halves_png() {
    std::vector<uint32_t> px(200 * 100);
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 200; x++)
            px[size_t(y) * 200 + size_t(x)] = x < 100 ? 0xFFFF0000u : 0xFF0000FFu;
    return test_util::png_rgba(200, 100, px);
}

TEST_F(Guide, EveryListingBuildsAndRunsToItsEnd) {
    // what each listing's page puts beside it, and what it prints when no key comes
    struct Run {
        std::vector<std::string> demo_files;
        bool pictures;
        std::string out;
    };
    const std::map<std::string, Run> runs = {
        {"game",
         {{"logo.png", "chime.wav"},
          false,
          "Arrow keys move, Space chimes, Escape ends\nGame over, score 0\n"}},
        {"viewer",
         {{"logo.png"},
          true,
          "Skipped broken.png Image file \"broken.png\" is in an unknown/unsupported format!\n"
          "Showing halves.png 200 x 100\nShowing logo.png 96 x 96\nThe end.\n"}},
    };
    int listings = 0;
    for (const fs::directory_entry &e : fs::directory_iterator(guide)) {
        if (e.path().extension() != ".qasm") continue;
        const std::string name = e.path().stem().string();
        SCOPED_TRACE(name);
        listings++;
        auto run = runs.find(name);
        ASSERT_NE(run, runs.end()) << "a new listing: say here what it needs and prints";
        ASSERT_TRUE(fs::exists(guide / (name + ".md"))) << "a listing without its page";
        const fs::path folder = fs::path(dir) / name;
        fs::create_directory(folder);
        for (const std::string &f : run->second.demo_files)
            fs::copy_file(fs::path(QM_SOURCE_DIR) / "demo" / f, folder / f);
        if (run->second.pictures) {
            put(name + "/halves.png", halves_png());
            put(name + "/broken.png", "no picture");
        }
        const test_util::Outcome b = test_util::run_program(
            QM_QMAPPLET, {"--code", e.path().string(), "-o", (folder / (name + ".qma")).string()}, dir);
        ASSERT_EQ(b.status, 0) << b;
        EXPECT_EQ(b.err, "") << b;
        // the viewer through the player that keeps its window's last pixels; the game draws a shape,
        // whose module sits beside the real player
        std::vector<std::string> env = e2e::offscreen_env();
        env.push_back("QMT_CAPTURE=" + path("capture"));
        const test_util::Outcome r =
            test_util::run_program(run->second.pictures ? QM_CAPTURE_PLAYER : QM_PLAYER_PATH,
                                   {"-QUIET", (folder / (name + ".qma")).string()}, dir, env);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.err, "") << r;
        EXPECT_EQ(r.out, run->second.out) << r;
        if (run->second.pictures) {
            // the last picture is the logo, square: a window of 480 x 480 inside the box of 640 x 480;
            // before it, the halves made a window of 640 x 320
            const std::vector<e2e::Window> w = e2e::read_capture(path("capture"));
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0].width, 480);
            EXPECT_EQ(w[0].height, 480);
        }
    }
    EXPECT_EQ(listings, int(runs.size()));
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
        std::ifstream in(e.path());
        std::string line, block;
        bool inside = false, quotes = false;
        while (std::getline(in, line)) {
            if (line.rfind("```", 0) == 0) {
                if (inside && quotes) {
                    excerpts++;
                    EXPECT_NE(code.find("\n" + block), std::string::npos) << "not in " << listing << ":\n"
                                                                          << block;
                }
                inside = !inside;
                block.clear();
                quotes = false;
                continue;
            }
            if (!inside) continue;
            block += line + "\n";
            quotes = quotes || std::regex_search(line, instruction);
        }
    }
    EXPECT_GT(excerpts, 10);
}

} // namespace
