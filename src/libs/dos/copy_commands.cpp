// CopyFile and MoveFile: their arguments, and the source and destination fixed as full paths in the
// system's bytes when the command is called; the operation itself is copy_op.cpp's. A source that no
// such path names (a virtual file, what an adapter serves) is opened as a stream at the call.
#include <sys/stat.h>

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

// Whether b lies inside a (or is a): both resolved.
bool inside(const std::string &a, const std::string &b) {
    if (a.empty() || b.empty()) return false;
    if (b == a) return true;
    const std::string prefix = a.back() == '/' ? a : a + "/";
    return b.compare(0, prefix.size(), prefix) == 0;
}

// The folder part of a script's name ("/" or "\\"), "" for none: the current directory.
std::string parent_of_name(const std::string &name) {
    const size_t at = name.find_last_of("/\\");
    if (at == std::string::npos) return "";
    return at == 0 ? "/" : name.substr(0, at);
}

// The script's name of an object, fixed as a full system path now: the object itself (a link stays the
// link) or, with follow, what it leads to. False when it cannot be locked or has no full path.
bool fix_path(const std::string &name, bool follow, std::string *out, struct stat *st) {
    std::string sys;
    return system_name(name, &sys) && lockable(sys, st) && full_system_path(sys, follow, out);
}

// A destination's folder and name, as the script's name gives them, fixed now.
bool fix_place(const std::string &name, std::string *folder, std::string *file) {
    std::string parent, base;
    char resolved[PATH_MAX];
    if (!system_name(parent_of_name(name), &parent) || !system_name(file_part(name.c_str()), &base) ||
        !realpath(parent.empty() ? "." : parent.c_str(), resolved))
        return false;
    *folder = resolved;
    *file = base;
    return true;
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
    struct stat st;
    if (!is_chunk_name(given.c_str()) && !is_memory_name(given.c_str()) &&
        fix_path(given, true, &o.source, &st)) {
        o.source_is_dir = S_ISDIR(st.st_mode);
    } else if (const int code = open_given_source(o, given)) {
        return code;
    }
    struct StreamGuard {
        CopyOp *o;
        ~StreamGuard() {
            if (o->src) close_stream(o->src);
        }
    } guard{&o};
    if (!o.newname.empty() && o.source_is_dir) return ERR_WRONGUSAGE;
    if (!o.pattern.empty() && !o.source_is_dir) return ERR_NODIRPATTERN;
    if (!fix_path(dest, true, &o.dest, &st)) {
        set_error_string(dest);
        return ERR_LOCK2;
    }
    if (o.source_is_dir && inside(o.source, o.dest)) return ERR_WRONGUSAGE; // into its own tree
    o.dest_real = o.dest;
    if (!o.source_is_dir) {
        o.single = true;
        o.cur_source = o.source_stream ? given : o.source;
        o.cur_dest_dir = o.dest;
        // a stream's own name is the file part of the name given (a virtual file's embedded name)
        const std::string name = !o.newname.empty() ? o.newname
                                 : o.source_stream  ? file_part(given.c_str())
                                                    : "";
        if (!name.empty() && !system_name(name, &o.cur_name)) return ERR_WRONGUSAGE;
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
    // anything by that name, a dangling link or a FIFO too, would be renamed over
    std::string dest_sys;
    struct stat st;
    if (exists(dest) || (system_name(dest, &dest_sys) && lstat(dest_sys.c_str(), &st) == 0))
        return ERR_WRONGUSAGE;
    // A link moves itself, under its own full name: resolving it would move what it points to.
    std::string source_sys, folder, name;
    const bool link =
        system_name(source, &source_sys) && lstat(source_sys.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (link) {
        if (!fix_place(source, &folder, &name) || !join_path(folder, name, &o.source)) {
            set_error_string(source);
            return ERR_READFILE;
        }
    } else {
        if (!fix_path(source, false, &o.source, &st)) {
            set_error_string(source);
            return ERR_READFILE;
        }
        o.source_is_dir = S_ISDIR(st.st_mode);
        if (qmos_other_volume(source)) return ERR_WRONGUSAGE;
    }
    if (!fix_place(dest, &folder, &name)) {
        set_error_string(dest);
        return ERR_LOCK2;
    }
    if (!join_path(folder, name, &o.dest)) return ERR_WRONGUSAGE;
    if (o.source_is_dir && inside(o.source, o.dest)) return ERR_WRONGUSAGE; // into its own tree
    o.failonerror = failonerror;
    o.force = force;
    if (!o.source_is_dir) {
        o.single = true;
        o.cur_source = o.source;
        o.cur_dest_dir = folder;
        o.cur_name = name;
        o.cur_link = link;
    }
    return run_copy_op(L, o, buffersize, async, &refs.keep);
}
