// The walk of CopyFile and MoveFile: a directory tree a step at a time, with patterns and the failure
// protocol. A move renames when it can and copies and deletes across file systems, keeping links as
// links. A copy follows links, in the source and in the destination as the tree held them when the walk
// reached them, but never into a folder it made or took itself. The walk holds one source folder a level
// and the destination folder it writes into; a folder it comes back to is opened again and checked by
// device and inode, so what was swapped after it was examined is refused. One file's copy: copy_file.cpp.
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

std::pair<dev_t, ino_t> identity(const struct stat &st) {
    return {st.st_dev, st.st_ino};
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
        if (const int why = qmos_open_folder(source_holder(c, index), node.name.c_str(), !c->move,
                                             &node.listed, &node.folder))
            return walk_code(fail_naming(ERR_LOCK2, node.shown, true), why);
    // a move empties every source folder it copies
    if (c->move && !node.started)
        if (const int code = unprotect_folder(L, node.folder.fd, node.folder.st, node.shown, c->force,
                                              c->callback, c->userdata, 1))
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
    // the copy's folder failing its attributes fails the folder, whatever was left in it on purpose
    int given = 0;
    if (const int why = reach_dest(c, index)) {
        given = walk_code(fail_naming(ERR_CREATEDIR, node.dest_shown, true), why);
    } else if (const int why = qmos_give_times_and_mode(node.dest.fd, node.attrs.times,
                                                        qmos_protection_mode(node.attrs.flags))) {
        // another user's folder the copy was let into keeps its own
        if (why != EPERM) given = walk_code(fail_naming(ERR_SETFILEATTR, node.dest_shown, true), why);
    }
    int code = given;
    // the folder above, which the walk goes back to, through its ".." while this one is held
    if (index > 0 && node.dest.open() && !c->stack[index - 1].dest.open())
        qmos_open_parent(node.dest.fd, c->stack[index - 1].dest_st, &c->stack[index - 1].dest);
    if (index > 0) node.dest.close();
    bool removed = !c->move;
    if (c->move && !code && !(code = destination_in_place(c)))
        code = delete_one(L, {source_holder(c, index), node.name, opened, node.shown}, nullptr,
                          c->failonerror, c->force, c->callback, c->userdata, 1, &removed);
    const bool kept = node.kept;
    c->stack.pop_back();
    if (c->stack.empty())
        *done = 1;
    else if (!removed)
        c->stack.back().kept = true;
    if (c->ended || given) return code;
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
    struct stat st {};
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
    const int why =
        qmos_rename_entry(c->source.folder.fd, c->source.name, c->source.st, c->dest.folder.fd, c->dest.name);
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
        close_streams(c, CopyEnd::drop);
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
    if (c->in_transfer) close_streams(c, CopyEnd::drop);
}

void copy_free(qmVmState *L, qmAsyncOp *op) {
    auto *c = static_cast<CopyOp *>(op->payload);
    // a cancel leaves what was written; the player's end leaves no cut copy
    close_streams(c, async_ops_ending() ? CopyEnd::drop : CopyEnd::cancel);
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
        if (!payload->move && payload->dest_dir.open())
            payload->written_into.insert(identity(payload->dest_dir.st));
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
