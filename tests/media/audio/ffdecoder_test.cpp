// The FFmpeg-based "native" loader on files that ffmpeg and sox make at test time: each kind opens,
// names itself and streams; a FLAC ramp decodes and seeks exactly; the MPEG bitrate probe reads CBR,
// Xing VBR and files behind an ID3v2 tag with a footer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/errcodes.h"
#include "media/audio/audio.h"
#include "media/audio/ffdecoder.h"
#include "media/audio/sndstream.h"

namespace {

class Native : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        char templ[] = "/tmp/qm_native_XXXXXX";
        ASSERT_TRUE(mkdtemp(templ));
        dir = templ;
    }
    void TearDown() override {
        std::system(("rm -rf " + dir).c_str());
    }
    std::string path(const char *name) const {
        return dir + "/" + name;
    }
    // Runs a tool quietly; the test skips when it is missing.
    bool make(const std::string &command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::string ffmpeg(const std::string &args, const char *out) {
        const std::string p = path(out);
        if (!make("ffmpeg -nostdin -y -loglevel error " + args + " " + p)) return "";
        return p;
    }
    std::vector<uint8_t> bytes(const std::string &p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    void write(const std::string &p, const std::vector<uint8_t> &b) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    }
    // Reads a whole stream in blocks of varying size.
    std::vector<int16_t> read_all(soundstreaminfo *s) {
        std::vector<int16_t> out;
        std::vector<int16_t> block(4096 * 2);
        static const int sizes[] = {1000, 17, 4096, 333};
        for (int i = 0;; i++) {
            int end = 0;
            const int got = sndstream_read(s, block.data(), sizes[i % 4], &end);
            out.insert(out.end(), block.begin(), block.begin() + got * s->channels);
            if (got == 0) break;
        }
        return out;
    }
};

std::vector<int16_t> ramp(int frames) {
    std::vector<int16_t> out(static_cast<size_t>(frames));
    for (int i = 0; i < frames; i++) out[static_cast<size_t>(i)] = int16_t((i * 7) % 65536 - 32768);
    return out;
}

} // namespace

TEST_F(Native, KindsOpenNameThemselvesAndStream) {
    struct Case {
        const char *file, *args, *name;
        int channels;
    };
    const Case cases[] = {
        {"cbr.mp3", "-f lavfi -i sine=frequency=440:duration=1 -ac 2 -b:a 128k", "MPEG Audio", 2},
        {"vbr.mp3", "-f lavfi -i sine=frequency=440:duration=1 -q:a 4", "MPEG Audio", 1},
        {"tone.ogg", "-f lavfi -i sine=frequency=440:duration=1 -c:a libvorbis", "Ogg Vorbis", 1},
        {"tone.flac", "-f lavfi -i sine=frequency=440:duration=1", "FLAC", 1},
        {"tone.aiff", "-f lavfi -i sine=frequency=440:duration=1", "AIFF", 1},
        {"six.flac", "-f lavfi -i sine=frequency=440:duration=1 -ac 6", "FLAC", 2},
    };
    for (const auto &c : cases) {
        const std::string p = ffmpeg(c.args, c.file);
        if (p.empty()) GTEST_SKIP() << "ffmpeg cannot make " << c.file;
        soundstreaminfo *s = nullptr;
        ASSERT_EQ(sndstream_open("native", p.c_str(), nullptr, 0, 1, &s, nullptr), 0) << c.file;
        EXPECT_EQ(s->kind, SNDKIND_NATIVE);
        EXPECT_STREQ(sndstream_format_name(s), c.name) << c.file;
        EXPECT_EQ(s->frequency, 44100) << c.file;
        EXPECT_EQ(s->channels, c.channels) << c.file;
        EXPECT_EQ(s->bits, 16);
        EXPECT_EQ(s->format, c.channels == 1 ? FMT_S16 : FMT_S16S);
        EXPECT_NEAR(s->length, 44100, 2000) << c.file;
        const auto pcm = read_all(s);
        EXPECT_NEAR(double(pcm.size()) / c.channels, 44100, 2000) << c.file;
        int loud = 0;
        for (int16_t v : pcm) loud += std::abs(v) > 1000;
        EXPECT_GT(loud, 1000) << c.file;
        sndstream_close(s);
    }
    // the whole chain: a FLAC is not one of the built-in formats and reaches the native loader
    const std::string flac = path("tone.flac");
    qmPcmSample *sample = nullptr;
    int bytes = 0, freq = 0, format = 0;
    ASSERT_EQ(load_sample_file(flac.c_str(), nullptr, nullptr, &sample, &bytes, &freq, &format, nullptr), 0);
    EXPECT_EQ(freq, 44100);
    EXPECT_EQ(format, FMT_S16);
    free_pcm_sample(sample);
    // an MP3 without a Xing header has an estimated length: the sample holds what decodes
    const std::string mp3 = ffmpeg("-f lavfi -i sine=duration=1 -b:a 64k -write_xing 0", "est.mp3");
    ASSERT_FALSE(mp3.empty());
    soundstreaminfo *s = nullptr;
    ASSERT_EQ(sndstream_open("native", mp3.c_str(), nullptr, 0, 1, &s, nullptr), 0);
    const auto all = read_all(s);
    sndstream_close(s);
    ASSERT_EQ(load_sample_file(mp3.c_str(), "native", nullptr, &sample, &bytes, &freq, &format, nullptr), 0);
    EXPECT_EQ(sample->frames, int(all.size()));
    EXPECT_EQ(bytes, int(all.size()) * 2);
    free_pcm_sample(sample);
}

