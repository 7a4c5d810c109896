// The owner of the CLIPBOARD selection: a thread with its own X connection and hidden window that answers
// TARGETS, TIMESTAMP and the text or picture the player offers, for as long as the player runs, and that
// watches who owns the selection. A reply larger than one request may carry goes incrementally (INCR): a
// chunk each time the requestor deletes the property, each step within the time-out. No answer waits for
// a round trip: errors come back later as events and end only the transfer they name, so that a requestor
// that vanishes, stops reading or floods the owner with requests costs nothing but its own transfers.
// Events are taken one at a time from libxcb (Xlib would read all that has come before it returns), and
// the commands of the main thread (offer, clear, quit) are taken between two of them.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <SDL.h>
#include <X11/Xatom.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "charset/encoding.h"
#include "os/qmos.h"
#include "platform/x11_api.h"
#include "platform/x11_clipboard.h"

namespace {

using ServeClock = std::chrono::steady_clock;

// What the player offers: text as UTF-8 and as ISO 8859-1 (STRING), or a picture's PNG bytes (a block of
// qmos_alloc's). Shared by the offer and the transfers under way, which finish after it is replaced.
struct Content {
    bool picture = false;
    std::string utf8, latin1;
    uint8_t *png = nullptr;
    size_t png_size = 0;
    Content() = default;
    Content(const Content &) = delete;
    Content &operator=(const Content &) = delete;
    ~Content() { qmos_free(png); }
};
using Offer = std::shared_ptr<const Content>;

constexpr int kDefaultStepMs = 3000;
// Incremental transfers at one time; a requestor past them is refused.
constexpr size_t kMaxOutgoing = 16;
// Events handled between two looks at the transfers' deadlines, and between two sendings of what we
// answered, while events keep coming.
constexpr int kEventsPerExpiry = 256;
constexpr int kEventsPerFlush = 64;
// Answers remembered to let go of requests made again before their first answer could have arrived.
constexpr size_t kAnswersKept = 32;

std::atomic<int> g_step_ms{kDefaultStepMs};
std::atomic<bool> g_hold{false};
// A change report waits in SDL's queue: owner changes in a burst make one
std::atomic<bool> g_change_queued{false};

enum AtomId { CLIPBOARD, TARGETS, TIMESTAMP, INCR, PNG, UTF8_STRING, TEXT_PLAIN, TEXT, CLOCK, ATOM_COUNT };
constexpr const char *kAtomNames[ATOM_COUNT] = {
    "CLIPBOARD", "TARGETS", "TIMESTAMP", "INCR", "image/png", "UTF8_STRING", "text/plain;charset=utf-8",
    "TEXT",      "QM_CLOCK"};

// An incremental transfer: the next chunk goes when the requestor deletes the property.
struct Outgoing {
    Window requestor;
    Atom property, type;
    Offer offer; // holds the bytes
    const uint8_t *bytes;
    size_t size, sent;
    ServeClock::time_point deadline;
    uint32_t first_serial, last_serial; // the requests of its last step, which an error names
};

// An event of libxcb's, freed with the holder.
struct EventFree {
    void operator()(xcb_generic_event_t *e) const { std::free(e); }
};
using Event = std::unique_ptr<xcb_generic_event_t, EventFree>;

// XFixes' selection event as it comes from the server.
struct FixesNotify {
    uint8_t response_type, subtype;
    uint16_t sequence;
    uint32_t window, owner, selection, timestamp, selection_timestamp;
};

// An answer we sent, by what it answered: the serial of its SelectionNotify.
struct Answered {
    Window requestor;
    Atom property, target;
    uint32_t serial;
};

enum class Command { NONE, OFFER, CLEAR, QUIT };

struct Owner {
    const X11Api *x11 = nullptr;
    const XcbApi *xcb = nullptr;
    Display *display = nullptr;
    xcb_connection_t *connection = nullptr;
    Window window = 0;
    std::vector<Window> roots;
    Atom atom[ATOM_COUNT] = {};
    int fixes_event = -1; // the type of XFixes' selection events; -1 without the extension
    size_t chunk = 0;
    int wake[2] = {-1, -1};
    std::thread thread;

