// What reaches the user's terminal when the audio device does not open: no lines of the sound
// libraries (libasound, under SDL's ALSA driver, reports a missing sound card in eight), and one line of
// ours that says why there is no sound while the applet goes on silently; with FORCESOUND the error
// report alone. On a machine with a sound card the ALSA run plays, and says nothing at all.
#include <gtest/gtest.h>

#include <string>

#include "test_util/applet.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

// IsSound is printed (unless left out), a sample of four values is made and played, then "done".
std::string play_script(bool is_sound) {
    std::string text = ".function main\n.source \"@main.qws\"\n";
    if (is_sound)
        text += R"(.line 1
GLOBAL_GET r0, "debugprint"
GLOBAL_GET r1, "issound"
CALL r1, 1, 2
CALL r0, 2, 1
)";
    return text + R"(.line 2
GLOBAL_GET r0, "createsample"
LOADNUM r1, 1, 0
TABLE_NEW r2, 0, 0
INDEX_SET r2, 0, 1
INDEX_SET r2, 1, 2
INDEX_SET r2, 2, 3
INDEX_SET r2, 3, 4
LOADCONST r3, 48000
LOADNUM r4, 1, 0
CALL r0, 5, 1
.line 3
GLOBAL_GET r0, "playsample"
LOADNUM r1, 1, 0
CALL r0, 2, 1
GLOBAL_GET r0, "debugprint"
LOADCONST r1, "done"
CALL r0, 2, 1
RETURN r0, 1, 0
.end
)";
}

const char kNoSound[] = "QuillmerePlayer: no sound: the audio device did not open (";

class NoSoundDevice : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-no-sound-XXXXXX"));
        put("play.qma", qmapplet::build(test_util::main_applet(play_script(true))));
        // IsSound would take the failure, and CreateSample would then do nothing even when forced
        put("forced.qma", qmapplet::build(test_util::main_applet(play_script(false))));
    }
    void TearDown() override { remove_dir(); }
    test_util::Outcome run(const std::string &driver, bool forced = false) {
        std::vector<std::string> args{"-QUIET"};
        if (forced) args.push_back("-FORCESOUND");
        args.push_back(path(forced ? "forced.qma" : "play.qma"));
        return test_util::run_program(test_util::player_path(), args, dir, {"SDL_AUDIODRIVER=" + driver});
    }
};

TEST_F(NoSoundDevice, OneLineOfOursAndNoLibraryNoise) {
    for (const char *driver : {"alsa", "nosuchdriver"}) {
        SCOPED_TRACE(driver);
        test_util::Outcome r = run(driver);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.err.find("ALSA lib"), std::string::npos) << r;
        if (r.out == "true\ndone\n") { // a sound card answered
            EXPECT_EQ(r.err, "") << r;
            continue;
        }
        EXPECT_EQ(r.out, "false\ndone\n") << r;
        EXPECT_EQ(r.err.rfind(kNoSound, 0), 0u) << r;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line" << r;

        // forced, the failed opening is the script's error, and its report says it
        r = run(driver, true);
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.err.find("ALSA lib"), std::string::npos) << r;
        EXPECT_EQ(
            r.err.rfind("QuillmerePlayer: Cannot open audio device!\nFile: main.qws (current line: 2", 0), 0u)
            << r;
        EXPECT_EQ(r.err.find(kNoSound), std::string::npos) << r;
    }
}

} // namespace
