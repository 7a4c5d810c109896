// Whole applets making new pictures everywhere a script can (layers, shapes, paths, effects, resized and
// scaled displays, double buffers, brushes from layers, text, textures, turns), run twice by the player
// under two poison bytes (QM_PIXEL_POISON): the window and every file saved must come out the same.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"
#include "e2e/scaled_applet.h"

namespace {

using e2e::call_with_table;
using e2e::qasm_call;

// displaybrush(id, x, y, {filters = {{name = f}, ...}}), the list built in the registers after the table.
std::string filtered_brush(const std::string &id, int x, int y, const std::vector<std::string> &filters) {
    std::string s = "GLOBAL_GET r0, \"displaybrush\"\nLOADCONST r1, " + id + "\nLOADCONST r2, " +
                    std::to_string(x) + "\nLOADCONST r3, " + std::to_string(y) +
                    "\nTABLE_NEW r4, 0, 0\nTABLE_NEW r5, 0, 0\n";
    for (size_t i = 0; i < filters.size(); i++)
        s += "TABLE_NEW r6, 0, 0\nINDEX_SET r6, \"name\", \"" + filters[i] + "\"\nINDEX_SET r5, " +
             std::to_string(i) + ", r6\n";
    return s + "INDEX_SET r4, \"filters\", r5\nCALL r0, 5, 1\n";
}

// Path 7: a closed curve.
std::string curved_path() {
    return qasm_call("startpath", {"7"}) + qasm_call("moveto", {"7", "5", "5"}) +
           qasm_call("curveto", {"7", "30", "0", "40", "40", "10", "50"}) + qasm_call("closepath", {"7"});
}

class PoisonSweepApplet : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override {
#if !defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "new bitmaps are poisoned in the sanitizer builds only";
#endif
        make_dir("/tmp/qm-poison-e2e-XXXXXX");
    }
    void TearDown() override {
        remove_dir();
    }

    // The code that saves brush id as a PNG file of that name in the temporary directory.
    std::string save_brush(int id, const std::string &name) {
        return call_with_table("savebrush", {std::to_string(id), "\"" + path(name) + "\""},
                               {{"format", "1"}});
    }

    // Runs main's code under each poison byte: the files it saves (in the temporary directory) and its
    // window must come out the same.
    void expect_same_under_two_bytes(const std::string &code, const std::vector<std::string> &files) {
        std::vector<std::string> seen[2];
        for (int run = 0; run < 2; run++) {
            env_override = {std::string("QM_PIXEL_POISON=") + (run ? "0x5A" : "0xA5")};
            const test_util::Outcome r = this->run(code, 100, 80);
            ASSERT_EQ(r.status, 0) << r;
            for (const std::string &f : files)
                seen[run].push_back(get(f));
            const std::vector<e2e::Window> win = windows();
            ASSERT_EQ(win.size(), 1u) << r;
            seen[run].emplace_back(reinterpret_cast<const char *>(win[0].pixels.data()),
                                   win[0].pixels.size() * sizeof win[0].pixels[0]);
        }
        for (size_t i = 0; i < seen[0].size(); i++) {
            const std::string what = i < files.size() ? files[i] : "the window";
            EXPECT_FALSE(seen[0][i].empty()) << what;
            EXPECT_TRUE(seen[0][i] == seen[1][i]) << what;
        }
    }
};

