// Streams: opening a name as an adapter file, memory data or an OS file, the I/O operations on each,
// seek emulation for adapter streams that cannot seek, fixed-width values, and the whole-file copy and
// load that also handle files of unknown size (pipes, standard streams).
#include "runtime/streams.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"

// streams_virtual.cpp
bool find_memory_block(const char *name, const void **block, uint32_t *size);
void streams_virtual_reset();

qmStreamAdapterCalls stream_adapter_calls = {};

namespace {

constexpr int64_t BLOCK_SIZE = 16384;
constexpr int64_t MEMORY_GROWTH = 65536;
constexpr int OS_FLAGS = STREAM_READ | STREAM_WRITE | STREAM_READWRITE | STREAM_UTF8_NAME;

bool writes(int mode) {
    return (mode & (STREAM_WRITE | STREAM_READWRITE)) != 0;
}

int adapter_mode(int mode) {
    int m = (mode & STREAM_WRITE)       ? ADAPTER_MODE_WRITE
            : (mode & STREAM_READWRITE) ? ADAPTER_MODE_READWRITE
                                        : ADAPTER_MODE_READ;
    return m | (mode & STREAM_EMULATE_SEEK);
}

qmStream *fail(qmStream *s) {
    if (s->owns_memory) qmos_free(s->memory);
    qmos_free(s);
    return nullptr;
}

// Offers the name to the file adapters; true when one took the stream.
bool open_by_adapter(qmStream *s, const char *name, int mode, const char *loader, const char *embedded,
                     const char *path, unsigned offset, unsigned size, bool region) {
    if (!stream_adapter_calls.open) return false;
    qmTagItem tags[5];
    int n = 0;
    tags[n++] = {STREAMTAG_FLAGS, intptr_t(&s->adapter_flags)};
    if (s->memory) {
        tags[n++] = {STREAMTAG_DATA, intptr_t(s->memory->data)};
        tags[n++] = {STREAMTAG_SIZE, intptr_t(s->memory->size)};
    } else if (region) {
        tags[n++] = {STREAMTAG_PATH, intptr_t(path)};
        tags[n++] = {STREAMTAG_OFFSET, intptr_t(offset)};
        tags[n++] = {STREAMTAG_SIZE, intptr_t(size)};
    }
    tags[n] = {0, 0};
    // Adapters take names in the program's encoding; a name marked as UTF-8 is narrowed for them.
    char *narrow = nullptr;
    const char *given = s->virtual_name ? embedded : name;
    if ((mode & STREAM_UTF8_NAME) && !text_utf8_mode && !s->virtual_name) {
        narrow = utf8_to_latin1(name, 0);
        if (!narrow) return false;
        given = narrow;
    }
    void *handle = nullptr;
    pluginhandleinfo *adapter =
        stream_adapter_calls.open(loader, given, adapter_mode(mode), tags, s->virtual_name, &handle);
    std::free(narrow);
    if (!adapter) {
        s->adapter_flags = 0;
        return false;
    }
    if (s->owns_memory) qmos_free(s->memory);
    s->memory = nullptr;
    s->owns_memory = 0;
    s->adapter = adapter;
    s->adapter_handle = handle;
    s->mode = adapter_mode(mode);
    return true;
}

// Reads and drops n bytes of an adapter stream; false on a short read.
bool skip_adapter_bytes(qmStream *s, int64_t n) {
    if (n <= 0) return true;
    auto *scratch = static_cast<unsigned char *>(qmos_alloc(int(n < BLOCK_SIZE ? n : BLOCK_SIZE), 0));
    if (!scratch) return false;
    bool ok = true;
    while (ok && n > 0) {
        const int64_t step = n < BLOCK_SIZE ? n : BLOCK_SIZE;
        ok = stream_adapter_calls.read &&
             stream_adapter_calls.read(s->adapter, s->adapter_handle, scratch, step) == step;
        n -= step;
    }
    qmos_free(scratch);
    return ok;
}

int64_t seek_adapter(qmStream *s, int64_t offset, int mode) {
    if (!stream_adapter_calls.seek) return -1;
    auto seek = [s](int64_t o, int m) {
        return stream_adapter_calls.seek(s->adapter, s->adapter_handle, o, m);
    };
    if (!(s->adapter_flags & STREAM_ADAPTER_NOSEEK)) return seek(offset, mode);
    if (offset == 0 && (mode == STREAM_SEEK_CURRENT || mode == STREAM_SEEK_BEGINNING))
        return seek(offset, mode);
    if (mode != STREAM_SEEK_CURRENT && mode != STREAM_SEEK_BEGINNING) return -1;
    if (!(s->mode & STREAM_EMULATE_SEEK)) return -1;
    const int64_t current = seek(0, STREAM_SEEK_CURRENT);
    if (current < 0) return -1;
    int64_t target = offset;
    if (mode == STREAM_SEEK_CURRENT && __builtin_add_overflow(current, offset, &target)) return -1;
    if (target < 0) return -1;
    if (target < current) {
        if (seek(0, STREAM_SEEK_BEGINNING) < 0 || !skip_adapter_bytes(s, target)) return -1;
    } else if (!skip_adapter_bytes(s, target - current)) {
        return -1;
    }
    return current;
}

int64_t write_memory(qmStream *s, const void *data, int64_t n) {
    qmVirtualFile *vf = s->memory;
    if (!vf->writable || !writes(s->mode) || n <= 0) return 0;
    int64_t end;
    if (__builtin_add_overflow(s->position, n, &end)) return 0;
    // The data may lie in the file's own buffer (a memory block over the file): it moves with the buffer
    // and may overlap the place it goes to.
    const auto from = reinterpret_cast<uintptr_t>(data), base = reinterpret_cast<uintptr_t>(vf->data);
    const bool own = vf->data && from >= base && from - base < uintptr_t(vf->capacity);
    const size_t own_at = own ? size_t(from - base) : 0;
    if (end > vf->capacity) {
        const int64_t steps = (end - vf->capacity + MEMORY_GROWTH - 1) / MEMORY_GROWTH;
        int64_t capacity;
        if (__builtin_mul_overflow(steps, MEMORY_GROWTH, &capacity) ||
            __builtin_add_overflow(capacity, vf->capacity, &capacity))
            return 0;
        void *grown = std::realloc(vf->data, size_t(capacity));
        if (!grown) return 0;
        vf->data = static_cast<unsigned char *>(grown);
        vf->capacity = capacity;
    }
    std::memmove(vf->data + s->position, own ? vf->data + own_at : data, size_t(n));
    // past the end (another writer cut the file short): the gap reads as zeros, as a file's does
    if (s->position > vf->size) std::memset(vf->data + vf->size, 0, size_t(s->position - vf->size));
    s->position = end;
    if (end > vf->size) vf->size = end;
    return n;
}

int64_t seek_memory(qmStream *s, int64_t offset, int mode) {
    const int64_t previous = s->position;
    int64_t base;
    switch (mode) {
    case STREAM_SEEK_CURRENT: base = s->position; break;
    case STREAM_SEEK_BEGINNING: base = 0; break;
    case STREAM_SEEK_END: base = s->memory->size; break;
    default: return -1;
    }
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target)) return -1;
    if (target > s->memory->size) target = s->memory->size;
    if (target < 0) target = 0;
    s->position = target;
    return previous;
}

