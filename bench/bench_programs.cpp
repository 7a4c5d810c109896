// CompressFile and DecompressFile of 256 MB and ApplyPatch of 64 MB (with a 32 MB patch, so that both the
// XOR and the complement run) in process. bench/dos/programs_peers.sh times python3 on the same files:
// zlib at level 6 for the packing, int.from_bytes XOR for the patch. Files go to QM_BENCH_DIR (/tmp).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/api.h"
#include "engine/vm.h"
#include "libs/dos/dos_commands.h"
#include "libs/dos/programs.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "startup/packed.h"

namespace {

std::string bench_dir() {
    const char *d = std::getenv("QM_BENCH_DIR");
    return d ? d : "/tmp";
}

// A file of size bytes of a byte pattern with some variety (a linear congruential sequence over text
// runs), made once.
std::string make_file(const char *name, long long size) {
    // The file name is the only key to a made file. The seed below is fixed, so every run and
    // every size starts with the same bytes.
    const std::string path = bench_dir() + "/" + name;
    // An existing file is kept when its length matches. Its contents are not compared, so after a
    // change to the pattern below the old files must be deleted by hand, or the benchmarks go on
    // reading the old data.
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        const long long have = std::ftell(f);
        std::fclose(f);
        if (have == size) return path;
    }
    FILE *f = std::fopen(path.c_str(), "wb");
    std::string block(1 << 20, '\0');
    unsigned x = 12345;
    // Runs of 64 bytes alternate: i = 0 to 63 gives any byte value, i = 64 to 127 gives letters a
    // to z (70 / 64 = 1, which is odd), and so on.
    for (size_t i = 0; i < block.size(); i++) {
        x = x * 1103515245u + 12345u;
        block[i] = (i / 64) % 2 ? char('a' + (x >> 16) % 26) : char(x >> 24);
    }
    // The same 1 MB block is written again and again, and the last write takes what is left: 256
    // MB is 256 full writes, while 2.5 MB would be two full ones and a half.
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
        dos_pack_hooks = {pack_file, unpack_file}; // as start-up installs them
        vm_run_protected(
            L, [](qmVmState *S, void *) { open_dos_library(S); }, nullptr);
    }
    // dos_shutdown takes the VM state, so it has to come before vm_close. The two resets after it
    // take no state.
    ~Engine() {
        dos_shutdown(L);
        vm_close(L);
        object_registry_reset();
        command_reset();
    }
    // Starts a call: drops what an earlier call left on the stack, then looks the name up in the
    // globals. The caller pushes the arguments next and ends with finish.
    int begin(const char *name) {
        vm_set_top(L, 0);
        vm_push_string(L, name);
        vm_get_field(L, VM_GLOBALS_INDEX);
        return 0;
    }
    // args must equal the number of values pushed since begin. The benchmarks take a nonzero
    // result as failure.
    int finish(int args) { return vm_protected_call(L, args, 0, 0); }
    int open(int id, const std::string &path, int mode) {
        begin("openfile");
        vm_push_number(L, id);
        vm_push_string(L, path.c_str());
        vm_push_number(L, mode);
        return finish(3);
    }
};

void BM_CompressFile256MB(benchmark::State &state) {
    const std::string src = make_file("qm_bench_pack_256.bin", 256ll << 20);
    const std::string dst = bench_dir() + "/qm_bench_pack_256.qmpk";
    Engine e;
    // The source file and the engine are made before the loop, so their cost is not timed.
    for (auto _ : state) {
        e.begin("compressfile");
        vm_push_string(e.L, src.c_str());
        vm_push_string(e.L, dst.c_str());
        if (e.finish(2)) state.SkipWithError("CompressFile failed");
    }
    // The rate counts unpacked bytes, 3 x 256 MB = 768 MB for the three iterations, whatever the
    // size of the packed file.
    state.SetBytesProcessed(state.iterations() * (256ll << 20));
}
BENCHMARK(BM_CompressFile256MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecompressFile256MB(benchmark::State &state) {
    // This is the file BM_CompressFile256MB writes. That benchmark is registered first, so in an
    // unfiltered run it has already made it.
    const std::string src = bench_dir() + "/qm_bench_pack_256.qmpk";
    const std::string dst = bench_dir() + "/qm_bench_pack_256.out";
    Engine e;
    for (auto _ : state) {
        e.begin("decompressfile");
        vm_push_string(e.L, src.c_str());
        vm_push_string(e.L, dst.c_str());
        if (e.finish(2)) state.SkipWithError("DecompressFile failed (run CompressFile first)");
    }
    state.SetBytesProcessed(state.iterations() * (256ll << 20));
}
BENCHMARK(BM_DecompressFile256MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ApplyPatch64MB(benchmark::State &state) {
    const std::string src = make_file("qm_bench_src_64.bin", 64ll << 20);
    const std::string patch = make_file("qm_bench_patch_32.bin", 32ll << 20);
    const std::string dst = bench_dir() + "/qm_bench_patched_64.bin";
    Engine e;
    // Opening and closing are part of the timed work. The ids 1 to 3 are used again in each
    // iteration, so the files are closed at its end.
    for (auto _ : state) {
        e.open(1, src, 1005);
        e.open(2, patch, 1005);
        e.open(3, dst, 1006);
        e.begin("applypatch");
        // Pushes the ids in the order source, patch, destination.
        for (int id = 1; id <= 3; id++) vm_push_number(e.L, id);
        if (e.finish(3)) state.SkipWithError("ApplyPatch failed");
        for (int id = 1; id <= 3; id++) {
            e.begin("closefile");
            vm_push_number(e.L, id);
            e.finish(1);
        }
    }
    // Counts the 64 MB source alone, not the patch: 192 MB over three iterations.
    state.SetBytesProcessed(state.iterations() * (64ll << 20));
}
BENCHMARK(BM_ApplyPatch64MB)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
