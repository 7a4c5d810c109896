// The catalog reader: finds the catalog file for the system language, reads IFF "CTLG" catalogs in
// place and parses text catalogs into a buffer of strings, and hands out texts in the current text
// encoding, converting each string once through a small cache.
#include "startup/catalogs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "charset/encoding.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "runtime/errors.h"
#include "runtime/services.h"
#include "runtime/streams.h"

namespace {

// One string converted to the text encoding that was current when it was asked for. The encoding is
// part of the key, so that a text converted before the switch to the legacy mode is not handed out
// after it.
struct CacheNode {
    CacheNode *next;
    int id;
    int utf8;
    char *text; // malloc'd by the converters
};

// Behind the file data: the end mark 0xFFFFFFFF, then a NUL so that no text read in place can run past
// the block.
constexpr int END_MARK_SIZE = 4;
constexpr int DATA_EXTRA = END_MARK_SIZE + 1;
// Files up to this size are never taken for IFF catalogs.
constexpr int IFF_MIN_SIZE = 100;
constexpr int PATH_SIZE = QMOS_PATH_SIZE; // any path of the system, whole

uint32_t be32(const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

} // namespace

struct qmCatalog {
    unsigned char *data; // the file with the end mark, or the parsed strings of a text catalog
    size_t size;         // bytes of file data before the end mark (IFF)
    int iff;
    size_t strings; // offset of the first "STRS" entry (IFF)
    char **array;   // text catalogs: string n
    int count;
    CacheNode *cache;
};

int (*catalog_linked_resolve)(qmVmState *L, void *tree, const char *path, int number, char *buffer,
                              int size) = nullptr;

namespace {

// --- IFF catalogs ---

bool parse_iff(qmCatalog *c) {
    unsigned char *d = c->data;
    std::memset(d + c->size, 0xFF, END_MARK_SIZE);
    d[c->size + END_MARK_SIZE] = 0;
    if (std::memcmp(d + 8, "CTLGFVER", 8) != 0) return false;
    for (size_t i = 16; i + 4 <= c->size; i += 2) {
        if (std::memcmp(d + i, "STRS", 4) != 0) continue;
        c->strings = i + 8; // behind the chunk's length word
        c->iff = 1;
        return true;
    }
    return false;
}

// The text of the entry with the id, in place; null when the walk meets the end mark or would leave
// the file data (a malformed length, or another chunk behind "STRS").
const char *iff_find(const qmCatalog *c, uint32_t id) {
    size_t off = c->strings;
    while (off + 8 <= c->size) {
        const uint32_t entry = be32(c->data + off);
        if (entry == 0xFFFFFFFFu) return nullptr;
        if (entry == id) return reinterpret_cast<const char *>(c->data + off + 8);
        const uint64_t step = (uint64_t(be32(c->data + off + 4)) + 11) & ~uint64_t(3);
        if (step > c->size - off) return nullptr;
        off += size_t(step);
    }
    return nullptr;
}

// --- text catalogs ---

// One pass over a text catalog: counts the strings and, with out set, writes each (escapes resolved,
// NUL-terminated) into out, which holds cap bytes, and lists it in array. Both passes share this code so
// that they cannot disagree on the count.
int text_pass(const unsigned char *p, size_t n, char *out, size_t cap, char **array) {
    size_t i = n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF ? 3 : 0;
    size_t w = 0, start = 0;
    int count = 0;
    bool content = false; // the string holds a character other than blank and tab
    auto emit = [&](int ch) {
        if (out && w < cap) out[w] = char(ch);
        w++;
    };
    auto end_string = [&]() {
        if (content) {
            emit(0);
            if (array) array[count] = out + start;
            count++;
        } else {
            w = start; // a line of blanks and tabs: not numbered, nothing kept
        }
        start = w;
        content = false;
    };
    while (i < n) {
        const unsigned char ch = p[i++];
        if (ch == '\r') continue;
        if (ch == '\n') {
            end_string();
            continue;
        }
        if (ch == ';') {
            // the comment takes its line break with it, so the string goes on on the next line
            while (i < n && p[i] != '\n')
                i++;
            if (i < n) i++;
            continue;
        }
        if (ch != ' ' && ch != '\t') content = true;
        if (ch != '\\') {
            emit(ch);
            continue;
        }
        size_t j = i;
        while (j < n && p[j] == '\r')
            j++;
        if (j >= n) {
            emit('\\');
            i = j;
            continue;
        }
        const unsigned char e = p[j];
        i = j + 1;
        switch (e) {
        case '\n': break; // continues the string on the next line
        case 'n': emit('\n'); break;
        case 'r': emit('\r'); break;
        case 't': emit('\t'); break;
        case '"':
        case '\'':
        case ';':
        case '\\': emit(e); break;
        default:
            if (e >= '0' && e <= '9') {
                // an octal number up to the first character that is no octal digit gives one byte
                unsigned value = 0;
                i = j;
                while (i < n && p[i] >= '0' && p[i] <= '7')
                    value = (value * 8 + (p[i++] - '0')) & 0xFF;
                emit(int(value));
            } else {
                emit('\\'); // the character behind it is dropped
            }
        }
    }
    end_string();
    return count;
}

bool parse_text(qmCatalog *c, size_t n) {
    const int count = text_pass(c->data, n, nullptr, 0, nullptr);
    if (count <= 0) return false;
    // every string costs at most the bytes it was read from, the line break paying for its NUL
    const size_t cap = n + 1;
    auto *buffer = static_cast<char *>(qmos_alloc(int(cap), 0));
    auto *array = static_cast<char **>(qmos_alloc(int(sizeof(char *) * size_t(count)), 1));
    if (!buffer || !array) {
        qmos_free(buffer);
        qmos_free(array);
        return false;
    }
    text_pass(c->data, n, buffer, cap, array);
    buffer[cap - 1] = 0;
    qmos_free(c->data);
    c->data = reinterpret_cast<unsigned char *>(buffer);
    c->array = array;
    c->count = count;
    return true;
}

// Takes the block (the file's n bytes and DATA_EXTRA more) whatever the outcome.
qmCatalog *make_catalog(unsigned char *block, size_t n) {
    auto *c = static_cast<qmCatalog *>(qmos_alloc(int(sizeof(qmCatalog)), 1));
    if (!c) {
        qmos_free(block);
        return nullptr;
    }
    c->data = block;
    c->size = n;
    const bool ok =
        n > size_t(IFF_MIN_SIZE) && std::memcmp(block, "FORM", 4) == 0 ? parse_iff(c) : parse_text(c, n);
    if (!ok) {
        catalog_close(c);
        return nullptr;
    }
    return c;
}

// --- finding the file ---

// The catalog in the file; *opened tells whether the file opened at all.
qmCatalog *load_catalog(const char *path, bool *opened) {
    // opened first, so that a catalog that is not there leaves no error text behind
    qmStream *s = open_stream(path, STREAM_READ, nullptr);
    *opened = s != nullptr;
    if (!s) return nullptr;
    void *block = nullptr;
    int length = 0;
    const int rc = load_file(path, nullptr, s, &block, &length, 0, DATA_EXTRA);
    close_stream(s);
    if (rc != 0) return nullptr;
    return make_catalog(static_cast<unsigned char *>(block), size_t(length));
}

// The parts joined whole; a path that does not fit the buffer is none (cut, it would open another file).
bool join_parts(char *buffer, std::initializer_list<const char *> parts) {
    std::string path;
    for (const char *part : parts) {
        if (!part) continue;
        if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
        path += part;
    }
    if (copy_string_bounded(buffer, PATH_SIZE, path.c_str())) return true;
    buffer[0] = 0;
    return false;
}

bool catalog_path(char *buffer, const char *base, const char *language, const char *name) {
    return join_parts(buffer, {base, "Catalogs", language, name});
}

qmCatalog *player_catalog_record = nullptr;

const char *player_message(int id, const char *english) {
    return catalog_get_string(player_catalog_record, id, english);
}

} // namespace

qmCatalog *catalog_from_data(const void *data, size_t size) {
    if (size > size_t(INT32_MAX) - DATA_EXTRA || (!data && size)) return nullptr;
    auto *block = static_cast<unsigned char *>(qmos_alloc(int(size) + DATA_EXTRA, 0));
    if (!block) return nullptr;
    if (size) std::memcpy(block, data, size);
    return make_catalog(block, size);
}

qmCatalog *catalog_open(qmVmState *L, const char *name, void *linked_tree) {
    if (!name || !*name) return nullptr;
    const int language = qmos_system_language();
    if (language == QMOS_LANGUAGE_ENGLISH || language == QMOS_LANGUAGE_UNKNOWN) return nullptr;
    const char *english = qmos_language_english_name(language);
    if (!english) return nullptr;
    const char *native = qmos_language_native_name(language);
    if (!native) native = english;
    const char *languages[] = {english, native};

    if (linked_tree) {
        if (!catalog_linked_resolve) return nullptr;
        for (const char *lang : languages) {
            char wanted[PATH_SIZE];
            if (!join_parts(wanted, {lang, name})) continue;
            bool opened;
            char vname[QMOS_VIRTUAL_NAME_SIZE]; // a virtual name of the applet file
            if (catalog_linked_resolve(L, linked_tree, wanted, 0, vname, sizeof vname) == 0)
                return load_catalog(vname, &opened);
        }
        return nullptr;
    }
    char path[PATH_SIZE];

    char resources[PATH_SIZE];
    const bool have_resources = qmos_resources_dir(resources, sizeof resources, 0) != 0;
    for (int place = 0; place < 2; place++) {
        if (place == 1 && !have_resources) break;
        for (const char *lang : languages) {
            if (!catalog_path(path, place ? resources : nullptr, lang, name)) continue;
            // the first file that opens is taken, even when it turns out to be no catalog
            bool opened;
            qmCatalog *c = load_catalog(path, &opened);
            if (opened) return c;
        }
    }
    return nullptr;
}

void catalog_close(qmCatalog *catalog) {
    if (!catalog) return;
    for (CacheNode *n = catalog->cache; n;) {
        CacheNode *next = n->next;
        std::free(n->text);
        qmos_free(n);
        n = next;
    }
    qmos_free(catalog->array);
    qmos_free(catalog->data);
    qmos_free(catalog);
}

const char *catalog_get_string(qmCatalog *catalog, int id, const char *default_text) {
    if (!catalog) return default_text;
    const int utf8 = text_utf8_mode ? 1 : 0;
    for (const CacheNode *n = catalog->cache; n; n = n->next)
        if (n->id == id && n->utf8 == utf8) return n->text;

    const char *raw;
    if (catalog->iff) {
        raw = iff_find(catalog, uint32_t(id));
        if (!raw) return default_text;
        if (!utf8) return raw; // IFF texts are ISO 8859-1 already
    } else {
        if (id < 0 || id >= catalog->count || !catalog->array[id]) return default_text;
        raw = catalog->array[id];
        if (utf8) return raw;
    }
    char *converted = catalog->iff ? latin1_to_utf8(raw, 0) : utf8_to_latin1(raw, 0);
    if (!converted) return raw;
    auto *node = static_cast<CacheNode *>(qmos_alloc(int(sizeof(CacheNode)), 0));
    if (!node) {
        std::free(converted);
        return raw;
    }
    *node = CacheNode{catalog->cache, id, utf8, converted};
    catalog->cache = node;
    return converted;
}

void catalogs_install() {
    static const qmos_catalog_reader reader = {catalog_open, catalog_get_string, catalog_close};
    qmos_set_catalog_reader(&reader);
}

void player_catalog_open(qmVmState *L) {
    player_catalog_close();
    player_catalog_record = catalog_open(L, "Quillmere.catalog", nullptr);
    if (player_catalog_record) message_catalog_hook = player_message;
}

void player_catalog_close() {
    if (message_catalog_hook == player_message) message_catalog_hook = nullptr;
    catalog_close(player_catalog_record);
    player_catalog_record = nullptr;
}

qmCatalog *player_catalog() {
    return player_catalog_record;
}
