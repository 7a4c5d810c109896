// The sample editing commands, CreateSample's file and memory sources, saver plug-ins, the attribute
// getters, the audio table's sample slots, PlaySubsong, the position waits and SetChannelVolume, in
// process on the mixer without a device.
#include <fstream>

#include "../../media/audio/mod_builder.h"
#include "libs/dos/dos_commands.h"
#include "libs/memblock/memblock.h"
#include "libs/system/errorfuncs.h"
#include "os/qmos_timer.h"
#include "host/host.h"
#include "plugins/plugins.h"
#include "runtime/streams.h"
#include "sound_fixture.h"

namespace {

// Extends the Sound fixture's VM state with the DOS and memblock libraries, because the cases
// below call openfile, allocmem and poke. Sample values are read straight from the PCM buffers, so
// a case can compare exact numbers without playing anything.
class SoundEdit : public Sound {
  protected:
    void SetUp() override {
        Sound::SetUp();
        int opened = -1;
        // The libraries are opened inside a protected call. The lambda has no captures so that it
        // converts to a plain function pointer, which is why its result comes back through the
        // void pointer. opened starts at -1, so a body that never ran differs from success, and
        // the memblock library is opened only if the DOS one returned 0.
        ASSERT_EQ(vm_run_protected(
                      e.state(),
                      [](qmVmState *L, void *d) {
                          int rc = open_dos_library(L);
                          if (!rc) rc = open_memblock_library(L);
                          *static_cast<int *>(d) = rc;
                      },
                      &opened),
                  0);
        ASSERT_EQ(opened, 0);
    }
    // Undoes process-wide state even when an ASSERT ended the test early. The event hooks go first
    // because the tests install a struct from their own stack, which no longer exists here. The
    // two libraries are shut down while the VM state is still there, before the base class tears
    // down.
    void TearDown() override {
        qmos_set_event_hooks(nullptr);
        host_reset();
        system_state.single_music = 0;
        memblock_shutdown(e.state());
        dos_shutdown(e.state());
        unload_all_plugins();
        streams_reset();
        Sound::TearDown();
    }
    // The values of a sample as numbers (8-bit signed, 16-bit native).
    std::vector<int> values(int id) {
        const qmidinfo ref{id, nullptr};
        int code = 0;
        const qmSample *s = find_sample(&ref, &code);
        // An ASSERT cannot be used in a function that returns a value, so a missing sample records
        // a failure here and then yields an empty vector.
        EXPECT_TRUE(s) << "sample " << id;
        std::vector<int> v;
        if (!s) return v;
        const qmPcmSample *p = s->pcm;
        // Channels are interleaved, so the count is frames times channels: two STEREO8 frames give
        // four values in the order left, right, left, right.
        for (int i = 0; i < p->frames * p->channels; i++)
            v.push_back(p->bits == 16 ? static_cast<const int16_t *>(p->data)[i]
                                      : static_cast<const int8_t *>(p->data)[i]);
        return v;
    }
    // Returns null when the lookup fails, which lets the tests use it as an existence check. The
    // sample is not owned by the caller, and the tests look it up again after each command instead
    // of keeping the pointer.
    qmSample *sample(int id) {
        const qmidinfo ref{id, nullptr};
        int code = 0;
        return find_sample(&ref, &code);
    }
    std::string write_file(const std::string &name, const std::vector<uint8_t> &bytes) {
        // The stream below is a temporary, so it is flushed and closed at the end of its
        // statement. The file is therefore complete before a command opens the returned path.
        const std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        return p;
    }
};

// Each position of the song is one row (a pattern break on row 0), so positions pass every 5760 frames.
std::vector<uint8_t> short_rows_module(int positions) {
    modtest::Module mod;
    modtest::SampleDef s;
    // A square wave with a period of 16 values: 0 to 7 are 100, 8 to 15 are -100, and so on.
    for (int i = 0; i < 2000; i++) s.data.push_back(int8_t((i / 8) % 2 ? -100 : 100));
    s.repeat_length = 2000;
    mod.samples.push_back(s);
    // Every position first plays pattern 0, then the last one is redirected to pattern 1, so three
    // positions give the order 0, 0, 1. At least one position is needed, since the last entry is
    // indexed without a check.
    mod.order.assign(size_t(positions), 0);
    mod.song_length = positions;
    mod.at(0, 0, 1) = modtest::Cell{428, 1, 0, 0};
    // Effect D with parameter 0 ends the pattern after this row. At the usual 6 ticks per row and
    // 125 BPM a tick lasts 20 ms, which is 960 frames at 48000 Hz, so the row takes 5760 frames.
    mod.at(0, 0, 0) = modtest::Cell{0, 0, 0xD, 0};
    mod.at(1, 0, 1) = modtest::Cell{428, 1, 0, 0}; // pattern 1: 64 plain rows
    mod.order[size_t(positions) - 1] = 1;
    return mod.bytes();
}

// Stands in for the audio device while a command waits: time advances only when something mixes.
// Each pump renders 2880 stereo frames, half a row of the test module, so a one-row position takes
// two pumps. Returning 0 lets the wait go on.
int render_on_pump(qmVmState *, int, int, int *) {
    std::vector<float> out(2880 * 2);
    audio_mix(out.data(), 2880);
    return 0;
}

} // namespace

