// Drawing of laid-out text: every image is checked against the font layer's own coverage, placed and
// composed by the rules of the text engine in the test (bold, italic, underline, shadow, border,
// opacity, pens), plus the label texts and the single-colour results.
#include <cstring>
#include <functional>

#include "display/display.h"
#include "engine/errcodes.h"
#include "text/fonts/fonts_fixture.h"
#include "text_engine_fixture.h"

using namespace text_test;

namespace {

using Cover = std::vector<int>; // w x h coverage 0..255

// Coverage s of one colour laid "over" a pixel of a reference block (its coverage and colour).
void lay_over(int &cov, uint32_t &rgb, int s, uint32_t colour) {
    if (!s) return;
    const int d = cov, out = s + d * (255 - s) / 255;
    if (d == 0 || s == 255) {
        rgb = colour;
    } else {
        const int keep = d * (255 - s) / 255;
        uint32_t mixed = 0;
        for (int shift = 0; shift < 24; shift += 8)
            mixed |= uint32_t((int(colour >> shift & 255) * s + int(rgb >> shift & 255) * keep) / out)
                     << shift;
        rgb = mixed;
    }
    cov = out;
}

class RenderTest : public fonts_test::FontTest {
  protected:
    void TearDown() override {
        text_image_free(&img);
        fonts_test::FontTest::TearDown();
    }
    // Renders a request over the given font (null: "topaz").
    int render(const std::string &text, int style, uint32_t colour, fontkindinfo *font = nullptr,
               std::function<void(qmTextLayerStyle &)> more = {}, qmTextTarget target = {}) {
        text_image_free(&img);
        Request q(text);
        q.r.style.style = style;
        q.r.style.color = colour;
        q.r.style.font = font;
        if (more) more(q.r);
        return text_render_block(nullptr, &q.r, 0, target, 0, 0, &img);
    }
    // The font's coverage of the text drawn at (x, y) in an image of the result's size.
    Cover glyphs(fontkindinfo *font, const std::string &text, int x, int y, int style = 0) const {
        qmBitmap *a = alloc_alpha(img.width, img.height, 1, nullptr, 0);
        EXPECT_EQ(font_render(font, a, x, y, text.data(), int(text.size()), style, 1, nullptr, FONT_COVERAGE),
                  0);
        Cover c(size_t(img.width * img.height));
        for (int py = 0; py < img.height; py++)
            for (int px = 0; px < img.width; px++)
                c[size_t(py * img.width + px)] = plane_at(a, px, py);
        free_alpha(a);
        return c;
    }
    int at(const Cover &c, int x, int y) const {
        return x < 0 || y < 0 || x >= img.width || y >= img.height ? 0 : c[size_t(y * img.width + x)];
    }
    fontkindinfo *topaz() {
        fontkindinfo *f = nullptr;
        EXPECT_EQ(font_default(&f), 0);
        return f;
    }
    // Compares every pixel of the result with an expected colour (0 where nothing) and coverage.
    void expect_pixels(const std::function<uint32_t(int, int)> &colour,
                       const std::function<int(int, int)> &cover) {
        for (int y = 0; y < img.height; y++)
            for (int x = 0; x < img.width; x++) {
                const int c = cover(x, y);
                ASSERT_EQ(coverage_at(img, x, y), c) << x << "," << y;
                if (c && img.bitmap) {
                    ASSERT_EQ(rgb_at(img.bitmap, x, y), colour(x, y)) << x << "," << y;
                }
            }
    }
    // "col" 5: a bitmap font of one plane whose set pixels are orange (0xFF8800)
    void add_colour_font() {
        fonts_test::AmigaFont af = fonts_test::sample_font();
        af.style = 0x40, af.depth = 1, af.plane_pick = 1, af.colours = {0, 0xF80};
        af.planes = {std::vector<uint8_t>(25, 0xAA)};
        fonts_test::write_file(path("col/5"), fonts_test::amiga_font_file(af));
        fonts_test::write_file(path("col.font"), fonts_test::amiga_contents({{"col/5", 5}}));
        font_path_add(dir.c_str());
    }
    qmTextImage img{};
};

TEST_F(RenderTest, PlainTextIsTheFontsBitsInTheColour) {
    ASSERT_EQ(render("Ab", TEXTSTYLE_NORMAL, 0x123456), 0);
    fontkindinfo *f = topaz();
    EXPECT_EQ(img.height, f->height + 1);
    EXPECT_EQ(img.origin_x, 0);
    ASSERT_NE(img.mask, nullptr);
    EXPECT_EQ(img.alpha, nullptr);
    const Cover g = glyphs(f, "Ab", 0, 0);
    expect_pixels([](int, int) { return 0x123456u; }, [&](int x, int y) { return at(g, x, y); });
}

TEST_F(RenderTest, BoldAndItalicAreDrawnByTheEngine) {
    fontkindinfo *f = topaz();
    ASSERT_EQ(render("A", TEXTSTYLE_BOLD, 0xFF), 0);
    Cover g = glyphs(f, "A", 0, 0);
    expect_pixels([](int, int) { return 0xFFu; },
                  [&](int x, int y) { return std::max(at(g, x, y), at(g, x - 1, y)); });

    ASSERT_EQ(render("A", TEXTSTYLE_ITALIC, 0xFF), 0);
    const int shift_left = (f->height - f->baseline) / 2;
    EXPECT_EQ(img.origin_x, -shift_left);
    g = glyphs(f, "A", shift_left, 0);
    // rows above the baseline lean right, rows below it left, one pixel per two rows
    expect_pixels([](int, int) { return 0xFFu; },
                  [&](int x, int y) { return at(g, x - (f->baseline - y) / 2, y); });
}

class Underline : public RenderTest {};

TEST_F(Underline, BarByDescent) {
    struct Case {
        int height, baseline;
        std::vector<int> rows;
    } cases[] = {{5, 5, {5}}, {5, 4, {5}}, {8, 2, {4, 5}}, {9, 2, {4, 5}}};
    for (const Case &c : cases) {
        fonts_test::AmigaFont af = fonts_test::sample_font();
        af.height = c.height, af.baseline = c.baseline;
        af.rows.assign(size_t(af.height * af.modulo), 0);
        const std::string name = "u" + std::to_string(c.height) + "_" + std::to_string(c.baseline);
        fonts_test::write_file(path(name + "/5"), fonts_test::amiga_font_file(af));
        fonts_test::write_file(path(name + ".font"), fonts_test::amiga_contents({{name + "/5", 5}}));
        font_path_add(dir.c_str());
        fontkindinfo *font = nullptr;
        ASSERT_EQ(font_open(name.c_str(), 5, FONTENGINE_NATIVE, 1, 0, 0, 0, &font), 0) << name;
        ASSERT_EQ(render("AB", TEXTSTYLE_UNDERLINED, 0xFF, font), 0);
        qmTextExtent e;
        ASSERT_EQ(font_extent(font, "AB", 2, 0, 0, &e), 0);
        ASSERT_EQ(img.height, c.height + 1);
        for (int y = 0; y < img.height; y++)
            for (int x = 0; x < img.width; x++) {
                const bool bar = x < e.advance && std::find(c.rows.begin(), c.rows.end(), y) != c.rows.end();
                ASSERT_EQ(coverage_at(img, x, y), bar ? 255 : 0) << name << " " << x << "," << y;
            }
        font_close(font);
    }
}

// A damaged font whose spacing table steps backwards: the bar spans no less than nothing and never
// leaves the run's plane, whether the style or the [u] tag underlines.
TEST_F(Underline, ANegativeAdvanceDrawsNoBar) {
    struct Case {
        int spacing;
        const char *text;
        int style;
    } cases[] = {
        {-20, "AB", TEXTSTYLE_UNDERLINED},
        {-16000, "AB", TEXTSTYLE_UNDERLINED},
        {-20, "x[u]AB[/u]", TEXTSTYLE_NORMAL},
        {2, "AB", TEXTSTYLE_UNDERLINED}, // a short positive advance still gets its bar
    };
    int n = 0;
    for (const Case &c : cases) {
        fonts_test::AmigaFont af = fonts_test::sample_font();
        af.height = 8, af.baseline = 5;
        af.rows.assign(size_t(af.height * af.modulo), 0); // no ink: only the bar shows
        af.spacing.assign(af.locs.size(), int16_t(c.spacing));
        const std::string name = "back" + std::to_string(n++);
        fonts_test::write_file(path(name + "/8"), fonts_test::amiga_font_file(af));
        fonts_test::write_file(path(name + ".font"), fonts_test::amiga_contents({{name + "/8", 8}}));
        font_path_add(dir.c_str());
        fontkindinfo *font = nullptr;
        ASSERT_EQ(font_open(name.c_str(), 8, FONTENGINE_NATIVE, 1, 0, 0, 0, &font), 0) << name;
        ASSERT_EQ(render(c.text, c.style, 0xFF, font), 0) << c.text;
        // the underlined part's advance, from the start of the block's text
        const std::string under = c.style == TEXTSTYLE_NORMAL ? "AB" : c.text;
        const std::string before = c.style == TEXTSTYLE_NORMAL ? "x" : "";
        qmTextExtent e, b{};
        ASSERT_EQ(font_extent(font, under.data(), int(under.size()), 0, 0, &e), 0);
        if (!before.empty()) {
            ASSERT_EQ(font_extent(font, before.data(), 1, 0, 0, &b), 0);
        }
        const int x0 = b.advance - img.origin_x, span = std::max(0, e.advance);
        // descent 3: one row, one row below the baseline
        for (int y = 0; y < img.height; y++)
            for (int x = 0; x < img.width; x++) {
                const bool bar = y == af.baseline + 1 && x >= x0 && x < x0 + span;
                ASSERT_EQ(coverage_at(img, x, y), bar ? 255 : 0) << c.text << " " << x << "," << y;
            }
        font_close(font);
    }
}

// A word wider than the largest image under word wrap keeps its own line; only the part of it inside
// the wrap width is drawn, whatever the run's own width.
TEST_F(RenderTest, AWordBeyondTheLargestImageIsCutAtTheWrapWidth) {
    fontkindinfo *f = topaz();
    const std::string word(5000, 'x'); // 40,000 pixels of "topaz"
    struct Case {
        std::string text;
        int style, wrap, lines;
    } cases[] = {
        {word, TEXTSTYLE_NORMAL, 400, 1},
        {"ab " + word + " cd", TEXTSTYLE_NORMAL, 400, 3},
        {word, TEXTSTYLE_UNDERLINED | TEXTSTYLE_BOLD | TEXTSTYLE_ITALIC, 400, 1},
        {word, TEXTSTYLE_BORDER, 400, 1},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(render(c.text, c.style, 0xFF, nullptr,
                         [&](qmTextLayerStyle &r) {
                             r.wrap_width = c.wrap;
                             r.style.border_size = 2;
                         }),
                  0)
            << c.text.size() << " bytes, style " << c.style;
        EXPECT_EQ(img.width, c.wrap - img.origin_x) << c.style;
        const int effects = c.style & TEXTSTYLE_BORDER ? 4 : 0;
        EXPECT_EQ(img.height, c.lines * f->height + 1 + effects) << c.style;
    }
    // the plain word's pixels: the font's own glyphs up to the cut
    ASSERT_EQ(render(word, TEXTSTYLE_NORMAL, 0xFF, nullptr, [](qmTextLayerStyle &r) { r.wrap_width = 400; }),
              0);
    const Cover g = glyphs(f, std::string(60, 'x'), 0, 0);
    expect_pixels([](int, int) { return 0xFFu; }, [&](int x, int y) { return at(g, x, y); });
}

// Shadow offsets of the directions, and values outside 0..7 as south-east.
TEST_F(RenderTest, ShadowDirections) {
    static const int dx[8] = {0, 1, 1, 1, 0, -1, -1, -1}, dy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
    fontkindinfo *f = topaz();
    for (int dir : {0, 1, 2, 3, 4, 5, 6, 7, 9, -1}) {
        const int d = dir >= 0 && dir <= 7 ? dir : 3, s = 3;
        ASSERT_EQ(render("A", TEXTSTYLE_SHADOW, 0xFF, nullptr,
                         [&](qmTextLayerStyle &r) {
                             r.style.shadow_color = 0x00FF00;
                             r.style.shadow_size = s;
                             r.style.shadow_dir = dir;
                         }),
                  0);
        EXPECT_EQ(img.origin_x, std::min(0, dx[d] * s)) << dir;
        EXPECT_EQ(img.origin_y, std::min(0, dy[d] * s)) << dir;
        const Cover g = glyphs(f, "A", -img.origin_x, -img.origin_y);
        auto text = [&](int x, int y) { return at(g, x, y); };
        auto shadow = [&](int x, int y) { return at(g, x - dx[d] * s, y - dy[d] * s); };
        expect_pixels([&](int x, int y) { return text(x, y) ? 0xFFu : 0x00FF00u; },
                      [&](int x, int y) { return std::max(text(x, y), shadow(x, y)); });
    }
}

TEST_F(RenderTest, PlainBorderIsASquareDilation) {
    fontkindinfo *f = topaz();
    ASSERT_EQ(render("A", TEXTSTYLE_NORMAL, 0xFF), 0);
    const int w = img.width, h = img.height;
    ASSERT_EQ(render("A", TEXTSTYLE_BORDER, 0xFF, nullptr,
                     [](qmTextLayerStyle &r) {
                         r.style.border_size = 1;
                         r.style.border_color = 0xFF0000;
                     }),
              0);
    EXPECT_EQ(img.width, w + 2);
    EXPECT_EQ(img.height, h + 2);
    const Cover g = glyphs(f, "A", 1, 1);
    auto border = [&](int x, int y) {
        int v = 0;
        for (int j = -1; j <= 1; j++)
            for (int i = -1; i <= 1; i++)
                v = std::max(v, at(g, x + i, y + j));
        return v;
    };
    expect_pixels([&](int x, int y) { return at(g, x, y) ? 0xFFu : 0xFF0000u; }, border);
}

TEST_F(RenderTest, AntiAliasedBordersSumTheBox) {
    fontkindinfo *vera = nullptr;
    ASSERT_EQ(font_open("Bitstream Vera Sans", 16, FONTENGINE_INBUILT, 1, 0, 0, 0, &vera), 0);
    for (int b : {1, 8}) {
        ASSERT_EQ(render("Wo", TEXTSTYLE_ANTIALIAS | TEXTSTYLE_BORDER, 0xFF, vera,
                         [&](qmTextLayerStyle &r) {
                             r.style.border_size = b;
                             r.style.border_color = 0xFF0000;
                         }),
                  0);
        ASSERT_NE(img.alpha, nullptr);
        const Cover g = glyphs(vera, "Wo", -img.origin_x, -img.origin_y, FONTSTYLE_ANTIALIAS);
        for (int y = 0; y < img.height; y++)
            for (int x = 0; x < img.width; x++) {
                int64_t sum = 0;
                for (int j = -b; j <= b; j++)
                    for (int i = -b; i <= b; i++)
                        sum += at(g, x + i, y + j);
                const int border = int(std::min<int64_t>(255, sum / (2 * b + 1)));
                const int c = at(g, x, y);
                ASSERT_EQ(coverage_at(img, x, y), c + border * (255 - c) / 255) << b << ": " << x << "," << y;
            }
    }
    font_close(vera);
}

TEST_F(RenderTest, AlphaByteIsOpacity) {
    fontkindinfo *f = topaz();
    ASSERT_EQ(render("A", TEXTSTYLE_NORMAL, 0x40FFFFFF), 0);
    ASSERT_NE(img.alpha, nullptr);
    const Cover g = glyphs(f, "A", 0, 0);
    expect_pixels([](int, int) { return 0xFFFFFFu; },
                  [&](int x, int y) { return at(g, x, y) ? 255 - 0x40 : 0; });
}

TEST_F(RenderTest, PensGoToTheOutputsPalette) {
    uint32_t palette[256] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00};
    displayarrayinfo display{};
    display.out_palette = palette;
    display.out_depth = 2;
    qmTextTarget target{&display, nullptr, 1, 0};
    auto pens = [](int pen, int shadow) {
        return [=](qmTextLayerStyle &r) {
            r.style.pen = pen;
            r.style.shadow_pen = shadow;
            r.style.shadow_size = 1;
        };
    };
    EXPECT_EQ(render("A", TEXTSTYLE_SHADOW, 0, nullptr, pens(2, 4), target), ERR_PENRANGE);
    EXPECT_EQ(render("A[pen=7]b", TEXTSTYLE_NORMAL, 0, nullptr, pens(2, 3), target), ERR_PENRANGE);
    ASSERT_EQ(render("A", TEXTSTYLE_NORMAL, 0, nullptr, pens(2, 3), target), 0);
    ASSERT_NE(img.chunky, nullptr);
    EXPECT_EQ(img.bitmap, nullptr);
    EXPECT_EQ(img.transparent_pen, 0); // the first pen that no run uses
    EXPECT_EQ(img.palette[2], 0xFF0000u);
    const Cover g = glyphs(topaz(), "A", 0, 0);
    for (int y = 0; y < img.height; y++)
        for (int x = 0; x < img.width; x++)
            ASSERT_EQ(plane_at(img.chunky, x, y), at(g, x, y) ? 2 : 0) << x << "," << y;
}

