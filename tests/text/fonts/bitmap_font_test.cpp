// Amiga bitmap fonts: glyphs drawn into masks and onto RGB bitmaps bit for bit as the font file holds
// them, the size choice of the contents file, the last glyph for characters outside the font, widths,
// ISO 8859-1 drawing of UTF-8 text, colour fonts in their own palette, the built-in "topaz", and files
// that must not load.
#include <cstring>

#include "charset/encoding.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "fonts_fixture.h"
#include "text/font8.h"
#include "text/fonts/bitmap_font.h"
#include "text/fonts/font_engines.h"

using namespace fonts_test;

namespace {

// The font's bit for glyph index g at (col, row).
bool font_bit(const AmigaFont &f, int g, int col, int row) {
    const int bit = int(f.locs[size_t(g)] >> 16) + col;
    return (f.rows[size_t(row * f.modulo + bit / 8)] >> (7 - bit % 8)) & 1;
}

class BitmapFonts : public FontTest {
  protected:
    // Writes name.font with entries {name/size, size} and the font files, and adds the folder as a font
    // path.
    void install(const std::string &name, const std::vector<std::pair<int, std::string>> &files) {
        std::vector<std::pair<std::string, int>> entries;
        for (const auto &[size, data] : files) {
            entries.push_back({name + "/" + std::to_string(size), size});
            write_file(path(name + "/" + std::to_string(size)), data);
        }
        write_file(path(name + ".font"), amiga_contents(entries));
        font_path_add(dir.c_str());
    }
    int open(const char *name, int size, fontkindinfo **font) {
        return font_open(name, size, FONTENGINE_NATIVE, 1, 0, 0, 0, font);
    }
};

// Checks a rendering of glyph indices at pen steps against the font's bits; colour is what a set bit
// reads as.
void expect_glyphs(const Bitmap &bm, const AmigaFont &f, const std::vector<int> &glyphs, int x, int y,
                   uint32_t colour) {
    for (int py = 0; py < bm.height(); py++)
        for (int px = 0; px < bm.width(); px++) {
            bool set = false;
            for (size_t i = 0; i < glyphs.size(); i++) {
                const int col = px - x - int(i) * f.xsize, row = py - y;
                if (col >= 0 && col < 5 && row >= 0 && row < f.height)
                    set = set || font_bit(f, glyphs[i], col, row);
            }
            ASSERT_EQ(bm.at(px, py), set ? colour : 0u) << px << "," << py;
        }
}

TEST_F(BitmapFonts, GlyphsInMasksAndOnRgbAreTheFontsBits) {
    const AmigaFont f = sample_font();
    install("sample", {{5, amiga_font_file(f)}});
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("sample", 5, &font), 0);
    EXPECT_EQ(font->kind, FONTKIND_BITMAP);
    EXPECT_STREQ(font->name, "sample");
    EXPECT_EQ(font->height, 5);
    EXPECT_EQ(font->baseline, 4);
    EXPECT_EQ(font->scalable, 0);

    // "?AC", then characters outside 63 to 67 (31 and "D") drawn with the last glyph
    Bitmap mask(BMKIND_MASK, 48, 9), rgb(BMKIND_RGB, 48, 9);
    const qmClipRect clip{0, 0, 48, 9};
    ASSERT_EQ(font_render(font, mask.bm, 3, 2,
                          "?AC\x1F"
                          "D",
                          5, 0, ENCODING_ISO8859_1, &clip, FONT_COVERAGE),
              0);
    ASSERT_EQ(font_render(font, rgb.bm, 3, 2,
                          "?AC\x1F"
                          "D",
                          5, 0, ENCODING_ISO8859_1, &clip, 0x123456),
              0);
    expect_glyphs(mask, f, {0, 2, 4, 5, 5}, 3, 2, 1);
    expect_glyphs(rgb, f, {0, 2, 4, 5, 5}, 3, 2, 0x123456);
    font_close(font);
}

