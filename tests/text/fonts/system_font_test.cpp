// The system's fonts through fontconfig (pinned to the DejaVu copies): the size search in half points,
// sizes in points, the family's bold face and the base face for what the family lacks, scale changes,
// the underline from the face's metrics, and drawing straight into an alpha channel.
#include <cmath>

#include "charset/encoding.h"
#include "engine/errcodes.h"
#include "fonts_fixture.h"
#include "text/fonts/system_font.h"

using namespace fonts_test;

namespace {

// The line height of DejaVu Sans at a size in points (72 dpi), from the face's own metrics.
struct Metrics {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    Metrics() {
        FT_Init_FreeType(&lib);
        FT_New_Face(lib, (pinned_dir() + "/faces/DejaVuSans.ttf").c_str(), 0, &face);
    }
    ~Metrics() {
        // The face goes first, because closing the library also frees the faces still open in it.
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
    // Font units become pixels: at 72 dpi a point is one pixel, so 1024 units of a 2048-unit em at
    // 20 points give 10.
    double scaled(FT_Short units, double points) const { return units * points / face->units_per_EM; }
    // Ascent and remainder are rounded separately, which can differ from rounding the whole line:
    // an ascent of 18.6 in a line of 23.3 gives 19 + 5 = 24, not 23.
    int height(double points) const {
        const double up = scaled(face->ascender, points);
        return int(std::lround(up) + std::lround(scaled(face->height, points) - up));
    }
};

class SystemFonts : public FontTest {
  protected:
    // With usepoints 0 the size is a line height in pixels to fit into; with 1 it is the point
    // size itself.
    static int open(const char *name, int size, fontkindinfo **font, int usepoints = 0) {
        return font_open(name, size, FONTENGINE_NATIVE, 1, usepoints, 0, 0, font);
    }
    // The cast is unchecked, so pass only fonts that open() got from the native engine.
    static qmOSFont *engine(fontkindinfo *font) { return static_cast<qmOSFont *>(font->engine_data); }
};

TEST_F(SystemFonts, APixelSizeTakesTheLargestHalfPointSizeThatFits) {
    Metrics m;
    // every size takes the point size that stepping down from it in half points finds
    for (int size : {1, 2, 3, 7, 11, 20, 33, 100, 257, 1000, 4099, 32767}) {
        // With an ascent of 1901 and a line of 2384 units in a 2048-unit em, size 20 starts at a
        // 24-pixel line, still has 21 at 18 points, and stops at 17.5 with 16 + 4 = 20.
        double points = size;
        while (points >= 0.5 && m.height(points) > size)
            points -= 0.5;
        fontkindinfo *font = nullptr;
        // Points below 0.5 mean that no half-point size fits, and then the open has to fail.
        ASSERT_EQ(open("DejaVu Sans", size, &font), points >= 0.5 ? 0 : ERR_OPENFONT) << size;
        if (!font) continue;
        // Exact comparison works because multiples of one half have no rounding error in a double.
        EXPECT_EQ(engine(font)->points, points) << size;
        EXPECT_EQ(font->height, m.height(points)) << size;
        font_close(font);
    }
    double points = 20;
    while (m.height(points) > 20)
        points -= 0.5;
    // Without this, an engine that took the pixel size as points would pass too.
    ASSERT_LT(points, 20); // the face's 20-point line is higher than 20 pixels
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("dejavu sans", 20, &font), 0);
    EXPECT_EQ(font->kind, FONTKIND_SYSTEM);
    // The font keeps the name as the caller spelled it, not the family's own capitals.
    EXPECT_STREQ(font->name, "dejavu sans");
    EXPECT_EQ(engine(font)->points, points);
    EXPECT_EQ(font->height, m.height(points));
    EXPECT_EQ(font->baseline, int(std::lround(m.scaled(m.face->ascender, points))));
    EXPECT_EQ(font_engine_styles(font, FONTSTYLE_BOLD), 1);
    font_close(font);
}

TEST_F(SystemFonts, APointSizeIsKept) {
    Metrics m;
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("DejaVu Sans", 20, &font, 1), 0);
    EXPECT_EQ(engine(font)->points, 20);
    EXPECT_EQ(font->height, m.height(20));
    EXPECT_GT(font->height, 20);
    font_close(font);
}

TEST_F(SystemFonts, BoldIsTheFamilysFaceAndScalingRecreatesTheFont) {
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("DejaVu Sans", 20, &font), 0);
    qmOSFont *os = engine(font);
    EXPECT_EQ(os_font_face(font, FONTSTYLE_BOLD)->style_name, std::string("Bold"));
    EXPECT_EQ(os_font_face(font, FONTSTYLE_ITALIC), os->base); // no oblique face among the copies
    // The bold face is now held here, so the null after the scale change shows that it was
    // dropped.
    ASSERT_NE(os->variants[0], nullptr);
    const int generation = os->generation;
    qmTextExtent plain, bold;
    ASSERT_EQ(font_extent(font, "Hello", 5, 0, ENCODING_UTF8, &plain), 0);
    ASSERT_EQ(font_extent(font, "Hello", 5, FONTSTYLE_BOLD, ENCODING_UTF8, &bold), 0);
    EXPECT_GT(bold.advance, plain.advance);
    // Measuring in another style must not recreate the font; only a scale change raises the
    // generation.
    EXPECT_EQ(os->generation, generation);

    font_set_scale(font, 2, 2);
    qmTextExtent twice;
    // The generation is checked only after measuring, so the test holds whether the font is
    // recreated by the scale call or at its next use.
    ASSERT_EQ(font_extent(font, "Hello", 5, 0, ENCODING_UTF8, &twice), 0);
    EXPECT_EQ(os->generation, generation + 1);
    EXPECT_EQ(os->variants[0], nullptr);
    // Advances are whole pixels, so doubling the rounded plain one may miss by a pixel.
    EXPECT_NEAR(twice.advance, 2 * plain.advance, 1);
    font_set_scale(font, 1, 1);
    ASSERT_EQ(font_extent(font, "Hello", 5, FONTSTYLE_BOLD, ENCODING_UTF8, &twice), 0);
    EXPECT_EQ(os->generation, generation + 2);
    EXPECT_EQ(twice.advance, bold.advance);
    font_close(font);
}

