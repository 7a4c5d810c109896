// The commands that block the script on their own: waiting for clicks and keys, waiting while a
// button or key is held, and WhileMouseOn, which keeps serving events while the pointer stays on the
// label button that triggered last. Plug-ins can lock all of them (1638).
#include "libs/event/event_waits.h"

#include "engine/errcodes.h"
#include "engine/vm.h"
#include "events/event_loop.h"
#include "events/labels.h"
#include "libs/event/event_input.h"
#include "plugins/host_hooks.h"
#include "runtime/events.h"

namespace {

// One block and one pump: 0 to go on, 1 when the wait must end (*rc: 0 for a quit request, else the
// error).
int block_and_pump(qmVmState *L, int *rc) {
    *rc = wait_platform_event(L, 1);
    if (*rc) return 1;
    int code = 0;
    if (pump_events(L, 2, &code)) {
        if (code == 0 || code == ERR_USERABORT) {
            event_set_end_flag(1);
            *rc = 0;
        } else {
            *rc = code;
        }
        return 1;
    }
    return 0;
}

// The number of platform events queued now.
int queued_events(qmVmState *L) {
    qmPlatformEventRecord r{};
    int n = 0;
    for (int next; (next = get_platform_event(L, n, &r, 0)) != 0;) n = next;
    return n;
}

// Whether a press was queued for the display at position from or later. A quick click or key stroke
// whose press and release the platform drains in one pump leaves the state up; the records stay
// queued until the wait drops them.
template <typename Match> bool press_queued(qmVmState *L, const displayarrayinfo *d, int from, Match match) {
    qmPlatformEventRecord r{};
    for (int n = from, next; d && (next = get_platform_event(L, n, &r, 0)) != 0; n = next)
        if (r.display == d && r.state && match(r)) return true;
    return false;
}

int button_event_type(int which) {
    return which == MOUSE_STATE_LEFT    ? PLATFORM_EVENT_LEFT_BUTTON
           : which == MOUSE_STATE_RIGHT ? PLATFORM_EVENT_RIGHT_BUTTON
                                        : PLATFORM_EVENT_MIDDLE_BUTTON;
}

} // namespace

int modal_locked() { return host_flags.modal_forbidden ? ERR_FORBIDMODAL : 0; }

int wait_while(qmVmState *L, const std::function<bool()> &condition) {
    while (condition()) {
        if (event_end_flag()) return 0;
        int rc = 0;
        if (block_and_pump(L, &rc)) return rc;
    }
    return 0;
}

int wait_click(qmVmState *L, int which) {
    if (int rc = modal_locked()) return rc;
    auto state = [which] { return mouse_button_state(current_display, which) != 0; };
    // a press counts when the state shows it or when its record arrived during the wait
    const int from = queued_events(L);
    const int type = button_event_type(which);
    int rc = wait_while(L, [&] {
        return !state() && !press_queued(L, current_display, from, [type](const qmPlatformEventRecord &r) {
            return r.type == type;
        });
    });
    if (!rc && !event_end_flag()) rc = wait_while(L, state);
    drop_platform_events(L, -1, 0);
    return rc;
}

int wait_key(qmVmState *L, int code, int raw) {
    if (int rc = modal_locked()) return rc;
    auto down = [code, raw] { return key_is_down(current_display, code, raw) != 0; };
    // a stroke counts when the key state shows it or when its record arrived during the wait; the
    // qualifier keys without raw answer from the qualifiers alone
    const int from = queued_events(L);
    const bool qualifier = !raw && code >= 306 && code <= 313;
    const int type = raw ? PLATFORM_EVENT_RAW_KEY : PLATFORM_EVENT_KEY;
    int rc = wait_while(L, [&] {
        return !down() && (qualifier || !press_queued(L, current_display, from, [&](const qmPlatformEventRecord &r) {
                               return r.type == type && (code == KEY_ANY || r.key_code == code);
                           }));
    });
    if (!rc && !event_end_flag()) rc = wait_while(L, down);
    drop_platform_events(L, -1, 0);
    return rc;
}

int while_button_down(qmVmState *L, int which) {
    if (int rc = modal_locked()) return rc;
    return wait_while(L, [which] { return mouse_button_state(current_display, which) != 0; });
}

int while_key_down(qmVmState *L) {
    if (int rc = modal_locked()) return rc;
    const int code = label_last_key();
    return wait_while(L, [code] { return key_is_down(current_display, code, 0) != 0; });
}

int while_mouse_on(qmVmState *L) {
    if (int rc = modal_locked()) return rc;
    qmLabelEvent *rec = label_hover_record();
    if (!rec) return 0;
    bool dispatched = false;
    for (;;) {
        rec = label_hover_record();
        if (!rec || !current_display) return 0;
        int x = 0, y = 0;
        display_mouse_coords(current_display, &x, &y);
        if (x < rec->x1 || x > rec->x2 || y < rec->y1 || y > rec->y2 || dispatched) return 0;
        if (int rc = collect_events(L, 1)) return rc == ERR_USERABORT ? (event_set_end_flag(1), 0) : rc;
        qmEvent copy{};
        int rc = dispatch_events(L, &copy);
        if (rc == -1) return -2;
        if (rc) return rc;
        dispatched = copy.type != 0;
        if (!dispatched) {
            if (int w = wait_platform_event(L, 1)) return w;
        }
        int code = 0;
        if (pump_events(L, 2, &code)) {
            if (code == 0 || code == ERR_USERABORT) {
                event_set_end_flag(1);
                return 0;
            }
            return code;
        }
    }
}
