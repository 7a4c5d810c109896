// The TrueType engine: faces by built-in name, file or style, sizes in pixels and points, charmaps, and
// text drawn and measured as FreeType itself places and renders the glyphs (the expected pixels,
// advances and kerning come from this test's own FreeType calls on the same face data), and what the
// glyph cache keeps.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SYNTHESIS_H

#include <algorithm>

#include "charset/encoding.h"
#include "display/display_backend.h"
#include "engine/errcodes.h"
#include "fonts_fixture.h"
#include "text/fonts/truetype.h"

using namespace fonts_test;

namespace {

// The test's own FreeType: one face of given bytes, sized as a size in pixels asks (or, given the
// screen's dots per inch, as a size in points does).
struct OwnFace {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    std::string data;
    int pixel_size = 0, baseline = 0;

    OwnFace(const std::string &bytes, int size, int points_dpi = 0) : data(bytes) {
        FT_Init_FreeType(&lib);
        FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte *>(data.data()), FT_Long(data.size()), 0,
                           &face);
        if (points_dpi) {
            FT_Set_Char_Size(face, 0, size * 64, FT_UInt(points_dpi), FT_UInt(points_dpi));
            baseline = int((FT_MulFix(face->ascender, face->size->metrics.y_scale) + 32) / 64);
            return;
        }
        // the ink height of codes 33 to 255 at 100 pixels gives the pixel size
        FT_Set_Char_Size(face, 0, 6400, 72, 72);
        int up = 0, down = 0;
        for (FT_ULong c = 33; c <= 255; c++) {
            const FT_UInt i = FT_Get_Char_Index(face, c);
            if (i && !FT_Load_Glyph(face, i, FT_LOAD_RENDER | FT_LOAD_NO_AUTOHINT)) {
                up = std::max(up, face->glyph->bitmap_top);
                down = std::max(down, int(face->glyph->bitmap.rows) - face->glyph->bitmap_top);
            }
        }
        pixel_size = size * 100 / (up + down);
        FT_Set_Pixel_Sizes(face, FT_UInt(pixel_size - 1), 0);
        // capitals and descender centred in the line
        int b = 0, c = 0;
        for (FT_ULong code : {65ul, 192ul, 196ul}) {
            load(code, FT_LOAD_RENDER);
            b = std::max(b, face->glyph->bitmap_top);
            c = std::max(c, int(face->glyph->bitmap.rows) - face->glyph->bitmap_top);
        }
        load('q', FT_LOAD_RENDER);
        const FT_GlyphSlot g = face->glyph;
        baseline =
            (size + std::max(b, g->bitmap_top) - std::max(c, int(g->bitmap.rows) - g->bitmap_top) + 1) / 2;
    }
    ~OwnFace() {
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
    void load(FT_ULong code, FT_Int32 flags) {
        FT_Load_Glyph(face, FT_Get_Char_Index(face, code), flags | FT_LOAD_NO_AUTOHINT);
    }
    // The kerning FreeType gives the pair at the face's size, fitted to the pixel grid, in 1/64 pixel.
    FT_Pos kerning(FT_ULong code, FT_ULong next) const {
        FT_Vector k{0, 0};
        if (next)
            FT_Get_Kerning(face, FT_Get_Char_Index(face, code), FT_Get_Char_Index(face, next),
                           FT_KERNING_DEFAULT, &k);
        return k.x;
    }
    // The pen's step from a glyph of advance hori (1/64 pixel, as loaded) to the next (0: none): with the
    // pair's kerning, to the nearest pixel (hinted advances and fitted kerning are whole pixels already),
    // at a scale.
    int advance(FT_ULong code, FT_ULong next, FT_Pos hori, double scale = 1) const {
        return int(double((hori + kerning(code, next) + 32) >> 6) * scale);
    }
    // The advance of a glyph in 1/64 pixel, emboldened or not.
    FT_Pos hori(FT_ULong code, bool bold) {
        load(code, 0);
        if (bold) FT_GlyphSlot_Embolden(face->glyph);
        return face->glyph->metrics.horiAdvance;
    }
    // The coverage the text leaves in a w x h plane at (x, y): 255 for monochrome bits.
    std::vector<uint8_t> render(const std::string &text, int style, int x, int y, int w, int h) {
        std::vector<uint8_t> out(size_t(w * h), 0);
        int pen = x;
        for (size_t i = 0; i < text.size(); i++) {
            const FT_ULong code = uint8_t(text[i]);
            load(code, 0);
            FT_GlyphSlot slot = face->glyph;
            if (style & FONTSTYLE_BOLD) FT_GlyphSlot_Embolden(slot);
            if (style & FONTSTYLE_ITALIC) {
                const FT_Matrix shear = {0x10000, 0x6000, 0, 0x10000};
                FT_Outline_Transform(&slot->outline, &shear);
            }
            const bool aa = style & FONTSTYLE_ANTIALIAS;
            FT_Render_Glyph(slot, aa ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO);
            const FT_Bitmap &bm = slot->bitmap;
            for (int r = 0; r < int(bm.rows); r++)
                for (int c = 0; c < int(bm.width); c++) {
                    const uint8_t *row = bm.buffer + r * bm.pitch;
                    const uint8_t v = aa ? row[c] : ((row[c >> 3] >> (7 - (c & 7))) & 1) * 255;
                    const int px = pen + slot->bitmap_left + c, py = y + baseline - slot->bitmap_top + r;
                    if (v && px >= 0 && py >= 0 && px < w && py < h) out[size_t(py * w + px)] = v;
                }
            pen += advance(code, i + 1 < text.size() ? uint8_t(text[i + 1]) : 0, slot->metrics.horiAdvance);
        }
        return out;
    }
};

class TrueType : public FontTest {
  protected:
    static int open(const char *name, int size, fontkindinfo **font, int charmap = 0, int usepoints = 0,
                    int cache = 1) {
        return font_open(name, size, FONTENGINE_INBUILT, cache, usepoints, charmap, 0, font);
    }
};

TEST_F(TrueType, BuiltInFacesAnswerTheirNamesInAnyCase) {
    const char *names[][2] = {{"bitstream vera sans", "Bitstream Vera Sans"},
                              {"BITSTREAM VERA SANS MONO", "Bitstream Vera Sans Mono"},
                              {"Bitstream Vera Serif", "Bitstream Vera Serif"}};
    for (const auto &n : names) {
        fontkindinfo *font = nullptr;
        ASSERT_EQ(open(n[0], 16, &font), 0) << n[0];
        EXPECT_EQ(font->kind, FONTKIND_TRUETYPE);
        EXPECT_STREQ(font->name, n[1]);
        EXPECT_EQ(font->scalable, 1);
        EXPECT_EQ(font->antialias, 1);
        EXPECT_NE(font_ft_face(font), nullptr);
        font_close(font);
    }
}

TEST_F(TrueType, FilesAreNamedByFamilyAndStyle) {
    for (const char *f : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"})
        fs::copy_file(std::string(DEJAVU) + f, path(f));
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open(path("DejaVuSans-Bold.ttf").c_str(), 12, &font), 0);
    EXPECT_STREQ(font->name, "DejaVu Sans Bold");
    font_close(font);
    ASSERT_EQ(open(path("DejaVuSans.ttf").c_str(), 12, &font), 0);
    EXPECT_STREQ(font->name, "DejaVu Sans"); // its style "Book" stays out
    font_close(font);
}

TEST_F(TrueType, ASizeInPixelsIsTheLineHeight) {
    for (int size : {9, 20, 37}) {
        fontkindinfo *font = nullptr;
        ASSERT_EQ(open("Bitstream Vera Sans", size, &font), 0);
        OwnFace own(builtin_face(BUILTIN_FACE_SANS), size);
        EXPECT_EQ(font->height, size);
        EXPECT_EQ(font->baseline, own.baseline) << size;
        EXPECT_EQ(static_cast<qmTTFont *>(font->engine_data)->pixel_size, own.pixel_size) << size;
        font_close(font);
    }
}

TEST_F(TrueType, SizesBelowOnePixelAreRefusedAndOnePixelOpens) {
    fontkindinfo *font = nullptr;
    EXPECT_EQ(open("Bitstream Vera Sans", 0, &font), ERR_OPENFONT);
    EXPECT_EQ(open("Bitstream Vera Sans", -5, &font), ERR_OPENFONT);
    ASSERT_EQ(open("Bitstream Vera Sans", 1, &font), 0); // its nominal size rounds to 0: FreeType gets 1
    EXPECT_EQ(font->height, 1);
    qmTextExtent e;
    EXPECT_EQ(font_extent(font, "Ab", 2, 0, ENCODING_ISO8859_1, &e), 0);
    font_close(font);
}

TEST_F(TrueType, ASizeInPointsTakesTheFacesMetrics) {
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("Bitstream Vera Serif", 20, &font, 0, 1), 0);
    int dpi = 0;
    display_screen_dpi(&dpi, nullptr);
    OwnFace own(builtin_face(BUILTIN_FACE_SERIF), 20);
    FT_Set_Char_Size(own.face, 0, 20 * 64, FT_UInt(dpi), FT_UInt(dpi));
    const FT_Fixed y = own.face->size->metrics.y_scale;
    EXPECT_EQ(font->height, int((FT_MulFix(own.face->height, y) + 32) / 64));
    EXPECT_EQ(font->baseline, int((FT_MulFix(own.face->ascender, y) + 32) / 64));
    font_close(font);
}

