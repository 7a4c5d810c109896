// Directory handles: examine a file or directory by name, list a directory and ask for an object's full
// path, whether the object is an OS file or directory, something a directory- or file-adapter plug-in
// serves, or a virtual file. File information comes back in one record whatever the source.
#pragma once
#include <cstdint>

#include "os/qmos.h"
#include "os/qmos_files.h"

struct pluginhandleinfo; // a bound plug-in; the plug-in binding defines it
struct qmStream;

// What an adapter fills about one object. The three dates are preset to the runtime's start-up date
// before every call, so an adapter that leaves them reports that date.
struct qmAdapterStat {
    int type; // 1: a directory
    int64_t size;
    int flags; // FILEATTR_
    qmos_datefields modified;
    qmos_datefields accessed;
    qmos_datefields third;
    const char *full_path; // the adapter's text or null
    const char *comment;   // the adapter's text or null
    int data[2];           // passed through untouched
};

// The entry points of directory and file adapters as the handles call them. The plug-in layer fills the
// record when it starts; a null slot counts as "no adapter takes it" or "the entry is missing".
struct qmDirAdapterCalls {
    // Walks the directory adapters of the loader chain (capability 0x8000) in its order; the first whose
    // OpenDir(name, 0, 0) gives a handle serves the name: returns it with *handle set; null when none.
    pluginhandleinfo *(*open_dir)(const char *loader, const char *name, void **handle);
    void (*close_dir)(pluginhandleinfo *adapter, void *handle);
    // The StatDir extension: 1 when it filled the record, 0 when it failed, -1 when the plug-in has none.
    int (*stat_dir)(pluginhandleinfo *adapter, void *handle, qmAdapterStat *info);
    // NextDirEntry: nonzero while entries remain, with *name (the adapter's text) and the record filled.
    int (*next_entry)(pluginhandleinfo *adapter, void *handle, qmAdapterStat *info, const char **name);
    // The RewindDir extension: 1 when done, 0 when it failed, -1 when the plug-in has none.
    int (*rewind_dir)(pluginhandleinfo *adapter, void *handle);
    // Walks the file adapters of the loader chain (capability 0x4000); the first whose Stat(name, 0,
    // info, 0) returns nonzero has described the name and is returned; null when none.
    pluginhandleinfo *(*stat_file)(const char *loader, const char *name, qmAdapterStat *info);
    const char *(*module_name)(pluginhandleinfo *adapter);
};
extern qmDirAdapterCalls dir_adapter_calls;

// Open modes of open_directory.
enum : int { DIR_READ = 1, DIR_ADAPTERS = 4 };

// Paths and entry names are held whole up to the system's limit: a buffer of this size holds the full
// path of every object the system can lock.
constexpr int DIRHANDLE_PATH_SIZE = QMOS_PATH_SIZE;
constexpr int DIRHANDLE_ENTRY_SIZE = QMOS_PATH_SIZE;
constexpr int DIRHANDLE_COMMENT_SIZE = 256;

// Exactly one of directory adapter, file adapter and OS lock is set, or none for a virtual name.
struct qmDirHandle {
    pluginhandleinfo *dir_adapter;
    pluginhandleinfo *file_adapter; // described the name through Stat; cannot list
    qmos_dirlock *lock;
    void *adapter_handle;
    char path[QMOS_VIRTUAL_NAME_SIZE]; // the adapter's full path, or the virtual name
    int path_too_long;              // the adapter's full path did not fit: the handle gives none
    char entry_name[DIRHANDLE_ENTRY_SIZE];
    // What an adapter told at open.
    int is_directory;
    int64_t size;
    int flags;
    qmos_datefields modified, accessed, third;
    char comment[DIRHANDLE_COMMENT_SIZE];
    int data[2];
    // A virtual name: the size it had at open. The ":::chunkS" record is looked up again whenever it is
    // needed, since the dos library may free it while the handle lives.
    int virtual_name;
    uint32_t virtual_size;
};

// What examine_file fills.
struct qmFileDetails {
    int is_directory;
    int64_t size;
    int flags;
    qmos_datefields modified, accessed, third;
    char full_path[QMOS_PATH_SIZE]; // empty when it does not fit
    char comment[80];
};

// Null when no memory, when nothing serves the name, or for a virtual name that is malformed or whose
// ":::chunkS" record is gone. With DIR_ADAPTERS a name that is not virtual is offered to the adapters of
// the loader chain first; OS locks are used when the chain admits "inbuilt" (null admits it).
qmDirHandle *open_directory(const char *name, int mode, const char *loader);
void close_directory(qmDirHandle *handle); // null is allowed
// Fills the object's own information; 0.
int examine_directory(qmDirHandle *handle, qmFileInfo *info);
// 0 for a directory, *out (when given) set to its path; else 1250 (ERR_NOTADIR) with the path as error
// string: files, things a file adapter described and virtual names cannot be listed.
int begin_directory_scan(qmDirHandle *handle, const char **out);
// The next entry other than "." and "..": nonzero while entries remain. The name lives in the handle (or
// the OS lock) until the next call; info gets no full path for OS entries.
int next_directory_entry(qmDirHandle *handle, const char **name, int *is_directory, qmFileInfo *info);
// 0; 1625 (ERR_PLUGINSUPPORT) when the directory adapter cannot rewind, 1626 (ERR_REWINDDIR) when it
// failed; 1250 for a handle that cannot be listed.
int rewind_directory(qmDirHandle *handle);
// The full path into the buffer: 1, or 0 with an empty buffer when it does not fit (a cut path would
// name another object). A virtual name gives the current directory joined with the file part of its
// embedded name.
int get_directory_path(qmDirHandle *handle, char *buffer, int size);
// The module name of the directory adapter, else of the file adapter; null for OS and virtual handles.
const char *directory_adapter_name(const qmDirHandle *handle);

// Clears the record and fills it for an open stream: adapter streams through FStat (0 when it fails),
// memory streams as the runtime's own (flags 15, the start-up date, the data's name as path), OS files
// from the file system. 1 otherwise.
int examine_stream(qmStream *stream, qmFileInfo *info);
// Fills the details of a name: with use_adapters through the file adapters ("plugin") first, else (or
// when none describes it) through a directory handle. 1, or 0 when the name does not exist.
int examine_file(const char *name, qmFileDetails *details, int use_adapters);

// Restores the empty adapter calls (tests, shutdown).
void dirhandles_reset();
