// CopyFile and MoveFile: one file or a directory tree, a block per step, with patterns, new names,
// overwrite and protection questions and the callback protocol. A move renames when it can and copies
// and deletes across file systems; that copy keeps links as links, so nothing is ever deleted through
// one, never replaces anything, and deletes a source only while its copy is where the bound destination
// leads. A copy follows links, in the source and in the destination as the tree held them when the walk
// reached them, but never into a folder it made or took itself, and never copies a file onto itself.
// Source and destination are bound when the command is called; the walk holds one source folder a level
// and the destination folder it writes into, reaches each entry relative to its folder, and refuses what
// was swapped after it examined it. A file's new bytes wait hidden beside their name until complete.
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
#include "os/qmos_sys.h"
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

std::pair<dev_t, ino_t> identity(const struct stat &st) {
    return {st.st_dev, st.st_ino};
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

// A move's new file: hidden beside its name until it is whole, so that nothing cut short ever has it.
int open_move_destination(CopyOp *c) {
    std::string hidden;
    const int fd = qmos_make_hidden(c->cur_dest_folder, c->cur_dest_name, 0600, &hidden);
    if (fd < 0) return errno;
    c->dst = qmos_write_handle_of(fd, c->cur_dest_shown.c_str());
    if (!c->dst) {
        const int why = errno;
        sys::unlinkat(c->cur_dest_folder, hidden.c_str(), 0);
        return why;
    }
    c->hidden = std::move(hidden);
    c->hidden_removal = qmos_remove_at_exit_in(c->cur_dest_folder, c->hidden.c_str());
    return 0;
}

// Opens the current destination file in its held folder: 0 or errno. A copy's new bytes wait in a hidden
// file until they are whole, then take the old file's place, renamed over it or, where it must be written
// in place, copied into it (os/qmos_locale.h); a link at the name that was there when the file was
// examined is written through as its name would be, one that appeared since is refused. A move never
// writes over anything at its name.
int open_destination(CopyOp *c) {
    struct stat st;
    const int seen = qmos_stat_entry(c->cur_dest_folder, c->cur_dest_name, 0, &st);
    if (seen != 0 && seen != ENOENT) return seen;
    c->dst_existed = seen == 0;
    if (c->move) return c->dst_existed ? EEXIST : open_move_destination(c);
    if (c->dst_existed && S_ISLNK(st.st_mode) && !(c->dest_seen && qmos_same_object(st, c->dest_examined)))
        return ELOOP;
    if (qmos_open_replacement_at(c->cur_dest_folder, c->cur_dest_name.c_str(), 0, 0666, &c->dst,
                                 &c->replacement) < 0)
        return errno;
    return 0;
}

// A move's new file takes its name, never over an object there: its bytes on the disk first, with the
// source's times and protection. False with errno (EEXIST: the name was taken meanwhile).
bool place_move_destination(CopyOp *c, qmos_filehandle *h, bool keep, bool complete) {
    int why = 0;
    if (keep) {
        const int fd = fileno(h->file);
        if (!qmos_flush_file(h) || sys::fsync(fd) != 0)
            why = errno ? errno : EIO;
        else if (complete && c->attrs_known)
            why = qmos_give_times_and_mode(fd, c->attrs.times, qmos_protection_mode(c->attrs.flags));
    }
    if (!qmos_close_file(h) && !why) why = errno ? errno : EIO;
    if (keep && !why) why = qmos_place_entry(c->cur_dest_folder, c->hidden, c->cur_dest_name);
    if (!keep || why) sys::unlinkat(c->cur_dest_folder, c->hidden.c_str(), 0);
    qmos_forget_registered(c->hidden_removal);
    c->hidden.clear();
    c->hidden_removal = 0;
    errno = why;
    return keep && !why;
}

// Closes the destination file; true when it is complete and in its place, with the source's times and
// protection given to the file that has the name. *not_placed tells a whole file that could not take its
// name (the old one's place neither by a rename nor in place; a move's name taken meanwhile).
bool end_destination(CopyOp *c, End how, bool *not_placed = nullptr) {
    if (not_placed) *not_placed = false;
    if (!c->dst) return false;
    qmos_filehandle *h = c->dst;
    qmos_replacement *r = c->replacement;
    c->dst = nullptr;
    c->replacement = nullptr;
    const bool keep = how == End::complete || (how == End::cancel && !c->dst_existed);
    if (!c->hidden.empty()) {
        const bool placed = place_move_destination(c, h, keep, how == End::complete);
        if (not_placed) *not_placed = !placed && errno == EEXIST;
        return placed;
    }
    qmos_made_attributes given{};
    if (how == End::complete && c->attrs_known) {
        given.give_mode = 1;
        given.mode = qmos_protection_mode(c->attrs.flags);
        given.give_times = 1;
        given.access_seconds = c->attrs.times[0];
        given.modify_seconds = c->attrs.times[1];
    }
    int unplaced = 0;
    errno = 0;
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

// A move deletes a source only while its copy is where the bound destination leads: the folder it was
// bound into still where its path leads, on the mount it was reached through (a file system detached
// meanwhile takes the copies with it), and a tree's top folder still the one the move made there. Else
// the operation ends and every source not yet deleted stays.
int destination_in_place(CopyOp *c) {
    struct stat top;
    if (qmos_still_at(c->dest.folder.fd, c->dest.folder_path) == 0 &&
        (!c->source_is_dir ||
         (qmos_stat_entry(c->dest.folder.fd, c->dest.name, 0, &top) == 0 && !c->stack.empty() &&
          qmos_same_object(top, c->stack.front().dest_st))))
        return 0;
    c->ended = true;
    return fail_naming(ERR_WRITEFILE, c->dest.shown, c->source_is_dir);
}

int progress(qmVmState *L, CopyOp *c) {
    double answer = 0;
    if (const int code = call_back(L, c->callback, c->userdata, c->move ? 1 : 0,
                                   {{"source", c->source_full.c_str()},
                                    {"destination", c->dest_full.c_str()},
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

// A moved source goes once its copy is in place.
int delete_moved(qmVmState *L, CopyOp *c) {
    if (const int code = destination_in_place(c)) return code;
    bool removed = false;
    const int result = delete_one(L, {c->cur_folder, c->cur_name, c->cur_st, c->cur_source_shown}, nullptr,
                                  c->failonerror, c->force, c->callback, c->userdata, 1, &removed);
    if (!removed) mark_kept(c);
    return result;
}

// One block of the open transfer.
int transfer(qmVmState *L, CopyOp *c, int *done) {
    const int64_t got = read_source(c);
    if (got > 0) {
        if (qmos_write_file(c->dst, c->buffer.data(), got) != got) {
            const int why = errno;
            close_streams(c, End::drop);
            return walk_code(ERR_WRITE, why);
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
        const int why = errno;
        close_streams(c, End::drop);
        // a move keeps its source
        if (!not_placed) return walk_code(ERR_WRITE, why);
        return c->move ? ERR_MOVEFILE : fail_naming(ERR_WRITEFILE, c->cur_dest_shown);
    }
    int result = 0;
    if (c->move && !c->source_stream) {
        close_source(c);
        result = delete_moved(L, c);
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
        const int why = fd < 0 ? errno : 0;
        if (fd >= 0) sys::close(fd);
        return walk_code(fail_naming(ERR_LOCK2, c->cur_source_shown), why);
    }
    qmos_stat_info(&st, &c->attrs);
    c->attrs_known = true;
    std::string name(c->cur_source_shown.size() + 1, '\0');
    if (stream_adapter_calls.open &&
        qmos_script_name(c->cur_source_shown.c_str(), name.data(), int(name.size()))) {
        c->src = open_stream(name.c_str(), STREAM_READ | STREAM_ADAPTERS, "plugin");
        if (c->src) {
            sys::close(fd);
            if (c->src->file) std::setvbuf(c->src->file->file, nullptr, _IONBF, 0);
            return 0;
        }
    }
    c->src_file = qmos_read_handle_of(fd, c->cur_source_shown.c_str());
    if (!c->src_file) return walk_code(fail_naming(ERR_READFILE, c->cur_source_shown), errno);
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
    } else if (const int code = open_source(c)) {
        return code;
    }
    if (const int why = open_destination(c)) {
        close_source(c);
        if (c->move && why == EEXIST) return ERR_MOVEFILE; // a move never replaces anything
        return walk_code(fail_naming(ERR_WRITEFILE, c->cur_dest_shown), why);
    }
    // whole blocks go straight to the file: stdio's own buffer would only add a copy of every byte
    if (!c->dst->standard_stream) std::setvbuf(c->dst->file, nullptr, _IONBF, 0);
    c->copied = 0;
    c->filesize = c->src_file ? qmos_file_size(c->src_file) : get_stream_size(c->src);
    c->in_transfer = true;
    return 0;
}

// The names callbacks are handed for the current file; 1303 where one has none that leads back.
int callback_names(CopyOp *c) {
    c->dest_full.clear();
    if (!c->source_stream) c->source_full.clear();
    if (c->callback == -1) return 0;
    if (!c->source_stream)
        if (const int code = script_path(c->cur_source_shown, false, &c->source_full)) return code;
    return script_path(c->cur_dest_shown, false, &c->dest_full);
}

// A move's link: the same target text at the destination, then the link itself goes by its name.
int move_link(qmVmState *L, CopyOp *c, int *done) {
    c->cur_dest_shown = qmos_shown_entry(c->cur_dest_dir_shown, c->cur_dest_name);
    if (const int code = callback_names(c)) return code;
    std::string target;
    struct stat st;
    int why = qmos_stat_entry(c->cur_folder, c->cur_name, 0, &st);
    if (!why && !qmos_same_object(st, c->cur_st)) why = ESTALE;
    if (!why) why = qmos_read_link(c->cur_folder, c->cur_name, &target);
    if (why) return walk_code(fail_naming(ERR_READFILE, c->cur_source_shown), why);
    if ((why = qmos_make_link(target, c->cur_dest_folder, c->cur_dest_name)) != 0)
        return why == EEXIST ? ERR_MOVEFILE : walk_code(fail_naming(ERR_WRITEFILE, c->cur_dest_shown), why);
    const int result = delete_moved(L, c);
    file_over(c, done);
    return result;
}

// The overwrite and protection questions of a copy onto an existing file: 0 to go on (or skipped), 1003,
// or an error.
int ask_overwrite(qmVmState *L, CopyOp *c, struct stat existing, bool *skipped) {
    double answer = 0;
    if (c->callback != -1) {
        if (const int code = call_back(
                L, c->callback, c->userdata, 1,
                {{"source", c->source_full.c_str()}, {"destination", c->dest_full.c_str()}}, &answer))
            return code;
        if (answer == -1) return ERR_USERABORT;
        if (answer == 0) {
            *skipped = true;
            return 0;
        }
        // what the question was about: the script may have changed it meanwhile
        if (const int why = qmos_stat_entry(c->cur_dest_folder, c->cur_dest_name, 0, &existing)) {
            if (why != ENOENT) return walk_code(fail_naming(ERR_WRITEFILE, c->cur_dest_shown), why);
            return 0;
        }
    }
    if (S_ISLNK(existing.st_mode)) return 0;
    qmFileInfo dest{};
    qmos_stat_info(&existing, &dest);
    if (dest.flags & FILEATTR_WRITE_USR) return 0;
    bool unprotect = c->force;
    if (c->callback != -1 && !c->force) {
        if (const int code =
                call_back(L, c->callback, c->userdata, 2, {{"destination", c->dest_full.c_str()}}, &answer))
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
        if (const int why = qmos_chmod_entry(c->cur_dest_folder, c->cur_dest_name,
                                             qmos_protection_mode(FILEATTR_NORMAL), existing))
            return walk_code(fail_naming(ERR_WRITEFILE, c->cur_dest_shown), why);
    return 0;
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
    if (const int code = callback_names(c)) return code;
    // what the destination name holds now is what the copy writes over (or through)
    struct stat existing;
    const int seen = qmos_stat_entry(c->cur_dest_folder, c->cur_dest_name, 0, &existing);
    if (seen != 0 && seen != ENOENT) return walk_code(fail_naming(ERR_WRITEFILE, c->cur_dest_shown), seen);
    c->dest_seen = seen == 0;
    c->dest_examined = existing;
    if (c->move) {
        if (c->dest_seen) return ERR_MOVEFILE; // a move never replaces anything
        return open_file(c);
    }
    struct stat reached;
    if (!c->source_stream && qmos_stat_entry(c->cur_dest_folder, c->cur_dest_name, 1, &reached) == 0 &&
        qmos_same_object(reached, c->cur_st))
        return ERR_WRONGUSAGE; // onto itself
    if (c->dest_seen && (S_ISREG(existing.st_mode) || S_ISDIR(existing.st_mode) || S_ISLNK(existing.st_mode))) {
        if (const int code = ask_overwrite(L, c, existing, skipped)) return code;
        if (*skipped) return 0;
    }
    return open_file(c);
}

// The folders that hold the node's entry: the one above it on the stack, or for the first node the
// bound one.
int source_holder(const CopyOp *c, size_t index) {
    return index ? c->stack[index - 1].folder.fd : c->source.folder.fd;
}

// The destination folder of a node, open: a node the walk left for a folder below it is opened again
// from the first node's folder through the names the walk took, each checked by device and inode, so a
// folder swapped meanwhile is refused. Only the first node's folder and the one the walk is in stay
// open. 0, or an errno.
int reach_dest(CopyOp *c, size_t index) {
    DirNode &node = c->stack[index];
    if (node.dest.open()) return 0;
    if (index == 0 || !c->stack[0].dest.open()) return ESTALE;
    qmos_folder at;
    for (size_t j = 1; j <= index; j++) {
        const int from = j == 1 ? c->stack[0].dest.fd : at.fd;
        qmos_folder next;
        if (const int why = qmos_open_folder(from, c->stack[j].name.c_str(), c->stack[j].dest_followed,
                                             &c->stack[j].dest_st, &next))
            return why;
        at = std::move(next);
    }
    node.dest = std::move(at);
    return 0;
}

// Opens the current directory node on its first use and reaches its destination folder. *skip tells a
// folder that a link of a copy's source led into what the copy itself made or took: it is left out.
int open_node(qmVmState *L, CopyOp *c, size_t index, bool *skip) {
    *skip = false;
    DirNode &node = c->stack[index];
    // the folder listed (a copy follows a link to it), or none: another folder put in its place is refused
    if (!node.folder.open())
        if (const int why =
                qmos_open_folder(source_holder(c, index), node.name.c_str(), !c->move, &node.listed, &node.folder))
            return walk_code(fail_naming(ERR_LOCK2, node.shown, true), why);
    // a move empties every source folder it copies
    if (c->move && !node.started)
        if (const int code = unprotect_folder(L, node.folder.fd, node.folder.st, node.shown, c->force, c->callback,
                                              c->userdata, 1))
            return code;
    if (!c->move && index > 0 && c->written_into.count(identity(node.folder.st))) {
        *skip = true;
        return 0;
    }
    if (!node.dest.open()) {
        if (index > 0)
            if (const int why = reach_dest(c, index - 1))
                return walk_code(fail_naming(ERR_CREATEDIR, c->stack[index - 1].dest_shown, true), why);
        const int holder = index ? c->stack[index - 1].dest.fd : c->dest.folder.fd;
        const std::string &name = index ? node.name : c->dest.name;
        qmos_reach how = qmos_reach::made;
        // a move makes every folder it fills; a copy takes what is there, the user's link to a folder too
        if (const int why = qmos_make_folder(holder, name.c_str(), 0755, c->move, &node.dest, &how)) {
            if (c->move && why == EEXIST) {
                if (index == 0) c->ended = true; // never merged into what took the name
                return ERR_MOVEFILE;
            }
            return walk_code(fail_naming(ERR_CREATEDIR, node.dest_shown, true), why);
        }
        node.dest_st = node.dest.st;
        node.dest_followed = how == qmos_reach::followed;
        c->written_into.insert(identity(node.dest_st));
        // the walk writes into this folder now: the one above is opened again when it comes back (the
        // first node's stays open, where every reopening starts)
        if (index > 1) c->stack[index - 1].dest.close();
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
    int code = 0;
    if (const int why = reach_dest(c, index)) {
        code = walk_code(fail_naming(ERR_CREATEDIR, node.dest_shown, true), why);
    } else if (const int why =
                   qmos_give_times_and_mode(node.dest.fd, node.attrs.times, qmos_protection_mode(node.attrs.flags))) {
        // another user's folder the copy was let into keeps its own
        if (why != EPERM) code = walk_code(fail_naming(ERR_SETFILEATTR, node.dest_shown, true), why);
    }
    // the folder above, which the walk goes back to, through its ".." while this one is held
    if (index > 0 && node.dest.open() && !c->stack[index - 1].dest.open())
        qmos_open_parent(node.dest.fd, c->stack[index - 1].dest_st, &c->stack[index - 1].dest);
    if (index > 0) node.dest.close();
    bool removed = !c->move;
    if (c->move && !code && !(code = destination_in_place(c)))
        code = delete_one(L, {source_holder(c, index), node.name, opened, node.shown}, nullptr, c->failonerror,
                          c->force, c->callback, c->userdata, 1, &removed);
    const bool kept = node.kept;
    c->stack.pop_back();
    if (c->stack.empty())
        *done = 1;
    else if (!removed)
        c->stack.back().kept = true;
    if (c->ended) return code;
    return kept || code == ERR_USERABORT ? 0 : code;
}

// The next entry of the current folder (step 3).
int next_entry(qmVmState *L, CopyOp *c, int *done) {
    if (c->stack.empty()) { // a walk never started, or over
        *done = 1;
        return 0;
    }
    const size_t index = c->stack.size() - 1;
    DirNode &node = c->stack.back();
    if (!node.started) {
        c->stage = CopyStage::node;
        c->cur_dest_shown = node.dest_shown;
        bool skip = false;
        if (const int code = open_node(L, c, index, &skip)) return code;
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
        return walk_code(fail_naming(ERR_LOCK2, node.shown, true), errno);
    }
    if (listed == 0) return node_done(L, c, done);
    // a move's own walk sees links as links
    struct stat st{};
    const int why = qmos_stat_entry(node.folder.fd, name, !c->move, &st);
    const std::string entry = qmos_shown_entry(node.shown, name);
    if (why && why != ENOENT && why != ELOOP) { // a dangling link or one gone meanwhile opens as nothing
        mark_kept(c);
        return walk_code(fail_naming(ERR_LOCK2, entry), why);
    }
    if (!why && S_ISDIR(st.st_mode)) {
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
    if (const int reach = reach_dest(c, index)) {
        mark_kept(c);
        return walk_code(fail_naming(ERR_CREATEDIR, node.dest_shown, true), reach);
    }
    c->cur_folder = node.folder.fd;
    c->cur_name = name;
    c->cur_st = st; // nothing that could not be examined opens as what it was
    c->cur_dest_folder = node.dest.fd;
    c->cur_dest_name = name;
    c->cur_source_shown = entry;
    c->cur_dest_dir_shown = node.dest_shown;
    c->cur_link = c->move && !why && S_ISLNK(st.st_mode);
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
    return why == EXDEV ? ERR_WRONGUSAGE : walk_code(ERR_MOVEFILE, why);
}

int step(qmVmState *L, CopyOp *c, int *done) {
    if (c->move && !c->rename_tried) {
        c->rename_tried = true;
        const int code = rename_source(c);
        if (code != ERR_WRONGUSAGE) {
            *done = 1;
            return code;
        }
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
        if (c->ended) {
            *done = 1;
            return code;
        }
        if (code == 0 || code == ERR_USERABORT || c->failonerror) return code;
        if (c->callback == -1) break;
        // what failed, named so that the name leads back to it
        if (c->stage == CopyStage::node && !c->stack.empty()) {
            if (const int named = script_path(c->stack.back().shown, true, &c->source_full)) return named;
            if (const int named = script_path(c->stack.back().dest_shown, true, &c->dest_full)) return named;
        } else if (c->stage == CopyStage::file) {
            if (const int named = callback_names(c)) return named;
        }
        double answer = 0;
        if (const int cb = call_back(
                L, c->callback, c->userdata, 3,
                {{"source", c->source_full.c_str()}, {"destination", c->dest_full.c_str()}}, &answer))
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

int copy_step(qmVmState *L, qmAsyncOp *op, int *done) {
    auto *c = static_cast<CopyOp *>(op->payload);
    const bool first = !c->stepped;
    c->stepped = true;
    const int code = step(L, c, done);
    // a failed first step ends the operation: every later step answers that end
    if (first && code >= 1000 && code != ERR_USERABORT) *done = 1;
    return code;
}

// A synchronous run stopped in the middle of a file: the cut copy goes, and a move keeps its source.
void copy_abort(qmVmState *, qmAsyncOp *op) {
    auto *c = static_cast<CopyOp *>(op->payload);
    if (c->in_transfer) close_streams(c, End::drop);
}

void copy_free(qmVmState *L, qmAsyncOp *op) {
    auto *c = static_cast<CopyOp *>(op->payload);
    // a cancel leaves what was written; the player's end leaves no cut copy
    close_streams(c, async_ops_ending() ? End::drop : End::cancel);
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
        if (!payload->move && payload->dest_dir.open()) payload->written_into.insert(identity(payload->dest_dir.st));
        if (payload->source_is_dir && !payload->move) {
            // the source folder and the destination, held since the call, are the first node's
            DirNode first;
            first.name = payload->source.name;
            first.shown = payload->source.shown;
            first.dest_shown = payload->dest.shown;
            first.listed = payload->source.st;
            first.folder = std::move(payload->source_dir);
            first.dest = std::move(payload->dest_dir);
            first.dest_st = first.dest.st;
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
