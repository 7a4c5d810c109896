// Collection: fill requests of custom music, fired timers, object notifications, mouse moves,
// network activity and the platform's events become records of the script event queue.

#include <cstring>

#include "engine/errcodes.h"
#include "engine/vm.h"
#include "events/buttons.h"
#include "events/event_internal.h"
#include "events/event_posting.h"
#include "events/labels.h"
#include "os/qmos_locale.h"
#include "os/qmos_programs.h"
#include "os/qmos_timer.h"
#include "runtime/events.h"

using namespace evq;

namespace {

// Platform codes 1..33: display slot for down (or the only slot), slot for up (-1: none), script
// type, actions for down and up.
struct PlatformMap {
    int slot_down, slot_up, type;
    const char *action_down, *action_up;
};
// The row position is the platform code, so rows must stay in order and a new code needs its own
// row at its own index. A slot of -1 marks a code that queues nothing; a row left out at the end
// would be zero-filled and name slot 0, the key-down handler, instead.
const PlatformMap kPlatformMap[PLATFORM_EVENT_FIRST_PLUGIN] = {
    {-1, -1, 0, nullptr, nullptr},
    {10, 11, EVENT_DISPLAY, "OnMouseDown", "OnMouseUp"},
    {12, 13, EVENT_DISPLAY, "OnRightMouseDown", "OnRightMouseUp"},
    {0, 1, EVENT_KEY, "OnKeyDown", "OnKeyUp"},
    {4, -1, EVENT_MOVE_WINDOW, "MoveWindow", nullptr},
    {5, -1, EVENT_SIZE_WINDOW, "SizeWindow", nullptr},
    {7, -1, EVENT_DISPLAY, "InactiveWindow", nullptr},
    {3, -1, EVENT_DISPLAY, "CloseWindow", nullptr},
    {6, -1, EVENT_DISPLAY, "ActiveWindow", nullptr},
    {8, -1, EVENT_DISPLAY, "HideWindow", nullptr},
    {9, -1, EVENT_DISPLAY, "ShowWindow", nullptr},
    {15, -1, EVENT_DISPLAY, "OnWheelUp", nullptr},
    {14, -1, EVENT_DISPLAY, "OnWheelDown", nullptr},
    {16, -1, EVENT_MODE_SWITCH, "ModeSwitch", nullptr},
    {17, -1, EVENT_DROP_FILE, "OnDropFile", nullptr},
    {18, -1, EVENT_DISPLAY, "ClipboardChange", nullptr},
    {19, 20, EVENT_DISPLAY, "OnMidMouseDown", "OnMidMouseUp"},
    {21, -1, EVENT_ORIENTATION, "OrientationChange", nullptr},
    {22, -1, EVENT_DISPLAY, "ShowKeyboard", nullptr},
    {23, -1, EVENT_DISPLAY, "HideKeyboard", nullptr},
    {24, -1, EVENT_DISPLAY, "Hotkey", nullptr},
    {25, -1, EVENT_DISPLAY, "TrayIcon", nullptr},
    {26, -1, EVENT_TOUCH, "OnTouch", nullptr},
    {-1, -1, 0, nullptr, nullptr}, // 23 quit
    {-1, -1, 0, nullptr, nullptr}, // 24 main-thread call
    {27, -1, EVENT_APP_MESSAGE, "OnApplicationMessage", nullptr},
    {28, -1, EVENT_MENU_SELECT, "OnMenuSelect", nullptr},
    {29, -1, EVENT_DISPLAY, "OnDockyClick", nullptr},
    {30, -1, EVENT_KEY, "VanillaKey", nullptr},
    {31, 32, EVENT_KEY, "OnRawKeyDown", "OnRawKeyUp"},
    {33, -1, EVENT_ACCELEROMETER, "OnAccelerometer", nullptr},
    {34, -1, EVENT_GYROSCOPE, "OnGyroscope", nullptr},
    {35, -1, EVENT_DISPLAY, "ShowSystemBars", nullptr},
    {36, -1, EVENT_DISPLAY, "HideSystemBars", nullptr},
};

// must be freed by the caller: *kept), or 1000.
int append_platform(const qmPlatformEventRecord &r, size_t payload_len, bool *kept) {
    *kept = false;
    displayarrayinfo *d = r.display;
    // The range check has to come before the table lookup. A record that is dropped here is no
    // error: 0 is returned with *kept false, which leaves the payload to the caller.
    if (r.type <= 0 || r.type >= PLATFORM_EVENT_FIRST_PLUGIN || !d) return 0;
    const PlatformMap &m = kPlatformMap[r.type];
    if (m.slot_down < 0) return 0;
    // A zero state selects the up slot only where the row has one. Code 1 with state 0 gives slot
    // 11 and "OnMouseUp", while code 4 with state 0 stays at slot 4 and "MoveWindow".
    bool up = m.slot_up >= 0 && !r.state;
    int slot = up ? m.slot_up : m.slot_down;
    const evtfuncinfo &h = d->handlers[slot];
    // Tested before the append, so that events without a handler do not fill the queue.
    if (h.func_ref < 0) return 0;
    qmEvent *e = event_append(m.type);
    if (!e) return ERR_MEM;
    e->display = d;
    e->handler = h.func_ref;
    e->user_data = h.data_ref;
    e->x = r.x;
    e->y = r.y;
    e->state = r.state;
    // The time comes from the platform record and use_dispatch_time is not set, so the handler
    // sees when the event happened, not when it was dispatched.
    e->timestamp = r.seconds;
    e->object_id = display_id(d);
    copy_text(e->action, sizeof e->action, up ? m.action_up : m.action_down);
    if (m.type == EVENT_KEY) {
        e->qualifiers = r.key_extra;
        // A vanilla key's code is written directly as UTF-8 text; the two other key codes go
        // through event_key_text, which is told whether the key is a raw one.
        if (r.type == PLATFORM_EVENT_VANILLA_KEY) event_utf8(r.key_code, e->key);
        else event_key_text(r.key_code, r.type == PLATFORM_EVENT_RAW_KEY, e->key);
    }
    // For these three codes the payload moves into the queued event, because the message table is
    // built from it at dispatch. Other payloads stay with the caller, which frees them.
    if (r.payload && (r.type == PLATFORM_EVENT_DROP_FILE || r.type == PLATFORM_EVENT_APP_MESSAGE ||
                      r.type == PLATFORM_EVENT_MENU)) {
        e->payload = r.payload;
        e->payload_type = r.type;
        // collect_platform passes 0 here, which the dispatcher takes as an unknown length: it then
        // relies on the terminators inside the payload to find the end.
        e->payload_length = payload_len;
        *kept = true;
    }
    return 0;
}

// A plug-in code: the first non-removed type of that id, when its handler is installed or it pushes
// its own arguments.
int append_plugin(const qmPlatformEventRecord &r, bool *kept) {
    *kept = false;
    qmUserEventType *t = user_event_type(r.type, 0);
    // In mode 1 the event is queued even without a handler, because the dispatcher still has to
    // run the type's finish callback with the data.
    if (!t || (t->handler.func_ref < 0 && t->mode != 1)) return 0;
    qmEvent *e = event_append(EVENT_PLUGIN);
    if (!e) return ERR_MEM;
    e->handler = t->handler.func_ref;
    e->user_data = t->handler.data_ref;
    e->plugin_type = t;
    // The same pointer is stored twice: plugin_data is what the type's push, fill and finish
    // callbacks receive, and payload together with payload_type is what the release of the record
    // works with.
    e->plugin_data = r.payload;
    e->payload = r.payload;
    e->payload_type = r.type;
    e->timestamp = r.seconds;
    copy_text(e->action, sizeof e->action, t->name);
    *kept = true;
    return 0;
}

// Polls the network objects, each kind only while its handler is installed: UDP objects, servers,
// connections for data, connections for disconnects.
// Notifications 10 (a program run ended) and 13 (a callback request). 0 or 1000.
int collect_run_notice(qmVmState *L, int type, const qmidinfo &obj, int value) {
    // What the handle points to depends on the type: a block starting with two registry references
    // (handler, then user data) for a callback request, a run record otherwise.
    void *record = obj.handle;
    if (!record) return 0;
    if (type == QMOS_EVENT_CALLBACK) {
        const int *refs = static_cast<const int *>(record);
        qmEvent *e = event_append(EVENT_RUN_CALLBACK);
        if (!e) {
            // No event took over the request, so its two references and its block have to be
            // released here. Without a VM state there is no registry to release the references
            // from, and only the block is freed.
            if (L) {
                ref_release(L, VM_REGISTRY_INDEX, refs[0]);
                ref_release(L, VM_REGISTRY_INDEX, refs[1]);
            }
            qmos_free(record);
            return ERR_MEM;
        }
        e->handler = refs[0];
        e->user_data = refs[1];
        e->payload = record;
        e->payload_type = PLATFORM_EVENT_FIRST_PLUGIN - 1; // freed plainly
        e->object_id = qmidinfo{0, record};
        // The notification brings no time of its own, so the timestamp is taken when the handler
        // is called.
        e->use_dispatch_time = 1;
        copy_text(e->action, sizeof e->action, "RunCallback");
        return 0;
    }
    // a run freed meanwhile (its library shut down) has nothing left to report
    qmRunInfo info{};
    if (!run_services.run_info || !run_services.run_info(record, &info)) return 0;
    const evtfuncinfo &h = g_global[GLOBAL_RUN_FINISHED];
    // Nobody will be told about this run, so its record is freed at once. When an event is queued
    // instead, the record travels in e->object and is freed together with the event.
    if (h.func_ref < 0 || info.no_notice) {
        free_run(L, record);
        return 0;
    }
    qmEvent *e = event_append(EVENT_RUN_FINISHED);
    if (!e) {
        free_run(L, record);
        return ERR_MEM;
    }
    e->object = record;
    e->object_id = qmidinfo{0, record};
    e->handler = h.func_ref;
    e->user_data = h.data_ref;
    // The "returncode" of the message table does not come from this value: the dispatcher asks the
    // run record for it again.
    e->value1 = value;
    e->use_dispatch_time = 1;
    copy_text(e->action, sizeof e->action, "RunFinished");
    return 0;
}

// Returns 0 or 1000. The order of the table is the order in the queue: when a connection has both
// data and a disconnect due in one pass, OnReceiveData is queued ahead of OnDisconnect.
int collect_network() {
    const qmNetworkEventServices &net = network_event_services;
    struct Kind {
        void **head;
        int slot, type;
        const char *action;
    } kinds[] = {
        {net.udp_objects, GLOBAL_ON_RECEIVE_UDP, EVENT_RECEIVE_UDP, "OnReceiveUDPData"},
        {net.servers, GLOBAL_ON_CONNECT, EVENT_CONNECT, "OnConnect"},
        {net.connections, GLOBAL_ON_RECEIVE_DATA, EVENT_RECEIVE_DATA, "OnReceiveData"},
        {net.connections, GLOBAL_ON_DISCONNECT, EVENT_DISCONNECT, "OnDisconnect"},
    };
    for (const Kind &k : kinds) {
        const evtfuncinfo &h = g_global[k.slot];
        // Checked before any polling, so that without a handler the objects of that kind are not
        // polled at all.
        if (!k.head || h.func_ref < 0) continue;
        for (auto *node = static_cast<qmObjectNode *>(*k.head); node; node = node->next) {
            // Filled in by poll_accept only; it ends up in object2, from which the dispatcher
            // takes "clientid". For the other kinds it stays null.
            void *client = nullptr;
            int due = 0;
            // A poll function that is not installed counts as nothing due.
            switch (k.type) {
            case EVENT_RECEIVE_UDP: due = net.poll_udp && net.poll_udp(node); break;
            case EVENT_CONNECT: due = net.poll_accept && net.poll_accept(node, &client); break;
            case EVENT_RECEIVE_DATA: due = net.poll_data && net.poll_data(node); break;
            default: due = net.poll_disconnect && net.poll_disconnect(node); break;
            }
            if (!due) continue;
            qmEvent *e = event_append(k.type);
            if (!e) return ERR_MEM;
            e->object = node;
            e->object2 = client;
            e->object_id = node->header.id;
            e->handler = h.func_ref;
            e->user_data = h.data_ref;
            e->use_dispatch_time = 1;
            copy_text(e->action, sizeof e->action, k.action);
        }
    }
    return 0;
}

// The platform events: each is taken out of the queue and handled without holding it, since a
// main-thread call and a payload's free callback are a plug-in's code and may wait for a thread of the
// plug-in that is posting. 0, 1003 for a quit request, or the first error.
int collect_platform(qmVmState *L) {
    expire_platform_events(L);
    int result;
    {
        // Held for the label pass and the start of the platform pass only. The scope must close
        // before the loop below, which runs plug-in code.
        PlatformEventsLock hold;
        // label events read the platform events without taking them; the pass takes what they saw
        result = label_pass(L);
        begin_platform_pass();
    }
    // Ends the pass on every way out of the function, so that each begin_platform_pass has its
    // end.
    struct PassEnd {
        ~PassEnd() { end_platform_pass(); }
    } pass_end;
    int taken = 0;
    // The result is tested before the next record is taken: after an error, a failed label pass
    // included, the remaining records stay in the platform queue instead of being removed and
    // lost.
    for (qmPlatformEventRecord r{}; !result && take_platform_event(&r); taken++) {
        // A quit ends the pass before later records are looked at. run_event_loop turns this code
        // into the script end flag and a plain return of 0.
        if (r.type == PLATFORM_EVENT_QUIT) {
            event_free_payload(L, r.type, r.payload);
            result = ERR_USERABORT;
            break;
        }
        if (r.type == PLATFORM_EVENT_CALL) {
            int rc = 0;
            if (r.payload) {
                auto *c = static_cast<qmMainCall *>(r.payload);
                c->free_arg = nullptr; // the call owns its argument from here
                if (c->fn) rc = c->fn(L, c->arg);
            }
            event_free_payload(L, r.type, r.payload);
            // A failing call stops the pass like any other error, with its own code as the result.
            result = rc;
            continue;
        }
        bool kept = false;
        int rc =
            r.type >= PLATFORM_EVENT_FIRST_PLUGIN ? append_plugin(r, &kept) : append_platform(r, 0, &kept);
        // a press or release may also hit one of the display's buttons
        const int mouse = r.type == PLATFORM_EVENT_LEFT_BUTTON     ? 0
                          : r.type == PLATFORM_EVENT_RIGHT_BUTTON  ? 1
                          : r.type == PLATFORM_EVENT_MIDDLE_BUTTON ? 2
                                                                   : -1;
        // Runs whether or not the display has a mouse handler, since append_platform returns 0 in
        // both cases. With both present, a left press queues "OnMouseDown" first and the button's
        // event after it.
        if (!rc && mouse >= 0 && r.display)
            rc = buttons_press_pass(L, r.display, mouse, r.state, r.x, r.y, r.seconds);
        // Comes after both passes and also on an error, so that a payload no event took over is
        // freed exactly once.
        if (!kept) event_free_payload(L, r.type, r.payload);
        result = rc;
    }
    // Counts records taken, not events queued: 4096 records that no handler wanted still mark a
    // backlog, as the platform queue held memory for them.
    if (taken >= EVENT_BACKLOG) g_backlog = true;
    return result;
}

} // namespace