TEST_F(RenderTest, ColourBitmapFontsKeepTheirColours) {
    add_colour_font();
    fontkindinfo *font = nullptr;
    ASSERT_EQ(font_open("col", 5, FONTENGINE_NATIVE, 1, 0, 0, 0, &font), 0);
    ASSERT_EQ(font->kind, FONTKIND_COLOR);
    ASSERT_EQ(render("A", TEXTSTYLE_NORMAL, 0x0000FF, font), 0);
    ASSERT_NE(img.bitmap, nullptr);
    int set = 0;
    for (int y = 0; y < img.height; y++)
        for (int x = 0; x < img.width; x++)
            if (coverage_at(img, x, y)) {
                EXPECT_EQ(rgb_at(img.bitmap, x, y), 0xFF8800u);
                set++;
            }
    EXPECT_GT(set, 0);
    font_close(font);
}

namespace {

// A display adapter that holds every bitmap, counts the locks still held and refuses the RGB bitmap of
// a given number (0: none).
struct CountingAdapter {
    struct Bitmap {
        int kind, width, height;
        std::vector<uint8_t> pixels;
    };
    static inline int held = 0, rgb_made = 0, refuse_rgb = 0;
    static void *alloc(int kind, int w, int h, int, const qmTagItem *) {
        if (kind == BMKIND_RGB && ++rgb_made == refuse_rgb) return nullptr;
        const int bpp = kind == BMKIND_RGB ? 4 : 1;
        return new Bitmap{kind, w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * size_t(bpp))};
    }
    static void free(void *b) { delete static_cast<Bitmap *>(b); }
    static void *lock(void *b, int, qmPluginBitmapLock *out, void *) {
        auto *f = static_cast<Bitmap *>(b);
        const int bpp = f->kind == BMKIND_RGB ? 4 : 1;
        *out = {f->pixels.data(), f->width, PIXFMT_ARGB32, bpp, f->width, f->height};
        held++;
        return b;
    }
    static void unlock(void *) { held--; }
    static intptr_t attr(void *b, int, void *) {
        auto *f = static_cast<Bitmap *>(b);
        return f->kind == BMKIND_RGB ? f->width * 4 : f->width;
    }
    qmPluginInfo info = {};
    CountingAdapter() {
        held = 0, rgb_made = 0, refuse_rgb = 0;
        info.AllocBitMap = reinterpret_cast<qmPluginFunc>(alloc);
        info.FreeBitMap = reinterpret_cast<qmPluginFunc>(free);
        info.LockBitMap = reinterpret_cast<qmPluginFunc>(lock);
        info.UnLockBitMap = reinterpret_cast<qmPluginFunc>(unlock);
        info.GetBitMapAttr = reinterpret_cast<qmPluginFunc>(attr);
        info.dispadapterflags = DISPADAPTER_ALLBITMAPS | DISPADAPTER_CHUNKYBITMAPS;
        info.disppixfmt = PIXFMT_ARGB32;
        gfx_install_display_adapter(&info);
    }
    ~CountingAdapter() { gfx_install_display_adapter(nullptr); }
};

} // namespace