// A copy of Vera Sans whose every charmap says Apple Roman, and without glyph names (from which FreeType
// would make a Unicode charmap): the face has no Unicode charmap.
std::string without_unicode() {
    std::string face = builtin_face(BUILTIN_FACE_SANS);
    const int tables = get16(face, 4);
    for (int t = 0; t < tables; t++) {
        const size_t record = 12 + size_t(t) * 16;
        if (face.compare(record, 4, "post") == 0) set32(face, get32(face, record + 8), 0x00030000);
        if (face.compare(record, 4, "cmap") != 0) continue;
        const size_t cmap = get32(face, record + 8);
        for (int i = 0; i < get16(face, cmap + 2); i++) {
            set16(face, cmap + 4 + size_t(i) * 8, 1);
            set16(face, cmap + 6 + size_t(i) * 8, 0);
        }
    }
    return face;
}

TEST_F(TrueType, CharmapsThatCannotBeSelectedFailTheOpen) {
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("Bitstream Vera Sans", 12, &font, CHARMAP_UNICODE), 0);
    EXPECT_EQ(font->charmap, unsigned(CHARMAP_UNICODE));
    const std::vector<uint8_t> listed(font->charmaps, font->charmaps + font->charmap_count);
    EXPECT_NE(std::find(listed.begin(), listed.end(), CHARMAP_UNICODE), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), CHARMAP_APPLEROMAN), listed.end());
    font_close(font);
    EXPECT_EQ(open("Bitstream Vera Sans", 12, &font, CHARMAP_ADOBECUSTOM), ERR_OPENFONT);
    EXPECT_EQ(open("Bitstream Vera Sans", 12, &font, 13), ERR_OPENFONT);

    write_file(path("roman.ttf"), without_unicode());
    EXPECT_EQ(open(path("roman.ttf").c_str(), 12, &font, CHARMAP_UNICODE), ERR_OPENFONT);
    ASSERT_EQ(open(path("roman.ttf").c_str(), 12, &font, CHARMAP_APPLEROMAN), 0);
    for (int i = 0; i < font->charmap_count; i++)
        EXPECT_EQ(font->charmaps[i], CHARMAP_APPLEROMAN);
    font_close(font);
}

