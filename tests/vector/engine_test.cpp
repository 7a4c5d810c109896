// The built-in vector engine: fills and strokes of open and closed sub-paths, extents filled and
// stroked, fill rules, unknown caps and joins, text placement, monochrome rendering, arcs and boxes,
// bad coordinates, and translation in place; expected pixels come from FreeType's own rendering of
// the outline the records describe.
#include "vector_fixture.h"

#include <algorithm>

#include "text/fonts/fonts.h"
#include "vector/vector_fonts.h"

#include FT_SIZES_H

using namespace vectest;

namespace {

int covered(const Plane &p) {
    return int(std::count_if(p.px.begin(), p.px.end(), [](uint8_t v) { return v > 0; }));
}

} // namespace

TEST(VectorEngine, TriangleFillsOnlyWhenClosed) {
    PathHolder closed, open;
    closed.move(10, 10).line(50, 10).line(50, 50).close();
    open.move(10, 10).line(50, 10).line(50, 50);
    const qmVectorStyle s = style_of();
    EXPECT_EQ(extents(closed.p, s, 1, 1), (Extents{10, 10, 50, 50}));
    const Plane got = coverage(closed.p, s, 1, 1, 40, 40);
    EXPECT_EQ(got.px, freetype_polygon({{10, 10}, {50, 10}, {50, 50}}, 40, 40).px);
    // an open sub-path runs forward and back: no area, yet it strokes
    const Plane none = coverage(open.p, s, 1, 1, 40, 40);
    EXPECT_EQ(covered(none), 0);
    const Extents e = extents(open.p, s, 0, 2);
    EXPECT_EQ(e, (Extents{10, 9, 51, 50})); // butt ends, a mitred corner
    const Plane stroke = coverage(open.p, s, 0, 2, 44, 44);
    EXPECT_GT(covered(stroke), 2 * 40);
    EXPECT_EQ(stroke.at(20, 1), 255); // on the top edge, one pixel into its 2-pixel width
}

TEST(VectorEngine, ExtentsOfASquareFilledAndStroked) {
    PathHolder sq;
    sq.move(0, 0).line(10, 0).line(10, 10).line(0, 10).close();
    const qmVectorStyle miter = style_of(0);
    EXPECT_EQ(extents(sq.p, miter, 1, 1), (Extents{0, 0, 10, 10}));
    EXPECT_EQ(extents(sq.p, miter, 0, 4), (Extents{-2, -2, 12, 12}));
    // a box record is the same square
    PathHolder box;
    box.box(0, 0, 10, 10);
    EXPECT_EQ(extents(box.p, miter, 1, 1), (Extents{0, 0, 10, 10}));
    EXPECT_EQ(coverage(box.p, miter, 1, 1, 10, 10).px, coverage(sq.p, miter, 1, 1, 10, 10).px);
}

TEST(VectorEngine, EvenOddLeavesTheInnerSquareEmpty) {
    PathHolder nested;
    nested.move(0, 0).line(30, 0).line(30, 30).line(0, 30).close();
    nested.move(10, 10).line(20, 10).line(20, 20).line(10, 20).close();
    const Plane winding = coverage(nested.p, style_of(0, 0, 0), 1, 1, 30, 30);
    const Plane evenodd = coverage(nested.p, style_of(0, 0, 1), 1, 1, 30, 30);
    EXPECT_EQ(winding.at(15, 15), 255);
    EXPECT_EQ(evenodd.at(15, 15), 0);
    EXPECT_EQ(evenodd.at(5, 5), 255);
}

