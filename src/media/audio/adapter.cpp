// The audio adapter: a plug-in that owns the sound device in place of our output. It pulls frames on
// its own thread through the fill callback; music streams are read ahead one second per half by a
// server thread per channel. Halves carry ready flags, so the fill never reads a half that its server
// is still writing (a late server is heard as silence). Notifications go to the channel's ring and the
// main thread posts them, as with our own output.
#include <cstring>
#include <new>

#include <quillmere/qmhost.h>

#include "engine/errcodes.h"
#include "media/audio/audio_internal.h"
#include "os/qmos_locale.h"
#include "os/qmos_timer.h"

// Null means no adapter is installed. install_audio_adapter sets it and audio_adapter_reset clears
// it; the start functions below use it without a null check, so they need an installed adapter.
qmPluginInfo *audio_adapter = nullptr;

// One stream's two-half ring. A half belongs to the server while its ready flag is 0 and to the
// fill while it is 1. The plain fields of a half need no lock because each side touches them only
// while it owns that half.
struct qmAdapterStream {
    audiochannelinfo *ch;
    soundstreaminfo *s;
    uint8_t *half[2];
    int half_frames;
    std::atomic<int> ready[2];
    int frames_in[2]; // frames in each half; published with ready
    int final_half[2];
    // fill side
    int play_half, play_offset;
    // server side
    int fill_half;
    // Set by server_fill with the final half; from then on fill_free reads nothing more, even when
    // halves come free.
    bool done;
    qmos_mutex *mutex;
    qmos_signalinfo *signal;
    qmos_threadinfo *thread;
};

