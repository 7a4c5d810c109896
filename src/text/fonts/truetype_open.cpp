// The TrueType engine: opening a face (a built-in face from memory, a font linked into the applet or a
// font file through a FreeType stream over the program's streams, or a face of the font list), sizing
// it so that a size in pixels is the line height, choosing the charmap, a scale change, and closing.
#include <algorithm>
#include <cstring>

#include "charset/encoding.h"
#include "display/display_backend.h"
#include "draw/ft_library.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "text/builtin_faces.h"
#include "text/fonts/font_engines.h"
#include "text/fonts/font_list.h"
#include "text/fonts/truetype.h"

namespace {

// FreeType's read callback: a request of 0 bytes only seeks (0 on success).
unsigned long stream_read(FT_Stream s, unsigned long offset, unsigned char *buffer, unsigned long count) {
    auto *tt = static_cast<qmTTFont *>(s->descriptor.pointer);
    const bool moved = seek_stream(tt->stream, tt->base + int64_t(offset), STREAM_SEEK_BEGINNING) >= 0;
    if (count == 0) return moved ? 0 : 1;
    if (!moved) return 0;
    const int64_t got = read_stream(tt->stream, buffer, int64_t(count));
    return got > 0 ? static_cast<unsigned long>(got) : 0;
}

void stream_close(FT_Stream) {} // the engine closes the program stream itself

// Opens the face over the program stream: base and size of the font data within it (size 0: the rest).
bool open_stream_face(qmTTFont *tt, const char *path, int64_t base, int64_t size) {
    tt->stream = open_stream(path, STREAM_READ | STREAM_ADAPTERS, nullptr);
    if (!tt->stream) return false;
    if (size <= 0) size = get_stream_size(tt->stream) - base;
    if (size <= 0) return false;
    tt->base = base;
    FT_StreamRec &rec = tt->stream_record;
    rec.size = static_cast<unsigned long>(size);
    rec.descriptor.pointer = tt;
    rec.read = stream_read;
    rec.close = stream_close;
    FT_Open_Args args = {};
    args.flags = FT_OPEN_STREAM;
    args.stream = &rec;
    return FT_Open_Face(ft_library(), &args, 0, &tt->face) == 0;
}

bool open_face(qmTTFont *tt, const char *name) {
    for (int i = 0; i < BUILTIN_FACE_COUNT; i++) {
        if (text_compare_nocase(name, builtin_face_name(i)) != 0) continue;
        size_t size = 0;
        const unsigned char *data = builtin_face_data(i, &size);
        return FT_New_Memory_Face(ft_library(), data, FT_Long(size), 0, &tt->face) == 0;
    }
    if (is_chunk_name(name) || ends_with_nocase(name, ".ttf") || ends_with_nocase(name, ".otf"))
        return open_stream_face(tt, name, 0, 0);
    qmFontFile file;
    if (!font_list_find(name, -1, -1, 0, &file)) return false;
    if (file.temporary) {
        // the copy goes when the font does: by its whole name, never a cut one naming another file
        if (!copy_string_bounded(tt->temp_name, sizeof tt->temp_name, file.path.c_str())) {
            qmos_delete_file(file.path.c_str());
            return false;
        }
        tt->delete_temp = 1;
    }
    return open_stream_face(tt, file.path.c_str(), file.data_offset, file.data_length);
}

// The line's height and baseline from the face's metrics at the size set, rounded toward zero.
void metric_size(qmTTFont *tt, int *height, int *baseline) {
    const FT_Fixed y_scale = tt->face->size->metrics.y_scale;
    *height = int((FT_MulFix(tt->face->height, y_scale) + 32) / 64);
    *baseline = int((FT_MulFix(tt->face->ascender, y_scale) + 32) / 64);
}

// Sizes the face; false when FreeType refuses the size.
bool size_face(qmTTFont *tt, fontkindinfo *font, int size) {
    FT_Face face = tt->face;
    if (font->usepoints) {
        display_screen_dpi(&tt->hres, &tt->vres);
        if (FT_Set_Char_Size(face, 0, FT_F26Dot6(size) * 64, FT_UInt(tt->hres), FT_UInt(tt->vres)))
            return false;
        tt->pixel_size = size;
        metric_size(tt, &font->height, &font->baseline);
        return true;
    }
    // in pixels: the size is the height of the ink of codes 33 to 255 at 100 pixels, scaled
    tt->hres = tt->vres = 72;
    if (FT_Set_Char_Size(face, 0, 6400, 72, 72)) return false;
    int ascent = 0, descent = 0;
    for (FT_ULong code = 33; code <= 255; code++) {
        const FT_UInt index = FT_Get_Char_Index(face, code);
        if (!index || FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_NO_AUTOHINT)) continue;
        const FT_GlyphSlot g = face->glyph;
        ascent = std::max(ascent, g->bitmap_top);
        descent = std::max(descent, int(g->bitmap.rows) - g->bitmap_top);
    }
    if (ascent + descent == 0) {
        if (FT_Set_Char_Size(face, 0, FT_F26Dot6(size) * 64, 72, 72)) return false;
        tt->pixel_size = size;
        metric_size(tt, &font->height, &font->baseline);
        return true;
    }
    tt->pixel_size = int(int64_t(size) * 100 / (ascent + descent));
    // the width 1 less than the size; at least 1, as a width of 0 would mean "as the height"
    if (FT_Set_Pixel_Sizes(face, FT_UInt(std::max(tt->pixel_size - 1, 1)), 0)) return false;
    font->height = size;
    font->baseline = tt_centred_baseline(tt, size);
    return true;
}

