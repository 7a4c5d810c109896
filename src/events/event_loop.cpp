// Dispatch and the loop: a queued record's handler called with its message table, the passes of
// WaitEvent, CheckEvent and CheckEvents with their result tables, the pump and the wait on the platform.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "charset/encoding.h"
#include "charset/text_internal.h"
#include "display/display_backend.h"
#include "display/geometry.h"
#include "display/video_seams.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "events/buttons.h"
#include "events/event_internal.h"
#include "events/event_posting.h"
#include "events/labels.h"
#include "gfx/adapter_call.h"
#include "os/qmos_programs.h"
#include "os/qmos_timer.h"
#include "runtime/attributes.h"
#include "runtime/events.h"

using namespace evq;

namespace {

// A handler runs as a callback: a command failing inside it raises at once and ends the handler
// instead of calling the script's error function there; the error then becomes the result of the
// command that dispatched, which meets the error function at the top level.
int call_as_callback(qmVmState *L, int nargs, int nresults) {
    set_runtime_attrs(L, RT_CALLBACK_NESTING, 1, 0);
    const int rc = vm_protected_call(L, nargs, nresults, 0);
    set_runtime_attrs(L, RT_CALLBACK_NESTING, 0, 0);
    return rc;
}

// A plug-in type that pushes its own arguments: no message table; the finish callback runs after the
// handler, and also when there is no handler to call.
int call_plugin_pushed(qmEvent *e, qmVmState *L, int no_results) {
    qmUserEventType *t = e->plugin_type;
    int rc = 0;
    if (e->handler >= 0) {
        push_ref(L, e->handler);
        int n = t->push ? t->push(L, t->id, e->plugin_data) : 0;
        if (n < 0) {
            vm_set_top(L, e->stack_base);
            rc = n == -1 ? 0 : -n;
        } else {
            rc = call_as_callback(L, n, no_results ? 0 : -1);
            if (!rc && script_end_flag) rc = ERR_USERABORT;
        }
    }
    if (t->finish) t->finish(L, t->id, e->plugin_data);
    return rc;
}

} // namespace

namespace {

// Program output for the script: the text itself when it is well-formed UTF-8, else its bytes taken as
// ISO 8859-1 (a program that writes another encoding loses nothing).
std::string output_text(const char *text, size_t length) {
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    size_t i = 0;
    while (i < length) {
        const int n = utf8_legal_length(p + i, length - i);
        if (!n) break;
        i += size_t(n);
    }
    if (i == length) return std::string(text, length);
    std::string out(2 * length + 1, '\0');
    out.resize(latin1_to_utf8_into(text, out.data(), length));
    return out;
}

// "program", "args", "returncode" and "runuserdata" of a run record, and "output" of program output.
void run_message_fields(qmVmState *L, qmEvent *e) {
    qmRunInfo info{};
    const bool live = run_services.run_info && e->object && run_services.run_info(e->object, &info);
    set_cstr(L, "program", live && info.program ? info.program : "");
    set_cstr(L, "args", live && info.arguments ? info.arguments : "");
    if (e->type == EVENT_RUN_FINISHED && live && info.exit_code_known)
        set_num(L, "returncode", info.exit_code);
    if (e->type == EVENT_RUN_OUTPUT) {
        const auto *out = static_cast<const qmos_RunOutput *>(e->payload);
        const char *text = out && out->text ? out->text : "";
        const size_t length = out && out->text && out->length > 0 ? size_t(out->length) : 0;
        if (live && info.raw) set_str(L, "output", text, length);
        else {
            const std::string clean = output_text(text, length);
            set_str(L, "output", clean.data(), clean.size());
        }
    }
    if (live && info.user_data >= 0) {
        vm_push_string(L, "runuserdata");
        push_ref(L, info.user_data);
        vm_set_field(L, -3);
    }
}

// The "modifiers" of raw key events: the display's qualifier word now (a key counts as held when the
// word's validity bit and its own bit are both set) as the MOD... bit set of the event library.
int modifier_bits(uint32_t qualifiers) {
    constexpr uint32_t VALID = 0x80000000u;
    static constexpr struct {
        uint32_t qualifier;
        int modifier;
    } keys[] = {
        {0x00010000u, 1},  {0x00020000u, 2},  {0x00040000u, 4},  {0x00080000u, 8},   // shift, alt
        {0x00400000u, 16}, {0x00800000u, 32}, {0x00100000u, 64}, {0x00200000u, 128}, // control, command
    };
    if (!(qualifiers & VALID)) return 0;
    int bits = 0;
    for (const auto &k : keys)
        if (qualifiers & k.qualifier) bits |= k.modifier;
    return bits;
}

} // namespace

