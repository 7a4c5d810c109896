// Directory handles over OS locks, directory and file adapters and virtual names, and the file
// information of streams and names. Adapters answer in their own record (qmAdapterStat); everything is
// turned into qmFileInfo or qmFileDetails here, so callers never see where an answer came from.
#include "runtime/dirhandles.h"

#include "charset/encoding.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "runtime/events.h"
#include "runtime/services.h"
#include "runtime/streams.h"

#include <climits>
#include <cstring>
#include <unistd.h>

// Opens a name as a handle backed by one of four sources: a directory adapter, a file adapter, an
// OS lock or a virtual name. open_directory settles the source once, and the examine, scan, rewind
// and path functions branch on which field of the handle is set. Adapters are reached through this
// table of calls, where each pointer is tested before use, so an empty table means no adapters.
// examine_stream and examine_file give the same kind of information for an open stream and for a
// bare name. Each handle must end in close_directory, which returns the adapter's handle or the
// lock.
qmDirAdapterCalls dir_adapter_calls = {};

namespace {

// Besides virtual files, these flags serve memory streams and are the starting value for
// directories opened by an adapter.
constexpr int kVirtualFlags =
    FILEATTR_READ_USR | FILEATTR_WRITE_USR | FILEATTR_DELETE_USR | FILEATTR_EXECUTE_USR;

// A date that cannot be converted gives 0.
int seconds_of(const qmos_datefields &date) {
    int times[1] = {0};
    return qmos_mktime(&date, times, 0) ? times[0] : 0;
}

// Virtual files examined through a handle carry one fixed date: 4 November 2002, 10:30:00 local time.
int virtual_file_seconds() {
    // The fields run second, minute, hour, day, month, year. Months count from 0, so the 10 before
    // the year is November.
    const qmos_datefields date = {0, 30, 10, 4, 10, 2002};
    return seconds_of(date);
}

// Gives all three dates a valid value before an adapter is asked; one that fills in only a size
// leaves the start date of the runtime.
void preset_stat(qmAdapterStat *st) {
    *st = {};
    st->modified = st->accessed = st->third = runtime_start_date();
}

// An adapter's answer as file information; the texts stay the caller's to keep alive.
void stat_to_info(const qmAdapterStat &st, const char *comment, const char *full_path, qmFileInfo *info) {
    info->is_directory = st.type == 1 ? 1 : 0;
    info->size = st.size;
    info->flags = st.flags;
    copy_string_bounded(info->comment, int(sizeof info->comment), comment ? comment : "");
    info->times[0] = seconds_of(st.accessed);
    info->times[1] = seconds_of(st.modified);
    info->adapter_data[0] = st.data[0];
    info->adapter_data[1] = st.data[1];
    info->full_path = full_path;
}

// What an adapter told at open becomes the handle's own information; its texts are copied, since the
// adapter need not keep them.
void take_stat(qmDirHandle *h, const qmAdapterStat &st, const char *name) {
    h->is_directory = st.type == 1 ? 1 : 0;
    h->size = st.size;
    h->flags = st.flags;
    h->modified = st.modified;
    h->accessed = st.accessed;
    h->third = st.third;
    copy_string_bounded(h->comment, DIRHANDLE_COMMENT_SIZE, st.comment ? st.comment : "");
    h->data[0] = st.data[0];
    h->data[1] = st.data[1];
    // A path that does not fit is emptied and flagged, since a cut one could name something else.
    // A cut comment does no such harm and is accepted.
    if (!copy_string_bounded(h->path, DIRHANDLE_PATH_SIZE, st.full_path ? st.full_path : name)) {
        h->path[0] = 0;
        h->path_too_long = 1;
    }
}

// Frees only the block, so it may be used only while the handle holds neither a lock nor an
// adapter's handle.
qmDirHandle *fail(qmDirHandle *h) {
    qmos_free(h);
    return nullptr;
}

int not_a_directory(const qmDirHandle *h) {
    char shown[DIRHANDLE_PATH_SIZE];
    set_error_string(h->virtual_name ? virtual_name_shown(h->path, shown, int(sizeof shown)) : h->path);
    return ERR_NOTADIR;
}

} // namespace