TEST_F(SoundEdit, MixSampleOfOneSourceReproducesIt) {
    // The values include both 16-bit limits and the smallest steps around zero, so clipping,
    // rounding or an offset in the mixer would show up at scale 1.0.
    const std::vector<int> src = {0, 1, -1, 32767, -32768, 1234, -4321};
    ASSERT_EQ(create_code(1, src, 8000, 1), 0); // MONO16
    // The arguments are target id, frames, frequency and format, followed by pairs of a source id
    // and its options table.
    const Result r = invoke("mixsample", {C(2), C(7), C(8000), C(1), C(1), T({{"\"scale\"", "1.0"}})});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(values(2), src);
    EXPECT_EQ(sample(2)->frequency, 8000);
    // an automatic id hands back a handle
    const Result a = invoke("mixsample", {C("nil"), C(3), C(8000), C(0), C(1), T({})});
    ASSERT_TRUE(a.ok()) << a;
    EXPECT_EQ(a.values[0].type, QM_TLIGHTUSERDATA);

    struct Case {
        const char *what;
        std::vector<Arg> args;
        int code;
    };
    // Each row spoils one part of an otherwise valid call. The odd count row names a second source
    // without its options table, and the last row asks for about 2^31 frames of 4 bytes each.
    const Case cases[] = {
        {"odd count", {C(4), C(7), C(8000), C(1), C(1), T({}), C(1)}, ERR_WRONGUSAGE},
        {"format", {C(4), C(7), C(8000), C(4), C(1), T({})}, ERR_WRONGUSAGE},
        {"frames", {C(4), C(0), C(8000), C(1), C(1), T({})}, ERR_WRONGUSAGE},
        {"frequency", {C(4), C(7), C(100), C(1), C(1), T({})}, ERR_LOWFREQ},
        {"pitch", {C(4), C(7), C(8000), C(1), C(1), T({{"\"pitch\"", "0.5"}})}, ERR_WRONGUSAGE},
        {"offset", {C(4), C(7), C(8000), C(1), C(1), T({{"\"offset\"", "-1"}})}, ERR_SMPRANGE},
        {"options", {C(4), C(7), C(8000), C(1), C(1), C(1)}, ERR_TABEXPECTED},
        {"source", {C(4), C(7), C(8000), C(1), C(9), T({})}, ERR_FINDSAMPLE},
        {"size past 2^31 bytes", {C(4), C(0x7FFFFFFF), C(8000), C(3), C(1), T({})}, ERR_MEM},
    };
    for (const Case &c : cases) EXPECT_EQ(invoke("mixsample", c.args).code, c.code) << c.what;
    // Target 4 is used by every failing call, so its absence shows that none of them left a sample
    // behind.
    EXPECT_FALSE(sample(4));
}

