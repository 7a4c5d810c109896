// CopyFile and MoveFile: one file or a directory tree, a block per step, with patterns, new names,
// overwrite and protection questions and the callback protocol. A move renames when it can and copies
// and deletes across file systems; that copy keeps links as links, so nothing is ever deleted through
// one. A copy follows links, but never into a directory already on the walk's stack or into the
// destination, and never copies a file onto itself.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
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

// Where the last error of a step arose: what an ignored error gives up and what a retry repeats.
enum class Stage { other, node, file };

struct CopyOp {
    std::string source, dest, pattern, newname;
    bool source_is_dir = false, source_stream = false, matchdir = true, failonerror = true, force = false,
         move = false, rename_tried = false, in_transfer = false, attrs_known = false, single = false;
    bool cur_link = false; // a move's current source is a link: it moves as a link
    Stage stage = Stage::other;
    std::string dest_real; // a copy's destination, resolved in the system's spelling
    int callback = -1, userdata = -1;
    std::vector<char> buffer;
    qmStream *src = nullptr, *dst = nullptr;
    int64_t copied = 0, filesize = -1;
    std::string cur_source, cur_dest_dir, cur_name, cur_dest_file, source_full;
    qmFileInfo attrs{};
    std::vector<DirNode> stack;
    const char *pattern_text() const { return pattern.empty() ? nullptr : pattern.c_str(); }
};

// The name's full path when it can be locked. A full path too long for its buffer counts as a name that
// cannot be locked: cut, it would name a folder above the object.
bool full_path_of(const std::string &name, std::string *out, qmFileInfo *info) {
    qmDirHandle *h = open_directory(name.c_str(), DIR_READ, nullptr);
    if (!h) return false;
    char buffer[DIRHANDLE_PATH_SIZE];
    const bool whole = get_directory_path(h, buffer, sizeof buffer) != 0;
    if (whole && info) examine_directory(h, info);
    close_directory(h);
    if (whole) *out = buffer;
    return whole;
}

bool exists(const std::string &name) {
    qmDirHandle *h = open_directory(name.c_str(), DIR_READ, nullptr);
    close_directory(h);
    return h != nullptr;
}

std::string parent_of(const std::string &path) {
    const size_t at = path.find_last_of("/\\");
    if (at == std::string::npos) return "";
    return at == 0 ? "/" : path.substr(0, at);
}

void give_attributes(const std::string &name, const qmFileInfo &info) {
    const int times[2] = {info.times[0], info.times[1]};
    qmos_set_file_date(name.c_str(), times);
    qmos_set_protection(name.c_str(), info.flags);
    if (info.comment[0]) qmos_set_comment(name.c_str(), info.comment);
}

void close_streams(CopyOp *c, bool drop_destination) {
    if (c->dst) {
        close_stream(c->dst);
        c->dst = nullptr;
        if (drop_destination) qmos_delete_file(c->cur_dest_file.c_str());
    }
    if (c->src && !c->source_stream) {
        close_stream(c->src);
        c->src = nullptr;
    }
    c->in_transfer = false;
}

// The end of one file (copied, skipped or given up): the next entry, or done in single-file mode.
void file_over(CopyOp *c, int *done) {
    close_streams(c, false);
    if (c->single) *done = 1;
}

int progress(qmVmState *L, CopyOp *c) {
    double answer = 0;
    if (const int code = call_back(L, c->callback, c->userdata, c->move ? 1 : 0,
                                   {{"source", c->source_full.c_str()},
                                    {"destination", c->cur_dest_file.c_str()},
                                    {"copied", nullptr, double(c->copied)},
                                    {"filesize", nullptr, double(c->filesize)}},
                                   &answer))
        return code;
    return answer == 1 ? ERR_USERABORT : 0;
}

