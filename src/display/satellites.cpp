// Display satellites: attachment and detachment (under the display-list mutex, from any thread), the
// notification pass (main thread), and the display services that plug-ins reach through the host
// tables: size changes, refreshes, attribute queries and input.
#include <atomic>
#include <cstring>
#include <vector>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/video_seams.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos_timer.h"
#include "runtime/events.h"

namespace {

using ListLock = DisplayListLock;

// Atomic because satellite_post_input reads it before it takes any lock; once set, input is
// dropped there.
std::atomic<int> shutting_down{0};
// While a notification pass runs, removed satellites wait here and are freed when the outermost pass
// ends: a callback may remove itself or another one, and nothing touches a freed record.
int notify_depth = 0;
// Filled and emptied under the list lock.
std::vector<dispsatelliteinfo *> removed_during_pass;

// Vertical-wait and pointer events go only to satellites that asked for them by tag; other events
// pass.
bool event_enabled(const dispsatelliteinfo *s, int event) {
    switch (event) {
    case SATEVENT_VWAIT: return s->vwait != 0;
    case SATEVENT_SET_POINTER:
    case SATEVENT_SHOW_POINTER:
    case SATEVENT_MOVE_POINTER: return s->pointer_events != 0;
    default: return true;
    }
}

void free_removed() {
    // A nested pass ends here without freeing, since an outer one may still hold these records.
    if (notify_depth != 0) return;
    std::vector<dispsatelliteinfo *> list;
    {
        ListLock lock;
        // Swapped out under the lock and freed after it, which keeps the lock short.
        list.swap(removed_during_pass);
    }
    for (dispsatelliteinfo *s : list)
        qmos_free(s);
}


// 0 when there is no bgpic or the service slot is not filled.
int bgpic_w(const displayarrayinfo *d) {
    return d->bgpic && display_services.bgpic_width ? display_services.bgpic_width(d->bgpic) : 0;
}
int bgpic_h(const displayarrayinfo *d) {
    return d->bgpic && display_services.bgpic_height ? display_services.bgpic_height(d->bgpic) : 0;
}

// where is a tag value holding the address of an int; 0 means the caller wants no answer.
void put_int(intptr_t where, int value) {
    if (where) *reinterpret_cast<int *>(where) = value;
}

// A payload of dropped file names: NUL-separated names ended by an empty name, copied with one more
// NUL so that a reader that stops at the first empty name always finds it.

} // namespace

// sat is only compared, not read, so a pointer that is in no list gives null. Takes no lock
// itself: satellite_post_input holds ListLock around it.
displayarrayinfo *display_of_satellite(const dispsatelliteinfo *sat) {
    if (!sat) return nullptr;
    for (displayarrayinfo *d = display_list; d; d = d->next)
        for (dispsatelliteinfo *s = d->satellites; s; s = s->next)
            if (s == sat) return d;
    return nullptr;
}

char *copy_drop_names(const char *names) {
    if (!names) return nullptr;
    size_t n = 0;
    // n ends at the empty name: for "a", "bc" it goes 0, 2, 5, and 7 bytes are allocated. The
    // input must end with an empty name or the scan runs on.
    while (names[n] != 0)
        n += std::strlen(names + n) + 1;
    // The copy belongs to the caller, who releases it with qmos_free.
    auto *copy = static_cast<char *>(qmos_alloc(int(n + 2), 0));
    if (!copy) return nullptr;
    std::memcpy(copy, names, n);
    copy[n] = 0;
    copy[n + 1] = 0;
    return copy;
}

void display_set_shutting_down(int on) {
    shutting_down.store(on != 0);
}

// --- attach and detach ---

