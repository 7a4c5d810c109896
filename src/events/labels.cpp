// Label events: the records and switches, and the two passes that turn matching platform input into
// label events (type 11), whose dispatch makes the engine jump Gosub-style to the label.
#include "events/labels.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "display/display_backend.h"
#include "display/geometry.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "runtime/events.h"

namespace {

qmLabelEvent *g_head = nullptr;
// Indexed by all_index and, as type minus LABEL_CLICK_ALL, by label_enable; both must keep the
// same order.
int g_all[4];           // click, right click, over, key
int g_event_code = 0;
int g_last_key = 0;
// Points into the list without owning the record, so unlink_free resets it when that record goes.
qmLabelEvent *g_hover = nullptr;
int g_jump_target = 0;

// Adds at the tail, which keeps creation order; label_pass relies on it to let the oldest matching
// record win. Returns null when memory runs out, with the list unchanged.
qmLabelEvent *append(int type, int id) {
    auto *r = static_cast<qmLabelEvent *>(std::calloc(1, sizeof(qmLabelEvent)));
    if (!r) return nullptr;
    r->type = type;
    r->id = id;
    r->enabled = 1;
    qmLabelEvent **link = &g_head;
    while (*link) link = &(*link)->next;
    *link = r;
    return r;
}

// Ids are not checked for duplicates on creation. With two buttons 3, modify, enable and remove
// reach the older one, and the newer one is found once the older is removed.
qmLabelEvent *first_of(int type, int id) {
    for (qmLabelEvent *r = g_head; r; r = r->next)
        if (r->type == type && r->id == id) return r;
    return nullptr;
}

void unlink_free(qmLabelEvent *r) {
    qmLabelEvent **link = &g_head;
    while (*link && *link != r) link = &(*link)->next;
    if (*link) *link = r->next;
    if (g_hover == r) g_hover = nullptr;
    std::free(r->key);
    std::free(r);
}

// The length is given, so the source needs no terminator; the copy gets one because strcasecmp
// reads it later.
char *copy_key(const char *key, size_t length) {
    char *c = static_cast<char *>(std::malloc(length + 1));
    if (!c) return nullptr;
    std::memcpy(c, key, length);
    c[length] = 0;
    return c;
}

// Both edges count: x1 = 10 and x2 = 20 cover 11 columns. A rectangle with swapped corners
// contains no point.
bool inside(const qmLabelEvent *r, int x, int y) { return x >= r->x1 && x <= r->x2 && y >= r->y1 && y <= r->y2; }

int all_index(int type) {
    switch (type) {
    case LABEL_CLICK: return 0;
    case LABEL_RIGHT_CLICK: return 1;
    case LABEL_OVER: return 2;
    default: return 3;
    }
}

// The label's name for the record; with the ALL switch on the event code is set.
void label_name(const qmLabelEvent *r, char *out, size_t size) {
    static const char *const base[4] = {"ONBUTTONCLICK", "ONBUTTONRIGHTCLICK", "ONBUTTONOVER", "ONKEYDOWN"};
    const int i = all_index(r->type);
    // A click on button 3 gives ONBUTTONCLICK3, or ONBUTTONCLICKALL with event code 3 when the
    // switch is on. Without the switch the event code keeps its earlier value.
    if (g_all[i]) {
        std::snprintf(out, size, "%sALL", base[i]);
        g_event_code = r->id;
    } else {
        std::snprintf(out, size, "%s%d", base[i], r->id);
    }
}

int append_label_event(int target, int dispatch_time, double seconds) {
    qmEvent *e = event_append(EVENT_LABEL);
    if (!e) return ERR_MEM;
    e->value1 = target;
    e->display = current_display;
    e->use_dispatch_time = dispatch_time;
    e->timestamp = seconds;
    std::strncpy(e->action, "Label", sizeof e->action - 1);
    return 0;
}

} // namespace

qmLabelEvent *label_list() { return g_head; }

void label_create_button(int id, int x1, int y1, int x2, int y2) {
    for (int type : {LABEL_OVER, LABEL_CLICK, LABEL_RIGHT_CLICK})
        if (qmLabelEvent *r = append(type, id)) r->x1 = x1, r->y1 = y1, r->x2 = x2, r->y2 = y2;
}

int label_create_key(int id, const char *key, size_t length) {
    // The key is copied before the record is appended, so a failure never leaves a record without
    // a key in the list.
    char *c = copy_key(key, length);
    if (!c) return ERR_MEM;
    qmLabelEvent *r = append(LABEL_KEY, id);
    if (!r) {
        std::free(c);
        return ERR_MEM;
    }
    r->key = c;
    return 0;
}

// Takes out at most one record of each type, so a second button with the same id remains.
void label_remove_button(int id) {
    for (int type : {LABEL_OVER, LABEL_CLICK, LABEL_RIGHT_CLICK})
        if (qmLabelEvent *r = first_of(type, id)) unlink_free(r);
}

void label_remove_key(int id) {
    if (qmLabelEvent *r = first_of(LABEL_KEY, id)) unlink_free(r);
}

void label_modify_button(int id, int x1, int y1, int x2, int y2) {
    for (int type : {LABEL_OVER, LABEL_CLICK, LABEL_RIGHT_CLICK})
        if (qmLabelEvent *r = first_of(type, id)) r->x1 = x1, r->y1 = y1, r->x2 = x2, r->y2 = y2;
}

