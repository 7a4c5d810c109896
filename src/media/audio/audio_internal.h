// Shared between the files of the audio channel code: the table, the handler flags, the mixer's epoch
// and the back ends' entry points.
#pragma once
#include <atomic>

#include "media/audio/audio.h"

struct qmAudioState {
    audiochannelinfo *table;
    int count;
    int open;
    int channel_option;
    qmos_mutex *lock;
    std::atomic<int> on_loop, on_end, on_music_end, on_video_end;
    std::atomic<int> rate;
    // incremented when a render starts and when it ends: odd while the mixer is inside a render
    std::atomic<uint64_t> epoch;
    std::atomic<int> generic_only;
};
extern qmAudioState audio_state;

// The channel lock, held for the table operations of the main thread.
struct TableLock {
    TableLock() {
        if (audio_state.lock) qmos_lock_mutex(audio_state.lock);
    }
    ~TableLock() {
        if (audio_state.lock) qmos_unlock_mutex(audio_state.lock);
    }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

inline int64_t duration_ms(int64_t frames, int rate) {
    return rate > 0 ? frames * 1000 / rate : 0;
}

// Detaches a channel from its back end (the adapter's channel, or our stop handshake).
void channel_detach(audiochannelinfo *ch);
// A stream channel torn down (its feeder or server stopped) and its play time kept: *pass and *frame
// of a pause, or back to the start for a stop.
void stream_detach(audiochannelinfo *ch, bool pause, int *pass, int *frame);
void stream_account(audiochannelinfo *ch, bool pause, int *pass_out, int *frame_out);

// Monotonic microseconds.
int64_t audio_now_us();
void channel_clear(audiochannelinfo *ch);
// Records a notification for the main thread (audio side); false when the ring is full.
bool channel_push_event(audiochannelinfo *ch, int type, int a, int b, int c);
void channel_set_gain(audiochannelinfo *ch, int volume, int panning);

// --- our output (output_sdl.cpp, feeder.cpp) ---
int builtin_open(); // 0 or 1267
void builtin_close();
// Takes the device's lock around a teardown when the handshake timed out; no-op without a device.
void builtin_lock_device(int lock);
int builtin_device_running();
void builtin_channel_stop(audiochannelinfo *ch);
int builtin_stream_start(audiochannelinfo *ch, int single_pass_left);
// The read-ahead shared by our output's feeder and an adapter's server: up to frames frames of s into
// buf, rewinding at pass ends while the channel has passes left; *final tells that the stream is done.
// Returns the frames read.
int stream_read_passes(audiochannelinfo *ch, soundstreaminfo *s, uint8_t *buf, int frames, bool *final);
// The two halves of a stream channel, one second each but at most 384,000 frames whatever rate the
// stream claims (freed by the caller in any case), with the stream put back at its playing position, its
// position time kept: 0, ERR_MEM, or -1 when a half does not fit the int range.
int stream_halves_alloc(soundstreaminfo *s, uint8_t *half[2], int *half_frames);
// The byte of silence in the stream's sample format.
inline int stream_silence_byte(const soundstreaminfo *s) {
    return s->format == FMT_U8 || s->format == FMT_U8S ? 128 : 0;
}
void builtin_stream_teardown(audiochannelinfo *ch);
void converter_init(qmAudioConverter *c, int source_rate, int output_rate);

// The mixer's view of a stream channel's halves (feeder.cpp).
struct qmAudioChunk {
    const uint8_t *data;
    int frames;
};
int feeder_chunk(audiochannelinfo *ch, qmAudioChunk *c); // >0 frames, 0 ended, -1 late
void feeder_consume(audiochannelinfo *ch, int frames);
// The halves of the stream that wait ready for the mixer (0 to 2; 0 without a feeder): what it can play
// now without the feeder. Tests wait on it where a feeder that is slow to get its turn would be heard as
// silence.
int feeder_ready_halves(const audiochannelinfo *ch);

// --- the adapter (adapter.cpp) ---
extern qmPluginInfo *audio_adapter;
int adapter_open();
void adapter_close();
int adapter_sample_start(audiochannelinfo *ch, int pitch);
int adapter_module_start(audiochannelinfo *ch);
int adapter_stream_start(audiochannelinfo *ch);
int adapter_video_start(audiochannelinfo *ch);
void adapter_channel_free(audiochannelinfo *ch);
void adapter_stream_stop(audiochannelinfo *ch);
// The same for the halves an adapter's stream server has read ahead.
int adapter_stream_ready_halves(const audiochannelinfo *ch);
void adapter_set_attrs(audiochannelinfo *ch, int volume, int panning, int pitch);
