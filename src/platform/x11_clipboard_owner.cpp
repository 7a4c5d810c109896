// The owner of the CLIPBOARD selection while the player offers a picture: a thread with its own X
// connection and hidden window that answers TARGETS, TIMESTAMP and image/png for as long as the player
// runs. A picture larger than one request may carry goes incrementally (INCR): a chunk each time the
// requestor deletes the property, each step within the time-out, so that a requestor that vanishes or
// stops reading costs nothing but its transfer. The main thread hands over commands (offer, withdraw,
// quit) and waits until the thread has carried them out.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "os/qmos.h"
#include "platform/x11_api.h"
#include "platform/x11_clipboard.h"

namespace {

using ServeClock = std::chrono::steady_clock;
// The PNG bytes of an offer (a block of qmos_alloc's), shared by the offer and the transfers under way,
// which finish after it is withdrawn.
struct PictureBytes {
    uint8_t *bytes;
    size_t size;
    PictureBytes(void *block, size_t n) : bytes(static_cast<uint8_t *>(block)), size(n) {}
    PictureBytes(const PictureBytes &) = delete;
    PictureBytes &operator=(const PictureBytes &) = delete;
    ~PictureBytes() { qmos_free(bytes); }
};
using Picture = std::shared_ptr<const PictureBytes>;

constexpr int kDefaultStepMs = 3000;
// Incremental transfers at one time; a requestor past them is refused.
constexpr size_t kMaxOutgoing = 16;

std::atomic<int> g_step_ms{kDefaultStepMs};

// An incremental transfer: the next chunk goes when the requestor deletes the property.
struct Outgoing {
    Window requestor;
    Atom property, type;
    Picture data;
    size_t sent;
    ServeClock::time_point deadline;
};

enum class Command { NONE, OFFER, WITHDRAW, QUIT };

struct Owner {
    const X11Api *x11 = nullptr;
    Display *display = nullptr;
    Window window = 0;
    Atom clipboard = 0, targets = 0, timestamp = 0, incr = 0, png = 0, clock_property = 0;
    size_t chunk = 0;
    int wake[2] = {-1, -1};
    std::thread thread;

    // handed between the threads under the lock
    std::mutex lock;
    std::condition_variable done;
    Command command = Command::NONE;
    Picture command_picture;
    uint64_t posted = 0, finished = 0;
    bool command_ok = false;

