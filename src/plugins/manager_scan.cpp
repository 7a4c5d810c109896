// Finding plug-in files at start-up: the temporary directory of appended plug-ins first, then the
// executable's directory and, for a program that is not linked, its "Plugins" subdirectory. Files are
// bound at once, or only registered when their name starts with "_" or the skip list names them.
#include <cstdio>
#include <cstring>

#include "charset/encoding.h"
#include "engine/errcodes.h"
#include "os/qmos_files.h"
#include "plugins/manager_internal.h"
#include "runtime/attributes.h"
#include "runtime/errors.h"
#include "runtime/services.h"

namespace {

bool skip_list_names(const char *list, const char *name) {
    for (const char *item = list; item && *item; item += std::strlen(item) + 1) {
        if (item[0] == '*') return true;
        char wanted[PLUGIN_NAME_SIZE];
        copy_string_bounded(wanted, sizeof wanted, item);
        if (!has_plugin_extension(wanted)) append_string_bounded(wanted, sizeof wanted, ".qmp");
        if (text_compare_nocase(wanted, name) == 0) return true;
    }
    return false;
}

// dir + "/" + name, false when that does not fit (a cut path would name another file).
bool join_path(char *out, int size, const char *dir, const char *name) {
    const size_t n = std::strlen(dir);
    const char *sep = n && dir[n - 1] != '/' ? "/" : "";
    const int len = std::snprintf(out, size_t(size), "%s%s%s", dir, sep, name);
    return len >= 0 && len < size;
}

void print_reason(int code) {
    if (runtime_attrs.quiet) return;
    char text[ERROR_TEXT_SIZE], line[ERROR_TEXT_SIZE + 64];
    get_error_text(code, text, sizeof text);
    fill_message(message_text(MSG_REASON), text, 0, line, sizeof line);
    console_printf("%s", line);
}

// Registers the file for loading on demand unless a node of its name is known already.
int register_file(const char *name, const char *path) {
    char node_name[PLUGIN_NAME_SIZE];
    plugin_node_name(name, node_name, sizeof node_name);
    if (plugin_node_named(node_name)) return 0;
    return plugin_list_append(node_name, path) ? 0 : ERR_MEM;
}

int scan_directory(const char *dir, const qmPluginScan *scan, int *count) {
    qmos_dirlock *lock = qmos_lock_dir(dir, 1);
    if (!lock) return 0;
    int rc = 0;
    const char *entry = nullptr;
    int is_dir = 0;
    qmFileInfo info{};
    while (!rc && qmos_next_dir_entry(lock, &entry, &is_dir, &info)) {
        if (is_dir || !has_plugin_extension(entry)) continue;
        if (count) {
            (*count)++;
            continue;
        }
        char name[PLUGIN_NAME_SIZE];
        char path[PLUGIN_PATH_SIZE];
        if (copy_string_bounded(name, sizeof name, entry) && join_path(path, sizeof path, dir, name)) {
            if (name[0] == '_' || skip_list_names(scan->skip_list, name)) {
                rc = register_file(name, path);
            } else {
                qmPluginNode *node = nullptr;
                const int lrc = load_plugin(path, 0, &node);
                if (lrc && lrc != ERR_USERABORT) print_reason(lrc);
            }
        }
        if (!rc && scan->progress_step && scan->progress_step()) rc = ERR_USERABORT;
    }
    qmos_unlock_dir(lock);
    return rc;
}

} // namespace

int scan_plugins(const qmPluginScan *scan, int *count) {
    if (count) *count = 0;
    if (!scan) return 0;
    if (scan->temp_dir && scan->temp_dir[0]) {
        if (int rc = scan_directory(scan->temp_dir, scan, count)) return rc;
    }
    if (!scan->program_path) return 0;
    char dir[PLUGIN_PATH_SIZE];
    if (!copy_string_bounded(dir, sizeof dir, scan->program_path)) return 0;
    char *end = path_part(dir);
    if (end == dir) return 0; // no directory part
    *end = 0;
    if (int rc = scan_directory(dir, scan, count)) return rc;
    if (scan->linked) return 0;
    char plugins[PLUGIN_PATH_SIZE];
    if (!join_path(plugins, sizeof plugins, dir, "Plugins")) return 0;
    return scan_directory(plugins, scan, count);
}
