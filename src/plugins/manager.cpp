// The list of plug-ins the player knows: binding a file into its node (at once or when a script first
// requires it), the look-ups by module name, info record and saver format, the require call that
// tells a plug-in a script needs it, and the unloading of everything at shutdown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "charset/encoding.h"
#include "engine/errarg.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "plugins/manager_internal.h"
#include "runtime/attributes.h"
#include "runtime/errors.h"
#include "runtime/services.h"

namespace {

// Keeps a singly linked list of nodes in the order they were added. A node without a handle is
// registered but not yet loaded; bind_into loads its file and fills in handle, mask and path, and
// both load_plugin and require_plugin go through it, while adopt_bound_plugin takes a handle that
// already exists. The look-ups by module, info record and saver format walk from list_head and
// skip nodes without a handle, so the earliest match wins. unload_all_plugins frees the nodes, and
// pointers to nodes or info records must not be used after it.
qmPluginNode *list_head = nullptr;
// Null exactly when list_head is null; plugin_list_append and unload_all_plugins change the two
// together.
qmPluginNode *list_tail = nullptr;
// The line break before the first plug-in bound on demand, once per run.
bool ondemand_break_done = false;

// Only a regular file can be a plug-in; the open of anything else (a FIFO) could wait for ever.
bool file_opens(const char *path) {
    char native[PATH_MAX];
    struct stat st;
    if (!qmos_native_path(path, native, sizeof native, 1) || stat(native, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // stat has already turned away what is not a regular file; O_NONBLOCK keeps this open from
    // waiting if the path becomes a FIFO between the two calls.
    const int fd = open(native, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The absolute form of the path when it resolves and fits, else the path as given.
void store_path(char *field, const char *path) {
    char full[PLUGIN_PATH_SIZE];
    if (qmos_full_path(path, full, sizeof full) && full[0])
        copy_string_bounded(field, PLUGIN_PATH_SIZE, full);
    else
        copy_string_bounded(field, PLUGIN_PATH_SIZE, path);
}

// Binds the file from path into the node (a registered one, or a new one appended when node is null).
int bind_into(const char *path, qmPluginNode **node) {
    uint32_t mask = 0;
    pluginhandleinfo *handle = nullptr;
    // Loading comes before any change to the list, so a file that fails to load leaves no new node
    // and an existing node as it was.
    if (int rc = plugin_load_file(path, &mask, &handle)) return rc;
    if (!*node) {
        char name[PLUGIN_NAME_SIZE];
        plugin_node_name(path, name, sizeof name);
        *node = plugin_list_append(name, "");
        // Without a node nothing would hold the handle, so it is unloaded here before the error
        // goes back.
        if (!*node) {
            plugin_unload_file(handle);
            return ERR_MEM;
        }
    }
    (*node)->handle = handle;
    (*node)->mask = mask;
    store_path((*node)->path, path);
    return 0;
}

// The node's name without its ".qmp" equals the module name, letter case aside.
bool node_is_module(const qmPluginNode *node, const char *module) {
    char base[PLUGIN_NAME_SIZE];
    copy_string_bounded(base, sizeof base, node->name);
    const size_t n = std::strlen(base);
    // The last four characters are cut without a look at what they are: "sound.qmp" compares as
    // "sound". Shorter names cannot carry the ending and never match.
    if (n < 4) return false;
    base[n - 4] = 0;
    return text_compare_nocase(base, module) == 0;
}

void print_ondemand_break() {
    if (ondemand_break_done) return;
    // Set before the quiet test, so a quiet run counts the break as done too.
    ondemand_break_done = true;
    if (!runtime_attrs.quiet) console_printf("\n");
}

} // namespace

bool has_plugin_extension(const char *name) {
    const size_t n = std::strlen(name);
    return n > 4 && text_compare_nocase(name + n - 4, ".qmp") == 0;
}

void plugin_node_name(const char *path, char *buffer, int size) {
    const char *name = file_part(path);
    // Just one underscore goes: "_sound.qmp" is kept as "sound.qmp", "__sound.qmp" as
    // "_sound.qmp".
    if (name[0] == '_') name++;
    copy_string_bounded(buffer, size, name);
}

qmPluginNode *plugin_list() {
    return list_head;
}

// Does not look for a node of the same name; a caller that wants names to be unique has to ask
// plugin_node_named first, as load_plugin does.
qmPluginNode *plugin_list_append(const char *name, const char *path) {
    auto *node = static_cast<qmPluginNode *>(qmos_alloc(sizeof(qmPluginNode), 1));
    if (!node) return nullptr;
    copy_string_bounded(node->name, sizeof node->name, name);
    copy_string_bounded(node->path, sizeof node->path, path);
    if (list_tail)
        list_tail->next = node;
    else
        list_head = node;
    list_tail = node;
    return node;
}

qmPluginNode *plugin_node_named(const char *name) {
    for (qmPluginNode *n = list_head; n; n = n->next)
        if (text_compare_nocase(n->name, name) == 0) return n;
    return nullptr;
}

// Appends without a check for duplicates. A null handle gives a node that stays unbound with mask
// 0. On ERR_MEM *out is null and the handle has not been unloaded, so it is still the caller's to
// deal with.
int adopt_bound_plugin(pluginhandleinfo *handle, const char *name, const char *path, qmPluginNode **out) {
    char node_name[PLUGIN_NAME_SIZE];
    plugin_node_name(name ? name : "", node_name, sizeof node_name);
    qmPluginNode *node = plugin_list_append(node_name, path ? path : "");
    if (out) *out = node;
    if (!node) return ERR_MEM;
    node->handle = handle;
    node->mask = handle ? handle->mask : 0;
    return 0;
}

// Compares the module name from the info record, not the node's file name, so a node is found only
// once it is bound. Disabled plug-ins are found as well unless enabled_only is set.
qmPluginInfo *find_plugin_by_module(const char *name, int enabled_only) {
    if (!name) return nullptr;
    for (qmPluginNode *n = list_head; n; n = n->next) {
        if (!n->handle || !n->handle->info) continue;
        qmPluginInfo *info = n->handle->info;
        if (enabled_only && info->disabled) continue;
        if (info->modulename && text_compare_nocase(info->modulename, name) == 0) return info;
    }
    return nullptr;
}

qmPluginNode *find_plugin_node(const qmPluginInfo *info) {
    if (!info) return nullptr;
    for (qmPluginNode *n = list_head; n; n = n->next)
        if (n->handle && n->handle->info == info) return n;
    return nullptr;
}

// With existing set, a registered but unbound node of the same name is bound in place; otherwise a
// known name gives ERR_USERABORT with *out set to the node that is there. On a load error *out
// stays null.
int load_plugin(const char *path, int existing, qmPluginNode **out) {
    if (out) *out = nullptr;
    if (!path) path = "";
    char name[PLUGIN_NAME_SIZE];
    plugin_node_name(path, name, sizeof name);
    qmPluginNode *node = plugin_node_named(name);
    const char *from = path;
    if (node) {
        if (!existing || node->handle) {
            if (out) *out = node;
            return ERR_USERABORT;
        }
        // When the given path does not open, the path the node was registered with is used
        // instead.
        if (!file_opens(path)) from = node->path;
    }
    print_progress(message_text(MSG_LOADINGPLUGIN), path, 1);
    if (int rc = bind_into(from, &node)) {
        // the loading line is ours, so we also end it; callers add the reason when they want it
        print_failed();
        return rc;
    }
    print_done();
    if (out) *out = node;
    return 0;
}

// The capability must be one of the four saver bits. The tables are those collect_savers stored in
// the info record, so a plug-in that register_plugin has not handled yet has a null table and is
// passed over. *index is written only on success: a match in the third entry gives 2.
qmPluginInfo *find_saver(int formatid, uint32_t capability, int *index) {
    for (qmPluginNode *n = list_head; n; n = n->next) {
        if (!n->handle || !(n->mask & capability)) continue;
        const qmPluginInfo *info = n->handle->info;
        if (info->disabled) continue;
        const qmPluginSaver *table = nullptr;
        switch (capability) {
        case PLUGINCAPS_SAVEIMAGE: table = info->imagesavers; break;
        case PLUGINCAPS_SAVEANIM: table = info->animsavers; break;
        case PLUGINCAPS_SAVESAMPLE: table = info->samplesavers; break;
        case PLUGINCAPS_SAVEICON: table = info->iconsavers; break;
        default: return nullptr;
        }
        // An entry with formatid 0 ends the table; collect_savers leaves one zeroed entry for
        // this.
        for (int i = 0; table && table[i].formatid; i++) {
            if (table[i].formatid != formatid) continue;
            if (index) *index = i;
            return n->handle->info;
        }
    }
    return nullptr;
}

qmPluginInfo *find_serializer_plugin(const char *name) {
    qmPluginInfo *info = nullptr;
    for (qmPluginNode *n = list_head; n && name; n = n->next) {
        if (!n->handle || !(n->mask & PLUGINCAPS_SERIALIZE)) continue;
        info = n->handle->info;
        if (!info->disabled && info->modulename && text_compare_nocase(info->modulename, name) == 0)
            return info;
    }
    return nullptr;
}

// Works in a fixed order: bind and register the nodes whose file name matches, find the info
// record by module name and check its version, set up libraries that wait for a require, then call
// RequirePlugin at most once per node.
int require_plugin(qmVmState *L, const char *name, int version, int revision, int skiprequire,
                   int adaptersonly, int fromloadplugin, const qmRequireTag *tags, int *out) {
    char module[PLUGIN_NAME_SIZE];
    copy_string_bounded(module, sizeof module, name ? name : "");
    const size_t len = std::strlen(module);
    if (len >= 4 && text_compare_nocase(module + len - 4, ".qmp") == 0) module[len - 4] = 0;

    for (qmPluginNode *n = list_head; n; n = n->next) {
        // A node that already has a handle is not loaded or registered again.
        if (n->handle || !node_is_module(n, module)) continue;
        print_ondemand_break();
        print_progress(message_text(MSG_LOADINGPLUGIN), n->name, 1);
        int rc = bind_into(n->path, &n);
        // Registration must follow the binding, since it reads the handle and mask that bind_into
        // has just stored.
        if (!rc) rc = register_plugin(L, n);
        if (rc) {
            print_failed();
            return rc;
        }
        print_done();
    }

    qmPluginInfo *info = find_plugin_by_module(module, 0);
    // The revision counts only when the versions are equal: a demand for 2.1 turns down 2.0 but
    // accepts 3.0.
    if (!info || info->version < version || (info->version == version && info->revision < revision)) {
        // The 32 extra bytes hold ".qmp " (5), two 32-bit numbers of up to 11 characters each, the
        // dot and the final null, 29 in all.
        char shown[PLUGIN_NAME_SIZE + 32];
        if (version || revision)
            std::snprintf(shown, sizeof shown, "%s.qmp %d.%d", module, version, revision);
        else
            std::snprintf(shown, sizeof shown, "%s.qmp", module);
        set_error_string(shown);
        return ERR_REQUIREPLUGIN;
    }

    // register_plugin leaves these libraries out, so they are set up here. A call from loadplugin
    // sets up constants and commands; otherwise a non-zero skiprequire asks for the constants
    // alone and zero for the commands alone.
    if ((info->capabilities & PLUGINCAPS_LIBRARY) && (info->extflags[1] & QM_EXT_LIBONREQUIRE)) {
        int rc;
        if (fromloadplugin)
            rc = setup_plugin_libraries(L, info, true, true);
        else
            rc = setup_plugin_libraries(L, info, skiprequire != 0, skiprequire == 0);
        if (rc) return rc;
    }

    qmPluginNode *node = find_plugin_node(info);
    const uint32_t caps = info->capabilities;
    if (!(caps & PLUGINCAPS_REQUIRE) || skiprequire) return 0;
    if (adaptersonly && !(caps & (PLUGINCAPS_FILEADAPTER | PLUGINCAPS_DIRADAPTER))) return 0;
    if (node && node->requiredone) return 0;

    // At most two entries are filled, so a zeroed one is always left to end the list.
    qmTagItem list[3] = {};
    int i = 0;
    if (out) list[i++] = {QM_REQUIRETAG_OUTWORD, reinterpret_cast<intptr_t>(out)};
    if (tags) list[i++] = {QM_REQUIRETAG_ARGS, reinterpret_cast<intptr_t>(tags)};
    const int rc = plugin_call(info, info->RequirePlugin, L, version, revision, 0u,
                               static_cast<const qmTagItem *>(list));
    // Marked whatever the call returned, so a later require of this node returns 0 above without
    // calling the plug-in again.
    if (node) node->requiredone = 1;
    info->required = 1;
    return rc;
}

void unload_all_plugins() {
    free_loader_lists();
    free_call_hooks();
    free_serializer_adapters();
    qmPluginNode *n = list_head;
    // The list is emptied before the nodes go, so code that asks for plugin_list() during the
    // unloading finds no half-freed node.
    list_head = list_tail = nullptr;
    while (n) {
        qmPluginNode *next = n->next;
        if (n->handle) {
            // The info record is reached through the handle, so what hangs on it has to be freed
            // before the file is unloaded.
            free_plugin_contributions(n->handle->info);
            plugin_unload_file(n->handle);
        }
        qmos_free(n);
        n = next;
    }
    ondemand_break_done = false;
}
