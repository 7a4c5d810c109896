// Directory objects and the helpers the directory, path and attribute commands share.
#include "libs/dos/dirs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/system/dates.h"
#include "os/qmos.h"
#include "os/qmos_dates.h"
#include "runtime/applet.h"
#include "runtime/command.h"
#include "runtime/services.h"
#include "runtime/streams.h"

// Keeps directory objects on one singly linked list, looks them up by number or handle, and takes
// them down so that no object is left pointing into a freed tree. Closing unlinks a node, releases
// what it holds and then frees the node. The path helpers refuse a name that is too long or cannot
// be written back instead of cutting it. Lookups in linked trees rebuild each node's path on the
// way down, and the date code turns file times into text and text into fields.
qmDirectory *directory_list = nullptr;
qmDosStartupHooks dos_startup_hooks = {};

// Registers the address of the list head, not its current value, so objects added later are
// reachable through it.
int register_directory_list() {
    return register_object_list(&directory_list);
}

int find_directory(const qmidinfo *reference, qmDirectory **out) {
    *out = nullptr;
    for (qmDirectory *d = directory_list; d; d = d->next) {
        // Both parts must match: an automatic object carries id 0 and its own address as handle, a
        // numbered one its id and a null handle.
        if (d->header.id.id == reference->id && d->header.id.handle == reference->handle) {
            *out = d;
            return 0;
        }
    }
    // A reference with a handle has no number worth reporting, so only the numbered case sets the
    // error number.
    if (reference->handle) return ERR_FINDARRAY;
    set_error_number(reference->id);
    return ERR_FINDDIR;
}

// Compares addresses, not names; siblings are walked by the loop and children by recursion, and a
// null tree gives false.
static bool in_tree(const qmDirTreeNode *tree, const qmDirTreeNode *node) {
    for (const qmDirTreeNode *n = tree; n; n = n->next)
        if (n == node || in_tree(n->child, node)) return true;
    return false;
}

// Objects opened from ":::n,sub" names borrow part of n's tree; when n goes first they become empty
// rather than keep pointers into freed nodes.
static void orphan_borrowers(const qmDirectory *owner) {
    for (qmDirectory *d = directory_list; d; d = d->next) {
        if (d == owner || !d->tree_borrowed) continue;
        if ((d->tree && in_tree(owner->tree, d->tree)) || (d->cursor && in_tree(owner->tree, d->cursor))) {
            d->tree = nullptr;
            d->cursor = nullptr;
            // A null cursor marked as started makes the next read report the end; a rewind falls
            // back to the tree, which is null as well.
            d->cursor_started = 1;
        }
    }
}

// Releases what the object holds but neither unlinks nor frees the node, which
// close_directory_object does around this call.
void free_directory_object(qmVmState *L, qmDirectory *dir) {
    // Both -1, which append_directory sets, and 0 mean that no reference is held.
    if (dir->monitor_userdata != -1 && dir->monitor_userdata != 0)
        ref_release(L, VM_REGISTRY_INDEX, dir->monitor_userdata);
    dir->monitor_userdata = -1;
    if (dir->scan) qmos_end_dir_scan(dir->scan);
    dir->scan = nullptr;
    close_directory(dir->handle);
    dir->handle = nullptr;
    if (!dir->tree_borrowed && dir->tree) {
        // Must run before the tree is freed, because borrowers are recognised by walking the
        // owner's nodes. A borrowed tree is merely dropped here, as its owner frees it.
        orphan_borrowers(dir);
        free_dir_tree(dir->tree);
    }
    dir->tree = nullptr;
    free_object_data(L, dir->header.data);
    dir->header.data = nullptr;
}

void close_directory_object(qmVmState *L, qmDirectory *dir) {
    // Walks the links themselves, so removing the head needs no special case.
    for (qmDirectory **at = &directory_list; *at; at = &(*at)->next) {
        if (*at == dir) {
            *at = dir->next;
            break;
        }
    }
    free_directory_object(L, dir);
    qmos_free(dir);
}

void free_all_directories(qmVmState *L) {
    // objects that borrow a tree go before the owners, whatever their order in the list
    for (qmDirectory *d = directory_list; d;) {
        // Read before closing, which frees d.
        qmDirectory *next = d->next;
        if (d->tree_borrowed) close_directory_object(L, d);
        d = next;
    }
    // Each close unlinks the head, so the loop moves on by itself.
    while (directory_list)
        close_directory_object(L, directory_list);
}

void get_current_dir(char *buffer, int size, int) {
    if (size <= 0) return;
    buffer[0] = 0;
    // The empty name opens the current directory; if that fails, the buffer keeps the empty text
    // set above.
    qmDirHandle *h = open_directory("", DIR_READ, nullptr);
    if (!h) return;
    get_directory_path(h, buffer, size);
    close_directory(h);
}

