// Interpreter benchmarks: recursive calls through a global (also with a generously declared frame), a
// numeric loop (also with a line hook that reads the monotonic clock, as the event pump's does), table
// writes and reads, string building, and the memory a list of a million numbers takes. bench/python/ holds
// the same programs for comparison.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/api.h"
#include "engine/debug.h"
#include "engine/vm.h"
#include "qmasm/qmasm.h"

namespace {

const char *const kFib = R"(
.function main
    .params 1
    MAKECLOSURE r1, fib
    GLOBAL_SET  r1, "fib"
    GLOBAL_GET  r1, "fib"
    COPY        r2, r0
    CALL        r1, 2, 2
    RETURN      r1, 2, 0
    .function fib
        .linedefined 1
        .params 1
        TESTLT     0, r0, 2
        JUMP       rec
        RETURN     r0, 2, 0
    rec:
        GLOBAL_GET r1, "fib"
        SUB        r2, r0, 1
        CALL       r1, 2, 2
        GLOBAL_GET r2, "fib"
        SUB        r3, r0, 2
        CALL       r2, 2, 2
        ADD        r1, r1, r2
        RETURN     r1, 2, 0
    .end
.end
)";

// s = 0; For i = 1 To n: s = s + i * 2; Next (the body on line 2, Next on line 3)
const char *const kLoop = R"(
.function main
    .params 1
    .line 1
    LOADNUM  r1, 0, 0       ; s
    LOADNUM  r2, 1, 0       ; i
    COPY     r3, r0         ; limit
    LOADNUM  r4, 1, 0       ; step
    SUB      r2, r2, r4
    JUMP     step
body:
    .line 2
    MUL      r5, r2, 2
    ADD      r1, r1, r5
step:
    .line 3
    FORSTEP  r2, body
    RETURN   r1, 2, 0
.end
)";

// t = {}; For i = 1 To n: t[i] = i; Next; s = 0; For i = 1 To n: s = s + t[i]; Next
const char *const kTable = R"(
.function main
    .params 1
    TABLE_NEW r1, 0, 0
    LOADNUM   r2, 0, 0
    COPY      r3, r0
    LOADNUM   r4, 1, 0
    JUMP      step1
fill:
    INDEX_SET r1, r2, r2
step1:
    FORSTEP   r2, fill
    LOADNUM   r5, 0, 0
    LOADNUM   r2, 0, 0
    JUMP      step2
sum:
    INDEX_GET r6, r1, r2
    ADD       r5, r5, r6
step2:
    FORSTEP   r2, sum
    RETURN    r5, 2, 0
.end
)";

// s = ""; For i = 1 To n: s = s .. "abc"; Next
const char *const kConcat = R"(
.function main
    .params 1
    LOADCONST r1, ""
    LOADNUM   r2, 0, 0
    COPY      r3, r0
    LOADNUM   r4, 1, 0
    JUMP      step
body:
    COPY      r5, r1
    LOADCONST r6, "abc"
    JOIN      r1, r5, r6
step:
    FORSTEP   r2, body
    RETURN    r1, 2, 0
.end
)";

// t = {}; For i = 0 To n - 1: t[i] = i; Next (a list, numbered from 0); keeps the list as a global
const char *const kList = R"(
.function main
    .params 1
    TABLE_NEW  r1, 0, 0
    LOADNUM    r2, 0, 0
    SUB        r3, r0, 1
    LOADNUM    r4, 1, 0
    SUB        r2, r2, r4
    JUMP       step
fill:
    INDEX_SET  r1, r2, r2
step:
    FORSTEP    r2, fill
    GLOBAL_SET r1, "list"
    RETURN     r1, 1, 0
.end
)";

struct Script {
    qmVmState *L = nullptr;
    explicit Script(const char *text) {
        std::string err;
        const std::string chunk = qmasm::assemble(text, &err);
        L = vm_open();
        if (chunk.empty() || !L || qmasm::load(L, chunk) != 0) {
            std::fprintf(stderr, "bench_vm: %s\n", err.c_str());
            std::abort();
        }
        vm_push_string(L, "main");
        vm_insert(L, -2);
        vm_set_field(L, VM_GLOBALS_INDEX);
    }
    ~Script() { vm_close(L); }
    // Runs main(n) and returns its result.
    double run(double n) {
        vm_push_string(L, "main");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_number(L, n);
        if (vm_protected_call(L, 1, 1, 0) != 0) std::abort();
        const double r = vm_to_number(L, -1);
        vm_set_top(L, -2);
        return r;
    }
};

void BM_Fib30(benchmark::State &state) {
    Script s(kFib);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.run(30));
}
BENCHMARK(BM_Fib30)->Unit(benchmark::kMillisecond);

// The same fib declaring 35 registers, as a compiler that sizes frames generously does: a call should
// cost what the registers the code uses cost. vs_4_registers: its time over the plain fib's, both
// timed in each iteration.
void BM_Fib30WideFrame(benchmark::State &state) {
    std::string wide = kFib;
    const std::string params = "        .params 1\n        TESTLT";
    wide.replace(wide.find(params), params.size(), "        .params 1\n        .regs 35\n        TESTLT");
    Script narrow(kFib), s(wide.c_str());
    double t_wide = 0, t_narrow = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(s.run(30));
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(narrow.run(30));
        auto t2 = std::chrono::steady_clock::now();
        const double w = std::chrono::duration<double>(t1 - t0).count();
        t_wide += w;
        t_narrow += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(w);
    }
    state.counters["vs_4_registers"] = t_narrow > 0 ? t_wide / t_narrow : 0;
}
BENCHMARK(BM_Fib30WideFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Loop(benchmark::State &state) {
    Script s(kLoop);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.run(1e7));
}
BENCHMARK(BM_Loop)->Unit(benchmark::kMillisecond);

// The event pump's hook looks at the clock on every line to decide whether to poll for events.
long long hook_ns;
void clock_hook(qmVmState *, qmDebugInfo *, int *) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    hook_ns = ts.tv_nsec;
}

void BM_LoopLineHook(benchmark::State &state) {
    Script s(kLoop);
    vm_set_hook(s.L, clock_hook, VM_MASK_LINE, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.run(1e7));
}
BENCHMARK(BM_LoopLineHook)->Unit(benchmark::kMillisecond);

void BM_TableWriteRead(benchmark::State &state) {
    Script s(kTable);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.run(1e6));
}
BENCHMARK(BM_TableWriteRead)->Unit(benchmark::kMillisecond);

void BM_Concat(benchmark::State &state) {
    Script s(kConcat);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.run(20000));
}
BENCHMARK(BM_Concat)->Unit(benchmark::kMillisecond);

long proc_status_kb(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0) kb = std::strtol(line + n, nullptr, 10);
    std::fclose(f);
    return kb;
}

// Peak resident memory above an empty engine while a list of a million numbers is built.
void BM_ListMemory(benchmark::State &state) {
    double peak_mb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Script *s = new Script(kList);
        if (FILE *f = std::fopen("/proc/self/clear_refs", "w")) { // resets the peak to the current size
            std::fputs("5", f);
            std::fclose(f);
        }
        const long before = proc_status_kb("VmRSS:");
        state.ResumeTiming();
        s->run(1e6);
        state.PauseTiming();
        const double mb = double(proc_status_kb("VmHWM:") - before) / 1024.0;
        if (mb > peak_mb) peak_mb = mb;
        delete s;
        state.ResumeTiming();
    }
    state.counters["peak_MB"] = peak_mb;
}
// One iteration: the allocator keeps freed pages, so later runs would not show the growth.
BENCHMARK(BM_ListMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