int call_event_handler(qmEvent *e, qmVmState *L, int no_results, int use_dispatch_time) {
    e->stack_base = vm_get_top(L);
    e->has_id = 0;
    if (e->type == EVENT_MEDIA && std::strcmp(e->action, "OnMusicEnd") == 0) {
        if (e->orphaned) return 0; // the music was freed meanwhile
        if (sound_event_hooks.mark_ended) sound_event_hooks.mark_ended(e->object_id);
    }
    qmUserEventType *pt = e->type == EVENT_PLUGIN ? e->plugin_type : nullptr;
    if (pt && pt->mode == 1) return call_plugin_pushed(e, L, no_results);
    if (e->handler < 0) return 0; // nothing to call; what follows the call still runs
    push_ref(L, e->handler);
    vm_new_table(L);
    // the loop reports the id the table got; events whose table has none report 0, never the record
    // behind a notification (a callback request's or a run's)
    bool has_id = true;
    switch (e->type) {
    case EVENT_BUTTON:
        button_message_fields(L, e);
        break;
    case EVENT_PLUGIN:
        if (pt && pt->fill) pt->fill(L, pt->id, e->plugin_data);
        has_id = false;
        break;
    case EVENT_KEY:
        set_cstr(L, "key", e->key);
        set_id(L, "id", e->object_id);
        if (std::strncmp(e->action, "OnRawKey", 8) == 0)
            set_num(L, "modifiers", e->display ? modifier_bits(display_qualifiers(e->display)) : 0);
        break;
    case EVENT_MODE_SWITCH: {
        // the switch has been made by the time the handler runs: the state and size it left
        const displayarrayinfo *d = e->display;
        const bool full = d && (d->fullscreen || d->fullscreen_scaled || d->fake_fullscreen);
        set_num(L, "mode", full ? 2 : 1);
        set_num(L, "width", d ? d->width : 0);
        set_num(L, "height", d ? d->height : 0);
        set_id(L, "id", e->object_id);
        break;
    }
    case EVENT_ORIENTATION:
        set_id(L, "id", e->object_id);
        set_num(L, "orientation", e->display ? e->display->orientation : 0);
        break;
    case EVENT_SIZE_WINDOW: {
        // in the script's units: the window of a display that scales coordinates is larger by the factor
        displayarrayinfo *d = e->display;
        const double f = d && d->scale_factor > 0 ? d->scale_factor : 1;
        set_num(L, "width", d ? static_cast<int>(d->width / f) : 0);
        set_num(L, "height", d ? static_cast<int>(d->height / f) : 0);
        set_id(L, "id", e->object_id);
        break;
    }
    case EVENT_MOVE_WINDOW:
        set_num(L, "x", e->display ? e->display->x : e->x);
        set_num(L, "y", e->display ? e->display->y : e->y);
        set_id(L, "id", e->object_id);
        break;
    case EVENT_MOUSE_MOVE: {
        // where the pointer is now, in display coordinates: the move that queued the event may be
        // older than the handler's run, and the built-in input records no position with a move
        int x = e->x, y = e->y;
        if (displayarrayinfo *d = e->display) {
            int wx = 0, wy = 0;
            display_mouse_pos(d, &wx, &wy);
            geometry_frame_to_logical(display_geometry(d), wx, wy, &x, &y);
        }
        set_num(L, "x", x);
        set_num(L, "y", y);
        set_id(L, "id", e->object_id);
        break;
    }
    case EVENT_MEDIA:
        if (std::strncmp(e->action, "OnSample", 8) == 0) { // OnSampleEnd and OnSampleLoop
            set_num(L, "time", e->value1);
            set_num(L, "starts", e->value2);
        }
        set_id(L, "id", e->object_id);
        break;
    case EVENT_DROP_FILE: {
        int x = e->x, y = e->y;
        if (e->display) geometry_frame_to_logical(display_geometry(e->display), e->x, e->y, &x, &y);
        set_id(L, "id", e->object_id);
        set_num(L, "x", x);
        set_num(L, "y", y);
        vm_push_string(L, "dropfiles");
        vm_new_table(L);
        int n = 0;
        // NUL-separated names ended by an empty name; with a known length never read past it
        const char *p = static_cast<const char *>(e->payload);
        size_t left = e->payload_length ? e->payload_length : SIZE_MAX;
        while (p && left > 0 && *p) {
            size_t len = strnlen(p, left);
            vm_push_bytes(L, p, len);
            vm_direct_set_index(L, -2, n++);
            if (len >= left) break;
            p += len + 1;
            left -= len + 1;
        }
        vm_set_field(L, -3);
        set_num(L, "numdropfiles", n);
        break;
    }
    case EVENT_CONNECT:
        has_id = false;
        set_id(L, "serverid", e->object_id);
        set_id(L, "clientid", e->object2 ? static_cast<qmObjectNode *>(e->object2)->header.id : qmidinfo{});
        break;
    case EVENT_MENU_SELECT:
        set_id(L, "id", e->object_id);
        set_cstr(L, "item", e->payload ? static_cast<const char *>(e->payload) : "");
        set_num(L, "selected", e->state);
        break;
    case EVENT_APP_MESSAGE: {
        // message, NUL, sender; a payload of known length without the sender has none
        const char *msg = "", *sender = "";
        if (const char *p = static_cast<const char *>(e->payload)) {
            const size_t n = std::strlen(p);
            msg = p;
            if (!e->payload_length || n + 1 < e->payload_length) sender = p + n + 1;
        }
        set_cstr(L, "message", msg);
        set_cstr(L, "sender", sender);
        has_id = false;
        break;
    }
    case EVENT_RUN_FINISHED:
    case EVENT_RUN_OUTPUT:
        run_message_fields(L, e);
        has_id = false;
        break;
    case EVENT_RUN_CALLBACK: has_id = false; break;
    case EVENT_FILL_MUSIC:
        set_id(L, "id", e->object_id);
        set_num(L, "samples", e->value1);
        set_num(L, "count", e->value2);
        break;
    case EVENT_USER_MESSAGE: {
        qmUserMessage m;
        if (event_split_message(e->command ? e->command : "", &m)) {
            vm_set_top(L, e->stack_base);
            return ERR_MEM;
        }
        set_str(L, "command", m.command, m.command_len);
        set_str(L, "args", m.args, m.args_len);
        set_cstr(L, "rawargs", m.rawargs);
        set_num(L, "argc", m.argc);
        std::free(m.args);
        has_id = false;
        break;
    }
    default:
        set_id(L, "id", e->object_id);
        break;
    }
    set_cstr(L, "action", e->action);
    if (e->user_data >= 0) {
        vm_push_string(L, "userdata");
        push_ref(L, e->user_data);
        vm_set_field(L, -3);
    }
    double t = use_dispatch_time ? event_now() : e->timestamp;
    set_num(L, "timestamp", t - g_start_time);
    e->has_id = has_id ? 1 : 0;
    e->reported_id = has_id ? e->object_id : qmidinfo{};
    if (!no_results) {
        vm_push_copy(L, -1);
        vm_insert(L, -3); // table below the function
    }
    if (e->type == EVENT_FILL_MUSIC) g_fill_handler = 1;
    int rc = call_as_callback(L, 1, no_results ? 0 : -1);
    g_fill_handler = 0;
    if (rc) return rc;
    if (script_end_flag) return ERR_USERABORT;
    return 0;
}

