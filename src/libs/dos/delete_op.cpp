// DeleteFile: single objects and directory trees, with patterns, protection and the callback protocol.
// Entries are examined without following links: a link is removed as a link and never entered, so a
// recursive delete stays inside the tree it was given. Links and special files (FIFOs, sockets, devices),
// which cannot be locked like files, are removed by their names.
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/async_ops.h"
#include "libs/dos/dirs.h"
#include "libs/dos/dos_internal.h"
#include "libs/dos/fileops.h"
#include "libs/dos/fileops_common.h"
#include "libs/dos/patterns.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "runtime/dirhandles.h"
#include "runtime/services.h"
#include "runtime/streams.h"

using namespace fileops;

namespace {

// A link or a special file: neither a plain file nor a directory.
bool by_name(const std::string &path) {
    struct stat st;
    return lstat(system_path(path).c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool pattern_refuses(const char *pattern, const char *path) {
    if (!pattern || !*pattern) return false;
    const char *name = file_part(path);
    return !match_pattern_list(pattern, std::strlen(pattern), name, std::strlen(name));
}

} // namespace

int delete_one(qmVmState *L, const char *path, const char *pattern, int failonerror, int force, int callback,
               int userdata, int move) {
    if (pattern_refuses(pattern, path)) return 0;
    std::string full;
    int flags = FILEATTR_WRITE_USR;
    const bool named = by_name(path);
    if (named) {
        // the object itself, named as given: locking a link would reach its target
        if (path[0] == '/') {
            full = path;
        } else {
            char current[DIRHANDLE_PATH_SIZE];
            get_current_dir(current, sizeof current, 0);
            if (!join_path(current, path, &full)) full = path;
        }
    } else {
        qmDirHandle *h = open_directory(path, DIR_READ, nullptr);
        if (!h) return failonerror ? ERR_DELETEFILE : 0;
        char buffer[DIRHANDLE_PATH_SIZE];
        // a full path too long for the buffer counts as one that cannot be locked: cut, the report
        // would name a folder above the object
        const bool whole = get_directory_path(h, buffer, sizeof buffer) != 0;
        qmFileInfo info{};
        examine_directory(h, &info);
        close_directory(h);
        if (!whole) return failonerror ? ERR_DELETEFILE : 0;
        full = buffer;
        flags = info.flags;
    }
    double answer = 0;
    if (!(flags & FILEATTR_WRITE_USR)) {
        bool unprotect = force != 0;
        if (!unprotect) {
            if (callback == -1) return 0;
            if (const int code =
                    call_back(L, callback, userdata, move ? 0 : 1, {{"file", full.c_str()}}, &answer))
                return code;
            if (answer == -1) return ERR_USERABORT;
            if (answer == 0) return 0;
            unprotect = true;
        }
        qmos_set_protection(path, FILEATTR_NORMAL);
    }
    if (callback != -1) {
        if (const int code =
                call_back(L, callback, userdata, move ? 2 : 0, {{"file", full.c_str()}}, &answer))
            return code;
        if (answer == 1) return ERR_USERABORT;
    }
    for (;;) {
        const bool deleted = named ? unlink(system_path(path).c_str()) == 0 : qmos_delete_file(path) != 0;
        if (deleted) return 0;
        if (failonerror) return ERR_DELETEFILE;
        if (callback == -1) return 0;
        if (const int code =
                call_back(L, callback, userdata, move ? 4 : 2, {{"file", full.c_str()}}, &answer))
            return code;
        if (answer == -1) continue;
        return answer == 1 ? ERR_USERABORT : 0;
    }
}

namespace {

struct DeleteOp {
    std::string path, pattern;
    bool is_dir = false, contents_only = false, matchdir = true, recursive = true, failonerror = true,
         force = false;
    int callback = -1, userdata = -1;
    std::vector<DirNode> stack;
    const char *pattern_text() const { return pattern.empty() ? nullptr : pattern.c_str(); }
};

int delete_step(qmVmState *L, qmAsyncOp *op, int *done) {
    auto *d = static_cast<DeleteOp *>(op->payload);
    if (!d->is_dir) {
        const int code = delete_one(L, d->path.c_str(), d->pattern_text(), d->failonerror, d->force,
                                    d->callback, d->userdata, 0);
        if (code == 0) *done = 1;
        return code;
    }
    DirNode &node = d->stack.back();
    if (!node.started) {
        struct stat st;
        const std::string sys = system_path(node.path);
        node.dir = opendir(sys.c_str());
        if (!node.dir || stat(sys.c_str(), &st) != 0) {
            set_error_string(node.path.c_str());
            return ERR_LOCK2;
        }
        node.dev = st.st_dev;
        node.ino = st.st_ino;
        node.started = true;
    }
    std::string name;
    if (next_name(node.dir, &name)) {
        std::string joined;
        if (!join_path(node.path, name, &joined)) return ERR_WRONGUSAGE; // never a cut path
        struct stat st;
        if (lstat(system_path(joined).c_str(), &st) != 0) return 0; // gone meanwhile
        if (!S_ISDIR(st.st_mode))
            return delete_one(L, joined.c_str(), d->pattern_text(), d->failonerror, d->force, d->callback,
                              d->userdata, 0);
        if (!d->recursive) return 0;
        if (d->pattern_text() && d->matchdir &&
            !match_pattern_list(d->pattern.data(), d->pattern.size(), name.data(), name.size()))
            return 0;
        if (on_stack(d->stack, st.st_dev, st.st_ino)) return 0;
        d->stack.emplace_back();
        d->stack.back().path = joined;
        return 0;
    }
    closedir(node.dir);
    node.dir = nullptr;
    if (d->stack.size() > 1 || !d->contents_only)
        delete_one(L, node.path.c_str(), d->pattern_text(), d->failonerror, d->force, d->callback,
                   d->userdata,
                   0); // its result is not examined
    d->stack.pop_back();
    if (d->stack.empty()) *done = 1;
    return 0;
}

void delete_free(qmVmState *L, qmAsyncOp *op) {
    auto *d = static_cast<DeleteOp *>(op->payload);
    close_nodes(d->stack);
    release_ref(L, &d->callback);
    release_ref(L, &d->userdata);
    delete d;
}

} // namespace

int cmd_delete_file(qmVmState *L) {
    const int nargs = vm_get_top(L);
    check_args(L, 1, 5, 0, 0);
    size_t length = 0;
    const char *path = arg_check_string(L, 1, &length);
    DeleteOp o;
    int mustexist = 0, async = 0;
    struct Refs {
        qmVmState *L;
        int *callback, *userdata;
        bool keep = false;
        ~Refs() {
            if (keep) return;
            release_ref(L, callback);
            release_ref(L, userdata);
        }
    } refs{L, &o.callback, &o.userdata};
    int matchdir = 1, recursive = 1, failonerror = 1, force = 0;
    if (nargs >= 2 && vm_type(L, 2) == QM_TTABLE) {
        if (nargs > 2) return ERR_TOOMANYARGS;
        opt_get_int(L, 2, "matchdir", &matchdir, nullptr);
        opt_get_int(L, 2, "recursive", &recursive, nullptr);
        opt_get_int(L, 2, "failonerror", &failonerror, nullptr);
        opt_get_int(L, 2, "mustexist", &mustexist, nullptr);
        opt_get_int(L, 2, "async", &async, nullptr);
        opt_get_int(L, 2, "force", &force, nullptr);
        opt_get_callback(L, 2, "callback", &o.callback, nullptr);
        opt_get_ref(L, 2, "userdata", &o.userdata, nullptr);
        push_raw_field(L, 2, "pattern");
        if (vm_type(L, -1) != QM_TNIL) {
            size_t n = 0;
            const char *p = arg_check_string_field(L, vm_get_top(L), &n, "pattern");
            o.pattern.assign(p, n);
        }
        vm_set_top(L, -2);
    } else if (nargs >= 2) {
        if (vm_type(L, 2) != QM_TNIL) {
            if (vm_type(L, 2) != QM_TFUNCTION) return ERR_FUNCEXPECTED;
            vm_push_copy(L, 2);
            o.callback = ref_create(L, VM_REGISTRY_INDEX);
        }
        if (nargs >= 3) {
            vm_push_copy(L, 3);
            o.userdata = ref_create(L, VM_REGISTRY_INDEX);
        }
        if (nargs >= 4) {
            size_t n = 0;
            const char *p = arg_check_string(L, 4, &n);
            o.pattern.assign(p, n);
        }
        matchdir = arg_opt_integer(L, 5, 1);
    }
    if (!length || is_chunk_name(path)) return ERR_WRONGUSAGE;
    // a cut path or pattern would delete something else than asked
    if (length > PATH_LIMIT || std::strlen(path) != length || o.pattern.size() > NAME_LIMIT)
        return ERR_WRONGUSAGE;
    o.matchdir = matchdir;
    o.recursive = recursive;
    o.failonerror = failonerror;
    o.force = force;
    o.path = path;
    if (o.path.size() > 1 && (o.path.back() == '/' || o.path.back() == '\\')) {
        o.path.pop_back();
        o.contents_only = true;
    }
    if (!o.pattern.empty()) o.contents_only = true;
    if (!o.contents_only && by_name(o.path)) {
        o.is_dir = false; // the link or special file alone
    } else {
        qmDirHandle *h = open_directory(o.path.c_str(), DIR_READ, nullptr);
        if (!h) {
            if (!mustexist) return 0;
            set_error_string(path);
            return ERR_LOCK2;
        }
        qmFileInfo info{};
        examine_directory(h, &info);
        close_directory(h);
        o.is_dir = info.is_directory != 0;
        if (!o.pattern.empty() && !o.is_dir) return ERR_NODIRPATTERN;
    }
    DeleteOp *payload = nullptr;
    qmAsyncOp *op = nullptr;
    try {
        payload = new DeleteOp(o);
        if (payload->is_dir) {
            payload->stack.emplace_back();
            payload->stack.back().path = payload->path;
        }
    } catch (const std::bad_alloc &) {
        delete payload;
        return ERR_MEM;
    }
    op = new_async_op(delete_step, delete_free, payload);
    if (!op) {
        delete payload;
        return ERR_MEM;
    }
    refs.keep = true; // the payload owns them now
    return run_async_op(L, op, async);
}