TEST_F(PoisonSweepApplet, LayersEffectsResizesAndTransformedDrawing) {
    const std::string code =
        qasm_call("enablelayers", {}) +
        call_with_table("creategradientbrush", {"1", "37", "23", "2", "0xFF0000", "0x0000FF", "30"}, {}) +
        call_with_table("createbrush", {"2", "29", "17", "0x2080FF"}, {{"alphachannel", "1"}}) +
        call_with_table("createbrush", {"3", "21", "13", "0x40FF40"}, {{"mask", "1"}}) +
        call_with_table("createbrush", {"4", "19", "11"}, {{"palette", "-1000"}, {"fillpen", "3"}}) +
        call_with_table("displaybrush", {"1", "5", "5"}, {{"rotate", "33"}}) +
        call_with_table("displaybrush", {"2", "60", "10"},
                        {{"rotate", "-151"}, {"scalex", "1.3"}, {"scaley", "0.7"}, {"smoothscale", "1"}}) +
        call_with_table("displaybrush", {"3", "20", "50"},
                        {{"shadow", "1"}, {"border", "1"}, {"rotate", "17"}}) +
        filtered_brush("1", 70, 45, {"blur", "swirl", "waterripple", "pixelate", "oilpaint"}) +
        call_with_table("displaybrush", {"4", "40", "30"}, {{"rotate", "45"}}) + snap(1) +
        qasm_call("converttobrush", {"22", "2", "9"}) + save_brush(9, "l2.png") +
        qasm_call("converttobrush", {"22", "3", "10"}) + save_brush(10, "l3.png") +
        qasm_call("createtexturedbrush", {"8", "1", "41", "29", "3", "5"}) + save_brush(8, "t.png") +
        qasm_call("changedisplaysize", {"131", "97"}) + snap(2) +
        call_with_table("displaybrushfx", {"1", "10", "60"}, {{"type", "10"}}) +
        call_with_table("displaybrushfx", {"2", "50", "50"}, {{"type", "60"}}) +
        call_with_table("displaybrushfx", {"3", "90", "20"}, {{"type", "100"}}) + snap(3) +
        qasm_call("disablelayers", {}) +
        call_with_table("displaybrush", {"2", "5", "5"}, {{"rotate", "200"}, {"smoothscale", "1"}}) +
        call_with_table("displaybrush", {"3", "50", "40"},
                        {{"scalex", "2.3"}, {"scaley", "1.7"}, {"rotate", "-30"}}) +
        call_with_table("textout", {"10", "70", "\"Quill\""}, {{"rotate", "20"}}) + snap(4) +
        qasm_call("createtextobject", {"12", "\"Quill\\nmere\""}) +
        qasm_call("converttobrush", {"8", "12", "13"}) + qasm_call("rotatebrush", {"13", "-71"}) +
        save_brush(13, "x.png") + qasm_call("rotatebrush", {"1", "33", "1", "1", "1"}) +
        save_brush(1, "b.png");
    expect_same_under_two_bytes(
        code, {"s1.png", "s2.png", "s3.png", "s4.png", "b.png", "l2.png", "l3.png", "t.png", "x.png"});
}

// Shapes and a path with shadows, borders and turns in layers, a scaled background picture shown with an
// effect, double buffering, an anim frame turned, and a display scaled to its window.
TEST_F(PoisonSweepApplet, ShapesPathsPicturesBuffersAndScaledDisplays) {
    const std::string code =
        call_with_table("creategradientbrush", {"1", "37", "23", "3", "0xFFFF00", "0x0000FF"}, {}) +
        qasm_call("enablelayers", {}) +
        call_with_table("circle", {"30", "30", "17", "0x00FF00"}, {{"shadow", "1"}, {"rotate", "10"}}) +
        call_with_table("ellipse", {"70", "40", "19", "9", "0xFF00FF"}, {{"rotate", "25"}, {"border", "1"}}) +
        curved_path() + call_with_table("drawpath", {"7", "40", "10", "0xFFFF00"}, {{"rotate", "15"}}) +
        snap(1) + qasm_call("disablelayers", {}) + qasm_call("createbgpic", {"2", "61", "37", "0x334455"}) +
        qasm_call("scalebgpic", {"2", "93", "71", "1"}) +
        call_with_table("displaytransitionfx", {"2"}, {{"type", "10"}}) + snap(2) +
        qasm_call("begindoublebuffer", {}) +
        call_with_table("displaybrush", {"1", "10", "10"}, {{"rotate", "70"}}) + qasm_call("flip", {}) +
        snap(3) + qasm_call("enddoublebuffer", {}) +
        qasm_call("createanim", {"6", "1", "12", "23", "3", "3"}) +
        call_with_table("displayanimframe", {"6", "20", "20", "2"}, {{"rotate", "40"}}) + snap(4) +
        call_with_table("setdisplayattributes", {},
                        {{"scalemode", "2"}, {"scalewidth", "173"}, {"scaleheight", "119"}}) +
        qasm_call("enablelayers", {}) +
        call_with_table("displaybrush", {"1", "3", "3"}, {{"rotate", "-20"}}) + snap(5);
    expect_same_under_two_bytes(code, {"s1.png", "s2.png", "s3.png", "s4.png", "s5.png"});
}

// A path made into a vector brush, saved as it is and turned: the brush's picture is composed on new
// pixels that the paths cover only in part.
TEST_F(PoisonSweepApplet, VectorBrushesSaveOnlyWrittenPixels) {
    const std::string code =
        curved_path() +
        "TABLE_NEW r2, 0, 0\nTABLE_NEW r3, 0, 0\nINDEX_SET r3, \"id\", 7\nINDEX_SET r3, \"x\", 3\n"
        "INDEX_SET r3, \"color\", 0xFF0000\nINDEX_SET r2, 0, r3\nGLOBAL_GET r0, \"pathtobrush\"\n"
        "LOADCONST r1, 11\nCALL r0, 3, 1\n" +
        save_brush(11, "v.png") + qasm_call("rotatebrush", {"11", "33"}) + save_brush(11, "vr.png");
    expect_same_under_two_bytes(code, {"v.png", "vr.png"});
}

} // namespace
