// Custom music end to end in process: CreateMusic and the script's FillMusicBuffer handler, the data
// FillMusicBuffer queues, the fill requests the event loop collects, FlushMusicBuffer, and the music's
// end reaching OnMusicEnd (or not, once the music was freed) and giving the shared tick back.
#include <chrono>
#include <thread>

#include "engine/aux.h"
#include "events/event_loop.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_timer.h"
#include "sound_fixture.h"

namespace {

// What the FillMusicBuffer handler saw and does.
struct FillCall {
    int samples, count;
};
std::vector<FillCall> g_fills;
std::vector<int> g_values;       // "pcm" data handed over on each call (empty: fill nothing)
const char *g_type = "pcm";      // the fill type
int g_frames = -1;               // frames to fill; -1: the samples asked for
std::string g_inner;             // a command the handler calls with the music id ("" none)
std::string g_inner_arg;         // a second argument for it ("" none)
bool g_inner_bare = false;       // the command is called without arguments
int g_inner_code = -1;           // its error code
int g_handler_code = 0;          // what the handler itself returns at its end (an error code: it fails)
int g_music_ends = 0;
int g_fill_code = -1;            // FillMusicBuffer's error code
int g_only_id = 0;               // when set, other musics get "pcm" whatever g_type says

int fill_handler(qmVmState *L) {
    vm_push_string(L, "samples");
    vm_get_field(L, 1);
    vm_push_string(L, "count");
    vm_get_field(L, 1);
    const int samples = int(vm_to_number(L, -2)), count = int(vm_to_number(L, -1));
    g_fills.push_back({samples, count});
    vm_set_top(L, 1);
    if (!g_inner.empty()) {
        vm_push_string(L, g_inner.c_str());
        vm_direct_get(L, VM_GLOBALS_INDEX);
        int n = 0;
        if (!g_inner_bare) {
            vm_push_string(L, "id");
            vm_get_field(L, 1);
            n++;
        }
        if (!g_inner_arg.empty()) vm_push_string(L, g_inner_arg.c_str()), n++;
        g_inner_code = vm_protected_call(L, n, 0, 0);
        vm_set_top(L, 1);
    }
    vm_push_string(L, "fillmusicbuffer"); // globals hold commands by lower-case name
    vm_direct_get(L, VM_GLOBALS_INDEX);
    vm_push_string(L, "id");
    vm_get_field(L, 1);
    const bool other = g_only_id && int(vm_to_number(L, -1)) != g_only_id;
    vm_push_string(L, other ? "pcm" : g_type);
    vm_push_number(L, g_frames < 0 ? samples : g_frames);
    vm_new_table(L);
    vm_push_string(L, "data");
    vm_new_table(L);
    for (size_t i = 0; i < g_values.size(); i++) {
        vm_push_number(L, g_values[i]);
        vm_direct_set_index(L, -2, int(i));
    }
    vm_direct_set(L, -3);
    g_fill_code = vm_protected_call(L, 4, 0, 0);
    return g_handler_code;
}

int music_end_handler(qmVmState *) {
    ++g_music_ends;
    return 0;
}

class CustomMusic : public Sound {
  protected:
    void SetUp() override {
        Sound::SetUp();
        g_fills.clear();
        g_values.clear();
        g_type = "pcm";
        g_frames = -1;
        g_inner.clear();
        g_inner_arg.clear();
        g_inner_bare = false;
        g_inner_code = -1;
        g_handler_code = 0;
        g_music_ends = 0;
        g_fill_code = -1;
        g_only_id = 0;
        qmos_set_event_hooks(nullptr);
        qmos_init_event_queue();
        ASSERT_EQ(qmos_timers_init(), 0);
        ASSERT_EQ(qmos_start_timer_thread(), 0); // the 20-ms tick of playing custom music
        event_init(e.state());
    }
    void TearDown() override {
        sound_stop_all_playback(e.state());
        sound_free_all(e.state());
        audio_set_handler_flag("onmusicend", 0);
        event_shutdown(e.state());
        qmos_stop_timer_thread();
        qmos_timers_free();
        qmos_set_event_hooks(nullptr);
        Sound::TearDown();
    }
    void install(int slot, qmCommandFunc fn) {
        qmVmState *L = e.state();
        vm_push_command(L, fn, 0);
        global_handler_slot(slot)->func_ref = ref_create(L, VM_REGISTRY_INDEX);
    }
    soundstreaminfo *stream(int id) {
        const qmidinfo mid{id, nullptr};
        int code = 0;
        qmMusic *m = find_music(&mid, &code);
        return m ? static_cast<soundstreaminfo *>(m->what) : nullptr;
    }
    std::vector<int16_t> read16(int id, int frames, int *end = nullptr) {
        std::vector<int16_t> out(size_t(frames) * size_t(stream(id)->channels));
        int ended = 0;
        custom_stream_read(stream(id), out.data(), frames, &ended);
        if (end) *end = ended;
        return out;
    }
};

TEST_F(CustomMusic, CreateMusicRefusals) {
    EXPECT_EQ(call("CreateMusic", {N(1), N(8000), N(1)}).code, ERR_NOFMBHANDLER);
    install(GLOBAL_FILL_MUSIC_BUFFER, fill_handler);
    struct Case {
        int frequency, format, code;
    } cases[] = {{8000, 4, ERR_WRONGUSAGE}, {8000, -1, ERR_WRONGUSAGE}, {255, 1, ERR_LOWFREQ}};
    for (const Case &c : cases)
        EXPECT_EQ(call("CreateMusic", {N(1), N(c.frequency), N(c.format)}).code, c.code) << c.frequency;
    EXPECT_TRUE(g_fills.empty());
    // outside the handler the fill is refused
    ASSERT_EQ(call("CreateMusic", {N(1), N(1000), N(1)}).code, 0);
    EXPECT_EQ(call("FillMusicBuffer", {N(1), S("mute"), N(10)}).code, ERR_NOMUSICCB);
}

TEST_F(CustomMusic, CreateAsksForTwoSecondsAndQueuesPcm) {
    install(GLOBAL_FILL_MUSIC_BUFFER, fill_handler);
    g_values = {100, -200, 32767, -32768, 7};
    g_frames = 5;
    ASSERT_EQ(call("CreateMusic", {N(1), N(1000), N(1)}).code, 0); // MONO16
    ASSERT_EQ(g_fills.size(), 1u);
    EXPECT_EQ(g_fills[0].samples, 2000);
    EXPECT_EQ(g_fills[0].count, 0);
    // the queued frames, then silence (the stream does not end by itself)
    EXPECT_EQ(read16(1, 7), (std::vector<int16_t>{100, -200, 32767, -32768, 7, 0, 0}));
}

TEST_F(CustomMusic, FillTypes) {
    install(GLOBAL_FILL_MUSIC_BUFFER, fill_handler);
    // a value that is not a number ends the data: the rest of the buffer is silent
    g_values = {1000, 2000, 3000};
    g_frames = 2; // STEREO16: 2 frames of 2 values, one value missing
    ASSERT_EQ(call("CreateMusic", {N(1), N(1000), N(3)}).code, 0);
    EXPECT_EQ(read16(1, 2), (std::vector<int16_t>{1000, 2000, 3000, 0}));

    g_values = {-5};
    g_type = "end";
    ASSERT_EQ(call("CreateMusic", {N(2), N(1000), N(0)}).code, 0);
    int ended = 0;
    read16(2, 4, &ended);
    EXPECT_EQ(ended, 1);

    for (const char *type : {"bogus", "sample"}) { // "sample" without "id"
        g_type = type;
        g_fill_code = -1;
        call("CreateMusic", {N(3), N(1000), N(1)});
        EXPECT_EQ(g_fill_code, ERR_WRONGUSAGE) << type;
    }
}

TEST_F(CustomMusic, HandlerMayNotStartOrStop) {
    install(GLOBAL_FILL_MUSIC_BUFFER, fill_handler);
    g_frames = 0;
    for (const char *cmd : {"playmusic"}) {
        g_inner = cmd;
        g_inner_code = -1;
        ASSERT_EQ(call("CreateMusic", {N(1), N(1000), N(1)}).code, 0);
        EXPECT_EQ(g_inner_code, ERR_NOCALLBACK) << cmd;
    }
}

TEST_F(CustomMusic, PlayingMusicIsAskedForMoreOncePerPass) {
    install(GLOBAL_FILL_MUSIC_BUFFER, fill_handler);
    g_frames = 0; // nothing queued: the music always runs short
    ASSERT_EQ(call("CreateMusic", {N(1), N(1000), N(1)}).code, 0);
    qmVmState *L = e.state();
    ASSERT_EQ(collect_events(L, 0), 0);
    EXPECT_EQ(event_queue_head(), nullptr); // not playing: no request

    ASSERT_EQ(call("PlayMusic", {N(1)}).code, 0);
    ASSERT_EQ(collect_events(L, 0), 0);
    ASSERT_EQ(collect_events(L, 0), 0); // the first request is still waiting: not repeated
    qmEvent *ev = event_queue_head();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->next, nullptr);
    EXPECT_EQ(ev->type, EVENT_FILL_MUSIC);
    EXPECT_EQ(ev->object_id.id, 1);
    EXPECT_EQ(ev->value1, 1000);
    EXPECT_EQ(ev->value2, 0);
    g_fills.clear();
    ASSERT_EQ(dispatch_events(L, nullptr), 0);
    ASSERT_EQ(g_fills.size(), 1u);
    EXPECT_EQ(g_fills[0].samples, 1000);

