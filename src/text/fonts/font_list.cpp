// The font list: one scan of the font directories into entries, the lookup of a face by full name or by
// family, weight and slant, and the font path list that the text library's AddFontPath fills. The
// system's font directories come from fontconfig.

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "charset/encoding.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "native/fcapi.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "runtime/kept_names.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "text/fonts/font_engines.h"
#include "text/fonts/font_list.h"
#include "text/fonts/fonts.h"
#include "text/fonts/style_names.h"

namespace {

// The list owns its entries, which font_list_free deletes.
qmFontListEntry *list_head = nullptr;
// Kept apart from list_head so that a scan that found no fonts also counts as done and is not
// repeated at each lookup.
bool list_built = false;
// The added folders outlive the list: font_list_free drops the entries but leaves these for the
// next scan.
std::vector<std::string> font_paths;

std::string lowered(const std::string &text) {
    std::string key = text;
    text_lower_inplace(key.data());
    return key;
}

// The list under construction: appended at the tail, the first entry of a full name wins.
struct Builder {
    // Points at the link to fill next: list_head at first, then the next field of the last entry.
    // A Builder must therefore start with an empty list, or the entries already there would be
    // lost.
    qmFontListEntry **tail = &list_head;
    std::unordered_set<std::string> names;
    int no_aliases = 0;
    // a quit request ends the scan: it never pumps events, and a system's fonts are thousands of files
    bool stopped = false;

    // Names are compared in lower case, and a name already listed is ignored. Folders scanned
    // earlier thus take precedence over later ones.
    void add(const std::string &full_name, const qmFontListEntry &fields) {
        if (!names.insert(lowered(full_name)).second) return;
        auto *e = new qmFontListEntry(fields);
        e->next = nullptr;
        e->full_name = full_name;
        *tail = e;
        tail = &e->next;
    }

    // Lists one face under its full name and, for a plain style, under the family alone as well. A
    // collection member keeps its offset in the file; a face stored as a block inside a file keeps
    // the block's offset and length.
    void add_face(const std::string &path, const char *family, const char *style, const qmFontFace &face) {
        qmFontListEntry e{};
        e.family = family;
        e.path = path;
        style_weight_slant(style, &e.weight, &e.slant);
        if (face.collection)
            e.collection_offset = face.base;
        else if (face.data_length > 0)
            e.data_offset = face.base, e.data_length = face.data_length;
        // Style words the family already has after a space are not repeated: family "Foo Sans
        // Bold" with style "Bold Italic" gives "Foo Sans Bold Italic".
        std::string full = family;
        for (const char *w = style; *w;) {
            while (*w == ' ')
                w++;
            const char *end = w;
            while (*end && *end != ' ')
                end++;
            if (end > w) {
                const std::string word = " " + std::string(w, end);
                if (!str_find_nocase(family, word.c_str())) full += word;
            }
            w = end;
        }
        add(full, e);
        // Lets "Foo Regular" be found as "Foo" too. With an empty style both names are the same,
        // and add drops the second.
        if (!no_aliases && (!*style || is_plain_style(style))) add(family, e);
    }

    void scan_file(const std::string &path, const std::string &file) {
        qmStream *s = open_stream(path.c_str(), STREAM_READ, nullptr);
        if (!s) return;
        if (ends_with_nocase(file.c_str(), ".font")) {
            qmFontListEntry e{};
            if (amiga_contents_sizes(s, e.sizes, &e.bitmap)) {
                // Cuts off ".font". scan_directory passes only names longer than five characters,
                // so the family is not empty.
                e.family = file.substr(0, file.size() - 5);
                e.path = path;
                e.weight = STYLE_WEIGHT_REGULAR;
                add(e.family, e);
            }
        } else {
            // One budget for all faces of the file: each call draws on the same counter, so a file
            // that declares many faces does not get a fresh allowance for each.
            int64_t budget = SFNT_RECORDS_PER_FILE;
            for (const qmFontFace &face : font_file_faces(s, file.c_str())) {
                // Leaves only the loop, so the stream is still closed below.
                if ((stopped = qmos_end_request_pending() != 0)) break;
                char family[512], style[512];
                // Table offsets in a collection count from the start of the file, hence 0 there;
                // otherwise they count from the face's own start. A face without a family name is
                // not listed.
                if (sfnt_read_names(s, family, sizeof family, style, sizeof style, face.base,
                                    face.collection ? 0 : face.base, &budget) &&
                    family[0])
                    add_face(path, family, style, face);
            }
        }
        close_stream(s);
    }