dispsatelliteinfo *add_display_satellite(const qmidinfo &id, qmSatelliteCallback callback, void *user,
                                         const qmTagItem *tags, int foreign_call) {
    // The refusals come before the allocation, so none of them has anything to undo.
    if (video_seams.recording && video_seams.recording()) return nullptr;
    displayarrayinfo *d = nullptr;
    if (find_display(id, &d) != 0) return nullptr;
    if (d->bgpic && display_services.bgpic_transparent && display_services.bgpic_transparent(d->bgpic))
        return nullptr;
    if (d->hw_double_buffer) return nullptr;
    if (video_seams.attached && video_seams.attached(d)) return nullptr;
    auto *s = static_cast<dispsatelliteinfo *>(qmos_alloc(int(sizeof(dispsatelliteinfo)), 1));
    if (!s) return nullptr;
    s->callback = callback;
    s->user = user;
    s->foreign_call = foreign_call;
    s->display = d;
    // Decides what SATTAG_WIDTH and SATTAG_HEIGHT report: for a 640x480 bgpic scaled to 1280x960
    // they give 1280 and 960, while the BGPIC tags still give 640 and 480.
    const bool scaled = (d->auto_scale || d->layer_scale) && d->scaled_width > 0 && d->scaled_height > 0;
    // Tags work both ways: some write an answer through their value, others set an option from it.
    // Tag 0 ends the list and unknown tags are skipped.
    for (const qmTagItem *t = tags; t && t->tag != 0; t++) {
        switch (t->tag) {
        case SATTAG_WIDTH: put_int(t->value, scaled ? d->scaled_width : bgpic_w(d)); break;
        case SATTAG_HEIGHT: put_int(t->value, scaled ? d->scaled_height : bgpic_h(d)); break;
        case SATTAG_VWAIT: s->vwait = t->value != 0; break;
        case SATTAG_REFRESH_BRACKETING: s->refresh_bracketing = t->value != 0; break;
        case SATTAG_UNSCALED: s->unscaled = t->value != 0; break;
        case SATTAG_BGPIC_WIDTH: put_int(t->value, bgpic_w(d)); break;
        case SATTAG_BGPIC_HEIGHT: put_int(t->value, bgpic_h(d)); break;
        case SATTAG_PALETTE: s->palette_images = t->value != 0; break;
        case SATTAG_POINTER_EVENTS: s->pointer_events = t->value != 0; break;
        default: break;
        }
    }
    // Linked in only once the record is filled, so a walker holding the lock does not meet a
    // half-built one. It goes to the tail, which makes callbacks run in order of attachment.
    ListLock lock;
    dispsatelliteinfo **tail = &d->satellites;
    while (*tail)
        tail = &(*tail)->next;
    *tail = s;
    return s;
}

void remove_display_satellite(dispsatelliteinfo *satellite) {
    if (!satellite) return;
    bool found = false;
    {
        ListLock lock;
        for (displayarrayinfo *d = display_list; d && !found; d = d->next) {
            for (dispsatelliteinfo **p = &d->satellites; *p; p = &(*p)->next) {
                if (*p == satellite) {
                    *p = satellite->next;
                    // A stale exclusive satellite would match no list entry, and
                    // notify_satellites_with would then skip them all.
                    if (d->exclusive_satellite == satellite) d->exclusive_satellite = nullptr;
                    found = true;
                    break;
                }
            }
        }
        // The record keeps its next pointer while parked, so a pass standing on it can still step
        // on.
        if (found && notify_depth > 0) {
            removed_during_pass.push_back(satellite);
            return;
        }
    }
    // A satellite found in no list is not freed.
    if (found) qmos_free(satellite);
}

void free_display_satellites(displayarrayinfo *d) {
    ListLock lock;
    while (dispsatelliteinfo *s = d->satellites) {
        d->satellites = s->next;
        // The display may be torn down from within a callback, so the same parking applies as for
        // a single removal.
        if (notify_depth > 0)
            removed_during_pass.push_back(s);
        else
            qmos_free(s);
    }
    d->exclusive_satellite = nullptr;
}

// --- notification ---

void notify_satellites_with(displayarrayinfo *d, int event, qmSatellitePrepare prepare,
                            qmSatelliteFinish finish, void *user) {
    if (!d || !d->satellites) return;
    // Raised before any callback runs, so that removals from here on are parked rather than freed.
    notify_depth++;
    for (dispsatelliteinfo *s = d->satellites; s; s = s->next)
        s->notified = 0;
    // Each round searches again from the head because a callback may change the list; the notified
    // marks prevent repeats. If A removes B from A, B, C, the next search passes A and finds C.
    for (;;) {
        dispsatelliteinfo *s = d->satellites;
        while (s && (s->notified || (d->exclusive_satellite && s != d->exclusive_satellite)))
            s = s->next;
        if (!s) break;
        // marked first: the callback may remove it, and then the record is not touched again
        s->notified = 1;
        // The mark is already set, so skipping here still moves on instead of finding the same
        // satellite forever.
        if (!event_enabled(s, event)) continue;
        int stop = 0;
        // Without a prepare function, user itself is the event data. Setting stop ends the whole
        // pass, not just this satellite's turn.
        void *data = prepare ? prepare(s, user, &stop) : user;
        if (stop) break;
        if (!s->foreign_call && s->callback) s->callback(s, event, data, s->user);
        // the foreign-call bridge calls nothing on this platform
        if (finish) finish(s, user);
    }
    // Lowered first, as free_removed does nothing while the depth is above 0.
    notify_depth--;
    free_removed();
}