int check_dir_name(const std::string &dir) {
    // A length equal to the limit is refused too, which leaves room for the terminating zero.
    if (dir.size() < size_t(QMOS_PATH_SIZE)) return 0;
    set_error_string(dir.c_str());
    return ERR_LOCK2;
}

int script_dir_name(const std::string &system_path, std::string *out) {
    out->clear();
    std::string name(system_path.size() + 1, '\0');
    if (!qmos_script_name(system_path.c_str(), name.data(), int(name.size()))) return ERR_TEXTCONVERT;
    // Cuts the string to the converted text, so that the length check measures the name and not
    // the buffer.
    name.resize(std::strlen(name.c_str()));
    if (const int code = check_dir_name(name)) return code;
    *out = name;
    return 0;
}

int path_refusal(const qmDirHandle *handle, int otherwise) {
    // A null handle or one without a lock gets the caller's code.
    return handle && handle->lock && handle->lock->unspellable ? ERR_TEXTCONVERT : otherwise;
}

int current_dir_path(std::string *out) {
    out->clear();
    char buffer[DIRHANDLE_PATH_SIZE]; // holds any full path a lock can have
    get_current_dir(buffer, sizeof buffer, 0);
    if (buffer[0]) {
        *out = buffer;
        return 0;
    }
    // Not named: a directory removed meanwhile answers empty; one past the limit or one a script could
    // not write back fails, since the empty text would make every path joined to it name the root's
    // objects instead, and a path spelled with "?" for what the encoding lacks another directory's.
    char *cwd = getcwd(nullptr, 0);
    // With a null buffer getcwd allocates what the path needs; a null result becomes the empty
    // text, and free accepts null.
    const std::string whole = cwd ? cwd : "";
    std::free(cwd);
    return script_dir_name(whole, out);
}

static bool ends_with_catalog(const char *name) {
    const size_t n = std::strlen(name);
    // The suffix has 8 characters, so the length test keeps the pointer inside the name:
    // "a.catalog" has 9 and is compared from index 1.
    return n >= 8 && strcasecmp(name + n - 8, ".catalog") == 0;
}

// The result is the node's own name without its folders, and it is valid only while the tree
// lives.
const char *find_linked_catalog(const qmDirTreeNode *tree) {
    for (const qmDirTreeNode *n = tree; n; n = n->next) {
        if (n->name && ends_with_catalog(n->name)) return n->name;
        if (const char *found = find_linked_catalog(n->child)) return found;
    }
    return nullptr;
}

static void slashes(char *p) {
    for (; *p; p++)
        if (*p == '\\') *p = '/';
}

// Node paths are joined whole: a cut one could equal the wanted path and name another node.
static const qmDirTreeNode *tree_find(const qmDirTreeNode *node, const std::string &prefix,
                                      const char *wanted, std::string *found_path) {
    for (; node; node = node->next) {
        std::string path = prefix;
        // Prefix "a" and name "b" give "a/b"; at the top the prefix is empty and no slash is
        // added.
        if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
        path += node->name ? node->name : "";
        slashes(path.data());
        if (strcasecmp(path.c_str(), wanted) == 0) {
            *found_path = path;
            return node;
        }
        if (const qmDirTreeNode *n = tree_find(node->child, path, wanted, found_path)) return n;
    }
    return nullptr;
}

int linked_dir_resolve(qmVmState *, void *tree, const char *path, int number, char *buffer, int size) {
    std::string wanted(path);
    for (char &c : wanted)
        if (c == '\\') c = '/';
    std::string found_path;
    const qmDirTreeNode *node =
        tree_find(static_cast<const qmDirTreeNode *>(tree), "", wanted.c_str(), &found_path);
    if (!node) {
        set_error_string(path);
        return ERR_READFILE;
    }
    if (node->is_dir) {
        // Number 3 and path "sub\x" give ":::3,sub/x", the form open_linked takes apart. snprintf
        // returns the length it needed, so a result of size or more means the name was cut.
        const int n = std::snprintf(buffer, size_t(size), ":::%d,%s", number, wanted.c_str());
        return n < 0 || n >= size ? ERR_MEM : 0;
    }
    const char *applet = dos_startup_hooks.applet_path ? dos_startup_hooks.applet_path() : "";
    const uint32_t base = dos_startup_hooks.applet_base ? dos_startup_hooks.applet_base() : 0;
    const char *embedded = std::strrchr(wanted.c_str(), '/');
    // Only the last component goes into the chunk name: "a/b.txt" passes "b.txt".
    embedded = embedded ? embedded + 1 : wanted.c_str();
    // Node offsets count from the applet's start: base 1000 and offset 200 give position 1200.
    if (!make_chunk_name(embedded, buffer, size, int(base + node->offset), node->size, 0, applet))
        return ERR_MEM;
    return 0;
}

