// Ours and a peer doing the same work, timed alternately inside each iteration of one benchmark, so that
// the load of the moment weighs on both alike: the benchmark's time is ours, the counter "x_peer" is
// our time over the peer's summed over the same iterations, and "peer_us" the peer's time per run.
#pragma once
#include <benchmark/benchmark.h>

#include <chrono>

namespace bench_pair {

// reset() runs untimed before each pair, for work done in place.
template <typename Reset, typename Ours, typename Peer>
void run(benchmark::State &st, Reset reset, Ours ours, Peer peer) {
    using clock = std::chrono::steady_clock;
    double mine = 0, theirs = 0;
    for (auto _ : st) {
        reset();
        const auto t0 = clock::now();
        ours();
        const auto t1 = clock::now();
        peer();
        const auto t2 = clock::now();
        const double a = std::chrono::duration<double>(t1 - t0).count();
        mine += a, theirs += std::chrono::duration<double>(t2 - t1).count();
        st.SetIterationTime(a);
    }
    if (theirs > 0) st.counters["x_peer"] = mine / theirs;
    st.counters["peer_us"] = st.iterations() ? theirs * 1e6 / double(st.iterations()) : 0;
}

template <typename Ours, typename Peer> void run(benchmark::State &st, Ours ours, Peer peer) {
    run(
        st, [] {}, ours, peer);
}

} // namespace bench_pair