void notify_satellites(displayarrayinfo *d, int event, void *data) {
    notify_satellites_with(d, event, nullptr, nullptr, data);
}

void notify_satellites_size(displayarrayinfo *d, int width, int height) {
    if (!d) return;
    int data[2] = {width, height};
    notify_depth++;
    // Unlike notify_satellites_with, this asks neither event_enabled nor the exclusive satellite.
    // Reading s->next after the callback relies on the raised depth keeping a removed record
    // alive. The data array lives only for this call.
    for (dispsatelliteinfo *s = d->satellites; s; s = s->next)
        if (!s->foreign_call && s->callback) s->callback(s, SATEVENT_SIZE, data, s->user);
    notify_depth--;
    free_removed();
}

// --- services for plug-ins ---

int satellite_refresh_display(qmVmState *L, dispsatelliteinfo *satellite) {
    displayarrayinfo *d = display_of_satellite(satellite);
    if (!d) return ERR_FINDDISPLAY;
    // While this is set, notify_satellites_with passes over the display's other satellites, so its
    // events during the redraw reach this one alone.
    d->exclusive_satellite = satellite;
    if (display_services.redraw_display) display_services.redraw_display(L, d, 0);
    d->exclusive_satellite = nullptr;
    return 0;
}

int satellite_change_size(qmVmState *L, dispsatelliteinfo *satellite, int width, int height,
                          const qmTagItem *tags) {
    displayarrayinfo *d = display_of_satellite(satellite);
    if (!d) return ERR_FINDDISPLAY;
    // Tags 1 and 2 override the width and height arguments.
    for (const qmTagItem *t = tags; t && t->tag != 0; t++) {
        if (t->tag == 1) width = int(t->value);
        if (t->tag == 2) height = int(t->value);
    }
    // The bits add up: a display that is not open and has scaling on gives 0x04 + 0x02 + 0x20 =
    // 0x26.
    int flags = 0x04;
    if (!d->open) flags |= 0x02;
    if (d->scaling_on) flags |= 0x20;
    if (!display_services.change_size) return 0;
    const int code =
        display_services.change_size(L, d, DISPLAY_KEEP, DISPLAY_KEEP, width, height, d->smooth_scale, flags);
    // A failed change returns here, before any window event is posted.
    if (code) return code;
    // The window event is left out only when auto or layer scaling is chosen but scaling_on is
    // clear.
    if (!((d->auto_scale || d->layer_scale) && !d->scaling_on))
        post_platform_event(d, PLATFORM_EVENT_SIZE_WINDOW, width, height, 0, nullptr);
    return 0;
}

int display_get_attrs(void *key, const qmTagItem *tags) {
    bool by_satellite = false;
    // Tag 10 decides what key means, so the whole list is scanned for it before any tag is
    // answered; its place in the list does not matter.
    for (const qmTagItem *t = tags; t && t->tag != 0; t++)
        if (t->tag == 10 && t->value) by_satellite = true;
    displayarrayinfo *d = by_satellite ? display_of_satellite(static_cast<dispsatelliteinfo *>(key))
                                       : find_display_by_platform_data(key);
    // -1 means no display was found, as distinct from 0 tags answered.
    if (!d) return -1;
    int answered = 0;
    for (const qmTagItem *t = tags; t && t->tag != 0; t++) {
        switch (t->tag) {
        case 1: put_int(t->value, d->width); break;
        case 2: put_int(t->value, d->height); break;
        case 3: put_int(t->value, bgpic_w(d)); break;
        case 4: put_int(t->value, bgpic_h(d)); break;
        case 5: put_int(t->value, int(display_adapter_flags_word(d))); break;
        case 6: put_int(t->value, d->scaled_width); break;
        case 7: put_int(t->value, d->scaled_height); break;
        case 8: put_int(t->value, d->smooth_scale); break;
        case 9: put_int(t->value, d->handlers[17].func_ref != -1 ? 1 : 0); break;
        case 10: break;
        case 11:
            // This one writes a double, so the caller's variable must be one; the others write an
            // int.
            if (t->value) *reinterpret_cast<double *>(t->value) = d->scaling_on ? d->scale_factor : 1.0;
            break;
        // continue goes on with the loop and skips the count below: tags 1, 10 and 99 give 2.
        default: continue;
        }
        answered++;
    }
    return answered;
}

