// Formatting a million numbers: FormatStr's formatter (which parses each conversion spec itself and
// hands snprintf only a rebuilt, checked one) beside snprintf with the same format, and the whole
// FormatStr command called through the engine, whose cost adds argument reading and string interning.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/vm.h"
#include "libs/string/strformat.h"
#include "libs/string/string_commands.h"

namespace {

// This is both the length of the shared input and the item count of one pass, so the reported
// items per second are single formatted numbers.
constexpr int COUNT = 1000000;

// The vector is built on the first call and shared afterwards. Each benchmark calls this before
// its timed loop, so generating the numbers is not measured.
const std::vector<double> &numbers() {
    static const std::vector<double> v = [] {
        std::vector<double> out(COUNT);
        uint32_t seed = 2024;
        for (double &d : out) {
            // Unsigned arithmetic wraps modulo 2^32, so the fixed seed gives the same sequence in
            // every run.
            seed = seed * 1103515245u + 12345u;
            // The shift leaves at most 16777215, so values run from -40000 to about 132961 and
            // always fit the int conversions below.
            d = double(seed >> 8) / 97.0 - 40000.0;
        }
        return out;
    }();
    return v;
}

struct One {
    double n;
};
// The callbacks ignore the index argument, so in the mixed format both numeric conversions read
// the same number, as the snprintf version does.
int source_number(void *c, int, double *out) {
    *out = static_cast<One *>(c)->n;
    return 0;
}
// The cast truncates toward zero exactly as as_int does, so both sides of the %d pair format the
// same integer.
int source_integer(void *c, int, int32_t *out) {
    *out = int32_t(static_cast<One *>(c)->n);
    return 0;
}
int source_string(void *, int, const char **s, size_t *len) {
    *s = "name";
    *len = 4;
    return 0;
}

void BM_FormatText(benchmark::State &state, const char *fmt) {
    const auto &v = numbers();
    const size_t flen = std::strlen(fmt);
    std::string out;
    for (auto _ : state) {
        size_t bytes = 0;
        for (double d : v) {
            // src keeps only a pointer to this local, so it must outlive the format_text call.
            One one{d};
            const qmFormatSource src{source_number, source_integer, source_string, &one};
            out.clear();
            format_text(fmt, flen, &src, true, &out);
            bytes += out.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * COUNT);
}

// convert fixes the type passed through the varargs: T must be what fmt expects, double for %f or
// %g and int for %d, as a mismatch is undefined.
template <typename T> void BM_Snprintf(benchmark::State &state, const char *fmt, T convert(double)) {
    const auto &v = numbers();
    std::string out;
    char buf[512];
    for (auto _ : state) {
        size_t bytes = 0;
        for (double d : v) {
            // the same work as the formatter: a fresh result per number
            int n = std::snprintf(buf, sizeof buf, fmt, convert(d));
            // n excludes the terminator and must stay below 512; "%.2f" needs 9 characters at most
            // here, as in 132960.98.
            out.assign(buf, size_t(n));
            bytes += out.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * COUNT);
}

double as_double(double d) {
    return d;
}
int as_int(double d) {
    return int(d);
}

// This is separate because BM_Snprintf passes one argument and this format takes three.
void BM_Snprintf_Mixed(benchmark::State &state) {
    const auto &v = numbers();
    std::string out;
    char buf[512];
    for (auto _ : state) {
        size_t bytes = 0;
        for (double d : v) {
            int n = std::snprintf(buf, sizeof buf, "%5d: %-8s %.3f", int(d), "name", d);
            out.assign(buf, size_t(n));
            bytes += out.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * COUNT);
}

// FormatStr through the engine: the command looked up once, called with the format and a number.
void BM_FormatStrCommand(benchmark::State &state, const char *fmt) {
    qmVmState *L = vm_open();
    open_string_library(L);
    vm_push_string(L, "formatstr");
    vm_get_field(L, VM_GLOBALS_INDEX);
    // From here slot 1 holds the command and slot 2 the format; the loop relies on both staying
    // there.
    vm_push_string(L, fmt);
    const auto &v = numbers();
    for (auto _ : state) {
        size_t bytes = 0;
        for (double d : v) {
            vm_push_copy(L, 1);
            vm_push_copy(L, 2);
            vm_push_number(L, d);
            vm_call(L, 2, 1);
            bytes += vm_string_length(L, -1);
            // Dropping the result only after its length is read keeps the stack from growing with
            // each of the million calls.
            vm_set_top(L, 2);
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * COUNT);
    vm_close(L);
}

BENCHMARK_CAPTURE(BM_FormatText, f2, "%.2f")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Snprintf, f2, "%.2f", as_double)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatText, g, "%g")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Snprintf, g, "%g", as_double)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatText, d, "%d")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Snprintf, d, "%d", as_int)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatText, mixed, "%5d: %-8s %.3f")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snprintf_Mixed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatStrCommand, f2, "%.2f")->Unit(benchmark::kMillisecond);

} // namespace
