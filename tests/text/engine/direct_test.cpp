// Plain text drawn straight onto a display without layers and onto a brush: the font's coverage,
// rendered here, blended in the font colour by the blend rule, line by line; Print's cursor; and the
// texts that must go the full way (a lone "]", ink past the wrap width).
#include <functional>

#include "display/display.h"
#include "display/positions.h"
#include "engine/errcodes.h"
#include "text/engine/text_layers.h"
#include "text/fonts/fonts_fixture.h"
#include "text_engine_fixture.h"

using namespace text_test;

namespace {

// Pixel tests that compare what the text engine draws with an image built here from the font's own
// coverage. The fixture puts a small bitmap behind a display and makes it current_display, so a
// request sent through render_text lands in memory the test can read back. The usual path is
// text_out to draw, expected to compute the wanted pixels and expect_display to compare them.
// Tests about the choice of path call text_draw_plain themselves, because its drawn flag tells
// whether it took the text. The display and its bitmap are shared state, so loops over cases
// repaint or reset them before each case.
constexpr int DW = 160, DH = 60;
constexpr uint32_t BACKGROUND = 0x204060;

// Owns the bitmap, the display record and the lazily opened TrueType font for one test. GoogleTest
// builds a fresh fixture per test, so changes to the display do not carry over to the next one.
class DirectText : public fonts_test::FontTest {
  protected:
    void SetUp() override {
        fonts_test::FontTest::SetUp();
        back = alloc_bitmap(DW, DH, 0, nullptr);
        ASSERT_NE(back, nullptr);
        fill_bitmap_rect(back, 0, 0, DW, DH, BACKGROUND);
        display.out_kind = OUTPUT_DISPLAY;
        display.width = DW, display.height = DH;
        display.back_bitmap = back;
        current_display = &display;
        qmTextExtent e;
        // Measured rather than written as a number, so that wrap widths can be given in character
        // cells whatever size the default font has.
        ASSERT_EQ(font_extent(topaz(), "a", 1, 0, 1, &e), 0);
        cell = e.advance;
    }
    void TearDown() override {
        // The global is cleared before the bitmap goes, so current_display never leads to freed
        // pixels. The font is closed before the base class tears down.
        current_display = nullptr;
        free_bitmap(back);
        if (vera_font) font_close(vera_font);
        fonts_test::FontTest::TearDown();
    }
    fontkindinfo *topaz() {
        fontkindinfo *f = nullptr;
        // EXPECT and not ASSERT, here and in the other helpers that return a value: a fatal
        // assertion returns without a value and compiles only in void functions.
        EXPECT_EQ(font_default(&f), 0);
        return f;
    }
    // Opens the font on the first call and hands out the same handle afterwards, so a test may
    // call this repeatedly while TearDown closes it once. Callers must not close it.
    fontkindinfo *vera() {
        if (!vera_font) {
            EXPECT_EQ(font_open("Bitstream Vera Sans", 16, FONTENGINE_INBUILT, 1, 0, 0, 0, &vera_font), 0);
        }
        return vera_font;
    }
    // The background with each line's coverage (rendered by the font here, at the pen positions the
    // rules give) blended in the colour: d + ((s - d) * w >> 8) per channel, w = 255 taking s.
    std::vector<uint32_t> expected(fontkindinfo *font, int aa, uint32_t colour,
                                   const std::vector<std::pair<std::string, std::pair<int, int>>> &lines) {
        std::vector<uint32_t> out(size_t(DW * DH), BACKGROUND);
        // Lines are blended one after another into the same buffer, each from a fresh coverage
        // plane, so where two lines overlap the later one blends over the result of the earlier
        // one.
        for (const auto &[text, at] : lines) {
            qmBitmap *cover = alloc_alpha(DW, DH, 1, nullptr, 0);
            EXPECT_EQ(font_render(font, cover, at.first, at.second, text.data(), int(text.size()),
                                  aa ? FONTSTYLE_ANTIALIAS : 0, 1, nullptr, FONT_COVERAGE),
                      0);
            for (int y = 0; y < DH; y++)
                for (int x = 0; x < DW; x++) {
                    const int w = plane_at(cover, x, y);
                    // Pixels without coverage keep what is there, be it the background or an
                    // earlier line.
                    if (!w) continue;
                    uint32_t &d = out[size_t(y * DW + x)];
                    uint32_t mixed = 0;
                    // Three channels of eight bits; the top byte of the result stays 0, so an
                    // alpha byte in the colour has no effect here.
                    for (int shift = 0; shift < 24; shift += 8) {
                        const int s = int(colour >> shift & 255), t = int(d >> shift & 255);
                        // Full coverage needs its own case because the shift divides by 256: from
                        // 32 to 240 at weight 255 the formula gives 32 + (208 * 255 >> 8) = 239,
                        // one short. For a falling channel the difference is negative: from 96 to
                        // 32 at weight 128 it gives 96 + (-64 * 128 >> 8) = 64.
                        mixed |= uint32_t(w == 255 ? s : t + (((s - t) * w) >> 8)) << shift;
                    }
                    d = mixed;
                }
            free_alpha(cover);
        }
        return out;
    }
    void expect_display(const std::vector<uint32_t> &want, const std::string &what) {
        int wrong = 0;
        for (int y = 0; y < DH; y++)
            for (int x = 0; x < DW; x++) {
                const uint32_t got = rgb_at(back, x, y);
                // The counter moves only on a mismatch, since && skips it otherwise. The first
                // five wrong pixels are reported one by one, and the check after the loop fails
                // with the full count.
                if (got != want[size_t(y * DW + x)] && wrong++ < 5)
                    ADD_FAILURE() << what << " at " << x << "," << y << ": " << std::hex << got << " want "
                                  << want[size_t(y * DW + x)];
            }
        EXPECT_EQ(wrong, 0) << what;
    }
    int text_out(const std::string &text, fontkindinfo *font, int style, uint32_t colour, int x, int y,
                 std::function<void(qmTextLayerStyle &)> more = {}) {
        Request q(text);
        q.r.style.font = font;
        q.r.style.style = style;
        q.r.style.color = colour;
        q.r.head.given_x = x, q.r.head.given_y = y;
        // Runs last, so a caller can override any of the settings above as well as set further
        // fields.
        if (more) more(q.r);
        return render_text(nullptr, nullptr, &q.r, TEXTCALL_TEXTOUT, 0, 0, nullptr, nullptr, 0, nullptr);
    }

