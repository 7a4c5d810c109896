// The engine dispatch: the shared "topaz", the order in which the engines are asked, the error of a font
// no engine opens, scale changes, the header of fonts linked into the applet and UTF-8 to code points.
#include "charset/encoding.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "fonts_fixture.h"
#include "native/ftapi.h"
#include "runtime/streams.h"
#include "text/fonts/truetype.h"

using namespace fonts_test;

namespace {

class Dispatch : public FontTest {
  protected:
    void install(const std::string &name, int size) {
        write_file(path(name + ".font"), amiga_contents({{name + "/" + std::to_string(size), size}}));
        write_file(path(name + "/" + std::to_string(size)), amiga_font_file(sample_font()));
        font_path_add(dir.c_str());
    }
    static int open(const char *name, int size, fontkindinfo **font, int engine = FONTENGINE_NATIVE,
                    int usepoints = 0, int linked = 0) {
        return font_open(name, size, engine, 1, usepoints, 0, linked, font);
    }
};

TEST_F(Dispatch, TopazAtEightIsSharedAndOutlivesClose) {
    fontkindinfo *shared = nullptr, *opened = nullptr;
    ASSERT_EQ(font_default(&shared), 0);
    ASSERT_EQ(open("TOPAZ", 8, &opened), 0);
    EXPECT_EQ(opened, shared);
    font_close(opened);
    qmTextExtent e;
    ASSERT_EQ(font_extent(shared, "abc", 3, 0, ENCODING_ISO8859_1, &e), 0);
    EXPECT_EQ(e.advance, 24);
    EXPECT_STREQ(shared->name, "topaz");
}

// FreeType starts with the first font that needs it: without it "topaz" and the Amiga bitmap fonts still
// open, while the TrueType engine and the system fonts answer 1386.
TEST_F(Dispatch, FreeTypeStartsWithTheFirstFontThatNeedsIt) {
    font_shutdown(); // no FreeType instance left by an earlier case
    ft_pretend_missing(true);
    fontkindinfo *font = nullptr;
    EXPECT_EQ(font_default(&font), 0);
    EXPECT_NE(font, nullptr);
    install("tfont", 8);
    ASSERT_EQ(open("tfont", 8, &font), 0);
    EXPECT_EQ(font->kind, FONTKIND_BITMAP);
    font_close(font);
    EXPECT_EQ(open("Bitstream Vera Sans", 20, &font, FONTENGINE_INBUILT), ERR_FT2);
    EXPECT_EQ(open("topaz", 9, &font), ERR_FT2); // no bitmap font of that size: asked of the system
    ft_pretend_missing(false);
    ASSERT_EQ(open("Bitstream Vera Sans", 20, &font, FONTENGINE_INBUILT), 0);
    EXPECT_EQ(font->kind, FONTKIND_TRUETYPE);
    font_close(font);
}

TEST_F(Dispatch, TopazAtNineIsSearchedAsABitmapFontThenAskedOfTheSystem) {
    fontkindinfo *font = nullptr;
    // the pinned fontconfig lists a face as the family "topaz": the system engine takes it
    ASSERT_EQ(open("topaz", 9, &font), 0);
    EXPECT_EQ(font->kind, FONTKIND_SYSTEM);
    font_close(font);
    // a bitmap font file of that name and size comes first
    install("topaz", 9);
    ASSERT_EQ(open("topaz", 9, &font), 0);
    EXPECT_EQ(font->kind, FONTKIND_BITMAP);
    font_close(font);
}

TEST_F(Dispatch, SizesInPointsNeverLoadABitmapFont) {
    install("tfont", 8);
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("tfont", 8, &font), 0);
    EXPECT_EQ(font->kind, FONTKIND_BITMAP);
    font_close(font);
    EXPECT_EQ(open("tfont", 8, &font, FONTENGINE_NATIVE, 1), ERR_OPENFONT);
}

TEST_F(Dispatch, AFontNoEngineOpensIs1064WithNameAndSize) {
    fontkindinfo *font = nullptr;
    EXPECT_EQ(open("No Such Font", 12, &font), ERR_OPENFONT);
    EXPECT_EQ(font, nullptr);
    EXPECT_STREQ(get_error_string(), "Cannot open font No Such Font with size 12!");
    EXPECT_EQ(open("No Such Font", 12, &font, FONTENGINE_INBUILT), ERR_OPENFONT);
    EXPECT_EQ(open("Bitstream Vera Sans", 12, &font, 7), ERR_OPENFONT); // no such engine
}