// The glyph plane of a colour font's run is the locked scratch plane: a failure to make the bitmap of
// its colours ends the drawing with the plane unlocked.
TEST_F(RenderTest, AFailedColourRunLeavesNoPlaneLocked) {
    add_colour_font();
    topaz(); // the default font is made before the adapter, which holds this font's planes
    CountingAdapter adapter;
    fontkindinfo *font = nullptr;
    ASSERT_EQ(font_open("col", 5, FONTENGINE_NATIVE, 1, 0, 0, 0, &font), 0);
    // the block's bitmap is the first, the run's colours the second: all of it, then the colours refused
    for (const int refuse : {0, 2}) {
        CountingAdapter::rgb_made = 0, CountingAdapter::refuse_rgb = refuse;
        EXPECT_EQ(render("A", TEXTSTYLE_NORMAL, 0x0000FF, font), refuse ? ERR_BITMAP : 0) << refuse;
        text_image_free(&img);
        EXPECT_EQ(CountingAdapter::held, 0) << refuse;
    }
    font_close(font);
}

TEST_F(RenderTest, SingleColourTextIsCoverageAlone) {
    qmTextTarget target{nullptr, nullptr, 0, 1};
    ASSERT_EQ(render("A", TEXTSTYLE_NORMAL, 0x336699, nullptr, {}, target), 0);
    EXPECT_EQ(img.bitmap, nullptr);
    ASSERT_NE(img.mask, nullptr);
    EXPECT_EQ(img.fill_colour, 0x336699u);
    fontkindinfo *vera = nullptr;
    ASSERT_EQ(font_open("Bitstream Vera Sans", 16, FONTENGINE_INBUILT, 1, 0, 0, 0, &vera), 0);
    ASSERT_EQ(render("A", TEXTSTYLE_ANTIALIAS, 0x336699, vera, {}, target), 0);
    EXPECT_EQ(img.bitmap, nullptr);
    EXPECT_NE(img.alpha, nullptr);
    // a colour tag needs colours
    ASSERT_EQ(render("[color=$FF]A", TEXTSTYLE_NORMAL, 0x336699, nullptr, {}, target), 0);
    EXPECT_NE(img.bitmap, nullptr);
    font_close(vera);
}

