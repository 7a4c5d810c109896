// The dos library's one command table, its constants, the opener and the shutdown. The commands live
// in the files of this folder by subject; the table keeps the library's fixed order.
#include "libs/dos/dos_commands.h"

#include "engine/api.h"
#include "libs/dos/async_ops.h"
#include "libs/dos/dirs.h"
#include "libs/dos/dos_internal.h"
#include "libs/dos/files.h"
#include "libs/dos/programs.h"
#include "libs/dos/virtual_files.h"
#include "os/qmos_locale.h"
#include "runtime/command.h"

// Binds the command functions of this folder to the names scripts call, and brings the library up
// and down. open_dos_library sets up the two userdata types, then the global commands and the
// constants, records the table, and installs the program services and object lists, stopping at
// the first checked step that returns nonzero. dos_shutdown releases what the commands created and
// puts the settings back to zero. The settings object defined here is the one other files reach
// through dos_internal.h, so a change by one command acts on all open files at once.
qmDosSettings dos_settings = {0, 0};

// Rows pair a script name with its function. No length is stored, so the null pair at the bottom
// is what ends a walk, and a new row must go above it. A new command also needs its DOS_COMMAND
// line in dos_internal.h. The table is used twice at opening, once to create the globals and once
// for the record.
const qmCommandEntry dos_commands[] = {
    {"OpenFile", cmd_open_file},
    {"Eof", cmd_eof},
    {"ReadChr", cmd_read_chr},
    {"ReadLine", cmd_read_line},
    {"ReadString", cmd_read_string},
    {"Seek", cmd_seek},
    {"WriteChr", cmd_write_chr},
    {"WriteLine", cmd_write_line},
    {"WriteString", cmd_write_string},
    {"Exists", cmd_exists},
    {"FileSize", cmd_file_size},
    {"PathPart", cmd_path_part},
    {"FilePart", cmd_file_part},
    {"MakeDirectory", cmd_make_directory},
    {"GetVolumeInfo", cmd_get_volume_info},
    {"DeleteFile", cmd_delete_file},
    {"Execute", cmd_execute},
    {"Run", cmd_run},
    {"ChangeDirectory", cmd_change_directory},
    {"GetVolumeName", cmd_get_volume_name},
    {"CloseFile", cmd_close_file},
    {"ReadDirectory", cmd_read_directory},
    {"FullPath", cmd_full_path},
    {"CopyFile", cmd_copy_file},
    {"Rename", cmd_rename},
    {"IsDirectory", cmd_is_directory},
    {"CRC32", cmd_crc32},
    {"WriteShort", cmd_write_short},
    {"WriteInt", cmd_write_int},
    {"WriteFloat", cmd_write_float},
    {"ReadShort", cmd_read_short},
    {"ReadInt", cmd_read_int},
    {"ReadFloat", cmd_read_float},
    {"FilePos", cmd_file_pos},
    {"MatchPattern", cmd_match_pattern},
    {"FlushFile", cmd_flush_file},
    {"SetIOMode", cmd_set_io_mode},
    {"GetFileAttributes", cmd_get_file_attributes},
    {"SetFileAttributes", cmd_set_file_attributes},
    {"GetTempFileName", cmd_get_temp_file_name},
    {"FileLength", cmd_file_length},
    {"CompressFile", cmd_compress_file},
    {"DecompressFile", cmd_decompress_file},
    {"OpenDirectory", cmd_open_directory},
    {"CloseDirectory", cmd_close_directory},
    {"NextDirectoryEntry", cmd_next_directory_entry},
    {"WriteFunction", cmd_write_function},
    {"ReadFunction", cmd_read_function},
    {"DefineVirtualFile", cmd_define_virtual_file},
    {"ReadTable", cmd_read_table},
    {"WriteTable", cmd_write_table},
    {"GetCurrentDirectory", cmd_get_current_directory},
    {"ApplyPatch", cmd_apply_patch},
    {"DefineVirtualFileFromString", cmd_define_virtual_file_from_string},
    {"UndefineVirtualStringFile", cmd_undefine_virtual_string_file},
    {"FileToString", cmd_file_to_string},
    {"StringToFile", cmd_string_to_file},
    {"GetEnv", cmd_get_env},
    {"SetEnv", cmd_set_env},
    {"UnsetEnv", cmd_unset_env},
    {"MD5", cmd_md5},
    {"FileLines", cmd_file_lines},
    {"FileAttributes", cmd_file_attributes},
    {"GetAsset", cmd_get_asset},
    {"ReadByte", cmd_read_byte},
    {"WriteByte", cmd_write_byte},
    {"ReadBytes", cmd_read_bytes},
    {"WriteBytes", cmd_write_bytes},
    {"DirectoryItems", cmd_directory_items},
    {"MoveFile", cmd_move_file},
    {"UseCarriageReturn", cmd_use_carriage_return},
    {"HaveVolume", cmd_have_volume},
    {"GetDirectoryEntry", cmd_get_directory_entry},
    {"RewindDirectory", cmd_rewind_directory},
    {"CountDirectoryEntries", cmd_count_directory_entries},
    {"MonitorDirectory", cmd_monitor_directory},
    {"MakeHostPath", cmd_make_host_path},
    {"ContinueAsyncOperation", cmd_continue_async_operation},
    {"CancelAsyncOperation", cmd_cancel_async_operation},
    {"CanonizePath", cmd_canonize_path},
    {"IsAbsolutePath", cmd_is_absolute_path},
    {"GetStartDirectory", cmd_get_start_directory},
    {"GetProgramDirectory", cmd_get_program_directory},
    {"SetFileEncoding", cmd_set_file_encoding},
    {nullptr, nullptr},
};

