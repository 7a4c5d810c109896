// The FFmpeg-based "native" loader on files that ffmpeg and sox make at test time: each kind opens,
// names itself and streams; a FLAC ramp decodes and seeks exactly; lossy files seek, pause and loop onto
// ffmpeg's own decode; the MPEG bitrate probe reads CBR, Xing VBR and files behind an ID3v2 tag with a
// footer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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
#include "os/qmos_locale.h"
#include "native/ffapi.h"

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

// FFmpeg is opened on the first native open; where its libraries are missing, a file that it would
// decode is in an unknown format (1357) and a missing file still cannot be read (1045).
TEST_F(Native, WithoutFfmpegAFileIsInAnUnknownFormat) {
    const std::string mp3 = ffmpeg("-f lavfi -i sine=frequency=440:duration=0.3 -c:a libmp3lame", "tone.mp3");
    if (mp3.empty()) GTEST_SKIP() << "no ffmpeg";
    soundstreaminfo *s = nullptr;
    const std::string missing = path("missing.mp3");
    ff_pretend_missing(true);
    EXPECT_EQ(sndstream_open("native", mp3.c_str(), nullptr, 0, 1, &s, nullptr), ERR_OPENSOUND2);
    EXPECT_EQ(sndstream_open("native", missing.c_str(), nullptr, 0, 1, &s, nullptr), ERR_READFILE);
    ff_pretend_missing(false);
    ASSERT_EQ(sndstream_open("native", mp3.c_str(), nullptr, 0, 1, &s, nullptr), 0);
    EXPECT_STREQ(osaudio_format_name(s), "MPEG Audio");
    EXPECT_GT(read_all(s).size(), 0u);
    sndstream_close(s);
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

// Seeks, pauses and loops of lossy files against the ffmpeg tool's own decode of the same file: what is
// read after a seek, and what the mixer plays after a pause and across a loop, is the reference decode
// from the target frame on (within the codec's rounding after a jump into the middle).
namespace {

class NativeAgainstReference : public Native {
  protected:
    void SetUp() override {
        Native::SetUp();
        qmos_init_event_queue();
        ASSERT_EQ(audio_module_init(), 0);
        audio_use_device(0);
    }
    void TearDown() override {
        audio_close();
        Native::TearDown();
    }
    // The whole file as ffmpeg decodes it, 16-bit interleaved.
    std::vector<int16_t> reference(const std::string &file) {
        const std::string raw = path("ref.raw");
        if (!make("ffmpeg -nostdin -y -loglevel error -i " + file + " -f s16le -c:a pcm_s16le " + raw))
            return {};
        const auto b = bytes(raw);
        std::vector<int16_t> out(b.size() / 2);
        std::memcpy(out.data(), b.data(), out.size() * 2);
        return out;
    }
    // The mixer's output as 16-bit values (the output runs at the stream's rate, at full volume and
    // centred, so each value is exactly the stream's).
    static std::vector<int16_t> played(int frames, int channels) {
        std::vector<float> out(size_t(frames) * 2);
        audio_mix(out.data(), frames);
        std::vector<int16_t> v;
        for (int i = 0; i < frames; i++)
            for (int c = 0; c < channels; c++)
                v.push_back(int16_t(std::lround(out[size_t(2 * i + c)] * 32768)));
        return v;
    }
};

// The largest difference between got and the reference from frame at on.
int worst(const std::vector<int16_t> &got, const std::vector<int16_t> &ref, int64_t at, int channels) {
    if (at < 0 || size_t(at) * channels + got.size() > ref.size()) return 65536;
    int w = 0;
    for (size_t i = 0; i < got.size(); i++)
        w = std::max(w, std::abs(int(got[i]) - int(ref[size_t(at) * channels + i])));
    return w;
}

} // namespace

TEST_F(NativeAgainstReference, SeeksPausesAndLoopsMatchTheReferenceDecode) {
    struct Case {
        const char *file, *codec;
        int rounding; // what a decoder resumed in mid-stream may differ by
    };
    const Case cases[] = {
        {"noise.ogg", "libvorbis", 0},
        {"noise.opus", "libopus", 8},
        {"noise.mp3", "libmp3lame", 0},
        {"noise.m4a", "aac -aac_pns 0", 0}, // noise substitution draws new noise after a jump
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file =
            ffmpeg(std::string("-f lavfi -i anoisesrc=d=4:c=pink:r=44100:a=0.3:seed=7 -ac 2 -c:a ") + c.codec,
                   c.file);
        if (file.empty()) GTEST_SKIP() << "ffmpeg cannot make " << c.file;
        const auto ref = reference(file);
        ASSERT_FALSE(ref.empty());
        soundstreaminfo *s = nullptr;
        ASSERT_EQ(sndstream_open("native", file.c_str(), nullptr, 0, 1, &s, nullptr), 0);
        const int ch = s->channels, rate = s->frequency;
        const int64_t total = int64_t(ref.size()) / ch;
        const int n = rate / 10;
        std::vector<int16_t> got(size_t(n) * ch);
        int end = 0;
        ASSERT_EQ(sndstream_read(s, got.data(), n, &end), n);
        EXPECT_EQ(worst(got, ref, 0, ch), 0) << "from the start";
        for (int64_t target : {int64_t(rate / 2), int64_t(3 * rate), int64_t(0)}) {
            sndstream_seek(s, int(target));
            ASSERT_EQ(sndstream_read(s, got.data(), n, &end), n);
            EXPECT_LE(worst(got, ref, target, ch), target > rate ? c.rounding : 0) << "seek to " << target;
        }

        // the mixer: from 3 s on, 0.3 s, a pause, the rest played on from where it stopped
        audio_set_output_rate(rate);
        ASSERT_EQ(audio_open(nullptr), 0);
        const int part = 3 * rate / 10;
        sndstream_seek(s, 3 * rate);
        int music = 0, pass = 0, frame = 0;
        ASSERT_EQ(audio_play_music(nullptr, MUSIC_STREAM, s, nullptr, 1, 1, 64, -1, &music), 0);
        EXPECT_LE(worst(played(part, ch), ref, 3 * rate, ch), c.rounding) << "played";
        audio_music_stop(MUSIC_STREAM, s, &music, &pass, &frame);
        EXPECT_EQ(frame, 3 * rate + part);
        ASSERT_EQ(audio_play_music(nullptr, MUSIC_STREAM, s, nullptr, 1, pass, 64, -1, &music), 0);
        EXPECT_LE(worst(played(part, ch), ref, frame, ch), c.rounding) << "resumed";
        audio_music_stop(MUSIC_STREAM, s, nullptr, nullptr, nullptr);

        // two passes from 0.2 s before the end: the end, then the start again
        const int64_t tail = total - rate / 5;
        sndstream_seek(s, int(tail));
        ASSERT_EQ(audio_play_music(nullptr, MUSIC_STREAM, s, nullptr, 2, 1, 64, -1, &music), 0);
        const auto across = played(int(total - tail) + part, ch);
        const std::vector<int16_t> before(across.begin(), across.begin() + (total - tail) * ch);
        const std::vector<int16_t> after(across.begin() + (total - tail) * ch, across.end());
        EXPECT_LE(worst(before, ref, tail, ch), c.rounding) << "before the loop";
        EXPECT_EQ(worst(after, ref, 0, ch), 0) << "after the loop";
        audio_music_stop(MUSIC_STREAM, s, nullptr, nullptr, nullptr);
        audio_close();
        sndstream_close(s);
    }
}

// The container's duration of an Opus or MP3 file counts what the decoder drops by the stream's skip
// and padding information (Opus pre-skip, the encoder delay and padding of MP3): the stream's length is
// what decodes, as the ffmpeg tool decodes it, so that a music's duration is its audio's and the last
// frame is where a pass ends. Short files are measured from the start, longer ones from near their end.
TEST_F(NativeAgainstReference, LengthIsWhatDecodes) {
    struct Case {
        const char *file, *args;
        int64_t frames; // of the source
    };
    const Case cases[] = {
        {"short.opus", "-f lavfi -i sine=frequency=440:duration=1:sample_rate=48000 -c:a libopus", 48000},
        {"long.opus", "-f lavfi -i sine=frequency=440:duration=5:sample_rate=48000 -c:a libopus", 240000},
        {"short.mp3", "-f lavfi -i sine=frequency=440:duration=1 -c:a libmp3lame -b:a 128k", 44100},
        {"long.mp3", "-f lavfi -i sine=frequency=440:duration=5 -c:a libmp3lame -q:a 4", 220500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = ffmpeg(c.args, c.file);
        if (file.empty()) GTEST_SKIP() << "ffmpeg cannot make " << c.file;
        const auto ref = reference(file);
        ASSERT_EQ(int64_t(ref.size()), c.frames);
        soundstreaminfo *s = nullptr;
        ASSERT_EQ(sndstream_open("native", file.c_str(), nullptr, 0, 1, &s, nullptr), 0);
        EXPECT_EQ(s->length, c.frames);
        EXPECT_EQ(s->byte_length, c.frames * 2);
        EXPECT_EQ(music_stream_info(0, MUSIC_STREAM, s, nullptr), int(c.frames * 1000 / s->frequency));
        EXPECT_EQ(read_all(s), ref);
        // the last frame is the last one a pass reads, and a seek to 0 starts the next pass
        int16_t v[4] = {};
        int end = 0;
        sndstream_seek(s, s->length - 1);
        EXPECT_EQ(sndstream_read(s, v, 4, &end), 1);
        EXPECT_EQ(end, 1);
        sndstream_seek(s, 0);
        EXPECT_EQ(sndstream_read(s, v, 4, &end), 4);
        EXPECT_EQ(std::vector<int16_t>(v, v + 4), std::vector<int16_t>(ref.begin(), ref.begin() + 4));
        sndstream_close(s);
    }
}
