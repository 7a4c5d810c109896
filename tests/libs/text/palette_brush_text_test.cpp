// Text drawn into a palette brush in both palette modes, plain, in a translucent colour and with a
// shadow: in PALETTEMODE_REMAP the glyph pixels get the pen nearest to the font colour (mixed into the
// pen there when translucent) and the shadow the pen nearest to its colour; in PALETTEMODE_PEN the
// text and shadow pens. Glyphs are the topaz bits; pens come from the palette, computed here.
#include "libs/draw/palette_pens.h"
#include "text_lib_fixture.h"

namespace {

constexpr int W = 40, H = 12, FILL_PEN = 5;

// Whether the text drawn at x0, y0 covers the pixel.
bool glyph_at(const std::string &text, int x0, int y0, int x, int y) {
    const int tx = x - x0, ty = y - y0;
    return tx >= 0 && size_t(tx / 8) < text.size() &&
           textlib_test::topaz_bit(static_cast<unsigned char>(text[size_t(tx / 8)]), tx % 8, ty);
}

using palette_test::mix;
using palette_test::nearest;

class PaletteBrushText : public TextLibTest, protected palette_test::PaletteDrawing {
  protected:
    void SetUp() override {
        TextLibTest::SetUp();
        install();
    }
    void TearDown() override {
        draw_globals.palette_mode = PALETTEMODE_REMAP;
        uninstall();
        TextLibTest::TearDown();
    }
};

TEST_F(PaletteBrushText, TextTakesTheNearestOrItsOwnPens) {
    const uint32_t RED = 0xFF0000, BLUE = 0x0000FF;
    const int TEXT_PEN = 9, SHADOW_PEN = 7;
    const std::string text = "Hi#";
    enum Variant { PLAIN, TRANSLUCENT, SHADOWED };
    for (Variant v : {PLAIN, TRANSLUCENT, SHADOWED})
        for (int mode : {PALETTEMODE_REMAP, PALETTEMODE_PEN}) {
            SCOPED_TRACE("variant " + std::to_string(v) + " mode " + std::to_string(mode));
            draw_globals.palette_mode = mode;
            ASSERT_EQ(code("CreateBrush", {"1", std::to_string(W), std::to_string(H)},
                           {{"palette", "-996"}, {"fillpen", std::to_string(FILL_PEN)}}),
                      0);
            ASSERT_EQ(code("SelectBrush", {"1"}), 0);
            ASSERT_EQ(code("SetFontStyle", {"1"}), 0);
            if (v == SHADOWED) {
                ASSERT_EQ(code("SetFontStyle", {"32", std::to_string(BLUE), "1", "3"}), 0);
            }
            ASSERT_EQ(code("SetFontColor", {std::to_string(v == TRANSLUCENT ? 0x80000000 | RED : RED)}), 0);
            text_state()->style.pen = TEXT_PEN, text_state()->style.shadow_pen = SHADOW_PEN;
            ASSERT_EQ(code("TextOut", {"3", "2", "\"" + text + "\""}), 0);
            end_output_selection(e.state(), d, 1);
            const std::vector<int> got = plane_bytes(brush(1)->chunky);
            ASSERT_EQ(got.size(), size_t(W * H));
            const bool remap_mode = mode == PALETTEMODE_REMAP;
            const int glyph = !remap_mode        ? TEXT_PEN
                              : v == TRANSLUCENT ? nearest(aga, mix(aga[FILL_PEN], RED, 127))
                                                 : nearest(aga, RED);
            const int shadow = remap_mode ? nearest(aga, BLUE) : SHADOW_PEN;
            int wrong = 0, drawn = 0;
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    const int want = glyph_at(text, 3, 2, x, y)                    ? glyph
                                     : v == SHADOWED && glyph_at(text, 4, 3, x, y) ? shadow
                                                                                   : FILL_PEN;
                    const int p = got[size_t(y * W + x)];
                    drawn += want != FILL_PEN;
                    if (p != want && wrong++ < 3)
                        ADD_FAILURE() << "pen " << p << " at " << x << ", " << y << " instead of " << want;
                }
            EXPECT_EQ(wrong, 0);
            EXPECT_GT(drawn, 0);
        }
}

} // namespace