    void scan_directory(const std::string &dir) {
        qmos_dirlock *lock = qmos_lock_dir(dir.c_str(), 1);
        if (!lock || !lock->dir) {
            qmos_unlock_dir(lock);
            set_error_string(dir.c_str());
            return;
        }
        const char *name;
        int is_dir;
        // stopped is tested before the next entry is fetched, because scan_file may have set it.
        while (!stopped && qmos_next_dir_entry(lock, &name, &is_dir, nullptr)) {
            if ((stopped = qmos_end_request_pending() != 0)) break;
            const std::string file = name;
            if (is_dir || file.size() <= 5) continue;
            if (!ends_with_nocase(file.c_str(), ".font") && !ends_with_nocase(file.c_str(), ".dfont") &&
                !ends_with_nocase(file.c_str(), ".ttc") && !ends_with_nocase(file.c_str(), ".ttf") &&
                !ends_with_nocase(file.c_str(), ".otf"))
                continue;
            std::string path = dir;
            if (!path.empty() && path.back() != '/') path += '/';
            scan_file(path + file, file);
        }
        qmos_unlock_dir(lock);
        qmos_end_dir_scan(dir.c_str());
    }
};

// fontconfig's font directories (those configured and the folders below them).
std::vector<std::string> system_font_dirs() {
    std::vector<std::string> dirs;
    // Without fontconfig the result is simply empty, and the scan goes on with the other folders.
    FcStrList *list = fc_load() ? fc::FcConfigGetFontDirs(nullptr) : nullptr;
    if (!list) return dirs;
    // the folders are the system's names and are scanned as the program's: one whose name would not
    // lead back to it (a "\", or what the ISO 8859-1 mode cannot hold) is left out
    while (const FcChar8 *dir = fc::FcStrListNext(list)) {
        const char *name = reinterpret_cast<const char *>(dir);
        std::string shown(std::strlen(name) + 1, '\0');
        // Made from the C string, which drops the buffer's unused bytes after the terminator.
        if (qmos_script_name(name, shown.data(), int(shown.size()))) dirs.emplace_back(shown.c_str());
    }
    fc::FcStrListDone(list);
    return dirs;
}

// A member of a collection as a font file of its own.
bool copy_member(const qmFontListEntry &e, qmFontFile *file) {
    char temp[QMOS_PATH_SIZE];
    if (!qmos_temp_file_name(temp, sizeof temp)) return false;
    bool ok = false;
    if (qmStream *source = open_stream(e.path.c_str(), STREAM_READ, nullptr)) {
        if (qmStream *target = open_stream(temp, STREAM_WRITE, nullptr)) {
            ok = sfnt_copy_member(source, e.collection_offset, target) != 0;
            ok = close_stream(target) != 0 && ok; // the close flushes the last bytes
        }
        close_stream(source);
    }
    if (!ok) {
        qmos_delete_file(temp);
        return false;
    }
    file->path = temp;
    file->temporary = 1;
    return true;
}

} // namespace

// Each word of the style is looked up by itself and unknown words are ignored. If two words set
// the same property, the later one wins. A null or empty style gives regular and roman.
void style_weight_slant(const char *style, int *weight, int *slant) {
    *weight = STYLE_WEIGHT_REGULAR;
    *slant = STYLE_SLANT_ROMAN;
    for (const char *w = style ? style : ""; *w;) {
        while (*w == ' ')
            w++;
        const char *end = w;
        while (*end && *end != ' ')
            end++;
        const std::string word(w, end);
        for (const qmStyleName &s : style_names)
            if (text_compare_nocase(word.c_str(), s.name) == 0)
                *(s.kind == STYLE_WEIGHT ? weight : slant) = s.value;
        w = end;
    }
}

// Scans once; later calls return at once, so no_aliases counts only for the call that builds the
// list. The order of the folders decides which file keeps a name found twice: added paths, then
// the system's, then "Fonts".
void font_list_build(int no_aliases) {
    if (list_built) return;
    Builder b;
    b.no_aliases = no_aliases;
    try {
        for (const std::string &dir : font_paths)
            b.scan_directory(dir);
        for (const std::string &dir : system_font_dirs())
            b.scan_directory(dir);
        // the folder of the current directory, by its full path: the list keeps the files it found there
        // after a change of folder
        b.scan_directory(fixed_file_name(nullptr, "Fonts", KEPT_EXISTING));
    } catch (const std::bad_alloc &) {
        // what was listed so far stays
    }
    // Must come before the test of stopped, since font_list_free sets it back to false.
    list_built = true;
    // a scan cut short by a quit request finds nothing, and the next use scans again
    if (b.stopped) font_list_free();
}

