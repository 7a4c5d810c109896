// Sprites loaded from files and what other libraries reach through them: LoadSprite of a palette GIF
// with its frames at the file's size, the pen commands on a sprite frame (changes of pixels refused),
// ExtractPalette and ConvertToBrush of a frame, and malformed files refused with LoadAnim's codes.
#include <gtest/gtest.h>

#include "engine/errcodes.h"
#include "libs/anim/anim_test_util.h"
#include "libs/moveobject/moveobject_commands.h"
#include "libs/palette/palette_commands.h"
#include "libs/sprite/sprite_commands.h"
#include "objects/output.h"
#include "objects/palette.h"
#include "sprites/sprite.h"

// Runs the sprite and palette commands on GIF files that the tests write themselves, and checks
// both results and error codes. Setup makes the fixture's picture the current output and opens
// both libraries on its state; teardown closes them before the base fixture goes. The first test
// loads a good file of two frames and reads it by sprite id and frame number, counted from 1. The
// second takes LoadAnim's code for each damaged file as the reference for LoadSprite.
void install_image_codecs();

using namespace animtest;

namespace {

const std::vector<uint32_t> kSpritePalette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

class SpriteFiles : public AnimFixture {
  protected:
    std::string gif;
    void SetUp() override {
        AnimFixture::SetUp();
        install_image_codecs();
        current_output_bgpic = &pic;
        ASSERT_EQ(open_sprite_library(e.state()), 0);
        ASSERT_EQ(open_palette_library(e.state()), 0);
        // Frame 2 holds the indices of frame 1 in reverse order, so a pixel read shows which frame
        // was reached: at 1, 0 frame 1 has index 2 and frame 2 has index 3.
        gif = dir.write(
            "s.gif", make_gif(2, 2, kSpritePalette,
                              {{0, 0, 2, 2, {1, 2, 3, 4}, 10, 1, 5}, {0, 0, 2, 2, {4, 3, 2, 1}, 10, 1, 0}}));
    }
    void TearDown() override {
        palette_library_shutdown(e.state());
        palette_hooks = {};
        sprite_library_shutdown(e.state());
        shown_list_free(&pic);
        current_output_bgpic = nullptr;
        AnimFixture::TearDown();
    }
    static Options frame_of(int sprite, int frame) {
        return {{"type", "32"}, {"id", std::to_string(sprite)}, {"frame", std::to_string(frame)}};
    }
    // The code of find_sprite is dropped: s starts as null, and the tests read a null result as no
    // such sprite.
    static qmSprite *sprite(int id) {
        qmSprite *s = nullptr;
        const qmidinfo i = {id, nullptr};
        find_sprite(&i, &s, 0);
        return s;
    }
};

TEST_F(SpriteFiles, PaletteFramesServeThePenCommandsAndConversions) {
    ASSERT_TRUE(cmd("LoadSprite", {"1", anim_str(gif)}, {{"loadpalette", "1"}}).ok());
    qmSprite *s = sprite(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->frame_count, 2);
    EXPECT_EQ(s->width, 2);
    EXPECT_EQ(s->frames[1].image_source, nullptr); // sprites keep no image source
    qmh::Result r = cmd("GetPen", {"1"}, frame_of(1, 2));
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values[0].n, double(0xFF0000));
    EXPECT_EQ(cmd("ReadPen", {"1", "0"}, frame_of(1, 2)).values[0].n, 3);
    EXPECT_EQ(cmd("WritePen", {"0", "0", "2"}, frame_of(1, 2)).code, ERR_WRONGUSAGE);
    // The file has two frames, so 3 is the first number past the end.
    EXPECT_EQ(cmd("GetPen", {"1"}, frame_of(1, 3)).code, ERR_ANIMFRAME);
    ASSERT_TRUE(cmd("ExtractPalette", {"5", "32", "1", "2"}).ok());
    ASSERT_TRUE(cmd("ConvertToBrush", {"32", "1", "7", "2"}).ok());
    qmBrush *b = brush(7);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->width, 2);
    EXPECT_NE(b->chunky, nullptr);
    EXPECT_EQ(cmd("ConvertToBrush", {"32", "1", "8", "3"}).code, ERR_ANIMFRAME);
    EXPECT_EQ(cmd("ConvertToBrush", {"32", "9", "8", "1"}).code, ERR_FINDSPRITE);
}

TEST_F(SpriteFiles, MalformedFilesFailAsLoadAnimDoes) {
    Bytes good = make_gif(2, 2, kSpritePalette, {{0, 0, 2, 2, {1, 2, 3, 4}, 10, 1, -1}});
    Bytes truncated(good.begin(), good.begin() + long(good.size() / 2));
    Bytes wrong_magic = good;
    wrong_magic[0] = 'X';
    const Bytes inputs[] = {truncated, wrong_magic, Bytes{'G'}, Bytes(40, 0xFF)};
    int n = 0;
    for (const Bytes &bytes : inputs) {
        const std::string file = dir.write("bad" + std::to_string(n++) + ".gif", bytes);
        const int anim_code = cmd("LoadAnim", {"1", anim_str(file)}).code;
        // n was already raised for the file name, so a failure on bad0.gif is reported as 1.
        EXPECT_NE(anim_code, 0) << n;
        EXPECT_EQ(cmd("LoadSprite", {"1", anim_str(file)}).code, anim_code) << n;
        EXPECT_EQ(sprite(1), nullptr);
    }
    // gif is the good file from the setup, so the refusal comes from giving loadalpha and
    // transparency together.
    EXPECT_EQ(cmd("LoadSprite", {"1", anim_str(gif)}, {{"loadalpha", "1"}, {"transparency", "5"}}).code,
              ERR_MASKNALPHA);
}

} // namespace
