// Music streams on our output: the two halves and their feeder, the end after a silent half and a seek
// after it, pause and resume, a feeder held back, custom streams, and a decoder plug-in of unknown length.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <quillmere/qmhost.h>

#include "audio_fixture.h"
#include "engine/errcodes.h"
#include "media/audio/audio_internal.h"
#include "media/audio/sndstream.h"
#include "plugins/plugins.h"
#include "test_util/ending.h"

using namespace audiotest;

namespace {

// Waits until no stream's feeder is late with the half the mix reads next (a bound only for a feeder that
// never comes), so that the mix hears what the stream holds however long the feeder waited for its turn.
void wait_for_feeders() {
    const bool ready = test_util::wait_until([] {
        for (int i = 0; i < audio_channel_count(); i++) {
            audiochannelinfo *ch = audio_channel(i);
            qmAudioChunk chunk;
            if (ch && ch->feeder && feeder_chunk(ch, &chunk) < 0) return false;
        }
        return true;
    });
    EXPECT_TRUE(ready) << "a feeder never filled its half";
}

// Left-channel values of the mix as 16-bit numbers, rendered in small steps, each once the feeders are
// ready for it (unless a test holds a feeder back on purpose).
std::vector<int> mix_values(int frames, std::vector<Note> *notes = nullptr, int step = 10,
                            bool wait_feeders = true) {
    std::vector<int> v;
    for (int done = 0; done < frames; done += step) {
        if (wait_feeders) wait_for_feeders();
        const auto out = render(step);
        for (int i = 0; i < step; i++)
            v.push_back(int(std::lround(out[size_t(2 * i)] * 32768)));
        if (notes)
            for (const Note &n : drain_events())
                notes->push_back(n);
    }
    return v;
}

std::vector<int> ramp(int from, int to) { // (i + 1) * 100 for i in [from, to)
    std::vector<int> v;
    for (int i = from; i < to; i++)
        v.push_back((i + 1) * 100);
    return v;
}

std::vector<int> slice(const std::vector<int> &v, size_t from, size_t to) {
    return std::vector<int>(v.begin() + long(from), v.begin() + long(to));
}

class Streams : public AudioTable {
  protected:
    std::string dir;
    void SetUp() override {
        open_table(100);
        char templ[] = "/tmp/qmstreamXXXXXX";
        ASSERT_TRUE(mkdtemp(templ));
        dir = templ;
    }
    void TearDown() override {
        AudioTable::TearDown();
        std::system(("rm -rf " + dir).c_str());
    }
    soundstreaminfo *ramp_wave(int frames) {
        const std::string p = dir + "/ramp" + std::to_string(frames) + ".wav";
        const auto data = s16le(ramp(0, frames));
        EXPECT_EQ(wave_write_sample(p.c_str(), data.data(), int(data.size()), FMT_S16, 100, 0), 0);
        soundstreaminfo *s = nullptr;
        EXPECT_EQ(sndstream_open("inbuilt", p.c_str(), nullptr, 0, 1, &s, nullptr), 0);
        return s;
    }
    static int play(soundstreaminfo *s, int pass = 1, int loops = 1) {
        return audio_play_music(nullptr, MUSIC_STREAM, s, nullptr, loops, pass, 64, -1, nullptr);
    }
};

TEST_F(Streams, TwoHalvesLongEndsAfterASilentHalf) {
    audio_set_handler_flag("onmusicend", 1);
    soundstreaminfo *s = ramp_wave(200);
    ASSERT_EQ(play(s), 0);
    std::vector<Note> notes;
    const auto v = mix_values(310, &notes);
    EXPECT_EQ(slice(v, 0, 200), ramp(0, 200));
    EXPECT_EQ(slice(v, 200, 310), std::vector<int>(110, 0));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].type, QMOS_EVENT_MUSIC_END);
    audio_reap_channels();
    EXPECT_EQ(s->position, 0); // an ended stream starts over
    sndstream_close(s);
}

