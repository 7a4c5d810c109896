// The display services of the host tables: display hooks (the display code's satellites), the display
// adapter's installation, attribute queries, refreshes and input from plug-ins.
#include <cstddef>

#include "display/display_backend.h"
#include "events/event_posting.h"
#include "host/host.h"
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

// From any thread: the display is found, written and named by the queued event while neither the queue
// nor the display list can change (in that order, as the main thread takes them), so freeing the
// display cannot come in between. Shutdown closes displays under the list's lock and calls their hooks
// meanwhile: input then does nothing, as the hooks' own input does, and takes no lock.
int host_post_display_input(qmDisplayHook *hook, int type, const qmDisplayInput *event) {
    if (event_shutting_down && event_shutting_down()) return 0;
    PlatformEventsLock queue;
    DisplayListLock list;
    return satellite_post_input(sat(hook), type, reinterpret_cast<const qmSatelliteInput *>(event));
}
