// The system's fonts: a name is matched as a family by fontconfig and kept only when the match's family
// or full name is that name; a font linked into the applet is read into memory. FreeType draws them.
// A size in pixels searches, in steps of half a point, the largest size whose line fits; bold and
// italic take the family's own faces.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "charset/encoding.h"
#include "display/display_backend.h"
#include "draw/ft_library.h"
#include "native/fcapi.h"
#include "os/qmos.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "text/fonts/font_engines.h"
#include "text/fonts/system_font.h"

namespace {

constexpr int64_t MAX_LINKED_FONT = 256 << 20;

bool names_equal(FcPattern *match, const char *object, const char *name) {
    FcChar8 *value = nullptr;
    for (int i = 0; fc::FcPatternGetString(match, object, i, &value) == FcResultMatch; i++)
        if (value && utf8_compare_nocase(reinterpret_cast<const char *>(value), name) == 0) return true;
    return false;
}

// The file and face index of fontconfig's best match for a pattern, when accept(match) agrees.
template <typename Accept> FT_Face match_face(FcPattern *pattern, Accept accept) {
    FT_Face face = nullptr;
    fc::FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    fc::FcDefaultSubstitute(pattern);
    FcResult result;
    if (FcPattern *match = fc::FcFontMatch(nullptr, pattern, &result)) {
        FcChar8 *file = nullptr;
        int index = 0;
        if (accept(match) && fc::FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
            fc::FcPatternGetInteger(match, FC_INDEX, 0, &index);
            if (FT_New_Face(ft_library(), reinterpret_cast<const char *>(file), index, &face)) face = nullptr;
        }
        fc::FcPatternDestroy(match);
    }
    fc::FcPatternDestroy(pattern);
    return face;
}

FT_Face face_by_name(const char *utf8_name) {
    FcPattern *pattern = fc_load() ? fc::FcPatternCreate() : nullptr;
    if (!pattern) return nullptr;
    fc::FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(utf8_name));
    return match_face(pattern, [&](FcPattern *match) {
        return names_equal(match, FC_FAMILY, utf8_name) || names_equal(match, FC_FULLNAME, utf8_name);
    });
}

// The family's face of that weight and slant; null when the family has none.
FT_Face family_face(const char *family, bool bold, bool italic) {
    FcPattern *pattern = fc_load() ? fc::FcPatternCreate() : nullptr;
    if (!pattern) return nullptr;
    fc::FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(family));
    fc::FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    fc::FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    return match_face(pattern, [&](FcPattern *match) {
        int weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN;
        fc::FcPatternGetInteger(match, FC_WEIGHT, 0, &weight);
        fc::FcPatternGetInteger(match, FC_SLANT, 0, &slant);
        return names_equal(match, FC_FAMILY, family) && (!bold || weight >= FC_WEIGHT_DEMIBOLD) &&
               (!italic || slant != FC_SLANT_ROMAN);
    });
}

// The height of the line at a size in points: ascent and descent with the leading, each rounded.
int line_height(FT_Face face, double points, int dpi, double *ascent) {
    const double ppem = points * dpi / 72.0, units = face->units_per_EM;
    const double up = face->ascender * ppem / units, down = -face->descender * ppem / units;
    const double leading = face->height * ppem / units - up - down;
    if (ascent) *ascent = up;
    return int(std::lround(up) + std::lround(down + leading));
}

bool set_size(FT_Face face, const qmOSFont *os) {
    // a scale beyond any drawing is cut to what FreeType's sizes hold
    auto size = [&](double scale) { return FT_F26Dot6(std::clamp(os->points * 64.0 * scale, 1.0, 2e6)); };
    return FT_Set_Char_Size(face, size(os->scale_x), size(os->scale_y), FT_UInt(os->dpi), FT_UInt(os->dpi)) ==
           0;
}

void drop_variants(qmOSFont *os) {
    for (int i = 0; i < 3; i++) {
        if (os->variants[i]) FT_Done_Face(os->variants[i]);
        os->variants[i] = nullptr;
        os->variant_tried[i] = false;
    }
}