TEST_F(RenderTest, LabelTexts) {
    fontkindinfo *vera = nullptr;
    ASSERT_EQ(font_open("Bitstream Vera Sans", 16, FONTENGINE_INBUILT, 1, 0, 0, 0, &vera), 0);
    EXPECT_EQ(text_label_bytes(BULLET_BOX, 0, 0, topaz()), "\xB7 ");
    EXPECT_EQ(text_label_bytes(BULLET_BOX, 0, 1, topaz()), "\xC2\xB7 ");
    EXPECT_EQ(text_label_bytes(BULLET_BOX, 0, 1, vera), "\xE2\x96\xAA ");
    EXPECT_EQ(text_label_bytes(0x263A, 0, 1, vera), "\xE2\x98\xBA ");
    struct Case {
        int kind;
        int64_t n;
        const char *want;
    } cases[] = {{8, 0, "1. "},   {10, 9, "(10) "},        {13, 27, "(bb) "},  {14, 25, "Z. "},
                 {17, 3, "iv. "}, {21, 1993, "MCMXCIV) "}, {22, 48, "(XLIX) "}};
    for (const Case &c : cases) {
        char buffer[64] = "unchanged";
        format_list_label(c.n, c.kind, buffer);
        EXPECT_STREQ(buffer, c.want) << c.kind << " " << c.n;
    }
    char buffer[64] = "unchanged";
    format_list_label(3, 23, buffer);
    EXPECT_STREQ(buffer, "unchanged");
    format_list_label(26 * 1000, 12, buffer); // a thousand and one "a": cut to fit 64 bytes
    EXPECT_LT(std::strlen(buffer), 64u);
    EXPECT_EQ(std::string(buffer).substr(0, 4), "aaaa");
    font_close(vera);
}

