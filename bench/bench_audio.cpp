// The mixer against SDL's own mixing: N channels of 16-bit stereo, 10 s at 48 kHz, summed by
// audio_mix and by SDL_MixAudioFormat over the same buffers; and resampled from 44100 Hz, against
// SDL_AudioStream conversion plus SDL_MixAudioFormat. The realtime counter is seconds of sound per
// second of work.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "media/audio/audio.h"

namespace {

// Measures how fast a number of stereo channels are summed into blocks of 1024 frames, with and
// without conversion from 44100 Hz. ours() starts the channels in the audio module and pulls the
// sound with audio_mix; sdl_mix() and sdl_stream_mix() do the summing with SDL calls. The three
// take their input from Sources, which is kept in statics because the benchmark library may call a
// function several times while it settles on an iteration count.
constexpr int OUT_RATE = 48000;
constexpr int SECONDS = 10;
constexpr int BLOCK = 1024;

struct Sources {
    std::vector<std::vector<int16_t>> data; // 8 distinct buffers, cycled over the channels
    explicit Sources(int rate) {
        data.resize(8);
        // x runs on from one buffer to the next, which is what makes the 8 buffers differ.
        uint32_t x = 12345;
        for (auto &d : data) {
            // Ten seconds of interleaved left and right values: 48000 x 10 x 2 = 960000 at 48 kHz.
            d.resize(size_t(rate) * SECONDS * 2);
            for (auto &v : d) {
                x = x * 1664525u + 1013904223u;
                v = int16_t(x >> 18); // a quiet noise: no clamping in either mixer
            }
        }
    }
};

void ours(benchmark::State &state, int source_rate) {
    const int channels = int(state.range(0));
    static Sources *sources[2] = {};
    // Slot 0 is for the output rate and slot 1 for any other, so a third rate would need a slot of
    // its own or it would get the buffers made for the earlier one.
    Sources *&src = sources[source_rate == OUT_RATE ? 0 : 1];
    if (!src) src = new Sources(source_rate);
    audio_module_init();
    audio_use_device(0);
    audio_set_output_rate(OUT_RATE);
    // The output rate and the channel count are set before audio_open.
    audio_set_channel_option(channels);
    audio_open(nullptr);
    std::vector<qmPcmSample> samples(static_cast<size_t>(channels));
    for (int i = 0; i < channels; i++) {
        auto &d = src->data[size_t(i % 8)];
        // d.size() / 2 counts stereo pairs, 480000 at 48 kHz, whereas the play call below passes
        // the length in bytes, 1920000.
        samples[size_t(i)] = {d.data(), 16, 4, 2, 2, int(d.size() / 2), 5, source_rate};
    }
    std::vector<float> out(BLOCK * 2);
    const int total = OUT_RATE * SECONDS;
    for (auto _ : state) {
        // Each pass mixes the sounds through to their end, so they are started again here, with
        // the clock stopped.
        state.PauseTiming();
        for (int i = 0; i < channels; i++) {
            int index = i;
            audio_play_sample(nullptr, &samples[size_t(i)], nullptr, 5,
                              int(src->data[size_t(i % 8)].size() * 2), source_rate, 64, 128, -1, 1, &index);
        }
        audio_start_pending();
        state.ResumeTiming();
        // 480000 / 1024 is 468.75, so this makes 469 calls and the last block goes 256 frames past
        // the ten seconds.
        for (int done = 0; done < total; done += BLOCK)
            audio_mix(out.data(), BLOCK);
        benchmark::DoNotOptimize(out.data());
        state.PauseTiming();
        audio_stop_all(nullptr);
        state.ResumeTiming();
    }
    audio_close();
    // The rate divides seconds of sound by measured time: a pass of 50 ms gives 10 / 0.05 = 200.
    state.counters["realtime"] =
        benchmark::Counter(double(SECONDS) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void sdl_mix(benchmark::State &state) {
    const int channels = int(state.range(0));
    static Sources *src = new Sources(OUT_RATE);
    std::vector<int16_t> out(BLOCK * 2);
    const int total = OUT_RATE * SECONDS;
    for (auto _ : state) {
        for (int done = 0; done < total; done += BLOCK) {
            // SDL_MixAudioFormat adds to what the buffer already holds, so each block must start
            // from silence. Its length is in bytes: 1024 frames of two 16-bit values are 4096.
            std::fill(out.begin(), out.end(), 0);
            for (int i = 0; i < channels; i++)
                SDL_MixAudioFormat(
                    reinterpret_cast<Uint8 *>(out.data()),
                    reinterpret_cast<const Uint8 *>(src->data[size_t(i % 8)].data() + size_t(done) * 2),
                    AUDIO_S16SYS, BLOCK * 4, SDL_MIX_MAXVOLUME);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["realtime"] =
        benchmark::Counter(double(SECONDS) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void sdl_stream_mix(benchmark::State &state) {
    const int channels = int(state.range(0));
    static Sources *src = new Sources(44100);
    std::vector<int16_t> out(BLOCK * 2), conv(BLOCK * 2);
    const int total = OUT_RATE * SECONDS;
    for (auto _ : state) {
        std::vector<SDL_AudioStream *> streams;
        // Counts the 16-bit values, not bytes or frames, already given to each channel's stream.
        std::vector<size_t> fed(size_t(channels), 0);
        // New streams on each pass, so no converted sound is left over from the one before; making
        // and freeing them is timed.
        for (int i = 0; i < channels; i++)
            streams.push_back(SDL_NewAudioStream(AUDIO_S16SYS, 2, 44100, AUDIO_S16SYS, 2, OUT_RATE));
        for (int done = 0; done < total; done += BLOCK) {
            std::fill(out.begin(), out.end(), 0);
            for (int i = 0; i < channels; i++) {
                auto &d = src->data[size_t(i % 8)];
                // Tops the stream up until a full block of converted sound is ready or the source
                // runs out. One put is at most 1024 frames, which become about 1114 at 48 kHz.
                while (SDL_AudioStreamAvailable(streams[size_t(i)]) < BLOCK * 4 &&
                       fed[size_t(i)] < d.size()) {
                    const size_t n = std::min<size_t>(BLOCK * 2, d.size() - fed[size_t(i)]);
                    SDL_AudioStreamPut(streams[size_t(i)], d.data() + fed[size_t(i)], int(n * 2));
                    fed[size_t(i)] += n;
                }
                // Near the end of the source this can return less than a block, or nothing, so
                // just the bytes received are mixed.
                const int got = SDL_AudioStreamGet(streams[size_t(i)], conv.data(), BLOCK * 4);
                if (got > 0)
                    SDL_MixAudioFormat(reinterpret_cast<Uint8 *>(out.data()),
                                       reinterpret_cast<const Uint8 *>(conv.data()), AUDIO_S16SYS,
                                       Uint32(got), SDL_MIX_MAXVOLUME);
            }
            benchmark::DoNotOptimize(out.data());
        }
        for (auto *s : streams)
            SDL_FreeAudioStream(s);
    }
    state.counters["realtime"] =
        benchmark::Counter(double(SECONDS) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OurMix(benchmark::State &state) {
    ours(state, OUT_RATE);
}
void BM_OurMixResampled44100(benchmark::State &state) {
    ours(state, 44100);
}
void BM_SdlMixAudioFormat(benchmark::State &state) {
    sdl_mix(state);
}
void BM_SdlAudioStreamAndMix44100(benchmark::State &state) {
    sdl_stream_mix(state);
}

// With 32 channels each of the 8 buffers is played by four of them. UseRealTime bases the rates on
// wall-clock time instead of CPU time.
BENCHMARK(BM_OurMix)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SdlMixAudioFormat)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OurMixResampled44100)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SdlAudioStreamAndMix44100)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