    // handed between the threads under the lock
    std::mutex lock;
    std::condition_variable done;
    Command command = Command::NONE;
    Offer command_offer;
    uint64_t posted = 0, taken = 0, finished = 0;
    bool command_ok = false;
    std::atomic<bool> waiting{false}; // a command is posted and not taken yet

    // the thread's own
    Offer serving;
    Time since = CurrentTime;
    std::vector<Outgoing> outgoing;
    std::deque<Event> set_aside; // read while waiting for the server's time, handled next
    Answered answered[kAnswersKept] = {};
    size_t next_answered = 0;
    std::atomic<int> under_way{0};
};

Owner *g_owner = nullptr; // made and ended on the main thread

ServeClock::time_point step_deadline() {
    return ServeClock::now() + std::chrono::milliseconds(g_step_ms.load());
}

void wake(Owner &o) {
    const char byte = 1;
    if (write(o.wake[1], &byte, 1) < 0) {
        // the pipe is full of wake-ups already: the thread is bound to look
    }
}

// The low 32 bits of the serial of the next request, as the server's replies name it.
uint32_t next_serial(const Owner &o) {
    return uint32_t(NextRequest(o.display));
}

// The server's time now: a zero-length append to a property of our window reports it. The events that
// come before that report are set aside for the loop.
Time server_time(Owner &o) {
    o.x11->XChangeProperty(o.display, o.window, o.atom[CLOCK], XA_STRING, 8, PropModeAppend, nullptr, 0);
    o.x11->XFlush(o.display);
    while (xcb_generic_event_t *e = o.xcb->xcb_wait_for_event(o.connection)) {
        Event ev(e);
        if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto *p = reinterpret_cast<const xcb_property_notify_event_t *>(e);
            if (p->window == o.window && p->atom == o.atom[CLOCK]) return p->time;
        }
        try {
            o.set_aside.push_back(std::move(ev));
        } catch (const std::bad_alloc &) {
            // lost: a requestor of it asks again or times out
        }
    }
    return CurrentTime; // the connection is gone
}

bool take_selection(Owner &o, Offer offer) {
    const Time t = server_time(o);
    o.x11->XSetSelectionOwner(o.display, o.atom[CLIPBOARD], o.window, t);
    if (o.x11->XGetSelectionOwner(o.display, o.atom[CLIPBOARD]) != o.window) return false;
    o.serving = std::move(offer);
    o.since = t;
    return true;
}

// Takes the selection from whoever has it and gives it up, so that no one offers anything.
void clear_selection(Owner &o) {
    o.serving.reset();
    if (o.x11->XGetSelectionOwner(o.display, o.atom[CLIPBOARD]) == None) return;
    const Time t = server_time(o);
    o.x11->XSetSelectionOwner(o.display, o.atom[CLIPBOARD], o.window, t);
    o.x11->XSetSelectionOwner(o.display, o.atom[CLIPBOARD], None, t);
    // done once the server has done it: the next look of any program finds no owner
    o.x11->XSync(o.display, False);
}

bool is_root(const Owner &o, Window w) {
    return std::find(o.roots.begin(), o.roots.end(), w) != o.roots.end();
}

// Stops the events of a requestor's window; never of our own, whose property events tell the time.
void unwatch(Owner &o, Window requestor) {
    if (requestor != o.window) o.x11->XSelectInput(o.display, requestor, NoEventMask);
}

// Ends the transfers to a window (gone, in error or too slow); it no longer reports to us.
void forget(Owner &o, Window requestor, bool window_exists) {
    std::erase_if(o.outgoing, [&](const Outgoing &t) { return t.requestor == requestor; });
    if (window_exists) unwatch(o, requestor);
    o.under_way = int(o.outgoing.size());
}

// Ends one transfer; a requestor with none left under way no longer reports to us.
void end_transfer(Owner &o, std::vector<Outgoing>::iterator t) {
    const Window requestor = t->requestor;
    o.outgoing.erase(t);
    o.under_way = int(o.outgoing.size());
    if (std::none_of(o.outgoing.begin(), o.outgoing.end(),
                     [&](const Outgoing &g) { return g.requestor == requestor; }))
        unwatch(o, requestor);
}

std::vector<Outgoing>::iterator transfer_to(Owner &o, Window requestor, Atom property) {
    return std::find_if(o.outgoing.begin(), o.outgoing.end(), [&](const Outgoing &g) {
        return g.requestor == requestor && g.property == property;
    });
}

