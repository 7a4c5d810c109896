// The layout of formatted text over the fixed-width "topaz": tags and their errors, wrapping with and
// without recorded tables, tabs, soft hyphens, lists with their numbering and frames, and alignment;
// the words of a TrueType line where FreeType's advances put them.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>

#include "engine/errcodes.h"
#include "text/engine/text_layers.h"
#include "text_engine_fixture.h"

using namespace text_test;

namespace {

TEST_F(TextEngineTest, TagErrorsAndEscapes) {
    struct Case {
        const char *text;
        int palette;
        int want;
    } cases[] = {
        {"a]b", 0, ERR_TEXTSYNTAX},
        {"[b", 0, ERR_SQBRACKETCLOSE},
        {"ab[color=$FF", 0, ERR_SQBRACKETCLOSE},
        {"[x]", 0, ERR_UNKTEXTFMT},
        {"[bx]", 0, ERR_UNKTEXTFMT},
        {"[color=$FF]a[/color]b[/color]", 0, ERR_TEXTSYNTAX},
        {"[/bulletcolor]", 0, ERR_TEXTSYNTAX},
        {"[border=$FF,9]a", 0, ERR_WRONGUSAGE},
        {"[shadow=$FF,65]a", 0, ERR_WRONGUSAGE},
        {"[pen=1]a", 0, ERR_PALETTEMODE},
        {"[color=$FF]a", 1, ERR_NOPALETTEMODE},
        {"[color]a", 0, ERR_TEXTARG},
        {"[color=]a", 0, ERR_TEXTARG},
        {"[color=\"red\"]a", 0, ERR_VALUEEXPECTED},
        {"[shadow=1,2,3,4]a", 0, ERR_TEXTSYNTAX},
        {"[ / b ]a[ B ]b[U]c[/u][shadow][/shadow][edge][/edge]", 0, 0},
        // a tab after the bracket is a blank like a space: the colour stack has room for the tag
        {"[\tcolor=$1]a[\tcolor=$2]b", 0, 0},
        {"[pen=2]a[/pen]", 1, 0},
    };
    for (const Case &c : cases) {
        Request q(c.text);
        qmTextLayout lo;
        EXPECT_EQ(layout(q, &lo, c.palette), c.want) << c.text;
    }
}

TEST_F(TextEngineTest, DoubledBracketsAreCharacters) {
    Request q("[[b]] x]]");
    qmTextLayout lo;
    ASSERT_EQ(layout(q, &lo), 0);
    EXPECT_EQ(lines(lo)[0], "[b] x]");
    for (const qmTextRun &run : lo.runs)
        EXPECT_EQ(run.style.style & TEXTSTYLE_BOLD, 0);
}

TEST_F(TextEngineTest, TagsSplitRunsAndRestoreColours) {
    Request q("a[b]b[/b][color=$112233]c[color=$445566]d[/color]e[/color]f");
    q.r.style.color = 0xABCDEF;
    qmTextLayout lo;
    ASSERT_EQ(layout(q, &lo), 0);
    ASSERT_EQ(lo.runs.size(), 6u);
    const uint32_t colours[6] = {0xABCDEF, 0xABCDEF, 0x112233, 0x445566, 0x112233, 0xABCDEF};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(lo.runs[size_t(i)].style.color, colours[i]) << i;
    EXPECT_EQ(lo.runs[1].style.style & TEXTSTYLE_BOLD, TEXTSTYLE_BOLD);
    EXPECT_EQ(lo.runs[2].style.style & TEXTSTYLE_BOLD, 0);
    EXPECT_TRUE(lo.long_tags);
}

TEST_F(TextEngineTest, ColourStackCountsPenTags) {
    // one push per "color" or "pen" tag and one spare: both tags fit
    Request q("[pen=1]a[pen=2]b[/pen][/pen]");
    qmTextLayout lo;
    EXPECT_EQ(layout(q, &lo, 1), 0);
}

// The stack is sized by the blanks the tag parser itself skips after the bracket.
TEST_F(TextEngineTest, NestedColourTagsWithBlanksAfterTheBracket) {
    for (const std::string blanks : {"\t", " ", " \t ", "\t\t"}) {
        Request q("[" + blanks + "color=$FF0000]a[" + blanks + "color=$00FF00]b[/color]c[/color]d");
        q.r.style.color = 0x0000FF;
        qmTextLayout lo;
        ASSERT_EQ(layout(q, &lo), 0) << "blanks of " << blanks.size();
        ASSERT_EQ(lo.runs.size(), 4u);
        const uint32_t colours[4] = {0xFF0000, 0x00FF00, 0xFF0000, 0x0000FF};
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(lo.runs[size_t(i)].style.color, colours[i]) << i;
    }
    Request pens("[\tpen=1]a[\tpen=2]b[/pen][/pen]");
    qmTextLayout lo;
    EXPECT_EQ(layout(pens, &lo, 1), 0);
}

TEST_F(TextEngineTest, ShadowAndBorderTags) {
    Request q("[shadow=$FF0000,5,9]a[/shadow][border=$00FF00,3]b[shadow]c");
    q.r.style.shadow_size = 2;
    qmTextLayout lo;
    ASSERT_EQ(layout(q, &lo), 0);
    ASSERT_EQ(lo.runs.size(), 3u);
    EXPECT_EQ(lo.runs[0].style.shadow_color, 0xFF0000u);
    EXPECT_EQ(lo.runs[0].style.shadow_size, 5);
    EXPECT_EQ(lo.runs[0].ext.effect_right, 5); // direction 9 casts south-east
    EXPECT_EQ(lo.runs[0].ext.effect_bottom, 5);
    EXPECT_EQ(lo.runs[1].style.style & (TEXTSTYLE_SHADOW | TEXTSTYLE_BORDER), TEXTSTYLE_BORDER);
    EXPECT_EQ(lo.runs[1].ext.effect_left, -3);
    // a shadow tag without arguments keeps the current settings
    EXPECT_EQ(lo.runs[2].style.shadow_size, 5);
}

// Colours past the 32-bit range are taken as the shape commands take them: their low 32 bits below
// 2^64, nothing at or beyond it (converting them directly was undefined).
TEST_F(TextEngineTest, ColoursBeyondTheirRangeConvertAsTheShapeCommandsTakeThem) {
    Request q("[color=4294967297]a[/color][color=1e19]b[/color][color=3e26]c[/color][shadow=3e26,5,1e300]d");
    q.r.style.color = 0xABCDEF;
    qmTextLayout lo;
    ASSERT_EQ(layout(q, &lo), 0);
    ASSERT_EQ(lo.runs.size(), 4u);
    const uint32_t colours[3] = {1, 0x89E80000, 0};
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(lo.runs[size_t(i)].style.color, colours[i]) << i;
    EXPECT_EQ(lo.runs[3].style.shadow_color, 0u);
}

TEST_F(TextEngineTest, TabsWithoutStopsBreakAndRecordedTabsReplay) {
    Request q("a\tb\tc");
    qmTextLayout lo;
    ASSERT_EQ(layout(q, &lo, 0, 1), 0);
    auto l = lines(lo);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[height], "b");
    EXPECT_EQ(lo.new_tabs, (std::vector<int>{-1, -1}));

