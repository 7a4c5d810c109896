// The AVI reader on files built here: uncompressed frames through either kind of index or none, the
// index dropped for a palette change, Motion JPEG frames repaired, and the files it must refuse.
#include <gtest/gtest.h>

#include <memory>

#include "anim_files.h"
#include "media/anim/anim_codecs.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"

using namespace animfiles;
using codec_test::MemStream;

namespace {

std::vector<uint32_t> random_argb(std::mt19937 &rng, int n) {
    std::vector<uint32_t> v(static_cast<size_t>(n));
    for (auto &c : v)
        c = rng() & 0xFFFFFF;
    return v;
}

struct AviOpened {
    std::unique_ptr<MemStream> bytes;
    qmAviReader *r = nullptr;
    int w = 0, h = 0, frames = 0;
    explicit AviOpened(const Bytes &file) : bytes(std::make_unique<MemStream>(file)) {
        r = avi_reader_open(bytes->release(), &w, &h, &frames);
    }
    ~AviOpened() { avi_reader_close(r); }
    std::vector<uint32_t> frame(int n) {
        uint32_t *px = avi_reader_load_frame(r, n);
        if (!px) return {};
        std::vector<uint32_t> out(px, px + size_t(w) * h);
        qmos_free(px);
        return out;
    }
};

struct DibAnim {
    AviSpec spec;
    std::vector<std::vector<uint32_t>> pictures;
};

DibAnim dib_anim(int frames, uint32_t seed) {
    std::mt19937 rng(seed);
    DibAnim a;
    for (int i = 0; i < frames; i++) {
        a.pictures.push_back(random_argb(rng, a.spec.w * a.spec.h));
        a.spec.frames.push_back(to_dib(a.pictures.back(), a.spec.w, a.spec.h));
    }
    return a;
}

TEST(AviReader, UncompressedFramesThroughEveryKindOfIndex) {
    struct Case {
        const char *name;
        int index;
        bool palette_change, audio;
    };
    for (const Case c :
         {Case{"no idx1", 0, false, false}, Case{"movi offsets", 1, false, true},
          Case{"absolute offsets", 2, false, true}, Case{"palette change drops it", 1, true, false}}) {
        DibAnim a = dib_anim(5, 3);
        a.spec.index = c.index, a.spec.palette_change = c.palette_change, a.spec.audio = c.audio;
        AviOpened o(make_avi(a.spec));
        ASSERT_NE(o.r, nullptr) << c.name;
        EXPECT_EQ(o.frames, 5);
        for (int n : {0, 1, 2, 3, 4, 0, 3, 1, 4, 2, 2})
            EXPECT_EQ(o.frame(n), a.pictures[size_t(n)]) << c.name << " frame " << n;
        EXPECT_EQ(avi_reader_frame_delay(o.r, 1), 0);
    }
}

TEST(AviReader, RefusedFiles) {
    struct Case {
        const char *name;
        void (*change)(AviSpec &);
    };
    const Case cases[] = {
        {"audio that is not PCM", [](AviSpec &s) { s.audio = true, s.audio_tag = 0x55; }},
        {"a vids size unlike the main header's", [](AviSpec &s) { s.vids_w_delta = 1; }},
        {"16-bit video", [](AviSpec &s) { s.bits = 16; }},
        {"32-bit video", [](AviSpec &s) { s.bits = 32; }},
        {"an unknown handler", [](AviSpec &s) { s.handler = "cvid"; }},
    };
    for (const Case &c : cases) {
        DibAnim a = dib_anim(2, 4);
        c.change(a.spec);
        AviOpened o(make_avi(a.spec));
        EXPECT_EQ(o.r, nullptr) << c.name;
    }
    // header fields: no frames, too many streams, a main header of the wrong size, a cut file
    DibAnim a = dib_anim(2, 4);
    const Bytes good = make_avi(a.spec);
    const size_t avih_at = 12 + 12; // RIFF header, LIST hdrl header
    auto refused = [&](size_t at, std::vector<uint8_t> bytes) {
        Bytes f = good;
        for (size_t i = 0; i < bytes.size(); i++)
            f[at + i] = bytes[i];
        AviOpened o(f);
        return o.r == nullptr;
    };
    EXPECT_TRUE(refused(avih_at + 8 + 16, {0, 0, 0, 0}));
    EXPECT_TRUE(refused(avih_at + 8 + 24, {17, 0, 0, 0}));
    EXPECT_TRUE(refused(avih_at + 8 + 32, {0, 0, 0, 0x80}));
    EXPECT_TRUE(refused(avih_at + 4, {60, 0, 0, 0}));
    AviOpened cut(Bytes(good.begin(), good.begin() + 100));
    EXPECT_EQ(cut.r, nullptr);
    // an idx1 that claims more entries than the file holds
    Bytes f = good;
    const size_t idx = f.size() - (8 + 2 * 16);
    ASSERT_EQ(std::string(f.begin() + long(idx), f.begin() + long(idx + 4)), "idx1");
    f[idx + 7] = 0x7F;
    AviOpened big(f);
    EXPECT_EQ(big.r, nullptr);
}

TEST(AviReader, FifthStreamHeaderIsKept) {
    DibAnim a = dib_anim(2, 5);
    a.spec.extra_streams = 4;
    AviOpened o(make_avi(a.spec));
    ASSERT_NE(o.r, nullptr);
    EXPECT_EQ(o.frame(1), a.pictures[1]);
}

TEST(AviReader, WrongChunkSizeFailsOneFrame) {
    DibAnim a = dib_anim(3, 6);
    a.spec.frames[1].pop_back();
    AviOpened o(make_avi(a.spec));
    ASSERT_NE(o.r, nullptr);
    EXPECT_EQ(o.frame(0), a.pictures[0]);
    EXPECT_TRUE(o.frame(1).empty());
    EXPECT_EQ(o.frame(2), a.pictures[2]);
    EXPECT_EQ(o.frame(0), a.pictures[0]);
}

// What the header and the chunks announce is held to what the file holds: a 232-byte file whose one
// chunk announces a whole 16384 x 16384 picture fails that frame with no buffer made for it (the
// reader stays open, as an anim played from disk keeps it), and a frame count beyond what its movi list
// can hold is cut to that.
TEST(AviReader, WhatTheFileCannotHoldGetsNoMemory) {
    const Bytes f = avi_chunk_beyond_file();
    ASSERT_EQ(f.size(), 232u);
    ASSERT_EQ(std::string(f.end() - 8, f.end() - 4), "00db");
    ASSERT_EQ(get_le32(f, f.size() - 4), 805306368u);
    const size_t before = codec_test::heap_in_use();
    {
        AviOpened o(f);
        ASSERT_NE(o.r, nullptr);
        EXPECT_EQ(o.frames, 1);
        EXPECT_TRUE(o.frame(0).empty());
        EXPECT_LT(int64_t(codec_test::heap_in_use()) - int64_t(before), int64_t(1) << 20);
    }
    // three frames of 8 x 4 whose main header counts a million
    DibAnim a = dib_anim(3, 8);
    a.spec.index = 0;
    Bytes many = make_avi(a.spec);
    const size_t total_at = 12 + 12 + 8 + 16;
    ASSERT_EQ(get_le32(many, total_at), 3u);
    many[total_at + 2] = 0x0F; // 983,043 frames
    AviOpened o(many);
    ASSERT_NE(o.r, nullptr);
    EXPECT_EQ(o.frames, 3);
    EXPECT_EQ(o.frame(2), a.pictures[2]);
}

// A JPEG of the picture from the codecs' encoder (standard Huffman tables).
Bytes encode_jpeg(const std::vector<uint32_t> &px, int w, int h) {
    qmJpegEncodeJob job = {};
    job.pixels = px.data(), job.bytes_per_row = w * 4, job.width = w, job.height = h, job.quality = 90;
    jpeg_encode_memory(&job);
    Bytes out(job.data, job.data + job.size);
    jpeg_memory_free(job.memory);
    return out;
}

std::vector<uint32_t> decode_jpeg(const Bytes &jpeg) {
    MemStream s(jpeg);
    int w = 0, h = 0;
    uint32_t *px = nullptr;
    if (jpeg_decode(s.get(), 0, 0, &w, &h, &px)) return {};
    std::vector<uint32_t> out(px, px + size_t(w) * h);
    std::free(px);
    return out;
}

// The JPEG without its DHT segments and with "AVI1" for "JFIF", as some AVI writers leave it.
Bytes strip_tables(const Bytes &jpeg) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const size_t len = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (jpeg[at + 1] != 0xC4)
            out.insert(out.end(), jpeg.begin() + long(at), jpeg.begin() + long(at + 2 + len));
        at += 2 + len;
    }
    out.insert(out.end(), jpeg.begin() + long(at), jpeg.end());
    if (out.size() > 10 && std::equal(out.begin() + 6, out.begin() + 10, "JFIF"))
        std::copy_n("AVI1", 4, out.begin() + 6);
    return out;
}

TEST(AviReader, MotionJpegWithAndWithoutTables) {
    std::mt19937 rng(7);
    AviSpec s;
    s.w = 32, s.h = 16, s.handler = "MJPG", s.compression = "MJPG";
    std::vector<std::vector<uint32_t>> want;
    for (int i = 0; i < 3; i++) {
        std::vector<uint32_t> px(32 * 16);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 32; x++)
                px[size_t(y) * 32 + x] =
                    uint32_t((x * 8 + i * 40) & 0xFF) << 16 | uint32_t(y * 16) << 8 | (rng() & 0x3F);
        const Bytes jpeg = encode_jpeg(px, 32, 16);
        want.push_back(decode_jpeg(jpeg));
        const Bytes stripped = strip_tables(jpeg);
        ASSERT_LT(stripped.size(), jpeg.size() - 400);
        s.frames.push_back(i == 1 ? jpeg : stripped);
    }
    AviOpened o(make_avi(s));
    ASSERT_NE(o.r, nullptr);
    for (int n : {0, 1, 2, 1, 0})
        EXPECT_EQ(o.frame(n), want[size_t(n)]) << n;
}

} // namespace