// The status of the file on disk that a name leads to; a region counts as its container file. False
// for memory, standard streams and names that lead nowhere.
bool stat_name(const char *name, struct stat *st) {
    if (is_memory_name(name) || std::strncmp(name, "::std", 5) == 0) return false;
    std::string path;
    if (is_chunk_name(name)) {
        qmVirtualFile *vf = nullptr;
        if (!split_chunk_name(name, nullptr, nullptr, nullptr, &path, &vf) || vf || path.empty())
            return false;
        name = path.c_str();
    }
    // a native name past the system's limit could not be examined anyway
    char native[QMOS_PATH_SIZE];
    return qmos_native_path(name, native, sizeof native, 1) && stat(native, st) == 0;
}

// The status of a stream's file on disk; false for adapter and memory streams.
bool stat_stream(const qmStream *s, struct stat *st) {
    return !s->adapter && !s->memory && s->file && s->file->file && !s->file->standard_stream &&
           fstat(fileno(s->file->file), st) == 0;
}

bool same_status(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The virtual file a name leads to; null for any other name.
const qmVirtualFile *virtual_file_named(const char *name) {
    qmVirtualFile *vf = nullptr;
    if (!is_chunk_name(name) || !split_chunk_name(name, nullptr, nullptr, nullptr, nullptr, &vf))
        return nullptr;
    return vf;
}

// The virtual file a stream reads or writes, also the one a replacing stream's new content goes to.
const qmVirtualFile *memory_of(const qmStream *s) {
    return s->replaced_memory ? s->replaced_memory : s->memory;
}

// A whole new content for a writable virtual file goes into a record of the stream's own, so that the
// file's readers (the very source of the write among them) go on reading the old content, and a failed
// write leaves it whole. The file stays in use until the close.
qmStream *replace_memory(qmStream *s) {
    auto *fresh = static_cast<qmVirtualFile *>(qmos_alloc(int(sizeof(qmVirtualFile)), 1));
    if (!fresh) {
        virtual_file_let_go(s->memory);
        s->memory = nullptr;
        return fail(s);
    }
    fresh->writable = 1;
    fresh->string_ref = fresh->record_ref = -1;
    fresh->name = s->memory->name;
    s->replaced_memory = s->memory;
    s->memory = fresh;
    s->owns_memory = 1;
    return s;
}

// The close of a replacing stream on a virtual file: a clean write's buffer takes the old one's place
// (1); a failed one goes and the file keeps its content (0). A file undefined meanwhile takes nothing.
int put_memory_in_place(qmStream *s) {
    qmVirtualFile *vf = s->replaced_memory, *fresh = s->memory;
    const bool keep = !s->write_failed && !vf->detached;
    if (keep && !fresh->data) {
        vf->size = 0; // nothing written: the file keeps its buffer, empty
    } else if (keep) {
        qmos_free(vf->data);
        vf->data = fresh->data;
        vf->capacity = fresh->capacity;
        vf->size = fresh->size;
    } else {
        qmos_free(fresh->data);
    }
    fresh->data = nullptr;
    virtual_file_let_go(vf);
    return keep ? 1 : 0;
}

// Copying a file onto itself would truncate the source before a byte of it is read.
bool same_file(qmStream *in, const char *destination) {
    struct stat a, b;
    return stat_stream(in, &a) && stat_name(destination, &b) && same_status(a, b);
}

bool rewind_given(qmStream *s) {
    return seek_stream(s, 0, STREAM_SEEK_BEGINNING) >= 0;
}

} // namespace