    Request s("a\tb\tc");
    s.r.tabs[0] = 5 * cell, s.r.tabs[1] = 8 * cell;
    s.r.tab_count = 2;
    ASSERT_EQ(layout(s, &lo, 0, 1), 0);
    ASSERT_EQ(lo.runs.size(), 3u);
    EXPECT_EQ(lo.runs[1].x, 5 * cell);
    EXPECT_EQ(lo.runs[2].x, 8 * cell);
    ASSERT_EQ(text_layout_commit(&s.r, lo), 0);
    ASSERT_EQ(s.r.tab_record_fill, 2);

    // the recorded stops hold even when the stops have moved
    s.r.tabs[0] = 20 * cell, s.r.tabs[1] = 30 * cell;
    ASSERT_EQ(layout(s, &lo, 0, 1), 0);
    EXPECT_EQ(lo.runs[1].x, 20 * cell);
    EXPECT_TRUE(lo.new_tabs.empty());
}

TEST_F(TextEngineTest, WordWrapRecordsAndReplays) {
    Request q("aa bb cc dddddddddd ee");
    q.r.wrap_width = 6 * cell;
    qmTextLayout lo;
    ASSERT_EQ(layout(q, &lo, 0, 1), 0);
    auto l = lines(lo);
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "aa bb ");
    EXPECT_EQ(l[height], "cc ");
    EXPECT_EQ(l[2 * height], "dddddddddd "); // wider than the wrap width: alone on its line
    EXPECT_EQ(l[3 * height], "ee");
    EXPECT_EQ(lo.new_wrap, (std::vector<int>{2, 3, 4}));
    ASSERT_EQ(text_layout_commit(&q.r, lo), 0);

    // a table given breaks there whatever the width
    q.r.wrap_width = 0;
    qmos_free(q.r.wrap_table);
    q.r.wrap_table = static_cast<int *>(qmos_alloc(sizeof(int), 0));
    q.r.wrap_table[0] = 1;
    q.r.wrap_count = 1;
    ASSERT_EQ(layout(q, &lo, 0, 1), 0);
    l = lines(lo);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "aa ");
    EXPECT_EQ(l[height], "bb cc dddddddddd ee");
}