TEST_F(Native, FlacRampDecodesAndSeeksExactly) {
    const int frames = 100000;
    const auto r = ramp(frames);
    const std::string raw = path("ramp.raw");
    write(raw, std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(r.data()),
                                    reinterpret_cast<const uint8_t *>(r.data() + r.size())));
    const std::string p = ffmpeg("-f s16le -ar 22050 -ac 1 -i " + raw, "ramp.flac");
    if (p.empty()) GTEST_SKIP() << "no ffmpeg";
    soundstreaminfo *s = nullptr;
    ASSERT_EQ(sndstream_open("native", p.c_str(), nullptr, 0, 1, &s, nullptr), 0);
    EXPECT_EQ(s->length, frames);
    EXPECT_EQ(s->frequency, 22050);
    EXPECT_EQ(read_all(s), r);
    for (int target : {0, 1, 4095, 4096, 30001, 77777, frames - 1}) {
        sndstream_seek(s, target);
        int16_t v[3] = {};
        int end = 0;
        const int got = sndstream_read(s, v, 3, &end);
        ASSERT_GE(got, 1) << target;
        for (int i = 0; i < got; i++) EXPECT_EQ(v[i], r[size_t(target + i)]) << target;
    }
    sndstream_close(s);
}

TEST_F(Native, MpegBitrateProbe) {
    const std::string cbr = ffmpeg("-f lavfi -i sine=duration=2 -b:a 96k -write_xing 0 -id3v2_version 0", "plain.mp3");
    if (cbr.empty()) GTEST_SKIP() << "no ffmpeg";
    soundstreaminfo *s = nullptr;
    ASSERT_EQ(sndstream_open("native", cbr.c_str(), nullptr, 0, 1, &s, nullptr), 0);
    EXPECT_EQ(s->bitrate, 96);
    sndstream_close(s);

    // an ID3v2.4 tag with a footer in front of the same frames
    auto audio = bytes(cbr);
    const int body = 3000;
    std::vector<uint8_t> tagged = {'I', 'D', '3', 4, 0, 0x10, 0, 0, uint8_t(body >> 7), uint8_t(body & 0x7F)};
    tagged.insert(tagged.end(), body, 0);
    const uint8_t footer[] = {'3', 'D', 'I', 4, 0, 0x10, 0, 0, uint8_t(body >> 7), uint8_t(body & 0x7F)};
    tagged.insert(tagged.end(), footer, footer + 10);
    EXPECT_EQ(id3v2_tag_size(tagged.data(), int(tagged.size())), 10 + body + 10);
    tagged.insert(tagged.end(), audio.begin(), audio.end());
    const std::string tp = path("tagged.mp3");
    write(tp, tagged);
    ASSERT_EQ(sndstream_open("native", tp.c_str(), nullptr, 0, 1, &s, nullptr), 0);
    EXPECT_EQ(s->bitrate, 96);
    sndstream_close(s);

    // a tag longer than the first read: the probe reads again from the tag's end
    std::vector<uint8_t> big = {'I', 'D', '3', 3, 0, 0, 0, 1, 0, 0}; // 16384 bytes of tag body
    big.insert(big.end(), 16384, 0);
    big.insert(big.end(), audio.begin(), audio.end());
    const std::string bp = path("big.mp3");
    write(bp, big);
    ASSERT_EQ(sndstream_open("native", bp.c_str(), nullptr, 0, 1, &s, nullptr), 0);
    EXPECT_EQ(s->bitrate, 96);
    sndstream_close(s);

    // Xing VBR: the average over the file
    const std::string vbr = ffmpeg("-f lavfi -i sine=duration=2 -q:a 6", "vbr.mp3");
    ASSERT_FALSE(vbr.empty());
    ASSERT_EQ(sndstream_open("native", vbr.c_str(), nullptr, 0, 1, &s, nullptr), 0);
    const auto v = bytes(vbr);
    const int tag = id3v2_tag_size(v.data(), int(v.size()));
    EXPECT_EQ(s->bitrate, int(double(v.size() - tag) / (double(s->length) / s->frequency) / 128));
    sndstream_close(s);
}