TEST(VectorEngine, UnknownCapIsButtAndUnknownJoinIsMiter) {
    PathHolder angle;
    angle.move(5, 30).line(20, 5).line(35, 30);
    struct Case {
        int cap, join, same_cap, same_join;
    } cases[] = {{5, 7, 0, 0}, {-1, 3, 0, 0}, {2, 2, 2, 2}};
    for (const Case &c : cases) {
        const qmVectorStyle a = style_of(c.join, c.cap), b = style_of(c.same_join, c.same_cap);
        EXPECT_EQ(extents(angle.p, a, 0, 6), extents(angle.p, b, 0, 6)) << c.cap << "," << c.join;
        EXPECT_EQ(coverage(angle.p, a, 0, 6, 50, 50).px, coverage(angle.p, b, 0, 6, 50, 50).px);
    }
    // the miter reaches further than the bevel at the apex
    EXPECT_LT(extents(angle.p, style_of(0), 0, 6).y1, extents(angle.p, style_of(2), 0, 6).y1);
}

TEST(VectorEngine, SquareCapsExtendAnOpenLine) {
    PathHolder line;
    line.move(10, 10).line(30, 10);
    EXPECT_EQ(extents(line.p, style_of(0, 0), 0, 4), (Extents{10, 8, 30, 12}));
    // the far end is the half turn of the doubled-back border, which the stroker ends like the start:
    // square caps reach past both ends, and a round join changes neither
    EXPECT_EQ(extents(line.p, style_of(0, 2), 0, 4), (Extents{8, 8, 32, 12}));
    EXPECT_EQ(extents(line.p, style_of(1, 0), 0, 4), (Extents{10, 8, 30, 12}));
}

TEST(VectorEngine, MonochromeWritesOnly0And255) {
    PathHolder c;
    c.arc(20, 20, 15, 9, 0, 360, 1).close();
    const Plane mono = coverage(c.p, style_of(0, 0, 0, 0), 1, 1, 30, 18);
    for (uint8_t v : mono.px)
        ASSERT_TRUE(v == 0 || v == 255);
    EXPECT_GT(covered(mono), 300);
    const Plane aa = coverage(c.p, style_of(0, 0, 0, 1), 1, 1, 30, 18);
    EXPECT_TRUE(std::any_of(aa.px.begin(), aa.px.end(), [](uint8_t v) { return v > 0 && v < 255; }));
}

TEST(VectorEngine, ArcsAndRoundedBoxes) {
    PathHolder full, box;
    full.arc(50, 50, 20, 10, 0, 360, 1);
    const Extents e = extents(full.p, style_of(), 1, 1);
    // points are truncated to 1/64 pixel
    EXPECT_NEAR(e.x1, 30, 1.0 / 64);
    EXPECT_NEAR(e.y1, 40, 1.0 / 64);
    EXPECT_NEAR(e.x2, 70, 1.0 / 64);
    EXPECT_NEAR(e.y2, 60, 1.0 / 64);
    // angles far beyond a turn are brought back by arithmetic: the same ellipse
    PathHolder far;
    far.arc(50, 50, 20, 10, 720000, 720360, 1);
    EXPECT_EQ(extents(far.p, style_of(), 1, 1), e);
    box.box(0, 0, 100, 50, 100, 0, 0, 0);
    const Plane p = coverage(box.p, style_of(), 1, 1, 100, 50);
    EXPECT_EQ(p.at(0, 0), 0);    // the rounded top-left corner (radius 25)
    EXPECT_EQ(p.at(99, 0), 255); // square corners
    EXPECT_EQ(p.at(0, 49), 255);
    EXPECT_EQ(p.at(99, 49), 255);
}

TEST(VectorEngine, BadCoordinatesBuildNothing) {
    const double bad[] = {NAN, INFINITY, -INFINITY, 1e12, -4e7};
    for (double v : bad) {
        PathHolder p;
        p.move(0, 0).line(v, 10).line(10, 10).close();
        qmPathExtentsArgs a = {};
        const qmVectorStyle s = style_of();
        a.path = p.p->buffer, a.style = &s, a.filled = 1, a.linewidth = 1;
        a.x1 = a.y1 = a.x2 = a.y2 = 7;
        EXPECT_EQ(inbuilt_get_path_extents(&a), 0) << v;
        EXPECT_EQ(a.x1, 7);
        EXPECT_EQ(a.x2, 7);
    }
}

