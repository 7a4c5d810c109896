// The built player making sound through SDL's disk driver, which writes what our output renders
// (interleaved 32-bit float stereo at the 48 kHz the output asks for) to a file: a square wave made by
// the script, custom music its fill handler feeds, a sample declared in the applet and an MP3 embedded as
// declared music are found in that file as the mixer's formula says; without sound (-NOSOUND, or a
// driver that does not exist) an applet runs silently, unless FORCESOUND makes the failed opening an
// error. A device that does not open says so in one line of ours and none of the sound libraries'.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qmapplet/qmapplet.h"
#include "startup/declared.h"
#include "test_util/applet.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

constexpr int kRate = 48000;     // the rate our output asks of the device, which the disk driver grants
constexpr int kFrames = 4800;    // 100 ms
constexpr int kHalfPeriod = 50;  // 480 Hz
constexpr int kAmplitude = 8192; // a quarter of full scale
constexpr int kVolume = 8;       // of 64: the gain is the cube root of 8 / 64, one half

// The applets' main chunks, one statement a line of "main.qws".
std::string script(std::initializer_list<const char *> statements) {
    std::string text = ".function main\n.source \"@main.qws\"\n";
    int line = 0;
    for (const char *s : statements)
        text += ".line " + std::to_string(++line) + "\n" + s;
    return text + "RETURN r0, 1, 0\n.end\n";
}

// t = a square wave of 4800 values, +-8192 flipping every 50 (kept in r0)
const char fill_square[] = R"(TABLE_NEW r0, 0, 0
LOADNUM r1, 0, 0
LOADCONST r2, 4799
LOADNUM r3, 1, 0
SUB r1, r1, r3
JUMP fill_step
fill:
IDIV r4, r1, 50
MOD r4, r4, 2
MUL r4, r4, -16384
ADD r4, r4, 8192
INDEX_SET r0, r1, r4
fill_step:
FORSTEP r1, fill
)";
// CreateSample(1, t, 48000, #MONO16)
const char create_square[] = R"(GLOBAL_GET r5, "createsample"
LOADNUM r6, 1, 0
COPY r7, r0
LOADCONST r8, 48000
LOADNUM r9, 1, 0
CALL r5, 5, 1
)";
// CreateSample(1, {1, 2, 3, 4}, 48000, #MONO16)
const char create_small[] = R"(GLOBAL_GET r0, "createsample"
LOADNUM r1, 1, 0
TABLE_NEW r2, 0, 0
INDEX_SET r2, 0, 1
INDEX_SET r2, 1, 2
INDEX_SET r2, 2, 3
INDEX_SET r2, 3, 4
LOADCONST r3, 48000
LOADNUM r4, 1, 0
CALL r0, 5, 1
)";
// PlaySample(1, {volume = 8})
const char play_quieter[] = R"(GLOBAL_GET r5, "playsample"
LOADNUM r6, 1, 0
TABLE_NEW r7, 0, 1
INDEX_SET r7, "volume", 8
CALL r5, 3, 1
)";
const char play[] = "GLOBAL_GET r5, \"playsample\"\nLOADNUM r6, 1, 0\nCALL r5, 2, 1\n";
const char wait_end[] = "GLOBAL_GET r5, \"waitsampleend\"\nLOADNUM r6, 1, 0\nCALL r5, 2, 1\n";
const char print_is_sound[] =
    "GLOBAL_GET r5, \"debugprint\"\nGLOBAL_GET r6, \"issound\"\nCALL r6, 1, 2\nCALL r5, 2, 1\n";
const char play_music[] = "GLOBAL_GET r5, \"playmusic\"\nLOADNUM r6, 1, 0\nCALL r5, 2, 1\n";
// Wait(1500, #MILLISECONDS)
const char wait_a_while[] = "GLOBAL_GET r5, \"wait\"\nLOADCONST r6, 1500\nLOADNUM r7, 1, 0\nCALL r5, 3, 1\n";
const char stop_music[] = "GLOBAL_GET r5, \"stopmusic\"\nLOADNUM r6, 1, 0\nCALL r5, 2, 1\n";
const char print_done[] = "GLOBAL_GET r5, \"debugprint\"\nLOADCONST r6, \"done\"\nCALL r5, 2, 1\n";

