// File and directory adapters: the stream layer and the directory handles call file-adapter and
// directory-adapter plug-ins through the records filled here, which walk the adapters' loader chains
// and turn the plug-ins' file records into the runtime's.
#include "plugins/adapters.h"

#include <cstring>

#include "os/qmos.h"
#include "plugins/plugins.h"
#include "runtime/dirhandles.h"
#include "runtime/events.h"
#include "runtime/services.h"
#include "runtime/streams.h"

qmPluginDate to_plugin_date(const qmos_datefields &d) {
    return {d.seconds, d.minutes, d.hours, d.day, d.month, d.year};
}

namespace {

// Extension bits of the directory adapter.
constexpr uintptr_t EXT_REWINDDIR = 1, EXT_STATDIR = 2;

qmPluginInfo *info_of(pluginhandleinfo *adapter) {
    return adapter ? adapter->info : nullptr;
}

pluginhandleinfo *handle_of(qmPluginInfo *info) {
    qmPluginNode *node = find_plugin_node(info);
    return node ? node->handle : nullptr;
}

uintptr_t ext_flags(const qmPluginInfo *info, uint32_t capability) {
    return info->extflags[__builtin_ctz(capability)] & 0xff;
}

qmos_datefields to_os_date(const qmPluginDate &d) {
    return {d.seconds, d.minutes, d.hours, d.day, d.month, d.year};
}

int seconds_of(const qmPluginDate &date) {
    const qmos_datefields d = to_os_date(date);
    int times[1] = {0};
    return qmos_mktime(&d, times, 0) ? times[0] : 0;
}

// A size an adapter tells: -1 (unknown) or more; anything below stands for unknown.
int64_t checked_size(int64_t size) {
    return size >= -1 ? size : -1;
}

// An adapter's text (a full path) is taken only when it ends within the limit, past which no path the
// system takes lies; otherwise as none, so that nobody reads on past the end of what the adapter meant.
const char *bounded_text(const char *text, size_t limit) {
    return text && strnlen(text, limit) < limit ? text : nullptr;
}

// A plug-in record carrying the caller's presets, so that an adapter leaving a field alone keeps it.
qmPluginFileStat from_adapter_stat(const qmAdapterStat &st) {
    qmPluginFileStat p = {};
    p.type = st.type;
    p.size = st.size;
    p.flags = st.flags;
    p.modified = to_plugin_date(st.modified);
    p.accessed = to_plugin_date(st.accessed);
    p.changed = to_plugin_date(st.third);
    p.fullpath = st.full_path;
    p.comment = st.comment;
    p.data[0] = st.data[0];
    p.data[1] = st.data[1];
    return p;
}

void to_adapter_stat(const qmPluginFileStat &p, qmAdapterStat *st) {
    st->type = p.type;
    st->size = checked_size(p.size);
    st->flags = p.flags;
    st->modified = to_os_date(p.modified);
    st->accessed = to_os_date(p.accessed);
    st->third = to_os_date(p.changed);
    st->full_path = bounded_text(p.fullpath, QMOS_PATH_SIZE);
    st->comment = p.comment;
    st->data[0] = p.data[0];
    st->data[1] = p.data[1];
}

// --- file adapters ---

pluginhandleinfo *stream_open(const char *loader, const char *name, int mode, const qmTagItem *tags,
                              int virtual_name, void **handle) {
    qmLoaderIter it;
    init_loader_iter(&it, loader, PLUGINCAPS_FILEADAPTER, LOADER_MODE_FILEADAPTER);
    for (int kind; (kind = next_loader(&it)) != LOADER_NONE;) {
        if (kind != LOADER_PLUGIN) continue; // the stream layer opens OS files itself
        qmPluginInfo *info = it.current->info;
        // Embedded data reaches only the adapters that declared they can serve it.
        if (virtual_name && !(info->loaderflags[0] & 1)) continue;
        pluginhandleinfo *adapter = handle_of(info);
        if (!adapter) continue;
        void *h = plugin_call(info, info->FOpen, name, mode, tags);
        if (h) {
            *handle = h;
            return adapter;
        }
    }
    return nullptr;
}

int stream_close(pluginhandleinfo *a, void *h) {
    return plugin_call(info_of(a), info_of(a)->FClose, h);
}

// What an adapter answers is believed only as far as it can be true. A count below 0 or above the
// request is a failed read or write: no byte past what was asked is ever taken, and a caller that
// loops until a short read ends.
int64_t checked_count(int64_t count, int64_t n) {
    return count >= 0 && count <= n ? count : -1;
}

int64_t stream_read(pluginhandleinfo *a, void *h, void *buffer, int64_t n) {
    return checked_count(plugin_call(info_of(a), info_of(a)->FRead, h, buffer, n), n);
}

// a byte, or -1 (the end, or an answer that is no byte)
int stream_getc(pluginhandleinfo *a, void *h) {
    qmPluginInfo *info = info_of(a);
    if (!info->FGetC || info->codekind == QM_CODEKIND_FOREIGN) return -1;
    const int c = plugin_call(info, info->FGetC, h);
    return c >= 0 && c <= 255 ? c : -1;
}

int64_t stream_write(pluginhandleinfo *a, void *h, const void *data, int64_t n) {
    return checked_count(plugin_call(info_of(a), info_of(a)->FWrite, h, data, n), n);
}

int stream_putc(pluginhandleinfo *a, void *h, int c) {
    return plugin_call(info_of(a), info_of(a)->FPutC, h, c);
}

// the previous position, or -1 (also for any other position below 0)
int64_t stream_seek(pluginhandleinfo *a, void *h, int64_t offset, int mode) {
    qmPluginInfo *info = info_of(a);
    if (!info->FSeek || info->codekind == QM_CODEKIND_FOREIGN) return -1;
    const int64_t previous = plugin_call(info, info->FSeek, h, offset, mode);
    return previous >= 0 ? previous : -1;
}

int stream_flush(pluginhandleinfo *a, void *h) {
    return plugin_call(info_of(a), info_of(a)->FFlush, h);
}

int stream_eof(pluginhandleinfo *a, void *h) {
    qmPluginInfo *info = info_of(a);
    if (!info->FEof || info->codekind == QM_CODEKIND_FOREIGN) return 1;
    return plugin_call(info, info->FEof, h);
}

int stream_stat(pluginhandleinfo *a, void *h, qmFileInfo *out) {
    qmPluginInfo *info = info_of(a);
    qmAdapterStat preset = {};
    preset.modified = preset.accessed = preset.third = runtime_start_date();
    qmPluginFileStat st = from_adapter_stat(preset);
    if (!plugin_call(info, info->FStat, h, &st)) return 0;
    out->is_directory = st.type == 1 ? 1 : 0;
    out->size = checked_size(st.size);
    out->flags = st.flags;
    copy_string_bounded(out->comment, int(sizeof out->comment), st.comment ? st.comment : "");
    out->times[0] = seconds_of(st.accessed);
    out->times[1] = seconds_of(st.modified);
    out->times[2] = seconds_of(st.changed);
    out->adapter_data[0] = st.data[0];
    out->adapter_data[1] = st.data[1];
    out->full_path = bounded_text(st.fullpath, QMOS_PATH_SIZE);
    return 1;
}

const char *module_name(pluginhandleinfo *a) {
    const qmPluginInfo *info = info_of(a);
    return info ? info->modulename : nullptr;
}

// --- directory adapters ---

pluginhandleinfo *dir_open(const char *loader, const char *name, void **handle) {
    qmLoaderIter it;
    init_loader_iter(&it, loader, PLUGINCAPS_DIRADAPTER, LOADER_MODE_DEFAULT);
    for (int kind; (kind = next_loader(&it)) != LOADER_NONE;) {
        if (kind != LOADER_PLUGIN) continue;
        qmPluginInfo *info = it.current->info;
        pluginhandleinfo *adapter = handle_of(info);
        if (!adapter) continue;
        void *h = plugin_call(info, info->OpenDir, name, 0, static_cast<void *>(nullptr));
        if (h) {
            *handle = h;
            return adapter;
        }
    }
    return nullptr;
}

void dir_close(pluginhandleinfo *a, void *h) {
    plugin_call(info_of(a), info_of(a)->CloseDir, h);
}

int dir_stat(pluginhandleinfo *a, void *h, qmAdapterStat *out) {
    qmPluginInfo *info = info_of(a);
    if (!(ext_flags(info, PLUGINCAPS_DIRADAPTER) & EXT_STATDIR) || !info->StatDir) return -1;
    qmPluginFileStat st = from_adapter_stat(*out);
    if (!plugin_call(info, info->StatDir, h, 0, &st, static_cast<void *>(nullptr))) return 0;
    to_adapter_stat(st, out);
    return 1;
}

int dir_next(pluginhandleinfo *a, void *h, qmAdapterStat *out, const char **name) {
    qmPluginInfo *info = info_of(a);
    qmPluginFileStat st = from_adapter_stat(*out);
    const char *entry = nullptr;
    if (!plugin_call(info, info->NextDirEntry, h, &st, &entry)) return 0;
    to_adapter_stat(st, out);
    *name = entry;
    return 1;
}

int dir_rewind(pluginhandleinfo *a, void *h) {
    qmPluginInfo *info = info_of(a);
    if (!(ext_flags(info, PLUGINCAPS_DIRADAPTER) & EXT_REWINDDIR) || !info->RewindDir) return -1;
    return plugin_call(info, info->RewindDir, h) ? 1 : 0;
}

pluginhandleinfo *file_stat(const char *loader, const char *name, qmAdapterStat *out) {
    qmLoaderIter it;
    init_loader_iter(&it, loader, PLUGINCAPS_FILEADAPTER, LOADER_MODE_FILEADAPTER);
    for (int kind; (kind = next_loader(&it)) != LOADER_NONE;) {
        if (kind != LOADER_PLUGIN) continue;
        qmPluginInfo *info = it.current->info;
        pluginhandleinfo *adapter = handle_of(info);
        if (!adapter) continue;
        qmPluginFileStat st = from_adapter_stat(*out);
        if (plugin_call(info, info->Stat, name, 0, &st, static_cast<void *>(nullptr))) {
            to_adapter_stat(st, out);
            return adapter;
        }
    }
    return nullptr;
}

} // namespace

void install_adapter_calls() {
    stream_adapter_calls = {stream_open, stream_close, stream_read, stream_getc, stream_write, stream_putc,
                            stream_seek, stream_flush, stream_eof,  stream_stat, module_name};
    dir_adapter_calls = {dir_open, dir_close, dir_stat, dir_next, dir_rewind, file_stat, module_name};
}
