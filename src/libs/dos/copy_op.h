// The copy and move operation of CopyFile and MoveFile: its payload, which the commands fill when they
// are called, and its start.
#pragma once
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/state.h"
#include "libs/dos/fileops_common.h"
#include "os/qmos_tree.h"
#include "runtime/streams.h"

struct qmos_replacement;

namespace fileops {

// Where the last error of a step arose: what an ignored error gives up and what a retry repeats.
enum class CopyStage { other, node, file };

// Everything is reached through folders held by descriptors: the source and the destination are bound
// when the command is called, and the walk holds one source folder a level and the destination folder
// it writes into (the others are opened again, checked by device and inode, when the walk comes back to
// them). Paths (system bytes) serve only what callbacks and messages show.
struct CopyOp {
    qmos_bound source;      // the source's folder and name (a copy follows a link there, a move does not)
    qmos_folder source_dir; // a copy's source folder, held from the call
    qmos_bound dest;        // the destination: a copy's folder, bound (and held in dest_dir); a move's
                            // folder and the new name (nothing there at the call)
    qmos_folder dest_dir;   // a copy's destination folder, held from the call
    // Every destination folder the copy made or took (device, inode): a source folder among them is the
    // copy itself, reached through a link, and is left out.
    std::set<std::pair<dev_t, ino_t>> written_into;
    std::string pattern, newname;
    bool source_is_dir = false, source_stream = false, matchdir = true, failonerror = true, force = false,
         move = false, rename_tried = false, in_transfer = false, attrs_known = false, single = false;
    bool cur_link = false; // a move's current source is a link: it moves as a link
    bool ended = false;    // a failure that ends the operation whatever failonerror says
    bool stepped = false;  // its first step has run
    CopyStage stage = CopyStage::other;
    int callback = -1, userdata = -1;
    std::vector<char> buffer;
    qmStream *src = nullptr;             // a source given as a stream, or one a file adapter serves
    qmos_filehandle *src_file = nullptr; // or the file opened relative to its folder
    qmos_filehandle *dst = nullptr;
    qmos_replacement *replacement = nullptr; // a copy's: null while the destination is written in place
    std::string hidden;                      // a move's new file until it is whole (never replacing)
    int hidden_removal = 0;                  // its removal at exit
    bool dst_existed = false;
    // What the current destination name held when the file was started (examined): a link there then is
    // the user's and written through; one that appears later is refused.
    bool dest_seen = false;
    struct stat dest_examined {};
    int64_t copied = 0, filesize = -1;
    // The current file: its folder (a node's or the bound one; not owned), its name there and the object
    // it was when listed; the folder it is copied into and the name it gets there.
    int cur_folder = -1;
    std::string cur_name;
    struct stat cur_st {};
    int cur_dest_folder = -1;
    std::string cur_dest_name;
    std::string cur_source_shown, cur_dest_dir_shown, cur_dest_shown; // system bytes, as shown
    // What callbacks report as "source" and "destination": names that lead back to the objects in the
    // program's encoding (empty where there is none)
    std::string source_full, dest_full;
    qmFileInfo given_attrs{}; // a stream source's attributes, when it could be locked
    bool given_attrs_known = false;
    qmFileInfo attrs{};
    std::vector<DirNode> stack;
    const char *pattern_text() const { return pattern.empty() ? nullptr : pattern.c_str(); }
};

// Makes the operation from o and runs it as run_async_op does (its code). o's source stream is the
// operation's from then on; its callback and user-data references too once *refs_taken is set.
int run_copy_op(qmVmState *L, CopyOp &o, int buffersize, int async, bool *refs_taken);

// --- the copy of one file (copy_file.cpp), which the walk (copy_op.cpp) starts and steps ---

// How a destination file being written ends: in place, given up (a file that was there stays as it
// was, a new one goes), or cancelled (as given up, but a new file keeps what was written).
enum class CopyEnd { complete, drop, cancel };

// What a move leaves of its source keeps the source's directory: its removal is then no failure.
void mark_kept(CopyOp *c);
void close_streams(CopyOp *c, CopyEnd how);
// The end of one file (copied, skipped or given up): the next entry, or done in single-file mode.
void file_over(CopyOp *c, int *done);
// 0 while the copies are where the bound destination leads; else the error that ends the operation.
int destination_in_place(CopyOp *c);
// The names callbacks are handed for the current file; 1303 where one has none that leads back.
int callback_names(CopyOp *c);
// Starts the current file (step 4): 0 with the transfer open or the file skipped (*skipped), 1003, or an
// error.
int start_file(qmVmState *L, CopyOp *c, bool *skipped);
// Opens the current file's source and destination (from step 4d on).
int open_file(CopyOp *c);
// One block of the open transfer.
int transfer(qmVmState *L, CopyOp *c, int *done);
// A move's link: the same target text at the destination, then the link itself goes by its name.
int move_link(qmVmState *L, CopyOp *c, int *done);

} // namespace fileops