TEST_F(TextEngineTest, SoftHyphensBreakWithAHyphen) {
    Request q("abc\xC2\xAD\xC2\xAD"
              "def gh\xE2\x80\x8Bijk");
    q.r.wrap_width = 4 * cell;
    qmTextLayout lo;
    ASSERT_EQ(layout(q, &lo), 0);
    auto l = lines(lo);
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "abc-");
    EXPECT_EQ(l[height], "def ");
    EXPECT_EQ(l[2 * height], "gh"); // a zero-width space breaks without a hyphen
    EXPECT_EQ(l[3 * height], "ijk");

    Request plain("abc\xC2\xAD"
                  "def");
    ASSERT_EQ(layout(plain, &lo), 0);
    EXPECT_EQ(lines(lo)[0], "abcdef"); // nothing drawn when the line does not break
}

TEST_F(TextEngineTest, JustifiedLinesWidenTheirGaps) {
    // the wrapped first line is widened in its gaps up to the reference edge, the last line stays
    fontkindinfo *topaz = nullptr;
    ASSERT_EQ(font_default(&topaz), 0);
    qmTextExtent cc, d11;
    ASSERT_EQ(font_extent(topaz, "cc", 2, 0, 1, &cc), 0);
    ASSERT_EQ(font_extent(topaz, "ddddddddddd", 11, 0, 1, &d11), 0);
    Request just("aa b cc ddddddddddd e");
    just.r.align = TEXTALIGN_JUSTIFIED;
    just.r.wrap_width = 11 * cell;
    qmTextLayout lo;
    ASSERT_EQ(layout(just, &lo), 0);
    auto l = lines(lo);
    ASSERT_EQ(l.size(), 3u);
    // the reference: the longest line's ink edge, at most the block (cut at the wrap width) - 2
    const int64_t reference = std::min<int64_t>(d11.right, 11 * cell - 2);
    const int64_t free = reference - (5 * cell + cc.right); // "aa b cc" over 2 gaps
    ASSERT_GT(free, 0);
    std::vector<int64_t> xs;
    for (const qmTextRun &run : lo.runs)
        if (run.y == 0) xs.push_back(run.x);
    ASSERT_EQ(xs.size(), 3u);
    const int64_t first_gap = free / 2 + free % 2; // the odd pixel to the first gap
    EXPECT_EQ(xs[1], 3 * cell + first_gap);
    EXPECT_EQ(xs[2], 5 * cell + free);
    EXPECT_EQ(lo.runs.back().x, 0); // "e": 10 cells over no gap
}

