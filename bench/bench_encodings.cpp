// Speed of the data encodings: base64 and MD5 of 100 MB beside coreutils' base64 and md5sum on the same
// bytes in a file, and JSON writing and reading of a table of about 10 MB beside python3's json module
// doing the same with the same structure. The peers run as programs; their figures are the time the
// program (or, for python, the json call alone) takes, reported as manual time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/vm.h"
#include "libs/encodings/base64.h"
#include "libs/encodings/images.h"
#include "libs/encodings/md5.h"

namespace {

// Measures the base64, MD5 and table encoders in process and runs outside programs on equal input
// for comparison. The byte benchmarks share one random block, which data builds on first use and
// data_file writes out for the coreutils runs. The table benchmarks push the same records onto a
// VM stack and send them through serialize and deserialize, with an adapter name choosing the
// format. Peers report their own seconds through SetIterationTime, so they must be registered with
// UseManualTime.
constexpr size_t DATA_SIZE = 100u << 20;
constexpr int RECORDS = 50000;

const std::string &data() {
    static const std::string d = [] {
        std::string s(DATA_SIZE, '\0');
        std::mt19937_64 rng(1);
        // Fills eight bytes per random number. The bound keeps memcpy inside the string, and since
        // 104,857,600 is a multiple of 8 no tail is left as zeros.
        for (size_t i = 0; i + 8 <= s.size(); i += 8) {
            const uint64_t v = rng();
            std::memcpy(&s[i], &v, 8);
        }
        return s;
    }();
    return d;
}

// The data in a private temporary file, made once and removed at exit (with its base64 text). The
// name lives in a plain array so that it outlives the exit handler.
char data_path[32];

void remove_data_files() {
    // Runs at exit. The .b64 file exists only if the decode peer ran; otherwise the second remove
    // simply fails, which does no harm.
    std::remove(data_path);
    std::remove((std::string(data_path) + ".b64").c_str());
}

std::string data_file() {
    // An empty first character means that the file has not been made yet. mkstemp then replaces
    // the six X characters in place, so data_path holds the real name from there on. The template
    // takes 21 bytes with its terminator and fits the 32 of the array.
    if (!data_path[0]) {
        std::strcpy(data_path, "/tmp/qm-bench-XXXXXX");
        const int fd = mkstemp(data_path);
        // A short write also ends the program, since a peer working on fewer bytes would look
        // faster than it is.
        if (fd < 0 || write(fd, data().data(), data().size()) != ssize_t(data().size())) std::abort();
        close(fd);
        std::atexit(remove_data_files);
    }
    return data_path;
}

// Returns the wall time of a shell command, or -1 if it did not exit with status 0; callers test
// for a negative value. The time includes starting the shell and the program, which is small
// beside the work on 100 MB. The steady clock is not moved by changes to the system time.
double run_seconds(const std::string &cmd) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Base64Encode(benchmark::State &state) {
    // The output buffer is allocated and zero-filled before the loop, so the timed part does not
    // pay for first touching its pages.
    std::string out(base64_encoded_length(data().size()), '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(base64_encode_into(data().data(), data().size(), out.data()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data().size()));
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

size_t discard(void *, const void *, size_t n) {
    // Reports all n bytes as taken, so the encoder carries on to the end while the output goes
    // nowhere.
    return n;
}

void BM_Base64EncodeLines(benchmark::State &state) {
    // Builds the shared block now; otherwise the first timed iteration would include generating
    // 100 MB of random numbers.
    data();
    for (auto _ : state)
        base64_encode_to(data().data(), data().size(), 0, 0, discard, nullptr, nullptr);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data().size()));
}
BENCHMARK(BM_Base64EncodeLines)->Unit(benchmark::kMillisecond);

void BM_Base64Decode(benchmark::State &state) {
    std::string text(base64_encoded_length(data().size()), '\0');
    // The text to decode is made once, off the clock. Base64 turns 3 bytes into 4 characters, so
    // 104,857,600 bytes become 139,810,136 characters.
    base64_encode_into(data().data(), data().size(), text.data());
    std::string out(base64_decoded_capacity(text.size()), '\0');
    for (auto _ : state) {
        size_t n;
        benchmark::DoNotOptimize(base64_decode(text.data(), text.size(), out.data(), &n));
    }
    // The rate counts decoded bytes and not characters of text, so it compares directly with the
    // encoder and with the coreutils decoder, which count the same way.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data().size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

void BM_Md5(benchmark::State &state) {
    data(); // made before the timing starts
    for (auto _ : state) {
        qmMD5Context c;
        md5_init(&c);
        md5_update(&c, data().data(), long(data().size()));
        uint8_t d[16];
        md5_final(&c, d);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data().size()));
}
BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond);