const std::string square_applet = script({fill_square, create_square, play_quieter, wait_end, print_done});
const std::string silent_applet = script({print_is_sound, create_small, print_done});
const std::string silent_play_applet = script({create_small, play, print_done});
const std::string asking_play_applet = script({print_is_sound, create_small, play, print_done});
// sample 1 and music 1 come from the applets' declarations
const std::string declared_sample_applet = script({play, wait_end, print_done});
const std::string declared_music_applet = script({play_music, wait_a_while, stop_music, print_done});

// Custom music: InstallEventHandler({FillMusicBuffer = fill, OnMusicEnd = ended}); CreateMusic(1, 48000,
// #MONO16); PlayMusic(1); WaitEvent() forever. The first fill request (CreateMusic's own) gets the square
// wave as "pcm", every later one "end"; OnMusicEnd prints "end" and calls End(4).
const char custom_music_applet[] = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "installeventhandler"
TABLE_NEW r1, 0, 2
MAKECLOSURE r2, fill
INDEX_SET r1, "fillmusicbuffer", r2
MAKECLOSURE r2, ended
INDEX_SET r1, "onmusicend", r2
CALL r0, 2, 1
.line 2
GLOBAL_GET r0, "createmusic"
LOADNUM r1, 1, 0
LOADCONST r2, 48000
LOADNUM r3, 1, 0
CALL r0, 4, 1
.line 3
GLOBAL_GET r0, "playmusic"
LOADNUM r1, 1, 0
CALL r0, 2, 1
.line 4
wait:
GLOBAL_GET r0, "waitevent"
CALL r0, 1, 1
JUMP wait
RETURN r0, 1, 0
.function fill
.params 1
.line 10
GLOBAL_GET r1, "filled"
TESTEQ 1, r1, nil
JUMP first
GLOBAL_GET r1, "fillmusicbuffer"
INDEX_GET r2, r0, "id"
LOADCONST r3, "end"
LOADNUM r4, 0, 0
CALL r1, 4, 1
RETURN r0, 1, 0
first:
LOADNUM r1, 1, 0
GLOBAL_SET r1, "filled"
TABLE_NEW r5, 0, 0
LOADNUM r1, 0, 0
LOADCONST r2, 4799
LOADNUM r3, 1, 0
SUB r1, r1, r3
JUMP fill_step
fill_value:
IDIV r4, r1, 50
MOD r4, r4, 2
MUL r4, r4, -16384
ADD r4, r4, 8192
INDEX_SET r5, r1, r4
fill_step:
FORSTEP r1, fill_value
GLOBAL_GET r1, "fillmusicbuffer"
INDEX_GET r2, r0, "id"
LOADCONST r3, "pcm"
LOADCONST r4, 4800
TABLE_NEW r6, 0, 1
INDEX_SET r6, "data", r5
COPY r5, r6
CALL r1, 5, 1
RETURN r0, 1, 0
.end
.function ended
.params 1
.line 20
GLOBAL_GET r1, "debugprint"
LOADCONST r2, "end"
CALL r1, 2, 1
GLOBAL_GET r1, "end"
LOADNUM r2, 4, 0
CALL r1, 2, 1
RETURN r0, 1, 0
.end
.end
)";

// The square wave as the script builds it.
int square(int i) {
    return (i / kHalfPeriod) % 2 ? -kAmplitude : kAmplitude;
}

// A RIFF WAVE file of signed 16-bit mono frames.
std::string wave_file(const std::vector<int16_t> &frames, int rate) {
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const uint32_t bytes = uint32_t(frames.size() * 2);
    std::string w = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(uint32_t(rate)) +
                    u32(uint32_t(rate) * 2) + u16(2) + u16(16) + "data" + u32(bytes);
    for (int16_t v : frames)
        w += u16(uint16_t(v));
    return w;
}

