// Table and function images, the reading side: the binary item stream of a table and its text form, the
// items a serializer gives, and function images. Every length is taken from the data only as far as the
// bytes that are really there, and the nesting depth is counted here rather than left to the C stack.
#include "images.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/api.h"
#include "engine/errcodes.h"
#include "libs/encodings/images_internal.h"

using namespace imagebits;

namespace {

// Lengths read from a stream are filled in pieces of this size, so that a length the data does not back
// costs no more memory than the data itself.
constexpr size_t READ_PIECE = 1 << 20;

// --- input ---

struct Source {
    const qmImageStream *stream;
    // When set, memory takes precedence over the stream: read and take test it first. With both
    // null, any read of one or more bytes gives ERR_READ, which is how the serializer path leaves
    // this struct unused.
    qmMemoryReader *memory;

    // Delivers exactly n bytes or fails. From memory a short read changes nothing and leaves
    // position alone; from the stream the bytes already taken are gone. Position must not exceed
    // size, or the unsigned difference in the check would wrap and let the copy through.
    int read(void *dst, size_t n) {
        if (memory) {
            if (n > memory->size - memory->position) return ERR_READ;
            std::memcpy(dst, memory->data + memory->position, n);
            memory->position += n;
            return 0;
        }
        char *p = static_cast<char *>(dst);
        while (n) {
            // The callback may deliver less than asked, so the loop goes on until n is used up.
            // Zero means the data ended inside the item, and a count above n is refused because
            // subtracting it would wrap n.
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
        // The returned pointer refers either to the memory block itself or to tmp, so callers keep
        // tmp alive and unchanged while they use the bytes.
        if (memory) {
            if (n > memory->size - memory->position) return ERR_READ;
            *out = memory->data + memory->position;
            memory->position += n;
            return 0;
        }
        tmp->clear();
        while (tmp->size() < n) {
            const size_t old = tmp->size();
            // With n = 2500000 the pieces are 1048576, 1048576 and 402848 bytes. A length of
            // 0xFFFFFFFF backed by ten bytes of data fails in the first piece, before the buffer
            // is grown again.
            const size_t piece = n - old < READ_PIECE ? n - old : READ_PIECE;
            if (!resize(tmp, old + piece)) return ERR_MEM;
            if (int rc = read(tmp->data() + old, piece)) return rc;
        }
        *out = tmp->data();
        return 0;
    }
    int byte(uint8_t *b) { return read(b, 1); }
    // Big-endian whatever the host's byte order: the bytes 00 00 01 02 give 258.
    int be32(uint32_t *v) {
        uint8_t b[4];
        if (int rc = read(b, 4)) return rc;
        *v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        return 0;
    }
    // The eight bytes are the bits of the double, highest byte first: 3F F0 followed by six zero
    // bytes gives 1.0. They are gathered in an integer and copied, since a pointer cast would
    // break the aliasing rules.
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

// Hands the loader the whole rest of the block in one call and moves position to the end, so the
// next call finds size 0 and returns null, which tells the loader that the chunk is finished.
const char *block_reader(qmVmState *, void *data, size_t *size) {
    auto *m = static_cast<qmMemoryReader *>(data);
    *size = m->size - m->position;
    const char *p = m->data + m->position;
    m->position = m->size;
    return *size ? p : nullptr;
}

// Claims its own stack slot because deserialize_function gets here without passing through
// enter_table. The reader lives in this frame and refers to the caller's bytes, which must stay
// valid until the load returns.
int load_chunk(qmVmState *L, const char *chunk, size_t len) {
    if (!vm_check_stack(L, 1)) return ERR_STACK;
    qmMemoryReader m{chunk, 0, len};
    return vm_load_chunk(L, block_reader, &m, nullptr);
}

// Eight hexadecimal digits, as "%.8x" writes them.
int parse_hex8(const char *p, uint32_t *out) {
    // Each digit shifts the value by four bits, so eight digits fill 32 bits exactly and cannot
    // overflow: "0000001f" gives 1 * 16 + 15 = 31.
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
    // The length counts line breaks too, so this is an upper bound: 76 base64 characters split by
    // one "\r\n" make len 78 and room for 78 / 4 * 3 = 57 bytes. The decoder reports in n how many
    // it really wrote, and the loader gets n rather than the buffer size.
    if (!resize(&chunk, base64_decoded_capacity(len))) return ERR_MEM;
    size_t n = 0;
    if (int rc = base64_decode(bytes, len, chunk.data(), &n)) return rc;
    return load_chunk(L, chunk.data(), n);
}

// State shared by all nesting levels of one transfer. A null ser selects the binary items and
// leaves handle unused; done is set by read_serialized when the serializer reports the end of its
// data, so that outer levels can see it.
struct Reader {
    qmVmState *L;
    const qmSerializerFuncs *ser;
    void *handle;
    Source src;
    bool done = false;
};

int read_items(Reader &r, int depth, int fill);
int read_serialized(Reader &r, int depth, int fill);

// Pushes a new table unless filling the one on top; returns its index. Entries are set raw: a filled
// table is the script's, and none of its metamethods may run inside the command that fills it.
int open_table(qmVmState *L, int depth, int fill, int *t) {
    if (int rc = enter_table(L, depth)) return rc;
    if (!fill) vm_new_table(L);
    *t = vm_get_top(L);
    return 0;
}

// Pushes one value for a tag already consumed, or returns an error; read_items also uses it for
// keys after limiting their tags. A nested table goes back to read_items one level deeper and
// always as a new table. TAG_END falls to the default, so a key without a value is a format error.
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
    // The height to return to on failure. With base 3 a new table sits at 4, and setting the top
    // to 3 drops it with any pending key or value; when filling, t equals base and the caller's
    // table stays.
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
        // From here tag holds the value's tag, the key being on the stack already. Each step is
        // skipped once rc is set, so a single place below restores the stack.
        if (!rc) rc = r.src.byte(&tag);
        if (!rc) rc = read_binary_value(r, tag, depth);
        if (rc) {
            vm_set_top(L, fill ? t : base);
            return rc;
        }
        // Key and value lie on top of the table in that order, and storing them must leave the
        // table on top again for the next entry.
        vm_direct_set(L, t);
    }
}

// The counterpart of read_items for a serializer: each read_item call gives an entry, the start or
// end of a nested table, or the end of the data. Nested levels draw from the same handle, so the
// order of calls alone decides which table an entry belongs to.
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
        // Cleared for every item, so a field the serializer leaves unset reads as null or zero
        // rather than as a leftover of the previous entry.
        qmSerializeKey key{};
        qmSerializeValue value{};
        int done = 0;
        if (!r.ser->read_item(r.handle, &key, &value, &done, nullptr)) return fail(ERR_DESERIALIZE);
        if (done) {
            r.done = true;
            return 0;
        }
        // A table value of length 0 closes the current level, and one of any other length opens a
        // nested table below. This is tested before the key, since a closing item need not carry a
        // valid one.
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
            // The key is pushed before the recursion because the nested read_item calls may reuse
            // the memory key.data points to. On success the nested table lies above the key, ready
            // to be stored like any other value.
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
        vm_direct_set(L, t);
    }
}

} // namespace

