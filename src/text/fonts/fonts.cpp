// The engine dispatch: readying the engines as they are first needed, opening a font by engine (the shared
// "topaz", Amiga bitmap fonts, the system's fonts, the TrueType engine), the header of fonts linked into the
// applet, and the operations that forward to the font's engine by its kind.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "charset/encoding.h"
#include "draw/ft_library.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/pixfmt.h"
#include "os/qmos.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "text/fonts/font_engines.h"
#include "text/fonts/font_list.h"

namespace {

fontkindinfo *topaz = nullptr;

// The engines are readied as they are first needed, and a step that failed is tried again by the next
// call: "topaz" by the first font asked for; FreeType, on which the TrueType engine and the system fonts
// draw, by the first font of theirs, so that a program whose text is all "topaz" never maps FreeType
// (nor libpng and brotli, which it brings). The system fonts need no set-up of their own: fontconfig
// starts on the first match.
int ready_topaz() {
    return topaz ? 0 : bitmap_font_topaz(&topaz);
}

int cannot_open(const char *name, int size) {
    // the message has no text of its own: the stored text is the message
    std::string text = "Cannot open font ";
    text += name;
    text += " with size " + std::to_string(size) + "!";
    set_error_string(text.c_str());
    return ERR_OPENFONT;
}

// Where the engines may look for a font linked into the applet.
enum : int { LINKED_BITMAP = 1, LINKED_SCALABLE = 2 };

// The header in front of a linked font's data: a 32-bit flags word; bit 1 marks a TrueType or system
// font, and with bit 2 as well a 32-bit length and that many bytes follow. The font proper gets a chunk
// name of its own in *font_name. 0, 1045, 1009 or 1000.
int read_linked_header(const char *name, std::string &font_name, int *allowed) {
    unsigned offset = 0, size = 0;
    std::string embedded, path;
    qmVirtualFile *memory = nullptr;
    if (!split_chunk_name(name, &offset, &size, &embedded, &path, &memory)) return ERR_MEM;
    qmStream *s = open_stream(name, STREAM_READ | STREAM_ADAPTERS, nullptr);
    if (!s) {
        set_error_string(name);
        return ERR_READFILE;
    }
    uint8_t word[4];
    int rc = read_stream(s, word, 4) == 4 ? 0 : ERR_READ;
    uint32_t flags = rc ? 0 : be32(word);
    int64_t header = 4;
    if (!rc && (flags & 6) == 6) {
        if (read_stream(s, word, 4) != 4)
            rc = ERR_READ;
        else
            header = 8 + int64_t(be32(word));
    }
    close_stream(s);
    if (rc) return rc;
    // a header that claims more than the chunk holds leaves no font behind it
    if (header > int64_t(size)) return ERR_READ;
    // the font proper: the same region less the header (a virtual file in memory cannot be cut so)
    char rebuilt[VIRTUAL_NAME_SIZE];
    if (memory || int64_t(offset) + header > INT32_MAX ||
        !make_chunk_name(embedded.c_str(), rebuilt, sizeof rebuilt, int(int64_t(offset) + header),
                         unsigned(int64_t(size) - header), 0, path.c_str()))
        return ERR_MEM;
    font_name = rebuilt;
    *allowed = (flags & 2) ? LINKED_SCALABLE : LINKED_BITMAP;
    return 0;
}

fontkindinfo *new_record(int size, int engine, int usepoints) {
    auto *font = static_cast<fontkindinfo *>(qmos_alloc(int(sizeof(fontkindinfo)), 1));
    if (!font) return nullptr;
    font->size = size;
    font->engine = unsigned(engine);
    font->usepoints = unsigned(usepoints);
    font->scale_x = font->scale_y = 1.0;
    return font;
}

} // namespace

