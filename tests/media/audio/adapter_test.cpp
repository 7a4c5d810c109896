// The audio adapter path with a test adapter plug-in that pulls on its own thread: installation through
// the host table and its refusals, a sample's passes and notifications, attributes, and a stream's
// server thread down to the silent frame after an empty read.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <quillmere/qmhost.h>

#include "audio_fixture.h"
#include "engine/errcodes.h"
#include "host/host.h"
#include "media/audio/audio_internal.h"
#include "media/audio/sndstream.h"
#include "plugins/plugins.h"
#include "test_util/ending.h"

using namespace audiotest;

namespace {

using SetAdapter = int (*)(qmPluginInfo *, uint32_t, const int *);

// Loads the test plug-in and fills in its info record by hand, without installing it. Tests that
// need a running device call install_and_open; the installation test goes through those steps
// itself. Sound moves when a test calls pull, and heard then returns what the plug-in has
// collected.
class Adapter : public ::testing::Test {
  protected:
    // The function and counter pointers below point into this library and are valid only until
    // TearDown unloads it.
    void *lib = nullptr;
    qmPluginInfo info{};
    int (*pull)(void *, int, int) = nullptr;
    const unsigned char *(*output)(void *, int *, int *) = nullptr;
    int (*attribute)(void *, int) = nullptr;
    int (*channel_format)(void *, int *, int *) = nullptr;
    int *open_calls = nullptr, *close_calls = nullptr, *free_calls = nullptr;

