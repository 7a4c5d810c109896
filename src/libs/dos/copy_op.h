// The copy and move operation of CopyFile and MoveFile: its payload, which the commands fill when they
// are called, and its start.
#pragma once
#include <string>
#include <vector>

#include "engine/state.h"
#include "libs/dos/fileops_common.h"
#include "runtime/streams.h"

struct qmos_replacement;

namespace fileops {

// Where the last error of a step arose: what an ignored error gives up and what a retry repeats.
enum class CopyStage { other, node, file };

// Paths are system paths (fileops_common.h) unless said otherwise.
struct CopyOp {
    std::string source, dest, pattern, newname;
    bool source_is_dir = false, source_stream = false, matchdir = true, failonerror = true, force = false,
         move = false, rename_tried = false, in_transfer = false, attrs_known = false, single = false;
    bool cur_link = false; // a move's current source is a link: it moves as a link
    CopyStage stage = CopyStage::other;
    std::string dest_real; // a copy's destination, resolved
    int callback = -1, userdata = -1;
    std::vector<char> buffer;
    qmStream *src = nullptr;             // the source through the stream layer (adapters first)
    qmos_filehandle *src_file = nullptr; // or a file whose name no script can write, by its system name
    qmos_filehandle *dst = nullptr;
    qmos_replacement *replacement = nullptr; // null while the destination is written in place
    bool dst_existed = false;
    int64_t copied = 0, filesize = -1;
    std::string cur_source, cur_dest_dir, cur_name, cur_dest_file;
    std::string source_full;  // what callbacks report as "source", in the program's encoding
    qmFileInfo given_attrs{}; // a stream source's attributes, when it could be locked
    bool given_attrs_known = false;
    qmFileInfo attrs{};
    std::vector<DirNode> stack;
    const char *pattern_text() const { return pattern.empty() ? nullptr : pattern.c_str(); }
};

// Makes the operation from o and runs it as run_async_op does (its code). o's source stream is the
// operation's from then on; its callback and user-data references too once *refs_taken is set.
int run_copy_op(qmVmState *L, CopyOp &o, int buffersize, int async, bool *refs_taken);

} // namespace fileops