int display_refresh_by_platform_data(qmVmState *L, void *data) {
    displayarrayinfo *d = find_display_by_platform_data(data);
    if (!d) return ERR_FINDDISPLAY;
    if (display_services.redraw_display) display_services.redraw_display(L, d, 0);
    return 0;
}

namespace {

// Returns what post_platform_event returns; a payload stays the caller's unless that is 1.
int queue_input(displayarrayinfo *d, int type, int a, int b, int c, void *payload) {
    PlatformEventsLock queue;
    return post_platform_event(d, type, a, b, c, payload);
}

} // namespace

int satellite_post_input(dispsatelliteinfo *satellite, int type, const qmSatelliteInput *ev) {
    if (shutting_down.load() || !ev) return 0;
    displayarrayinfo *d = nullptr;
    {
        ListLock lock;
        d = display_of_satellite(satellite);
    }
    if (!d) return ERR_FINDDISPLAY;
    const int a = ev->a, b = ev->b;
    // Narrowed to int for states and codes; type 7 reads ev->c itself because there it carries a
    // pointer.
    const int c = int(ev->c);
    bool recorded = true;
    switch (type) {
    // A move queues no event. It only overwrites the last position and time and sets mouse_moved,
    // so quick moves do not pile up in the queue.
    case 0:
        d->last_mouse_x = a;
        d->last_mouse_y = b;
        qmos_time_now(&d->last_move_time);
        d->mouse_moved = 1;
        break;
    case 1:
    case 2:
    case 3: {
        d->last_mouse_x = a;
        d->last_mouse_y = b;
        // c is the new button state, both stored here and sent along with the event.
        int *button = type == 1 ? &d->left_button : type == 2 ? &d->right_button : &d->middle_button;
        *button = c;
        const int pe = type == 1   ? PLATFORM_EVENT_LEFT_BUTTON
                       : type == 2 ? PLATFORM_EVENT_RIGHT_BUTTON
                                   : PLATFORM_EVENT_MIDDLE_BUTTON;
        queue_input(d, pe, a, b, c, nullptr);
        break;
    }
    case 4:
        d->last_mouse_x = a;
        d->last_mouse_y = b;
        queue_input(d, c ? PLATFORM_EVENT_WHEEL_DOWN : PLATFORM_EVENT_WHEEL_UP, a, b, 0, nullptr);
        break;
    case 5:
        d->last_qualifiers = uint32_t(c);
        // Key 0 updates the qualifiers only, yet still wakes the main loop below.
        if (a == 0) break;
        // key codes outside the table change no state
        if (a > 0 && a < DISPLAY_KEY_CODES) d->key_states[a] = uint8_t(b & 0xFF);
        queue_input(d, PLATFORM_EVENT_KEY, b, c, a, nullptr);
        break;
    case 6: queue_input(d, PLATFORM_EVENT_VANILLA_KEY, 0, 0, a, nullptr); break;
    case 7: {
        // The queue gets its own copy, so the caller's buffer need not outlive this call.
        char *names = copy_drop_names(reinterpret_cast<const char *>(ev->c));
        // A null list is passed on as a null payload; only a failed copy is an error.
        if (ev->c && !names) return ERR_MEM;
        // A result of 1 means the queue now owns the names; otherwise they are freed here.
        if (queue_input(d, PLATFORM_EVENT_DROP_FILE, a, b, 0, names) != 1) qmos_free(names);
        break;
    }
    case 8:
        // Raw keys use the second half of key_states, from DISPLAY_KEY_CODES up, and code 0
        // counts. An out-of-range code is still queued.
        if (a >= 0 && a < DISPLAY_KEY_CODES) d->key_states[DISPLAY_KEY_CODES + a] = uint8_t(b & 0xFF);
        queue_input(d, PLATFORM_EVENT_RAW_KEY, b, 0, a, nullptr);
        break;
    default: recorded = false; break;
    }
    // Woken last, when the state and event are in place; an unknown type returns 0 without a wake.
    if (recorded) qmos_wake_main_loop();
    return 0;
}
