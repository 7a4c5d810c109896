// Fuzzes the JSON reader through the table routines. The first byte picks the text mode and whether an
// 8-bit script reads a UTF-8 text; the rest is the JSON text, handed over in blocks of varying size.
// Whatever reads and then writes must read back to an equal table: what the writer writes, its reader
// reads.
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

size_t read_blocks(void *u, void *buf, size_t n) {
    static const size_t sizes[] = {1, 7, 16384, 3, 5000};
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

// The value at idx as text, table entries sorted; -0 counts as 0, which is how JSON writes it.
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
    bool utf8_file; // the text is UTF-8 whatever the script's mode
};

void check(qmVmState *L, void *d) {
    const Input &in = *static_cast<Input *>(d);
    const int script = text_utf8_mode ? ENCODING_UTF8 : ENCODING_ISO8859_1;
    // (a UTF-8 script writing an 8-bit text loses the characters beyond 255, so that pair is left out)
    const int file = in.utf8_file ? ENCODING_UTF8 : script;
    const qmTagItem read_tags[] = {
        {SER_TAG_SOURCE_ENCODING, file}, {SER_TAG_TARGET_ENCODING, script}, {0, 0}};
    const qmTagItem write_tags[] = {
        {SER_TAG_SOURCE_ENCODING, script}, {SER_TAG_TARGET_ENCODING, file}, {0, 0}};
    const int top = vm_get_top(L);
    Blocks blocks{in.data, in.size};
    if (deserialize_with_plugin(L, "default", read_blocks, &blocks, read_tags, 0)) {
        if (vm_get_top(L) != top) std::abort();
        return;
    }
    const std::string first = canon(L, -1);
    std::string text;
    // numbers JSON cannot hold, and keys it cannot carry, are refused; anything written reads back
    if (serialize_with_plugin(L, -1, "default", write_string, &text, write_tags)) return;
    Blocks again{text.data(), text.size()};
    if (deserialize_with_plugin(L, "default", read_blocks, &again, read_tags, 0)) std::abort();
    if (canon(L, -1) != first) std::abort();
    vm_set_top(L, top);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    text_utf8_mode = data[0] & 1;
    Input in{reinterpret_cast<const char *>(data + 1), size - 1, (data[0] & 2) != 0};
    qmVmState *L = vm_open();
    if (!L) return 0;
    vm_run_protected(L, check, &in);
    vm_close(L);
    text_utf8_mode = 1;
    return 0;
}
