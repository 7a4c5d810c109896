// The mixer: the whole render of our output. Notifications before and after, every playing channel
// decoded, resampled linearly (32.32 phase) to the output rate, weighted by its volume and balance and
// summed into interleaved stereo floats, clamped to [-1, 1]. Runs on the audio thread: it never
// allocates, blocks or reads a file; it reaches channels only through their atomic fields.
#include <cmath>
#include <cstring>

#include "media/audio/audio_internal.h"
#include "os/qmos_locale.h"
#include "os/qmos_timer.h"

namespace {

struct Gains {
    float l, r;
};

Gains channel_gains(const audiochannelinfo *ch) {
    const int v = ch->volume.load(std::memory_order_relaxed);
    const int p = ch->panning.load(std::memory_order_relaxed);
    const float g = std::cbrt(float(v < 0 ? 0 : v > 64 ? 64 : v) / 64.0f);
    float pan;
    if (p <= 0)
        pan = 0.0f;
    else if (p >= 255)
        pan = 1.0f;
    else if (p == 128)
        pan = 0.5f;
    else
        pan = float(p) / 255.0f;
    return {g * std::fmin(1.0f, 2.0f - 2.0f * pan), g * std::fmin(1.0f, 2.0f * pan)};
}

// One sample of a frame as a float in [-1, 1).
inline float decode(const uint8_t *d, int format, int big, int frame, int side) {
    switch (format) {
    case FMT_U8: return float(int(d[frame]) - 128) * (1.0f / 128);
    case FMT_U8S: return float(int(d[2 * frame + side]) - 128) * (1.0f / 128);
    case FMT_S8: return float(int8_t(d[frame])) * (1.0f / 128);
    case FMT_S8S: return float(int8_t(d[2 * frame + side])) * (1.0f / 128);
    default: {
        const int stereo = format == FMT_S16S;
        const uint8_t *p = d + (stereo ? 4 * frame + 2 * side : 2 * frame);
        const int16_t v = big ? int16_t(p[0] << 8 | p[1]) : int16_t(p[0] | p[1] << 8);
        return float(v) * (1.0f / 32768);
    }
    }
}

// Fast paths for a copy at equal rates, one per format; little-endian 16-bit as the machine's words.
template <int F> void copy_fast(const uint8_t *d, int n, float *acc, Gains g) {
    if constexpr (F == FMT_S16S) {
        const auto *s = reinterpret_cast<const int16_t *>(d);
        const float gl = g.l * (1.0f / 32768), gr = g.r * (1.0f / 32768);
        for (int i = 0; i < n; i++) {
            acc[2 * i] += float(s[2 * i]) * gl;
            acc[2 * i + 1] += float(s[2 * i + 1]) * gr;
        }
    } else if constexpr (F == FMT_S16) {
        const auto *s = reinterpret_cast<const int16_t *>(d);
        const float gl = g.l * (1.0f / 32768), gr = g.r * (1.0f / 32768);
        for (int i = 0; i < n; i++) {
            const float v = float(s[i]);
            acc[2 * i] += v * gl;
            acc[2 * i + 1] += v * gr;
        }
    } else {
        for (int i = 0; i < n; i++) {
            const float l = decode(d, F, 0, i, 0);
            const float r = (F == FMT_U8S || F == FMT_S8S) ? decode(d, F, 0, i, 1) : l;
            acc[2 * i] += l * g.l;
            acc[2 * i + 1] += r * g.r;
        }
    }
}

using CopyFast = void (*)(const uint8_t *, int, float *, Gains);
const CopyFast copy_table[6] = {copy_fast<0>, copy_fast<1>, copy_fast<2>,
                                copy_fast<3>, copy_fast<4>, copy_fast<5>};

void copy_generic(const uint8_t *d, int format, int big, int n, float *acc, Gains g) {
    const bool stereo = format == FMT_U8S || format == FMT_S8S || format == FMT_S16S;
    for (int i = 0; i < n; i++) {
        const float l = decode(d, format, big, i, 0);
        const float r = stereo ? decode(d, format, big, i, 1) : l;
        acc[2 * i] += l * g.l;
        acc[2 * i + 1] += r * g.r;
    }
}

// The resampler: linear between the frame at the integer position and the next, the phase in 32.32.
// Instantiated per format (the fast paths) and once with the format read at run time (the generic path).
template <int F> inline float sample_at(const uint8_t *d, int format, int big, int frame, int side) {
    return decode(d, F < 0 ? format : F, big, frame, side);
}

template <int F>
int resample(qmAudioConverter *c, const uint8_t *d, int format, int big, int frames, float *acc,
             int out_frames, Gains g, int *used) {
    const int fmt = F < 0 ? format : F;
    const bool stereo = fmt == FMT_U8S || fmt == FMT_S8S || fmt == FMT_S16S;
    int j = 0, out = 0;
    float pl = c->prev_l, pr = c->prev_r;
    uint32_t frac = c->frac;
    int skip = c->skip;
    for (;;) {
        // the frames the phase has passed; the last of them is the one at the integer position
        if (skip > 0) {
            const int take = skip < frames - j ? skip : frames - j;
            if (take <= 0) break;
            j += take;
            skip -= take;
            pl = sample_at<F>(d, format, big, j - 1, 0);
            pr = stereo ? sample_at<F>(d, format, big, j - 1, 1) : pl;
            if (skip > 0) break;
        }
        if (out >= out_frames || j >= frames) break;
        const float nl = sample_at<F>(d, format, big, j, 0);
        const float nr = stereo ? sample_at<F>(d, format, big, j, 1) : nl;
        const float f = float(frac) * (1.0f / 4294967296.0f);
        acc[2 * out] += (pl + (nl - pl) * f) * g.l;
        acc[2 * out + 1] += (pr + (nr - pr) * f) * g.r;
        out++;
        const uint64_t t = uint64_t(frac) + c->step;
        frac = uint32_t(t);
        skip = int(t >> 32);
    }
    c->prev_l = pl;
    c->prev_r = pr;
    c->frac = frac;
    c->skip = skip;
    *used = j;
    return out;
}

using Resample = int (*)(qmAudioConverter *, const uint8_t *, int, int, int, float *, int, Gains, int *);
const Resample resample_table[6] = {resample<0>, resample<1>, resample<2>,
                                    resample<3>, resample<4>, resample<5>};

// Converts from a chunk of source frames into acc until either runs out. Returns the output frames
// made; *used receives the source frames taken.
int convert(qmAudioConverter *c, const uint8_t *d, int format, int big, int frames, float *acc,
            int out_frames, Gains g, int *used) {
    const bool fast = !big && !audio_state.generic_only.load(std::memory_order_relaxed);
    if (c->step == uint64_t(1) << 32) {
        const int n = frames < out_frames ? frames : out_frames;
        if (fast)
            copy_table[format](d, n, acc, g);
        else
            copy_generic(d, format, big, n, acc, g);
        *used = n;
        return n;
    }
    return (fast ? resample_table[format] : resample<-1>)(c, d, format, big, frames, acc, out_frames, g,
                                                          used);
}

// The pull sources of a channel: a sample's pass, a stream's ready half. A sample's chunk is empty once
// the final pass has handed out its frames.
int sample_chunk(audiochannelinfo *ch, qmAudioChunk *c) {
    const qmPcmSample *s = ch->sample;
    for (;;) {
        if (ch->finished.load(std::memory_order_relaxed)) return 0;
        const int pass = ch->pass.load(std::memory_order_relaxed);
        const bool last = ch->passes > 0 && pass >= ch->passes;
        int end = last ? ch->last_pass_frames : s->frames;
        if (end > s->frames) end = s->frames;
        const int pos = ch->position.load(std::memory_order_relaxed);
        if (pos < end) {
            c->data = static_cast<const uint8_t *>(s->data) + int64_t(pos) * s->bytes_per_frame;
            c->frames = end - pos;
            return c->frames;
        }
        if (last) return 0;
        ch->position.store(0, std::memory_order_relaxed);
        ch->pass.store(pass + 1, std::memory_order_relaxed);
        ch->pass_start.store(1, std::memory_order_relaxed);
    }
}

// Whether the resampler's phase still lies inside the last frame taken: outputs are owed up to the
// point where the next frame would begin.
bool tail_owed(const qmAudioConverter *c) {
    return c->step != uint64_t(1) << 32 && c->skip == 0;
}

// The final pass has handed out its frames: the outputs still owed hold the last frame, so that a pass
// lasts its frames x output rate / sample rate outputs; then the sample has finished.
int sample_tail(audiochannelinfo *ch, float *acc, int out_frames, Gains g) {
    qmAudioConverter *c = &ch->conv;
    int out = 0;
    while (out < out_frames && tail_owed(c)) {
        acc[2 * out] += c->prev_l * g.l;
        acc[2 * out + 1] += c->prev_r * g.r;
        out++;
        const uint64_t t = uint64_t(c->frac) + c->step;
        c->frac = uint32_t(t);
        c->skip = int(t >> 32);
    }
    if (!tail_owed(c)) ch->finished.store(1, std::memory_order_relaxed);
    return out;
}

void sample_consume(audiochannelinfo *ch, int n) {
    ch->position.fetch_add(n, std::memory_order_relaxed);
    // the end of the pass is seen at once: the next pass starts, or the sample has finished unless the
    // resampler still owes outputs of its last frame
    qmAudioChunk probe;
    if (sample_chunk(ch, &probe) == 0 && !tail_owed(&ch->conv))
        ch->finished.store(1, std::memory_order_relaxed);
}

// Modules and video sound are rendered or pulled into the channel's buffer, about as many frames as
// the rest of the render needs.
int pull_chunk(audiochannelinfo *ch, int state, int out_left, qmAudioChunk *c) {
    if (ch->pull_offset >= ch->pull_avail) {
        int want = int((uint64_t(out_left) * ch->conv.step >> 32) + 2);
        if (want > 48000) want = 48000;
        if (state == CHAN_MODULE) {
            if (!audio_hooks.module_render) return -1;
            audio_hooks.module_render(ch->module, ch->module_buffer, want);
        } else {
            const int n =
                audio_hooks.video_pull ? audio_hooks.video_pull(ch->video, ch->module_buffer, want) : 0;
            if (n <= 0) return -1; // nothing decoded yet: silence, and the sound goes on
            want = n < want ? n : want;
        }
        ch->pull_avail = want;
        ch->pull_offset = 0;
    }
    c->data = reinterpret_cast<const uint8_t *>(ch->module_buffer) +
              int64_t(ch->pull_offset) * format_bytes_per_frame(ch->pull_format);
    c->frames = ch->pull_avail - ch->pull_offset;
    return c->frames;
}

void mix_channel(audiochannelinfo *ch, int state, float *out, int frames) {
    const Gains g = channel_gains(ch);
    int format, big;
    if (state == CHAN_SAMPLE) {
        format = ch->sample->format;
        big = (ch->sample->flags & SNDFLAG_BIG_ENDIAN) && ch->sample->bits == 16;
    } else if (state == CHAN_STREAM) {
        format = ch->stream->format;
        big = (ch->stream->flags & SNDFLAG_BIG_ENDIAN) && ch->stream->bits == 16;
    } else {
        if (!ch->module_buffer) return;
        format = ch->pull_format;
        big = 0;
    }
    if (format < 0 || format > 5) return;
    int made = 0;
    while (made < frames) {
        qmAudioChunk c;
        const int n = state == CHAN_SAMPLE   ? sample_chunk(ch, &c)
                      : state == CHAN_STREAM ? feeder_chunk(ch, &c)
                                             : pull_chunk(ch, state, frames - made, &c);
        if (n == 0 && state == CHAN_SAMPLE) {
            made += sample_tail(ch, out + 2 * made, frames - made, g);
            break;
        }
        if (n <= 0) break; // ended, or the feeder is late: silence for the rest
        int used = 0;
        made += convert(&ch->conv, c.data, format, big, c.frames, out + 2 * made, frames - made, g, &used);
        if (state == CHAN_SAMPLE)
            sample_consume(ch, used);
        else if (state == CHAN_STREAM)
            feeder_consume(ch, used);
        else
            ch->pull_offset += used;
    }
}

} // namespace