bool loader_admits_inbuilt(const char *loader) {
    if (!loader || !*loader || text_compare_nocase(loader, "default") == 0) return true;
    for (const char *p = loader;;) {
        const char *bar = std::strchr(p, '|');
        const size_t n = bar ? size_t(bar - p) : std::strlen(p);
        if (n == 7 && text_compare_nocase_len(p, "inbuilt", 7) == 0) return true;
        if (!bar) return false;
        p = bar + 1;
    }
}

// ---------------------------------------------------------------------------------------------------
// Opening and closing

qmStream *open_stream(const char *name, int mode, const char *loader) {
    if (!name) return nullptr;
    auto *s = static_cast<qmStream *>(qmos_alloc(int(sizeof(qmStream)), 1));
    if (!s) return nullptr;
    unsigned offset = 0, size = 0;
    std::string embedded, path;
    bool region = false;

    if (is_chunk_name(name)) {
        qmVirtualFile *vf = nullptr;
        if (!split_chunk_name(name, &offset, &size, &embedded, &path, &vf)) return fail(s);
        if (vf) {
            if (writes(mode) && !vf->writable) return fail(s);
            s->memory = vf;
        } else {
            region = true;
        }
        s->virtual_name = 1;
    } else if (is_memory_name(name)) {
        const void *block;
        uint32_t length;
        if (writes(mode) || !find_memory_block(name, &block, &length)) return fail(s);
        auto *record = static_cast<qmVirtualFile *>(qmos_alloc(int(sizeof(qmVirtualFile)), 1));
        if (!record) return fail(s);
        record->string_ref = record->record_ref = -1;
        record->data = static_cast<unsigned char *>(const_cast<void *>(block));
        record->capacity = record->size = length;
        record->name = "Unnamed";
        s->memory = record;
        s->owns_memory = 1;
        s->virtual_name = 1;
        embedded = "Unnamed";
    }

    if ((mode & STREAM_ADAPTERS) &&
        open_by_adapter(s, name, mode, loader, embedded.c_str(), path.c_str(), offset, size, region))
        return s;

    s->mode = mode;
    if (s->memory) {
        if (!s->owns_memory) virtual_file_use(s->memory);
        // A whole new content comes in place, as for a file, while a handle writes the file.
        if ((mode & STREAM_REPLACE) && (mode & STREAM_WRITE) && !s->memory->writers) return replace_memory(s);
        if (!s->owns_memory && writes(mode)) s->memory->writers++;
        // Writing replaces a virtual file as it replaces a file.
        if (mode & STREAM_WRITE) s->memory->size = 0;
        return s;
    }
    if (!loader_admits_inbuilt(loader)) return fail(s);
    if ((mode & STREAM_REPLACE) && (mode & STREAM_WRITE)) {
        const int replacing = qmos_open_replacement(
            name, mode & OS_FLAGS, (mode & STREAM_PRIVATE) ? 0600 : 0666, &s->file, &s->replacement);
        if (replacing < 0) return fail(s);
        if (replacing > 0) return s;
    }
    s->file = qmos_open_file(name, mode & OS_FLAGS);
    if (!s->file) return fail(s);
    return s;
}