TEST_F(SoundEdit, MixSampleIntoASourceReplacesItOnlyOnceMixed) {
    const std::vector<int> src = {0, 1, -1, 32767, -32768, 1234, -4321};
    ASSERT_EQ(create_code(1, src, 8000, 1), 0);
    // a call that fails keeps the target, also when it is one of the sources
    const std::vector<Arg> failing[] = {
        {C(1), C(7), C(8000), C(1), C(1), T({{"\"pitch\"", "0"}})},
        {C(1), C(7), C(8000), C(1), C(1), T({}), C(9), T({})},
        {C(1), C(7), C(8000), C(1), C(1), T({}), C(1), C(0)},
    };
    // The codes match the calls above by index. In the second and third calls the first source
    // pair is valid and the fault lies in the second pair, so the target has to survive a failure
    // that comes late in the argument list.
    const int codes[] = {ERR_WRONGUSAGE, ERR_FINDSAMPLE, ERR_TABEXPECTED};
    for (size_t i = 0; i < std::size(codes); i++) {
        EXPECT_EQ(invoke("mixsample", failing[i]).code, codes[i]) << i;
        ASSERT_TRUE(sample(1)) << i;
        EXPECT_EQ(values(1), src) << i;
    }
    // mixing the sample with itself at half the loudness each gives the sample back
    const Result r = invoke("mixsample", {C(1), C(7), C(8000), C(1), C(1), T({{"\"scale\"", "0.5"}}), C(1),
                                          T({{"\"scale\"", "0.5"}})});
    ASSERT_TRUE(r.ok()) << r;
    // The odd values matter here: 1 at half loudness is 0.5, and two halves make 1 again only if
    // the sum is formed before converting to integers. Truncating each source first would give 0.
    EXPECT_EQ(values(1), src);
}

TEST_F(SoundEdit, InsertSample) {
    ASSERT_EQ(create_code(1, {1, 2, 3, 4}), 0);
    ASSERT_EQ(create_code(2, {10, 20}), 0);
    // Arguments are source, destination and the frame position in the destination. Position 1 puts
    // the new data after the first frame.
    ASSERT_EQ(invoke("insertsample", {C(2), C(1), C(1)}, 0).code, 0);
    EXPECT_EQ(values(1), (std::vector<int>{1, 10, 20, 2, 3, 4}));
    EXPECT_EQ(sample(1)->bytes, 6);
    // The fourth argument limits the frames taken from the source, so of 10 and 20 only 10 is
    // appended.
    ASSERT_EQ(invoke("insertsample", {C(2), C(1), C(99), C(1)}, 0).code, 0); // past the end appends
    EXPECT_EQ(values(1), (std::vector<int>{1, 10, 20, 2, 3, 4, 10}));
    // an offset at the span without loop inserts silence; with loop it wraps
    ASSERT_EQ(create_code(3, {5, 6}), 0);
    // A count of 0 takes the source's whole length, two frames here. Offset 2 is already the end
    // of the source, so without looping both inserted frames are silent.
    ASSERT_EQ(invoke("insertsample", {C(2), C(3), C(0), C(0), T({{"\"offset\"", "2"}, {"\"loop\"", "0"}})}, 0).code,
              0);
    EXPECT_EQ(values(3), (std::vector<int>{0, 0, 5, 6}));
    // With looping, offset 3 in a two-frame source wraps to frame 1, so the copy reads 20 first
    // and then 10.
    ASSERT_EQ(invoke("insertsample", {C(2), C(3), C(4), C(0), T({{"\"offset\"", "3"}})}, 0).code, 0);
    EXPECT_EQ(values(3), (std::vector<int>{0, 0, 5, 6, 20, 10}));
    // a 16-bit source into an 8-bit destination: value / 256
    ASSERT_EQ(create_code(4, {-32768, 256}, 8000, 1), 0);
    ASSERT_EQ(invoke("insertsample", {C(4), C(2), C(0)}, 0).code, 0);
    EXPECT_EQ(values(2), (std::vector<int>{-128, 1, 10, 20}));

    // A sample cannot be inserted into itself. In the next call the end of 9 lies past the source,
    // which has four frames by now.
    EXPECT_EQ(invoke("insertsample", {C(2), C(2), C(0)}, 0).code, ERR_WRONGUSAGE);
    EXPECT_EQ(invoke("insertsample", {C(2), C(1), C(0), C(0), T({{"\"end\"", "9"}})}, 0).code, ERR_SMPRANGE);
    EXPECT_EQ(values(1).size(), 7u); // a refused copy leaves the destination as it was
    ASSERT_EQ(call("playsample", {N(1)}).code, 0);
    // Nothing is mixed after playsample, so sample 1 is certain to be still playing when the
    // insert is refused.
    EXPECT_EQ(invoke("insertsample", {C(2), C(1), C(0)}, 0).code, ERR_MODIFYPSMP);
}

TEST_F(SoundEdit, PanningConstantsNameTheCentreAndTheSides) {
    ASSERT_EQ(create_code(1, {1, 2, 3}), 0);
    // The three large negative numbers are special values and must be recognised before clamping,
    // since -80000 would otherwise be stored as 0 instead of 255. Other values are limited to 0 to
    // 255.
    const struct {
        double given;
        int stored;
    } cases[] = {{-100000, 128}, {-90000, 0}, {-80000, 255}, {300, 255}, {-5, 0}, {77, 77}};
    for (const auto &c : cases) {
        ASSERT_EQ(call("setpanning", {N(1), N(c.given)}).code, 0) << c.given;
        EXPECT_EQ(sample(1)->panning, c.stored) << c.given;
    }
}

