// The system library's plug-in commands (GetPlugins, EnablePlugin, DisablePlugin, LoadPlugin,
// HavePlugin) over the plug-in manager, and the command table of this part of the library, which also
// lists the catalog and object-data commands of the files beside this one.
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/system/plugins_commands.h"
#include "libs/system/system_parts.h"
#include "os/qmos_files.h"
#include "plugins/plugins.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

constexpr char PLUGIN_EXTENSION[] = ".qmp";
// The longest file name LoadPlugin hands the plug-in layer, which keeps it in its plug-in records.
constexpr size_t PLUGIN_FILE_MAX = PLUGIN_PATH_SIZE - 1;

bool has_extension(const char *name) {
    const size_t n = std::strlen(name);
    return n >= 4 && text_compare_nocase(name + n - 4, PLUGIN_EXTENSION) == 0;
}

// A plug-in's text in the script's text mode: UTF-8 mode takes text that is not UTF-8 as ISO 8859-1;
// the 8-bit mode converts UTF-8 text down. Text that needs no change, or cannot be converted, stays.
void table_put_text(qmVmState *L, const char *key, const char *text) {
    if (!text) text = "";
    const bool utf8 = utf8_validate_count(text, std::strlen(text), nullptr) != 0;
    char *converted = nullptr;
    if (text_utf8_mode && !utf8)
        converted = convert_encoding(text, ENCODING_ISO8859_1, ENCODING_UTF8, nullptr);
    else if (!text_utf8_mode && utf8)
        converted = convert_encoding(text, ENCODING_UTF8, ENCODING_ISO8859_1, nullptr);
    table_put_string(L, key, converted ? converted : text);
    convert_encoding_free(converted);
}

void push_file_types(qmVmState *L, const qmFileTypeEntry *entry) {
    vm_new_table(L);
    for (int i = 0; entry; entry = entry->next, i++) {
        vm_new_table(L);
        table_put_int(L, "type", entry->type);
        table_put_string(L, "name", entry->name ? entry->name : "");
        table_put_string(L, "extensions", entry->extensions ? entry->extensions : "");
        table_put_string(L, "mimetype", entry->mimetype ? entry->mimetype : "");
        table_put_uint(L, "formatid", unsigned(entry->formatid));
        table_put_uint(L, "flags", unsigned(entry->flags));
        vm_direct_set_index(L, -2, i);
    }
}

void push_plugin_record(qmVmState *L, const qmPluginNode *node, const qmPluginInfo *info) {
    vm_new_table(L);
    table_put_int(L, "version", info->version);
    table_put_int(L, "revision", info->revision);
    table_put_uint(L, "capabilities", info->capabilities);
    table_put_text(L, "name", info->name);
    table_put_text(L, "author", info->author);
    table_put_text(L, "description", info->description);
    table_put_text(L, "copyright", info->copyright);
    table_put_text(L, "url", info->url);
    table_put_text(L, "date", info->date);
    table_put_text(L, "settings", info->settings);
    table_put_text(L, "helpfile", info->helpfile);
    table_put_string(L, "modulename", info->modulename ? info->modulename : "");
    table_put_int(L, "disabled", info->disabled);
    // the path is the system's: a script gets it as it writes it, as the program's own paths, and a
    // record without it where its encoding cannot spell it ("?" in its place would name another file)
    std::string path(std::strlen(node->path) + 1, '\0');
    if (qmos_script_name(node->path, path.data(), int(path.size())))
        table_put_string(L, "path", path.c_str());
    vm_push_string(L, "filetypes");
    push_file_types(L, info->filetypes);
    vm_direct_set(L, -3);
}

const qmPluginInfo *node_info(const qmPluginNode *node) {
    return node->handle ? node->handle->info : nullptr;
}

int cmd_get_plugins(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    plugin_info_table(L);
    return 1;
}

int cmd_enable_plugin(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    return set_plugin_enabled(arg_check_string(L, 1, nullptr), 1);
}

int cmd_disable_plugin(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    return set_plugin_enabled(arg_check_string(L, 1, nullptr), 0);
}

// What LoadPlugin's options give: the three numbers it reads itself and the list of the other entries
// for the plug-in's RequirePlugin, which owns copies of the texts.
struct LoadOptions {
    int version = 0, revision = 0, skiprequire = 0;
    bool given = false;
    std::deque<std::string> texts; // stable addresses for the list
    std::vector<qmRequireTag> list;
};