TEST_F(TrueType, GlyphsArePlacedAndRenderedAsFreeTypeDoes) {
    const int W = 120, H = 30, X = 4, Y = 3;
    struct Case {
        const char *what;
        int style;
    } cases[] = {{"anti-aliased", FONTSTYLE_ANTIALIAS},
                 {"monochrome", 0},
                 {"bold", FONTSTYLE_ANTIALIAS | FONTSTYLE_BOLD},
                 {"italic", FONTSTYLE_ANTIALIAS | FONTSTYLE_ITALIC},
                 {"bold italic monochrome", FONTSTYLE_BOLD | FONTSTYLE_ITALIC}};
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("Bitstream Vera Sans", 20, &font), 0);
    const std::string text = "AVAg, Wy";
    for (const Case &c : cases) {
        OwnFace own(builtin_face(BUILTIN_FACE_SANS), 20);
        const std::vector<uint8_t> want = own.render(text, c.style, X, Y, W, H);
        ASSERT_GT(std::count_if(want.begin(), want.end(), [](uint8_t v) { return v != 0; }), 200) << c.what;
        const bool aa = c.style & FONTSTYLE_ANTIALIAS;
        // the second time from the glyph cache, which keeps each style's glyphs apart
        for (int pass = 0; pass < 2; pass++) {
            Bitmap target(aa ? BMKIND_ALPHA : BMKIND_MASK, W, H);
            const qmClipRect clip{0, 0, W, H};
            ASSERT_EQ(font_render(font, target.bm, X, Y, text.c_str(), int(text.size()), c.style,
                                  ENCODING_ISO8859_1, &clip, FONT_COVERAGE),
                      0);
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++)
                    ASSERT_EQ(target.at(x, y),
                              aa ? want[size_t(y * W + x)] : uint32_t(want[size_t(y * W + x)] != 0))
                        << c.what << " pass " << pass << " at " << x << "," << y;
        }
    }
    // the cache keeps the plain monochrome and anti-aliased glyphs only, never styled ones
    auto *engine = static_cast<qmTTFont *>(font->engine_data);
    for (int row : {0, 1})
        EXPECT_NE(engine->cache[row][size_t('A')].glyph, nullptr) << row;
    EXPECT_EQ(sizeof engine->cache / sizeof engine->cache[0], 2u);
    tt_free_glyph_cache(font);
    EXPECT_EQ(tt_glyph_bytes(), 0u);
    Bitmap styled(BMKIND_ALPHA, W, H);
    for (const int style : {int(FONTSTYLE_BOLD), int(FONTSTYLE_ITALIC),
                            FONTSTYLE_ANTIALIAS | FONTSTYLE_BOLD | FONTSTYLE_ITALIC})
        ASSERT_EQ(font_render(font, styled.bm, X, Y, text.c_str(), int(text.size()), style,
                              ENCODING_ISO8859_1, nullptr, FONT_COVERAGE),
                  0);
    EXPECT_EQ(tt_glyph_bytes(), 0u);
    EXPECT_EQ(engine->cache_bytes, 0u);
    // in a colour onto RGB: the coverage blends white over black
    OwnFace own(builtin_face(BUILTIN_FACE_SANS), 20);
    const std::vector<uint8_t> want = own.render(text, FONTSTYLE_ANTIALIAS, X, Y, W, H);
    Bitmap rgb(BMKIND_RGB, W, H);
    ASSERT_EQ(font_render(font, rgb.bm, X, Y, text.c_str(), int(text.size()), FONTSTYLE_ANTIALIAS,
                          ENCODING_ISO8859_1, nullptr, 0xFFFFFF),
              0);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const int w = want[size_t(y * W + x)];
            const uint32_t v = uint32_t(w == 255 ? 255 : (255 * w) >> 8);
            ASSERT_EQ(rgb.at(x, y), v << 16 | v << 8 | v) << x << "," << y;
        }
    font_close(font);
}

