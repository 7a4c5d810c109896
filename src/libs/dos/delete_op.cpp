// DeleteFile: single objects and directory trees, with patterns, protection and the callback protocol.
// The object is bound when the command is called: its folder held by a descriptor and its name there.
// The walk holds each folder from its opening and reaches every entry relative to it without following
// links: a link is removed as a link and never entered, a folder swapped since it was listed (for a link,
// another folder, a mount) is refused, and an entry is removed only while it is the object examined, so
// nothing outside the tree is ever touched. Links and special files (FIFOs, sockets, devices), which
// cannot be locked like files, are removed by their names.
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
#include "os/qmos_sys.h"
#include "os/qmos_tree.h"
#include "runtime/command.h"
#include "runtime/services.h"
#include "runtime/streams.h"

using namespace fileops;

int delete_one(qmVmState *L, const DeleteTarget &t, const char *pattern, int failonerror, int force,
               int callback, int userdata, int move, bool *removed) {
    if (removed) *removed = false;
    if (pattern && *pattern && !pattern_matches(pattern, t.name)) return 0;
    // Examined as a lock would examine it: a plain file or a directory must open for reading (the
    // descriptor then answers for its protection); links and special files count as unprotected.
    struct stat st;
    if (const int why = qmos_stat_entry(t.folder, t.name, 0, &st))
        return failonerror ? walk_code(ERR_DELETEFILE, why) : 0;
    if (!qmos_same_object(st, t.expect)) return ERR_DELETEFILE; // another object has taken its name
    qmos_fd locked;
    int flags = FILEATTR_WRITE_USR;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        struct stat held;
        locked.reset(qmos_open_entry(t.folder, t.name, 0, &st, &held));
        if (!locked)
            return errno == ESTALE ? ERR_DELETEFILE : failonerror ? walk_code(ERR_DELETEFILE, errno) : 0;
        qmFileInfo info{};
        qmos_stat_info(&held, &info);
        flags = info.flags;
        st = held;
    }
    // what the callback is handed leads back to the object, or there is no callback for it
    std::string file;
    if (callback != -1)
        if (const int code = script_path(t.shown, S_ISDIR(st.st_mode), &file)) return code;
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
        // Removing a name needs no right on the object itself; the protection goes with the object's last
        // name only, through its own descriptor, and a file with other names keeps it.
        if (st.st_nlink <= 1 || S_ISDIR(st.st_mode))
            // another user's object keeps its protection: whether it goes is the removal's to tell
            if (sys::fchmod(locked.fd, qmos_protection_mode(FILEATTR_NORMAL)) != 0 && errno != EPERM &&
                failonerror)
                return walk_code(ERR_DELETEFILE, errno);
    }
    locked.reset();
    if (callback != -1) {
        if (const int code =
                call_back(L, callback, userdata, move ? 2 : 0, {{"file", file.c_str()}}, &answer))
            return code;
        if (answer == 1) return ERR_USERABORT;
    }
    for (;;) {
        const int why = qmos_remove_entry(t.folder, t.name, st);
        if (why == 0) {
            if (removed) *removed = true;
            return 0;
        }
        if (why == ESTALE) return ERR_DELETEFILE; // swapped while the callback ran
        if (failonerror) return walk_code(ERR_DELETEFILE, why);
        if (callback == -1) return 0;
        if (const int code =
                call_back(L, callback, userdata, move ? 4 : 2, {{"file", file.c_str()}}, &answer))
            return code;
        if (answer == -1) continue;
        return answer == 1 ? ERR_USERABORT : 0;
    }
}

int unprotect_folder(qmVmState *L, int fd, const struct stat &st, const std::string &shown, int force,
                     int callback, int userdata, int move) {
    if (st.st_mode & S_IWUSR) return 0;
    if (!force) {
        if (callback == -1) return 0;
        std::string file;
        if (const int code = script_path(shown, true, &file)) return code;
        double answer = 0;
        if (const int code =
                call_back(L, callback, userdata, move ? 0 : 1, {{"file", file.c_str()}}, &answer))
            return code;
        if (answer == -1) return ERR_USERABORT;
        if (answer != 1) return 0;
    }
    // the folder held, never by its name: it stays one the walk can enter (another user's keeps its own)
    if (sys::fchmod(fd, (st.st_mode & 07777) | S_IWUSR) == 0 || errno == EPERM) return 0;
    return walk_code(ERR_DELETEFILE, errno);
}