// A request the server refused: the transfer whose last step it was ends; the error of a whole answer
// (its requestor gone, most often) costs nothing more.
void refused(Owner &o, const xcb_generic_error_t &e) {
    const auto t = std::find_if(o.outgoing.begin(), o.outgoing.end(), [&](const Outgoing &g) {
        return e.full_sequence - g.first_serial <= g.last_serial - g.first_serial;
    });
    if (t != o.outgoing.end()) forget(o, t->requestor, e.error_code != BadWindow);
}

void change(Owner &o, Window w, Atom property, Atom type, int format, const void *data, size_t items) {
    o.x11->XChangeProperty(o.display, w, property, type, format, PropModeReplace,
                           static_cast<const unsigned char *>(data), int(items));
}

// Writes bytes as the answer, or starts their incremental transfer; false when there is no room for one.
bool give_bytes(Owner &o, Window requestor, Atom property, Atom type, const uint8_t *bytes, size_t size) {
    if (size <= o.chunk) {
        change(o, requestor, property, type, 8, bytes, size);
        return true;
    }
    if (o.outgoing.size() >= kMaxOutgoing) return false;
    o.x11->XSelectInput(o.display, requestor, PropertyChangeMask | StructureNotifyMask);
    const long hint = long(size);
    change(o, requestor, property, o.atom[INCR], 32, &hint, 1);
    // reserved for kMaxOutgoing when the owner was made: no allocation here
    o.outgoing.push_back({requestor, property, type, o.serving, bytes, size, 0, step_deadline(), 0, 0});
    o.under_way = int(o.outgoing.size());
    return true;
}

// Answers the target from what we offer; false when we do not offer it.
bool give(Owner &o, Window requestor, Atom property, Atom target) {
    const Content &c = *o.serving;
    if (target == o.atom[TARGETS]) {
        long list[6] = {long(o.atom[TARGETS]), long(o.atom[TIMESTAMP])};
        size_t n = 2;
        if (c.picture) {
            list[n++] = long(o.atom[PNG]);
        } else {
            for (const Atom a : {o.atom[UTF8_STRING], o.atom[TEXT_PLAIN], Atom(XA_STRING), o.atom[TEXT]})
                list[n++] = long(a);
        }
        change(o, requestor, property, XA_ATOM, 32, list, n);
        return true;
    }
    if (target == o.atom[TIMESTAMP]) {
        const long t = long(o.since);
        change(o, requestor, property, XA_INTEGER, 32, &t, 1);
        return true;
    }
    const auto *utf8 = reinterpret_cast<const uint8_t *>(c.utf8.data());
    const auto *latin1 = reinterpret_cast<const uint8_t *>(c.latin1.data());
    if (c.picture) {
        return target == o.atom[PNG] && give_bytes(o, requestor, property, target, c.png, c.png_size);
    }
    if (target == o.atom[UTF8_STRING] || target == o.atom[TEXT_PLAIN])
        return give_bytes(o, requestor, property, target, utf8, c.utf8.size());
    if (target == o.atom[TEXT])
        return give_bytes(o, requestor, property, o.atom[UTF8_STRING], utf8, c.utf8.size());
    if (target == XA_STRING) return give_bytes(o, requestor, property, XA_STRING, latin1, c.latin1.size());
    return false;
}

// A request the requestor made again before our answer to it could have reached it: the server had not
// yet carried out that answer's SelectionNotify when it passed the request on (an event names the last
// of our requests the server had carried out). The requestor gets the answer it has coming; a flood of
// such requests costs reading them, not answering each.
Answered *answered_already(Owner &o, const xcb_selection_request_event_t &r, Atom property,
                           uint32_t sequence) {
    for (Answered &a : o.answered)
        if (a.requestor == r.requestor && a.property == property && a.target == r.target)
            return int32_t(sequence - a.serial) < 0 ? &a : nullptr;
    return nullptr;
}

void remember_answer(Owner &o, const xcb_selection_request_event_t &r, Atom property, uint32_t serial) {
    for (Answered &a : o.answered)
        if (a.requestor == r.requestor && a.property == property && a.target == r.target) {
            a.serial = serial;
            return;
        }
    o.answered[o.next_answered] = {r.requestor, property, r.target, serial};
    o.next_answered = (o.next_answered + 1) % kAnswersKept;
}

