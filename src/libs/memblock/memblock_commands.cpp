// The memblock library's commands: thin wrappers that read their arguments, look the blocks up and
// call the typed access routines, plus the command and constants tables.
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/files.h"
#include "libs/memblock/memblock.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

// An offset or count from a number: truncated; NaN and anything below -2^62 become -1, anything above
// 2^62 becomes 2^62, so that sums stay far from overflow.
int64_t arg_i64(qmVmState *L, int index) {
    // Every offset, count and size in this file comes through here, so a refused value arrives as
    // -1 and fails the callers' tests for negative numbers. 12.9 becomes 12, -0.5 becomes 0.
    const double d = arg_check_number(L, index);
    if (std::isnan(d) || d < -4.6e18) return -1;
    if (d > 4.6e18) return int64_t(4.6e18);
    return int64_t(d);
}
// A Nil counts as a missing argument, so a script can skip one optional argument and still give a
// later one.
int64_t opt_i64(qmVmState *L, int index, double def) {
    return vm_get_top(L) >= index && vm_type(L, index) != QM_TNIL ? arg_i64(L, index) : int64_t(def);
}

// The test for n bytes at offset. A size of 0 (unknown) lets any non-negative pair through, -1 (no
// bytes) lets none through. Comparing n with size - offset avoids a sum: in 16 bytes, offset 12
// takes n = 4 but not 5, and offset 16 takes only n = 0.
bool in_range(int64_t size, int64_t offset, int64_t n) {
    if (offset < 0 || n < 0) return false;
    if (size == 0) return true;
    return size > 0 && offset <= size && n <= size - offset;
}

// A block as one command sees it. data and size are a snapshot of memblock_view, needed because
// the node's own data is null for a block inside another or over a virtual file. It must not be
// kept beyond the command, as a virtual file's buffer can move.
struct Block {
    qmMemBlock *node;
    unsigned char *data;
    int64_t size;
};

int block_arg(qmVmState *L, int index, Block *out) {
    const qmidinfo id = arg_check_id(L, index);
    if (int rc = find_memblock(&id, &out->node)) return rc;
    memblock_view(out->node, &out->data, &out->size);
    return 0;
}

// A block that a command writes into. A block over a virtual file that is not a copy holds the script's
// own string, which other values share: it is read, never written, and so are the blocks inside it.
int writable_block_arg(qmVmState *L, int index, Block *out) {
    // The root is asked, not the node itself: only the outermost block carries the vfile, and a
    // block nested at any depth shares its bytes.
    if (int rc = block_arg(L, index, out)) return rc;
    const qmVirtualFile *file = memblock_root(out->node)->vfile;
    return file && !file->writable ? ERR_WRONGUSAGE : 0;
}

// Declares var in the calling command and leaves that command with the error code when the lookup
// fails, so it belongs at statement level, before anything is allocated that would need freeing.
// code_ lives only inside the if, which lets a command use the macro twice.
#define BLOCK_ARG(var, i)                                                                                    \
    Block var;                                                                                               \
    if (const int code_ = block_arg(L, i, &var)) return code_
#define WRITABLE_BLOCK_ARG(var, i)                                                                           \
    Block var;                                                                                               \
    if (const int code_ = writable_block_arg(L, i, &var)) return code_

// Adds a node (freed when it cannot be added); with a Nil id pushes its handle and returns 1.
int add_block(qmVmState *L, int id, int automatic, qmMemBlock *node) {
    // The header has to be complete before memblock_add, which lists the block by it. An automatic
    // block has id 0 and its own address as handle. After an error the node is already freed, so
    // callers just return the result.
    node->header.type = OBJ_MEMORY;
    node->header.id = automatic ? qmidinfo{0, node} : qmidinfo{id, nullptr};
    if (int rc = memblock_add(L, node)) return rc;
    return automatic ? push_object_id(L, &node->header.id) : 0;
}

