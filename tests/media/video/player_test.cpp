// The threaded player under the scripted VIDEO plug-in: pictures in order and in time, one end after
// the queues drain, pauses, resumes, seeks and resizes in every state, late pictures, and the sound
// pull. Pictures land in a recording sink in place of a display.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "media/audio/audio.h"
#include "media/video/player.h"
#include "os/qmos.h"
#include "plugins/plugins.h"
#include "quillmere/qmplugin.h"

namespace {

struct ShownPicture {
    int index, width, height, queued;
    uint32_t word;
};

struct VideoRecorder {
    std::mutex lock;
    std::vector<ShownPicture> shown;
    int ended = 0;
    size_t shown_at_end = 0; // pictures shown when the end was reported
    int delay_ms = 0; // a slow display
    double max_skip = 1.0;
};

int picture_number(uint32_t word) {
    return int((word >> 16) & 255) | int((word >> 8) & 255) << 8;
}

void rec_show(videoplayerinfo *p, const uint32_t *pixels, int ppr, int queue) {
    auto *r = static_cast<VideoRecorder *>(p->sink_data);
    // every pixel of a scripted picture is alike: the first and the last tell its number and size
    const uint32_t first = pixels[0], last = pixels[int64_t(p->shown_h - 1) * ppr + p->shown_w - 1];
    {
        std::lock_guard<std::mutex> hold(r->lock);
        EXPECT_EQ(first, last);
        r->shown.push_back({picture_number(first), p->shown_w, p->shown_h, queue, first});
        r->max_skip = std::max(r->max_skip, p->skip_factor.load());
    }
    if (r->delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r->delay_ms));
}

void rec_drop(videoplayerinfo *) {}

void rec_ended(videoplayerinfo *p) {
    auto *r = static_cast<VideoRecorder *>(p->sink_data);
    std::lock_guard<std::mutex> hold(r->lock);
    r->ended++;
    r->shown_at_end = r->shown.size();
}

const qmVideoSink recorder_sink = {rec_show, rec_drop, rec_ended};

class VideoPlayer : public ::testing::Test {
  protected:
    void *lib = nullptr;
    qmPluginInfo info{};
    qmVideoRef *ref = nullptr;
    VideoRecorder rec;
    int display_word = 0;

