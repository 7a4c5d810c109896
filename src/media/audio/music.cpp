// Music on the channel table: streams and modules started, paused, stopped and turned up or down, the
// play-time bookkeeping of streams, and the sound track of videos, which the output pulls from the
// video player.
#include "engine/errcodes.h"
#include "media/audio/audio_internal.h"

namespace {

// An index of 0 or more names the channel outright, and then neither kind nor what is compared.
// Otherwise the table is scanned for the first channel in use whose stream or module pointer, as
// kind says, equals what. Null means that nothing plays it.
audiochannelinfo *find_music(int kind, void *what, int index) {
    if (index >= 0) {
        audiochannelinfo *ch = audio_channel(index);
        return ch && ch->state.load() != CHAN_FREE ? ch : nullptr;
    }
    for (int i = 0; i < audio_state.count; i++) {
        audiochannelinfo *ch = &audio_state.table[i];
        const int st = ch->state.load();
        if (st == CHAN_FREE) continue;
        if (kind == MUSIC_STREAM && ch->stream == what) return ch;
        if (kind == MUSIC_MODULE && ch->module == what) return ch;
    }
    return nullptr;
}

} // namespace

// Play-time bookkeeping of a stream whose channel was torn down: pass and frame, and where the next
// start continues (pause) or that it starts over (stop).
void stream_account(audiochannelinfo *ch, bool pause, int *pass_out, int *frame_out) {
    // The channel must still hold its stream and its frame count here, so this runs after the
    // output has stopped and before channel_clear.
    soundstreaminfo *s = ch->stream;
    const int64_t played = ch->frames_played.load();
    const int64_t dur = duration_ms(s->length, s->frequency);
    s->total_play_ms += duration_ms(played, s->frequency);
    // audio_play_music seeds total_play_ms with the passes already heard, so the quotient counts
    // on across pauses. With a duration of 3000 ms and a total of 7000 ms this is pass 3. A stream
    // of unknown length gives pass 0.
    const int pass = dur > 0 ? int(s->total_play_ms / dur + 1) : 0;
    int frame = 0;
    if (pause) {
        // where the listener is: the frames the output actually took, not the wall clock, so that a
        // late or paused device does not skip ahead
        int64_t f = ch->start_frame + played;
        // A looping stream plays more frames than it has. Starting at frame 1000 with 5500 played
        // and a length of 3000, the listener is at frame 500.
        if (s->length > 0) f %= s->length;
        frame = f > 0x7FFFFFFF ? 0 : int(f);
        sndstream_seek(s, frame);
    } else {
        // A stop rewinds. The position set here becomes start_frame at the next start, and the
        // flushed mark makes audio_play_music throw away a custom stream's old buffers and ask for
        // new ones.
        sndstream_seek(s, 0);
        s->position = 0;
        s->position_time = {0, 0};
        if (s->kind == SNDKIND_CUSTOM) s->custom.flushed = 1;
    }
    // music_stream_info adds the wall clock to the position only while this stamp is set, so
    // clearing it makes the reported time stand still.
    s->start_stamp = {0, 0};
    if (pass_out) *pass_out = pass;
    if (frame_out) *frame_out = frame;
}

// The output is stopped first and the accounting comes last, because stream_account reads
// frames_played and needs its final value. The channel itself is left for the caller to clear.
void stream_detach(audiochannelinfo *ch, bool pause, int *pass, int *frame) {
    if (audio_adapter) {
        adapter_stream_stop(ch);
    } else {
        builtin_channel_stop(ch);
        builtin_stream_teardown(ch);
    }
    stream_account(ch, pause, pass, frame);
}

