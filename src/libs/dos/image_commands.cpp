// WriteTable, ReadTable, WriteFunction and ReadFunction: table and function images in open files, over
// the image code of the encodings.
#include <cctype>
#include <cstring>
#include <string>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/dos_internal.h"
#include "libs/dos/files.h"
#include "libs/encodings/base64.h"
#include "libs/encodings/images.h"
#include "runtime/command.h"

namespace {

// Bridges dos_read's signed result to the byte count the image code works with. A negative result
// becomes 0, so a read error looks like the end of the data and the caller sees it as a short
// read.
size_t stream_read(void *user, void *buffer, size_t size) {
    const int64_t got = dos_read(static_cast<qmStream *>(user), buffer, int64_t(size));
    return got > 0 ? size_t(got) : 0;
}

size_t stream_write(void *user, const void *bytes, size_t size) {
    const int64_t put = dos_write(static_cast<qmStream *>(user), bytes, int64_t(size));
    return put > 0 ? size_t(put) : 0;
}

// The stream is borrowed from the FILE object, which owns it, so the result must not outlive the
// open file.
qmImageStream image_stream(qmFile *file) {
    return qmImageStream{stream_read, stream_write, file->stream};
}

// Looks up the file and checks its direction before a command touches any bytes. A file opened for
// both has stream_mode 4 and passes either way.
int file_arg(qmVmState *L, int i, bool writes, qmFile **out) {
    const qmidinfo id = arg_check_id(L, i);
    if (const int code = find_file(&id, out)) return code;
    if (writes && (*out)->stream_mode == 1) return ERR_READONLY;
    if (!writes && (*out)->stream_mode == 2) return ERR_WRITEONLY;
    return 0;
}

// Fewer bytes than asked for count as a failure; what did arrive has been consumed from the stream
// by then.
int read_exact(qmStream *s, void *buffer, size_t n) {
    return stream_read(s, buffer, n) == n ? 0 : ERR_READ;
}

// The text form after its magic: the base64 length as 8 hexadecimal digits and the text. The length
// allocates only as the bytes really arrive.
int read_text_table(qmVmState *L, qmStream *s) {
    // The ninth byte stays zero; read_exact fills the other eight.
    char hex[9] = {};
    if (const int code = read_exact(s, hex, 8)) return code;
    uint32_t length = 0;
    for (int i = 0; i < 8; i++) {
        const int c = std::tolower(static_cast<unsigned char>(hex[i]));
        if (!std::isxdigit(c)) return ERR_FILEFORMAT;
        // isxdigit has passed and letters are lower case here, so anything above '9' is a to f.
        // "0000001F" gives 1 * 16 + 15 = 31, and eight digits fill the 32 bits exactly without
        // overflow.
        length = length * 16 + uint32_t(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    std::string text;
    char piece[65536];
    // A length of 70000 takes two rounds, 65536 bytes and then 4464. A length that claims more
    // than the file holds ends in ERR_READ at the first short piece.
    for (uint32_t left = length; left > 0;) {
        const size_t want = left < sizeof piece ? left : sizeof piece;
        if (const int code = read_exact(s, piece, want)) return code;
        text.append(piece, want);
        left -= uint32_t(want);
    }
    // The capacity is an upper bound; count receives the decoded size, and the reader below is
    // limited to count, not to the size of the string.
    std::string image(base64_decoded_capacity(text.size()) + 1, '\0');
    size_t count = 0;
    if (const int code = base64_decode(text.data(), text.size(), image.data(), &count)) return code;
    qmMemoryReader m{image.data(), 0, count};
    return deserialize_table_memory(L, "inbuilt", &m);
}

} // namespace

// Takes its options either as a table in argument 3 or as two plain numbers in arguments 3 and 4.
// An adapter can be named in the table form alone.
int cmd_write_table(qmVmState *L) {
    const int nargs = vm_get_top(L);
    check_args(L, 2, 4, 0, 0);
    arg_check_table(L, 2);
    int text = 0, no_breaks = 0;
    char adapter[256] = "";
    if (nargs >= 3 && vm_type(L, 3) == QM_TTABLE) {
        opt_get_int(L, 3, "textmode", &text, nullptr);
        opt_get_int(L, 3, "nolinebreak", &no_breaks, nullptr);
        opt_get_string(L, 3, "adapter", adapter, sizeof adapter, nullptr);
    } else {
        text = arg_opt_integer(L, 3, 0);
        no_breaks = arg_opt_integer(L, 4, 0);
    }
    // The text form exists for the inbuilt adapter alone. The check comes before the file lookup
    // and before any byte is written.
    if (text && !is_inbuilt_adapter(adapter[0] ? adapter : nullptr)) return ERR_WRONGUSAGE;
    qmFile *file = nullptr;
    if (const int code = file_arg(L, 1, true, &file)) return code;
    const qmImageStream stream = image_stream(file);
    if (text) return serialize_table_text(L, 2, no_breaks, dos_settings.carriage_return, &stream);
    return serialize_table_file(L, 2, adapter[0] ? adapter : nullptr, &stream, nullptr);
}

// Like the other commands, returns an error code or the number of results it left on the stack,
// here 1 for the table.
int cmd_read_table(qmVmState *L) {
    const int nargs = vm_get_top(L);
    check_args(L, 1, 2, 0, 0);
    char adapter[256] = "";
    if (nargs >= 2) {
        arg_check_table(L, 2);
        opt_get_string(L, 2, "adapter", adapter, sizeof adapter, nullptr);
    }
    qmFile *file = nullptr;
    if (const int code = file_arg(L, 1, false, &file)) return code;
    const qmImageStream stream = image_stream(file);
    if (!is_inbuilt_adapter(adapter[0] ? adapter : nullptr)) {
        // A plugin reads from the current position: the four magic bytes must not be taken from
        // the stream before this branch.
        if (const int code = deserialize_with_plugin(L, adapter, stream_read, file->stream, nullptr, 0))
            return code;
        return 1;
    }
    char magic[4];
    // These bytes are consumed and not put back, so both readers below start right after the
    // magic.
    if (const int code = read_exact(file->stream, magic, 4)) return code;
    if (std::memcmp(magic, "QMT1", 4) == 0) {
        if (const int code = read_text_table(L, file->stream)) return code;
        return 1;
    }
    // any other four bytes stand for the binary form's magic
    if (const int code = deserialize_value(L, nullptr, nullptr, &stream, nullptr, 0)) return code;
    return 1;
}

int cmd_write_function(qmVmState *L) {
    check_args(L, 2, 4, 0, 0);
    // Checked by hand so that a wrong type answers ERR_FUNCEXPECTED.
    if (vm_type(L, 2) != QM_TFUNCTION) return ERR_FUNCEXPECTED;
    const int text = arg_opt_integer(L, 3, 0);
    const int no_breaks = arg_opt_integer(L, 4, 0);
    qmFile *file = nullptr;
    if (const int code = file_arg(L, 1, true, &file)) return code;
    const qmImageStream stream = image_stream(file);
    return write_function_image(L, 2, text, no_breaks, dos_settings.carriage_return, &stream);
}

int cmd_read_function(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmFile *file = nullptr;
    if (const int code = file_arg(L, 1, false, &file)) return code;
    const qmImageStream stream = image_stream(file);
    if (const int code = read_function_image(L, &stream)) return code;
    return 1;
}