    // once its end is queued the music is not asked again, however little it holds
    g_type = "end";
    ASSERT_EQ(collect_events(L, 0), 0);
    ASSERT_EQ(dispatch_events(L, nullptr), 0);
    qmidinfo owner{};
    int queued = 0;
    EXPECT_EQ(sound_event_hooks.find_buffer_request(&owner, &queued), 0);
    const qmidinfo id{1, nullptr};
    int code = 0;
    qmMusic *m = find_music(&id, &code);
    ASSERT_EQ(call("StopMusic", {N(1)}).code, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->state, MUSIC_STOPPED);
}

TEST_F(CustomMusic, FlushDropsQueueAndAsksAgain) {
    install(GLOBAL_FILL_MUSIC_BUFFER, fill_handler);
    g_frames = 3000;
    ASSERT_EQ(call("CreateMusic", {N(1), N(1000), N(1)}).code, 0);
    EXPECT_EQ(call("FlushMusicBuffer", {N(1)}).code, ERR_WRONGUSAGE); // not playing
    ASSERT_EQ(call("PlayMusic", {N(1)}).code, 0);
    g_fills.clear();
    g_frames = 0;
    ASSERT_EQ(call("FlushMusicBuffer", {N(1)}).code, 0);
    ASSERT_EQ(g_fills.size(), 1u);
    EXPECT_EQ(g_fills[0].samples, 2000);
    EXPECT_EQ(g_fills[0].count, 0); // the old 3000 frames are gone
    EXPECT_EQ(custom_stream_pending(stream(1), nullptr), 0);
    // a pause keeps the queue: resuming asks nothing
    ASSERT_EQ(call("PauseMusic", {N(1)}).code, 0);
    g_fills.clear();
    ASSERT_EQ(call("ResumeMusic", {N(1)}).code, 0);
    EXPECT_TRUE(g_fills.empty());
}