// Each glyph starts where FreeType's figures put it: the advances of the glyphs loaded for drawing at the
// size the face is set to, with the grid-fitted kerning of each pair, summed. For the faces the player
// ships and DejaVu Sans, at sizes in pixels and in points, monochrome and anti-aliased (before, the pen
// took its steps from a size one pixel larger than the glyphs were drawn at: DejaVu Sans at 14 pixels
// left a column too many after every "m").
TEST_F(TrueType, PensMoveByTheFacesOwnAdvancesAtItsSize) {
    const std::string dejavu = std::string(DEJAVU) + "DejaVuSans.ttf";
    const struct {
        std::string name, bytes;
    } faces[] = {
        {"Bitstream Vera Sans", builtin_face(BUILTIN_FACE_SANS)},
        {"Bitstream Vera Sans Mono", builtin_face(BUILTIN_FACE_MONO)},
        {"Bitstream Vera Serif", builtin_face(BUILTIN_FACE_SERIF)},
        {dejavu, read_file(dejavu)},
    };
    const std::string text = "gamma summary mmm AVATAR Type, To. Yo LT Wavy";
    int dpi = 0;
    display_screen_dpi(&dpi, nullptr);
    const int X = 3, Y = 2;
    for (const auto &f : faces)
        for (const int size : {8, 11, 14, 17, 24})
            for (const bool points : {false, true}) {
                SCOPED_TRACE(f.name + " at " + std::to_string(size) + (points ? " points" : " pixels"));
                fontkindinfo *font = nullptr;
                ASSERT_EQ(open(f.name.c_str(), size, &font, 0, points ? 1 : 0), 0);
                OwnFace own(f.bytes, size, points ? dpi : 0);
                ASSERT_EQ(font->baseline, own.baseline);
                int end = X;
                for (size_t i = 0; i < text.size(); i++) {
                    own.load(uint8_t(text[i]), 0);
                    end += own.advance(uint8_t(text[i]), i + 1 < text.size() ? uint8_t(text[i + 1]) : 0,
                                       own.face->glyph->metrics.horiAdvance);
                }
                const int W = end + 2 * X + size, H = font->height + 2 * Y + 4;
                for (const int style : {0, int(FONTSTYLE_ANTIALIAS)}) {
                    qmTextExtent e;
                    ASSERT_EQ(font_extent(font, text.data(), int(text.size()), style, ENCODING_ISO8859_1, &e),
                              0);
                    EXPECT_EQ(e.advance, end - X) << style;
                    // every glyph drawn at its pen: any pen off shows in the pixels of the glyphs after it
                    const std::vector<uint8_t> want = own.render(text, style, X, Y, W, H);
                    std::vector<uint8_t> plane(size_t(W * H), 0);
                    ASSERT_EQ(font_render_plane(font, plane.data(), W, W, H, X, Y, text.data(),
                                                int(text.size()), style, ENCODING_ISO8859_1, nullptr),
                              0);
                    int differ = 0, first = -1;
                    for (int i = 0; i < W * H; i++)
                        if (plane[size_t(i)] != want[size_t(i)] && differ++ == 0) first = i;
                    EXPECT_EQ(differ, 0) << style << ": first at " << first % W << "," << first / W;
                }
                font_close(font);
            }
}

