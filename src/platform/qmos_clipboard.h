// The clipboard: text and pictures (as PNG, read in any type the native decoders take) on the X11
// CLIPBOARD selection where SDL runs on its X11 driver, never through SDL's clipboard there. Elsewhere
// (SDL's Wayland or offscreen driver) text goes through SDL's clipboard and no picture passes: writing
// one fails with 1368 and none is ever read or reported. Main thread, with the application started,
// except qmos_clipboard_change_seen.
#pragma once
#include <cstdint>

struct qmVmState;
struct qmBitmap;

// Clipboard kinds.
enum : int { QMOS_CLIP_EMPTY = 0, QMOS_CLIP_TEXT = 1, QMOS_CLIP_IMAGE = 2 };

// What the clipboard operations and the system library's clipboard commands exchange.
struct qmos_clipdata {
    char *text;        // set: borrowed from the caller; get: a new block (qmos_free) in the script encoding
    int width, height; // an image's size
    qmBitmap *bitmap;  // an image (set: the brush's)
    qmBitmap *mask;    // its mask (set only)
    qmBitmap *alpha;   // its alpha channel (get: a new one, or null when the picture has none)
    // set only, for palette brushes in place of the bitmap: the pens, 256 0xAARRGGBB colours and the
    // transparent pen (-1 none)
    qmBitmap *chunky;
    const uint32_t *palette;
    int pen;
};

// Writes text (kind 1) or a picture (kind 2: the bitmap, or the pens with their palette, with the mask
// and alpha channel; the mask, the alpha channel or a transparent pen make it a PNG with alpha). 0, 1368
// for any other kind, a picture where none can pass and when the system refuses, or 1000. After 0 the
// clipboard holds what was written; after an error it is as it was. A successful write reports the
// change at once (qmos_clipboard_changed).
int qmos_set_clipboard(int kind, const qmos_clipdata *data);
// Reads the clipboard: a picture first (kind 2: a new RGB bitmap and, when it has one, a new alpha
// channel, with its size), else text as a new block with every CR LF pair and every lone CR turned into
// one LF (kind 1); kind 0 when it holds neither. 0, 1365 (the owner does not answer in time, or
// announces a picture or text but does not give it, or gives it past the limits: a text of more than
// SELECTION_MAX_TEXT bytes, 256 MiB), the decoder's error (1358 and others) or the bitmap's, or 1000.
// A text of n bytes costs about 2n at most while it is read.
int qmos_get_clipboard(qmVmState *L, qmos_clipdata *data, int *kind);
// The clipboard's text for the player's own text fields: in UTF-8 when utf8 is set, else in ISO 8859-1
// as GetClipboard converts it in the 8-bit mode; line ends as qmos_get_clipboard makes them, read as it
// reads (a picture is passed over, never fetched). 0 with *text a new block (qmos_free), or null when the
// clipboard holds no text; its errors otherwise.
int qmos_get_clipboard_text(char **text, int utf8);
// Frees the bitmap and alpha channel a read handed out (when no brush took them).
void qmos_free_clipboard_image(qmos_clipdata *data);
// The kind the clipboard holds: 2, 1 or 0 (also when its owner does not answer in time). Looking never
// changes the clipboard. Returns 0.
int qmos_peek_clipboard(qmVmState *L, int *kind);
// Empties the clipboard, whoever filled it. 0, or 1368 when it cannot be done (on X11 without the
// owner's libraries).
int qmos_clear_clipboard();
// Called when a display's clipboardchange handler is installed or removed: on X11 the watch of the
// selection's owner starts (once), as it does when a display opens (qmos_start_application), so that a
// handler installed at any time hears every change from then on. Returns 0.
int qmos_watch_clipboard(void *display);
// Posts a clipboard event (platform event 15) to every display whose clipboardchange handler is set, in
// display-list order, runs the hook (tests count with it) and wakes the main thread. A write reports
// itself so at once.
void qmos_clipboard_changed();
// A change of the clipboard was seen (on X11 a change of the selection's owner, another program's or our
// own; elsewhere SDL's clipboard update). Any thread. It is reported by qmos_clipboard_report_changes.
void qmos_clipboard_change_seen();
// The pump's part, after every drain of SDL's events: the changes seen since the last report are
// reported once that report is half a second old (a write's included), so a display hears at most one
// report per half second, the last change inside the interval included, and nothing piles up while the
// main thread is busy. Main thread.
void qmos_clipboard_report_changes();
void qmos_set_clipboard_changed_hook(void (*changed)());
// Ends the X11 clipboard (its thread and connections) and forgets unreported changes: platform shutdown,
// before SDL's video ends.
void qmos_clipboard_shutdown();
// CR LF pairs and lone CRs become one LF, in place.
void qmos_clipboard_line_ends(char *text);