namespace {

// close_stream, which also tells a new file that was whole but could not take the old one's name: then
// *unplaced holds the name to report.
int close_telling(qmStream *stream, std::string *unplaced) {
    if (!stream) return 0;
    int result;
    if (stream->adapter)
        result = stream_adapter_calls.close
                     ? stream_adapter_calls.close(stream->adapter, stream->adapter_handle)
                     : 0;
    else if (stream->replaced_memory)
        result = put_memory_in_place(stream);
    else if (stream->memory) {
        result = 1;
        if (!stream->owns_memory && writes(stream->mode)) stream->memory->writers--;
        if (!stream->owns_memory) virtual_file_let_go(stream->memory);
    } else if (stream->replacement) {
        const std::string name = unplaced && stream->file ? stream->file->name : "";
        int not_placed = 0;
        result =
            qmos_finish_replacement(stream->file, stream->replacement, !stream->write_failed, &not_placed);
        if (not_placed && unplaced) *unplaced = name;
    } else
        result = qmos_close_file(stream->file);
    if (stream->owns_memory) qmos_free(stream->memory);
    qmos_free(stream);
    return result;
}

// The code of a written stream whose close failed: 1052 with the name for a whole new file that could
// not take the old one's name (no full disk is to blame), else the caller's code.
int close_failure(const std::string &unplaced, int otherwise) {
    if (unplaced.empty()) return otherwise;
    set_error_string(unplaced.c_str());
    return ERR_WRITEFILE;
}

} // namespace

int close_stream(qmStream *stream) {
    return close_telling(stream, nullptr);
}

void discard_stream(qmStream *stream) {
    if (stream) stream->write_failed = 1;
    close_stream(stream);
}

int finish_written_stream(qmStream *stream, int result) {
    if (!result) return close_written_stream(stream);
    discard_stream(stream);
    return result;
}

int finish_saved_stream(qmStream *stream, int result) {
    if (result) {
        discard_stream(stream);
        return result;
    }
    std::string unplaced;
    return close_telling(stream, &unplaced) ? 0 : close_failure(unplaced, ERR_CLOSEFILE);
}

int names_same_file(const char *a, const char *b) {
    if (!a || !b) return 0;
    const qmVirtualFile *va = virtual_file_named(a), *vb = virtual_file_named(b);
    if (va || vb) return va == vb ? 1 : 0;
    struct stat sa, sb;
    return stat_name(a, &sa) && stat_name(b, &sb) && same_status(sa, sb) ? 1 : 0;
}

int stream_on_file(const qmStream *stream, unsigned long long device, unsigned long long inode) {
    struct stat st;
    return stream && stat_stream(stream, &st) && st.st_dev == device && st.st_ino == inode ? 1 : 0;
}