    void SetUp() override {
        lib = dlopen(QM_TEST_PLUGIN_DIR "/videoscript.qmp", RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(lib) << dlerror();
        info.capabilities = PLUGINCAPS_VIDEO;
        info.modulename = "videoscript";
        info.name = "videoscript";
#define QM_VS_BIND(slot) info.slot = reinterpret_cast<qmPluginFunc>(dlsym(lib, #slot));
        QM_VS_BIND(OpenVideo)
        QM_VS_BIND(CloseVideo)
        QM_VS_BIND(NextPacket)
        QM_VS_BIND(FreePacket)
        QM_VS_BIND(DecodeVideoFrame) QM_VS_BIND(DecodeAudioFrame) QM_VS_BIND(SeekVideo) QM_VS_BIND(FlushAudio)
            QM_VS_BIND(FlushVideo) QM_VS_BIND(GetVideoFrames) QM_VS_BIND(GetVideoFormat)
#undef QM_VS_BIND
                ASSERT_EQ(loader_list_add(&info, PLUGINCAPS_VIDEO), 0);
    }
    void TearDown() override {
        video_player_free(ref);
        loader_list_remove(&info, PLUGINCAPS_VIDEO);
        if (lib) dlclose(lib);
    }
    void open(const char *script) {
        int w, h, d, s;
        ASSERT_EQ(video_player_open(script, "plugin", nullptr, &ref, &w, &h, &d, &s), 0) << script;
    }
    void start(int width = 0, int height = 0) {
        videoplayerinfo *p = ref->player;
        qmVideoStart a = {nullptr,
                          nullptr,
                          &display_word,
                          0,
                          0,
                          width ? width : p->width,
                          height ? height : p->height,
                          64,
                          0,
                          -1,
                          nullptr,
                          &recorder_sink,
                          &rec};
        ASSERT_EQ(video_player_start(ref, a), 0);
    }
    template <typename Pred> bool wait_for(Pred done, int ms = 20000) {
        for (int i = 0; i < ms / 5; i++) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    std::vector<ShownPicture> shown() {
        std::lock_guard<std::mutex> hold(rec.lock);
        return rec.shown;
    }
    int ended() {
        std::lock_guard<std::mutex> hold(rec.lock);
        return rec.ended;
    }
    // Plays until every packet is read, pauses and empties the packet queue: every packet read and
    // none queued, the state a seek while paused passes through; not an end
    void pause_drained(const char *script) {
        open(script);
        start();
        videoplayerinfo *p = ref->player;
        ASSERT_TRUE(wait_for([&] { return shown().size() >= 2 && p->eof.load(); }));
        video_player_pause(ref);
        ASSERT_EQ(p->paused.load(), 1);
        video_queue_flush(p, &p->picture_q);
    }
};

TEST_F(VideoPlayer, ShowsPicturesInOrderAndEndsOnceAfterTheQueuesDrain) {
    // long enough that a slow start (pictures more than 0.5 s late are dropped) is caught up on
    open("vs:8x4:40:50");
    EXPECT_STREQ(video_player_format_name(ref), "Scripted video");
    EXPECT_EQ(video_player_frame_count(ref), 40);
    start();
    ASSERT_TRUE(wait_for([&] { return ended() > 0; }));
    const auto pics = shown();
    ASSERT_FALSE(pics.empty());
    EXPECT_EQ(pics.back().index, 39); // the end comes only after the last picture
    for (size_t i = 1; i < pics.size(); i++)
        EXPECT_LT(pics[i - 1].index, pics[i].index);
    for (const ShownPicture &s : pics) {
        EXPECT_EQ(s.word, 0xFF000000u * 0 + (uint32_t(s.index) << 16 | 0x5A)); // words 0xAARRGGBB
        EXPECT_EQ(s.queued, 1);
    }
    const int at_end = video_player_position(ref);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(ended(), 1);
    EXPECT_EQ(video_player_position(ref), at_end);
    video_player_stop(ref, 1);
    EXPECT_EQ(video_player_position(ref), at_end); // saved at stop
}

TEST_F(VideoPlayer, PicturesKeepTheirPace) {
    open("vs:8x4:10:40");
    const auto t0 = std::chrono::steady_clock::now();
    start();
    ASSERT_TRUE(wait_for([&] { return ended() > 0; }));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 0.30); // nine gaps of 40 ms
}

TEST_F(VideoPlayer, PicturesWithoutTimesPlayAtTheFrameDuration) {
    open("vs:8x4:10:30:zd");
    const auto t0 = std::chrono::steady_clock::now();
    start();
    ASSERT_TRUE(wait_for([&] { return ended() > 0; }));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 0.15); // pictures a loaded machine skipped do not take their time
    // each picture that reached the clock moved it on by one frame duration (a loaded machine may have
    // skipped some before they did)
    const double steps = ref->player->video_clock.load() / 0.03;
    EXPECT_NEAR(steps, std::round(steps), 1e-6);
    EXPECT_GE(steps, 5);
    EXPECT_LE(steps, 10.0 + 1e-6);
}

TEST_F(VideoPlayer, EndlessReadErrorsStillEnd) {
    open("vs:8x4:5:10:e");
    start();
    EXPECT_TRUE(wait_for([&] { return ended() == 1; }));
}

TEST_F(VideoPlayer, PicturesThatDoNotDecodeAreSkipped) {
    open("vs:8x4:9:10:b");
    start();
    ASSERT_TRUE(wait_for([&] { return ended() > 0; }));
    for (const ShownPicture &s : shown())
        EXPECT_NE(s.index % 3, 2);
}

TEST_F(VideoPlayer, PauseHoldsThePictureAndResumeGoesOn) {
    open("vs:8x4:400:10");
    start();
    ASSERT_TRUE(wait_for([&] { return shown().size() >= 3; }));
    video_player_pause(ref);
    videoplayerinfo *p = ref->player;
    ASSERT_EQ(p->paused.load(), 1);
    const size_t count = shown().size();
    const int pos = video_player_position(ref);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_LE(shown().size(), count + 1); // at most the picture that was being shown
    EXPECT_EQ(video_player_position(ref), pos);
    // the pause snapshot holds a picture of the video
    EXPECT_EQ(p->pause_snap.pixels[0] & 0xFF, 0x5Au);
    video_player_resume(ref);
    EXPECT_EQ(p->paused.load(), 0);
    EXPECT_TRUE(wait_for([&] { return shown().size() >= count + 5; }));
}

TEST_F(VideoPlayer, PauseAtTheEndTakesTheLastPicture) {
    open("vs:8x4:4:10");
    start();
    ASSERT_TRUE(wait_for([&] { return ended() > 0; }));
    const int given_up = ref->player->handshakes_given_up.load();
    video_player_pause(ref);
    // every thread answered the pause: it waited for no picture, which would never come
    EXPECT_EQ(ref->player->handshakes_given_up.load(), given_up);
    EXPECT_EQ(ref->player->paused.load(), 1);
    EXPECT_EQ(picture_number(ref->player->pause_snap.pixels[0]), shown().back().index);
}