class SoundE2E : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-sound-e2e-XXXXXX"));
        ASSERT_TRUE(std::filesystem::exists(test_util::player_path())) << "build QuillmerePlayer first";
    }
    void TearDown() override { remove_dir(); }

    void build(const qmapplet::Applet &a) { put("sound.qma", qmapplet::build(a)); }

    // Runs the applet on the given audio driver; the disk driver writes to out.raw in the directory, a
    // little faster than real time.
    test_util::Outcome run(const std::string &driver, std::vector<std::string> options = {}) {
        std::vector<std::string> args{"-QUIET", "-PRINTERROR"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(path("sound.qma"));
        return test_util::run_program(
            test_util::player_path(), args, dir,
            {"SDL_AUDIODRIVER=" + driver, "SDL_DISKAUDIOFILE=" + path("out.raw"), "SDL_DISKAUDIODELAY=5"});
    }

    // The disk file as interleaved left and right values.
    std::vector<float> disk() const {
        const std::string bytes = get("out.raw");
        std::vector<float> v(bytes.size() / sizeof(float));
        std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
        return v;
    }

    // Checks that the output holds the frames, scaled by gain, right after the silence before them,
    // and nothing after them.
    static void expect_played(const std::vector<float> &out, const std::vector<int16_t> &frames, float gain) {
        size_t start = 0;
        while (start < out.size() && out[start] == 0.0f)
            start++;
        ASSERT_LE(start + 2 * frames.size(), out.size()) << "the output ends before the sound does";
        ASSERT_EQ(start % 2, 0u) << "frames stay whole";
        for (size_t i = 0; i < frames.size(); i++) {
            const float want = float(frames[i]) / 32768.0f * gain;
            ASSERT_FLOAT_EQ(out[start + 2 * i], want) << "left, frame " << i;
            ASSERT_FLOAT_EQ(out[start + 2 * i + 1], want) << "right, frame " << i;
        }
        for (size_t i = start + 2 * frames.size(); i < out.size(); i++)
            ASSERT_EQ(out[i], 0.0f) << "after the sound, value " << i;
    }
};

TEST_F(SoundE2E, ACreatedSquareWaveIsInTheDiskFile) {
    ASSERT_NO_FATAL_FAILURE(build(test_util::main_applet(square_applet)));
    const test_util::Outcome r = run("disk");
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "done\n") << r;
    std::vector<int16_t> wave;
    for (int i = 0; i < kFrames; i++)
        wave.push_back(int16_t(square(i)));
    expect_played(disk(), wave, std::cbrt(float(kVolume) / 64.0f));
}

// The script's fill handler feeds the square wave and then the end; the wave reaches the disk file
// unscaled (music volume 64), and the music's end reaches OnMusicEnd, whose End gives the exit status.
TEST_F(SoundE2E, CustomMusicPlaysWhatTheScriptFillsAndEnds) {
    ASSERT_NO_FATAL_FAILURE(build(test_util::main_applet(custom_music_applet)));
    const test_util::Outcome r = run("disk");
    ASSERT_EQ(r.status, 4) << r;
    EXPECT_EQ(r.out, "end\n") << r;
    std::vector<int16_t> wave;
    for (int i = 0; i < kFrames; i++)
        wave.push_back(int16_t(square(i)));
    expect_played(disk(), wave, 1.0f);
}

// Without sound (the option, or a driver that cannot be had) IsSound says so, CreateSample does nothing
// and no device is opened; -NOSOUND wins over -FORCESOUND.
TEST_F(SoundE2E, WithoutSoundTheAppletRunsSilently) {
    ASSERT_NO_FATAL_FAILURE(build(test_util::main_applet(silent_applet)));
    const struct {
        const char *driver;
        std::vector<std::string> options;
    } cases[] = {
        {"disk", {"-NOSOUND"}},
        {"nosuchdriver", {}},
        {"nosuchdriver", {"-NOSOUND", "-FORCESOUND"}},
    };
    for (const auto &c : cases) {
        std::string label = c.driver;
        for (const std::string &o : c.options)
            label += " " + o;
        SCOPED_TRACE(label);
        const test_util::Outcome r = run(c.driver, c.options);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, "false\ndone\n") << r;
        EXPECT_FALSE(std::filesystem::exists(path("out.raw")));
    }
}

// PlaySample returns at once without sound, before it looks its samples up, so that a script whose
// CreateSample did nothing still runs.
TEST_F(SoundE2E, PlayingWithoutSoundIsSilent) {
    ASSERT_NO_FATAL_FAILURE(build(test_util::main_applet(silent_play_applet)));
    for (const char *driver : {"disk", "nosuchdriver"}) {
        SCOPED_TRACE(driver);
        const test_util::Outcome r =
            run(driver, std::string(driver) == "disk" ? std::vector<std::string>{"-NOSOUND"}
                                                      : std::vector<std::string>{});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, "done\n") << r;
    }
}