// The words of a line in DejaVu Sans at 14 pixels start where FreeType's advances put them: the sum of
// the advances of the glyphs before, loaded at the size the face is set to, with the grid-fitted
// kerning of the pairs inside each word, with and without anti-aliasing (before, each "m" moved the
// pen a column further than its advance).
TEST_F(TextEngineTest, WordsOfTrueTypeTextStartAtTheFacesAdvances) {
    fontkindinfo *font = nullptr;
    ASSERT_EQ(font_open("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 14, FONTENGINE_INBUILT, 1, 0, 0, 0,
                        &font),
              0);
    auto *face = static_cast<FT_Face>(font_ft_face(font));
    ASSERT_NE(face, nullptr);
    const auto advance = [&](const std::string &word) {
        FT_Pos sum = 0;
        for (size_t i = 0; i < word.size(); i++) {
            const FT_UInt glyph = FT_Get_Char_Index(face, uint8_t(word[i]));
            EXPECT_EQ(FT_Load_Glyph(face, glyph, FT_LOAD_NO_AUTOHINT), 0);
            sum += face->glyph->advance.x;
            FT_Vector k{0, 0};
            if (i + 1 < word.size())
                FT_Get_Kerning(face, glyph, FT_Get_Char_Index(face, uint8_t(word[i + 1])), FT_KERNING_DEFAULT,
                               &k);
            sum += k.x;
        }
        EXPECT_EQ(sum % 64, 0) << "hinted advances are whole pixels";
        return int64_t(sum / 64);
    };
    const int64_t gamma = advance("gamma "), summary = advance("summary ");
    for (const int style : {0, int(TEXTSTYLE_ANTIALIAS)}) {
        Request q("gamma summary mmm", 0);
        q.r.style.font = font;
        q.r.style.style = style;
        qmTextLayout lo;
        ASSERT_EQ(layout(q, &lo), 0);
        std::vector<std::pair<std::string, int64_t>> words;
        for (const qmTextRun &run : lo.runs)
            words.emplace_back(run.bytes, run.x);
        EXPECT_EQ(words, (std::vector<std::pair<std::string, int64_t>>{
                             {"gamma ", 0}, {"summary ", gamma}, {"mmm", gamma + summary}}))
            << style;
        qmTextExtent whole;
        ASSERT_EQ(font_extent(font, "gamma summary mmm", 17,
                              style & TEXTSTYLE_ANTIALIAS ? FONTSTYLE_ANTIALIAS : 0, 0, &whole),
                  0);
        EXPECT_EQ(whole.advance, gamma + summary + advance("mmm")) << style;
    }
    font_close(font);
}

// The reference edge of RIGHT and CENTER is the longest line's ink edge, but never past the block
// width - 2: a word wider than the wrap width does not push the other lines beyond the block.
TEST_F(TextEngineTest, AlignmentReferenceStaysInsideTheBlock) {
    fontkindinfo *topaz = nullptr;
    ASSERT_EQ(font_default(&topaz), 0);
    struct Case {
        const char *first, *second; // the two lines the text lays out as
        const char *text;
        int wrap_cells;
        int align;
    } cases[] = {
        {"aaaaaaaa", "bb", "aaaaaaaa bb", 5, TEXTALIGN_RIGHT},
        {"aaaaaaaa", "bb", "aaaaaaaa bb", 5, TEXTALIGN_CENTER},
        {"aaaa bbbbbb", "bb", "aaaa bbbbbb\nbb", 0, TEXTALIGN_RIGHT},
        {"aaaa bbbbbb", "bb", "aaaa bbbbbb\nbb", 0, TEXTALIGN_CENTER},
    };
    for (const Case &c : cases) {
        qmTextExtent first, second;
        ASSERT_EQ(font_extent(topaz, c.first, int(std::strlen(c.first)), 0, 1, &first), 0);
        ASSERT_EQ(font_extent(topaz, c.second, int(std::strlen(c.second)), 0, 1, &second), 0);
        auto place = [](const qmTextExtent &e) { return e.right < e.advance ? e.advance : e.right + 1; };
        const int64_t wrap = int64_t(c.wrap_cells) * cell;
        const int64_t left = std::min({0, first.left, second.left});
        const int64_t right = std::max(place(first), place(second));
        const int64_t width = wrap > 0 && right >= wrap ? wrap - left : right - left;
        const int64_t reference = std::min<int64_t>(std::max(first.right, second.right), width - 2);
        auto shift = [&](const qmTextExtent &e) {
            const int64_t free = reference - e.right;
            return c.align == TEXTALIGN_RIGHT ? free : free / 2;
        };
        Request q(c.text);
        q.r.align = c.align;
        q.r.wrap_width = int(wrap);
        qmTextLayout lo;
        ASSERT_EQ(layout(q, &lo), 0) << c.text;
        const auto l = lines(lo);
        ASSERT_EQ(l.size(), 2u) << c.text;
        EXPECT_EQ(l.begin()->second, c.first);
        EXPECT_EQ(lo.runs.front().x, shift(first)) << c.text << " " << c.align;
        EXPECT_EQ(lo.runs.back().x, shift(second)) << c.text << " " << c.align;
    }
}

