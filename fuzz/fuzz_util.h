// Shared by the fuzzers that read tables: a stream that hands its bytes over in blocks of cycling
// sizes, a writer into a string, a canonical text of any stack value (so that equal tables give equal
// texts), and the driver that runs one check on a fresh engine in the text mode of the first byte.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "charset/encoding.h"
#include "engine/api.h"

namespace fuzz {

// Five block sizes, cycled so that items straddle the reads.
using BlockSizes = size_t[5];

struct Blocks {
    const char *data;
    size_t size;
    const BlockSizes &sizes;
    size_t pos = 0, calls = 0;
};

inline size_t read_blocks(void *u, void *buf, size_t n) {
    auto *b = static_cast<Blocks *>(u);
    size_t give = b->sizes[b->calls++ % 5];
    if (give > n) give = n;
    if (give > b->size - b->pos) give = b->size - b->pos;
    std::copy(b->data + b->pos, b->data + b->pos + give, static_cast<char *>(buf));
    b->pos += give;
    return give;
}

inline size_t write_string(void *u, const void *p, size_t n) {
    static_cast<std::string *>(u)->append(static_cast<const char *>(p), n);
    return n;
}

inline int collect(qmVmState *, const void *p, size_t n, void *d) {
    write_string(d, p, n);
    return 0;
}

// The value at idx as text, table entries sorted; -0 counts as 0, which is how JSON writes it.
inline std::string canon(qmVmState *L, int idx) {
    if (idx < 0) idx = vm_get_top(L) + idx + 1;
    char buf[40];
    switch (vm_type(L, idx)) {
    case QM_TNUMBER: {
        const double d = vm_to_number(L, idx);
        std::snprintf(buf, sizeof buf, "n%.17g", d == 0 ? 0.0 : d);
        return buf;
    }
    case QM_TSTRING: {
        std::string text = "s";
        text.append(vm_to_string(L, idx), vm_string_length(L, idx));
        text += '\x01';
        return text;
    }
    case QM_TFUNCTION: {
        std::string chunk;
        vm_dump_function(L, idx, collect, &chunk);
        std::string text = "f";
        text += std::to_string(chunk.size());
        text += chunk;
        return text;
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

// Runs check(L, input) protected on a fresh engine, in the text mode that bit 0 of first picks. Engine
// errors (out of memory in a huge but well-formed input) are an outcome, not a fault.
inline int run_check(uint8_t first, void (*check)(qmVmState *, void *), void *input) {
    text_utf8_mode = first & 1;
    qmVmState *L = vm_open();
    if (L) {
        vm_run_protected(L, check, input);
        vm_close(L);
    }
    text_utf8_mode = 1;
    return 0;
}

} // namespace fuzz
