// Tables 9 to 15 of the host functions: the built-in font data, zlib, libjpeg, the plug-in list, the
// data encodings, UTF-8 and Unicode classes, language, time zone and catalogs. zlib and libjpeg are the
// linked libraries themselves (libjpeg's interface version 62), the font data the built-in faces.
#include <cstdio> // before jpeglib.h, which uses FILE
#include <cstring>
#include <jpeglib.h>
#include <zlib.h>

#include "charset/encoding.h"
#include "host/host.h"
#include "libs/encodings/base64.h"
#include "libs/encodings/md5.h"
#include "os/qmos.h"
#include "os/qmos_dates.h"
#include "os/qmos_locale.h"
#include "plugins/plugins.h"
#include "runtime/errors.h"
#include "runtime/services.h"
#include "text/builtin_faces.h"

namespace {

// --- the plug-in list ---

qmPluginListEntry *plug_get_list() {
    // The first pass counts the nodes that have a handle, so the entries fit in one block. Nodes
    // without a handle are left out of the result.
    int count = 0;
    for (qmPluginNode *n = plugin_list(); n; n = n->next)
        count += n->handle != nullptr;
    // An empty list and a failed allocation both return null, so null is not proof of an error.
    if (count == 0) return nullptr;
    auto *entries = static_cast<qmPluginListEntry *>(qmos_alloc(int(count * sizeof(qmPluginListEntry)), 1));
    if (!entries) return nullptr;
    int i = 0;
    // The bound on i keeps the second pass inside the block, whatever the list holds by then.
    for (qmPluginNode *n = plugin_list(); n && i < count; n = n->next) {
        if (!n->handle) continue;
        entries[i].info = n->handle->info;
        // The links point inside the same block. With three entries, 0 leads to 1, 1 leads to 2,
        // and 2 ends with null.
        entries[i].next = i + 1 < count ? &entries[i + 1] : nullptr;
        i++;
    }
    return entries;
}

void plug_free_list(qmPluginListEntry *list) {
    // One call releases the whole list, because plug_get_list put every entry in a single block.
    // Pass the head only; an entry reached through next is not an allocation of its own.
    qmos_free(list);
}

void plug_set_disabled(qmPluginInfo *info, int disabled) {
    // A null info is ignored here and in the two userword functions.
    if (info) info->disabled = disabled;
}

void plug_set_userword(qmPluginInfo *info, intptr_t value) {
    if (info) info->userword = value;
}

intptr_t plug_get_userword(qmPluginInfo *info) {
    // 0 is returned for a null info as well as for a stored word of 0.
    return info ? info->userword : 0;
}

// --- data encodings ---

int util_base64_encode(const void *data, int length, char *out) {
    // Empty or missing input returns 0 and leaves out untouched, without a terminator. No buffer
    // size is passed, so the caller must provide room for the whole encoded text.
    if (!data || !out || length <= 0) return 0;
    return int(base64_encode_into(data, size_t(length), out));
}

int util_base64_decode(const char *text, int length, void *out, int *count) {
    // Unlike the encoder, this lets a length of 0 through to the decoder. Out needs room for three
    // bytes per four characters of text.
    if (!text || !out || length < 0) return 0;
    size_t n = 0;
    // The decoder returns 0 on success, the opposite of this slot. On failure count is not
    // written, but out may already have been changed.
    if (base64_decode(text, size_t(length), out, &n) != 0) return 0;
    if (count) *count = int(n);
    return 1;
}

unsigned int util_crc32(const void *data, int length) {
    // Missing or empty data gives this fixed value without calling crc32_buffer.
    if (!data || length <= 0) return 0xFFFFFFFFu;
    return crc32_buffer(data, length);
}

void util_md5(const void *data, int length, char *out) {
    // With missing or empty data out is left as it was, so the caller should not read it as a
    // digest.
    if (!data || !out || length <= 0) return;
    qmMD5Context ctx;
    uint8_t digest[16];
    md5_init(&ctx);
    md5_update(&ctx, data, length);
    md5_final(&ctx, digest);
    // The 16 digest bytes become 32 hex digits, so out must hold at least that many characters and
    // whatever terminator md5_hex adds.
    md5_hex(digest, out);
}

// --- UTF-8 ---

int uni_char_count(const char *text) {
    // -1 stands for null or malformed text, which keeps it apart from 0, the count of an empty
    // string.
    if (!text) return -1;
    int bad = 0;
    const size_t n = utf8_check(text, &bad);
    return bad ? -1 : int(n);
}

// Byte order is code-point order for UTF-8, so a comparison of unsigned bytes orders by code points.
int uni_compare(const char *a, const char *b) {
    // Both strings must be non-null, as strcmp requires. Only the sign of the result has meaning.
    return std::strcmp(a, b);
}
int uni_compare_n(const char *a, const char *b, size_t n) {
    // n counts bytes, not characters, so it can cut a character in two: é (C3 A9) and è (C3 A8)
    // compare equal with n = 1.
    return std::strncmp(a, b, n);
}

// --- language, time zone, catalogs ---

int locale_time_zone(int *daylight) {
    // Both values start at 0, so the result is defined even if the system call fills in neither.
    int west = 0, dst = 0;
    qmos_time_zone(&west, &dst);
    if (daylight) *daylight = dst;
    return west;
}

qmCatalog *locale_open_catalog(const char *name) {
    // A null name gives null, and locale_catalog_string treats a null catalog as the player's own.
    // A failed open can therefore go straight into a lookup.
    return name ? qmos_open_catalog(program_main_state, name, nullptr) : nullptr;
}

// The player's own catalog is the one the message texts come from.
const char *locale_catalog_string(qmCatalog *catalog, int id, const char *def) {
    if (catalog) return qmos_catalog_string(catalog, id, def);
    // The hook is asked only when there is a default text. A null def comes back as null without a
    // lookup, and without the hook def itself is the answer.
    return message_catalog_hook && def ? message_catalog_hook(id, def) : def;
}

} // namespace