namespace {

// Nonzero only while installing is allowed; install_audio_adapter refuses a new adapter otherwise.
std::atomic<int> g_window{0};
// The handle OpenAudio returned, passed back to the plug-in in the later calls. Null means the
// adapter is not open.
void *g_user = nullptr;

void *call_open() {
    return audio_adapter->OpenAudio
               ? reinterpret_cast<qmOpenAudioFunc>(audio_adapter->OpenAudio)(nullptr, nullptr)
               : nullptr;
}

// Callable from the fill thread: the event only goes into the channel's ring, and the main loop is
// woken only when the push reports nonzero.
void post(audiochannelinfo *ch, int type, int a, int b, int c) {
    if (channel_push_event(ch, type, a, b, c)) qmos_wake_main_loop();
}

// Copies frames in the channel's format; 16-bit big-endian data is turned native on the way.
void copy_frames(uint8_t *out, const uint8_t *in, int frames, int bpf, bool swap16) {
    const size_t n = size_t(frames) * size_t(bpf);
    if (!swap16) {
        std::memcpy(out, in, n);
        return;
    }
    // Swaps each byte pair, so 12 34 becomes 34 12. The output is written before the second input
    // byte is read, so the two buffers must not be the same.
    for (size_t i = 0; i + 1 < n; i += 2) {
        out[i] = in[i + 1];
        out[i + 1] = in[i];
    }
}

// Fills across pass ends, so that a loop has no gap. With 100 frames in the sample, position 90
// and 30 wanted, it copies 10, returns to position 0 and copies 20 from the next pass. Fewer
// frames than wanted come back only when the last pass ends.
int fill_sample(audiochannelinfo *ch, uint8_t *out, int wanted) {
    const qmPcmSample *s = ch->sample;
    const int bpf = s->bytes_per_frame;
    const bool swap = s->bits == 16 && (s->flags & SNDFLAG_BIG_ENDIAN);
    if (ch->pass_start.exchange(0)) { // the first pass starts with this fill
        ch->pass_start_us.store(audio_now_us());
        if (audio_state.on_loop.load())
            post(ch, QMOS_EVENT_SAMPLE_LOOP, ch->pass_duration, ch->pass.load(), ch->last_pass_ms);
    }
    int written = 0;
    while (written < wanted) {
        const int pass = ch->pass.load();
        // With passes at 0 or below no pass is the last, and the sample loops until it is stopped
        // from elsewhere.
        const bool last = ch->passes > 0 && pass >= ch->passes;
        int end = last ? ch->last_pass_frames : s->frames;
        if (end > s->frames) end = s->frames;
        const int pos = ch->position.load();
        int n = end - pos;
        if (n > wanted - written) n = wanted - written;
        if (n > 0) {
            copy_frames(out + int64_t(written) * bpf,
                        static_cast<const uint8_t *>(s->data) + int64_t(pos) * bpf, n, bpf, swap);
            written += n;
            ch->position.store(pos + n);
        }
        // pos is still the position before the copy, so n is added here. n can be negative when
        // the position already lies beyond the end; it then counts as 0 and the pass ends at once.
        if (pos + (n > 0 ? n : 0) < end) continue;
        if (last) {
            if (audio_state.on_end.load())
                post(ch, QMOS_EVENT_SAMPLE_END, ch->pass_duration, pass, ch->last_pass_ms);
            // The release time, one second from now, is stored before finished, so a thread that
            // sees finished set also finds the time in place.
            ch->release_us.store(audio_now_us() + 1000000);
            ch->finished.store(1);
            return written;
        }
        ch->position.store(0);
        ch->pass.store(pass + 1);
        ch->pass_start_us.store(audio_now_us());
        if (audio_state.on_loop.load())
            post(ch, QMOS_EVENT_SAMPLE_LOOP, ch->pass_duration, pass + 1, ch->last_pass_ms);
    }
    return written;
}

// Plays the halves in turn, starting with half 0, and hands each one back to the server as soon as
// its last frame is copied. A request may span both halves.
int fill_stream(audiochannelinfo *ch, uint8_t *out, int wanted) {
    qmAdapterStream *a = ch->adapter_stream;
    const int bpf = a->s->bytes_per_frame;
    const bool swap = a->s->bits == 16 && (a->s->flags & SNDFLAG_BIG_ENDIAN);
    if (ch->pass_start.exchange(0)) ch->pass_start_us.store(audio_now_us());
    int written = 0;
    while (written < wanted) {
        const int h = a->play_half;
        if (!a->ready[h].load(std::memory_order_acquire)) {
            // the server is late: silence, and the stream goes on
            std::memset(out + int64_t(written) * bpf, stream_silence_byte(a->s),
                        size_t(wanted - written) * size_t(bpf));
            // play_offset and play_half stay as they are, so the music resumes at the very frame
            // where it broke off. The silent frames are not added to frames_played.
            return wanted;
        }
        int n = a->frames_in[h] - a->play_offset;
        if (n > wanted - written) n = wanted - written;
        copy_frames(out + int64_t(written) * bpf, a->half[h] + int64_t(a->play_offset) * bpf, n, bpf, swap);
        written += n;
        a->play_offset += n;
        ch->frames_played.fetch_add(n);
        if (a->play_offset < a->frames_in[h]) continue;
        // Read before ready is cleared: after the release the server may already be writing the
        // next values for this half.
        const bool final = a->final_half[h];
        a->ready[h].store(0, std::memory_order_release);
        a->play_offset = 0;
        a->play_half ^= 1;
        if (final) {
            post(ch, QMOS_EVENT_MUSIC_END, audio_state.on_music_end.load(), 0, 0);
            ch->release_us.store(audio_now_us() + 1000000);
            ch->finished.store(1);
            return written;
        }
        // One more half is free now, so the server is woken to refill it. The final half returns
        // above without this signal, as nothing is left to read.
        qmos_signal(a->signal);
    }
    return written;
}

// The callback given to the plug-in for every channel; the channel comes in as user data. The
// state picks the source, and 0 means there is nothing to play: finished, bad arguments or a state
// without a source.
int adapter_fill(void *, void *, void *buffer, int frames, void *channel) {
    auto *ch = static_cast<audiochannelinfo *>(channel);
    if (!ch || !buffer || frames <= 0 || ch->finished.load()) return 0;
    auto *out = static_cast<uint8_t *>(buffer);
    switch (ch->state.load()) {
    case CHAN_SAMPLE: return fill_sample(ch, out, frames);
    case CHAN_STREAM: return ch->adapter_stream ? fill_stream(ch, out, frames) : 0;
    case CHAN_MODULE:
        // Module sound is 16-bit stereo, the format adapter_module_start asks for, hence 4 bytes a
        // frame for the silence when no renderer is hooked in.
        if (audio_hooks.module_render)
            audio_hooks.module_render(ch->module, reinterpret_cast<int16_t *>(out), frames);
        else
            std::memset(out, 0, size_t(frames) * 4);
        return frames;
    case CHAN_VIDEO: {
        // the video's decoded sound; what it does not have yet is silence
        const int bpf = ch->pull_format == FMT_S16S ? 4 : 2;
        int n = audio_hooks.video_pull
                    ? audio_hooks.video_pull(ch->video, reinterpret_cast<int16_t *>(out), frames)
                    : 0;
        // The count from the hook is clamped to 0..frames before it is used as an offset. With 512
        // frames asked, 300 delivered and 4 bytes a frame, the 848 bytes from offset 1200 are
        // cleared.
        n = n < 0 ? 0 : n > frames ? frames : n;
        std::memset(out + int64_t(n) * bpf, 0, size_t(frames - n) * size_t(bpf));
        return frames;
    }
    default: return 0;
    }
}

// Reads one half of frames across pass ends; on the final pass the frames read (at least one frame of
// silence) and the half is the last.
void server_fill(qmAdapterStream *a, int h) {
    soundstreaminfo *s = a->s;
    const int bpf = s->bytes_per_frame;
    bool final = false;
    int got = stream_read_passes(a->ch, s, a->half[h], a->half_frames, &final);
    // The fill notices the end of the music only on finishing a half that is marked final, so that
    // half must hold at least one frame to play.
    if (final && got == 0) { // an empty final read still ends with one silent frame
        std::memset(a->half[h], stream_silence_byte(s), size_t(bpf));
        got = 1;
    }
    a->frames_in[h] = got;
    a->final_half[h] = final;
    if (final) a->done = true;
    // The release store comes last: it publishes the samples, frames_in and final_half to the
    // fill, which loads the flag with acquire.
    a->ready[h].store(1, std::memory_order_release);
}

// Refills in play order and stops at the first half that is still waiting to be played. As it
// tries both halves, one wake-up is enough even if two came free.
void fill_free(qmAdapterStream *a) {
    for (int k = 0; k < 2 && !a->done; k++) {
        if (a->ready[a->fill_half].load(std::memory_order_acquire)) break;
        server_fill(a, a->fill_half);
        a->fill_half ^= 1;
    }
}

// The mutex is held for the quit check and the wait, but not while fill_free reads and decodes,
// which can take long.
void *server_main(void *arg) {
    qmos_threadinfo *t = qmos_thread_self(arg);
    auto *a = static_cast<qmAdapterStream *>(qmos_thread_user_data(t));
    qmos_audio_thread_init();
    qmos_thread_started(t);
    qmos_lock_mutex(a->mutex);
    while (!qmos_thread_quit_requested(t)) {
        qmos_wait_signal(a->signal, a->mutex, t);
        if (qmos_thread_quit_requested(t)) break;
        qmos_unlock_mutex(a->mutex);
        fill_free(a);
        qmos_lock_mutex(a->mutex);
    }
    qmos_unlock_mutex(a->mutex);
    qmos_thread_wait_final(t);
    return nullptr;
}

// Also takes a record that adapter_stream_start built only in part. The thread goes first, woken
// by the signal so that it sees the quit request, because it uses the signal, the mutex and the
// halves freed after it.
void free_stream_record(qmAdapterStream *a) {
    if (!a) return;
    if (a->thread) {
        qmos_request_quit(a->thread);
        qmos_signal(a->signal);
        qmos_free_thread(a->thread);
    }
    qmos_free_signal(a->signal);
    qmos_free_mutex(a->mutex);
    qmos_free(a->half[0]);
    qmos_free(a->half[1]);
    delete a;
}

void *alloc_channel(audiochannelinfo *ch, int format, int frequency) {
    if (!audio_adapter->AllocAudioChannel) return nullptr;
    return reinterpret_cast<qmAllocAudioChannelFunc>(audio_adapter->AllocAudioChannel)(
        g_user, format, frequency, ch->volume.load(), adapter_fill, nullptr, ch, nullptr);
}

} // namespace