int dispatch_events(qmVmState *L, qmEvent *copy) {
    qmEvent *prev = nullptr;
    for (qmEvent *e = g_head; e;) {
        if (e->running) {
            prev = e;
            e = e->next;
            continue;
        }
        int rc = 0;
        int handler = e->handler, user_data = e->user_data;
        if (e->type == EVENT_TIMEOUT && e->object) {
            auto *t = static_cast<qmTimer *>(e->object);
            unlink_timer(&g_timeouts, t);
            free_timer(L, t);
            e->object = nullptr;
        }
        if (e->type == EVENT_LABEL) {
            label_set_jump_target(e->value1); // each label event jumps to its own label
            rc = -1;
        } else {
            e->running = 1;
            rc = call_event_handler(e, L, copy ? 0 : 1, e->use_dispatch_time);
            e->running = 0;
        }
        if (e->type == EVENT_TIMEOUT) {
            ref_release(L, VM_REGISTRY_INDEX, handler);
            ref_release(L, VM_REGISTRY_INDEX, user_data);
        }
        // the handler may have changed the queue: find the record's predecessor again
        prev = nullptr;
        for (qmEvent *p = g_head; p && p != e; p = p->next) prev = p;
        qmEvent *next = e->next;
        if (copy) {
            *copy = *e;
            copy->next = nullptr;
            copy->payload = nullptr;
            copy->reply = nullptr;
        }
        unlink_event(prev, e);
        free_event(L, e);
        event_settle();
        if (copy || rc) return rc;
        e = next;
    }
    if (copy) copy->type = 0;
    return 0;
}