qmAudioState audio_state;

int64_t audio_now_us() {
    qmos_timeval tv;
    qmos_time_now(&tv);
    return int64_t(tv.seconds) * 1000000 + tv.microseconds;
}

bool channel_push_event(audiochannelinfo *ch, int type, int a, int b, int c) {
    const unsigned tail = ch->event_tail.load(std::memory_order_relaxed);
    if (tail - ch->event_head.load(std::memory_order_acquire) >= AUDIO_EVENT_RING) return false;
    qmAudioEvent &e = ch->events[tail % AUDIO_EVENT_RING];
    e.type = type;
    e.words[0] = a;
    e.words[1] = b;
    e.words[2] = c;
    ch->event_tail.store(tail + 1, std::memory_order_release);
    return true;
}

void converter_init(qmAudioConverter *c, int source_rate, int output_rate) {
    *c = {};
    if (source_rate <= 0 || output_rate <= 0 || source_rate == output_rate)
        c->step = uint64_t(1) << 32;
    else
        c->step = (uint64_t(uint32_t(source_rate)) << 32) / uint32_t(output_rate);
    if (c->step == 0) c->step = 1;
    c->skip = 1; // the first frame is taken before the first output
}

void audio_mix(float *out, int frames) {
    if (frames <= 0) return;
    audio_state.epoch.fetch_add(1);
    std::memset(out, 0, size_t(frames) * 2 * sizeof(float));
    audiochannelinfo *table = audio_state.table;
    const int count = table ? audio_state.count : 0;
    const int64_t now = count ? audio_now_us() : 0;
    bool wake = false;
    // before the render: pass starts
    for (int i = 0; i < count; i++) {
        audiochannelinfo *ch = &table[i];
        const int state = ch->state.load(std::memory_order_acquire);
        if (state != CHAN_SAMPLE && state != CHAN_STREAM) continue;
        if (ch->stop_request.load()) continue;
        if (!ch->pass_start.load(std::memory_order_relaxed)) continue;
        ch->pass_start.store(0, std::memory_order_relaxed);
        ch->pass_start_us.store(now, std::memory_order_relaxed);
        if (state == CHAN_SAMPLE && audio_state.on_loop.load(std::memory_order_relaxed)) {
            wake |= channel_push_event(ch, QMOS_EVENT_SAMPLE_LOOP, ch->pass_duration, ch->pass.load(),
                                       ch->last_pass_ms);
        }
    }
    for (int i = 0; i < count; i++) {
        audiochannelinfo *ch = &table[i];
        const int state = ch->state.load(std::memory_order_acquire);
        if (state < CHAN_SAMPLE || state > CHAN_VIDEO) continue;
        if (ch->stop_request.load()) continue;
        mix_channel(ch, state, out, frames);
    }
    // after the render: ends. A channel whose stop was requested is the main thread's from the end of
    // this render on (the epoch tells it when that is), so it is left alone.
    for (int i = 0; i < count; i++) {
        audiochannelinfo *ch = &table[i];
        if (ch->stop_request.load()) continue;
        const int state = ch->state.load();
        if (state < CHAN_SAMPLE || state > CHAN_VIDEO) continue;
        if (!ch->finished.load(std::memory_order_relaxed)) continue;
        if (state == CHAN_SAMPLE && audio_state.on_end.load(std::memory_order_relaxed))
            wake |= channel_push_event(ch, QMOS_EVENT_SAMPLE_END, ch->pass_duration, ch->pass.load(),
                                       ch->last_pass_ms);
        // a stream's end always goes to the main thread (its music stops there); the first word says
        // whether the script asked to hear of it
        if (state == CHAN_STREAM)
            wake |= channel_push_event(ch, QMOS_EVENT_MUSIC_END,
                                       audio_state.on_music_end.load(std::memory_order_relaxed), 0, 0);
        ch->previous_state = state;
        ch->state.store(CHAN_FINISHED, std::memory_order_release);
    }
    for (int i = 0; i < frames * 2; i++)
        out[i] = out[i] > 1.0f ? 1.0f : out[i] < -1.0f ? -1.0f : out[i];
    audio_state.epoch.fetch_add(1);
    if (wake) qmos_wake_main_loop();
}

int audio_output_rate() {
    return audio_state.rate.load(std::memory_order_relaxed);
}
void audio_set_output_rate(int rate) {
    if (rate > 0) audio_state.rate.store(rate);
}
void audio_mix_generic_only(int on) {
    audio_state.generic_only.store(on != 0);
}