// tags is a list of pairs, tag then value, ended by tag 0; null is an empty list. Tag 1 is the
// buffer size and tag 2 the channel count, so {1, 4096, 0} gives a buffer size of 4096 and keeps 8
// channels.
int install_audio_adapter(qmPluginInfo *plugin, int flags, const int *tags) {
    if (!plugin || !(plugin->capabilities & PLUGINCAPS_AUDIOADAPTER)) return ERR_WRONGUSAGE;
    // Flag 2 on the adapter already installed changes just its buffer size, and does so outside
    // the install window and with audio open.
    if ((flags & 2) && plugin == audio_adapter) {
        for (const int *t = tags; t && t[0] != 0; t += 2)
            if (t[0] == 1) plugin->audiobuffersize = t[1];
        return 0;
    }
    // An installed adapter whose flags have bit 0 set cannot be replaced, nor can one be installed
    // while audio is open.
    if (!g_window.load() || (audio_adapter && (audio_adapter->audioadapterflags & 1)) || audio_state.open)
        return ERR_SETADAPTER;
    plugin->audioadapterflags = uint32_t(flags);
    plugin->audiobuffersize = 2048;
    plugin->audiochannels = 8;
    for (const int *t = tags; t && t[0] != 0; t += 2) {
        if (t[0] == 1) plugin->audiobuffersize = t[1];
        if (t[0] == 2) plugin->audiochannels = t[1];
    }
    if (plugin->audiochannels == 0) {
        plugin->audioadapterflags = 0;
        if (audio_adapter == plugin) audio_adapter = nullptr;
        return ERR_SETADAPTER;
    }
    audio_adapter = plugin;
    return 0;
}

int audio_adapter_installed() {
    return audio_adapter != nullptr;
}
void audio_adapter_window(int open) {
    g_window.store(open != 0);
}
// Forgets the handle without calling CloseAudio, so adapter_close has to run before this if the
// adapter is open.
void audio_adapter_reset() {
    if (audio_adapter) audio_adapter->audioadapterflags = 0;
    audio_adapter = nullptr;
    g_user = nullptr;
}

