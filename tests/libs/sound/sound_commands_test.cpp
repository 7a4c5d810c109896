// The sound library's commands in process, on the mixer without a device: samples made, read back,
// saved and played; music of a WAVE file and of a module played, paused, resumed, sought and stopped;
// the channel commands; the no-sound switch; and the error codes of misuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../../media/audio/mod_builder.h"
#include "sound_fixture.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "media/audio/audio.h"
#include "media/audio/sndstream.h"
#include "media/sound/sound.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/objects.h"

using qmh::N;
using qmh::Result;
using qmh::S;
using qmh::Value;

namespace {

std::vector<int> square(int frames, int amplitude) {
    std::vector<int> v;
    for (int i = 0; i < frames; i++) v.push_back((i / 20) % 2 ? -amplitude : amplitude);
    return v;
}

} // namespace

TEST_F(Sound, CreateSampleAndReadItBack) {
    EXPECT_EQ(create_code(1, {1, 2, 3, 4, 5}, 8000, 2), ERR_WRONGUSAGE); // STEREO8 with an odd count
    ASSERT_EQ(create_code(1, {1, -2, 3, -4}, 8000, 2), 0);
    const Result r = call("getsampledata", {N(1)});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values[1], N(2)); // frames
    ASSERT_TRUE(sound_state.samples);
    const auto *data = static_cast<const int8_t *>(sound_state.samples->pcm->data);
    EXPECT_EQ(data[1], -2);
    EXPECT_EQ(data[3], -4);
    EXPECT_EQ(create_code(2, {200}), ERR_SMPRANGE);
    EXPECT_EQ(create_code(2, {1, 2}, 100), ERR_LOWFREQ);
    EXPECT_EQ(create_code(2, {40000}, 8000, 1), ERR_SMPRANGE);
    for (double v : {double(NAN), 1e300, -1e300, 128.0, -129.0}) // no value of 8 bits, refused as 200 is
        EXPECT_EQ(create_code_numbers(2, {1, v}), ERR_SMPRANGE) << v;
    EXPECT_EQ(create_code_numbers(2, {127.9, -128.9}), 0); // truncated toward zero
    EXPECT_EQ(call("freesample", {N(2)}).code, 0);
    EXPECT_EQ(create_code(2, {}), ERR_WRONGUSAGE);
    EXPECT_EQ(call("setpitch", {N(1), N(100)}).code, ERR_LOWFREQ);
    EXPECT_EQ(call("setvolume", {N(1), N(-1)}).code, ERR_LOWFREQ);
    EXPECT_EQ(call("setpanning", {N(1), N(-1)}).code, ERR_LOWFREQ);
    EXPECT_EQ(call("freesample", {N(9)}).code, ERR_FINDSAMPLE);
}

TEST_F(Sound, SaveSampleWritesWave) {
    ASSERT_EQ(create_code(1, {0, 100, -100, 5}, 11025, 1), 0); // MONO16
    const std::string p = dir + "/out.wav";
    ASSERT_EQ(call("savesample", {N(1), S(p)}).code, 0);
    std::ifstream f(p, std::ios::binary);
    std::vector<uint8_t> b{std::istreambuf_iterator<char>(f), {}};
    ASSERT_EQ(b.size(), 44u + 8u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 12), "WAVE");
    EXPECT_EQ(b[24] | (b[25] << 8), 11025);
    const int16_t expect[4] = {0, 100, -100, 5};
    EXPECT_EQ(std::memcmp(b.data() + 44, expect, 8), 0);
    EXPECT_EQ(call("savesample", {N(1), S(p), N(7)}).code, ERR_UNKNOWNSMPOUT);
    // and it loads again as the same sample
    ASSERT_EQ(call("loadsample", {N(2), S(p)}).code, 0);
    Result r = call("getsampledata", {N(2)});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values[1], N(4));
}

TEST_F(Sound, PlaySampleSoundsAndEnds) {
    ASSERT_EQ(create_code(1, square(800, 100), 48000), 0);
    ASSERT_EQ(call("playsample", {N(1)}).code, 0);
    EXPECT_EQ(call("issampleplaying", {N(1)}).values[0], Value::boolean(true));
    const auto out = render(400);
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.3f);
    render(1000);
    EXPECT_EQ(call("issampleplaying", {N(1)}).values[0], Value::boolean(false));

    EXPECT_EQ(call_table("playsample", {"1"}, {{"\"time\"", "0"}}, 0).code, ERR_WRONGUSAGE);
    const Result low = call_table("playsample", {"1"}, {{"\"pitch\"", "100"}}, 0);
    EXPECT_EQ(low.code, ERR_LOWFREQ) << low;
}

TEST_F(Sound, AFailingLaterPairReleasesTheEarlierChannels) {
    ASSERT_EQ(create_code(1, square(800, 100), 48000), 0);
    ASSERT_EQ(create_code(2, square(800, 100), 48000), 0);
    const Result r = call_table("playsample", {"1", "1", "2"}, {{"\"channel\"", "99"}}, 0);
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(call("ischannelplaying", {N(1)}).values[0], Value::boolean(false));
    EXPECT_EQ(call("havefreechannel").values[0], N(1));
}

