// The FILE commands: opening and closing, characters, lines, strings and bytes with their encodings,
// typed binary values, positions and the attributes of an open file.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/dirs.h"
#include "libs/dos/dos_internal.h"
#include "libs/dos/files.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "runtime/dirhandles.h"
#include "runtime/errors.h"
#include "runtime/message_table.h"
#include "runtime/services.h"

namespace {

// The access a command states to file_arg. READS refuses only stream mode 2 and WRITES only stream
// mode 1, so a file opened for both passes either test. ANY skips the test, for commands such as
// Seek, Eof and CloseFile that work on a file however it was opened.
enum Need { ANY = 0, READS = 1, WRITES = 2 };

// The file of argument i, checked for the access the command needs: 0 or the error code.
int file_arg(qmVmState *L, int i, Need need, qmFile **out) {
    // A wrong argument is dealt with by the check itself; an id without an open file comes back as
    // find_file's code, and *out is read only after that succeeded.
    const qmidinfo id = arg_check_id(L, i);
    if (const int code = find_file(&id, out)) return code;
    if (need == READS && (*out)->stream_mode == 2) return ERR_WRITEONLY;
    if (need == WRITES && (*out)->stream_mode == 1) return ERR_READONLY;
    return 0;
}

// Declares "file" in the command's own scope and makes the command return when the lookup fails,
// so it can stand only once in a scope and must come before the first use of file. The commands
// fetch their other arguments first, so a bad argument is reported ahead of an unknown or wrongly
// opened file.
#define FILE_ARG(i, need)                                                                                    \
    qmFile *file = nullptr;                                                                                  \
    if (const int code_ = file_arg(L, i, need, &file)) return code_

// A number as a signed 32-bit integer: truncated toward zero, anything outside the range (NaN too)
// becomes -2^31.
int32_t to_int32(double d) {
    // The test is written as a negation because NaN fails both comparisons and must land here as
    // well. Casting a double outside the range is undefined in C++, so the cast may only follow
    // this line: 2147483647.9 gives 2147483647, while 2147483648.0 gives INT32_MIN.
    if (!(d >= -2147483648.0 && d < 2147483648.0)) return INT32_MIN;
    return int32_t(d);
}

// The 64-bit form of the same rule. The upper bound is 2^63 with a strict "<", because a double
// cannot hold 2^63 - 1 exactly.
int64_t to_int64(double d) {
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
    return int64_t(d);
}

// Owns the converter's buffer and frees it on whichever return the command takes. It is passed by
// pointer and must not be copied: two copies would free the same text.
struct Converted {
    char *text = nullptr;
    ~Converted() { convert_encoding_free(text); }
};

// Converts len bytes between the two encodings; 1670 when the converter refuses the pair or fails.
int convert(const char *text, size_t len, int from, int to, Converted *out) {
    // Equal encodings succeed with out->text still null. The callers read the text straight after
    // a 0, so they compare the encodings themselves and call only when they differ.
    if (from == to) return 0;
    const qmTagItem tags[] = {{1, intptr_t(len)}, {0, 0}};
    std::string copy(text, len); // the converter reads up to a NUL when given no length
    out->text = convert_encoding(copy.c_str(), from, to, tags);
    return out->text ? 0 : ERR_TEXTCONVERSION;
}

// The bytes one read may still deliver: the rest of a stream of known size, else unbounded.
int64_t remaining(qmStream *s) {
    // A negative size means the stream cannot tell it; INT64_MAX then keeps the callers' length
    // checks from refusing anything.
    const int64_t size = get_stream_size(s);
    if (size < 0) return INT64_MAX;
    // A move of 0 from the current place only asks for the position.
    const int64_t pos = seek_stream(s, 0, STREAM_SEEK_CURRENT);
    // With size 100 and position 40 this gives 60. A position past the end, or one the stream
    // cannot tell, gives 0 rather than a negative count.
    return pos < 0 || pos > size ? 0 : size - pos;
}

// Reads n bytes (n < 0: up to the end). A script's length allocates only what the stream can deliver.
int read_bytes(qmStream *s, int64_t n, std::string *out) {
    const bool rest = n < 0;
    const int64_t can = remaining(s);
    // Refused before a byte is consumed or memory taken: with 10 bytes left, a request for 20
    // fails and the position stays where it was.
    if (!rest && n > can) return ERR_READ;
    constexpr int64_t CHUNK = 65536;
    // Reading the rest has no count to reach, so that loop is ended by the end of the stream.
    int64_t want = rest ? INT64_MAX : n;
    // A stream of unknown size reserves nothing and lets the string grow. Otherwise the reserve is
    // the smallest of the three numbers, at most 64 << 20 = 67108864 bytes, whatever size is
    // claimed.
    if (can != INT64_MAX) {
        try {
            // the size a file adapter tells is only a hint: room for more comes as the bytes do
            out->reserve(size_t(std::min({want, can, int64_t(64) << 20})));
        } catch (...) {
            // Turns a failed allocation into an error code, so no exception leaves through the
            // command.
            return ERR_MEM;
        }
    }
    char buffer[CHUNK];
    while (want > 0) {
        // A request for 100000 bytes is read as 65536 and then 34464.
        const int64_t part = std::min(want, CHUNK);
        const int64_t got = dos_read(s, buffer, part);
        if (got < 0) return ERR_READ;
        out->append(buffer, size_t(got));
        // short of what was asked: the end, or an adapter that delivers less at a time (read on until
        // it delivers nothing)
        if (got < part && stream_at_end(s)) return rest ? 0 : ERR_READ;
        // Nothing delivered and no end reported: without this return the loop would ask forever.
        if (got == 0) return ERR_READ;
        want -= got;
    }
    return 0;
}

// Gives 0 to 255, or -1 for the end and for a failure alike; callers that must tell the two apart
// ask stream_at_end afterwards. The unsigned type matters: a byte 0xFF has to come back as 255,
// not as -1.
int read_byte(qmStream *s) {
    unsigned char c;
    if (dos_settings.io_mode) return read_stream_raw(s, &c, 1) == 1 ? c : -1;
    return read_stream_byte(s);
}

// One UTF-8 character: its bytes appended to out when given, its code point in *cp. Byte-order marks
// are dropped. 0, 1009 (missing bytes; *at_end when not a single byte came, at the end) or 1585.
int read_utf8_char(qmStream *s, uint32_t *cp, std::string *out, bool *at_end) {
    // Runs a second time only after a byte-order mark was dropped; in other cases the first pass
    // returns.
    for (;;) {
        unsigned char b[4];
        const int first = read_byte(s);
        if (first < 0) {
            if (at_end) *at_end = stream_at_end(s) != 0; // not when the read failed
            return ERR_READ;
        }
        b[0] = uint8_t(first);
        // The lead byte tells the length: 0xC3 masked with 0xE0 is 0xC0, so 2 bytes; 0xE2 gives 3
        // and 0xF0 gives 4. Anything else stays at 1, also a stray continuation byte such as 0x80,
        // which the validation below then refuses.
        int n = 1;
        if ((b[0] & 0xE0) == 0xC0)
            n = 2;
        else if ((b[0] & 0xF0) == 0xE0)
            n = 3;
        else if ((b[0] & 0xF8) == 0xF0)
            n = 4;
        for (int i = 1; i < n; i++) {
            const int c = read_byte(s);
            // The stream ended or failed inside a character. *at_end is left alone, so a caller
            // reading to the end can tell a cut-off character from a clean finish.
            if (c < 0) return ERR_READ;
            b[i] = uint8_t(c);
        }
        // Applies wherever the three bytes EF BB BF stand in the stream, not just at its start. It
        // comes before the append, so the mark reaches neither the text nor the character count.
        if (n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) continue;
        const char *p = reinterpret_cast<const char *>(b);
        // Validation comes before decoding and appending, so out receives whole valid characters
        // only. The bytes of a refused character have been consumed all the same.
        if (!utf8_validate_count(p, size_t(n), nullptr)) return ERR_INVALIDUTF8;
        utf8_read_char(p, p + n, cp);
        if (out) out->append(p, size_t(n));
        return 0;
    }
}

// Decides between characters and single bytes for ReadChr and WriteChr alike. Encoding 0 on either
// side, or a request of -1, means bytes; a file encoding of -1 leaves the choice to the request.
bool reads_utf8(int requested, const qmFile *file) {
    return requested != 0 && requested != -1 && file->encoding != 0;
}

int push_string(qmVmState *L, const std::string &s) {
    // The size is given explicitly, so NUL bytes in file data survive. The 1 returned is the
    // result count, which lets commands return this call directly.
    vm_push_bytes(L, s.data(), s.size());
    return 1;
}

} // namespace

