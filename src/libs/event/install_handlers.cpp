// InstallEventHandler: the display's, the global and the plug-in types' handler slots from one table,
// with the purging of queued events whose handler goes, and what the platform must be told when the
// drop, clipboard, close and network handlers change.
#include "libs/event/install_handlers.h"

#include <cctype>
#include <string>
#include <vector>

#include "display/display_backend.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/object.h"
#include "events/event_loop.h"
#include "events/event_posting.h"
#include "gfx/adapter_call.h"
#include "os/qmos_timer.h"
#include "platform/qmos_clipboard.h"
#include "platform/qmos_window.h"
#include "runtime/attributes.h"
#include "runtime/command.h"

namespace {

// Swaps the script functions that answer events. install_event_handlers walks the display, global
// and user-type slots twice: the first pass reads and checks the table's fields, the second
// exchanges registry references and purges queued events. It then compares the slots with what it
// noted at the start to decide what the platform and the tick timer must hear. A name's position
// here is its global slot index, so this order must match the GLOBAL_ constants.
const char *const kGlobalNames[GLOBAL_HANDLER_COUNT] = {
    "onsampleloop", "onsampleend", "onmusicend", "onarexx", "onconnect", "ondisconnect",
    "onreceivedata", "onreceiveudpdata", "onvideoend", "onusermessage", "fillmusicbuffer",
    "runfinished", "directorychanged", "runoutput"};

struct Change {
    evtfuncinfo *slot;
    int kind; // 0 remove, 1 install
    int ref;  // the new function's reference
};

// Asked once before and once after the slots change, so that the caller can see the first network
// handler arrive or the last one go.
bool network_installed() {
    for (int i : {GLOBAL_ON_CONNECT, GLOBAL_ON_DISCONNECT, GLOBAL_ON_RECEIVE_DATA, GLOBAL_ON_RECEIVE_UDP})
        if (global_handler_slot(i)->func_ref >= 0) return true;
    return false;
}

// Reads one field: 0 absent, 1 a number (remove), 2 a function (left on the stack), -1 other.
int read_field(qmVmState *L, const char *name) {
    push_raw_field(L, 1, name);
    switch (vm_type(L, -1)) {
    case QM_TNIL: vm_set_top(L, -2); return 0;
    case QM_TNUMBER: vm_set_top(L, -2); return 1;
    case QM_TFUNCTION: return 2;
    default: vm_set_top(L, -2); return -1;
    }
}

// Purges before releasing, so that no queued event is left with a reference that is already given
// up. A caller passes -1 for the half of the slot that is not being dropped.
void release_purged(qmVmState *L, int func_ref, int data_ref) {
    evtfuncinfo probe{func_ref, data_ref};
    event_purge_queued(L, EVENT_PURGE_SLOT, &probe);
    ref_release(L, VM_REGISTRY_INDEX, func_ref);
    ref_release(L, VM_REGISTRY_INDEX, data_ref);
}

} // namespace

const char *global_handler_name(int index) {
    return index >= 0 && index < GLOBAL_HANDLER_COUNT ? kGlobalNames[index] : nullptr;
}

