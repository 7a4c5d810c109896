// Commands that take two objects of one kind, each given one object for both: in one run of the player
// (built with the sanitizers in CI), every call answers its code and none reads or writes memory that
// the other role freed or moved. Then what is left must still work: each object is used once more.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "qmapplet/qmapplet.h"
#include "test_util/applet.h"
#include "test_util/applet_calls.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

using test_util::Arg;
using test_util::Call;
using test_util::emit;
using test_util::fields;

// Passed as a number wherever a command asks which kind of object it works on: createsprite,
// converttobrush and, for both roles, copyobjectdata.
constexpr int BRUSH = 3; // the type constant

// One row: the call and the code it must answer. The label is tied to the call in the applet and
// is later the key that finds its printed code, so it must be unique; two rows with one label
// would share a single map entry.
struct SameObject {
    const char *label;
    Call call;
    int expected; // the code the call answers
};

// Objects of id 1 of every kind the rows use, and a few more to reach them through.
std::vector<Call> same_object_setup() {
    // The sample's table is built as listing text, one INDEX_SET per value. The 64 values rise in
    // steps of 3 from -96 (i = 0) to 93 (i = 63).
    std::string samples = "TABLE_NEW %r, 0, 0";
    for (int i = 0; i < 64; i++)
        samples += "\nINDEX_SET %r, " + std::to_string(i) + ", " + std::to_string(i * 3 - 96);
    // Four colours, multiples of 0x112233 up to 0x4488CC (i = 3); no channel carries into the
    // next, so they stay distinct.
    std::string colours = "TABLE_NEW %r, 0, 0";
    for (int i = 0; i < 4; i++)
        colours += "\nINDEX_SET %r, " + std::to_string(i) + ", " + std::to_string(0x112233 * (i + 1));
    // Order matters: brush 1 exists before the sprite made from it, the path is started before its
    // box is added, and disk.gif is saved from anim 1 before anim 2 is opened on it. The last
    // SaveAnim row relies on that link, and the file rows need same.txt.
    return {
        {"createbrush", {1, 32, 32, 0xFF8040}},
        {"createbrush", {2, 64, 32, 0x4080FF}},
        {"createbgpic", {1, 40, 30, 0x00FF00}},
        {"createanim", {1, 2, 32, 32, 2, 2}},
        {"createsample", {1, Arg::raw(samples), 8000}},
        {"createpalette", {1, Arg::raw(colours)}},
        {"startpath", {1}},
        {"addboxtopath", {1, 0, 0, 10, 10}},
        {"createtextobject", {1, "\"same\""}},
        {"createsprite", {1, BRUSH, 1}},
        {"allocmem", {1, 16}},
        {"stringtofile", {"\"same object\"", "\"same.txt\""}},
        {"saveanim", {1, "\"disk.gif\""}},
        {"openanim", {2, "\"disk.gif\""}},
        {"enablelayers", {}},
        {"displaybrush", {1, 0, 0}},
        {"displaybrush", {2, 40, 0}},
    };
}

