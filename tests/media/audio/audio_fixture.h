// Shared by the audio tests: a channel table on the mixer alone (no device) at a chosen output rate,
// helpers that make samples and render, and the notifications drained from the queue.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/audio/audio.h"
#include "os/qmos_locale.h"

namespace audiotest {

struct Note {
    int type, value, count;
};

// Posts what the channels still hold before emptying the queue, so a second call right after
// returns only newer events; the id is dropped.
inline std::vector<Note> drain_events() {
    audio_post_channel_events();
    std::vector<Note> out;
    int type, value, count;
    qmidinfo id;
    while (qmos_next_event(&type, &id, &value, &count))
        out.push_back({type, value, count});
    return out;
}

// A sample whose data the test keeps.
struct Sample {
    std::vector<uint8_t> bytes;
    qmPcmSample pcm{};
    Sample(int format, int frequency, std::vector<uint8_t> data, bool big_endian = false)
        : bytes(std::move(data)) {
        // Points into this object's own vector: a move keeps the buffer and the pointer, but a
        // copy would still point at the source's bytes.
        pcm.data = bytes.data();
        pcm.format = format;
        pcm.bits = format >= 4 ? 16 : 8;
        pcm.channels = (format == 1 || format == 3 || format == 5) ? 2 : 1;
        pcm.bytes_per_frame = pcm.bits / 8 * pcm.channels;
        // Whole frames only: 200 bytes of format 4 (16-bit mono, 2 bytes a frame) make 100 frames.
        pcm.frames = int(bytes.size()) / pcm.bytes_per_frame;
        pcm.frequency = frequency;
        pcm.flags = (format >= 2 ? 2 : 0) | (big_endian ? 1 : 0);
    }
    // The channel goes in through a local copy, so callers get the result code but not the channel
    // used.
    int play(int volume = 64, int panning = 128, int limit = -1, int passes = 1, int index = -1) {
        int i = index;
        const int rc = audio_play_sample(nullptr, &pcm, nullptr, pcm.format, int(bytes.size()), pcm.frequency,
                                         volume, panning, limit, passes, &i);
        audio_start_pending();
        return rc;
    }
};

// Low byte first: 1000 (0x03E8) becomes E8 03; bits above the sixteenth are dropped.
inline std::vector<uint8_t> s16le(const std::vector<int> &v) {
    std::vector<uint8_t> out;
    for (int x : v) {
        out.push_back(uint8_t(x & 0xFF));
        out.push_back(uint8_t((x >> 8) & 0xFF));
    }
    return out;
}

inline std::vector<float> render(int frames) {
    std::vector<float> out(size_t(frames) * 2);
    audio_mix(out.data(), frames);
    return out;
}

class AudioTable : public ::testing::Test {
  protected:
    // May run again within a test after audio_close, to change the rate.
    void open_table(int rate) {
        qmos_init_event_queue();
        ASSERT_EQ(audio_module_init(), 0);
        audio_use_device(0);
        audio_set_output_rate(rate);
        ASSERT_EQ(audio_open(nullptr), 0);
        drain_events();
    }
    // At 1000 Hz a frame lasts 1 ms, so frame counts and millisecond limits are the same numbers.
    void SetUp() override { open_table(1000); }
    void TearDown() override {
        audio_close();
        for (const char *h : {"onsampleloop", "onsampleend", "onmusicend"})
            audio_set_handler_flag(h, 0);
        audio_mix_generic_only(0);
        drain_events();
    }
};

} // namespace audiotest
