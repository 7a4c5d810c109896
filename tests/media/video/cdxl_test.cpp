// The CDXL reader through its decoder operations: rates, formats, pixels (palette, HAM6, HAM8) computed
// here from the format's rules, sound, seeking, and the files it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../test_util/tempdir.h"
#include "cdxl_file.h"
#include "media/video/cdxl.h"

using namespace cdxl_test;

namespace {

// Holds one open reader at a time. open() overwrites the handle without closing the old one, so a
// test that opens several files closes the handle and sets it to null in between; TearDown closes
// only the last.
class CdxlReaderTest : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm_cdxl_XXXXXX"); }
    void TearDown() override {
        if (handle) cdxl_close(handle);
        remove_dir();
    }
    void *open(const std::string &bytes) {
        put("v.cdxl", bytes);
        // Clearing the struct keeps values of an earlier open from satisfying the checks of the
        // next.
        std::memset(&format, 0, sizeof format);
        format.filesize = -2;
        handle = cdxl_open(path("v.cdxl").c_str(), &format);
        return handle;
    }
    // The next picture as 0x00RRGGBB words; false at the end.
    bool picture(std::vector<uint32_t> &pixels, double *pts = nullptr) {
        qmVideoPacket pkt;
        for (;;) {
            // Sound packets ahead of the picture are freed and skipped, so tests with sound can
            // still step picture by picture.
            if (cdxl_next_packet(handle, &pkt) != 0) return false;
            if (!pkt.audio) break;
            cdxl_free_packet(pkt.data);
        }
        std::vector<uint32_t> buf(size_t(format.width + 64) * format.height);
        void *planes[4] = {buf.data(), nullptr, nullptr, nullptr};
        int pitches[4] = {};
        qmVideoFrameOut out = {planes, pitches, 0, 0, -1, -1};
        EXPECT_EQ(cdxl_decode_picture(handle, pkt.data, &out), 0);
        // The decoder sets the pitch. Rows must be packed without padding, because the loop below
        // reads the buffer as one run of width x height words.
        EXPECT_EQ(pitches[0], format.width * 4);
        if (pts) *pts = out.pts_a;
        EXPECT_EQ(out.pts_b, -1.0);
        cdxl_free_packet(pkt.data);
        pixels.resize(size_t(format.width) * format.height);
        for (size_t i = 0; i < pixels.size(); i++) {
            const auto *b = reinterpret_cast<const uint8_t *>(&buf[i]); // bytes A, R, G, B
            // Building the word from single bytes gives the same value on any host byte order. The
            // first byte lands on top, so comparing with rgb12 also demands that it be zero.
            pixels[i] = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        }
        return true;
    }
    qmVideoFormat format{};
    void *handle = nullptr;
};

// Multiplying by 17 repeats the four bits in both halves of the byte: 0xA becomes 0xAA, and 0x5A5
// becomes 0x55AA55.
uint32_t rgb12(uint16_t c) {
    return uint32_t((c >> 8) & 15) * 17 << 16 | uint32_t((c >> 4) & 15) * 17 << 8 | uint32_t(c & 15) * 17;
}

// The chunk sizes sit on both sides of the two limits. For 13000 bytes, 153600 / 13000 gives about
// 11.8 pictures a second, so four chunks last 338 ms and 100 sound bytes a chunk make a sample
// rate of 1181, both cut to whole numbers.
TEST_F(CdxlReaderTest, RatesFollowTheChunkSize) {
    struct Case {
        int chunk;
        double bytes_per_second;
    } cases[] = {{13000, 153600}, {13001, 307200}, {40000, 307200}, {40001, 614400}};
    for (const Case &c : cases) {
        CdxlSpec s;
        s.chunk_size = c.chunk;
        s.sound = 100;
        s.frames = 4;
        ASSERT_NE(open(make_cdxl(s, {})), nullptr) << c.chunk;
        const double fps = c.bytes_per_second / c.chunk;
        EXPECT_DOUBLE_EQ(cdxl_frames_per_second(c.chunk), fps);
        EXPECT_EQ(format.duration, int(4 / fps * 1000));
        EXPECT_EQ(format.samplerate, int(100 * fps));
        EXPECT_EQ(format.channels, 1);
        EXPECT_EQ(format.argbframes, 1);
        EXPECT_EQ(format.flags & 1, 1);
        EXPECT_EQ(cdxl_frame_count(handle), 4);
        EXPECT_STREQ(cdxl_format_name(handle), "CDXL");
        std::vector<uint32_t> px;
        double pts = -1;
        ASSERT_TRUE(picture(px));
        ASSERT_TRUE(picture(px, &pts));
        EXPECT_DOUBLE_EQ(pts, 1 / fps);
        cdxl_close(handle);
        handle = nullptr;
    }
}

