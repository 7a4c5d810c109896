// Fuzz target for the text engine: random texts with tags, tabs, soft hyphens, lists, word wrap and list
// frames, in both encodings, drawn by TextOut onto a small display without layers (plain text straight
// by the font, the rest as a block), then rendered into text objects and scaled once. The first bytes
// choose the request's settings and the position; the text is capped so that blocks stay small.
#include <cstdint>
#include <cstring>
#include <string>

#include "display/display.h"
#include "gfx/bitmap.h"
#include "os/qmos.h"
#include "text/engine/text_objects.h"
#include "text/engine/text_render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    const uint8_t flags = data[0], wrap = data[1], frame = data[2], stops = data[3], spacing = data[4],
                  bullet = data[5];
    std::string text(reinterpret_cast<const char *>(data + 6), std::min<size_t>(size - 6, 256));
    text = text.c_str(); // up to the first NUL
    auto *r = static_cast<qmTextLayerStyle *>(qmos_alloc(sizeof(qmTextLayerStyle), 1));
    if (!r) return 0;
    text_request_init(r);
    r->text = static_cast<char *>(qmos_alloc(int(text.size() + 1), 0));
    if (!r->text) {
        qmos_free(r);
        return 0;
    }
    std::memcpy(r->text, text.c_str(), text.size() + 1);
    r->encoding = flags & 1;
    r->listmode = (flags >> 1) & 1;
    static constexpr int aligns[4] = {TEXTALIGN_LEFT, TEXTALIGN_CENTER, TEXTALIGN_RIGHT, TEXTALIGN_JUSTIFIED};
    r->align = r->listmode ? TEXTALIGN_LEFT : aligns[(flags >> 2) & 3];
    r->framemode = (flags >> 4) & 1;
    r->simplelist = (flags >> 5) & 1;
    r->style.style = (flags & 0x40 ? TEXTSTYLE_BOLD | TEXTSTYLE_ITALIC | TEXTSTYLE_UNDERLINED : 0) |
                     (flags & 0x80 ? TEXTSTYLE_SHADOW | TEXTSTYLE_BORDER : 0);
    r->style.shadow_size = 1 + (spacing & 7);
    r->style.shadow_dir = int(int8_t(spacing)) >> 3;
    r->style.border_size = 1 + (spacing >> 5);
    r->wrap_width = wrap * 2;
    r->frame = frame & 7;
    r->linespacing = int(int8_t(spacing)) / 16;
    r->tab_count = stops & 31;
    for (int i = 0; i < r->tab_count; i++)
        r->tabs[i] = (i + 1) * (8 + (stops >> 5));
    for (int i = 0; i < TEXT_MAX_LISTS; i++) {
        r->listbullet[i] = (bullet + i * 7) % 30;
        r->listspacing[i] = int(int8_t(bullet)) / 32;
        r->listoffset[i] = bullet & 3;
    }
    static qmBitmap *const back = alloc_bitmap(64, 32, 0, nullptr);
    displayarrayinfo display{};
    display.out_kind = OUTPUT_DISPLAY;
    display.width = 64, display.height = 32;
    display.back_bitmap = back;
    current_display = &display;
    r->head.given_x = int(int8_t(frame)), r->head.given_y = int(int8_t(stops)) / 4;
    render_text(nullptr, nullptr, r, TEXTCALL_TEXTOUT, 0, 0, nullptr, nullptr, 0, nullptr);
    current_display = nullptr;
    qmidinfo id{1, nullptr};
    qmTextObject *t = nullptr;
    if (text_object_create(nullptr, &id, r, 0, nullptr, &t) == 0)
        text_object_transform(nullptr, &id, 0, 0, t->rendered_width * 2, t->rendered_height + 3, 0);
    text_shutdown(nullptr);
    return 0;
}