// --- item streams ---

int deserialize_value(qmVmState *L, const qmSerializerFuncs *ser, void *handle, const qmImageStream *stream,
                      qmMemoryReader *memory, int fill) {
    Reader r{L, ser, handle, Source{stream, memory}};
    return ser ? read_serialized(r, 0, fill) : read_items(r, 0, fill);
}

// --- tables ---

int deserialize_with_plugin(qmVmState *L, const char *adapter, qmReadFunc read, void *user,
                            const qmTagItem *tags, int fill) {
    HandleGuard g{nullptr, nullptr};
    if (int rc = open_serializer(&g, adapter, read, nullptr, user, tags)) return rc;
    // Stream and memory are null because the serializer received its read callback when it was
    // opened.
    const int rc = deserialize_value(L, g.ser, g.handle, nullptr, nullptr, fill);
    // Releasing clears the guard's handle, so its destructor does not free it a second time. A
    // zero result means the serializer failed to finish; an earlier read error takes precedence
    // over it.
    const int freed = g.release();
    if (!rc && !freed) {
        // The read succeeded and left a new table on the stack, which is popped so that a failure
        // pushes nothing. A filled table belongs to the caller and stays.
        if (!fill) vm_set_top(L, -2);
        return ERR_SERIALIZE;
    }
    return rc;
}

int deserialize_table_memory(qmVmState *L, const char *adapter, qmMemoryReader *memory) {
    if (!is_inbuilt_adapter(adapter))
        return deserialize_with_plugin(L, adapter, memory_read, memory, nullptr, 0);
    // The size is tested first so that the comparison stays inside the block. Position moves past
    // the magic only on a match, and after a successful read it stands just behind the table's
    // closing byte.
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
    // The decoded text is a complete binary image with its own "QMT0", which
    // deserialize_table_memory checks again. The reader points into image, which outlives the
    // call.
    qmMemoryReader m{image.data(), 0, n};
    return deserialize_table_memory(L, "inbuilt", &m);
}

// --- functions ---

int deserialize_function(qmVmState *L, const char *chunk, size_t chunk_len, const qmImageStream *stream,
                         qmMemoryReader *memory, int text) {
    // A chunk given directly wins over both sources and skips the length field; text matters only
    // when the function is read from memory or the stream.
    if (chunk) return load_chunk(L, chunk, chunk_len);
    Source src{stream, memory};
    return read_function(L, src, text);
}

int read_function_image(qmVmState *L, const qmImageStream *stream) {
    Source src{stream, nullptr};
    char magic[4];
    if (int rc = src.read(magic, 4)) return rc;
    const bool text = std::memcmp(magic, FUNCTION_TEXT_MAGIC, 4) == 0;
    if (!text && std::memcmp(magic, FUNCTION_MAGIC, 4)) return ERR_READFUNC;
    return read_function(L, src, text);
}
