// The host side of plug-ins: binding one plug-in file, the list of known plug-ins and what they
// contribute (libraries, savers, serializers, call hooks), the loader lists and chains, and the root
// table of host functions. The records plug-ins see are in include/quillmere/.
#pragma once
#include <cstdint>
#include <type_traits>

#include <quillmere/qmhost.h>
#include <quillmere/qmplugin.h>

#include "engine/state.h"
#include "os/qmos_files.h"

// --- binding (binding.cpp) ---

// The host's handle of one bound plug-in.
struct pluginhandleinfo {
    uint32_t mask;      // copy of the plug-in's capabilities
    qmPluginInfo *info; // owned by the handle
    void *library;      // the dlopen handle
};

// Binds the plug-in file at path: 0 with a new handle in *out and its capability mask in *mask, or
// 1000, 1400, 1459, 1483, 1520, 1521 with the message argument stored through the error context. No
// state survives a failed binding.
int plugin_load_file(const char *path, uint32_t *mask, pluginhandleinfo **out);
// Calls ClosePlugin, closes the library (a handle without one, a test's fake, skips that) and frees the
// record (qmos_free) and the handle. Null is allowed.
void plugin_unload_file(pluginhandleinfo *handle);
qmPluginInfo *plugin_get_info(pluginhandleinfo *handle);

// Calls into a bound plug-in go through here: a plug-in whose codekind asks for the foreign-call
// bridge gets no call (this platform has no bridge) and the call yields a zero value.
template <typename F, typename... A>
auto plugin_call(const qmPluginInfo *info, F fn, A... args) -> decltype(fn(args...)) {
    using R = decltype(fn(args...));
    if (!fn || info->codekind == QM_CODEKIND_FOREIGN) {
        if constexpr (std::is_void_v<R>)
            return;
        else
            return R{};
    }
    return fn(args...);
}

// --- the plug-in list (manager.cpp) ---

constexpr int PLUGIN_NAME_SIZE = 256;
constexpr int PLUGIN_PATH_SIZE = QMOS_PATH_SIZE; // any path of the system, whole

struct qmPluginNode {
    qmPluginNode *next;
    uint32_t mask;               // 0 while only registered
    pluginhandleinfo *handle;    // null: registered, loaded on demand
    char name[PLUGIN_NAME_SIZE]; // file name with ".qmp", without a leading "_"
    char path[PLUGIN_PATH_SIZE];
    int requiredone;
};

// The first node, in the order plug-ins became known; null when none.
qmPluginNode *plugin_list();

// What the scan needs of start-up: its temporary plug-in directory (or null), whether the program is
// a linked executable, the skip list (items each ended by a zero byte, then one more; or null), and
// the progress step taken after each entry (nonzero stops the scan with 1003; may be null).
struct qmPluginScan {
    const char *program_path;
    const char *temp_dir;
    int linked;
    const char *skip_list;
    int (*progress_step)();
};
// Scans the plug-in directories; with count non-null only counts the candidate files into *count.
// 0 or 1003.
int scan_plugins(const qmPluginScan *scan, int *count);
// Appends a node for a handle bound elsewhere (load_plugin's last step; tests adopt fake plug-ins
// whose handle has no library). 0 with the node, or 1000.
int adopt_bound_plugin(pluginhandleinfo *handle, const char *name, const char *path, qmPluginNode **out);
// The first bound plug-in whose module name equals name (letter case aside); with enabled_only,
// disabled ones are passed over. Null when none.
qmPluginInfo *find_plugin_by_module(const char *name, int enabled_only);
// Binds the file unless a plug-in of that file name is known (1003 with that node); 0 with the node.
int load_plugin(const char *path, int existing, qmPluginNode **out);
// Registers what a bound plug-in contributes (libraries, savers); an unbound node is skipped.
int register_plugin(qmVmState *L, qmPluginNode *node);
// Every node in list order (start-up, after the scan); the first error is returned.
int register_all_plugins(qmVmState *L);
// Makes sure a plug-in of that module name is loaded, new enough and told that a script requires it.
int require_plugin(qmVmState *L, const char *name, int version, int revision, int skiprequire,
                   int adaptersonly, int fromloadplugin, const qmRequireTag *tags, int *out);
qmPluginInfo *find_saver(int formatid, uint32_t capability, int *index);
// The enabled serializer plug-in of that module name; null when none ("default" is the host's own JSON
// serializer, which the data encodings answer for).
qmPluginInfo *find_serializer_plugin(const char *name);
qmPluginNode *find_plugin_node(const qmPluginInfo *info);
// 1, or 0 when out of memory.
int add_file_type(qmPluginInfo *info, int type, const char *name, const char *mimetype,
                  const char *extensions, int formatid, int flags);
// 0, 1052 (the file name as error text) when the file does not open, or 1005 when it opened but did
// not take all it was given. The user asked for the file: start-up says either on standard error.
int dump_plugin_info(const char *file_name, int with_help);
// Shutdown: FreeLibrary for every plug-in whose libraries were set up (before the state closes).
void free_plugin_libraries(qmVmState *L);
// Shutdown, after the script state is closed: loader lists, file types, saver tables, every plug-in.
void unload_all_plugins();

// Call hooks that plug-ins install on native functions (through the host tables).
struct qmCallHook;
using qmCallHookFunc = int (*)(qmCallHook *hook, qmVmState *L, qmCommandFunc fn, void *user);
using qmCallHookErrorFunc = int (*)(qmCallHook *hook, qmVmState *L, int code, void *user);
qmCallHook *new_call_hook(void *unused1, void *unused2, qmCallHookFunc call, qmCallHookErrorFunc error,
                          void *user);
void free_call_hook(qmCallHook *hook);
int call_hook_add_function(qmCallHook *hook, qmCommandFunc fn);
void call_hook_set_error(qmCallHook *hook, qmCallHookErrorFunc error);
qmCallHookErrorFunc call_hook_get_error(qmCallHook *hook);
void call_hook_set_disabled(qmCallHook *hook, int disabled);
// The engine's hooks (installed as vm_plugin_call_hook and vm_plugin_hook_error).
int plugin_run_call_hook(qmVmState *L, qmCommandFunc fn, int *result);
int plugin_hook_error(qmVmState *L, int code);

// --- loader lists and chains (chains.cpp) ---

// The mode bits of chain walks: every chain but the file adapters' uses 1.
enum : int { LOADER_MODE_DEFAULT = 1, LOADER_MODE_FILEADAPTER = 2 };
enum : int { LOADER_NONE = 0, LOADER_INBUILT = 1, LOADER_NATIVE = 2, LOADER_PLUGIN = 3 };

struct qmLoaderNode {
    qmLoaderNode *next;
    qmPluginInfo *info;
};

struct qmLoaderIter {
    uint32_t capability;
    int mode;
    const char *position;
    char default_buffer[32];
    int exhausted;
    qmLoaderNode *current;
    qmLoaderNode *resume;
};

void init_loader_iter(qmLoaderIter *it, const char *chain, uint32_t capability, int mode);
int next_loader(qmLoaderIter *it);
int loader_string_allows(const char *chain, const char *name, int plugin_word_admits);
int is_builtin_loader_name(const char *name);
// "inbuilt" for 0, "native" for 1, else the plug-in's module name.
const char *loader_name(const void *identity);
int loader_list_add(qmPluginInfo *info, uint32_t capability);
void loader_list_remove(qmPluginInfo *info, uint32_t capability);
int set_loader_flags(qmPluginInfo *info, uint32_t capability, uint32_t value);
qmLoaderNode *loader_list(uint32_t capability);
void free_loader_lists();
