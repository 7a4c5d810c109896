// The owner of the CLIPBOARD selection: a thread with its own X connection and hidden window that takes
// and serves the selection (x11_clipboard_serve.h) for as long as the player runs, and watches who owns
// it. Its events are taken one at a time from libxcb, since Xlib reads all that has come before it
// returns: the commands of the main thread (offer, clear, quit) are taken between two events, so that a
// requestor that floods the owner with requests delays a write by one request, not by the flood.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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
#include "platform/qmos_clipboard.h"
#include "platform/x11_api.h"
#include "platform/x11_clipboard.h"
#include "platform/x11_clipboard_serve.h"

namespace {

constexpr int kDefaultStepMs = 3000;
// Events handled between two looks at the transfers' deadlines, and between two sendings of what we
// answered, while events keep coming.
constexpr int kEventsPerExpiry = 256;
constexpr int kEventsPerFlush = 64;

std::atomic<int> g_step_ms{kDefaultStepMs};
std::atomic<bool> g_hold{false};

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

enum class Command { NONE, OFFER, CLEAR, QUIT };

struct Owner : ClipServer {
    const XcbApi *xcb = nullptr;
    xcb_connection_t *connection = nullptr;
    int fixes_event = -1; // the type of XFixes' selection events; -1 without the extension
    int wake[2] = {-1, -1};
    std::thread thread;

    // handed between the threads under the lock
    std::mutex lock;
    std::condition_variable done;
    Command command = Command::NONE;
    ClipOffer command_offer;
    uint64_t posted = 0, taken = 0, finished = 0;
    bool command_ok = false;
    std::atomic<bool> waiting{false}; // a command is posted and not taken yet

    // the thread's own
    std::deque<Event> set_aside; // read while waiting for the server's time, handled next
};

Owner *g_owner = nullptr; // made and ended on the main thread

void wake_thread(Owner &o) {
    const char byte = 1;
    if (write(o.wake[1], &byte, 1) < 0) {
        // the pipe is full of wake-ups already: the thread is bound to look
    }
}

// The server's time now: a zero-length append to a property of our window reports it. The events that
// come before that report are set aside for the loop.
Time server_time(Owner &o) {
    o.x11->XChangeProperty(o.display, o.window, o.atom[CLIP_CLOCK], XA_STRING, 8, PropModeAppend, nullptr, 0);
    o.x11->XFlush(o.display);
    while (xcb_generic_event_t *e = o.xcb->xcb_wait_for_event(o.connection)) {
        Event ev(e);
        if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto *p = reinterpret_cast<const xcb_property_notify_event_t *>(e);
            if (p->window == o.window && p->atom == o.atom[CLIP_CLOCK]) return p->time;
        }
        try {
            o.set_aside.push_back(std::move(ev));
        } catch (const std::bad_alloc &) {
            // lost: a requestor of it asks again or times out
        }
    }
    return CurrentTime; // the connection is gone
}

bool take_selection(Owner &o, ClipOffer offer) {
    const Time t = server_time(o);
    o.x11->XSetSelectionOwner(o.display, o.atom[CLIP_CLIPBOARD], o.window, t);
    if (o.x11->XGetSelectionOwner(o.display, o.atom[CLIP_CLIPBOARD]) != o.window) return false;
    o.serving = std::move(offer);
    o.since = t;
    return true;
}

// Takes the selection from whoever has it and gives it up, so that no one offers anything.
void clear_selection(Owner &o) {
    o.serving.reset();
    if (o.x11->XGetSelectionOwner(o.display, o.atom[CLIP_CLIPBOARD]) == None) return;
    const Time t = server_time(o);
    o.x11->XSetSelectionOwner(o.display, o.atom[CLIP_CLIPBOARD], o.window, t);
    o.x11->XSetSelectionOwner(o.display, o.atom[CLIP_CLIPBOARD], None, t);
    // done once the server has done it: the next look of any program finds no owner
    o.x11->XSync(o.display, False);
}

