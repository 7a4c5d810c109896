// Reading the clipboard on X11: on a connection of the main thread's own, a fresh hidden window per read
// asks the owner of the CLIPBOARD selection (another program, a second player or our own serving thread)
// for its targets, then for the first picture type the native decoders read (unless only text is
// wanted), else the first text type, and takes the reply whole or in INCR chunks. Every wait has the
// step time-out and the whole fetch a limit of its own; what arrives is checked by the selection-reply
// parser before it is kept, and a property larger than what may still come is refused before its bytes
// are read. Reading needs libX11 alone and never takes the selection, whatever the owner does. The same
// connection rings the bell.

#include <X11/Xatom.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>

#include "engine/errcodes.h"
#include "os/qmos.h"
#include "platform/x11_api.h"
#include "platform/x11_clipboard.h"
#include "platform/x11_selection.h"

namespace {

using ReadClock = std::chrono::steady_clock;

// The targets we read, in the order they are preferred: the picture types the native decoders read, then
// text (UTF-8 first; STRING and TEXT replies other than UTF8_STRING are ISO 8859-1).
constexpr const char *kWanted[] = {"image/png",   "image/bmp",  "image/x-bmp",
                                   "image/x-MS-bmp", "image/jpeg", "image/gif",
                                   "image/tiff",  "image/webp", "UTF8_STRING",
                                   "text/plain;charset=utf-8", "STRING", "TEXT"};
constexpr int kWantedCount = int(std::size(kWanted));
constexpr int kPictureTypeCount = 8;
constexpr int kUtf8String = 8, kTextPlain = 9;
// However steadily an owner trickles its chunks, a fetch ends by then.
constexpr auto kMaxFetch = std::chrono::seconds(60);
std::atomic<int64_t> g_text_limit{SELECTION_MAX_TEXT};

struct Reader {
    const X11Api *x11;
    Display *display;
    Atom clipboard, targets, property;
    unsigned long incr;
    unsigned long wanted[kWantedCount];
};

Reader *g_reader = nullptr; // main thread only

Reader *reader() {
    if (g_reader) return g_reader;
    const X11Api *x11 = x11_api();
    if (!x11) return nullptr;
    Display *display = x11->XOpenDisplay(nullptr);
    if (!display) return nullptr;
    if (!x11_watch_errors(display)) {
        x11->XCloseDisplay(display);
        return nullptr;
    }
    auto *r = new Reader{x11, display, 0, 0, 0, 0, {}};
    r->clipboard = x11->XInternAtom(display, "CLIPBOARD", False);
    r->targets = x11->XInternAtom(display, "TARGETS", False);
    r->property = x11->XInternAtom(display, "QM_SELECTION", False);
    r->incr = x11->XInternAtom(display, "INCR", False);
    for (int i = 0; i < kWantedCount; i++)
        r->wanted[i] = x11->XInternAtom(display, kWanted[i], False);
    g_reader = r;
    return r;
}

// The window of one read: what an owner sends after the read has given up finds no one.
struct ReadWindow {
    Reader &r;
    Window w;
    explicit ReadWindow(Reader &reader) : r(reader), w(x11_hidden_window(reader.display)) {}
    ~ReadWindow() {
        if (w) r.x11->XDestroyWindow(r.display, w);
        r.x11->XSync(r.display, False);
        x11_take_errors(r.display);
    }
};

ReadClock::time_point step_end(ReadClock::time_point fetch_end) {
    return std::min(fetch_end, ReadClock::now() + std::chrono::milliseconds(x11_clipboard_step_timeout()));
}

// Waits for the answer to a conversion of target (SelectionNotify) or for a new chunk in our property
// (PropertyNotify); other events are for reads that are over. An owner that keeps sending others runs
// out of time all the same.
bool wait_event(Reader &r, Window w, int type, Atom what, ReadClock::time_point end, XEvent *out) {
    const int fd = ConnectionNumber(r.display);
    for (;;) {
        while (r.x11->XPending(r.display) > 0 && ReadClock::now() < end) {
            XEvent &ev = *out;
            r.x11->XNextEvent(r.display, &ev);
            if (type == SelectionNotify && ev.type == SelectionNotify && ev.xselection.requestor == w &&
                ev.xselection.selection == r.clipboard && ev.xselection.target == what)
                return true;
            if (type == PropertyNotify && ev.type == PropertyNotify && ev.xproperty.window == w &&
                ev.xproperty.atom == what && ev.xproperty.state == PropertyNewValue)
                return true;
        }
        const ReadClock::time_point now = ReadClock::now();
        if (now >= end) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        // an owner that trickles its data may take a minute: a quit ends the read
        if (qmos_wait_ready(fd, QMOS_WAIT_READ, int(std::clamp<int64_t>(left, 1, 1000))) == QMOS_WAIT_QUIT)
            return false;
    }
}

// Reads our property piece by piece, at most max_bytes of it, handing each piece to take, and deletes
// it. False when a read fails, take refuses a piece or the property is larger than allowed: its size is
// known from the first read, so a property too large is refused before the rest of it is read.
template <typename Take> bool read_property(Reader &r, Window w, int64_t max_bytes, Take take) {
    long offset = 0;
    for (bool first = true;; first = false) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *data = nullptr;
        // deleted by the read that takes its last piece
        if (r.x11->XGetWindowProperty(r.display, w, r.property, offset, SELECTION_PIECE_UNITS, True,
                                      AnyPropertyType, &type, &format, &items, &after, &data) != Success)
            return false;
        const int64_t wire = int64_t(format == 16 || format == 32 ? format / 8 : 1);
        const bool fits = items <= uint64_t(SELECTION_MAX_BYTES) && after <= uint64_t(SELECTION_MAX_BYTES) &&
                          int64_t(offset) * 4 + int64_t(items) * wire + int64_t(after) <= max_bytes;
        const bool taken = fits && take(type, format, static_cast<const void *>(data), items, first);
        if (data) r.x11->XFree(data);
        if (taken && after == 0) return true;
        long next = 0;
        if (!taken || items == 0 || !selection_next_offset(offset, format, items, &next)) {
            r.x11->XDeleteProperty(r.display, w, r.property);
            return false;
        }
        offset = next;
    }
}

