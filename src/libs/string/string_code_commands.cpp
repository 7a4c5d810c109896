// The string commands on single characters, codes, offsets and bytes, on numbers written as text or
// stored in bytes, and the checksums and base64: thin wrappers over strfuncs, strnum and the encodings.
#include <algorithm>
#include <climits>
#include <zlib.h>

#include "libs/encodings/base64.h"
#include "libs/encodings/md5.h"
#include "runtime/services.h"
#include "runtime/typed_access.h"
#include "libs/string/string_commands_internal.h"
#include "text/strnum.h"

namespace strlib {

// --- characters and codes ---

int cmd_chr(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const uint32_t code = uint32_t(arg_check_integer(L, 1));
    bool utf8;
    if (!string_arg_encoding(L, 2, &utf8)) return ERR_WRONGUSAGE;
    // a surrogate would make text that every UTF-8 argument check refuses
    if (utf8 ? !str_valid_code(code) : code > 255) return ERR_WRONGUSAGE;
    std::string out;
    if (code) str_put_char(&out, code, utf8);
    string_push(L, out);
    return 1;
}

int cmd_asc(qmVmState *L) {
    qmStrView t{};
    if (!string_text_args(L, 1, 3, &t)) return ERR_WRONGUSAGE;
    int pos = arg_opt_integer(L, 2, 0);
    if (t.len == 0) {
        vm_push_number(L, 0);
        return 1;
    }
    size_t off;
    if (!char_inside(t, pos, &off)) return ERR_WRONGUSAGE;
    uint32_t code;
    str_char_at(t, off, &code);
    vm_push_number(L, code);
    return 1;
}

int cmd_strtoarray(qmVmState *L) {
    qmStrView t{};
    if (!string_text_args(L, 1, 2, &t)) return ERR_WRONGUSAGE;
    const size_t chars = str_char_count(t);
    if (chars >= size_t(INT_MAX)) return ERR_MEM;
    vm_new_table_presized(L, int(chars) + 1, 0);
    int i = 0;
    for (size_t off = 0; off < t.len; i++) {
        uint32_t code;
        off += str_char_at(t, off, &code);
        vm_push_number(L, code);
        vm_direct_set_index(L, -2, i);
    }
    vm_push_number(L, 0);
    vm_direct_set_index(L, -2, i);
    return 1;
}

int cmd_arraytostr(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    arg_check_table(L, 1);
    bool utf8;
    if (!string_arg_encoding(L, 2, &utf8)) return ERR_WRONGUSAGE;
    std::string out;
    for (int i = 0; i < INT_MAX; i++) {
        vm_direct_get_index(L, 1, i);
        const bool number = vm_type(L, -1) == QM_TNUMBER;
        const uint32_t code = number ? uint32_t(number_to_int32(vm_to_number(L, -1))) : 0;
        vm_set_top(L, -2);
        if (code == 0) break;
        if (utf8 && !str_valid_code(code)) return ERR_WRONGUSAGE;
        str_put_char(&out, code, utf8);
        if (out.size() > STRING_MAX_RESULT) return ERR_MEM;
    }
    string_push(L, out);
    return 1;
}

int cmd_bytechr(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const uint32_t v = uint32_t(arg_check_integer(L, 1));
    if (v > 255) return ERR_WRONGUSAGE;
    const char c = char(v);
    vm_push_bytes(L, &c, 1);
    return 1;
}

int cmd_byteasc(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    size_t len;
    const char *s = arg_check_string(L, 1, &len);
    int pos = arg_opt_integer(L, 2, 0);
    if (pos < 0 || size_t(pos) >= len) return ERR_WRONGUSAGE;
    vm_push_number(L, uint8_t(s[pos]));
    return 1;
}

int cmd_byteoffset(qmVmState *L) {
    qmStrView t{};
    if (!string_text_args(L, 2, 3, &t)) return ERR_WRONGUSAGE;
    size_t off;
    if (!char_inside(t, arg_check_integer(L, 2), &off)) return ERR_WRONGUSAGE;
    push_count(L, off);
    return 1;
}

int cmd_charoffset(qmVmState *L) {
    qmStrView t{};
    if (!string_text_args(L, 2, 3, &t)) return ERR_WRONGUSAGE;
    int byte = arg_check_integer(L, 2);
    if (byte < 0 || size_t(byte) >= t.len) return ERR_WRONGUSAGE;
    push_count(L, str_char_index(t, size_t(byte)));
    return 1;
}

int cmd_charwidth(qmVmState *L) {
    qmStrView t{};
    if (!string_text_args(L, 1, 3, &t)) return ERR_WRONGUSAGE;
    size_t off;
    if (!char_inside(t, arg_opt_integer(L, 2, 0), &off)) return ERR_WRONGUSAGE;
    uint32_t code;
    push_count(L, str_char_at(t, off, &code));
    return 1;
}

int string_char_class(qmVmState *L, qmCharClass cls) {
    bool utf8;
    if (!string_args(L, 1, 3, &utf8)) return ERR_WRONGUSAGE;
    qmStrView t = string_arg_text(L, 1, utf8);
    size_t off;
    if (!char_inside(t, arg_opt_integer(L, 2, 0), &off)) return ERR_WRONGUSAGE;
    uint32_t code;
    str_char_at(t, off, &code);
    vm_push_number(L, str_char_in_class(cls, code, utf8) ? 1 : 0);
    return 1;
}
int cmd_validatestr(qmVmState *L) {
    bool utf8;
    if (!string_args(L, 1, 2, &utf8)) return ERR_WRONGUSAGE;
    size_t len;
    const char *s = arg_check_string(L, 1, &len);
    if (!utf8) {
        vm_push_number(L, 1);
        vm_push_number(L, -1);
        return 2;
    }
    int count = 0;
    const int ok = utf8_validate_count(s, len, &count);
    vm_push_number(L, ok);
    vm_push_number(L, count);
    return 2;
}

int cmd_convertstr(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    size_t len;
    const char *s = arg_check_string(L, 1, &len);
    const int from = arg_check_integer(L, 2), to = arg_check_integer(L, 3);
    const bool known = (from == ENCODING_ISO8859_1 && to == ENCODING_UTF8) ||
                       (from == ENCODING_UTF8 && to == ENCODING_ISO8859_1);
    if (from != to && !known) return ERR_TEXTCONVERT;
    if (from == to || len == 0) {
        vm_push_copy(L, 1);
        return 1;
    }
    std::string out;
    if (from == ENCODING_ISO8859_1 && to == ENCODING_UTF8) {
        out.resize(2 * len + 1);
        out.resize(latin1_to_utf8_into(s, out.data(), len));
    } else {
        out.resize(len + 1);
        out.resize(utf8_to_latin1_into(s, out.data(), len));
    }
    string_push(L, out);
    return 1;
}

// --- numbers ---

int cmd_val(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    size_t len, used = 0;
    const char *s = arg_check_string(L, 1, &len);
    double v = 0;
    // text that holds no number reads as 0, with no characters used
    if (str_parse_number(s, len, &v, &used) != 0) v = 0, used = 0;
    vm_push_number(L, v);
    push_count(L, used);
    return 2;
}

int cmd_strstr(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    double n = arg_check_number(L, 1);
    string_push(L, str_number_cut(n, arg_opt_integer(L, 2, 2)));
    return 1;
}

int cmd_hexstr(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    char buf[FORMAT_HEX_SIZE + 1];
    buf[0] = '$';
    format_hex(arg_check_number(L, 1), buf + 1);
    vm_push_string(L, buf);
    return 1;
}

int cmd_binstr(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const uint32_t v = uint32_t(arg_check_integer(L, 1));
    string_push(L, str_binary_digits(v, arg_opt_integer(L, 2, STR_TYPE_LONG)));
    return 1;
}

int cmd_padnum(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const int n = arg_check_integer(L, 1), width = arg_check_integer(L, 2);
    if (n < 0 || width <= 0) return ERR_WRONGUSAGE;
    if (size_t(width) > STRING_MAX_RESULT) return ERR_MEM;
    string_push(L, str_pad_number(n, width));
    return 1;
}

// ByteVal and ByteStrStr number their types as the memblock library does, but read any byte order other
// than 0 (big-endian) as little-endian, where Peek and Poke read every order but 1 and 2 as big-endian.
int cmd_byteval(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    size_t len;
    const char *s = arg_check_string(L, 1, &len);
    const int type = arg_opt_integer(L, 2, MEM_INTEGER);
    const int little = arg_opt_integer(L, 3, 0) != 0;
    // an empty text has no bytes at all: a size of 0 would mean "unknown" and skip the range check
    const int64_t size = len ? int64_t(len) : -1;
    if (int rc = peek_typed(L, reinterpret_cast<const unsigned char *>(s), size, type, 0, 0, little)) return rc;
    return 1;
}

int cmd_bytestrstr(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    const double n = arg_check_number(L, 1);
    const int type = arg_opt_integer(L, 2, MEM_INTEGER);
    const int little = arg_opt_integer(L, 3, 0) != 0;
    unsigned char bytes[8];
    const int size = memblock_type_size(type);
    if (int rc = poke_typed(bytes, sizeof bytes, type, 0, number_to_int32(n), number_to_single(n), n, 0, little))
        return rc;
    vm_push_bytes(L, reinterpret_cast<const char *>(bytes), size_t(size));
    return 1;
}

int cmd_touserdata(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const double n = arg_check_number(L, 1);
    // converting a double outside the range of the integer is undefined: such values give null
    uint64_t address = 0;
    if (n >= 0 && n < 18446744073709551616.0)
        address = uint64_t(n);
    else if (n < 0 && n >= -9223372036854775808.0)
        address = uint64_t(int64_t(n));
    vm_push_pointer(L, reinterpret_cast<void *>(uintptr_t(address)));
    return 1;
}

// --- checksums and encodings ---

namespace {

// The one argument of the checksum commands: a string, which must not be empty (null then).
const char *checksum_arg(qmVmState *L, size_t *len) {
    check_args(L, 1, 1, 0, 0);
    const char *s = arg_check_string(L, 1, len);
    return *len ? s : nullptr;
}

// Hands s to step in pieces of at most 1 GB, as much as one checksum call takes.
template <class Step> void in_pieces(const char *s, size_t len, Step step) {
    for (size_t done = 0; done < len;) {
        const size_t n = std::min(len - done, size_t(1) << 30);
        step(s + done, n);
        done += n;
    }
}

} // namespace

int cmd_md5str(qmVmState *L) {
    size_t len;
    const char *s = checksum_arg(L, &len);
    if (!s) return ERR_WRONGUSAGE;
    qmMD5Context ctx;
    md5_init(&ctx);
    in_pieces(s, len, [&](const char *p, size_t n) { md5_update(&ctx, p, long(n)); });
    uint8_t digest[16];
    md5_final(&ctx, digest);
    char hex[MD5_HEX_SIZE];
    md5_hex(digest, hex);
    vm_push_string(L, hex);
    return 1;
}

int cmd_crc32str(qmVmState *L) {
    size_t len;
    const char *s = checksum_arg(L, &len);
    if (!s) return ERR_WRONGUSAGE;
    uint32_t crc;
    if (len <= size_t(INT_MAX)) {
        crc = crc32_buffer(s, int(len));
    } else { // beyond what one call takes: the same checksum in pieces
        uLong c = crc32(0L, Z_NULL, 0);
        in_pieces(s, len, [&](const char *p, size_t n) {
            c = crc32(c, reinterpret_cast<const Bytef *>(p), uInt(n));
        });
        crc = uint32_t(c);
    }
    vm_push_number(L, crc);
    return 1;
}

int cmd_base64str(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    size_t len;
    const char *s = arg_check_string(L, 1, &len);
    const bool decode = string_arg_flag(L, 2);
    std::string out;
    if (!decode) {
        if (len > STRING_MAX_RESULT / 4 * 3) return ERR_MEM;
        out.resize(base64_encoded_length(len));
        out.resize(base64_encode_into(s, len, out.data()));
    } else {
        out.resize(base64_decoded_capacity(len) + 3);
        size_t n = 0;
        if (int err = base64_decode(s, len, out.data(), &n)) return err;
        out.resize(n);
    }
    string_push(L, out);
    return 1;
}

} // namespace strlib
