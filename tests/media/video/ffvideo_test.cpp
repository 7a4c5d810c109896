// The FFmpeg link on files that ffmpeg makes at test time from samples known here: lossless 4:2:0
// (FFV1, raw video) and rgb24 pictures grabbed by frame and by time, H.264 with AAC sound, and the
// files it refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../test_util/run_program.h"
#include "../../test_util/tempdir.h"
#include "engine/errcodes.h"
#include "gfx/fx_kernels.h"
#include "media/video/player.h"

namespace {

// FW and FH are even, so each 4:2:0 chroma plane is exactly half as wide and high, 16x8. The
// ffmpeg arguments repeat the size as the literal 32x16 and must change together with these.
constexpr int FW = 32, FH = 16, FRAMES = 6;

// The remainder keeps luma within 16..235, the studio range, so no sample is clipped in the
// conversion to RGB. For f=1, x=2, y=3: 14 + 39 + 40 = 93, plus 16 gives 109. The frame term makes
// a grab of the wrong picture show up as wrong pixels.
uint8_t sample_y(int f, int x, int y) {
    return uint8_t(16 + (x * 7 + y * 13 + f * 40) % 220);
}
uint8_t sample_u(int f, int x, int y) {
    return uint8_t(40 + (x * 11 + y * 3 + f * 30) % 180);
}
uint8_t sample_v(int f, int x, int y) {
    return uint8_t(40 + (y * 17 + x * 5 + f * 50) % 180);
}
// Packed as 0xRRGGBB with a zero top byte, which is why the comparisons mask the grabbed pixel
// with 0xFFFFFF.
uint32_t sample_rgb(int f, int x, int y) {
    return uint32_t((x * 8 + f * 20) & 255) << 16 | uint32_t((y * 16 + f * 10) & 255) << 8 |
           uint32_t((x * y + f) & 255);
}

int g_decodes = 0;
qmDecodeVideoFrameFunc g_real_decode = nullptr;
// Stands in for the decoder's decode_video slot and passes each call on. g_real_decode has to be
// saved before the slot is overwritten, or this would call itself without end.
int counting_decode(void *h, void *data, qmVideoFrameOut *out) {
    g_decodes++;
    return g_real_decode(h, data, out);
}

class FfVideo : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm_ffvideo_XXXXXX"); }
    // The player goes before the directory that holds its file. A test that frees the player
    // itself sets ref to null, so that it is not freed a second time here.
    void TearDown() override {
        video_player_free(ref);
        remove_dir();
    }
    // An ASSERT in a helper returns from the helper alone, so callers wrap this and open() in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void ffmpeg(const std::vector<std::string> &args) {
        std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
        all.insert(all.end(), args.begin(), args.end());
        const test_util::Outcome r = test_util::run_program("/usr/bin/ffmpeg", all, dir);
        ASSERT_EQ(r.status, 0) << r;
    }
    // Writes planar frames, all of Y, then U, then V: 512 + 128 + 128 = 768 bytes each, 4608 for
    // the six. Raw video has no header, so the reader must be told size, format and rate.
    void make_yuv_raw() {
        std::string raw;
        for (int f = 0; f < FRAMES; f++) {
            for (int y = 0; y < FH; y++)
                for (int x = 0; x < FW; x++)
                    raw += char(sample_y(f, x, y));
            for (int y = 0; y < FH / 2; y++)
                for (int x = 0; x < FW / 2; x++)
                    raw += char(sample_u(f, x, y));
            for (int y = 0; y < FH / 2; y++)
                for (int x = 0; x < FW / 2; x++)
                    raw += char(sample_v(f, x, y));
        }
        put("frames.yuv", raw);
    }
    void open(const std::string &name) {
        ASSERT_EQ(
            video_player_open(path(name).c_str(), "native", nullptr, &ref, &w, &h, &duration, &seekable), 0);
    }
    void expect_yuv_frame(const uint32_t *px, int f) {
        int bad = 0;
        for (int y = 0; y < FH; y++)
            for (int x = 0; x < FW; x++) {
                // Each chroma sample covers a 2x2 block without interpolation: the pixels at x 6
                // and 7 both use chroma column 3.
                const uint32_t want =
                    yuv_to_rgb(sample_y(f, x, y), sample_u(f, x / 2, y / 2), sample_v(f, x / 2, y / 2));
                // The count of bad pixels moves on only at a mismatch, so a wholly wrong frame
                // reports three pixels and not 512.
                if ((px[y * FW + x] & 0xFFFFFF) != want && bad++ < 3)
                    ADD_FAILURE() << "frame " << f << " at " << x << "," << y << ": " << std::hex
                                  << px[y * FW + x] << " want " << want;
            }
    }
    // In mode 0 what is a picture number from 0, in mode 1 a time in milliseconds. The size is
    // checked only after success, as some callers expect an error.
    int grab(int what, int mode, int count, int *ppr_out = nullptr) {
        int gw, gh, ppr;
        const int rc = video_player_grab_frame(ref, what, mode, count, 0, &pixels, &gw, &gh, &ppr);
        if (rc == 0) {
            EXPECT_EQ(gw, FW);
            EXPECT_EQ(gh, FH);
        }
        if (ppr_out) *ppr_out = ppr;
        return rc;
    }
    qmVideoRef *ref = nullptr;
    uint32_t *pixels = nullptr;
    int w = 0, h = 0, duration = 0, seekable = 0;
};

