// Table and function images: the binary item stream, its text form, function images, and the transfers
// through serializers. Writers collect output in a local buffer; readers take every length from the data
// only as far as the bytes that are really there, and count the nesting depth themselves.
#include "images.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/encodings/json.h"

const qmSerializerFuncs *(*image_plugin_serializer)(const char *name) = plugin_serializer;

namespace {

// Item tags of the binary stream.
enum : uint8_t { TAG_END = 0, TAG_NUMBER = 2, TAG_STRING = 3, TAG_TABLE = 4, TAG_FUNCTION = 5 };

// Lengths read from a stream are filled in pieces of this size, so that a length the data does not back
// costs no more memory than the data itself.
constexpr size_t READ_PIECE = 1 << 20;

// --- output ---

struct Sink {
    qmWriteFunc write;
    void *user;
    int fail_code; // what a short write means: 1005 for streams, 1000 for memory blocks
    int error = 0;
    size_t n = 0;
    char buf[16384];

    Sink(qmWriteFunc w, void *u, int fail) : write(w), user(u), fail_code(fail) {}
    void send(const void *p, size_t len) {
        if (!error && len && write(user, p, len) != len) error = fail_code;
    }
    void flush() {
        send(buf, n);
        n = 0;
    }
    void put(const void *p, size_t len) {
        if (error) return;
        if (len > sizeof buf - n) {
            flush();
            if (len >= sizeof buf) return send(p, len);
        }
        std::memcpy(buf + n, p, len);
        n += len;
    }
    void byte(uint8_t b) { put(&b, 1); }
    void be32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        put(b, 4);
    }
    void number(double d) {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        uint8_t b[8];
        for (int i = 0; i < 8; i++)
            b[i] = uint8_t(u >> (56 - 8 * i));
        put(b, 8);
    }
    int finish() {
        flush();
        return error;
    }
};