    // the thread's own
    Picture serving;
    Time since = CurrentTime;
    std::vector<Outgoing> outgoing;
    std::atomic<int> under_way{0};
};

Owner *g_owner = nullptr; // made and ended on the main thread

ServeClock::time_point step_deadline() {
    return ServeClock::now() + std::chrono::milliseconds(g_step_ms.load());
}

// The server's time now: a zero-length append to a property of our window reports it.
Time server_time(Owner &o) {
    o.x11->XChangeProperty(o.display, o.window, o.clock_property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    o.x11->XSync(o.display, False);
    XEvent ev;
    while (o.x11->XCheckWindowEvent(o.display, o.window, PropertyChangeMask, &ev))
        if (ev.xproperty.atom == o.clock_property) return ev.xproperty.time;
    return CurrentTime;
}

bool take_selection(Owner &o, Picture picture) {
    const Time t = server_time(o);
    o.x11->XSetSelectionOwner(o.display, o.clipboard, o.window, t);
    if (o.x11->XGetSelectionOwner(o.display, o.clipboard) != o.window) return false;
    o.serving = std::move(picture);
    o.since = t;
    return true;
}

void give_up_selection(Owner &o) {
    o.serving.reset();
    if (o.x11->XGetSelectionOwner(o.display, o.clipboard) == o.window)
        o.x11->XSetSelectionOwner(o.display, o.clipboard, None, o.since);
    o.x11->XSync(o.display, False);
}

// Ends the transfers to a window (gone, in error or too slow); it no longer reports to us.
void forget(Owner &o, Window requestor, bool window_exists) {
    std::erase_if(o.outgoing, [&](const Outgoing &t) { return t.requestor == requestor; });
    if (window_exists) {
        o.x11->XSelectInput(o.display, requestor, NoEventMask);
        o.x11->XSync(o.display, False);
        x11_take_errors(o.display); // it may be gone all the same
    }
    o.under_way = int(o.outgoing.size());
}

// Sends what a request's answer needs to the requestor; checks that it arrived whole.
void settle(Owner &o, Window requestor) {
    o.x11->XSync(o.display, False);
    if (x11_take_errors(o.display)) forget(o, requestor, true);
}

// Ends one transfer; a requestor with none left under way no longer reports to us.
void end_transfer(Owner &o, std::vector<Outgoing>::iterator t) {
    const Window requestor = t->requestor;
    o.outgoing.erase(t);
    o.under_way = int(o.outgoing.size());
    if (std::none_of(o.outgoing.begin(), o.outgoing.end(),
                     [&](const Outgoing &g) { return g.requestor == requestor; }))
        o.x11->XSelectInput(o.display, requestor, NoEventMask);
}

std::vector<Outgoing>::iterator transfer_to(Owner &o, Window requestor, Atom property) {
    return std::find_if(o.outgoing.begin(), o.outgoing.end(), [&](const Outgoing &g) {
        return g.requestor == requestor && g.property == property;
    });
}

void change(Owner &o, Window w, Atom property, Atom type, int format, const void *data, size_t items) {
    o.x11->XChangeProperty(o.display, w, property, type, format, PropModeReplace,
                           static_cast<const unsigned char *>(data), int(items));
}

void answer(Owner &o, const XSelectionRequestEvent &r) {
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
    const bool ours = r.selection == o.clipboard && r.owner == o.window && o.serving &&
                      (r.time == CurrentTime || o.since == CurrentTime || r.time >= o.since);
    // obsolete requestors name no property: the target serves as one
    const Atom property = r.property != None ? r.property : r.target;
    // a requestor that asks again into the property of a transfer under way has given that one up: what
    // it deletes from now on is the new answer's
    if (auto stale = transfer_to(o, r.requestor, property); stale != o.outgoing.end()) end_transfer(o, stale);
    if (ours && r.target == o.targets) {
        const long list[] = {long(o.targets), long(o.timestamp), long(o.png)};
        change(o, r.requestor, property, XA_ATOM, 32, list, 3);
        n.property = property;
    } else if (ours && r.target == o.timestamp) {
        const long t = long(o.since);
        change(o, r.requestor, property, XA_INTEGER, 32, &t, 1);
        n.property = property;
    } else if (ours && r.target == o.png) {
        const size_t size = o.serving->size;
        if (size <= o.chunk) {
            change(o, r.requestor, property, o.png, 8, o.serving->bytes, size);
            n.property = property;
        } else if (o.outgoing.size() < kMaxOutgoing) {
            o.x11->XSelectInput(o.display, r.requestor, PropertyChangeMask | StructureNotifyMask);
            const long hint = long(size);
            change(o, r.requestor, property, o.incr, 32, &hint, 1);
            o.outgoing.push_back({r.requestor, property, o.png, o.serving, 0, step_deadline()});
            o.under_way = int(o.outgoing.size());
            n.property = property;
        }
    }
    o.x11->XSendEvent(o.display, r.requestor, False, NoEventMask, &reply);
    settle(o, r.requestor);
}

// The requestor took a chunk (deleted the property): the next one, or the empty one that ends it.
void next_chunk(Owner &o, const XPropertyEvent &p) {
    if (p.state != PropertyDelete) return;
    const auto t = transfer_to(o, p.window, p.atom);
    if (t == o.outgoing.end()) return;
    const Window requestor = t->requestor;
    const size_t n = std::min(o.chunk, t->data->size - t->sent);
    change(o, requestor, t->property, t->type, 8, t->data->bytes + t->sent, n);
    t->sent += n;
    t->deadline = step_deadline();
    if (n == 0) end_transfer(o, t);
    settle(o, requestor);
}

void handle(Owner &o, XEvent &ev) {
    switch (ev.type) {
    case SelectionRequest: answer(o, ev.xselectionrequest); break;
    case PropertyNotify: next_chunk(o, ev.xproperty); break;
    case DestroyNotify: forget(o, ev.xdestroywindow.window, false); break;
    case SelectionClear:
        if (ev.xselectionclear.window == o.window && ev.xselectionclear.selection == o.clipboard)
            o.serving.reset();
        break;
    default: break;
    }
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
    Picture picture;
    uint64_t id;
    {
        std::lock_guard<std::mutex> hold(o.lock);
        c = o.command;
        picture = std::move(o.command_picture);
        o.command = Command::NONE;
        id = o.posted;
    }
    if (c == Command::NONE) return true;
    bool ok = true;
    if (c == Command::OFFER) ok = take_selection(o, std::move(picture));
    if (c == Command::WITHDRAW) give_up_selection(o);
    {
        std::lock_guard<std::mutex> hold(o.lock);
        o.finished = id;
        o.command_ok = ok;
    }
    o.done.notify_all();
    return c != Command::QUIT;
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
        // XPending flushes what we sent and takes in what has come: once it finds nothing, nothing waits
        // in Xlib's queue that the socket would not report
        while (o.x11->XPending(o.display) > 0) {
            XEvent ev;
            o.x11->XNextEvent(o.display, &ev);
            handle(o, ev);
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {o.wake[0], POLLIN, 0}};
        poll(fds, 2, poll_timeout(o));
    }
}

// Posts a command and waits until the thread has carried it out; false when it failed or took too long.
bool post(Owner &o, Command c, Picture picture = nullptr) {
    std::unique_lock<std::mutex> hold(o.lock);
    o.command = c;
    o.command_picture = std::move(picture);
    const uint64_t id = ++o.posted;
    hold.unlock();
    const char byte = 1;
    if (write(o.wake[1], &byte, 1) < 0) {
        // the pipe is full of wake-ups already: the thread is bound to look
    }
    hold.lock();
    const auto wait = std::chrono::milliseconds(2 * g_step_ms.load());
    if (!o.done.wait_for(hold, wait, [&] { return o.finished >= id; })) return false;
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

Owner *owner() {
    if (g_owner) return g_owner;
    const X11Api *x11 = x11_api();
    if (!x11) return nullptr;
    auto *o = new Owner;
    o->x11 = x11;
    o->display = x11->XOpenDisplay(nullptr);
    if (!o->display) {
        delete o;
        return nullptr;
    }
    if (!x11_watch_errors(o->display)) {
        x11->XCloseDisplay(o->display);
        delete o;
        return nullptr;
    }
    o->window = x11_hidden_window(o->display);
    o->clipboard = x11->XInternAtom(o->display, "CLIPBOARD", False);
    o->targets = x11->XInternAtom(o->display, "TARGETS", False);
    o->timestamp = x11->XInternAtom(o->display, "TIMESTAMP", False);
    o->incr = x11->XInternAtom(o->display, "INCR", False);
    o->png = x11->XInternAtom(o->display, "image/png", False);
    o->clock_property = x11->XInternAtom(o->display, "QM_CLOCK", False);
    // a request's length counts 4-byte units; a property change carries its own 24 bytes besides
    o->chunk = std::max<size_t>(size_t(x11->XMaxRequestSize(o->display)) * 4, 8192) - 256;
    if (!o->window || pipe2(o->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        close_owner(o);
        return nullptr;
    }
    o->thread = std::thread(serve, o);
    g_owner = o;
    return o;
}

} // namespace

bool x11_clipboard_offer(void *png, size_t size) {
    Picture picture;
    try {
        picture = std::make_shared<const PictureBytes>(png, size);
    } catch (const std::bad_alloc &) {
        qmos_free(png);
        return false;
    }
    if (!x11_clipboard_available()) return false;
    Owner *o = owner();
    return o && post(*o, Command::OFFER, std::move(picture));
}

void x11_clipboard_withdraw() {
    if (g_owner) post(*g_owner, Command::WITHDRAW);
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