namespace {

int event_result_table(qmVmState *L, int mode) {
    if (mode == 2) return dispatch_events(L, nullptr);
    qmEvent copy{};
    int top = vm_get_top(L);
    int rc = dispatch_events(L, &copy);
    if (rc) return rc;
    if (copy.type == 0) {
        if (mode == 0) return 0;
        vm_new_table(L);
        set_cstr(L, "action", "");
        set_num(L, "id", 0);
        set_num(L, "nresults", 0);
        set_num(L, "triggered", 0);
        return 1;
    }
    if (copy.handler < 0 || vm_get_top(L) <= top) {
        vm_set_top(L, top);
        vm_new_table(L);
        set_cstr(L, "action", copy.action);
        set_num(L, "id", 0);
        set_num(L, "nresults", 0);
        set_num(L, "triggered", 0);
        return 1;
    }
    // stack: top+1 the message table, above it the handler's values. The handler had the table: it is
    // written raw, so that no metamethod it was given runs inside this command
    int nres = vm_get_top(L) - (top + 1);
    if (nres > 0) {
        vm_new_table(L);
        for (int i = 0; i < nres; ++i) {
            vm_push_copy(L, top + 2 + i);
            vm_direct_set_index(L, -2, i);
        }
        vm_push_string(L, "results");
        vm_insert(L, -2);
        vm_direct_set(L, top + 1);
    }
    vm_set_top(L, top + 1);
    set_cstr(L, "action", copy.action);
    if (copy.has_id) set_id(L, "id", copy.reported_id);
    else set_num(L, "id", 0);
    set_num(L, "nresults", nres);
    set_num(L, "triggered", 1);
    return 1;
}

} // namespace

