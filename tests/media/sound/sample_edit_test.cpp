// Frame copies and the mixer without the engine: the copy options (offset, start, end, loop, including
// offsets at and past the span), format conversions, and the mix formulas against values computed here.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/errcodes.h"
#include "media/sound/sample_edit.h"

namespace {

// A platform sample over a vector of bytes the test keeps.
struct Pcm {
    std::vector<uint8_t> bytes;
    qmPcmSample p{};
    Pcm(std::vector<uint8_t> b, int bits, int channels, int flags) : bytes(std::move(b)) {
        p.data = bytes.data();
        p.bits = bits;
        p.channels = channels;
        p.bytes_per_frame = bits / 8 * channels;
        p.flags = flags;
        p.frames = int(bytes.size()) / p.bytes_per_frame;
    }
};

std::vector<int16_t> copy16(const Pcm &src, int frames, const qmCopyOptions &opt, int *rc, int channels = 1) {
    std::vector<int16_t> out(size_t(frames) * channels, 12345);
    *rc = sample_copy_frames(&src.p, {16, 1, channels, 0}, frames, opt, out.data());
    return out;
}

} // namespace

TEST(SampleCopy, OptionsTable) {
    // four signed 8-bit frames; 16-bit output holds value x 256
    const Pcm src({10, 20, 30, 40}, 8, 1, SNDFLAG_SIGNED);
    struct Case {
        const char *what;
        qmCopyOptions opt;
        std::vector<int> expect; // source values, 0 silence
    };
    const Case cases[] = {
        {"defaults loop", {}, {10, 20, 30, 40, 10, 20}},
        {"no loop ends in silence", {0, 0, 0, 0}, {10, 20, 30, 40, 0, 0}},
        {"offset", {1, 2, 0, 0}, {30, 40, 10, 20, 30, 40}},
        {"offset at the span wraps", {1, 4, 0, 0}, {10, 20, 30, 40, 10, 20}},
        {"offset past the span wraps", {1, 6, 0, 0}, {30, 40, 10, 20, 30, 40}},
        {"offset at the span without loop: silence", {0, 4, 0, 0}, {0, 0, 0, 0, 0, 0}},
        {"offset far past without loop: silence", {0, 1000, 0, 0}, {0, 0, 0, 0, 0, 0}},
        {"start and end", {1, 0, 1, 3}, {20, 30, 20, 30, 20, 30}},
        {"start, end and a wrapping offset", {1, 5, 1, 3}, {30, 20, 30, 20, 30, 20}},
        {"start to the source's end", {0, 0, 2, 0}, {30, 40, 0, 0, 0, 0}},
        {"start at the source's end: silence", {1, 0, 4, 0}, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        int rc = -1;
        const auto out = copy16(src, 6, c.opt, &rc);
        ASSERT_EQ(rc, 0) << c.what;
        for (size_t k = 0; k < out.size(); k++) EXPECT_EQ(out[k], c.expect[k] * 256) << c.what << " frame " << k;
    }
    const qmCopyOptions refused[] = {
        {1, -1, 0, 0}, {1, 0, -1, 0}, {1, 0, 0, -1}, {1, 0, 3, 3}, {1, 0, 3, 2}, {1, 0, 0, 5}, {1, 0, 5, 0},
    };
    for (const qmCopyOptions &o : refused) {
        int rc = 0;
        copy16(src, 2, o, &rc);
        EXPECT_EQ(rc, ERR_SMPRANGE) << o.offset << " " << o.start << " " << o.end;
    }
}

TEST(SampleCopy, EmptySourceGivesSilence) {
    const Pcm src({}, 8, 1, SNDFLAG_SIGNED);
    int rc = -1;
    const auto out = copy16(src, 3, {}, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, std::vector<int16_t>(3, 0));
}

TEST(SampleCopy, FormatConversions) {
    // unsigned 8-bit source: value - 128
    const Pcm u8({128, 255, 0}, 8, 1, 0);
    std::vector<uint8_t> o(3);
    ASSERT_EQ(sample_copy_frames(&u8.p, {8, 1, 1, 0}, 3, {}, o.data()), 0);
    EXPECT_EQ(o, (std::vector<uint8_t>{0, 127, uint8_t(-128)}));
    // to unsigned 8-bit: silence is 128
    ASSERT_EQ(sample_copy_frames(&u8.p, {8, 0, 1, 0}, 3, {0, 2, 0, 0}, o.data()), 0);
    EXPECT_EQ(o, (std::vector<uint8_t>{0, 128, 128}));
    // big-endian 16-bit source to signed 8-bit: value / 256, truncated toward zero
    const Pcm be({0x12, 0x34, 0xFF, 0x01, 0x80, 0x00}, 16, 1, SNDFLAG_SIGNED | SNDFLAG_BIG_ENDIAN);
    ASSERT_EQ(sample_copy_frames(&be.p, {8, 1, 1, 0}, 3, {}, o.data()), 0);
    EXPECT_EQ(o, (std::vector<uint8_t>{0x12, 0, 0x80})); // -255 / 256 is 0
    // ... and to big-endian 16-bit output: the byte order is kept
    std::vector<uint8_t> w(6);
    ASSERT_EQ(sample_copy_frames(&be.p, {16, 1, 1, 1}, 3, {}, w.data()), 0);
    EXPECT_EQ(w, be.bytes);
    // a mono source feeds both sides; a stereo source gives its left side to mono
    const Pcm mono({5, 6}, 8, 1, SNDFLAG_SIGNED);
    int rc = -1;
    EXPECT_EQ(copy16(mono, 2, {}, &rc, 2), (std::vector<int16_t>{5 * 256, 5 * 256, 6 * 256, 6 * 256}));
    const Pcm stereo({1, 2, 3, 4}, 8, 2, SNDFLAG_SIGNED);
    EXPECT_EQ(copy16(stereo, 2, {}, &rc), (std::vector<int16_t>{256, 3 * 256}));
}

namespace {

std::vector<int16_t> mix16(const std::vector<qmMixSource> &s, int frames, int format = FMT_S16) {
    std::vector<uint8_t> out;
    EXPECT_EQ(mix_samples(s, frames, 8000, format, &out), 0);
    std::vector<int16_t> v(out.size() / 2);
    std::memcpy(v.data(), out.data(), v.size() * 2);
    return v;
}

} // namespace

TEST(SampleMix, OneSourceReproducesIt) {
    std::vector<uint8_t> b;
    const int16_t values[] = {0, 1, -1, 32767, -32768, 1234, -4321};
    for (int16_t v : values) b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8));
    const Pcm src(b, 16, 1, SNDFLAG_SIGNED);
    EXPECT_EQ(mix16({{&src.p, 8000}}, 7), std::vector<int16_t>(std::begin(values), std::end(values)));
}

