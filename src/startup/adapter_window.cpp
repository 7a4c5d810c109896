// The adapter window of start-up: display, requester and audio adapters may be installed only while
// the applet's required plug-ins start; and the display adapter's own main loop, which runs the
// applet's main chunk when the adapter has one. Kept apart from the declared-object code, whose
// gradient records clash with the display headers.
#include <atomic>

#include "display/display_backend.h"
#include "events/event_posting.h"
#include "libs/event/ipc.h"
#include "media/audio/audio.h"
#include "platform/qmos_events_sdl.h"
#include "plugins/plugins.h"
#include "startup/plugins_startup.h"

void open_adapter_window(int open) {
    display_adapter_window(open);
    audio_adapter_window(open);
    timer_adapter_window(open);
    ipc_adapter_window(open);
}

namespace {
int *g_shutting_down = nullptr; // set before any plug-in runs
}

void install_event_startup_hooks(int (**pump)(qmVmState *L), int *shutting_down) {
    *pump = event_line_pump;
    g_shutting_down = shutting_down;
    // asked by threads that post while the main thread shuts down, which sets the word atomically too
    event_shutting_down = [] {
        return g_shutting_down && std::atomic_ref<int>(*g_shutting_down).load() ? 1 : 0;
    };
}

void start_event_glue() {
    qmos_install_event_glue();
}

int adapter_main_loop(qmVmState *L, int (*callback)(qmVmState *L)) {
    qmPluginInfo *ad = display_adapter();
    if (!ad || !ad->AdapterMainLoop) return callback(L);
    // AdapterMainLoop(state, callback, the callback's argument, 0, 0): the adapter runs the callback
    // when its loop is ready and returns what the main chunk ended with
    using LoopFn = int (*)(qmVmState *, int (*)(qmVmState *), qmVmState *, int, int);
    return plugin_call(ad, reinterpret_cast<LoopFn>(ad->AdapterMainLoop), L, callback, L, 0, 0);
}