// Both kinds go the same way: take a channel in the setup state, fill its fields, start the output
// side, and only then store the playing state. A failure after the allocation clears the channel
// again, while the stream or module stays with the caller.
int audio_play_music(qmVmState *L, int kind, void *what, const qmidinfo *owner, int loops, int from_pass,
                     int volume, int index, void *music) {
    if (!what) return ERR_WRONGUSAGE;
    if (kind == MUSIC_STREAM) {
        auto *s = static_cast<soundstreaminfo *>(what);
        if (s->kind == SNDKIND_CUSTOM && s->custom.flushed) {
            custom_stream_drop(s, 1);
            // The mark is cleared before the script is asked for data, so a start that fails later
            // does not drop the fresh buffers at the next attempt.
            s->custom.flushed = 0;
            if (audio_hooks.fill_music_buffer) {
                // Two seconds of frames are asked for, 88200 at 44100 Hz, held within the int
                // range.
                const int64_t want = int64_t(s->frequency) * 2;
                if (int rc = audio_hooks.fill_music_buffer(L, s, want > 0x7FFFFFFF ? 0x7FFFFFFF : int(want)))
                    return rc;
            }
        }
        // This comes before a channel is taken, so a refused stream leaves nothing to undo.
        if (s->format < 0 || s->frequency <= 0) return ERR_AUDIOCONVERTER;
        audiochannelinfo *ch = nullptr;
        if (int rc = audio_channel_alloc(L, CHAN_MUSIC_SETUP, owner, index >= 0 ? &index : nullptr, &ch))
            return rc;
        ch->stream = s;
        ch->volume.store(volume < 0 ? 0 : volume > 64 ? 64 : volume);
        ch->passes = loops;
        ch->pass.store(from_pass > 0 ? from_pass : 1);
        ch->pass_start.store(1);
        ch->music = music;
        // frames_played counts from this start only. Whoever wants the position in the stream has
        // to add start_frame to it.
        ch->start_frame = s->position;
        const int64_t dur = duration_ms(s->length, s->frequency);
        // Resuming in pass 3 at 500 ms of a 3000 ms stream seeds 6500 ms. After one more second
        // stream_account finds 7500 ms, which is still pass 3.
        s->total_play_ms =
            duration_ms(s->position, s->frequency) + (from_pass > 1 && dur ? (from_pass - 1) * dur : 0);
        converter_init(&ch->conv, s->frequency, audio_output_rate());
        const int rc = audio_adapter ? adapter_stream_start(ch) : builtin_stream_start(ch, 0);
        if (rc) {
            channel_clear(ch);
            return rc;
        }
        // The state is stored last, so a thread that loads CHAN_STREAM also sees the fields
        // written above.
        ch->state.store(CHAN_STREAM);
        return 0;
    }
    if (kind == MUSIC_MODULE) {
        if (!audio_hooks.module_render) return ERR_AUDIOCONVERTER;
        audiochannelinfo *ch = nullptr;
        if (int rc = audio_channel_alloc(L, CHAN_MUSIC_SETUP, owner, index >= 0 ? &index : nullptr, &ch))
            return rc;
        ch->module = what;
        ch->music = music;
        ch->volume.store(volume < 0 ? 0 : volume > 64 ? 64 : volume);
        // Modules are handled at a fixed 48000 Hz, the rate music_stream_info reports for them,
        // and converted to the output's rate from there.
        converter_init(&ch->conv, 48000, audio_output_rate());
        if (audio_adapter) {
            if (int rc = adapter_module_start(ch)) {
                channel_clear(ch);
                return rc;
            }
        } else {
            // 192000 bytes hold one second of 16-bit stereo at 48000 Hz. With an adapter no such
            // buffer is allocated.
            ch->module_buffer = static_cast<int16_t *>(qmos_alloc(48000 * 4, 1));
            if (!ch->module_buffer) {
                channel_clear(ch);
                return ERR_MEM;
            }
            ch->pull_format = FMT_S16S;
        }
        ch->state.store(CHAN_MODULE);
        return 0;
    }
    return ERR_WRONGUSAGE;
}

// A non-null music makes this a pause that keeps the position, and null makes it a stop that
// rewinds. pass and frame are zeroed first, so they read 0 when nothing plays, and for modules,
// which have no such accounting.
void audio_music_stop(int kind, void *what, void *music, int *pass, int *frame) {
    if (pass) *pass = 0;
    if (frame) *frame = 0;
    // The lock is held from the lookup to the clearing, so that both work on the same channel.
    TableLock hold;
    audiochannelinfo *ch = find_music(kind, what, -1);
    if (!ch) return;
    audio_post_channel_events();
    if (kind == MUSIC_STREAM && ch->stream) {
        stream_detach(ch, music != nullptr, pass, frame);
    } else {
        channel_detach(ch);
        // The reset waits until the channel is detached, since it rewrites the state that
        // rendering reads.
        if (!music && audio_hooks.module_reset && ch->module) audio_hooks.module_reset(ch->module);
    }
    channel_clear(ch);
}

