// The clipboard: on X11 the selection's one owner and one reader carry text and pictures alike
// (x11_clipboard.h), and nothing there goes through SDL's clipboard; on the other video drivers text goes
// through SDL's clipboard and no picture passes. Text is converted between the script encoding and UTF-8
// at this boundary, pictures between brushes and PNG (or any type the native decoders read). Changes
// reach the displays that listen for them as their clipboard events, at most one report per half second.
#include "platform/qmos_clipboard.h"

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string.h>
#include <string>

#include "charset/encoding.h"
#include "display/display.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "gfx/bitmap.h"
#include "gfx/pixfmt.h"
#include "media/image/image_export.h"
#include "native/qmos_image.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_timer.h"
#include "platform/x11_clipboard.h"
#include "runtime/events.h"

namespace {

void (*g_changed)() = nullptr;

// Change reports. A change seen (on any thread) waits as one flag, so that however many come while the
// main thread is busy, one report stands for them; the pump reports it once the last report is half a
// second old, and a wake timer brings the main thread back then when the change came sooner.
constexpr int64_t kReportIntervalUs = 500000;
std::atomic<bool> g_unreported{false};
int64_t g_last_report = INT64_MIN / 2; // the timers' clock, main thread
int64_t g_wake_due = 0;                // the report the wake timer is set for
uint64_t g_wake_timer = 0;

// The picture as PNG on the selection: 0, 1368 (nothing to write, or the selection cannot be taken) or 1000.
int offer_image(const qmos_clipdata *data) {
    if ((!data->bitmap && !data->chunky) || !x11_clipboard_available()) return ERR_CLIPWRITE;
    const int w = data->width, h = data->height;
    if (w <= 0 || h <= 0 || !image_size_ok(w, h)) return ERR_CLIPWRITE;
    uint32_t *argb = image_to_argb(data->bitmap, 0, 0, w, h, data->mask, data->alpha, data->chunky,
                                   data->palette, data->pen, -1, 0);
    if (!argb) return ERR_MEM;
    const int alpha = data->mask || data->alpha || (data->chunky && data->pen >= 0);
    void *png = nullptr;
    int size = 0;
    const int rc = qmos_encode_image(nullptr, argb, w, h, w * 4, QMOS_IMAGE_PNG, alpha, 100, 0, &png, &size);
    qmos_free(argb);
    if (rc) return rc == ERR_MEM ? ERR_MEM : ERR_CLIPWRITE;
    return x11_clipboard_offer_picture(png, size_t(size)) ? 0 : ERR_CLIPWRITE;
}

// The text in UTF-8: through the selection on X11, else SDL's clipboard. 0, 1368 or 1000.
int offer_text(const char *text) {
    char *utf8 = qmos_utf8_copy(text, 0);
    if (!utf8 && *text) return ERR_MEM;
    const char *t = utf8 ? utf8 : "";
    int rc = 0;
    if (x11_clipboard_available()) {
        try {
            rc = x11_clipboard_offer_text(std::string(t)) ? 0 : ERR_CLIPWRITE;
        } catch (const std::bad_alloc &) {
            rc = ERR_MEM;
        }
    } else {
        rc = SDL_SetClipboardText(t) != 0 ? ERR_CLIPWRITE : 0;
    }
    qmos_free(utf8);
    return rc;
}

// A picture's bytes decoded into the record: 0, or the error of the decoder or the bitmap.
int decode_image(const uint8_t *bytes, size_t size, qmos_clipdata *data) {
    const qmos_data source{bytes, int64_t(size)};
    uint32_t *pixels = nullptr;
    qmBitmap *alpha = nullptr;
    int w = 0, h = 0;
    if (const int err = qmos_decode_image(nullptr, &source, nullptr, 0, 0, 0, &pixels, &w, &h, nullptr,
                                          nullptr, nullptr, nullptr, &alpha)) {
        set_error_string("clipboard");
        return err;
    }
    qmBitmap *bitmap = nullptr;
    const int err = argb_to_bitmap_parts(pixels, -1, w, h, w, nullptr, 0, &bitmap, nullptr, nullptr);
    qmos_free_decoded_image(pixels);
    if (err) {
        if (alpha) free_alpha(alpha);
        return err;
    }
    data->width = w;
    data->height = h;
    data->bitmap = bitmap;
    data->alpha = alpha;
    return 0;
}

// What the selection's owner offers, a picture before text (unless only text is wanted), read into the
// record; the text block the reader hands out becomes the record's, so a text is never copied again here.
int read_selection(int flags, qmos_clipdata *data, int *kind) {
    uint8_t *bytes = nullptr;
    size_t size = 0;
    int offered = X11CLIP_NONE;
    const int rc = x11_clipboard_fetch(flags, &bytes, &size, &offered);
    if (rc < 0) return 0;
    if (rc) return rc;
    if (offered == X11CLIP_IMAGE) {
        const int err = decode_image(bytes, size, data);
        std::free(bytes);
        if (err) return err;
        *kind = QMOS_CLIP_IMAGE;
        return 0;
    }
    data->text = reinterpret_cast<char *>(bytes);
    qmos_clipboard_line_ends(data->text);
    *kind = QMOS_CLIP_TEXT;
    return 0;
}

// SDL's clipboard text as a new block in the script encoding (or UTF-8) with its line ends made LF.
int read_sdl_text(bool utf8, qmos_clipdata *data, int *kind) {
    if (!SDL_HasClipboardText()) return 0;
    char *text = SDL_GetClipboardText();
    if (!text) return ERR_CLIPREAD;
    // blocks of the C allocator, which qmos_free releases
    char *copy = utf8 ? strdup(text) : utf8_to_latin1(text, 0);
    SDL_free(text);
    if (!copy) return ERR_MEM;
    qmos_clipboard_line_ends(copy);
    data->text = copy;
    *kind = QMOS_CLIP_TEXT;
    return 0;
}

int read_clipboard(bool text_only, bool utf8, qmos_clipdata *data, int *kind) {
    *kind = QMOS_CLIP_EMPTY;
    if (!x11_clipboard_available()) return read_sdl_text(utf8, data, kind);
    return read_selection((text_only ? X11FETCH_TEXT_ONLY : 0) | (utf8 ? 0 : X11FETCH_LATIN1), data, kind);
}

} // namespace