// One block of the open transfer.
int transfer(qmVmState *L, CopyOp *c, int *done) {
    const int64_t got = read_stream_raw(c->src, c->buffer.data(), int64_t(c->buffer.size()));
    if (got > 0) {
        if (write_stream_raw(c->dst, c->buffer.data(), got) != got) {
            close_streams(c, true);
            return ERR_WRITE;
        }
        c->copied += got;
        if (c->callback != -1) {
            if (const int code = progress(L, c)) {
                // an abort drops the partial file; a cancel leaves what was written
                close_streams(c, !async_op_cancelled());
                return code;
            }
        }
        return 0;
    }
    if (!(c->copied == c->filesize || (c->filesize < 0 && stream_at_end(c->src)))) return ERR_READ;
    const bool closed = close_stream(c->dst) != 0;
    c->dst = nullptr;
    if (!closed) {
        // the close lost bytes: the file goes as after a short write, and a move keeps its source
        qmos_delete_file(c->cur_dest_file.c_str());
        return ERR_WRITE;
    }
    if (c->attrs_known) give_attributes(c->cur_dest_file, c->attrs);
    int result = 0;
    if (c->move && !c->source_stream) {
        close_stream(c->src);
        c->src = nullptr;
        result = delete_one(L, c->cur_source.c_str(), nullptr, c->failonerror, c->force, c->callback,
                            c->userdata, 1);
    }
    file_over(c, done);
    return result;
}

// Whole blocks go straight between the files: stdio's own buffer would only add a copy of every byte.
void unbuffer(qmStream *s) {
    if (s && s->file && s->file->file && !s->file->standard_stream)
        std::setvbuf(s->file->file, nullptr, _IONBF, 0);
}

// Opens the current file's source and destination (from step 4d on).
int open_file(CopyOp *c) {
    c->attrs_known = false;
    if (c->source_stream) {
        qmFileInfo info{};
        if (examine_stream(c->src, &info)) {
            c->attrs = info;
            c->attrs_known = true;
        }
    } else {
        qmFileInfo info{};
        if (!full_path_of(c->cur_source, &c->source_full, &info)) {
            set_error_string(c->cur_source.c_str());
            return ERR_LOCK2;
        }
        c->attrs = info;
        c->attrs_known = true;
        c->src = open_stream(c->cur_source.c_str(), STREAM_READ | STREAM_ADAPTERS, nullptr);
        if (!c->src) {
            set_error_string(c->cur_source.c_str());
            return ERR_READFILE;
        }
    }
    c->dst = open_stream(c->cur_dest_file.c_str(), STREAM_WRITE, nullptr);
    if (!c->dst) {
        set_error_string(c->cur_dest_file.c_str());
        if (!c->source_stream) {
            close_stream(c->src);
            c->src = nullptr;
        }
        return ERR_WRITEFILE;
    }
    if (!c->source_stream) unbuffer(c->src);
    unbuffer(c->dst);
    c->copied = 0;
    c->filesize = get_stream_size(c->src);
    c->in_transfer = true;
    return 0;
}

const char *dest_name(const CopyOp *c) {
    return c->cur_name.empty() ? file_part(c->cur_source.c_str()) : c->cur_name.c_str();
}

// A move's link: the same target text at the destination, then the link itself goes by its name.
int move_link(qmVmState *L, CopyOp *c, int *done) {
    if (!join_path(c->cur_dest_dir, dest_name(c), &c->cur_dest_file)) return ERR_WRONGUSAGE;
    c->source_full = c->cur_source;
    char target[PATH_MAX];
    const ssize_t n = readlink(system_path(c->cur_source).c_str(), target, sizeof target);
    if (n < 0 || size_t(n) >= sizeof target) {
        set_error_string(c->cur_source.c_str());
        return ERR_READFILE;
    }
    target[n] = 0;
    if (symlink(target, system_path(c->cur_dest_file).c_str()) != 0) {
        set_error_string(c->cur_dest_file.c_str());
        return ERR_WRITEFILE;
    }
    const int result =
        delete_one(L, c->cur_source.c_str(), nullptr, c->failonerror, c->force, c->callback, c->userdata, 1);
    file_over(c, done);
    return result;
}