// Arguments are checked first, then an old file under the same id is closed, then the new one
// opened. The node joins file_list last, so the list never holds a half-made file, and each
// failure after the opening closes the stream itself.
int cmd_open_file(qmVmState *L) {
    const int nargs = vm_get_top(L);
    check_args(L, 2, 4, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const int mode = arg_opt_integer(L, 3, MODE_READ);
    size_t length = 0;
    const char *name;
    // A name for reading is measured after arg_check_file_name, so the length test further down
    // cannot fail for it. The other modes keep the string's real length: "a", NUL, "b" has length
    // 3 but strlen 1, and the opening is refused with ERR_WRITEFILE.
    if (mode == MODE_READ) {
        int redirected = 0;
        name = arg_check_file_name(L, 2, 0, &redirected);
        length = std::strlen(name);
    } else {
        name = arg_check_string(L, 2, &length);
    }
    int stream_mode = 0;
    // An unknown mode returns here, before an old file is closed or a new one touched.
    switch (mode) {
    case MODE_READ: stream_mode = STREAM_READ; break;
    case MODE_WRITE: stream_mode = STREAM_WRITE; break;
    case MODE_READWRITE: stream_mode = STREAM_READWRITE; break;
    default: return ERR_WRONGUSAGE;
    }
    if (!*name) return ERR_WRONGUSAGE;
    char adapter[256] = "";
    // An encoding of -1 means the file has none of its own; the text commands then go by the
    // encoding of the call or the library default.
    int encoding = -1, writebom = 0;
    if (nargs == 4) {
        arg_check_table(L, 4);
        opt_get_string(L, 4, "adapter", adapter, sizeof adapter, nullptr);
        opt_get_int(L, 4, "encoding", &encoding, nullptr);
        opt_get_int(L, 4, "writebom", &writebom, nullptr);
    }
    // An explicit id may already be in use, and opening it again replaces that file. An automatic
    // id is made from the new node, so there is nothing to replace.
    if (!automatic) {
        const qmidinfo old_id{id, nullptr};
        qmFile *old = nullptr;
        // closed as CloseFile closes it: bytes it lost fail the command, before the new file is opened
        if (find_file(&old_id, &old) == 0)
            if (const int closed = close_file_object(L, old)) return closed;
    }
    print_progress(message_text(MSG_OPENINGFILE), name, 1);
    // a NUL inside the text would open a shorter name: another file
    qmStream *s = std::strlen(name) == length
                      ? open_stream(name, stream_mode | STREAM_ADAPTERS, adapter[0] ? adapter : nullptr)
                      : nullptr;
    if (!s) {
        set_error_string(name);
        return mode == MODE_READ ? ERR_READFILE : ERR_WRITEFILE;
    }
    // Only MODE_WRITE gets the mark, not MODE_READWRITE, and only when the encoding is 1 or was
    // not given.
    if (mode == MODE_WRITE && writebom && (encoding == 1 || encoding == -1)) {
        if (write_stream(s, "\xEF\xBB\xBF", 3) != 3) {
            close_stream(s);
            return ERR_WRITE;
        }
    }
    auto *node = static_cast<qmFile *>(qmos_alloc(int(sizeof(qmFile)), 1));
    if (!node) {
        // No node owns the stream yet, so it has to be closed here.
        close_stream(s);
        return ERR_MEM;
    }
    node->header.type = OBJ_FILE;
    // An automatic file is identified by the address of its own node, an explicit one by its
    // number with a null pointer, the same form the lookup of the old file uses above.
    node->header.id = automatic ? qmidinfo{0, node} : qmidinfo{id, nullptr};
    node->open_mode = mode;
    node->stream_mode = stream_mode;
    node->encoding = encoding;
    node->stream = s;
    // tail points at the link to fill rather than at a node, so an empty list needs no special
    // case and files stay in the order of their opening.
    qmFile **tail = &file_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    print_done();
    return automatic ? push_object_id(L, &node->header.id) : 0;
}

int cmd_close_file(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    FILE_ARG(1, ANY);
    return close_file_object(L, file);
}

int cmd_eof(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    FILE_ARG(1, ANY);
    vm_push_boolean(L, stream_at_end(file->stream) != 0);
    return 1;
}

// The bytes C3 A9 come back as the one number 233 in UTF-8 mode; in byte mode the first call gives
// 195 and the next 169.
int cmd_read_chr(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const int requested = arg_opt_integer(L, 2, dos_io_encoding());
    FILE_ARG(1, READS);
    if (reads_utf8(requested, file)) {
        uint32_t cp = 0;
        if (const int code = read_utf8_char(file->stream, &cp, nullptr, nullptr)) return code;
        vm_push_number(L, cp);
        return 1;
    }
    const int c = read_byte(file->stream);
    if (c < 0) return ERR_READ;
    vm_push_number(L, c);
    return 1;
}

int cmd_read_byte(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const int flags = arg_opt_integer(L, 2, 0);
    FILE_ARG(1, READS);
    const int c = read_byte(file->stream);
    if (c < 0) return ERR_READ;
    // A byte of 200 is pushed as 200, or as -56 with IO_SIGNED.
    vm_push_number(L, (flags & IO_SIGNED) ? int(int8_t(c)) : c);
    return 1;
}

int cmd_write_chr(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const int32_t value = to_int32(arg_check_number(L, 2));
    const int requested = arg_opt_integer(L, 3, dos_io_encoding());
    FILE_ARG(1, WRITES);
    char buffer[8];
    int64_t n = 1;
    if (reads_utf8(requested, file)) {
        const uint32_t cp = uint32_t(value);
        // A negative value fails this test too: -1 becomes 4294967295 as unsigned, far above
        // 0x10FFFF.
        if (cp == 0 || cp > 0x10FFFF) return ERR_WRONGUSAGE;
        n = utf8_put_char(buffer, cp) - buffer;
    } else {
        // Only the low eight bits are written, so 321 is stored as 65.
        buffer[0] = char(value & 0xFF);
    }
    return dos_write(file->stream, buffer, n) == n ? 0 : ERR_WRITE;
}

int cmd_write_byte(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const char byte = char(to_int32(arg_check_number(L, 2)) & 0xFF);
    // Fetched for the argument check alone; its value has no effect.
    arg_opt_integer(L, 3, 0);
    FILE_ARG(1, WRITES);
    return dos_write(file->stream, &byte, 1) == 1 ? 0 : ERR_WRITE;
}

// Accepts LF, CR LF and a lone CR as line ends. A CR cannot end the line at once, since an LF may
// follow, so the loop looks at one more byte.
int cmd_read_line(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const int keep = arg_opt_integer(L, 2, 0);
    FILE_ARG(1, READS);
    qmStream *s = file->stream;
    std::string line;
    bool cr = false, lf = false;
    for (;;) {
        const int c = read_byte(s);
        if (c < 0) {
            // The end of the stream closes the last line without an error. When nothing was left
            // to read the result is an empty string, so a script needs Eof to tell that from a
            // blank line.
            if (!stream_at_end(s)) return ERR_READ;
            break;
        }
        // For "a", CR, "b" the loop has read the "b" before it knows the CR stood alone; the line
        // is "a" and the next call starts at "b".
        if (cr && c != '\n') {
            seek_stream(s, -1, STREAM_SEEK_CURRENT); // the byte begins the next line
            break;
        }
        if (c == '\n') {
            lf = true;
            break;
        }
        if (c == '\r')
            cr = true;
        else
            line.push_back(char(c));
    }
    // Puts back just the end that was found, so a last line without one gets none.
    if (keep) {
        if (cr) line.push_back('\r');
        if (lf) line.push_back('\n');
    }
    const int io = dos_io_encoding();
    if ((file->encoding == 1 || (file->encoding == -1 && io == 1)) && line.size() >= 3 &&
        line.compare(0, 3, "\xEF\xBB\xBF") == 0)
        line.erase(0, 3);
    // Converts from the file's own encoding to the library default; a file without an encoding
    // keeps its bytes as they are.
    if (file->encoding != -1 && file->encoding != io) {
        Converted c;
        if (const int code = convert(line.data(), line.size(), file->encoding, io, &c)) return code;
        vm_push_string(L, c.text);
        return 1;
    }
    return push_string(L, line);
}

// The length counts characters when the source encoding is 1 and bytes otherwise; 0 or none reads
// to the end.
int cmd_read_string(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    const double length = arg_opt_number(L, 2, 0);
    const int requested = arg_opt_integer(L, 3, dos_io_encoding());
    FILE_ARG(1, READS);
    if (length < 0) return ERR_WRONGUSAGE;
    const int64_t n = to_int64(length);
    const int f = file->encoding;
    std::string data;
    // With neither a length nor a file encoding the rest is delivered raw, without UTF-8 checks
    // and whatever encoding was requested.
    if (n == 0 && f == -1) {
        if (const int code = read_bytes(file->stream, -1, &data)) return code;
        return push_string(L, data);
    }
    // The file's own encoding describes its bytes; the requested one stands in when the file has
    // none. With file encoding 1 and request 0 the source is 1 and the target 0; with 0 and 1 the
    // other way round.
    const int source = (f == -1 || f == requested) ? requested : f;
    const bool due = f != -1 && f != requested;
    const int target = f == 1 ? requested : 1;
    if (source == 1) {
        const int64_t can = remaining(file->stream);
        if (n > can) return ERR_READ; // each character is at least one byte
        for (int64_t i = 0; n == 0 || i < n; i++) {
            uint32_t cp;
            bool at_end = false;
            const int code = read_utf8_char(file->stream, &cp, &data, &at_end);
            // A finish between two characters is success when reading everything. With a length
            // given, or inside a character, the same code fails the command.
            if (code == ERR_READ && at_end && n == 0) break;
            if (code) return code;
        }
    } else if (const int code = read_bytes(file->stream, n ? n : -1, &data)) {
        return code;
    }
    if (due) {
        Converted c;
        if (const int code = convert(data.data(), data.size(), source, target, &c)) return code;
        vm_push_string(L, c.text);
        return 1;
    }
    return push_string(L, data);
}

int cmd_read_bytes(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const double length = arg_opt_number(L, 2, 0);
    FILE_ARG(1, READS);
    if (length < 0) return ERR_WRONGUSAGE;
    std::string data;
    const int64_t n = to_int64(length);
    // Negative lengths were refused above, so the -1 for "up to the end" arises only from a length
    // of 0.
    if (const int code = read_bytes(file->stream, n ? n : -1, &data)) return code;
    return push_string(L, data);
}

int cmd_write_string(qmVmState *L) {
    check_args(L, 2, 4, 0, 0);
    const int encoding = arg_opt_integer(L, 4, dos_io_encoding());
    int count = 0, bytes = 0;
    const char *text = arg_check_text(L, 2, &count, encoding, &bytes);
    const int length = arg_opt_integer(L, 3, 0);
    // Compared before the file is touched, so a length beyond the text writes nothing.
    if (length > count) return ERR_STRTOOSHORT;
    FILE_ARG(1, WRITES);
    size_t n = size_t(bytes);
    if (length > 0) {
        // In encoding 1 a length in characters must become a byte count: the first character of
        // "é!" takes 2 bytes, so length 1 gives n = 2. In the others the length is used as the
        // byte count.
        if (encoding == 1) {
            const char *p = text, *end = text + bytes;
            for (int i = 0; i < length; i++)
                p = utf8_skip_char(p, end);
            n = size_t(p - text);
        } else {
            n = size_t(length);
        }
    }
    // Conversion follows the cut, so the length refers to the script's text and not to the bytes
    // that reach the file.
    if (file->encoding != -1 && file->encoding != encoding) {
        Converted c;
        if (const int code = convert(text, n, encoding, file->encoding, &c)) return code;
        // Measured anew, because the converted text can have another byte count than n.
        const int64_t m = int64_t(std::strlen(c.text));
        return dos_write(file->stream, c.text, m) == m ? 0 : ERR_WRITE;
    }
    return dos_write(file->stream, text, int64_t(n)) == int64_t(n) ? 0 : ERR_WRITE;
}

int cmd_write_bytes(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    size_t bytes = 0;
    const char *data = arg_check_string(L, 2, &bytes);
    const double length = arg_opt_number(L, 3, 0);
    // Compared as doubles, so a huge length is refused before the cast to an integer below.
    if (length > double(bytes)) return ERR_STRTOOSHORT;
    FILE_ARG(1, WRITES);
    // 0, a negative length or NaN fails "length > 0" and writes the whole string.
    const int64_t n = length > 0 ? int64_t(length) : int64_t(bytes);
    return dos_write(file->stream, data, n) == n ? 0 : ERR_WRITE;
}

int cmd_write_line(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    size_t bytes = 0;
    const char *text = arg_check_string(L, 2, &bytes);
    FILE_ARG(1, WRITES);
    const int io = dos_io_encoding();
    // Declared outside the block because text points into its buffer until the write is done.
    Converted c;
    if (file->encoding != -1 && file->encoding != io) {
        if (const int code = convert(text, bytes, io, file->encoding, &c)) return code;
        text = c.text;
        bytes = std::strlen(c.text);
    }
    if (dos_write(file->stream, text, int64_t(bytes)) != int64_t(bytes)) return ERR_WRITE;
    if (dos_settings.carriage_return)
        dos_write(file->stream, "\r\n", 2);
    else
        dos_write(file->stream, "\n", 1);
    return 0;
}

int cmd_seek(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const int64_t position = to_int64(arg_check_number(L, 2));
    int mode = arg_opt_integer(L, 3, STREAM_SEEK_BEGINNING);
    FILE_ARG(1, ANY);
    int64_t offset = position;
    // -1 from the beginning stands for the end of the file and becomes offset 0 from there. From
    // the current position -1 keeps its plain meaning, one byte back.
    if (mode == STREAM_SEEK_BEGINNING && position == -1) {
        mode = STREAM_SEEK_END;
        offset = 0;
    }
    return seek_stream(file->stream, offset, mode) == -1 ? ERR_SEEKFILE : 0;
}

// The position goes out as a double, exact up to 2^53.
int cmd_file_pos(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    FILE_ARG(1, ANY);
    vm_push_number(L, double(seek_stream(file->stream, 0, STREAM_SEEK_CURRENT)));
    return 1;
}

// The size is pushed as the stream gives it; remaining() above takes a negative one as unknown.
int cmd_file_length(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    FILE_ARG(1, ANY);
    vm_push_number(L, double(get_stream_size(file->stream)));
    return 1;
}

int cmd_flush_file(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    FILE_ARG(1, ANY);
    // A file open only for reading has no written bytes to bring out, so the command simply
    // succeeds.
    return file->stream_mode == STREAM_READ ? 0 : flush_written_stream(file->stream);
}

int cmd_set_io_mode(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int mode = arg_check_integer(L, 1);
    // Checked before the store, so a refused value leaves the current mode in force.
    if (mode != 0 && mode != 1) return ERR_WRONGUSAGE;
    dos_settings.io_mode = mode;
    return 0;
}

int cmd_use_carriage_return(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    dos_settings.carriage_return = arg_check_integer(L, 1);
    return 0;
}

int cmd_set_file_encoding(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const int encoding = arg_check_integer(L, 2);
    FILE_ARG(1, ANY);
    // Changes how later calls treat the bytes; nothing already read or written is touched.
    file->encoding = encoding;
    return 0;
}

int cmd_file_attributes(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    FILE_ARG(1, ANY);
    qmFileInfo info;
    // Examined before the table is made, so a failure returns without a half-filled result.
    if (!examine_stream(file->stream, &info)) return ERR_STAT;
    vm_new_table(L);
    push_file_attributes(L, info, 0);
    // a path spelled with "?" for what the encoding lacks would name another file: left out
    if (!info.path_unspellable) table_put_string(L, "path", info.full_path ? info.full_path : "");
    table_put_int(L, "streaming", (stream_adapter_flags(file->stream) & STREAM_ADAPTER_LIVE) ? 1 : 0);
    table_put_int(L, "noseek", stream_is_noseek(file->stream) ? 1 : 0);
    return 1;
}

// --- typed binary values ---

namespace {

// The width comes from the type of out, 2, 4 or 8 bytes here; flags go on to read_value unchanged.
template <typename T> int read_typed(qmStream *s, T *out, int flags) {
    return read_value(s, out, 0, int(sizeof(T)), flags, nullptr);
}

// Writes the most significant byte first unless IO_LITTLEENDIAN is set. The reversal counts on a
// little-endian host: 0x0102 lies in memory as 02 01 and is written as 01 02.
template <typename T> int write_typed(qmStream *s, T value, int flags) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    if (!(flags & IO_LITTLEENDIAN))
        for (size_t i = 0; i < sizeof(T) / 2; i++)
            std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    return dos_write(s, bytes, int64_t(sizeof(T))) == int64_t(sizeof(T)) ? 0 : ERR_WRITE;
}

} // namespace