TEST(VectorEngine, TranslateMovesAbsoluteRecordsInPlace) {
    PathHolder p;
    p.move(1, 2).line(3, 4, 1).arc(5, 6, 1, 1, 0, 90, 1).box(7, 8, 2, 2);
    qmPathTranslateArgs t = {};
    t.path = p.p->buffer, t.dx = 10, t.dy = 20;
    EXPECT_EQ(inbuilt_translate_path(&t), 1);
    const uint8_t *b = p.p->buffer;
    EXPECT_EQ(path_get_double(b + 8), 11);
    EXPECT_EQ(path_get_double(b + 16), 22);
    EXPECT_EQ(path_get_double(b + 24 + 8), 3); // relative: unchanged
    EXPECT_EQ(path_get_double(b + 48 + 4), 15);
    EXPECT_EQ(path_get_double(b + 104 + 12), 28);
    double x = 0, y = 0;
    const qmVectorStyle s = style_of();
    EXPECT_EQ(inbuilt_get_current_point(p.p->buffer, &s, &x, &y), 1);
    EXPECT_EQ(x, 17 + 0.0); // a box leaves the current point at its first point
    EXPECT_EQ(y, 28);
}

TEST(VectorEngine, TextSitsOnItsBaselineAndAdvances) {
    fontkindinfo *font = nullptr;
    ASSERT_EQ(font_open("Bitstream Vera Sans", 20, FONTENGINE_INBUILT, 0, 0, 0, 0, &font), 0);
    uint32_t index = 0;
    ASSERT_EQ(vector_font_bind(font, builtin_vector_engine(), &index), 0);
    PathHolder p;
    p.move(0, 40).add(PATH_TEXT, {PathHolder::I(int(index)), PathHolder::I(20), {2, 0, 0, "HH"}});
    const qmVectorStyle s = style_of();
    const Extents e = extents(p.p, s, 1, 1);
    EXPECT_EQ(e.y2, 40); // "H" stands on the baseline
    EXPECT_LT(e.y1, 40 - 10);
    double x = 0, y = 0;
    ASSERT_EQ(inbuilt_get_current_point(p.p->buffer, &s, &x, &y), 1);
    FT_Face face = static_cast<FT_Face>(font_ft_face(font));
    auto advance = [&](uint32_t ch) {
        FT_Size own;
        EXPECT_EQ(FT_New_Size(face, &own), 0);
        FT_Size before = face->size;
        FT_Activate_Size(own);
        FT_Set_Char_Size(face, 0, 20 * 64, 72, 72);
        FT_Load_Glyph(face, FT_Get_Char_Index(face, ch), FT_LOAD_NO_BITMAP);
        const double a = double(face->glyph->advance.x) / 64;
        FT_Activate_Size(before);
        FT_Done_Size(own);
        return a;
    };
    EXPECT_EQ(x, 2 * advance('H'));
    EXPECT_EQ(y, 40);
    // two- and three-byte UTF-8 sequences are one character each
    PathHolder utf8;
    utf8.move(0, 40).add(PATH_TEXT,
                         {PathHolder::I(int(index)), PathHolder::I(20), {2, 0, 0, "\xC3\xA9\xE2\x82\xAC"}});
    ASSERT_EQ(inbuilt_get_current_point(utf8.p->buffer, &s, &x, &y), 1);
    EXPECT_EQ(x, advance(0xE9) + advance(0x20AC));
    // a handle that names no font is passed over by the engine
    PathHolder stale;
    stale.move(0, 40).add(PATH_TEXT, {PathHolder::I(9999), PathHolder::I(20), {2, 0, 0, "H"}});
    EXPECT_EQ(extents(stale.p, s, 1, 1), (Extents{0, 0, 0, 0}));
    free_vector_fonts();
    font_close(font);
}