void audio_music_set_volume(int kind, void *what, int volume, int index) {
    TableLock hold;
    audiochannelinfo *ch = find_music(kind, what, index);
    if (!ch) return;
    volume = volume < 0 ? 0 : volume > 64 ? 64 : volume;
    ch->volume.store(volume);
    if (audio_adapter) adapter_set_attrs(ch, volume, -1, -1);
}

// Returns 1 with the time in ms, or 0 with ms left untouched when no channel is playing the
// stream. A channel still being set up does not count.
int audio_stream_played_ms(const soundstreaminfo *s, int *ms) {
    for (int i = 0; i < audio_state.count; i++) {
        const audiochannelinfo *ch = &audio_state.table[i];
        if (ch->stream != s || ch->state.load() != CHAN_STREAM) continue;
        int64_t f = ch->start_frame + ch->frames_played.load();
        // Looping wraps the time. A stream of 88200 frames at 44100 Hz with 110250 played is at
        // frame 22050, or 500 ms.
        if (s->length > 0) f %= s->length;
        const int64_t v = duration_ms(f, s->frequency);
        *ms = v > 0x7FFFFFFF ? 0x7FFFFFFF : int(v);
        return 1;
    }
    return 0;
}

int module_position(void *module, int query, int value) {
    // Query 0 is a jump request and is passed on even when the module is on no channel. The other
    // queries give -1 then.
    if (query != 0 && !find_music(MUSIC_MODULE, module, -1)) return -1;
    return audio_hooks.module_position ? audio_hooks.module_position(module, query, value) : -1;
}

// --- video sound ---

int video_sound_open(qmVmState *L, const qmidinfo *owner, int rate, int channels, int volume, int *index,
                     void *video) {
    if (rate <= 0 || (channels != 1 && channels != 2)) return ERR_AUDIOCONVERTER;
    audiochannelinfo *ch = nullptr;
    if (int rc = audio_channel_alloc(L, CHAN_VIDEO_SETUP, owner, index, &ch)) return rc;
    ch->video = video;
    ch->video_rate = rate;
    ch->volume.store(volume < 0 ? 0 : volume > 64 ? 64 : volume);
    // The pull format follows the video's channel count, while the buffer below is sized for
    // stereo and so holds mono as well.
    ch->pull_format = channels == 2 ? FMT_S16S : FMT_S16;
    converter_init(&ch->conv, rate, audio_output_rate());
    if (!audio_adapter) {
        ch->module_buffer = static_cast<int16_t *>(qmos_alloc(48000 * 4, 1));
        if (!ch->module_buffer) {
            channel_clear(ch);
            return ERR_MEM;
        }
    }
    // The channel stays in CHAN_VIDEO_SETUP. The first video_sound_step makes it audible.
    return 0;
}

// The first call starts the channel, and later calls just wait a millisecond. A result of 0 means
// call again, and -1 ends the server.
int video_sound_step(qmos_threadinfo *thread, int index) {
    if (thread && qmos_thread_quit_requested(thread)) return -1;
    audiochannelinfo *ch = audio_channel(index);
    if (ch && ch->state.load() == CHAN_VIDEO_SETUP) {
        if (audio_adapter) {
            if (adapter_video_start(ch)) {
                channel_clear(ch);
                return -1; // the adapter refused a channel: the server stops
            }
        }
        ch->state.store(CHAN_VIDEO);
        return 0;
    }
    qmos_delay(1); // the output pulls the sound itself; the server only keeps time
    return 0;
}

void video_sound_stop(int index) {
    audiochannelinfo *ch = audio_channel(index);
    if (!ch) return;
    const int st = ch->state.load();
    // The index may by now be free or belong to another sound, so a channel outside the two video
    // states is left alone.
    if (st != CHAN_VIDEO && st != CHAN_VIDEO_SETUP) return;
    TableLock hold;
    channel_detach(ch);
    channel_clear(ch);
}

void video_sound_set_volume(int index, int volume) {
    audiochannelinfo *ch = audio_channel(index);
    if (!ch) return;
    const int st = ch->state.load();
    if (st != CHAN_VIDEO && st != CHAN_VIDEO_SETUP) return;
    volume = volume < 0 ? 0 : volume > 64 ? 64 : volume;
    ch->volume.store(volume);
    if (audio_adapter) adapter_set_attrs(ch, volume, -1, -1);
}
