// The font list: full names, weights and slants from the style words, aliases of plain styles, the
// first of equal full names, which name records count, collection members copied out and opened,
// '.dfont' faces, Amiga fonts with their sizes, and font files whose counts and offsets lie.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <csignal>

#include "charset/encoding.h"
#include "engine/errcodes.h"
#include "fonts_fixture.h"
#include "os/qmos.h"
#include "runtime/streams.h"
#include "test_util/cost.h"
#include "text/fonts/font_engines.h"
#include "text/fonts/truetype.h"

using namespace fonts_test;

namespace {

class FontList : public FontTest {
  protected:
    const qmFontListEntry *entry(const std::string &full_name) {
        font_list_build(0);
        for (const qmFontListEntry *e = font_list_first(); e; e = e->next)
            if (e->full_name == full_name) return e;
        return nullptr;
    }
};

TEST_F(FontList, StyleWordsNameTheFaceAndGiveItsWeightAndSlant) {
    write_file(path("a/face-f.ttf"), sfnt_named("F", "Bold Italic"));
    write_file(path("a/face-g.otf"), sfnt_named("G", "Regular"));
    write_file(path("a/face-c.ttf"), sfnt_named("Wide Condensed", "Condensed Bold"));
    write_file(path("a/face-x.txt"), sfnt_named("Ignored", "Bold")); // not a font file by its name
    write_file(path("a/s.ttf"), sfnt_named("Short", "Bold"));        // a name of 5 bytes is skipped
    font_path_add(path("a").c_str());
    const qmFontListEntry *f = entry("F Bold Italic");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->family, "F");
    EXPECT_EQ(f->weight, 200);
    EXPECT_EQ(f->slant, 100);
    EXPECT_EQ(f->path, path("a/face-f.ttf"));
    EXPECT_EQ(f->bitmap, 0);
    ASSERT_NE(entry("G Regular"), nullptr);
    ASSERT_NE(entry("G"), nullptr); // a plain style is listed under the family too
    EXPECT_EQ(entry("G")->weight, 80);
    EXPECT_NE(entry("Wide Condensed Bold"), nullptr);
    EXPECT_EQ(entry("Ignored Bold"), nullptr);
    EXPECT_EQ(entry("Short Bold"), nullptr);
    // listed once per face
    font_list_free();
    font_list_build(1);
    EXPECT_NE(entry("G Regular"), nullptr);
    for (const qmFontListEntry *e = font_list_first(); e; e = e->next)
        EXPECT_NE(e->full_name, "G");

    struct Case {
        const char *style;
        int weight, slant;
    } cases[] = {{"", 80, 0},
                 {"Extra-bold Oblique", 205, 110},
                 {"light italic black", 210, 100},
                 {"Semi Roman", 180, 0},
                 {"Thin", 0, 0},
                 {"Boldest", 80, 0}};
    for (const Case &c : cases) {
        int weight, slant;
        style_weight_slant(c.style, &weight, &slant);
        EXPECT_EQ(weight, c.weight) << c.style;
        EXPECT_EQ(slant, c.slant) << c.style;
    }
}

TEST_F(FontList, TheFirstFaceOfAFullNameWinsInDirectoryOrder) {
    write_file(path("one/face-f.ttf"), sfnt_named("F", "Bold"));
    write_file(path("two/face-f2.ttf"), sfnt_named("F", "Bold"));
    write_file(path("two/face-dv.ttf"), sfnt_named("DejaVu Sans", "Bold"));
    font_path_add(path("one").c_str());
    font_path_add(path("ONE").c_str()); // the same path in other case: ignored
    EXPECT_EQ(font_path_at(1), nullptr);
    font_path_add(path("two").c_str());
    EXPECT_EQ(entry("F Bold")->path, path("one/face-f.ttf"));
    // the added paths come before fontconfig's folders
    EXPECT_EQ(entry("DejaVu Sans Bold")->path, path("two/face-dv.ttf"));
    EXPECT_EQ(entry("DejaVu Sans Mono")->path, pinned_dir() + "/faces/DejaVuSansMono.ttf");
    int n = 0;
    for (const qmFontListEntry *e = font_list_first(); e; e = e->next)
        n += e->full_name == "F Bold";
    EXPECT_EQ(n, 1);
    qmFontFile file;
    ASSERT_EQ(font_list_find("f bold", -1, -1, 0, &file), 1);
    EXPECT_EQ(file.path, path("one/face-f.ttf"));
    ASSERT_EQ(font_list_find("F", 200, 0, 0, &file), 1);
    EXPECT_EQ(font_list_find("F", 200, 100, 0, &file), 0);
}