// Runs of several colours, opaque and translucent, touching or overlapping, on wrapped lines (drawn
// onto each other with a negative line spacing): every pixel of the result is the definition's, each
// run's coverage (the font's, drawn alone) laid "over" the block in run order, whichever way the block
// was drawn (straight into it, or stamped).
TEST_F(RenderTest, RunsComposeOverEachOtherPixelByPixel) {
    fontkindinfo *vera = nullptr;
    ASSERT_EQ(font_open("Bitstream Vera Sans", 16, FONTENGINE_INBUILT, 1, 0, 0, 0, &vera), 0);
    struct Case {
        const char *text;
        uint32_t colour;
        int wrap;
        int linespacing = 0;
    } cases[] = {
        {"quick [color=$FF8000]brown[/color] fox jumps over the [color=$0000FF]lazy[/color] dog", 0x123456,
         0},
        {"A[color=$00FF00]V[/color]A[color=$FF0000]W[/color]AT[color=$0000FF]o[/color]", 0x808080, 0},
        {"Wo[color=$FF0000]VA[/color]Ty quick brown fox jumps over the lazy dog", 0x60102030, 120},
        {"[color=$FF00FF]fjord[/color]fjord jumps over [color=$00FFFF]the[/color] lazy dog", 0xFFFFFF, 90},
        {"quick brown fox jumps over the lazy dog", 0xFF8000, 100, -7},
        // the second line's first word falls under the apostrophes' empty rows, its second onto "lazy"
        {"'''''''' lazy a lazy dog", 0xFF8000, 62, -9},
        {"Wo[color=$FF0000]VA[/color]Ty [color=$0000FF]lazy dogs[/color] jump", 0x204060, 60, -9},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(render(c.text, TEXTSTYLE_ANTIALIAS, c.colour, vera,
                         [&](qmTextLayerStyle &r) { r.wrap_width = c.wrap, r.linespacing = c.linespacing; }),
                  0)
            << c.text;
        ASSERT_NE(img.bitmap, nullptr);
        ASSERT_NE(img.alpha, nullptr);
        Request q(c.text);
        q.r.style.font = vera, q.r.style.style = TEXTSTYLE_ANTIALIAS, q.r.style.color = c.colour;
        q.r.wrap_width = c.wrap, q.r.linespacing = c.linespacing;
        qmTextLayout lo;
        ASSERT_EQ(text_layout(nullptr, &q.r, 0, 0, 0, 0, &lo), 0);
        const int w = img.width, h = img.height;
        std::vector<int> cov(size_t(w * h), 0);
        std::vector<uint32_t> rgb(size_t(w * h), 0);
        for (const qmTextRun &run : lo.runs) {
            if (run.hidden) continue;
            qmBitmap *a = alloc_alpha(w, h, 1, nullptr, 0);
            ASSERT_EQ(font_render(vera, a, int(run.x - img.origin_x), int(run.y - img.origin_y),
                                  run.bytes.data(), int(run.bytes.size()), text_engine_style(run.style), 1,
                                  nullptr, FONT_COVERAGE),
                      0);
            const int opacity = 255 - int(run.style.color >> 24);
            const uint32_t colour = run.style.color & 0xFFFFFF;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    const int p = plane_at(a, x, y), i = y * w + x;
                    lay_over(cov[size_t(i)], rgb[size_t(i)], p * opacity / 255, colour);
                }
            free_alpha(a);
        }
        int inked = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const size_t i = size_t(y * w + x);
                inked += cov[i] != 0;
                ASSERT_EQ(plane_at(img.alpha, x, y), cov[i]) << c.text << " at " << x << "," << y;
                ASSERT_EQ(rgb_at(img.bitmap, x, y), rgb[i]) << c.text << " at " << x << "," << y;
            }
        EXPECT_GT(inked, 100) << c.text;
    }
    font_close(vera);
}