    // A brush as the output (its bitmap the display's buffer here), with a mask or without.
    void select_brush(bool with_mask) {
        display.out_kind = OUTPUT_BRUSH;
        // The saved flag goes together with the brush output; the loop over cases below clears it
        // again when it returns to the display.
        display.saved_selection.saved = 1;
        display.out_bitmap = back;
        display.out_mask = with_mask ? back : nullptr; // only looked at, never drawn into
    }

    displayarrayinfo display{};
    qmBitmap *back = nullptr;
    int cell = 0; // the width of one character of "topaz"
    fontkindinfo *vera_font = nullptr;
};

TEST_F(DirectText, LinesAreTheFontsCoverageInTheColour) {
    struct Case {
        const char *what;
        bool vera;
        int style;
        // The text as given to the engine, with brackets still doubled and line ends still in it;
        // the field below holds what the font is asked to render for comparison.
        std::string text;
        std::vector<std::string> lines; // as drawn: doubled brackets once, carriage returns dropped
        int linespacing;
    } cases[] = {
        {"bitmap font", false, TEXTSTYLE_NORMAL, "Ab [[x]]\r\nc", {"Ab [x]", "c"}, 0},
        {"anti-aliased", true, TEXTSTYLE_NORMAL | TEXTSTYLE_ANTIALIAS, "Hello\nwide", {"Hello", "wide"}, 3},
        {"anti-aliased alone", true, TEXTSTYLE_ANTIALIAS, "Mug", {"Mug"}, 0},
    };
    for (const Case &c : cases) {
        // The cases share one bitmap, so the previous case's text must be painted over before the
        // next is compared.
        fill_bitmap_rect(back, 0, 0, DW, DH, BACKGROUND);
        fontkindinfo *font = c.vera ? vera() : topaz();
        // The bitmap case passes a null font on purpose: the request must then fall back to the
        // default font, which is the one the expected image is rendered with.
        ASSERT_EQ(text_out(c.text, c.vera ? font : nullptr, c.style, 0xF0C020, 7, 4,
                           [&](qmTextLayerStyle &r) { r.linespacing = c.linespacing; }),
                  0)
            << c.what;
        std::vector<std::pair<std::string, std::pair<int, int>>> at;
        // Each line starts at the same x, one font height plus the line spacing below the one
        // before. In the second case the lines are at y = 4 and y = 4 + height + 3.
        for (size_t i = 0; i < c.lines.size(); i++)
            at.push_back({c.lines[i], {7, 4 + int(i) * (font->height + c.linespacing)}});
        expect_display(expected(font, c.style & TEXTSTYLE_ANTIALIAS, 0xF0C020, at), c.what);
    }
}

// The font draws the same pixels whichever way the text goes: straight onto the display, or as the
// coverage of a rendered block (placed at its origin and blended white over black by the blend rule),
// for every engine, plain and anti-aliased.
TEST_F(DirectText, BothPathsDrawTheSamePixelsWithEveryEngine) {
    fontkindinfo *system = nullptr;
    ASSERT_EQ(font_open("DejaVu Sans", 20, FONTENGINE_NATIVE, 1, 0, 0, 0, &system), 0);
    // Makes sure the two system cases really run on the system engine and do not pass by testing
    // another one.
    ASSERT_EQ(system->kind, FONTKIND_SYSTEM);
    struct Case {
        const char *what;
        fontkindinfo *font;
        int style;
    } cases[] = {
        {"bitmap", topaz(), TEXTSTYLE_NORMAL},
        {"TrueType", vera(), TEXTSTYLE_NORMAL},
        {"TrueType anti-aliased", vera(), TEXTSTYLE_NORMAL | TEXTSTYLE_ANTIALIAS},
        {"system", system, TEXTSTYLE_NORMAL},
        {"system anti-aliased", system, TEXTSTYLE_NORMAL | TEXTSTYLE_ANTIALIAS},
    };
    const std::string text = "Hello";
    for (const Case &c : cases) {
        // On black with white text each channel becomes just 255 * w >> 8, so a display pixel can
        // be compared directly with the coverage of the block.
        fill_bitmap_rect(back, 0, 0, DW, DH, 0);
        bool drawn = false;
        Request direct(text);
        direct.r.style.font = c.font, direct.r.style.style = c.style, direct.r.style.color = 0xFFFFFF;
        direct.r.head.given_x = 7, direct.r.head.given_y = 4;
        // Called directly and not through render_text, so that drawn proves the straight path was
        // taken; otherwise both halves of the comparison could come from the block.
        ASSERT_EQ(text_draw_plain(nullptr, &direct.r, TEXTCALL_TEXTOUT, 0, nullptr, nullptr,
                                  qmTextTarget{&display, nullptr, 0, 0}, &drawn),
                  0)
            << c.what;
        ASSERT_TRUE(drawn) << c.what;
        Request full(text);
        full.r.style.font = c.font, full.r.style.style = c.style, full.r.style.color = 0xFFFFFF;
        qmTextImage img;
        // The block is rendered without a position of its own; the 7 and 4 given to the direct
        // request are added when the pixels are compared.
        ASSERT_EQ(text_render_block(nullptr, &full.r, 0, qmTextTarget{}, 0, 0, &img), 0) << c.what;
        int wrong = 0, ink = 0;
        for (int y = 0; y < DH; y++)
            for (int x = 0; x < DW; x++) {
                // Maps a display pixel back into the block, whose origin may lie off the pen
                // position. With an origin_x of -1, for example, display column 6 is block column
                // 0.
                const int bx = x - 7 - img.origin_x, by = y - 4 - img.origin_y;
                // Outside the block the coverage counts as 0, so the straight path must leave
                // those display pixels black.
                const int w =
                    bx < 0 || by < 0 || bx >= img.width || by >= img.height ? 0 : coverage_at(img, bx, by);
                const uint32_t v = uint32_t(w == 255 ? 255 : (255 * w) >> 8);
                ink += w != 0;
                if (rgb_at(back, x, y) != (v << 16 | v << 8 | v) && wrong++ < 5)
                    ADD_FAILURE() << c.what << " at " << x << "," << y << ": " << std::hex
                                  << rgb_at(back, x, y) << " against coverage " << std::dec << w;
            }
        EXPECT_EQ(wrong, 0) << c.what;
        // Two empty images would match each other, so a minimum of covered pixels is required as
        // well.
        EXPECT_GT(ink, 40) << c.what;
        text_image_free(&img);
    }
    font_close(system);
}

// Which texts and outputs the font draws straight and which go the full way.
TEST_F(DirectText, WhatGoesStraightToTheFont) {
    using Setup = std::function<void(qmTextLayerStyle &, qmDrawOptions &, qmTextTarget &)>;
    // One text with its request settings and whether text_draw_plain should take it. The hook may
    // change the request, the options or the target, and through its captures the fixture's
    // display; an empty hook leaves the defaults.
    struct Case {
        const char *what;
        std::string text;
        int encoding, raw;
        Setup more;
        bool direct;
    } cases[] = {
        {"plain", "ab\ncd", 1, 0, {}, true},
        {"doubled brackets", "[[a]] b]]", 1, 0, {}, true},
        {"a tag", "[b]ab", 1, 0, {}, false},
        {"a lone ]", "a]b", 1, 0, {}, false},
        {"a lone ] in raw mode", "a]b[", 1, 1, {}, true},
        {"a tab", "a\tb", 1, 0, {}, false},
        {"a soft hyphen",
         "a\xC2\xAD"
         "b",
         1,
         0,
         {},
         false},
        {"the same bytes in ISO 8859-1",
         "a\xC2\xAD"
         "b",
         0,
         0,
         {},
         true},
        {"a zero-width space", "a\xE2\x80\x8B", 1, 0, {}, false},
        {"an alpha byte", "ab", 1, 0, [](auto &r, auto &, auto &) { r.style.color = 0x80FFFFFF; }, false},
        {"bold", "ab", 1, 0, [](auto &r, auto &, auto &) { r.style.style |= TEXTSTYLE_BOLD; }, false},
        {"underlined", "ab", 1, 0, [](auto &r, auto &, auto &) { r.style.style |= TEXTSTYLE_UNDERLINED; },
         false},
        {"style 0", "ab", 1, 0, [](auto &r, auto &, auto &) { r.style.style = 0; }, true},
        {"right aligned", "ab", 1, 0, [](auto &r, auto &, auto &) { r.align = TEXTALIGN_RIGHT; }, false},
        {"a list", "ab", 1, 0, [](auto &r, auto &, auto &) { r.listmode = 1; }, false},
        {"a special x", "ab", 1, 0, [](auto &r, auto &, auto &) { r.head.given_x = POS_CENTER + 4999; },
         false},
        {"a special y", "ab", 1, 0, [](auto &r, auto &, auto &) { r.head.given_y = POS_BOTTOM - 12; }, false},
        {"a one-line text inside the wrap width", "ab", 1, 0,
         [this](auto &r, auto &, auto &) { r.wrap_width = 3 * cell; }, true},
        {"ink past the wrap width", "abcd", 1, 0,
         [this](auto &r, auto &, auto &) { r.wrap_width = 3 * cell; }, false},
        {"two lines under word wrap", "a\nb", 1, 0,
         [this](auto &r, auto &, auto &) { r.wrap_width = 3 * cell; }, false},
        {"a scale", "ab", 1, 0, [](auto &, auto &o, auto &) { o.matrix[0] = o.matrix[3] = 2; }, false},
        {"an anchor", "ab", 1, 0, [](auto &, auto &o, auto &) { o.anchorx = 0.5; }, false},
        {"palette output", "ab", 1, 0, [](auto &, auto &, auto &t) { t.palette = 1; }, false},
        {"layers on", "ab", 1, 0, [this](auto &, auto &, auto &) { display.layers_on = 1; }, false},
        {"double buffering", "ab", 1, 0, [this](auto &, auto &, auto &) { display.double_buffer = 1; },
         false},
        {"a plain brush", "ab", 1, 0, [this](auto &, auto &, auto &) { select_brush(false); }, true},
        {"a brush with a mask", "ab", 1, 0, [this](auto &, auto &, auto &) { select_brush(true); }, false},
    };
    for (const Case &c : cases) {
        // Some hooks change the fixture's display, so each case starts again from plain display
        // output with no layers, buffering or brush.
        display.layers_on = display.double_buffer = 0;
        display.out_kind = OUTPUT_DISPLAY;
        display.out_bitmap = display.out_mask = nullptr;
        display.saved_selection.saved = 0;
        Request q(c.text, c.encoding);
        q.r.style.style = TEXTSTYLE_NORMAL;
        q.r.style.color = 0xFFFFFF;
        qmDrawOptions options{};
        // The neutral transformation must be set explicitly, as zeroed options would mean a scale
        // of 0. The scale and anchor cases then differ from it in just the fields they name.
        options.matrix[0] = options.matrix[3] = 1, options.scalex = options.scaley = 1;
        qmTextTarget target{&display, nullptr, 0, 0};
        if (c.more) c.more(q.r, options, target);
        bool drawn = false;
        // Declining a text is no error: the call returns 0 in the declined cases too, and only
        // drawn tells them apart. Even the lone "]" passes here, its syntax error being left to
        // the layout.
        EXPECT_EQ(text_draw_plain(nullptr, &q.r, TEXTCALL_TEXTOUT, c.raw, &options, nullptr, target, &drawn),
                  0)
            << c.what;
        EXPECT_EQ(drawn, c.direct) << c.what;
    }
    // The last case leaves a brush with a mask selected, so the display is put back before
    // TearDown.
    display.layers_on = display.double_buffer = 0;
    display.out_kind = OUTPUT_DISPLAY;
    display.out_bitmap = display.out_mask = nullptr;
    display.saved_selection.saved = 0;
}

TEST_F(DirectText, PrintMovesTheCursorBehindTheText) {
    fontkindinfo *font = topaz();
    qmTextExtent e;
    ASSERT_EQ(font_extent(font, "xyz", 3, 0, 1, &e), 0);
    Request q("ab\nxyz");
    q.r.style.style = TEXTSTYLE_NORMAL;
    q.r.style.color = 0xFFFFFF;
    // The cursor and the left margin differ widely, so a second line started at the wrong one of
    // the two would show.
    q.r.cursor_x = 30, q.r.cursor_y = 5, q.r.left_margin = 2;
    ASSERT_EQ(render_text(nullptr, nullptr, &q.r, TEXTCALL_PRINT, 0, 0, nullptr, nullptr, 0, nullptr), 0);
    // the first line at the cursor, the next at the left margin one line lower
    expect_display(expected(font, 0, 0xFFFFFF, {{"ab", {30, 5}}, {"xyz", {2, 5 + font->height}}}), "print");
    // The text does not end in a newline, so the cursor stays on the last line, one advance of
    // "xyz" right of the margin, and does not drop to a third line.
    EXPECT_EQ(display.cursor_x, 2 + e.advance);
    EXPECT_EQ(display.cursor_y, 5 + font->height);
}

TEST_F(DirectText, ABrushWithoutMaskOrAlphaTakesTheTextToo) {
    // A bitmap separate from the display's, so that the test can tell text drawn into the brush
    // from text that went to the display by mistake.
    qmBitmap *brush = alloc_bitmap(DW, DH, 0, nullptr);
    fill_bitmap_rect(brush, 0, 0, DW, DH, BACKGROUND);
    display.out_kind = OUTPUT_BRUSH;
    display.out_bitmap = brush;
    display.saved_selection.saved = 1;
    fontkindinfo *font = vera();
    ASSERT_EQ(text_out("Brush", font, TEXTSTYLE_ANTIALIAS, 0x30A0FF, 3, 9), 0);
    const auto want = expected(font, 1, 0x30A0FF, {{"Brush", {3, 9}}});
    int wrong = 0;
    for (int y = 0; y < DH; y++)
        for (int x = 0; x < DW; x++)
            wrong += rgb_at(brush, x, y) != want[size_t(y * DW + x)];
    EXPECT_EQ(wrong, 0);
    expect_display(std::vector<uint32_t>(size_t(DW * DH), BACKGROUND), "the display untouched");
    free_bitmap(brush);
}

TEST_F(DirectText, TextsThatNeedTheLayoutGoTheFullWay) {
    // a lone "]" is refused by the layout and nothing is drawn
    EXPECT_EQ(text_out("a]b", nullptr, TEXTSTYLE_NORMAL, 0xFFFFFF, 0, 0), ERR_TEXTSYNTAX);
    expect_display(std::vector<uint32_t>(size_t(DW * DH), BACKGROUND), "refused");
    // ink past the wrap width is cut at the wrap width by the block
    fontkindinfo *font = topaz();
    // This local extent hides the fixture's integer of the same name for the rest of the test.
    qmTextExtent cell;
    ASSERT_EQ(font_extent(font, "a", 1, 0, 1, &cell), 0);
    const int wrap = 3 * cell.advance;
    ASSERT_EQ(text_out("abcdef", nullptr, TEXTSTYLE_NORMAL, 0xFFFFFF, 10, 2,
                       [&](qmTextLayerStyle &r) { r.wrap_width = wrap; }),
              0);
    // "abcdef" has no place to break and stays on one line, so the wanted image is the whole word
    // with the columns from 10 + wrap on set back to the background. With a cell of 8, columns 10
    // to 33 would keep their ink and column 34 would be the first one cut.
    auto want = expected(font, 0, 0xFFFFFF, {{"abcdef", {10, 2}}});
    for (int y = 0; y < DH; y++)
        for (int x = 10 + wrap; x < DW; x++)
            want[size_t(y * DW + x)] = BACKGROUND;
    expect_display(want, "wrapped");
}

} // namespace