TEST_F(CdxlReaderTest, PalettePixels) {
    CdxlSpec s;
    s.width = 20; // rows padded to 32 pixels
    s.height = 3;
    s.depth = 3;
    s.palette_entries = 8;
    CdxlContent c;
    c.palette = {0x000, 0xF00, 0x0F0, 0x00F, 0x123, 0xABC, 0xFFF, 0x5A5};
    std::vector<int> pens(60);
    // The i / 7 term shifts the pattern along the picture: the three rows start with pens 6 apart
    // or otherwise unequal (0, 6 and 5), so a wrong row offset shows.
    for (int i = 0; i < 60; i++)
        pens[size_t(i)] = (i * 5 + i / 7) & 7;
    c.pens = {pens};
    ASSERT_NE(open(make_cdxl(s, c)), nullptr);
    EXPECT_EQ(format.channels, 0); // no sound: no audio server will start
    std::vector<uint32_t> px;
    ASSERT_TRUE(picture(px));
    for (int i = 0; i < 60; i++)
        EXPECT_EQ(px[size_t(i)], rgb12(c.palette[size_t(pens[size_t(i)])])) << i;
}

// The running colour of a HAM row, from the format's rules.
std::vector<uint32_t> ham_expected(const std::vector<int> &pens, const std::vector<uint16_t> &pal, int width,
                                   int bits) {
    std::vector<uint32_t> out;
    // The top two bits of a pen choose the action and the rest is data: four bits for HAM6, six
    // for HAM8.
    const int shift = bits == 6 ? 4 : 6, mask = (1 << shift) - 1;
    for (size_t row = 0; row < pens.size() / size_t(width); row++) {
        // Each row starts again from black; nothing carries over from the row above.
        uint32_t colour = 0;
        for (int x = 0; x < width; x++) {
            const int v = pens[row * size_t(width) + size_t(x)];
            // Data bits move to the top of the byte and the low bits stay zero: four bits 0xA give
            // 0xA0, not the 0xAA a palette colour would get, and six bits 0x3F give 0xFC.
            const uint32_t comp = bits == 6 ? uint32_t(v & mask) << 4 : uint32_t(v & mask) << 2;
            switch (v >> shift) {
            // With both control bits zero, v is itself the palette index. Codes 1, 2 and 3 replace
            // blue, red and green and keep the other two parts of the previous pixel.
            case 0: colour = rgb12(pal[size_t(v)]); break;
            case 1: colour = (colour & 0xFFFF00) | comp; break;
            case 2: colour = (colour & 0x00FFFF) | comp << 16; break;
            default: colour = (colour & 0xFF00FF) | comp << 8; break;
            }
            out.push_back(colour);
        }
    }
    return out;
}

TEST_F(CdxlReaderTest, HamPixels) {
    for (int bits : {6, 8}) {
        CdxlSpec s;
        s.width = 16;
        s.height = 2;
        s.depth = bits;
        s.info = 1;
        s.palette_entries = bits == 6 ? 16 : 64;
        CdxlContent c;
        for (int i = 0; i < s.palette_entries; i++)
            c.palette.push_back(uint16_t((i * 0x373) & 0xFFF));
        std::vector<int> pens(32);
        // The pens mix the actions. For HAM6 they begin 11, 48, 21, 58: a palette colour, then
        // green, blue and green changes.
        for (int i = 0; i < 32; i++)
            pens[size_t(i)] = (i * 37 + 11) & ((1 << bits) - 1);
        c.pens = {pens};
        ASSERT_NE(open(make_cdxl(s, c)), nullptr) << bits;
        std::vector<uint32_t> px;
        ASSERT_TRUE(picture(px));
        EXPECT_EQ(px, ham_expected(pens, c.palette, 16, bits)) << bits;
        cdxl_close(handle);
        handle = nullptr;
    }
}

TEST_F(CdxlReaderTest, SoundPacketsFollowTheirPicture) {
    CdxlSpec s;
    s.sound = 40;
    // Spare bytes behind the sound: the reader must skip them, or the second chunk would be read
    // 13 bytes too early.
    s.extra = 13;
    s.frames = 2;
    ASSERT_NE(open(make_cdxl(s, {})), nullptr);
    const double fps = cdxl_frames_per_second(chunk_bytes(s));
    for (int f = 0; f < 2; f++) {
        qmVideoPacket pic, snd;
        ASSERT_EQ(cdxl_next_packet(handle, &pic), 0);
        EXPECT_EQ(pic.audio, 0);
        ASSERT_EQ(cdxl_next_packet(handle, &snd), 0);
        EXPECT_EQ(snd.audio, 1);
        EXPECT_EQ(snd.size, 40 + 1080);
        EXPECT_DOUBLE_EQ(pic.pts, f / fps);
        EXPECT_DOUBLE_EQ(snd.pts, pic.pts);
        int16_t pcm[64] = {};
        qmAudioDecodeOut out = {pcm, 0x40000, 0, 0};
        cdxl_decode_sound(handle, snd.data, &out);
        // Forty 8-bit samples come out as 16-bit ones, so the length is 80 bytes.
        EXPECT_EQ(out.length, 80);
        EXPECT_EQ(out.done, 1);
        // The source byte becomes the high byte of the sample: frame 1, sample 3 is 10 and decodes
        // to 2560.
        for (int i = 0; i < 40; i++)
            EXPECT_EQ(pcm[i], int16_t(uint16_t(uint8_t(f * 7 + i)) << 8));
        cdxl_free_packet(pic.data);
        cdxl_free_packet(snd.data);
    }
    qmVideoPacket end;
    EXPECT_EQ(cdxl_next_packet(handle, &end), -1);
}

