// The audio channel table and what plays on it: samples, music streams, modules and video sound, on our
// own mixer over SDL2 audio or on an audio adapter plug-in. The main thread owns the table; the mixing
// thread and the adapter's thread talk to it only through the atomic fields of each channel record.
#pragma once
#include <atomic>
#include <cstdint>

#include "media/audio/sndstream.h"
#include "os/qmos.h"
#include "os/qmos_id.h"

struct qmVmState;
struct qmPluginInfo;

// Channel states.
enum : int {
    CHAN_FREE = 0,
    CHAN_SAMPLE_PREPARED = 1,
    CHAN_SAMPLE = 2,
    CHAN_MODULE = 3,
    CHAN_STREAM = 4,
    CHAN_VIDEO = 5,
    CHAN_MUSIC_SETUP = 6,
    CHAN_VIDEO_SETUP = 7,
    CHAN_FINISHED = 8,
};

// Kinds that audio_channel_info reports.
enum : int { CHANKIND_SAMPLE = 2, CHANKIND_FREE = 7, CHANKIND_MUSIC = 33, CHANKIND_VIDEO = 50 };

// A sample in memory as the sound library keeps it.
struct qmPcmSample {
    void *data;
    int bits;
    int bytes_per_frame;
    int channels;
    int flags; // SNDFLAG_*
    int frames;
    int format; // sample format index
    int frequency;
};

// What the mixer reads of a source: sample data, a stream's ready half, a module buffer.
struct qmAudioSource {
    int format; // sample format index
    int big_endian;
    uint32_t rate; // source frames per second
};

// Resampler state of one channel: a 32.32 phase step and the frame at the integer position.
struct qmAudioConverter {
    uint64_t step; // source frames per output frame, 32.32; 1 << 32 copies
    uint32_t frac;
    float prev_l, prev_r;
    int skip; // source frames to take before the next output
};

constexpr int AUDIO_EVENT_RING = 8;

struct qmAudioEvent {
    int type; // 5, 6, 7
    int words[3];
};

struct qmFeeder;        // the read-ahead of a stream channel on our output (feeder.cpp)
struct qmAdapterStream; // the same on an adapter (adapter.cpp)

struct audiochannelinfo {
    qmPcmSample *sample;
    soundstreaminfo *stream;
    void *module;
    std::atomic<int> state;
    int previous_state;
    qmidinfo owner;
    int passes; // 0 or less: forever (streams)
    std::atomic<int> pass;
    int last_pass_frames;
    int last_pass_ms;
    int pass_duration;
    std::atomic<int> position; // frame in the pass (samples)
    int start_frame;           // streams: the frame playing started at
    std::atomic<int> volume;
    std::atomic<int> panning;
    std::atomic<int> pass_start;
    std::atomic<int64_t> pass_start_us; // monotonic
    std::atomic<int> finished;
    std::atomic<int64_t> release_us;
    void *music;
    // our output
    qmAudioConverter conv;
    // set by the main thread; the mixer leaves the channel alone from then on, and the main thread
    // tears it down once no render that may have missed the request is running (the mixer's epoch)
    std::atomic<int> stop_request;
    qmFeeder *feeder;
    int16_t *module_buffer; // one second of 16-bit stereo for modules and video sound
    int pull_format, pull_avail, pull_offset;
    std::atomic<int64_t> frames_played; // source frames the output consumed (streams)
    // pending notifications, audio thread to main thread (single producer, single consumer)
    qmAudioEvent events[AUDIO_EVENT_RING];
    std::atomic<unsigned> event_head, event_tail;
    // adapter output
    void *adapter_channel;
    qmAdapterStream *adapter_stream;
    // video sound
    void *video;
    int video_rate;
};