TEST(SampleMix, Formulas) {
    const Pcm a({100, 100, 100, 100}, 8, 1, SNDFLAG_SIGNED);
    const Pcm b({uint8_t(-50), 10, 20, 30}, 8, 1, SNDFLAG_SIGNED);
    // a starts at once for 2 frames, b at frame 1 at double pitch without loop, scaled by a half
    qmMixSource sa{&a.p, 8000};
    sa.length = 2;
    qmMixSource sb{&b.p, 16000};
    sb.threshold = 1;
    sb.loop = 0;
    sb.scale = 0.5;
    const auto out = mix16({sa, sb}, 5);
    // 24-bit sums: 8-bit value x 65536; output 16-bit = sum >> 8
    const auto v = [](double x) { return int16_t(int64_t(x * 65536) >> 8); };
    EXPECT_EQ(out, (std::vector<int16_t>{v(100), v(100 - 25), v(10), 0, 0}));
    // sums clamp to 24 bits; stereo output keeps both sides; 8-bit output shifts by 16
    const Pcm loud({127, 127}, 8, 1, SNDFLAG_SIGNED);
    const auto clamped = mix16({{&loud.p, 8000}, {&loud.p, 8000}}, 1, FMT_S16S);
    EXPECT_EQ(clamped, (std::vector<int16_t>{32767, 32767}));
    std::vector<uint8_t> o8;
    ASSERT_EQ(mix_samples({{&b.p, 8000}}, 2, 8000, FMT_S8, &o8), 0);
    EXPECT_EQ(o8, (std::vector<uint8_t>{uint8_t(-50), 10}));
    // looping wraps to the source's length; a source past its end without loop stops
    qmMixSource looped{&b.p, 8000};
    looped.offset = 3;
    EXPECT_EQ(mix16({looped}, 3), (std::vector<int16_t>{30 * 256, -50 * 256, 10 * 256}));
    looped.loop = 0;
    EXPECT_EQ(mix16({looped}, 3), (std::vector<int16_t>{30 * 256, 0, 0}));
    // an offset far past the length wraps too (it is not cast beyond 64 bits)
    looped.loop = 1;
    looped.offset = 1e18;
    EXPECT_EQ(mix16({looped}, 2), (std::vector<int16_t>{-50 * 256, 10 * 256}));
    looped.offset = 1e300;
    looped.loop = 0;
    EXPECT_EQ(mix16({looped}, 1), (std::vector<int16_t>{0}));
}