// A line higher than the largest image could never be drawn: every engine refuses such a size with
// 1064 at once (no search steps through it) and never keeps a font with a negative height.
TEST_F(Dispatch, SizesNoDrawingCanUseAreRefused) {
    struct Case {
        const char *name;
        int size, engine, usepoints;
    } cases[] = {
        {"DejaVu Sans", 1500000000, FONTENGINE_NATIVE, 0},
        {"DejaVu Sans", 2000000000, FONTENGINE_NATIVE, 0},
        {"DejaVu Sans", 32768, FONTENGINE_NATIVE, 0},
        {"DejaVu Sans", 32767, FONTENGINE_NATIVE, 1}, // points: a line of some 38,000 pixels
        {"Bitstream Vera Sans", 32768, FONTENGINE_INBUILT, 0},
        {"Bitstream Vera Sans", 2000000000, FONTENGINE_INBUILT, 1},
        {"Bitstream Vera Sans", -5, FONTENGINE_INBUILT, 0},
    };
    for (const Case &c : cases) {
        fontkindinfo *font = nullptr;
        EXPECT_EQ(open(c.name, c.size, &font, c.engine, c.usepoints), ERR_OPENFONT)
            << c.name << " " << c.size;
        EXPECT_EQ(font, nullptr);
        EXPECT_EQ(get_error_string(),
                  "Cannot open font " + std::string(c.name) + " with size " + std::to_string(c.size) + "!");
    }
    // the largest size opens with a line that fits it
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("DejaVu Sans", 32767, &font), 0);
    EXPECT_GT(font->height, 32000);
    EXPECT_LE(font->height, 32767);
    font_close(font);
}

TEST_F(Dispatch, ScaleChangesOnlyWhatIsScalableAndOnlyOnce) {
    install("tfont", 5);
    fontkindinfo *bitmap = nullptr, *tt = nullptr;
    ASSERT_EQ(open("tfont", 5, &bitmap), 0);
    font_set_scale(bitmap, 2, 2);
    EXPECT_EQ(bitmap->scale_x, 1.0);
    EXPECT_EQ(bitmap->height, 5);

    ASSERT_EQ(open("Bitstream Vera Sans", 20, &tt, FONTENGINE_INBUILT), 0);
    auto *engine = static_cast<qmTTFont *>(tt->engine_data);
    Bitmap alpha(BMKIND_ALPHA, 80, 40);
    const int aa = FONTSTYLE_ANTIALIAS;
    ASSERT_EQ(font_render(tt, alpha.bm, 0, 0, "A", 1, aa, ENCODING_ISO8859_1, nullptr, FONT_COVERAGE), 0);
    ASSERT_NE(engine->cache[1]['A'].glyph, nullptr);
    font_set_scale(tt, 1.5, 1.5);
    EXPECT_EQ(tt->height, 30);
    EXPECT_EQ(engine->cache[1]['A'].glyph, nullptr); // a new scale empties the cache
    ASSERT_EQ(font_render(tt, alpha.bm, 0, 0, "A", 1, aa, ENCODING_ISO8859_1, nullptr, FONT_COVERAGE), 0);
    const FT_Glyph cached = engine->cache[1]['A'].glyph;
    const int baseline = tt->baseline;
    font_set_scale(tt, 1.5, 1.5);
    EXPECT_EQ(engine->cache[1]['A'].glyph, cached);
    EXPECT_EQ(tt->baseline, baseline);
    font_close(bitmap);
    font_close(tt);
}

// --- fonts linked into the applet ---

class Linked : public Dispatch {
  protected:
    // The container holds some bytes, then the linked chunk (header and data), then what follows.
    std::string chunk_name(const std::string &chunk, const std::string &after = "",
                           const char *own = "x.ttf") {
        const std::string container = path("applet.qma");
        write_file(container, std::string(10, '#') + chunk + after);
        char name[VIRTUAL_NAME_SIZE];
        EXPECT_TRUE(
            make_chunk_name(own, name, sizeof name, 10, unsigned(chunk.size()), 0, container.c_str()));
        return name;
    }
    static std::string header(uint32_t flags) {
        std::string s;
        put32(s, flags);
        return s;
    }
};

