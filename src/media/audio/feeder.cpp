// Music streams on our output: two halves of one second each, read ahead by a feeder thread per
// channel so that the audio thread never reads a file. Each half has a ready flag: the feeder fills
// only halves that are not ready, the mixer reads only halves that are, and a late feeder is heard as
// silence. The mixer asks for a refill by try-locking the feeder's mutex; when it is busy the request is
// delivered at the next render.
#include <pthread.h>

#include <cstring>
#include <new>

#include "engine/errcodes.h"
#include "media/audio/audio_internal.h"

struct qmFeeder {
    audiochannelinfo *ch;
    soundstreaminfo *s;
    uint8_t *half[2];
    int half_frames; // frames per half
    std::atomic<int> ready[2];
    int final_half[2]; // published with ready
    // mixer side
    int read_half, read_offset;
    bool refill_owed;
    // feeder side
    int fill_half;
    bool done;
    // shared under mutex
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool refill, quit;
    bool has_thread;
    pthread_t thread;
};

int stream_read_passes(audiochannelinfo *ch, soundstreaminfo *s, uint8_t *buf, int frames, bool *final) {
    const int bpf = s->bytes_per_frame;
    int got = 0;
    int empty_rewinds = 0;
    *final = false;
    while (got < frames) {
        int end = 0;
        const int n = sndstream_read(s, buf + int64_t(got) * bpf, frames - got, &end);
        got += n;
        if (got >= frames) break;
        if (n > 0) empty_rewinds = 0;
        if (n == 0 || end) {
            const int pass = ch->pass.load();
            if ((ch->passes > 0 && pass >= ch->passes) || ++empty_rewinds > 1) {
                *final = true;
                break;
            }
            const qmos_timeval keep = s->position_time;
            sndstream_seek(s, 0);
            s->position_time = keep;
            ch->pass.store(pass + 1);
        }
    }
    return got;
}

// A half holds one second of frames, but at most one second at 384 kHz, the highest rate that audio
// hardware commonly runs at: a header can claim any rate up to 2^31 - 1, and a half sized by that alone
// would cost gigabytes for a file of a few bytes. Faster streams get halves of less than a second.
constexpr int MOST_HALF_FRAMES = 384000;

int stream_halves_alloc(soundstreaminfo *s, uint8_t *half[2], int *half_frames) {
    const int bpf = s->bytes_per_frame;
    const int frames = s->frequency < MOST_HALF_FRAMES ? s->frequency : MOST_HALF_FRAMES;
    const int64_t half_bytes = int64_t(frames) * bpf;
    if (bpf <= 0 || half_bytes <= 0 || half_bytes > 0x7FFFFFFF) return -1;
    *half_frames = frames;
    half[0] = static_cast<uint8_t *>(qmos_alloc(int(half_bytes), 0));
    half[1] = static_cast<uint8_t *>(qmos_alloc(int(half_bytes), 0));
    if (!half[0] || !half[1]) return ERR_MEM;
    const qmos_timeval keep = s->position_time;
    sndstream_seek(s, s->position);
    s->position_time = keep;
    return 0;
}