int cmd_read_short(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const int flags = arg_opt_integer(L, 2, 0);
    FILE_ARG(1, READS);
    uint16_t v;
    if (const int code = read_typed(file->stream, &v, flags)) return code;
    // FF FE read as 0xFFFE gives 65534, or -2 with IO_SIGNED.
    vm_push_number(L, (flags & IO_SIGNED) ? int(int16_t(v)) : int(v));
    return 1;
}

int cmd_read_int(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const int flags = arg_opt_integer(L, 2, 0);
    FILE_ARG(1, READS);
    // The 64-bit form is signed only, so IO_UNSIGNED with it is refused before any byte is read.
    // The result passes through a double, exact up to 2^53.
    if (flags & IO_FAKE64) {
        if (flags & IO_UNSIGNED) return ERR_WRONGUSAGE;
        int64_t v;
        if (const int code = read_typed(file->stream, &v, flags)) return code;
        vm_push_number(L, double(v));
        return 1;
    }
    uint32_t v;
    if (const int code = read_typed(file->stream, &v, flags)) return code;
    // Signed unless asked otherwise, the opposite default of ReadShort: 0xFFFFFFFF gives -1, or
    // 4294967295 with IO_UNSIGNED.
    vm_push_number(L, (flags & IO_UNSIGNED) ? double(v) : double(int32_t(v)));
    return 1;
}