TEST_F(FfVideo, LosslessPlanesGrabbedByFrameAndByTime) {
    make_yuv_raw();
    const std::vector<std::string> in = {"-f",    "rawvideo", "-pix_fmt", "yuv420p", "-s",
                                         "32x16", "-r",       "25",       "-i",      "frames.yuv"};
    std::vector<std::string> a = in, b = in;
    a.insert(a.end(), {"-c:v", "ffv1", "v.mkv"});
    b.insert(b.end(), {"-c:v", "rawvideo", "v.nut"});
    ASSERT_NO_FATAL_FAILURE(ffmpeg(a));
    ASSERT_NO_FATAL_FAILURE(ffmpeg(b));
    for (const char *file : {"v.mkv", "v.nut"}) {
        SCOPED_TRACE(file);
        ASSERT_NO_FATAL_FAILURE(open(file));
        EXPECT_EQ(w, FW);
        EXPECT_EQ(h, FH);
        EXPECT_EQ(seekable, 1);
        // a container may leave the last picture's duration out of the file's
        EXPECT_TRUE(duration == 240 || duration == 200) << duration;
        EXPECT_EQ(ref->player->argb, 0); // studio-range 4:2:0 goes out as planes
        // At 25 pictures a second each lasts 40 ms: 240 ms count as 6 and 200 ms as 5. The loop
        // below still grabs all six, so a short count does not limit the grabs.
        EXPECT_EQ(video_player_frame_count(ref), duration == 240 ? FRAMES : FRAMES - 1);
        g_real_decode = ref->player->decoder.ops.decode_video;
        ref->player->decoder.ops.decode_video = counting_decode;
        for (int f = 0; f < FRAMES; f++) {
            ASSERT_EQ(grab(f, 0, 15), 0);
            expect_yuv_frame(pixels, f);
        }
        // frame 1 after 5 rewinds and decodes two pictures; 6 after 5 decodes one more only
        ASSERT_EQ(grab(4, 0, 15), 0);
        // Reset after the grab of picture 4, so only the next grab counts: going back to 1 decodes
        // 0 and 1 again.
        g_decodes = 0;
        ASSERT_EQ(grab(1, 0, 15), 0);
        expect_yuv_frame(pixels, 1);
        EXPECT_EQ(g_decodes, 2);
        ASSERT_EQ(grab(4, 0, 15), 0);
        g_decodes = 0;
        ASSERT_EQ(grab(5, 0, 15), 0);
        expect_yuv_frame(pixels, 5);
        EXPECT_EQ(g_decodes, 1);
        EXPECT_EQ(grab(6, 0, 15), ERR_VIDEOFRAME);
        // by time: a grab at 0 ms gives the second picture; elsewhere the count'th after the landing
        ASSERT_EQ(grab(0, 1, 15), 0);
        expect_yuv_frame(pixels, 1);
        // 80 ms lands on picture 2, and one further is 3.
        ASSERT_EQ(grab(80, 1, 1), 0);
        expect_yuv_frame(pixels, 3);
        // 40 ms lands on picture 1, and the 15th after it lies far beyond picture 5, the last.
        EXPECT_EQ(grab(40, 1, 15), ERR_VIDEOFRAME);
        video_player_free(ref);
        ref = nullptr;
    }
}

