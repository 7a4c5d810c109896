// Fuzz target for the dos library's reading commands on the input as a file: lines, characters and
// strings under every pair of file and requested encoding, bytes, typed values, positions, table and
// function images, the line iterator and the checksums. Nothing may read outside the file's bytes, and
// every failure must be an error code.
// Input: flags (bit 0 UTF-8 mode, bits 1-2 the file's encoding -1, 0, 1 or 2), the count of command
// bytes (at most 32), the command bytes, then the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/api.h"
#include "engine/vm.h"
#include "fuzz_util.h"
#include "libs/dos/dos_commands.h"
#include "libs/dos/virtual_files.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/streams.h"

namespace {

struct Input {
    const uint8_t *ops;
    size_t op_count;
    int encoding;
    const std::vector<char> *file;
    const char *name;
};

// Calls the global command with numeric arguments (a nil id stands for none); any result is fine, an
// error must be an error code.
void command(qmVmState *L, const char *name, std::initializer_list<double> args, bool first_is_name = false,
             const char *text = nullptr) {
    vm_set_top(L, 0);
    vm_push_string(L, name);
    vm_get_field(L, VM_GLOBALS_INDEX);
    int n = 0;
    if (first_is_name) {
        vm_push_string(L, text);
        n++;
    }
    for (double a : args) {
        vm_push_number(L, a);
        n++;
    }
    const int code = vm_protected_call(L, n, -1, 0);
    if (code != 0 && (code < 1000 || code > 1700)) std::abort();
    vm_set_top(L, 0);
}

void check(qmVmState *L, void *p) {
    auto *in = static_cast<Input *>(p);
    runtime_attrs.quiet = 1;
    if (open_dos_library(L)) return;
    // a copy of the bytes in a block of exactly their size, so that any read past the file is caught
    char name[VIRTUAL_NAME_SIZE];
    const std::vector<char> &file = *in->file;
    if (!define_virtual_file(L, "fuzz.bin", 1, file.data(), int64_t(file.size()), 0, name)) return;
    in->name = name;
    vm_set_top(L, 0);
    vm_push_string(L, "openfile");
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_number(L, 1);
    vm_push_string(L, in->name);
    if (vm_protected_call(L, 2, 0, 0)) std::abort();
    command(L, "setfileencoding", {1, double(in->encoding)});
    for (size_t i = 0; i < in->op_count; i++) {
        const uint8_t op = in->ops[i];
        const int arg = op >> 4;
        switch (op & 15) {
        case 0: command(L, "readline", {1, double(arg & 1)}); break;
        case 1: command(L, "readchr", {1, double(arg % 4) - 1}); break;
        case 2: command(L, "readstring", {1, double(arg >> 2), double(arg % 4) - 1}); break;
        case 3: command(L, "readbytes", {1, double(arg)}); break;
        case 4: command(L, "readshort", {1, double(arg & 3)}); break;
        case 5: command(L, "readint", {1, double(arg & 13)}); break;
        case 6: command(L, "readfloat", {1, arg & 1 ? 4.0 : 8.0, double(arg >> 1 & 1)}); break;
        case 7: command(L, "readbyte", {1, double(arg & 2)}); break;
        case 8: command(L, "readtable", {1}); break;
        case 9: command(L, "readfunction", {1}); break;
        case 10: command(L, "seek", {1, double(arg) - 1, double(arg % 3)}); break;
        case 11: command(L, "eof", {1}); break;
        case 12: command(L, "setiomode", {double(arg & 1)}); break;
        case 13: command(L, "crc32", {}, true, in->name); break;
        case 14: command(L, "md5", {}, true, in->name); break;
        default: command(L, "filetostring", {}, true, in->name); break;
        }
    }
    // the line iterator over the whole file
    vm_set_top(L, 0);
    vm_push_string(L, "filelines");
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_string(L, in->name);
    if (vm_protected_call(L, 1, 1, 0) == 0) {
        for (int guard = 0; guard < 100000; guard++) {
            vm_push_copy(L, 1);
            if (vm_protected_call(L, 0, 1, 0)) std::abort();
            const bool end = vm_type(L, -1) == QM_TNIL;
            vm_set_top(L, 1);
            if (end) break;
        }
    }
    vm_set_top(L, 0);
    command(L, "setiomode", {0});
    dos_shutdown(L);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t ops = data[1] < 32 ? data[1] : 32;
    if (ops > size - 2) ops = size - 2;
    const std::vector<char> file(data + 2 + ops, data + size);
    Input in{data + 2, ops, (data[0] >> 1 & 3) - 1, &file, nullptr};
    fuzz::run_check(data[0], check, &in);
    object_registry_reset();
    command_reset();
    return 0;
}