// Asks the owner for its targets: X11CLIP_IMAGE or X11CLIP_TEXT with the preferred target's index into
// kWanted in *picked, X11CLIP_NONE or X11CLIP_NO_ANSWER. With text_only, picture types are passed over.
int ask_targets(Reader &r, Window w, ReadClock::time_point end, bool text_only, int *picked) {
    r.x11->XConvertSelection(r.display, r.clipboard, r.targets, r.property, w, CurrentTime);
    XEvent ev;
    if (!wait_event(r, w, SelectionNotify, r.targets, step_end(end), &ev)) return X11CLIP_NO_ANSWER;
    if (ev.xselection.property == None) return X11CLIP_NONE;
    const int from = text_only ? kPictureTypeCount : 0;
    int best = -1;
    read_property(r, w, int64_t(SELECTION_PIECE_UNITS) * 4,
                  [&](Atom type, int format, const void *data, unsigned long items, bool) {
                      int i = selection_pick_target(type, format, data, items, XA_ATOM, r.targets,
                                                    r.wanted + from, kWantedCount - from);
                      if (i >= 0) i += from;
                      if (i >= 0 && (best < 0 || i < best)) best = i;
                      return true;
                  });
    *picked = best;
    return best < 0 ? X11CLIP_NONE : best < kPictureTypeCount ? X11CLIP_IMAGE : X11CLIP_TEXT;
}