// The handler runs inside the command that asks it; the music it is asked for, and the device that
// music plays on, stay: closing, replacing or closing the device under it is refused with 1478, and the
// command goes on with its music.
TEST_F(CustomMusic, TheHandlerCannotPullTheMusicFromUnderTheCommandThatAsks) {
    install(GLOBAL_FILL_MUSIC_BUFFER, fill_handler);
    struct Inner {
        const char *command, *arg;
        bool bare;
    };
    const Inner inners[] = {
        {"closemusic", "", false}, {"closeaudio", "", true}, {"openmusic", "nosuchfile.wav", false}};
    const char *askers[] = {"CreateMusic", "PlayMusic", "FlushMusicBuffer"};
    for (const char *asker : askers) {
        for (const Inner &inner : inners) {
            SCOPED_TRACE(testing::Message() << asker << " asks, the handler calls " << inner.command);
            g_inner.clear();
            g_frames = 10;
            if (std::string(asker) != "CreateMusic") {
                // a custom music that played and stopped is asked again when it plays
                ASSERT_EQ(call("CreateMusic", {N(1), N(1000), N(1)}).code, 0);
                ASSERT_EQ(call("PlayMusic", {N(1)}).code, 0);
                if (std::string(asker) == "PlayMusic") {
                    ASSERT_EQ(call("StopMusic", {N(1)}).code, 0);
                }
            }
            g_inner = inner.command;
            g_inner_arg = inner.arg;
            g_inner_bare = inner.bare;
            g_inner_code = -1;
            const Result r = std::string(asker) == "CreateMusic" ? call(asker, {N(1), N(1000), N(1)})
                                                                 : call(asker, {N(1)});
            EXPECT_EQ(r.code, 0) << r;
            EXPECT_EQ(g_inner_code, ERR_NOCALLBACK);
            g_inner.clear();
            // the music is whole: it took what the handler gave (a playing one reads it at once), and it
            // plays
            ASSERT_NE(stream(1), nullptr);
            if (std::string(asker) == "CreateMusic") {
                EXPECT_EQ(custom_stream_pending(stream(1), nullptr), 10);
            }
            if (std::string(asker) == "CreateMusic") {
                ASSERT_EQ(call("PlayMusic", {N(1)}).code, 0);
            }
            render(480);
            ASSERT_EQ(call("CloseMusic", {N(1)}).code, 0); // outside the handler it goes
            EXPECT_EQ(stream(1), nullptr);
        }
    }
}

