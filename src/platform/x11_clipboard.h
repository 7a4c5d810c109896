// The clipboard on the X11 CLIPBOARD selection where SDL runs on its X11 driver: text and pictures alike,
// with one owner and one reader, so that SDL's connection never takes or answers the selection and no two
// clients of the player race for it. Offering: a thread with a connection of its own owns the selection
// and serves the text (UTF8_STRING, text/plain;charset=utf-8, STRING, TEXT) or the picture (image/png),
// whole or incrementally, with TARGETS and TIMESTAMP, while the player runs, so that a script busy
// elsewhere never keeps a pasting program waiting; it also watches who owns the selection (XFixes) and
// reports changes to the main thread. Reading: the main thread asks the owner for its targets and fetches
// the first picture type the native decoders read, else the first text type, with a time-out at every
// step. The owner needs libX11-xcb and libxcb besides libX11 (and libXfixes to watch): without them
// writes fail, and nothing falls back to SDL's clipboard. Elsewhere nothing here is available and SDL's
// clipboard carries text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Whether the clipboard goes through the X11 selection here: SDL runs on its X11 driver (which has
// libX11, all that reading needs).
bool x11_clipboard_available();

// Offers UTF-8 text, or PNG bytes (a block of qmos_alloc's, which this takes over whatever the outcome)
// as a picture, on the CLIPBOARD selection, taking it from its owner. True once the selection is ours
// with the new offer; false when it is not (the owner's libraries are missing, the selection cannot be
// taken), and then nothing changed: a command the serving thread has not taken in time is withdrawn.
bool x11_clipboard_offer_text(std::string utf8);
bool x11_clipboard_offer_picture(void *png, size_t size);
// Empties the clipboard: the selection is taken from its owner and given up. Transfers already under way
// finish. False when that could not be done (as an offer fails).
bool x11_clipboard_clear();
// Starts the serving thread, which watches the owner of the selection from then on: each change, ours or
// another program's, is handed to qmos_clipboard_change_seen.
void x11_clipboard_watch();

// What the owner of the selection offers.
enum : int { X11CLIP_NONE = 0, X11CLIP_TEXT = 1, X11CLIP_IMAGE = 2, X11CLIP_NO_ANSWER = 3 };
// X11CLIP_IMAGE when the owner lists a picture type we read, else X11CLIP_TEXT when it lists a text
// type, X11CLIP_NONE when there is no owner or it lists neither (or refuses to list), X11CLIP_NO_ANSWER
// when it does not answer in time. Asking never changes the clipboard.
int x11_clipboard_offers();
// What a fetch wants: text only (pictures are passed over), and text in ISO 8859-1 rather than UTF-8.
enum : int { X11FETCH_TEXT_ONLY = 1, X11FETCH_LATIN1 = 2 };
// Fetches what the owner offers, a picture before text: 0 with *kind X11CLIP_IMAGE and the picture's
// bytes, or X11CLIP_TEXT and the text, well-formed and cut at its first NUL (a STRING reply is read as
// ISO 8859-1), in *data: a block of the C allocator (std::free) of *size bytes and a NUL. -1 when the
// owner offers neither (or there is none); 1365 when the server cannot be reached, or the owner does not
// answer in time, refuses the conversion, or sends what is no reply of that kind or more than the largest
// picture's bytes or the longest text's (SELECTION_MAX_TEXT); 1000 when memory runs out. A read of n
// bytes holds at most about 2n at a time.
int x11_clipboard_fetch(int flags, uint8_t **data, size_t *size, int *kind);

// Rings the display's bell; false when there is no X11 display to ring.
bool x11_ring_bell();

// Ends the serving thread and closes both connections (platform shutdown, before SDL's video ends).
void x11_clipboard_shutdown();
// The serving thread's part of that.
void x11_clipboard_stop_owner();

// For tests: the time-out of one step of a transfer, either way (3000 ms by default; 0 restores it); the
// incremental transfers the serving thread has under way; and a hold on the serving thread, which then
// takes no command (and lets the writes time out) until it is released.
void x11_clipboard_set_step_timeout(int milliseconds);
int x11_clipboard_step_timeout();
int x11_clipboard_transfers_under_way();
void x11_clipboard_hold_owner(bool hold);
// For tests: the longest text a read takes, in bytes (0 restores SELECTION_MAX_TEXT).
void x11_clipboard_set_text_limit(int64_t bytes);
