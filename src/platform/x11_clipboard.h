// The clipboard on the X11 CLIPBOARD selection where SDL runs on its X11 driver: text and pictures alike,
// with one owner and one reader, so that SDL's connection never takes or answers the selection and no two
// clients of the player race for it. Offering: a thread with a connection of its own owns the selection
// and serves the text (UTF8_STRING, text/plain;charset=utf-8, STRING, TEXT) or the picture (image/png),
// whole or incrementally, with TARGETS and TIMESTAMP, while the player runs, so that a script busy
// elsewhere never keeps a pasting program waiting; it also watches who owns the selection (XFixes) and
// reports changes to the main thread. Reading: the main thread asks the owner for its targets and fetches
// the first picture type the native decoders read, else the first text type, with a time-out at every
// step. Elsewhere nothing here is available and SDL's clipboard carries text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Whether the clipboard goes through the X11 selection here: SDL runs on its X11 driver, and libX11 with
// libX11-xcb and libxcb are there.
bool x11_clipboard_available();

// Offers UTF-8 text, or PNG bytes (a block of qmos_alloc's, which this takes over whatever the outcome)
// as a picture, on the CLIPBOARD selection, taking it from its owner. True once the selection is ours
// with the new offer; false when it is not, and then nothing changed: a command the serving thread has
// not taken in time is withdrawn.
bool x11_clipboard_offer_text(std::string utf8);
bool x11_clipboard_offer_picture(void *png, size_t size);
// Empties the clipboard: the selection is taken from its owner and given up. Transfers already under way
// finish.
void x11_clipboard_clear();
// Starts the serving thread, which watches the owner of the selection from then on: each change, ours or
// another program's, reaches the main thread as SDL's clipboard-update event (qmos_clipboard_changed).
void x11_clipboard_watch();
// The main thread took a change report: the next change may queue another.
void x11_clipboard_change_taken();

// What the owner of the selection offers.
enum : int { X11CLIP_NONE = 0, X11CLIP_TEXT = 1, X11CLIP_IMAGE = 2, X11CLIP_NO_ANSWER = 3 };
// X11CLIP_IMAGE when the owner lists a picture type we read, else X11CLIP_TEXT when it lists a text
// type, X11CLIP_NONE when there is no owner or it lists neither (or refuses to list), X11CLIP_NO_ANSWER
// when it does not answer in time. Asking never changes the clipboard.
int x11_clipboard_offers();
// Fetches what the owner offers, a picture before text: 0 with *kind X11CLIP_IMAGE and the picture's
// bytes, or X11CLIP_TEXT and the text as UTF-8 (a STRING reply converted from ISO 8859-1); -1 when it
// offers neither (or there is no owner); 1365 when it does not answer in time, refuses the conversion, or
// sends what is no reply of that kind or more than the largest picture's bytes (or than memory holds).
int x11_clipboard_fetch(std::vector<uint8_t> *bytes, int *kind);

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