// Makes room for a new block under an id in use. Finding no such block is no error; a failure to
// free the existing one is passed on, and the caller must then not add its own. Automatic blocks
// have no id to clash with.
int free_old(qmVmState *L, int id, int automatic) {
    if (automatic) return 0;
    const qmidinfo old{id, nullptr};
    qmMemBlock *unused = nullptr;
    return find_memblock(&old, &unused) == 0 ? free_memblock(L, &old) : 0;
}

// Goes with a separate flag for MEM_NATIVEENDIAN. Any order that is neither native nor little
// leaves both flags 0, which stands for big-endian.
int order_little(int order) {
    return order == MEM_LITTLEENDIAN;
}

int cmd_alloc_mem(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const double size = arg_check_number(L, 2);
    if (int rc = free_old(L, id, automatic)) return rc;
    // Written as a negation so that NaN is refused too. The block previously under this id is gone
    // by now, also when the size is refused. A fraction is dropped: 10.7 allocates 10 bytes.
    if (!(size >= 1) || size > double(INT_MAX)) return ERR_MEM;
    // The bytes are not cleared; a script has to fill them before it reads anything meaningful.
    auto *data = static_cast<unsigned char *>(std::malloc(size_t(size)));
    if (!data) return ERR_MEM;
    auto *node = new (std::nothrow) qmMemBlock{};
    if (!node) {
        // No node owns the bytes yet, so they are freed here. From add_block on, free_node does
        // it, as not_owned is 0.
        std::free(data);
        return ERR_MEM;
    }
    node->size = int64_t(size);
    node->data = data;
    return add_block(L, id, automatic, node);
}

int cmd_free_mem(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return free_memblock(L, &id);
}

int cmd_poke(qmVmState *L) {
    check_args(L, 3, 5, 0, 0);
    WRITABLE_BLOCK_ARG(b, 1);
    const int64_t offset = arg_i64(L, 2);
    const int type = arg_opt_integer(L, 4, MEM_INTEGER);
    const int order = arg_opt_integer(L, 5, MEM_BIGENDIAN);
    if (offset < 0) return ERR_MEMRANGE;
    // Strings take no byte order and are copied as they are; argument 5 is read but has no effect
    // on them.
    if (type == MEM_STRING) {
        size_t len = 0;
        const char *text = arg_check_string(L, 3, &len);
        // The closing zero byte is written too, so "abc" needs 4 bytes: at offset 4 of an 8-byte
        // block it fits, at offset 5 it does not.
        if (!in_range(b.size, offset, int64_t(len) + 1)) return ERR_MEMRANGE;
        std::memcpy(b.data + offset, text, len + 1);
        return 0;
    }
    const double value = arg_check_number(L, 3);
    // The value goes along in three forms, 32-bit integer, single and double, beside the type. The
    // range check for numbers is left to poke_typed, which gets the block's size.
    return poke_typed(b.data, b.size, type, offset, number_to_int32(value), number_to_single(value), value,
                      order == MEM_NATIVEENDIAN, order_little(order));
}

int cmd_peek(qmVmState *L) {
    check_args(L, 2, 4, 0, 0);
    BLOCK_ARG(b, 1);
    const int64_t offset = arg_i64(L, 2);
    const int type = arg_opt_integer(L, 3, MEM_INTEGER);
    if (offset < 0) return ERR_MEMRANGE;
    // Argument 4 has two meanings: the byte order for a number, the length in bytes for a string.
    if (type != MEM_STRING) {
        const int order = arg_opt_integer(L, 4, MEM_BIGENDIAN);
        if (int rc = peek_typed(L, b.data, b.size, type, offset, order == MEM_NATIVEENDIAN, order_little(order)))
            return rc;
        return 1;
    }
    // A given length returns exactly that many bytes, whatever they are. 0 or no length starts the
    // text scan below.
    const int64_t length = opt_i64(L, 4, 0);
    if (length < 0) return ERR_WRONGUSAGE;
    if (length > 0) {
        if (!in_range(b.size, offset, length)) return ERR_MEMRANGE;
        vm_push_bytes(L, reinterpret_cast<const char *>(b.data + offset), size_t(length));
        return 1;
    }
    // The first byte must lie in the block. A size of -1 fails here for every offset, and an
    // unknown size skips the test.
    if (b.size != 0 && !(offset < b.size)) return ERR_MEMRANGE;
    int64_t n = 0;
    // Counts the text from offset on: printable ASCII, tab, newline and carriage return. Any other
    // byte ends it, a zero or one above 126 included, as does the end of a block of known size.
    // The bytes 48 69 00 give n = 2 and the string "Hi"; a first byte that is no text gives an
    // empty string.
    for (;; n++) {
        if (b.size != 0 && offset + n >= b.size) break;
        const unsigned char c = b.data[offset + n];
        if (!((c >= 33 && c <= 126) || c == ' ' || c == '\t' || c == '\n' || c == '\r')) break;
    }
    vm_push_bytes(L, reinterpret_cast<const char *>(b.data + offset), size_t(n));
    return 1;
}

