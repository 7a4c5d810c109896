// Names of embedded data: the live virtual files, registered ":::memory" descriptors, building and
// splitting ":::chunk" names, the name a message shows for them, and the redirection of names of files
// and fonts linked into the applet. Names come from scripts: every parse is bounded and checked.
#include "runtime/streams.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "os/qmos.h"
#include "runtime/command.h"

namespace {

// The names built and parsed here have two forms. ":::chunk4196:20*a.txt?C:/x.exe" gives a
// position and a length in a container file, then the embedded name and the container's path.
// ":::chunkS5:20*a.txt?" gives the reference of a live virtual file instead of a position.
constexpr char CHUNK_PREFIX[] = ":::chunk";
constexpr size_t CHUNK_PREFIX_LEN = sizeof CHUNK_PREFIX - 1;
constexpr char MEMORY_PREFIX[] = ":::memory";

// Asynchronous file operations open streams on worker threads while the script defines and frees
// virtual files, so both registries are kept under one lock.
std::mutex registry_lock;
qmVirtualFile *virtual_head = nullptr;

// The id and size repeat what was written into the descriptor, so a descriptor whose contents have
// changed since is noticed. The block is only pointed to, and nothing here frees it.
struct MemoryEntry {
    const qmMemoryName *descriptor;
    uint32_t id;
    const void *block;
    uint32_t size;
};
std::vector<MemoryEntry> memory_entries;
// Zero is never given to an entry, because release_memory_name writes it into a descriptor to mark
// it as dead.
uint32_t next_memory_id = 1;

const qmLinkedFile *linked_files = nullptr;
const qmLinkedFile *linked_fonts = nullptr;
uint32_t linked_applet_start = 0;
std::string linked_applet_path;
// Holds the last name built by redirect_linked_file, which returns a pointer to it, so the next
// redirection overwrites the earlier result.
char redirect_buffer[VIRTUAL_NAME_SIZE];

// Digits only, at least one, no larger than max.
bool read_number(const char *&p, uint64_t max, uint64_t *out) {
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + uint64_t(*p++ - '0');
        // Checking after each digit stops a long run of digits before v can wrap: the callers'
        // largest max is UINT32_MAX, and ten times that still fits in 64 bits.
        if (v > max) return false;
    }
    *out = v;
    return true;
}

// Copies n bytes and a NUL when they fit; a null buffer asks for nothing and always fits.
bool put_part(char *buffer, int size, const char *text, size_t n) {
    if (!buffer) return true;
    // The NUL needs a byte of its own: with size 4, "abc" fits and "abcd" is refused, leaving an
    // empty string.
    if (size <= 0 || n >= size_t(size)) {
        if (size > 0) buffer[0] = 0;
        return false;
    }
    std::memcpy(buffer, text, n);
    buffer[n] = 0;
    return true;
}

// The part after the last slash, backslash or colon, without reading at or past end. "dir/a.txt"
// gives "a.txt", and a name that ends in a separator gives an empty part.
const char *file_part_of(const char *begin, const char *end) {
    const char *tail = begin;
    for (const char *p = begin; p < end; p++)
        if (*p == '/' || *p == '\\' || *p == ':') tail = p + 1;
    return tail;
}

std::string normalised(const char *name) {
    std::string s(name);
    for (char &c : s)
        if (c == '\\') c = '/';
    return s;
}

bool ends_with_nocase(const char *name, const char *suffix) {
    const size_t n = std::strlen(name), m = std::strlen(suffix);
    return n >= m && text_compare_nocase(name + n - m, suffix) == 0;
}