TEST_F(Sound, ModuleMusicPlaysPausesResumesAndStops) {
    modtest::Module mod;
    modtest::SampleDef s;
    for (int i = 0; i < 2000; i++) s.data.push_back(int8_t((i / 8) % 2 ? -100 : 100));
    s.repeat_start = 0;
    s.repeat_length = 2000;
    mod.samples.push_back(s);
    mod.order = {0, 1};
    mod.song_length = 2;
    mod.at(0, 0, 1) = modtest::Cell{428, 1, 0, 0};
    mod.at(0, 0, 0) = modtest::Cell{0, 0, 0xD, 0};
    const auto bytes = mod.bytes();
    const std::string p = dir + "/song.mod";
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));

    ASSERT_EQ(call("openmusic", {N(1), S(p)}).code, 0);
    EXPECT_EQ(call("getsongposition").values[0], N(-1));
    ASSERT_EQ(call("playmusic", {N(1)}).code, 0);
    EXPECT_EQ(call("playmusic", {N(1)}).code, ERR_MUSPLAYING);
    const auto out = render(3000);
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.05f);
    render(6000); // one row per position: the second position by now
    EXPECT_EQ(call("getsongposition").values[0], N(1));
    EXPECT_EQ(call("seekmusic", {N(1), N(10)}).code, ERR_SEEKFORMAT);
    ASSERT_EQ(call("pausemusic", {N(1)}).code, 0);
    EXPECT_EQ(call("playmusic", {N(1)}).code, ERR_MUSPAUSED);
    EXPECT_EQ(render(2000), std::vector<float>(4000, 0.0f)); // paused: silent
    ASSERT_EQ(call("resumemusic").code, 0);
    EXPECT_EQ(call("ismusicplaying", {N(1)}).values[0], Value::boolean(true));
    EXPECT_EQ(call("getsongposition").values[0], N(1)); // where it paused
    peak = 0;
    for (float v : render(3000))
        peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.05f);
    ASSERT_EQ(call("stopmusic").code, 0);
    EXPECT_EQ(call("resumemusic", {N(1)}).code, ERR_MUSNOTPAUSED);
    EXPECT_EQ(call("stopmusic").code, ERR_WRONGUSAGE); // no current music
    ASSERT_EQ(call("closemusic", {N(1)}).code, 0);
    EXPECT_EQ(call("closemusic", {N(1)}).code, ERR_FINDMUSIC);
}

// A 16-bit WAVE ramp at the output rate reaches the mix unscaled (music volume 64), so each value tells
// the frame it came from: a pause holds the place, a resume goes on from it, a seek lands on its frame.
TEST_F(Sound, WaveMusicPausesResumesSeeksAndStops) {
    std::vector<int> ramp;
    for (int i = 0; i < 48000; i++) ramp.push_back(i - 24000);
    ASSERT_EQ(create_code(1, ramp, 48000, 1), 0); // MONO16
    const std::string p = dir + "/m.wav";
    ASSERT_EQ(call("savesample", {N(1), S(p)}).code, 0);
    ASSERT_EQ(call("openmusic", {N(2), S(p)}).code, 0);
    // the frames of the mix, as values of the left side; both sides must agree
    auto played = [this](int frames) {
        const std::vector<float> out = render(frames);
        std::vector<int> v;
        for (int i = 0; i < frames; i++) {
            EXPECT_EQ(out[2 * i], out[2 * i + 1]) << "frame " << i;
            v.push_back(int(std::lround(out[2 * i] * 32768.0f)));
        }
        return v;
    };
    auto ramp_from = [&](int first, int frames) {
        return std::vector<int>(ramp.begin() + first, ramp.begin() + first + frames);
    };
    ASSERT_EQ(call("playmusic", {N(2)}).code, 0);
    EXPECT_EQ(played(2000), ramp_from(0, 2000));
    ASSERT_EQ(call("pausemusic", {N(2)}).code, 0);
    EXPECT_EQ(call("ismusicplaying", {N(2)}).values[0], Value::boolean(false));
    EXPECT_EQ(played(500), std::vector<int>(500, 0));
    ASSERT_EQ(call("resumemusic", {N(2)}).code, 0);
    EXPECT_EQ(played(1000), ramp_from(2000, 1000));

    EXPECT_EQ(call("seekmusic", {N(2), N(5000)}).code, ERR_SEEKRANGE);
    ASSERT_EQ(call("seekmusic", {N(2), N(500)}).code, 0);
    EXPECT_EQ(call("ismusicplaying", {N(2)}).values[0], Value::boolean(true));
    EXPECT_EQ(played(1000), ramp_from(24000, 1000));

    ASSERT_EQ(call("stopmusic", {N(2)}).code, 0);
    EXPECT_EQ(call("ismusicplaying", {N(2)}).values[0], Value::boolean(false));
    EXPECT_EQ(played(500), std::vector<int>(500, 0));
    ASSERT_EQ(call("playmusic", {N(2)}).code, 0); // a stop starts over
    EXPECT_EQ(played(100), ramp_from(0, 100));
}