TEST_F(SoundEdit, CopySample) {
    ASSERT_EQ(create_code(1, {1, 2, 3}), 0);
    ASSERT_EQ(call("setvolume", {N(1), N(20)}).code, 0);
    ASSERT_EQ(call("setpanning", {N(1), N(255)}).code, 0);
    ASSERT_EQ(call("copysample", {N(1), N(2)}).code, 0);
    // Changing the original after the copy is what reveals shared data: if both ids used one
    // buffer, the 9 inserted here would also appear in sample 2.
    ASSERT_EQ(create_code(3, {9}), 0);
    ASSERT_EQ(invoke("insertsample", {C(3), C(1), C(0)}, 0).code, 0);
    EXPECT_EQ(values(2), (std::vector<int>{1, 2, 3})); // the copy has its own data
    EXPECT_EQ(sample(2)->volume, 20);
    EXPECT_EQ(sample(2)->panning, 255);
    EXPECT_EQ(sample(2)->frequency, 8000);
    EXPECT_EQ(call("copysample", {N(2), N(2)}).code, ERR_WRONGUSAGE);
    // A nil target asks for an automatic id, and the new sample is then returned as a handle.
    const Result h = invoke("copysample", {C(2), C("nil")});
    ASSERT_TRUE(h.ok()) << h;
    EXPECT_EQ(h.values[0].type, QM_TLIGHTUSERDATA);
    EXPECT_EQ(call("copysample", {N(9), N(4)}).code, ERR_FINDSAMPLE);
}

TEST_F(SoundEdit, CreateSampleFromMemoryAndFile) {
    ASSERT_EQ(call("allocmem", {N(1), N(8)}).code, 0);
    ASSERT_EQ(call("poke", {N(1), N(0), N(258)}).code, 0); // 00 00 01 02, big-endian
    ASSERT_EQ(call("poke", {N(1), N(4), N(-2)}).code, 0);  // ff ff ff fe
    // Creates sample 5 as MONO16 from memory block 1, so each frame takes two bytes. The caller's
    // options come first and the source keys are appended to them.
    const auto mem = [&](int frames, std::vector<std::pair<std::string, std::string>> extra) {
        extra.push_back({"\"source\"", "\"memory\""});
        extra.push_back({"\"id\"", "1"});
        return invoke("createsample", {C(5), T(extra), C(8000), C(1), C(frames)}, 0).code;
    };
    // The block holds 00 00 01 02 ff ff ff fe. Swapping reads each pair as big-endian, which gives
    // 0, 0x0102 = 258, -1 and -2.
    ASSERT_EQ(mem(4, {{"\"swap\"", "1"}}), 0);
    EXPECT_EQ(values(5), (std::vector<int>{0, 258, -1, -2}));
    // Without swap the pairs are little-endian, so the bytes ff fe at the end become 0xFEFF and
    // not -2.
    ASSERT_EQ(mem(2, {{"\"offset\"", "4"}}), 0);
    EXPECT_EQ(values(5), (std::vector<int>{-1, int16_t(0xFEFF)}));
    // Three frames need 6 bytes, but only 4 of the block's 8 remain after offset 4. A negative
    // offset is refused with the same code.
    EXPECT_EQ(mem(3, {{"\"offset\"", "4"}}), ERR_MEMRANGE);
    EXPECT_EQ(mem(1, {{"\"offset\"", "-1"}}), ERR_MEMRANGE);
    EXPECT_EQ(mem(0, {}), ERR_WRONGUSAGE); // these sources need a frame count
    EXPECT_EQ(mem(0x7FFFFFFF, {}), ERR_MEM); // 2^32 bytes, refused before any allocation
    EXPECT_EQ(invoke("createsample", {C(5), T({{"\"source\"", "\"tape\""}}), C(8000), C(0), C(1)}, 0).code,
              ERR_WRONGUSAGE);

    const std::string p = write_file("raw.bin", {1, 2, 0x80, 0x7F, 9});
    ASSERT_EQ(call("openfile", {N(1), S(p)}).code, 0);
    const auto file = [&](int id, int frames, int format) {
        return invoke("createsample", {C(id), T({{"\"source\"", "\"file\""}, {"\"id\"", "1"}}), C(8000),
                                       C(format), C(frames)},
                      0)
            .code;
    };
    // Raw 8-bit data is taken as signed, so 0x80 becomes -128. The read moves the file position on
    // by 4 of the 5 bytes, which the next call depends on.
    ASSERT_EQ(file(6, 2, 2), 0); // STEREO8: two frames from the current position
    EXPECT_EQ(values(6), (std::vector<int>{1, 2, -128, 127}));
    EXPECT_EQ(file(7, 2, 0), ERR_READ); // one byte is left
    // A short read fails as a whole: no sample with fewer frames is created.
    EXPECT_FALSE(sample(7));
    ASSERT_EQ(call("openfile", {N(2), S(dir + "/w.bin"), N(1006)}).code, 0); // write only
    EXPECT_EQ(invoke("createsample", {C(7), T({{"\"source\"", "\"file\""}, {"\"id\"", "2"}}), C(8000), C(0), C(1)},
                     0)
                  .code,
              ERR_WRITEONLY);
}

