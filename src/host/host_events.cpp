// The system table's event entries: plug-in event types, input posting, one pass of the event
// machinery, pumping and waiting, and the timer adapter.
#include "display/display_blit.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "events/event_posting.h"
#include "host/host.h"
#include "runtime/services.h"

namespace {

bool shutting_down() { return event_shutting_down && event_shutting_down(); }

} // namespace

int host_register_event_type(const char *name, qmPluginEventFill fill) {
    return register_user_event(name, 0, fill, nullptr, nullptr, nullptr, 0);
}

int host_register_event_type_ex(const char *name, int mode, const qmPluginEventCallbacks *cb, int flags) {
    qmPluginEventCallbacks none{};
    if (!cb) cb = &none;
    return register_user_event(name, mode, cb->fill, cb->push, cb->finish, cb->freedata, flags & 1);
}

// Posts come from any thread; only the main thread, which sets and clears it, reads the main state
// (the input of another thread is handed to the main thread, which needs no state to hand it).
int host_post_event(int code, void *data) {
    return post_adapter_event(on_main_thread() ? program_main_state : nullptr, code, data);
}

int host_post_event_state(qmVmState *L, int code, void *data) {
    return post_adapter_event(L || !on_main_thread() ? L : program_main_state, code, data);
}

int host_run_event_loop(qmVmState *L, int flags) {
    if (shutting_down() || !L) return 0;
    if (flags & 2) display_draw_video_frames(L);
    int code = 0;
    if (pump_events(L, flags, &code)) return code ? code : ERR_USERABORT;
    if (flags & 1) {
        int rc = run_event_loop(L, 2);
        if (rc > 1) return rc;
        if (event_end_flag()) return ERR_USERABORT;
    }
    return 0;
}

int host_pump_events(qmVmState *L, int flags, int *code) {
    int scratch = 0;
    if (!code) code = &scratch;
    *code = 0;
    if (shutting_down() || !L) return 0;
    if (pump_events(L, flags, code)) return 1;
    if (flags & 0x10) {
        int rc = run_event_loop(L, 2);
        if (rc > 1) {
            *code = rc;
            return 1;
        }
    }
    return 0;
}

int host_wait_event(qmVmState *L, int flags) {
    if (shutting_down() || !L) return 0;
    return wait_platform_event(L, flags);
}

int host_run_timer_handler(qmVmState *L, void *timer) {
    return timer_adapter_fired(L ? L : program_main_state, timer);
}

int host_set_timer_adapter(qmPluginInfo *info, uint32_t flags) { return install_timer_adapter(info, flags); }

int host_deliver_event(qmVmState *L, int type, void *data) {
    return fire_user_event(L ? L : program_main_state, type, data);
}

int host_find_event_type(const char *name, const qmTagItem *tags) { return user_event_handler(name, tags); }

int host_disable_event_type(int type) { return remove_user_event(type) ? 1 : 0; }
