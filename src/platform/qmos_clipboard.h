// The clipboard on SDL: text only. Images cannot pass between programs here, so writing one fails with
// 1368 and none is ever read. Main thread, with the application started.
#pragma once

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
    qmBitmap *alpha;   // its alpha channel
};

// Writes text (kind 1): 0, or 1368 for any other kind and when the system refuses. A successful write
// reports the change at once (qmos_clipboard_changed).
int qmos_set_clipboard(int kind, const qmos_clipdata *data);
// Reads the clipboard: text becomes a new block with every CR LF pair and every lone CR turned into one
// LF, kind 1; kind 0 when it holds no text. 0, 1365 (text announced but none given) or 1000.
int qmos_get_clipboard(qmVmState *L, qmos_clipdata *data, int *kind);
// The kind the clipboard holds: 1 or 0. Returns 0.
int qmos_peek_clipboard(qmVmState *L, int *kind);
int qmos_clear_clipboard();
// The clipboard is watched whatever a display asks: nothing to do. Returns 0.
int qmos_watch_clipboard(void *display);
// Tells the display code that the clipboard changed (its hook posts the clipboard events of the
// displays that have a handler) and wakes the main thread.
void qmos_clipboard_changed();
void qmos_set_clipboard_changed_hook(void (*changed)());
// CR LF pairs and lone CRs become one LF, in place.
void qmos_clipboard_line_ends(char *text);