namespace {
// Records what the saver was given, at namespace scope because the callback is a plain function
// without a context argument. The struct copy is shallow: saved.data still points to the buffer
// the command passed. saver_result sets what the callback reports, where 0 means failure.
qmSampleSaveInfo saved;
std::string saved_file;
int saver_result = 1;
int test_save_sample(const char *file, qmSampleSaveInfo *info) {
    saved = *info;
    saved_file = file;
    return saver_result;
}
} // namespace

TEST_F(SoundEdit, SaveSampleThroughSaverPlugin) {
    auto *info = static_cast<qmPluginInfo *>(qmos_alloc(int(sizeof(qmPluginInfo)), 1));
    auto *handle = static_cast<pluginhandleinfo *>(qmos_alloc(int(sizeof(pluginhandleinfo)), 1));
    info->capabilities = handle->mask = PLUGINCAPS_SAVESAMPLE;
    info->name = info->modulename = "smptest";
    info->SaveSample = test_save_sample;
    // the manager owns saver tables and frees them at unload
    info->samplesavers = static_cast<qmPluginSaver *>(qmos_alloc(int(2 * sizeof(qmPluginSaver)), 1));
    // 7 is the format number that savesample's third argument selects. It comes back in formatid,
    // while 8 matches no saver.
    info->samplesavers[0] = {0, 7, "test"};
    handle->info = info;
    ASSERT_EQ(adopt_bound_plugin(handle, "smptest.qmp", "", nullptr), 0);

    ASSERT_EQ(create_code(1, {1, -2, 3, -4}, 11025, 3), 0); // STEREO16
    ASSERT_EQ(call("savesample", {N(1), S("out.x"), N(7)}).code, 0);
    EXPECT_EQ(saved_file, "out.x");
    // The length is in bytes: 2 frames times 2 channels times 2 bytes makes 8.
    EXPECT_EQ(saved.length, 8);
    EXPECT_EQ(saved.frames, 2);
    EXPECT_EQ(saved.channels, 2);
    EXPECT_EQ(saved.bits, 16);
    EXPECT_EQ(saved.frequency, 11025);
    EXPECT_EQ(saved.flags, 2); // signed, little-endian
    EXPECT_EQ(saved.formatid, 7);
    EXPECT_EQ(static_cast<const int16_t *>(saved.data)[3], -4);
    saver_result = 0;
    EXPECT_EQ(call("savesample", {N(1), S("out.x"), N(7)}).code, ERR_SAVESAMPLE);
    saver_result = 1;
    EXPECT_EQ(call("savesample", {N(1), S("out.x"), N(8)}).code, ERR_UNKNOWNSMPOUT);
    // The flag is set after the plug-in was adopted and still takes effect on the next call. The
    // format then counts as unknown, which is a different error from a saver that reports failure.
    info->disabled = 1;
    EXPECT_EQ(call("savesample", {N(1), S("out.x"), N(7)}).code, ERR_UNKNOWNSMPOUT);
}

