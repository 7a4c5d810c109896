// Our anim files against ffmpeg: it decodes our GIF to the frames we wrote and our AVI within a JPEG
// tolerance, with the streams we promise; our AVI reader takes the files ffmpeg makes. Skipped where
// ffmpeg is not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "anim_files.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "media/anim/anim_codecs.h"
#include "media/image/gif_write.h"
#include "os/qmos.h"

using namespace animfiles;
using codec_test::have_tool;
using codec_test::read_file;
using codec_test::scratch;

namespace {

// Raw RGB frames that a command writes to its standard output.
std::vector<std::vector<uint32_t>> run_frames(const std::string &command, int w, int h) {
    // An empty or short result stands for any failure, from a shell that would not start to a
    // decoder that stopped early, so callers assert the number of frames before they index into
    // it.
    std::vector<std::vector<uint32_t>> frames;
    // The parentheses make the redirection cover a whole compound command, such as ffprobe
    // followed by an echo, and not just its last part.
    FILE *p = popen(("(" + command + ") 2>/dev/null").c_str(), "r");
    if (!p) return frames;
    std::vector<uint8_t> buf(size_t(w) * h * 3);
    // With an item size of 1, fread returns bytes, so the loop goes on only for a complete
    // picture. A cut-off last frame is dropped and shows up as a count one too low.
    while (std::fread(buf.data(), 1, buf.size(), p) == buf.size()) {
        std::vector<uint32_t> f(size_t(w) * h);
        // Packs red, green, blue bytes as 0x00RRGGBB: 12 34 56 in hex becomes 0x123456. The top
        // byte stays 0, so the GIF test can compare these values directly with its palette.
        for (size_t i = 0; i < f.size(); i++)
            f[i] = uint32_t(buf[i * 3]) << 16 | uint32_t(buf[i * 3 + 1]) << 8 | buf[i * 3 + 2];
        frames.push_back(f);
    }
    pclose(p);
    return frames;
}

// Joins the pieces fgets returns, so a line longer than 255 characters still comes out whole. The
// result is empty if the shell cannot be started.
std::string run_text(const std::string &command) {
    std::string out;
    FILE *p = popen(("(" + command + ") 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char b[256];
    while (std::fgets(b, sizeof b, p))
        out += b;
    pclose(p);
    return out;
}

// Passthrough stops ffmpeg from repeating or dropping frames to hold a constant rate; without it
// the frame counts the tests check could differ from what the file holds. The file name stands in
// single quotes, so it must not contain one.
std::string decode_to_rgb(const std::string &file) {
    return "ffmpeg -v error -i '" + file + "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -";
}

// Red moves by 30 from one frame to the next, more than the 12 the AVI test allows, so frames in
// the wrong order fail. Values wrap at 256: x = 31, y = 15, frame 5 gives red 305 - 256 = 49,
// green 135, blue 92.
uint32_t peer_pixel(int x, int y, int frame) {
    return uint32_t((x * 5 + frame * 30) & 0xFF) << 16 | uint32_t((y * 9) & 0xFF) << 8 |
           uint32_t((x + y) * 2 & 0xFF);
}

// Compares the three colour channels and ignores the top byte. 0x102030 against 0x102433 differs
// by 0, 4 and 3, which returns 4 and sets the mean to 7 / 3. The first picture must not be empty,
// because the mean divides by its size, and the second must be at least as long.
int worst_difference(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b, double *mean) {
    int worst = 0;
    double total = 0;
    for (size_t i = 0; i < a.size(); i++)
        for (int s : {0, 8, 16}) {
            // Both sides become int before the subtraction; as unsigned values, 3 - 5 would wrap
            // to a huge number.
            const int d = std::abs(int((a[i] >> s) & 0xFF) - int((b[i] >> s) & 0xFF));
            worst = std::max(worst, d);
            total += d;
        }
    *mean = total / double(a.size() * 3);
    return worst;
}

class AnimPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests below can call both tools
        // without asking again.
        if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    }
};

TEST_F(AnimPeers, FfmpegDecodesOurGifToTheFramesWritten) {
    const int w = 24, h = 10;
    // The fixed seed gives the same pictures on each run, so a failure can be repeated.
    std::mt19937 rng(4);
    // Red equals the index, so no two entries are alike and a wrong pen always shows as a wrong
    // colour. Entry 100 is red 100, green 155 and blue 300 & 255 = 44.
    std::vector<uint32_t> pal(256);
    for (int i = 0; i < 256; i++)
        pal[size_t(i)] = uint32_t(i) << 16 | uint32_t(255 - i) << 8 | uint32_t(i * 3 & 0xFF);
    std::vector<Bytes> frames;
    for (int i = 0; i < 4; i++) {
        // The modulo below turns pen 255 into 0 and leaves the others alone, so the pictures use
        // pens 0 to 254 only.
        Bytes p = random_pens(rng, w, h, 8);
        for (auto &b : p)
            b = uint8_t(b % 255);
        // The comma puts both assignments under the if: the frame becomes a copy of the one before
        // it, then its pixel at x = 5, y = 0 is set.
        if (i == 2) p = frames[1], p[5] = 17; // one pixel changed: a 1 x 1 optimized frame
        frames.push_back(p);
    }
    const std::string path = scratch("peer.gif");
    qmGifWriter *g = nullptr;
    ASSERT_EQ(gif_writer_open(path.c_str(), w, h, &g), 0);
    for (const Bytes &p : frames) {
        PenBitmap b(p, w, h);
        ASSERT_EQ(gif_writer_add_frame(g, b.bm, 100, pal.data(), 8, -1, 1, 1), 0);
    }
    // The writer is closed before ffmpeg opens the path, so that the decoder sees the finished
    // file.
    ASSERT_EQ(gif_writer_close(g), 0);
    const auto got = run_frames(decode_to_rgb(path), w, h);
    ASSERT_EQ(got.size(), frames.size());
    // GIF stores pens without loss, so each decoded pixel has to equal its palette entry exactly.
    for (size_t n = 0; n < frames.size(); n++)
        for (size_t i = 0; i < size_t(w * h); i++)
            ASSERT_EQ(got[n][i], pal[frames[n][i]]) << "frame " << n << " pixel " << i;
}

TEST_F(AnimPeers, FfmpegReadsOurAviWithItsStreams) {
    const int w = 32, h = 16, count = 6;
    const std::string path = scratch("peer.avi");
    qmAviWriter *a = nullptr;
    ASSERT_EQ(avi_open(path.c_str(), 25, w, h, 95, "peer.avi", &a), 0);
    std::vector<std::vector<uint32_t>> written;
    for (int n = 0; n < count; n++) {
        std::vector<uint32_t> px(size_t(w) * h);
        for (int k = 0; k < w * h; k++)
            px[size_t(k)] = peer_pixel(k % w, k / w, n);
        // The source pixels are kept, since the decoded frames are compared with them after the
        // file is closed.
        written.push_back(px);
        ASSERT_EQ(avi_write_frame(a, px.data(), w), 0);
    }
    ASSERT_EQ(avi_close(a), 0);
    // The compact format prints one line per stream with its fields joined by bars, in ffprobe's
    // own order and not in the order asked for. The strings searched for below follow that printed
    // order.
    const std::string probe =
        run_text("ffprobe -v error -show_entries stream=codec_type,codec_name,sample_rate,"
                 "nb_frames -of compact '" +
                 path + "'");
    // No sound is written here, yet the file must carry an audio stream. Its rate is the largest
    // multiple of 25 up to the limit: 25 * 1764 = 44100.
    EXPECT_NE(probe.find("codec_name=pcm_s16le|codec_type=audio|sample_rate=44100"), std::string::npos)
        << probe;
    EXPECT_NE(probe.find("codec_name=mjpeg|codec_type=video"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_frames=6"), std::string::npos) << probe;
    const auto got = run_frames(decode_to_rgb(path), w, h);
    ASSERT_EQ(got.size(), size_t(count));
    // JPEG at quality 95 of a smooth picture: within 12 per channel, 3 on average
    for (int n = 0; n < count; n++) {
        double mean = 0;
        EXPECT_LE(worst_difference(got[size_t(n)], written[size_t(n)], &mean), 12) << n;
        EXPECT_LE(mean, 3.0) << n;
    }
}

// The audio rate is a multiple of the frame rate not above 44,100: frame rates with no such multiple
// (a frame of 22 microseconds or less) are refused; the fastest one left makes a file that ffprobe reads,
// its sound one sample a frame at the frame rate.
TEST_F(AnimPeers, TheFastestFrameRatesStillMakeFilesFfprobeReads) {
    qmAviWriter *a = nullptr;
    const std::string path = scratch("fast.avi");
    // The border follows from whole microseconds: 1,000,000 / 43,479 is 22.9996, cut to 22, while
    // 1,000,000 / 43,478 is 23.0001, cut to 23.
    for (int fps : {50000, 44100, 43479})
        EXPECT_EQ(avi_open(path.c_str(), fps, 8, 8, 90, "fast.avi", &a), ERR_WRONGUSAGE) << fps;
    ASSERT_EQ(avi_open(path.c_str(), 43478, 8, 8, 90, "fast.avi", &a), 0);
    std::vector<uint32_t> px(64, 0x336699);
    for (int n = 0; n < 3; n++)
        ASSERT_EQ(avi_write_frame(a, px.data(), 8), 0);
    ASSERT_EQ(avi_close(a), 0);
    const std::string probe = run_text("ffprobe -v error -show_entries stream=codec_type,sample_rate -of compact '" +
                                       path + "' && echo probed");
    // Twice 43,478 is already above 44,100, so the frame rate itself is the only multiple left.
    EXPECT_NE(probe.find("codec_type=audio|sample_rate=43478"), std::string::npos) << probe;
    // The shell runs the echo only if ffprobe exits with 0, so this word proves that it accepted
    // the file.
    EXPECT_NE(probe.find("probed"), std::string::npos) << probe;
}

// Keeps the memory stream alive as long as the reader made from it. The destructor body runs
// before the members are destroyed, so the reader is closed while the stream object still exists.
// The unique_ptr makes the struct impossible to copy, so the reader is closed once.
struct ReadBack {
    std::unique_ptr<codec_test::MemStream> s;
    qmAviReader *r = nullptr;
    int w = 0, h = 0, frames = 0;
    explicit ReadBack(const std::string &file) : s(std::make_unique<codec_test::MemStream>(read_file(file))) {
        r = avi_reader_open(s->release(), &w, &h, &frames);
    }
    // This also runs with a null reader, when the file was refused as in the MP3 case.
    ~ReadBack() { avi_reader_close(r); }
};

TEST_F(AnimPeers, OurReaderTakesFfmpegAvis) {
    // Five frames a second for one second gives the five frames expected below.
    const std::string src = "testsrc=size=32x16:rate=5:duration=1";
    const std::string raw = scratch("ff_raw.avi"), mj = scratch("ff_mjpeg.avi"), mp3 = scratch("ff_mp3.avi");
    ASSERT_EQ(std::system(
                  ("ffmpeg -v error -y -f lavfi -i " + src + " -c:v rawvideo -pix_fmt bgr24 " + raw).c_str()),
              0);
    ASSERT_EQ(
        std::system(("ffmpeg -v error -y -f lavfi -i " + src +
                     " -f lavfi -i sine=sample_rate=44100:duration=1 -c:v mjpeg -q:v 3 -c:a pcm_s16le " + mj)
                        .c_str()),
        0);
    for (const std::string &file : {raw, mj}) {
        ReadBack b(file);
        ASSERT_NE(b.r, nullptr) << file;
        ASSERT_EQ(b.w, 32);
        EXPECT_EQ(b.frames, 5);
        const auto want = run_frames(decode_to_rgb(file), 32, 16);
        ASSERT_EQ(want.size(), 5u);
        // Jumps to the last frame and then back and forth, so a reader that can only go forward
        // would fail.
        for (int n : {0, 4, 2, 3, 1}) {
            uint32_t *px = avi_reader_load_frame(b.r, n);
            ASSERT_NE(px, nullptr) << file << " " << n;
            // The returned pixels belong to the caller. They are copied and freed at once, before
            // a check can leave the test.
            const std::vector<uint32_t> got(px, px + 32 * 16);
            qmos_free(px);
            double mean = 0;
            const int worst = worst_difference(got, want[size_t(n)], &mean);
            if (file == raw) {
                // Neither decoder loses anything on uncompressed video, so no tolerance is given.
                EXPECT_EQ(worst, 0) << n;
            } else {
                // two JPEG decoders may round their colour conversion and upsampling apart
                EXPECT_LE(worst, 24) << n;
                EXPECT_LE(mean, 2.0) << n;
            }
        }
    }
    // An ffmpeg built without the MP3 encoder makes this command fail, and the check is then left
    // out instead of failing the test.
    if (std::system(("ffmpeg -v error -y -f lavfi -i " + src +
                     " -f lavfi -i sine=sample_rate=44100:duration=1 -c:v mjpeg -c:a libmp3lame " + mp3 +
                     " 2>/dev/null")
                        .c_str()) == 0) {
        ReadBack b(mp3);
        // The video is MJPEG, as in a file accepted above, so it is the MP3 sound that makes the
        // reader refuse this one.
        EXPECT_EQ(b.r, nullptr);
    }
}

} // namespace