// Takes the place of redirect_linked_file in the command hook after streams_virtual_reset, handing
// each name back as it came.
const char *redirect_nothing(qmVmState *, const char *name, int, int *as_font) {
    if (as_font) *as_font = 0;
    return name;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Virtual files

void virtual_file_add(qmVirtualFile *file) {
    if (!file) return;
    std::lock_guard<std::mutex> hold(registry_lock);
    file->next = nullptr;
    qmVirtualFile **at = &virtual_head;
    while (*at)
        at = &(*at)->next;
    *at = file;
}

// Only unlinks: the record and its data stay allocated. The result is 1 only when the file was on
// the list, so a second removal gives 0.
int virtual_file_remove(qmVirtualFile *file) {
    std::lock_guard<std::mutex> hold(registry_lock);
    // Walking the address of each link rather than the files lets the head be unlinked like any
    // other element.
    for (qmVirtualFile **at = &virtual_head; *at; at = &(*at)->next) {
        if (*at == file) {
            *at = file->next;
            file->next = nullptr;
            return 1;
        }
    }
    return 0;
}

// Compares addresses without reading through the pointer, so it can be asked about a pointer that
// may be no virtual file at all.
int is_virtual_file(const void *pointer) {
    std::lock_guard<std::mutex> hold(registry_lock);
    for (const qmVirtualFile *f = virtual_head; f; f = f->next)
        if (f == pointer) return 1;
    return 0;
}

qmVirtualFile *find_virtual_file(int reference) {
    std::lock_guard<std::mutex> hold(registry_lock);
    for (qmVirtualFile *f = virtual_head; f; f = f->next)
        if (f->record_ref == reference) return f;
    return nullptr;
}

void virtual_file_use(qmVirtualFile *file) {
    file->users++;
}

// Once the last user has gone from a detached file, the record and its data are freed, so the
// caller must not touch the file afterwards. A file that is not detached survives with no users.
void virtual_file_let_go(qmVirtualFile *file) {
    if (file->users > 0) file->users--;
    if (file->users == 0 && file->detached) {
        qmos_free(file->data);
        qmos_free(file);
    }
}

qmVirtualFile *virtual_file_list() {
    std::lock_guard<std::mutex> hold(registry_lock);
    return virtual_head;
}

// ---------------------------------------------------------------------------------------------------
// Memory descriptors

int make_memory_name(qmMemoryName *descriptor, const void *block, uint32_t size) {
    // A null block is accepted only with size 0, as an empty block.
    if (!descriptor || (!block && size)) return 0;
    std::lock_guard<std::mutex> hold(registry_lock);
    // A descriptor filled again names the new block only.
    for (auto it = memory_entries.begin(); it != memory_entries.end(); ++it)
        if (it->descriptor == descriptor) {
            memory_entries.erase(it);
            break;
        }
    uint32_t id = next_memory_id++;
    // The counter wraps to 0 after the largest 32-bit value, and that id is skipped.
    if (id == 0) id = next_memory_id++;
    try {
        // The entry is stored before the descriptor is written, so when memory runs out the
        // descriptor's contents are left as they were.
        memory_entries.push_back({descriptor, id, block, size});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    std::memset(descriptor, 0, sizeof *descriptor);
    std::memcpy(descriptor->text, MEMORY_PREFIX, sizeof MEMORY_PREFIX);
    descriptor->id = id;
    descriptor->size = size;
    return 1;
}

// Drops the entry and clears the id. A descriptor that was never registered matches no entry but
// still has its id cleared.
void release_memory_name(qmMemoryName *descriptor) {
    std::lock_guard<std::mutex> hold(registry_lock);
    for (auto it = memory_entries.begin(); it != memory_entries.end(); ++it)
        if (it->descriptor == descriptor) {
            memory_entries.erase(it);
            break;
        }
    if (descriptor) descriptor->id = 0;
}

// Looks at the prefix alone and does not say that the descriptor is registered; find_memory_block
// decides that.
int is_memory_name(const char *name) {
    return name && std::strncmp(name, MEMORY_PREFIX, sizeof MEMORY_PREFIX - 1) == 0;
}

// The block of a registered descriptor. The name's bytes past its text are read only once the pointer
// is known to be a registered descriptor, which is that long.
bool find_memory_block(const char *name, const void **block, uint32_t *size) {
    std::lock_guard<std::mutex> hold(registry_lock);
    for (const MemoryEntry &e : memory_entries) {
        if (static_cast<const void *>(e.descriptor) != static_cast<const void *>(name)) continue;
        // A registered address is not enough: if the descriptor's id or size was altered after
        // make_memory_name, the lookup fails and the outputs stay unset.
        if (e.descriptor->id != e.id || e.descriptor->size != e.size) return false;
        *block = e.block;
        *size = e.size;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Virtual names

int make_container_chunk_name(const char *embedded, char *buffer, int size, int offset, unsigned length,
                              int base, const char *system_path) {
    std::string reach;
    if (system_path && *system_path && !qmos_program_reach(system_path, &reach)) {
        if (buffer && size > 0) buffer[0] = 0;
        return 0;
    }
    return make_chunk_name(embedded, buffer, size, offset, length, base, reach.c_str());
}

int is_chunk_name(const char *name) {
    return name && std::strncmp(name, CHUNK_PREFIX, CHUNK_PREFIX_LEN) == 0;
}

// An offset of -1 selects the in-memory form, where base_or_reference is a virtual file's
// reference; otherwise it is the base added to the offset. On failure a usable buffer holds an
// empty string.
int make_chunk_name(const char *embedded, char *buffer, int size, int offset, unsigned length,
                    int base_or_reference, const char *path) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    if (!embedded) embedded = "";
    if (!path) path = "";
    // The first '?' after the '*' ends the embedded name when it is parsed, so a '?' inside the
    // name would shift the rest into the path.
    if (std::strchr(embedded, '?')) return 0;
    // The longest head, with an eleven-character reference and a ten-digit length, takes 32
    // characters and the NUL.
    char head[48];
    if (offset == -1) {
        std::snprintf(head, sizeof head, ":::chunkS%d:%u*", base_or_reference, length);
    } else {
        // Both are positions in a file of at most 4 GiB: a sum past that would name other data.
        const int64_t at = int64_t(uint32_t(base_or_reference)) + int64_t(offset);
        if (offset < 0 || at > int64_t(UINT32_MAX)) return 0;
        std::snprintf(head, sizeof head, ":::chunk%u:%u*", unsigned(at), length);
    }
    const size_t h = std::strlen(head), e = std::strlen(embedded), p = std::strlen(path);
    // Counts the '?' and, through >=, the NUL, so a name that does not fit whole is refused rather
    // than cut.
    if (h + e + 1 + p >= size_t(size)) return 0;
    std::memcpy(buffer, head, h);
    std::memcpy(buffer + h, embedded, e);
    buffer[h + e] = '?';
    std::memcpy(buffer + h + e + 1, path, p + 1);
    return 1;
}

namespace {

// The parts of a well-formed virtual name, pointing into it (the path ends with the name).
struct ChunkParts {
    uint64_t where, length;
    const char *name_begin, *name_end, *path_begin, *extension;
    qmVirtualFile *record;
};

// Takes registry_lock through find_virtual_file for in-memory names, so it must not be called with
// that lock held.
bool chunk_parts(const char *name, ChunkParts *out) {
    if (!is_chunk_name(name)) return false;
    const char *p = name + CHUNK_PREFIX_LEN;
    const bool in_memory = *p == 'S';
    uint64_t where = 0, length = 0;
    if (in_memory) p++;
    // A reference is later passed as an int, hence the lower limit for the in-memory form.
    if (!read_number(p, in_memory ? uint64_t(INT_MAX) : uint64_t(UINT32_MAX), &where)) return false;
    if (*p++ != ':' || !read_number(p, UINT32_MAX, &length)) return false;
    if (*p != 0 && *p != '*') return false;

    const char *name_begin = "", *name_end = name_begin, *path_begin = "";
    if (*p == '*') {
        name_begin = p + 1;
        const char *q = std::strchr(name_begin, '?');
        name_end = q ? q : name_begin + std::strlen(name_begin);
        if (q) path_begin = q + 1;
    }
    if (in_memory) path_begin = "";

    qmVirtualFile *record = nullptr;
    if (in_memory) {
        record = find_virtual_file(int(where));
        if (!record) return false;
        // The length written in an in-memory name is dropped for the record's current size, capped
        // at what 32 bits can hold.
        length = record->size > int64_t(UINT32_MAX) ? UINT32_MAX : uint64_t(record->size);
        where = 0;
    }
    // Looking for the dot only in the file part keeps a dotted folder from counting:
    // "dir.x/readme" has an empty extension, "a.tar.gz" has ".gz".
    const char *base = file_part_of(name_begin, name_end);
    const char *dot = nullptr;
    for (const char *c = base; c < name_end; c++)
        if (*c == '.') dot = c;
    *out = {where, length, name_begin, name_end, path_begin, dot ? dot : name_end, record};
    return true;
}

} // namespace

// Null outputs are skipped. The numbers and the file are set only after all text has fitted, but
// text buffers filled before a failing one keep their contents.
int parse_chunk_name(const char *name, unsigned *offset, unsigned *size, char *embedded, int embedded_size,
                     char *path, int path_size, char *extension, int extension_size, qmVirtualFile **file) {
    if (file) *file = nullptr;
    ChunkParts c;
    if (!chunk_parts(name, &c)) return 0;
    if (!put_part(embedded, embedded_size, c.name_begin, size_t(c.name_end - c.name_begin))) return 0;
    if (!put_part(path, path_size, c.path_begin, std::strlen(c.path_begin))) return 0;
    if (!put_part(extension, extension_size, c.extension, size_t(c.name_end - c.extension))) return 0;
    if (offset) *offset = unsigned(c.where);
    if (size) *size = unsigned(c.length);
    if (file) *file = c.record;
    return 1;
}

// The same parse as parse_chunk_name with strings that grow as needed, so no length limit applies;
// running out of memory gives 0.
int split_chunk_name(const char *name, unsigned *offset, unsigned *size, std::string *embedded,
                     std::string *path, qmVirtualFile **file) {
    if (file) *file = nullptr;
    ChunkParts c;
    if (!chunk_parts(name, &c)) return 0;
    try {
        if (embedded) embedded->assign(c.name_begin, c.name_end);
        if (path) path->assign(c.path_begin);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    if (offset) *offset = unsigned(c.where);
    if (size) *size = unsigned(c.length);
    if (file) *file = c.record;
    return 1;
}

// Shows "Unnamed" for a memory name, the file part of the embedded name for a chunk name, and
// other names whole. Text too long for the buffer is cut to size - 1 bytes.
const char *virtual_name_shown(const char *name, char *buffer, int size) {
    if (!buffer || size <= 0) return "";
    if (!name) name = "";
    const char *begin = name, *end = name + std::strlen(name);
    if (is_memory_name(name)) {
        begin = "Unnamed";
        end = begin + 7;
    } else if (is_chunk_name(name)) {
        const char *star = std::strchr(name, '*');
        if (star) {
            const char *q = std::strchr(star + 1, '?');
            // The end is moved to the '?' before the file part is sought, otherwise the separators
            // of the container's path would be found instead.
            end = q ? q : end;
            begin = file_part_of(star + 1, end);
        }
    }
    size_t n = size_t(end - begin);
    if (n >= size_t(size)) n = size_t(size) - 1;
    std::memcpy(buffer, begin, n);
    buffer[n] = 0;
    return buffer;
}

// ---------------------------------------------------------------------------------------------------
// Linked files

void set_linked_files(const qmLinkedFile *files, const qmLinkedFile *fonts, uint32_t applet_start,
                      const char *applet_path) {
    linked_files = files;
    linked_fonts = fonts;
    linked_applet_start = applet_start;
    linked_applet_path = applet_path ? applet_path : "";
}

const char *redirect_linked_file(qmVmState *, const char *name, int font, int *as_font) {
    if (as_font) *as_font = 0;
    if (!name) return name;
    constexpr char FONT_PREFIX[] = "::font:";
    constexpr size_t FONT_PREFIX_LEN = sizeof FONT_PREFIX - 1;
    // A font request naming a .ttf or .otf file is looked up among the plain files instead.
    const bool among_fonts = font && !ends_with_nocase(name, ".ttf") && !ends_with_nocase(name, ".otf");

    std::string wanted = normalised(name);
    // With a font request, "My.font" becomes "My" and matches an entry named "::font:my".
    if (among_fonts && ends_with_nocase(wanted.c_str(), ".font")) wanted.resize(wanted.size() - 5);

    const qmLinkedFile *lists[] = {linked_files, linked_fonts};
    // Both lists are searched for either kind, since the entry's "::font:" prefix, not its list,
    // decides what it is. The first match wins, linked files before linked fonts.
    for (const qmLinkedFile *list : lists) {
        for (const qmLinkedFile *e = list; e; e = e->next) {
            const bool is_font = std::strncmp(e->name, FONT_PREFIX, FONT_PREFIX_LEN) == 0;
            if (is_font != among_fonts) continue;
            const char *entry_name = is_font ? e->name + FONT_PREFIX_LEN : e->name;
            if (text_compare_nocase(normalised(entry_name).c_str(), wanted.c_str()) != 0) continue;
            const char *container = e->path[0] ? e->path : linked_applet_path.c_str();
            // The offset is passed as an int, where a larger value would turn negative, and -1
            // would select the in-memory form. If no name can be built, the original one is
            // returned.
            if (e->offset > uint32_t(INT_MAX) ||
                !make_container_chunk_name(entry_name, redirect_buffer, sizeof redirect_buffer,
                                           int(e->offset), e->size, int(linked_applet_start), container))
                return name;
            if (as_font) *as_font = is_font ? 1 : 0;
            return redirect_buffer;
        }
    }
    return name;
}

// ---------------------------------------------------------------------------------------------------

void streams_init() {
    command_redirect_linked_file = redirect_linked_file;
}

// Empties the list without freeing the files on it. next_memory_id keeps counting, so entries made
// afterwards do not start again from the earlier ids.
void streams_virtual_reset() {
    {
        std::lock_guard<std::mutex> hold(registry_lock);
        virtual_head = nullptr;
        memory_entries.clear();
    }
    linked_files = linked_fonts = nullptr;
    linked_applet_start = 0;
    linked_applet_path.clear();
    command_redirect_linked_file = redirect_nothing;
}