void answer(Owner &o, const xcb_selection_request_event_t &r, uint32_t sequence) {
    // any client may name any window: our own window's events tell us the time, and what lands on a root
    // window lands on the whole screen
    if (r.requestor == o.window || is_root(o, r.requestor)) return;
    // obsolete requestors name no property: the target serves as one
    const Atom property = r.property != None ? r.property : r.target;
    if (answered_already(o, r, property, sequence)) return;
    const uint32_t first = next_serial(o);
    XEvent reply{};
    XSelectionEvent &n = reply.xselection;
    n.type = SelectionNotify;
    n.display = o.display;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = None;
    n.time = r.time;
    // a request from before we took the selection is for its previous owner
    const bool ours = r.selection == o.atom[CLIPBOARD] && r.owner == o.window && o.serving &&
                      (r.time == CurrentTime || o.since == CurrentTime || r.time >= o.since);
    // a requestor that asks again into the property of a transfer under way has given that one up: what
    // it deletes from now on is the new answer's
    if (auto stale = transfer_to(o, r.requestor, property); stale != o.outgoing.end()) end_transfer(o, stale);
    const size_t transfers = o.outgoing.size();
    if (ours && give(o, r.requestor, property, r.target)) n.property = property;
    remember_answer(o, r, property, next_serial(o));
    o.x11->XSendEvent(o.display, r.requestor, False, NoEventMask, &reply);
    if (o.outgoing.size() > transfers) {
        o.outgoing.back().first_serial = first;
        o.outgoing.back().last_serial = next_serial(o) - 1;
    }
}

// The requestor took a chunk (deleted the property): the next one, or the empty one that ends it.
void next_chunk(Owner &o, const xcb_property_notify_event_t &p) {
    if (p.state != XCB_PROPERTY_DELETE) return;
    const auto t = transfer_to(o, p.window, p.atom);
    if (t == o.outgoing.end()) return;
    const size_t n = std::min(o.chunk, t->size - t->sent);
    t->first_serial = next_serial(o);
    change(o, t->requestor, t->property, t->type, 8, t->bytes + t->sent, n);
    t->last_serial = next_serial(o) - 1;
    t->sent += n;
    t->deadline = step_deadline();
    if (n == 0) end_transfer(o, t);
}

// Someone took the selection or gave it up (we ourselves included): the main thread hears of it through
// SDL's queue, once for changes in a burst.
void report_change() {
    if (g_change_queued.exchange(true)) return;
    SDL_Event e{};
    e.type = SDL_CLIPBOARDUPDATE;
    e.common.timestamp = SDL_GetTicks();
    if (SDL_PushEvent(&e) != 1) g_change_queued = false;
}

void handle(Owner &o, const xcb_generic_event_t *e) {
    const int type = e->response_type & 0x7f;
    switch (type) {
    case 0: refused(o, *reinterpret_cast<const xcb_generic_error_t *>(e)); return;
    case XCB_SELECTION_REQUEST:
        answer(o, *reinterpret_cast<const xcb_selection_request_event_t *>(e), e->full_sequence);
        return;
    case XCB_PROPERTY_NOTIFY:
        next_chunk(o, *reinterpret_cast<const xcb_property_notify_event_t *>(e));
        return;
    case XCB_DESTROY_NOTIFY:
        forget(o, reinterpret_cast<const xcb_destroy_notify_event_t *>(e)->window, false);
        return;
    case XCB_SELECTION_CLEAR: {
        // one that comes after we took the selection again is stale
        const auto *c = reinterpret_cast<const xcb_selection_clear_event_t *>(e);
        if (c->owner == o.window && c->selection == o.atom[CLIPBOARD] &&
            o.x11->XGetSelectionOwner(o.display, o.atom[CLIPBOARD]) != o.window)
            o.serving.reset();
        return;
    }
    default: break;
    }
    if (type != o.fixes_event) return;
    FixesNotify notify;
    static_assert(sizeof notify <= sizeof *e);
    std::memcpy(&notify, e, sizeof notify);
    if (notify.selection == o.atom[CLIPBOARD]) report_change();
}

void expire(Owner &o) {
    const ServeClock::time_point now = ServeClock::now();
    for (size_t i = 0; i < o.outgoing.size();)
        if (o.outgoing[i].deadline <= now)
            forget(o, o.outgoing[i].requestor, true);
        else
            i++;
}

