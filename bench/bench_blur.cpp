// The blur on lanes against its generic loops over wide and low, narrow and tall and square pictures, at
// radii up to the picture's size: the time of one convolve_image and the peak of the heap bytes it held
// ("peak_bytes", counted by this program's own operator new).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "gfx/fx_kernels.h"
#include "gfx/kernels.h"
#include "gfx/pixfmt.h"

namespace {

std::atomic<int64_t> live{0}, peak{0};

void *counted(size_t n, bool nothrow) {
    void *p = std::malloc(n ? n : 1);
    if (!p) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    const int64_t now = live += int64_t(malloc_usable_size(p));
    int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return p;
}

void uncounted(void *p) {
    if (!p) return;
    live -= int64_t(malloc_usable_size(p));
    std::free(p);
}

} // namespace

void *operator new(size_t n) {
    return counted(n, false);
}
void *operator new[](size_t n) {
    return counted(n, false);
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    return counted(n, true);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return counted(n, true);
}
void operator delete(void *p) noexcept {
    uncounted(p);
}
void operator delete[](void *p) noexcept {
    uncounted(p);
}
void operator delete(void *p, size_t) noexcept {
    uncounted(p);
}
void operator delete[](void *p, size_t) noexcept {
    uncounted(p);
}

namespace {

struct Shape {
    int w, h;
    double radius;
};
// wide and low, narrow and tall, a normal square, a photo at a large radius, windows taller than the
// picture and wider than it, rows narrower than the lanes' groups
const Shape shapes[] = {{6000, 4, 6000},  {12000, 2, 12000}, {4, 6000, 6000}, {1000, 1000, 5},
                        {1920, 1080, 40}, {2000, 100, 200},  {2000, 12, 100}, {100, 2000, 200},
                        {16, 4000, 1000}, {1, 5000, 5000},   {300, 300, 150}};

// Arguments: the shape's index, then 1 for the lanes or 0 for the generic loops.
void BM_BlurShape(benchmark::State &state) {
    const Shape s = shapes[state.range(0)];
    const bool lanes = state.range(1) != 0;
    if (lanes ? !gfx_set_fast_path_level("avx512") && !gfx_set_fast_path_level("avx2")
              : !gfx_set_fast_path_level("generic")) {
        state.SkipWithError("this processor has no lanes");
        return;
    }
    std::vector<uint32_t> pic(size_t(s.w) * s.h), px(pic.size());
    std::mt19937 rng(7);
    for (auto &p : pic)
        p = rng() & 0xFFFFFF;
    int64_t most = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(pic.begin(), pic.end(), px.begin());
        const int64_t before = live.load();
        peak = before;
        state.ResumeTiming();
        qmConvolveJob j = {px.data(), s.w, s.h,      s.w,          PIXFMT_ARGB32, 4,
                           nullptr,   0,   s.radius, s.radius / 3, CONVOLVE_BLUR};
        convolve_image(&j);
        benchmark::DoNotOptimize(px.data());
        most = std::max(most, peak.load() - before);
    }
    gfx_set_fast_paths(true);
    state.counters["peak_bytes"] = double(most);
    state.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h) + " r" + std::to_string(int(s.radius)) +
                   (lanes ? " lanes" : " generic"));
}
BENCHMARK(BM_BlurShape)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 10, 1), {1, 0}})
    ->Unit(benchmark::kMillisecond);

} // namespace