// Anti-aliased text with border and shadow by the definition: the border is the glyph coverage summed
// over the (2b + 1)-square box, divided by 2b + 1 and limited to 255; the shadow is the bordered shape
// (the larger of border and glyph) moved by the shadow's offset; shadow, border and text are laid
// "over" the block in that order.
TEST_F(RenderTest, ShadowOfAnAntiAliasedBorderIsTheBorderedShape) {
    fontkindinfo *vera = nullptr;
    ASSERT_EQ(font_open("Bitstream Vera Sans", 16, FONTENGINE_INBUILT, 1, 0, 0, 0, &vera), 0);
    const int b = 2, sx = 3, sy = 3; // shadow direction 3: south-east
    const uint32_t text = 0xFF8000, border = 0x0093DD, shadow = 0x202020;
    const char *words = "Ao [color=$00FF40]jW[/color]";
    auto setup = [&](qmTextLayerStyle &r) {
        r.style.border_size = b, r.style.shadow_size = sx, r.style.shadow_dir = 3;
        r.style.border_color = border, r.style.shadow_color = shadow;
    };
    const int style = TEXTSTYLE_ANTIALIAS | TEXTSTYLE_SHADOW | TEXTSTYLE_BORDER;
    ASSERT_EQ(render(words, style, text, vera, setup), 0);
    ASSERT_NE(img.alpha, nullptr);
    Request q(words);
    q.r.style.font = vera, q.r.style.style = style, q.r.style.color = text;
    setup(q.r);
    qmTextLayout lo;
    ASSERT_EQ(text_layout(nullptr, &q.r, 0, 0, 0, 0, &lo), 0);
    const int w = img.width, h = img.height;
    std::vector<int> cov(size_t(w * h), 0);
    std::vector<uint32_t> rgb(size_t(w * h), 0);
    auto over = [&](int x, int y, int c, uint32_t colour) {
        if (x >= 0 && y >= 0 && x < w && y < h)
            lay_over(cov[size_t(y * w + x)], rgb[size_t(y * w + x)], c, colour);
    };
    for (const qmTextRun &run : lo.runs) {
        if (run.hidden) continue;
        // the run's coverage as the font draws it, in block pixels
        qmBitmap *a = alloc_alpha(w, h, 1, nullptr, 0);
        ASSERT_EQ(font_render(vera, a, int(run.x - img.origin_x), int(run.y - img.origin_y), run.bytes.data(),
                              int(run.bytes.size()), text_engine_style(run.style), 1, nullptr, FONT_COVERAGE),
                  0);
        std::vector<int> g(size_t(w * h));
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                g[size_t(y * w + x)] = plane_at(a, x, y);
        free_alpha(a);
        auto glyph = [&](int x, int y) {
            return x < 0 || y < 0 || x >= w || y >= h ? 0 : g[size_t(y * w + x)];
        };
        auto bordered = [&](int x, int y) {
            int sum = 0;
            for (int j = -b; j <= b; j++)
                for (int i = -b; i <= b; i++)
                    sum += glyph(x + i, y + j);
            return std::min(sum / (2 * b + 1), 255);
        };
        for (int y = -sy; y < h; y++)
            for (int x = -sx; x < w; x++)
                over(x + sx, y + sy, std::max(bordered(x, y), glyph(x, y)), shadow);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                over(x, y, bordered(x, y), border);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                over(x, y, glyph(x, y), run.style.color & 0xFFFFFF);
    }
    int shaded = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const size_t i = size_t(y * w + x);
            shaded += rgb[i] == shadow;
            ASSERT_EQ(plane_at(img.alpha, x, y), cov[i]) << x << "," << y;
            if (cov[i]) {
                ASSERT_EQ(rgb_at(img.bitmap, x, y), rgb[i]) << x << "," << y;
            }
        }
    EXPECT_GT(shaded, 20);
    font_close(vera);
}