// coreutils on the same 100 MB, output thrown away.
void peer(benchmark::State &state, const char *cmd) {
    // Building the command calls data_file, so the input file is written before any timing.
    // Sending the output to /dev/null keeps disk writes out of the figure.
    const std::string line = std::string(cmd) + " " + data_file() + " > /dev/null";
    for (auto _ : state) {
        const double s = run_seconds(line);
        if (s < 0) {
            state.SkipWithError("the coreutils program failed");
            return;
        }
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data().size()));
}
void BM_CoreutilsBase64Encode(benchmark::State &state) {
    peer(state, "base64 -w 0");
}
void BM_CoreutilsMd5sum(benchmark::State &state) {
    peer(state, "md5sum");
}
BENCHMARK(BM_CoreutilsBase64Encode)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreutilsMd5sum)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CoreutilsBase64Decode(benchmark::State &state) {
    // The encoded file is made once and kept for later calls. Its name must stay data_file() plus
    // ".b64", because remove_data_files deletes it under that name.
    static const std::string encoded = [] {
        const std::string path = data_file() + ".b64";
        if (std::system(("base64 -w 0 " + data_file() + " > " + path).c_str())) std::abort();
        return path;
    }();
    for (auto _ : state) {
        const double s = run_seconds("base64 -d " + encoded + " > /dev/null");
        if (s < 0) {
            state.SkipWithError("the coreutils program failed");
            return;
        }
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data().size()));
}
BENCHMARK(BM_CoreutilsBase64Decode)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- JSON of a table of records: {name, id, score, tags = {two texts}, text}, in a list ---

const char *const WORDS[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};

void push_records(qmVmState *L) {
    // At the deepest point five values are on the stack: the list, the record, the key "tags", the
    // tags table and one word. The request for six covers that.
    vm_check_stack(L, 6);
    vm_new_table(L);
    char name[32];
    for (int i = 0; i < RECORDS; i++) {
        vm_new_table(L);
        // For i = 7 the record is named record-000007, has the score 8.85 and carries the tags
        // "beta" and "gamma". The Python script in python_json uses the same formulas, so a change
        // here has to be made there too.
        std::snprintf(name, sizeof name, "record-%06d", i);
        vm_push_string(L, "name");
        vm_push_string(L, name);
        vm_direct_set(L, -3);
        vm_push_string(L, "id");
        vm_push_number(L, i);
        vm_direct_set(L, -3);
        vm_push_string(L, "score");
        vm_push_number(L, i * 1.25 + 0.1);
        vm_direct_set(L, -3);
        vm_push_string(L, "tags");
        vm_new_table(L);
        vm_push_string(L, WORDS[i % 6]);
        vm_direct_set_index(L, -2, 0);
        vm_push_string(L, WORDS[(i + 1) % 6]);
        vm_direct_set_index(L, -2, 1);
        vm_direct_set(L, -3);
        vm_push_string(L, "text");
        vm_push_string(L, "A line of text \"quoted\" with a tab\tand a few more words to read.");
        vm_direct_set(L, -3);
        // Stores the record in the list at index i, counting from 0, which leaves the list on top
        // for the next round and, after the loop, for serialize.
        vm_direct_set_index(L, -2, i);
    }
}

struct Engine {
    qmVmState *L = vm_open();
    ~Engine() { vm_close(L); }
};

void serialize(qmVmState *L, const char *adapter, qmMemoryBlock *out) {
    struct Args {
        const char *adapter;
        qmMemoryBlock *out;
    } args{adapter, out};
    // The callback is a plain function pointer and cannot capture anything, so the arguments
    // travel in a struct behind the void pointer.
    vm_run_protected(
        L,
        [](qmVmState *L, void *d) {
            auto *a = static_cast<Args *>(d);
            // Index -1 takes the value on top of the stack, so push_records must have run on this
            // VM before. A failure aborts, as a figure from a failed run would mean nothing.
            if (serialize_table_memory(L, -1, a->adapter, a->out)) std::abort();
        },
        &args);
}