int make_directory_path(const char *path) {
    if (!*path) return ERR_WRONGUSAGE;
    set_error_string(path);
    const size_t n = std::strlen(path);
    std::string prefix;
    // Runs up to and including n so that the whole path is the last prefix: "a/b" tries "a", then
    // "a/b". Starting at 1 keeps the prefix from being empty.
    for (size_t i = 1; i <= n; i++) {
        if (i < n && path[i] != '/' && path[i] != '\\') continue;
        prefix.assign(path, i);
        if (qmDirHandle *h = open_directory(prefix.c_str(), DIR_READ, nullptr)) {
            qmFileInfo info{};
            examine_directory(h, &info);
            close_directory(h);
            // A prefix that exists must be a directory; a path that exists completely therefore
            // succeeds without creating anything.
            if (!info.is_directory) {
                set_error_string(path);
                return ERR_CREATEDIR;
            }
            continue;
        }
        if (qmos_make_dir(prefix.c_str()) != 0) {
            // Names the whole path asked for, not the prefix that failed. Parents created before
            // the failure remain.
            set_error_string(path);
            return ERR_CREATEDIR;
        }
    }
    return 0;
}

static void date_text(int seconds, char *buffer) {
    struct tm fields {};
    // A time that cannot be broken down shows the current date instead.
    if (!qmos_local_fields(time_t(seconds), &fields)) {
        format_current_date(buffer);
        return;
    }
    write_date_text(buffer, DATE_BUFFER_SIZE, fields);
}

void push_file_attributes(qmVmState *L, const qmFileInfo &info, int current_dates) {
    table_put_int(L, "type", info.is_directory ? 1 : 0);
    if (!info.is_directory) table_put_number(L, "size", double(info.size));
    char modified[DATE_BUFFER_SIZE], accessed[DATE_BUFFER_SIZE];
    if (current_dates) {
        format_current_date(modified);
        format_current_date(accessed);
    } else {
        // Index 1 holds the modification time and index 0 the last access.
        date_text(info.times[1], modified);
        date_text(info.times[0], accessed);
    }
    table_put_int(L, "flags", current_dates ? 15 : info.flags);
    table_put_string(L, "time", modified);
    table_put_string(L, "lastaccesstime", accessed);
}

// The C library's decimal conversion at a fixed position: leading blanks and a sign, digits until the
// first other character.
static long number_at(const char *text, size_t at) {
    return std::strtol(text + at, nullptr, 10);
}

int parse_date(const char *text, size_t length, struct tm *out) {
    if (length < size_t(DATE_TEXT_LENGTH)) return 0;
    // In "05-Mar-2024 13:07:09" the dashes stand at 2 and 6 and the colons at 14 and 17. The
    // length test above makes these reads valid; text after the date is ignored.
    if (text[2] != '-' || text[6] != '-' || text[14] != ':' || text[17] != ':') return 0;
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // each number is read from a copy of its own field so that reading stops inside the text
    char copy[DATE_TEXT_LENGTH + 1];
    // Without the copy, seconds "09" followed by another digit 5 would read as 95.
    std::memcpy(copy, text, DATE_TEXT_LENGTH);
    copy[DATE_TEXT_LENGTH] = 0;
    const long day = number_at(copy, 0);
    if (day < 1 || day > 31) return 0;
    int month = -1;
    for (int i = 0; i < 12; i++)
        if (strncasecmp(copy + 3, months[i], 3) == 0) month = i;
    if (month < 0) return 0;
    const long year = number_at(copy, 7);
    const long hours = number_at(copy, 12);
    const long minutes = number_at(copy, 15);
    const long seconds = number_at(copy, 18);
    if (hours < 0 || hours > 23 || minutes < 0 || minutes >= 60 || seconds < 0 || seconds >= 60) return 0;
    // Keeps the subtraction below within int. The result is written only after this last check, so
    // invalid text leaves it untouched.
    if (year < -100000 || year > 100000) return 0;
    *out = {};
    out->tm_mday = int(day);
    out->tm_mon = month;
    // Years count from 1900, so 2024 is stored as 124; months count from 0, so "Mar" is 2.
    out->tm_year = int(year) - 1900;
    out->tm_hour = int(hours);
    out->tm_min = int(minutes);
    out->tm_sec = int(seconds);
    // A negative value leaves it to mktime to work out whether daylight saving applies.
    out->tm_isdst = -1;
    return 1;
}