TEST_F(SoundEdit, AttributeGetters) {
    std::vector<int> v(8000, 0); // 4000 stereo frames at 8000 Hz
    ASSERT_EQ(create_code(1, v, 8000, 3), 0);
    qmVmState *L = e.state();
    // The struct works in both directions: the id goes in through it and the answer comes back in
    // words or text. The return value is 1 when the tag was answered and 0 when it was not.
    const auto get = [&](int tag, int id, qmSoundAttrOut *out) {
        out->id = qmidinfo{id, nullptr};
        return get_runtime_attrs(L, tag, out, 0);
    };
    qmSoundAttrOut o{};
    // Pairs of tag and expected value. Tag 8 is the duration in milliseconds: 4000 frames at 8000
    // Hz last 500. Tag 30 is 0 here and becomes 1 once the sample plays.
    const std::pair<int, int> sample_tags[] = {{7, 3}, {8, 500}, {9, 8000}, {24, 4000}, {30, 0}};
    for (const auto &[tag, want] : sample_tags) {
        ASSERT_EQ(get(tag, 1, &o), 1) << tag;
        EXPECT_EQ(o.words[0], want) << tag;
    }
    ASSERT_EQ(get(16, 1, &o), 1);
    EXPECT_EQ(o.words[0], -1);
    EXPECT_EQ(o.words[1], -1);
    ASSERT_EQ(get(31, 1, &o), 1);
    EXPECT_STREQ(o.text, "inbuilt");
    ASSERT_EQ(call("playsample", {N(1)}).code, 0);
    ASSERT_EQ(get(30, 1, &o), 1);
    EXPECT_EQ(o.words[0], 1);
    ASSERT_EQ(get(16, 1, &o), 1);
    EXPECT_EQ(o.words[1], 0); // in the first pass
    EXPECT_EQ(get(7, 9, &o), 0); // no such sample: not answered
    EXPECT_EQ(get(14, 1, &o), 0); // a music tag for a sample id

    const std::string p = write_file("song.mod", short_rows_module(3));
    ASSERT_EQ(call("openmusic", {N(1), S(p)}).code, 0);
    // Tag 21 is the number of song positions, 3 as built above. Tags 28 and 29 are 0 while the
    // music is only open, and turn to 1 after playmusic and pausemusic.
    const std::pair<int, int> music_tags[] = {{14, -1}, {19, -1}, {20, 48000}, {21, 3}, {25, 0},
                                              {26, 1},  {27, 1},  {28, 0},     {29, 0}};
    for (const auto &[tag, want] : music_tags) {
        ASSERT_EQ(get(tag, 1, &o), 1) << tag;
        EXPECT_EQ(o.words[0], want) << tag;
    }
    ASSERT_EQ(get(17, 1, &o), 1);
    EXPECT_STREQ(o.text, "Protracker");
    ASSERT_EQ(call("playmusic", {N(1)}).code, 0);
    ASSERT_EQ(get(28, 1, &o), 1);
    EXPECT_EQ(o.words[0], 1);
    ASSERT_EQ(call("pausemusic", {N(1)}).code, 0);
    ASSERT_EQ(get(29, 1, &o), 1);
    EXPECT_EQ(o.words[0], 1);
    ASSERT_EQ(get(15, 1, &o), 1);
    EXPECT_GE(o.words[0], 0); // the stopwatch
    // No music 2 has been opened, so the tag is not answered.
    EXPECT_EQ(get(15, 2, &o), 0);
}

TEST_F(SoundEdit, HostSampleSlots) {
    ASSERT_EQ(create_code(1, {1, 2, 3, 4}, 8000, 2), 0); // STEREO8
    const qmPluginId id{1, nullptr};
    qmPluginSampleInfo info{};
    // The second argument chooses the access: 1 hands out the sample's own buffer, 0 a separate
    // copy that is written back by CloseSample.
    void *h = host_audio_table.OpenSample(&id, 1, &info);
    ASSERT_TRUE(h);
    EXPECT_EQ(info.data, sample(1)->pcm->data); // its own buffer
    EXPECT_EQ(info.length, 4);
    EXPECT_EQ(info.frames, 2);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.bits, 8);
    EXPECT_EQ(info.frequency, 8000);
    EXPECT_EQ(info.flags, 2);
    host_audio_table.CloseSample(h);
    // a copy replaces the data when closed
    h = host_audio_table.OpenSample(&id, 0, &info);
    ASSERT_TRUE(h);
    EXPECT_NE(info.data, sample(1)->pcm->data);
    static_cast<int8_t *>(info.data)[0] = -7;
    // The change made in the copy must stay invisible until the slot is closed.
    EXPECT_EQ(values(1)[0], 1);
    host_audio_table.CloseSample(h);
    EXPECT_EQ(values(1), (std::vector<int>{-7, 2, 3, 4}));
    // a sample freed while open drops the copy
    h = host_audio_table.OpenSample(&id, 0, &info);
    ASSERT_EQ(call("freesample", {N(1)}).code, 0);
    // The handle still has to be closed although its sample is gone, but there is nothing left to
    // write the copy back to.
    host_audio_table.CloseSample(h);

    ASSERT_EQ(create_code(1, {1, 2}), 0);
    ASSERT_EQ(call("playsample", {N(1)}).code, 0);
    // Direct access to a playing sample is refused with a null handle, as is an id that does not
    // exist.
    EXPECT_FALSE(host_audio_table.OpenSample(&id, 1, &info)); // playing
    const qmPluginId missing{9, nullptr};
    EXPECT_FALSE(host_audio_table.OpenSample(&missing, 1, &info));
}

