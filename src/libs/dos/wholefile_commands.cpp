// Whole-file commands (checksums, a file as a string and back, the FileLines iterator) and the virtual
// files: regions of files under names of their own, and strings that read like files.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/dos_internal.h"
#include "libs/dos/files.h"
#include "libs/dos/virtual_files.h"
#include "libs/encodings/md5.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "runtime/kept_names.h"
#include "runtime/streams.h"

namespace {

// Opens a named file for reading with the file adapters tried: null with 1045 and the name stored.
qmStream *open_read(const char *name, int *code) {
    qmStream *s = open_stream(name, STREAM_READ | STREAM_ADAPTERS, nullptr);
    if (!s) {
        set_error_string(name);
        *code = ERR_READFILE;
    }
    return s;
}

struct StreamHolder {
    qmStream *s;
    ~StreamHolder() { close_stream(s); }
};

constexpr int BLOCK = 65536;
constexpr int64_t kReserveMost = int64_t(64) << 20;

// A read of a whole file that failed: the file cannot be read, as when it does not open (1045 with its
// name); what was read of it is no answer.
int read_failed(const char *name) {
    set_error_string(name);
    return ERR_READFILE;
}

// The checksums' walk: the file named by argument 1, read in blocks handed to fn in order. Returns 0,
// or the error code to give when the name is empty or the file does not open or read.
template <class Fn> int each_block(qmVmState *L, Fn fn) {
    check_args(L, 1, 1, 0, 0);
    const char *name = arg_check_string(L, 1, nullptr);
    if (!*name) return ERR_WRONGUSAGE;
    int code = 0;
    StreamHolder h{open_read(name, &code)};
    if (!h.s) return code;
    std::string buffer(BLOCK, '\0');
    for (;;) {
        const int64_t got = read_stream_raw(h.s, buffer.data(), BLOCK);
        if (got < 0) return read_failed(name);
        // nothing came: the end, unless the stream says otherwise (an adapter that delivers nothing)
        if (got == 0) return stream_at_end(h.s) ? 0 : read_failed(name);
        fn(buffer.data(), got);
    }
}

// The "FILE*" userdata of FileLines: the stream it reads, null once closed.
struct LinesState {
    qmStream *stream;
};

// The iterators whose stream is open. The userdata are collected only when the engine closes, after the
// runtime and with it the file adapters' calls are gone: shutdown closes their streams before, so that an
// adapter's file is closed by the adapter.
std::vector<LinesState *> open_lines;

void close_lines(LinesState *d) {
    if (!d->stream) return;
    close_stream(d->stream);
    d->stream = nullptr;
    std::erase(open_lines, d);
}

int lines_iterate(qmVmState *L) {
    auto *d = static_cast<LinesState *>(userdata_test(L, vm_upvalue_index(1), "FILE*"));
    if (!d || !d->stream) return 0;
    qmStream *s = d->stream;
    if (stream_at_end(s)) {
        close_lines(d);
        return 0;
    }
    char line[1024];
    int n = 0, taken = 0;
    while (taken < 1024) {
        const int c = read_stream_byte(s);
        if (c < 0) {
            if (stream_at_end(s)) break;
            // a byte that failed to come is no end of the line: the loop ends with the read error, and
            // the iterator with it
            close_lines(d);
            return ERR_READ;
        }
        taken++;
        if (c == '\n') break;
        if (c == '\r') continue;
        line[n++] = char(c);
    }
    // a zero byte ends the text early
    const void *nul = std::memchr(line, 0, size_t(n));
    vm_push_bytes(L, line, nul ? size_t(static_cast<const char *>(nul) - line) : size_t(n));
    return 1;
}

} // namespace

int file_lines_gc(qmVmState *L) {
    if (auto *d = static_cast<LinesState *>(userdata_test(L, 1, "FILE*"))) close_lines(d);
    return 0;
}

void close_file_lines() {
    while (!open_lines.empty())
        close_lines(open_lines.back());
}

int cmd_crc32(qmVmState *L) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const int code = each_block(L, [&](const char *p, int64_t n) {
        crc = crc32(crc, reinterpret_cast<const Bytef *>(p), uInt(n));
    });
    if (code) return code;
    vm_push_number(L, double(uint32_t(crc)));
    return 1;
}

int cmd_md5(qmVmState *L) {
    qmMD5Context ctx;
    md5_init(&ctx);
    const int code = each_block(L, [&](const char *p, int64_t n) { md5_update(&ctx, p, long(n)); });
    if (code) return code;
    uint8_t digest[16];
    md5_final(&ctx, digest);
    char hex[MD5_HEX_SIZE];
    md5_hex(digest, hex);
    vm_push_string(L, hex);
    return 1;
}

