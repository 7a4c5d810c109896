// The clipboard: text through SDL, converted between the script encoding and UTF-8 at this boundary;
// pictures as PNG on the X11 selection where SDL runs on X11 (x11_clipboard.h). The two replace each
// other: a picture takes the selection from SDL's text, and text or emptying withdraws the picture first.
#include "platform/qmos_clipboard.h"

#include <SDL.h>

#include <cstring>
#include <string.h>
#include <vector>

#include "charset/encoding.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/pixfmt.h"
#include "media/image/image_export.h"
#include "native/qmos_image.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_timer.h"
#include "platform/x11_clipboard.h"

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
    return x11_clipboard_offer(png, size_t(size)) ? 0 : ERR_CLIPWRITE;
}

// The picture the owner of the selection offers, decoded into the record: 0 with *found set when there
// was one, 0 without when none is offered, or the error of the fetch, the decoder or the bitmap.
int fetch_image(qmos_clipdata *data, bool *found) {
    *found = false;
    if (!x11_clipboard_available()) return 0;
    std::vector<uint8_t> bytes;
    const int rc = x11_clipboard_fetch_image(&bytes);
    if (rc < 0) return 0;
    if (rc) return rc;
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
    *found = true;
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
    if (kind == QMOS_CLIP_IMAGE) {
        if (const int rc = offer_image(data)) return rc;
        qmos_clipboard_changed();
        return 0;
    }
    if (!data->text) return ERR_CLIPWRITE;
    x11_clipboard_withdraw();
    char *utf8 = qmos_utf8_copy(data->text, 0);
    if (!utf8 && *data->text) return ERR_MEM;
    const int rc = SDL_SetClipboardText(utf8 ? utf8 : "");
    qmos_free(utf8);
    if (rc != 0) return ERR_CLIPWRITE;
    qmos_clipboard_changed();
    return 0;
}

int qmos_get_clipboard(qmVmState *, qmos_clipdata *data, int *kind) {
    *kind = QMOS_CLIP_EMPTY;
    bool image = false;
    if (const int rc = fetch_image(data, &image)) return rc;
    if (image) {
        *kind = QMOS_CLIP_IMAGE;
        return 0;
    }
    if (!SDL_HasClipboardText()) return 0;
    char *text = SDL_GetClipboardText();
    if (!text) return ERR_CLIPREAD;
    // blocks of the C allocator, which qmos_free releases
    char *copy = text_utf8_mode ? strdup(text) : utf8_to_latin1(text, 0);
    SDL_free(text);
    if (!copy) return ERR_MEM;
    qmos_clipboard_line_ends(copy);
    data->text = copy;
    *kind = QMOS_CLIP_TEXT;
    return 0;
}

int qmos_peek_clipboard(qmVmState *, int *kind) {
    if (x11_clipboard_available() && x11_clipboard_offers_image() == X11CLIP_IMAGE)
        *kind = QMOS_CLIP_IMAGE;
    else
        *kind = SDL_HasClipboardText() ? QMOS_CLIP_TEXT : QMOS_CLIP_EMPTY;
    return 0;
}

int qmos_clear_clipboard() {
    x11_clipboard_withdraw();
    SDL_SetClipboardText("");
    return 0;
}

void qmos_free_clipboard_image(qmos_clipdata *data) {
    if (data->bitmap) free_bitmap(data->bitmap);
    if (data->alpha) free_alpha(data->alpha);
    data->bitmap = data->alpha = nullptr;
}

int qmos_watch_clipboard(void *) {
    return 0;
}

void qmos_clipboard_changed() {
    if (g_changed) g_changed();
    qmos_wake_main_loop();
}

void qmos_set_clipboard_changed_hook(void (*changed)()) {
    g_changed = changed;
}
