// Anims of one frame through every anim writer (SaveAnim and the anim streams, as GIF, AVI and IFF
// ANIM) read back by LoadAnim and OpenAnim, and a GIF by LoadBrush too: what the player writes it reads.
// An IFF ANIM cut to its first picture is no anim.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "anim_test_util.h"
#include "anims/anim.h"
#include "engine/errcodes.h"
#include "libs/brush/brush_commands.h"
#include "objects/brush.h"

using namespace animtest;

void install_image_codecs();

namespace {

const std::vector<uint32_t> kOnePalette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
const std::vector<uint8_t> kOnePens = {1, 1, 0, 2, 2, 0, 3, 3, 1, 2, 3, 0};

class OneFrameAnims : public AnimFixture {
  protected:
    void SetUp() override {
        AnimFixture::SetUp();
        install_image_codecs();
        const std::string gif =
            dir.write("one.gif", make_gif(4, 3, kOnePalette, {{0, 0, 4, 3, kOnePens, 10, 1, -1}}));
        ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif)}).ok());
        ASSERT_EQ(anim(1)->frame_count, 1);
    }
    std::string out(const std::string &name) const { return anim_str(dir.path + "/" + name); }

    // The file read back as an anim by LoadAnim and OpenAnim (the frame's pixels as written where the
    // format keeps them), and as a brush by LoadBrush where the picture loaders know the format (GIF; AVI
    // and IFF ANIM files are no pictures at any frame count).
    void reads_back(const std::string &file, bool lossless, bool picture) {
        std::vector<uint32_t> want;
        for (uint8_t p : kOnePens)
            want.push_back(kOnePalette[p]);
        for (const char *opener : {"LoadAnim", "OpenAnim"}) {
            SCOPED_TRACE(opener);
            const qmh::Result r = cmd(opener, {"2", file});
            ASSERT_TRUE(r.ok()) << r;
            qmAnim *a = anim(2);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->frame_count, 1);
            EXPECT_EQ(a->width, 4);
            EXPECT_EQ(a->height, 3);
            ASSERT_TRUE(cmd("GetAnimFrame", {"5", "1", "2"}).ok());
            if (lossless) {
                EXPECT_EQ(rgb_of(brush(5)), want);
            }
            ASSERT_TRUE(cmd("FreeBrush", {"5"}).ok());
            ASSERT_TRUE(cmd("FreeAnim", {"2"}).ok());
        }
        if (!picture) return;
        const qmh::Result r = cmd("LoadBrush", {"3", file});
        ASSERT_TRUE(r.ok()) << r;
        ASSERT_NE(brush(3), nullptr);
        EXPECT_EQ(rgb_of(brush(3)), want);
        ASSERT_TRUE(cmd("FreeBrush", {"3"}).ok());
    }
};

TEST_F(OneFrameAnims, EveryWriterReadsBack) {
    for (const char *format : {"0", "1", "2"}) { // GIF, AVI (Motion JPEG), IFF ANIM
        SCOPED_TRACE(format);
        const std::string saved = out(std::string("saved.") + format);
        const qmh::Result s = cmd("SaveAnim", {"1", saved, format});
        ASSERT_TRUE(s.ok()) << s;
        reads_back(saved, *format != '1', *format == '0');

        const std::string streamed = out(std::string("streamed.") + format);
        ASSERT_TRUE(cmd("BeginAnimStream", {"1", streamed, "4", "3", format}).ok());
        ASSERT_TRUE(cmd("GetAnimFrame", {"4", "1", "1"}).ok());
        const qmh::Result w = cmd("WriteAnimFrame", {"1", "4"});
        ASSERT_TRUE(w.ok()) << w;
        ASSERT_TRUE(cmd("FreeBrush", {"4"}).ok());
        ASSERT_TRUE(cmd("FinishAnimStream", {"1"}).ok());
        reads_back(streamed, *format != '1', *format == '0');
    }
}

// IsAnim takes a one-frame IFF ANIM of ours (its picture and a delta that changes nothing); the same
// file cut after its picture, and a two-frame one cut so, are refused by LoadAnim with 1356 and are no
// anims to IsAnim (once, the cut files loaded as one frame).
TEST_F(OneFrameAnims, AnIffAnimCutToItsPictureIsNoAnim) {
    const std::string one = out("one.anim");
    ASSERT_TRUE(cmd("SaveAnim", {"1", one, "2"}).ok());
    ASSERT_TRUE(cmd("CreateBrush", {"7", "4", "3", "0x00FF00"}).ok());
    ASSERT_TRUE(cmd("CreateAnim", {"4", "7", "2", "3", "2", "2"}).ok());
    const std::string two = out("two.anim");
    ASSERT_TRUE(cmd("SaveAnim", {"4", two, "2"}).ok());
    const qmh::Result is = cmd("IsAnim", {one});
    ASSERT_TRUE(is.ok()) << is;
    EXPECT_EQ(is.values.at(0).n, 1);
    for (const std::string &whole : {one, two}) {
        SCOPED_TRACE(whole);
        std::ifstream in(whole.substr(1, whole.size() - 2), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_GT(bytes.size(), 20u);
        auto be32 = [&](size_t at) {
            return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
                   uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
        };
        // the container keeps its first FORM and says so in its size
        const uint32_t first = be32(16);
        bytes.resize(20 + first + (first & 1));
        const uint32_t outer = uint32_t(bytes.size() - 8);
        for (int i = 0; i < 4; i++)
            bytes[size_t(4 + i)] = char(outer >> (24 - 8 * i));
        const std::string cut = dir.write("cut.anim", Bytes(bytes.begin(), bytes.end()));
        EXPECT_EQ(cmd("LoadAnim", {"2", anim_str(cut)}).code, ERR_OPENANIM2);
        const qmh::Result no = cmd("IsAnim", {anim_str(cut)});
        ASSERT_TRUE(no.ok()) << no;
        EXPECT_EQ(no.values.at(0).n, 0);
    }
}

} // namespace