int streams_same_file(const qmStream *a, const qmStream *b) {
    if (a == b) return 1;
    const qmVirtualFile *ma = memory_of(a), *mb = memory_of(b);
    if (ma && mb) return ma == mb || (ma->data && ma->data == mb->data);
    struct stat sa, sb;
    return stat_stream(a, &sa) && stat_stream(b, &sb) && same_status(sa, sb) ? 1 : 0;
}

int file_readable(const char *name, const char *loader) {
    qmStream *s = open_stream(name, STREAM_READ | STREAM_ADAPTERS, loader);
    if (!s) return 0;
    close_stream(s);
    return 1;
}

int probe_file(const char *name, const char *loader, int *not_plain) {
    if (is_chunk_name(name)) {
        if (not_plain) *not_plain = 1;
        return 0;
    }
    qmStream *s = open_stream(name, STREAM_READ | STREAM_ADAPTERS, loader);
    if (!s) {
        set_error_string(name);
        return ERR_READFILE;
    }
    if (not_plain) *not_plain = (s->adapter || s->memory) ? 1 : 0;
    close_stream(s);
    return 0;
}

const char *stream_adapter_name(const qmStream *stream) {
    if (!stream || !stream->adapter || !stream_adapter_calls.module_name) return nullptr;
    return stream_adapter_calls.module_name(stream->adapter);
}

int stream_adapter_flags(const qmStream *stream) {
    return stream ? stream->adapter_flags : 0;
}

int stream_is_noseek(const qmStream *stream) {
    return stream && stream->adapter && (stream->adapter_flags & STREAM_ADAPTER_NOSEEK) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------
// Input and output

int64_t read_stream(qmStream *s, void *buffer, int64_t n) {
    if (n <= 0) return 0;
    int64_t got;
    if (s->adapter) {
        got = stream_adapter_calls.read ? stream_adapter_calls.read(s->adapter, s->adapter_handle, buffer, n)
                                        : 0;
    } else if (s->memory) {
        const int64_t left = s->memory->size - s->position;
        if (left <= 0) return 0;
        if (n > left) n = left;
        // the buffer may be a memory block over this very file
        std::memmove(buffer, s->memory->data + s->position, size_t(n));
        s->position += n;
        return n;
    } else {
        got = qmos_read_file(s->file, buffer, n);
    }
    s->read_failed = got < 0;
    if (got >= 0) return got;
    s->read_failures++;
    return -1;
}

int64_t read_stream_raw(qmStream *s, void *buffer, int64_t n) {
    return read_stream(s, buffer, n);
}

int64_t write_stream(qmStream *s, const void *data, int64_t n) {
    if (n <= 0) return 0;
    int64_t put;
    if (s->adapter)
        put = stream_adapter_calls.write ? stream_adapter_calls.write(s->adapter, s->adapter_handle, data, n)
                                         : 0;
    else if (s->memory)
        put = write_memory(s, data, n);
    else
        put = qmos_write_file(s->file, data, n);
    // a file that lacks bytes must not take the place of a whole one
    if (put != n) s->write_failed = 1;
    return put;
}

int64_t write_stream_raw(qmStream *s, const void *data, int64_t n) {
    return write_stream(s, data, n);
}

int64_t write_stream_text(qmStream *s, const char *text) {
    return text ? write_stream(s, text, int64_t(std::strlen(text))) : 0;
}

int read_stream_byte(qmStream *s) {
    if (s->adapter)
        return stream_adapter_calls.getc ? stream_adapter_calls.getc(s->adapter, s->adapter_handle) : -1;
    if (s->memory) return s->position < s->memory->size ? s->memory->data[s->position++] : -1;
    const int c = qmos_getc_file(s->file);
    s->read_failed = c < 0 && s->file->read_error;
    s->read_failures += s->read_failed;
    return c;
}

int write_stream_byte(qmStream *s, int c) {
    if (s->adapter)
        return stream_adapter_calls.putc ? stream_adapter_calls.putc(s->adapter, s->adapter_handle, c) : 0;
    const unsigned char byte = static_cast<unsigned char>(c);
    return write_stream(s, &byte, 1) == 1;
}

int64_t seek_stream(qmStream *s, int64_t offset, int mode) {
    const int64_t previous = s->adapter  ? seek_adapter(s, offset, mode)
                             : s->memory ? seek_memory(s, offset, mode)
                                         : qmos_seek_file(s->file, offset, mode);
    if (previous >= 0) s->read_failed = 0;
    return previous;
}

int64_t get_stream_size(qmStream *s) {
    if (s->adapter) {
        // An adapter that cannot describe the stream leaves its size unknown: counting it as empty
        // would make copies and loads drop every byte without a word.
        qmFileInfo info{};
        if (!stream_adapter_calls.stat || !stream_adapter_calls.stat(s->adapter, s->adapter_handle, &info))
            return -1;
        return info.size;
    }
    if (s->memory) return s->memory->size;
    return qmos_file_size(s->file);
}

int stream_at_end(qmStream *s) {
    if (s->read_failed) return 0; // whatever an adapter says, the bytes after a failed read are unknown
    if (s->adapter)
        return stream_adapter_calls.eof ? stream_adapter_calls.eof(s->adapter, s->adapter_handle) : 1;
    if (s->memory) return s->position >= s->memory->size;
    return qmos_eof_file(s->file);
}

int flush_stream(qmStream *s) {
    if (s->adapter)
        return stream_adapter_calls.flush ? stream_adapter_calls.flush(s->adapter, s->adapter_handle) : 0;
    return s->memory ? 1 : qmos_flush_file(s->file);
}

int close_written_stream(qmStream *stream) {
    if (!stream) return 0;
    const bool os_file = !stream->adapter && !stream->memory;
    std::string unplaced;
    return !close_telling(stream, &unplaced) && os_file ? close_failure(unplaced, ERR_WRITE) : 0;
}

int flush_written_stream(qmStream *stream) {
    return !flush_stream(stream) && !stream->adapter && !stream->memory ? ERR_WRITE : 0;
}

// Fixed-width values: a byte missing at the end reads as all ones.
namespace {
uint32_t next_byte(qmStream *s) {
    return uint32_t(read_stream_byte(s)) & 0xFF;
}
} // namespace

uint32_t read_stream_be32(qmStream *s) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v = (v << 8) | next_byte(s);
    return v;
}