int cmd_fill_mem(qmVmState *L) {
    check_args(L, 3, 5, 0, 0);
    WRITABLE_BLOCK_ARG(b, 1);
    const int32_t value = number_to_int32(arg_check_number(L, 2));
    // A count of bytes for every type, not of items.
    const int64_t count = arg_i64(L, 3);
    const int64_t offset = opt_i64(L, 4, 0);
    const int type = arg_opt_integer(L, 5, MEM_BYTE);
    // Nothing to fill is a success, whatever the offset and type are.
    if (count <= 0) return 0;
    if (offset < 0 || !in_range(b.size, offset, count)) return ERR_MEMRANGE;
    unsigned char *p = b.data + offset;
    switch (type) {
    // Only the low byte counts: 0x1FF and -1 both fill with 0xFF.
    case MEM_BYTE: std::memset(p, value & 0xFF, size_t(count)); return 0;
    case MEM_SHORT:
        // Only whole items at multiples of their size are filled, the offset being measured from
        // the start of the block, not from a machine address.
        if (count % 2 || offset % 2) return ERR_WRONGUSAGE;
        for (int64_t i = 0; i < count; i += 2) {
            // High byte first on any host: 0x1234 over 4 bytes gives 12 34 12 34.
            p[i] = uint8_t(value >> 8);
            p[i + 1] = uint8_t(value);
        }
        return 0;
    case MEM_INTEGER:
        // Big-endian as for shorts: the shifts 24, 16, 8 and 0 lay 0x11223344 down as 11 22 33 44.
        if (count % 4 || offset % 4) return ERR_WRONGUSAGE;
        for (int64_t i = 0; i < count; i += 4)
            for (int k = 0; k < 4; k++) p[i + k] = uint8_t(uint32_t(value) >> (24 - 8 * k));
        return 0;
    default: return ERR_WRONGUSAGE;
    }
}

int cmd_copy_mem(qmVmState *L) {
    check_args(L, 3, 5, 0, 0);
    const qmidinfo sid = arg_check_id(L, 1), did = arg_check_id(L, 2);
    const int64_t count = arg_i64(L, 3);
    const int64_t soff = opt_i64(L, 4, 0), doff = opt_i64(L, 5, 0);
    // Tested before the lookups, so copying nothing succeeds even when a block does not exist.
    if (count <= 0) return 0;
    if (soff < 0 || doff < 0) return ERR_MEMRANGE;
    // Compares the references, not the memory: one block named twice is refused, while two blocks
    // that share bytes go on.
    if (sid.id == did.id && sid.handle == did.handle) return ERR_WRONGUSAGE;
    BLOCK_ARG(s, 1);
    WRITABLE_BLOCK_ARG(d, 2);
    if (!in_range(s.size, soff, count) || !in_range(d.size, doff, count)) return ERR_MEMRANGE;
    // Source and target can overlap, since one block may lie inside the other; memcpy would not be
    // allowed then.
    std::memmove(d.data + doff, s.data + soff, size_t(count));
    return 0;
}