TEST_F(VideoPlayer, SeekWhilePlayingJumps) {
    open("vs:8x4:600:10");
    start();
    ASSERT_TRUE(wait_for([&] { return shown().size() >= 2; }));
    ASSERT_EQ(video_player_seek(ref, 4000), 0);
    ASSERT_TRUE(wait_for([&] {
        const auto s = shown();
        return s.back().index >= 400;
    }));
    // once the jump shows, nothing from before it follows
    const auto s = shown();
    size_t first = 0;
    while (s[first].index < 400)
        first++;
    for (size_t i = first; i < s.size(); i++)
        EXPECT_GE(s[i].index, 400);
    EXPECT_EQ(ref->player->picture_flush.load() == 0 || ref->player->picture_flush.load() == 3, true);
}

TEST_F(VideoPlayer, SeekWhilePausedShowsTheTargetAtOnce) {
    open("vs:8x4:400:10");
    start();
    ASSERT_TRUE(wait_for([&] { return shown().size() >= 2; }));
    video_player_pause(ref);
    ASSERT_EQ(video_player_seek(ref, 1500), 0);
    const auto s = shown();
    EXPECT_EQ(s.back().index, 150);
    EXPECT_EQ(s.back().queued, 0);
    EXPECT_EQ(video_player_position(ref), 1500);
    EXPECT_EQ(picture_number(ref->player->pause_snap.pixels[0]), 150);
    video_player_resume(ref);
    EXPECT_TRUE(wait_for([&] { return shown().back().index > 150; }));
}

TEST_F(VideoPlayer, APausedVideoIsNeverEndedAndSeeksPlayOnAfterTheResume) {
    // 51 KB of packets: the demultiplexer has read the whole file long before the pictures are shown
    ASSERT_NO_FATAL_FAILURE(pause_drained("vs:8x4:400:10"));
    videoplayerinfo *p = ref->player;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p->end_reported.load(), 0);
    EXPECT_EQ(ended(), 0);
    for (int round = 0; round < 12; round++) {
        const int target = 500 + round * 250;
        ASSERT_EQ(video_player_seek(ref, target), 0);
        EXPECT_EQ(shown().back().index, target / 10) << round;
        EXPECT_EQ(video_player_position(ref), target);
        EXPECT_EQ(p->end_reported.load(), 0) << round;
        const int given_up = p->handshakes_given_up.load();
        video_player_resume(ref);
        // the video server answered the resume, or had nothing left to decode: the resume did not wait
        // for it in vain
        EXPECT_EQ(p->handshakes_given_up.load(), given_up) << round;
        ASSERT_EQ(p->paused.load(), 0);
        // plays on from the target
        ASSERT_TRUE(wait_for([&] { return shown().back().index > target / 10 + 2; })) << round;
        EXPECT_EQ(ended(), 0) << round;
        video_player_pause(ref);
        ASSERT_EQ(p->paused.load(), 1) << round;
    }
    video_player_resume(ref);
    ASSERT_TRUE(wait_for([&] { return ended() > 0; }));
    // the last picture is shown even when it comes late
    EXPECT_EQ(shown().back().index, 399);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ended(), 1);
}

