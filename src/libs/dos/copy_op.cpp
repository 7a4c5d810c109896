// CopyFile and MoveFile: one file or a directory tree, a block per step, with patterns, new names,
// overwrite and protection questions and the callback protocol. A move renames when it can and copies
// and deletes across file systems; that copy keeps links as links, so nothing is ever deleted through
// one. A copy follows links, but never into a directory already on the walk's stack or into the
// destination, and never copies a file onto itself. Source and destination are bound when the command
// is called, and every folder of the walk is held from its opening: each entry is reached relative to
// its folder (the destination's never through a link), a folder or file swapped since it was listed is
// refused, and a file's attributes go through the descriptor of the file the copy made. A file's new
// bytes wait beside the one they replace and take its place only when complete.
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
#include "os/qmos_tree.h"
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

// Opens the current destination file in its held folder: the new bytes wait in a hidden file until
// they are whole, then take the old file's place, renamed over it or, where it must be written in place,
// copied into it (os/qmos_locale.h). A link at the name is never written through. False with errno.
bool open_destination(CopyOp *c) {
    struct stat st;
    c->dst_existed = qmos_stat_entry(c->cur_dest_folder, c->cur_dest_name, 0, &st) == 0;
    if (c->dst_existed && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return false;
    }
    if (qmos_open_replacement_at(c->cur_dest_folder, c->cur_dest_name.c_str(), 0, 0666, &c->dst,
                                 &c->replacement) < 0)
        return false;
    // whole blocks go straight to the file: stdio's own buffer would only add a copy of every byte
    if (!c->dst->standard_stream) std::setvbuf(c->dst->file, nullptr, _IONBF, 0);
    return true;
}

// Closes the destination file; true when it is complete and in its place, with the source's times and
// protection given to the file that has the name. *not_placed tells a whole file that could take the
// old one's place neither by a rename nor in place.
bool end_destination(CopyOp *c, End how, bool *not_placed = nullptr) {
    if (not_placed) *not_placed = false;
    if (!c->dst) return false;
    qmos_filehandle *h = c->dst;
    qmos_replacement *r = c->replacement;
    c->dst = nullptr;
    c->replacement = nullptr;
    const bool keep = how == End::complete || (how == End::cancel && !c->dst_existed);
    qmos_made_attributes given{};
    if (how == End::complete && c->attrs_known) {
        given.give_mode = 1;
        given.mode = qmos_protection_mode(c->attrs.flags);
        given.give_times = 1;
        given.access_seconds = c->attrs.times[0];
        given.modify_seconds = c->attrs.times[1];
    }
    int unplaced = 0;
    const bool placed = qmos_finish_replacement(h, r, keep ? 1 : 0, &unplaced, &given) != 0 && keep;
    if (not_placed) *not_placed = unplaced != 0;
    return placed;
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
    const std::string destination = shown(c->cur_dest_shown);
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
    if (got < 0 || !source_complete(c)) {
        close_streams(c, End::drop); // a short copy never takes the place of a whole file
        return ERR_READ;
    }
    bool not_placed = false;
    if (!end_destination(c, End::complete, &not_placed)) {
        close_streams(c, End::drop);
        // a move keeps its source
        if (!not_placed) return ERR_WRITE;
        set_error_string(shown(c->cur_dest_shown).c_str());
        return ERR_WRITEFILE;
    }
    int result = 0;
    if (c->move && !c->source_stream) {
        close_source(c);
        bool removed = false;
        result = delete_one(L, {c->cur_folder, c->cur_name, c->cur_st, c->cur_source_shown}, nullptr,
                            c->failonerror, c->force, c->callback, c->userdata, 1, &removed);
        if (!removed) mark_kept(c);
    }
    file_over(c, done);
    return result;
}

// Opens the current file's source, the object listed, relative to its folder: through a file adapter
// when one takes its name (script name of its full path), else the file itself. 0 or the error.
int open_source(CopyOp *c) {
    struct stat st;
    const int fd = qmos_open_entry(c->cur_folder, c->cur_name, !c->move, &c->cur_st, &st);
    if (fd < 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        set_error_string(c->source_full.c_str());
        return ERR_LOCK2;
    }
    qmos_stat_info(&st, &c->attrs);
    c->attrs_known = true;
    std::string name(c->cur_source_shown.size() + 1, '\0');
    if (stream_adapter_calls.open &&
        qmos_script_name(c->cur_source_shown.c_str(), name.data(), int(name.size()))) {
        c->src = open_stream(name.c_str(), STREAM_READ | STREAM_ADAPTERS, "plugin");
        if (c->src) {
            close(fd);
            if (c->src->file) std::setvbuf(c->src->file->file, nullptr, _IONBF, 0);
            return 0;
        }
    }
    c->src_file = qmos_read_handle_of(fd, c->cur_source_shown.c_str());
    if (!c->src_file) {
        set_error_string(c->source_full.c_str());
        return ERR_READFILE;
    }
    std::setvbuf(c->src_file->file, nullptr, _IONBF, 0);
    return 0;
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
        c->source_full = shown(c->cur_source_shown);
        if (const int code = open_source(c)) return code;
    }
    if (!open_destination(c)) {
        set_error_string(shown(c->cur_dest_shown).c_str());
        close_source(c);
        return ERR_WRITEFILE;
    }
    c->copied = 0;
    c->filesize = c->src_file ? qmos_file_size(c->src_file) : get_stream_size(c->src);
    c->in_transfer = true;
    return 0;
}