// Finds an open file and checks its direction: stream_mode 2 refuses reading and 1 refuses
// writing; other modes allow both.
int file_arg(qmVmState *L, int index, int writes, qmFile **out) {
    const qmidinfo id = arg_check_id(L, index);
    if (int rc = find_file(&id, out)) return rc;
    if (!writes && (*out)->stream_mode == 2) return ERR_WRITEONLY;
    if (writes && (*out)->stream_mode == 1) return ERR_READONLY;
    return 0;
}

int cmd_read_mem(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    const int64_t count = arg_i64(L, 3), offset = opt_i64(L, 4, 0);
    if (count <= 0) return 0;
    if (offset < 0) return ERR_WRONGUSAGE;
    qmFile *file = nullptr;
    if (int rc = file_arg(L, 1, 0, &file)) return rc;
    // The file's bytes land in the block, so it must be writable. WriteMem only reads its block
    // and takes a read-only one as well.
    WRITABLE_BLOCK_ARG(b, 2);
    if (!in_range(b.size, offset, count)) return ERR_MEMRANGE;
    // Fewer bytes than asked for is an error, also at the end of the file.
    return dos_read(file->stream, b.data + offset, count) == count ? 0 : ERR_READ;
}

int cmd_write_mem(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    const int64_t count = arg_i64(L, 3), offset = opt_i64(L, 4, 0);
    if (count <= 0) return 0;
    if (offset < 0) return ERR_WRONGUSAGE;
    BLOCK_ARG(b, 2);
    qmFile *file = nullptr;
    if (int rc = file_arg(L, 1, 1, &file)) return rc;
    // Checked before any byte goes out, so a range error leaves the file as it was.
    if (!in_range(b.size, offset, count)) return ERR_MEMRANGE;
    return dos_write(file->stream, b.data + offset, count) == count ? 0 : ERR_WRITE;
}

int cmd_dump_mem(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    BLOCK_ARG(b, 1);
    int64_t count = opt_i64(L, 2, 0);
    const int64_t offset = opt_i64(L, 3, 0);
    if (offset < 0) return ERR_WRONGUSAGE;
    // No count means up to the end, which a block of unknown size does not have. With 40 bytes and
    // offset 8 the count is 32, two lines. A block without bytes gets 0 here and is refused by
    // in_range below.
    if (count <= 0) {
        if (b.size == 0) return ERR_WRONGUSAGE;
        count = b.size > 0 ? b.size - offset : 0;
        if (count < 0) return ERR_MEMRANGE;
    }
    if (!in_range(b.size, offset, count)) return ERR_MEMRANGE;
    for (int64_t line = 0; line < count; line += 16) {
        const int64_t n = std::min<int64_t>(16, count - line);
        const unsigned char *p = b.data + offset + line;
        std::string text;
        char piece[16];
        // The position within the block, not a memory address, cut to its low 32 bits.
        std::snprintf(piece, sizeof piece, "%.8x: ", unsigned(offset + line));
        text += piece;
        for (int64_t i = 0; i < n; i++) {
            std::snprintf(piece, sizeof piece, "%.2x ", p[i]);
            text += piece;
        }
        // Three blanks per missing byte, the width of one "%.2x ", keep the text column of a short
        // last line aligned.
        for (int64_t i = n; i < 16; i++) text += "   ";
        for (int64_t i = 0; i < n; i++) text += p[i] >= 32 && p[i] <= 126 ? char(p[i]) : '.';
        console_printf("%s\n", text.c_str());
    }
    return 0;
}

// The types with a fixed item size. MEM_STRING and unknown values are turned away before
// memblock_type_size is asked and its result used as a divisor.
bool table_type(int type) {
    return type == MEM_INTEGER || type == MEM_SHORT || type == MEM_BYTE || type == MEM_FLOAT || type == MEM_DOUBLE;
}