uint32_t read_stream_le32(qmStream *s) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= next_byte(s) << (8 * i);
    return v;
}

int read_stream_be16(qmStream *s) {
    const uint32_t hi = next_byte(s);
    return int((hi << 8) | next_byte(s));
}

int read_stream_be16s(qmStream *s) {
    return int16_t(uint16_t(read_stream_be16(s)));
}

int read_stream_le16s(qmStream *s) {
    const uint32_t lo = next_byte(s);
    return int16_t(uint16_t(lo | (next_byte(s) << 8)));
}

void write_stream_be32(qmStream *s, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        write_stream_byte(s, int((value >> shift) & 0xFF));
}

void write_stream_le32(qmStream *s, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        write_stream_byte(s, int((value >> shift) & 0xFF));
}

void write_stream_be16(qmStream *s, int value) {
    write_stream_byte(s, (value >> 8) & 0xFF);
    write_stream_byte(s, value & 0xFF);
}

void write_stream_le16(qmStream *s, int value) {
    write_stream_byte(s, value & 0xFF);
    write_stream_byte(s, (value >> 8) & 0xFF);
}

// ---------------------------------------------------------------------------------------------------
// Whole files

int copy_file(const char *source, const char *loader, const char *destination, qmStream *open_source) {
    auto *block = static_cast<unsigned char *>(qmos_alloc(int(BLOCK_SIZE), 0));
    if (!block) return ERR_MEM;
    qmStream *in = open_source;
    if (in && !rewind_given(in)) {
        qmos_free(block);
        return ERR_READ;
    }
    if (!in) in = open_stream(source, STREAM_READ | STREAM_ADAPTERS, loader);
    if (!in) {
        qmos_free(block);
        set_error_string(source);
        return ERR_READFILE;
    }
    qmStream *out = same_file(in, destination) ? nullptr : open_stream(destination, STREAM_WRITE, nullptr);
    if (!out) {
        if (in != open_source) close_stream(in);
        qmos_free(block);
        set_error_string(destination);
        return ERR_WRITEFILE;
    }

    int result = 0;
    const int64_t size = get_stream_size(in);
    for (int64_t left = size; result == 0 && (size < 0 || left > 0);) {
        const int64_t want = size < 0 || left > BLOCK_SIZE ? BLOCK_SIZE : left;
        const int64_t got = read_stream(in, block, want);
        if (got > 0 && write_stream(out, block, got) != got) result = ERR_WRITE;
        if (result) break;
        if (got < want) {
            if (size >= 0 || !stream_at_end(in)) result = ERR_READ;
            break;
        }
        left -= got;
    }
    // A close that fails may have lost the last buffered bytes.
    if (!close_stream(out) && result == 0) result = ERR_WRITE;
    if (in != open_source) close_stream(in);
    qmos_free(block);
    return result;
}