// A move's link: the same target text at the destination, then the link itself goes by its name.
int move_link(qmVmState *L, CopyOp *c, int *done) {
    c->cur_dest_shown = qmos_shown_entry(c->cur_dest_dir_shown, c->cur_dest_name);
    c->source_full = shown(c->cur_source_shown);
    std::string target;
    struct stat st;
    if (qmos_stat_entry(c->cur_folder, c->cur_name, 0, &st) != 0 || !qmos_same_object(st, c->cur_st) ||
        qmos_read_link(c->cur_folder, c->cur_name, &target) != 0) {
        set_error_string(c->source_full.c_str());
        return ERR_READFILE;
    }
    if (qmos_make_link(target, c->cur_dest_folder, c->cur_dest_name) != 0) {
        set_error_string(shown(c->cur_dest_shown).c_str());
        return ERR_WRITEFILE;
    }
    bool removed = false;
    const int result = delete_one(L, {c->cur_folder, c->cur_name, c->cur_st, c->cur_source_shown}, nullptr,
                                  c->failonerror, c->force, c->callback, c->userdata, 1, &removed);
    if (!removed) mark_kept(c);
    file_over(c, done);
    return result;
}

// Starts the current file (step 4): 0 with the transfer open or the file skipped (*skipped), 1003, or an
// error.
int start_file(qmVmState *L, CopyOp *c, bool *skipped) {
    *skipped = false;
    if (c->pattern_text() && !pattern_matches(c->pattern, c->cur_dest_name)) {
        *skipped = true;
        return 0;
    }
    c->cur_dest_shown = qmos_shown_entry(c->cur_dest_dir_shown, c->cur_dest_name);
    if (!c->source_stream) c->source_full = shown(c->cur_source_shown);
    struct stat existing, reached;
    if (!c->source_stream && qmos_stat_entry(c->cur_dest_folder, c->cur_dest_name, 1, &reached) == 0 &&
        qmos_same_object(reached, c->cur_st))
        return ERR_WRONGUSAGE; // onto itself
    if (qmos_stat_entry(c->cur_dest_folder, c->cur_dest_name, 0, &existing) == 0 &&
        (S_ISREG(existing.st_mode) || S_ISDIR(existing.st_mode) || S_ISLNK(existing.st_mode))) {
        const std::string destination = shown(c->cur_dest_shown);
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
            // what the question was about: the script may have changed it meanwhile
            if (qmos_stat_entry(c->cur_dest_folder, c->cur_dest_name, 0, &existing) != 0) existing = {};
        }
        qmFileInfo dest{};
        qmos_stat_info(&existing, &dest);
        if (!S_ISLNK(existing.st_mode) && existing.st_ino && !(dest.flags & FILEATTR_WRITE_USR)) {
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
            // the entry asked about, found in the held folder, never through a link
            if (unprotect)
                qmos_chmod_entry(c->cur_dest_folder, c->cur_dest_name, qmos_protection_mode(FILEATTR_NORMAL),
                                 existing);
        }
    }
    return open_file(c);
}

// The folders that hold the node's entry and its copy: the ones above it on the stack, or for the
// first node the bound ones.
int source_holder(const CopyOp *c, size_t index) {
    return index ? c->stack[index - 1].folder.fd : c->source.folder.fd;
}
int dest_holder(const CopyOp *c, size_t index) {
    return index ? c->stack[index - 1].dest.fd : c->dest.folder.fd;
}

// Opens the current directory node on its first use and makes its destination directory. *skip tells a
// folder that a link of a copy's source led into the destination: it is left out.
int open_node(CopyOp *c, size_t index, bool *skip) {
    *skip = false;
    DirNode &node = c->stack[index];
    // the folder listed (a copy follows a link to it), or none: another folder put in its place is refused
    if (!node.folder.open() &&
        qmos_open_folder(source_holder(c, index), node.name.c_str(), !c->move, &node.listed, &node.folder) != 0) {
        set_error_string(shown(node.shown).c_str());
        return ERR_LOCK2;
    }
    if (!c->move && index > 0 && qmos_folder_within(node.folder.fd, c->dest_top)) {
        *skip = true;
        return 0;
    }
    if (!node.dest.open()) {
        const std::string &name = index ? node.name : c->dest.name;
        bool made = false;
        // a link put where the copy goes is never entered
        if (qmos_make_folder(dest_holder(c, index), name.c_str(), 0755, &node.dest, &made) != 0) {
            set_error_string(shown(node.dest_shown).c_str());
            return ERR_CREATEDIR;
        }
    }
    node.started = true;
    qmos_stat_info(&node.folder.st, &node.attrs);
    return 0;
}