// With DIR_ADAPTERS set, directory adapters are asked first, then file adapters, then the OS.
// Virtual names skip both kinds of adapter. The loader is handed to the adapters and also decides
// whether the OS may be tried at all. Null means failure, with nothing left to close.
qmDirHandle *open_directory(const char *name, int mode, const char *loader) {
    if (!name) return nullptr;
    auto *h = static_cast<qmDirHandle *>(qmos_alloc(int(sizeof(qmDirHandle)), 1));
    if (!h) return nullptr;
    const bool virtual_name = is_chunk_name(name);

    if ((mode & DIR_ADAPTERS) && !virtual_name) {
        void *handle = nullptr;
        pluginhandleinfo *adapter =
            dir_adapter_calls.open_dir ? dir_adapter_calls.open_dir(loader, name, &handle) : nullptr;
        if (adapter) {
            h->dir_adapter = adapter;
            h->adapter_handle = handle;
            qmAdapterStat st;
            // The presets describe a plain directory, so the handle is usable even when the
            // adapter has no stat_dir or fills in nothing.
            preset_stat(&st);
            st.type = 1;
            st.flags = kVirtualFlags;
            if (dir_adapter_calls.stat_dir) dir_adapter_calls.stat_dir(adapter, handle, &st);
            take_stat(h, st, name);
            return h;
        }
        qmAdapterStat st;
        preset_stat(&st);
        adapter = dir_adapter_calls.stat_file ? dir_adapter_calls.stat_file(loader, name, &st) : nullptr;
        if (adapter) {
            // No adapter handle comes with a file adapter, so closing has nothing to give back,
            // and scanning such a handle reports "not a directory".
            h->file_adapter = adapter;
            take_stat(h, st, name);
            return h;
        }
    }

    if (!virtual_name) {
        if (!loader_admits_inbuilt(loader)) return fail(h);
        // DIR_ADAPTERS has meaning only in this layer and is masked out before the OS call.
        h->lock = qmos_lock_dir(name, mode & ~DIR_ADAPTERS);
        return h->lock ? h : fail(h);
    }

    // A virtual name is examined, never listed; a cut name could no longer be split, so it must fit.
    unsigned size = 0;
    if (!parse_chunk_name(name, nullptr, &size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr) ||
        !copy_string_bounded(h->path, int(sizeof h->path), name))
        return fail(h);
    h->virtual_name = 1;
    h->virtual_size = size;
    return h;
}

void close_directory(qmDirHandle *h) {
    if (!h) return;
    if (h->dir_adapter && dir_adapter_calls.close_dir)
        dir_adapter_calls.close_dir(h->dir_adapter, h->adapter_handle);
    if (h->lock) qmos_unlock_dir(h->lock);
    qmos_free(h);
}

// In all but the lock case full_path points into the handle, so info must not be used for it after
// close_directory. It is null for an adapter path that was too long.
int examine_directory(qmDirHandle *h, qmFileInfo *info) {
    *info = {};
    if (h->dir_adapter || h->file_adapter) {
        qmAdapterStat st = {};
        st.type = h->is_directory ? 1 : 0;
        st.size = h->size;
        st.flags = h->flags;
        st.modified = h->modified;
        st.accessed = h->accessed;
        st.data[0] = h->data[0];
        st.data[1] = h->data[1];
        stat_to_info(st, h->comment, h->path_too_long ? nullptr : h->path, info);
    } else if (h->lock) {
        qmos_examine_lock(h->lock, info);
    } else {
        // A ":::chunkS" file may have grown or gone since the handle was opened: ask again, and keep
        // the size of the open when it is gone.
        unsigned size = h->virtual_size;
        if (!parse_chunk_name(h->path, nullptr, &size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr))
            size = h->virtual_size;
        info->size = size;
        info->flags = kVirtualFlags;
        info->times[0] = info->times[1] = info->times[2] = virtual_file_seconds();
        info->full_path = h->path;
    }
    return 0;
}

// Returns 0 when the handle can be listed, else an error code. File adapter and virtual handles
// end in ERR_NOTADIR.
int begin_directory_scan(qmDirHandle *h, const char **out) {
    if (h->dir_adapter) {
        if (out) *out = h->path;
        return 0;
    }
    if (h->lock) return qmos_lock_is_dir(h->lock, out);
    return not_a_directory(h);
}

// Returns 1 with an entry, or 0 at the end and for handles that cannot be listed. For an adapter,
// *name points at the handle's entry buffer, which the next call overwrites.
int next_directory_entry(qmDirHandle *h, const char **name, int *is_directory, qmFileInfo *info) {
    if (h->lock) return qmos_next_dir_entry(h->lock, name, is_directory, info);
    if (!h->dir_adapter || !dir_adapter_calls.next_entry) return 0;
    qmAdapterStat st;
    const char *entry = nullptr;
    // an entry whose name is past the system's limit is passed over: cut, it would name another one
    do {
        // Repeated each round, or the data of a skipped entry would carry over into the next one.
        preset_stat(&st);
        entry = nullptr;
        if (!dir_adapter_calls.next_entry(h->dir_adapter, h->adapter_handle, &st, &entry)) return 0;
    } while (!copy_string_bounded(h->entry_name, DIRHANDLE_ENTRY_SIZE, entry ? entry : ""));
    if (name) *name = h->entry_name;
    if (is_directory) *is_directory = st.type == 1 ? 1 : 0;
    if (info) {
        *info = {};
        // The path in info is the adapter's own pointer here, not a copy.
        stat_to_info(st, st.comment, st.full_path, info);
    }
    return 1;
}

