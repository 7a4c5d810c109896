// The engine's data structures under load: string interning and table stores and lookups with a
// million integer or string keys, each beside std::unordered_set/unordered_map doing the same work;
// interning records that differ in few bytes, and long texts, where the cost of the hash shows.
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

// Interns the texts in order into a fresh engine per iteration (opening and closing it untimed).
void intern_all(benchmark::State &state, const std::vector<std::string> &texts) {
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
    state.SetItemsProcessed(state.iterations() * int64_t(texts.size()));
}

void BM_InternStrings(benchmark::State &state) {
    intern_all(state, mixed_texts());
}

// 80,000 records of 64 bytes that differ only in their first three bytes, as records read from a file
// may; beside them the same number that differ in three bytes spread over their end (63, 60, 57: bytes
// that a hash reading every third byte from the end would see as well).
std::vector<std::string> records(bool differ_at_start) {
    std::vector<std::string> v;
    v.reserve(80000);
    for (int i = 0; i < 80000; i++) {
        std::string s(64, 'x');
        const int at[3] = {differ_at_start ? 0 : 63, differ_at_start ? 1 : 60, differ_at_start ? 2 : 57};
        s[size_t(at[0])] = char('A' + i % 52);
        s[size_t(at[1])] = char('A' + i / 52 % 52);
        s[size_t(at[2])] = char('A' + i / (52 * 52));
        v.push_back(std::move(s));
    }
    return v;
}

void BM_InternRecords(benchmark::State &state) {
    static const std::vector<std::string> at_end = records(false), at_start = records(true);
    intern_all(state, state.range(0) ? at_start : at_end);
}

// 4,000 distinct texts of 16 KB of random letters: every byte goes through the hash.
void BM_InternLongTexts(benchmark::State &state) {
    static const std::vector<std::string> texts = [] {
        std::mt19937 rng(11);
        std::vector<std::string> v;
        for (int i = 0; i < 4000; i++) {
            std::string s(16384, 'a');
            for (char &c : s)
                c = char('a' + rng() % 26);
            v.push_back(std::move(s));
        }
        return v;
    }();
    intern_all(state, texts);
    state.SetBytesProcessed(state.iterations() * int64_t(texts.size()) * 16384);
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
BENCHMARK(BM_InternRecords)->ArgName("differ_at_start")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InternLongTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableSetInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapSetInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableGetInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapGetInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableSetStr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapSetStr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableGetStr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapGetStr)->Unit(benchmark::kMillisecond);