void destroy(qmOSFont *os) {
    drop_variants(os);
    if (os->base) FT_Done_Face(os->base);
    qmos_free(os->data);
    qmos_free(os);
}

} // namespace

int os_font_open(const char *name, int size, fontkindinfo *font) {
    if (!name || size <= 0 || !ft_library()) return 0;
    auto *os = static_cast<qmOSFont *>(qmos_alloc(int(sizeof(qmOSFont)), 1));
    if (!os) return 0;
    if (is_chunk_name(name)) {
        // a linked font file, read whole: FreeType keeps reading it while the face lives
        std::vector<uint8_t> file;
        if (read_small_file(name, MAX_LINKED_FONT, file) && !file.empty() &&
            (os->data = static_cast<unsigned char *>(qmos_alloc(int(file.size()), 0)))) {
            std::memcpy(os->data, file.data(), file.size());
            if (FT_New_Memory_Face(ft_library(), os->data, FT_Long(file.size()), 0, &os->base))
                os->base = nullptr;
        }
    } else {
        std::string utf8 = name;
        if (!text_utf8_mode) {
            char *converted = latin1_to_utf8(name, 0);
            if (!converted) {
                destroy(os);
                return 0;
            }
            utf8 = converted;
            std::free(converted);
        }
        os->base = face_by_name(utf8.c_str());
    }
    if (!os->base || !FT_IS_SCALABLE(os->base) || os->base->units_per_EM == 0) {
        destroy(os);
        return 0;
    }
    int dpi_y = 72;
    display_screen_dpi(&os->dpi, &dpi_y);
    if (os->dpi <= 0) os->dpi = 72;
    os->resolution = os->dpi / 72.0;
    // the largest size, in steps of half a point, whose line is no higher than the size asked for. The
    // rounded line height is at least the unrounded one less 1, so every size above (size + 1) / (line
    // per point) is too high: the steps start just above it rather than at the size itself
    double ascent = 0;
    int height = 0;
    os->points = size;
    const double per_point = double(os->base->height) * os->dpi / (72.0 * os->base->units_per_EM);
    if (!font->usepoints && per_point > 0)
        os->points = std::min(os->points, std::ceil(2 * (size + 1) / per_point) / 2 + 0.5);
    for (; os->points >= 0.5; os->points -= 0.5) {
        height = line_height(os->base, os->points, os->dpi, &ascent);
        if (font->usepoints || height <= size) break;
    }
    os->scale_x = os->scale_y = 1.0;
    if (os->points < 0.5 || !set_size(os->base, os)) {
        destroy(os);
        return 0;
    }
    os->generation = 1;
    font->kind = FONTKIND_SYSTEM;
    font->size = size;
    font->scalable = 1;
    font->antialias = 1;
    font->height = font->unscaled_height = height;
    font->baseline = font->unscaled_baseline = int(std::lround(ascent));
    copy_string_bounded(font->name, sizeof font->name, name);
    font->engine_data = os;
    return 1;
}

void os_font_close(fontkindinfo *font) {
    if (auto *os = static_cast<qmOSFont *>(font->engine_data)) destroy(os);
    font->engine_data = nullptr;
}

FT_Face os_font_face(fontkindinfo *font, int style) {
    auto *os = static_cast<qmOSFont *>(font->engine_data);
    if (font->scale_x != os->scale_x || font->scale_y != os->scale_y) {
        os->scale_x = font->scale_x;
        os->scale_y = font->scale_y;
        set_size(os->base, os);
        os->generation++;
        drop_variants(os);
    }
    const int which = ((style & FONTSTYLE_BOLD) ? 1 : 0) | ((style & FONTSTYLE_ITALIC) ? 2 : 0);
    if (!which) return os->base;
    const int i = which - 1;
    if (!os->variant_tried[i]) {
        os->variant_tried[i] = true;
        if (os->base->family_name) os->variants[i] = family_face(os->base->family_name, which & 1, which & 2);
        if (os->variants[i] && (FT_IS_SCALABLE(os->variants[i]) == 0 || !set_size(os->variants[i], os))) {
            FT_Done_Face(os->variants[i]);
            os->variants[i] = nullptr;
        }
    }
    return os->variants[i] ? os->variants[i] : os->base;
}
