// Pictures on the X11 CLIPBOARD selection, beside SDL's clipboard text. Offering: a thread with a
// connection of its own owns the selection and serves image/png (whole, or incrementally when it is
// larger than a request may carry), TARGETS and TIMESTAMP while the player runs, so that a script busy
// elsewhere never keeps a pasting program waiting. Reading: the main thread asks the owner for its
// targets and fetches the first picture type the native decoders read, with a time-out at every step;
// SDL's events are pumped meanwhile, so that SDL answers when it is the owner itself. Only where SDL runs
// on its X11 driver; elsewhere nothing here is available.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Whether pictures pass through the X11 selection here.
bool x11_clipboard_available();

// Offers the PNG bytes (a block of qmos_alloc's, which this takes over whatever the outcome) as
// image/png on the CLIPBOARD selection, taking it from its owner (SDL's text included). True once the
// selection is ours.
bool x11_clipboard_offer(void *png, size_t size);
// Drops our picture and the selection with it while we own it: text replaces it, or the clipboard is
// emptied. Transfers already under way finish.
void x11_clipboard_withdraw();

// What the owner of the selection offers.
enum : int { X11CLIP_NONE = 0, X11CLIP_IMAGE = 1, X11CLIP_NO_ANSWER = 2 };
// X11CLIP_IMAGE when the owner lists a picture type we read, X11CLIP_NONE when there is no owner or it
// lists none (or refuses to list), X11CLIP_NO_ANSWER when it does not answer in time.
int x11_clipboard_offers_image();
// Fetches the picture the owner offers: 0 with its bytes; -1 when it offers none (or there is no owner);
// 1365 when it does not answer in time, refuses the conversion, or sends what is no picture's bytes or
// more than those of the largest picture (or more than memory holds).
int x11_clipboard_fetch_image(std::vector<uint8_t> *bytes);

// Ends the serving thread and closes both connections (platform shutdown, before SDL's video ends).
void x11_clipboard_shutdown();
// The serving thread's part of that.
void x11_clipboard_stop_owner();

// For tests: the time-out of one step of a transfer, either way (3000 ms by default; 0 restores it), and
// the incremental transfers the serving thread has under way.
void x11_clipboard_set_step_timeout(int milliseconds);
int x11_clipboard_step_timeout();
int x11_clipboard_transfers_under_way();