TEST(NativeProbe, FrameHeaders) {
    struct Case {
        std::vector<uint8_t> b;
        int bitrate;
    };
    const Case cases[] = {
        {{0xFF, 0xFB, 0x90, 0x00}, 128}, // MPEG-1 layer III index 9
        {{0xFF, 0xFD, 0x90, 0x00}, 160}, // MPEG-1 layer II
        {{0xFF, 0xF3, 0x90, 0x00}, 80},  // MPEG-2 layer III
        {{0xFF, 0xE3, 0x90, 0x00}, 0},   // MPEG-2.5 is not looked at
        {{0xFF, 0xFB, 0xF0, 0x00}, 0},   // bad bitrate index
        {{0xFF, 0xF9, 0x90, 0x00}, 0},   // layer 0 (reserved)
        {{0xFE, 0xFB, 0x90, 0x00}, 0},   // no sync
        {{0xFF, 0xFB, 0x90}, 0},         // short
    };
    for (const auto &c : cases) {
        int vbr = -1;
        EXPECT_EQ(mpeg_frame_bitrate(c.b.data(), int(c.b.size()), 0, &vbr), c.bitrate);
    }
    std::vector<uint8_t> x = {0xFF, 0xFB, 0x90, 0x00};
    x.resize(40, 0);
    std::memcpy(x.data() + 4, "Xing", 4);
    int vbr = 0;
    EXPECT_EQ(mpeg_frame_bitrate(x.data(), int(x.size()), 0, &vbr), 128);
    EXPECT_EQ(vbr, 1);
    EXPECT_EQ(id3v2_tag_size(reinterpret_cast<const uint8_t *>("ID3\x04\x00\x00\x00\x00\x00\x80"), 10), 0);
}

TEST_F(Native, RefusesWhatIsNotAudio) {
    const std::string junk = path("junk.bin");
    write(junk, std::vector<uint8_t>(5000, 0x41));
    soundstreaminfo *s = nullptr;
    EXPECT_EQ(sndstream_open("native", junk.c_str(), nullptr, 0, 1, &s, nullptr), ERR_OPENSOUND2);
    const std::string video = ffmpeg("-f lavfi -i color=c=red:s=32x32:d=0.2 -c:v ffv1", "video.mkv");
    if (!video.empty()) {
        EXPECT_EQ(sndstream_open("native", video.c_str(), nullptr, 0, 1, &s, nullptr), ERR_OPENSOUND2);
    }
    EXPECT_EQ(sndstream_open("native", path("missing.mp3").c_str(), nullptr, 0, 1, &s, nullptr), ERR_READFILE);
}

// An A-law WAVE (which only FFmpeg reads) with an INFO list before its data: it opens while the list
// fits in the file, and is refused at once when the list claims more than the file holds, which would
// make FFmpeg allocate what the entries claim.
TEST_F(Native, WaveWhoseInfoListOverrunsTheFileIsRefused) {
    auto le32 = [](std::vector<uint8_t> &b, uint32_t v) {
        for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
    };
    auto wave = [&](uint32_t list_size, uint32_t entry_size) {
        std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
        le32(b, 16);
        for (uint8_t v : {6, 0, 1, 0}) b.push_back(v); // A-law, mono
        le32(b, 8000);
        le32(b, 8000);
        for (uint8_t v : {1, 0, 8, 0}) b.push_back(v);
        b.insert(b.end(), {'L', 'I', 'S', 'T'});
        le32(b, list_size);
        b.insert(b.end(), {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T'});
        le32(b, entry_size);
        b.insert(b.end(), {'t', 'e', 's', 't', 0, 0});
        b.insert(b.end(), {'d', 'a', 't', 'a'});
        le32(b, 800);
        for (int i = 0; i < 800; i++) b.push_back(uint8_t(0xD5 ^ (i & 0x7F)));
        const uint32_t riff = uint32_t(b.size() - 8);
        std::memcpy(b.data() + 4, &riff, 4);
        return b;
    };
    const std::string good = path("good.wav"), cut = path("cut.wav");
    write(good, wave(4 + 8 + 6, 6));
    write(cut, wave(0x7FFFFF00u, 0x7FFFFF00u - 12));
    soundstreaminfo *s = nullptr;
    ASSERT_EQ(sndstream_open("native", good.c_str(), nullptr, 0, 1, &s, nullptr), 0);
    EXPECT_EQ(read_all(s).size(), 800u);
    sndstream_close(s);
    // the peak memory of the process shows whether the entries' claimed sizes were allocated
    auto peak_kb = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return long(u.ru_maxrss);
    };
    const long before = peak_kb();
    EXPECT_EQ(sndstream_open("native", cut.c_str(), nullptr, 0, 1, &s, nullptr), ERR_OPENSOUND2);
    EXPECT_LT(peak_kb() - before, 256L * 1024);
}
