// The module replayer rendering a generated four-channel module for 60 s of 48 kHz stereo, against
// libxmp rendering the same file with nearest-neighbour interpolation when it is installed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "media/audio/modplayer.h"
#ifdef QM_HAVE_XMP
#include <xmp.h>
#endif

namespace {

// Four patterns of notes on every row of every channel, a few effects, four looped samples.
std::vector<uint8_t> generated_module() {
    // The fixed part of the module is 20 bytes of title, 31 sample headers of 30 bytes, two song
    // bytes, 128 order bytes and a 4-byte tag: 20 + 930 + 2 + 128 + 4 = 1084. Patterns and then
    // samples are appended behind it, so their order must stay.
    std::vector<uint8_t> out(1084, 0);
    const int sample_bytes = 4096;
    for (int i = 0; i < 4; i++) {
        uint8_t *h = out.data() + 20 + i * 30;
        // Lengths are stored big-endian in 16-bit words: 4096 bytes are 2048 words, written 08 00.
        // The loop length at 28 is the same and the loop start stays 0, so the whole sample
        // repeats.
        h[22] = uint8_t((sample_bytes / 2) >> 8), h[23] = uint8_t(sample_bytes / 2);
        h[25] = 48;
        h[28] = uint8_t((sample_bytes / 2) >> 8), h[29] = uint8_t(sample_bytes / 2);
    }
    out[950] = 4;
    for (int i = 0; i < 4; i++) out[952 + i] = uint8_t(i);
    std::memcpy(out.data() + 1080, "M.K.", 4);
    static const int periods[] = {428, 381, 339, 320, 285, 254, 226, 214};
    static const uint8_t effects[][2] = {{0, 0}, {0, 0x37}, {4, 0x46}, {0xA, 0x02}, {3, 0x08}, {7, 0x34}};
    for (int p = 0; p < 4; p++)
        for (int r = 0; r < 64; r++)
            for (int c = 0; c < 4; c++) {
                const int period = periods[(p * 7 + r * 3 + c) % 8];
                const int sample = 1 + (r + c) % 4;
                const auto *e = effects[(r + c + p) % 6];
                // A cell packs the sample number into two nibbles around the 12-bit period.
                // Pattern 3, row 0, channel 0 has period 254, sample 1 and effect A02, which gives
                // 00 FE 1A 02.
                out.push_back(uint8_t((sample & 0xF0) | (period >> 8)));
                out.push_back(uint8_t(period));
                out.push_back(uint8_t(((sample & 15) << 4) | e[0]));
                out.push_back(e[1]);
            }
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < sample_bytes; k++) out.push_back(uint8_t(int8_t((k * (i + 3)) % 200 - 100)));
    return out;
}

constexpr int kFrames = 48000 * 60;

void BM_ModuleRender60s(benchmark::State &state) {
    std::vector<uint8_t> image = generated_module();
    // Called without a player, module_init only reports the bytes needed; they are rounded up to
    // whole uint64_t, which also aligns the storage.
    const int64_t need = module_init(nullptr, image.data(), int(image.size()), 48000);
    std::vector<uint64_t> mem(size_t(need + 7) / 8);
    auto *m = reinterpret_cast<qmModPlayer *>(mem.data());
    std::vector<int16_t> buf(2 * 4800);
    for (auto _ : state) {
        module_init(m, image.data(), int(image.size()), 48000);
        // Both channels go to one interleaved buffer: the right starts one sample later and each
        // steps 4 bytes, a stereo frame.
        for (int done = 0; done < kFrames; done += 4800) module_mix(m, buf.data(), buf.data() + 1, 4, 4800);
        benchmark::DoNotOptimize(buf.data());
        // The storage belongs to mem, so the player is destroyed in place and the next iteration
        // initialises the same bytes again.
        m->~qmModPlayer();
    }
    state.counters["x_realtime"] = benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModuleRender60s)->Unit(benchmark::kMillisecond);

#ifdef QM_HAVE_XMP
void BM_LibxmpRender60s(benchmark::State &state) {
    std::vector<uint8_t> image = generated_module();
    std::vector<int16_t> buf(2 * 4800);
    for (auto _ : state) {
        xmp_context ctx = xmp_create_context();
        if (xmp_load_module_from_memory(ctx, image.data(), long(image.size())) != 0) {
            state.SkipWithError("libxmp refused the module");
            xmp_free_context(ctx);
            break;
        }
        xmp_start_player(ctx, 48000, 0);
        // libxmp accepts the interpolation setting only once the player is started.
        xmp_set_player(ctx, XMP_PLAYER_INTERP, XMP_INTERP_NEAREST);
        // The size is in bytes, 4 per frame. Loop count 0 turns off loop checking, so libxmp plays
        // on past the end of the song.
        for (int done = 0; done < kFrames; done += 4800) xmp_play_buffer(ctx, buf.data(), 4800 * 4, 0);
        benchmark::DoNotOptimize(buf.data());
        xmp_end_player(ctx);
        xmp_release_module(ctx);
        xmp_free_context(ctx);
    }
    state.counters["x_realtime"] = benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibxmpRender60s)->Unit(benchmark::kMillisecond);
#endif

} // namespace
