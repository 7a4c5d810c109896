// The command call path, which every command of the video library (and every other) takes: a script
// loop of ten million calls of a command that does nothing, plain and catching. What it times is the
// frame, the result convention and the guard that makes a command's own allocation failure its error
// 1000; the loop alone (bench_vm's BM_Loop) is a small part of it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/api.h"
#include "engine/vm.h"
#include "qmasm/qmasm.h"

namespace {

// For i = 1 To n: Nothing(): Next; the call catching with catching set
std::string calls(bool catching) {
    return std::string(R"(
.function main
    .params 1
    LOADNUM    r2, 1, 0
    COPY       r3, r0
    LOADNUM    r4, 1, 0
    SUB        r2, r2, r4
    JUMP       step
body:
    GLOBAL_GET r5, "nothing"
    )") + (catching ? "CALL_CATCH r5, 1, 2" : "CALL       r5, 1, 1") +
           R"(
step:
    FORSTEP    r2, body
    RETURN     r2, 2, 0
.end
)";
}

int nothing(qmVmState *) {
    return 0;
}

void run_calls(benchmark::State &state, bool catching) {
    std::string err;
    const std::string chunk = qmasm::assemble(calls(catching), &err);
    qmVmState *L = vm_open();
    if (chunk.empty() || !L || qmasm::load(L, chunk) != 0) {
        std::fprintf(stderr, "bench_video_calls: %s\n", err.c_str());
        std::abort();
    }
    vm_push_string(L, "main");
    vm_insert(L, -2);
    vm_set_field(L, VM_GLOBALS_INDEX);
    vm_push_string(L, "nothing");
    vm_push_command(L, nothing, 0);
    vm_set_field(L, VM_GLOBALS_INDEX);
    constexpr double n = 1e7;
    for (auto _ : state) {
        vm_push_string(L, "main");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_number(L, n);
        if (vm_protected_call(L, 1, 1, 0) != 0) std::abort();
        vm_set_top(L, -2);
    }
    state.counters["ns/call"] = benchmark::Counter(n * double(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    vm_close(L);
}

void BM_CommandCalls(benchmark::State &state) {
    run_calls(state, false);
}
BENCHMARK(BM_CommandCalls)->Unit(benchmark::kMillisecond);

void BM_CatchingCommandCalls(benchmark::State &state) {
    run_calls(state, true);
}
BENCHMARK(BM_CatchingCommandCalls)->Unit(benchmark::kMillisecond);

} // namespace