// Milliseconds until the first transfer runs out of time, and at most a second: a look now and then
// costs nothing and keeps the thread going should a wake-up ever be missed.
int poll_timeout(const Owner &o) {
    if (o.outgoing.empty()) return 1000;
    ServeClock::time_point first = o.outgoing.front().deadline;
    for (const Outgoing &t : o.outgoing)
        first = std::min(first, t.deadline);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - ServeClock::now()).count();
    return int(std::clamp<int64_t>(ms + 1, 1, 1000));
}

// Carries out the posted command; false when it was to quit.
bool run_command(Owner &o) {
    Command c;
    Offer offer;
    uint64_t id;
    {
        std::lock_guard<std::mutex> hold(o.lock);
        c = o.command;
        if (c == Command::NONE || (g_hold.load() && c != Command::QUIT)) return true;
        offer = std::move(o.command_offer);
        o.command = Command::NONE;
        o.waiting = false;
        id = o.taken = o.posted;
    }
    bool ok = true;
    if (c == Command::OFFER) ok = take_selection(o, std::move(offer));
    if (c == Command::CLEAR) clear_selection(o);
    {
        std::lock_guard<std::mutex> hold(o.lock);
        o.finished = id;
        o.command_ok = ok;
    }
    o.done.notify_all();
    return c != Command::QUIT;
}

// The next event: one set aside first, else one libxcb has read, else one from the socket if it has any.
Event next_event(Owner &o) {
    if (!o.set_aside.empty()) {
        Event e = std::move(o.set_aside.front());
        o.set_aside.pop_front();
        return e;
    }
    return Event(o.xcb->xcb_poll_for_event(o.connection));
}

// Handles what has come; a command posted meanwhile is taken between two events. False to quit.
bool take_events(Owner &o) {
    int handled = 0;
    while (Event e = next_event(o)) {
        handle(o, e.get());
        if (o.waiting.load() && !run_command(o)) return false;
        if (++handled % kEventsPerFlush == 0) o.x11->XFlush(o.display);
        if (handled % kEventsPerExpiry == 0) expire(o);
    }
    o.x11->XFlush(o.display); // our answers
    return true;
}

void serve(Owner *owner) {
    Owner &o = *owner;
    const int fd = ConnectionNumber(o.display);
    for (;;) {
        char drain[64];
        while (read(o.wake[0], drain, sizeof drain) > 0) {
        }
        if (!run_command(o)) return;
        expire(o);
        if (!take_events(o)) return;
        pollfd fds[2] = {{fd, POLLIN, 0}, {o.wake[0], POLLIN, 0}};
        poll(fds, 2, poll_timeout(o));
    }
}

// Posts a command and waits until the thread has carried it out; false when it failed or was not taken
// in time, and then it is withdrawn: a write reported failed never lands later.
bool post(Owner &o, Command c, Offer offer = nullptr) {
    std::unique_lock<std::mutex> hold(o.lock);
    o.command = c;
    o.command_offer = std::move(offer);
    const uint64_t id = ++o.posted;
    o.waiting = true;
    hold.unlock();
    wake(o);
    hold.lock();
    const auto wait = std::chrono::milliseconds(2 * g_step_ms.load());
    if (o.done.wait_for(hold, wait, [&] { return o.finished >= id; })) return o.command_ok;
    // a quit is never withdrawn: the thread is joined next
    if (o.taken < id && c != Command::QUIT) {
        o.command = Command::NONE;
        o.command_offer.reset();
        o.waiting = false;
        return false;
    }
    // in hand already: it ends with the server's next answers, and its outcome stands
    o.done.wait(hold, [&] { return o.finished >= id; });
    return o.command_ok;
}

void close_owner(Owner *o) {
    if (o->window) o->x11->XDestroyWindow(o->display, o->window);
    x11_unwatch_errors(o->display);
    o->x11->XCloseDisplay(o->display);
    for (int fd : o->wake)
        if (fd >= 0) close(fd);
    delete o;
}

