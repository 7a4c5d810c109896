// The display services of the host tables: display hooks (the display code's satellites), the display
// adapter's installation, attribute queries, refreshes and input from plug-ins.
#include <cstddef>

#include "display/display_backend.h"
#include "engine/errcodes.h"
#include "events/event_posting.h"
#include "host/host.h"
#include "os/qmos.h"
#include "runtime/events.h"
#include "runtime/services.h"

static_assert(sizeof(qmDisplayHookBlit) == sizeof(qmSatelliteBlit), "hook blit layout");
static_assert(offsetof(qmDisplayHookBlit, palette) == offsetof(qmSatelliteBlit, palette), "hook blit layout");
static_assert(offsetof(qmDisplayHookBlit, videomask) == offsetof(qmSatelliteBlit, video_mask), "hook blit layout");
static_assert(sizeof(qmDisplayInput) == sizeof(qmSatelliteInput), "display input layout");

namespace {
dispsatelliteinfo *sat(qmDisplayHook *hook) {
    return reinterpret_cast<dispsatelliteinfo *>(hook);
}
} // namespace

qmDisplayHook *host_add_display_hook(qmPluginId display, qmDisplayHookFunc callback, void *user,
                                     const qmTagItem *tags) {
    // the hook's callback has the satellite callback's shape: pointers and ints in the same places
    auto *s = add_display_satellite(qmidinfo{display.id, display.handle},
                                    reinterpret_cast<qmSatelliteCallback>(callback), user, tags, 0);
    return reinterpret_cast<qmDisplayHook *>(s);
}

void host_remove_display_hook(qmDisplayHook *hook) {
    remove_display_satellite(sat(hook));
}

int host_refresh_display_hook(qmDisplayHook *hook) {
    return satellite_refresh_display(program_main_state, sat(hook));
}

int host_size_display_hook(qmDisplayHook *hook, int width, int height, const qmTagItem *tags) {
    return satellite_change_size(program_main_state, sat(hook), width, height, tags);
}

int host_set_display_adapter(qmPluginInfo *info, uint32_t flags, const qmTagItem *tags) {
    return install_display_adapter(info, flags, tags);
}

int host_get_display_attrs(void *key, const qmTagItem *tags) {
    return display_get_attrs(key, tags);
}

int host_refresh_display(void *platform_data) {
    return display_refresh_by_platform_data(program_main_state, platform_data);
}

// Either way round: a display to its platform data, or platform data to the display's id.
void *host_map_display(qmPluginId *display, void *platform_data) {
    if (!display) return nullptr;
    if (platform_data) {
        const displayarrayinfo *d = find_display_by_platform_data(platform_data);
        if (!d) return nullptr;
        *display = {d->header.id.id, d->header.id.handle};
        return platform_data;
    }
    displayarrayinfo *d = nullptr;
    find_display(qmidinfo{display->id, display->handle}, &d);
    return d ? d->platform_data : nullptr;
}

namespace {

// Input of a hook from another thread, recorded on the main thread, which reads a display's input
// words without locks. The hook is looked for again there: input for one removed meanwhile is dropped.
struct HookInput {
    dispsatelliteinfo *satellite;
    int type;
    qmSatelliteInput event;
    char *names; // a drop's names, copied
};

void free_hook_input(void *arg) {
    auto *h = static_cast<HookInput *>(arg);
    qmos_free(h->names);
    qmos_free(h);
}

int hook_input_on_main(qmVmState *, void *arg) {
    auto *h = static_cast<HookInput *>(arg);
    if (h->type == 7) h->event.c = reinterpret_cast<intptr_t>(h->names);
    satellite_post_input(h->satellite, h->type, &h->event);
    free_hook_input(h);
    return 0;
}

} // namespace

// On the main thread, which alone changes the display list, the input is recorded at once; from another
// thread the hook's display is only found, and the input handed to the main thread. During shutdown,
// which calls the hooks while it closes their displays, input does nothing.
int host_post_display_input(qmDisplayHook *hook, int type, const qmDisplayInput *event) {
    if (event_shutting_down && event_shutting_down()) return 0;
    const auto *in = reinterpret_cast<const qmSatelliteInput *>(event);
    if (on_main_thread()) return satellite_post_input(sat(hook), type, in);
    if (!in) return 0;
    {
        DisplayListLock list;
        if (!display_of_satellite(sat(hook))) return ERR_FINDDISPLAY;
    }
    auto *h = static_cast<HookInput *>(qmos_alloc(int(sizeof(HookInput)), 1));
    if (!h) return ERR_MEM;
    *h = {sat(hook), type, *in, nullptr};
    if (type == 7 && in->c) {
        h->names = copy_drop_names(reinterpret_cast<const char *>(in->c));
        if (!h->names) {
            qmos_free(h);
            return ERR_MEM;
        }
    }
    return post_main_call(hook_input_on_main, h, free_hook_input);
}
