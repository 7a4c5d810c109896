// End-to-end runs with paths longer than the 1,024-byte fields that once held them: an applet named by
// such a path (absolute or relative) runs that very file, the start directory comes back whole, and
// declared names and warnings of that length are used whole. Past the system's limit the player says
// which path it is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/qmos_files.h"
#include "qmapplet/qmapplet.h"
#include "startup/declared.h"
#include "startup_util.h"
#include "test_util/applet.h"
#include "test_util/long_paths.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace long_paths_e2e {

namespace fs = std::filesystem;
using test_util::Outcome;

using test_util::kLongPathLengths;

// The main function around the body, its lines mapping to main.qws.
std::string script(const std::string &body) {
    return ".function main\n.source \"@main.qws\"\n.line 1\n" + body + "RETURN r0, 1, 0\n.end\n";
}
// Prints a text through DebugPrint.
std::string print(const std::string &text) {
    return script("GLOBAL_GET r0, \"debugprint\"\nLOADCONST r1, \"" + text + "\"\nCALL r0, 2, 1\n");
}

class LongPathsE2E : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-long-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    Outcome run(const std::vector<std::string> &args, const fs::path &cwd) {
        return test_util::run_program(test_util::player_path(), args, cwd, {});
    }
    static void write(const std::string &file, const std::string &bytes) {
        std::ofstream out(file, std::ios::binary);
        out << bytes;
        ASSERT_TRUE(out.good()) << file.size();
    }
    static std::string applet(const std::string &qasm) {
        return qmapplet::build(test_util::main_applet(qasm));
    }
    static std::string folders(const std::string &at, size_t length) {
        return test_util::make_folders(at, length);
    }
};

// Every path of one run has n bytes: the applet's full path, the folder the player starts in, the name
// of a file the applet declares, and the text of a warning it declares. Beyond 1,023 bytes the first
// 1,023 bytes of the applet's path name another applet, as "P1/run.qma-levels/game.qma" begins with
// "P1/run.qma": a cut path would run that one. The applet prints the start directory, writes a file
// joined to it (an empty answer would write into the root) and reads the declared file.
TEST_F(LongPathsE2E, PathsOfEveryLengthAreUsedWhole) {
    const std::string body =
        "GLOBAL_GET r0, \"debugprint\"\nLOADCONST r1, \"game\"\nCALL r0, 2, 1\n"
        "GLOBAL_GET r0, \"getstartdirectory\"\nCALL r0, 1, 2\n"
        "GLOBAL_GET r1, \"debugprint\"\nCOPY r2, r0\nCALL r1, 2, 1\n"
        "GLOBAL_GET r1, \"fullpath\"\nCOPY r2, r0\nLOADCONST r3, \"save.txt\"\nCALL r1, 3, 2\n"
        "GLOBAL_GET r2, \"stringtofile\"\nLOADCONST r3, \"saved\"\nCOPY r4, r1\nCALL r2, 3, 1\n"
        "GLOBAL_GET r0, \"debugprint\"\nGLOBAL_GET r1, \"readline\"\nLOADNUM r2, 1, 0\nCALL r1, 2, 2\n"
        "CALL r0, 2, 1\n"
        "GLOBAL_GET r0, \"debugprint\"\nGLOBAL_GET r1, \"readline\"\nLOADNUM r2, 2, 0\nCALL r1, 2, 2\n"
        "CALL r0, 2, 1\n";
    for (size_t n : kLongPathLengths) {
        SCOPED_TRACE(n);
        const std::string root = path("L" + std::to_string(n));
        for (const char *suffix : {"", "s", "f"})
            ASSERT_EQ(::mkdir((root + suffix).c_str(), 0755), 0);
        std::string game;
        if (n == 1023) {
            game = folders(root, n - 9) + "/game.qma";
        } else {
            const std::string decoy = folders(root, 1023 - 8) + "/run.qma";
            write(decoy, applet(print("decoy")));
            // the game lies in "run.qma-levels" when there is room for it, else its name goes on
            if (n - decoy.size() < 30) {
                game = decoy + std::string(n - decoy.size(), 'x');
            } else {
                ASSERT_EQ(::mkdir((decoy + "-levels").c_str(), 0755), 0);
                game = folders(decoy + "-levels", n - 9) + "/game.qma";
            }
        }
        ASSERT_EQ(game.size(), n);
        const std::string start = folders(root + "s", n);
        const std::string data = folders(root + "f", n - 9) + "/data.txt";
        write(data, "data\n");
        qmapplet::Applet a = test_util::main_applet(script(body));
        a.declared.emplace_back(DECLARED_FILE, 1, data);
        a.declared.emplace_back(DECLARED_FILE, 2, "inner.txt");
        a.declared.back().data = "inner\n";
        a.declared.emplace_back(DECLARED_WARNING, 0, startup_test::straddling_text(n));
        write(game, qmapplet::build(a));

        const std::string warning = "*** WARNING " + startup_test::straddling_text(n) + " ***\n";
        Outcome r = run({"-QUIET", "-PRINTERROR", game}, start);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, warning + "game\n" + start + "\ndata\ninner\n") << r;
        std::ifstream saved(start + "/save.txt");
        std::string text;
        std::getline(saved, text);
        EXPECT_EQ(text, "saved");
        // named relative to the folder the player starts in, as the folder it changes into
        r = run({"-QUIET", "-PRINTERROR", game.substr(dir.size() + 1)}, dir);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, warning + "game\n" + dir + "\ndata\ninner\n") << r;
    }
    // a name past the system's limit names no file: the player says which
    const std::string past(QMOS_PATH_SIZE + 10, 'p');
    const Outcome r = run({"-QUIET", "-PRINTERROR", past}, dir);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "\nError: Cannot read file " + past.substr(0, 1023) + " !\n");
}

} // namespace long_paths_e2e
