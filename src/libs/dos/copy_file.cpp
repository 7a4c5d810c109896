// The copy of one file of CopyFile and MoveFile: the overwrite and protection questions, the source
// opened as listed, the new bytes hidden beside their name until they are whole (a copy's take the old
// file's place, a move's take a name nobody has taken), and a moved source deleted once its copy is in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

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
#include "runtime/services.h"
#include "runtime/streams.h"

using namespace fileops;

namespace {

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
    errno = 0; // a failed flush or close of the stream need not say why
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
bool end_destination(CopyOp *c, CopyEnd how, bool *not_placed = nullptr) {
    if (not_placed) *not_placed = false;
    if (!c->dst) return false;
    qmos_filehandle *h = c->dst;
    qmos_replacement *r = c->replacement;
    c->dst = nullptr;
    c->replacement = nullptr;
    const bool keep = how == CopyEnd::complete || (how == CopyEnd::cancel && !c->dst_existed);
    if (!c->hidden.empty()) {
        const bool placed = place_move_destination(c, h, keep, how == CopyEnd::complete);
        if (not_placed) *not_placed = !placed && errno == EEXIST;
        return placed;
    }
    qmos_made_attributes given{};
    if (how == CopyEnd::complete && c->attrs_known) {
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
    // the entry asked about, found in the held folder, never through a link; another user's file keeps
    // its protection, and whether it can be written or replaced is the write's to tell
    if (unprotect)
        if (const int why = qmos_chmod_entry(c->cur_dest_folder, c->cur_dest_name,
                                             qmos_protection_mode(FILEATTR_NORMAL), existing))
            if (why != EPERM) return walk_code(fail_naming(ERR_WRITEFILE, c->cur_dest_shown), why);
    return 0;
}

} // namespace

// What a move leaves of its source keeps the source's directory: its removal is then no failure.
void fileops::mark_kept(CopyOp *c) {
    if (!c->stack.empty()) c->stack.back().kept = true;
}

void fileops::close_streams(CopyOp *c, CopyEnd how) {
    end_destination(c, how);
    close_source(c);
    c->in_transfer = false;
}

// The end of one file (copied, skipped or given up): the next entry, or done in single-file mode.
void fileops::file_over(CopyOp *c, int *done) {
    close_streams(c, CopyEnd::drop);
    if (c->single) *done = 1;
}

// A move deletes a source only while its copy is where the bound destination leads: the folder it was
// bound into still where its path leads, on the mount it was reached through (a file system detached
// meanwhile takes the copies with it), and a tree's top folder still the one the move made there. Else
// the operation ends and every source not yet deleted stays.
int fileops::destination_in_place(CopyOp *c) {
    struct stat top;
    if (qmos_still_at(c->dest.folder.fd, c->dest.folder_path) == 0 &&
        (!c->source_is_dir || (qmos_stat_entry(c->dest.folder.fd, c->dest.name, 0, &top) == 0 &&
                               !c->stack.empty() && qmos_same_object(top, c->stack.front().dest_st))))
        return 0;
    c->ended = true;
    return fail_naming(ERR_WRITEFILE, c->dest.shown, c->source_is_dir);
}

// One block of the open transfer.
int fileops::transfer(qmVmState *L, CopyOp *c, int *done) {
    const int64_t got = read_source(c);
    if (got > 0) {
        if (qmos_write_file(c->dst, c->buffer.data(), got) != got) {
            const int why = errno;
            close_streams(c, CopyEnd::drop);
            return walk_code(ERR_WRITE, why);
        }
        c->copied += got;
        if (c->callback != -1) {
            if (const int code = progress(L, c)) {
                // an abort drops the partial file; a cancel leaves what was written
                close_streams(c, async_op_cancelled() ? CopyEnd::cancel : CopyEnd::drop);
                return code;
            }
        }
        return 0;
    }
    if (got < 0 || !source_complete(c)) {
        close_streams(c, CopyEnd::drop); // a short copy never takes the place of a whole file
        return ERR_READ;
    }
    bool not_placed = false;
    if (!end_destination(c, CopyEnd::complete, &not_placed)) {
        const int why = errno;
        close_streams(c, CopyEnd::drop);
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

// Opens the current file's source and destination (from step 4d on).
int fileops::open_file(CopyOp *c) {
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
int fileops::callback_names(CopyOp *c) {
    c->dest_full.clear();
    if (!c->source_stream) c->source_full.clear();
    if (c->callback == -1) return 0;
    if (!c->source_stream)
        if (const int code = script_path(c->cur_source_shown, false, &c->source_full)) return code;
    return script_path(c->cur_dest_shown, false, &c->dest_full);
}

// A move's link: the same target text at the destination, then the link itself goes by its name.
int fileops::move_link(qmVmState *L, CopyOp *c, int *done) {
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

// Starts the current file (step 4): 0 with the transfer open or the file skipped (*skipped), 1003, or an
// error.
int fileops::start_file(qmVmState *L, CopyOp *c, bool *skipped) {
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
    if (c->dest_seen &&
        (S_ISREG(existing.st_mode) || S_ISDIR(existing.st_mode) || S_ISLNK(existing.st_mode))) {
        if (const int code = ask_overwrite(L, c, existing, skipped)) return code;
        if (*skipped) return 0;
    }
    return open_file(c);
}
