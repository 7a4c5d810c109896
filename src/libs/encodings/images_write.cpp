// Table and function images, the writing side: the binary item stream of a table and its text form, the
// items a serializer is handed, function chunks and function images. Output collects in a local buffer
// before it goes to the stream.
#include "images.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/api.h"
#include "engine/errcodes.h"
#include "libs/encodings/images_internal.h"

using namespace imagebits;

namespace {

// --- output ---

struct Sink {
    qmWriteFunc write;
    void *user;
    int fail_code; // what a short write means: 1005 for streams, 1000 for memory blocks
    // Holds the first failure and never goes back to 0, so later puts and sends do nothing and
    // finish reports it.
    int error = 0;
    size_t n = 0;
    char buf[16384];

    Sink(qmWriteFunc w, void *u, int fail) : write(w), user(u), fail_code(fail) {}
    // An empty send never reaches the callback, and after the first short write nothing more is
    // sent.
    void send(const void *p, size_t len) {
        if (!error && len && write(user, p, len) != len) error = fail_code;
    }
    void flush() {
        send(buf, n);
        n = 0;
    }
    // A piece that fills the free space exactly still fits. With n at 16380, 8 more bytes exceed
    // the 4 left, so the buffer is flushed first and the 8 bytes land at its start. A piece of
    // 16384 bytes or more skips the copy and goes straight to the stream, after the flush that
    // keeps the order.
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
    // The bit pattern goes out with the highest byte first, whatever the byte order of the
    // machine: 1.0 becomes 3F F0 followed by six zero bytes.
    void number(double d) {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        uint8_t b[8];
        for (int i = 0; i < 8; i++)
            b[i] = uint8_t(u >> (56 - 8 * i));
        put(b, 8);
    }
    // There is no destructor that flushes, so each user of a Sink has to call this or lose the
    // bytes still in buf.
    int finish() {
        flush();
        return error;
    }
};

struct ChunkOut {
    std::string *bytes;
    bool failed;
};

// Returns 0 even when memory runs out. The flag remembers the failure, later pieces are skipped,
// and dump_chunk turns it into ERR_MEM.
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

// Item lengths are ints, so anything over 2147483647 bytes is refused instead of wrapping to a
// negative length.
int to_int_length(size_t n, int *out) {
    if (n > size_t(INT32_MAX)) return ERR_SERIALIZE;
    *out = int(n);
    return 0;
}

// --- writing tables ---

struct Writer {
    qmVmState *L;
    // Either ser and handle are set and sink is null, or sink is set and the other two are null.
    // write_items needs the sink, write_serialized needs ser.
    const qmSerializerFuncs *ser;
    void *handle;
    Sink *sink;
};

// Declared ahead because tables nest: the entry writers call these for a table value, and these
// call the entry writers for each entry.
int write_items(Writer &w, int t, int depth);
int write_serialized(Writer &w, int t, int depth);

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
        // Strings are a tag, a four-byte length and the raw bytes, so zero bytes inside survive.
        // The key "ab" gives the tag, 00 00 00 02, 61 62.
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
    // The value is on top of the stack, so the current top is its absolute index, which stays
    // right while the nested walk pushes more. No count is written; the reader has to go on to
    // TAG_END.
    case QM_TTABLE: s.byte(TAG_TABLE); return write_items(w, vm_get_top(L), depth + 1);
    case QM_TFUNCTION: {
        std::string chunk;
        // The chunk must be complete before anything of it goes out, because its length stands in
        // front of its bytes.
        if (int rc = dump_chunk(L, -1, &chunk)) return rc;
        s.byte(TAG_FUNCTION);
        s.be32(uint32_t(chunk.size()));
        s.put(chunk.data(), chunk.size());
        return 0;
    }
    // User data keeps its key but becomes the number 0. Serializer mode differs: it stops with
    // ERR_SERIALIZETYPE.
    case QM_TLIGHTUSERDATA:
    case QM_TUSERDATA:
        s.byte(TAG_NUMBER);
        s.number(0);
        return 0;
    default: return ERR_WRONGUSAGE;
    }
}

