// A layer button ends with its layer when an asynchronous RemoveLayerFX finishes while another picture
// is selected as the output: the applet played by the player and as a linked program.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "e2e/e2e_util.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Layer 1 (brush 1) gets layer button 1; RemoveLayerFX runs it off asynchronously, stepped by
// AsyncDrawFrame while picture 2 is selected; then the shown picture's buttons are listed and button 1
// deleted, its error code printed.
const char kApplet[] = R"(.function main
    GLOBAL_GET r0, "enablelayers"
    CALL       r0, 1, 1
    GLOBAL_GET r0, "createbrush"
    LOADNUM    r1, 1, 0
    LOADNUM    r2, 20, 0
    LOADNUM    r3, 20, 0
    LOADCONST  r4, 0xFF0000
    CALL       r0, 5, 1
    GLOBAL_GET r0, "displaybrush"
    LOADNUM    r1, 1, 0
    LOADNUM    r2, 10, 0
    LOADNUM    r3, 10, 0
    CALL       r0, 4, 1
    GLOBAL_GET r0, "makebutton"
    LOADNUM    r1, 1, 0
    LOADNUM    r2, 1, 0
    LOADNUM    r3, 1, 0
    TABLE_NEW  r4, 0, 0
    TABLE_NEW  r5, 0, 1
    GLOBAL_GET r6, "debugprint"
    INDEX_SET  r5, "onmousedown", r6
    CALL       r0, 6, 1
    GLOBAL_GET r0, "removelayerfx"
    LOADNUM    r1, 1, 0
    TABLE_NEW  r2, 0, 2
    INDEX_SET  r2, "type", 3
    INDEX_SET  r2, "speed", 10
    INDEX_SET  r2, "async", 1
    CALL       r0, 3, 2
    GLOBAL_SET r0, "effect"
    GLOBAL_GET r0, "createbgpic"
    LOADNUM    r1, 2, 0
    LOADNUM    r2, 40, 0
    LOADNUM    r3, 40, 0
    CALL       r0, 4, 1
    GLOBAL_GET r0, "selectbgpic"
    LOADNUM    r1, 2, 0
    CALL       r0, 2, 1
again:
    GLOBAL_GET r0, "asyncdrawframe"
    GLOBAL_GET r1, "effect"
    CALL       r0, 2, 2
    TEST       r0, r0, 0
    JUMP       again
    GLOBAL_GET r0, "endselect"
    CALL       r0, 1, 1
    GLOBAL_GET r0, "dumpbuttons"
    CALL       r0, 1, 1
    GLOBAL_GET r0, "deletebutton"
    LOADNUM    r1, 1, 0
    CALL_CATCH r0, 2, 2
    GLOBAL_GET r1, "debugprint"
    LOADCONST  r2, "deletebutton"
    COPY       r3, r0
    CALL       r1, 3, 1
    RETURN     r0, 1, 0
.end
)";

class LayerButtonOwner : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-layer-button-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

TEST_F(LayerButtonOwner, TheButtonGoesWithItsLayerWhileAnotherPictureIsSelected) {
    put("owner.qasm", kApplet);
    const test_util::Outcome a =
        test_util::run_program(QM_QMAPPLET, {"--code", "owner.qasm", "-o", "owner.qma"}, dir);
    ASSERT_EQ(a.status, 0) << a;
    const test_util::Outcome l = test_util::run_program(
        QM_QMAPPLET,
        {"--code", "owner.qasm", "--legacy-size", "64,48", "--link", QM_PLAYER_PATH, "-o", "owner"}, dir);
    ASSERT_EQ(l.status, 0) << l;
    const std::regex want("BUTTON SYSTEM INFO - BGPIC: 1 \\([^)]*\\)\nsizeof\\(qmBGPicButton\\): [0-9]+\n"
                          "Buttons: 0\ndeletebutton 1188\n");
    const test_util::Outcome played =
        test_util::run_program(QM_PLAYER_PATH, {"-QUIET", path("owner.qma")}, dir, e2e::offscreen_env());
    const test_util::Outcome linked = test_util::run_program(path("owner"), {}, dir, e2e::offscreen_env());
    for (const test_util::Outcome &r : {played, linked}) {
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(std::regex_match(r.out, want)) << r;
        EXPECT_EQ(r.err, "") << r;
    }
}

} // namespace