// Glyph rows go onto what a plane holds as whole words where they can: every pixel the glyph covers
// takes its level, every other keeps its byte, at sizes whose glyphs are narrower and wider than a
// word, in planes exactly as wide as their rows whose edges cut through glyphs by every amount, drawn
// anew and from the glyph cache.
TEST_F(TrueType, GlyphsReplaceThePlanesBytesWhereTheyCover) {
    std::string text;
    for (int c = 33; c < 127; c++)
        text += char(c);
    const auto background = [](int i) { return uint8_t(i * 37 % 251); }; // some bytes 0
    for (const int size : {9, 16, 23, 41}) {
        fontkindinfo *font = nullptr;
        ASSERT_EQ(open("Bitstream Vera Sans", size, &font), 0);
        OwnFace own(builtin_face(BUILTIN_FACE_SANS), size);
        for (const int w : {13, 64, 203, 997})
            for (int x = -4; x < 8; x++)
                for (const int y : {-3, 1}) {
                    const int h = size + 3;
                    const std::vector<uint8_t> want = own.render(text, FONTSTYLE_ANTIALIAS, x, y, w, h);
                    for (int pass = 0; pass < 2; pass++) {
                        std::vector<uint8_t> plane(size_t(w * h));
                        for (int i = 0; i < w * h; i++)
                            plane[size_t(i)] = background(i);
                        const qmClipRect clip{0, 0, w, h};
                        ASSERT_EQ(font_render_plane(font, plane.data(), w, w, h, x, y, text.data(),
                                                    int(text.size()), FONTSTYLE_ANTIALIAS, ENCODING_ISO8859_1,
                                                    &clip),
                                  0);
                        for (int i = 0; i < w * h; i++)
                            ASSERT_EQ(plane[size_t(i)], want[size_t(i)] ? want[size_t(i)] : background(i))
                                << "size " << size << " width " << w << " at " << x << "," << y << " pass "
                                << pass << ": pixel " << i % w << "," << i / w;
                    }
                }
        font_close(font);
    }
}