namespace {

// Fills half h: a full half of frames, across pass ends, zero-padded (the format's silence) after the
// final frame, whose half is then marked final.
void fill_half(qmFeeder *f, int h) {
    soundstreaminfo *s = f->s;
    uint8_t *buf = f->half[h];
    bool final = false;
    const int got = stream_read_passes(f->ch, s, buf, f->half_frames, &final);
    if (got < f->half_frames)
        std::memset(buf + int64_t(got) * s->bytes_per_frame, stream_silence_byte(s),
                    size_t(f->half_frames - got) * size_t(s->bytes_per_frame));
    f->final_half[h] = final;
    if (final) f->done = true;
    f->ready[h].store(1, std::memory_order_release);
}

void fill_free_halves(qmFeeder *f) {
    for (int k = 0; k < 2 && !f->done; k++) {
        if (f->ready[f->fill_half].load(std::memory_order_acquire)) break;
        fill_half(f, f->fill_half);
        f->fill_half ^= 1;
    }
}

void *feeder_main(void *arg) {
    auto *f = static_cast<qmFeeder *>(arg);
    qmos_audio_thread_init();
    pthread_mutex_lock(&f->mutex);
    for (;;) {
        while (!f->refill && !f->quit)
            pthread_cond_wait(&f->cond, &f->mutex);
        if (f->quit) break;
        f->refill = false;
        pthread_mutex_unlock(&f->mutex);
        fill_free_halves(f);
        pthread_mutex_lock(&f->mutex);
    }
    pthread_mutex_unlock(&f->mutex);
    return nullptr;
}

// Mixer side: never blocks.
void request_refill(qmFeeder *f) {
    if (!f->has_thread) return;
    if (pthread_mutex_trylock(&f->mutex) != 0) {
        f->refill_owed = true;
        return;
    }
    f->refill = true;
    pthread_cond_signal(&f->cond);
    pthread_mutex_unlock(&f->mutex);
    f->refill_owed = false;
}

void free_feeder(qmFeeder *f) {
    qmos_free(f->half[0]);
    qmos_free(f->half[1]);
    delete f;
}

} // namespace

int builtin_stream_start(audiochannelinfo *ch, int) {
    soundstreaminfo *s = ch->stream;
    auto *f = new (std::nothrow) qmFeeder();
    if (!f) return ERR_MEM;
    f->ch = ch;
    f->s = s;
    if (const int rc = stream_halves_alloc(s, f->half, &f->half_frames)) {
        free_feeder(f);
        return rc < 0 ? ERR_AUDIOCONVERTER : rc;
    }
    fill_half(f, 0);
    f->fill_half = 1;
    if (!f->done) { // more than one half: a feeder reads ahead, starting with the second half
        pthread_mutex_init(&f->mutex, nullptr);
        pthread_cond_init(&f->cond, nullptr);
        f->refill = true;
        if (!thread_start_prio(feeder_main, f, 100, &f->thread)) {
            pthread_mutex_destroy(&f->mutex);
            pthread_cond_destroy(&f->cond);
            free_feeder(f);
            return ERR_THREAD;
        }
        f->has_thread = true;
    }
    ch->feeder = f;
    return 0;
}

void builtin_stream_teardown(audiochannelinfo *ch) {
    qmFeeder *f = ch->feeder;
    if (!f) return;
    if (f->has_thread) {
        pthread_mutex_lock(&f->mutex);
        f->quit = true;
        f->refill = true;
        pthread_cond_signal(&f->cond);
        pthread_mutex_unlock(&f->mutex);
        pthread_join(f->thread, nullptr);
        pthread_mutex_destroy(&f->mutex);
        pthread_cond_destroy(&f->cond);
    }
    ch->feeder = nullptr;
    free_feeder(f);
}

int feeder_chunk(audiochannelinfo *ch, qmAudioChunk *c) {
    qmFeeder *f = ch->feeder;
    if (!f || ch->finished.load(std::memory_order_relaxed)) return 0;
    if (f->refill_owed) request_refill(f);
    const int h = f->read_half;
    if (!f->ready[h].load(std::memory_order_acquire)) return -1;
    c->data = f->half[h] + int64_t(f->read_offset) * f->s->bytes_per_frame;
    c->frames = f->half_frames - f->read_offset;
    return c->frames;
}

int feeder_ready_halves(const audiochannelinfo *ch) {
    const qmFeeder *f = ch->feeder;
    return f ? f->ready[0].load(std::memory_order_acquire) + f->ready[1].load(std::memory_order_acquire) : 0;
}

void feeder_consume(audiochannelinfo *ch, int frames) {
    qmFeeder *f = ch->feeder;
    f->read_offset += frames;
    ch->frames_played.fetch_add(frames, std::memory_order_relaxed);
    if (f->read_offset < f->half_frames) return;
    const int h = f->read_half;
    const bool final = f->final_half[h];
    f->ready[h].store(0, std::memory_order_release);
    f->read_offset = 0;
    f->read_half ^= 1;
    if (final)
        ch->finished.store(1, std::memory_order_relaxed);
    else
        request_refill(f);
}
