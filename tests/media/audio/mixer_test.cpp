// The mixer's arithmetic: formats, volume and balance, the linear resampler (to the end of each pass) and
// clamping, each checked against floats computed here from the formulas, on both the fast and the generic
// path.
#include "audio_fixture.h"

using namespace audiotest;

namespace {

// The volume runs along a cube root: 64 gives 1, 8 gives 0.5, 1 gives 0.25 and 0 gives silence.
float gain(int v) {
    return std::cbrt(float(v) / 64.0f);
}
// The ends and the middle are pinned. Without its own case 128 would give 128/255, about 0.502,
// and left_gain would fall just short of full at the centre.
float pan_of(int p) {
    return p == 0 ? 0.0f : p == 255 ? 1.0f : p == 128 ? 0.5f : float(p) / 255.0f;
}
// The left side keeps full weight up to the middle, then falls in a straight line to 0 at 255. At
// volume 1 and pan 200 it is 0.25 x 0.431, about 0.108.
float left_gain(int v, int p) {
    return gain(v) * std::fmin(1.0f, 2.0f - 2.0f * pan_of(p));
}
float right_gain(int v, int p) {
    return gain(v) * std::fmin(1.0f, 2.0f * pan_of(p));
}

// The size of left tells the test how many frames to check, so left and right need the same
// length.
struct FormatCase {
    int format;
    bool big;
    std::vector<uint8_t> data;
    std::vector<float> left, right; // expected before gains
};

// Each test hands the parameter to audio_mix_generic_only before it renders anything: true asks
// for the generic path, false for the fast one.
class Mixer : public AudioTable, public ::testing::WithParamInterface<bool> {};

TEST_P(Mixer, FormatsDecodeAndMonoGoesToBothSides) {
    audio_mix_generic_only(GetParam());
    // Formats 0 and 1 are unsigned bytes centred on 128, 2 and 3 signed bytes, 4 and 5 signed
    // 16-bit words; the odd ones interleave left and right. In format 1 the bytes 0, 255, 192, 64
    // make two frames: left -1 and 0.5, right 127/128 and -0.5.
    const std::vector<FormatCase> cases = {
        {0, false, {0, 128, 255}, {-1.0f, 0.0f, 127 / 128.0f}, {-1.0f, 0.0f, 127 / 128.0f}},
        {1, false, {0, 255, 192, 64}, {-1.0f, 64 / 128.0f}, {127 / 128.0f, -64 / 128.0f}},
        {2, false, {0x80, 0, 0x7F}, {-1.0f, 0.0f, 127 / 128.0f}, {-1.0f, 0.0f, 127 / 128.0f}},
        {3, false, {0x80, 0x40, 0x7F, 0xC0}, {-1.0f, 127 / 128.0f}, {0.5f, -0.5f}},
        {4,
         false,
         {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40},
         {-1.0f, 32767 / 32768.0f, 0.5f},
         {-1.0f, 32767 / 32768.0f, 0.5f}},
        {4,
         true,
         {0x80, 0x00, 0x7F, 0xFF, 0x40, 0x00},
         {-1.0f, 32767 / 32768.0f, 0.5f},
         {-1.0f, 32767 / 32768.0f, 0.5f}},
        {5, false, {0x00, 0x40, 0x00, 0xC0}, {0.5f}, {-0.5f}},
        {5, true, {0x40, 0x00, 0xC0, 0x00}, {0.5f}, {-0.5f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << (c.big ? " big-endian" : ""));
        Sample s(c.format, 1000, c.data, c.big);
        ASSERT_EQ(s.play(), 0);
        const auto out = render(int(c.left.size()) + 2);
        for (size_t i = 0; i < c.left.size(); i++) {
            EXPECT_FLOAT_EQ(out[2 * i], c.left[i]);
            EXPECT_FLOAT_EQ(out[2 * i + 1], c.right[i]);
        }
        EXPECT_EQ(out[2 * c.left.size()], 0.0f); // ended: silence after the last frame
        audio_reap_channels();
    }
}

TEST_P(Mixer, VolumesAndPansWeighTheSides) {
    audio_mix_generic_only(GetParam());
    const struct {
        int volume, pan;
    } cases[] = {{64, 128}, {8, 128}, {64, 0}, {64, 255}, {32, 64}, {1, 200}, {0, 128}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "volume " << c.volume << " pan " << c.pan);
        Sample s(4, 1000, s16le({16384, 16384}));
        ASSERT_EQ(s.play(c.volume, c.pan), 0);
        const auto out = render(2);
        EXPECT_FLOAT_EQ(out[0], 0.5f * left_gain(c.volume, c.pan));
        EXPECT_FLOAT_EQ(out[1], 0.5f * right_gain(c.volume, c.pan));
        audio_reap_channels();
    }
}

TEST_P(Mixer, ResamplesARampLinearlyWithA3232Phase) {
    audio_mix_generic_only(GetParam());
    audio_close();
    open_table(44100);
    std::vector<int> ramp;
    for (int i = 0; i < 400; i++)
        ramp.push_back(i * 50);
    Sample s(4, 32000, s16le(ramp));
    ASSERT_EQ(s.play(), 0);
    // Input frames per output frame in 32.32 fixed point, rounded down. Output 1 lies about 0.7256
    // of the way from 0 to 50, so it is expected near 36.28/32768.
    const uint64_t step = (uint64_t(32000) << 32) / 44100;
    const auto out = render(500);
    for (int k = 0; k < 500; k++) {
        const uint64_t phase = step * uint64_t(k);
        const size_t i = size_t(phase >> 32);
        // Keeps ramp[i + 1] in range; 500 outputs get no further than input frame 362.
        if (i + 1 >= ramp.size()) break;
        const float f = float(uint32_t(phase)) / 4294967296.0f;
        const float a = float(ramp[i]) / 32768, b = float(ramp[i + 1]) / 32768;
        ASSERT_NEAR(out[2 * k], a + (b - a) * f, 1e-6) << "frame " << k;
        ASSERT_NEAR(out[2 * k + 1], a + (b - a) * f, 1e-6) << "frame " << k;
    }
}

// A resampled sample lasts frames x output rate / sample rate outputs per pass: between passes the
// phase runs on into the next pass's first frame, and after the final pass's last frame the outputs
// still owed hold that frame. Rendered in uneven pieces, so the owed outputs span renders.
TEST_P(Mixer, ResampledPassesLastTheirWholeLength) {
    audio_mix_generic_only(GetParam());
    audio_set_handler_flag("onsampleend", 1);
    struct Case {
        std::vector<int> values;
        int rate, output, passes;
    };
    const Case cases[] = {
        {{8192, 16384}, 256, 48000, 1}, // 375 outputs, not 188
        {{8192, 16384}, 256, 48000, 2}, // 750
        {{0, 1000, 2000, 3000, 4000}, 1000, 44100, 1},
        {{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}, 3000, 1000, 1}, // 4 outputs, the last held
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.values.size() << " frames at " << c.rate << " Hz to " << c.output
                                        << ", " << c.passes << " passes");
        audio_close();
        open_table(c.output);
        Sample s(4, c.rate, s16le(c.values));
        ASSERT_EQ(s.play(64, 128, -1, c.passes), 0);
        const uint64_t step = (uint64_t(c.rate) << 32) / uint64_t(c.output);
        const uint64_t length = uint64_t(c.values.size() * size_t(c.passes)) << 32;
        // Rounded up, so an output that starts anywhere before the end counts: ten frames at 3000
        // Hz to 1000 step by 3, and 10/3 gives 4 outputs. As the step itself is rounded down, the
        // count can exceed the plain ratio by one.
        const int owed = int((length + step - 1) / step);
        std::vector<float> out;
        // The pieces run 37, 50, 13, 26, 39, 52, 15 and so on, until 40 frames past the owed ones
        // are there to be checked for silence.
        for (int piece = 37; int(out.size()) < 2 * (owed + 40); piece = piece % 50 + 13) {
            const auto part = render(piece);
            out.insert(out.end(), part.begin(), part.end());
        }
        for (int k = 0; k < owed + 40; k++) {
            float expected = 0.0f;
            if (k < owed) {
                const uint64_t phase = step * uint64_t(k);
                // n counts the frames of all passes. At the end of a pass the next value wraps to
                // the first one, but the very last frame is held: with two passes of two frames,
                // frame 1 leads to value 0 and frame 3 to itself.
                const size_t i = size_t(phase >> 32), n = c.values.size() * size_t(c.passes);
                const float a = float(c.values[i % c.values.size()]) / 32768;
                const float b = i + 1 < n ? float(c.values[(i + 1) % c.values.size()]) / 32768 : a;
                expected = a + (b - a) * (float(uint32_t(phase)) / 4294967296.0f);
            }
            ASSERT_NEAR(out[size_t(2 * k)], expected, 1e-6) << "output " << k << " of " << owed;
        }
        const auto notes = drain_events();
        // One end event for the whole playback, not one for each pass.
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].type, QMOS_EVENT_SAMPLE_END);
    }
}

