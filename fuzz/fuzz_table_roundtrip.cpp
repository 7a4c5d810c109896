// Fuzzes the table writers against their readers: the input describes a table (nested tables, keys and
// values of every kind the writers meet), which SerializeTable's routine writes as JSON or as the binary
// image and DeserializeTable's routine reads back. What a writer refuses is refused with one of its
// codes; what it writes, its reader reads, into the table it was (for JSON: string keys lower-cased, keys
// of digits become numbers).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "fuzz_util.h"
#include "libs/encodings/images.h"
#include "qmasm/qmasm.h"

namespace {

using namespace fuzz;

constexpr int MAX_DEPTH = 4;

struct Cursor {
    const uint8_t *p, *end;
    int next() { return p < end ? *p++ : 0; }
    double number() {
        uint64_t u = 0;
        for (int i = 0; i < 8; i++)
            u = u << 8 | uint64_t(next());
        double d;
        std::memcpy(&d, &u, 8);
        return d;
    }
    void push_bytes(qmVmState *L, size_t n) {
        std::string s;
        while (n-- > 0)
            s += char(next());
        vm_push_bytes(L, s.data(), s.size());
    }
};

// A script function for function values, made once per engine.
void push_function(qmVmState *L) {
    static const std::string chunk = [] {
        std::string error;
        return qmasm::assemble(".function main\n    LOADNUM r0, 7, 0\n    RETURN r0, 2, 0\n.end\n", &error);
    }();
    if (chunk.empty() || qmasm::load(L, chunk) != 0) std::abort();
}

void push_key(qmVmState *L, Cursor &in, int *next_index) {
    switch (in.next() % 5) {
    case 0: vm_push_number(L, (*next_index)++); break; // list elements, so that lists occur
    case 1: vm_push_number(L, int8_t(in.next())); break;
    case 2: {
        const double d = in.number();
        vm_push_number(L, std::isnan(d) ? 0 : d); // NaN is no key
        break;
    }
    case 3: in.push_bytes(L, size_t(in.next() % 6)); break; // short keys, the empty one included
    default: in.push_bytes(L, size_t(in.next() % 140)); break;
    }
}

void push_table(qmVmState *L, Cursor &in, int depth);

void push_value(qmVmState *L, Cursor &in, int depth) {
    switch (in.next() % 8) {
    case 0: vm_push_number(L, int8_t(in.next())); break;
    case 1: vm_push_number(L, in.number()); break;
    case 2: in.push_bytes(L, size_t(in.next() % 8)); break;
    case 3: in.push_bytes(L, size_t(in.next())); break;
    case 4:
        if (depth < MAX_DEPTH)
            push_table(L, in, depth + 1);
        else
            vm_push_number(L, 1);
        break;
    case 5: push_function(L); break;
    case 6: vm_push_boolean(L, in.next() & 1); break; // no writer takes booleans
    default: vm_push_string(L, "plain"); break;
    }
}

void push_table(qmVmState *L, Cursor &in, int depth) {
    if (!vm_check_stack(L, 4)) std::abort();
    vm_new_table(L);
    int next_index = 0;
    for (int n = in.next() % 9; n > 0; n--) {
        push_key(L, in, &next_index);
        push_value(L, in, depth);
        vm_direct_set(L, -3);
    }
}

// The table at idx as the JSON reader gives it back: string keys of digits (with a minus sign or not)
// become number keys and the others are lower-cased, recursively. False when two keys become one.
bool json_expected(qmVmState *L, int idx) {
    if (idx < 0) idx = vm_get_top(L) + idx + 1;
    if (!vm_check_stack(L, 5)) std::abort();
    vm_new_table(L);
    const int out = vm_get_top(L);
    std::map<std::string, bool> seen;
    vm_push_nil(L);
    while (vm_next(L, idx)) {
        if (vm_type(L, -2) == QM_TSTRING) {
            std::string k(vm_to_string(L, -2), vm_string_length(L, -2));
            const size_t first = !k.empty() && k[0] == '-' ? 1 : 0;
            bool digits = k.size() > first;
            for (size_t i = first; i < k.size() && digits; i++)
                digits = k[i] >= '0' && k[i] <= '9';
            if (digits) {
                vm_push_number(L, std::strtod(k.c_str(), nullptr));
            } else {
                text_lower_inplace(k.data());
                vm_push_bytes(L, k.data(), std::strlen(k.c_str()));
            }
        } else {
            vm_push_copy(L, -2);
        }
        const std::string key = canon(L, -1);
        if (seen[key]) return false;
        seen[key] = true;
        if (vm_type(L, -2) == QM_TTABLE) {
            if (!json_expected(L, -2)) return false;
        } else {
            vm_push_copy(L, -2);
        }
        vm_direct_set(L, out);
        vm_set_top(L, -2);
    }
    return true;
}

struct Input {
    Cursor in;
    bool json;
};

void check(qmVmState *L, void *d) {
    auto &input = *static_cast<Input *>(d);
    const char *adapter = input.json ? "default" : "inbuilt";
    push_table(L, input.in, 0);
    const int t = vm_get_top(L);
    qmMemoryBlock block{};
    int rc = serialize_table_memory(L, t, adapter, &block);
    if (rc) {
        // keys and values the format cannot hold
        if (rc != ERR_SERIALIZE && rc != ERR_WRONGUSAGE && rc != ERR_SERIALIZETYPE) std::abort();
        return;
    }
    qmMemoryReader reader{block.data, 0, block.size};
    rc = deserialize_table_memory(L, adapter, &reader);
    memory_block_free(&block);
    if (rc) std::abort(); // written, and refused by its own reader
    const std::string got = canon(L, -1);
    if (input.json) {
        if (!json_expected(L, t)) return;
        if (canon(L, -1) != got) std::abort();
    } else if (canon(L, t) != got) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    Input input{{data + 1, data + size}, (data[0] & 2) == 0};
    return run_check(data[0], check, &input);
}