// Puts n bytes (at most 8) into the low end of a 64-bit word, the rest zero. The bytes 12 34 give
// 0x3412, with swap 0x1234.
uint64_t load(const unsigned char *p, int n, bool swap) {
    uint64_t w = 0;
    for (int i = 0; i < n; i++) w |= uint64_t(p[i]) << (8 * (swap ? n - 1 - i : i)); // host: little-endian
    return w;
}

// The reverse of load. Only the low n bytes of w are kept, so 70000 (0x11170) stored as a short
// becomes 0x1170, that is 4464.
void store(unsigned char *p, int n, uint64_t w, bool swap) {
    for (int i = 0; i < n; i++) p[swap ? n - 1 - i : i] = uint8_t(w >> (8 * i));
}

int cmd_mem_to_table(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    BLOCK_ARG(b, 1);
    const int type = arg_check_integer(L, 2);
    int items = 0, offset = 0, swap = 0, is_signed = 0;
    if (vm_get_top(L) >= 3 && vm_type(L, 3) != QM_TNIL) {
        arg_check_table(L, 3);
        opt_get_int(L, 3, "items", &items, nullptr);
        opt_get_int(L, 3, "offset", &offset, nullptr);
        opt_get_int(L, 3, "endianswitch", &swap, nullptr);
        opt_get_int(L, 3, "signed", &is_signed, nullptr);
    }
    if (offset < 0 || !table_type(type)) return ERR_WRONGUSAGE;
    const int n = memblock_type_size(type);
    int64_t count = items;
    if (count <= 0) {
        if (b.size == 0) return ERR_WRONGUSAGE;
        // Whole items only: a block of 10 bytes holds 2 integers of 4 bytes, and the last 2 bytes
        // are left out.
        count = b.size > 0 ? b.size / n : 0;
    }
    if (!in_range(b.size, offset, count * n)) return ERR_MEMRANGE;
    vm_new_table(L);
    for (int64_t i = 0; i < count; i++) {
        const uint64_t w = load(b.data + offset + i * n, n, swap != 0);
        double v;
        if (type == MEM_FLOAT) {
            const uint32_t u = uint32_t(w);
            float f;
            // Copies the bit pattern; a conversion would turn the integer's value into a float
            // instead.
            std::memcpy(&f, &u, 4);
            v = f;
        } else if (type == MEM_DOUBLE) {
            std::memcpy(&v, &w, 8);
        } else if (is_signed && type == MEM_SHORT) {
            // The cast takes the top bit of the short as its sign: 0xFFFE becomes -2, where the
            // unsigned path gives 65534.
            v = int16_t(w);
        } else if (is_signed && type == MEM_BYTE) {
            v = int8_t(w);
        } else {
            // Integers end up here with or without "signed", so FF FF FF FF reads as 4294967295.
            // Shorts and bytes come here only without it.
            v = double(w);
        }
        vm_push_number(L, v);
        // The table starts at index 0, which is also where TableToMem begins to read.
        vm_direct_set_index(L, -2, int(i));
    }
    return 1;
}