void handle(Owner &o, const xcb_generic_event_t *e) {
    const int type = e->response_type & 0x7f;
    switch (type) {
    case 0: clip_refused(o, *reinterpret_cast<const xcb_generic_error_t *>(e)); return;
    case XCB_SELECTION_REQUEST:
        clip_answer(o, *reinterpret_cast<const xcb_selection_request_event_t *>(e), e->full_sequence);
        return;
    case XCB_PROPERTY_NOTIFY:
        clip_next_chunk(o, *reinterpret_cast<const xcb_property_notify_event_t *>(e));
        return;
    case XCB_DESTROY_NOTIFY:
        clip_forget(o, reinterpret_cast<const xcb_destroy_notify_event_t *>(e)->window, false);
        return;
    case XCB_SELECTION_CLEAR: {
        // one that comes after we took the selection again is stale
        const auto *c = reinterpret_cast<const xcb_selection_clear_event_t *>(e);
        if (c->owner == o.window && c->selection == o.atom[CLIP_CLIPBOARD] &&
            o.x11->XGetSelectionOwner(o.display, o.atom[CLIP_CLIPBOARD]) != o.window)
            o.serving.reset();
        return;
    }
    default: break;
    }
    if (type != o.fixes_event) return;
    FixesNotify notify;
    static_assert(sizeof notify <= sizeof *e);
    std::memcpy(&notify, e, sizeof notify);
    // someone took the selection or gave it up (we ourselves included); the main thread reports it at
    // its pace
    if (notify.selection == o.atom[CLIP_CLIPBOARD]) qmos_clipboard_change_seen();
}

// Carries out the posted command; false when it was to quit.
bool run_command(Owner &o) {
    Command c;
    ClipOffer offer;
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
        if (handled % kEventsPerExpiry == 0) clip_expire(o);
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
        clip_expire(o);
        if (!take_events(o)) return;
        pollfd fds[2] = {{fd, POLLIN, 0}, {o.wake[0], POLLIN, 0}};
        poll(fds, 2, clip_poll_timeout(o));
    }
}

// Posts a command and waits until the thread has carried it out; false when it failed or was not taken
// in time, and then it is withdrawn: a write reported failed never lands later.
bool post(Owner &o, Command c, ClipOffer offer = nullptr) {
    std::unique_lock<std::mutex> hold(o.lock);
    o.command = c;
    o.command_offer = std::move(offer);
    const uint64_t id = ++o.posted;
    o.waiting = true;
    hold.unlock();
    wake_thread(o);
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
    fixes->XFixesSelectSelectionInput(o.display, o.window, o.atom[CLIP_CLIPBOARD],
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
    for (int i = 0; i < CLIP_ATOM_COUNT; i++)
        o->atom[i] = x11->XInternAtom(o->display, kClipAtomNames[i], False);
    // a request's length counts 4-byte units; a property change carries its own 24 bytes besides
    o->chunk = std::max<size_t>(size_t(x11->XMaxRequestSize(o->display)) * 4, 8192) - 256;
    try {
        for (int i = 0; i < ScreenCount(o->display); i++)
            o->roots.push_back(RootWindow(o->display, i));
        o->outgoing.reserve(kClipMaxTransfers);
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

bool offer(std::shared_ptr<ClipContent> content) {
    if (!x11_clipboard_available()) return false;
    Owner *o = owner();
    return o && post(*o, Command::OFFER, std::move(content));
}

} // namespace

bool x11_clipboard_offer_text(std::string utf8) {
    std::shared_ptr<ClipContent> content;
    try {
        content = std::make_shared<ClipContent>();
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
    std::shared_ptr<ClipContent> content;
    try {
        content = std::make_shared<ClipContent>();
    } catch (const std::bad_alloc &) {
        qmos_free(png);
        return false;
    }
    content->picture = true;
    content->png = static_cast<uint8_t *>(png);
    content->png_size = size;
    return offer(std::move(content));
}

bool x11_clipboard_clear() {
    Owner *o = x11_clipboard_available() ? owner() : nullptr;
    return o && post(*o, Command::CLEAR);
}

void x11_clipboard_watch() {
    if (x11_clipboard_available()) owner();
}

void x11_clipboard_stop_owner() {
    if (!g_owner) return;
    Owner *o = g_owner;
    g_owner = nullptr;
    post(*o, Command::QUIT);
    o->thread.join();
    close_owner(o);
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
    if (!hold && g_owner) wake_thread(*g_owner);
}
