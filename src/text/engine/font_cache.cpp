// The open-font cache: every font a script opens by name stays open until shutdown, so that font
// objects, the current font and text layers only point into it. Also the font objects and the text
// library's state.
#include <cstring>
#include <string>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "runtime/kept_names.h"
#include "text/engine/text_objects.h"

namespace {

struct qmFontCacheEntry {
    qmFontCacheEntry *next;
    char name[FONT_NAME_SIZE];
    int size, engine, cache, usepoints;
    fontkindinfo *font;
};

qmFontCacheEntry *font_cache = nullptr;
qmTextState state = {};
fontkindinfo *current_font = nullptr;

bool has_directory(const char *name) {
    return std::strchr(name, '/') != nullptr;
}

// The names the TrueType engine opens as files rather than looks up among the fonts it knows.
bool is_font_file(const char *name) {
    const size_t n = std::strlen(name);
    return n > 4 &&
           (text_compare_nocase(name + n - 4, ".ttf") == 0 || text_compare_nocase(name + n - 4, ".otf") == 0);
}

bool is_virtual(const char *name) {
    // chunks linked into the applet are named by the linker, never by a path
    return std::strncmp(name, "::", 2) == 0 || std::strncmp(name, "link:", 5) == 0;
}

fontkindinfo *lookup(const char *name, int size, int engine, int cache, int usepoints) {
    for (qmFontCacheEntry *e = font_cache; e; e = e->next)
        if (e->cache == cache && e->engine == engine && e->size == size && e->usepoints == usepoints &&
            text_compare_nocase(e->name, name) == 0) {
            font_set_scale(e->font, 1, 1);
            return e->font;
        }
    return nullptr;
}

} // namespace

qmFontObject *font_object_list = nullptr;

int open_font_cached(const char *name, int size, int engine, int cache, int usepoints, int charmap,
                     int linked, fontkindinfo **out) {
    *out = nullptr;
    std::string mapped = name ? name : "";
    if (text_compare_nocase(mapped.c_str(), ":::default_bitmap") == 0) {
        if (usepoints) return ERR_WRONGUSAGE;
        mapped = "topaz";
    } else {
        static constexpr const char *faces[][2] = {{":::default_truetype", "Bitstream Vera Sans"},
                                                   {":::default_sans", "Bitstream Vera Sans"},
                                                   {":::default_serif", "Bitstream Vera Serif"},
                                                   {":::default_mono", "Bitstream Vera Sans Mono"}};
        bool face = false;
        for (const auto &f : faces)
            if (text_compare_nocase(mapped.c_str(), f[0]) == 0) {
                mapped = f[1];
                engine = FONTENGINE_INBUILT;
                face = true;
            }
        if (!face && !(linked && is_virtual(mapped.c_str()))) {
            if (engine != FONTENGINE_INBUILT && has_directory(mapped.c_str())) return ERR_FONTPATH2;
            if (mapped.size() >= 5 && text_compare_nocase(mapped.c_str() + mapped.size() - 5, ".font") == 0) {
                mapped.resize(mapped.size() - 5);
                if (mapped.size() > 511) mapped.resize(511);
            }
            // a font file is the file named now: the cache and a layer that opens it again at another size
            // find it by its full path, whatever folder is current by then
            if (engine == FONTENGINE_INBUILT && is_font_file(mapped.c_str()))
                mapped = fixed_file_name(nullptr, mapped.c_str(), KEPT_EXISTING);
        }
    }
    // font_open refuses a name too long to keep whole, so the cache never holds one cut
    const char *key = mapped.c_str();
    fontkindinfo *font = lookup(key, size, engine, cache, usepoints);
    if (font) {
        *out = font;
        return 0;
    }
    int err = font_open(key, size, engine, cache, usepoints, charmap, linked, &font);
    if (err && engine == FONTENGINE_INBUILT) {
        engine = FONTENGINE_NATIVE;
        if ((font = lookup(key, size, engine, cache, usepoints))) {
            *out = font;
            return 0;
        }
        err = font_open(key, size, engine, cache, usepoints, charmap, linked, &font);
    }
    if (err) return err;
    auto *entry = static_cast<qmFontCacheEntry *>(qmos_alloc(sizeof(qmFontCacheEntry), 1));
    if (!entry) {
        font_close(font);
        return ERR_MEM;
    }
    std::memcpy(entry->name, key, mapped.size() + 1);
    std::memcpy(font->opened_by, key, mapped.size() + 1);
    entry->size = size, entry->engine = engine, entry->cache = cache, entry->usepoints = usepoints;
    entry->font = font;
    qmFontCacheEntry **p = &font_cache;
    while (*p)
        p = &(*p)->next;
    *p = entry;
    *out = font;
    return 0;
}

int find_font_object(const qmidinfo *id, qmFontObject **out) {
    *out = nullptr;
    for (qmFontObject *f = font_object_list; f; f = f->next)
        if (f->header.id.id == id->id && f->header.id.handle == id->handle) {
            vm_hold_object(f);
            *out = f;
            return 0;
        }
    if (id->handle) return ERR_FINDARRAY;
    set_error_number(id->id);
    return ERR_FINDFONT2;
}

fontkindinfo *text_current_font() {
    return current_font;
}

qmTextState *text_state() {
    return &state;
}

void text_set_current_font(fontkindinfo *font) {
    current_font = font;
}

void text_free_all_glyph_caches() {
    for (qmFontCacheEntry *e = font_cache; e; e = e->next)
        font_free_glyph_cache(e->font);
}

int text_init_default_font(int utf8_mode) {
    fontkindinfo *font = nullptr;
    if (int err = font_default(&font)) return err;
    current_font = font;
    state.style.font = font;
    state.encoding = state.string_encoding = utf8_mode ? 1 : 0;
    return 0;
}

void text_fonts_shutdown(qmVmState *L) {
    while (qmFontObject *f = font_object_list) {
        font_object_list = f->next;
        free_object_data(L, f->header.data);
        qmos_free(f);
    }
    while (qmFontCacheEntry *e = font_cache) {
        font_cache = e->next;
        font_close(e->font);
        qmos_free(e);
    }
    current_font = nullptr;
    state.style.font = nullptr;
    font_paths_free();
    font_shutdown();
}