int cmd_table_to_mem(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    if (vm_type(L, 1) != QM_TTABLE) return ERR_TABEXPECTED;
    WRITABLE_BLOCK_ARG(b, 2);
    const int type = arg_check_integer(L, 3);
    int offset = 0, swap = 0;
    if (vm_get_top(L) >= 4 && vm_type(L, 4) != QM_TNIL) {
        arg_check_table(L, 4);
        opt_get_int(L, 4, "offset", &offset, nullptr);
        opt_get_int(L, 4, "endianswitch", &swap, nullptr);
    }
    if (offset < 0 || !table_type(type)) return ERR_WRONGUSAGE;
    // a block of unknown size counts as empty here
    const int64_t size = b.size == 0 ? -1 : b.size;
    if (size > 0 && offset > size) return ERR_MEMRANGE;
    const int n = memblock_type_size(type);
    for (int64_t i = 0;; i++) {
        // Items are taken from index 0 up to the first Nil, so a gap ends the transfer with
        // success.
        vm_direct_get_index(L, 1, int(i));
        if (vm_type(L, -1) == QM_TNIL) {
            vm_set_top(L, -2);
            return 0;
        }
        // An entry that is not a number, a numeric string included, is stored as 0 and keeps its
        // place.
        const double v = vm_type(L, -1) == QM_TNUMBER ? vm_to_number(L, -1) : 0;
        vm_set_top(L, -2);
        const int64_t at = offset + i * n;
        // Checked item by item, as the length of the table is not known beforehand. The items
        // before the one that does not fit stay written.
        if (!in_range(size, at, n)) return ERR_MEMRANGE;
        uint64_t w;
        if (type == MEM_FLOAT) {
            const float f = number_to_single(v);
            uint32_t u;
            std::memcpy(&u, &f, 4);
            w = u;
        } else if (type == MEM_DOUBLE) {
            std::memcpy(&w, &v, 8);
        } else if (!(v >= 0)) { // negative, and NaN: the 32-bit rule of integer arguments
            // Widening through int64_t fills the upper bits with the sign, so -1 is all ones and
            // store keeps FF for a byte, FF FF for a short.
            w = uint64_t(int64_t(number_to_int32(v)));
        } else {
            // Converting a double of 2^64 or more to uint64_t is undefined, so values from 1.8e19
            // on, infinity too, become all ones.
            w = v >= 1.8e19 ? ~uint64_t(0) : uint64_t(v);
        }
        store(b.data + at, n, w, swap != 0);
        // Stops while the next index still fits the int that vm_direct_get_index gets.
        if (i >= INT_MAX - 1) return 0;
    }
}

int cmd_get_mem_pointer(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    BLOCK_ARG(b, 1);
    const int64_t offset = opt_i64(L, 2, 0);
    if (offset < 0 || (b.size != 0 && offset >= b.size)) return ERR_WRONGUSAGE;
    // The address is good only while the block lives and its memory stays in place. Handed to
    // AllocMemFromPointer, it is found to lie in this block and gives a block inside it.
    vm_push_pointer(L, b.data + offset);
    return 1;
}

int cmd_get_mem_string(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    BLOCK_ARG(b, 1);
    const int64_t offset = opt_i64(L, 2, 0);
    int64_t length = opt_i64(L, 3, 0);
    if (offset < 0 || length < 0) return ERR_WRONGUSAGE;
    if (b.size != 0) {
        // An explicit length must fit entirely, it is not shortened: in 10 bytes at offset 4,
        // length 0 gives 6 bytes and length 7 is an error. Unlike Peek without a length, nothing
        // here stops at a byte that is no text.
        if (b.size < 0 || offset >= b.size || length > b.size - offset) return ERR_WRONGUSAGE;
        if (length == 0) length = b.size - offset;
    } else if (length == 0) {
        return ERR_WRONGUSAGE;
    }
    vm_push_bytes(L, reinterpret_cast<const char *>(b.data + offset), size_t(length));
    return 1;
}