// A damaged font of tall glyphs, wide ones beside a one-pixel one: a wide run, then hundreds of runs
// of the narrow glyph (the underline tags cut them), plain and with shadow and border. The work planes
// made and cleared follow the block's area; the scratch plane grown for the wide run is not cleared
// whole again for each narrow run (which made this text cost hundreds of times its block).
TEST_F(RenderTest, WorkFollowsTheBlockWhateverTheRuns) {
    fonts_test::AmigaFont af = fonts_test::sample_font();
    af.height = 200, af.baseline = 150, af.flags = 0x20, af.modulo = 60;
    af.rows.assign(size_t(af.height * af.modulo), 0x5A);
    for (size_t i = 0; i < af.locs.size(); i++) {
        const bool narrow = i == 0; // "?"
        af.locs[i] = narrow ? 1 : 400;
        af.spacing.push_back(int16_t(narrow ? 2 : 420));
    }
    fonts_test::write_file(path("tall/200"), fonts_test::amiga_font_file(af));
    fonts_test::write_file(path("tall.font"), fonts_test::amiga_contents({{"tall/200", 200}}));
    font_path_add(dir.c_str());
    fontkindinfo *font = nullptr;
    ASSERT_EQ(font_open("tall", 200, FONTENGINE_NATIVE, 1, 0, 0, 0, &font), 0);
    std::string text = "AAAAAAAA";
    for (int i = 0; i < 150; i++)
        text += "[u]?[/u]?";
    for (int style : {int(TEXTSTYLE_NORMAL), TEXTSTYLE_SHADOW | TEXTSTYLE_BORDER}) {
        const int64_t before = text_render_work;
        ASSERT_EQ(render(text, style, 0xFF8040, font), 0);
        const int64_t work = text_render_work - before, block = int64_t(img.width) * img.height;
        EXPECT_GT(work, block / 2) << style; // the wide run's plane at least
        EXPECT_LE(work, 4 * block) << style;
    }
    font_close(font);
}

