// CopyFile and MoveFile: one file or a directory tree, a block per step, with patterns, new names,
// overwrite and protection questions and the callback protocol. A move renames when it can and copies
// and deletes across file systems; that copy keeps links as links, so nothing is ever deleted through
// one. A copy follows links, but never into a directory already on the walk's stack or into the
// destination, and never copies a file onto itself. Source and destination are fixed by their full
// paths when the command is called; a name read from a folder is one component joined to it as it is.
// A file is written beside the one it replaces and takes its place only when complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/async_ops.h"
#include "libs/dos/copy_op.h"
#include "libs/dos/fileops.h"
#include "libs/dos/fileops_common.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "runtime/command.h"
#include "runtime/dirhandles.h"
#include "runtime/services.h"
#include "runtime/streams.h"

using namespace fileops;

namespace {

// How a destination file being written ends: in place, given up (a file that was there stays as it
// was, a new one goes), or cancelled (as given up, but a new file keeps what was written).
enum class End { complete, drop, cancel };

// What a move leaves of its source keeps the source's directory: its removal is then no failure.
void mark_kept(CopyOp *c) {
    if (!c->stack.empty()) c->stack.back().kept = true;
}

void close_source(CopyOp *c) {
    if (c->src && !c->source_stream) {
        close_stream(c->src);
        c->src = nullptr;
    }
    if (c->src_file) {
        qmos_close_file(c->src_file);
        c->src_file = nullptr;
    }
}

// Closes the destination file; true when it is complete and in its place.
bool end_destination(CopyOp *c, End how) {
    if (!c->dst) return false;
    qmos_filehandle *h = c->dst;
    c->dst = nullptr;
    const bool keep = how == End::complete || (how == End::cancel && !c->dst_existed);
    if (c->replacement) {
        qmos_replacement *r = c->replacement;
        c->replacement = nullptr;
        return qmos_close_replacement(h, r, keep ? 1 : 0) != 0 && keep;
    }
    const bool closed = qmos_close_file(h) != 0;
    // written in place: a new file cut short goes; one that was there cannot be given back
    if ((!keep || !closed) && !c->dst_existed && how != End::cancel) unlink(c->cur_dest_file.c_str());
    return keep && closed;
}

void close_streams(CopyOp *c, End how) {
    end_destination(c, how);
    close_source(c);
    c->in_transfer = false;
}

// The end of one file (copied, skipped or given up): the next entry, or done in single-file mode.
void file_over(CopyOp *c, int *done) {
    close_streams(c, End::drop);
    if (c->single) *done = 1;
}

int progress(qmVmState *L, CopyOp *c) {
    double answer = 0;
    const std::string destination = shown(c->cur_dest_file);
    if (const int code = call_back(L, c->callback, c->userdata, c->move ? 1 : 0,
                                   {{"source", c->source_full.c_str()},
                                    {"destination", destination.c_str()},
                                    {"copied", nullptr, double(c->copied)},
                                    {"filesize", nullptr, double(c->filesize)}},
                                   &answer))
        return code;
    return answer == 1 ? ERR_USERABORT : 0;
}

int64_t read_source(CopyOp *c) {
    const int64_t n = int64_t(c->buffer.size());
    return c->src_file ? qmos_read_file(c->src_file, c->buffer.data(), n)
                       : read_stream_raw(c->src, c->buffer.data(), n);
}

bool source_complete(CopyOp *c) {
    if (c->copied == c->filesize) return true;
    if (c->filesize >= 0) return false;
    return c->src_file ? qmos_eof_file(c->src_file) != 0 : stream_at_end(c->src) != 0;
}

// One block of the open transfer.
int transfer(qmVmState *L, CopyOp *c, int *done) {
    const int64_t got = read_source(c);
    if (got > 0) {
        if (qmos_write_file(c->dst, c->buffer.data(), got) != got) {
            close_streams(c, End::drop);
            return ERR_WRITE;
        }
        c->copied += got;
        if (c->callback != -1) {
            if (const int code = progress(L, c)) {
                // an abort drops the partial file; a cancel leaves what was written
                close_streams(c, async_op_cancelled() ? End::cancel : End::drop);
                return code;
            }
        }
        return 0;
    }
    if (!source_complete(c)) {
        close_streams(c, End::drop); // a short copy never takes the place of a whole file
        return ERR_READ;
    }
    if (!end_destination(c, End::complete)) return ERR_WRITE; // a move keeps its source
    if (c->attrs_known) give_attributes(c->cur_dest_file, c->attrs);
    int result = 0;
    if (c->move && !c->source_stream) {
        close_source(c);
        bool removed = false;
        result = delete_one(L, c->cur_source, nullptr, c->failonerror, c->force, c->callback, c->userdata, 1,
                            &removed);
        if (!removed) mark_kept(c);
    }
    file_over(c, done);
    return result;
}

// Whole blocks go straight between the files: stdio's own buffer would only add a copy of every byte.
void unbuffer(qmos_filehandle *h) {
    if (h && h->file && !h->standard_stream) std::setvbuf(h->file, nullptr, _IONBF, 0);
}
void unbuffer(qmStream *s) {
    if (s) unbuffer(s->file);
}

// Opens the current file's source: through the stream layer under the script's name of its full path,
// so that file adapters are asked first, or by the system's name when no script name leads to it.
bool open_source(CopyOp *c) {
    std::string name(c->cur_source.size() + 1, '\0');
    if (qmos_script_name(c->cur_source.c_str(), name.data(), int(name.size()))) {
        c->src = open_stream(name.c_str(), STREAM_READ | STREAM_ADAPTERS, nullptr);
        unbuffer(c->src);
        return c->src != nullptr;
    }
    c->src_file = qmos_open_file(c->cur_source.c_str(), QMOS_OPEN_READ | QMOS_OPEN_NATIVE);
    unbuffer(c->src_file);
    return c->src_file != nullptr;
}

// The destination file: a new file beside it that takes its place when complete, or, where the OS layer
// says so, the file itself.
bool open_destination(CopyOp *c) {
    struct stat st;
    c->dst_existed = lstat(c->cur_dest_file.c_str(), &st) == 0;
    const int replacing = qmos_open_replacement(c->cur_dest_file.c_str(), QMOS_OPEN_WRITE | QMOS_OPEN_NATIVE,
                                                0666, &c->dst, &c->replacement);
    if (replacing == 0) c->dst = qmos_open_file(c->cur_dest_file.c_str(), QMOS_OPEN_WRITE | QMOS_OPEN_NATIVE);
    unbuffer(c->dst);
    return c->dst != nullptr;
}

// Opens the current file's source and destination (from step 4d on).
int open_file(CopyOp *c) {
    c->attrs_known = false;
    if (c->source_stream) {
        qmFileInfo info{};
        if (c->given_attrs_known) {
            c->attrs = c->given_attrs;
            c->attrs_known = true;
        } else if (examine_stream(c->src, &info)) {
            c->attrs = info;
            c->attrs_known = true;
        }
    } else {
        struct stat st;
        if (!lockable(c->cur_source, &st)) {
            set_error_string(shown(c->cur_source).c_str());
            return ERR_LOCK2;
        }
        qmos_stat_info(&st, &c->attrs);
        c->attrs_known = true;
        c->source_full = shown(c->cur_source);
        if (!open_source(c)) {
            set_error_string(c->source_full.c_str());
            return ERR_READFILE;
        }
    }
    if (!open_destination(c)) {
        set_error_string(shown(c->cur_dest_file).c_str());
        close_source(c);
        return ERR_WRITEFILE;
    }
    c->copied = 0;
    c->filesize = c->src_file ? qmos_file_size(c->src_file) : get_stream_size(c->src);
    c->in_transfer = true;
    return 0;
}

std::string dest_name(const CopyOp *c) {
    return c->cur_name.empty() ? name_part(c->cur_source) : c->cur_name;
}

// A move's link: the same target text at the destination, then the link itself goes by its name.
int move_link(qmVmState *L, CopyOp *c, int *done) {
    if (!join_path(c->cur_dest_dir, dest_name(c), &c->cur_dest_file)) return ERR_WRONGUSAGE;
    c->source_full = shown(c->cur_source);
    char target[PATH_MAX];
    const ssize_t n = readlink(c->cur_source.c_str(), target, sizeof target);
    if (n < 0 || size_t(n) >= sizeof target) {
        set_error_string(c->source_full.c_str());
        return ERR_READFILE;
    }
    target[n] = 0;
    if (symlink(target, c->cur_dest_file.c_str()) != 0) {
        set_error_string(shown(c->cur_dest_file).c_str());
        return ERR_WRITEFILE;
    }
    bool removed = false;
    const int result = delete_one(L, c->cur_source, nullptr, c->failonerror, c->force, c->callback,
                                  c->userdata, 1, &removed);
    if (!removed) mark_kept(c);
    file_over(c, done);
    return result;
}

// Whether the directory resolves to the destination or into it.
bool into_destination(const CopyOp *c, const std::string &path) {
    if (c->dest_real.empty()) return false;
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return false;
    const std::string r = resolved;
    return r == c->dest_real || r.compare(0, c->dest_real.size() + 1, c->dest_real + "/") == 0;
}

// Starts the current file (step 4): 0 with the transfer open or the file skipped (*skipped), 1003, or an
// error.
int start_file(qmVmState *L, CopyOp *c, bool *skipped) {
    *skipped = false;
    const std::string name = dest_name(c);
    if (c->pattern_text() && !pattern_matches(c->pattern, name)) {
        *skipped = true;
        return 0;
    }
    if (!join_path(c->cur_dest_dir, name, &c->cur_dest_file)) return ERR_WRONGUSAGE;
    if (!c->source_stream) c->source_full = shown(c->cur_source);
    struct stat s1, s2;
    if (!c->source_stream && stat(c->cur_source.c_str(), &s1) == 0 &&
        stat(c->cur_dest_file.c_str(), &s2) == 0 && s1.st_dev == s2.st_dev && s1.st_ino == s2.st_ino)
        return ERR_WRONGUSAGE; // onto itself
    struct stat existing;
    if (stat(c->cur_dest_file.c_str(), &existing) == 0 &&
        (S_ISREG(existing.st_mode) || S_ISDIR(existing.st_mode))) {
        const std::string destination = shown(c->cur_dest_file);
        double answer = 0;
        if (c->callback != -1) {
            if (const int code = call_back(
                    L, c->callback, c->userdata, 1,
                    {{"source", c->source_full.c_str()}, {"destination", destination.c_str()}}, &answer))
                return code;
            if (answer == -1) return ERR_USERABORT;
            if (answer == 0) {
                *skipped = true;
                return 0;
            }
        }
        qmFileInfo dest{};
        qmos_stat_info(&existing, &dest);
        if (!(dest.flags & FILEATTR_WRITE_USR)) {
            bool unprotect = c->force;
            if (c->callback != -1 && !c->force) {
                if (const int code = call_back(L, c->callback, c->userdata, 2,
                                               {{"destination", destination.c_str()}}, &answer))
                    return code;
                if (answer == -1) return ERR_USERABORT;
                if (answer == 0) {
                    *skipped = true;
                    return 0;
                }
                unprotect = answer == 1;
            }
            if (unprotect) chmod(c->cur_dest_file.c_str(), qmos_protection_mode(FILEATTR_NORMAL));
        }
    }
    return open_file(c);
}

// Opens the current directory node on its first use and makes its destination directory.
int open_node(CopyOp *c, DirNode &node) {
    struct stat st;
    node.dir = open_node_dir(node, c->move, &st);
    if (!node.dir) {
        set_error_string(shown(node.path).c_str());
        return ERR_LOCK2;
    }
    struct stat made;
    if (mkdir(node.dest.c_str(), 0755) != 0 &&
        !(stat(node.dest.c_str(), &made) == 0 && S_ISDIR(made.st_mode))) {
        closedir(node.dir);
        node.dir = nullptr;
        set_error_string(shown(node.dest).c_str());
        return ERR_CREATEDIR;
    }
    node.started = true;
    qmos_stat_info(&st, &node.attrs);
    return 0;
}

// The end of a directory's scan: its copy gets its attributes, and a move deletes the source directory,
// which only what was left of it on purpose may keep.
int node_done(qmVmState *L, CopyOp *c, int *done) {
    DirNode &node = c->stack.back();
    closedir(node.dir);
    node.dir = nullptr;
    give_attributes(node.dest, node.attrs);
    const bool kept = node.kept;
    int code = 0;
    bool removed = !c->move;
    if (c->move)
        code = delete_one(L, node.path, nullptr, c->failonerror, c->force, c->callback, c->userdata, 1,
                          &removed);
    c->stack.pop_back();
    if (c->stack.empty())
        *done = 1;
    else if (!removed)
        c->stack.back().kept = true;
    return kept || code == ERR_USERABORT ? 0 : code;
}

// Steps 3 to 6 of one call; errors go to the failure protocol in copy_step.
int work(qmVmState *L, CopyOp *c, int *done) {
    c->stage = c->in_transfer ? CopyStage::file : CopyStage::other;
    if (c->in_transfer) return transfer(L, c, done);
    if (c->source_is_dir) {
        DirNode &node = c->stack.back();
        if (!node.started) {
            c->stage = CopyStage::node;
            c->source_full = shown(node.path); // what a failure reports
            c->cur_dest_file = node.dest;
            if (const int code = open_node(c, node)) return code;
            c->stage = CopyStage::other;
        }
        std::string name;
        if (!next_name(node.dir, &name)) return node_done(L, c, done);
        std::string joined;
        if (!join_path(node.path, name, &joined)) return ERR_WRONGUSAGE; // never a cut path
        struct stat st;
        bool link = false, is_dir = false;
        if (c->move) { // the move's own walk sees links as links
            if (lstat(joined.c_str(), &st) == 0) {
                link = S_ISLNK(st.st_mode);
                is_dir = S_ISDIR(st.st_mode);
            }
        } else {
            is_dir = stat(joined.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            if ((c->pattern_text() && c->matchdir && !pattern_matches(c->pattern, name)) ||
                on_stack(c->stack, st.st_dev, st.st_ino) || // a link back up the tree
                into_destination(c, joined)) {              // a link into the copy itself
                mark_kept(c);
                return 0;
            }
            DirNode sub;
            sub.path = joined;
            if (!join_path(node.dest, name, &sub.dest)) return ERR_WRONGUSAGE;
            sub.dev = st.st_dev;
            sub.ino = st.st_ino;
            c->stack.push_back(std::move(sub));
            return 0;
        }
        c->cur_source = joined;
        c->cur_dest_dir = node.dest;
        c->cur_name.clear();
        c->cur_link = link;
    }
    c->stage = CopyStage::file;
    if (c->cur_link) return move_link(L, c, done);
    bool skipped = false;
    if (const int code = start_file(L, c, &skipped)) return code;
    if (skipped) {
        mark_kept(c);
        file_over(c, done);
        return 0;
    }
    return transfer(L, c, done);
}

// An ignored error gives up what failed: the directory that could not be opened, or the current file.
void give_up(CopyOp *c, int *done) {
    if (c->stage == CopyStage::node) {
        c->stack.pop_back();
        mark_kept(c);
        if (c->stack.empty()) *done = 1;
        return;
    }
    mark_kept(c);
    file_over(c, done);
}

// A move's first step: the rename within one file system. 0 (done), 1055 to copy instead, or 1600.
int rename_source(const CopyOp *c) {
    struct stat st;
    if (lstat(c->source.c_str(), &st) != 0) return ERR_MOVEFILE;
    const std::string folder = folder_part(c->dest);
    if (stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERR_MOVEFILE;
    if (rename(c->source.c_str(), c->dest.c_str()) == 0) return 0;
    return errno == EXDEV ? ERR_WRONGUSAGE : ERR_MOVEFILE;
}

int copy_step(qmVmState *L, qmAsyncOp *op, int *done) {
    auto *c = static_cast<CopyOp *>(op->payload);
    if (c->move && !c->rename_tried) {
        c->rename_tried = true;
        const int code = rename_source(c);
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
        const std::string destination = shown(c->cur_dest_file);
        if (const int cb = call_back(
                L, c->callback, c->userdata, 3,
                {{"source", c->source_full.c_str()}, {"destination", destination.c_str()}}, &answer))
            return cb;
        if (answer == 1) return ERR_USERABORT;
        if (answer != -1 || c->stage == CopyStage::other) break;
        if (c->stage == CopyStage::node) return 0; // the next step opens the directory again
        close_streams(c, End::drop);
        code = c->cur_link ? move_link(L, c, done) : open_file(c);
    }
    give_up(c, done);
    return 0;
}

// A synchronous run stopped in the middle of a file: the cut copy goes, and a move keeps its source.
void copy_abort(qmVmState *, qmAsyncOp *op) {
    auto *c = static_cast<CopyOp *>(op->payload);
    if (c->in_transfer) close_streams(c, End::drop);
}

void copy_free(qmVmState *L, qmAsyncOp *op) {
    auto *c = static_cast<CopyOp *>(op->payload);
    close_nodes(c->stack);
    close_streams(c, End::cancel); // only a cancel leaves a transfer open here
    if (c->src) close_stream(c->src);
    release_ref(L, &c->callback);
    release_ref(L, &c->userdata);
    delete c;
}

} // namespace

int fileops::run_copy_op(qmVmState *L, CopyOp &o, int buffersize, int async, bool *refs_taken) {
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
    *refs_taken = true;
    return run_async_op(L, op, async);
}