TEST_F(SoundEdit, PlaySubsongAndWaitForPositions) {
    const std::string p = write_file("song.mod", short_rows_module(6));
    EXPECT_EQ(call("waitsongposition", {N(3)}).code, 0); // nothing current: at once
    // Without a second argument the command applies to the current music, and there is none yet.
    EXPECT_EQ(call("playsubsong", {N(1)}).code, ERR_WRONGUSAGE);
    ASSERT_EQ(call("openmusic", {N(1), S(p)}).code, 0);
    qmos_event_hooks hooks{};
    hooks.pump_events = render_on_pump;
    // From here on the waits make progress, because each pump mixes audio. Without this hook the
    // song position would stand still and a wait could not finish.
    qmos_set_event_hooks(&hooks);
    ASSERT_EQ(call("playsubsong", {N(2), N(1)}).code, 0); // a module jumps to that song position
    EXPECT_EQ(call("ismusicplaying", {N(1)}).values[0], B(true));
    ASSERT_EQ(call("waitsongposition", {N(4)}).code, 0);
    // The wait ends once the position has been reached or passed, so 5, the last of the six
    // positions, is accepted as well as 4.
    const int at = int(call("getsongposition").values[0].n);
    EXPECT_GE(at, 4);
    EXPECT_LE(at, 5);
    // The other positions last one row, so row 3 can only be reached in the last position.
    ASSERT_EQ(call("waitpatternposition", {N(3)}).code, 0); // the last position plays 64 rows
    EXPECT_GE(call("getpatternposition").values[0].n, 3);
    host_flags.modal_forbidden = 1;
    // The song is already in position 5, yet the call is refused: the ban on waiting applies even
    // when there is nothing left to wait for.
    EXPECT_EQ(call("waitsongposition", {N(5)}).code, ERR_FORBIDMODAL);
    host_flags.modal_forbidden = 0;

    // a stream has one subsong: the current number starts it over, a larger one is refused
    std::vector<int> ramp(8000, 5);
    // One second of a constant value, saved as a WAV file and opened again, serves as the streamed
    // music.
    ASSERT_EQ(create_code(1, ramp, 8000), 0);
    const std::string w = dir + "/m.wav";
    ASSERT_EQ(call("savesample", {N(1), S(w)}).code, 0);
    ASSERT_EQ(call("openmusic", {N(2), S(w)}).code, 0);
    ASSERT_EQ(call("playmusic", {N(2)}).code, 0);
    EXPECT_EQ(call("playsubsong", {N(2), N(2)}).code, ERR_WRONGUSAGE);
    ASSERT_EQ(call("playsubsong", {N(1), N(2)}).code, 0);
    EXPECT_EQ(call("ismusicplaying", {N(2)}).values[0], B(true));
}

TEST_F(SoundEdit, SetChannelVolume) {
    ASSERT_EQ(create_code(1, std::vector<int>(4000, 50), 8000), 0);
    ASSERT_EQ(invoke("playsample", {C(1), T({{"\"channel\"", "2"}})}, 0).code, 0);
    // Commands count channels from 1 and audio_channel from 0, so channel 2 is index 1. The new
    // volume reaches both the channel and the sample playing on it.
    ASSERT_EQ(call("setchannelvolume", {N(2), N(20)}).code, 0);
    EXPECT_EQ(sample(1)->volume, 20);
    EXPECT_EQ(audio_channel(1)->volume.load(), 20);
    // Percentages refer to the full volume of 64, so 50% gives 32.
    ASSERT_EQ(call("setchannelvolume", {N(2), S("50%")}).code, 0);
    EXPECT_EQ(audio_channel(1)->volume.load(), 32);

    const std::string p = write_file("song.mod", short_rows_module(2));
    ASSERT_EQ(call("openmusic", {N(1), S(p)}).code, 0);
    ASSERT_EQ(invoke("playmusic", {C(1), T({{"\"channel\"", "1"}})}, 0).code, 0);
    // A volume above the maximum is limited, so 99 becomes 64. A channel number outside the range
    // is an error instead, as the last call shows.
    ASSERT_EQ(call("setchannelvolume", {N(1), N(99)}).code, 0);
    EXPECT_EQ(audio_channel(0)->volume.load(), 64);
    EXPECT_EQ(call("setchannelvolume", {N(5), N(10)}).code, 0); // a free channel
    EXPECT_EQ(call("setchannelvolume", {N(99), N(10)}).code, ERR_CHANNELRANGE);
}

