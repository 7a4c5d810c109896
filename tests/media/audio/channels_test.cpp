// The channel table: allocation and its errors, pass and time-limit bookkeeping with the loop and end
// notifications, stops that deliver a pending end first, and the stop handshake with and without a
// thread that mixes.
#include <atomic>
#include <thread>

#include "audio_fixture.h"
#include "engine/errcodes.h"
#include "test_util/signs.h"

using namespace audiotest;

namespace {

std::vector<Note> play_through(Sample &s, int limit, int passes, int total, int chunk = 100) {
    EXPECT_EQ(s.play(64, 128, limit, passes), 0);
    std::vector<Note> notes;
    for (int done = 0; done < total; done += chunk) {
        render(chunk);
        for (const Note &n : drain_events())
            notes.push_back(n);
    }
    return notes;
}

std::vector<int> values_of(const std::vector<Note> &notes, int type) {
    std::vector<int> v;
    for (const Note &n : notes)
        if (n.type == type) v.push_back(n.value);
    return v;
}

TEST_F(AudioTable, FullTableRefusesAndAnExplicitChannelStopsItsHolder) {
    std::vector<Sample> samples;
    samples.reserve(9);
    for (int i = 0; i < 9; i++)
        samples.emplace_back(4, 1000, s16le(std::vector<int>(100, 1000 * (i + 1))));
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(samples[i].play(), 0);
    EXPECT_EQ(samples[8].play(), ERR_NOCHANNEL);
    EXPECT_EQ(samples[8].play(64, 128, -1, 1, 8), ERR_CHANNELRANGE);
    EXPECT_EQ(samples[8].play(64, 128, -1, 1, -2), ERR_CHANNELRANGE);
    ASSERT_EQ(samples[8].play(64, 128, -1, 1, 2), 0);
    EXPECT_FALSE(audio_pcm_playing(&samples[2].pcm));
    EXPECT_TRUE(audio_pcm_playing(&samples[8].pcm));
    int kind = 0;
    ASSERT_EQ(audio_channel_info(2, &kind, nullptr, nullptr), 0);
    EXPECT_EQ(kind, CHANKIND_SAMPLE);
    EXPECT_EQ(audio_channel_info(8, &kind, nullptr, nullptr), ERR_CHANNELRANGE);
}

TEST_F(AudioTable, TimeLimitCutsTheLastPassAndReportsLoopsAndTheEnd) {
    audio_set_handler_flag("OnSampleLoop", 1);
    audio_set_handler_flag("onsampleend", 1);
    Sample s(4, 1000, s16le(std::vector<int>(1000, 100)));
    const auto notes = play_through(s, 2500, 1, 3000);
    EXPECT_EQ(values_of(notes, QMOS_EVENT_SAMPLE_LOOP), (std::vector<int>{0, 1000, 2000}));
    EXPECT_EQ(values_of(notes, QMOS_EVENT_SAMPLE_END), (std::vector<int>{2500}));
    int kind = 0;
    audio_channel_info(0, &kind, nullptr, nullptr);
    EXPECT_EQ(kind, CHANKIND_FREE);
}

TEST_F(AudioTable, TimeLimitEdgeCases) {
    audio_set_handler_flag("onsampleloop", 1);
    audio_set_handler_flag("onsampleend", 1);
    struct Case {
        int frames, rate, limit, passes;
        std::vector<int> loops, ends;
        int heard; // frames with sound
    };
    const Case cases[] = {
        // whole passes play full, with no empty pass and loop after them, and end at the limit
        {1000, 1000, 2000, 1, {0, 1000}, {2000}, 2000},
        // no limit: the given passes
        {500, 1000, -1, 2, {0, 500}, {1000}, 1000},
        // a pass under 1 ms cannot be divided by a limit: the given passes play
        {1, 2000, 500, 3, {0, 0, 0}, {0}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, limit " << c.limit);
        audio_close();
        open_table(c.rate);
        Sample s(4, c.rate, s16le(std::vector<int>(size_t(c.frames), 16384)));
        ASSERT_EQ(s.play(64, 128, c.limit, c.passes), 0);
        std::vector<Note> notes;
        int heard = 0;
        for (int i = 0; i < 40; i++) {
            const auto out = render(c.frames < 100 ? 1 : 100);
            for (size_t k = 0; k < out.size(); k += 2)
                heard += out[k] != 0.0f;
            for (const Note &n : drain_events())
                notes.push_back(n);
        }
        EXPECT_EQ(values_of(notes, QMOS_EVENT_SAMPLE_LOOP), c.loops);
        EXPECT_EQ(values_of(notes, QMOS_EVENT_SAMPLE_END), c.ends);
        EXPECT_EQ(heard, c.heard);
    }
}

TEST_F(AudioTable, StoppingDeliversAPendingEndFirst) {
    audio_set_handler_flag("onsampleend", 1);
    Sample s(4, 1000, s16le(std::vector<int>(50, 100)));
    ASSERT_EQ(s.play(), 0);
    render(100); // the end is pending in the channel, not yet posted
    audio_pcm_stop(&s.pcm, -1);
    int type = 0, value = 0, count = 0;
    qmidinfo id;
    ASSERT_TRUE(qmos_next_event(&type, &id, &value, &count));
    EXPECT_EQ(type, QMOS_EVENT_SAMPLE_END);
    EXPECT_EQ(value, 50);
    EXPECT_FALSE(audio_pcm_playing(&s.pcm));
}

TEST_F(AudioTable, NoEventsWithoutHandlers) {
    Sample s(4, 1000, s16le(std::vector<int>(50, 100)));
    const auto notes = play_through(s, -1, 2, 200);
    EXPECT_TRUE(notes.empty());
}

TEST_F(AudioTable, StopsWithAndWithoutAMixingThread) {
    std::vector<Sample> samples;
    for (int i = 0; i < 4; i++)
        samples.emplace_back(4, 1000, s16le(std::vector<int>(5000, 1000)));
    // nobody mixes: a stop must not wait. One that waited for a render would sleep in its poll many
    // times over (a quarter of a second of sleeps of a microsecond); one that does not sleeps never (a
    // page brought in from disk may count once or twice)
    ASSERT_EQ(samples[0].play(), 0);
    const long switches = test_util::voluntary_switches();
    audio_pcm_stop(&samples[0].pcm, -1);
    EXPECT_LT(test_util::voluntary_switches() - switches, 10);
    // a thread mixes all along: samples start and stop under it
    std::atomic<bool> run{true};
    std::thread mixer([&] {
        std::vector<float> buf(64 * 2);
        while (run.load()) {
            audio_mix(buf.data(), 64);
            for (float v : buf)
                ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
        }
    });
    for (int round = 0; round < 200; round++) {
        Sample &s = samples[size_t(round % 4)];
        ASSERT_EQ(s.play(64, round % 256), 0);
        audio_pcm_set_attrs(&s.pcm, -1, round % 65, -1, -1);
        if (round % 3 == 0) audio_reap_channels();
        audio_pcm_stop(&s.pcm, -1);
    }
    run.store(false);
    mixer.join();
    for (auto &s : samples)
        EXPECT_FALSE(audio_pcm_playing(&s.pcm));
}

} // namespace