TEST_F(BitmapFonts, WritesStayInsideTheTargetAndTheClipRectangle) {
    const AmigaFont f = sample_font();
    install("sample", {{5, amiga_font_file(f)}});
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("sample", 5, &font), 0);
    // half a glyph hangs over every edge of a small mask; nothing is written past it
    Bitmap mask(BMKIND_MASK, 7, 3), rgb(BMKIND_RGB, 20, 8);
    ASSERT_EQ(font_render(font, mask.bm, -3, -2, "AAA", 3, 0, ENCODING_ISO8859_1, nullptr, FONT_COVERAGE), 0);
    expect_glyphs(mask, f, {2, 2, 2}, -3, -2, 1);
    const qmClipRect clip{4, 1, 5, 3};
    ASSERT_EQ(font_render(font, rgb.bm, 0, 0, "AAA", 3, 0, ENCODING_ISO8859_1, &clip, 0xFFFFFF), 0);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 20; x++) {
            const bool inside = x >= 4 && x < 9 && y >= 1 && y < 4;
            const bool bit = x % 6 < 5 && y < 5 && font_bit(f, 2, x % 6, y);
            EXPECT_EQ(rgb.at(x, y), inside && bit ? 0xFFFFFFu : 0u) << x << "," << y;
        }
    font_close(font);
}

TEST_F(BitmapFonts, TheContentsEntryMustHaveTheSizeAskedFor) {
    const std::string file = amiga_font_file(sample_font());
    install("sizes", {{8, file}, {11, file}});
    fontkindinfo *font = nullptr;
    EXPECT_EQ(open("sizes", 9, &font), ERR_OPENFONT);
    EXPECT_STREQ(get_error_string(), "Cannot open font sizes with size 9!");
    ASSERT_EQ(open("sizes", 11, &font), 0);
    EXPECT_EQ(font->size, 11);
    font_close(font);
}

TEST_F(BitmapFonts, WidthsOfFixedAndProportionalFonts) {
    AmigaFont fixed = sample_font();
    fixed.xsize = 8;
    AmigaFont spaced = sample_font();
    spaced.spacing = {4, 5, 6, 7, 8, 9};
    spaced.kerning = {0, -1, 1, 0, 2, -2};
    AmigaFont kerned = sample_font(); // kerning but no spacing: each step is the x size, as drawn
    kerned.kerning = {1, 0, 0, 0, 0, 0};
    install("fixed", {{5, amiga_font_file(fixed)}});
    write_file(path("spaced.font"), amiga_contents({{"spaced/5", 5}}));
    write_file(path("spaced/5"), amiga_font_file(spaced));
    write_file(path("kerned.font"), amiga_contents({{"kerned/5", 5}}));
    write_file(path("kerned/5"), amiga_font_file(kerned));

    struct Case {
        const char *font;
        int advance, left, right;
    } cases[] = {
        {"fixed", 24, 0, 23},
        // "?AC": pens 0 -> 4 (kern 0, space 4), 4 + 1 -> 11 (kern 1, space 6), 11 + 2 -> 21 (kern 2, space 8)
        {"spaced", 21, 0, 17},
        {"kerned", 19, 1, 17},
    };
    for (const Case &c : cases) {
        fontkindinfo *font = nullptr;
        ASSERT_EQ(open(c.font, 5, &font), 0) << c.font;
        qmTextExtent e;
        ASSERT_EQ(font_extent(font, "?AC", 3, 0, ENCODING_ISO8859_1, &e), 0);
        EXPECT_EQ(e.advance, c.advance) << c.font;
        EXPECT_EQ(e.left, c.left) << c.font;
        EXPECT_EQ(e.right, c.right) << c.font;
        EXPECT_EQ(e.height, 5);
        EXPECT_EQ(e.top, -4);
        EXPECT_EQ(e.bottom, 0);
        font_close(font);
    }
}