TEST_F(SoundE2E, ForcedSoundOnAMissingDriverIsAnError) {
    ASSERT_NO_FATAL_FAILURE(build(test_util::main_applet(square_applet)));
    const test_util::Outcome r = run("nosuchdriver", {"-FORCESOUND"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "\nmain.qws:2: Cannot open audio device!\n") << r;
}

// Where no device opens (libasound under SDL's ALSA driver finds no sound card and reports it in eight
// lines of its own), the user reads one line of ours that says why there is no sound; forced, the error
// report alone. A machine with a sound card plays, and says nothing.
TEST_F(SoundE2E, WithoutADeviceOneLineOfOursAndNoLibraryNoise) {
    const std::string no_sound = "QuillmerePlayer: no sound: the audio device did not open (";
    for (const char *driver : {"alsa", "nosuchdriver"}) {
        SCOPED_TRACE(driver);
        ASSERT_NO_FATAL_FAILURE(build(test_util::main_applet(asking_play_applet)));
        test_util::Outcome r = run(driver);
        EXPECT_EQ(r.status, 0) << r;
        if (r.out == "true\ndone\n") { // a sound card answered
            EXPECT_EQ(r.err, "") << r;
            continue;
        }
        EXPECT_EQ(r.out, "false\ndone\n") << r;
        EXPECT_EQ(r.err.rfind(no_sound, 0), 0u) << r;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line" << r;
        // (IsSound would take the failure, and CreateSample would then do nothing even when forced)
        ASSERT_NO_FATAL_FAILURE(build(test_util::main_applet(silent_play_applet)));
        r = run(driver, {"-FORCESOUND"});
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "\nmain.qws:1: Cannot open audio device!\n") << r;
        EXPECT_EQ(r.err, "") << r;
    }
}

TEST_F(SoundE2E, ADeclaredSampleIsLoadedAndPlays) {
    std::vector<int16_t> ramp;
    for (int i = 0; i < kFrames; i++)
        ramp.push_back(int16_t(i * 6 - kFrames * 3));
    qmapplet::Applet a = test_util::main_applet(declared_sample_applet);
    qmapplet::Declared sample(DECLARED_SAMPLE, 1, "ramp.wav");
    sample.data = wave_file(ramp, kRate);
    a.declared.push_back(sample);
    ASSERT_NO_FATAL_FAILURE(build(a));
    const test_util::Outcome r = run("disk");
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "done\n") << r;
    expect_played(disk(), ramp, 1.0f);
}

// The MP3 is read from inside the applet and decoded as ffmpeg decodes it (to within the rounding of
// the conversion to 16 bits); at 48 kHz mono it reaches the output unresampled on both sides.
TEST_F(SoundE2E, AnMp3InsideAnAppletOpensAndPlays) {
    const std::string make =
        "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1 -ar 48000 "
        "-ac 1 -c:a libmp3lame -b:a 96k " +
        path("tone.mp3") + " && ffmpeg -nostdin -loglevel error -i " + path("tone.mp3") +
        " -f s16le -ac 1 -ar 48000 " + path("tone.pcm");
    ASSERT_EQ(std::system(make.c_str()), 0) << "ffmpeg makes the MP3";
    const std::string pcm = get("tone.pcm");
    std::vector<int16_t> ref(pcm.size() / 2);
    std::memcpy(ref.data(), pcm.data(), ref.size() * 2);
    ASSERT_GT(ref.size(), size_t(kRate / 2));

    qmapplet::Applet a = test_util::main_applet(declared_music_applet);
    qmapplet::Declared music(DECLARED_MUSIC, 1, "tone.mp3");
    music.data = get("tone.mp3");
    a.declared.push_back(music);
    ASSERT_NO_FATAL_FAILURE(build(a));
    const test_util::Outcome r = run("disk");
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "done\n") << r;

    const std::vector<float> out = disk();
    size_t first = 0;
    while (first < out.size() && out[first] == 0.0f)
        first++;
    ASSERT_LT(first, out.size()) << "nothing was played";
    // the decoded sine starts near zero: align on the offset that fits best around the first sound
    auto worst = [&](size_t at) {
        float w = 0;
        for (size_t i = 0; i < ref.size(); i++) {
            const float want = float(ref[i]) / 32768.0f;
            w = std::fmax(w, std::fabs(out[at + 2 * i] - want));
            w = std::fmax(w, std::fabs(out[at + 2 * i + 1] - want));
        }
        return w;
    };
    const size_t from = first > 64 ? (first - 64) & ~size_t(1) : 0;
    float best = 1e9f;
    for (size_t at = from; at <= first + 64 && at + 2 * ref.size() <= out.size(); at += 2)
        best = std::fmin(best, worst(at));
    EXPECT_LE(best, 2.0f / 32768.0f);
}

} // namespace