int install_event_handlers(qmVmState *L) {
    // Taken before any field is pushed, so it counts only the script's arguments. Two or more
    // means user data was given, even if it is Nil.
    const int nargs = vm_get_top(L);
    if (vm_type(L, 1) != QM_TTABLE) {
        set_error_number(1);
        return ERR_TABEXPECTED;
    }
    displayarrayinfo *d = current_display;
    vm_hold_object(d); // the current display is used to the end, whatever the reads on the way run
    const int drop_slot = display_handler_index("ondropfile");
    const int clip_slot = display_handler_index("clipboardchange");
    // Noted before the slots change; -1 stands for no handler, also when there is no display.
    const int old_drop = d ? d->handlers[drop_slot].func_ref : -1;
    const int old_clip = d ? d->handlers[clip_slot].func_ref : -1;
    const bool had_network = network_installed();

    // every name is checked before any slot changes, so a bad value changes nothing
    std::vector<std::pair<evtfuncinfo *, int>> wanted; // slot, 1 function / 0 remove
    // Notes what a field asks for without touching its slot. An absent field adds nothing to
    // wanted, so that handler stays as it is.
    auto consider = [&](evtfuncinfo *slot, const char *name) -> int {
        const int kind = read_field(L, name);
        if (kind < 0) {
            set_error_number(1);
            return ERR_FUNCEXPECTED;
        }
        // Only a function is still on the stack here. It is dropped now and read again when
        // applied, so no reference exists yet if a later name fails the check.
        if (kind == 2) vm_set_top(L, -2);
        if (kind > 0) wanted.emplace_back(slot, kind == 2 ? 1 : 0);
        return 0;
    };
    std::vector<std::string> names;
    if (d)
        for (int i = 0; i < DISPLAY_HANDLER_COUNT; ++i)
            if (int rc = consider(&d->handlers[i], display_handler_name(i))) return rc;
    for (int i = 0; i < GLOBAL_HANDLER_COUNT; ++i)
        if (int rc = consider(global_handler_slot(i), kGlobalNames[i])) return rc;
    for (qmUserEventType *t = user_event_types(); t; t = t->next) {
        // The second walk skips by the same test, which keeps names[k] in step with the types.
        if (t->removed || !t->name) continue;
        std::string lower(t->name);
        for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(lower);
        if (int rc = consider(&t->handler, names.back().c_str())) return rc;
    }

    // apply, in the same order
    int n = 0;
    auto apply = [&](evtfuncinfo *slot, const char *name) {
        // wanted was filled in this same walking order, so one cursor is enough. If it holds slots
        // 2 and 5, slots 0 and 1 return here, slot 2 takes the first entry, 3 and 4 return, and 5
        // takes the second.
        if (n >= int(wanted.size()) || wanted[n].first != slot) return;
        const int install = wanted[n++].second;
        if (slot->func_ref >= 0) release_purged(L, slot->func_ref, -1);
        slot->func_ref = -1;
        // Old user data goes when the handler is removed or new data was given. Installing with
        // the table alone keeps the data already in the slot.
        if (!install || nargs >= 2) {
            release_purged(L, -1, slot->data_ref);
            slot->data_ref = -1;
        }
        if (install) {
            push_raw_field(L, 1, name);
            slot->func_ref = ref_create(L, VM_REGISTRY_INDEX);
            if (nargs >= 2) {
                // Each slot makes its own reference to the user data, so releasing one slot's
                // reference later leaves the others valid.
                vm_push_copy(L, 2);
                slot->data_ref = ref_create(L, VM_REGISTRY_INDEX);
            }
        }
    };
    if (d)
        for (int i = 0; i < DISPLAY_HANDLER_COUNT; ++i) apply(&d->handlers[i], display_handler_name(i));
    for (int i = 0; i < GLOBAL_HANDLER_COUNT; ++i) apply(global_handler_slot(i), kGlobalNames[i]);
    size_t k = 0;
    for (qmUserEventType *t = user_event_types(); t; t = t->next) {
        if (t->removed || !t->name) continue;
        apply(&t->handler, names[k++].c_str());
    }

    if (d) {
        d->close_handled = d->handlers[display_handler_index("closewindow")].func_ref >= 0 ? 1 : 0;
        const int drop_now = d->handlers[drop_slot].func_ref;
        // Going from no handler to one, or back, shows here because -1 never equals a valid
        // reference.
        if (drop_now != old_drop) {
            if (have_display_adapter()) {
                if (d->platform_data) run_hooks(L, 4, d->platform_data, drop_now >= 0 ? 1 : 0);
            } else if (d->open) {
                if (int rc = qmos_enable_file_drop(d)) return rc;
            }
        }
        if (!have_display_adapter()) {
            if (d->handlers[clip_slot].func_ref != old_clip) qmos_watch_clipboard(d);
        } else if (d->platform_data) {
            // the adapter's window decides by this whether a click on its close box quits
            using SetAttrsFn = void (*)(void *, const qmTagItem *);
            // The pair of zeros ends the tag list.
            const qmTagItem tags[] = {{1, d->close_handled}, {0, 0}};
            gfxa::call<SetAttrsFn>(display_adapter()->SetDisplayAttributes, d->platform_data, tags);
        }
    }

    const bool has_network = network_installed();
    // The claim follows the group, not the single handler: adding a disconnect handler beside a
    // connect handler claims nothing more, and the release waits until all four slots are empty.
    if (has_network && !had_network) {
        if (int rc = qmos_claim_tick_timer(L, QMOS_TICK_EVENTS)) return rc;
    } else if (!has_network && had_network) {
        qmos_release_tick_timer(L, QMOS_TICK_EVENTS);
    }
    auto on = [](int slot) { return global_handler_slot(slot)->func_ref >= 0 ? 1 : 0; };
    // Pairs of attribute number and 0 or 1, ended by the last 0. They are sent on each successful
    // call, changed or not.
    set_runtime_attrs(L, 12, on(GLOBAL_ON_SAMPLE_LOOP), 13, on(GLOBAL_ON_SAMPLE_END), 18, on(GLOBAL_ON_MUSIC_END),
                      23, on(GLOBAL_ON_VIDEO_END), 0);
    return 0;
}