// Allocation failures of the buffers here become ERR_MEM rather than an exception.
bool resize(std::string *s, size_t n) {
    try {
        s->resize(n);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

struct ChunkOut {
    std::string *bytes;
    bool failed;
};

int append_chunk(qmVmState *, const void *bytes, size_t size, void *data) {
    auto *c = static_cast<ChunkOut *>(data);
    const size_t old = c->bytes->size();
    if (!c->failed && resize(c->bytes, old + size))
        std::memcpy(c->bytes->data() + old, bytes, size);
    else
        c->failed = true;
    return 0;
}

// The compiled chunk of the function at idx; 1324 for a command.
int dump_chunk(qmVmState *L, int idx, std::string *out) {
    if (vm_type(L, idx) != QM_TFUNCTION || vm_is_command(L, idx)) return ERR_NOQMFUNC;
    ChunkOut c{out, false};
    if (int rc = vm_dump_function(L, idx, append_chunk, &c)) return rc;
    return c.failed ? ERR_MEM : 0;
}

int to_int_length(size_t n, int *out) {
    if (n > size_t(INT32_MAX)) return ERR_SERIALIZE;
    *out = int(n);
    return 0;
}

// --- writing tables ---

struct Writer {
    qmVmState *L;
    const qmSerializerFuncs *ser;
    void *handle;
    Sink *sink;
};

int write_items(Writer &w, int t, int depth);
int write_serialized(Writer &w, int t, int depth);

// Makes sure the recursion stays bounded and the frame has room for the traversal.
int enter_table(qmVmState *L, int depth) {
    if (depth >= IMAGE_MAX_DEPTH || !vm_check_stack(L, 4)) return ERR_STACK;
    return 0;
}

// One binary entry: key at -2, value at -1.
int write_entry(Writer &w, int depth) {
    qmVmState *L = w.L;
    Sink &s = *w.sink;
    switch (vm_type(L, -2)) {
    case QM_TNUMBER:
        s.byte(TAG_NUMBER);
        s.number(vm_to_number(L, -2));
        break;
    case QM_TSTRING: {
        const size_t len = vm_string_length(L, -2);
        s.byte(TAG_STRING);
        s.be32(uint32_t(len));
        s.put(vm_to_string(L, -2), len);
        break;
    }
    default: return ERR_WRONGUSAGE;
    }
    switch (vm_type(L, -1)) {
    case QM_TNUMBER:
        s.byte(TAG_NUMBER);
        s.number(vm_to_number(L, -1));
        return 0;
    case QM_TSTRING: {
        const size_t len = vm_string_length(L, -1);
        s.byte(TAG_STRING);
        s.be32(uint32_t(len));
        s.put(vm_to_string(L, -1), len);
        return 0;
    }
    case QM_TTABLE: s.byte(TAG_TABLE); return write_items(w, vm_get_top(L), depth + 1);
    case QM_TFUNCTION: {
        std::string chunk;
        if (int rc = dump_chunk(L, -1, &chunk)) return rc;
        s.byte(TAG_FUNCTION);
        s.be32(uint32_t(chunk.size()));
        s.put(chunk.data(), chunk.size());
        return 0;
    }
    case QM_TLIGHTUSERDATA:
    case QM_TUSERDATA:
        s.byte(TAG_NUMBER);
        s.number(0);
        return 0;
    default: return ERR_WRONGUSAGE;
    }
}

int write_items(Writer &w, int t, int depth) {
    qmVmState *L = w.L;
    if (int rc = enter_table(L, depth)) return rc;
    const int top = vm_get_top(L);
    vm_push_nil(L);
    while (vm_next(L, t)) {
        const int rc = write_entry(w, depth);
        if (rc || w.sink->error) {
            vm_set_top(L, top);
            return rc ? rc : w.sink->error;
        }
        vm_set_top(L, -2);
    }
    w.sink->byte(TAG_END);
    return w.sink->error;
}

// Serializer mode: one entry (key at -2, value at -1) handed to write_item.
int write_serialized_entry(Writer &w, int flags, int depth) {
    qmVmState *L = w.L;
    qmSerializeKey key{};
    key.table_flags = flags;
    double knum;
    switch (vm_type(L, -2)) {
    case QM_TNUMBER:
        knum = vm_to_number(L, -2);
        key.type = SER_KEY_NUMBER;
        key.data = &knum;
        break;
    case QM_TSTRING:
        key.type = SER_KEY_STRING;
        key.data = vm_to_string(L, -2);
        if (int rc = to_int_length(vm_string_length(L, -2), &key.length)) return rc;
        break;
    default: return ERR_WRONGUSAGE;
    }
    qmSerializeValue value{};
    double vnum;
    std::string chunk;
    switch (vm_type(L, -1)) {
    case QM_TNUMBER:
        vnum = vm_to_number(L, -1);
        value.type = SER_VALUE_NUMBER;
        value.data = &vnum;
        break;
    case QM_TSTRING:
        value.type = SER_VALUE_STRING;
        value.data = vm_to_string(L, -1);
        if (int rc = to_int_length(vm_string_length(L, -1), &value.length)) return rc;
        break;
    case QM_TTABLE: {
        value.type = SER_VALUE_TABLE;
        value.length = 1;
        if (!w.ser->write_item(w.handle, &key, &value, nullptr)) return ERR_SERIALIZE;
        if (int rc = write_serialized(w, vm_get_top(L), depth + 1)) return rc;
        value.length = 0;
        break;
    }
    case QM_TFUNCTION:
        if (int rc = dump_chunk(L, -1, &chunk)) return rc;
        value.type = SER_VALUE_FUNCTION;
        value.data = chunk.data();
        if (int rc = to_int_length(chunk.size(), &value.length)) return rc;
        break;
    case QM_TLIGHTUSERDATA:
    case QM_TUSERDATA: return ERR_SERIALIZETYPE;
    default: return ERR_WRONGUSAGE;
    }
    return w.ser->write_item(w.handle, &key, &value, nullptr) ? 0 : ERR_SERIALIZE;
}

int write_serialized(Writer &w, int t, int depth) {
    qmVmState *L = w.L;
    if (int rc = enter_table(L, depth)) return rc;
    const int top = vm_get_top(L);
    // the list part: consecutive non-nil elements from index 0
    int k = 0;
    for (;; k++) {
        vm_direct_get_index(L, t, k);
        const bool nil = vm_type(L, -1) == QM_TNIL;
        vm_set_top(L, top);
        if (nil || k == INT32_MAX) break;
    }
    // the flags need every entry: their count, and whether a value is a function or a binary string
    int flags = 0;
    size_t n = 0;
    vm_push_nil(L);
    while (vm_next(L, t)) {
        n++;
        const int type = vm_type(L, -1);
        if (!(flags & SER_FLAG_BINARY) &&
            (type == QM_TFUNCTION ||
             (type == QM_TSTRING &&
              text_is_binary(vm_to_string(L, -1), vm_string_length(L, -1), text_utf8_mode))))
            flags |= SER_FLAG_BINARY;
        vm_set_top(L, -2);
    }
    if (n != size_t(k)) flags |= SER_FLAG_NOT_LIST;

    int rc = 0;
    for (int i = 0; i < k && !rc; i++) {
        vm_push_number(L, i);
        vm_direct_get_index(L, t, i);
        rc = write_serialized_entry(w, flags, depth);
        vm_set_top(L, top);
    }
    if (rc) return rc;
    vm_push_nil(L);
    while (vm_next(L, t)) {
        if (vm_type(L, -2) == QM_TNUMBER) {
            const double d = vm_to_number(L, -2);
            if (d >= 0 && d <= k && d == std::floor(d)) {
                vm_set_top(L, -2);
                continue;
            }
        }
        if ((rc = write_serialized_entry(w, flags, depth))) {
            vm_set_top(L, top);
            return rc;
        }
        vm_set_top(L, -2);
    }
    return 0;
}

int check_table_arg(qmVmState *L, int idx) {
    return vm_type(L, idx) == QM_TTABLE ? 0 : ERR_TABEXPECTED;
}

int abs_index(qmVmState *L, int idx) {
    return idx < 0 && idx > VM_REGISTRY_INDEX ? vm_get_top(L) + idx + 1 : idx;
}

// --- input ---

struct Source {
    const qmImageStream *stream;
    qmMemoryReader *memory;

    int read(void *dst, size_t n) {
        if (memory) {
            if (n > memory->size - memory->position) return ERR_READ;
            std::memcpy(dst, memory->data + memory->position, n);
            memory->position += n;
            return 0;
        }
        char *p = static_cast<char *>(dst);
        while (n) {
            const size_t got = stream && stream->read ? stream->read(stream->user, p, n) : 0;
            if (got == 0 || got > n) return ERR_READ;
            p += got;
            n -= got;
        }
        return 0;
    }
    // n bytes whose count came from the data: in memory they are used where they are; from a stream
    // they are read into tmp piece by piece.
    int take(size_t n, std::string *tmp, const char **out) {
        if (memory) {
            if (n > memory->size - memory->position) return ERR_READ;
            *out = memory->data + memory->position;
            memory->position += n;
            return 0;
        }
        tmp->clear();
        while (tmp->size() < n) {
            const size_t old = tmp->size();
            const size_t piece = n - old < READ_PIECE ? n - old : READ_PIECE;
            if (!resize(tmp, old + piece)) return ERR_MEM;
            if (int rc = read(tmp->data() + old, piece)) return rc;
        }
        *out = tmp->data();
        return 0;
    }
    int byte(uint8_t *b) { return read(b, 1); }
    int be32(uint32_t *v) {
        uint8_t b[4];
        if (int rc = read(b, 4)) return rc;
        *v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        return 0;
    }
    int number(double *d) {
        uint8_t b[8];
        if (int rc = read(b, 8)) return rc;
        uint64_t u = 0;
        for (int i = 0; i < 8; i++)
            u = u << 8 | b[i];
        std::memcpy(d, &u, 8);
        return 0;
    }
};

const char *block_reader(qmVmState *, void *data, size_t *size) {
    auto *m = static_cast<qmMemoryReader *>(data);
    *size = m->size - m->position;
    const char *p = m->data + m->position;
    m->position = m->size;
    return *size ? p : nullptr;
}

int load_chunk(qmVmState *L, const char *chunk, size_t len) {
    if (!vm_check_stack(L, 1)) return ERR_STACK;
    qmMemoryReader m{chunk, 0, len};
    return vm_load_chunk(L, block_reader, &m, nullptr);
}

// Eight hexadecimal digits, as "%.8x" writes them.
int parse_hex8(const char *p, uint32_t *out) {
    uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        const char c = p[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return ERR_FILEFORMAT;
        v = v << 4 | uint32_t(d);
    }
    *out = v;
    return 0;
}

// The function part of an image from the source; pushes the function.
int read_function(qmVmState *L, Source &src, int text) {
    uint32_t len;
    if (text) {
        char hex[8];
        if (int rc = src.read(hex, 8)) return rc;
        if (int rc = parse_hex8(hex, &len)) return rc;
    } else if (int rc = src.be32(&len)) {
        return rc;
    }
    std::string tmp;
    const char *bytes;
    if (int rc = src.take(len, &tmp, &bytes)) return rc;
    if (!text) return load_chunk(L, bytes, len);
    std::string chunk;
    if (!resize(&chunk, base64_decoded_capacity(len))) return ERR_MEM;
    size_t n = 0;
    if (int rc = base64_decode(bytes, len, chunk.data(), &n)) return rc;
    return load_chunk(L, chunk.data(), n);
}

struct Reader {
    qmVmState *L;
    const qmSerializerFuncs *ser;
    void *handle;
    Source src;
    bool done = false;
};

int read_items(Reader &r, int depth, int fill);
int read_serialized(Reader &r, int depth, int fill);

// Pushes a new table unless filling the one on top; returns its index.
int open_table(qmVmState *L, int depth, int fill, int *t) {
    if (depth >= IMAGE_MAX_DEPTH || !vm_check_stack(L, 4)) return ERR_STACK;
    if (!fill) vm_new_table(L);
    *t = vm_get_top(L);
    return 0;
}

int read_binary_value(Reader &r, uint8_t tag, int depth) {
    qmVmState *L = r.L;
    switch (tag) {
    case TAG_NUMBER: {
        double d;
        if (int rc = r.src.number(&d)) return rc;
        vm_push_number(L, d);
        return 0;
    }
    case TAG_STRING: {
        uint32_t len;
        if (int rc = r.src.be32(&len)) return rc;
        std::string tmp;
        const char *bytes;
        if (int rc = r.src.take(len, &tmp, &bytes)) return rc;
        vm_push_bytes(L, bytes, len);
        return 0;
    }
    case TAG_TABLE: return read_items(r, depth + 1, 0);
    case TAG_FUNCTION: return read_function(L, r.src, 0);
    default: return ERR_FILEFORMAT;
    }
}

int read_items(Reader &r, int depth, int fill) {
    qmVmState *L = r.L;
    const int base = vm_get_top(L);
    int t;
    if (int rc = open_table(L, depth, fill, &t)) return rc;
    for (;;) {
        uint8_t tag;
        int rc = r.src.byte(&tag);
        if (!rc && tag == TAG_END) return 0;
        // keys are numbers or strings of any length the data holds; a NaN key cannot be stored
        if (!rc)
            rc = tag == TAG_NUMBER || tag == TAG_STRING ? read_binary_value(r, tag, depth) : ERR_FILEFORMAT;
        if (!rc && vm_type(L, -1) == QM_TNUMBER && std::isnan(vm_to_number(L, -1))) rc = ERR_FILEFORMAT;
        if (!rc) rc = r.src.byte(&tag);
        if (!rc) rc = read_binary_value(r, tag, depth);
        if (rc) {
            vm_set_top(L, fill ? t : base);
            return rc;
        }
        vm_set_field(L, t);
    }
}

int read_serialized(Reader &r, int depth, int fill) {
    qmVmState *L = r.L;
    const int base = vm_get_top(L);
    int t;
    if (int rc = open_table(L, depth, fill, &t)) return rc;
    auto fail = [&](int rc) {
        vm_set_top(L, fill ? t : base);
        return rc;
    };
    for (;;) {
        qmSerializeKey key{};
        qmSerializeValue value{};
        int done = 0;
        if (!r.ser->read_item(r.handle, &key, &value, &done, nullptr)) return fail(ERR_DESERIALIZE);
        if (done) {
            r.done = true;
            return 0;
        }
        if (value.type == SER_VALUE_TABLE && value.length == 0) return 0;
        if (key.type == SER_KEY_NUMBER && key.data && !std::isnan(*static_cast<const double *>(key.data)))
            vm_push_number(L, *static_cast<const double *>(key.data));
        else if (key.type == SER_KEY_STRING && key.length >= 0 && (key.data || key.length == 0))
            vm_push_bytes(L, static_cast<const char *>(key.data), size_t(key.length));
        else
            return fail(ERR_DESERIALIZE);
        int rc = 0;
        switch (value.type) {
        case SER_VALUE_NUMBER:
            if (!value.data) return fail(ERR_DESERIALIZE);
            vm_push_number(L, *static_cast<const double *>(value.data));
            break;
        case SER_VALUE_STRING:
            if (value.length < 0 || (!value.data && value.length)) return fail(ERR_DESERIALIZE);
            vm_push_bytes(L, static_cast<const char *>(value.data), size_t(value.length));
            break;
        case SER_VALUE_TABLE:
            rc = read_serialized(r, depth + 1, 0);
            // a serializer that closed the whole text inside a nested table: the image is cut short
            if (!rc && r.done) rc = ERR_DESERIALIZE;
            break;
        case SER_VALUE_FUNCTION:
            if (value.length < 0 || !value.data) return fail(ERR_DESERIALIZE);
            rc = load_chunk(L, static_cast<const char *>(value.data), size_t(value.length));
            break;
        default: rc = ERR_DESERIALIZE;
        }
        if (rc) return fail(rc);
        vm_set_field(L, t);
    }
}

// Frees a serializer handle when a transfer leaves early, thrown errors of the engine included.
struct HandleGuard {
    const qmSerializerFuncs *ser;
    void *handle;
    ~HandleGuard() {
        if (handle) ser->free(handle);
    }
    int release() {
        void *h = handle;
        handle = nullptr;
        return ser->free(h);
    }
};

const char TABLE_MAGIC[] = "QMT0";
const char TABLE_TEXT_MAGIC[] = "QMT1";
const char FUNCTION_MAGIC[] = "QMF0";
const char FUNCTION_TEXT_MAGIC[] = "QMF1";

// "%.8x" of a count that must fit the eight digits.
int put_hex8(Sink &s, size_t n) {
    if (n > UINT32_MAX) return ERR_WRITE;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%.8x", unsigned(n));
    s.put(hex, 8);
    return 0;
}

// The base64 text of the bytes, in lines unless switched off, after its "%.8x" length.
int put_base64_text(Sink &s, const char *bytes, size_t len, int no_line_breaks, int crlf) {
    const size_t count =
        no_line_breaks ? base64_encoded_length(len) : base64_encoded_length_lines(len, crlf ? 2 : 1);
    if (int rc = put_hex8(s, count)) return rc;
    s.flush();
    if (s.error) return s.error;
    return base64_encode_to(bytes, len, no_line_breaks, crlf, s.write, s.user, nullptr);
}

} // namespace

// --- formats and serializers ---

int is_inbuilt_adapter(const char *name) {
    return !name || !*name || text_compare_nocase(name, "inbuilt") == 0;
}

int find_serializer(const char *name, const qmSerializerFuncs **out) {
    const qmSerializerFuncs *s = nullptr;
    if (name && text_compare_nocase(name, "default") == 0)
        s = get_inbuilt_serializer();
    else if (image_plugin_serializer && name)
        s = image_plugin_serializer(name);
    if (!s) {
        set_error_string(name);
        return ERR_FINDPLUGIN;
    }
    *out = s;
    return 0;
}

// --- item streams ---

int serialize_value(qmVmState *L, int idx, const qmSerializerFuncs *ser, void *handle,
                    const qmImageStream *stream) {
    idx = abs_index(L, idx);
    if (int rc = check_table_arg(L, idx)) return rc;
    if (ser) {
        Writer w{L, ser, handle, nullptr};
        return write_serialized(w, idx, 0);
    }
    Sink sink(stream->write, stream->user, ERR_WRITE);
    Writer w{L, nullptr, nullptr, &sink};
    const int rc = write_items(w, idx, 0);
    const int frc = sink.finish();
    return rc ? rc : frc;
}

int deserialize_value(qmVmState *L, const qmSerializerFuncs *ser, void *handle, const qmImageStream *stream,
                      qmMemoryReader *memory, int fill) {
    Reader r{L, ser, handle, Source{stream, memory}};
    return ser ? read_serialized(r, 0, fill) : read_items(r, 0, fill);
}

// --- tables ---

int serialize_with_plugin(qmVmState *L, int idx, const char *adapter, qmWriteFunc write, void *user,
                          const qmTagItem *tags) {
    idx = abs_index(L, idx);
    const qmSerializerFuncs *ser;
    if (int rc = find_serializer(adapter, &ser)) return rc;
    static const qmTagItem no_tags[] = {{0, 0}};
    HandleGuard g{ser, ser->init(nullptr, write, user, tags ? tags : no_tags)};
    if (!g.handle) return ERR_SERIALIZE;
    const int rc = serialize_value(L, idx, ser, g.handle, nullptr);
    const int freed = g.release();
    return rc ? rc : freed ? 0 : ERR_SERIALIZE;
}

int deserialize_with_plugin(qmVmState *L, const char *adapter, qmReadFunc read, void *user,
                            const qmTagItem *tags, int fill) {
    const qmSerializerFuncs *ser;
    if (int rc = find_serializer(adapter, &ser)) return rc;
    static const qmTagItem no_tags[] = {{0, 0}};
    HandleGuard g{ser, ser->init(read, nullptr, user, tags ? tags : no_tags)};
    if (!g.handle) return ERR_SERIALIZE;
    const int rc = deserialize_value(L, ser, g.handle, nullptr, nullptr, fill);
    const int freed = g.release();
    if (!rc && !freed) {
        if (!fill) vm_set_top(L, -2);
        return ERR_SERIALIZE;
    }
    return rc;
}

int serialize_table_file(qmVmState *L, int idx, const char *adapter, const qmImageStream *stream,
                         const qmTagItem *tags) {
    idx = abs_index(L, idx);
    if (!is_inbuilt_adapter(adapter))
        return serialize_with_plugin(L, idx, adapter, stream->write, stream->user, tags);
    if (int rc = check_table_arg(L, idx)) return rc;
    if (stream->write(stream->user, TABLE_MAGIC, 4) != 4) return ERR_WRITE;
    return serialize_value(L, idx, nullptr, nullptr, stream);
}

int serialize_table_memory(qmVmState *L, int idx, const char *adapter, qmMemoryBlock *out) {
    idx = abs_index(L, idx);
    *out = {};
    int rc;
    if (!is_inbuilt_adapter(adapter)) {
        rc = serialize_with_plugin(L, idx, adapter, memory_append, out, nullptr);
    } else if (!(rc = check_table_arg(L, idx))) {
        Sink sink(memory_append, out, ERR_MEM);
        Writer w{L, nullptr, nullptr, &sink};
        sink.put(TABLE_MAGIC, 4);
        rc = write_items(w, idx, 0);
        const int frc = sink.finish();
        if (!rc) rc = frc;
    }
    if (rc) memory_block_free(out);
    return rc;
}

int serialize_table_text(qmVmState *L, int idx, int no_line_breaks, int crlf, const qmImageStream *stream) {
    qmMemoryBlock block{};
    if (int rc = serialize_table_memory(L, idx, "inbuilt", &block)) return rc;
    Sink sink(stream->write, stream->user, ERR_WRITE);
    sink.put(TABLE_TEXT_MAGIC, 4);
    int rc = put_base64_text(sink, block.data, block.size, no_line_breaks, crlf);
    memory_block_free(&block);
    const int frc = sink.finish();
    return rc ? rc : frc;
}

int deserialize_table_memory(qmVmState *L, const char *adapter, qmMemoryReader *memory) {
    if (!is_inbuilt_adapter(adapter))
        return deserialize_with_plugin(L, adapter, memory_read, memory, nullptr, 0);
    if (memory->size - memory->position < 4 || std::memcmp(memory->data + memory->position, TABLE_MAGIC, 4))
        return ERR_READTABLE;
    memory->position += 4;
    return deserialize_value(L, nullptr, nullptr, nullptr, memory, 0);
}

int deserialize_table_file(qmVmState *L, const char *adapter, const qmImageStream *stream,
                           const qmTagItem *tags, int fill) {
    if (!is_inbuilt_adapter(adapter))
        return deserialize_with_plugin(L, adapter, stream->read, stream->user, tags, fill);
    return deserialize_value(L, nullptr, nullptr, stream, nullptr, fill);
}

int read_table_image(qmVmState *L, const qmImageStream *stream) {
    Source src{stream, nullptr};
    char magic[4];
    if (int rc = src.read(magic, 4)) return rc;
    if (std::memcmp(magic, TABLE_MAGIC, 4) == 0)
        return deserialize_value(L, nullptr, nullptr, stream, nullptr, 0);
    if (std::memcmp(magic, TABLE_TEXT_MAGIC, 4)) return ERR_READTABLE;
    char hex[8];
    uint32_t len;
    if (int rc = src.read(hex, 8)) return rc;
    if (int rc = parse_hex8(hex, &len)) return rc;
    std::string text;
    const char *bytes;
    if (int rc = src.take(len, &text, &bytes)) return rc;
    std::string image;
    if (!resize(&image, base64_decoded_capacity(len))) return ERR_MEM;
    size_t n = 0;
    if (int rc = base64_decode(bytes, len, image.data(), &n)) return rc;
    qmMemoryReader m{image.data(), 0, n};
    return deserialize_table_memory(L, "inbuilt", &m);
}

// --- functions ---

int function_to_chunk(qmVmState *L, int idx, qmMemoryBlock *out) {
    *out = {};
    std::string chunk;
    if (int rc = dump_chunk(L, idx, &chunk)) return rc;
    if (!chunk.empty() && memory_append(out, chunk.data(), chunk.size()) != chunk.size()) {
        memory_block_free(out);
        return ERR_MEM;
    }
    return 0;
}

int serialize_function(qmVmState *L, int idx, int text, int no_line_breaks, int crlf,
                       const qmImageStream *stream) {
    std::string chunk;
    if (int rc = dump_chunk(L, idx, &chunk)) return rc;
    Sink sink(stream->write, stream->user, ERR_WRITE);
    int rc = 0;
    if (text) {
        rc = put_base64_text(sink, chunk.data(), chunk.size(), no_line_breaks, crlf);
    } else if (chunk.size() > UINT32_MAX) {
        rc = ERR_WRITE;
    } else {
        sink.be32(uint32_t(chunk.size()));
        sink.put(chunk.data(), chunk.size());
    }
    const int frc = sink.finish();
    return rc ? rc : frc;
}

int deserialize_function(qmVmState *L, const char *chunk, size_t chunk_len, const qmImageStream *stream,
                         qmMemoryReader *memory, int text) {
    if (chunk) return load_chunk(L, chunk, chunk_len);
    Source src{stream, memory};
    return read_function(L, src, text);
}

int write_function_image(qmVmState *L, int idx, int text, int no_line_breaks, int crlf,
                         const qmImageStream *stream) {
    if (vm_type(L, idx) != QM_TFUNCTION || vm_is_command(L, idx)) return ERR_NOQMFUNC;
    if (stream->write(stream->user, text ? FUNCTION_TEXT_MAGIC : FUNCTION_MAGIC, 4) != 4) return ERR_WRITE;
    return serialize_function(L, idx, text, no_line_breaks, crlf, stream);
}

int read_function_image(qmVmState *L, const qmImageStream *stream) {
    Source src{stream, nullptr};
    char magic[4];
    if (int rc = src.read(magic, 4)) return rc;
    const bool text = std::memcmp(magic, FUNCTION_TEXT_MAGIC, 4) == 0;
    if (!text && std::memcmp(magic, FUNCTION_MAGIC, 4)) return ERR_READFUNC;
    return read_function(L, src, text);
}
