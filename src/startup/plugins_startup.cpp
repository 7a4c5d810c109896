// Start-up's share of plug-ins: hooks of the manager installed once, the scan of the plug-in
// directories and the registration that follows it, the requirement path that REQUIREPLUGINS,
// REQUIRETAGS and declared plug-ins take, and the information file asked for on the command line.
#include "startup/plugins_startup.h"

#include <cstdio>
#include <new>
#include <vector>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "host/host.h"
#include "media/audio/audio.h"
#include "media/image/image_codec.h"
#include "media/image/image_export.h"
#include "os/qmos.h"
#include "plugins/adapters.h"
#include "plugins/manager.h"
#include "plugins/plugins.h"
#include "runtime/errors.h"
#include "runtime/services.h"
#include "startup/declared.h"
#include "startup/options.h"
#include "startup/startup.h"

namespace {

qmPluginScan startup_scan(const qmStartupInfo *startup) {
    return {startup->program_path, startup_state.plugin_dir[0] ? startup_state.plugin_dir : nullptr,
            startup_state.linked, option_switches.skip_plugins, progress_step};
}

// A required plug-in: the tags of REQUIRETAGS or of the declaration become the name/value list that
// RequirePlugin reads; the flag bits it leaves in the out word go to the caller.
int require_for_startup(qmVmState *L, const char *name, int version, int revision,
                        const qmDeclaredTagList *tags, int *flags) {
    std::vector<qmRequireTag> list;
    if (tags) {
        try {
            list.reserve(size_t(tags->count > 0 ? tags->count : 0) + 1);
        } catch (const std::bad_alloc &) {
            return ERR_MEM;
        }
        for (int i = 0; i < tags->count; i++) {
            const qmDeclaredTag &t = tags->tags[i];
            list.push_back({t.name, t.text, t.text ? 0 : t.number});
        }
        list.push_back({nullptr, nullptr, 0});
    }
    int out = 0;
    const int rc = require_plugin(L, name, version, revision, 0, 0, 0, tags ? list.data() : nullptr, &out);
    if (flags) *flags |= out;
    return rc;
}

void register_body(qmVmState *L, void *data) {
    *static_cast<int *>(data) = register_all_plugins(L);
}

// The plug-in information files the command line asked for. Start-up goes on without them; a file
// that does not open, or did not take all of its dump, is said on standard error, as the user asked
// for it.
void dump_if_asked() {
    const struct {
        const char *file;
        int with_help;
    } dumps[] = {{option_switches.plugin_info, 0}, {option_switches.plugin_info_help, 1}};
    for (const auto &d : dumps) {
        const int rc = d.file ? dump_plugin_info(d.file, d.with_help) : 0;
        if (!rc) continue;
        char text[512];
        get_error_text(rc, text, sizeof text);
        // the message of a file that does not open names it already
        if (rc == ERR_WRITEFILE)
            std::fprintf(stderr, "QuillmerePlayer: %s\n", text);
        else
            std::fprintf(stderr, "QuillmerePlayer: %s: %s\n", d.file, text);
    }
}

} // namespace

void install_plugin_startup_hooks() {
    host_root_table = plugin_host_api(); // the record every plug-in is bound with
    install_plugin_manager_hooks();
    install_adapter_calls();
    install_gfx_image_hooks();   // alpha channels of loaded pictures become bitmap handles
    install_image_codecs();      // the built-in image readers, the picture probe and image saving
    install_image_export_hook(); // plug-ins' bitmap rectangles as ARGB
    declared_services.require_plugin = require_for_startup;
    host_register_temp_file = register_temp_file; // files plug-ins ask to have deleted at exit
    host_audio_adapter_hook = install_audio_adapter;
    declared_services.adapter_window = open_adapter_window;
}

int count_startup_plugins(const qmStartupInfo *startup) {
    const qmPluginScan scan = startup_scan(startup);
    int count = 0;
    scan_plugins(&scan, &count);
    return count;
}

int load_startup_plugins(qmVmState *L, qmStartupInfo *startup) {
    const qmPluginScan scan = startup_scan(startup);
    if (const int rc = scan_plugins(&scan, nullptr)) return rc;
    // plug-ins register libraries and run their InitLibrary, both of which may raise
    int registered = 0;
    const int top = vm_get_top(L);
    const int rc = vm_run_protected(L, register_body, &registered);
    vm_set_top(L, top);
    if (rc || registered) return rc ? rc : registered;
    dump_if_asked();
    return 0;
}
