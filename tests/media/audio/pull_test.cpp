// Modules and video sound on our output and on the music helpers: the mixer renders or pulls them
// through the hooks that the module replayer and the video player fill.
#include <unistd.h>

#include <atomic>

#include "audio_fixture.h"
#include "engine/errcodes.h"
#include "media/audio/sndstream.h"

using namespace audiotest;

namespace {

std::atomic<int> video_next{0};
std::atomic<int> video_available{0};

void module_constant(void *, int16_t *out, int frames) {
    for (int i = 0; i < frames; i++) {
        out[2 * i] = 8192;
        out[2 * i + 1] = -8192;
    }
}

// The module the last stop rewound (a stop rewinds a module for its next start).
void *rewound = nullptr;
void module_rewind(void *module) {
    rewound = module;
}

int video_ramp(void *, int16_t *out, int frames) {
    int n = 0;
    while (n < frames && video_available.load() > 0) {
        out[n++] = int16_t(video_next.fetch_add(1) * 10);
        video_available.fetch_sub(1);
    }
    return n;
}

class Pulled : public AudioTable {
  protected:
    void SetUp() override {
        open_table(48000);
        // The modules here are stand-ins: none may reach the replayer's own hooks, which the module's
        // start installs and which would read a stand-in as a replayer's record.
        audio_hooks = {};
        audio_hooks.module_render = module_constant;
        audio_hooks.module_reset = module_rewind;
        audio_hooks.video_pull = video_ramp;
        rewound = nullptr;
    }
    void TearDown() override {
        AudioTable::TearDown();
        audio_hooks = {};
    }
};

TEST_F(Pulled, ModuleRendersAt48000) {
    int module = 0;
    ASSERT_EQ(audio_play_music(nullptr, MUSIC_MODULE, &module, nullptr, 1, 1, 64, -1, nullptr), 0);
    int kind = 0;
    audio_channel_info(0, &kind, nullptr, nullptr);
    EXPECT_EQ(kind, CHANKIND_MUSIC);
    const auto out = render(2000);
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    EXPECT_FLOAT_EQ(out[1], -0.25f);
    EXPECT_FLOAT_EQ(out[3999], -0.25f);
    audio_hooks.module_position = [](void *, int query, int value) { return query == 0 ? 0 : 10 * query + value; };
    EXPECT_EQ(module_position(&module, 2, 0), 20);
    audio_music_stop(MUSIC_MODULE, &module, nullptr, nullptr, nullptr);
    EXPECT_EQ(rewound, &module); // through the hook, never the replayer's own
    EXPECT_EQ(render(10)[0], 0.0f);
    EXPECT_EQ(module_position(&module, 1, 0), -1); // no channel plays it
    EXPECT_EQ(module_position(&module, 0, 3), 0);  // a jump is stored all the same
    EXPECT_EQ(music_stream_info(4, MUSIC_MODULE, &module, nullptr), 48000);
    const char *name = nullptr;
    music_stream_info(2, MUSIC_MODULE, &module, &name);
    EXPECT_STREQ(name, "Protracker");
}

TEST_F(Pulled, VideoSoundPullsWhatIsDecodedAndIsSilentMeanwhile) {
    video_next = 1;
    video_available = 0;
    int index = -1, video = 0;
    ASSERT_EQ(video_sound_open(nullptr, nullptr, 48000, 1, 64, &index, &video), 0);
    int kind = 0;
    audio_channel_info(index, &kind, nullptr, nullptr);
    EXPECT_EQ(kind, CHANKIND_VIDEO);
    EXPECT_EQ(render(4)[0], 0.0f); // not started yet
    EXPECT_EQ(video_sound_step(nullptr, index), 0);
    EXPECT_EQ(render(4)[0], 0.0f); // started, nothing decoded: silence
    video_available = 100;
    auto out = render(100);
    for (int i = 0; i < 100; i++)
        ASSERT_FLOAT_EQ(out[size_t(2 * i)], float((i + 1) * 10) / 32768) << i;
    video_sound_set_volume(index, 8);
    video_available = 10;
    out = render(10);
    EXPECT_FLOAT_EQ(out[0], 0.5f * 1010 / 32768);
    video_sound_stop(index);
    audio_channel_info(index, &kind, nullptr, nullptr);
    EXPECT_EQ(kind, CHANKIND_FREE);
}

TEST_F(Pulled, ModuleFilesNeedTheReplayer) {
    char templ[] = "/tmp/qmmodXXXXXX";
    const int fd = mkstemp(templ);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> mod(1084, 0);
    std::memcpy(mod.data() + 1080, "M.K.", 4);
    ASSERT_EQ(write(fd, mod.data(), mod.size()), ssize_t(mod.size()));
    close(fd);
    int kind = 0;
    void *what = nullptr;
    EXPECT_EQ(music_stream_open(templ, "inbuilt", nullptr, 0, &kind, &what, nullptr, nullptr, nullptr),
              ERR_OPENSOUND2);
    static int opened_size = 0;
    audio_hooks.module_open = [](void *image, int size, int, void **module) {
        opened_size = size;
        *module = image;
        return 0;
    };
    audio_hooks.module_free = [](void *module) { qmos_free(module); };
    ASSERT_EQ(music_stream_open(templ, "inbuilt", nullptr, 0, &kind, &what, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(kind, MUSIC_MODULE);
    EXPECT_EQ(opened_size, 1084);
    music_stream_free(kind, what);
    unlink(templ);
}

} // namespace