TEST_F(FfVideo, Rgb24PicturesComeOutAsArgb) {
    std::string raw;
    for (int f = 0; f < 3; f++)
        for (int y = 0; y < FH; y++)
            for (int x = 0; x < FW; x++) {
                const uint32_t c = sample_rgb(f, x, y);
                raw += char(c >> 16), raw += char(c >> 8), raw += char(c);
            }
    put("frames.rgb", raw);
    // The first -pix_fmt describes the headerless input, the second keeps the output in rgb24, so
    // the pixels can be compared exactly.
    ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "32x16", "-r", "10", "-i",
                                    "frames.rgb", "-c:v", "rawvideo", "-pix_fmt", "rgb24", "v.nut"}));
    ASSERT_NO_FATAL_FAILURE(open("v.nut"));
    EXPECT_EQ(ref->player->argb, 1);
    for (int f = 0; f < 3; f++) {
        ASSERT_EQ(grab(f, 0, 15), 0);
        for (int i = 0; i < FW * FH; i++)
            ASSERT_EQ(pixels[i] & 0xFFFFFF, sample_rgb(f, i % FW, i / FW)) << f << " " << i;
    }
}

TEST_F(FfVideo, H264WithAacSound) {
    ASSERT_NO_FATAL_FAILURE(
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=44100:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                "-c:a", "aac", "-ac", "2", "-shortest", "v.mp4"}));
    ASSERT_NO_FATAL_FAILURE(open("v.mp4"));
    videoplayerinfo *p = ref->player;
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    EXPECT_EQ(p->channels, 2);
    EXPECT_EQ(p->rate, 44100);
    // AAC codes 1024 samples at a time, about 23 ms at 44100 Hz, so the sound need not end at
    // exactly one second.
    EXPECT_NEAR(duration, 1000, 50);
    EXPECT_STREQ(video_player_format_name(ref), "QuickTime / MOV"); // the demuxer's long name
    EXPECT_NEAR(p->frame_duration, 0.04, 1e-9);
    // every packet through its decoder: all 25 pictures, including those the decoder held at the end
    int pictures = 0;
    int64_t sound = 0;
    qmVideoPacket pkt;
    // Playback is never started here, so the test reads the packets itself. -1 is the end of the
    // file; any other nonzero result fails the test.
    for (int rc; (rc = p->decoder.ops.next_packet(p->decoder.handle, &pkt)) != -1;) {
        ASSERT_EQ(rc, 0);
        if (pkt.audio) {
            // One packet can take several calls to decode, each with a fresh out over the same
            // buffer, until done is set.
            for (int done = 0; !done;) {
                qmAudioDecodeOut out = {p->sound_buffer, VIDEO_SOUND_CAPACITY, 0, 0};
                p->decoder.ops.decode_audio(p->decoder.handle, pkt.data, &out);
                ASSERT_GE(out.length, 0);
                ASSERT_LE(out.length, VIDEO_SOUND_CAPACITY);
                // A stereo frame of 16-bit samples is 4 bytes, and no call may split one.
                EXPECT_EQ(out.length % 4, 0);
                sound += out.length;
                done = out.done;
            }
        } else {
            if (p->argb) p->planes[0] = p->argb_buffer;
            qmVideoFrameOut out = {p->planes, p->pitches, 0, 0, -1, -1};
            // A packet that yields no picture is no failure, since an H.264 decoder may hold
            // pictures back. Only pictures that come out are counted, and their times must rise in
            // 0.04 s steps: the fourth is at 0.12.
            if (p->decoder.ops.decode_video(p->decoder.handle, pkt.data, &out) == 0) {
                EXPECT_NEAR(out.pts_a, pictures * 0.04, 1e-6);
                pictures++;
            }
        }
        p->decoder.ops.free_packet(pkt.data);
    }
    EXPECT_EQ(pictures, 25);
    // One second is 176400 bytes. The 6 % allowance is about 2646 frames, room for two AAC blocks
    // of padding.
    EXPECT_NEAR(double(sound) / (44100 * 4), 1.0, 0.06);
}

TEST_F(FfVideo, RefusedFiles) {
    // A valid media file without a picture stream, beside bytes that are no container: both must
    // give the same error.
    ASSERT_NO_FATAL_FAILURE(
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.2", "-c:a", "pcm_s16le", "sound.wav"}));
    put("junk.bin", std::string(3000, 'x'));
    for (const char *name : {"sound.wav", "junk.bin"}) {
        EXPECT_EQ(
            video_player_open(path(name).c_str(), "native", nullptr, &ref, &w, &h, &duration, &seekable),
            ERR_LOADVIDEO)
            << name;
        EXPECT_EQ(video_is_video(path(name).c_str(), nullptr, nullptr), 0);
    }
    // A file that cannot be read has its own error code, apart from one that was read and holds no
    // video.
    EXPECT_EQ(
        video_player_open(path("missing.mkv").c_str(), nullptr, nullptr, &ref, &w, &h, &duration, &seekable),
        ERR_READFILE);
}

} // namespace