TEST_F(CdxlReaderTest, SeekPastTheEndLandsOnTheLastChunk) {
    CdxlSpec s;
    s.frames = 5;
    CdxlContent c;
    c.palette = {0x000, 0xF00, 0x0F0, 0x00F, 0xFF0};
    // Picture f is filled with pen f, so its first pixel tells which chunk was read.
    for (int f = 0; f < 5; f++)
        c.pens.push_back(std::vector<int>(32, f));
    ASSERT_NE(open(make_cdxl(s, c)), nullptr);
    EXPECT_EQ(cdxl_seek(handle, 1000000, 0), 0);
    std::vector<uint32_t> px;
    ASSERT_TRUE(picture(px));
    EXPECT_EQ(px[0], rgb12(0xFF0));
    EXPECT_FALSE(picture(px));
    const double fps = cdxl_frames_per_second(chunk_bytes(s));
    // The 80-byte chunks play at 1920 a second, so 2 / fps is 1.04 ms; cut to 1 and raised by 1,
    // the target is 2 ms. That is 3.84 chunks in, so chunk 3 is expected. The seek also has to
    // work after the stream has ended.
    cdxl_seek(handle, int64_t(2 / fps * 1000) + 1, 0);
    ASSERT_TRUE(picture(px));
    EXPECT_EQ(px[0], rgb12(0x00F));
}

TEST_F(CdxlReaderTest, RefusedFiles) {
    struct Case {
        const char *what;
        CdxlSpec spec;
        int byte = -1, value = 0; // one byte of the first header changed
    };
    CdxlSpec one;
    one.frames = 1;
    CdxlSpec small;
    small.chunk_size = 40; // smaller than its palette and planes
    CdxlSpec zero_depth;
    zero_depth.depth = 0;
    CdxlSpec deep;
    deep.depth = 9;
    CdxlSpec big_palette;
    // Entries take two bytes each, so 257 of them need 514 bytes, just over the limit of 512.
    big_palette.palette_entries = 257;
    CdxlSpec zero_width;
    zero_width.width = 0;
    const Case cases[] = {
        {"one chunk", one},
        {"chunk too small", small},
        {"depth 0", zero_depth},
        {"depth 9", deep},
        {"palette above 512", big_palette},
        {"width 0", zero_width},
        {"type 2", CdxlSpec{}, 0, 2},
        {"chunk size 0", CdxlSpec{}, 2, 0},
    };
    for (const Case &c : cases) {
        std::string bytes = make_cdxl(c.spec, {});
        if (c.byte >= 0) {
            bytes[size_t(c.byte)] = char(c.value);
            // The chunk size is a four-byte field at offset 2, so its other three bytes have to be
            // cleared as well.
            if (c.byte == 2) bytes[3] = bytes[4] = bytes[5] = 0;
        }
        EXPECT_EQ(open(bytes), nullptr) << c.what;
    }
    // shorter than one header, and a header alone
    EXPECT_EQ(open(make_cdxl(one, {}).substr(0, 7)), nullptr);
    EXPECT_EQ(open(make_cdxl(one, {}).substr(0, 32)), nullptr);
}

TEST_F(CdxlReaderTest, ADisagreeingChunkEndsTheStream) {
    CdxlSpec s;
    s.frames = 3;
    std::string bytes = make_cdxl(s, {});
    // Offset 19 of a chunk header holds the plane count. Opening still succeeds; the mismatch
    // shows only when the second chunk is reached, and the intact third one is not delivered
    // either.
    bytes[size_t(chunk_bytes(s)) + 19] = 8; // the second chunk claims 8 planes
    ASSERT_NE(open(bytes), nullptr);
    std::vector<uint32_t> px;
    EXPECT_TRUE(picture(px));
    EXPECT_FALSE(picture(px));
}

TEST_F(CdxlReaderTest, SoundBelowOneHertzIsDropped) {
    // a chunk of 700 KB plays at under 1 picture a second: one sound byte a chunk is below 1 Hz
    CdxlSpec slow;
    // The chunk comes to 700,081 bytes, and 614400 / 700081 is about 0.88 pictures a second. One
    // sound byte a chunk then gives a sample rate that cuts to 0, so the file is treated as
    // silent.
    slow.extra = 700000;
    slow.sound = 1;
    slow.frames = 2;
    ASSERT_LT(cdxl_frames_per_second(chunk_bytes(slow)), 1.0);
    ASSERT_NE(open(make_cdxl(slow, {})), nullptr);
    EXPECT_EQ(format.channels, 0);
    EXPECT_EQ(format.samplerate, 0);
    std::vector<uint32_t> px;
    EXPECT_TRUE(picture(px));
    EXPECT_TRUE(picture(px)); // the sound byte was passed over with the chunk's rest
    EXPECT_FALSE(picture(px));
}

} // namespace