// CHARMAP ids 1 to 12 by FreeType encoding; 9 (Adobe custom) is listed but cannot be selected.
constexpr FT_Encoding charmap_encodings[13] = {
    FT_ENCODING_NONE,         FT_ENCODING_MS_SYMBOL,    FT_ENCODING_UNICODE,       FT_ENCODING_SJIS,
    FT_ENCODING_BIG5,         FT_ENCODING_WANSUNG,      FT_ENCODING_JOHAB,         FT_ENCODING_ADOBE_STANDARD,
    FT_ENCODING_ADOBE_EXPERT, FT_ENCODING_ADOBE_CUSTOM, FT_ENCODING_ADOBE_LATIN_1, FT_ENCODING_OLD_LATIN_2,
    FT_ENCODING_APPLE_ROMAN,
};

bool select_charmap(qmTTFont *tt, fontkindinfo *font, int charmap) {
    FT_Face face = tt->face;
    if (charmap != CHARMAP_DEFAULT) {
        if (charmap < 1 || charmap > 12 || charmap == CHARMAP_ADOBECUSTOM) return false;
        FT_CharMap chosen = nullptr;
        for (int i = 0; i < face->num_charmaps && !chosen; i++)
            if (face->charmaps[i]->encoding == charmap_encodings[charmap]) chosen = face->charmaps[i];
        if (!chosen || FT_Set_Charmap(face, chosen)) return false;
    }
    font->charmap = unsigned(charmap);
    font->charmap_count = 0;
    for (int i = 0; i < face->num_charmaps && font->charmap_count < FONT_CHARMAP_MAX; i++) {
        uint8_t id = 0;
        for (int c = 1; c <= 12; c++)
            if (face->charmaps[i]->encoding == charmap_encodings[c]) id = uint8_t(c);
        font->charmaps[font->charmap_count++] = id;
    }
    return true;
}

void name_font(const qmTTFont *tt, fontkindinfo *font) {
    const char *family = tt->face->family_name ? tt->face->family_name : "";
    const char *style = tt->face->style_name ? tt->face->style_name : "";
    copy_string_bounded(font->name, sizeof font->name, family);
    if (!*style || is_plain_style(style)) return;
    append_string_bounded(font->name, sizeof font->name, " ");
    append_string_bounded(font->name, sizeof font->name, style);
}

// Frees what the record holds and the record; deletes the temporary copy the face was read from.
void destroy(qmTTFont *tt) {
    tt_drop_cache(tt);
    tt_untrack(tt);
    if (tt->face) FT_Done_Face(tt->face);
    if (tt->stream) close_stream(tt->stream);
    if (tt->delete_temp) qmos_delete_file(tt->temp_name);
    qmos_free(tt);
}

} // namespace

int tt_init() {
    return ft_library() ? 0 : ERR_FT2;
}

int tt_open(const char *name, int size, int cache, int charmap, fontkindinfo *font) {
    // sizes below one pixel or point leave nothing to draw and no size FreeType takes
    if (!name || size < 1 || !ft_library()) return 0;
    auto *tt = static_cast<qmTTFont *>(qmos_alloc(int(sizeof(qmTTFont)), 1));
    if (!tt) return 0;
    if (!open_face(tt, name) || !size_face(tt, font, size) || !select_charmap(tt, font, charmap)) {
        destroy(tt);
        return 0;
    }
    tt->cache_enabled = cache;
    tt_track(tt);
    font->kind = FONTKIND_TRUETYPE;
    font->size = size;
    font->scalable = 1;
    font->antialias = 1;
    font->unscaled_height = font->height;
    font->unscaled_baseline = font->baseline;
    font->engine_data = tt;
    name_font(tt, font);
    return 1;
}

void tt_close(fontkindinfo *font) {
    if (auto *tt = static_cast<qmTTFont *>(font->engine_data)) destroy(tt);
    font->engine_data = nullptr;
}

int tt_set_scale(fontkindinfo *font, double scale_x, double scale_y) {
    auto *tt = static_cast<qmTTFont *>(font->engine_data);
    tt_drop_cache(tt);
    FT_Matrix m;
    auto fixed = [](double v) { return FT_Fixed(std::clamp(v, -32767.0, 32767.0) * 65536.0); };
    m.xx = fixed(scale_x);
    m.xy = 0;
    m.yx = 0;
    m.yy = fixed(scale_y);
    FT_Set_Transform(tt->face, &m, nullptr);
    return tt_centred_baseline(tt, font->height);
}

int tt_centred_baseline(qmTTFont *tt, int height) {
    FT_Face face = tt->face;
    auto load = [&](FT_ULong code) {
        const FT_UInt index = FT_Get_Char_Index(face, code);
        return index && FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_NO_AUTOHINT) == 0;
    };
    int above = 0, below = 0;
    bool any = false;
    for (FT_ULong code : {65ul, 192ul, 196ul}) {
        if (!load(code)) continue;
        any = true;
        above = std::max(above, face->glyph->bitmap_top);
        below = std::max(below, int(face->glyph->bitmap.rows) - face->glyph->bitmap_top);
    }
    if (load('q')) {
        const FT_GlyphSlot g = face->glyph;
        return (height + std::max(above, g->bitmap_top) -
                std::max(below, int(g->bitmap.rows) - g->bitmap_top) + 1) /
               2;
    }
    return any ? (height + above - below + 1) / 2 : height * 3 / 4;
}

void *font_ft_face(const fontkindinfo *font) {
    if (!font || font->kind != FONTKIND_TRUETYPE || !font->engine_data) return nullptr;
    return static_cast<qmTTFont *>(font->engine_data)->face;
}