int load_file(const char *name, const char *loader, qmStream *open, void **block, int *length, int adapters,
              int extra) {
    if (extra < 0) extra = 0;
    qmStream *s = open;
    if (s && !rewind_given(s)) return ERR_READ;
    if (!s) s = open_stream(name, adapters ? STREAM_READ | STREAM_ADAPTERS : STREAM_READ, loader);
    if (!s) {
        set_error_string(name);
        return ERR_READFILE;
    }
    int result = 0;
    unsigned char *data = nullptr;
    int64_t have = 0;
    const int64_t size = get_stream_size(s);
    if (size >= 0) {
        if (size > int64_t(INT_MAX) - extra) {
            result = ERR_MEM;
        } else {
            // An empty file still gets a block, so that success always hands one out.
            const int64_t total = size + extra > 0 ? size + extra : 1;
            data = static_cast<unsigned char *>(qmos_alloc(int(total), 0));
            if (!data)
                result = ERR_MEM;
            else if ((have = read_stream(s, data, size)) != size)
                result = ERR_READ;
        }
    } else {
        int64_t capacity = 0;
        for (;;) {
            if (have > int64_t(INT_MAX) - BLOCK_SIZE - extra) {
                result = ERR_MEM;
                break;
            }
            void *grown = std::realloc(data, size_t(have + BLOCK_SIZE));
            if (!grown) {
                result = ERR_MEM;
                break;
            }
            data = static_cast<unsigned char *>(grown);
            capacity = have + BLOCK_SIZE;
            const int64_t got = read_stream(s, data + have, BLOCK_SIZE);
            if (got < 0) {
                result = ERR_READ;
                break;
            }
            have += got;
            if (got < BLOCK_SIZE) break;
        }
        if (result == 0 && !stream_at_end(s)) result = ERR_READ;
        if (result == 0) {
            const int64_t total = have + extra > 0 ? have + extra : 1;
            void *exact = std::realloc(data, size_t(total));
            if (exact)
                data = static_cast<unsigned char *>(exact);
            else if (total > capacity)
                result = ERR_MEM;
        }
    }
    if (s != open) close_stream(s);
    if (result) {
        std::free(data);
        return result;
    }
    *block = data;
    *length = int(have);
    return 0;
}

int make_temp_name_like(char *buffer, int size, const char *name) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    char shown[VIRTUAL_NAME_SIZE];
    // The extension comes from the file part only, so no separator of the name reaches the new path.
    const char *file = name ? name : "";
    if (is_chunk_name(file) || is_memory_name(file)) file = virtual_name_shown(file, shown, sizeof shown);
    for (const char *p = file; *p; p++)
        if (*p == '/' || *p == '\\') file = p + 1;
    const char *dot = std::strrchr(file, '.');
    const char *extension = dot ? dot : "";
    if (!qmos_temp_file_name(buffer, size)) return 0;
    qmos_delete_file(buffer);
    const size_t used = std::strlen(buffer), n = std::strlen(extension);
    if (used + n >= size_t(size)) {
        buffer[0] = 0;
        return 0;
    }
    std::memcpy(buffer + used, extension, n + 1);
    return 1;
}

void streams_reset() {
    streams_virtual_reset();
    stream_adapter_calls = {};
}
