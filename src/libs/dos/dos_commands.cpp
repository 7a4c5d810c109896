// The dos library's one command table, its constants, the opener and the shutdown. The commands live
// in the files of this folder by subject; the table keeps the library's fixed order.
#include "libs/dos/dos_commands.h"

#include "engine/api.h"
#include "libs/dos/async_ops.h"
#include "libs/dos/dos_internal.h"
#include "runtime/command.h"

qmDosSettings dos_settings = {0, 0};

const qmCommandEntry dos_commands[] = {
    {"ContinueAsyncOperation", cmd_continue_async_operation},
    {"CancelAsyncOperation", cmd_cancel_async_operation},
    {nullptr, nullptr},
};

const qmConstantEntry dos_constants[] = {
    {"FREESPACE", nullptr, 1},
    {"USEDSPACE", nullptr, 0},
    {"EOF", nullptr, -1},
    {"MODE_READWRITE", nullptr, 1004},
    {"MODE_WRITE", nullptr, 1006},
    {"MODE_READ", nullptr, 1005},
    {"COPYFILE_STATUS", nullptr, 0},
    {"COPYFILE_OVERWRITE", nullptr, 1},
    {"COPYFILE_UNPROTECT", nullptr, 2},
    {"COPYFILE_FAILED", nullptr, 3},
    {"MOVEFILE_UNPROTECT", nullptr, 0},
    {"MOVEFILE_COPY", nullptr, 1},
    {"MOVEFILE_COPYFAILED", nullptr, 3},
    {"MOVEFILE_DELETE", nullptr, 2},
    {"MOVEFILE_DELETEFAILED", nullptr, 4},
    {"DELETEFILE_STATUS", nullptr, 0},
    {"DELETEFILE_UNPROTECT", nullptr, 1},
    {"DELETEFILE_FAILED", nullptr, 2},
    {"IO_BUFFERED", nullptr, 0},
    {"IO_UNBUFFERED", nullptr, 1},
    {"IO_LITTLEENDIAN", nullptr, 1},
    {"IO_SIGNED", nullptr, 2},
    {"IO_UNSIGNED", nullptr, 4},
    {"IO_FAKE64", nullptr, 8},
    {"FILEATTR_NORMAL", nullptr, 65536},
    {"FILEATTR_READ_USR", nullptr, 1},
    {"FILEATTR_WRITE_USR", nullptr, 2},
    {"FILEATTR_DELETE_USR", nullptr, 4},
    {"FILEATTR_EXECUTE_USR", nullptr, 8},
    {"FILEATTR_READ_GRP", nullptr, 512},
    {"FILEATTR_WRITE_GRP", nullptr, 1024},
    {"FILEATTR_EXECUTE_GRP", nullptr, 2048},
    {"FILEATTR_READ_OTH", nullptr, 4096},
    {"FILEATTR_WRITE_OTH", nullptr, 8192},
    {"FILEATTR_EXECUTE_OTH", nullptr, 16384},
    {"FILEATTR_PURE", nullptr, 16},
    {"FILEATTR_ARCHIVE", nullptr, 32},
    {"FILEATTR_SCRIPT", nullptr, 64},
    {"FILEATTR_HIDDEN", nullptr, 128},
    {"FILEATTR_SYSTEM", nullptr, 256},
    {"FILEATTR_READONLY", nullptr, 32768},
    {"DOSTYPE_FILE", nullptr, 0},
    {"DOSTYPE_DIRECTORY", nullptr, 1},
    {"SEEK_BEGINNING", nullptr, 1},
    {"SEEK_CURRENT", nullptr, 0},
    {"SEEK_END", nullptr, 2},
    {"COUNTFILES", nullptr, 0},
    {"COUNTDIRECTORIES", nullptr, 1},
    {"COUNTBOTH", nullptr, 2},
    {"COUNTSEPARATE", nullptr, 3},
    {"STDIN", "::stdin", 0},
    {"STDOUT", "::stdout", 0},
    {"STDERR", "::stderr", 0},
    {nullptr, nullptr, 0},
};

int open_dos_library(qmVmState *L) {
    vm_push_copy(L, VM_GLOBALS_INDEX); // commands become globals
    register_library(L, nullptr, dos_commands, 0);
    vm_set_top(L, -2);
    register_constants(L, dos_constants, 0);
    if (const int rc = record_library(dos_commands, "dos")) return rc;
    return register_async_op_list();
}

void dos_shutdown(qmVmState *L) {
    free_all_async_ops(L);
    dos_settings = {0, 0};
}
