// The dos library's commands in process on large files: CopyFile of 256 MB, CRC32 and MD5 of 256 MB,
// ReadLine and FileLines over 100 MB of text, GetTempFileName with a long list of names to remove, and
// MatchPattern on 10 KB of "a". bench/dos/peers.sh
// times what they are measured against (dd, zlib's crc32, md5sum, python3) on files of the same sizes.
// The files go to QM_BENCH_DIR (default /tmp) and are made once.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/api.h"
#include "engine/vm.h"
#include "libs/dos/dos_commands.h"
#include "os/qmos_locale.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/objects.h"

namespace {

std::string bench_dir() {
    const char *d = std::getenv("QM_BENCH_DIR");
    return d ? d : "/tmp";
}

// A file of size bytes: lines of 60 characters for text, else a repeating byte pattern.
std::string make_file(const char *name, long long size, bool text) {
    const std::string path = bench_dir() + "/" + name;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f) {
        std::fseek(f, 0, SEEK_END);
        const long long have = std::ftell(f);
        std::fclose(f);
        if (have == size) return path;
    }
    f = std::fopen(path.c_str(), "wb");
    std::string block;
    for (int i = 0; block.size() < 1 << 20; i++)
        block += text ? std::string("line ") + std::to_string(i) +
                            std::string(54 - std::to_string(i).size(), 'x') + "\n"
                      : std::string(1, char(i * 31));
    block.resize(1 << 20);
    for (long long left = size; left > 0; left -= 1 << 20)
        std::fwrite(block.data(), 1, size_t(left < (1 << 20) ? left : 1 << 20), f);
    std::fclose(f);
    return path;
}

struct Engine {
    qmVmState *L;
    Engine() {
        errors_init();
        runtime_attrs.quiet = 1;
        L = vm_open();
        vm_run_protected(
            L, [](qmVmState *S, void *) { open_dos_library(S); }, nullptr);
    }
    ~Engine() {
        dos_shutdown(L);
        vm_close(L);
        object_registry_reset();
        command_reset();
    }
    // name(args) protected; the results are left on the stack top for the caller, which resets it.
    int call(const char *name, std::initializer_list<const char *> texts,
             std::initializer_list<double> numbers = {}, int results = 0) {
        vm_set_top(L, 0);
        vm_push_string(L, name);
        vm_get_field(L, VM_GLOBALS_INDEX);
        for (const char *t : texts)
            vm_push_string(L, t);
        for (double n : numbers)
            vm_push_number(L, n);
        return vm_protected_call(L, int(texts.size() + numbers.size()), results, 0);
    }
};

void BM_CopyFile256MB(benchmark::State &state) {
    const std::string src = make_file("qm_bench_256.bin", 256LL << 20, false);
    const std::string dst = bench_dir() + "/qm_bench_copy";
    Engine e;
    for (auto _ : state)
        if (e.call("copyfile", {src.c_str(), dst.c_str()})) state.SkipWithError("copyfile failed");
    std::remove((dst + "/qm_bench_256.bin").c_str());
    rmdir(dst.c_str());
}
BENCHMARK(BM_CopyFile256MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CRC32_256MB(benchmark::State &state) {
    const std::string src = make_file("qm_bench_256.bin", 256LL << 20, false);
    Engine e;
    for (auto _ : state)
        if (e.call("crc32", {src.c_str()})) state.SkipWithError("crc32 failed");
}
BENCHMARK(BM_CRC32_256MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MD5_256MB(benchmark::State &state) {
    const std::string src = make_file("qm_bench_256.bin", 256LL << 20, false);
    Engine e;
    for (auto _ : state)
        if (e.call("md5", {src.c_str()})) state.SkipWithError("md5 failed");
}
BENCHMARK(BM_MD5_256MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadLine100MB(benchmark::State &state) {
    const std::string src = make_file("qm_bench_100.txt", 100LL << 20, true);
    Engine e;
    for (auto _ : state) {
        vm_set_top(e.L, 0);
        vm_push_string(e.L, "openfile");
        vm_get_field(e.L, VM_GLOBALS_INDEX);
        vm_push_number(e.L, 1);
        vm_push_string(e.L, src.c_str());
        vm_protected_call(e.L, 2, 0, 0);
        long lines = 0;
        for (;;) {
            vm_set_top(e.L, 0);
            vm_push_string(e.L, "eof");
            vm_get_field(e.L, VM_GLOBALS_INDEX);
            vm_push_number(e.L, 1);
            vm_protected_call(e.L, 1, 1, 0);
            if (vm_to_boolean(e.L, -1)) break;
            e.call("readline", {}, {1}, 1);
            lines++;
        }
        e.call("closefile", {}, {1});
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_ReadLine100MB)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FileLines100MB(benchmark::State &state) {
    const std::string src = make_file("qm_bench_100.txt", 100LL << 20, true);
    Engine e;
    for (auto _ : state) {
        e.call("filelines", {src.c_str()}, {}, 1);
        long lines = 0;
        for (;;) {
            vm_push_copy(e.L, 1);
            vm_protected_call(e.L, 0, 1, 0);
            const bool end = vm_type(e.L, -1) == QM_TNIL;
            vm_set_top(e.L, 1);
            if (end) break;
            lines++;
        }
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_FileLines100MB)->Unit(benchmark::kMillisecond)->Iterations(2);

// 10,000 more temporary names once 130,000 are listed for removal: each new name goes to the end of
// the list, which must not take longer as the list grows. The names are made in QM_BENCH_DIR and removed
// when the engine closes.
void BM_GetTempFileNameAfter130k(benchmark::State &state) {
    qmos_set_temp_dir(bench_dir().c_str());
    Engine e;
    for (int i = 0; i < 130000; i++)
        if (e.call("gettempfilename", {}, {}, 1)) state.SkipWithError("gettempfilename failed");
    for (auto _ : state)
        for (int i = 0; i < 10000; i++)
            e.call("gettempfilename", {}, {}, 1);
    qmos_set_temp_dir(nullptr);
}
BENCHMARK(BM_GetTempFileNameAfter130k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MatchPattern10KB(benchmark::State &state) {
    const std::string text(10240, 'a');
    Engine e;
    for (auto _ : state) {
        e.call("matchpattern", {text.c_str(), "*a*a*a*a*a*a*b"}, {}, 1);
        benchmark::DoNotOptimize(vm_to_boolean(e.L, -1));
    }
}
BENCHMARK(BM_MatchPattern10KB)->Unit(benchmark::kMicrosecond);

} // namespace
