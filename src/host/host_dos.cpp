// Table 2 of the host functions: streams, directory handles, file operations, temporary names and the
// virtual names of embedded data. The open slots honour the image loader's redirection: while a vector
// plug-in that cannot read embedded data loads one, they open the load's own name.
#include <climits>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "engine/api.h"
#include "libs/dos/virtual_files.h"
#include "plugins/adapters.h"
#include "host/host.h"
#include "runtime/dirhandles.h"
#include "runtime/services.h"
#include "runtime/streams.h"

namespace {

// Used by the two stream-open slots and the directory-open slot. While an override is set it
// replaces whatever name they are given; the examine and write slots take their names as they
// come.
const char *redirected(const char *name) {
    const char *load = host_load_override();
    return load ? load : name;
}

// Write wins if both write and read-write are set, and neither means read. The seek and UTF-8 bits
// are passed on as they are, so they must have the same values in the stream modes; the adapter
// bit is turned round, from "no adapters" to "adapters".
int stream_mode(int flags) {
    int mode = flags & QM_OPEN_WRITE       ? STREAM_WRITE
               : flags & QM_OPEN_READWRITE ? STREAM_READWRITE
                                           : STREAM_READ;
    mode |= flags & (QM_OPEN_EMULATESEEK | QM_OPEN_UTF8NAME);
    if (!(flags & QM_OPEN_NOADAPTERS)) mode |= STREAM_ADAPTERS;
    return mode;
}

qmStream *dos_open(const char *name, int flags) {
    return open_stream(redirected(name), stream_mode(flags), nullptr);
}

qmStream *dos_open_tags(const char *name, int flags, const qmTagItem *tags) {
    const char *adapter = nullptr;
    // The list ends at tag 0 and may be null. If the adapter tag occurs twice, the last one
    // counts.
    for (const qmTagItem *t = tags; t && t->tag != 0; t++)
        if (t->tag == QM_OPENTAG_ADAPTER) adapter = reinterpret_cast<const char *>(t->value);
    return open_stream(redirected(name), stream_mode(flags), adapter);
}

int dos_seek(qmStream *stream, int offset, int mode) {
    const int64_t previous = seek_stream(stream, offset, mode);
    // The slot returns the old position as an int. An old position of 3000000000 gives -1 although
    // the seek has been made; the table's seek_stream slot returns the full 64 bits.
    return previous > INT_MAX ? -1 : int(previous);
}

qmDirHandle *dos_open_dir(const char *name, int flags) {
    return open_directory(redirected(name),
                          flags & QM_OPENDIR_NOADAPTERS ? DIR_READ : DIR_READ | DIR_ADAPTERS, nullptr);
}

void entry_from_info(const qmFileInfo &info, const char *name, int is_directory, qmPluginDirEntry *entry) {
    entry->name = name;
    entry->directory = is_directory;
    // Keeps the low 32 bits: 3000000000 bytes come out as -1294967296, which a plug-in can read
    // back correctly as unsigned. From 4 GB on the upper part is lost.
    entry->size = int(uint32_t(uint64_t(info.size)));
    entry->flags = info.flags;
}

int dos_examine_dir(qmDirHandle *dir, qmPluginDirEntry *entry) {
    if (!dir || !entry) return 0;
    qmFileInfo info;
    examine_directory(dir, &info);
    // The record describes the directory itself, not an entry in it, so it gets no name.
    entry_from_info(info, nullptr, info.is_directory, entry);
    return 1;
}

// The scan token is the directory's path; the handle knows its own scan position.
qmPluginDirEntry *dos_next_entry(qmDirHandle *dir, const char *, qmPluginDirEntry *entry) {
    if (!dir || !entry) return nullptr;
    const char *name = nullptr;
    int is_directory = 0;
    // Zeroed first, so that a field the scan does not fill reaches the plug-in as 0.
    qmFileInfo info = {};
    if (!next_directory_entry(dir, &name, &is_directory, &info)) return nullptr;
    entry_from_info(info, name, is_directory, entry);
    return entry;
}

int dos_get_current_dir(char *buffer, int size) {
    if (!buffer || size <= 0) return 0;
    // Emptied before getcwd can fail, so the caller finds no stale text after a 0.
    buffer[0] = 0;
    char cwd[QMOS_PATH_SIZE];
    if (!getcwd(cwd, sizeof cwd)) return 0;
    // only a path that leads back there: one spelled with "?" would name another folder
    return qmos_script_name(cwd, buffer, size);
}

// No size is passed, so the caller's buffer must hold QMOS_NAME_SIZE bytes; the
// qmos_temp_file_name slot takes the size as well.
int dos_temp_file_name(char *buffer) {
    return qmos_temp_file_name(buffer, QMOS_NAME_SIZE);
}

char *dos_path_part(char *path) {
    return path_part(path);
}

// A plain name also succeeds: it gives offset and size -1 and the name itself as path, which is
// how callers tell it from embedded data. 0 means a null name or a virtual name that does not
// parse. Each output may be null.
int dos_split_virtual_name(const char *name, int *offset, int *size, char *path, int pathsize) {
    if (!name) return 0;
    if (!is_chunk_name(name)) {
        if (offset) *offset = -1;
        if (size) *size = -1;
        if (path && pathsize > 0) copy_string_bounded(path, pathsize, name);
        return 1;
    }
    unsigned at = 0, length = 0;
    if (!parse_chunk_name(name, &at, &length, nullptr, 0, pathsize > 0 ? path : nullptr, pathsize, nullptr, 0,
                          nullptr))
        return 0;
    if (offset) *offset = int(at);
    if (size) *size = int(length);
    return 1;
}

// Texts of the examine slots: static buffers that the next call overwrites, or new blocks.
char examined_path[QMOS_PATH_SIZE];
char examined_comment[DIRHANDLE_COMMENT_SIZE];

// A path goes whole or not at all (whole): cut, it would name another object; a comment may be cut.
bool put_text(const char *text, int flags, char *buffer, int size, char **out, bool whole = false) {
    if (!text) text = "";
    // The terminator needs a byte too: a buffer of 8 takes a path of 7 characters, while one of 8
    // becomes empty. Allocated blocks are cut to the text's length, so the test skips them.
    if (whole && !(flags & QM_EXAMINE_ALLOC) && std::strlen(text) >= size_t(size)) text = "";
    if (flags & QM_EXAMINE_ALLOC) {
        const size_t n = std::strlen(text);
        *out = static_cast<char *>(qmos_alloc(int(n + 1), 0));
        if (!*out) return false;
        std::memcpy(*out, text, n + 1);
    } else {
        copy_string_bounded(buffer, size, text);
        *out = buffer;
    }
    return true;
}

// Delivers both texts or neither. With QM_EXAMINE_ALLOC the two blocks are the plug-in's after
// success; without it both pointers lead to the static buffers, which dos_examine_file and
// dos_examine_stream share.
bool put_texts(const char *path, const char *comment, int flags, qmPluginFileInfo *info) {
    info->fullpath = info->comment = nullptr;
    if (!put_text(path, flags, examined_path, int(sizeof examined_path), &info->fullpath, true)) return false;
    if (put_text(comment, flags, examined_comment, int(sizeof examined_comment), &info->comment)) return true;
    // Only an allocated path may be freed; otherwise the pointer is the static buffer.
    if (flags & QM_EXAMINE_ALLOC) qmos_free(info->fullpath);
    info->fullpath = nullptr;
    return false;
}

int dos_examine_file(const char *name, int flags, qmPluginFileInfo *info) {
    if (!info) return 0;
    *info = {};
    qmFileDetails details;
    if (!examine_file(name, &details, flags & QM_EXAMINE_NOADAPTERS ? 0 : 1)) return 0;
    info->directory = details.is_directory;
    info->size = details.size;
    info->flags = details.flags;
    info->modified = to_plugin_date(details.modified);
    info->accessed = to_plugin_date(details.accessed);
    info->changed = to_plugin_date(details.third);
    return put_texts(details.full_path, details.comment, flags, info) ? 1 : 0;
}

int dos_examine_stream(qmStream *stream, int flags, qmPluginFileInfo *info) {
    if (!info) return 0;
    *info = {};
    qmFileInfo fi;
    if (!examine_stream(stream, &fi)) return 0;
    info->directory = fi.is_directory;
    info->size = fi.size;
    info->flags = fi.flags;
    // One scratch record serves all three times, so each is converted before the next call
    // overwrites it. The last argument picks the time: 1 modified, 0 accessed, 2 changed.
    qmos_datefields d;
    qmos_localtime(fi.times, &d, 1);
    info->modified = to_plugin_date(d);
    qmos_localtime(fi.times, &d, 0);
    info->accessed = to_plugin_date(d);
    qmos_localtime(fi.times, &d, 2);
    info->changed = to_plugin_date(d);
    return put_texts(fi.full_path, fi.comment, flags, info) ? 1 : 0;
}

int dos_write_file(const char *name, const void *data, int size, int flags) {
    // Null data is accepted with size 0, which writes an empty file. Unlike the examine slots,
    // this one returns an error code, so 0 is success here.
    if (!name || size < 0 || (!data && size > 0)) return ERR_WRONGUSAGE;
    if (flags & QM_WRITEFILE_DIRECT) {
        // The direct route opens the target without STREAM_ADAPTERS and writes the block itself;
        // the other route wraps the block in a memory name and lets copy_file do the work.
        qmStream *out = open_stream(name, STREAM_WRITE, nullptr);
        if (!out) {
            set_error_string(name);
            return ERR_WRITEFILE;
        }
        const int64_t written = write_stream(out, data, size);
        // Closed before the result is judged, so a short write does not leak the stream. A failed
        // close counts as a failed write, since buffered data may go out only then.
        const int closed = close_stream(out);
        return written == size && closed ? 0 : ERR_WRITE;
    }
    qmMemoryName memory;
    if (!make_memory_name(&memory, data, uint32_t(size))) return ERR_MEM;
    // The result is held until the memory name is released, so a failed copy releases it too.
    const int result = copy_file(memory.text, nullptr, name, nullptr);
    release_memory_name(&memory);
    return result;
}

// Here a plain name gives 0, unlike in dos_split_virtual_name. The caller sets namesize and
// pathsize, with their buffers, beforehand; a size of 0 or less leaves that text out.
int dos_describe_virtual_name(const char *name, qmPluginVirtualName *out) {
    if (!name || !out || !is_chunk_name(name)) return 0;
    unsigned at = 0, length = 0;
    qmVirtualFile *file = nullptr;
    if (!parse_chunk_name(name, &at, &length, out->namesize > 0 ? out->name : nullptr, out->namesize,
                          out->pathsize > 0 ? out->path : nullptr, out->pathsize, nullptr, 0, &file))
        return 0;
    out->file = file;
    out->offset = at;
    out->size = length;
    return 1;
}

int dos_delete_at_exit(const char *name) {
    // The hook may be unset; 0 then says that the file was not registered for deletion.
    return name && host_register_temp_file ? host_register_temp_file(name) : 0;
}

int dos_make_virtual_name(char *buffer, int size, const void *block, unsigned length, int reference,
                          const char *name) {
    if (!buffer || size <= 0) return 0;
    if (!block) return make_chunk_name(name, buffer, size, -1, length, reference, "unused");
    // A memory name is registered at the very address it is written to, so the buffer itself holds it.
    if (size < int(sizeof(qmMemoryName)) || reinterpret_cast<uintptr_t>(buffer) % alignof(qmMemoryName)) {
        buffer[0] = 0;
        return 0;
    }
    // Plug-ins size their buffers by the constant, so it must follow the struct.
    static_assert(sizeof(qmMemoryName) == QM_MEMORY_NAME_SIZE);
    // The buffer must stay in place, unmoved and unfreed, for as long as the name is in use.
    return make_memory_name(reinterpret_cast<qmMemoryName *>(buffer), block, length);
}

// Virtual files of plug-ins belong to the dos library's list, in the main state like the script's own.
void *dos_define_virtual_file(const char *name, int writable, const void *data, int64_t length, char *out) {
    qmVmState *L = program_main_state;
    if (!L || !name || !out || length < 0 || (length > 0 && !data)) return nullptr;
    if (writable) return define_virtual_file(L, name, 1, data, length, 0, out);
    // the record reads a string of the main state that it keeps alive
    vm_push_bytes(L, static_cast<const char *>(data), size_t(length));
    // Passes the state's copy of the bytes, not the plug-in's block, so the plug-in need not keep
    // its block for a read-only file.
    qmVirtualFile *made = define_virtual_file(L, name, 0, vm_to_string(L, -1), length, -1, out);
    // Takes the pushed string off only after the record is made; until then the stack is what
    // keeps it alive.
    vm_set_top(L, -2);
    return made;
}

int dos_virtual_file_info(void *file, int64_t *size, const void **data) {
    if (!file || !is_virtual_file(file)) return 0;
    const auto *record = static_cast<const qmVirtualFile *>(file);
    if (size) *size = record->size;
    // The record's own data, not a copy: the pointer must not be used after the file is freed.
    if (data) *data = record->data;
    return 1;
}

void dos_free_virtual_file(void *file) {
    // Does nothing for null, for a pointer that is not a virtual file, or without a main state.
    if (file && program_main_state && is_virtual_file(file))
        free_virtual_file(program_main_state, static_cast<qmVirtualFile *>(file));
}

} // namespace

const qmDOSAPI host_dos_table = {
    dos_open,
    close_stream,
    dos_seek,
    read_stream,
    write_stream,
    read_stream_byte,
    write_stream_byte,
    stream_at_end,
    qmos_delete_file,
    dos_open_dir,
    close_directory,
    get_directory_path,
    dos_examine_dir,
    begin_directory_scan,
    qmos_end_dir_scan,
    dos_next_entry,
    qmos_make_dir,
    qmos_rename,
    dos_get_current_dir,
    dos_temp_file_name,
    path_add_part,
    dos_path_part,
    file_part,
    dos_split_virtual_name,
    dos_examine_file,
    seek_stream,
    stream_adapter_flags,
    dos_examine_stream,
    dos_write_file,
    dos_describe_virtual_name,
    flush_stream,
    dos_temp_file_name,
    dos_open_tags,
    dos_delete_at_exit,
    dos_make_virtual_name,
    qmos_temp_file_name,
    dos_define_virtual_file,
    dos_virtual_file_info,
    dos_free_virtual_file,
};