int cmd_alloc_mem_from_pointer(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const int t = vm_type(L, 2);
    if (t != QM_TLIGHTUSERDATA && t != QM_TUSERDATA) {
        set_error_number(2);
        return ERR_UDEXPECTED;
    }
    void *pointer = t == QM_TUSERDATA ? vm_to_userdata(L, 2) : const_cast<void *>(vm_to_pointer(L, 2));
    int64_t size = arg_i64(L, 3);
    // A negative size or NaN counts as 0, an unknown size, which the userdata's size or the outer
    // block may still bound.
    if (size < 0) size = 0;
    // Memory inside a live block is bounded by it; a live object's handle is no memory at all, and a
    // pointer moved from one or from a block to outside it is none of the memory it came from. What the
    // player cannot vouch against (a plug-in's memory, or where something of the player's was once) is
    // taken on trust.
    qmMemBlock *outer = nullptr;
    int64_t offset = 0;
    int64_t room = 0; // 0: unknown
    if (t == QM_TUSERDATA) {
        room = int64_t(vm_userdata_size(L, 2));
        if (room == 0) return ERR_WRONGUSAGE;
    } else if (memblock_origin(pointer, &outer, &offset) == qmMemOrigin::refused) {
        return ERR_WRONGUSAGE;
    }
    // Only a userdata sets room, so its block never reaches past the userdata; asking for 100
    // bytes of a 64-byte one gives 64.
    if (room > 0 && (size == 0 || size > room)) size = room;
    if (int rc = free_old(L, id, automatic)) return rc;
    // freeing an older block of that id may have taken the one the address lies in
    if (outer && memblock_origin(pointer, &outer, &offset) != qmMemOrigin::in_block) return ERR_WRONGUSAGE;
    auto *node = new (std::nothrow) qmMemBlock{};
    if (!node) return ERR_MEM;
    node->not_owned = 1;
    node->size = size;
    if (outer) {
        // data stays null here: memblock_view works the bytes out from the parent at each use and
        // bounds them there. With offset 8 in a 64-byte parent, a size of 0 or 100 gives 56 bytes.
        node->parent = outer;
        node->parent_offset = offset;
    } else {
        node->data = static_cast<unsigned char *>(pointer);
        if (t == QM_TUSERDATA) {
            // The reference keeps the userdata from being collected while the block points into
            // it; free_node releases it.
            vm_push_copy(L, 2);
            node->anchor_ref = ref_create(L, VM_REGISTRY_INDEX);
        }
    }
    return add_block(L, id, automatic, node);
}

int cmd_alloc_mem_from_virtual_file(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const char *name = arg_check_string(L, 2, nullptr);
    qmVirtualFile *file = nullptr;
    if (std::strncmp(name, ":::chunkS", 9) != 0 ||
        !parse_chunk_name(name, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, &file) || !file)
        return ERR_WRONGUSAGE;
    if (int rc = free_old(L, id, automatic)) return rc;
    auto *node = new (std::nothrow) qmMemBlock{};
    if (!node) return ERR_MEM;
    node->not_owned = 1;
    node->vfile = file;
    // Counted before the block is added, because a failed add runs free_node, which lets go of the
    // file again. data and size stay empty in the node, as memblock_view takes both from the file.
    virtual_file_use(file);
    return add_block(L, id, automatic, node);
}

} // namespace

const qmCommandEntry memblock_commands[] = {
    {"AllocMem", cmd_alloc_mem},
    {"FreeMem", cmd_free_mem},
    {"Poke", cmd_poke},
    {"Peek", cmd_peek},
    {"FillMem", cmd_fill_mem},
    {"CopyMem", cmd_copy_mem},
    {"ReadMem", cmd_read_mem},
    {"WriteMem", cmd_write_mem},
    {"DumpMem", cmd_dump_mem},
    {"MemToTable", cmd_mem_to_table},
    {"TableToMem", cmd_table_to_mem},
    {"GetMemPointer", cmd_get_mem_pointer},
    {"GetMemString", cmd_get_mem_string},
    {"AllocMemFromPointer", cmd_alloc_mem_from_pointer},
    {"AllocMemFromVirtualFile", cmd_alloc_mem_from_virtual_file},
    {nullptr, nullptr},
};

// The values must match the MEM_ byte order enum in memblock.h, which Poke and Peek compare
// against.
const qmConstantEntry memblock_constants[] = {
    {"BIGENDIAN", nullptr, 0},
    {"NATIVEENDIAN", nullptr, 1},
    {"LITTLEENDIAN", nullptr, 2},
    {nullptr, nullptr, 0},
};

int open_memblock_library(qmVmState *L) {
    // The commands are registered with the globals table on top of the stack, and it is popped
    // again before the constants follow.
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, memblock_commands, 0);
    vm_set_top(L, -2);
    register_constants(L, memblock_constants, 0);
    if (int rc = register_object_list(&memblock_list)) return rc;
    memblock_tell_known_addresses();
    return record_library(memblock_commands, "memblock");
}