void qmos_clipboard_line_ends(char *text) {
    char *out = text;
    for (const char *p = text; *p; p++) {
        if (*p == '\r') {
            *out++ = '\n';
            if (p[1] == '\n') p++;
        } else {
            *out++ = *p;
        }
    }
    *out = 0;
}

int qmos_set_clipboard(int kind, const qmos_clipdata *data) {
    if (!data || (kind != QMOS_CLIP_TEXT && kind != QMOS_CLIP_IMAGE)) return ERR_CLIPWRITE;
    if (kind == QMOS_CLIP_TEXT && !data->text) return ERR_CLIPWRITE;
    if (const int rc = kind == QMOS_CLIP_IMAGE ? offer_image(data) : offer_text(data->text)) return rc;
    qmos_clipboard_changed();
    return 0;
}

int qmos_get_clipboard(qmVmState *, qmos_clipdata *data, int *kind) {
    return read_clipboard(false, text_utf8_mode != 0, data, kind);
}

int qmos_get_clipboard_text(char **text, int utf8) {
    *text = nullptr;
    qmos_clipdata data{};
    int kind = QMOS_CLIP_EMPTY;
    const int rc = read_clipboard(true, utf8 != 0, &data, &kind);
    if (!rc) *text = data.text;
    return rc;
}

int qmos_peek_clipboard(qmVmState *, int *kind) {
    if (!x11_clipboard_available()) {
        *kind = SDL_HasClipboardText() ? QMOS_CLIP_TEXT : QMOS_CLIP_EMPTY;
        return 0;
    }
    // an owner that does not answer in time has shown nothing
    const int offered = x11_clipboard_offers();
    *kind = offered == X11CLIP_IMAGE  ? QMOS_CLIP_IMAGE
            : offered == X11CLIP_TEXT ? QMOS_CLIP_TEXT
                                      : QMOS_CLIP_EMPTY;
    return 0;
}

int qmos_clear_clipboard() {
    if (x11_clipboard_available()) return x11_clipboard_clear() ? 0 : ERR_CLIPWRITE;
    return SDL_SetClipboardText("") != 0 ? ERR_CLIPWRITE : 0;
}

void qmos_free_clipboard_image(qmos_clipdata *data) {
    if (data->bitmap) free_bitmap(data->bitmap);
    if (data->alpha) free_alpha(data->alpha);
    data->bitmap = data->alpha = nullptr;
}

int qmos_watch_clipboard(void *) {
    x11_clipboard_watch();
    return 0;
}

void qmos_clipboard_changed() {
    g_last_report = qmos_timer_now_us();
    const int slot = display_handler_index("clipboardchange");
    for (displayarrayinfo *d = display_list; d && slot >= 0; d = d->next)
        if (d->handlers[slot].func_ref != -1) post_platform_event(d, PLATFORM_EVENT_CLIPBOARD, 0, 0, 0, nullptr);
    if (g_changed) g_changed();
    qmos_wake_main_loop();
}

void qmos_clipboard_change_seen() {
    // the first change since the last report wakes the main thread, whose pump then reports it or sets
    // the time to; those after it wait with it
    if (!g_unreported.exchange(true)) qmos_wake_main_loop();
}

void qmos_clipboard_report_changes() {
    if (!g_unreported.load()) return;
    const int64_t now = qmos_timer_now_us();
    const int64_t due = g_last_report + kReportIntervalUs;
    if (now < due) {
        if (g_wake_due != due) {
            qmos_remove_wake_timer(g_wake_timer);
            g_wake_timer = qmos_add_wake_timer(int((due - now + 999) / 1000));
            g_wake_due = due;
        }
        return;
    }
    g_unreported = false;
    qmos_clipboard_changed();
}

void qmos_clipboard_shutdown() {
    x11_clipboard_shutdown();
    g_unreported = false;
    g_last_report = INT64_MIN / 2;
    g_wake_due = 0;
    g_wake_timer = 0; // the timers go with the platform
}

void qmos_set_clipboard_changed_hook(void (*changed)()) {
    g_changed = changed;
}