// sfnt_read_names on bytes in memory: its result, and the family it read.
std::pair<int, std::string> names_of(const std::string &data) {
    qmMemoryName memory;
    if (!make_memory_name(&memory, data.data(), uint32_t(data.size()))) return {-1, ""};
    qmStream *s = open_stream(memory.text, STREAM_READ, nullptr);
    char family[512] = "x", style[512] = "x";
    const int rc = sfnt_read_names(s, family, sizeof family, style, sizeof style, 0);
    close_stream(s);
    release_memory_name(&memory);
    return {rc, family};
}

// A copy of the bytes with a 16-bit (size 2) or 32-bit value set at an offset.
std::string spoilt(std::string data, size_t at, uint32_t value, int size) {
    size == 2 ? set16(data, at, int(value)) : set32(data, at, value);
    return data;
}

TEST_F(FontList, OnlyEnglishAndLanguageNeutralRecordsCount) {
    struct Case {
        const char *what;
        std::vector<NameRecord> records;
        const char *family;
    } cases[] = {
        {"German before English", {{3, 1, 0x0407, 1, "Deutsch"}, {3, 1, 0x0809, 1, "English"}}, "English"},
        {"Macintosh in another language", {{1, 0, 2, 1, "Francais"}, {1, 0, 0, 1, "Mac"}}, "Mac"},
        {"another platform", {{0, 3, 0x0407, 1, "Unicode"}}, "Unicode"},
        {"the first record of an id", {{3, 1, 0x0409, 1, "First"}, {3, 1, 0x0409, 1, "Second"}}, "First"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(names_of(sfnt_with_names(c.records)), std::make_pair(1, std::string(c.family))) << c.what;
}

TEST_F(FontList, BrokenSfntDataGivesNoNames) {
    const std::string good = sfnt_named("F", "Bold");
    struct Case {
        const char *what;
        std::string data;
    } cases[] = {
        {"another version", spoilt(good, 0, 0x00020000, 4)},
        {"more tables than the file holds", spoilt(good, 4, 900, 2)},
        {"a name table past the end", spoilt(good, 20, 0xFFFFFF00u, 4)},
        {"a name table longer than the file", spoilt(good, 24, 4000, 4)},
        {"more records than the table holds", spoilt(good, 30, 300, 2)},
        {"a string of 512 bytes", sfnt_with_names({{1, 0, 0, 1, std::string(512, 'x')}})},
        {"cut in the header", good.substr(0, 10)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(names_of(c.data).first, 0) << c.what;
}

// The table directory of an SFNT: tag, checksum and length per table, then each table's bytes.
std::vector<std::string> tables_of(const std::string &face, size_t base, bool absolute) {
    std::vector<std::string> out;
    for (int t = 0; t < get16(face, base + 4); t++) {
        const size_t record = base + 12 + size_t(t) * 16;
        const size_t offset = get32(face, record + 8) + (absolute ? 0 : base);
        out.push_back(face.substr(record, 8) + face.substr(record + 12, 4) +
                      face.substr(offset, get32(face, record + 12)));
    }
    return out;
}

TEST_F(FontList, ACollectionMemberIsCopiedOutWithItsTablesAndOpens) {
    const std::string mono = read_file(std::string(DEJAVU) + "DejaVuSansMono.ttf");
    const std::string serif = read_file(std::string(DEJAVU) + "DejaVuSerif.ttf");
    write_file(path("c/pair.ttc"), collection({mono, serif}));
    font_path_add(path("c").c_str());
    // the second member's names come from its own tables, whose offsets count from the file's start
    const qmFontListEntry *e = entry("DejaVu Serif Book");
    ASSERT_NE(e, nullptr);
    EXPECT_GT(e->collection_offset, 0);
    qmFontFile file;
    EXPECT_EQ(font_list_find("DejaVu Serif", -1, -1, 1, &file), 0); // plain files only
    ASSERT_EQ(font_list_find("DejaVu Serif", -1, -1, 0, &file), 1);
    ASSERT_EQ(file.temporary, 1);
    const std::string copy = read_file(file.path);
    EXPECT_EQ(tables_of(copy, 0, true), tables_of(serif, 0, true)); // tags, checksums, lengths, bytes
    FT_Library lib;
    FT_Face face;
    FT_Init_FreeType(&lib);
    ASSERT_EQ(FT_New_Face(lib, file.path.c_str(), 0, &face), 0);
    EXPECT_STREQ(face->family_name, "DejaVu Serif");
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    fs::remove(file.path);

    // the TrueType engine opens the member by name and deletes its copy when it closes
    fontkindinfo *font = nullptr;
    ASSERT_EQ(font_open("DejaVu Sans Mono", 14, FONTENGINE_INBUILT, 1, 0, 0, 0, &font), 0);
    EXPECT_STREQ(font->name, "DejaVu Sans Mono");
    const std::string temp = static_cast<qmTTFont *>(font->engine_data)->temp_name;
    EXPECT_TRUE(fs::exists(temp));
    font_close(font);
    EXPECT_FALSE(fs::exists(temp));
}

// A one-member collection named "Evil Regular" whose table directory has a name table and then
// tables - 1 entries that each cover the whole file.
std::string whole_file_tables(int tables) {
    const std::string named = sfnt_named("Evil", "Regular");
    const std::string names = named.substr(28);
    std::string s = "ttcf";
    put32(s, 0x00010000), put32(s, 1), put32(s, 16);
    put32(s, 0x00010000), put16(s, tables), put16(s, 0), put16(s, 0), put16(s, 0);
    const uint32_t names_at = uint32_t(s.size() + size_t(tables) * 16);
    s += "name", put32(s, 0), put32(s, names_at), put32(s, uint32_t(names.size()));
    for (int t = 1; t < tables; t++)
        s += "junk", put32(s, 0), put32(s, 0), put32(s, 0);
    s += names;
    for (int t = 1; t < tables; t++)
        set32(s, 28 + size_t(t) * 16 + 12, uint32_t(s.size()));
    return s;
}

TEST_F(FontList, AMemberWhoseTablesAddUpToMoreThanItsFileIsNotCopied) {
    for (const int tables : {2, 4000}) {
        SCOPED_TRACE(tables);
        const std::string evil = whole_file_tables(tables);
        write_file(path("h/evil.ttc"), evil);
        font_path_add(path("h").c_str());
        ASSERT_NE(entry("Evil Regular"), nullptr);
        // refused before a byte is written
        qmStream *source = open_stream(path("h/evil.ttc").c_str(), STREAM_READ, nullptr);
        qmStream *target = open_stream(path("copy").c_str(), STREAM_WRITE, nullptr);
        ASSERT_NE(source, nullptr);
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(sfnt_copy_member(source, 16, target), 0);
        close_stream(target);
        close_stream(source);
        EXPECT_EQ(fs::file_size(path("copy")), 0u);
        qmFontFile file;
        if (font_list_find("Evil Regular", -1, -1, 0, &file)) {
            ADD_FAILURE() << "copied out";
            fs::remove(file.path);
        }
        fontkindinfo *font = nullptr;
        EXPECT_EQ(font_open("Evil", 12, FONTENGINE_INBUILT, 1, 0, 0, 0, &font), ERR_OPENFONT);
        font_paths_free();
        font_list_free();
    }
}

// Members of a real collection share tables: here the second member lists every table of the first
// but the name table, which it has of its own. Each member still copies out whole, no larger than the
// file, and opens.
TEST_F(FontList, MembersThatShareTablesAreCopiedOut) {
    const std::string face = builtin_face(BUILTIN_FACE_SANS);
    const std::string twin_names = sfnt_named("Vera Twin", "Roman").substr(28);
    const int tables = get16(face, 4);
    const size_t dir = 12 + size_t(tables) * 16, first = 20, second = first + dir;
    std::string s = "ttcf";
    put32(s, 0x00010000), put32(s, 2), put32(s, uint32_t(first)), put32(s, uint32_t(second));
    s += face.substr(0, dir) + face.substr(0, dir);
    auto align = [&] { s.append((4 - s.size() % 4) % 4, '\0'); };
    for (int t = 0; t < tables; t++) {
        const size_t record = 12 + size_t(t) * 16;
        align();
        set32(s, first + record + 8, uint32_t(s.size()));
        set32(s, second + record + 8, uint32_t(s.size()));
        s += face.substr(get32(face, record + 8), get32(face, record + 12));
    }
    align();
    for (int t = 0; t < tables; t++) {
        const size_t record = second + 12 + size_t(t) * 16;
        if (s.compare(record, 4, "name") != 0) continue;
        set32(s, record + 8, uint32_t(s.size()));
        set32(s, record + 12, uint32_t(twin_names.size()));
    }
    s += twin_names;
    write_file(path("t/twins.ttc"), s);
    font_path_add(path("t").c_str());
    for (const char *name : {"Bitstream Vera Sans Roman", "Vera Twin Roman"}) {
        SCOPED_TRACE(name);
        qmFontFile file;
        ASSERT_EQ(font_list_find(name, -1, -1, 0, &file), 1);
        EXPECT_EQ(file.temporary, 1);
        EXPECT_LE(fs::file_size(file.path), s.size());
        FT_Library lib;
        FT_Face ft = nullptr;
        FT_Init_FreeType(&lib);
        EXPECT_EQ(FT_New_Face(lib, file.path.c_str(), 0, &ft), 0);
        if (ft) FT_Done_Face(ft);
        FT_Done_FreeType(lib);
        fs::remove(file.path);
    }
}

// A collection whose 500 member offsets all point at one directory, whose name table holds 65,535
// records that name nothing the scan takes, and then a real face: the directory is read once and its
// records within the file's budget, so the face behind them is found for little work (this took a minute
// of it; the work is the thread's processor time, which a loaded machine does not stretch).
TEST_F(FontList, AMemberListedOverAndOverIsReadOnce) {
    const std::vector<NameRecord> japanese(65535, {3, 1, 0x0411, 1, ""});
    const std::string mono = read_file(std::string(DEJAVU) + "DejaVuSansMono.ttf");
    const std::string ttc = first_member_listed(collection({sfnt_with_names(japanese), mono}), 500);
    write_file(path("r/listed.ttc"), ttc);
    qmStream *s = open_stream(path("r/listed.ttc").c_str(), STREAM_READ, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(font_file_faces(s, "listed.ttc").size(), 2u);
    // the budget is the file's: one that is spent leaves the faces after it unread
    char family[512], style[512];
    int64_t budget = 65536;
    EXPECT_EQ(sfnt_read_names(s, family, sizeof family, style, sizeof style, get32(ttc, 12), 0, &budget), 1);
    EXPECT_EQ(budget, 0);
    EXPECT_EQ(
        sfnt_read_names(s, family, sizeof family, style, sizeof style, get32(ttc, 12 + 500 * 4), 0, &budget),
        0);
    close_stream(s);

    font_path_add(path("r").c_str());
    const double cpu_before = test_util::thread_cpu_seconds();
    fontkindinfo *font = nullptr;
    ASSERT_EQ(font_open("DejaVu Sans Mono", 14, FONTENGINE_INBUILT, 1, 0, 0, 0, &font), 0);
    EXPECT_LT(test_util::thread_cpu_seconds() - cpu_before, 10.0) << "seconds of processor time";
    EXPECT_NE(static_cast<qmTTFont *>(font->engine_data)->temp_name[0], 0) << "not the collection's member";
    font_close(font);
}

// The scan never pumps events: a quit request that waits ends it, the font is not looked for (the
// command ends as the quit), and the next scan runs whole.
TEST_F(FontList, AQuitRequestEndsTheScan) {
    write_file(path("q/face-f.ttf"), sfnt_named("F", "Bold"));
    font_path_add(path("q").c_str());
    struct sigaction saved[3];
    const int signals[3] = {SIGHUP, SIGTERM, SIGINT};
    for (int i = 0; i < 3; i++) {
        sigaction(signals[i], nullptr, &saved[i]);
        std::signal(signals[i], SIG_DFL);
    }
    qmos_take_end_signals();
    raise(SIGTERM);
    ASSERT_EQ(qmos_end_request_pending(), 1);
    qmFontFile file;
    EXPECT_EQ(font_list_find("F Bold", -1, -1, 0, &file), 0);
    EXPECT_EQ(font_list_first(), nullptr);
    fontkindinfo *font = nullptr;
    EXPECT_EQ(font_open("DejaVu Sans Mono", 14, FONTENGINE_INBUILT, 1, 0, 0, 0, &font), ERR_USERABORT);
    EXPECT_EQ(qmos_take_end_request(), 1);
    qmos_reset_quit();
    for (int i = 0; i < 3; i++)
        sigaction(signals[i], &saved[i], nullptr);
    EXPECT_EQ(font_list_find("F Bold", -1, -1, 0, &file), 1);
}

TEST_F(FontList, DfontFacesAreReadWhereTheyLie) {
    const std::string bold = read_file(std::string(DEJAVU) + "DejaVuSans-Bold.ttf");
    write_file(path("d/pair.dfont"), dfont({sfnt_named("Early", "Italic"), bold}));
    font_path_add(path("d").c_str());
    const qmFontListEntry *e = entry("DejaVu Sans Bold");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->data_length, int64_t(bold.size()));
    EXPECT_EQ(e->data_offset, int64_t(256 + 4 + sfnt_named("Early", "Italic").size() + 4));
    EXPECT_NE(entry("Early Italic"), nullptr);
    fontkindinfo *font = nullptr;
    ASSERT_EQ(font_open("DejaVu Sans Bold", 14, FONTENGINE_INBUILT, 1, 0, 0, 0, &font), 0);
    EXPECT_STREQ(font->name, "DejaVu Sans Bold");
    font_close(font);
    // a record that claims more than the file holds ends the walk
    std::string cut = dfont({sfnt_named("A", "Bold"), sfnt_named("B", "Bold")});
    set32(cut, 256 + 4 + sfnt_named("A", "Bold").size(), 0x7FFFFFFF);
    write_file(path("e/cut.dfont"), cut);
    font_path_add(path("e").c_str());
    EXPECT_NE(entry("A Bold"), nullptr);
    EXPECT_EQ(entry("B Bold"), nullptr);
}

TEST_F(FontList, BitmapFontsAreListedWithTheirSizesButNeverFound) {
    write_file(path("b/tiny.font"),
               amiga_contents({{"tiny/8", 8}, {"tiny/11", 11}, {"tiny/8b", 8}, {"x", 0x10B}}));
    write_file(path("b/outline.font"), amiga_contents({}, 0x0F03));
    write_file(path("b/short.font"), amiga_contents({{"short/9", 9}}).substr(0, 100) + std::string(2, '\0'));
    write_file(path("b/liar.ttc"), [] {
        std::string s = "ttcf";
        put32(s, 0x00010000);
        put32(s, 0x40000000); // a count no file of this size holds
        return s;
    }());
    font_path_add(path("b").c_str());
    const qmFontListEntry *tiny = entry("tiny");
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(tiny->bitmap, 1);
    EXPECT_EQ(tiny->sizes, std::vector<uint8_t>({8, 11}));
    ASSERT_NE(entry("outline"), nullptr);
    EXPECT_EQ(entry("outline")->bitmap, 0);
    ASSERT_NE(entry("short"), nullptr);
    EXPECT_TRUE(entry("short")->sizes.empty()); // its one entry runs past the end of the file
    qmFontFile file;
    EXPECT_EQ(font_list_find("tiny", -1, -1, 0, &file), 0);
    EXPECT_EQ(font_list_find("tiny", 80, 0, 0, &file), 0);
}

} // namespace