void deserialize(qmVmState *L, const char *adapter, const qmMemoryBlock *in) {
    struct Args {
        const char *adapter;
        const qmMemoryBlock *in;
    } args{adapter, in};
    vm_run_protected(
        L,
        [](qmVmState *L, void *d) {
            auto *a = static_cast<Args *>(d);
            // A new reader starting at position 0 on each call lets the same block be read again
            // in every iteration.
            qmMemoryReader m{a->in->data, 0, a->in->size};
            if (deserialize_table_memory(L, a->adapter, &m)) std::abort();
            // Drops the table just read, so the stack does not grow from one iteration to the
            // next.
            vm_set_top(L, -2);
        },
        &args);
}

void write_table(benchmark::State &state, const char *adapter) {
    Engine e;
    text_utf8_mode = 1;
    vm_run_protected(
        e.L, [](qmVmState *L, void *) { push_records(L); }, nullptr);
    // Holds the size of the last output. The table does not change between iterations, so it
    // stands for all of them when the total is worked out.
    size_t bytes = 0;
    for (auto _ : state) {
        qmMemoryBlock out{};
        serialize(e.L, adapter, &out);
        bytes = out.size;
        // The serializer allocates a new block each time; releasing it here is part of the timed
        // work and keeps memory use level.
        memory_block_free(&out);
    }
    state.counters["MB"] = double(bytes) / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void read_table(benchmark::State &state, const char *adapter) {
    Engine e;
    text_utf8_mode = 1;
    vm_run_protected(
        e.L, [](qmVmState *L, void *) { push_records(L); }, nullptr);
    qmMemoryBlock text{};
    // The input comes from the same adapter that will read it, and is made once outside the loop.
    // Rates for reading and writing are therefore both based on the encoded size.
    serialize(e.L, adapter, &text);
    for (auto _ : state)
        deserialize(e.L, adapter, &text);
    state.counters["MB"] = double(text.size) / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size));
    memory_block_free(&text);
}

void BM_JsonWrite(benchmark::State &state) {
    write_table(state, "default");
}
void BM_JsonRead(benchmark::State &state) {
    read_table(state, "default");
}
void BM_BinaryImageWrite(benchmark::State &state) {
    write_table(state, "inbuilt");
}
void BM_BinaryImageRead(benchmark::State &state) {
    read_table(state, "inbuilt");
}
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryImageWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryImageRead)->Unit(benchmark::kMillisecond);

// python3 builds the same records and times json.dumps (tab-indented, like our writer) or json.loads.
void python_json(benchmark::State &state, const char *what) {
    char script[1024];
    // The script passes through three layers of quoting. snprintf turns %% into %, the shell
    // halves backslashes inside the double quotes, and Python reads what is left: four backslashes
    // and a t in this source end up as one tab. The text in what is inserted as it is but still
    // goes through the shell, so it needs the same escaping.
    std::snprintf(
        script, sizeof script,
        "python3 -c \"import json, time\n"
        "w = ['alpha', 'beta', 'gamma', 'delta', 'epsilon', 'zeta']\n"
        "t = [{'name': 'record-%%06d' %% i, 'id': i, 'score': i * 1.25 + 0.1, 'tags': [w[i %% 6], "
        "w[(i + 1) %% 6]], 'text': 'A line of text \\\\\\\"quoted\\\\\\\" with a tab\\\\tand a few more "
        "words to read.'} for i in range(%d)]\n"
        "s = json.dumps(t, indent='\\\\t')\n"
        "t0 = time.perf_counter()\n"
        "x = %s\n"
        "print(time.perf_counter() - t0, len(x if isinstance(x, str) else s))\"",
        RECORDS, what);
    for (auto _ : state) {
        FILE *p = popen(script, "r");
        double seconds = -1, size = 0;
        // The script prints the seconds of the json call and the length of the JSON text. Starting
        // Python and building the records fall outside its two clock readings, so they do not
        // count. pclose is in the test because it returns the exit status.
        if (!p || std::fscanf(p, "%lf %lf", &seconds, &size) != 2 || pclose(p) != 0 || seconds < 0) {
            state.SkipWithError("python3 failed");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["MB"] = size / 1e6;
    }
}
void BM_PythonJsonDumps(benchmark::State &state) {
    // The indent is a tab, escaped for the shell and Python as in the script above.
    python_json(state, "json.dumps(t, indent='\\\\t')");
}
// without indentation python writes through its C encoder
void BM_PythonJsonDumpsCompact(benchmark::State &state) {
    python_json(state, "json.dumps(t)");
}
void BM_PythonJsonLoads(benchmark::State &state) {
    python_json(state, "json.loads(s)");
}
BENCHMARK(BM_PythonJsonDumps)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonJsonDumpsCompact)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonJsonLoads)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