// The pen advance of each pair, kept once met, follows the glyphs' own advance and kerning: plain, then
// emboldened (which advance further), then plain again, and scaled.
TEST_F(TrueType, PairAdvancesFollowStyleAndScale) {
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("Bitstream Vera Sans", 20, &font), 0);
    OwnFace own(builtin_face(BUILTIN_FACE_SANS), 20);
    const std::string letters = "AVTWYLPoaey.,' ";
    struct Step {
        bool bold;
        double scale;
    } steps[] = {{false, 1}, {true, 1}, {false, 1}, {false, 1.5}, {true, 1.5}, {false, 1}};
    int bolder = 0;
    for (const Step &step : steps) {
        font_set_scale(font, step.scale, step.scale);
        const int style = step.bold ? FONTSTYLE_BOLD : 0;
        for (const char a : letters)
            for (const char b : letters) {
                const char pair[2] = {a, b};
                qmTextExtent e;
                ASSERT_EQ(font_extent(font, pair, 2, style, ENCODING_ISO8859_1, &e), 0);
                const int want =
                    own.advance(uint8_t(a), uint8_t(b), own.hori(uint8_t(a), step.bold), step.scale) +
                    own.advance(uint8_t(b), 0, own.hori(uint8_t(b), step.bold), step.scale);
                ASSERT_EQ(e.advance, want) << a << b << (step.bold ? " bold" : "") << " at " << step.scale;
                if (step.bold)
                    bolder +=
                        want > own.advance(uint8_t(a), uint8_t(b), own.hori(uint8_t(a), false), step.scale) +
                                   own.advance(uint8_t(b), 0, own.hori(uint8_t(b), false), step.scale);
            }
    }
    EXPECT_GT(bolder, 50) << "bold glyphs must advance further for the steps to tell the styles apart";
    font_close(font);
}

// Fonts stay open at every size used, but their glyph images together stay within the budget: the
// fonts unused for longest give theirs up first, and the font in use keeps what it drew.
TEST_F(TrueType, GlyphMemoryOfManySizesStaysWithinTheBudget) {
    std::vector<fontkindinfo *> fonts;
    const std::string text = "Hello World";
    size_t most = 0;
    for (int size = 200; size < 560; size += 5) {
        fontkindinfo *font = nullptr;
        ASSERT_EQ(open("Bitstream Vera Sans", size, &font), 0);
        fonts.push_back(font);
        Bitmap alpha(BMKIND_ALPHA, 8, 8);
        ASSERT_EQ(font_render(font, alpha.bm, 0, 0, text.c_str(), int(text.size()), FONTSTYLE_ANTIALIAS,
                              ENCODING_ISO8859_1, nullptr, FONT_COVERAGE),
                  0);
        const auto *engine = static_cast<const qmTTFont *>(font->engine_data);
        EXPECT_GT(engine->cache_bytes, 0u) << size;
        EXPECT_NE(engine->cache[1][size_t('W')].glyph, nullptr) << size;
        EXPECT_LE(tt_glyph_bytes(), TT_GLYPH_BUDGET) << size;
        most = std::max(most, tt_glyph_bytes());
    }
    EXPECT_GT(most, TT_GLYPH_BUDGET / 2) << "the sizes must be enough to reach the budget";
    // the first fonts gave their glyphs up and still draw
    const auto *first = static_cast<const qmTTFont *>(fonts[0]->engine_data);
    EXPECT_EQ(first->cache_bytes, 0u);
    Bitmap alpha(BMKIND_ALPHA, 8, 8);
    EXPECT_EQ(font_render(fonts[0], alpha.bm, 0, 0, "H", 1, FONTSTYLE_ANTIALIAS, ENCODING_ISO8859_1, nullptr,
                          FONT_COVERAGE),
              0);
    for (fontkindinfo *font : fonts)
        font_close(font);
    EXPECT_EQ(tt_glyph_bytes(), 0u);
}

TEST_F(TrueType, AdvancesAndKerningFollowTheFacesSize) {
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("Bitstream Vera Sans", 20, &font), 0);
    OwnFace own(builtin_face(BUILTIN_FACE_SANS), 20);
    ASSERT_TRUE(FT_HAS_KERNING(own.face));
    auto hori = [&](FT_ULong c) {
        own.load(c, 0);
        return own.face->glyph->metrics.horiAdvance;
    };
    qmTextExtent e;
    ASSERT_EQ(font_extent(font, "AVo", 3, 0, ENCODING_ISO8859_1, &e), 0);
    EXPECT_EQ(e.advance, own.advance('A', 'V', hori('A')) + own.advance('V', 'o', hori('V')) +
                             own.advance('o', 0, hori('o')));
    EXPECT_EQ(e.height, 20);

    const FT_Pos k = own.kerning('A', 'V');
    ASSERT_NE(k, 0);
    EXPECT_EQ(font_kerning(font, "AV", ENCODING_ISO8859_1), k / 64);
    EXPECT_EQ(font_kerning(font, "A", ENCODING_ISO8859_1), 0);
    EXPECT_EQ(font_kerning(font, "AVA", ENCODING_ISO8859_1), 0);
    // scaled text advances by the scaled steps; kerning stays unscaled
    font_set_scale(font, 2, 2);
    qmTextExtent scaled;
    ASSERT_EQ(font_extent(font, "o", 1, 0, ENCODING_ISO8859_1, &scaled), 0);
    EXPECT_EQ(scaled.advance, own.advance('o', 0, hori('o')) * 2);
    EXPECT_EQ(scaled.height, 40);
    EXPECT_EQ(font_kerning(font, "AV", ENCODING_ISO8859_1), k / 64);
    font_close(font);
}