namespace {
// Reports an event by returning 1, unlike render_on_pump, which returns 0. It mixes nothing, so
// neither the sample nor the song moves and the waits can end only through the quit.
int quit_on_pump(qmVmState *, int, int, int *code) {
    *code = 0; // a quit request
    return 1;
}
} // namespace

TEST_F(SoundEdit, WaitsEndOnAQuitRequestOrWhenForbidden) {
    ASSERT_EQ(create_code(1, std::vector<int>(8000, 50), 8000), 0);
    ASSERT_EQ(call("playsample", {N(1)}).code, 0);
    const std::string p = write_file("song.mod", short_rows_module(4));
    ASSERT_EQ(call("openmusic", {N(1), S(p)}).code, 0);
    ASSERT_EQ(call("playmusic", {N(1)}).code, 0);
    qmos_event_hooks hooks{};
    hooks.pump_events = quit_on_pump;
    qmos_set_event_hooks(&hooks);
    EXPECT_EQ(call("waitsampleend", {N(1)}).code, ERR_USERABORT);
    EXPECT_EQ(call("waitsongposition", {N(3)}).code, ERR_USERABORT);
    EXPECT_EQ(call("waitpatternposition", {N(3)}).code, ERR_USERABORT);
    // The hook still asks to quit, so getting ERR_FORBIDMODAL shows that the flag is checked
    // before any events are pumped.
    host_flags.modal_forbidden = 1;
    EXPECT_EQ(call("waitsampleend", {N(1)}).code, ERR_FORBIDMODAL);
    EXPECT_EQ(call("waitpatternposition", {N(3)}).code, ERR_FORBIDMODAL);
}

TEST_F(SoundEdit, SingleMusicStopsTheCurrentOne) {
    const std::string p = write_file("song.mod", short_rows_module(2));
    ASSERT_EQ(call("openmusic", {N(1), S(p)}).code, 0);
    ASSERT_EQ(call("openmusic", {N(2), S(p)}).code, 0);
    ASSERT_EQ(call("playmusic", {N(1)}).code, 0);
    ASSERT_EQ(call("playmusic", {N(2)}).code, 0); // the switch is off here: both play
    EXPECT_EQ(call("ismusicplaying", {N(1)}).values[0], B(true));
    // Starting 2 made it the current music, so stopping it leaves none current although 1 keeps
    // playing.
    ASSERT_EQ(call("stopmusic", {N(2)}).code, 0);
    // With the switch on, playmusic stops the current music and not every music that plays. The
    // switch is turned on just around the calls that should be affected by it.
    system_state.single_music = 1;
    ASSERT_EQ(call("playmusic", {N(2)}).code, 0);
    system_state.single_music = 0;
    EXPECT_EQ(call("ismusicplaying", {N(1)}).values[0], B(true)); // 1 was no longer the current one
    // Pausing 2 and then restarting 1 makes 1 the current music again, which sets up the case
    // where the switch does stop something.
    ASSERT_EQ(call("pausemusic", {N(2)}).code, 0);
    ASSERT_EQ(call("stopmusic", {N(1)}).code, 0);
    ASSERT_EQ(call("playmusic", {N(1)}).code, 0);
    system_state.single_music = 1;
    EXPECT_EQ(call("playmusic", {N(2)}).code, ERR_MUSPAUSED); // a paused music is not current
    // A paused music has to be stopped before playmusic accepts it again. This time 1 is current,
    // so starting 2 ends it.
    ASSERT_EQ(call("stopmusic", {N(2)}).code, 0);
    ASSERT_EQ(call("playmusic", {N(2)}).code, 0);
    system_state.single_music = 0;
    EXPECT_EQ(call("ismusicplaying", {N(1)}).values[0], B(false));
    EXPECT_EQ(call("ismusicplaying", {N(2)}).values[0], B(true));
}