// The end of a directory's scan: its copy gets its attributes through the folder it holds, and a move
// deletes the source directory, which only what was left of it on purpose may keep.
int node_done(qmVmState *L, CopyOp *c, int *done) {
    const size_t index = c->stack.size() - 1;
    DirNode &node = c->stack.back();
    const struct stat opened = node.folder.st;
    node.folder.close();
    qmos_give_times_and_mode(node.dest.fd, node.attrs.times, qmos_protection_mode(node.attrs.flags));
    node.dest.close();
    const bool kept = node.kept;
    int code = 0;
    bool removed = !c->move;
    if (c->move)
        code = delete_one(L, {source_holder(c, index), node.name, opened, node.shown}, nullptr, c->failonerror,
                          c->force, c->callback, c->userdata, 1, &removed);
    c->stack.pop_back();
    if (c->stack.empty())
        *done = 1;
    else if (!removed)
        c->stack.back().kept = true;
    return kept || code == ERR_USERABORT ? 0 : code;
}

// The next entry of the current folder (step 3).
int next_entry(qmVmState *L, CopyOp *c, int *done) {
    const size_t index = c->stack.size() - 1;
    DirNode &node = c->stack.back();
    if (!node.started) {
        c->stage = CopyStage::node;
        c->source_full = shown(node.shown); // what a failure reports
        c->cur_dest_shown = node.dest_shown;
        bool skip = false;
        if (const int code = open_node(c, index, &skip)) return code;
        if (skip) { // a link into the copy itself
            c->stack.pop_back();
            mark_kept(c);
            return 0;
        }
        c->stage = CopyStage::other;
    }
    std::string name;
    const int listed = qmos_next_entry(&node.folder, &name);
    if (listed < 0) {
        c->stage = CopyStage::node;
        set_error_string(shown(node.shown).c_str());
        return ERR_LOCK2;
    }
    if (listed == 0) return node_done(L, c, done);
    // a move's own walk sees links as links
    struct stat st{};
    const bool seen = qmos_stat_entry(node.folder.fd, name, !c->move, &st) == 0;
    const std::string entry = qmos_shown_entry(node.shown, name);
    if (seen && S_ISDIR(st.st_mode)) {
        if ((c->pattern_text() && c->matchdir && !pattern_matches(c->pattern, name)) ||
            on_stack(c->stack, st)) { // a link back up the tree
            mark_kept(c);
            return 0;
        }
        DirNode sub;
        sub.name = name;
        sub.shown = entry;
        sub.dest_shown = qmos_shown_entry(node.dest_shown, name);
        sub.listed = st;
        c->stack.push_back(std::move(sub));
        return 0;
    }
    c->cur_folder = node.folder.fd;
    c->cur_name = name;
    c->cur_st = st; // nothing that could not be examined opens as what it was
    c->cur_dest_folder = node.dest.fd;
    c->cur_dest_name = name;
    c->cur_source_shown = entry;
    c->cur_dest_dir_shown = node.dest_shown;
    c->cur_link = c->move && seen && S_ISLNK(st.st_mode);
    return -1; // a file to start
}

// Steps 3 to 6 of one call; errors go to the failure protocol in copy_step.
int work(qmVmState *L, CopyOp *c, int *done) {
    c->stage = c->in_transfer ? CopyStage::file : CopyStage::other;
    if (c->in_transfer) return transfer(L, c, done);
    if (c->source_is_dir) {
        const int code = next_entry(L, c, done);
        if (code != -1) return code;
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

// A move's first step: the rename within one file system, of the object bound, never over another.
// 0 (done), 1055 to copy instead, or 1600.
int rename_source(const CopyOp *c) {
    const int why = qmos_rename_entry(c->source.folder.fd, c->source.name, c->source.st, c->dest.folder.fd,
                                      c->dest.name);
    if (why == 0) return 0;
    return why == EXDEV ? ERR_WRONGUSAGE : ERR_MOVEFILE;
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
            first.name = c->source.name;
            first.shown = c->source.shown;
            first.dest_shown = c->dest.shown;
            first.listed = c->source.st;
            c->stack.push_back(std::move(first));
        }
    }
    int code = work(L, c, done);
    for (;;) {
        if (code == 0 || code == ERR_USERABORT || c->failonerror) return code;
        if (c->callback == -1) break;
        double answer = 0;
        const std::string destination = shown(c->cur_dest_shown);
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
        payload = new CopyOp(std::move(o));
        o.src = nullptr; // the payload's now
        payload->buffer.resize(size_t(buffersize));
        if (payload->source_is_dir && !payload->move) {
            // the source folder and the destination, held since the call, are the first node's
            DirNode first;
            first.name = payload->source.name;
            first.shown = payload->source.shown;
            first.dest_shown = payload->dest.shown;
            first.listed = payload->source.st;
            first.folder = std::move(payload->source_dir);
            first.dest = std::move(payload->dest_dir);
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
