// The answering half of the clipboard's owner thread: what the player offers, and the answers to the
// requests for it, whole or incrementally (INCR), none waiting for a round trip. The thread
// (x11_clipboard_owner.cpp) hands it the events of its connection one at a time; only that thread
// touches a ClipServer.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/x11_api.h"

using ClipClock = std::chrono::steady_clock;

// What the player offers: text as UTF-8 and as ISO 8859-1 (STRING), or a picture's PNG bytes (a block of
// qmos_alloc's, freed with it). Shared by the offer and the transfers under way, which finish after it is
// replaced.
struct ClipContent {
    bool picture = false;
    std::string utf8, latin1;
    uint8_t *png = nullptr;
    size_t png_size = 0;
    ClipContent() = default;
    ClipContent(const ClipContent &) = delete;
    ClipContent &operator=(const ClipContent &) = delete;
    ~ClipContent();
};
using ClipOffer = std::shared_ptr<const ClipContent>;

enum ClipAtom {
    CLIP_CLIPBOARD,
    CLIP_TARGETS,
    CLIP_TIMESTAMP,
    CLIP_INCR,
    CLIP_PNG,
    CLIP_UTF8_STRING,
    CLIP_TEXT_PLAIN,
    CLIP_TEXT,
    CLIP_CLOCK,
    CLIP_ATOM_COUNT
};
inline constexpr const char *kClipAtomNames[CLIP_ATOM_COUNT] = {
    "CLIPBOARD", "TARGETS", "TIMESTAMP", "INCR", "image/png", "UTF8_STRING", "text/plain;charset=utf-8",
    "TEXT",      "QM_CLOCK"};

// Incremental transfers at one time; a requestor past them is refused.
constexpr size_t kClipMaxTransfers = 16;
// Answers remembered to answer requests made again before their first answer could have arrived.
constexpr size_t kClipAnswersKept = 32;

// An incremental transfer: the next chunk goes when the requestor deletes the property.
struct ClipTransfer {
    Window requestor;
    Atom property, type;
    ClipOffer offer; // holds the bytes
    const uint8_t *bytes;
    size_t size, sent;
    ClipClock::time_point deadline;
    uint32_t first_serial, last_serial; // the requests of its last step, which an error names
};

// An answer we sent, by what it answered: the serial of its SelectionNotify, and the property it named
// (None for a refusal).
struct ClipAnswered {
    Window requestor;
    Atom property, target;
    uint32_t serial;
    Atom given;
};

struct ClipServer {
    const X11Api *x11 = nullptr;
    Display *display = nullptr;
    Window window = 0;
    std::vector<Window> roots;
    Atom atom[CLIP_ATOM_COUNT] = {};
    size_t chunk = 0; // the most bytes one property change carries
    ClipOffer serving;
    Time since = CurrentTime;
    std::vector<ClipTransfer> outgoing; // room for kClipMaxTransfers reserved
    ClipAnswered answered[kClipAnswersKept] = {};
    size_t next_answered = 0;
    std::atomic<int> under_way{0}; // read by tests on other threads
};

// A SelectionRequest, with the sequence number its event carried.
void clip_answer(ClipServer &s, const xcb_selection_request_event_t &r, uint32_t sequence);
// A PropertyNotify of a requestor's window: when it took a chunk (deleted the property), the next one,
// or the empty one that ends the transfer.
void clip_next_chunk(ClipServer &s, const xcb_property_notify_event_t &p);
// An error of one of our requests: the transfer whose last step it was ends; the error of a whole answer
// (its requestor gone, most often) costs nothing more.
void clip_refused(ClipServer &s, const xcb_generic_error_t &e);
// Ends the transfers to a window (gone, in error or too slow); it no longer reports to us.
void clip_forget(ClipServer &s, Window requestor, bool window_exists);
// Ends the transfers whose requestor took too long.
void clip_expire(ClipServer &s);
// Milliseconds until the first transfer runs out of time, and at most a second.
int clip_poll_timeout(const ClipServer &s);