    // Serves functions and data alike. It uses EXPECT because a fatal gtest assertion can only
    // stand in a function that returns void; a missing symbol is reported by name and comes back
    // as null.
    template <typename T> T sym(const char *name) {
        void *p = dlsym(lib, name);
        EXPECT_TRUE(p) << name;
        return reinterpret_cast<T>(p);
    }
    // Goes through the host's function table, the way a plug-in would reach it, and casts the
    // entry back to its real signature. The cast must be kept in step with that function, as the
    // compiler cannot check it.
    static int set_adapter(qmPluginInfo *p, uint32_t flags, const int *tags) {
        auto fn = reinterpret_cast<SetAdapter>(plugin_host_api()->audio->SetAudioAdapter);
        return fn(p, flags, tags);
    }
    void SetUp() override {
        // The queue is set up before the audio module, since the notifications the tests count are
        // read back through drain_events.
        qmos_init_event_queue();
        ASSERT_EQ(audio_module_init(), 0);
        host_audio_adapter_hook = install_audio_adapter; // as start-up installs it
        // RTLD_NOW resolves the plug-in's symbols here, so a missing one fails at the load and not
        // at a later call. RTLD_LOCAL keeps general names such as OpenAudio out of the global
        // symbols.
        lib = dlopen(QM_AUDIO_PLUGIN_DIR "/testadapter.qmp", RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(lib) << dlerror();
        // This bit is what lets the record be installed; the installation test shows that one
        // without it is refused.
        info.capabilities = PLUGINCAPS_AUDIOADAPTER;
        info.modulename = "testadapter";
        info.OpenAudio = sym<qmPluginFunc>("OpenAudio");
        info.CloseAudio = sym<qmPluginFunc>("CloseAudio");
        info.AllocAudioChannel = sym<qmPluginFunc>("AllocAudioChannel");
        info.FreeAudioChannel = sym<qmPluginFunc>("FreeAudioChannel");
        info.SetChannelAttributes = sym<qmPluginFunc>("SetChannelAttributes");
        pull = sym<int (*)(void *, int, int)>("qmt_pull");
        output = sym<const unsigned char *(*)(void *, int *, int *)>("qmt_output");
        attribute = sym<int (*)(void *, int)>("qmt_attribute");
        channel_format = sym<int (*)(void *, int *, int *)>("qmt_channel_format");
        open_calls = sym<int *>("qmt_open_calls");
        close_calls = sym<int *>("qmt_close_calls");
        free_calls = sym<int *>("qmt_free_calls");
    }
    void install_and_open(int channels = 8) {
        // Installation is accepted only while the window is open, so it is opened just for the
        // call and shut again before the device starts.
        audio_adapter_window(1);
        // The list is pairs of tag and value ended by a 0. Tag 2 is the channel count and tag 1,
        // used in the installation test, the buffer size.
        const int tags[] = {2, channels, 0};
        ASSERT_EQ(set_adapter(&info, 0, tags), 0);
        audio_adapter_window(0);
        audio_use_device(0);
        audio_set_output_rate(1000);
        ASSERT_EQ(audio_open(nullptr), 0);
    }
    void TearDown() override {
        // The order matters: the device is closed and the adapter removed while its code is still
        // loaded, because the host works through the functions in info. The library goes last.
        // gtest also calls this after a failed SetUp, so the handle may be null.
        audio_close();
        audio_adapter_reset();
        audio_adapter_window(0);
        for (const char *h : {"onsampleloop", "onsampleend", "onmusicend"})
            audio_set_handler_flag(h, 0);
        // Throws away notifications left over, so that the next test does not count them as its
        // own.
        drain_events();
        if (lib) dlclose(lib);
    }
    // Copies the plug-in's output as 16-bit values, two bytes each. The tests play mono sound, so
    // one value is one frame. The end flag is passed on only if the caller asks for it.
    std::vector<int16_t> heard(void *record, int *ended = nullptr) {
        int bytes = 0, end = 0;
        const unsigned char *p = output(record, &bytes, &end);
        if (ended) *ended = end;
        std::vector<int16_t> v(size_t(bytes / 2));
        if (p) std::memcpy(v.data(), p, v.size() * 2);
        return v;
    }
};

TEST_F(Adapter, InstallationAndItsRefusals) {
    // Asks for 4 channels and a buffer of 4096, the two values read back from info below.
    const int four[] = {2, 4, 1, 4096, 0};
    const int zero[] = {2, 0, 0};
    EXPECT_EQ(set_adapter(&info, 0, four), ERR_SETADAPTER); // after start-up
    audio_adapter_window(1);
    // Zeroed, so it has no capability bits, while the window is already open; only the missing
    // capability is left to refuse it.
    qmPluginInfo plain{};
    EXPECT_EQ(set_adapter(&plain, 0, four), ERR_WRONGUSAGE); // no adapter capability
    ASSERT_EQ(set_adapter(&info, 0, four), 0);
    EXPECT_EQ(info.audiochannels, 4);
    EXPECT_EQ(info.audiobuffersize, 4096);
    EXPECT_TRUE(audio_adapter_installed());
    EXPECT_EQ(set_adapter(&info, 0, zero), ERR_SETADAPTER); // a count of 0 undoes it
    EXPECT_FALSE(audio_adapter_installed());
    EXPECT_EQ(info.audioadapterflags, 0u);
    // an adapter that cannot be replaced keeps its place; bit 1 only updates its buffer size
    ASSERT_EQ(set_adapter(&info, 1, four), 0);
    // A copy has the same capabilities and functions, so the refusal can only come from the place
    // being taken.
    qmPluginInfo other = info;
    EXPECT_EQ(set_adapter(&other, 0, four), ERR_SETADAPTER);
    // Asks for 16 channels as well as a buffer of 512. Only the buffer size may change, so the
    // channel count has to stay at 4.
    const int buffer[] = {2, 16, 1, 512, 0};
    EXPECT_EQ(set_adapter(&info, 2, buffer), 0);
    EXPECT_EQ(info.audiobuffersize, 512);
    EXPECT_EQ(info.audiochannels, 4);
    audio_adapter_window(0);
    // the table has the adapter's count, and the adapter owns the device
    audio_use_device(0);
    // The count is read first, so the check below measures just this one opening.
    const int opened = *open_calls;
    ASSERT_EQ(audio_open(nullptr), 0);
    EXPECT_EQ(audio_channel_count(), 4);
    EXPECT_EQ(*open_calls, opened + 1);
    audio_close();
    EXPECT_EQ(*close_calls, 1);
    *sym<int *>("qmt_refuse_open") = 1;
    // With its switch set, the plug-in's own open function refuses, and audio_open has to report
    // that as an error of its own.
    EXPECT_EQ(audio_open(nullptr), ERR_OPENAUDIO);
    *sym<int *>("qmt_refuse_open") = 0;
}

TEST_F(Adapter, SampleWithATimeLimitEndsAtTheLimit) {
    install_and_open();
    audio_set_handler_flag("onsampleloop", 1);
    audio_set_handler_flag("onsampleend", 1);
    // Each value equals its position in the sample, so a value in the output tells which frame was
    // played there.
    std::vector<int> ramp;
    for (int i = 0; i < 1000; i++)
        ramp.push_back(i);
    Sample s(4, 1000, s16le(ramp));
    // At 1000 frames a second, the limit of 2500 milliseconds is 2500 frames: two whole passes of
    // 1000 and half of a third.
    ASSERT_EQ(s.play(40, 128, 2500, 1), 0);
    void *rec = audio_channel(0);
    int frequency = 0, volume = 0;
    EXPECT_EQ(channel_format(rec, &frequency, &volume), FMT_S16);
    EXPECT_EQ(frequency, 1000);
    EXPECT_EQ(volume, 40);
    // Asks for more than the limit allows; the smaller result shows that the sound stops at the
    // limit and is not filled up with silence.
    EXPECT_EQ(pull(rec, 3000, 128), 2500);
    int ended = 0;
    const auto v = heard(rec, &ended);
    EXPECT_EQ(ended, 1);
    ASSERT_EQ(v.size(), 2500u);
    EXPECT_EQ(v[999], 999);
    EXPECT_EQ(v[1000], 0);
    // The third pass starts at frame 2000, so the last frame heard is 2499 - 2000 = 499.
    EXPECT_EQ(v[2499], 499);
    std::vector<int> loops, ends;
    // Whatever is not a loop note goes into ends, so a note of an unexpected type fails the check
    // there.
    for (const Note &n : drain_events())
        (n.type == QMOS_EVENT_SAMPLE_LOOP ? loops : ends).push_back(n.value);
    // One note for the start of each pass, the first included, with its position as the value.
    EXPECT_EQ(loops, (std::vector<int>{0, 1000, 2000}));
    EXPECT_EQ(ends, (std::vector<int>{2500}));
    EXPECT_FALSE(audio_pcm_playing(&s.pcm)); // ended, released a second later
    // Stopping by hand releases the channel now, without the wait, and the count shows that its
    // record was freed exactly once.
    audio_pcm_stop(&s.pcm, -1);
    EXPECT_EQ(*free_calls, 1);
}

TEST_F(Adapter, AttributesGoToTheAdapterAsTags) {
    install_and_open();
    Sample s(5, 22050, s16le(std::vector<int>(400, 0)));
    ASSERT_EQ(s.play(), 0);
    void *rec = audio_channel(0);
    // A -1 leaves an attribute alone. Only tag 3, the frequency, is sent, so tag 1 still reads -1
    // until the next call sets the volume to 10.
    audio_pcm_set_attrs(&s.pcm, 44100, -1, -1, -1);
    EXPECT_EQ(attribute(rec, 3), 44100);
    EXPECT_EQ(attribute(rec, 1), -1);
    audio_pcm_set_attrs(&s.pcm, -1, 10, 200, 0);
    EXPECT_EQ(attribute(rec, 1), 10);
    EXPECT_EQ(attribute(rec, 2), 200);
    audio_pcm_set_attrs(&s.pcm, -1, -1, -1, -1); // nothing to send
    // Three calls were made but two carried a value, so the count at index 0 stays at 2.
    EXPECT_EQ(attribute(rec, 0), 2);
}

TEST_F(Adapter, StreamEndsWithOneSilentFrameAfterAnEmptyRead) {
    install_and_open();
    audio_set_handler_flag("onmusicend", 1);
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/qmadaptXXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    const std::string p = std::string(templ) + "/half.wav";
    // Runs from 1 to 100 and never holds 0, so the silent frame at the end cannot be mistaken for
    // sound.
    std::vector<int> ramp;
    for (int i = 0; i < 100; i++)
        ramp.push_back(i + 1);
    const auto data = s16le(ramp);
    ASSERT_EQ(wave_write_sample(p.c_str(), data.data(), int(data.size()), FMT_S16, 100, 0), 0);
    soundstreaminfo *s = nullptr;
    ASSERT_EQ(sndstream_open("inbuilt", p.c_str(), nullptr, 0, 1, &s, nullptr), 0);
    ASSERT_EQ(audio_play_music(nullptr, MUSIC_STREAM, s, nullptr, 1, 1, 64, -1, nullptr), 0);
    void *rec = audio_channel(0);
    // the server has read the second half (its one silent frame) too: the pulls hear no late server's
    // silence, however long it waited for its turn
    ASSERT_TRUE(test_util::wait_until([] { return adapter_stream_ready_halves(audio_channel(0)) == 2; }));
    // Ten pulls take the 100 frames, and the eleventh gets only the silent one; a result below 10
    // ends the loop. The limit of 200 stops a stream that never ends.
    int total = 0;
    for (int i = 0; i < 40 && total < 200; i++) {
        const int n = pull(rec, 10, 10);
        if (n <= 0) break;
        total += n;
        if (n < 10) break;
    }
    int ended = 0;
    const auto v = heard(rec, &ended);
    EXPECT_EQ(ended, 1);
    // The 100 frames of the file and one frame of silence.
    ASSERT_EQ(v.size(), 101u);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(v[size_t(i)], i + 1);
    EXPECT_EQ(v[100], 0);
    const auto notes = drain_events();
    // Exactly one note: an end reported twice, or once for each half of the buffer, would fail
    // here.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].type, QMOS_EVENT_MUSIC_END);
    // The music was started with this stream, so it is stopped before the stream is closed.
    audio_music_stop(MUSIC_STREAM, s, nullptr, nullptr, nullptr);
    sndstream_close(s);
    std::system((std::string("rm -rf ") + templ).c_str());
}

} // namespace