// A WAVE file whose data chunk is empty makes no sample, but it is music: of no frames and an unknown
// duration, which no seek reaches and which ends when played.
TEST_F(Sound, EmptyWaveIsMusicOfNoFrames) {
    const std::string p = dir + "/empty.wav";
    {
        // RIFF, WAVE, a 16-byte fmt chunk (PCM, mono, 48000 Hz, 16 bits), a data chunk of 0 bytes
        const unsigned char header[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0,   'W', 'A', 'V', 'E', 'f', 'm', 't',
                                          ' ', 16,  0,   0,   0,  1, 0, 1,   0,   0x80, 0xBB, 0, 0, 0,  0x77,
                                          1,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(header), sizeof header);
    }
    EXPECT_EQ(call("loadsample", {N(1), S(p)}).code, ERR_STREAMASSAMPLE);
    EXPECT_EQ(call("ismusic", {S(p)}).values, (std::vector<Value>{Value::boolean(true), S("RIFF WAVE")}));
    ASSERT_EQ(call("openmusic", {N(2), S(p)}).code, 0);
    const qmidinfo id = {2, nullptr};
    int code = 0;
    qmMusic *m = find_music(&id, &code);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(music_stream_info(0, m->kind, m->what, nullptr), -1); // the duration
    for (int ms : {0, 1, -1})
        EXPECT_EQ(call("seekmusic", {N(2), N(ms)}).code, ERR_SEEKRANGE) << ms;
    ASSERT_EQ(call("playmusic", {N(2)}).code, 0);
    // silence for at most the one second that the output reads ahead, then the end
    EXPECT_EQ(render(2 * 48000), std::vector<float>(4 * 48000, 0.0f));
    EXPECT_EQ(call("ismusicplaying", {N(2)}).values[0], Value::boolean(false));
}

TEST_F(Sound, CloseAudioThenPlaySample) {
    ASSERT_EQ(create_code(1, square(800, 100), 48000), 0);
    ASSERT_EQ(call("closeaudio").code, 0);
    EXPECT_EQ(call("freesample", {N(1)}).code, ERR_FINDSAMPLE); // samples went with the device
    ASSERT_EQ(create_code(1, square(800, 100), 48000), 0);       // opens it again
    ASSERT_EQ(call("playsample", {N(1)}).code, 0);
    EXPECT_EQ(call("ischannelplaying", {N(1)}).values.size(), 3u);
    EXPECT_EQ(call("stopchannel", {N(99)}).code, ERR_CHANNELRANGE);
}

TEST_F(Sound, NoSoundMakesCommandsSilent) {
    set_runtime_attrs(e.state(), 2, 1, 0);
    EXPECT_EQ(call("getchannels").values[0], N(0));
    EXPECT_EQ(call("issound").values[0], Value::boolean(false));
    EXPECT_EQ(create_code(1, {1, 2}), 0);
    EXPECT_EQ(call("freesample", {N(1)}).code, 0); // silent, though nothing was made
    set_runtime_attrs(e.state(), 2, 0, 0);
    EXPECT_EQ(call("getchannels").values[0], N(8));
}

// Numbers no integer holds (NaN, +-1e300) in each argument of the sound commands, with a sample
// playing and others 1: each answers with a result or an error code (the sanitizer build halts on an
// undefined conversion). The waits, the file writer and the device switches are left out.
TEST_F(Sound, CommandsTakeNumbersNoIntegerHolds) {
    const char *const names[] = {
        "loadsample",      "freesample",         "issample",         "issound",         "playsample",
        "stopsample",      "issampleplaying",    "setvolume",        "setpitch",        "setpanning",
        "setmastervolume", "createsample",       "getsampledata",    "mixsample",       "copysample",
        "insertsample",    "openmusic",          "closemusic",       "playmusic",       "stopmusic",
        "pausemusic",      "resumemusic",        "seekmusic",        "setmusicvolume",  "ismusic",
        "ismusicplaying",  "getpatternposition", "getsongposition",  "playsubsong",     "createmusic",
        "fillmusicbuffer", "flushmusicbuffer",   "ischannelplaying", "havefreechannel", "stopchannel",
        "getchannels",     "setchannelvolume",
    };
    qmVmState *L = e.state();
    auto run = [&](const char *name, int count, int at, double value) {
        script_end_flag = false;
        vm_set_top(L, 0);
        vm_push_string(L, name);
        vm_get_field(L, VM_GLOBALS_INDEX);
        for (int i = 0; i < count; i++)
            vm_push_number(L, i == at || at < 0 ? value : 1);
        vm_protected_call(L, count, -1, 0);
        vm_set_top(L, 0);
    };
    for (const char *name : names)
        for (double h : {double(NAN), 1e300, -1e300}) {
            call("freesample", {N(1)});
            ASSERT_EQ(create_code(1, square(400, 100), 8000), 0) << name;
            call("playsample", {N(1)});
            for (int count = 1; count <= 6; count++)
                for (int at = -1; at < count; at++)
                    run(name, count, at, h);
        }
}
