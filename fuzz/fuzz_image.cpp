// Fuzzes the table and function image readers. The first byte picks the text mode and the reader (a
// table from memory, a table or function image from a stream that hands its bytes over in blocks of
// varying size, or the bare item stream); whatever reads must write again, read back, and compare
// equal to what was read first.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/api.h"
#include "libs/encodings/images.h"
#include "text/encoding.h"

namespace {

struct Blocks {
    const char *data;
    size_t size, pos = 0, calls = 0;
};

// Block sizes cycle through a few values so that items straddle the reads.
size_t read_blocks(void *u, void *buf, size_t n) {
    static const size_t sizes[] = {1, 7, 64, 3, 4096};
    auto *b = static_cast<Blocks *>(u);
    size_t give = sizes[b->calls++ % 5];
    if (give > n) give = n;
    if (give > b->size - b->pos) give = b->size - b->pos;
    std::copy(b->data + b->pos, b->data + b->pos + give, static_cast<char *>(buf));
    b->pos += give;
    return give;
}

size_t write_string(void *u, const void *p, size_t n) {
    static_cast<std::string *>(u)->append(static_cast<const char *>(p), n);
    return n;
}

int collect(qmVmState *, const void *p, size_t n, void *d) {
    write_string(d, p, n);
    return 0;
}

// The value at idx as text, table entries sorted, so that equal tables give equal texts.
std::string canon(qmVmState *L, int idx) {
    if (idx < 0) idx = vm_get_top(L) + idx + 1;
    char buf[40];
    switch (vm_type(L, idx)) {
    case QM_TNUMBER: {
        const double d = vm_to_number(L, idx);
        std::snprintf(buf, sizeof buf, "n%.17g", d == 0 ? 0.0 : d);
        return buf;
    }
    case QM_TSTRING: return "s" + std::string(vm_to_string(L, idx), vm_string_length(L, idx)) + "\x01";
    case QM_TFUNCTION: {
        std::string chunk;
        vm_dump_function(L, idx, collect, &chunk);
        return "f" + std::to_string(chunk.size()) + chunk;
    }
    case QM_TTABLE: {
        std::vector<std::string> items;
        if (!vm_check_stack(L, 3)) std::abort();
        vm_push_nil(L);
        while (vm_next(L, idx)) {
            items.push_back(canon(L, -2) + "=" + canon(L, -1));
            vm_set_top(L, -2);
        }
        std::sort(items.begin(), items.end());
        std::string out = "{";
        for (const std::string &i : items)
            out += i + ",";
        return out + "}";
    }
    default: return "?";
    }
}

struct Input {
    const char *data;
    size_t size;
    int mode;
};

void check(qmVmState *L, void *d) {
    const Input &in = *static_cast<Input *>(d);
    Blocks blocks{in.data, in.size};
    qmImageStream stream{read_blocks, nullptr, &blocks};
    qmMemoryReader memory{in.data, 0, in.size};
    const int top = vm_get_top(L);
    int rc;
    switch (in.mode) {
    case 0: rc = deserialize_table_memory(L, "inbuilt", &memory); break;
    case 1: rc = read_table_image(L, &stream); break;
    case 2: rc = read_function_image(L, &stream); break;
    default: rc = deserialize_value(L, nullptr, nullptr, &stream, nullptr, 0); break;
    }
    if (rc) {
        if (vm_get_top(L) != top) std::abort();
        return;
    }
    if (vm_get_top(L) != top + 1) std::abort();
    const std::string first = canon(L, -1);
    std::string image;
    qmImageStream out{nullptr, write_string, &image};
    if (in.mode == 2) {
        // a function that loaded dumps and loads again to the same chunk
        if (write_function_image(L, -1, in.size & 1, 0, 0, &out)) std::abort();
        Blocks again{image.data(), image.size()};
        qmImageStream back{read_blocks, nullptr, &again};
        if (read_function_image(L, &back)) std::abort();
    } else {
        if (in.size & 1 ? serialize_table_text(L, -1, 0, 1, &out)
                        : serialize_table_file(L, -1, "", &out, nullptr))
            std::abort();
        Blocks again{image.data(), image.size()};
        qmImageStream back{read_blocks, nullptr, &again};
        if (read_table_image(L, &back)) std::abort();
    }
    if (canon(L, -1) != first) std::abort();
    vm_set_top(L, top);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    text_utf8_mode = data[0] & 1;
    Input in{reinterpret_cast<const char *>(data + 1), size - 1, (data[0] >> 1) & 3};
    qmVmState *L = vm_open();
    if (!L) return 0;
    // engine errors (out of memory in a huge but well-formed image) are an outcome, not a fault
    vm_run_protected(L, check, &in);
    vm_close(L);
    text_utf8_mode = 1;
    return 0;
}
