// SaveAnim and the anim streams through the built-in writers, read back with LoadAnim: GIF and IFF ANIM
// keep the frame count, size and delays; AVI the count and size. SaveBrush as GIF reads back through
// LoadBrush with the same pixels.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "../../test_util/long_paths.h"
#include "anim_test_util.h"
#include "anims/anim.h"
#include "engine/errcodes.h"
#include "libs/brush/brush_commands.h"
#include "objects/brush.h"

using namespace animtest;

// Declared outside the unnamed namespace below. Inside it, this would name a different function
// that is local to the tests.
void install_image_codecs();

namespace {

// The pens of the frames are indexes into this list, so they have to stay between 0 and 4.
const std::vector<uint32_t> kCodecPalette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

// Three 4 x 3 frames of 12 pens each. The delays 10, 20 and 30 are in GIF's hundredths of a second
// and read back as 100, 200 and 300 milliseconds. They differ so that mixed-up frames show.
std::vector<GifFrameSpec> codec_frames() {
    return {
        {0, 0, 4, 3, {1, 1, 0, 2, 2, 0, 3, 3, 4, 4, 0, 1}, 10, 1, -1},
        {0, 0, 4, 3, {1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2}, 20, 1, -1},
        {0, 0, 4, 3, {2, 2, 2, 2, 0, 3, 3, 0, 1, 1, 1, 1}, 30, 1, -1},
    };
}

// Writes the small source GIF into the test's folder after the codecs are installed, and each test
// loads it from there.
class AnimCodecSave : public AnimFixture {
  protected:
    std::string gif;
    void SetUp() override {
        AnimFixture::SetUp();
        install_image_codecs();
        gif = dir.write("src.gif", make_gif(4, 3, kCodecPalette, codec_frames()));
    }
    std::string out(const char *name) { return anim_str(dir.path + "/" + name); }
};

TEST_F(AnimCodecSave, SavedAnimsLoadBackInEveryFormat) {
    struct Case {
        const char *file, *format;
        bool delays;
    };
    // Runs every format from frames with a palette and from true-colour frames, as the writers get
    // different input for the two.
    for (bool palette : {false, true}) {
        ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif)}, {{"loadpalette", palette ? "1" : "0"}}).ok());
        for (const Case c :
             {Case{"s.gif", "0", true}, Case{"s.avi", "1", false}, Case{"s.anim", "2", true}}) {
            const qmh::Result saved = cmd("SaveAnim", {"1", out(c.file), c.format});
            ASSERT_TRUE(saved.ok()) << c.file << " " << saved;
            // Loads the saved anim under id 2, so the source stays under id 1 for the next format.
            const qmh::Result loaded = cmd("LoadAnim", {"2", out(c.file)});
            ASSERT_TRUE(loaded.ok()) << c.file << " " << loaded;
            qmAnim *a = anim(2);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->frame_count, 3) << c.file;
            EXPECT_EQ(a->width, 4) << c.file;
            EXPECT_EQ(a->height, 3) << c.file;
            // The delays flag is part of the loop condition, so AVI, which is not expected to keep
            // single delays, skips the check. Frame 0 has to give 100.
            for (int i = 0; c.delays && i < 3; i++)
                EXPECT_EQ(anim_frame_delay(a, i), 100 * (i + 1)) << c.file << " frame " << i;
            ASSERT_TRUE(cmd("FreeAnim", {"2"}).ok());
        }
        ASSERT_TRUE(cmd("FreeAnim", {"1"}).ok());
    }
}

TEST_F(AnimCodecSave, AnimStreamsWriteEveryFormat) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif)}).ok());
    for (const char *format : {"0", "1", "2"}) {
        const std::string file = out((std::string("stream.") + format).c_str());
        ASSERT_TRUE(cmd("BeginAnimStream", {"1", file, "4", "3", format}).ok()) << format;
        for (int i = 1; i <= 3; i++) {
            // Frames are counted from 1 here. Each one becomes brush 1, is written to the stream
            // and freed again, so the next pass can use the same id.
            const qmh::Result got = cmd("GetAnimFrame", {"1", std::to_string(i), "1"});
            ASSERT_TRUE(got.ok()) << got;
            const qmh::Result w = cmd("WriteAnimFrame", {"1", "1"}, {{"delay", "100"}});
            ASSERT_TRUE(w.ok()) << format << " " << w;
            ASSERT_TRUE(cmd("FreeBrush", {"1"}).ok());
        }
        // The stream has to be finished before the file is read, as only then is the anim
        // complete.
        ASSERT_TRUE(cmd("FinishAnimStream", {"1"}).ok());
        ASSERT_TRUE(cmd("LoadAnim", {"2", file}).ok()) << format;
        EXPECT_EQ(anim(2)->frame_count, 3) << format;
        ASSERT_TRUE(cmd("FreeAnim", {"2"}).ok());
    }
}