// A long text in a font whose tables step far: the pen stops far beyond any image instead of wrapping
// around, when measuring and when drawing.
TEST_F(BitmapFonts, APenThatStepsFarStopsBeyondAnyImage) {
    AmigaFont back = sample_font(), wide = sample_font();
    back.spacing.assign(6, -32768);
    wide.xsize = 65535;
    install("back", {{5, amiga_font_file(back)}});
    write_file(path("wide.font"), amiga_contents({{"wide/5", 5}}));
    write_file(path("wide/5"), amiga_font_file(wide));
    const std::string text(70000, 'A');
    for (const char *name : {"back", "wide"}) {
        fontkindinfo *font = nullptr;
        ASSERT_EQ(open(name, 5, &font), 0) << name;
        qmTextExtent e;
        ASSERT_EQ(font_extent(font, text.data(), int(text.size()), 0, ENCODING_ISO8859_1, &e), 0) << name;
        EXPECT_EQ(std::abs(int64_t(e.advance)), int64_t(1) << 30) << name;
        Bitmap mask(BMKIND_MASK, 16, 8);
        EXPECT_EQ(font_render(font, mask.bm, 0, 0, text.data(), int(text.size()), 0, ENCODING_ISO8859_1,
                              nullptr, FONT_COVERAGE),
                  0);
        font_close(font);
    }
}

TEST_F(BitmapFonts, Utf8TextIsDrawnAsIso88591) {
    const AmigaFont f = sample_font();
    install("sample", {{5, amiga_font_file(f)}});
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("sample", 5, &font), 0);
    Bitmap euro(BMKIND_MASK, 12, 6);
    ASSERT_EQ(font_render(font, euro.bm, 0, 0, "\xE2\x82\xAC", 3, 0, ENCODING_UTF8, nullptr, FONT_COVERAGE),
              0);
    expect_glyphs(euro, f, {0}, 0, 0, 1);
    qmTextExtent e;
    ASSERT_EQ(font_extent(font, "\xE2\x82\xAC", 3, 0, ENCODING_UTF8, &e), 0);
    EXPECT_EQ(e.advance, f.xsize); // one character
    font_close(font);
}

TEST_F(BitmapFonts, ColourFontsDrawInTheirOwnPalette) {
    const AmigaFont f = colour_sample_font();
    install("colour", {{5, amiga_font_file(f)}});
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("colour", 5, &font), 0);
    EXPECT_EQ(font->kind, FONTKIND_COLOR);
    EXPECT_EQ(font->palette_depth, 2);
    Bitmap rgb(BMKIND_RGB, 8, 5), alpha(BMKIND_ALPHA, 8, 5);
    const qmClipRect clip{0, 0, 8, 5};
    ASSERT_EQ(font_render(font, rgb.bm, 0, 0, "A", 1, 0, ENCODING_ISO8859_1, &clip, 0xFFFFFF), 0);
    ASSERT_EQ(font_render(font, alpha.bm, 0, 0, "A", 1, 0, ENCODING_ISO8859_1, &clip, FONT_COVERAGE), 0);
    const uint32_t palette[4] = {0, 0xFF0000, 0x00FF00, 0x0000FF};
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 8; x++) {
            const int bit = 12 + x; // glyph "A" at bit 12, 5 wide; its cell continues to the row's end
            int pen = 0;
            for (int p = 0; p < 2; p++)
                pen |= ((f.planes[size_t(p)][size_t(y * 5 + bit / 8)] >> (7 - bit % 8)) & 1) << p;
            if (x >= 5) pen = 0;
            EXPECT_EQ(rgb.at(x, y), palette[pen]) << x << "," << y;
            EXPECT_EQ(alpha.at(x, y), uint32_t(pen)) << x << "," << y;
        }
    font_close(font);
}

