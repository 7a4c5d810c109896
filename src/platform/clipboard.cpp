// The clipboard: on X11 the selection's one owner and one reader carry text and pictures alike
// (x11_clipboard.h); elsewhere text goes through SDL's clipboard and no picture passes. Text is converted
// between the script encoding and UTF-8 at this boundary, pictures between brushes and PNG (or any type the
// native decoders read). Changes reach the displays that listen for them as their clipboard events.
#include "platform/qmos_clipboard.h"

#include <SDL.h>

#include <cstring>
#include <new>
#include <string.h>
#include <string>
#include <vector>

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

// UTF-8 text as a new block in the script encoding with its line ends made LF: 0 or 1000.
int script_text(const char *utf8, qmos_clipdata *data) {
    // blocks of the C allocator, which qmos_free releases
    char *copy = text_utf8_mode ? strdup(utf8) : utf8_to_latin1(utf8, 0);
    if (!copy) return ERR_MEM;
    qmos_clipboard_line_ends(copy);
    data->text = copy;
    return 0;
}

// A picture's bytes decoded into the record: 0, or the error of the decoder or the bitmap.
int decode_image(const std::vector<uint8_t> &bytes, qmos_clipdata *data) {
    const qmos_data source{bytes.data(), int64_t(bytes.size())};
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

// What the selection's owner offers, a picture before text, read into the record.
int read_selection(qmos_clipdata *data, int *kind) {
    std::vector<uint8_t> bytes;
    int offered = X11CLIP_NONE;
    const int rc = x11_clipboard_fetch(&bytes, &offered);
    if (rc < 0) return 0;
    if (rc) return rc;
    if (offered == X11CLIP_IMAGE) {
        if (const int err = decode_image(bytes, data)) return err;
        *kind = QMOS_CLIP_IMAGE;
        return 0;
    }
    try {
        const std::string text(bytes.begin(), bytes.end());
        if (const int err = script_text(text.c_str(), data)) return err;
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    *kind = QMOS_CLIP_TEXT;
    return 0;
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
    *kind = QMOS_CLIP_EMPTY;
    if (x11_clipboard_available()) return read_selection(data, kind);
    if (!SDL_HasClipboardText()) return 0;
    char *text = SDL_GetClipboardText();
    if (!text) return ERR_CLIPREAD;
    const int rc = script_text(text, data);
    SDL_free(text);
    if (rc) return rc;
    *kind = QMOS_CLIP_TEXT;
    return 0;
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
    if (x11_clipboard_available())
        x11_clipboard_clear();
    else
        SDL_SetClipboardText("");
    return 0;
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
    x11_clipboard_change_taken();
    const int slot = display_handler_index("clipboardchange");
    for (displayarrayinfo *d = display_list; d && slot >= 0; d = d->next)
        if (d->handlers[slot].func_ref != -1) post_platform_event(d, PLATFORM_EVENT_CLIPBOARD, 0, 0, 0, nullptr);
    if (g_changed) g_changed();
    qmos_wake_main_loop();
}

void qmos_set_clipboard_changed_hook(void (*changed)()) {
    g_changed = changed;
}
