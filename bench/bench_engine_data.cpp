// The engine's data structures under load: string interning and table stores and lookups with a
// million integer or string keys, each beside std::unordered_set/unordered_map doing the same work.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/vm.h"

namespace {

constexpr int N = 1000000;

// A million texts drawn from 600,000 names: about half are new when interned in order, half repeats.
const std::vector<std::string> &mixed_texts() {
    static const std::vector<std::string> texts = [] {
        std::mt19937 rng(7);
        std::vector<std::string> v;
        v.reserve(N);
        for (int i = 0; i < N; i++)
            v.push_back("name_" + std::to_string(rng() % 600000));
        return v;
    }();
    return texts;
}

const std::vector<std::string> &distinct_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> v;
        v.reserve(N);
        for (int i = 0; i < N; i++)
            v.push_back("key_" + std::to_string(i));
        return v;
    }();
    return texts;
}

// One engine holding the interned distinct keys for the string-keyed table runs.
struct KeyEngine {
    qmVmState *L = vm_open();
    std::vector<qmString *> keys;
    KeyEngine() {
        for (const std::string &s : distinct_texts())
            keys.push_back(vm_intern_string(L, s.data(), s.size()));
    }
    ~KeyEngine() { vm_close(L); }
};
KeyEngine &key_engine() {
    static KeyEngine e;
    return e;
}

// Frees a table just made (the newest object of its engine), so that runs do not pile tables up.
void discard(qmVmState *L, qmTable *t) {
    if (L->shared->objects != t) return; // left to vm_close
    L->shared->objects = t->gc_next;
    vm_free_table(L, t);
}

void BM_InternStrings(benchmark::State &state) {
    const auto &texts = mixed_texts();
    for (auto _ : state) {
        state.PauseTiming();
        qmVmState *L = vm_open();
        state.ResumeTiming();
        for (const std::string &s : texts)
            benchmark::DoNotOptimize(vm_intern_string(L, s.data(), s.size()));
        state.PauseTiming();
        vm_close(L);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_StdSetStrings(benchmark::State &state) {
    const auto &texts = mixed_texts();
    for (auto _ : state) {
        std::unordered_set<std::string> set;
        for (const std::string &s : texts)
            benchmark::DoNotOptimize(&*set.insert(s).first);
        state.PauseTiming();
        set = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_TableSetInt(benchmark::State &state) {
    qmVmState *L = vm_open();
    for (auto _ : state) {
        qmTable *t = vm_new_table_sized(L, 0, 0);
        for (int i = 1; i <= N; i++)
            set_number(vm_table_set_int(L, t, i), i);
        benchmark::DoNotOptimize(t);
        state.PauseTiming();
        discard(L, t);
        state.ResumeTiming();
    }
    vm_close(L);
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_StdMapSetInt(benchmark::State &state) {
    for (auto _ : state) {
        std::unordered_map<int, double> m;
        for (int i = 1; i <= N; i++)
            m[i] = i;
        benchmark::DoNotOptimize(m.size());
        state.PauseTiming();
        m = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_TableGetInt(benchmark::State &state) {
    qmVmState *L = vm_open();
    qmTable *t = vm_new_table_sized(L, 0, 0);
    for (int i = 1; i <= N; i++)
        set_number(vm_table_set_int(L, t, i), i);
    for (auto _ : state) {
        double sum = 0;
        for (int i = 1; i <= N; i++)
            sum += vm_table_get_int(t, i)->u.n;
        benchmark::DoNotOptimize(sum);
    }
    vm_close(L);
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_StdMapGetInt(benchmark::State &state) {
    std::unordered_map<int, double> m;
    for (int i = 1; i <= N; i++)
        m[i] = i;
    for (auto _ : state) {
        double sum = 0;
        for (int i = 1; i <= N; i++)
            sum += m.find(i)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_TableSetStr(benchmark::State &state) {
    KeyEngine &e = key_engine();
    qmValue key;
    for (auto _ : state) {
        qmTable *t = vm_new_table_sized(e.L, 0, 0);
        for (int i = 0; i < N; i++) {
            set_string(&key, e.keys[size_t(i)]);
            set_number(vm_table_set(e.L, t, &key), i);
        }
        benchmark::DoNotOptimize(t);
        state.PauseTiming();
        discard(e.L, t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_StdMapSetStr(benchmark::State &state) {
    const auto &texts = distinct_texts();
    for (auto _ : state) {
        std::unordered_map<std::string, double> m;
        for (int i = 0; i < N; i++)
            m[texts[size_t(i)]] = i;
        benchmark::DoNotOptimize(m.size());
        state.PauseTiming();
        m = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_TableGetStr(benchmark::State &state) {
    KeyEngine &e = key_engine();
    qmTable *t = vm_new_table_sized(e.L, 0, 0);
    qmValue key;
    for (int i = 0; i < N; i++) {
        set_string(&key, e.keys[size_t(i)]);
        set_number(vm_table_set(e.L, t, &key), i);
    }
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < N; i++)
            sum += vm_table_get_str(t, e.keys[size_t(i)])->u.n;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_StdMapGetStr(benchmark::State &state) {
    const auto &texts = distinct_texts();
    std::unordered_map<std::string, double> m;
    for (int i = 0; i < N; i++)
        m[texts[size_t(i)]] = i;
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < N; i++)
            sum += m.find(texts[size_t(i)])->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * N);
}

} // namespace

BENCHMARK(BM_InternStrings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSetStrings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableSetInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapSetInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableGetInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapGetInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableSetStr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapSetStr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableGetStr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapGetStr)->Unit(benchmark::kMillisecond);