TEST_F(BitmapFonts, TopazHoldsIso88591WithAnUndefinedGlyph) {
    fontkindinfo *topaz = nullptr;
    ASSERT_EQ(font_default(&topaz), 0);
    EXPECT_STREQ(topaz->name, "topaz");
    EXPECT_EQ(topaz->height, 8);
    EXPECT_EQ(topaz->baseline, 6);
    const uint32_t *loc = topaz_char_locations();
    const uint8_t *rows = topaz_char_data();
    auto cell_row = [&](int code, int row) { // the glyph row of a code from the font's own tables
        const int index = (code < 32 || code > 255) ? TOPAZ_LOCATIONS - 1 : code - 32;
        return rows[row * TOPAZ_MODULO + int(loc[index] >> 19)];
    };
    // "A" is the menu bar's glyph; every code of 127 to 159 is the undefined glyph; look-alikes share
    for (int r = 0; r < 8; r++) {
        EXPECT_EQ(cell_row('A', r), font8_glyph('A')[r]);
        for (int code = 127; code <= 159; code++)
            EXPECT_EQ(cell_row(code, r), cell_row(256, r));
    }
    EXPECT_EQ(loc[160 - 32], loc[' ' - 32]);
    EXPECT_EQ(loc[173 - 32], loc['-' - 32]);
    EXPECT_NE(loc[233 - 32], loc['e' - 32]);

    // "Aé" drawn from UTF-8 sets exactly those rows' bits
    Bitmap mask(BMKIND_MASK, 16, 8);
    ASSERT_EQ(font_render(nullptr, mask.bm, 0, 0, "A\xC3\xA9", 3, 0, ENCODING_UTF8, nullptr, FONT_COVERAGE),
              0);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++) {
            const int code = x < 8 ? 'A' : 233;
            EXPECT_EQ(mask.at(x, y), uint32_t(cell_row(code, y) >> (7 - x % 8) & 1)) << x << "," << y;
        }
}

// --- files that must not load ---

using Spoil = void (*)(std::string &file);

TEST_F(BitmapFonts, MalformedFontFilesAreNotLoaded) {
    AmigaFont colour = sample_font();
    colour.style = 0x40, colour.depth = 1, colour.plane_pick = 1, colour.colours = {0, 0xFFF};
    colour.planes = {std::vector<uint8_t>(25, 0xAA)};
    const std::string plain = amiga_font_file(sample_font()), coloured = amiga_font_file(colour);
    struct Case {
        const char *what;
        bool colour_font;
        Spoil spoil;
    } cases[] = {
        {"no DiskFontHeader id", false, [](std::string &s) { set16(s, AF_ID, 0x0F81); }},
        {"cut inside the TextFont", false, [](std::string &s) { s.resize(140); }},
        {"low above high", false, [](std::string &s) { s[AF_LO] = 'D', s[AF_HI] = 'C'; }},
        {"no bytes per row", false, [](std::string &s) { set16(s, 128, 0); }},
        {"locations past the end", false,
         [](std::string &s) { set32(s, AF_CHARLOC, uint32_t(s.size() - 40)); }},
        {"a pointer that wraps", false, [](std::string &s) { set32(s, AF_CHARLOC, 0xFFFFFFF0u); }},
        {"a glyph past its row", false,
         [](std::string &s) { set32(s, get32(s, AF_CHARLOC) + 32 + 4, uint32_t(36) << 16 | 5); }},
        {"spacing past the end", false,
         [](std::string &s) { set32(s, AF_CHARSPACE, uint32_t(s.size() - 34)); }},
        {"glyph rows past the end", false, [](std::string &s) { s.resize(s.size() - 8); }},
        {"a depth of 9", true, [](std::string &s) { s[AF_DEPTH] = 9; }},
        {"257 colours", true,
         [](std::string &s) {
             set16(s, get32(s, AF_COLORS) + 32 + 2, 257);
             s.append(600, '\0');
         }},
        {"a plane past the end", true, [](std::string &s) { set32(s, AF_PLANE0, uint32_t(s.size())); }},
        {"a colour font cut before its planes", true, [](std::string &s) { s.resize(180); }},
        {"a colour font whose one plane is empty", true, [](std::string &s) { set32(s, AF_PLANE0, 0); }},
        {"a colour font of no planes", true, [](std::string &s) { s[AF_DEPTH] = 0; }},
    };
    for (const Case &c : cases) {
        std::string file = c.colour_font ? coloured : plain;
        c.spoil(file);
        fontkindinfo font{};
        EXPECT_EQ(amiga_font_parse(reinterpret_cast<const uint8_t *>(file.data()), file.size(), &font), 0)
            << c.what;
        EXPECT_EQ(font.engine_data, nullptr) << c.what;
        // and through the dispatch, 1064
        write_file(path("bad.font"), amiga_contents({{"bad/5", 5}}));
        write_file(path("bad/5"), file);
        font_path_add(dir.c_str());
        fontkindinfo *opened = nullptr;
        EXPECT_EQ(open("bad", 5, &opened), ERR_OPENFONT) << c.what;
    }
    // the unspoilt files load
    for (const std::string &good : {plain, coloured}) {
        fontkindinfo font{};
        ASSERT_EQ(amiga_font_parse(reinterpret_cast<const uint8_t *>(good.data()), good.size(), &font), 1);
        bitmap_font_free(&font);
    }
}

