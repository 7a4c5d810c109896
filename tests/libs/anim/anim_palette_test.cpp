// Pen and palette commands on anim frames: each frame keeps its own palette, frame numbers are
// checked, disk anims are refused for changes, and ExtractPalette takes a frame's colours, from a
// disk anim the frame asked for.
#include <gtest/gtest.h>

#include "anim_test_util.h"
#include "anims/anim.h"
#include "engine/errcodes.h"
#include "libs/palette/palette_commands.h"
#include "objects/palette.h"

using namespace qmh;
using namespace animtest;

namespace {

// Runs the pen and palette commands against one small two-frame GIF that the fixture writes before
// each test. Scripts address a frame by object type 4, anim id and a frame number counted from 1,
// while the checks also look into the anim's frames array, which counts from 0. The tests cover an
// anim held in memory, whose frames can be changed, and one opened from disk. Extracted palettes
// become objects of their own, looked up by id.
const std::vector<uint32_t> kPalAnimColours = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

// Two full 2 x 2 frames with transparent pens that they do not use: 5 and 0.
std::vector<GifFrameSpec> palanim_frames() {
    // The second frame holds the first one's pens in reverse, so each pixel differs between the
    // frames (1 and 4, 2 and 3) and a read from the wrong frame shows.
    return {
        {0, 0, 2, 2, {1, 2, 3, 4}, 10, 1, 5},
        {0, 0, 2, 2, {4, 3, 2, 1}, 10, 1, 0},
    };
}

class AnimPalette : public AnimFixture {
  protected:
    std::string gif;

    void SetUp() override {
        AnimFixture::SetUp();
        ASSERT_EQ(open_palette_library(e.state()), 0);
        gif = dir.write("pal.gif", make_gif(2, 2, kPalAnimColours, palanim_frames()));
    }
    // The palette library goes before the base fixture ends the state it was opened on; the hooks
    // are global, so they are cleared for the next test.
    void TearDown() override {
        palette_library_shutdown(e.state());
        palette_hooks = {};
        AnimFixture::TearDown();
    }
    static Options frame_of(int anim, int frame) {
        return {{"type", "4"}, {"id", std::to_string(anim)}, {"frame", std::to_string(frame)}};
    }
    static qmPalette *palette_object(int id) {
        const qmidinfo i = {id, nullptr};
        qmPalette *p = nullptr;
        return find_palette(&i, &p) == 0 ? p : nullptr;
    }
};

TEST_F(AnimPalette, PenCommandsReachTheAddressedFrame) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif)}, {{"loadpalette", "1"}}).ok());
    ASSERT_NE(anim(1)->frames[1].palette, nullptr);
    Result r = cmd("GetPen", {"1"}, frame_of(1, 2));
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values[0].n, double(0xFF0000));
    ASSERT_TRUE(cmd("SetPen", {"1", "0x123456"}, frame_of(1, 2)).ok());
    EXPECT_EQ(cmd("GetPen", {"1"}, frame_of(1, 2)).values[0].n, double(0x123456));
    // Both frames come from the GIF's single global table, so a palette shared between them would
    // give 0x123456 here too.
    EXPECT_EQ(cmd("GetPen", {"1"}, frame_of(1, 1)).values[0].n, double(0xFF0000)); // other frame unchanged
    // pixels: pens of each frame as the GIF stores them
    EXPECT_EQ(cmd("ReadPen", {"1", "0"}, frame_of(1, 1)).values[0].n, 2);
    // Pixel x 1, y 0 is index 1 of the row-major pens: 2 in {1, 2, 3, 4}, 3 in {4, 3, 2, 1}.
    EXPECT_EQ(cmd("ReadPen", {"1", "0"}, frame_of(1, 2)).values[0].n, 3);
    ASSERT_TRUE(cmd("WritePen", {"0", "0", "2"}, frame_of(1, 2)).ok());
    EXPECT_EQ(cmd("ReadPen", {"0", "0"}, frame_of(1, 2)).values[0].n, 2);
    EXPECT_EQ(cmd("ReadPen", {"0", "0"}, frame_of(1, 1)).values[0].n, 1);

    struct Case {
        Options source;
        int code;
    } cases[] = {
        {frame_of(1, 3), ERR_ANIMFRAME},
        {frame_of(9, 1), ERR_FINDANIM},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cmd("GetPen", {"1"}, c.source).code, c.code);
}

TEST_F(AnimPalette, DiskAnimsRefuseChangesAndExtractTheFrameAskedFor) {
    ASSERT_TRUE(
        cmd("OpenAnim", {"1", anim_str(gif)}, {{"loadpalette", "1"}, {"loadtransparency", "1"}}).ok());
    ASSERT_TRUE(anim(1)->disk);
    EXPECT_EQ(cmd("SetPen", {"1", "0"}, frame_of(1, 1)).code, ERR_WRONGUSAGE);
    // frame 1 decoded last, frame 2 extracted: its own transparent pen, not the cached frame's
    Result got = cmd("GetAnimFrame", {"2", "1", "1"});
    ASSERT_TRUE(got.ok()) << got;
    ASSERT_TRUE(cmd("ExtractPalette", {"5", "4", "1", "2"}).ok());
    ASSERT_TRUE(cmd("ExtractPalette", {"6", "4", "1", "1"}).ok());
    qmPalette *p = palette_object(5);
    ASSERT_NE(p, nullptr);
    // The mask leaves out the top byte, so only red, green and blue are compared.
    for (size_t i = 0; i < kPalAnimColours.size(); i++)
        EXPECT_EQ(p->colours[i] & 0xFFFFFF, kPalAnimColours[i]);
    // Pen 0 is a real transparent pen here, distinct from frame 1's 5.
    EXPECT_EQ(p->transparent_pen, 0);
    EXPECT_EQ(palette_object(6)->transparent_pen, 5);
    EXPECT_EQ(cmd("ExtractPalette", {"7", "4", "1", "3"}).code, ERR_ANIMFRAME);
}

TEST_F(AnimPalette, ExtractPaletteTakesTheFramesColoursAndPen) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif)}, {{"loadpalette", "1"}}).ok());
    // Changed before the extraction: palette 3 must show the frame's current colour, not the
    // file's 0x00FF00.
    ASSERT_TRUE(cmd("SetPen", {"2", "0x00ABCD"}, frame_of(1, 2)).ok());
    ASSERT_TRUE(cmd("ExtractPalette", {"3", "4", "1", "2"}).ok());
    ASSERT_TRUE(cmd("ExtractPalette", {"4", "4", "1"}).ok()); // frame 1 by default
    const qmFrame &f = anim(1)->frames[1];
    qmPalette *p = palette_object(3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->colours[2] & 0xFFFFFF, 0x00ABCDu);
    EXPECT_EQ(p->depth, f.depth);
    EXPECT_EQ(p->transparent_pen, f.transparent_pen);
    EXPECT_EQ(palette_object(4)->colours[2] & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(cmd("ExtractPalette", {"7", "4", "9"}).code, ERR_FINDANIM);
}

} // namespace