// A row holds either a text or a number: STDIN, STDOUT and STDERR carry text, the others a null
// text and their number. Numbers repeat between groups because they go to different arguments: 1
// is both IO_UNBUFFERED for SetIOMode and IO_LITTLEENDIAN for the typed reads. The FILEATTR values
// are distinct powers of two, so they combine: 1 + 2 = 3 is FILEATTR_READ_USR with
// FILEATTR_WRITE_USR. SEEK_BEGINNING is 1 and SEEK_CURRENT 0, the reverse of the C library, and
// cmd_seek passes the number on unchanged.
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

// A userdata type whose metatable is its own "__index" and whose "__gc" closes what it holds.
static void make_userdata_type(qmVmState *L, const char *name, qmCommandFunc gc) {
    // The metatable stays on top of the stack from here on; the negative indexes below count from
    // that place.
    metatable_new(L, name);
    vm_push_string(L, "__gc");
    vm_push_command(L, gc, 0);
    // Value and key lie at -1 and -2, which puts the metatable at -3. Setting the field takes both
    // off, so the metatable is on top again for the second pair.
    vm_set_field(L, -3);
    vm_push_string(L, "__index");
    // The key just pushed is at -1, so -2 is the metatable itself.
    vm_push_copy(L, -2);
    vm_set_field(L, -3);
    // Drops the metatable, so the helper leaves the stack as it found it and can be called twice
    // in a row.
    vm_set_top(L, -2);
}

// A nonzero code from a later step is handed up unchanged and the remaining steps are skipped. The
// last call's code is returned directly, so 0 means that each checked step succeeded.
int open_dos_library(qmVmState *L) {
    make_userdata_type(L, "FILE*", file_lines_gc);
    make_userdata_type(L, "DIR*", dir_items_gc);
    vm_push_copy(L, VM_GLOBALS_INDEX); // commands become globals
    register_library(L, nullptr, dos_commands, 0);
    // Takes off the globals table that was pushed for the registration.
    vm_set_top(L, -2);
    register_constants(L, dos_constants, 0);
    if (const int rc = record_library(dos_commands, "dos")) return rc;
    programs_install_services();
    if (const int rc = register_file_list()) return rc;
    if (const int rc = register_directory_list()) return rc;
    return register_async_op_list();
}

// The caller gets no code back: by now there is no command left to fail.
void dos_shutdown(qmVmState *L) {
    programs_shutdown(L);
    free_all_async_ops(L);
    // Iterators made by FileLines have a closing call of their own, apart from the file objects
    // freed next.
    close_file_lines();
    free_all_files(L);
    // With the hook null, nothing after this line can reach its function through it.
    qmos_held_for_writing_hook = nullptr;
    free_all_directories(L);
    free_all_virtual_files(L);
    // The object lives as long as the program, so without this reset a script's SetIOMode(1) would
    // still hold after the library is opened again.
    dos_settings = {0, 0};
}
