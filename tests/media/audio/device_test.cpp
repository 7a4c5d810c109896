// Our output on real SDL devices: the dummy driver plays, closes and opens again; the disk driver
// leaves in its file what the mixer rendered, a 1 kHz sine after the silence before it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "audio_fixture.h"
#include "engine/errcodes.h"
#include "test_util/ending.h"
#include "test_util/signs.h"

using namespace audiotest;

namespace {

class Device : public ::testing::Test {
  protected:
    void SetUp() override {
        qmos_init_event_queue();
        ASSERT_EQ(audio_module_init(), 0);
        audio_use_device(1);
    }
    void TearDown() override {
        audio_close();
        audio_use_device(0);
        unsetenv("SDL_AUDIODRIVER");
        drain_events();
    }
    // Waits until the sample has been played to its end and reaped.
    static bool wait_done(const qmPcmSample *s) {
        for (int i = 0; i < 400; i++) {
            audio_reap_channels();
            if (!audio_pcm_playing(s)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST_F(Device, DummyPlaysClosesAndReopens) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    EXPECT_EQ(audio_open(nullptr),
              ERR_OPENAUDIO); // no device: the table stays closed, a later open tries again
    EXPECT_FALSE(audio_is_open());
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(audio_open(nullptr), 0);
        ASSERT_TRUE(audio_is_open());
        const int rate = audio_output_rate();
        Sample s(4, rate, s16le(std::vector<int>(size_t(rate / 50), 1000))); // 20 ms
        ASSERT_EQ(s.play(), 0);
        EXPECT_TRUE(wait_done(&s.pcm));
        audio_close();
        EXPECT_FALSE(audio_is_open());
    }
}

TEST_F(Device, DiskHoldsASineAfterSilence) {
    char templ[] = "/tmp/qmdiskXXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    const std::string file = std::string(templ) + "/out.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    ASSERT_EQ(audio_open(nullptr), 0);
    const int rate = audio_output_rate();
    std::vector<int> sine;
    for (int i = 0; i < rate / 100; i++) // 10 ms of 1 kHz
        sine.push_back(int(std::lround(std::sin(2 * M_PI * 1000.0 * i / rate) * 20000)));
    sine[0] = 1; // a first frame that can be told from the silence before it
    Sample s(4, rate, s16le(sine));
    ASSERT_EQ(s.play(), 0);
    EXPECT_TRUE(wait_done(&s.pcm));
    audio_close();
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("SDL_DISKAUDIODELAY");

    std::ifstream in(file, std::ios::binary);
    std::vector<float> samples;
    float f;
    while (in.read(reinterpret_cast<char *>(&f), sizeof f))
        samples.push_back(f);
    std::system((std::string("rm -rf ") + templ).c_str());
    size_t start = 0;
    while (start < samples.size() && samples[start] == 0.0f)
        start++;
    ASSERT_LT(start + 2 * sine.size(), samples.size());
    EXPECT_EQ(start % 2, 0u); // frames stay whole
    for (size_t i = 0; i < sine.size(); i++) {
        ASSERT_FLOAT_EQ(samples[start + 2 * i], float(sine[i]) / 32768) << "frame " << i;
        ASSERT_FLOAT_EQ(samples[start + 2 * i + 1], float(sine[i]) / 32768) << "frame " << i;
    }
    EXPECT_EQ(samples[start + 2 * sine.size()], 0.0f);
}

} // namespace

namespace {

std::atomic<int> stuck_calls{0};
std::atomic<bool> render_let_go{false};

// A video whose first pull hangs the render until the test lets it go, as a lost device would (a minute
// at most, so that a fault cannot hold the test).
int stuck_pull(void *, int16_t *out, int frames) {
    if (stuck_calls.fetch_add(1) == 0) test_util::wait_until([] { return render_let_go.load(); }, 60);
    std::memset(out, 0, size_t(frames) * 2);
    return frames;
}

// The stop gives up on the stuck render after a while and then waits for the device's lock, which it
// has once the render returns: it neither frees the channel under the render nor hangs.
TEST_F(Device, AStuckRenderDoesNotHangAStop) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(audio_open(nullptr), 0);
    audio_hooks.video_pull = stuck_pull;
    stuck_calls = 0;
    render_let_go = false;
    int index = -1, video = 0;
    ASSERT_EQ(video_sound_open(nullptr, nullptr, audio_output_rate(), 1, 64, &index, &video), 0);
    ASSERT_EQ(video_sound_step(nullptr, index), 0);
    ASSERT_TRUE(test_util::wait_until([] { return stuck_calls.load() > 0; }));
    std::atomic<bool> stopped{false};
    std::atomic<pid_t> stopper{0};
    std::thread stop([&] {
        stopper = test_util::this_thread_id();
        video_sound_stop(index); // waits about 250 ms, then for the device's lock
        stopped = true;
    });
    // the stop sleeps at a lock (its own waits for the render are short sleeps, no lock's): the device's,
    // which the render holds (where the system hides the call, any sleep stands for it)
    EXPECT_TRUE(test_util::wait_until([&] {
        if (stopped.load()) return true;
        const long call = stopper.load() ? test_util::sleeping_call(getpid(), stopper.load()) : -1;
        return call == SYS_futex || call == test_util::kAnyCall;
    }));
    EXPECT_FALSE(stopped.load()) << "the stop went on under a render";
    render_let_go = true;
    EXPECT_TRUE(test_util::wait_until([&] { return stopped.load(); })) << "the stop hangs";
    stop.join();
    int kind = 0;
    audio_channel_info(index, &kind, nullptr, nullptr);
    EXPECT_EQ(kind, CHANKIND_FREE);
    audio_close();
    audio_hooks = {};
}

} // namespace