// The test walks this list twice, to write the calls and to check their codes, so both passes see
// the same labels. The rows run in order on shared objects, and damage done by one can surface in
// a later one.
const std::vector<SameObject> &same_object_rows() {
    static const std::vector<SameObject> rows = {
        {"CopyBrush", {"copybrush", {1, 1}}, 1055},
        {"MixBrush", {"mixbrush", {1, 1, 128}}, 0},
        {"CreateShadowBrush", {"createshadowbrush", {1, 1, 0}}, 1055},
        {"CreateBorderBrush", {"createborderbrush", {1, 1, 0}}, 1055},
        {"CreateTexturedBrush", {"createtexturedbrush", {1, 1, 16, 16}}, 1055},
        {"ConvertToBrush", {"converttobrush", {BRUSH, 1, 1}}, 1055},
        {"CopyBGPic", {"copybgpic", {1, 1}}, 1055},
        {"CopyPalette", {"copypalette", {1, 1}}, 1055},
        {"CopyPens", {"copypens", {1, 1, 0, 3, 1}}, 0},
        {"CopyAnim", {"copyanim", {1, 1}}, 1055},
        {"CopySample", {"copysample", {1, 1}}, 1055},
        {"InsertSample", {"insertsample", {1, 1, 10}}, 1055},
        {"MixSample", {"mixsample", {1, 64, 8000, 0, 1, fields({})}}, 0},
        {"CopyPath", {"copypath", {1, 1}}, 1055},
        {"AppendPath", {"appendpath", {1, 1}}, 1055},
        {"CopyTextObject", {"copytextobject", {1, 1}}, 1055},
        {"CopySprite", {"copysprite", {1, 1}}, 1055},
        {"CopyMem", {"copymem", {1, 1, 4}}, 1055},
        {"CopyObjectData", {"copyobjectdata", {BRUSH, 1, BRUSH, 1}}, 0},
        {"SwapLayers", {"swaplayers", {1, 1}}, 1055},
        {"CopyLayer", {"copylayer", {1, 1}}, 0},
        {"CopyFile", {"copyfile", {"\"same.txt\"", "\"same.txt\""}}, 1052},
        {"Rename", {"rename", {"\"same.txt\"", "\"same.txt\""}}, 0},
        {"MoveFile", {"movefile", {"\"same.txt\"", "\"same.txt\""}}, 1055},
        {"CompressFile", {"compressfile", {"\"same.txt\"", "\"same.txt\""}}, 1055},
        {"DecompressFile", {"decompressfile", {"\"same.txt\"", "\"same.txt\""}}, 1055},
        {"SaveAnim over the anim's own file", {"saveanim", {2, "\"disk.gif\""}}, 0},
    };
    return rows;
}

// Each object once more after the rows: a failure here stops the applet, so it shows in its status.
std::vector<Call> same_object_uses() {
    // The copies go from id 1 to the unused id 5, so here source and target differ. Loading
    // disk.gif as anim 3 reads back the file that the last row saved over.
    return {
        {"displaybrush", {1, 0, 0}}, {"displaybgpic", {1}},   {"displayanimframe", {1, 0, 0, 1}},
        {"copysample", {1, 5}},      {"copypalette", {1, 5}}, {"copypath", {1, 5}},
        {"copytextobject", {1, 5}},  {"copysprite", {1, 5}},  {"loadanim", {3, "\"disk.gif\""}},
    };
}

class SameObjectE2E : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        // A fatal failure inside make_dir leaves only that function; the wrapper makes SetUp stop
        // as well.
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-same-object-XXXXXX"));
        ASSERT_TRUE(std::filesystem::exists(test_util::player_path())) << "build QuillmerePlayer first";
    }
    // GoogleTest calls this even when SetUp or the test body failed.
    void TearDown() override { remove_dir(); }
};

TEST_F(SameObjectE2E, OneObjectAsBothSourceAndTarget) {
    std::string code = ".function main\n.source \"@main.qws\"\n.line 1\n";
    for (const Call &c : same_object_setup())
        code += emit(c);
    // With a label, the call's code is caught and printed, so a refused row doesn't end the run;
    // the setup and the later uses are emitted without one.
    for (const SameObject &row : same_object_rows())
        code += emit(row.call, row.label);
    for (const Call &c : same_object_uses())
        code += emit(c);
    code += "RETURN r0, 1, 0\n.end\n";
    put("same.qma", qmapplet::build(test_util::main_applet(code)));
    // The dummy audio driver lets SDL run without a sound device.
    const test_util::Outcome r =
        test_util::run_program(test_util::player_path(), {"-QUIET", "-PRINTERROR", path("same.qma")}, dir,
                               {"SDL_AUDIODRIVER=dummy"});
    // Not fatal, so the codes printed before a crash are still compared row by row.
    EXPECT_EQ(r.status, 0) << r;
    const std::map<std::string, int> codes = test_util::caught_codes(r.out);
    for (const SameObject &row : same_object_rows()) {
        // A missing label must not pass for code 0, which several rows expect, hence the lookup
        // with find.
        const auto it = codes.find(row.label);
        if (it == codes.end()) {
            ADD_FAILURE() << row.label << ": no code printed";
            continue;
        }
        EXPECT_EQ(it->second, row.expected) << row.label;
    }
    // Five rows name this file as both source and target; its text from the setup must outlive
    // them all.
    EXPECT_EQ(get("same.txt"), "same object");
    if (HasFailure()) ADD_FAILURE() << r;
}

} // namespace