// Owner changes reach the thread as XFixes' selection events, where the server has the extension.
void watch_owner_changes(Owner &o) {
    const XFixesApi *fixes = x11_fixes_api();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!fixes || !fixes->XFixesQueryExtension(o.display, &event_base, &error_base) ||
        !fixes->XFixesQueryVersion(o.display, &major, &minor) || major < 1)
        return;
    fixes->XFixesSelectSelectionInput(o.display, o.window, o.atom[CLIPBOARD],
                                      XFixesSetSelectionOwnerNotifyMask |
                                          XFixesSelectionWindowDestroyNotifyMask |
                                          XFixesSelectionClientCloseNotifyMask);
    o.fixes_event = event_base + XFixesSelectionNotify;
}

Owner *owner() {
    if (g_owner) return g_owner;
    const X11Api *x11 = x11_api();
    const XcbApi *xcb = x11_xcb_api();
    if (!x11 || !xcb) return nullptr;
    auto *o = new (std::nothrow) Owner;
    if (!o) return nullptr;
    o->x11 = x11;
    o->xcb = xcb;
    o->display = x11->XOpenDisplay(nullptr);
    if (!o->display) {
        delete o;
        return nullptr;
    }
    // before anything is read: events and the errors of requests without a reply come through libxcb
    xcb->XSetEventQueueOwner(o->display, XCBOwnsEventQueue);
    o->connection = xcb->XGetXCBConnection(o->display);
    if (!x11_watch_errors(o->display)) {
        x11->XCloseDisplay(o->display);
        delete o;
        return nullptr;
    }
    o->window = x11_hidden_window(o->display);
    for (int i = 0; i < ATOM_COUNT; i++)
        o->atom[i] = x11->XInternAtom(o->display, kAtomNames[i], False);
    // a request's length counts 4-byte units; a property change carries its own 24 bytes besides
    o->chunk = std::max<size_t>(size_t(x11->XMaxRequestSize(o->display)) * 4, 8192) - 256;
    try {
        for (int i = 0; i < ScreenCount(o->display); i++)
            o->roots.push_back(RootWindow(o->display, i));
        o->outgoing.reserve(kMaxOutgoing);
    } catch (const std::bad_alloc &) {
        close_owner(o);
        return nullptr;
    }
    if (!o->window || pipe2(o->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        close_owner(o);
        return nullptr;
    }
    watch_owner_changes(*o);
    o->thread = std::thread(serve, o);
    g_owner = o;
    return o;
}

bool offer(std::shared_ptr<Content> content) {
    if (!x11_clipboard_available()) return false;
    Owner *o = owner();
    return o && post(*o, Command::OFFER, std::move(content));
}

} // namespace

bool x11_clipboard_offer_text(std::string utf8) {
    std::shared_ptr<Content> content;
    try {
        content = std::make_shared<Content>();
        content->utf8 = std::move(utf8);
        char *latin1 = utf8_to_latin1(content->utf8.c_str(), 0);
        if (!latin1) return false;
        content->latin1 = latin1;
        std::free(latin1);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return offer(std::move(content));
}

bool x11_clipboard_offer_picture(void *png, size_t size) {
    std::shared_ptr<Content> content;
    try {
        content = std::make_shared<Content>();
    } catch (const std::bad_alloc &) {
        qmos_free(png);
        return false;
    }
    content->picture = true;
    content->png = static_cast<uint8_t *>(png);
    content->png_size = size;
    return offer(std::move(content));
}

void x11_clipboard_clear() {
    if (Owner *o = x11_clipboard_available() ? owner() : nullptr) post(*o, Command::CLEAR);
}

void x11_clipboard_watch() {
    if (x11_clipboard_available()) owner();
}

void x11_clipboard_change_taken() {
    g_change_queued = false;
}

void x11_clipboard_stop_owner() {
    if (!g_owner) return;
    Owner *o = g_owner;
    g_owner = nullptr;
    post(*o, Command::QUIT);
    o->thread.join();
    close_owner(o);
    g_change_queued = false;
}

void x11_clipboard_set_step_timeout(int milliseconds) {
    g_step_ms = milliseconds > 0 ? milliseconds : kDefaultStepMs;
}

int x11_clipboard_step_timeout() {
    return g_step_ms.load();
}

int x11_clipboard_transfers_under_way() {
    return g_owner ? g_owner->under_way.load() : 0;
}

void x11_clipboard_hold_owner(bool hold) {
    g_hold = hold;
    if (!hold && g_owner) wake(*g_owner);
}
