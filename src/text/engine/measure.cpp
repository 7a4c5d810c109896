// Measuring runs (the font's extent grown by the styles the engine draws itself, by shadow and by
// border) and the texts of list bullets and numbered labels.
#include <cstdio>
#include <cstring>

#include "charset/encoding.h"
#include "text/engine/text_engine.h"

int text_style_font(const qmTextStyle &style, fontkindinfo **out) {
    *out = style.font;
    return style.font ? 0 : font_default(out);
}

// Picks the styles the font engine is asked to draw itself. Bold or italic missing from the result
// is imitated, and measure_text_run compares its input with this result to add the extra columns,
// so the two must agree.
int text_engine_style(const qmTextStyle &s) {
    const fontkindinfo *f = s.font;
    const int aa = s.style & TEXTSTYLE_ANTIALIAS;
    int out = aa;
    // bold goes to the engine only where measuring expects it there: anti-aliased TrueType runs
    if ((s.style & TEXTSTYLE_BOLD) &&
        (font_engine_styles(f, FONTSTYLE_BOLD) || (aa && f && f->kind == FONTKIND_TRUETYPE)))
        out |= FONTSTYLE_BOLD;
    if ((s.style & TEXTSTYLE_ITALIC) && font_engine_styles(f, FONTSTYLE_ITALIC)) out |= FONTSTYLE_ITALIC;
    if ((s.style & TEXTSTYLE_UNDERLINED) && font_engine_styles(f, FONTSTYLE_UNDERLINED))
        out |= FONTSTYLE_UNDERLINED;
    return out;
}

// Takes the font's extent, widens it for imitated styles, and keeps shadow and border apart in the
// effect fields, so that they enlarge the block without pushing the following text away.
int measure_text_run(const char *bytes, int count, int encoding, const qmTextStyle &s, qmRunExtents *out) {
    *out = {};
    fontkindinfo *font;
    if (int err = text_style_font(s, &font)) return err;
    qmTextExtent e;
    const int engine = text_engine_style(s);
    if (int err = font_extent(font, bytes, count, engine, encoding, &e)) return err;
    out->advance = e.advance;
    out->height = font->height;
    out->left = e.left, out->top = e.top, out->right = e.right, out->bottom = e.bottom;
    // the algorithmic bold's extra column, which anti-aliased runs never get
    if ((s.style & TEXTSTYLE_BOLD) && !(engine & FONTSTYLE_BOLD) && !(s.style & TEXTSTYLE_ANTIALIAS))
        out->right += 1;
    if ((s.style & TEXTSTYLE_ITALIC) && !(engine & FONTSTYLE_ITALIC)) {
        // An imitated slant moves the top to the right and the part below the baseline to the
        // left: height 20 with baseline 16 adds 8 on the right and 2 on the left.
        out->right += font->baseline / 2;
        out->left -= (font->height - font->baseline) / 2;
    }
    if (s.style & TEXTSTYLE_BORDER) {
        // The border assigns and the shadow below adds, so this order is needed. A border of 2
        // with a shadow of 3 to the lower right gives 5 on the right and bottom and -2 on the left
        // and top.
        out->effect_top = out->effect_left = -s.border_size;
        out->effect_bottom = out->effect_right = s.border_size;
    }
    if (s.style & TEXTSTYLE_SHADOW) {
        // Directions run clockwise from straight up, with y growing downwards: index 0 is up, 2 is
        // right, 4 is down.
        static constexpr int dx[8] = {0, 1, 1, 1, 0, -1, -1, -1}, dy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
        const int d = shadow_direction(s.shadow_dir), n = s.shadow_size;
        if (dx[d] > 0) out->effect_right += n;
        if (dx[d] < 0) out->effect_left -= n;
        if (dy[d] > 0) out->effect_bottom += n;
        if (dy[d] < 0) out->effect_top -= n;
    }
    // The distance to the next run: the advance, or one past the last ink column if the ink
    // reaches further. With right 9, an advance of 8 gives 10 and an advance of 12 gives 12.
    out->place = out->right < out->advance ? out->advance : out->right + 1;
    return 0;
}

