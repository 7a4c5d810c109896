// The OS layer's files and directories: buffered file handles with their own position and size, regions
// of container files opened by virtual name, the standard streams, "PROGDIR:", directory locks and
// scans, file-system operations, the environment, and names between the program's encoding and the system's.
#pragma once
#include <climits>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

// Error codes these services return. Their values and names are those of the program's error table; the
// OS layer may not include it, so they live in a namespace of their own here.
namespace qmos_err {
enum : int {
    ERR_WRONGUSAGE = 1055, // a move across devices: the caller copies instead
    ERR_CREATEDIR = 1084,
    ERR_NOTADIR = 1250,
    ERR_SETENV = 1440,
    ERR_MOVEFILE = 1600,
    ERR_CHANGEDIR = 1630,
};
} // namespace qmos_err

// Where a Part of this layer stores the argument of a "%s" message, it calls this hook; the command
// interface installs its error-string setter at start-up. The default keeps nothing.
extern void (*qmos_error_string_hook)(const char *text);

// Protection flags of file information, also the dos library's FILEATTR_ constants.
enum : int {
    FILEATTR_READ_USR = 1,
    FILEATTR_WRITE_USR = 2,
    FILEATTR_DELETE_USR = 4,
    FILEATTR_EXECUTE_USR = 8,
    FILEATTR_PURE = 16,
    FILEATTR_ARCHIVE = 32,
    FILEATTR_SCRIPT = 64,
    FILEATTR_HIDDEN = 128,
    FILEATTR_SYSTEM = 256,
    FILEATTR_READ_GRP = 512,
    FILEATTR_WRITE_GRP = 1024,
    FILEATTR_EXECUTE_GRP = 2048,
    FILEATTR_READ_OTH = 4096,
    FILEATTR_WRITE_OTH = 8192,
    FILEATTR_EXECUTE_OTH = 16384,
    FILEATTR_READONLY = 32768,
    FILEATTR_NORMAL = 65536,
};

// File information, filled alike for OS files, virtual files, memory streams and adapter files.
struct qmFileInfo {
    int is_directory;
    int64_t size;
    int flags; // FILEATTR_
    char comment[256];
    int times[3]; // seconds since 1970: 0 access, 1 modification, 2 status change
    int adapter_data[2];
    const char *full_path; // not owned: the handle's or lock's own text
};

// Open flags of qmos_open_file.
enum : int {
    QMOS_OPEN_READ = 1,      // "rb"
    QMOS_OPEN_WRITE = 2,     // "wb": created or truncated
    QMOS_OPEN_READWRITE = 4, // "r+b": a missing file is created, an existing one is never truncated
    QMOS_OPEN_UTF8 = 0x20,   // the name is UTF-8 already
    // The name is the system's own bytes (a name read from a folder joined to its parent's system
    // path): no "\\" becomes "/", no encoding is converted, "PROGDIR:", "::std" and ":::chunk" are
    // plain names.
    QMOS_OPEN_NATIVE = 0x40,
};

// The text buffers that plug-ins hand the host for names (1024 bytes): part of the plug-in interface.
constexpr int QMOS_NAME_SIZE = 1024;
// A buffer that holds any path the system can act on: at most QMOS_PATH_SIZE - 1 bytes and a NUL.
// Every path the player keeps fits it whole; a longer one names nothing the system can open.
constexpr int QMOS_PATH_SIZE = PATH_MAX;
// A region's virtual name (":::chunk<place>*<embedded name>?<container path>") with an embedded name and
// a container path each up to the system's limit.
constexpr int QMOS_VIRTUAL_NAME_SIZE = 2 * QMOS_PATH_SIZE + 64;

// An open file. The position counts from the start of the file or region; the size is the file's size at
// open (or the region's) and grows as writes pass it. A size of -1 stands for a file whose size cannot
// be known (a pipe, a terminal, a standard stream): reads then run until the system reports the end.
struct qmos_filehandle {
    FILE *file; // null for a region without a container path
    int linked_region;
    int64_t region_offset;
    int64_t size;
    int64_t position;
    int last_was_write;
    int flags;
    int standard_stream;
    int at_end;                        // a read of a file of unknown size came up short
    int read_error; // the system's error of the last failed read (EINTR: a quit cut it), 0 when none
    char name[QMOS_VIRTUAL_NAME_SIZE]; // the full path, or the region's virtual name; empty when unknown
    // A pipe or FIFO on a description of the handle's own, made non-blocking: every wait for it is
    // qmos_wait_ready's, and written bytes go straight to it (none wait in the buffer).
    int own_waits;
};

