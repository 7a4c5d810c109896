// Videos: DumpVideo without a prefix (every picture decoded and converted to display words, no file
// written) of a 10 s 1920 x 1080 H.264 file made by ffmpeg at the start of the run, against the ffmpeg
// program decoding the same file to BGRA into the null muxer; and the conversion of a 4:2:0 picture to
// the shown size against libswscale doing the same (nearest neighbour, BGRA out).
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gfx/pixfmt.h"
#include "libs/video/video_objects.h"
#include "media/video/video_frames.h"

namespace {

const std::string &h264_path() {
    static const std::string path = [] {
        char dir[] = "/tmp/qm_bench_video_XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        const std::string file = std::string(dir) + "/v.mp4";
        const std::string cmd =
            "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 "
            "-c:v libx264 -preset veryfast -pix_fmt yuv420p " +
            file;
        if (std::system(cmd.c_str()) != 0) std::abort();
        static std::string remove = "rm -rf " + std::string(dir);
        std::atexit([] { std::system(remove.c_str()); });
        return file;
    }();
    return path;
}

void BM_DumpVideoNoPrefix(benchmark::State &state) {
    qmVideoRef *ref = nullptr;
    int w, h, d, s;
    if (video_player_open(h264_path().c_str(), "native", nullptr, &ref, &w, &h, &d, &s)) std::abort();
    qmVideo v{};
    v.player = ref;
    for (auto _ : state)
        video_dump(nullptr, &v, nullptr, 0, 0, nullptr, 0, "bmp");
    state.counters["pictures/s"] =
        benchmark::Counter(250.0 * state.iterations(), benchmark::Counter::kIsRate);
    video_player_free(ref);
}
BENCHMARK(BM_DumpVideoNoPrefix)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FfmpegToBgra(benchmark::State &state) {
    const std::string cmd = "ffmpeg -nostdin -loglevel error -i " + h264_path() + " -pix_fmt bgra -f null -";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) std::abort();
    state.counters["pictures/s"] =
        benchmark::Counter(250.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FfmpegToBgra)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

struct Planes {
    std::vector<uint8_t> y, u, v;
    Planes() : y(1920 * 1080), u(960 * 540), v(960 * 540) {
        for (size_t i = 0; i < y.size(); i++)
            y[i] = uint8_t(16 + i % 219);
        for (size_t i = 0; i < u.size(); i++)
            u[i] = uint8_t(i * 7), v[i] = uint8_t(i * 13);
    }
};

void BM_YuvToShownSize(benchmark::State &state) {
    Planes p;
    const uint8_t *planes[3] = {p.y.data(), p.u.data(), p.v.data()};
    const int pitches[3] = {1920, 960, 960};
    const int dw = int(state.range(0)), dh = int(state.range(1));
    std::vector<uint32_t> out(size_t(dw) * dh);
    for (auto _ : state) {
        video_frame_convert(planes, pitches, out.data(), 1920, 1080, dw, dh, dw, PIXFMT_ARGB32, 4, 0,
                            nullptr);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_YuvToShownSize)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

void BM_SwscaleToShownSize(benchmark::State &state) {
    Planes p;
    const uint8_t *planes[3] = {p.y.data(), p.u.data(), p.v.data()};
    const int pitches[3] = {1920, 960, 960};
    const int dw = int(state.range(0)), dh = int(state.range(1));
    std::vector<uint32_t> out(size_t(dw) * dh);
    SwsContext *c = sws_getContext(1920, 1080, AV_PIX_FMT_YUV420P, dw, dh, AV_PIX_FMT_BGRA, SWS_POINT,
                                   nullptr, nullptr, nullptr);
    uint8_t *dst[1] = {reinterpret_cast<uint8_t *>(out.data())};
    const int dst_pitch[1] = {dw * 4};
    for (auto _ : state) {
        sws_scale(c, planes, pitches, 0, 1080, dst, dst_pitch);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(c);
}
BENCHMARK(BM_SwscaleToShownSize)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

// What DumpVideo draws of a 160 x 120 picture on a layer-scaled display that shows it 25 times larger
// (4,000 x 3,000) through 640 x 480 shown images: the part scaled alone (arg 1, nearest or smoothed)
// against the whole scaling the part was cut from before.
void BM_DumpScaledPart(benchmark::State &state) {
    std::vector<uint32_t> src(160 * 120);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = uint32_t(i * 2654435761u);
    const bool part = state.range(0) != 0;
    const int smooth = int(state.range(1));
    std::vector<uint32_t> out(part ? 640 * 480 : size_t(4000) * 3000);
    for (auto _ : state) {
        if (part)
            scale_words_part(src.data(), 160, 120, 160, 4000, 3000, 0, 0, out.data(), 640, 480, 640, smooth);
        else
            scale_words(src.data(), 160, 120, 160, out.data(), 4000, 3000, 4000, smooth);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["MB"] = double(out.size()) * 4 / 1e6;
}
BENCHMARK(BM_DumpScaledPart)
    ->ArgNames({"part", "smooth"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

} // namespace
