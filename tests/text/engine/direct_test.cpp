// Plain text drawn straight onto a display without layers and onto a brush: the font's coverage,
// rendered here, blended in the font colour by the blend rule, line by line; Print's cursor; and the
// texts that must go the full way (a lone "]", ink past the wrap width).
#include <functional>

#include "display/display.h"
#include "engine/errcodes.h"
#include "text/engine/text_layers.h"
#include "text/fonts/fonts_fixture.h"
#include "text_engine_fixture.h"

using namespace text_test;

namespace {

constexpr int DW = 160, DH = 60;
constexpr uint32_t BACKGROUND = 0x204060;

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
    }
    void TearDown() override {
        current_display = nullptr;
        free_bitmap(back);
        if (vera_font) font_close(vera_font);
        fonts_test::FontTest::TearDown();
    }
    fontkindinfo *topaz() {
        fontkindinfo *f = nullptr;
        EXPECT_EQ(font_default(&f), 0);
        return f;
    }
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
        for (const auto &[text, at] : lines) {
            qmBitmap *cover = alloc_alpha(DW, DH, 1, nullptr, 0);
            EXPECT_EQ(font_render(font, cover, at.first, at.second, text.data(), int(text.size()),
                                  aa ? FONTSTYLE_ANTIALIAS : 0, 1, nullptr, FONT_COVERAGE),
                      0);
            for (int y = 0; y < DH; y++)
                for (int x = 0; x < DW; x++) {
                    const int w = plane_at(cover, x, y);
                    if (!w) continue;
                    uint32_t &d = out[size_t(y * DW + x)];
                    uint32_t mixed = 0;
                    for (int shift = 0; shift < 24; shift += 8) {
                        const int s = int(colour >> shift & 255), t = int(d >> shift & 255);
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
        if (more) more(q.r);
        return render_text(nullptr, nullptr, &q.r, TEXTCALL_TEXTOUT, 0, 0, nullptr, nullptr, 0, nullptr);
    }

    displayarrayinfo display{};
    qmBitmap *back = nullptr;
    fontkindinfo *vera_font = nullptr;
};

TEST_F(DirectText, LinesAreTheFontsCoverageInTheColour) {
    struct Case {
        const char *what;
        bool vera;
        int style;
        std::string text;
        std::vector<std::string> lines; // as drawn: doubled brackets once, carriage returns dropped
        int linespacing;
    } cases[] = {
        {"bitmap font", false, TEXTSTYLE_NORMAL, "Ab [[x]]\r\nc", {"Ab [x]", "c"}, 0},
        {"anti-aliased", true, TEXTSTYLE_NORMAL | TEXTSTYLE_ANTIALIAS, "Hello\nwide", {"Hello", "wide"}, 3},
        {"anti-aliased alone", true, TEXTSTYLE_ANTIALIAS, "Mug", {"Mug"}, 0},
    };
    for (const Case &c : cases) {
        fill_bitmap_rect(back, 0, 0, DW, DH, BACKGROUND);
        fontkindinfo *font = c.vera ? vera() : topaz();
        ASSERT_EQ(text_out(c.text, c.vera ? font : nullptr, c.style, 0xF0C020, 7, 4,
                           [&](qmTextLayerStyle &r) { r.linespacing = c.linespacing; }),
                  0)
            << c.what;
        std::vector<std::pair<std::string, std::pair<int, int>>> at;
        for (size_t i = 0; i < c.lines.size(); i++)
            at.push_back({c.lines[i], {7, 4 + int(i) * (font->height + c.linespacing)}});
        expect_display(expected(font, c.style & TEXTSTYLE_ANTIALIAS, 0xF0C020, at), c.what);
    }
}

TEST_F(DirectText, PrintMovesTheCursorBehindTheText) {
    fontkindinfo *font = topaz();
    qmTextExtent e;
    ASSERT_EQ(font_extent(font, "xyz", 3, 0, 1, &e), 0);
    Request q("ab\nxyz");
    q.r.style.style = TEXTSTYLE_NORMAL;
    q.r.style.color = 0xFFFFFF;
    q.r.cursor_x = 30, q.r.cursor_y = 5, q.r.left_margin = 2;
    ASSERT_EQ(render_text(nullptr, nullptr, &q.r, TEXTCALL_PRINT, 0, 0, nullptr, nullptr, 0, nullptr), 0);
    // the first line at the cursor, the next at the left margin one line lower
    expect_display(expected(font, 0, 0xFFFFFF, {{"ab", {30, 5}}, {"xyz", {2, 5 + font->height}}}), "print");
    EXPECT_EQ(display.cursor_x, 2 + e.advance);
    EXPECT_EQ(display.cursor_y, 5 + font->height);
}

TEST_F(DirectText, ABrushWithoutMaskOrAlphaTakesTheTextToo) {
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
    qmTextExtent cell;
    ASSERT_EQ(font_extent(font, "a", 1, 0, 1, &cell), 0);
    const int wrap = 3 * cell.advance;
    ASSERT_EQ(text_out("abcdef", nullptr, TEXTSTYLE_NORMAL, 0xFFFFFF, 10, 2,
                       [&](qmTextLayerStyle &r) { r.wrap_width = wrap; }),
              0);
    auto want = expected(font, 0, 0xFFFFFF, {{"abcdef", {10, 2}}});
    for (int y = 0; y < DH; y++)
        for (int x = 10 + wrap; x < DW; x++)
            want[size_t(y * DW + x)] = BACKGROUND;
    expect_display(want, "wrapped");
}

} // namespace