// t has to be an absolute index, since the key and value pushed during the walk would shift a
// relative one. An empty table comes out as TAG_END alone.
int write_items(Writer &w, int t, int depth) {
    qmVmState *L = w.L;
    if (int rc = enter_table(L, depth)) return rc;
    const int top = vm_get_top(L);
    vm_push_nil(L);
    while (vm_next(L, t)) {
        const int rc = write_entry(w, depth);
        // The sink is checked after each entry, so a broken stream ends the walk early. Restoring
        // top removes the key and value still on the stack.
        if (rc || w.sink->error) {
            vm_set_top(L, top);
            return rc ? rc : w.sink->error;
        }
        // Drops the value but leaves the key, which vm_next needs to find the following entry.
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
    // Declared outside the switch because key.data points to it until write_item has returned;
    // vnum and chunk below are placed outside for the same reason.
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
    // A table takes two calls with the same key: length 1 announces it, then its entries follow,
    // and length 0 sent by the last line closes it. An empty table is just these two calls.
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

// Goes over the table three times: count the list part, work out the flags, then write. The flags
// must be known before the first item because each key carries them. Nested tables get their own
// flags from their own call.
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
    // With elements 0, 1 and 2 and a key "name", k is 3 and n is 4, so the table is not a list.
    // The counts agree only if no entry lies outside the list part.
    if (n != size_t(k)) flags |= SER_FLAG_NOT_LIST;

    int rc = 0;
    // List elements go first and in rising order, which vm_next need not give. The index is pushed
    // by hand so that the stack looks as it does after vm_next: key at -2, value at -1.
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
            // Passes over what the list loop has written: with k at 3, the keys 0, 1 and 2 are
            // skipped, while -1, 1.5 and 7 go on to be written.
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

// Makes a relative index absolute, so that it survives later pushes: with five values on the
// stack, -1 becomes 5 and -2 becomes 4. Indexes at or below VM_REGISTRY_INDEX are not stack
// positions and stay as they are.
int abs_index(qmVmState *L, int idx) {
    return idx < 0 && idx > VM_REGISTRY_INDEX ? vm_get_top(L) + idx + 1 : idx;
}

// --- the text form ---

// "%.8x" of a count that must fit the eight digits.
int put_hex8(Sink &s, size_t n) {
    if (n > UINT32_MAX) return ERR_WRITE;
    // Eight digits and the terminator, of which only the digits are written: 255 gives "000000ff".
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
    // base64_encode_to writes to the callback directly, past the buffer. Without this flush the
    // magic and the length would arrive after the text they belong in front of.
    s.flush();
    if (s.error) return s.error;
    return base64_encode_to(bytes, len, no_line_breaks, crlf, s.write, s.user, nullptr);
}

} // namespace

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
    // Runs after a failed walk too, so what was collected still reaches the stream; the error of
    // the walk takes precedence over that of the flush.
    const int frc = sink.finish();
    return rc ? rc : frc;
}

// --- tables ---

int serialize_with_plugin(qmVmState *L, int idx, const char *adapter, qmWriteFunc write, void *user,
                          const qmTagItem *tags) {
    idx = abs_index(L, idx);
    HandleGuard g{nullptr, nullptr};
    if (int rc = open_serializer(&g, adapter, nullptr, write, user, tags)) return rc;
    const int rc = serialize_value(L, idx, g.ser, g.handle, nullptr);
    // Released by hand to see the result: a serializer such as json_free writes its last bytes
    // when it is freed, so a zero here means incomplete output even if each item was accepted.
    const int freed = g.release();
    return rc ? rc : freed ? 0 : ERR_SERIALIZE;
}

int serialize_table_file(qmVmState *L, int idx, const char *adapter, const qmImageStream *stream,
                         const qmTagItem *tags) {
    idx = abs_index(L, idx);
    if (!is_inbuilt_adapter(adapter))
        return serialize_with_plugin(L, idx, adapter, stream->write, stream->user, tags);
    // Checked before the magic is written, so a wrong argument leaves the stream untouched.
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
    // On failure the partly filled block is released here, so the caller only owns a block when
    // the result is 0.
    if (rc) memory_block_free(out);
    return rc;
}

int serialize_table_text(qmVmState *L, int idx, int no_line_breaks, int crlf, const qmImageStream *stream) {
    // The whole binary image is built in memory first, its own magic included, because the text
    // form starts with a length that depends on the image size.
    qmMemoryBlock block{};
    if (int rc = serialize_table_memory(L, idx, "inbuilt", &block)) return rc;
    Sink sink(stream->write, stream->user, ERR_WRITE);
    sink.put(TABLE_TEXT_MAGIC, 4);
    int rc = put_base64_text(sink, block.data, block.size, no_line_breaks, crlf);
    memory_block_free(&block);
    const int frc = sink.finish();
    return rc ? rc : frc;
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
    // The chunk is dumped before the sink exists, so a failing dump writes nothing. No magic is
    // written here; write_function_image puts it in front.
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

int write_function_image(qmVmState *L, int idx, int text, int no_line_breaks, int crlf,
                         const qmImageStream *stream) {
    // dump_chunk makes the same test, but only after the magic would have gone out.
    if (vm_type(L, idx) != QM_TFUNCTION || vm_is_command(L, idx)) return ERR_NOQMFUNC;
    if (stream->write(stream->user, text ? FUNCTION_TEXT_MAGIC : FUNCTION_MAGIC, 4) != 4) return ERR_WRITE;
    return serialize_function(L, idx, text, no_line_breaks, crlf, stream);
}
