// Clipboard text through SDL, converted between the script encoding and UTF-8 at this boundary.
#include "platform/qmos_clipboard.h"

#include <SDL.h>

#include <cstring>
#include <string.h>

#include "charset/encoding.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_timer.h"

namespace {

void (*g_changed)() = nullptr;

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
    if (kind != QMOS_CLIP_TEXT || !data || !data->text) return ERR_CLIPWRITE;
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
    *kind = SDL_HasClipboardText() ? QMOS_CLIP_TEXT : QMOS_CLIP_EMPTY;
    return 0;
}

int qmos_clear_clipboard() {
    SDL_SetClipboardText("");
    return 0;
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