TEST_F(Linked, TheHeaderChoosesTheEnginesAndIsSkipped) {
    const std::string vera = builtin_face(BUILTIN_FACE_SANS);
    std::string skipped = header(6), not_skipped = header(4);
    put32(skipped, 7);
    skipped += "ignored";
    put32(not_skipped, 7);
    not_skipped += "ignored";
    struct Case {
        const char *what;
        std::string chunk;
        int engine;
        int rc;
        unsigned kind;
    } cases[] = {
        {"flags 2, native", header(2) + vera, FONTENGINE_NATIVE, 0, FONTKIND_SYSTEM},
        {"flags 2, built-in", header(2) + vera, FONTENGINE_INBUILT, 0, FONTKIND_TRUETYPE},
        {"flags 6 with bytes to skip", skipped + vera, FONTENGINE_NATIVE, 0, FONTKIND_SYSTEM},
        {"flags 0: only a bitmap font", header(0) + vera, FONTENGINE_NATIVE, ERR_OPENFONT, 0},
        {"flags 4 alone skips nothing", not_skipped + vera, FONTENGINE_INBUILT, ERR_OPENFONT, 0},
    };
    for (const Case &c : cases) {
        const std::string name = chunk_name(c.chunk);
        fontkindinfo *font = nullptr;
        ASSERT_EQ(open(name.c_str(), 14, &font, c.engine, 0, 1), c.rc) << c.what;
        if (c.rc) continue;
        EXPECT_EQ(font->kind, c.kind) << c.what;
        if (c.kind == FONTKIND_TRUETYPE) {
            EXPECT_STREQ(font->name, "Bitstream Vera Sans");
        }
        font_close(font);
    }
}

TEST_F(Linked, ABitmapFontBehindFlags0) {
    // the contents entry points at the font file behind the chunk, by its place in the container
    const std::string file = amiga_font_file(sample_font());
    const std::string contents_size_probe = header(0) + amiga_contents({{"::linkedfont0:0*tiny", 5}});
    const size_t file_at = 10 + contents_size_probe.size();
    const std::string entry =
        "::linkedfont" + std::to_string(file_at) + ":" + std::to_string(file.size()) + "*tiny";
    const std::string chunk = header(0) + amiga_contents({{entry, 5}});
    ASSERT_EQ(chunk.size(), contents_size_probe.size());
    const std::string name = chunk_name(chunk, file, "tiny.font");
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open(name.c_str(), 5, &font, FONTENGINE_NATIVE, 0, 1), 0);
    EXPECT_EQ(font->kind, FONTKIND_BITMAP);
    font_close(font);
    // the same entry, its data said to run past the container's end: not loaded
    const std::string past =
        "::linkedfont" + std::to_string(file_at) + ":" + std::to_string(file.size() + 1) + "*tiny";
    const std::string name2 = chunk_name(header(0) + amiga_contents({{past, 5}}), file, "tiny.font");
    EXPECT_EQ(open(name2.c_str(), 5, &font, FONTENGINE_NATIVE, 0, 1), ERR_OPENFONT);
}

TEST_F(Linked, BrokenHeadersAreReadErrors) {
    std::string long_header = header(6);
    put32(long_header, 100); // 100 bytes to skip in a chunk of 12
    fontkindinfo *font = nullptr;
    EXPECT_EQ(open(chunk_name(long_header + "abcd").c_str(), 14, &font, FONTENGINE_NATIVE, 0, 1), ERR_READ);
    EXPECT_EQ(open(chunk_name("ab").c_str(), 14, &font, FONTENGINE_NATIVE, 0, 1), ERR_READ);
    EXPECT_EQ(open(chunk_name(header(6) + "ab").c_str(), 14, &font, FONTENGINE_NATIVE, 0, 1), ERR_READ);
    char missing[VIRTUAL_NAME_SIZE];
    ASSERT_TRUE(make_chunk_name("x.ttf", missing, sizeof missing, 0, 40, 0, path("nothing.qma").c_str()));
    EXPECT_EQ(open(missing, 14, &font, FONTENGINE_NATIVE, 0, 1), ERR_READFILE);
}

// --- code points ---

TEST(CodePoints, WellFormedUtf8OrNothing) {
    uint32_t buffer[16];
    uint32_t *out = nullptr;
    int count = 0, allocated = 0;
    ASSERT_EQ(
        text_to_codepoints("a\xC3\xA9\xE2\x82\xAC", 6, 1, buffer, sizeof buffer, &out, &count, &allocated),
        0);
    EXPECT_EQ(out, buffer);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(out[1], 0xE9u);
    EXPECT_EQ(out[2], 0x20ACu);
    // a buffer too small: a new array
    ASSERT_EQ(text_to_codepoints("abc", 3, 1, buffer, 8, &out, &count, &allocated), 0);
    EXPECT_EQ(allocated, 1);
    EXPECT_EQ(count, 3);
    text_codepoints_free(out);
    for (const char *bad : {"a\x80"
                            "b",
                            "\xC3", "\xE2\x82", "\xFC\x80\x80\x80\x80\x80",
                            "\xC3"
                            "a"})
        EXPECT_EQ(
            text_to_codepoints(bad, int(strlen(bad)), 1, buffer, sizeof buffer, &out, &count, &allocated),
            ERR_USERABORT)
            << bad;
    EXPECT_EQ(text_to_codepoints("abc", 3, 0, buffer, sizeof buffer, &out, &count, &allocated),
              ERR_USERABORT);
}

} // namespace