// Reads the options table at index 2. 0, 1055 or 1000.
int read_load_options(qmVmState *L, LoadOptions *o) {
    if (vm_type(L, 2) <= QM_TNIL) return 0;
    arg_check_table(L, 2);
    o->given = true;
    try {
        vm_push_nil(L);
        while (vm_next(L, 2)) {
            if (vm_type(L, -2) != QM_TSTRING) return ERR_WRONGUSAGE;
            const char *key = vm_to_string(L, -2);
            int *own = std::strcmp(key, "version") == 0       ? &o->version
                       : std::strcmp(key, "revision") == 0    ? &o->revision
                       : std::strcmp(key, "skiprequire") == 0 ? &o->skiprequire
                                                              : nullptr;
            const int type = vm_type(L, -1);
            if (own) {
                if (type == QM_TBOOLEAN && own == &o->skiprequire)
                    *own = vm_to_boolean(L, -1);
                else if (type == QM_TNUMBER)
                    *own = number_to_int32(vm_to_number(L, -1));
                else
                    return ERR_WRONGUSAGE;
            } else if (type == QM_TSTRING || type == QM_TNUMBER) {
                qmRequireTag tag{o->texts.emplace_back(key).c_str(), nullptr, 0};
                if (type == QM_TSTRING)
                    tag.text = o->texts.emplace_back(vm_to_string(L, -1), vm_string_length(L, -1)).c_str();
                else
                    tag.number = vm_to_number(L, -1);
                o->list.push_back(tag);
            } else {
                return ERR_WRONGUSAGE;
            }
            vm_set_top(L, -2);
        }
        o->list.push_back({nullptr, nullptr, 0});
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    return 0;
}

// The result of RequirePlugin is the command's result: only a code passes, never a number that the
// engine would take for a count of results or a jump.
int command_result(int rc) {
    return rc >= ERR_FIRST_BUILTIN || rc < -3 ? rc : 0;
}

int cmd_load_plugin(qmVmState *L) {
    check_args(L, 1, 2, 6, 0);
    const char *name = arg_check_string(L, 1, nullptr);
    LoadOptions options;
    if (const int rc = read_load_options(L, &options)) return rc;

    std::string file = name;
    if (!has_extension(name)) file += PLUGIN_EXTENSION;
    // whole or refused: cut, the name would load another plug-in
    if (file.size() > PLUGIN_FILE_MAX) {
        set_error_string(file.c_str());
        return ERR_READFILE;
    }
    const char *path = file.c_str();

    qmPluginNode *node = nullptr;
    const int loaded = load_plugin(path, 1, &node);
    if (loaded == ERR_USERABORT) {
        // known and bound already: only a plug-in not yet required may be required now
        if (options.skiprequire || !node || node->requiredone) {
            set_error_string(file_part(path));
            return ERR_PLUGINDOUBLET;
        }
    } else if (loaded) {
        return loaded;
    } else if (const int rc = register_plugin(L, node)) {
        return rc;
    }
    const auto *tags = options.given ? options.list.data() : nullptr;
    return command_result(require_plugin(L, file_part(path), options.version, options.revision,
                                         options.skiprequire, 0, 1, tags, nullptr));
}

int cmd_have_plugin(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    const char *name = arg_check_string(L, 1, nullptr);
    const int version = arg_opt_integer(L, 2, 0);
    const int revision = arg_opt_integer(L, 3, 0);
    std::string file = name;
    if (!has_extension(name)) file += PLUGIN_EXTENSION;
    int known = 0, usable = 0;
    for (const qmPluginNode *node = plugin_list(); node; node = node->next) {
        if (text_compare_nocase(node->name, file.c_str()) != 0) continue;
        const qmPluginInfo *info = node_info(node);
        if (!info) {
            known = 1; // registered for loading on demand: there, but not yet usable
        } else if (info->version > version || (info->version == version && info->revision >= revision)) {
            known = usable = 1;
        }
        break;
    }
    vm_push_number(L, known);
    vm_push_number(L, usable);
    return 2;
}

} // namespace

void plugin_info_table(qmVmState *L) {
    vm_new_table(L);
    int index = 0;
    for (const qmPluginNode *node = plugin_list(); node; node = node->next) {
        const qmPluginInfo *info = node_info(node);
        if (!info) continue;
        push_plugin_record(L, node, info);
        vm_direct_set_index(L, -2, index++);
    }
}

int set_plugin_enabled(const char *name, int enabled) {
    std::string module = name;
    if (has_extension(name)) module.resize(module.size() - 4);
    for (const qmPluginNode *node = plugin_list(); node; node = node->next) {
        qmPluginInfo *info = node->handle ? node->handle->info : nullptr;
        if (!info || !info->modulename || text_compare_nocase(info->modulename, module.c_str()) != 0)
            continue;
        info->disabled = !enabled;
        return 0;
    }
    set_error_string(module.c_str());
    return ERR_FINDPLUGIN;
}

const qmCommandEntry system_plugin_commands[] = {
    {"OpenCatalog", cmd_open_catalog},
    {"CloseCatalog", cmd_close_catalog},
    {"GetCatalogString", cmd_get_catalog_string},
    {"GetObjectType", cmd_get_object_type},
    {"GetObjectData", cmd_get_object_data},
    {"SetObjectData", cmd_set_object_data},
    {"ClearObjectData", cmd_clear_object_data},
    {"CopyObjectData", cmd_copy_object_data},
    {"HaveObjectData", cmd_have_object_data},
    {"GetObjects", cmd_get_objects},
    {"HaveObject", cmd_have_object},
    {"GetPlugins", cmd_get_plugins},
    {"DisablePlugin", cmd_disable_plugin},
    {"EnablePlugin", cmd_enable_plugin},
    {"LoadPlugin", cmd_load_plugin},
    {"HavePlugin", cmd_have_plugin},
    {nullptr, nullptr},
};
