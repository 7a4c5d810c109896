// The folders fuzz_commands works in (commands_files.cpp). The current folder of every call is the
// named folder, which every input finds in the same state; beside it lie a second folder, which only
// ChangeDirectory reaches (by the shared name "second"), and the parent's sentinel files. Nothing an
// input names may change the second folder or the parent: both are compared after every input, and a
// difference stops the target. Names that would leave the named folder never reach a command. A shared
// call swaps a folder of the named tree for a link to the second folder and back, as another program
// would while a command works in the tree.
#pragma once
#include <cstddef>
#include <string>

struct qmVmState;

namespace cmdfuzz {

// Once per process, before any input: the folders, the files of the second folder and the parent, the
// folder on another file system, and the hook through which every command call passes.
void files_start();
// Per input: the named folder filled again (every swap undone), and the current folder in it.
void files_begin_input();
// After an input: the second folder and the parent compared with their first state; a difference is
// reported on stderr and stops the target.
void files_end_input();
// Per engine: ChangeDirectory is looked up again (commands_network.cpp's guards replace others), and
// the swap call is registered as the global swap_call.
void files_engine(qmVmState *L);
// Before the target stops on a finding of its own: the folders go, as at a normal end.
void files_remove();

// The shared call that swaps a folder of the named tree, swap_call(pick): the folder swap_folders[pick %
// swap_folder_count] (a path below the named folder) is moved aside and a symbolic link to the second
// folder takes its name; when that folder is swapped already, the link goes and the folder comes back.
// A folder that is not there as a folder (a swapped or removed one above it, one no call made) stays as
// it is. While a folder is swapped, a call given a name that leads through it is refused (1055) as one
// that leaves the named folder: only what a command kept from before the swap can reach the second
// folder. It returns nothing and passes no hook, so it keeps the current folder.
constexpr const char *swap_call = "fuzz_swap_folder";
extern const char *const swap_folders[];
extern const size_t swap_folder_count;

// The named folder: every file name of the input is inside it.
const std::string &named_folder();
// Set around the harness's own calls (the plug-ins it loads for every input), which name files
// elsewhere and are no part of the input.
extern bool files_unchecked;

} // namespace cmdfuzz