// A frame that fails for a reason other than a write leaves the file that was there whole in every
// format, not a cut anim: here the later frames of an anim read from disk are gone from its file when
// they are saved.
TEST_F(AnimCodecSave, AFailedFrameLeavesTheOlderFileWhole) {
    // an IFF ANIM source whose frames are large enough that the later ones lie past any read-ahead
    std::vector<GifFrameSpec> frames;
    // A fixed seed gives the same noise on each run. Noise over five pens packs badly, so each
    // frame of 25600 pixels stays large in the file.
    uint32_t seed = 1;
    for (int f = 0; f < 3; f++) {
        GifFrameSpec spec{0, 0, 160, 160, {}, 10, 1, -1};
        for (int i = 0; i < 160 * 160; i++)
            spec.pens.push_back(uint8_t((seed = seed * 1103515245 + 12345) >> 16) % 5);
        frames.push_back(spec);
    }
    const std::string big = dir.write("big.gif", make_gif(160, 160, kCodecPalette, frames));
    ASSERT_TRUE(cmd("LoadAnim", {"9", anim_str(big)}).ok());
    const std::string source = dir.path + "/source.anim";
    ASSERT_TRUE(cmd("SaveAnim", {"9", anim_str(source), "2"}).ok());
    std::ifstream in(source, std::ios::binary);
    const Bytes whole{std::istreambuf_iterator<char>(in), {}};
    // A third of the file keeps its start but loses the later ones of three frames of about equal
    // size.
    const Bytes cut(whole.begin(), whole.begin() + long(whole.size() / 3));
    const Bytes older(100, 'o');
    for (const char *format : {"0", "1", "2"}) {
        SCOPED_TRACE(format);
        // Puts the whole source back, since the pass before left the cut one in its place.
        dir.write("source.anim", whole);
        ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(source)}, {{"fromdisk", "1"}}).ok());
        // The cut comes after the load. With fromdisk the frames are read only when they are
        // needed, so SaveAnim meets the loss halfway through its work.
        dir.write("source.anim", cut);
        const std::string target = dir.write("older.anim", older);
        EXPECT_NE(cmd("SaveAnim", {"1", anim_str(target), format}).code, 0);
        std::ifstream kept(target, std::ios::binary);
        // Compares all 100 bytes, so both a truncated and a partly overwritten target would fail.
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(kept), {}), older);
        ASSERT_TRUE(cmd("FreeAnim", {"1"}).ok());
    }
}

// SaveAnim and the anim streams write to paths of any length up to the system's limit, and refuse a
// longer one naming it.
TEST_F(AnimCodecSave, LongPathsAreWrittenWholeOrRefused) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif)}).ok());
    // Brush 1 is the frame that every stream below writes, so it is made once and kept.
    ASSERT_TRUE(cmd("GetAnimFrame", {"1", "1", "1"}).ok());
    for (size_t n : test_util::kLongPathLengths) {
        SCOPED_TRACE(n);
        const std::string root = dir.path + "/L" + std::to_string(n);
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        // The 6 leaves room for "/s.gif" or "/t.gif", so the full path of each file is n
        // characters long.
        const std::string folder = test_util::make_folders(root, n - 6);
        const std::string saved = folder + "/s.gif", streamed = folder + "/t.gif";
        ASSERT_TRUE(cmd("SaveAnim", {"1", anim_str(saved)}).ok());
        ASSERT_TRUE(cmd("BeginAnimStream", {"1", anim_str(streamed), "4", "3"}).ok());
        ASSERT_TRUE(cmd("WriteAnimFrame", {"1", "1"}).ok());
        ASSERT_TRUE(cmd("FinishAnimStream", {"1"}).ok());
        for (const std::string &file : {saved, streamed}) {
            ASSERT_TRUE(cmd("LoadAnim", {"2", anim_str(file)}).ok());
            EXPECT_EQ(anim(2)->width, 4);
            ASSERT_TRUE(cmd("FreeAnim", {"2"}).ok());
        }
    }
    // The name alone is as long as the path limit, and the folder in front takes it past that.
    // Both commands have to refuse it with a write error.
    const std::string past = dir.path + "/" + std::string(QMOS_PATH_SIZE, 'p');
    const qmh::Result refused = cmd("SaveAnim", {"1", anim_str(past)});
    EXPECT_EQ(refused.code, ERR_WRITEFILE);
    EXPECT_EQ(cmd("BeginAnimStream", {"1", anim_str(past), "4", "3"}).code, ERR_WRITEFILE);
}

TEST_F(AnimCodecSave, SaveBrushAsGifLoadsBack) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif)}).ok());
    ASSERT_TRUE(cmd("GetAnimFrame", {"1", "2", "1"}).ok());
    const qmh::Result saved = cmd("SaveBrush", {"1", out("b.gif"), "3"}); // format 3: GIF
    ASSERT_TRUE(saved.ok()) << saved;
    ASSERT_TRUE(cmd("LoadBrush", {"2", out("b.gif")}).ok());
    qmBrush *b = brush(2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->width, 4);
    EXPECT_EQ(b->height, 3);
    // GetAnimFrame counted from 1 and this list counts from 0, so frame 2 is entry 1. Its pens go
    // through the palette, which gives the exact colours the loaded brush has to hold.
    const std::vector<uint8_t> pens = codec_frames()[1].pens;
    std::vector<uint32_t> want;
    for (uint8_t p : pens)
        want.push_back(kCodecPalette[p]);
    EXPECT_EQ(rgb_of(b), want);
}

} // namespace
