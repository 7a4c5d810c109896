// The adapter window of start-up: display, requester and audio adapters may be installed only while
// the applet's required plug-ins start. Kept apart from the declared-object code, whose gradient
// records clash with the display headers.
#include "display/display_backend.h"
#include "events/event_posting.h"
#include "libs/event/ipc.h"
#include "media/audio/audio.h"
#include "platform/qmos_events_sdl.h"
#include "startup/plugins_startup.h"

void open_adapter_window(int open) {
    display_adapter_window(open);
    audio_adapter_window(open);
    timer_adapter_window(open);
    ipc_adapter_window(open);
}

namespace {
const int *g_shutting_down = nullptr;
}

void install_event_startup_hooks(int (**pump)(qmVmState *L), const int *shutting_down) {
    *pump = event_line_pump;
    g_shutting_down = shutting_down;
    event_shutting_down = [] { return g_shutting_down && *g_shutting_down ? 1 : 0; };
}

void start_event_glue() {
    qmos_install_event_glue();
}
