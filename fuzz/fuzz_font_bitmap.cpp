// Fuzzes the Amiga bitmap font readers. First byte 0: the rest is a font file; whatever loads is drawn
// into a small mask and onto an RGB bitmap (every write inside them) and measured, then laid out and
// drawn by the text engine with every style it adds (bold, italic, underline by style and by tag,
// shadow, border) and word wrap, as a damaged font reaches it in an applet. Any other first
// byte: the rest is a contents file; the entry for the size in the first byte is picked and its name
// turned into a file name, as a linked contents file's entries are.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "charset/encoding.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "text/engine/text_render.h"
#include "text/fonts/bitmap_font.h"
#include "text/fonts/font_engines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    const uint8_t mode = data[0];
    data++, size--;
    if (mode != 0) {
        std::string entry, file;
        if (amiga_contents_entry(data, size, mode, entry)) {
            if (entry.size() > 256) std::abort();
            amiga_entry_file(entry, ":::chunk100:5000*fuzz.font?/nonexistent/applet.qma", file);
            amiga_entry_file(entry, "Fonts/fuzz.font", file);
        }
        return 0;
    }
    fontkindinfo font{};
    if (!amiga_font_parse(data, size, &font)) {
        if (font.engine_data || font.color_bitmap) std::abort(); // nothing kept when not loaded
        return 0;
    }
    qmBitmap *mask = alloc_mask(nullptr, 37, 11, 1, nullptr, 0);
    qmBitmap *rgb = alloc_bitmap(37, 11, 0, nullptr);
    const char text[] = "\x01 Az\x7F\xFF?";
    const qmClipRect clip{2, 1, 30, 9};
    for (int encoding : {ENCODING_ISO8859_1, ENCODING_UTF8}) {
        bitmap_font_render(&font, mask, -3, -2, text, int(sizeof text - 1), encoding, &clip, FONT_COVERAGE);
        bitmap_font_render(&font, rgb, 5, 3, text, int(sizeof text - 1), encoding, &clip, 0xFF8040);
        qmTextExtent e;
        bitmap_font_extent(&font, text, int(sizeof text - 1), encoding, &e);
    }
    free_mask(mask);
    free_bitmap(rgb);
    static constexpr int styles[] = {TEXTSTYLE_UNDERLINED | TEXTSTYLE_BOLD | TEXTSTYLE_ITALIC,
                                     TEXTSTYLE_UNDERLINED | TEXTSTYLE_SHADOW | TEXTSTYLE_BORDER,
                                     TEXTSTYLE_NORMAL};
    for (const int style : styles) {
        qmTextLayerStyle r;
        text_request_init(&r);
        r.style.font = &font;
        r.style.style = style;
        r.style.color = 0xFF8040;
        r.style.shadow_size = 2, r.style.border_size = 1;
        r.encoding = ENCODING_ISO8859_1;
        r.wrap_width = style == TEXTSTYLE_NORMAL ? 24 : 0;
        r.text = const_cast<char *>("Az [u]\x7F\xFF?[/u] \x01b");
        qmTextImage img;
        if (text_render_block(nullptr, &r, 0, qmTextTarget{}, 0, 0, &img) == 0) text_image_free(&img);
    }
    bitmap_font_free(&font);
    return 0;
}