// A damaged colour font found by fuzzing: 354 bytes declaring 28,267 rows of glyphs without any plane
// to hold them (and steps of thousands of pixels). It holds no glyph: not loaded, rather than drawn into
// blocks of hundreds of megabytes.
TEST_F(BitmapFonts, AColourFontFoundByFuzzingHoldsNoGlyph) {
    const std::string file = read_file(QM_FIXTURES_DIR "/bitmap-font-huge-cost.font");
    ASSERT_EQ(file.size(), 354u);
    ASSERT_EQ(get16(file, AF_YSIZE), 28267);
    fontkindinfo font{};
    EXPECT_EQ(amiga_font_parse(reinterpret_cast<const uint8_t *>(file.data()), file.size(), &font), 0);
    EXPECT_EQ(font.engine_data, nullptr);
    EXPECT_EQ(font.color_bitmap, nullptr);
}

TEST(BitmapFontEntries, NamesAreCutAndEmbeddedNumbersChecked) {
    std::string entry;
    const std::string contents = amiga_contents({{std::string(300, 'n'), 8}});
    ASSERT_EQ(
        amiga_contents_entry(reinterpret_cast<const uint8_t *>(contents.data()), contents.size(), 8, entry),
        1);
    EXPECT_EQ(entry, std::string(256, 'n')); // no NUL in the field: cut at its end

    const char *linked = ":::chunk100:900*fonts.font?/some/applet.qma";
    struct Case {
        const char *entry;
        const char *file; // null: refused
    } cases[] = {
        {"::linkedfont300:40*tiny", ":::chunk300:40*tiny?/some/applet.qma"},
        {":::chunk300:40*own/8?elsewhere", ":::chunk300:40*own?/some/applet.qma"},
        {"::linkedfont4294967295:0*big", nullptr},  // past 2^31: no offset of an applet region
        {"::linkedfont4294967296:1*wrap", nullptr}, // more than 32 bits
        {"::linkedfont2000000000:2294967296*sum", nullptr},
        {"::linkedfont12", nullptr},
        {"::linkedfont12:", nullptr},
        {"::linkedfont:12", nullptr},
        {"::linkedfont1234", nullptr},
    };
    for (const Case &c : cases) {
        std::string file;
        EXPECT_EQ(amiga_entry_file(c.entry, linked, file), c.file != nullptr) << c.entry;
        if (c.file) {
            EXPECT_EQ(file, c.file) << c.entry;
        }
    }
    // embedded entries need a contents file inside a container; other names join its folder
    std::string file;
    EXPECT_FALSE(amiga_entry_file("::linkedfont300:40*tiny", "Fonts/tiny.font", file));
    ASSERT_TRUE(amiga_entry_file("tiny/8", "Fonts/tiny.font", file));
    EXPECT_EQ(file, "Fonts/tiny/8");
}

} // namespace