int label_modify_key(int id, const char *key, size_t length) {
    qmLabelEvent *r = first_of(LABEL_KEY, id);
    // An unknown id is not an error: nothing changes and the result is 0.
    if (!r) return 0;
    char *c = copy_key(key, length);
    if (!c) return ERR_MEM;
    std::free(r->key);
    r->key = c;
    r->x1 = r->y1 = r->x2 = r->y2 = 0;
    return 0;
}

// Types 10 to 14 set a switch and ignore the id. The lookup at the end finds nothing for them,
// because records are created only with types 1, 2, 3 and 5.
void label_enable(int type, int id, int on) {
    if (type == LABEL_CLOSEWINDOW) {
        if (current_display) current_display->close_handled = on;
    } else if (type >= LABEL_CLICK_ALL && type <= LABEL_KEY_ALL) {
        g_all[type - LABEL_CLICK_ALL] = on;
    }
    if (qmLabelEvent *r = first_of(type, id)) r->enabled = on;
}

// The ALL switches, the event code and the jump target keep their values.
void label_clear_all() {
    while (g_head) unlink_free(g_head);
    g_hover = nullptr;
}

int label_event_code() { return g_event_code; }
int label_last_key() { return g_last_key; }
qmLabelEvent *label_hover_record() { return g_hover; }
void label_forget_hover() { g_hover = nullptr; }
int label_jump_target() { return g_jump_target; }
void label_set_jump_target(int target) { g_jump_target = target; }

void label_display_coords(const displayarrayinfo *d, int wx, int wy, int *x, int *y) {
    geometry_frame_to_logical(display_geometry(d), wx, wy, x, y);
}

void label_key_text(int code, char out[32]) {
    // the qualifier keys (306 to 313) have no name here: a record "LSHIFT" never matches
    if (code >= 306 && code <= 313) event_utf8(code, out);
    else event_key_text(code, 1, out);
}

// Scans the platform queue from position 0 and turns each input that matches an enabled record and
// has an existing label into a label event. Input without a match or a label stays queued.
int label_pass(qmVmState *L) {
    if (!g_head) return 0;
    int n = 0;
    for (;;) {
        qmPlatformEventRecord r{};
        const int next = get_platform_event(L, n, &r, 0);
        if (!next) return 0;
        const bool press = r.state != 0;
        char key[EVENT_KEY_SIZE] = {0};
        // The key text stays empty for releases and for other kinds of input, and the empty text
        // is what keeps key records from matching them.
        if (r.type == PLATFORM_EVENT_KEY && press) label_key_text(r.key_code, key);
        int x = 0, y = 0;
        if (current_display) label_display_coords(current_display, r.x, r.y, &x, &y);
        qmLabelEvent *match = nullptr;
        // Stops at the first match, so of two overlapping buttons only the one created earlier
        // gets the click.
        for (qmLabelEvent *rec = g_head; rec && !match; rec = rec->next) {
            if (!rec->enabled) continue;
            switch (rec->type) {
            case LABEL_CLICK:
                if (r.type == PLATFORM_EVENT_LEFT_BUTTON && press && current_display && inside(rec, x, y)) match = rec;
                break;
            case LABEL_RIGHT_CLICK:
                if (r.type == PLATFORM_EVENT_RIGHT_BUTTON && press && current_display && inside(rec, x, y)) match = rec;
                break;
            case LABEL_KEY:
                if (key[0] && rec->key && strcasecmp(key, rec->key) == 0) {
                    match = rec;
                    // Stored at the match, before the label lookup, so it changes even if the
                    // script has no such label.
                    g_last_key = r.key_code;
                }
                break;
            default: break;
            }
        }
        if (!match) {
            n = next;
            continue;
        }
        char name[64];
        label_name(match, name, sizeof name);
        const int target = label_find(L, name);
        // The script has no label of this name. The scan moves on to the next input, though
        // label_name may already have set the event code.
        if (target < 0) {
            n = next;
            continue;
        }
        g_jump_target = target;
        // The matched input has to leave the queue, since the scan starts over at 0 and would
        // otherwise match it again without end. It is gone even if the append then fails with
        // ERR_MEM.
        drop_platform_events(L, n, 1);
        if (int rc = append_label_event(target, 0, r.seconds)) return rc;
        // the event that followed the matching one is now at position 0
        n = 0;
    }
}

// Unlike label_pass this does not stop at the first hit. With buttons 1 and 2 overlapping under
// the mouse it appends one event for each that has a label, in creation order, and the hover
// record and jump target end up as those of the last one. It compares no earlier position, so a
// resting mouse yields events on every call.
int hover_label_pass(qmVmState *L) {
    displayarrayinfo *d = current_display;
    if (!g_head || !d || !d->open) return 0;
    int wx = 0, wy = 0, x = 0, y = 0;
    display_mouse_pos(d, &wx, &wy);
    label_display_coords(d, wx, wy, &x, &y);
    for (qmLabelEvent *r = g_head; r; r = r->next) {
        if (!r->enabled || r->type != LABEL_OVER || !inside(r, x, y)) continue;
        char name[64];
        label_name(r, name, sizeof name);
        // Set before the label lookup, so a button without a label still becomes the hover record.
        // When the mouse is over no button, the previous record stays until label_forget_hover or
        // its removal.
        g_hover = r;
        const int target = label_find(L, name);
        if (target < 0) continue;
        g_jump_target = target;
        // There is no platform input behind a hover, so the timestamp is 0 and the event is marked
        // to use the dispatch time.
        if (int rc = append_label_event(target, 1, 0)) return rc;
    }
    return 0;
}