int adapter_open() {
    g_user = call_open();
    return g_user ? 0 : ERR_OPENAUDIO;
}

void adapter_close() {
    if (g_user && audio_adapter->CloseAudio)
        reinterpret_cast<qmCloseAudioFunc>(audio_adapter->CloseAudio)(g_user);
    g_user = nullptr;
}

int adapter_sample_start(audiochannelinfo *ch, int pitch) {
    // the channel must read as playing before the adapter may call the fill
    ch->state.store(CHAN_SAMPLE);
    ch->adapter_channel = alloc_channel(ch, ch->sample->format, pitch);
    return ch->adapter_channel ? 0 : ERR_ALLOCCHANNEL;
}

int adapter_module_start(audiochannelinfo *ch) {
    ch->state.store(CHAN_MODULE);
    ch->adapter_channel = alloc_channel(ch, FMT_S16S, 48000);
    return ch->adapter_channel ? 0 : ERR_ALLOCCHANNEL;
}

int adapter_video_start(audiochannelinfo *ch) {
    ch->state.store(CHAN_VIDEO);
    ch->adapter_channel = alloc_channel(ch, ch->pull_format, ch->video_rate);
    return ch->adapter_channel ? 0 : ERR_ALLOCCHANNEL;
}

// The order matters: the first half is filled here, before the server exists, so the first fill
// finds sound ready and no two threads call server_fill at once. Each failure frees what was built
// so far.
int adapter_stream_start(audiochannelinfo *ch) {
    soundstreaminfo *s = ch->stream;
    auto *a = new (std::nothrow) qmAdapterStream();
    if (!a) return ERR_MEM;
    a->ch = ch;
    a->s = s;
    if (stream_halves_alloc(s, a->half, &a->half_frames)) {
        free_stream_record(a);
        return ERR_MEM;
    }
    server_fill(a, 0);
    a->fill_half = 1;
    a->mutex = qmos_new_mutex();
    a->signal = qmos_new_signal();
    if (!a->mutex || !a->signal) {
        free_stream_record(a);
        return ERR_SEMAPHORE;
    }
    a->thread = qmos_new_thread("Quillmere audio adapter server", server_main, a, 0, 100000, 100);
    if (!a->thread) {
        free_stream_record(a);
        return ERR_THREAD;
    }
    // Record and state are in place before the channel is allocated, because the plug-in may call
    // the fill from its own thread at once.
    ch->adapter_stream = a;
    ch->state.store(CHAN_STREAM);
    ch->adapter_channel = alloc_channel(ch, s->format, s->frequency);
    if (!ch->adapter_channel) {
        ch->adapter_stream = nullptr;
        free_stream_record(a);
        return ERR_ALLOCCHANNEL;
    }
    qmos_signal(a->signal); // the second half
    return 0;
}

int adapter_stream_ready_halves(const audiochannelinfo *ch) {
    const qmAdapterStream *a = ch->adapter_stream;
    return a ? a->ready[0].load(std::memory_order_acquire) + a->ready[1].load(std::memory_order_acquire) : 0;
}

// The plug-in's channel is freed before the stream record, since its fill reads that record. Both
// pointers are cleared, so a second call does nothing.
void adapter_channel_free(audiochannelinfo *ch) {
    if (ch->adapter_channel && audio_adapter && audio_adapter->FreeAudioChannel)
        reinterpret_cast<qmFreeAudioChannelFunc>(audio_adapter->FreeAudioChannel)(g_user,
                                                                                  ch->adapter_channel);
    ch->adapter_channel = nullptr;
    if (ch->adapter_stream) {
        free_stream_record(ch->adapter_stream);
        ch->adapter_stream = nullptr;
    }
}

void adapter_stream_stop(audiochannelinfo *ch) {
    adapter_channel_free(ch);
}

// -1 leaves an attribute unchanged. Three pairs and the closing 0 make the 7 ints; volume 64 alone
// gives {1, 64, 0}.
void adapter_set_attrs(audiochannelinfo *ch, int volume, int panning, int pitch) {
    if (!ch->adapter_channel || !audio_adapter->SetChannelAttributes) return;
    int tags[7];
    int n = 0;
    if (volume != -1) tags[n++] = 1, tags[n++] = volume;
    if (panning != -1) tags[n++] = 2, tags[n++] = panning;
    if (pitch != -1) tags[n++] = 3, tags[n++] = pitch;
    if (n == 0) return;
    tags[n] = 0;
    reinterpret_cast<qmSetChannelAttributesFunc>(audio_adapter->SetChannelAttributes)(
        g_user, ch->adapter_channel, tags);
}
