// Videos with sound on a display of the in-memory back end, their sound played by SDL's dummy audio
// device: the channel a video takes and lets go, what IsChannelPlaying sees of it, pauses and paused
// seeks and the position they leave.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "../../test_util/run_program.h"
#include "../../test_util/tempdir.h"
#include "display/display_blit.h"
#include "engine/errcodes.h"
#include "libs/anim/anim_test_util.h"
#include "libs/video/video_commands.h"
#include "libs/video/video_objects.h"
#include "media/audio/audio.h"
#include "media/sound/sound.h"
#include "media/video/cdxl_file.h"
#include "os/qmos.h"

namespace {

class VideoSound : public AnimFixture, protected test_util::TempDir {
  protected:
    void SetUp() override {
        AnimFixture::SetUp();
        make_dir("/tmp/qm_videosound_XXXXXX");
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_EQ(audio_module_init(), 0);
        audio_use_device(1);
        ASSERT_EQ(open_sound_library(e.state()), 0);
        ASSERT_EQ(open_video_library(e.state()), 0);
    }
    void TearDown() override {
        video_library_shutdown(e.state());
        display_free_video_frames(d);
        sound_stop_all_playback(e.state());
        sound_free_all(e.state());
        sound_state = {};
        audio_close();
        audio_use_device(0);
        unsetenv("SDL_AUDIODRIVER");
        remove_dir();
        AnimFixture::TearDown();
    }
    // 16 x 4 pictures at 10 a second (chunks of 30,720 bytes), each with 4,000 bytes of 8-bit sound:
    // 40 kHz. The assembler's constant for the file name.
    std::string cdxl(const std::string &name, int seconds) {
        cdxl_test::CdxlSpec s;
        s.width = 16, s.height = 4, s.sound = 4000, s.frames = seconds * 10;
        s.extra = 30720 - cdxl_test::chunk_bytes(s);
        put(name, cdxl_test::make_cdxl(s, {}));
        return "\"" + path(name) + "\"";
    }
    static qmVideo *video(int id) {
        qmVideo *v = nullptr;
        const qmidinfo i = {id, nullptr};
        find_video(&i, &v, 0);
        return v;
    }
    static int position(int id) { return video_player_position(video(id)->player); }
    // Pumps the display's frame queue until done() holds (a bound only for what never comes).
    template <typename Pred> bool pump_until(Pred done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (display_draw_video_frames(e.state()) != 0 || std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    void pump(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        pump_until([&] { return std::chrono::steady_clock::now() >= until; });
    }
    static void channel(int index, int *kind, int *owner) {
        audio_reap_channels();
        qmidinfo o = {};
        // under the table's lock: a video's audio server frees its channel on its own thread
        qmos_mutex *lock = nullptr;
        audio_channel_info(index, kind, &o, &lock);
        if (lock) qmos_unlock_mutex(lock);
        *owner = o.id;
    }
};

// Video 1 ends and its channel goes back to the table; video 2 takes it. Stopping video 1 or turning
// its volume afterwards leaves video 2's sound alone, which plays on.
TEST_F(VideoSound, AnEndedVideoLetsGoOfItsChannel) {
    ASSERT_TRUE(cmd("OpenVideo", {"1", cdxl("short.cdxl", 1)}).ok());
    ASSERT_TRUE(cmd("OpenVideo", {"2", cdxl("long.cdxl", 5)}).ok());
    ASSERT_TRUE(cmd("PlayVideo", {"1"}).ok());
    int kind = 0, owner = 0;
    ASSERT_TRUE(pump_until([&] {
        channel(0, &kind, &owner);
        return video(1)->state == VIDSTATE_ENDED && kind == CHANKIND_FREE;
    }));
    ASSERT_TRUE(cmd("PlayVideo", {"2"}).ok());
    channel(0, &kind, &owner);
    ASSERT_EQ(kind, CHANKIND_VIDEO);
    ASSERT_EQ(owner, 2);
    ASSERT_TRUE(cmd("SetVideoVolume", {"1", "10"}).ok());
    ASSERT_TRUE(cmd("StopVideo", {"1"}).ok());
    channel(0, &kind, &owner);
    EXPECT_EQ(kind, CHANKIND_VIDEO);
    EXPECT_EQ(owner, 2);
    EXPECT_EQ(audio_channel(0)->volume.load(), 64);
    pump(200);
    const int at = position(2);
    EXPECT_TRUE(pump_until([&] { return position(2) > at; }));
    EXPECT_TRUE(cmd("StopVideo", {"2"}).ok());
}

// "channel" is the 1-based channel the sound plays on; IsChannelPlaying sees the video there, also
// when only the video opened the audio device.
TEST_F(VideoSound, TheChannelAskedForIsTheOneIsChannelPlayingSees) {
    ASSERT_TRUE(cmd("OpenVideo", {"1", cdxl("v.cdxl", 5)}).ok());
    ASSERT_TRUE(cmd("PlayVideo", {"1", "0", "0"}, {{"channel", "3"}}).ok());
    int kind = 0, owner = 0;
    channel(2, &kind, &owner);
    EXPECT_EQ(kind, CHANKIND_VIDEO);
    EXPECT_EQ(owner, 1);
    channel(0, &kind, &owner);
    EXPECT_EQ(kind, CHANKIND_FREE);
    const qmh::Result three = cmd("IsChannelPlaying", {"3"});
    ASSERT_TRUE(three.ok());
    ASSERT_GE(three.values.size(), 2u);
    EXPECT_EQ(three.values[0], qmh::B(true));
    EXPECT_EQ(three.values[1], qmh::N(OBJ_VIDEO));
    EXPECT_EQ(cmd("IsChannelPlaying", {"1"}).values.at(0), qmh::B(false));
    ASSERT_TRUE(cmd("StopVideo", {"1"}).ok());
}

// A seek while paused: the position is the target from then on, also right after the resume, and the
// sound decoded before the seek is not played.
TEST_F(VideoSound, APausedSeekIsThePositionFromThenOn) {
    ASSERT_TRUE(cmd("OpenVideo", {"1", cdxl("v.cdxl", 5)}).ok());
    ASSERT_TRUE(cmd("PlayVideo", {"1"}).ok());
    ASSERT_TRUE(pump_until([&] { return position(1) >= 400; }));
    ASSERT_TRUE(cmd("PauseVideo", {"1"}).ok());
    ASSERT_TRUE(cmd("SeekVideo", {"1", "3000"}).ok());
    EXPECT_EQ(position(1), 3000);
    const videoplayerinfo *p = video(1)->player->player;
    EXPECT_EQ(p->sound_fill.load() - p->sound_read.load(), 0);
    // from the resume on, the position moves on from the target no faster than time passes, with some
    // room for the sound's steps (a loaded machine lets more time pass before a look, never less)
    const auto from = std::chrono::steady_clock::now();
    auto at_most = [&](int room) {
        const std::chrono::duration<double, std::milli> passed = std::chrono::steady_clock::now() - from;
        return 3000 + room + passed.count();
    };
    ASSERT_TRUE(cmd("ResumeVideo", {"1"}).ok());
    const int resumed = position(1);
    EXPECT_GE(resumed, 3000);
    EXPECT_LT(resumed, at_most(400));
    pump(100);
    const int later = position(1);
    EXPECT_GE(later, 3000);
    EXPECT_LT(later, at_most(500));
    ASSERT_TRUE(cmd("StopVideo", {"1"}).ok());
}

// A 1 s picture track beside 10 s of sound: once its pictures have run out, a pause still holds the
// video (the last picture stays, the sound is silent and the position stands still) and a resume
// plays the sound on.
// FFmpeg decodes on threads of its own that ThreadSanitizer cannot see into: this case stays out of the
// thread suites' run.
class FfVideoSound : public VideoSound {};

TEST_F(FfVideoSound, APauseHoldsAVideoWhosePicturesEndBeforeItsSound) {
    const test_util::Outcome r = test_util::run_program(
        "/usr/bin/ffmpeg",
        {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=16x16:rate=10:duration=1",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=10", "-c:v", "mpeg4", "-c:a",
         "pcm_s16le", "v.mkv"},
        test_util::TempDir::dir);
    ASSERT_EQ(r.status, 0) << r;
    ASSERT_TRUE(cmd("OpenVideo", {"1", "\"" + path("v.mkv") + "\""}).ok());
    ASSERT_TRUE(cmd("PlayVideo", {"1"}).ok());
    ASSERT_TRUE(pump_until([&] { return position(1) >= 1500; }));
    ASSERT_TRUE(cmd("PauseVideo", {"1"}).ok());
    const videoplayerinfo *p = video(1)->player->player;
    EXPECT_EQ(p->paused.load(), 1);
    EXPECT_EQ(video(1)->state, VIDSTATE_PAUSED);
    const int at = position(1);
    pump(300);
    EXPECT_EQ(position(1), at);
    ASSERT_TRUE(cmd("ResumeVideo", {"1"}).ok());
    EXPECT_TRUE(pump_until([&] { return position(1) > at; }));
    ASSERT_TRUE(cmd("StopVideo", {"1"}).ok());
}

} // namespace