// The rest of a fetch once the owner has answered the conversion: the data, or INCR and its chunks (an
// empty reply is an empty text).
bool take_reply(Reader &r, Window w, ReadClock::time_point end, qmSelectionTransfer *t) {
    SelectionReply kind = SelectionReply::BAD;
    const bool ok = read_property(
        r, w, t->limit, [&](Atom type, int format, const void *data, unsigned long items, bool first) {
            if (first)
                kind = selection_first_piece(t, type, format, data, items, r.incr);
            else if (kind == SelectionReply::DATA && !selection_append(t, type, format, data, items))
                kind = SelectionReply::BAD;
            return kind != SelectionReply::BAD && (first || kind == SelectionReply::DATA);
        });
    if (!ok) return false;
    // INCR: the deletion of the property asked for the first chunk; an empty chunk ends the transfer
    while (kind == SelectionReply::INCR) {
        XEvent ev;
        if (!wait_event(r, w, PropertyNotify, r.property, step_end(end), &ev)) return false;
        bool empty = true;
        if (!read_property(r, w, t->limit - t->size,
                           [&](Atom type, int format, const void *data, unsigned long items, bool first) {
                               if (first && type == None) return false; // gone again: no chunk
                               if (items) empty = false;
                               return selection_append(t, type, format, data, items);
                           }))
            return false;
        if (empty) break;
    }
    return true;
}

// The reader, where SDL runs on X11 and the server can be reached.
Reader *x11_reader() {
    return x11_video_driver() ? reader() : nullptr;
}

} // namespace

bool x11_clipboard_available() {
    return x11_video_driver();
}

int x11_clipboard_offers() {
    Reader *r = x11_reader();
    if (!r || r->x11->XGetSelectionOwner(r->display, r->clipboard) == None) return X11CLIP_NONE;
    ReadWindow w(*r);
    if (!w.w) return X11CLIP_NONE;
    int picked = -1;
    return ask_targets(*r, w.w, ReadClock::now() + kMaxFetch, false, &picked);
}

int x11_clipboard_fetch(int flags, uint8_t **data, size_t *size, int *kind) {
    Reader *r = x11_reader();
    if (!r) return ERR_CLIPREAD;
    if (r->x11->XGetSelectionOwner(r->display, r->clipboard) == None) return -1;
    ReadWindow w(*r);
    if (!w.w) return ERR_CLIPREAD;
    const ReadClock::time_point end = ReadClock::now() + kMaxFetch;
    int picked = -1;
    const int offer = ask_targets(*r, w.w, end, flags & X11FETCH_TEXT_ONLY, &picked);
    if (offer == X11CLIP_NO_ANSWER) return ERR_CLIPREAD;
    if (offer != X11CLIP_IMAGE && offer != X11CLIP_TEXT) return -1;
    const Atom target = r->wanted[picked];
    r->x11->XConvertSelection(r->display, r->clipboard, target, r->property, w.w, CurrentTime);
    XEvent ev;
    if (!wait_event(*r, w.w, SelectionNotify, target, step_end(end), &ev) || ev.xselection.property == None)
        return ERR_CLIPREAD;
    qmSelectionTransfer t;
    t.limit = offer == X11CLIP_IMAGE ? SELECTION_MAX_BYTES : g_text_limit.load();
    if (!take_reply(*r, w.w, end, &t)) return ERR_CLIPREAD;
    if (offer == X11CLIP_IMAGE && t.size == 0) return ERR_CLIPREAD;
    // the type of the reply tells a text's encoding: TEXT may come as UTF8_STRING
    const bool utf8 = t.type == r->wanted[kUtf8String] || t.type == r->wanted[kTextPlain];
    size_t n = 0;
    uint8_t *bytes = selection_join(&t, &n);
    if (!bytes) return ERR_MEM;
    if (offer == X11CLIP_TEXT && !selection_text(&bytes, &n, !utf8, !(flags & X11FETCH_LATIN1))) {
        std::free(bytes);
        return ERR_MEM;
    }
    *data = bytes;
    *size = n;
    *kind = offer;
    return 0;
}

bool x11_ring_bell() {
    Reader *r = x11_reader();
    if (!r) return false;
    r->x11->XBell(r->display, 0);
    r->x11->XFlush(r->display);
    return true;
}

void x11_clipboard_shutdown() {
    x11_clipboard_stop_owner();
    if (!g_reader) return;
    x11_unwatch_errors(g_reader->display);
    g_reader->x11->XCloseDisplay(g_reader->display);
    delete g_reader;
    g_reader = nullptr;
}

void x11_clipboard_set_text_limit(int64_t bytes) {
    g_text_limit = bytes > 0 ? bytes : SELECTION_MAX_TEXT;
}