TEST_F(TextEngineTest, ListLevelsAndErrors) {
    struct Case {
        std::string text;
        int align;
        int want;
    } cases[] = {
        {"a\n\t\tb", TEXTALIGN_LEFT, ERR_WRONGUSAGE},
        {"a\nb\tc", TEXTALIGN_LEFT, ERR_WRONGUSAGE},
        {"a", TEXTALIGN_CENTER, ERR_WRONGUSAGE}, // lists are left aligned only
        {"a", TEXTALIGN_RIGHT, ERR_WRONGUSAGE},
        {"a", TEXTALIGN_JUSTIFIED, ERR_WRONGUSAGE},
        {"a\n\tb", TEXTALIGN_LEFT, 0},
    };
    for (const Case &c : cases) {
        Request q(c.text);
        q.r.listmode = 1;
        q.r.align = c.align;
        qmTextLayout lo;
        int err = text_request_check(&q.r, 0);
        if (!err) err = layout(q, &lo);
        EXPECT_EQ(err, c.want) << c.text << " " << c.align;
    }
    std::string deep = "x";
    for (int level = 1; level <= 32; level++)
        deep += "\n" + std::string(size_t(level), '\t') + "x";
    Request q(deep);
    q.r.listmode = 1;
    qmTextLayout lo;
    EXPECT_EQ(layout(q, &lo), ERR_INTERNAL);
    deep.resize(deep.rfind('\n'));
    Request ok(deep);
    ok.r.listmode = 1;
    EXPECT_EQ(layout(ok, &lo), 0);
}

// The label texts of each line of a list.
std::vector<std::string> labels(const qmTextLayout &lo) {
    std::vector<std::string> out;
    for (const qmTextRun &run : lo.runs)
        if (run.label) out.push_back(run.bytes);
    return out;
}

TEST_F(TextEngineTest, ListNumberingBySublistOrLevel) {
    const std::string text = "a\n\tb\n\tc\nd\n\te";
    Request q(text);
    q.r.listmode = 1;
    q.r.listbullet[0] = 8;  // "1. "
    q.r.listbullet[1] = 14; // "A. ": the first sub-list
    q.r.listbullet[2] = 20; // "I. ": the second
    q.r.listoffset[1] = 2;
    qmTextLayout lo;
    ASSERT_EQ(layout(q, &lo), 0);
    EXPECT_EQ(labels(lo), (std::vector<std::string>{"1. ", "C. ", "D. ", "2. ", "III. "}));
    // the texts of a numbered level line up behind the widest label; sub-lists are indented by 4 spaces
    const qmTextRun *b = nullptr;
    for (const qmTextRun &run : lo.runs)
        if (run.bytes == "b") b = &run;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->x, 4 * cell + 3 * cell);

    q.r.simplelist = 1; // arrays by level: both sub-lists use entry 1
    ASSERT_EQ(layout(q, &lo), 0);
    EXPECT_EQ(labels(lo), (std::vector<std::string>{"1. ", "C. ", "D. ", "2. ", "C. "}));
}

TEST_F(TextEngineTest, ListFramesAndSpacing) {
    Request q("a\nb\nc");
    q.r.listmode = 1;
    q.r.listspacing[0] = 3;
    qmTextLayout lo;
    q.r.frame = 2;
    ASSERT_EQ(layout(q, &lo), 0);
    EXPECT_EQ(q.r.frame_count, 3);
    for (const qmTextRun &run : lo.runs) {
        EXPECT_EQ(run.hidden, run.line >= 2) << run.bytes;
        EXPECT_EQ(run.y, run.line * (height + 3));
    }
    q.r.framemode = FRAMEMODE_SINGLE;
    ASSERT_EQ(layout(q, &lo), 0);
    EXPECT_EQ(q.r.frame_count, 4);
    for (const qmTextRun &run : lo.runs)
        EXPECT_EQ(run.hidden, run.line != 1) << run.bytes;
    q.r.frame = 4;
    EXPECT_EQ(layout(q, &lo), ERR_ANIMFRAME);
    q.r.framemode = FRAMEMODE_FULL;
    q.r.frame = 3;
    EXPECT_EQ(layout(q, &lo), ERR_ANIMFRAME);
}

TEST_F(TextEngineTest, BlocksBeyondTheMaximumImageSizeAreRefused) {
    Request indent("a\n\tb");
    indent.r.listmode = 1;
    indent.r.listindent[1] = 1000000000; // 64-bit positions: no wrap-around to a small width
    qmTextImage img;
    EXPECT_EQ(text_render_block(nullptr, &indent.r, 0, qmTextTarget{}, 0, 0, &img), ERR_BITMAP);
    Request spaced("a\nb\nc");
    spaced.r.linespacing = 2000000000;
    EXPECT_EQ(text_render_block(nullptr, &spaced.r, 0, qmTextTarget{}, 0, 0, &img), ERR_BITMAP);
}

} // namespace
