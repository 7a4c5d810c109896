// Answers to the requests for the clipboard the player owns: TARGETS, TIMESTAMP, the text targets or the
// picture, written whole into the requestor's property or sent in chunks as it deletes them. Errors of
// our requests come back as events: one ends the transfer whose step it was, and costs nothing else.
#include "platform/x11_clipboard_serve.h"

#include <X11/Xatom.h>

#include <algorithm>

#include "os/qmos.h"
#include "platform/x11_clipboard.h"

ClipContent::~ClipContent() {
    qmos_free(png);
}

namespace {

ClipClock::time_point step_deadline() {
    return ClipClock::now() + std::chrono::milliseconds(x11_clipboard_step_timeout());
}

// The low 32 bits of the serial of the next request, as the server's replies name it.
uint32_t next_serial(const ClipServer &s) {
    return uint32_t(NextRequest(s.display));
}

bool is_root(const ClipServer &s, Window w) {
    return std::find(s.roots.begin(), s.roots.end(), w) != s.roots.end();
}

// Stops the events of a requestor's window; never of our own, whose property events tell the time.
void unwatch(ClipServer &s, Window requestor) {
    if (requestor != s.window) s.x11->XSelectInput(s.display, requestor, NoEventMask);
}

// Ends one transfer; a requestor with none left under way no longer reports to us.
void end_transfer(ClipServer &s, std::vector<ClipTransfer>::iterator t) {
    const Window requestor = t->requestor;
    s.outgoing.erase(t);
    s.under_way = int(s.outgoing.size());
    if (std::none_of(s.outgoing.begin(), s.outgoing.end(),
                     [&](const ClipTransfer &g) { return g.requestor == requestor; }))
        unwatch(s, requestor);
}

std::vector<ClipTransfer>::iterator transfer_to(ClipServer &s, Window requestor, Atom property) {
    return std::find_if(s.outgoing.begin(), s.outgoing.end(), [&](const ClipTransfer &g) {
        return g.requestor == requestor && g.property == property;
    });
}

void change(ClipServer &s, Window w, Atom property, Atom type, int format, const void *data, size_t items) {
    s.x11->XChangeProperty(s.display, w, property, type, format, PropModeReplace,
                           static_cast<const unsigned char *>(data), int(items));
}

// Writes bytes as the answer, or starts their incremental transfer; false when there is no room for one.
bool give_bytes(ClipServer &s, Window requestor, Atom property, Atom type, const uint8_t *bytes,
                size_t size) {
    if (size <= s.chunk) {
        change(s, requestor, property, type, 8, bytes, size);
        return true;
    }
    if (s.outgoing.size() >= kClipMaxTransfers) return false;
    s.x11->XSelectInput(s.display, requestor, PropertyChangeMask | StructureNotifyMask);
    const long hint = long(size);
    change(s, requestor, property, s.atom[CLIP_INCR], 32, &hint, 1);
    // reserved for kClipMaxTransfers when the owner was made: no allocation here
    s.outgoing.push_back({requestor, property, type, s.serving, bytes, size, 0, step_deadline(), 0, 0});
    s.under_way = int(s.outgoing.size());
    return true;
}

// Answers the target from what we offer; false when we do not offer it.
bool give(ClipServer &s, Window requestor, Atom property, Atom target) {
    const ClipContent &c = *s.serving;
    if (target == s.atom[CLIP_TARGETS]) {
        long list[6] = {long(s.atom[CLIP_TARGETS]), long(s.atom[CLIP_TIMESTAMP])};
        size_t n = 2;
        if (c.picture) {
            list[n++] = long(s.atom[CLIP_PNG]);
        } else {
            for (const Atom a :
                 {s.atom[CLIP_UTF8_STRING], s.atom[CLIP_TEXT_PLAIN], Atom(XA_STRING), s.atom[CLIP_TEXT]})
                list[n++] = long(a);
        }
        change(s, requestor, property, XA_ATOM, 32, list, n);
        return true;
    }
    if (target == s.atom[CLIP_TIMESTAMP]) {
        const long t = long(s.since);
        change(s, requestor, property, XA_INTEGER, 32, &t, 1);
        return true;
    }
    const auto *utf8 = reinterpret_cast<const uint8_t *>(c.utf8.data());
    const auto *latin1 = reinterpret_cast<const uint8_t *>(c.latin1.data());
    if (c.picture) {
        return target == s.atom[CLIP_PNG] && give_bytes(s, requestor, property, target, c.png, c.png_size);
    }
    if (target == s.atom[CLIP_UTF8_STRING] || target == s.atom[CLIP_TEXT_PLAIN])
        return give_bytes(s, requestor, property, target, utf8, c.utf8.size());
    if (target == s.atom[CLIP_TEXT])
        return give_bytes(s, requestor, property, s.atom[CLIP_UTF8_STRING], utf8, c.utf8.size());
    if (target == XA_STRING) return give_bytes(s, requestor, property, XA_STRING, latin1, c.latin1.size());
    return false;
}

// A request the requestor made again before our answer to it could have reached it: the server had not
// yet carried out that answer's SelectionNotify when it passed the request on (an event names the last
// of our requests the server had carried out). Its property holds that answer already, or will before
// the requestor hears of it, so the request gets a SelectionNotify of its own naming it, without the
// bytes again: every request is answered, and a flood of such requests costs what reading them costs.
const ClipAnswered *answered_already(const ClipServer &s, const xcb_selection_request_event_t &r,
                                     Atom property, uint32_t sequence) {
    for (const ClipAnswered &a : s.answered)
        if (a.requestor == r.requestor && a.property == property && a.target == r.target)
            return int32_t(sequence - a.serial) < 0 ? &a : nullptr;
    return nullptr;
}

void remember_answer(ClipServer &s, const xcb_selection_request_event_t &r, Atom property, uint32_t serial,
                     Atom given) {
    for (ClipAnswered &a : s.answered)
        if (a.requestor == r.requestor && a.property == property && a.target == r.target) {
            a.serial = serial;
            a.given = given;
            return;
        }
    s.answered[s.next_answered] = {r.requestor, property, r.target, serial, given};
    s.next_answered = (s.next_answered + 1) % kClipAnswersKept;
}

void notify(ClipServer &s, const xcb_selection_request_event_t &r, Atom property) {
    XEvent reply{};
    XSelectionEvent &n = reply.xselection;
    n.type = SelectionNotify;
    n.display = s.display;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = property;
    n.time = r.time;
    s.x11->XSendEvent(s.display, r.requestor, False, NoEventMask, &reply);
}

} // namespace