TEST_F(SystemFonts, TheUnderlineComesFromTheFacesMetrics) {
    Metrics m;
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("DejaVu Sans", 20, &font), 0);
    const double points = engine(font)->points;
    // FreeType counts upwards from the baseline, so the negated position is a distance below it.
    const double position = -m.scaled(m.face->underline_position, points);
    const int thickness = std::max(1, int(std::lround(m.scaled(m.face->underline_thickness, points))));
    // The position marks the middle of the line, hence half the thickness off: position 2 and
    // thickness 1 start lround(1.5) = 2 rows below the baseline.
    const int top = font->baseline + int(std::lround(position - thickness / 2.0));
    qmTextExtent e;
    ASSERT_EQ(font_extent(font, "  ", 2, FONTSTYLE_UNDERLINED, ENCODING_UTF8, &e), 0);
    // the only ink of underlined blanks is the underline, under the whole advance
    Bitmap alpha(BMKIND_ALPHA, e.advance + 4, font->height);
    const qmClipRect clip{1, 0, e.advance + 3, font->height}; // not at 0, 0: through the buffer
    ASSERT_EQ(font_render(font, alpha.bm, 1, 0, "  ", 2, FONTSTYLE_UNDERLINED | FONTSTYLE_ANTIALIAS,
                          ENCODING_UTF8, &clip, FONT_COVERAGE),
              0);
    for (int y = 0; y < font->height; y++)
        for (int x = 0; x < e.advance + 4; x++) {
            const bool under = y >= top && y < top + thickness && x >= 1 && x < 1 + e.advance;
            ASSERT_EQ(alpha.at(x, y), under ? 255u : 0u) << x << "," << y;
        }
    EXPECT_EQ(e.top, top - font->baseline);
    // Extents count from the baseline and include the last row, so a one-pixel underline has equal
    // top and bottom.
    EXPECT_EQ(e.bottom, top - font->baseline + thickness - 1);
    font_close(font);
}

TEST_F(SystemFonts, DrawnStraightIntoAnAlphaChannelTheInkStartsAtTheLeftEdge) {
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("DejaVu Sans", 20, &font), 0);
    qmTextExtent e;
    ASSERT_EQ(font_extent(font, "Vw", 2, 0, ENCODING_UTF8, &e), 0);
    const int w = e.right + 8, h = font->height;
    const qmClipRect clip{0, 0, w, h};
    Bitmap at0(BMKIND_ALPHA, w, h), at9(BMKIND_ALPHA, w, h);
    const int aa = FONTSTYLE_ANTIALIAS;
    ASSERT_EQ(font_render(font, at0.bm, 0, 0, "Vw", 2, aa, ENCODING_UTF8, &clip, FONT_COVERAGE), 0);
    // The position 9, 4 must make no difference: drawn this way, the ink is placed by its own left
    // edge.
    ASSERT_EQ(font_render(font, at9.bm, 9, 4, "Vw", 2, aa, ENCODING_UTF8, &clip, FONT_COVERAGE), 0);
    // These starting values make a blank bitmap fail both checks below.
    int first = w, last = -1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            ASSERT_EQ(at0.at(x, y), at9.at(x, y)) << x << "," << y;
            if (at0.at(x, y)) first = std::min(first, x), last = std::max(last, x);
        }
    EXPECT_EQ(first, 0);
    // Both ends are inclusive: ink from 1 to 24 moves to 0 to 23.
    EXPECT_EQ(last, e.right - e.left);
    font_close(font);
}

TEST_F(SystemFonts, TextThatIsNoUtf8IsRefused) {
    fontkindinfo *font = nullptr;
    ASSERT_EQ(open("DejaVu Sans", 12, &font), 0);
    qmTextExtent e;
    // The lead byte C3 needs a second byte, but the length ends the text there; 80 below is a
    // continuation byte without a lead.
    EXPECT_EQ(font_extent(font, "a\xC3", 2, 0, ENCODING_UTF8, &e), ERR_COREFOUNDATION);
    Bitmap alpha(BMKIND_ALPHA, 20, 20);
    EXPECT_EQ(font_render(font, alpha.bm, 0, 0, "\x80", 1, 0, ENCODING_UTF8, nullptr, FONT_COVERAGE),
              ERR_COREFOUNDATION);
    font_close(font);
}

} // namespace
