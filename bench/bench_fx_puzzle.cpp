// The puzzle effect's order of pieces: 83,545 pieces (1920 x 1080 at pieces of 5) against std::shuffle
// of as many ints in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "fx/fx_puzzle.h"

namespace {

// Times fx_puzzle_order and std::shuffle on int arrays of equal length, each reporting items per
// second so the two lengths can be compared as well. The larger length is 385 columns by 217 rows
// of pieces, 83,545.
constexpr int pieces = (1920 / 5 + 1) * (1080 / 5 + 1);
static_assert(pieces == 83545);

void BM_PuzzleOrder(benchmark::State &state) {
    const int n = int(state.range(0));
    std::vector<int> order(static_cast<size_t>(n));
    // Seeded once, outside the loop, so the generator's state is not reset between iterations.
    srand48(1);
    for (auto _ : state) {
        fx_puzzle_order(order.data(), n);
        benchmark::DoNotOptimize(order.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_PuzzleOrder)->Arg(pieces)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_ShuffleInts(benchmark::State &state) {
    const int n = int(state.range(0));
    std::vector<int> order(static_cast<size_t>(n));
    // Filled once: every later shuffle permutes the result of the one before.
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 rng(1);
    for (auto _ : state) {
        std::shuffle(order.begin(), order.end(), rng);
        benchmark::DoNotOptimize(order.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_ShuffleInts)->Arg(pieces)->Arg(2000)->Unit(benchmark::kMicrosecond);

} // namespace