namespace {

const void *face_data(int face) {
    // The size is not wanted here, so null is passed in its place; face_size makes the matching
    // call for it.
    return builtin_face_data(face, nullptr);
}

size_t face_size(int face) {
    size_t size = 0;
    builtin_face_data(face, &size);
    return size;
}

} // namespace

// The initialisers are function calls, so the table may be filled only during static
// initialisation. Code that runs from another file's static initialiser must not rely on it.
const qmFontDataAPI host_fontdata_table = {
    face_data(BUILTIN_FACE_SANS), face_data(BUILTIN_FACE_MONO), face_data(BUILTIN_FACE_SERIF),
    face_size(BUILTIN_FACE_SANS), face_size(BUILTIN_FACE_MONO), face_size(BUILTIN_FACE_SERIF),
};

// The names ending in an underscore are the real functions behind zlib's init macros, which add
// the version string and the stream size. A plug-in must therefore pass those two itself or
// through its own macros. A stream started through this table should also be ended through it.
const qmZlibAPI host_zlib_table = {
    inflateInit_, inflate,     inflateEnd,    deflateInit_,  deflate, deflateEnd, deflateReset, deflateParams,
    inflateReset, inflateSync, inflateInit2_, deflateInit2_, crc32,   compress,   uncompress,
};

// libjpeg's own entry points, in the table's order.
const qmJPEGAPI host_jpeg_table = {
    reinterpret_cast<qmPluginFunc>(jpeg_CreateDecompress),
    reinterpret_cast<qmPluginFunc>(jpeg_finish_decompress),
    reinterpret_cast<qmPluginFunc>(jpeg_destroy_decompress),
    reinterpret_cast<qmPluginFunc>(jpeg_std_error),
    reinterpret_cast<qmPluginFunc>(jpeg_read_header),
    reinterpret_cast<qmPluginFunc>(jpeg_read_scanlines),
    reinterpret_cast<qmPluginFunc>(jpeg_start_decompress),
    reinterpret_cast<qmPluginFunc>(jpeg_resync_to_restart),
    reinterpret_cast<qmPluginFunc>(jpeg_CreateCompress),
    reinterpret_cast<qmPluginFunc>(jpeg_finish_compress),
    reinterpret_cast<qmPluginFunc>(jpeg_destroy_compress),
    reinterpret_cast<qmPluginFunc>(jpeg_start_compress),
    reinterpret_cast<qmPluginFunc>(jpeg_set_defaults),
    reinterpret_cast<qmPluginFunc>(jpeg_write_scanlines),
    reinterpret_cast<qmPluginFunc>(jpeg_set_quality),
    reinterpret_cast<qmPluginFunc>(jpeg_set_colorspace),
    reinterpret_cast<qmPluginFunc>(jpeg_default_colorspace),
    reinterpret_cast<qmPluginFunc>(jpeg_destroy),
    reinterpret_cast<qmPluginFunc>(jpeg_abort),
    reinterpret_cast<qmPluginFunc>(jpeg_suppress_tables),
    reinterpret_cast<qmPluginFunc>(jpeg_write_raw_data),
    reinterpret_cast<qmPluginFunc>(jpeg_write_tables),
    reinterpret_cast<qmPluginFunc>(jpeg_read_raw_data),
    reinterpret_cast<qmPluginFunc>(jpeg_save_markers),
    reinterpret_cast<qmPluginFunc>(jpeg_calc_output_dimensions),
};

// The order of the slots is the interface: a list obtained from the first slot is released with
// the second.
const qmPlugUtilAPI host_plugutil_table = {
    plug_get_list, plug_free_list, plug_set_disabled, plug_set_userword, plug_get_userword,
};

// Plug-ins call these by position, so a new function can only go at the end.
const qmUtilAPI host_util_table = {util_base64_encode, util_base64_decode, util_crc32, util_md5};

// The comparison slots and the class tests are plain functions that keep no state between calls.
// The compiler checks each entry's signature, since none is cast.
const qmUnicodeAPI host_unicode_table = {
    uni_char_count,   uni_compare,    uni_compare_n, uni_to_lower, uni_to_upper,        uni_is_alnum,
    uni_is_alpha,     uni_is_cntrl,   uni_is_digit,  uni_is_graph, uni_is_lower,        uni_is_print,
    uni_is_punct,     uni_is_space,   uni_is_xdigit, uni_is_upper, utf8_validate_count, utf8_offset_of_char,
    utf8_count_chars, utf8_next_char, utf8_put_char,
};

// Catalogs opened through slot 3 are closed with slot 4. The null catalog that slot 5 accepts
// needs no closing.
const qmLocaleAPI host_locale_table = {
    qmos_system_language, qmos_system_country, locale_time_zone,
    locale_open_catalog,  qmos_close_catalog,  locale_catalog_string,
};