int cmd_file_to_string(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int redirected = 0;
    const char *name = arg_check_file_name(L, 1, 0, &redirected);
    int code = 0;
    StreamHolder h{open_read(name, &code)};
    if (!h.s) return code;
    constexpr int PIECE = 16384;
    std::string data;
    try {
        const int64_t size = get_stream_size(h.s);
        // a size a file adapter tells is only a hint: room for more comes as the bytes do
        if (size > 0) data.reserve(size_t(std::min<int64_t>(size, kReserveMost)));
        for (;;) {
            const size_t at = data.size();
            data.resize(at + PIECE);
            const int64_t got = read_stream(h.s, data.data() + at, PIECE);
            if (got < 0) return read_failed(name);
            data.resize(at + size_t(got));
            // A short block ends the file where the stream is at its end; an adapter may deliver less
            // than asked before it, and is read on, until it delivers nothing short of the end.
            if (got < PIECE && stream_at_end(h.s)) break;
            if (got == 0) return read_failed(name);
        }
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    vm_push_bytes(L, data.data(), data.size());
    vm_push_number(L, double(data.size()));
    return 2;
}

int cmd_string_to_file(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    size_t length = 0;
    const char *data = arg_check_string(L, 1, &length);
    size_t name_length = 0;
    const char *name = arg_check_string(L, 2, &name_length);
    qmStream *s = std::strlen(name) == name_length
                      ? open_stream(name, STREAM_WRITE | STREAM_REPLACE | STREAM_ADAPTERS, nullptr)
                      : nullptr;
    if (!s) {
        set_error_string(name);
        return ERR_WRITEFILE;
    }
    const bool written = write_stream(s, data, int64_t(length)) == int64_t(length);
    // a short text waits in the buffer until the close
    return finish_written_stream(s, written ? 0 : ERR_WRITE);
}

int cmd_file_lines(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int redirected = 0;
    const char *name = arg_check_file_name(L, 1, 0, &redirected);
    auto *d = static_cast<LinesState *>(vm_new_userdata(L, sizeof(LinesState)));
    d->stream = nullptr;
    metatable_push(L, "FILE*");
    vm_set_metatable(L, -2);
    int code = 0;
    d->stream = open_read(name, &code);
    if (!d->stream) return code;
    try {
        open_lines.push_back(d);
    } catch (const std::bad_alloc &) {
        close_stream(d->stream);
        d->stream = nullptr;
        return ERR_MEM;
    }
    vm_push_command(L, lines_iterate, 1);
    return 1;
}

int cmd_define_virtual_file(qmVmState *L) {
    check_args(L, 4, 4, 0, 0);
    int redirected = 0;
    const char *file = arg_check_file_name(L, 1, 0, &redirected);
    // a copy, since the redirect's buffer is shared; and the region names bytes of the file named now, so
    // its container path does not follow a change of folder
    const std::string name_of_file = fixed_file_name(L, file, KEPT_TO_MAKE);
    const int offset = arg_check_integer(L, 2);
    const int size = arg_check_integer(L, 3);
    const char *embedded = arg_check_string(L, 4, nullptr);
    char out[VIRTUAL_NAME_SIZE];
    if (const int code = define_region(name_of_file.c_str(), offset, size, embedded, out, sizeof out))
        return code;
    vm_push_string(L, out);
    return 1;
}

int cmd_define_virtual_file_from_string(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    size_t length = 0;
    const char *data = arg_check_string(L, 1, &length);
    const char *name = arg_check_string(L, 2, nullptr);
    const int writable = arg_opt_integer(L, 3, 0);
    if (!*name) return ERR_WRONGUSAGE;
    char out[VIRTUAL_NAME_SIZE];
    if (!define_virtual_file(L, name, writable, data, int64_t(length), 1, out)) return ERR_MEM;
    vm_push_string(L, out);
    return 1;
}

int cmd_undefine_virtual_string_file(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *name = arg_check_string(L, 1, nullptr);
    qmVirtualFile *record = nullptr;
    if (std::strncmp(name, ":::chunkS", 9) != 0 ||
        !parse_chunk_name(name, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, &record) || !record)
        return ERR_WRONGUSAGE;
    free_virtual_file(L, record);
    return 0;
}

int cmd_get_asset(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    size_t length = 0;
    const char *name = arg_check_string(L, 1, &length);
    vm_push_bytes(L, name, length);
    return 1;
}