int font_open(const char *name, int size, int engine, int cache, int usepoints, int charmap, int linked,
              fontkindinfo **out) {
    *out = nullptr;
    if (!name) name = "";
    // the open-font cache and the record keep the name: cut, it could be taken for another font's
    if (std::strlen(name) >= size_t(FONT_NAME_SIZE)) return cannot_open(name, size);
    if (const int rc = ready_topaz()) return rc;

    std::string resolved = name;
    int allowed = LINKED_BITMAP | LINKED_SCALABLE;
    if (linked && is_chunk_name(name)) {
        if (const int rc = read_linked_header(name, resolved, &allowed)) return rc;
    }
    const char *font_name = resolved.c_str();

    if (engine == FONTENGINE_NATIVE && text_compare_nocase(name, "topaz") == 0 && size == 8) {
        *out = topaz;
        return 0;
    }
    // a line higher than the largest image could never be drawn: such sizes are refused by every engine
    // before any of them searches or scales for them
    if (size > QM_MAX_IMAGE_SIDE) return cannot_open(name, size);
    fontkindinfo *font = new_record(size, engine, usepoints);
    if (!font) return ERR_MEM;
    auto freetype_fails = [&] {
        const int rc = tt_init();
        if (rc) qmos_free(font);
        return rc;
    };
    bool opened = false;
    if (engine == FONTENGINE_INBUILT) {
        if (const int rc = freetype_fails()) return rc;
        opened = tt_open(font_name, size, cache, charmap, font) != 0;
    } else if (engine == FONTENGINE_NATIVE) {
        if (!usepoints && (allowed & LINKED_BITMAP)) {
            char path[QMOS_PATH_SIZE];
            if (is_chunk_name(font_name))
                opened = bitmap_font_load(font_name, size, font, name) != 0;
            else if (font_find_amiga_file(font_name, path, sizeof path))
                opened = bitmap_font_load(path, size, font, name) != 0;
        }
        if (!opened && (allowed & LINKED_SCALABLE)) {
            if (const int rc = freetype_fails()) return rc;
            opened = os_font_open(font_name, size, font) != 0;
        }
    }
    if (opened && (font->height < 0 || font->height > QM_MAX_IMAGE_SIDE)) {
        // sized beyond what a line can be (points at a high resolution, a bitmap font's header)
        font_close(font);
        return cannot_open(name, size);
    }
    if (!opened) {
        qmos_free(font);
        // the font list's scan gives up on a quit request: the font was not looked for
        return qmos_end_request_pending() ? ERR_USERABORT : cannot_open(name, size);
    }
    *out = font;
    return 0;
}

int font_default(fontkindinfo **out) {
    *out = nullptr;
    if (const int rc = ready_topaz()) return rc;
    *out = topaz;
    return 0;
}

void (*font_close_hook)(fontkindinfo *font) = nullptr;

void font_close(fontkindinfo *font) {
    if (!font || font == topaz) return;
    if (font->vector_fonts && font_close_hook) font_close_hook(font);
    switch (font->kind) {
    case FONTKIND_BITMAP:
    case FONTKIND_COLOR: bitmap_font_free(font); break;
    case FONTKIND_SYSTEM: os_font_close(font); break;
    case FONTKIND_TRUETYPE: tt_close(font); break;
    default: break;
    }
    qmos_free(font);
}

void font_shutdown() {
    if (topaz) bitmap_font_free_topaz(topaz);
    topaz = nullptr;
    ft_library_done();
    font_list_free();
}

int font_render(fontkindinfo *font, qmBitmap *target, int x, int y, const char *text, int length, int style,
                int encoding, const qmClipRect *clip, int64_t colour) {
    if (!font) {
        if (const int rc = font_default(&font)) return rc;
    }
    if (!target || !text || length <= 0) return 0;
    switch (font->kind) {
    case FONTKIND_BITMAP:
    case FONTKIND_COLOR: return bitmap_font_render(font, target, x, y, text, length, encoding, clip, colour);
    case FONTKIND_SYSTEM: return os_font_render(font, target, x, y, text, length, style, clip, colour);
    case FONTKIND_TRUETYPE: return tt_render(font, target, x, y, text, length, style, encoding, clip, colour);
    default: return 0;
    }
}

int font_render_plane(fontkindinfo *font, uint8_t *base, int bytes_per_row, int width, int height, int x,
                      int y, const char *text, int length, int style, int encoding, const qmClipRect *clip) {
    if (!font || font->kind != FONTKIND_TRUETYPE) return ERR_WRONGUSAGE;
    if (!base || !text || length <= 0) return 0;
    return tt_render_plane(font, base, bytes_per_row, width, height, x, y, text, length, style, encoding,
                           clip);
}

int font_extent(fontkindinfo *font, const char *text, int length, int style, int encoding,
                qmTextExtent *out) {
    *out = {};
    if (!font) {
        if (const int rc = font_default(&font)) return rc;
    }
    if (!text) length = 0;
    switch (font->kind) {
    case FONTKIND_BITMAP:
    case FONTKIND_COLOR: return bitmap_font_extent(font, text, length, encoding, out);
    case FONTKIND_SYSTEM: return os_font_extent(font, text, length, style, out);
    case FONTKIND_TRUETYPE: return tt_extent(font, text, length, style, encoding, out);
    default: return 0;
    }
}