// The end of a stream is handed on (a sample being stopped posts what is pending) before its channel is
// released; a seek of the music, stopped by then, holds when it plays again after the release.
TEST_F(Streams, ASeekAfterTheEndOutlastsTheRelease) {
    soundstreaminfo *s = ramp_wave(150);
    ASSERT_EQ(play(s), 0);
    mix_values(260);
    audio_post_channel_events();
    music_stream_seek_ms(MUSIC_STREAM, s, 500);
    audio_reap_channels();
    EXPECT_EQ(s->position, 50);
    ASSERT_EQ(play(s), 0);
    EXPECT_EQ(mix_values(30), ramp(50, 80));
    audio_music_stop(MUSIC_STREAM, s, nullptr, nullptr, nullptr);
    sndstream_close(s);
}

TEST_F(Streams, LoopsPlayThePassesBackToBack) {
    soundstreaminfo *s = ramp_wave(150);
    ASSERT_EQ(play(s, 1, 2), 0);
    const auto v = mix_values(300);
    EXPECT_EQ(slice(v, 0, 150), ramp(0, 150));
    EXPECT_EQ(slice(v, 150, 300), ramp(0, 150));
    audio_music_stop(MUSIC_STREAM, s, nullptr, nullptr, nullptr);
    sndstream_close(s);
}

TEST_F(Streams, PauseAndResumeContinueTheRamp) {
    soundstreaminfo *s = ramp_wave(300);
    ASSERT_EQ(play(s), 0);
    EXPECT_EQ(mix_values(150), ramp(0, 150));
    EXPECT_EQ(music_stream_info(0, MUSIC_STREAM, s, nullptr), 3000);
    EXPECT_EQ(music_stream_info(1, MUSIC_STREAM, s, nullptr), 1500); // where the output has got to
    EXPECT_EQ(music_stream_info(4, MUSIC_STREAM, s, nullptr), 100);
    int pass = 0, frame = 0;
    int music = 0;
    audio_music_stop(MUSIC_STREAM, s, &music, &pass, &frame);
    EXPECT_EQ(pass, 1);
    EXPECT_EQ(frame, 150);
    EXPECT_EQ(mix_values(20), std::vector<int>(20, 0));
    ASSERT_EQ(play(s, pass), 0);
    EXPECT_EQ(mix_values(100), ramp(150, 250));
    audio_music_stop(MUSIC_STREAM, s, nullptr, &pass, &frame); // a stop starts over
    EXPECT_EQ(frame, 0);
    ASSERT_EQ(play(s), 0);
    EXPECT_EQ(mix_values(50), ramp(0, 50));
    audio_music_stop(MUSIC_STREAM, s, nullptr, nullptr, nullptr);
    music_stream_seek_ms(MUSIC_STREAM, s, 2000);
    EXPECT_EQ(music_stream_info(1, MUSIC_STREAM, s, nullptr), 2000);
    ASSERT_EQ(play(s), 0);
    EXPECT_EQ(mix_values(50), ramp(200, 250));
    audio_music_stop(MUSIC_STREAM, s, nullptr, nullptr, nullptr);
    sndstream_close(s);
}

// A header may claim any rate up to 2^31 - 1 (the built-in WAVE reader) or a gigahertz of floats
// (through FFmpeg): the halves stay at most 384,000 frames, where a second of frames would cost
// gigabytes, and the stream still plays to its end.
TEST_F(Streams, HalvesStaySmallWhateverRateTheFileClaims) {
    audio_set_handler_flag("onmusicend", 1);
    const std::string u8 = dir + "/fast.wav";
    const std::vector<uint8_t> bytes(100, 0x90);
    ASSERT_EQ(wave_write_sample(u8.c_str(), bytes.data(), 100, FMT_U8, 0x7FFFFFFF, 0), 0);
    // 100 mono floats at 1 GHz: format tag 3, which only FFmpeg reads
    std::vector<uint8_t> f;
    auto put = [&f](uint32_t v, int n) {
        for (int i = 0; i < n; i++)
            f.push_back(uint8_t(v >> (8 * i)));
    };
    f = {'R', 'I', 'F', 'F'};
    put(436, 4);
    for (char c : std::string("WAVEfmt "))
        f.push_back(uint8_t(c));
    put(16, 4), put(3, 2), put(1, 2), put(1000000000, 4), put(4000000000u, 4), put(4, 2), put(32, 2);
    for (char c : std::string("data"))
        f.push_back(uint8_t(c));
    put(400, 4);
    for (int i = 0; i < 100; i++)
        put(0x3F000000, 4); // 0.5
    const std::string floats = dir + "/floats.wav";
    FILE *out = std::fopen(floats.c_str(), "wb");
    ASSERT_TRUE(out);
    std::fwrite(f.data(), 1, f.size(), out);
    std::fclose(out);
    struct Case {
        const std::string &file;
        const char *loader;
        int rate;
    };
    for (const Case &c : {Case{u8, "inbuilt", 0x7FFFFFFF}, Case{floats, "native", 1000000000}}) {
        SCOPED_TRACE(c.file);
        soundstreaminfo *s = nullptr;
        ASSERT_EQ(sndstream_open(c.loader, c.file.c_str(), nullptr, 0, 1, &s, nullptr), 0);
        EXPECT_EQ(s->frequency, c.rate);
        uint8_t *half[2] = {};
        int frames = 0;
        const int rc = stream_halves_alloc(s, half, &frames);
        qmos_free(half[0]);
        qmos_free(half[1]);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(frames, 384000);
        ASSERT_EQ(play(s), 0);
        std::vector<Note> notes;
        mix_values(50, &notes);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].type, QMOS_EVENT_MUSIC_END);
        audio_reap_channels();
        sndstream_close(s);
    }
}