void clip_forget(ClipServer &s, Window requestor, bool window_exists) {
    std::erase_if(s.outgoing, [&](const ClipTransfer &t) { return t.requestor == requestor; });
    if (window_exists) unwatch(s, requestor);
    s.under_way = int(s.outgoing.size());
}

void clip_refused(ClipServer &s, const xcb_generic_error_t &e) {
    const auto t = std::find_if(s.outgoing.begin(), s.outgoing.end(), [&](const ClipTransfer &g) {
        return e.full_sequence - g.first_serial <= g.last_serial - g.first_serial;
    });
    if (t != s.outgoing.end()) clip_forget(s, t->requestor, e.error_code != BadWindow);
}

void clip_answer(ClipServer &s, const xcb_selection_request_event_t &r, uint32_t sequence) {
    // any client may name any window: our own window's events tell us the time, and what lands on a root
    // window lands on the whole screen
    if (r.requestor == s.window || is_root(s, r.requestor)) return;
    // obsolete requestors name no property: the target serves as one
    const Atom property = r.property != None ? r.property : r.target;
    // the serial of the last full answer stays: a request after it may come from a requestor that has
    // taken that answer and asks anew
    if (const ClipAnswered *a = answered_already(s, r, property, sequence)) {
        notify(s, r, a->given);
        return;
    }
    const uint32_t first = next_serial(s);
    // a request from before we took the selection is for its previous owner
    const bool ours = r.selection == s.atom[CLIP_CLIPBOARD] && r.owner == s.window && s.serving &&
                      (r.time == CurrentTime || s.since == CurrentTime || r.time >= s.since);
    // a requestor that asks again into the property of a transfer under way has given that one up: what
    // it deletes from now on is the new answer's
    if (auto stale = transfer_to(s, r.requestor, property); stale != s.outgoing.end()) end_transfer(s, stale);
    const size_t transfers = s.outgoing.size();
    const Atom given = ours && give(s, r.requestor, property, r.target) ? property : Atom(None);
    remember_answer(s, r, property, next_serial(s), given);
    notify(s, r, given);
    if (s.outgoing.size() > transfers) {
        s.outgoing.back().first_serial = first;
        s.outgoing.back().last_serial = next_serial(s) - 1;
    }
}

void clip_next_chunk(ClipServer &s, const xcb_property_notify_event_t &p) {
    if (p.state != XCB_PROPERTY_DELETE) return;
    const auto t = transfer_to(s, p.window, p.atom);
    if (t == s.outgoing.end()) return;
    const size_t n = std::min(s.chunk, t->size - t->sent);
    t->first_serial = next_serial(s);
    change(s, t->requestor, t->property, t->type, 8, t->bytes + t->sent, n);
    t->last_serial = next_serial(s) - 1;
    t->sent += n;
    t->deadline = step_deadline();
    if (n == 0) end_transfer(s, t);
}

void clip_expire(ClipServer &s) {
    const ClipClock::time_point now = ClipClock::now();
    for (size_t i = 0; i < s.outgoing.size();)
        if (s.outgoing[i].deadline <= now)
            clip_forget(s, s.outgoing[i].requestor, true);
        else
            i++;
}

int clip_poll_timeout(const ClipServer &s) {
    if (s.outgoing.empty()) return 1000;
    ClipClock::time_point first = s.outgoing.front().deadline;
    for (const ClipTransfer &t : s.outgoing)
        first = std::min(first, t.deadline);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - ClipClock::now()).count();
    return int(std::clamp<int64_t>(ms + 1, 1, 1000));
}
