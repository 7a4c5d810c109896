// Preferences across runs of the built QuillmerePlayer: an applet with an identifier saves a table in
// one run and reads it into its defaults in the next, as JSON by default and as the binary form with
// the "inbuilt" adapter; a corrupt preferences file stops the applet with its error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "display/display_mode.h"
#include "qmapplet/qmapplet.h"
#include "startup/declared.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

namespace fs = std::filesystem;

using test_util::Outcome;
using test_util::player_path;

// Saves {a = 1, b = "x"}, with the options {adapter = ...} when an adapter is given.
std::string save_script(const char *adapter) {
    std::string s = ".line 1\n"
                    "TABLE_NEW r2, 0, 0\n"
                    "INDEX_SET r2, \"a\", 1\n"
                    "INDEX_SET r2, \"b\", \"x\"\n"
                    "GLOBAL_GET r1, \"saveprefs\"\n";
    if (!adapter) return s + "CALL r1, 2, 1\n";
    return s + "TABLE_NEW r3, 0, 0\nINDEX_SET r3, \"adapter\", \"" + adapter + "\"\nCALL r1, 3, 1\n";
}

// Loads into the defaults {a = 0, b = "none", c = "default"} and prints a, b and c.
const char load_script[] = ".line 1\n"
                           "TABLE_NEW r0, 0, 0\n"
                           "INDEX_SET r0, \"a\", 0\n"
                           "INDEX_SET r0, \"b\", \"none\"\n"
                           "INDEX_SET r0, \"c\", \"default\"\n"
                           "GLOBAL_GET r1, \"loadprefs\"\n"
                           "COPY r2, r0\n"
                           "CALL r1, 2, 1\n"
                           ".line 2\n"
                           "GLOBAL_GET r1, \"debugprint\"\n"
                           "INDEX_GET r2, r0, \"a\"\n"
                           "INDEX_GET r3, r0, \"b\"\n"
                           "INDEX_GET r4, r0, \"c\"\n"
                           "CALL r1, 4, 1\n";

class E2EPrefs : public ::testing::Test, public test_util::TempDir {
  protected:
    void SetUp() override {
        make_dir("/tmp/qm-e2e-prefs-XXXXXX");
        player = player_path();
        ASSERT_TRUE(fs::exists(player)) << "build QuillmerePlayer first: " << player;
    }
    void TearDown() override { remove_dir(); }

    std::string prefs_file() const { return dir + "/data/VarnholtStudios/Quillmere/Preferences/" + ID; }

    std::string applet(const std::string &name, const std::string &body) {
        std::string error;
        qmapplet::Applet a;
        a.code = qmapplet::assemble(
            ".function main\n.source \"@main.qws\"\n" + body + "RETURN r0, 1, 0\n.end\n", &error);
        EXPECT_FALSE(a.code.empty()) << error;
        a.includes.push_back({27, 1, 100000, 0, "main.qws", "@main.qws"});
        a.identifier = ID;
        put(name, qmapplet::build(a));
        return path(name);
    }

    // Runs the program quietly on the applet, its data directory inside the test's directory.
    Outcome run(const std::string &applet_path) {
        return test_util::run_program(player, {"-QUIET", applet_path}, dir,
                                      {"XDG_DATA_HOME=" + dir + "/data"});
    }

    // An applet whose display 1 remembers its placement: it prints the display's position and the
    // preferences entry "a", saves {a = 1}, and moves the display to 123, 45.
    std::string placement_applet() {
        std::string error;
        qmapplet::Applet a;
        a.code = qmapplet::assemble(R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "getattribute"
LOADCONST r1, 21
LOADCONST r2, 1
LOADCONST r3, 7
CALL r0, 4, 2
GLOBAL_GET r4, "getattribute"
LOADCONST r5, 21
LOADCONST r6, 1
LOADCONST r7, 8
CALL r4, 4, 2
TABLE_NEW r8, 0, 0
INDEX_SET r8, "a", 0
GLOBAL_GET r9, "loadprefs"
COPY r10, r8
CALL r9, 2, 1
GLOBAL_GET r9, "debugprint"
COPY r10, r0
COPY r11, r4
INDEX_GET r12, r8, "a"
CALL r9, 4, 1
INDEX_SET r8, "a", 1
GLOBAL_GET r9, "saveprefs"
COPY r10, r8
CALL r9, 2, 1
GLOBAL_GET r0, "movedisplay"
LOADCONST r1, 123
LOADCONST r2, 45
CALL r0, 3, 1
RETURN r0, 1, 0
.end
)",
                                    &error);
        EXPECT_FALSE(a.code.empty()) << error;
        a.includes.push_back({27, 1, 100000, 0, "main.qws", "@main.qws"});
        a.identifier = ID;
        qmapplet::Declared d(DECLARED_DISPLAY, 1);
        d.display.x = 10;
        d.display.y = 20;
        d.display.width = 320;
        d.display.height = 200;
        d.display.flags |= DISPFLAG_REMEMBERPOSITION;
        a.declared.push_back(d);
        put("place.qma", qmapplet::build(a));
        return path("place.qma");
    }

    static constexpr const char *ID = "org.example.e2e";
    std::string player;
};

TEST_F(E2EPrefs, SavedInOneRunReadInTheNext) {
    const std::string load = applet("load.qma", load_script);
    // before any save the defaults stand
    Outcome r = run(load);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "0 none default\n") << r;

    struct Case {
        const char *adapter;
        const char *starts_with;
    } cases[] = {{nullptr, "{"}, {"inbuilt", "PRFS"}};
    for (const Case &c : cases) {
        fs::remove(prefs_file());
        r = run(applet("save.qma", save_script(c.adapter)));
        ASSERT_EQ(r.status, 0) << r;
        std::ifstream in(prefs_file(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str().rfind(c.starts_with, 0), 0u) << content.str();
        EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(prefs_file()).parent_path()),
                                fs::directory_iterator{}),
                  1)
            << "only the preferences file, no temporary file";

        r = run(load);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, "1 x default\n") << (c.adapter ? c.adapter : "default") << r;
        EXPECT_EQ(r.err, "") << r;
    }
}

TEST_F(E2EPrefs, CorruptFileStopsTheApplet) {
    const std::string load = applet("load.qma", load_script);
    ASSERT_EQ(run(applet("save.qma", save_script(nullptr))).status, 0);
    struct Case {
        std::string data;
        const char *message;
    } cases[] = {
        {"{\"a\": ", "Error deserializing item!"},
        {std::string("PRFS\x09", 5), "File format error!"},
    };
    for (const Case &c : cases) {
        {
            std::ofstream out(prefs_file(), std::ios::binary | std::ios::trunc);
            out << c.data;
        }
        Outcome r = run(load);
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
        EXPECT_EQ(r.out, "") << "the applet stops before printing" << r;
    }
}

// rememberposition: the first run's display is where the applet declared it; it is moved and, when it
// closes, its placement goes into the preferences beside the script's own entries, so that the next
// run opens it where it was left. OVERRIDEPLACEMENT ignores the saved placement.
TEST_F(E2EPrefs, RememberedPlacementOpensTheNextRunWhereTheLastLeftOff) {
    const std::string applet = placement_applet();
    Outcome r = run(applet);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "10 20 0\n") << r;
    r = run(applet);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "123 45 1\n") << "the placement and the script's entry are kept" << r;
    r = test_util::run_program(player, {"-QUIET", "-OVERRIDEPLACEMENT", applet}, dir,
                               {"XDG_DATA_HOME=" + dir + "/data"});
    EXPECT_EQ(r.out, "10 20 1\n") << r;
}

} // namespace