// Null on failure: no memory, a name that does not open, a missing open flag for a standard stream, a
// region asked for writing (the container would be damaged), a directory.
qmos_filehandle *qmos_open_file(const char *name, int flags);
// Opens the entry base (one component, the system's bytes) of a folder the caller holds for writing
// (flags: QMOS_OPEN_WRITE, with QMOS_OPEN_UTF8 for the name shown), as qmos_open_file opens a name: a
// FIFO waits for its reader as a quit allows. A link at base is followed only with follow. The handle
// shows the name given as shown, else the file's full path. Null with errno on failure.
qmos_filehandle *qmos_open_file_at(int folder, const char *base, int flags, int follow, const char *shown);
// Closes the file unless it is a standard stream (which is flushed) and frees the handle; 1, or 0 when
// closing failed or an earlier buffered write of the handle failed (data did not all reach the file).
int qmos_close_file(qmos_filehandle *h);
// mode 1 from the start, 0 from the current position, 2 from the end. Targets are kept within 0 and,
// for regions and handles opened for writing, the recorded size. Returns the previous position, or -1
// when a file of unknown size cannot move there.
int64_t qmos_seek_file(qmos_filehandle *h, int64_t offset, int mode);
// The count read, fewer than n only at the end of the file or region; -1 when the system failed the
// read or a quit cut it short (the bytes it took are lost to the caller), with read_error set until
// the handle is moved. A failed read never counts as the end: qmos_eof_file stays 0 after it.
int64_t qmos_read_file(qmos_filehandle *h, void *buffer, int64_t n);
// A byte, or -1 at the end or when the read failed (read_error set, not at the end).
int qmos_getc_file(qmos_filehandle *h);
int64_t qmos_write_file(qmos_filehandle *h, const void *data, int64_t n);
int qmos_putc_file(qmos_filehandle *h, int c); // 1 when written
int qmos_flush_file(qmos_filehandle *h);       // 1, or 0 as qmos_close_file
// 1 at the end. A file of unknown size opened only for reading (a pipe, a terminal, standard input)
// is at its end once no byte is left: the next byte is read ahead, waiting for it as a read would (a
// quit ends the wait: not at the end). After a failed read, 0 until a read succeeds or the handle moves.
int qmos_eof_file(qmos_filehandle *h);
int64_t qmos_file_size(qmos_filehandle *h); // -1 when unknown
int qmos_examine_file(qmos_filehandle *h, qmFileInfo *info);

// The system's status turned into file information (comment empty, full path untouched).
void qmos_stat_info(const struct stat *st, qmFileInfo *info);

// ---------------------------------------------------------------------------------------------------
// Directory locks: a regular file held by a descriptor, or a directory by a directory stream.

struct qmos_dirlock {
    // empty for an object whose full path lies past the system's limit, or cannot be spelled in the
    // program's encoding (then unspellable is set): a path that led elsewhere is never kept
    char *full_path;
    int unspellable;
    int fd;          // -1 when none
    DIR *dir;
    char entry_name[512]; // an entry's name: at most 255 bytes in the system's encoding
};

// mode bit 1 (read) is required. Null when the name does not resolve, names neither a regular file nor
// a directory, or cannot be opened. An object reached by a name whose full path lies past the system's
// limit, or whose full path a script could not write back (qmos_script_name), is locked without a full
// path.
qmos_dirlock *qmos_lock_dir(const char *name, int mode);
void qmos_unlock_dir(qmos_dirlock *lock); // null is allowed
int qmos_examine_lock(qmos_dirlock *lock, qmFileInfo *info);
// 0 with *out set to the path for a directory; else ERR_NOTADIR with the path as error string.
int qmos_lock_is_dir(qmos_dirlock *lock, const char **out);
// The next entry other than "." and ".." whose status can be read and whose name a script can name
// (qmos_script_name); the name (in the program's encoding) lives in the lock until the next call. 1, or
// 0 at the end; info gets no full path (the caller joins the lock's path and the name).
int qmos_next_dir_entry(qmos_dirlock *lock, const char **name, int *is_directory, qmFileInfo *info);
int qmos_rewind_dir(qmos_dirlock *lock);
// The full path: 1, or 0 with an empty buffer when it does not fit or the lock has none (never a cut
// path).
int qmos_lock_path(qmos_dirlock *lock, char *buffer, int size);
void qmos_end_dir_scan(const char *path);