TEST_F(TrueType, TheSpaceMovesThePenButAddsNoInk) {
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("Bitstream Vera Sans", 20, &font), 0);
    qmTextExtent a, spaced, space;
    ASSERT_EQ(font_extent(font, "A", 1, 0, ENCODING_ISO8859_1, &a), 0);
    ASSERT_EQ(font_extent(font, "A ", 2, 0, ENCODING_ISO8859_1, &spaced), 0);
    ASSERT_EQ(font_extent(font, " ", 1, 0, ENCODING_ISO8859_1, &space), 0);
    EXPECT_GT(spaced.advance, a.advance);
    EXPECT_EQ(std::vector<int>({spaced.left, spaced.top, spaced.right, spaced.bottom}),
              std::vector<int>({a.left, a.top, a.right, a.bottom}));
    EXPECT_LT(a.top, 0);
    EXPECT_GT(space.advance, 0);
    EXPECT_EQ(std::vector<int>({space.left, space.top, space.right, space.bottom}),
              std::vector<int>({0, 0, -1, -1}));
    // a long run of spaces at a huge scale: the pen stops far beyond any image instead of wrapping
    font_set_scale(font, 5000, 5000);
    const std::string spaces(80000, ' ');
    ASSERT_EQ(font_extent(font, spaces.data(), int(spaces.size()), 0, ENCODING_ISO8859_1, &space), 0);
    EXPECT_EQ(space.advance, 1 << 30);
    font_close(font);
}

TEST_F(TrueType, GlyphsBelowU0100OfPlainTextAreCached) {
    fontkindinfo *font = nullptr, *uncached = nullptr;
    ASSERT_EQ(open("Bitstream Vera Sans", 20, &font), 0);
    ASSERT_EQ(open("Bitstream Vera Sans", 20, &uncached, 0, 0, 0), 0);
    auto cached = [](fontkindinfo *f) {
        int n = 0;
        for (auto &mode : static_cast<qmTTFont *>(f->engine_data)->cache)
            for (qmTTCacheEntry &e : mode)
                n += e.glyph != nullptr;
        return n;
    };
    Bitmap alpha(BMKIND_ALPHA, 60, 30);
    const int aa = FONTSTYLE_ANTIALIAS;
    ASSERT_EQ(font_render(font, alpha.bm, 0, 0, "\xC4\x80", 2, aa, ENCODING_UTF8, nullptr, FONT_COVERAGE), 0);
    EXPECT_EQ(cached(font), 0); // above U+00FF
    ASSERT_EQ(font_render(font, alpha.bm, 0, 0, "Ab", 2, aa, ENCODING_ISO8859_1, nullptr, FONT_COVERAGE), 0);
    EXPECT_EQ(cached(font), 2);
    ASSERT_EQ(font_render(font, alpha.bm, 0, 0, "A", 1, 0, ENCODING_ISO8859_1, nullptr, FONT_COVERAGE), 0);
    EXPECT_EQ(cached(font), 3); // the monochrome "A" beside the anti-aliased one
    // emboldened and slanted glyphs are made each time and never kept
    for (int style : {aa | FONTSTYLE_BOLD, aa | FONTSTYLE_ITALIC, int(FONTSTYLE_BOLD)})
        ASSERT_EQ(
            font_render(font, alpha.bm, 0, 0, "Ab", 2, style, ENCODING_ISO8859_1, nullptr, FONT_COVERAGE), 0);
    EXPECT_EQ(cached(font), 3);
    font_free_glyph_cache(font);
    EXPECT_EQ(cached(font), 0);
    ASSERT_EQ(font_render(uncached, alpha.bm, 0, 0, "Ab", 2, aa, ENCODING_ISO8859_1, nullptr, FONT_COVERAGE),
              0);
    EXPECT_EQ(cached(uncached), 0);
    font_close(font);
    font_close(uncached);
}

} // namespace
