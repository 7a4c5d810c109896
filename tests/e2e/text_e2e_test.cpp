// Text of whole applets under SDL's offscreen driver: Print, NPrint, Locate and SetFontColor with the
// built-in topaz font, where every window pixel must be the font colour exactly where the font data's
// glyph bits are set and the background elsewhere; and an InKeyStr fed keys by the sdlinput plug-in,
// which prints the typed text to standard output, shows it and ends normally.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"
#include "text/font8.h"
#include "text/fonts/fonts_fixture.h"

namespace {

using e2e::Window;

constexpr auto text_call = &e2e::qasm_call;

// Whether the topaz glyph of c has its pixel (x, y) set, from the font data.
bool glyph_bit(unsigned char c, int x, int y) {
    const uint32_t loc = topaz_char_locations()[c >= 32 ? c - 32 : TOPAZ_LOCATIONS - 1];
    const int bit = int(loc >> 16) + x;
    return x < int(loc & 0xFFFF) && topaz_char_data()[y * TOPAZ_MODULO + bit / 8] >> (7 - bit % 8) & 1;
}

struct Placed {
    std::string text;
    int x, y;
    uint32_t colour;
};

// The colour of (x, y) when the texts are drawn over black: the glyph bits of the last text there.
uint32_t expected(const std::vector<Placed> &texts, int x, int y) {
    uint32_t c = 0;
    for (const Placed &t : texts) {
        const int tx = x - t.x, ty = y - t.y;
        if (tx < 0 || ty < 0 || ty >= 8 || size_t(tx / 8) >= t.text.size()) continue;
        if (glyph_bit(static_cast<unsigned char>(t.text[size_t(tx / 8)]), tx % 8, ty)) c = t.colour;
    }
    return c;
}

void expect_texts(const Window &w, const std::vector<Placed> &texts) {
    int wrong = 0;
    for (int y = 0; y < w.height; y++)
        for (int x = 0; x < w.width; x++)
            if (w.at(x, y) != expected(texts, x, y) && wrong++ < 5)
                ADD_FAILURE() << x << ", " << y << ": " << std::hex << w.at(x, y) << " instead of "
                              << expected(texts, x, y);
    EXPECT_EQ(wrong, 0);
}

class TextApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-text-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

TEST_F(TextApplets, PrintNPrintLocateAndFontColourWithTopaz) {
    const std::string code = text_call("print", {"\"Hi\"", "7"}) + text_call("nprint", {"\"A\""}) +
                             text_call("print", {"\"[b][/b]x\""}) + text_call("locate", {"30", "20"}) +
                             text_call("setfontcolor", {"0xFF0000"}) + text_call("print", {"\"Ok!\""});
    const test_util::Outcome r = run(code, 80, 40);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    // "Hi 7" and "A" on the first line; the tags take no room on the second, then red at 30, 20
    expect_texts(w[0], {{"Hi 7A", 0, 0, 0xFFFFFF}, {"x", 0, 8, 0xFFFFFF}, {"Ok!", 30, 20, 0xFF0000}});
}

// With layers on, each TextOut becomes a layer that shows at once, a CENTER position resolved against
// the text's width as without layers.
TEST_F(TextApplets, TextOutLayersShowAtOnceWithCentredPositions) {
    const std::string code =
        text_call("enablelayers", {}) + text_call("textout", {"-100000", "4", "\"Hi\""}) +
        text_call("setfontcolor", {"0x00FF00"}) + text_call("textout", {"3", "20", "\"Ok\""});
    const test_util::Outcome r = run(code, 80, 40);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    expect_texts(w[0], {{"Hi", (80 - 16) / 2, 4, 0xFFFFFF}, {"Ok", 3, 20, 0x00FF00}});
}

// Text objects with layers on: each DisplayTextObject makes a layer that shows the object's text, with
// and without layers alike.
TEST_F(TextApplets, TextObjectsShowAsLayers) {
    for (const bool layers : {false, true}) {
        const std::string code =
            (layers ? text_call("enablelayers", {}) : std::string()) +
            text_call("createtextobject", {"1", "\"Hi\""}) + text_call("setfontcolor", {"0xFF0000"}) +
            text_call("createtextobject", {"2", "\"Ok\""}) + text_call("displaytextobject", {"1", "5", "6"}) +
            text_call("displaytextobject", {"2", "30", "20"});
        const test_util::Outcome r = run(code, 80, 40);
        ASSERT_EQ(r.status, 0) << r;
        const std::vector<Window> w = windows();
        ASSERT_EQ(w.size(), 1u);
        SCOPED_TRACE(layers ? "layers" : "no layers");
        expect_texts(w[0], {{"Hi", 5, 6, 0xFFFFFF}, {"Ok", 30, 20, 0xFF0000}});
    }
}

// A bitmap font and a colour font made by the test, declared by the applet and used for Print: each
// pixel is the glyph bit of the font data in the font colour, or the colour font's own palette entry
// of the pen its planes make.
TEST_F(TextApplets, DeclaredBitmapAndColourFonts) {
    using namespace fonts_test;
    const AmigaFont plain = sample_font();
    const AmigaFont hue = colour_sample_font();
    write_file(path("tiny.font"), amiga_contents({{"tiny/5", 5}}));
    write_file(path("tiny/5"), amiga_font_file(plain));
    write_file(path("hue.font"), amiga_contents({{"hue/5", 5}}));
    write_file(path("hue/5"), amiga_font_file(hue));
    qmapplet::Applet a = test_util::main_applet(
        ".function main\n.source \"@main.qws\"\n.line 1\n" + text_call("usefont", {"1"}) +
        text_call("setfontcolor", {"0x00FFFF"}) + text_call("print", {"\"?AC\""}) +
        text_call("locate", {"0", "10"}) + text_call("usefont", {"2"}) + text_call("print", {"\"A\""}) +
        "RETURN r0, 1, 0\n.end\n");
    for (const auto &[id, name] : {std::pair{1, "tiny.font"}, std::pair{2, "hue.font"}}) {
        qmapplet::Declared font(DECLARED_FONT, id, name);
        font.transparency = 5; // the size
        a.declared.push_back(font);
    }
    const test_util::Outcome r = run_applet(a, 24, 16);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    const uint32_t palette[4] = {0, 0xFF0000, 0x00FF00, 0x0000FF};
    auto bit_of = [](const std::vector<uint8_t> &rows, const AmigaFont &f, int glyph, int col, int row) {
        const int bit = int(f.locs[size_t(glyph)] >> 16) + col;
        return rows[size_t(row * f.modulo + bit / 8)] >> (7 - bit % 8) & 1;
    };
    int wrong = 0;
    for (int y = 0; y < w[0].height; y++)
        for (int x = 0; x < w[0].width; x++) {
            uint32_t want = 0;
            const int glyphs[3] = {0, 2, 4}; // "?", "A", "C": 5 wide at steps of 6
            if (y < 5 && x < 18 && x % 6 < 5 && bit_of(plain.rows, plain, glyphs[x / 6], x % 6, y))
                want = 0x00FFFF;
            if (y >= 10 && y < 15 && x < 5) {
                const int pen =
                    bit_of(hue.planes[0], hue, 2, x, y - 10) | bit_of(hue.planes[1], hue, 2, x, y - 10) << 1;
                want = palette[pen];
            }
            if (w[0].at(x, y) != want && wrong++ < 5)
                ADD_FAILURE() << x << ", " << y << ": " << std::hex << w[0].at(x, y) << " instead of "
                              << want;
        }
    EXPECT_EQ(wrong, 0);
}

class InKeyStrApplet : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-inkeystr-e2e-XXXXXX"));
        e2e::install_with_sdl_input(dir, QM_CAPTURE_PLAYER);
    }
    void TearDown() override { remove_dir(); }
};

TEST_F(InKeyStrApplet, TypedTextIsReturnedPrintedAndShown) {
    std::string code;
    for (const char *k : {"\"q\"", "\"m\"", "\"7\"", "\"RETURN\""})
        code += "GLOBAL_GET r0, \"sdlinput\"\nINDEX_GET r0, r0, \"key\"\nLOADCONST r1, " + std::string(k) +
                "\nCALL r0, 2, 1\n";
    code += "GLOBAL_GET r0, \"debugprint\"\n" +
            std::string("GLOBAL_GET r1, \"inkeystr\"\nLOADCONST r2, 0\n") + "CALL r1, 2, 2\nCALL r0, 2, 1\n";
    const test_util::Outcome r =
        run_applet(test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n" + code +
                                          "RETURN r0, 1, 0\n.end\n"),
                   64, 24, path("QuillmerePlayer"));
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "qm7\n");
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    expect_texts(w[0], {{"qm7", 0, 0, 0xFFFFFF}});
}

} // namespace
