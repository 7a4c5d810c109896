// The folders fuzz_commands works in (commands_files.cpp). The current folder of every call is the
// named folder, which every input finds in the same state; beside it lie a second folder, which only
// ChangeDirectory reaches (by the shared name "second"), and the parent's sentinel files. Nothing an
// input names may change the second folder or the parent: both are compared after every input, and a
// difference stops the target. Names that would leave the named folder never reach a command.
#pragma once
#include <string>

struct qmVmState;

namespace cmdfuzz {

// Once per process, before any input: the folders, the files of the second folder and the parent, the
// folder on another file system, and the hook through which every command call passes.
void files_start();
// Per input: the named folder filled again, and the current folder in it.
void files_begin_input();
// After an input: the second folder and the parent compared with their first state; a difference is
// reported on stderr and stops the target.
void files_end_input();
// Per engine: ChangeDirectory is looked up again (commands_network.cpp's guards replace others).
void files_engine(qmVmState *L);
// Before the target stops on a finding of its own: the folders go, as at a normal end.
void files_remove();

// The named folder: every file name of the input is inside it.
const std::string &named_folder();
// Set around the harness's own calls (the plug-ins it loads for every input), which name files
// elsewhere and are no part of the input.
extern bool files_unchecked;

} // namespace cmdfuzz
