// The DIRECTORY commands: opening scanned directories and linked trees, their entries, rewinding and
// counting, full paths of entries, whole listings, the DirectoryItems iterator and MonitorDirectory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/dirs.h"
#include "libs/dos/dos_internal.h"
#include "libs/dos/fileops_common.h"
#include "libs/system/tables.h"
#include "os/qmos.h"
#include "os/qmos_sys.h"
#include "runtime/applet.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/services.h"
#include "runtime/streams.h"

namespace {

int dir_arg(qmVmState *L, int i, qmDirectory **out) {
    const qmidinfo id = arg_check_id(L, i);
    return find_directory(&id, out);
}

#define DIR_ARG(i)                                                                                           \
    qmDirectory *dir = nullptr;                                                                              \
    if (const int code_ = dir_arg(L, i, &dir)) return code_

// Locks a path and begins its scan: 0, 1286 with the path, or the scan's error (the handle closed).
int open_scan(const char *path, const char *loader, int mode, qmDirHandle **handle, const char **scan) {
    set_error_string(path);
    *handle = open_directory(path, mode, loader);
    if (!*handle) return ERR_LOCK2;
    if (const int code = begin_directory_scan(*handle, scan)) {
        close_directory(*handle);
        *handle = nullptr;
        return code;
    }
    return 0;
}

bool find_tree_path(qmDirTreeNode *node, const std::string &prefix, const std::string &wanted,
                    qmDirTreeNode **found) {
    for (; node; node = node->next) {
        std::string path = prefix;
        if (!path.empty() && path.back() != '/') path += '/';
        path += node->name ? node->name : "";
        if (strcasecmp(path.c_str(), wanted.c_str()) == 0) {
            *found = node;
            return true;
        }
        if (find_tree_path(node->child, path, wanted, found)) return true;
    }
    return false;
}

// ":::n,sub": the children of the entry sub of directory n's tree. 0, 1318, or 1045 with the name for a
// malformed name or a sub-path that is not a directory of the tree.
int open_linked(const char *path, qmDirTreeNode **children) {
    char *rest = nullptr;
    const long n = std::strtol(path + 3, &rest, 10);
    if (!rest || rest == path + 3 || *rest != ',') {
        set_error_string(path);
        return ERR_READFILE;
    }
    const qmidinfo owner_id{int(n), nullptr};
    qmDirectory *owner = nullptr;
    if (const int code = find_directory(&owner_id, &owner)) return code;
    std::string wanted(rest + 1);
    for (char &c : wanted)
        if (c == '\\') c = '/';
    while (!wanted.empty() && wanted.back() == '/')
        wanted.pop_back();
    if (wanted.empty()) {
        *children = owner->tree;
        return 0;
    }
    qmDirTreeNode *found = nullptr;
    if (!owner->tree || !find_tree_path(owner->tree, "", wanted, &found) || !found->is_dir) {
        set_error_string(path);
        return ERR_READFILE;
    }
    *children = found->child;
    return 0;
}

qmDirectory *append_directory(int id, int automatic) {
    auto *node = static_cast<qmDirectory *>(qmos_alloc(int(sizeof(qmDirectory)), 1));
    if (!node) return nullptr;
    node->header.type = OBJ_DIRECTORY;
    node->header.id = automatic ? qmidinfo{0, node} : qmidinfo{id, nullptr};
    node->monitor_userdata = -1;
    node->include_directories = 1;
    qmDirectory **tail = &directory_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    return node;
}

void replace_old(qmVmState *L, int id, int automatic) {
    if (automatic) return;
    const qmidinfo old_id{id, nullptr};
    qmDirectory *old = nullptr;
    if (find_directory(&old_id, &old) == 0) close_directory_object(L, old);
}

// Counting with the (device, inode) pairs of the directories being counted, so that a link loop is
// never entered twice.
struct Counter {
    int64_t files = 0, dirs = 0;
    std::vector<std::pair<dev_t, ino_t>> stack;
    bool seen(const struct stat &st) const {
        for (const auto &p : stack)
            if (p.first == st.st_dev && p.second == st.st_ino) return true;
        return false;
    }
};

int count_below(int fd, const std::string &shown, int recursive, Counter *c);

// The name a message gives a sub-directory: its directory's path (empty when not known) and its name.
std::string sub_shown(const std::string &folder, const char *name) {
    if (folder.empty()) return name;
    return folder + (folder.back() == '/' ? "" : "/") + name;
}

// 1286 with the path of a directory that could not be counted whole: a count that left part of the
// tree out is no answer (no descriptor left, a directory that does not open or list).
int not_counted(const std::string &shown) {
    set_error_string(shown.c_str());
    return ERR_LOCK2;
}

// Enters a sub-directory opened on fd (taken over; -1 when it did not open): 0 or the error.
int count_sub(int fd, const std::string &shown, int recursive, Counter *c) {
    struct stat st;
    if (fd < 0) return not_counted(shown);
    // no deeper than a path the system can name: each level takes a descriptor and a frame
    if (c->stack.size() >= size_t(QMOS_PATH_SIZE / 2)) {
        sys::close(fd);
        return not_counted(shown);
    }
    if (sys::fstat(fd, &st) != 0) {
        sys::close(fd);
        return not_counted(shown);
    }
    if (c->seen(st)) {
        sys::close(fd);
        return 0;
    }
    c->stack.emplace_back(st.st_dev, st.st_ino);
    const int code = count_below(fd, shown, recursive, c);
    c->stack.pop_back();
    return code;
}

// Below an operating-system directory every sub-directory is the name its folder holds, opened relative
// to that folder: no path is joined or converted back. The entries counted are those a listing shows.
int count_below(int fd, const std::string &shown, int recursive, Counter *c) {
    DIR *d = sys::fdopendir(fd);
    if (!d) {
        sys::close(fd);
        return not_counted(shown);
    }
    int code = 0;
    for (;;) {
        errno = 0;
        const dirent *e = sys::readdir(d);
        if (!e) {
            if (errno) code = not_counted(shown); // a listing cut short
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        char name[512];
        struct stat st;
        if (!qmos_script_name(e->d_name, name, sizeof name) || sys::fstatat(dirfd(d), e->d_name, &st, 0) != 0)
            continue;
        const bool is_dir = S_ISDIR(st.st_mode);
        if (is_dir && recursive &&
            (code = count_sub(sys::openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                              sub_shown(shown, name), recursive, c)))
            break;
        if (is_dir)
            c->dirs++;
        else
            c->files++;
    }
    closedir(d);
    return code;
}

// A sub-directory of a scanned directory, opened: relative to an operating-system directory, else by
// the directory's path (null when it is not known) and the name. -1 when it does not open.
int open_sub(qmDirHandle *h, const char *path, const char *name) {
    std::string native;
    if (h->lock && h->lock->dir)
        return fileops::system_name(name, &native)
                   ? sys::openat(dirfd(h->lock->dir), native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                   : -1;
    if (!path) return -1;
    std::string sub = path;
    if (!sub.empty() && sub.back() != '/') sub += '/';
    sub += name;
    return fileops::system_name(sub, &native) ? sys::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                              : -1;
}

// path is null when the directory's full path is not known. 0 or the error of a sub-directory.
int count_scan(qmDirHandle *h, const char *path, int recursive, Counter *c) {
    const char *name;
    int is_dir = 0;
    while (next_directory_entry(h, &name, &is_dir, nullptr)) {
        if (is_dir && recursive)
            if (const int code =
                    count_sub(open_sub(h, path, name), sub_shown(path ? path : "", name), recursive, c))
                return code;
        if (is_dir)
            c->dirs++;
        else
            c->files++;
    }
    return 0;
}

void count_tree(const qmDirTreeNode *n, int recursive, Counter *c) {
    for (; n; n = n->next) {
        if (n->is_dir) {
            if (recursive) count_tree(n->child, recursive, c);
            c->dirs++;
        } else {
            c->files++;
        }
    }
}

int rewind(qmDirectory *dir) {
    if (dir->handle) {
        if (const int code = rewind_directory(dir->handle)) return code;
    } else {
        dir->cursor = nullptr;
        dir->cursor_started = 0;
    }
    dir->at_end = 0;
    return 0;
}

// The "DIR*" userdata of DirectoryItems.
struct DirItems {
    qmDirHandle *handle;
    const char *scan;
};

void close_items(DirItems *d) {
    if (d->scan) qmos_end_dir_scan(d->scan);
    d->scan = nullptr;
    close_directory(d->handle);
    d->handle = nullptr;
}

int items_iterate(qmVmState *L) {
    auto *d = static_cast<DirItems *>(userdata_test(L, vm_upvalue_index(1), "DIR*"));
    if (!d || !d->handle) return 0;
    const char *name;
    int is_dir = 0;
    qmFileInfo info{};
    if (!next_directory_entry(d->handle, &name, &is_dir, &info)) {
        close_items(d);
        return 0;
    }
    info.is_directory = is_dir;
    vm_push_string(L, name);
    vm_new_table(L);
    push_file_attributes(L, info, 0);
    return 2;
}

} // namespace

int dir_items_gc(qmVmState *L) {
    if (auto *d = static_cast<DirItems *>(userdata_test(L, 1, "DIR*"))) close_items(d);
    return 0;
}

int cmd_open_directory(qmVmState *L) {
    // A linked tree comes only from the creation of declared objects, never from a script's options.
    // The directory owns it once it has opened; until then (and on every failure) the declaration does.
    qmDirTreeNode *tree = take_declared_tree();
    const int nargs = vm_get_top(L);
    check_args(L, 2, 3, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    size_t length = 0;
    const char *path = arg_check_string(L, 2, &length);
    char adapter[256] = "";
    int recursive = 1, empty_dir = 0;
    if (nargs >= 3) {
        arg_check_table(L, 3);
        opt_get_string(L, 3, "adapter", adapter, sizeof adapter, nullptr);
        opt_get_int(L, 3, "recursive", &recursive, nullptr);
        opt_get_int(L, 3, "__emptydir", &empty_dir, nullptr);
    }
    int current_dates = runtime_attrs.declaring ? 1 : 0;
    replace_old(L, id, automatic);
    qmDirHandle *handle = nullptr;
    const char *scan = nullptr;
    int borrowed = 0;
    if (!tree && !empty_dir) {
        if (std::strncmp(path, ":::", 3) == 0 && !is_chunk_name(path)) {
            if (const int code = open_linked(path, &tree)) return code;
            borrowed = 1;
            current_dates = 1;
        } else {
            if (std::strlen(path) != length) {
                set_error_string(path);
                return ERR_LOCK2;
            }
            if (const int code =
                    open_scan(path, adapter[0] ? adapter : nullptr, DIR_READ | DIR_ADAPTERS, &handle, &scan))
                return code;
        }
    }
    qmDirectory *node = append_directory(id, automatic);
    if (!node) {
        if (scan) qmos_end_dir_scan(scan);
        close_directory(handle);
        return ERR_MEM; // a declared tree stays the declaration's, which frees it
    }
    node->include_directories = recursive;
    node->current_dates = current_dates;
    node->handle = handle;
    node->scan = scan;
    node->tree = tree;
    node->tree_borrowed = borrowed;
    return automatic ? push_object_id(L, &node->header.id) : 0;
}

int cmd_close_directory(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    DIR_ARG(1);
    close_directory_object(L, dir);
    return 0;
}

int cmd_next_directory_entry(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    DIR_ARG(1);
    if (dir->monitor) return ERR_WRONGUSAGE;
    if (dir->at_end) return 0;
    if (dir->handle) {
        const char *name;
        int is_dir = 0;
        qmFileInfo info{};
        for (;;) {
            if (!next_directory_entry(dir->handle, &name, &is_dir, &info)) {
                dir->at_end = 1;
                return 0;
            }
            if (!is_dir || dir->include_directories) break;
        }
        info.is_directory = is_dir;
        vm_new_table(L);
        table_put_string(L, "name", name);
        push_file_attributes(L, info, dir->current_dates);
        return 1;
    }
    qmDirTreeNode *n = dir->cursor_started ? dir->cursor : dir->tree;
    dir->cursor_started = 1;
    if (!n) {
        dir->at_end = 1;
        return 0;
    }
    dir->cursor = n->next;
    qmFileInfo info{};
    info.is_directory = n->is_dir;
    info.size = n->size;
    vm_new_table(L);
    table_put_string(L, "name", n->name ? n->name : "");
    push_file_attributes(L, info, 1);
    return 1;
}

int cmd_rewind_directory(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    DIR_ARG(1);
    if (dir->monitor) return ERR_WRONGUSAGE;
    return rewind(dir);
}

int cmd_count_directory_entries(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    const int mode = arg_opt_integer(L, 2, 0);
    const int recursive = arg_opt_integer(L, 3, 0);
    DIR_ARG(1);
    if (dir->monitor) return ERR_WRONGUSAGE;
    Counter c;
    if (dir->handle) {
        if (const int code = rewind(dir)) return code;
        // room for any full path of the system, so that sub-directories are never looked for under a
        // cut one
        char path[PATH_MAX];
        const bool whole = get_directory_path(dir->handle, path, sizeof path) != 0;
        struct stat st;
        std::string native;
        if (dir->handle->lock && dir->handle->lock->dir
                ? fstat(dirfd(dir->handle->lock->dir), &st) == 0
                : whole && fileops::system_name(path, &native) && stat(native.c_str(), &st) == 0)
            c.stack.emplace_back(st.st_dev, st.st_ino);
        int counted = 0;
        try {
            counted = count_scan(dir->handle, whole ? path : nullptr, recursive, &c);
        } catch (const std::bad_alloc &) {
            counted = ERR_MEM;
        }
        if (const int code = rewind(dir)) return code;
        if (counted) return counted;
    } else {
        rewind(dir);
        count_tree(dir->tree, recursive, &c);
    }
    dir->at_end = 0;
    switch (mode) {
    case 0: vm_push_number(L, double(c.files)); return 1;
    case 1: vm_push_number(L, double(c.dirs)); return 1;
    case 2: vm_push_number(L, double(c.files + c.dirs)); return 1;
    case 3:
        vm_push_number(L, double(c.files));
        vm_push_number(L, double(c.dirs));
        return 2;
    default: return ERR_WRONGUSAGE;
    }
}

int cmd_get_directory_entry(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const char *name = arg_check_string(L, 2, nullptr);
    DIR_ARG(1);
    if (dir->monitor) return ERR_WRONGUSAGE;
    if (!dir->handle) {
        char buffer[VIRTUAL_NAME_SIZE]; // a name of the tree or a virtual name of the applet file
        if (const int code = linked_dir_resolve(L, dir->tree, name, dir->header.id.id, buffer, sizeof buffer))
            return code;
        vm_push_string(L, buffer);
        return 1;
    }
    // the whole joined path or none: a cut one would name another object, and one past the system's
    // limit names none
    char dir_path[DIRHANDLE_PATH_SIZE];
    std::string joined;
    bool whole = get_directory_path(dir->handle, dir_path, sizeof dir_path) != 0;
    if (whole) {
        joined = dir_path;
        if (!joined.empty() && joined.back() != '/' && joined.back() != '\\') joined += '/';
        joined += name;
        whole = joined.size() < size_t(QMOS_PATH_SIZE);
    }
    if (!whole) {
        set_error_string(name);
        return path_refusal(dir->handle, ERR_READFILE);
    }
    vm_push_bytes(L, joined.data(), joined.size());
    return 1;
}

int cmd_read_directory(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    const char *path = arg_check_string(L, 1, nullptr);
    arg_check_table(L, 2);
    arg_check_table(L, 3);
    const int sort = arg_opt_integer(L, 4, 1);
    qmDirHandle *h = nullptr;
    const char *scan = nullptr;
    if (const int code = open_scan(path, nullptr, DIR_READ, &h, &scan)) return code;
    int files = 0, dirs = 0;
    const char *name;
    int is_dir = 0;
    while (next_directory_entry(h, &name, &is_dir, nullptr)) {
        vm_push_string(L, name);
        vm_direct_set_index(L, is_dir ? 3 : 2, is_dir ? dirs++ : files++);
    }
    qmos_end_dir_scan(scan);
    close_directory(h);
    vm_push_string(L, "");
    vm_direct_set_index(L, 2, files);
    vm_push_string(L, "");
    vm_direct_set_index(L, 3, dirs);
    if (sort) {
        if (files > 1)
            if (const int code = table_sort(L, 2, 0, 0, files - 1)) return code;
        if (dirs > 1)
            if (const int code = table_sort(L, 3, 0, 0, dirs - 1)) return code;
    }
    vm_push_number(L, files);
    vm_push_number(L, dirs);
    return 2;
}

int cmd_directory_items(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *path = arg_check_string(L, 1, nullptr);
    auto *d = static_cast<DirItems *>(vm_new_userdata(L, sizeof(DirItems)));
    d->handle = nullptr;
    d->scan = nullptr;
    metatable_push(L, "DIR*");
    vm_set_metatable(L, -2);
    if (const int code = open_scan(path, nullptr, DIR_READ, &d->handle, &d->scan)) return code;
    vm_push_command(L, items_iterate, 1);
    return 1;
}

int cmd_monitor_directory(qmVmState *L) {
    const int nargs = vm_get_top(L);
    check_args(L, 2, 3, 8, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    arg_check_string(L, 2, nullptr);
    int userdata = -1;
    if (nargs >= 3) {
        arg_check_table(L, 3);
        int all = 0, changes = 0;
        opt_get_int(L, 3, "all", &all, nullptr);
        opt_get_int(L, 3, "reportchanges", &changes, nullptr);
        opt_get_ref(L, 3, "userdata", &userdata, nullptr);
    }
    replace_old(L, id, automatic);
    qmDirectory *node = append_directory(id, automatic);
    if (!node) {
        if (userdata != -1) ref_release(L, VM_REGISTRY_INDEX, userdata);
        return ERR_MEM;
    }
    node->monitor_userdata = userdata;
    // this platform's OS layer offers no directory monitoring: the node goes again
    close_directory_object(L, node);
    return ERR_MONITORDIR;
}