void format_list_label(int64_t n, int kind, char buffer[64]) {
    // On a kind or number out of range the buffer is left untouched, so the caller has to
    // initialise it.
    if (kind < 8 || kind > 22 || n < 0) return;
    char body[48];
    // Each family of digits, letters or Roman numerals has three kinds in a row, one per
    // decoration. Kind 12 gives family 1 and decoration 1, so number 0 becomes "a) ".
    const int family = (kind - 8) / 3, decoration = (kind - 8) % 3;
    if (family == 0) {
        std::snprintf(body, sizeof body, "%lld", static_cast<long long>(n + 1));
    } else if (family <= 2) {
        // After z the letter is repeated: n = 27 gives two times b, "bb". The length is cut to 47
        // so that the terminator fits in body.
        const int64_t repeat = n / 26 + 1;
        const char c = char((family == 1 ? 'a' : 'A') + n % 26);
        const int64_t len = repeat < int64_t(sizeof body) - 1 ? repeat : int64_t(sizeof body) - 1;
        std::memset(body, c, size_t(len));
        body[len] = 0;
    } else {
        static constexpr int values[13] = {1000, 900, 500, 400, 100, 90, 50, 40, 10, 9, 5, 4, 1};
        static constexpr const char *lower[13] = {"m",  "cm", "d",  "cd", "c",  "xc", "l",
                                                  "xl", "x",  "ix", "v",  "iv", "i"};
        static constexpr const char *upper[13] = {"M",  "CM", "D",  "CD", "C",  "XC", "L",
                                                  "XL", "X",  "IX", "V",  "IV", "I"};
        int64_t v = n + 1;
        size_t len = 0;
        // Takes the largest value that still fits: n = 13 makes v 14, which gives x and then iv. A
        // symbol has at most two letters, so stopping at 45 leaves room for the last one and the
        // terminator.
        for (int i = 0; i < 13 && len < sizeof body - 3; i++)
            while (v >= values[i] && len < sizeof body - 3) {
                const char *s = (family == 3 ? lower : upper)[i];
                std::memcpy(body + len, s, std::strlen(s));
                len += std::strlen(s);
                v -= values[i];
            }
        body[len] = 0;
    }
    static constexpr const char *formats[3] = {"%s. ", "%s) ", "(%s) "};
    std::snprintf(buffer, 64, formats[decoration], body);
}

namespace {

// Kinds 0 to 7 and 23 by table: ISO 8859-1, UTF-8 with bitmap fonts, UTF-8 with the others.
const char *bullet_text(int kind, int table) {
    static constexpr const char *tables[3][9] = {
        {"", "- ", "\xD7 ", "* ", "\xB7 ", "- ", "\xBB ", "- ", "- "},
        {"", "- ", "\xC3\x97 ", "* ", "\xC2\xB7 ", "- ", "\xC2\xBB ", "- ", "- "},
        {"", "- ", "\xC3\x97 ", "\xE2\x80\xA2 ", "\xE2\x96\xAA ", "\xE2\x9C\x93 ", "\xE2\x80\xA3 ",
         "\xE2\x97\x86 ", "\xE2\x97\xA6 "},
    };
    // The hollow circle's code doesn't follow on from 7, so it is mapped to the last column.
    return tables[table][kind == BULLET_HOLLOWCIRCLE ? 8 : kind];
}

} // namespace

std::string text_label_bytes(int code, int64_t number, int encoding, const fontkindinfo *font) {
    if ((code >= 0 && code <= 7) || code == BULLET_HOLLOWCIRCLE) {
        // Without a font the bitmap table is used, whose symbols stay within the ISO 8859-1
        // characters.
        const bool bitmap = !font || font->kind == FONTKIND_BITMAP || font->kind == FONTKIND_COLOR;
        return bullet_text(code, encoding == 0 ? 0 : bitmap ? 1 : 2);
    }
    // Starts empty so that a negative code, or a number format_list_label refuses, gives an empty
    // label, for which the layout adds no run.
    char buffer[64] = "";
    if (code >= 8 && code <= 22) {
        format_list_label(number, code, buffer);
    } else if (code > 23) {
        char *end = encoding ? utf8_put_char(buffer, uint32_t(code)) : buffer;
        // Codes above 23 are characters themselves: 42 gives "* ". Without an encoding one byte
        // has to do, so anything past 255 becomes a question mark.
        if (!encoding) *end++ = char(code <= 255 ? code : '?');
        *end++ = ' ';
        *end = 0;
    }
    return std::string(buffer, strnlen(buffer, 64));
}