// Hooks into the parts that own music objects, modules and videos; null members do nothing.
struct qmAudioHooks {
    // The music's stream played to its end (whether or not the script hears of it): mark it stopped
    // and no longer current. Main thread, possibly with the channel table locked.
    void (*music_ended)(void *music);
    // Stop the music or video that owns a channel (audio_stop_channel).
    void (*music_stop)(qmVmState *L, const qmidinfo *owner);
    void (*video_stop_by_id)(qmVmState *L, const qmidinfo *owner);
    // SetChannelVolume on a video's channel: store the video's volume and apply it; an error code. Null:
    // only the channel is turned.
    int (*video_set_volume)(qmVmState *L, const qmidinfo *owner, int volume);
    // The script's FillMusicBuffer handler for a custom stream, asking for frames; an error code.
    int (*fill_music_buffer)(qmVmState *L, soundstreaminfo *stream, int frames);
    // The module replayer: render frames of 16-bit stereo at 48000 Hz (applying a pending jump first),
    // and put a module back to its start.
    void (*module_render)(void *module, int16_t *out, int frames);
    void (*module_reset)(void *module);
    // A module player made from a whole file image (taken over, also on failure); an error code.
    int (*module_open)(void *image, int size, int subsong, void **module);
    void (*module_free)(void *module);
    // query 1 the pattern row, 2 the song position; 0 stores a jump to song position value, row 0.
    int (*module_position)(void *module, int query, int value);
    // Pull frames of a video's sound (16-bit native) into out; the frames delivered.
    int (*video_pull)(void *video, int16_t *out, int frames);
};
extern qmAudioHooks audio_hooks;

// --- device and table ---
int audio_module_init();
void audio_module_shutdown();
int audio_open(qmVmState *L);
// Says on standard error, once in a run, that there is no sound and why (the reason of the last failed
// opening of the built-in output): for the sound commands, which then go on silently.
void audio_tell_no_device();
void audio_close();
int audio_is_open();
int audio_channel_count();
audiochannelinfo *audio_channel(int index); // null outside the table
void audio_stop_all(qmVmState *L);
int audio_channel_alloc(qmVmState *L, int initial_state, const qmidinfo *owner, int *index,
                        audiochannelinfo **out);
int audio_channel_info(int index, int *kind, qmidinfo *owner, qmos_mutex **lock);
void audio_stop_channel(qmVmState *L, int index);
void audio_reap_channels();
void audio_post_channel_events();
void audio_set_handler_flag(const char *name, int flag);
// NUMCHANNELS start-up option (0: the default of 8).
void audio_set_channel_option(int count);

// --- samples ---
int audio_play_sample(qmVmState *L, qmPcmSample *sample, const qmidinfo *owner, int format, int bytes,
                      int pitch, int volume, int panning, int time_limit, int passes, int *index);
void audio_start_pending();
int audio_pcm_playing(const qmPcmSample *sample);
void audio_pcm_stop(const qmPcmSample *sample, int index);
void audio_pcm_set_attrs(const qmPcmSample *sample, int pitch, int volume, int panning, int index);
int audio_sample_position(const qmPcmSample *sample, int *ms, int *pass);

// While a channel plays the stream: 1 and the milliseconds into it that the output has reached.
int audio_stream_played_ms(const soundstreaminfo *s, int *ms);

// --- music ---
enum : int { MUSIC_STREAM = 1, MUSIC_MODULE = 2 };
int audio_play_music(qmVmState *L, int kind, void *what, const qmidinfo *owner, int loops, int from_pass,
                     int volume, int index, void *music);
// music null: stop; else pause. *pass and *frame receive the pass and frame position.
void audio_music_stop(int kind, void *what, void *music, int *pass, int *frame);
void audio_music_set_volume(int kind, void *what, int volume, int index);
// A playing module's row (query 1) or song position (2), -1 when no channel plays it; query 0 asks the
// player to jump to song position value.
int module_position(void *module, int query, int value);

// --- video sound: the mixer (or the adapter's fill) pulls decoded 16-bit PCM through
// audio_hooks.video_pull, which must not block ---
int video_sound_open(qmVmState *L, const qmidinfo *owner, int rate, int channels, int volume, int *index,
                     void *video);
// The audio server's step: the first starts the channel; -1 once the thread was asked to quit.
int video_sound_step(qmos_threadinfo *thread, int index);
void video_sound_stop(int index);
void video_sound_set_volume(int index, int volume);

// --- the mixer: the whole render of the built-in output, callable without a device ---
// Interleaved stereo floats at the output rate.
void audio_mix(float *out, int frames);
int audio_output_rate();
// Without a device the mixer runs at this rate (tests); a device sets its own.
void audio_set_output_rate(int rate);
// Whether audio_open opens the SDL device (default on); off, the caller drives audio_mix itself.
void audio_use_device(int on);
// Mixing paths may be switched to the plain, generic one (tests compare both).
void audio_mix_generic_only(int on);

// --- the adapter (adapter.cpp) ---
int install_audio_adapter(qmPluginInfo *plugin, int flags, const int *tags);
int audio_adapter_installed();
// Start-up opens and closes the window in which adapters may be installed.
void audio_adapter_window(int open);
// Forgets the adapter (shutdown, after the device closed; tests).
void audio_adapter_reset();
