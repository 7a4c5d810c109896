// The channel table: opening and closing the device, allocating channels, starting, stopping and
// changing samples and music on them, the notifications that reach the script and the release of
// finished channels. Main thread only; the back ends (our mixer, an adapter) do the playing.
#include <time.h>

#include <cstring>
#include <new>

#include "charset/encoding.h"
#include "engine/errcodes.h"
#include "media/audio/audio_internal.h"
#include "media/audio/modplayer.h"
#include "os/qmos_locale.h"
#include "runtime/services.h"

// Keeps the table of channel records from device open to close and moves each record through its
// states: allocated, started, finished, cleared back to free. Play calls claim a record through
// the allocator and fill it in, and the audio side reports back through the record's atomics and
// its small event ring. Posting drains those rings to the script, and reaping then clears finished
// records; posting has to come first because clearing empties the ring. A record must likewise be
// detached from its back end before it is cleared. Every back-end choice hangs on whether an
// adapter is installed.
qmAudioHooks audio_hooks;

namespace {

// A finished channel still counts as holding its sample until it is reaped, so stopping the sample
// also clears records that merely point at it. The state is loaded once so that all three
// comparisons see the same value.
bool holds_sample(const audiochannelinfo *ch, const qmPcmSample *s) {
    const int st = ch->state.load();
    return ch->sample == s && (st == CHAN_SAMPLE_PREPARED || st == CHAN_SAMPLE || st == CHAN_FINISHED);
}

// A stream that played to its end on our output: its feeder stops and the stream is put back to its
// start, once. The channel lets go of the stream, so that what the script does with the stopped music
// from then on (a seek) is not undone when the channel is released.
void finished_stream_release(audiochannelinfo *ch) {
    if (ch->previous_state != CHAN_STREAM || !ch->stream) return;
    // The teardown joins the feeder thread, which reads the stream, so the accounting after it has
    // the stream to itself.
    builtin_stream_teardown(ch);
    stream_account(ch, false, nullptr, nullptr);
    ch->stream = nullptr;
}

// The mixer records a stream's end and then marks the channel finished, at the end of the same render.
bool wait_finished(const audiochannelinfo *ch) {
    // Waits at most 250 ms, polling with sleeps of a microsecond. On false the caller leaves the
    // stream attached, and a later reap releases it once the state does become finished.
    const int64_t deadline = audio_now_us() + 250000;
    while (ch->state.load() != CHAN_FINISHED) {
        if (audio_now_us() > deadline) return false;
        const timespec pause = {0, 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

} // namespace

// Must run before channel_clear, which drops the feeder and adapter pointers that a back end needs
// for its teardown.
void channel_detach(audiochannelinfo *ch) {
    if (audio_adapter)
        adapter_channel_free(ch);
    else
        builtin_channel_stop(ch);
}

// Resets a record to free without telling any back end, so the caller detaches first. Events still
// in the ring are lost here, which is why callers post them beforehand.
void channel_clear(audiochannelinfo *ch) {
    ch->state.store(CHAN_FREE);
    ch->stop_request.store(0);
    ch->sample = nullptr;
    ch->stream = nullptr;
    ch->module = nullptr;
    ch->previous_state = 0;
    ch->owner = {};
    ch->passes = 0;
    ch->pass.store(0);
    ch->last_pass_frames = ch->last_pass_ms = ch->pass_duration = 0;
    ch->position.store(0);
    ch->start_frame = 0;
    ch->volume.store(0);
    ch->panning.store(128);
    ch->pass_start.store(0);
    ch->pass_start_us.store(0);
    ch->finished.store(0);
    ch->release_us.store(0);
    ch->music = nullptr;
    ch->conv = {};
    ch->feeder = nullptr;
    qmos_free(ch->module_buffer); // the mixer is done with the channel by now
    ch->module_buffer = nullptr;
    ch->pull_format = ch->pull_avail = ch->pull_offset = 0;
    ch->frames_played.store(0);
    ch->event_head.store(0);
    ch->event_tail.store(0);
    ch->adapter_channel = nullptr;
    ch->adapter_stream = nullptr;
    ch->video = nullptr;
    ch->video_rate = 0;
}

int audio_module_init() {
    // An existing lock marks the module as initialised, so a second call changes nothing.
    if (audio_state.lock) return 0;
    audio_state.lock = qmos_new_mutex();
    if (audio_state.rate.load() == 0) audio_state.rate.store(48000);
    if (!audio_hooks.module_open) module_install_hooks();
    // the pump's housekeeping posts the channels' events and frees the finished ones
    platform_housekeeping_hook = [] {
        audio_post_channel_events();
        audio_reap_channels();
    };
    return audio_state.lock ? 0 : ERR_SEMAPHORE;
}

void audio_module_shutdown() {
    // The hook goes first, so that the pump no longer works on channels once the lock is gone.
    // TableLock treats a null lock as nothing to take.
    platform_housekeeping_hook = nullptr;
    qmos_free_mutex(audio_state.lock);
    audio_state.lock = nullptr;
}

void audio_set_channel_option(int count) {
    // Read when the device is next opened; an open table keeps its size, and an adapter's own
    // channel count takes precedence.
    audio_state.channel_option = count;
}

int audio_open(qmVmState *) {
    if (audio_state.open) return 0;
    if (audio_state.rate.load() == 0) audio_state.rate.store(48000);
    int count = audio_adapter                ? audio_adapter->audiochannels
                : audio_state.channel_option ? audio_state.channel_option
                                             : 8;
    if (count <= 0) return ERR_OPENAUDIO;
    // The trailing parentheses zero the records, so channel_clear finds a null module_buffer
    // instead of a stray pointer to free.
    audiochannelinfo *table = new (std::nothrow) audiochannelinfo[size_t(count)]();
    if (!table) return ERR_MEM;
    for (int i = 0; i < count; i++)
        channel_clear(&table[i]);
    // The table is in place before the back end opens, so a render that starts during the opening
    // finds it. If the opening fails, it is withdrawn and freed.
    audio_state.table = table;
    audio_state.count = count;
    const int rc = audio_adapter ? adapter_open() : builtin_open();
    if (rc) {
        audio_state.table = nullptr;
        audio_state.count = 0;
        delete[] table;
        return rc;
    }
    audio_state.open = 1;
    return 0;
}

int audio_is_open() {
    return audio_state.open;
}
int audio_channel_count() {
    // While closed, this answers with the count that audio_open would use.
    if (audio_state.open) return audio_state.count;
    if (audio_adapter) return audio_adapter->audiochannels;
    return audio_state.channel_option ? audio_state.channel_option : 8;
}

audiochannelinfo *audio_channel(int index) {
    if (!audio_state.table || index < 0 || index >= audio_state.count) return nullptr;
    return &audio_state.table[index];
}

void audio_close() {
    if (!audio_state.open) return;
    // The order matters: channels stop while the back end still runs, the back end closes next,
    // and the table is deleted only when nothing renders from it any more.
    audio_stop_all(nullptr);
    if (audio_adapter)
        adapter_close();
    else
        builtin_close();
    delete[] audio_state.table;
    audio_state.table = nullptr;
    audio_state.count = 0;
    audio_state.open = 0;
}

void audio_stop_all(qmVmState *L) {
    if (!audio_state.open) return;
    {
        // audio_stop_channel takes the same lock again inside this loop, so the mutex has to allow
        // repeated locking by one thread.
        TableLock hold;
        for (int i = 0; i < audio_state.count; i++)
            audio_stop_channel(L, i);
    }
    audio_reap_channels();
}

int audio_channel_alloc(qmVmState *L, int initial_state, const qmidinfo *owner, int *index,
                        audiochannelinfo **out) {
    // Reaping first turns channels that have ended into free ones, so the search below can use
    // them.
    audio_reap_channels();
    // A null index or -1 asks for the lowest free channel. Any other number claims that very
    // channel and stops whatever plays on it.
    int i = index ? *index : -1;
    if (i == -1) {
        for (i = 0; i < audio_state.count; i++)
            if (audio_state.table[i].state.load() == CHAN_FREE) break;
        if (i >= audio_state.count) return ERR_NOCHANNEL;
    } else {
        if (i < 0 || i >= audio_state.count) return ERR_CHANNELRANGE;
        if (audio_state.table[i].state.load() != CHAN_FREE) audio_stop_channel(L, i);
    }
    // a video's audio server frees its channel at the end under the table lock: taken here too, so
    // that the channel is made after that release has wholly happened
    TableLock hold;
    audiochannelinfo *ch = &audio_state.table[i];
    channel_clear(ch);
    if (owner) ch->owner = *owner;
    ch->state.store(initial_state);
    if (index) *index = i;
    if (out) *out = ch;
    return 0;
}

int audio_channel_info(int index, int *kind, qmidinfo *owner, qmos_mutex **lock) {
    audiochannelinfo *ch = audio_channel(index);
    if (!ch) return ERR_CHANNELRANGE;
    // When a lock pointer is given, success returns with the table locked and the caller must
    // unlock it. The range error above returns before locking.
    if (lock && audio_state.lock) {
        qmos_lock_mutex(audio_state.lock);
        *lock = audio_state.lock;
    }
    const int st = ch->state.load();
    // Finished channels match none of the tests below and so are reported as free, even before
    // they are reaped.
    int k = CHANKIND_FREE;
    if (st == CHAN_SAMPLE_PREPARED || st == CHAN_SAMPLE) k = CHANKIND_SAMPLE;
    if (st == CHAN_MODULE || st == CHAN_STREAM || st == CHAN_MUSIC_SETUP) k = CHANKIND_MUSIC;
    if (st == CHAN_VIDEO || st == CHAN_VIDEO_SETUP) k = CHANKIND_VIDEO;
    // a channel finished on an adapter but not yet released counts as free
    if (ch->finished.load() && audio_adapter) k = CHANKIND_FREE;
    if (kind) *kind = k;
    if (owner) *owner = ch->owner;
    return 0;
}

void audio_stop_channel(qmVmState *L, int index) {
    audiochannelinfo *ch = audio_channel(index);
    if (!ch) return;
    TableLock hold;
    const int st = ch->state.load();
    switch (st) {
    case CHAN_FREE: return;
    case CHAN_VIDEO:
    case CHAN_VIDEO_SETUP: {
        // The hook gets a copy, because clearing the channel during the stop would blank the
        // record's own owner field.
        const qmidinfo owner = ch->owner;
        if (audio_hooks.video_stop_by_id) audio_hooks.video_stop_by_id(L, &owner);
        break;
    }
    case CHAN_MODULE:
    case CHAN_STREAM:
    case CHAN_MUSIC_SETUP: {
        const qmidinfo owner = ch->owner;
        if (audio_hooks.music_stop)
            audio_hooks.music_stop(L, &owner);
        else
            audio_music_stop(ch->stream ? MUSIC_STREAM : MUSIC_MODULE,
                             ch->stream ? (void *)ch->stream : ch->module, nullptr, nullptr, nullptr);
        break;
    }
    case CHAN_FINISHED:
        // A stream that ended but was not yet released still needs the music path to account for
        // its play time. Once released, its stream pointer is null and the default case applies.
        if (ch->previous_state == CHAN_STREAM && ch->stream) {
            audio_music_stop(MUSIC_STREAM, ch->stream, nullptr, nullptr, nullptr);
            break;
        }
        [[fallthrough]];
    default:
        if (ch->sample) audio_pcm_stop(ch->sample, index);
        break;
    }
    // whatever the owner did, the channel is free now
    if (ch->state.load() != CHAN_FREE) {
        // Posted now because channel_clear resets the ring, and an end that was already recorded
        // would otherwise never reach the script.
        audio_post_channel_events();
        channel_detach(ch);
        channel_clear(ch);
    }
}

void audio_post_channel_events() {
    for (int i = 0; i < audio_state.count; i++) {
        audiochannelinfo *ch = &audio_state.table[i];
        unsigned head = ch->event_head.load(std::memory_order_relaxed);
        // The counters run on without wrapping to the ring size: with 8 slots, head 10 reads slot
        // 2. Acquiring the tail makes the event's contents visible before they are read.
        while (head != ch->event_tail.load(std::memory_order_acquire)) {
            // Copied out before head advances, since advancing gives the slot back to the audio
            // side for reuse.
            const qmAudioEvent e = ch->events[head % AUDIO_EVENT_RING];
            ch->event_head.store(++head, std::memory_order_release);
            if (e.type == QMOS_EVENT_MUSIC_END) {
                if (!audio_adapter && wait_finished(ch)) finished_stream_release(ch);
                // words[0] only decides whether the script hears of the end; the music's owner is
                // told in either case.
                if (e.words[0]) qmos_post_event(e.type, &ch->owner, 0, 0, 0, 0);
                if (audio_hooks.music_ended && ch->music) audio_hooks.music_ended(ch->music);
            } else {
                qmos_post_event(e.type, &ch->owner, e.words[0], e.words[1], e.words[2], 0);
            }
        }
    }
}

void audio_reap_channels() {
    if (!audio_state.table) return;
    audio_post_channel_events();
    const int64_t now = audio_now_us();
    for (int i = 0; i < audio_state.count; i++) {
        audiochannelinfo *ch = &audio_state.table[i];
        const int st = ch->state.load();
        if (audio_adapter) {
            // On an adapter the end shows in the finished flag, not in the state, and the channel
            // is held until its release time has passed.
            if (st == CHAN_FREE || !ch->finished.load() || ch->release_us.load() > now) continue;
            // Streams go through stream_detach so that their server stops and their play time is
            // settled; other kinds only give back the adapter's channel.
            if (st == CHAN_STREAM)
                stream_detach(ch, false, nullptr, nullptr);
            else
                adapter_channel_free(ch);
            channel_clear(ch);
        } else if (st == CHAN_FINISHED) {
            finished_stream_release(ch);
            channel_clear(ch);
        }
    }
}

void audio_set_handler_flag(const char *name, int flag) {
    // Names match in any letter case, a name outside these four changes nothing, and any nonzero
    // flag is stored as 1.
    if (!name) return;
    if (text_compare_nocase(name, "onsampleloop") == 0) audio_state.on_loop.store(flag != 0);
    if (text_compare_nocase(name, "onsampleend") == 0) audio_state.on_end.store(flag != 0);
    if (text_compare_nocase(name, "onmusicend") == 0) audio_state.on_music_end.store(flag != 0);
    if (text_compare_nocase(name, "onvideoend") == 0) audio_state.on_video_end.store(flag != 0);
}

// --- samples ---

int audio_play_sample(qmVmState *L, qmPcmSample *sample, const qmidinfo *owner, int format, int bytes,
                      int pitch, int volume, int panning, int time_limit, int passes, int *index) {
    const int bpf = format_bytes_per_frame(format);
    // At least one whole frame is required, so the frame count below is never zero.
    if (!sample || !sample->data || bpf == 0 || pitch <= 0 || bytes < bpf) return ERR_WRONGUSAGE;
    audiochannelinfo *ch = nullptr;
    if (int rc = audio_channel_alloc(L, CHAN_SAMPLE_PREPARED, owner, index, &ch)) return rc;
    // An incomplete frame at the end is dropped: 1003 bytes at 4 bytes per frame give 250 frames.
    const int frames = bytes / bpf;
    const int64_t dur = duration_ms(frames, pitch);
    ch->sample = sample;
    ch->pass_duration = dur > 0x7FFFFFFF ? 0x7FFFFFFF : int(dur);
    ch->passes = passes;
    ch->last_pass_frames = frames;
    ch->last_pass_ms = ch->pass_duration;
    // A limit replaces the given pass count; a negative one leaves it alone. For 22050 frames at
    // 44100 Hz a pass lasts 500 ms, so a limit of 1000 ms gives exactly 2 full passes.
    if (time_limit >= 0 && dur > 0) {
        const int64_t whole = time_limit / dur, rest = time_limit % dur;
        if (rest == 0 && whole > 0) {
            // whole passes play full and end at the limit, with no empty pass after them
            ch->passes = int(whole);
        } else {
            // With the same 500 ms pass, a limit of 1250 ms gives whole 2 and rest 250: 3 passes,
            // the last cut to 250 * 44100 / 1000 = 11025 frames.
            ch->passes = int(whole + 1);
            ch->last_pass_ms = int(rest);
            const int64_t f = rest * pitch / 1000;
            ch->last_pass_frames = f > frames ? frames : int(f);
        }
    }
    // a pass under 1 ms cannot be divided by a time limit: the given passes play
    ch->volume.store(volume < 0 ? 0 : volume > 64 ? 64 : volume);
    // A negative panning means the middle here, whereas audio_pcm_set_attrs reads -1 as unchanged.
    ch->panning.store(panning < 0 ? 128 : panning > 255 ? 255 : panning);
    ch->pass.store(1);
    ch->position.store(0);
    ch->pass_start.store(1);
    ch->pass_start_us.store(audio_now_us());
    converter_init(&ch->conv, pitch, audio_output_rate());
    // An adapter starts the sample at once. On our own output the channel stays prepared until
    // audio_start_pending, so several samples can be set up and then released together.
    if (audio_adapter) {
        if (int rc = adapter_sample_start(ch, pitch)) {
            channel_clear(ch);
            return rc;
        }
        ch->state.store(CHAN_SAMPLE);
    }
    return 0;
}

void audio_start_pending() {
    for (int i = 0; i < audio_state.count; i++) {
        int expected = CHAN_SAMPLE_PREPARED;
        // The exchange succeeds only from the prepared state, so channels that are free, playing
        // or finished keep their state.
        audio_state.table[i].state.compare_exchange_strong(expected, CHAN_SAMPLE);
    }
}

int audio_pcm_playing(const qmPcmSample *sample) {
    for (int i = 0; i < audio_state.count; i++) {
        const audiochannelinfo *ch = &audio_state.table[i];
        // A prepared sample already counts as playing, though nothing has been heard of it yet.
        if (ch->sample == sample && ch->state.load() != CHAN_FREE && ch->state.load() != CHAN_FINISHED &&
            !(audio_adapter && ch->finished.load()))
            return 1;
    }
    return 0;
}

void audio_pcm_stop(const qmPcmSample *sample, int index) {
    TableLock hold;
    audio_post_channel_events(); // an end that already happened still reaches the script first
    for (int i = 0; i < audio_state.count; i++) {
        // A negative index stops the sample on all channels that hold it; otherwise only the given
        // channel is looked at.
        if (index >= 0 && i != index) continue;
        audiochannelinfo *ch = &audio_state.table[i];
        if (!holds_sample(ch, sample)) continue;
        channel_detach(ch);
        channel_clear(ch);
    }
}

void audio_pcm_set_attrs(const qmPcmSample *sample, int pitch, int volume, int panning, int index) {
    TableLock hold;
    audiochannelinfo *ch = nullptr;
    if (index >= 0) {
        ch = audio_channel(index);
        if (ch && !holds_sample(ch, sample)) ch = nullptr;
    } else {
        // Without an index only the first channel holding the sample is changed, even if it plays
        // on several.
        for (int i = 0; i < audio_state.count && !ch; i++)
            if (holds_sample(&audio_state.table[i], sample)) ch = &audio_state.table[i];
    }
    if (!ch) return;
    if (audio_adapter) {
        adapter_set_attrs(ch, volume, panning, pitch);
        if (volume != -1) ch->volume.store(volume);
        if (panning != -1) ch->panning.store(panning);
        return;
    }
    if (pitch != -1) return; // our output takes a new pitch at the next play
    if (volume != -1) ch->volume.store(volume < 0 ? 0 : volume > 64 ? 64 : volume);
    if (panning != -1) ch->panning.store(panning < 0 ? 0 : panning > 255 ? 255 : panning);
}

int audio_sample_position(const qmPcmSample *sample, int *ms, int *pass) {
    for (int i = 0; i < audio_state.count; i++) {
        audiochannelinfo *ch = &audio_state.table[i];
        if (!holds_sample(ch, sample) || ch->state.load() == CHAN_FINISHED) continue;
        // The position is clock time since the pass began, not a frame count: a start at 1,000,000
        // us read at 1,250,000 us gives 250 ms. A start time still ahead gives 0.
        const int64_t since = (audio_now_us() - ch->pass_start_us.load()) / 1000;
        if (ms) *ms = since < 0 ? 0 : since > 0x7FFFFFFF ? 0x7FFFFFFF : int(since);
        // Passes count from 1 in the record but from 0 for the caller.
        if (pass) *pass = ch->pass.load() - 1;
        return 1;
    }
    if (ms) *ms = -1;
    if (pass) *pass = -1;
    return 0;
}