TEST_P(Mixer, SumsChannelsAndClampsTheResult) {
    audio_mix_generic_only(GetParam());
    // Two channels at 0.75 add up to 1.5, which is cut to exactly 1.0, and likewise below zero;
    // 0.25 twice stays inside the limits.
    Sample a(4, 1000, s16le({24576, -24576, 8192}));
    Sample b(4, 1000, s16le({24576, -24576, 8192}));
    ASSERT_EQ(a.play(), 0);
    ASSERT_EQ(b.play(), 0);
    const auto out = render(3);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[2], -1.0f);
    EXPECT_FLOAT_EQ(out[4], 0.5f);
}

INSTANTIATE_TEST_SUITE_P(Paths, Mixer, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "generic" : "fast"; });

TEST_F(AudioTable, PitchChangesAreIgnoredVolumeAndPanHeardNextRender) {
    Sample s(4, 1000, s16le(std::vector<int>(20, 16384)));
    ASSERT_EQ(s.play(), 0);
    auto out = render(2);
    EXPECT_FLOAT_EQ(out[2], 0.5f);
    audio_pcm_set_attrs(&s.pcm, 2000, -1, -1, -1); // a pitch: nothing changes, not even the rate
    out = render(2);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[2], 0.5f);
    // An argument of -1 leaves its setting alone. Volume 8 at pan 0 gives 0.5 x 0.5 on the left.
    audio_pcm_set_attrs(&s.pcm, -1, 8, 0, -1);
    out = render(2);
    EXPECT_FLOAT_EQ(out[0], 0.5f * left_gain(8, 0));
    EXPECT_FLOAT_EQ(out[1], 0.0f);
    int ms = 0, pass = 0;
    // Six of the 20 frames have been rendered, so the sample is still in its first pass, and
    // passes count from 0.
    ASSERT_TRUE(audio_sample_position(&s.pcm, &ms, &pass));
    EXPECT_EQ(pass, 0);
}

} // namespace