// A CreateMusic whose handler fails returns the handler's error and leaves no music behind; a play
// whose handler fails returns it and leaves the music stopped, ready to be played again.
TEST_F(CustomMusic, AFailingHandlerLeavesNothingHalfMade) {
    install(GLOBAL_FILL_MUSIC_BUFFER, fill_handler);
    g_handler_code = ERR_READFILE;
    EXPECT_EQ(call("CreateMusic", {N(1), N(1000), N(1)}).code, ERR_READFILE);
    EXPECT_EQ(stream(1), nullptr);
    EXPECT_EQ(sound_state.musics, nullptr);
    const Result handle = call("CreateMusic", {qmh::NIL, N(1000), N(1)});
    EXPECT_EQ(handle.code, ERR_READFILE);
    EXPECT_EQ(sound_state.musics, nullptr) << "not kept out of the script's reach";

    g_handler_code = 0;
    ASSERT_EQ(call("CreateMusic", {N(1), N(1000), N(1)}).code, 0);
    ASSERT_EQ(call("PlayMusic", {N(1)}).code, 0);
    ASSERT_EQ(call("StopMusic", {N(1)}).code, 0); // played again, it asks the handler
    g_handler_code = ERR_READFILE;
    g_frames = 0; // nor does it give anything
    EXPECT_EQ(call("PlayMusic", {N(1)}).code, ERR_READFILE);
    const qmidinfo id{1, nullptr};
    int code = 0;
    const qmMusic *m = find_music(&id, &code);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->state, MUSIC_STOPPED);
    g_handler_code = 0;
    ASSERT_EQ(call("PlayMusic", {N(1)}).code, 0); // a handler that gives nothing: silence, no hang
    EXPECT_EQ(render(480), std::vector<float>(960, 0.0f));
}