void font_set_scale(fontkindinfo *font, double scale_x, double scale_y) {
    if (!font || !font->scalable) return;
    if (scale_x == font->scale_x && scale_y == font->scale_y) return;
    font->scale_x = scale_x;
    font->scale_y = scale_y;
    // a scale no drawing could use must not overflow the conversion either
    auto scaled = [](int value, double scale) {
        return int(std::clamp(std::ceil(value * scale), -1e6, 1e6));
    };
    font->height = scaled(font->unscaled_height, scale_y);
    font->baseline = scaled(font->unscaled_baseline, scale_y);
    // the system fonts take the new scale when they next draw
    if (font->kind == FONTKIND_TRUETYPE) font->baseline = tt_set_scale(font, scale_x, scale_y);
}

int font_steps_within(fontkindinfo *font, const char *text, int length, int encoding, bool *within) {
    *within = true;
    if (!font || !text || length <= 0 || (font->kind != FONTKIND_BITMAP && font->kind != FONTKIND_COLOR))
        return 0;
    return bitmap_font_steps_within(font, text, length, encoding, within);
}

int font_engine_styles(const fontkindinfo *font, int) {
    return font && font->kind == FONTKIND_SYSTEM ? 1 : 0;
}

void font_free_glyph_cache(fontkindinfo *font) {
    if (font && font->kind == FONTKIND_TRUETYPE) tt_free_glyph_cache(font);
}

int font_kerning(fontkindinfo *font, const char *text, int encoding) {
    if (!font || !text || font->kind != FONTKIND_TRUETYPE) return 0;
    return tt_kerning(font, text, encoding);
}

int font_find_amiga_file(const char *name, char *path, int size) {
    if (!name || !path || size <= 0 || is_absolute_path(name)) return 0;
    std::string file = name;
    if (!ends_with_nocase(name, ".font")) file += ".font";
    auto opens = [&](const std::string &candidate) {
        qmStream *s = open_stream(candidate.c_str(), STREAM_READ | STREAM_ADAPTERS, nullptr);
        if (!s) return false;
        close_stream(s);
        return copy_string_bounded(path, size, candidate.c_str()) != 0;
    };
    for (int i = 0; const char *dir = font_path_at(i); i++) {
        std::string joined = dir;
        if (!joined.empty() && joined.back() != '/') joined += '/';
        if (opens(joined + file)) return 1;
    }
    if (opens(file)) return 1;
    if (opens("Fonts/" + file)) return 1;
    path[0] = 0;
    return 0;
}

int text_to_codepoints(const char *text, int length, int utf8, uint32_t *buffer, size_t buffer_size,
                       uint32_t **out, int *count, int *allocated) {
    *out = nullptr;
    *count = 0;
    *allocated = 0;
    if (!utf8) return ERR_USERABORT;
    if (length < 0) length = 0;
    uint32_t *array = buffer;
    if (!buffer || buffer_size < size_t(length) * 4) {
        array = static_cast<uint32_t *>(qmos_alloc(length > 0 ? length * 4 : 4, 0));
        if (!array) return ERR_USERABORT;
        *allocated = 1;
    }
    auto fail = [&] {
        if (*allocated) qmos_free(array);
        *allocated = 0;
        return ERR_USERABORT;
    };
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    int n = 0;
    for (int i = 0; i < length;) {
        const unsigned c = p[i++];
        int extra;
        uint32_t cp;
        if (c < 0x80) {
            array[n++] = c;
            continue;
        }
        if ((c & 0xE0) == 0xC0)
            extra = 1, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0)
            extra = 2, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0)
            extra = 3, cp = c & 0x07;
        else if ((c & 0xFC) == 0xF8)
            extra = 4, cp = c & 0x03;
        else
            return fail(); // a stray continuation byte, or a lead byte of six
        for (; extra > 0; extra--) {
            if (i >= length || (p[i] & 0xC0) != 0x80) return fail();
            cp = cp << 6 | (p[i++] & 0x3F);
        }
        array[n++] = cp;
    }
    *out = array;
    *count = n;
    return 0;
}

void text_codepoints_free(uint32_t *array) {
    qmos_free(array);
}