// Whether the directory (system spelling) resolves to the destination or into it.
bool into_destination(const CopyOp *c, const std::string &sys) {
    if (c->dest_real.empty()) return false;
    char resolved[PATH_MAX];
    if (!realpath(sys.c_str(), resolved)) return false;
    const std::string r = resolved;
    return r == c->dest_real || r.compare(0, c->dest_real.size() + 1, c->dest_real + "/") == 0;
}

// Starts the current file (step 4): 0 with the transfer open or the file skipped (*skipped), 1003, or an
// error.
int start_file(qmVmState *L, CopyOp *c, bool *skipped) {
    *skipped = false;
    const char *name = dest_name(c);
    if (c->pattern_text() &&
        !match_pattern_list(c->pattern.data(), c->pattern.size(), name, std::strlen(name))) {
        *skipped = true;
        return 0;
    }
    if (!join_path(c->cur_dest_dir, name, &c->cur_dest_file)) return ERR_WRONGUSAGE;
    c->source_full = c->cur_source;
    full_path_of(c->cur_source, &c->source_full, nullptr);
    struct stat s1, s2;
    if (!c->source_stream && stat(system_path(c->cur_source).c_str(), &s1) == 0 &&
        stat(system_path(c->cur_dest_file).c_str(), &s2) == 0 && s1.st_dev == s2.st_dev &&
        s1.st_ino == s2.st_ino)
        return ERR_WRONGUSAGE; // onto itself: opening the destination would empty the source
    qmFileInfo dest{};
    std::string dest_full;
    if (full_path_of(c->cur_dest_file, &dest_full, &dest)) {
        double answer = 0;
        if (c->callback != -1) {
            if (const int code = call_back(
                    L, c->callback, c->userdata, 1,
                    {{"source", c->source_full.c_str()}, {"destination", c->cur_dest_file.c_str()}}, &answer))
                return code;
            if (answer == -1) return ERR_USERABORT;
            if (answer == 0) {
                *skipped = true;
                return 0;
            }
        }
        if (!(dest.flags & FILEATTR_WRITE_USR)) {
            bool unprotect = c->force;
            if (c->callback != -1 && !c->force) {
                if (const int code = call_back(L, c->callback, c->userdata, 2,
                                               {{"destination", c->cur_dest_file.c_str()}}, &answer))
                    return code;
                if (answer == -1) return ERR_USERABORT;
                if (answer == 0) {
                    *skipped = true;
                    return 0;
                }
                unprotect = answer == 1;
            }
            if (unprotect) qmos_set_protection(c->cur_dest_file.c_str(), FILEATTR_NORMAL);
        }
    }
    return open_file(c);
}

// Opens the current directory node on its first use and makes its destination directory.
int open_node(DirNode &node) {
    const std::string sys = system_path(node.path);
    struct stat st;
    node.dir = opendir(sys.c_str());
    if (!node.dir || stat(sys.c_str(), &st) != 0) {
        if (node.dir) closedir(node.dir);
        node.dir = nullptr;
        set_error_string(node.path.c_str());
        return ERR_LOCK2;
    }
    if (const int code = make_directory_path(node.dest.c_str())) {
        closedir(node.dir);
        node.dir = nullptr;
        return code;
    }
    node.dev = st.st_dev;
    node.ino = st.st_ino;
    node.started = true;
    qmos_stat_info(&st, &node.attrs);
    return 0;
}