TEST_F(VideoPlayer, AnEndWeighedWhilePausedIsNotReportedAfterASeekAndTheResume) {
    // Paused with every packet read and none queued, the refresh thread finds the file drained and
    // waits for the end lock (held here) to see whether the pause holds the end back. Meanwhile the
    // video is seeked back and resumed: it plays on, and the end comes only after its last picture.
    ASSERT_NO_FATAL_FAILURE(pause_drained("vs:8x4:100:10"));
    videoplayerinfo *p = ref->player;
    {
        std::lock_guard<std::mutex> end(p->end_lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // the demultiplexer's side of a seek while paused (the whole seek takes the end lock)
        p->decoder.ops.seek(p->decoder.handle, 500, p->seek_by_bytes);
        p->eof.store(0);
        video_player_resume(ref);
    }
    ASSERT_TRUE(wait_for([&] { return ended() > 0; }));
    const auto pics = shown();
    EXPECT_EQ(pics.back().index, 99);
    EXPECT_EQ(rec.shown_at_end, pics.size());
}

TEST_F(VideoPlayer, AVideoPausedAfterItsEndStaysEndedThroughASeekAndTheResume) {
    // as a seek of an ended video: the target is shown, and a new start plays from it
    open("vs:8x4:60:10");
    start();
    videoplayerinfo *p = ref->player;
    ASSERT_TRUE(wait_for([&] { return ended() > 0; }));
    video_player_pause(ref);
    ASSERT_EQ(video_player_seek(ref, 300), 0);
    EXPECT_EQ(shown().back().index, 30);
    video_player_resume(ref);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(shown().back().index, 30);
    EXPECT_EQ(ended(), 1);
    EXPECT_EQ(video_player_position(ref), 300);
    // the threads idle at the end: a second pause takes the picture on screen
    video_player_pause(ref);
    EXPECT_EQ(picture_number(p->pause_snap.pixels[0]), 30);
    video_player_resume(ref);
    video_player_set_geometry(ref, &display_word, 0, 0, 16, 8, 0);
    EXPECT_EQ(picture_number(p->pics[p->last_slot].pixels[0]), 30);
    video_player_stop(ref, 1);
    const size_t before = shown().size();
    start();
    ASSERT_TRUE(wait_for([&] { return ended() > 1; }));
    const auto pics = shown();
    ASSERT_GT(pics.size(), before);
    for (size_t i = before; i < pics.size(); i++)
        EXPECT_GE(pics[i].index, 30) << i;
}

TEST_F(VideoPlayer, SeekWhileStoppedIsWhereTheNextStartBegins) {
    open("vs:8x4:100:10");
    ASSERT_EQ(video_player_seek(ref, 500), 0);
    EXPECT_EQ(video_player_position(ref), 500);
    start();
    ASSERT_TRUE(wait_for([&] { return !shown().empty(); }));
    // the first picture, or a later one when the first were already late (a loaded machine)
    EXPECT_GE(shown().front().index, 50);
    EXPECT_LT(shown().front().index, 60);
}

// A grab leaves the decoder where the grabbed picture was: a seek to 0 while stopped is still where the
// next start begins.
TEST_F(VideoPlayer, ASeekToZeroAfterAGrabStartsAtTheBeginning) {
    open("vs:8x4:100:10");
    uint32_t *pixels = nullptr;
    int w, h, ppr;
    ASSERT_EQ(video_player_grab_frame(ref, 30, 0, 15, 0, &pixels, &w, &h, &ppr), 0);
    EXPECT_EQ(picture_number(pixels[0]), 30);
    ASSERT_EQ(video_player_seek(ref, 0), 0);
    EXPECT_EQ(video_player_position(ref), 0);
    start();
    ASSERT_TRUE(wait_for([&] { return !shown().empty(); }));
    // the first picture, or a later one when the first were already late (a loaded machine)
    EXPECT_LT(shown().front().index, 10);
}

// The sound pull runs on the audio side while a paused seek uses the decoder on the main thread: the
// two never meet in the decoder's sound part (the pull hands out silence while the video is paused and
// keeps off the decoder while a seek holds it).
std::atomic<int> g_in_sound{0}, g_sound_overlaps{0};
qmDecodeAudioFrameFunc g_real_sound = nullptr;
qmFlushVideoFunc g_real_flush_sound = nullptr;
qmSeekVideoFunc g_real_seek = nullptr;
void slow_sound(void *h, void *data, qmAudioDecodeOut *out) {
    g_in_sound++;
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // a decoder at work for a while
    g_real_sound(h, data, out);
    g_in_sound--;
}
void watched_flush_sound(void *h) {
    if (g_in_sound.load()) g_sound_overlaps++;
    g_real_flush_sound(h);
}
int watched_seek(void *h, int64_t position, int bybytes) {
    if (g_in_sound.load()) g_sound_overlaps++;
    return g_real_seek(h, position, bybytes);
}

// The output's pulls, from a thread of their own until the object goes.
struct PullingMixer {
    videoplayerinfo *p;
    int pause_us;
    std::atomic<bool> done{false};
    std::thread t;
    PullingMixer(videoplayerinfo *player, int us) : p(player), pause_us(us) {
        t = std::thread([this] {
            int16_t out[2 * 64];
            while (!done.load()) {
                video_player_pull_audio(p, out, 64);
                std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            }
        });
    }
    ~PullingMixer() {
        done.store(true);
        t.join();
    }
};

// The audio channels of the tests: the table without a device, the test pulling the sound itself.
struct SilentAudio {
    SilentAudio() {
        audio_module_init();
        audio_use_device(0);
    }
    ~SilentAudio() { audio_close(); }
};

TEST_F(VideoPlayer, PausedSeeksNeverMeetTheSoundDecoder) {
    SilentAudio audio;
    open("vs:8x4:2000:10:s");
    videoplayerinfo *p = ref->player;
    g_real_sound = p->decoder.ops.decode_audio, g_real_flush_sound = p->decoder.ops.flush_audio;
    g_real_seek = p->decoder.ops.seek;
    p->decoder.ops.decode_audio = slow_sound, p->decoder.ops.flush_audio = watched_flush_sound;
    p->decoder.ops.seek = watched_seek;
    g_in_sound = 0, g_sound_overlaps = 0;
    start();
    {
        PullingMixer mixer(p, 1000);
        ASSERT_TRUE(wait_for([&] { return shown().size() >= 2; }));
        for (int round = 0; round < 15; round++) {
            video_player_pause(ref);
            ASSERT_EQ(video_player_seek(ref, 2000 + round * 500), 0);
            video_player_resume(ref);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }
    video_player_stop(ref, 1);
    EXPECT_EQ(g_sound_overlaps.load(), 0);
}

// A seek asked for while the last pictures play goes to the demultiplexer before an end can be
// reported: the video plays on from the target and reports its end once, after it.
TEST_F(VideoPlayer, ASeekAtTheEndIsNotOvertakenByTheEndReport) {
    SilentAudio audio;
    open("vs:8x4:30:10:s");
    videoplayerinfo *p = ref->player;
    start();
    // no sound is pulled yet: the end waits for the sound queue, which the seek then empties
    ASSERT_TRUE(wait_for([&] { return p->eof.load() && !shown().empty() && shown().back().index == 29; }));
    const size_t at_seek = shown().size();
    ASSERT_EQ(video_player_seek(ref, 0), 0);
    // the sound queue runs dry at once: nothing but the seek holds the end back now
    int16_t out[2 * 64];
    while (video_player_pull_audio(p, out, 64) > 0) {
    }
    {
        PullingMixer mixer(p, 200);
        ASSERT_TRUE(wait_for([&] { return ended() > 0; }));
    }
    std::vector<ShownPicture> s;
    size_t at_end;
    {
        std::lock_guard<std::mutex> hold(rec.lock);
        s = rec.shown, at_end = rec.shown_at_end;
    }
    bool restarted = false;
    for (size_t i = at_seek; i < at_end; i++)
        restarted = restarted || s[i].index < 5;
    EXPECT_TRUE(restarted) << "the end came before the pictures from the target";
    video_player_stop(ref, 1);
}

TEST_F(VideoPlayer, ResizeWhilePlaying) {
    open("vs:8x4:300:10");
    start();
    ASSERT_TRUE(wait_for([&] { return shown().size() >= 2; }));
    video_player_set_geometry(ref, &display_word, 3, 4, 20, 10, 0);
    ASSERT_TRUE(wait_for([&] { return shown().back().width == 20; }));
    const auto s = shown();
    EXPECT_EQ(s.back().height, 10);
    EXPECT_EQ(ref->player->x, 3);
}

// The smooth flag given again at the same size while a video plays, as a display's size change gives
// it to the display's videos: the video server reads it in every conversion of a scaled picture, so it
// is atomic (a plain word written under the frame lock alone was a race under ThreadSanitizer), and the
// change waits for no picture.
TEST_F(VideoPlayer, TheSmoothFlagOfASameSizeGeometryChangesWhileTheVideoPlays) {
    open("vs:8x4:300:5");
    start(16, 8);
    ASSERT_TRUE(wait_for([&] { return shown().size() >= 2; }));
    const size_t first = shown().size();
    int smooth = 0;
    for (int i = 0; i < 1000000 && shown().size() < first + 10 && !ended(); i++)
        video_player_set_geometry(ref, &display_word, 1, 2, 16, 8, smooth = i & 1);
    EXPECT_EQ(ref->player->smooth, smooth);
    EXPECT_EQ(ref->player->y, 2);
    EXPECT_EQ(shown().back().width, 16);
}

// Holds the video server at a seek's flush marker for a while, just before it clears its slots' times,
// without taking any lock meanwhile.
struct SlowFlushMarker {
    static inline qmFlushVideoFunc inner = nullptr;
    static inline std::atomic<bool> reached{false};
    static void flush_video(void *handle) {
        if (inner) inner(handle);
        reached = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    static void install(videoplayerinfo *p) {
        inner = p->decoder.ops.flush_video;
        p->decoder.ops.flush_video = flush_video;
    }
};

// A resize while the video server is at a seek's flush marker: the server clears its slots' times while
// the resize puts slots of the new size in place, and both write the slots under the picture lock
// (before, the resize held only the frame and clock locks, and ThreadSanitizer reported a race). The
// pictures from the target come at the new size.
TEST_F(VideoPlayer, AResizeAtASeeksFlushMarkerWritesThePictureSlotsUnderThePictureLock) {
    open("vs:8x4:400:10");
    SlowFlushMarker::install(ref->player);
    start();
    ASSERT_TRUE(wait_for([&] { return shown().size() >= 2; }));
    SlowFlushMarker::reached = false;
    ASSERT_EQ(video_player_seek(ref, 3000), 0);
    ASSERT_TRUE(wait_for([] { return SlowFlushMarker::reached.load(); }));
    video_player_set_geometry(ref, &display_word, 0, 0, 16, 8, 0);
    ASSERT_TRUE(wait_for([&] { return shown().back().index >= 300 && shown().back().width == 16; }));
    for (const ShownPicture &s : shown())
        EXPECT_EQ(s.word & 0xFF, 0x5Au) << "picture " << s.index << " at " << s.width << " x " << s.height;
}

TEST_F(VideoPlayer, ResizeWhilePausedAndEndedUsesTheSnapshots) {
    open("vs:8x4:200:10");
    start();
    ASSERT_TRUE(wait_for([&] { return shown().size() >= 2; }));
    video_player_pause(ref);
    const int paused_at = picture_number(ref->player->pause_snap.pixels[0]);
    video_player_set_geometry(ref, &display_word, 0, 0, 16, 8, 1);
    videoplayerinfo *p = ref->player;
    const qmVideoPicture &slot = p->pics[p->last_slot];
    EXPECT_EQ(slot.pitch, 16);
    EXPECT_EQ(picture_number(slot.pixels[7 * 16 + 15]), paused_at);
    video_player_stop(ref, 1);

    VideoRecorder fresh;
    (void)fresh;
    start(16, 8);
    ASSERT_TRUE(wait_for([&] { return ended() > 0; }));
    video_player_set_geometry(ref, &display_word, 0, 0, 4, 2, 0);
    EXPECT_EQ(p->end_snap.width, 16); // the last picture was kept at its old size
    // the kept picture is the last one shown (a late one may have been dropped on a busy machine)
    EXPECT_EQ(picture_number(p->pics[p->last_slot].pixels[0]), shown().back().index);
    EXPECT_EQ(p->pics[p->last_slot].pitch, 4);
}

// Shown at 2 x 1 until its end, resized, then seeked: the resize keeps the last picture at 2 x 1 and the
// seek its own at the video's 8 x 4, in a snapshot grown for it (before, it wrote 8 x 4 into the room of
// 2 x 1); a later resize shows the seeked picture.
TEST_F(VideoPlayer, ASeekAfterAResizeOfAnEndedVideoKeepsItsPictureAtTheVideosSize) {
    open("vs:8x4:5:10");
    start(2, 1);
    ASSERT_TRUE(wait_for([&] { return ended() > 0; }));
    videoplayerinfo *p = ref->player;
    video_player_set_geometry(ref, &display_word, 0, 0, 4, 2, 0);
    EXPECT_EQ(p->end_snap.width, 2);
    ASSERT_EQ(video_player_seek(ref, 20), 0);
    EXPECT_EQ(shown().back().index, 2);
    EXPECT_EQ(p->end_snap.width, 8);
    EXPECT_EQ(p->end_snap.height, 4);
    EXPECT_GE(p->end_snap.capacity, 32);
    EXPECT_EQ(picture_number(p->end_snap.pixels[31]), 2);
    video_player_set_geometry(ref, &display_word, 0, 0, 16, 8, 0);
    const qmVideoPicture &slot = p->pics[p->last_slot];
    EXPECT_EQ(picture_number(slot.pixels[7 * slot.pitch + 15]), 2);
}

// A resize while the refresh thread is still showing a picture, on a display slower than the resize
// waits for an answer at a time: the slots go only after the refresh thread let go of them and
// answered, so every picture shown is one the decoder made and no answer is left over for the next
// resize to take for its own.
TEST_F(VideoPlayer, ResizeWaitsForTheRefreshThreadToLetGoOfItsPictures) {
    open("vs:8x4:50:10");
    rec.delay_ms = 1100;
    start();
    ASSERT_TRUE(wait_for([&] { return shown().size() >= 1; }));
    video_player_set_geometry(ref, &display_word, 0, 0, 16, 8, 0);
    EXPECT_EQ(ref->player->shown_w, 16);
    auto at_new_size = [&] {
        const std::vector<ShownPicture> s = shown();
        return std::count_if(s.begin(), s.end(), [](const ShownPicture &p) { return p.width == 16; });
    };
    ASSERT_TRUE(wait_for([&] { return at_new_size() >= 2; }));
    {
        std::lock_guard<std::mutex> hold(ref->player->flush_ack.m);
        EXPECT_FALSE(ref->player->flush_ack.pending);
    }
    for (const ShownPicture &s : shown())
        EXPECT_EQ(s.word & 0xFF, 0x5Au) << "picture " << s.index << " at " << s.width << " x " << s.height;
}

// A resize once every picture of a playing video has been decoded: no later picture brings the new
// size, so the picture shown last comes again at it.
TEST_F(VideoPlayer, AResizeAfterTheLastPictureShowsItAgainAtTheNewSize) {
    open("vs:8x4:3:10");
    rec.delay_ms = 300; // the pictures after the first wait for the display meanwhile
    start();
    // every picture decoded, the last one queued: the resize comes after it (on a loaded machine the
    // video server may not even have the second one when the first is on screen)
    ASSERT_TRUE(wait_for([&] { return video_pictures_exhausted(ref->player); }));
    video_player_set_geometry(ref, &display_word, 0, 0, 16, 8, 0);
    ASSERT_TRUE(wait_for([&] { return shown().back().width == 16; }));
    EXPECT_EQ(shown().back().index, 2);
    EXPECT_EQ(shown().back().height, 8);
}

// Holds the end of the file back: the demultiplexer waits in NextPacket until the gate opens, so that
// a video plays all its pictures and is not ended meanwhile.
struct EndOfFileGate {
    static inline qmNextPacketFunc inner = nullptr;
    static inline std::mutex m;
    static inline std::condition_variable cv;
    static inline bool reached = false, open = false;
    static int next_packet(void *handle, qmVideoPacket *packet) {
        const int rc = inner(handle, packet);
        if (rc == -1) {
            std::unique_lock<std::mutex> hold(m);
            reached = true;
            cv.wait(hold, [] { return open; });
        }
        return rc;
    }
    static void install(videoplayerinfo *p) {
        std::lock_guard<std::mutex> hold(m);
        inner = p->decoder.ops.next_packet;
        p->decoder.ops.next_packet = next_packet;
        reached = open = false;
    }
    static bool at_end() {
        std::lock_guard<std::mutex> hold(m);
        return reached;
    }
    static void let_through() {
        {
            std::lock_guard<std::mutex> hold(m);
            open = true;
        }
        cv.notify_all();
    }
};

// A resize weighs the end where it takes the end snapshot, after it chose the way of a playing video:
// a video whose end is reported after that choice and before the slots are swapped (the test holds
// the swap back until the end came) ends with its last picture at the new size, and a resize of the
// ended video shows that picture again.
TEST_F(VideoPlayer, AnEndReportedWhileAResizeSwapsTheSlotsKeepsTheLastPicture) {
    open("vs:8x4:5:10");
    videoplayerinfo *p = ref->player;
    EndOfFileGate::install(p);
    struct OpenAtTheEnd { // the player's threads are stopped at the tear-down
        ~OpenAtTheEnd() { EndOfFileGate::let_through(); }
    } open_at_the_end;
    start();
    // every picture shown or dropped, none on its way: the picture on screen is the last one there is
    ASSERT_TRUE(wait_for([&] {
        if (!EndOfFileGate::at_end() || shown().empty()) return false;
        std::scoped_lock<std::mutex, std::mutex> hold(p->pic_lock, p->picture_q.lock);
        return !p->picture_q.head && !p->server_busy.load() && p->pic_count == 0 && !p->refresh_busy.load();
    }));
    const int last = shown().back().index;
    ASSERT_EQ(ended(), 0);

    std::unique_lock<std::mutex> swap(p->frame_lock);
    std::thread resize([&] { video_player_set_geometry(ref, &display_word, 0, 0, 16, 8, 0); });
    struct Join {
        std::unique_lock<std::mutex> &swap;
        std::thread &resize;
        ~Join() {
            EndOfFileGate::let_through();
            if (swap.owns_lock()) swap.unlock();
            if (resize.joinable()) resize.join();
        }
    } join{swap, resize};
    // the resize found the video playing: it holds the clock lock from its choice on
    ASSERT_TRUE(wait_for([&] {
        if (!p->clock_lock.try_lock()) return true;
        p->clock_lock.unlock();
        return false;
    }));
    EndOfFileGate::let_through();
    ASSERT_TRUE(wait_for([&] { return ended() > 0; }));
    swap.unlock();
    resize.join();

    EXPECT_EQ(p->shown_w, 16);
    EXPECT_EQ(shown().back().index, last);
    EXPECT_EQ(shown().back().width, 16);
    const qmVideoPicture &slot = p->pics[p->last_slot];
    EXPECT_EQ(picture_number(slot.pixels[0]), last);
    EXPECT_EQ(picture_number(slot.pixels[7 * slot.pitch + 15]), last);
    video_player_set_geometry(ref, &display_word, 0, 0, 4, 2, 0);
    ASSERT_NE(p->end_snap.pixels, nullptr);
    EXPECT_EQ(picture_number(p->end_snap.pixels[0]), last);
    const qmVideoPicture &small = p->pics[p->last_slot];
    EXPECT_EQ(small.pitch, 4);
    EXPECT_EQ(picture_number(small.pixels[1 * 4 + 3]), last);
    EXPECT_EQ(ended(), 1);
}

TEST_F(VideoPlayer, LatePicturesAreDroppedAndTheSkipFactorGrows) {
    open("vs:8x4:150:4");
    rec.delay_ms = 25; // the display is far slower than the video
    start();
    ASSERT_TRUE(wait_for([&] { return ended() > 0; }));
    EXPECT_LT(shown().size(), 150u);
    EXPECT_GT(rec.max_skip, 1.0);
}

TEST_F(VideoPlayer, SyncDelayFollowsTheSound) {
    open("vs:8x4:10:40:s");
    videoplayerinfo *p = ref->player;
    ASSERT_EQ(p->no_sound, 0);
    struct Case {
        double video_ahead; // video time minus sound time
        double expected;    // the delay after the correction, for a 40 ms step
    } cases[] = {{0.0, 0.04}, {0.039, 0.04}, {-0.05, 0.0}, {0.05, 0.08}, {11.0, 0.04}, {-11.0, 0.04}};
    for (const Case &c : cases) {
        p->last_pts = 1.0;
        p->last_delay = 0.0;
        p->paused.store(1); // the video time is the pts on screen
        p->pts_on_screen.store(5.0);
        p->sound_fill.store(0), p->sound_read.store(0);
        p->sound_clock.store(5.0 - c.video_ahead);
        EXPECT_NEAR(video_sync_delay(p, 1.04), c.expected, 1e-9) << c.video_ahead;
    }
    // sound still in the buffer puts the sound time back: 3200 bytes are 0.1 s of 8 kHz stereo
    p->last_pts = 1.0;
    p->sound_fill.store(3200), p->sound_read.store(0);
    p->sound_clock.store(5.1);
    EXPECT_NEAR(video_sync_delay(p, 1.04), 0.04, 1e-9);
    // a step of 10 s or more, or backwards, reuses the last delay
    p->last_pts = 1.0;
    p->last_delay = 0.03;
    p->sound_fill.store(0), p->sound_clock.store(5.0);
    EXPECT_NEAR(video_sync_delay(p, 12.0), 0.03, 1e-9);
    EXPECT_NEAR(video_sync_delay(p, 11.0), 0.03, 1e-9);
    p->paused.store(0);
}

TEST_F(VideoPlayer, SoundPullHandsOutDecodedSound) {
    open("vs:8x4:3:10:s");
    videoplayerinfo *p = ref->player;
    // the demultiplexer's work, by hand: sound packets into their queue
    qmVideoPacket pkt;
    while (p->decoder.ops.next_packet(p->decoder.handle, &pkt) == 0) {
        if (pkt.audio)
            video_queue_put(&p->sound_q, pkt.data, pkt.size, pkt.pts);
        else
            p->decoder.ops.free_packet(pkt.data);
    }
    int16_t out[2 * 20];
    EXPECT_EQ(video_player_pull_audio(p, out, 20), 20);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(out[2 * i], i / 8) << i;
        EXPECT_EQ(out[2 * i + 1], i / 8) << i;
    }
    // packet 2 starts at 0.02 s, 8 frames at 8 kHz later the clock is 0.021
    EXPECT_NEAR(p->sound_clock.load(), 0.021, 1e-9);
    p->paused.store(1);
    EXPECT_EQ(video_player_pull_audio(p, out, 20), 0); // silence while paused: the decoded rest waits
    p->paused.store(0);
    EXPECT_EQ(video_player_pull_audio(p, out, 20), 4);
    EXPECT_EQ(out[0], 2);
    video_queue_put(&p->sound_q, nullptr, 0, -1.0);
    EXPECT_EQ(video_player_pull_audio(p, out, 4), 0);
    EXPECT_EQ(p->sound_flush.load(), 2);
}

} // namespace