int cmd_read_float(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    const int size = arg_opt_integer(L, 2, 8);
    const int flags = arg_opt_integer(L, 3, 0);
    FILE_ARG(1, READS);
    if (size == 4) {
        float v;
        if (const int code = read_typed(file->stream, &v, flags)) return code;
        vm_push_number(L, v);
    } else if (size == 8) {
        double v;
        if (const int code = read_typed(file->stream, &v, flags)) return code;
        vm_push_number(L, v);
    } else {
        // Sizes other than 4 and 8 are refused with the position unchanged.
        return ERR_WRONGUSAGE;
    }
    return 1;
}

int cmd_write_short(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const int32_t value = to_int32(arg_check_number(L, 2));
    const int flags = arg_opt_integer(L, 3, 0);
    FILE_ARG(1, WRITES);
    // Keeps the low 16 bits: 70000 is written as 4464 and -2 as 65534, so signed and unsigned
    // values share one path.
    return write_typed(file->stream, uint16_t(value & 0xFFFF), flags);
}

int cmd_write_int(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const double value = arg_check_number(L, 2);
    const int flags = arg_opt_integer(L, 3, 0);
    FILE_ARG(1, WRITES);
    if (flags & IO_FAKE64) {
        if (flags & IO_UNSIGNED) return ERR_WRONGUSAGE;
        return write_typed(file->stream, to_int64(value), flags);
    }
    // to_int32 would turn 3000000000 into -2^31, so values meant as unsigned take the other
    // conversion.
    const uint32_t v = (flags & IO_UNSIGNED) ? uint32_t(number_to_int32(value)) : uint32_t(to_int32(value));
    return write_typed(file->stream, v, flags);
}

int cmd_write_float(qmVmState *L) {
    check_args(L, 2, 4, 0, 0);
    const double value = arg_check_number(L, 2);
    const int size = arg_opt_integer(L, 3, 8);
    const int flags = arg_opt_integer(L, 4, 0);
    FILE_ARG(1, WRITES);
    // The cast rounds to single precision, so a value such as 0.1 reads back slightly different
    // from the double given.
    if (size == 4) return write_typed(file->stream, float(value), flags);
    if (size == 8) return write_typed(file->stream, value, flags);
    return ERR_WRONGUSAGE;
}