// Steps 3 to 6 of one call; errors go to the failure protocol in copy_step.
int work(qmVmState *L, CopyOp *c, int *done) {
    c->stage = c->in_transfer ? Stage::file : Stage::other;
    if (c->in_transfer) return transfer(L, c, done);
    if (c->source_is_dir) {
        DirNode &node = c->stack.back();
        if (!node.started) {
            c->stage = Stage::node;
            c->source_full = node.path; // what a failure reports
            c->cur_dest_file = node.dest;
            if (const int code = open_node(node)) return code;
            c->stage = Stage::other;
        }
        std::string name;
        if (!next_name(node.dir, &name)) {
            closedir(node.dir);
            node.dir = nullptr;
            give_attributes(node.dest, node.attrs);
            if (c->move)
                delete_one(L, node.path.c_str(), nullptr, c->failonerror, c->force, c->callback, c->userdata,
                           1);
            c->stack.pop_back();
            if (c->stack.empty()) *done = 1;
            return 0;
        }
        std::string joined;
        if (!join_path(node.path, name, &joined)) return ERR_WRONGUSAGE; // never a cut path
        const std::string sys = system_path(joined);
        struct stat st;
        bool link = false, is_dir = false;
        if (c->move) { // the move's own walk sees links as links
            if (lstat(sys.c_str(), &st) == 0) {
                link = S_ISLNK(st.st_mode);
                is_dir = S_ISDIR(st.st_mode);
            }
        } else {
            is_dir = stat(sys.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            if (c->pattern_text() && c->matchdir &&
                !match_pattern_list(c->pattern.data(), c->pattern.size(), name.data(), name.size()))
                return 0;
            if (on_stack(c->stack, st.st_dev, st.st_ino)) return 0; // a link back up the tree
            if (into_destination(c, sys)) return 0;                 // a link into the copy itself
            std::string dest;
            if (!join_path(node.dest, name, &dest)) return ERR_WRONGUSAGE;
            DirNode sub;
            sub.path = joined;
            sub.dest = dest;
            c->stack.push_back(std::move(sub));
            return 0;
        }
        c->cur_source = joined;
        c->cur_dest_dir = node.dest;
        c->cur_name.clear();
        c->cur_link = link;
    }
    c->stage = Stage::file;
    if (c->cur_link) return move_link(L, c, done);
    bool skipped = false;
    if (const int code = start_file(L, c, &skipped)) return code;
    if (skipped) {
        file_over(c, done);
        return 0;
    }
    return transfer(L, c, done);
}

// An ignored error gives up what failed: the directory that could not be opened, or the current file.
void give_up(CopyOp *c, int *done) {
    if (c->stage == Stage::node) {
        c->stack.pop_back();
        if (c->stack.empty()) *done = 1;
        return;
    }
    file_over(c, done);
}

int copy_step(qmVmState *L, qmAsyncOp *op, int *done) {
    auto *c = static_cast<CopyOp *>(op->payload);
    if (c->move && !c->rename_tried) {
        c->rename_tried = true;
        const int code = qmos_move_file(c->source.c_str(), c->dest.c_str());
        if (code == 0) {
            *done = 1;
            return 0;
        }
        if (code != ERR_WRONGUSAGE) return code;
        if (c->source_is_dir) {
            DirNode first;
            first.path = c->source;
            first.dest = c->dest;
            c->stack.push_back(std::move(first));
        }
    }
    int code = work(L, c, done);
    for (;;) {
        if (code == 0 || code == ERR_USERABORT || c->failonerror) return code;
        if (c->callback == -1) break;
        double answer = 0;
        if (const int cb = call_back(
                L, c->callback, c->userdata, 3,
                {{"source", c->source_full.c_str()}, {"destination", c->cur_dest_file.c_str()}}, &answer))
            return cb;
        if (answer == 1) return ERR_USERABORT;
        if (answer != -1 || c->stage == Stage::other) break;
        if (c->stage == Stage::node) return 0; // the next step opens the directory again
        close_streams(c, false);
        code = c->cur_link ? move_link(L, c, done) : open_file(c);
    }
    give_up(c, done);
    return 0;
}

// A synchronous run stopped in the middle of a file: the cut copy goes, and a move keeps its source.
void copy_abort(qmVmState *, qmAsyncOp *op) {
    auto *c = static_cast<CopyOp *>(op->payload);
    if (c->in_transfer) close_streams(c, true);
}

void copy_free(qmVmState *L, qmAsyncOp *op) {
    auto *c = static_cast<CopyOp *>(op->payload);
    close_nodes(c->stack);
    if (c->dst) close_stream(c->dst);
    if (c->src) close_stream(c->src);
    release_ref(L, &c->callback);
    release_ref(L, &c->userdata);
    delete c;
}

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

int hand_over(qmVmState *L, CopyOp &o, Refs &refs, int buffersize, int async) {
    if (buffersize <= 0) return ERR_MEM;
    CopyOp *payload = nullptr;
    try {
        payload = new CopyOp(o);
        o.src = nullptr; // the payload's now
        payload->buffer.resize(size_t(buffersize));
        if (payload->source_is_dir && !payload->move) {
            DirNode first;
            first.path = payload->source;
            first.dest = payload->dest;
            payload->stack.push_back(std::move(first));
        }
    } catch (const std::bad_alloc &) {
        if (payload) {
            close_stream(payload->src);
            delete payload;
        }
        return ERR_MEM;
    }
    qmAsyncOp *op = new_async_op(copy_step, copy_free, payload);
    if (!op) {
        close_stream(payload->src);
        delete payload;
        return ERR_MEM;
    }
    op->abort = copy_abort;
    refs.keep = true;
    return run_async_op(L, op, async);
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
    o.source = source;
    if (!o.pattern.empty() && o.source.size() > 1 && (o.source.back() == '/' || o.source.back() == '\\'))
        o.source.pop_back();
    if (!exists(dest))
        if (const int code = make_directory_path(dest)) return code;
    qmFileInfo info{};
    std::string source_full;
    if (full_path_of(o.source, &source_full, &info)) {
        o.source_is_dir = info.is_directory != 0;
    } else {
        o.src = open_stream(o.source.c_str(), STREAM_READ | STREAM_ADAPTERS, nullptr);
        if (!o.src) {
            set_error_string(o.source.c_str());
            return ERR_READFILE;
        }
        o.source_stream = true;
    }
    struct StreamGuard {
        CopyOp *o;
        ~StreamGuard() {
            if (o->src) close_stream(o->src);
        }
    } guard{&o};
    if (!o.newname.empty() && o.source_is_dir) return ERR_WRONGUSAGE;
    if (!o.pattern.empty() && !o.source_is_dir) return ERR_NODIRPATTERN;
    std::string dest_full;
    if (!full_path_of(dest, &dest_full, nullptr)) {
        set_error_string(dest);
        return ERR_LOCK2;
    }
    if (o.source_is_dir && inside(source_full, dest_full)) return ERR_WRONGUSAGE; // into its own tree
    o.dest = dest_full;
    char resolved[PATH_MAX];
    if (realpath(system_path(dest_full).c_str(), resolved)) o.dest_real = resolved;
    if (!o.source_is_dir) {
        o.single = true;
        o.cur_source = o.source;
        o.cur_dest_dir = o.dest;
        o.cur_name = o.newname;
    }
    return hand_over(L, o, refs, buffersize, async);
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
    if (exists(dest)) return ERR_WRONGUSAGE;
    // A link moves itself, under its own full name: resolving it would move what it points to.
    struct stat lst;
    const bool link = lstat(system_path(source).c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    qmFileInfo info{};
    std::string source_full;
    if (link) {
        std::string holder;
        if (!full_path_of(parent_of(source), &holder, nullptr) ||
            !join_path(holder, file_part(source), &source_full)) {
            set_error_string(source);
            return ERR_READFILE;
        }
    } else {
        if (!full_path_of(source, &source_full, &info)) {
            set_error_string(source);
            return ERR_READFILE;
        }
        if (qmos_other_volume(source)) return ERR_WRONGUSAGE;
    }
    std::string parent_full;
    const std::string parent = parent_of(dest);
    if (!full_path_of(parent, &parent_full, nullptr)) {
        set_error_string(dest);
        return ERR_LOCK2;
    }
    std::string dest_full;
    if (!join_path(parent_full, file_part(dest), &dest_full)) return ERR_WRONGUSAGE;
    if (info.is_directory && inside(source_full, dest_full)) return ERR_WRONGUSAGE; // into its own tree
    o.failonerror = failonerror;
    o.force = force;
    o.source_is_dir = info.is_directory != 0;
    o.source = source_full;
    o.dest = dest_full;
    if (!o.source_is_dir) {
        o.single = true;
        o.cur_source = o.source;
        o.cur_dest_dir = parent_full;
        o.cur_name = file_part(dest);
        o.cur_link = link;
    }
    return hand_over(L, o, refs, buffersize, async);
}