int run_event_loop(qmVmState *L, int mode) {
    if (mode == 0 && g_waitevent_running) return ERR_WRONGUSAGE;
    // cleared however the loop ends, a raise on the way included
    struct Running {
        bool on;
        explicit Running(bool wait) : on(wait) {
            if (on) g_waitevent_running = 1;
        }
        ~Running() {
            if (on) g_waitevent_running = 0;
        }
    } running(mode == 0);
    int first = mode == 2 ? 2 : 0;
    int rc = event_result_table(L, first);
    while (!rc) {
        rc = collect_events(L, 0);
        if (rc) break;
        rc = event_result_table(L, mode);
        if (mode != 0 || rc) break;
        if (script_end_flag) break;
        // a recording takes its frames from a script that never waits for the platform
        if (!(video_seams.recording && video_seams.recording())) {
            rc = wait_platform_event(L, 0);
            if (rc) break;
        }
        int code = 0;
        if (pump_events(L, 8, &code)) {
            rc = code;
            if (!code) script_end_flag = true;
            break;
        }
        rc = event_result_table(L, 0);
    }
    if (rc == ERR_USERABORT) {
        script_end_flag = true;
        return 0;
    }
    return rc;
}

int pump_events(qmVmState *L, int flags, int *code) {
    *code = 0;
    if (flags & 1) {
        double now = event_now();
        if (now - g_last_expiry >= 10) {
            expire_platform_events(L);
            g_last_expiry = now;
        }
    }
    if (qmPluginInfo *ad = display_adapter()) {
        using HandleFn = int (*)(qmVmState *, int, void *);
        const int rc = gfxa::call<HandleFn>(ad->HandleEvents, L, flags, static_cast<void *>(nullptr));
        if (rc == ERR_USERABORT) {
            script_end_flag = true;
            return 1;
        }
        *code = rc;
        return rc || script_end_flag ? 1 : 0;
    }
    if (event_builtin_handle && event_builtin_handle(L, flags, code)) {
        // The pump reports a quit once: it ends the script here, whoever pumped, so that no command
        // can turn it into a plain result and let the script run on.
        if (!*code) script_end_flag = true;
        return 1;
    }
    return script_end_flag ? 1 : 0;
}

int (*event_builtin_wait)(qmVmState *L, int flags) = nullptr;
int (*event_builtin_handle)(qmVmState *L, int flags, int *code) = nullptr;

int wait_platform_event(qmVmState *L, int flags) {
    if (qmPluginInfo *ad = display_adapter()) {
        using WaitFn = int (*)(qmVmState *, int, void *);
        int scratch[4] = {};
        return gfxa::call<WaitFn>(ad->WaitEvents, L, flags, static_cast<void *>(scratch));
    }
    if (event_builtin_wait) return event_builtin_wait(L, flags);
    int rc = qmos_wait_timeout(L, 10);
    if (rc == ERR_TIMER) { // no timer thread: sleep the step instead of spinning
        timespec ts{0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        rc = 0;
    }
    return rc;
}

// The three commands return what the loop gives: a count of results, -1 for a label jump, or an
// error code (a handler's among them), which the engine hands to the caller or the error function.
int cmd_wait_event(qmVmState *L) {
    return run_event_loop(L, 0);
}
namespace {
// CheckEvent and CheckEvents first let the platform hand over what arrived: 0 to go on, 1 when the
// command ends at once without a result (a quit request), or an error.
int check_pump(qmVmState *L) {
    if (script_end_flag) return 1;
    int code = 0;
    if (pump_events(L, 4, &code)) {
        if (code) return code;
        script_end_flag = true;
        return 1;
    }
    return 0;
}
} // namespace

int (*event_checks_suspended)() = nullptr;

int cmd_check_event(qmVmState *L) {
    const int rc = check_pump(L);
    if (rc == 1) return 0;
    if (rc) return rc;
    if (event_checks_suspended && event_checks_suspended()) return 0;
    return run_event_loop(L, 1);
}
int cmd_check_events(qmVmState *L) {
    const int rc = check_pump(L);
    if (rc == 1) return 0;
    if (rc) return rc;
    if (event_checks_suspended && event_checks_suspended()) return 0;
    return run_event_loop(L, 2);
}
