// The transition kernels at 1920 x 1080 against the plain work they stand in for, in the same run: the
// dissolve mask against OpenCV's compare followed by bitwise_and on the same planes, and a roll frame of
// 160 rows against memcpy of the same 160 rows.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "gfx/transition_kernels.h"

namespace {

constexpr int W = 1920, H = 1080, ROWS = 160, FIRST_SOURCE = 500;

const bool opencv_on_one_thread = [] {
    cv::setNumThreads(0);
    return true;
}();

std::vector<uint8_t> random_plane(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(size_t(W) * H);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

// Arg 0: the generic loop, 1: the fast path. Arg 1: 8-bit plane (1) or 1-bit mask (0).
void BM_DissolveMask(benchmark::State &state) {
    gfx_set_fast_paths(state.range(0) != 0);
    const bool eight = state.range(1) != 0;
    const auto noise = random_plane(1), src = random_plane(2);
    std::vector<uint8_t> dst(size_t(W) * H);
    const int bpr = eight ? W : W / 8;
    const qmDissolveJob job = {src.data(), dst.data(), W, H, bpr, bpr, noise.data(), eight ? 1 : 0, 0};
    int t = 0;
    for (auto _ : state) {
        dissolve_mask(&job, t);
        t = (t + 7) & 255;
        benchmark::DoNotOptimize(dst.data());
    }
    gfx_set_fast_paths(true);
}
BENCHMARK(BM_DissolveMask)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMicrosecond);

void BM_OpenCvCompareAnd(benchmark::State &state) {
    auto noise_bytes = random_plane(1), src_bytes = random_plane(2);
    const cv::Mat noise(H, W, CV_8UC1, noise_bytes.data()), src(H, W, CV_8UC1, src_bytes.data());
    cv::Mat mask(H, W, CV_8UC1), dst(H, W, CV_8UC1);
    int t = 0;
    for (auto _ : state) {
        cv::compare(noise, t, mask, cv::CMP_LT);
        cv::bitwise_and(src, mask, dst);
        t = (t + 7) & 255;
        benchmark::DoNotOptimize(dst.data);
    }
}
BENCHMARK(BM_OpenCvCompareAnd)->Unit(benchmark::kMicrosecond);

// One roll frame: 160 distinct source rows onto the 160 rows ending at the position. Arg 0: generic or
// fast; arg 1: 0 plain, 1 through a mask, 2 through an alpha plane.
void BM_Roll160Rows(benchmark::State &state) {
    gfx_set_fast_paths(state.range(0) != 0);
    std::vector<uint32_t> src(size_t(W) * H, 0x123456), dst(size_t(W) * H);
    std::vector<uint8_t> mask(size_t(W / 8) * H, 0xFF), dst_mask(size_t(W / 8) * H);
    std::vector<uint8_t> alpha(size_t(W) * H, 200), dst_alpha(size_t(W) * H);
    std::vector<double> angles(ROWS);
    const double step = 2 * M_PI / ROWS;
    for (int i = 0; i < ROWS; i++)
        angles[size_t(i)] = (i + 0.5) * step; // source line position + i
    qmStripJob j{};
    j.src = src.data(), j.dst = dst.data();
    if (state.range(1) == 1) j.src_mask = mask.data(), j.dst_mask = dst_mask.data();
    if (state.range(1) == 2) j.src_alpha = alpha.data(), j.dst_alpha = dst_alpha.data();
    j.angles = angles.data(), j.format = PIXFMT_ARGB32;
    j.src_ppr = j.dst_ppr = W, j.src_bytes_per_pixel = j.dst_bytes_per_pixel = 4;
    j.width = W, j.height = H;
    j.src_mask_bpr = j.dst_mask_bpr = W / 8, j.src_alpha_bpr = j.dst_alpha_bpr = W;
    j.count = ROWS, j.position = FIRST_SOURCE, j.transparent_pen = -1;
    for (auto _ : state) {
        roll_lines(&j);
        benchmark::DoNotOptimize(dst.data());
    }
    if (j.lines_drawn != ROWS) state.SkipWithError("not every row was copied");
    gfx_set_fast_paths(true);
}
BENCHMARK(BM_Roll160Rows)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Unit(benchmark::kMicrosecond);

void BM_Memcpy160Rows(benchmark::State &state) {
    std::vector<uint32_t> src(size_t(W) * H, 0x123456), dst(size_t(W) * H);
    for (auto _ : state) {
        for (int i = 0; i < ROWS; i++)
            std::memcpy(&dst[size_t(FIRST_SOURCE - ROWS + 1 + i) * W], &src[size_t(FIRST_SOURCE + i) * W],
                        W * sizeof(uint32_t));
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_Memcpy160Rows)->Unit(benchmark::kMicrosecond);

// A roll frame of columns (the wallpaper effects' vertical lines), for the figures.
void BM_Roll160Columns(benchmark::State &state) {
    gfx_set_fast_paths(state.range(0) != 0);
    std::vector<uint32_t> src(size_t(W) * H, 0x123456), dst(size_t(W) * H);
    std::vector<double> angles(ROWS, 0.0);
    qmStripJob j{};
    j.src = src.data(), j.dst = dst.data(), j.angles = angles.data(), j.format = PIXFMT_ARGB32;
    j.src_ppr = j.dst_ppr = W, j.src_bytes_per_pixel = j.dst_bytes_per_pixel = 4;
    j.width = W, j.height = H, j.vertical = 1, j.count = ROWS, j.position = 900, j.transparent_pen = -1;
    for (auto _ : state) {
        roll_lines(&j);
        benchmark::DoNotOptimize(dst.data());
    }
    gfx_set_fast_paths(true);
}
BENCHMARK(BM_Roll160Columns)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