// Damaged fonts of 100 rows whose "A" steps 30,000 pixels past a row of glyphs 40 wide, or whose
// baseline lies 30,000 rows below their rows (which italic slants by half): a text with them would
// make a block of millions of pixels that no glyph fills, and is refused before anything is made; the
// fonts' other glyphs and styles still draw. (A damaged step in a small block draws, as above.)
TEST_F(RenderTest, StepsPastTheGlyphsInALargeBlockAreRefused) {
    struct Case {
        const char *name;
        int a_kerning, baseline, style;
    } cases[] = {
        {"far", 30000, 50, TEXTSTYLE_NORMAL},
        {"farshade", 30000, 50, TEXTSTYLE_SHADOW | TEXTSTYLE_BORDER},
        {"deep", 0, 30000, TEXTSTYLE_ITALIC},
    };
    for (const Case &c : cases) {
        fonts_test::AmigaFont af = fonts_test::sample_font();
        af.height = 100, af.baseline = c.baseline;
        af.rows.assign(size_t(af.height * af.modulo), 0x5A);
        af.kerning = {0, 0, int16_t(c.a_kerning), 0, 0, 0}; // "?", "@", "A", "B", "C", the rest
        const std::string file = std::string(c.name) + "/100";
        fonts_test::write_file(path(file), fonts_test::amiga_font_file(af));
        fonts_test::write_file(path(std::string(c.name) + ".font"),
                               fonts_test::amiga_contents({{file, 100}}));
        font_path_add(dir.c_str());
        fontkindinfo *font = nullptr;
        ASSERT_EQ(font_open(c.name, 100, FONTENGINE_NATIVE, 1, 0, 0, 0, &font), 0) << c.name;
        const int64_t before = text_render_work;
        EXPECT_EQ(render("BA", c.style, 0xFF8040, font), ERR_BITMAP) << c.name;
        EXPECT_EQ(text_render_work, before) << c.name;
        EXPECT_EQ(img.bitmap, nullptr) << c.name;
        const int plain = c.baseline > 100 ? TEXTSTYLE_NORMAL : c.style;
        ASSERT_EQ(render("B?C", plain, 0xFF8040, font), 0) << c.name;
        EXPECT_GE(img.height, 100) << c.name;
        EXPECT_LT(img.width, 40) << c.name;
        font_close(font);
    }
}

} // namespace
