// DeleteFile: single objects and directory trees, with patterns, protection and the callback protocol.
// Entries are examined without following links: a link is removed as a link and never entered, so a
// recursive delete stays inside the tree it was given. Links and special files (FIFOs, sockets, devices),
// which cannot be locked like files, are removed by their names. The object is fixed by its full path
// when the command is called, and each entry is the name its folder holds, joined to that folder as is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/async_ops.h"
#include "libs/dos/dos_internal.h"
#include "libs/dos/fileops.h"
#include "libs/dos/fileops_common.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "runtime/services.h"
#include "runtime/streams.h"

using namespace fileops;

namespace {

// The object as a delete sees it: a plain file or a directory must open for reading, as a lock would
// open it; links and special files are taken by their names and count as unprotected. False when it
// cannot be examined so.
bool examine_object(const std::string &path, bool *is_dir, int *flags) {
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0) return false;
    *is_dir = S_ISDIR(st.st_mode);
    if (!S_ISREG(st.st_mode) && !*is_dir) {
        *flags = FILEATTR_WRITE_USR;
        return true;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat locked;
    const bool same = fstat(fd, &locked) == 0 && locked.st_dev == st.st_dev && locked.st_ino == st.st_ino;
    close(fd);
    if (!same) return false;
    qmFileInfo info{};
    qmos_stat_info(&locked, &info);
    *flags = info.flags;
    return true;
}

} // namespace

int delete_one(qmVmState *L, const std::string &path, const char *pattern, int failonerror, int force,
               int callback, int userdata, int move, bool *removed) {
    if (removed) *removed = false;
    if (pattern && *pattern && !pattern_matches(pattern, name_part(path))) return 0;
    bool is_dir = false;
    int flags = 0;
    if (!examine_object(path, &is_dir, &flags)) return failonerror ? ERR_DELETEFILE : 0;
    const std::string file = shown(path);
    double answer = 0;
    if (!(flags & FILEATTR_WRITE_USR)) {
        if (!force) {
            if (callback == -1) return 0;
            if (const int code =
                    call_back(L, callback, userdata, move ? 0 : 1, {{"file", file.c_str()}}, &answer))
                return code;
            if (answer == -1) return ERR_USERABORT;
            if (answer == 0) return 0;
        }
        chmod(path.c_str(), qmos_protection_mode(FILEATTR_NORMAL));
    }
    if (callback != -1) {
        if (const int code =
                call_back(L, callback, userdata, move ? 2 : 0, {{"file", file.c_str()}}, &answer))
            return code;
        if (answer == 1) return ERR_USERABORT;
    }
    for (;;) {
        if ((is_dir ? rmdir(path.c_str()) : unlink(path.c_str())) == 0) {
            if (removed) *removed = true;
            return 0;
        }
        if (failonerror) return ERR_DELETEFILE;
        if (callback == -1) return 0;
        if (const int code =
                call_back(L, callback, userdata, move ? 4 : 2, {{"file", file.c_str()}}, &answer))
            return code;
        if (answer == -1) continue;
        return answer == 1 ? ERR_USERABORT : 0;
    }
}