// Halves shorter than a second play back to back: a stream at 400 kHz on an output at that rate
// crosses from the first half of 384,000 frames into the second without a gap.
TEST_F(Streams, HalvesShorterThanASecondPlayBackToBack) {
    audio_set_output_rate(400000); // no resampling: the values come out as stored
    std::vector<int> values(385000);
    for (size_t i = 0; i < values.size(); i++)
        values[i] = int(i % 20000) - 10000;
    const std::string p = dir + "/fast16.wav";
    const auto data = s16le(values);
    ASSERT_EQ(wave_write_sample(p.c_str(), data.data(), int(data.size()), FMT_S16, 400000, 0), 0);
    soundstreaminfo *s = nullptr;
    ASSERT_EQ(sndstream_open("inbuilt", p.c_str(), nullptr, 0, 1, &s, nullptr), 0);
    ASSERT_EQ(play(s), 0);
    const auto v = mix_values(386000, nullptr, 2000);
    EXPECT_EQ(slice(v, 0, 385000), values);
    EXPECT_EQ(slice(v, 385000, 386000), std::vector<int>(1000, 0));
    audio_music_stop(MUSIC_STREAM, s, nullptr, nullptr, nullptr);
    sndstream_close(s);
}

TEST_F(Streams, AHeldFeederGivesSilenceAndTheStreamGoesOn) {
    soundstreaminfo *s = nullptr;
    ASSERT_EQ(custom_stream_create(nullptr, 100, FMT_S16, nullptr, &s), 0);
    const auto data = s16le(std::vector<int>(1000, 1000));
    ASSERT_EQ(custom_stream_queue(s, data.data(), 1000), 0);
    ASSERT_EQ(play(s), 0);
    // both halves read ahead, then the feeder is held: it cannot read past this
    ASSERT_TRUE(test_util::wait_until([] { return feeder_ready_halves(audio_channel(0)) == 2; }));
    qmos_lock_mutex(s->custom.mutex);
    const auto held = mix_values(300, nullptr, 10, false);
    EXPECT_EQ(slice(held, 0, 200), std::vector<int>(200, 1000));
    EXPECT_EQ(slice(held, 200, 300), std::vector<int>(100, 0));
    qmos_unlock_mutex(s->custom.mutex);
    EXPECT_EQ(mix_values(100), std::vector<int>(100, 1000));
    audio_music_stop(MUSIC_STREAM, s, nullptr, nullptr, nullptr);
    sndstream_close(s);
}