int rewind_directory(qmDirHandle *h) {
    if (h->lock) {
        qmos_rewind_dir(h->lock);
        return 0;
    }
    if (!h->dir_adapter) return not_a_directory(h);
    // Three outcomes: below 0, which also stands for a missing rewind_dir, gives
    // ERR_PLUGINSUPPORT, 0 gives ERR_REWINDDIR, and anything above succeeds.
    const int r =
        dir_adapter_calls.rewind_dir ? dir_adapter_calls.rewind_dir(h->dir_adapter, h->adapter_handle) : -1;
    return r < 0 ? ERR_PLUGINSUPPORT : r == 0 ? ERR_REWINDDIR : 0;
}

// Returns 1 with the whole path, else 0. Outside the lock case a usable buffer is then left empty,
// never holding a cut path.
int get_directory_path(qmDirHandle *h, char *buffer, int size) {
    if (!buffer || size <= 0) return 0;
    if (h->lock) return qmos_lock_path(h->lock, buffer, size);
    if (!h->virtual_name) {
        if (!h->path_too_long && copy_string_bounded(buffer, size, h->path)) return 1;
        buffer[0] = 0;
        return 0;
    }
    char part[DIRHANDLE_PATH_SIZE], cwd[PATH_MAX], shown[PATH_MAX];
    virtual_name_shown(h->path, part, int(sizeof part));
    if (!getcwd(cwd, sizeof cwd) || !qmos_script_name(cwd, shown, int(sizeof shown))) {
        buffer[0] = 0;
        return 0;
    }
    const size_t dir_length = std::strlen(shown);
    const bool slash = dir_length > 0 && shown[dir_length - 1] != '/';
    // Measured before anything is written, so the appends below cannot cut. "/data" and "a.txt"
    // need 5 + 1 + 5 = 11 characters, and the >= keeps room for the NUL, so size must be at least
    // 12. A directory of "/" gets no second slash.
    if (dir_length + (slash ? 1 : 0) + std::strlen(part) >= size_t(size)) {
        buffer[0] = 0;
        return 0;
    }
    copy_string_bounded(buffer, size, shown);
    if (slash) append_string_bounded(buffer, size, "/");
    append_string_bounded(buffer, size, part);
    return 1;
}

const char *directory_adapter_name(const qmDirHandle *h) {
    pluginhandleinfo *adapter = h->dir_adapter ? h->dir_adapter : h->file_adapter;
    if (!adapter || !dir_adapter_calls.module_name) return nullptr;
    return dir_adapter_calls.module_name(adapter);
}

// A stream with no adapter, memory or file still returns 1, with info all zero.
int examine_stream(qmStream *stream, qmFileInfo *info) {
    *info = {};
    if (!stream) return 0;
    if (stream->adapter) {
        return stream_adapter_calls.stat &&
                       stream_adapter_calls.stat(stream->adapter, stream->adapter_handle, info)
                   ? 1
                   : 0;
    }
    if (stream->memory) {
        info->size = stream->memory->size;
        info->flags = kVirtualFlags;
        info->full_path = stream->memory->name;
        // Memory streams carry the start date of the runtime, unlike the fixed date of virtual
        // names opened as handles.
        info->times[0] = info->times[1] = seconds_of(runtime_start_date());
        return 1;
    }
    if (stream->file) qmos_examine_file(stream->file, info);
    return 1;
}

// Adapters are asked first; if none answers, a handle is opened without them, read and closed
// again. Everything is copied into details, so nothing in it depends on that handle.
int examine_file(const char *name, qmFileDetails *details, int use_adapters) {
    *details = {};
    if (!name) return 0;
    if (use_adapters && dir_adapter_calls.stat_file) {
        qmAdapterStat st;
        preset_stat(&st);
        if (dir_adapter_calls.stat_file("plugin", name, &st)) {
            details->is_directory = st.type == 1 ? 1 : 0;
            details->size = st.size;
            details->flags = st.flags;
            details->modified = st.modified;
            details->accessed = st.accessed;
            details->third = st.third;
            if (!copy_string_bounded(details->full_path, int(sizeof details->full_path),
                                     st.full_path ? st.full_path : name))
                details->full_path[0] = 0; // never a cut path
            copy_string_bounded(details->comment, int(sizeof details->comment), st.comment ? st.comment : "");
            return 1;
        }
    }
    qmDirHandle *h = open_directory(name, DIR_READ, nullptr);
    if (!h) return 0;
    qmFileInfo info;
    examine_directory(h, &info);
    details->is_directory = info.is_directory;
    details->size = info.size;
    details->flags = info.flags;
    // Must run before the close. On failure it leaves an empty path, and the rest of the details
    // still count.
    get_directory_path(h, details->full_path, int(sizeof details->full_path));
    copy_string_bounded(details->comment, int(sizeof details->comment), info.comment);
    // Slot 1 of times is the modification and slot 0 the access, the order stat_to_info uses.
    qmos_localtime(info.times, &details->modified, 1);
    qmos_localtime(info.times, &details->accessed, 0);
    // qmFileInfo supplies no third date on this route, so the modification date stands in.
    details->third = details->modified;
    close_directory(h);
    return 1;
}

// Handles still open on an adapter should be closed first: with close_dir gone, close_directory
// can no longer give their adapter handles back.
void dirhandles_reset() {
    dir_adapter_calls = {};
}