namespace {

struct DeleteOp {
    std::string path; // the object's full system path; empty when it has none the system can take
    std::string pattern;
    bool is_dir = false, contents_only = false, matchdir = true, recursive = true, failonerror = true,
         force = false;
    int callback = -1, userdata = -1;
    std::vector<DirNode> stack;
    const char *pattern_text() const { return pattern.empty() ? nullptr : pattern.c_str(); }
};

// The end of a directory's scan: the directory itself goes, unless it is the kept root. What was left
// inside on purpose (a pattern, a protected file, an error the script chose to ignore) keeps it, and
// that is no failure; a directory that should have gone and stayed is one.
int scan_done(qmVmState *L, DeleteOp *d, int *done) {
    DirNode &node = d->stack.back();
    closedir(node.dir);
    node.dir = nullptr;
    const bool kept = node.kept;
    int code = 0;
    bool removed = false;
    if (d->stack.size() > 1 || !d->contents_only)
        code = delete_one(L, node.path, d->pattern_text(), d->failonerror, d->force, d->callback, d->userdata,
                          0, &removed);
    d->stack.pop_back();
    if (d->stack.empty())
        *done = 1;
    else if (!removed)
        d->stack.back().kept = true;
    // an abort at this point does not stop the operation
    return kept || code == ERR_USERABORT ? 0 : code;
}

int delete_step(qmVmState *L, qmAsyncOp *op, int *done) {
    auto *d = static_cast<DeleteOp *>(op->payload);
    if (!d->is_dir) {
        const int code =
            delete_one(L, d->path, d->pattern_text(), d->failonerror, d->force, d->callback, d->userdata, 0);
        if (code == 0) *done = 1;
        return code;
    }
    DirNode &node = d->stack.back();
    if (!node.started) {
        struct stat st;
        node.dir = open_node_dir(node, true, &st);
        if (!node.dir) {
            set_error_string(shown(node.path).c_str());
            return ERR_LOCK2;
        }
        node.started = true;
    }
    std::string name;
    if (!next_name(node.dir, &name)) return scan_done(L, d, done);
    std::string joined;
    if (!join_path(node.path, name, &joined)) return ERR_WRONGUSAGE; // never a cut path
    struct stat st;
    const bool seen = lstat(joined.c_str(), &st) == 0;
    if (!seen && errno == ENOENT) return 0; // gone meanwhile
    if (!seen || !S_ISDIR(st.st_mode)) {
        bool removed = false;
        const int code = delete_one(L, joined, d->pattern_text(), d->failonerror, d->force, d->callback,
                                    d->userdata, 0, &removed);
        if (!removed) node.kept = true;
        return code;
    }
    if (!d->recursive || (d->pattern_text() && d->matchdir && !pattern_matches(d->pattern, name)) ||
        on_stack(d->stack, st.st_dev, st.st_ino)) {
        node.kept = true;
        return 0;
    }
    DirNode sub;
    sub.path = joined;
    sub.dev = st.st_dev;
    sub.ino = st.st_ino;
    d->stack.push_back(std::move(sub));
    return 0;
}

void delete_free(qmVmState *L, qmAsyncOp *op) {
    auto *d = static_cast<DeleteOp *>(op->payload);
    close_nodes(d->stack);
    release_ref(L, &d->callback);
    release_ref(L, &d->userdata);
    delete d;
}

// Fixes the object the script named: 0 with o->path, o->is_dir and *st set; 1 when nothing can be
// locked by that name.
int fix_object(const std::string &given, DeleteOp *o, struct stat *st) {
    std::string sys;
    if (!system_name(given, &sys) || lstat(sys.c_str(), st) != 0) return 1;
    if (!o->contents_only && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
        o->is_dir = false; // the link or special file itself, by its name
    } else {
        if (!lockable(sys, st)) return 1;
        o->is_dir = S_ISDIR(st->st_mode);
    }
    // without a full path the object is reported as one that cannot be locked, when its step comes
    if (!full_system_path(sys, o->contents_only, &o->path)) o->path.clear();
    return 0;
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
    std::string given = path;
    if (given.size() > 1 && (given.back() == '/' || given.back() == '\\')) {
        given.pop_back();
        o.contents_only = true;
    }
    if (!o.pattern.empty()) o.contents_only = true;
    struct stat st;
    if (fix_object(given, &o, &st) != 0) {
        if (!mustexist) return 0;
        set_error_string(path);
        return ERR_LOCK2;
    }
    if (!o.pattern.empty() && !o.is_dir) return ERR_NODIRPATTERN;
    if (o.path.empty()) o.is_dir = false;
    DeleteOp *payload = nullptr;
    qmAsyncOp *op = nullptr;
    try {
        payload = new DeleteOp(o);
        if (payload->is_dir) {
            DirNode root;
            root.path = payload->path;
            root.dev = st.st_dev; // the directory named now is the one the first step opens
            root.ino = st.st_ino;
            payload->stack.push_back(std::move(root));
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
