// CopyFile and MoveFile: their arguments, and the source and destination bound when the command is
// called (their folders held by descriptors, os/qmos_tree.h); the operation itself is copy_op.cpp's. A
// source that cannot be bound so (a virtual file, what an adapter serves, an object without a full path)
// is opened as a stream at the call.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/copy_op.h"
#include "libs/dos/dirs.h"
#include "libs/dos/dos_internal.h"
#include "libs/dos/fileops_common.h"
#include "os/qmos.h"
#include "os/qmos_sys.h"
#include "runtime/command.h"
#include "runtime/dirhandles.h"
#include "runtime/services.h"
#include "runtime/streams.h"

using namespace fileops;

namespace {

// Refs taken while reading the arguments, released unless an operation took them.
struct Refs {
    qmVmState *L;
    CopyOp *o;
    bool keep = false;
    ~Refs() {
        if (keep) return;
        release_ref(L, &o->callback);
        release_ref(L, &o->userdata);
    }
};

void legacy_callback(qmVmState *L, int index, int nargs, CopyOp *o) {
    if (nargs < index || vm_type(L, index) == QM_TNIL) return;
    arg_check_function(L, index); // 1185 naming the argument
    vm_push_copy(L, index);
    o->callback = ref_create(L, VM_REGISTRY_INDEX);
}

void string_field(qmVmState *L, const char *key, std::string *out) {
    push_raw_field(L, 3, key);
    if (vm_type(L, -1) != QM_TNIL) {
        size_t n = 0;
        const char *p = arg_check_string_field(L, vm_get_top(L), &n, key);
        out->assign(p, n);
    }
    vm_set_top(L, -2);
}

// Binds a script's name when the command is called (os/qmos_tree.h): 0, or the errno when it does not
// fit the system's names (ENAMETOOLONG) or its folder cannot be held.
int bind(const std::string &name, bool follow, qmos_bound *out) {
    std::string sys;
    if (!system_name(name, &sys)) return ENAMETOOLONG;
    return qmos_bind_name(sys.c_str(), follow, out);
}

// Whether the bound object can be locked (a plain file or a directory that opens for reading); a
// directory is then held in *dir. 0, or the errno of what failed.
int lockable(const qmos_bound &b, bool follow, qmos_folder *dir) {
    if (!b.exists) return ENOENT;
    if (S_ISDIR(b.st.st_mode)) return qmos_open_folder(b.folder.fd, b.name.c_str(), follow, &b.st, dir);
    struct stat st;
    qmos_fd probe(qmos_open_entry(b.folder.fd, b.name, follow, &b.st, &st));
    if (!probe) return errno;
    return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

// A source that is not a plain file or directory with a full path (a virtual file, what an adapter
// serves, a device, an object past the system's limit) is read as a stream opened now under the name
// given; a virtual name that can be locked reports its path and attributes.
int open_given_source(CopyOp &o, const std::string &name) {
    o.source_full = name;
    if (qmDirHandle *h = open_directory(name.c_str(), DIR_READ, nullptr)) {
        char buffer[DIRHANDLE_PATH_SIZE];
        if (get_directory_path(h, buffer, sizeof buffer)) {
            examine_directory(h, &o.given_attrs);
            o.given_attrs_known = true;
            o.source_full = buffer;
        }
        close_directory(h);
    }
    o.src = open_stream(name.c_str(), STREAM_READ | STREAM_ADAPTERS, nullptr);
    if (!o.src) {
        set_error_string(name.c_str());
        return ERR_READFILE;
    }
    o.source_stream = true;
    return 0;
}

bool exists(const char *name) {
    qmDirHandle *h = open_directory(name, DIR_READ, nullptr);
    close_directory(h);
    return h != nullptr;
}

} // namespace

int cmd_copy_file(qmVmState *L) {
    const int nargs = vm_get_top(L);
    check_args(L, 2, 7, 0, 0);
    size_t source_length = 0, dest_length = 0;
    const char *source = arg_check_string(L, 1, &source_length);
    const char *dest = arg_check_string(L, 2, &dest_length);
    CopyOp o;
    Refs refs{L, &o};
    int matchdir = 1, buffersize = 16384, failonerror = 1, async = 0, force = 0;
    if (nargs >= 3 && vm_type(L, 3) == QM_TTABLE) {
        if (nargs > 3) return ERR_TOOMANYARGS;
        opt_get_int(L, 3, "matchdir", &matchdir, nullptr);
        opt_get_int(L, 3, "buffersize", &buffersize, nullptr);
        opt_get_int(L, 3, "failonerror", &failonerror, nullptr);
        opt_get_int(L, 3, "async", &async, nullptr);
        opt_get_int(L, 3, "force", &force, nullptr);
        opt_get_callback(L, 3, "callback", &o.callback, nullptr);
        opt_get_ref(L, 3, "userdata", &o.userdata, nullptr);
        string_field(L, "newname", &o.newname);
        string_field(L, "pattern", &o.pattern);
    } else {
        if (nargs >= 3) {
            size_t n = 0;
            const char *p = arg_check_string(L, 3, &n);
            o.newname.assign(p, n);
        }
        legacy_callback(L, 4, nargs, &o);
        if (nargs >= 5) {
            vm_push_copy(L, 5);
            o.userdata = ref_create(L, VM_REGISTRY_INDEX);
        }
        if (nargs >= 6) {
            size_t n = 0;
            const char *p = arg_check_string(L, 6, &n);
            o.pattern.assign(p, n);
        }
        matchdir = arg_opt_integer(L, 7, 1);
    }
    if (!source_length && !dest_length) return ERR_WRONGUSAGE;
    // cut names would copy to or from somewhere else than asked
    if (source_length > PATH_LIMIT || dest_length > PATH_LIMIT || o.pattern.size() > NAME_LIMIT ||
        o.newname.size() > NAME_LIMIT || std::strlen(source) != source_length ||
        std::strlen(dest) != dest_length)
        return ERR_WRONGUSAGE;
    o.matchdir = matchdir;
    o.failonerror = failonerror;
    o.force = force;
    std::string given = source;
    if (!o.pattern.empty() && given.size() > 1 && (given.back() == '/' || given.back() == '\\'))
        given.pop_back();
    if (!exists(dest))
        if (const int code = make_directory_path(dest)) return code;
    int why =
        is_chunk_name(given.c_str()) || is_memory_name(given.c_str()) ? EINVAL : bind(given, true, &o.source);
    if (!why) why = lockable(o.source, true, &o.source_dir);
    if (!why) {
        o.source_is_dir = S_ISDIR(o.source.st.st_mode);
    } else if (const int code = open_given_source(o, given)) {
        return walk_code(code, why);
    }
    struct StreamGuard {
        CopyOp *o;
        ~StreamGuard() {
            if (o->src) close_stream(o->src);
        }
    } guard{&o};
    if (!o.newname.empty() && o.source_is_dir) return ERR_WRONGUSAGE;
    if (!o.pattern.empty() && !o.source_is_dir) return ERR_NODIRPATTERN;
    // the destination is a folder; a file locks as well, and then nothing can be written into it
    why = bind(dest, true, &o.dest);
    if (!why) why = lockable(o.dest, true, &o.dest_dir);
    if (why) {
        set_error_string(dest);
        return walk_code(ERR_LOCK2, why);
    }
    // into its own tree
    if (o.source_is_dir && o.dest_dir.open()) {
        const int within = qmos_folder_within(o.dest_dir.fd, o.source.st);
        if (within < 0) {
            set_error_string(dest);
            return walk_code(ERR_LOCK2, errno);
        }
        if (within) return ERR_WRONGUSAGE;
    }
    if (!o.source_is_dir) {
        o.single = true;
        o.cur_dest_folder = o.dest_dir.fd;
        o.cur_dest_dir_shown = o.dest.shown;
        if (o.source_stream) {
            o.cur_source_shown = given;
        } else {
            o.cur_folder = o.source.folder.fd;
            o.cur_name = o.source.name;
            o.cur_st = o.source.st;
            o.cur_source_shown = o.source.shown;
        }
        // the copy's name: the new name, a stream's own (the file part of the name given: a virtual
        // file's embedded name), or the name of the file the source leads to
        const std::string name = !o.newname.empty() ? o.newname
                                 : o.source_stream  ? file_part(given.c_str())
                                                    : "";
        if (!name.empty()) {
            if (!system_name(name, &o.cur_dest_name)) return ERR_WRONGUSAGE;
        } else {
            o.cur_dest_name = name_part(o.source.shown);
        }
    }
    return run_copy_op(L, o, buffersize, async, &refs.keep);
}

int cmd_move_file(qmVmState *L) {
    const int nargs = vm_get_top(L);
    check_args(L, 2, 4, 0, 0);
    size_t source_length = 0, dest_length = 0;
    const char *source = arg_check_string(L, 1, &source_length);
    const char *dest = arg_check_string(L, 2, &dest_length);
    CopyOp o;
    o.move = true;
    Refs refs{L, &o};
    int failonerror = 1, buffersize = 16384, async = 0, force = 0;
    if (nargs >= 3 && vm_type(L, 3) == QM_TTABLE) {
        if (nargs > 3) return ERR_TOOMANYARGS;
        opt_get_int(L, 3, "failonerror", &failonerror, nullptr);
        opt_get_int(L, 3, "buffersize", &buffersize, nullptr);
        opt_get_int(L, 3, "async", &async, nullptr);
        opt_get_int(L, 3, "force", &force, nullptr);
        opt_get_callback(L, 3, "callback", &o.callback, nullptr);
        opt_get_ref(L, 3, "userdata", &o.userdata, nullptr);
    } else {
        legacy_callback(L, 3, nargs, &o);
        if (nargs >= 4) {
            vm_push_copy(L, 4);
            o.userdata = ref_create(L, VM_REGISTRY_INDEX);
        }
    }
    if (!source_length || !dest_length) return ERR_WRONGUSAGE;
    if (source_length > PATH_LIMIT || dest_length > PATH_LIMIT || std::strlen(source) != source_length ||
        std::strlen(dest) != dest_length)
        return ERR_WRONGUSAGE;
    // anything by that name, a dangling link or a FIFO too, would be in the way
    const int dest_bound = bind(dest, false, &o.dest);
    if (exists(dest) || (!dest_bound && o.dest.exists)) return ERR_WRONGUSAGE;
    // The source moves itself: a link is the link, never what it points to.
    int why = bind(source, false, &o.source);
    if (!why && !o.source.exists) why = ENOENT;
    if (why) {
        set_error_string(source);
        return walk_code(ERR_READFILE, why);
    }
    const bool link = S_ISLNK(o.source.st.st_mode);
    if (!link) {
        qmos_folder dir;
        if ((why = lockable(o.source, false, &dir)) != 0) {
            set_error_string(source);
            return walk_code(ERR_READFILE, why);
        }
        o.source_is_dir = S_ISDIR(o.source.st.st_mode);
        // the root of a mounted file system stays where it is mounted
        struct stat folder;
        if (sys::fstat(o.source.folder.fd, &folder) != 0) {
            set_error_string(source);
            return walk_code(ERR_READFILE, errno);
        }
        if (folder.st_dev != o.source.st.st_dev) return ERR_WRONGUSAGE;
    }
    if (dest_bound) {
        set_error_string(dest);
        return walk_code(ERR_LOCK2, dest_bound);
    }
    // into its own tree
    if (o.source_is_dir) {
        const int within = qmos_folder_within(o.dest.folder.fd, o.source.st);
        if (within < 0) {
            set_error_string(dest);
            return walk_code(ERR_LOCK2, errno);
        }
        if (within) return ERR_WRONGUSAGE;
    }
    o.failonerror = failonerror;
    o.force = force;
    if (!o.source_is_dir) {
        o.single = true;
        o.cur_folder = o.source.folder.fd;
        o.cur_name = o.source.name;
        o.cur_st = o.source.st;
        o.cur_source_shown = o.source.shown;
        o.cur_dest_folder = o.dest.folder.fd;
        o.cur_dest_name = o.dest.name;
        o.cur_dest_dir_shown = o.dest.shown.substr(0, o.dest.shown.size() - o.dest.name.size());
        o.cur_link = link;
    }
    return run_copy_op(L, o, buffersize, async, &refs.keep);
}