// One collection pass; it calls no event handler, it only queues. The order of the sources below
// is the order of their events in the queue, whatever order they happened in. The first error or a
// quit request returns at once, and what was queued before it stays in the queue for a later
// dispatch.
int collect_events(qmVmState *L, int skip_hover_labels) {
    // fill requests of custom music: at most one per pass
    if (sound_event_hooks.find_buffer_request) {
        qmidinfo owner{};
        int queued = 0;
        const int missing = sound_event_hooks.find_buffer_request(&owner, &queued);
        bool waiting = false; // a request the script has not taken yet is not repeated
        // Only a request for the same object that is not running counts as waiting. One whose
        // handler is running has been taken already, so a further request may be queued behind it.
        for (qmEvent *q = g_head; q && missing > 0 && !waiting; q = q->next)
            waiting = q->type == EVENT_FILL_MUSIC && !q->running && q->object_id.id == owner.id &&
                      q->object_id.handle == owner.handle;
        if (missing > 0 && !waiting)
            if (int rc = event_fill_music_buffer(L, 1, owner, missing, queued)) return rc;
    }

    // fired timers
    qmos_timernode *node = nullptr;
    // Walks the fired timers with node as the cursor, starting from null. kind is reset in each
    // round, so a call that reports no timer leaves QMOS_TIMER_NONE and queues nothing.
    do {
        int kind = QMOS_TIMER_NONE;
        qmidinfo owner{};
        node = qmos_next_fired_timer(node, &kind, &owner);
        if (kind == QMOS_TIMER_INTERVAL || kind == QMOS_TIMER_TIMEOUT) {
            // The owner is looked up in the script's own lists instead of being used directly: a
            // timer no longer listed there gives no event.
            qmTimer *t = find_timer(kind == QMOS_TIMER_INTERVAL ? g_intervals : g_timeouts, owner);
            if (t && t->handler >= 0) {
                qmEvent *e = event_append(kind == QMOS_TIMER_INTERVAL ? EVENT_INTERVAL : EVENT_TIMEOUT);
                if (!e) return ERR_MEM;
                // For a time-out the dispatcher unlinks and frees the timer through this pointer
                // before calling the handler. That is why the handler and user-data references are
                // copied into the event below.
                e->object = t;
                e->object_id = t->header.id;
                e->handler = t->handler;
                e->user_data = t->user_data;
                e->use_dispatch_time = 1;
                copy_text(e->action, sizeof e->action,
                          kind == QMOS_TIMER_INTERVAL ? "Interval" : "Timeout");
            }
        }
    } while (node);

    // object notifications
    for (int taken = 0;; taken++) {
        // At this point exactly 4096 notifications have been taken, as the count starts at 0. The
        // loop goes on until none is left; the flag only makes event_settle give memory back
        // later.
        if (taken == EVENT_BACKLOG) g_backlog = true;
        int type = 0, value = 0, count = 0;
        qmidinfo obj{};
        if (!qmos_next_event(&type, &obj, &value, &count)) break;
        int slot = -1;
        const char *action = nullptr;
        switch (type) {
        case 5: slot = GLOBAL_ON_SAMPLE_END, action = "OnSampleEnd"; break;
        case 6: slot = GLOBAL_ON_SAMPLE_LOOP, action = "OnSampleLoop"; break;
        case 7: slot = GLOBAL_ON_MUSIC_END, action = "OnMusicEnd"; break;
        case 8: slot = GLOBAL_ON_VIDEO_END, action = "OnVideoEnd"; break;
        case QMOS_EVENT_PLUGIN_MESSAGE: slot = GLOBAL_ON_USER_MESSAGE, action = "OnUserMessage"; break;
        case QMOS_EVENT_RUN_OUTPUT: slot = GLOBAL_RUN_OUTPUT, action = "RunOutput"; break;
        default: break;
        }
        // These two must not reach the path below: their slot is still -1, so they would be
        // dropped there without the release of references or run record that collect_run_notice
        // takes care of.
        if (type == QMOS_EVENT_RUN_EXITED || type == QMOS_EVENT_CALLBACK) {
            if (int rc = collect_run_notice(L, type, obj, value)) return rc;
            continue;
        }
        // Types 12 to 15 hand over an allocated block in the handle, which this loop owns until an
        // event takes it. For other types, such as 7 for the end of music, the handle is part of
        // the object's id and must not be freed.
        void *block = type >= 12 && type <= 15 ? obj.handle : nullptr;
        // Covers unknown types as well as known ones without a handler. The block has no event to
        // go with it and is freed here.
        if (slot < 0 || g_global[slot].func_ref < 0) {
            qmos_free(block);
            continue;
        }
        if (type == QMOS_EVENT_PLUGIN_MESSAGE) {
            qmEvent *e = event_append(EVENT_USER_MESSAGE);
            if (!e) {
                qmos_free(block);
                return ERR_MEM;
            }
            e->handler = g_global[slot].func_ref;
            e->user_data = g_global[slot].data_ref;
            // The event has to own the block for as long as it lives, because command points into
            // it. With a sender text of 3 characters, command starts at offset 4, just behind the
            // NUL.
            e->payload = block;
            e->payload_type = PLATFORM_EVENT_FIRST_PLUGIN - 1; // freed plainly
            // the message follows the sender's text and its NUL; the poster ends it with a NUL
            e->command = block ? static_cast<const char *>(block) + std::strlen(static_cast<const char *>(block)) + 1 : "";
            e->use_dispatch_time = 1;
            copy_text(e->action, sizeof e->action, action);
            continue;
        }
        if (type == QMOS_EVENT_RUN_OUTPUT) {
            if (!block) continue;
            qmEvent *e = event_append(EVENT_RUN_OUTPUT);
            if (!e) {
                qmos_free(block);
                return ERR_MEM;
            }
            e->handler = g_global[slot].func_ref;
            e->user_data = g_global[slot].data_ref;
            e->payload = block;
            e->payload_type = PLATFORM_EVENT_FIRST_PLUGIN - 1; // freed plainly
            // The run that wrote the output. The dispatcher asks for its program and arguments
            // through this pointer and leaves them empty when the run is no longer known; the text
            // itself comes from the payload.
            e->object = static_cast<qmos_RunOutput *>(block)->owner;
            e->object_id = qmidinfo{0, e->object};
            e->use_dispatch_time = 1;
            copy_text(e->action, sizeof e->action, action);
            continue;
        }
        // Only types 5 to 8 get this far. For the two sample events, value becomes "time" and
        // count becomes "starts" in the message table.
        qmEvent *e = event_append(EVENT_MEDIA);
        if (!e) return ERR_MEM;
        e->handler = g_global[slot].func_ref;
        e->user_data = g_global[slot].data_ref;
        e->object_id = obj;
        e->value1 = value;
        e->value2 = count;
        e->use_dispatch_time = 1;
        copy_text(e->action, sizeof e->action, action);
    }

    // mouse moves: one per display and pass
    for (displayarrayinfo *d = display_list; d; d = d->next)
        if (d->mouse_moved && d->handlers[2].func_ref >= 0) {
            // mouse_moved is left set here, because the hover pass at the end of the collection
            // still depends on it.
            qmEvent *e = event_append(EVENT_MOUSE_MOVE);
            if (!e) return ERR_MEM;
            e->display = d;
            e->handler = d->handlers[2].func_ref;
            e->user_data = d->handlers[2].data_ref;
            e->object_id = display_id(d);
            // The dispatcher replaces this position with that of the pointer at the time the
            // handler runs.
            e->x = d->last_mouse_x;
            e->y = d->last_mouse_y;
            e->timestamp = event_now();
            copy_text(e->action, sizeof e->action, "OnMouseMove");
        }

    if (int rc = collect_network()) return rc;

    // A quit request returns from here too, as ERR_USERABORT, so the hover passes are skipped and
    // the moved flags stay set.
    if (int rc = collect_platform(L)) return rc;

    if (!skip_hover_labels)
        if (int rc = hover_label_pass(L)) return rc;
    // Goes by the flag alone, so buttons get their hover pass even on a display without an
    // OnMouseMove handler.
    for (displayarrayinfo *d = display_list; d; d = d->next) {
        if (!d->mouse_moved) continue;
        if (int rc = buttons_hover_pass(L, d)) return rc;
        // Cleared only after the pass succeeded: if it fails, the next collection sees the move
        // again.
        d->mouse_moved = 0;
    }
    event_settle(); // a backlog that queued nothing (no handler took it) is gone already
    return 0;
}