// Pointers obtained from font_list_first, and from there through next, are invalid after this.
void font_list_free() {
    while (qmFontListEntry *e = list_head) {
        list_head = e->next;
        delete e;
    }
    list_built = false;
}

// Does not scan: it gives null until font_list_build has run, or when no font was found.
const qmFontListEntry *font_list_first() {
    return list_head;
}

// With a weight of -1 the name is a full name and slant is ignored; otherwise family, weight and
// slant must all match. Bitmap fonts are never returned. A temporary result is the caller's to
// delete.
int font_list_find(const char *name, int weight, int slant, int plain_files_only, qmFontFile *file) {
    *file = qmFontFile{};
    if (!name) return 0;
    font_list_build(0);
    for (const qmFontListEntry *e = list_head; e; e = e->next) {
        if (e->bitmap) continue;
        if (weight == -1) {
            if (text_compare_nocase(e->full_name.c_str(), name) != 0) continue;
        } else if (text_compare_nocase(e->family.c_str(), name) != 0 || e->weight != weight ||
                   e->slant != slant) {
            continue;
        }
        const bool member = e->collection_offset != 0, dfont = e->data_length > 0;
        // The search goes on, so a later plain file of the same family, weight and slant can still
        // be found.
        if (plain_files_only && (member || dfont)) continue;
        try {
            if (member) return copy_member(*e, file) ? 1 : 0;
            file->path = e->path;
            file->data_offset = e->data_offset;
            file->data_length = e->data_length;
        } catch (const std::bad_alloc &) {
            return 0;
        }
        return 1;
    }
    return 0;
}

// Gives the caller a temporary file holding just the font, which the caller then owns. On failure
// the path is empty and no partial copy is left behind.
int extract_font_file(const char *name, int weight, int slant, char *path, int size) {
    if (!path || size <= 0) return 0;
    path[0] = 0;
    qmFontFile file;
    if (!font_list_find(name, weight, slant, 0, &file)) return 0;
    // A collection member has already been copied out by font_list_find, so its file is handed on
    // as it is. If the path does not fit the caller's buffer the file is deleted, as nobody could
    // find it again.
    if (file.temporary) {
        if (copy_string_bounded(path, size, file.path.c_str())) return 1;
        qmos_delete_file(file.path.c_str());
        path[0] = 0;
        return 0;
    }
    char temp[QMOS_PATH_SIZE];
    if (!qmos_temp_file_name(temp, sizeof temp)) return 0;
    bool ok = false;
    if (qmStream *source = open_stream(file.path.c_str(), STREAM_READ, nullptr)) {
        if (qmStream *target = open_stream(temp, STREAM_WRITE, nullptr)) {
            // A block inside a file has its own length; for a plain file the length is 0 and the
            // whole stream is copied from offset 0.
            int64_t left = file.data_length > 0 ? file.data_length : get_stream_size(source);
            ok = left > 0 && seek_stream(source, file.data_offset, STREAM_SEEK_BEGINNING) >= 0;
            uint8_t block[16384];
            // Copies in blocks of 16384 bytes: 40000 bytes go as 16384, 16384 and 7232. A short
            // read or write ends the loop as a failure.
            while (ok && left > 0) {
                const int64_t n = std::min<int64_t>(left, sizeof block);
                ok = read_stream(source, block, n) == n && write_stream(target, block, n) == n;
                left -= n;
            }
            // The close must succeed too, and it is called even when the copy has failed.
            ok = close_stream(target) != 0 && ok;
        }
        close_stream(source);
    }
    if (!ok || !copy_string_bounded(path, size, temp)) {
        qmos_delete_file(temp);
        path[0] = 0;
        return 0;
    }
    return 1;
}

// --- the font path list ---

int font_path_known(const char *path) {
    for (const std::string &p : font_paths)
        if (text_compare_nocase(p.c_str(), path) == 0) return 1;
    return 0;
}

// A null or already known path also returns 0, and the list is kept. Only a path really added
// drops the list, so that the next lookup scans the new folder as well.
int font_path_add(const char *path) {
    if (!path || font_path_known(path)) return 0;
    try {
        font_paths.emplace_back(path);
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    font_list_free();
    return 0;
}

// The pointer belongs to the list of paths and holds only until that list changes. An index
// outside the list gives null, so a caller can count up until then.
const char *font_path_at(int index) {
    return index >= 0 && size_t(index) < font_paths.size() ? font_paths[size_t(index)].c_str() : nullptr;
}

// The font list is left alone: its entries hold their own copies of the paths.
void font_paths_free() {
    font_paths.clear();
    font_paths.shrink_to_fit();
}