TEST(CustomStreams, SilenceOfTheRightKindAndTheEndMarker) {
    soundstreaminfo *u8 = nullptr;
    int kind = 0;
    ASSERT_EQ(custom_stream_create(nullptr, 8000, FMT_U8, &kind, &u8), 0);
    EXPECT_EQ(kind, SNDKIND_CUSTOM);
    EXPECT_STREQ(sndstream_format_name(u8), "Custom stream");
    uint8_t buf[16];
    int end = 0;
    EXPECT_EQ(sndstream_read(u8, buf, 16, &end), 16); // an empty queue plays silence and goes on
    EXPECT_EQ(end, 0);
    for (uint8_t b : buf)
        EXPECT_EQ(b, 128);
    sndstream_close(u8);

    soundstreaminfo *st = nullptr;
    ASSERT_EQ(custom_stream_create(nullptr, 8000, FMT_S16S, nullptr, &st), 0);
    EXPECT_EQ(st->channels, 2);
    const auto a = s16le({1, 2, 3, 4});
    const auto b = s16le({5, 6});
    ASSERT_EQ(custom_stream_queue(st, a.data(), 2), 0);
    ASSERT_EQ(custom_stream_queue(st, b.data(), 1), 0);
    ASSERT_EQ(custom_stream_queue(st, nullptr, 0), 0); // the end marker
    int16_t out[12] = {};
    EXPECT_EQ(sndstream_read(st, out, 2, &end), 2);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(sndstream_read(st, out, 6, &end), 1);
    EXPECT_EQ(end, 1);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 6);
    EXPECT_EQ(sndstream_read(st, out, 0, &end), 0);
    custom_stream_drop(st, 0);
    sndstream_close(st);
}

// The decoder plug-in, bound by hand into the sound loader list.
class DecoderPlugin : public Streams {
  protected:
    void *lib = nullptr;
    qmPluginInfo info{};
    void SetUp() override {
        Streams::SetUp();
        lib = dlopen(QM_AUDIO_PLUGIN_DIR "/rampdecoder.qmp", RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(lib) << dlerror();
        info.capabilities = PLUGINCAPS_SOUND;
        info.modulename = "rampdecoder";
        info.name = "rampdecoder";
        info.OpenStream = reinterpret_cast<qmPluginFunc>(dlsym(lib, "OpenStream"));
        info.StreamSamples = reinterpret_cast<qmPluginFunc>(dlsym(lib, "StreamSamples"));
        info.SeekStream = reinterpret_cast<qmPluginFunc>(dlsym(lib, "SeekStream"));
        info.CloseStream = reinterpret_cast<qmPluginFunc>(dlsym(lib, "CloseStream"));
        info.GetFormatName = reinterpret_cast<qmPluginFunc>(dlsym(lib, "GetFormatName"));
        ASSERT_EQ(loader_list_add(&info, PLUGINCAPS_SOUND), 0);
    }
    void TearDown() override {
        loader_list_remove(&info, PLUGINCAPS_SOUND);
        if (lib) dlclose(lib);
        Streams::TearDown();
    }
};

TEST_F(DecoderPlugin, UnknownLengthPlaysToItsEnd) {
    audio_set_handler_flag("onmusicend", 1);
    soundstreaminfo *s = nullptr;
    qmPluginInfo *used = nullptr;
    ASSERT_EQ(sndstream_open("plugin", "ramp:250", nullptr, 0, 1, &s, &used), 0);
    EXPECT_EQ(used, &info);
    EXPECT_EQ(s->kind, SNDKIND_PLUGIN);
    EXPECT_EQ(s->length, 0);
    EXPECT_EQ(s->byte_length, 0);
    EXPECT_EQ(s->length_packets, 600 * 100);
    EXPECT_STREQ(sndstream_format_name(s), "Test ramp");
    ASSERT_EQ(play(s), 0);
    std::vector<Note> notes;
    const auto v = mix_values(310, &notes);
    EXPECT_EQ(slice(v, 0, 250), ramp(0, 250));
    EXPECT_EQ(slice(v, 250, 310), std::vector<int>(60, 0));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].type, QMOS_EVENT_MUSIC_END);
    audio_reap_channels();
    sndstream_close(s);

    soundstreaminfo *none = nullptr;
    EXPECT_EQ(sndstream_open("plugin", "other", nullptr, 0, 1, &none, nullptr), ERR_READFILE);
}

TEST_F(DecoderPlugin, FramesReadAreCutToTheFramesWanted) {
    soundstreaminfo *s = nullptr;
    ASSERT_EQ(sndstream_open("plugin", "liar:50", nullptr, 0, 1, &s, nullptr), 0);
    int16_t out[40] = {};
    int end = 0;
    EXPECT_EQ(sndstream_read(s, out, 10, &end), 10);
    EXPECT_EQ(s->position, 10);
    sndstream_close(s);
}

} // namespace