namespace {

struct DeleteOp {
    qmos_bound object; // the object named: its folder, held, and its name there
    std::string pattern;
    bool is_dir = false, contents_only = false, matchdir = true, recursive = true, failonerror = true,
         force = false;
    int callback = -1, userdata = -1;
    std::vector<DirNode> stack; // the first node is the object itself, opened when the command is called
    const char *pattern_text() const { return pattern.empty() ? nullptr : pattern.c_str(); }
};

// The folder that holds the node's entry: the one above it on the stack, or the object's own folder.
int holder_of(const DeleteOp *d, size_t index) {
    return index ? d->stack[index - 1].folder.fd : d->object.folder.fd;
}

// The end of a directory's scan: the directory itself goes, unless it is the kept root. What was left
// inside on purpose (a pattern, a protected file, an error the script chose to ignore) keeps it, and
// that is no failure; a directory that should have gone and stayed is one.
int scan_done(qmVmState *L, DeleteOp *d, int *done) {
    const size_t index = d->stack.size() - 1;
    DirNode &node = d->stack.back();
    const struct stat opened = node.folder.st;
    node.folder.close();
    const bool kept = node.kept;
    int code = 0;
    bool removed = false;
    if (index > 0 || !d->contents_only)
        code = delete_one(L, {holder_of(d, index), node.name, opened, node.shown}, d->pattern_text(),
                          d->failonerror, d->force, d->callback, d->userdata, 0, &removed);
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
        const int code = delete_one(L, {d->object.folder.fd, d->object.name, d->object.st, d->object.shown},
                                    d->pattern_text(), d->failonerror, d->force, d->callback, d->userdata, 0);
        if (code == 0) *done = 1;
        return code;
    }
    const size_t index = d->stack.size() - 1;
    DirNode &node = d->stack.back();
    if (!node.started) {
        // the folder listed, or none: a link or another folder put in its place is never entered (only
        // the named folder of a contents-only delete may be reached through a link, as it was bound)
        const int follow = index == 0 && d->contents_only;
        if (const int why =
                qmos_open_folder(holder_of(d, index), node.name.c_str(), follow, &node.listed, &node.folder))
            return walk_code(fail_naming(ERR_LOCK2, node.shown, true), why);
        node.started = true;
        // a contents-only delete keeps its folder as it was
        if (index > 0 || !d->contents_only)
            if (const int code = unprotect_folder(L, node.folder.fd, node.folder.st, node.shown, d->force,
                                                  d->callback, d->userdata, 0))
                return code;
    }
    std::string name;
    const int listed = qmos_next_entry(&node.folder, &name);
    if (listed < 0) return walk_code(fail_naming(ERR_LOCK2, node.shown, true), errno);
    if (listed == 0) return scan_done(L, d, done);
    const std::string entry = qmos_shown_entry(node.shown, name);
    struct stat st;
    if (const int why = qmos_stat_entry(node.folder.fd, name, 0, &st)) {
        if (why == ENOENT) return 0; // gone meanwhile
        node.kept = true;
        return d->failonerror ? walk_code(ERR_DELETEFILE, why) : 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        bool removed = false;
        const int code = delete_one(L, {node.folder.fd, name, st, entry}, d->pattern_text(), d->failonerror,
                                    d->force, d->callback, d->userdata, 0, &removed);
        if (!removed) node.kept = true;
        return code;
    }
    if (!d->recursive || (d->pattern_text() && d->matchdir && !pattern_matches(d->pattern, name)) ||
        on_stack(d->stack, st)) {
        node.kept = true;
        return 0;
    }
    DirNode sub;
    sub.name = name;
    sub.shown = entry;
    sub.listed = st;
    d->stack.push_back(std::move(sub));
    return 0;
}

void delete_free(qmVmState *L, qmAsyncOp *op) {
    auto *d = static_cast<DeleteOp *>(op->payload);
    release_ref(L, &d->callback);
    release_ref(L, &d->userdata);
    delete d;
}

// Binds the object the script named: 0 with o->object and o->is_dir set; ENOENT when nothing can be
// locked by that name (none there, or one a lock cannot open); another errno when the system failed. A
// link or special file is the object itself; a plain file or directory must open for reading, as a lock
// opens it. Contents only follows a link to the directory it leads to.
int bind_object(const std::string &given, DeleteOp *o) {
    std::string sys;
    if (!system_name(given, &sys)) return ENOENT; // no name of the system's is that long
    if (const int why = qmos_bind_name(sys.c_str(), o->contents_only, &o->object))
        return why == ENOTDIR || why == ENAMETOOLONG || why == ELOOP || why == EACCES ? ENOENT : why;
    if (!o->object.exists) return ENOENT;
    const struct stat &st = o->object.st;
    o->is_dir = S_ISDIR(st.st_mode);
    if (!S_ISREG(st.st_mode) && !o->is_dir) return o->contents_only ? ENOENT : 0;
    struct stat held;
    qmos_fd probe(qmos_open_entry(o->object.folder.fd, o->object.name, o->contents_only, &st, &held));
    if (probe) return 0;
    return errno == EACCES || errno == EPERM || errno == ELOOP || errno == EINVAL || errno == ESTALE ? ENOENT
                                                                                                     : errno;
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
    if (const int why = bind_object(given, &o)) {
        if (why == ENOENT && !mustexist) return 0;
        set_error_string(path);
        return walk_code(ERR_LOCK2, why);
    }
    if (!o.pattern.empty() && !o.is_dir) return ERR_NODIRPATTERN;
    DeleteOp *payload = nullptr;
    try {
        payload = new DeleteOp(std::move(o));
        if (payload->is_dir) {
            DirNode root;
            root.name = payload->object.name;
            root.shown = payload->object.shown;
            root.listed = payload->object.st;
            payload->stack.push_back(std::move(root));
        }
    } catch (const std::bad_alloc &) {
        delete payload;
        return ERR_MEM;
    }
    qmAsyncOp *op = new_async_op(delete_step, delete_free, payload);
    if (!op) {
        delete payload;
        return ERR_MEM;
    }
    refs.keep = true; // the payload owns them now
    return run_async_op(L, op, async);
}