// Renders until the music's end has been posted and collected (a bound only for one that never comes:
// the feeder and the timer thread may be slow to get their turn).
bool render_until_end_event(CustomMusic *, qmVmState *L, const std::function<std::vector<float>(int)> &render) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        render(480);
        audio_post_channel_events(); // what the platform pump does on the way
        if (collect_events(L, 0)) return false;
        for (qmEvent *ev = event_queue_head(); ev; ev = ev->next)
            if (ev->type == EVENT_MEDIA) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST_F(CustomMusic, EndReachesOnMusicEndUnlessFreed) {
    install(GLOBAL_FILL_MUSIC_BUFFER, fill_handler);
    install(GLOBAL_ON_MUSIC_END, music_end_handler);
    audio_set_handler_flag("onmusicend", 1);
    qmVmState *L = e.state();
    auto render_fn = [this](int n) { return render(n); };
    for (bool close_first : {false, true}) {
        g_type = "end";
        ASSERT_EQ(call("CreateMusic", {N(1), N(1000), N(1)}).code, 0);
        g_type = "pcm";
        g_music_ends = 0;
        ASSERT_EQ(call("PlayMusic", {N(1)}).code, 0);
        ASSERT_TRUE(render_until_end_event(this, L, render_fn)) << close_first;
        if (close_first) {
            ASSERT_EQ(call("CloseMusic", {N(1)}).code, 0);
        }
        ASSERT_EQ(dispatch_events(L, nullptr), 0);
        EXPECT_EQ(g_music_ends, close_first ? 0 : 1) << close_first;
        if (!close_first) {
            const Result r = call("IsMusicPlaying", {N(1)});
            ASSERT_EQ(r.code, 0);
            EXPECT_EQ(r.values.at(0), B(false));
        }
    }
}

// The shared tick is an interval of the event code's list while someone holds it.
bool tick_claimed() {
    const qmidinfo tick{0, reinterpret_cast<void *>(1)};
    qmTimer *t = nullptr;
    return find_interval(&tick, &t) == 0;
}

// A custom music that plays to its end gives the tick back, whether or not the script hears of its end,
// but not while another custom music still plays.
TEST_F(CustomMusic, OwnEndReleasesTheTick) {
    install(GLOBAL_FILL_MUSIC_BUFFER, fill_handler);
    install(GLOBAL_ON_MUSIC_END, music_end_handler);
    qmVmState *L = e.state();
    g_only_id = 1;
    for (int handler : {1, 0}) {
        for (bool other : {false, true}) {
            SCOPED_TRACE(testing::Message() << "handler " << handler << " other " << other);
            audio_set_handler_flag("onmusicend", handler);
            g_music_ends = 0;
            g_type = "pcm";
            g_values = {1000, 2000, 3000};
            g_frames = 3;
            ASSERT_EQ(call("CreateMusic", {N(1), N(1000), N(1)}).code, 0);
            if (other) { // one that never ends, asked after music 1
                ASSERT_EQ(call("CreateMusic", {N(2), N(1000), N(1)}).code, 0);
                ASSERT_EQ(call("PlayMusic", {N(2)}).code, 0);
            }
            g_type = "end";
            ASSERT_EQ(call("PlayMusic", {N(1)}).code, 0);
            ASSERT_TRUE(tick_claimed());
            const qmidinfo id{1, nullptr};
            int code = 0;
            qmMusic *m = find_music(&id, &code);
            ASSERT_NE(m, nullptr);
            // the feeder reads a second ahead, so the end comes in the third second of output (a bound
            // only for an end that never comes)
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (m->state == MUSIC_PLAYING && std::chrono::steady_clock::now() < deadline) {
                render(4800);
                ASSERT_EQ(collect_events(L, 0), 0); // asks for data; "end" is queued when dispatched
                ASSERT_EQ(dispatch_events(L, nullptr), 0);
                audio_post_channel_events(); // what the platform pump does on the way
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ASSERT_EQ(m->state, MUSIC_STOPPED);
            ASSERT_EQ(collect_events(L, 0), 0); // the next pass gives the tick back
            ASSERT_EQ(dispatch_events(L, nullptr), 0);
            EXPECT_EQ(tick_claimed(), other);
            EXPECT_EQ(g_music_ends, handler);
            const Result r = call("IsMusicPlaying", {N(1)});
            ASSERT_EQ(r.code, 0);
            EXPECT_EQ(r.values.at(0), B(false));
            if (other) {
                ASSERT_EQ(call("StopMusic", {N(2)}).code, 0);
                EXPECT_FALSE(tick_claimed());
                ASSERT_EQ(call("CloseMusic", {N(2)}).code, 0);
            }
            ASSERT_EQ(call("CloseMusic", {N(1)}).code, 0);
        }
    }
}

} // namespace