// ---------------------------------------------------------------------------------------------------
// File-system operations; names are in the program's encoding.

int qmos_delete_file(const char *name); // a file or an empty directory; 1 on success
int qmos_rename(const char *old_name, const char *new_name);
// 0; ERR_MOVEFILE when the source or the destination's directory is missing or the move fails;
// ERR_WRONGUSAGE across devices.
int qmos_move_file(const char *source, const char *destination);
int qmos_other_volume(const char *path); // 1 for a mount point or a path that cannot be examined
int qmos_make_dir(const char *name);     // 0, or ERR_CREATEDIR with the name as error string
// Changes the current directory. With previous given, *previous gets the directory that was current as
// the system names it, in a block of qmos_alloc, for qmos_return_to_dir. 0, or ERR_CHANGEDIR with the
// name as error string.
int qmos_change_dir(const char *name, char **previous);
// Back into the directory qmos_change_dir gave as previous, whatever the program's encoding is by now:
// 0, or ERR_CHANGEDIR naming it as the program shows it.
int qmos_return_to_dir(const char *previous);
// The current directory in the program's encoding, whole whatever its length (it may lie past the
// system's limit), in a block of qmos_alloc; null when it cannot be named (removed, or no memory), and
// empty when a script could not write it back (qmos_script_name): it would name another directory.
char *qmos_current_dir();
// The real path, or for a name that does not resolve the name made absolute; 1. A path too long for the
// buffer leaves it empty and gives 0, as a cut path would name another object; so does a name that
// cannot be made absolute (past the system's limit, or a current directory that cannot be named).
int qmos_full_path(const char *name, char *buffer, int size);
int qmos_set_file_date(const char *name, const int times[2]);   // access, modification; 1 on success
int qmos_set_protection(const char *name, int flags);           // 1 on success
// The permission bits of protection flags (FILEATTR_NORMAL: 0644).
mode_t qmos_protection_mode(int flags);
int qmos_set_comment(const char *name, const char *comment);    // not supported: 0
int qmos_volume_name(const char *path, char *buffer, int size); // not supported: "unimplemented", 0
int qmos_volume_info(const char *path, int64_t sizes[2]);       // not supported: 0, 0

// ---------------------------------------------------------------------------------------------------
// Environment, paths and names.

char *qmos_getenv(const char *name);                  // a copy from qmos_alloc, or null
int qmos_setenv(const char *name, const char *value); // 0, or ERR_SETENV
int qmos_unsetenv(const char *name);                  // 0

// The program's resource directory ("PROGDIR:"): the directory of the executable. In UTF-8 when utf8 is
// set or the program is in UTF-8 mode, else in ISO 8859-1. 1, or 0 when it is unknown or does not fit.
int qmos_resources_dir(char *buffer, int size, int utf8);
// The name as the system wants it: virtual names unchanged; otherwise converted from ISO 8859-1 when
// convert is set outside UTF-8 mode, and "\" turned into "/". Null (buffer emptied) when it does not fit,
// so that no cut name is ever opened or created.
char *qmos_native_path(const char *name, char *buffer, int size, int convert);
// The resolved path, converted back outside UTF-8 mode unless utf8 is set; null when the name does not
// resolve or the result does not fit.
char *qmos_real_path(char *buffer, int size, const char *name, int utf8);
// A name from the system (UTF-8) as the program wants it: converted to ISO 8859-1 outside UTF-8 mode
// unless utf8 is set. 1, or 0 (buffer emptied) when it does not fit.
int qmos_program_name(const char *system_name, char *buffer, int size, int utf8);
// A name from the system as a script names it, only when the script's name leads back to exactly these
// bytes: no "\" (a script's "\" is a "/"), and outside UTF-8 mode only characters that ISO 8859-1
// holds, in well-formed UTF-8. 1, or 0 (buffer emptied) when it does not or does not fit: such a name
// handed to a script would name another object.
int qmos_script_name(const char *system_name, char *buffer, int size);
// The system keeps names as they were written; precomposing is a bounded copy here.
void qmos_precompose_path(const char *path, char *buffer, int size);
// A copy (from qmos_alloc) converted to UTF-8 unless utf8 is set or the program is in UTF-8 mode.
char *qmos_utf8_copy(const char *text, int utf8);
FILE *qmos_fopen(const char *name, const char *mode, int utf8);
