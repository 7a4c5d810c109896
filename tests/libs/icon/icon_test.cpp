// Icon objects and the icon library: entry order and checks, properties and tool types, the icon
// container written and read back, the loader chain's errors and the host table's icon services.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "../graphics/graphics_fixture.h"
#include "display/display_backend.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "gfx/bitmap.h"
#include "host/host.h"
#include "libs/graphics/attributes.h"
#include "libs/icon/icon_library.h"
#include "media/image/image_codec.h"
#include "media/image/image_export.h"
#include "objects/icon/icon.h"
#include "objects/icon/tooltypes.h"
#include "os/qmos.h"
#include "platform/qmos_screens.h"
#include "plugins/chains_fakes.h"
#include "runtime/applet.h"
#include "test_util/png_words.h"

namespace {

// Adds the image codecs, the icon library and a scratch directory to the graphics fixture. Tests
// build icons through scripts or by hand, then check them through GetAttribute and the records
// themselves.
class IconLibTest : public GraphicsLibTest {
  protected:
    // Empty when the directory could not be made; TearDown then removes nothing.
    std::string dir;
    void SetUp() override {
        GraphicsLibTest::SetUp();
        install_image_codecs();
        ASSERT_EQ(open_icon_library(e.state()), 0);
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/qm-icon-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
    }
    // Icons go first, while the engine state they are freed with still exists; the base class
    // takes that down last.
    void TearDown() override {
        icon_shutdown(e.state());
        host_icon_hooks = {};
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
        GraphicsLibTest::TearDown();
    }
    std::string file(const char *name) const { return dir + "/" + name; }
    // name(id, {{image = brush, ...}, ...}) or with one entry table for AddIconImage.
    qmh::Result entries(const char *name, int id, const std::vector<std::string> &brushes, bool nested,
                        const std::string &extra = "") {
        // Builds a call with the icon number in r1 and a table in r2. Nested, r2 is a list with a
        // fresh entry table from r3 for each brush; flat, r2 is itself the single entry, so one
        // brush is expected.
        std::string s = ".function main\nGLOBAL_GET r0, \"" + std::string(name) + "\"\nLOADCONST r1, " +
                        std::to_string(id) + "\nTABLE_NEW r2, 0, 0\n";
        for (size_t i = 0; i < brushes.size(); i++) {
            // The text in extra is inserted after each image, so it must name the same register:
            // r3 for nested calls, r2 for flat ones.
            const std::string t = nested ? "r3" : "r2";
            if (nested) s += "TABLE_NEW r3, 0, 0\n";
            s += "INDEX_SET " + t + ", \"image\", " + brushes[i] + "\n" + extra;
            // List positions count from 0 here, while the icon commands count entries from 1.
            if (nested) s += "INDEX_SET r2, " + std::to_string(i) + ", r3\n";
        }
        // The counts are one more than what they stand for: 3 for two arguments, 2 for one result.
        s += "CALL r0, 3, 2\nRETURN r0, 2, 0\n.end\n";
        return e.run(s);
    }
    // Reads a numeric attribute of an icon. Failure gives NaN, which equals nothing, so the
    // caller's comparison fails as well.
    double attr(int id, int attribute, const std::string &p1 = "nil", const std::string &p2 = "nil") {
        const qmh::Result r =
            run("GetAttribute", {"59", std::to_string(id), std::to_string(attribute), p1, p2});
        EXPECT_TRUE(r.ok()) << r;
        return r.ok() ? r.values[0].n : std::nan("");
    }
    // The result code is dropped: out starts as null and stays so for a missing icon. The icon
    // remains the registry's.
    static qmIcon *icon(int id) {
        const qmidinfo i = {id, nullptr};
        qmIcon *out = nullptr;
        find_icon(&i, &out);
        return out;
    }
};

// An entry of w x h ARGB words made from a seed, with transparent pixels of many colours.
qmIconEntry *make_entry(int w, int h, bool selected, bool standard, uint32_t seed) {
    // Fields not set below, such as next and the pixels of a missing selected image, rely on the
    // block starting cleared. The caller frees the entry with icon_entries_free.
    auto *e = static_cast<qmIconEntry *>(qmos_alloc(sizeof(qmIconEntry), 1));
    e->width = w, e->height = h, e->standard = standard;
    e->normal.depth = e->selected.depth = 32;
    e->normal.pen = e->selected.pen = -1;
    for (qmIconPicture *p : {&e->normal, &e->selected}) {
        // Leaving the selected pixels null is how an entry says it has no selected image.
        if (p == &e->selected && !selected) break;
        auto *px = static_cast<uint32_t *>(qmos_alloc(w * h * 4, 0));
        // The multipliers spread the seed and the index over all bits, and every third word has
        // its alpha inverted, so swapped or shifted pixels do not pass as equal.
        for (int i = 0; i < w * h; i++)
            px[i] = (seed * 2654435761u + uint32_t(i) * 40503u) ^ (i % 3 == 0 ? 0xFF000000u : 0u);
        // Pixels of alpha 0 that still carry a colour show whether saving and loading keep words
        // exactly; premultiplied storage would lose those colours.
        for (int i = 0; i < w * h; i += 5)
            px[i] &= 0x00FFFFFFu; // alpha 0, colour kept
        p->pixels = px;
        // Moves on so that the selected image differs from the normal one.
        seed += 77;
    }
    return e;
}

// A missing image gives an empty list: two missing images compare equal, a missing and a present
// one do not.
std::vector<uint32_t> words_of(const qmIconPicture &p, int w, int h) {
    const auto *px = static_cast<const uint32_t *>(p.pixels);
    return px ? std::vector<uint32_t>(px, px + w * h) : std::vector<uint32_t>{};
}

TEST_F(IconLibTest, EntriesAreKeptInWidthOrder) {
    // 8 << id makes the brushes 16, 32 and 64 pixels wide.
    for (int id = 1; id <= 3; id++)
        ASSERT_TRUE(
            command("CreateBrush", {std::to_string(id), std::to_string(8 << id), std::to_string(8 << id)})
                .ok());
    // Starts with the widest brush, so both later images have to be inserted before it rather than
    // appended.
    const qmh::Result c = entries("createicon", 1, {"3"}, true);
    ASSERT_TRUE(c.ok()) << c;
    ASSERT_NE(icon(1), nullptr) << c.values.size();
    const qmh::Result a = entries("addiconimage", 1, {"1"}, false); // 16
    const qmh::Result b = entries("addiconimage", 1, {"2"}, false); // 32
    ASSERT_TRUE(a.ok() && b.ok()) << a << b;
    // The command returns the new entry's position: 16 goes in front of 64 as entry 1, then 32
    // between them as entry 2.
    EXPECT_EQ(a.values[0].n, 1);
    EXPECT_EQ(b.values[0].n, 2);
    for (int n = 1; n <= 3; n++)
        EXPECT_EQ(attr(1, ATTRWIDTH, std::to_string(n)), 8 << n);
    EXPECT_EQ(attr(1, ATTRNUMENTRIES), 3);
    EXPECT_EQ(attr(1, ATTRNUMFRAMES, "1"), 1);
    EXPECT_EQ(attr(1, ATTRDEPTH, "1"), 32);
    // All 32 bits set, which is -1 read as an unsigned number: a true-colour entry has no
    // transparent pen.
    EXPECT_EQ(attr(1, ATTRTRANSPARENTPEN, "1"), 4294967295.0);
    // Entries run from 1 to 3; 0 and 4 are the nearest numbers outside.
    EXPECT_EQ(run("GetAttribute", {"59", "1", "0", "0"}).code, ERR_ICONENTRY);
    EXPECT_EQ(run("GetAttribute", {"59", "1", "0", "4"}).code, ERR_ICONENTRY);
    // The last 1 asks about the selected image, and this entry has only a normal one.
    EXPECT_EQ(run("GetAttribute", {"59", "1", std::to_string(ATTRDEPTH), "1", "1"}).code, ERR_WRONGUSAGE);
    // Width 32 is already taken. Widths identify and order the entries, so a second one is refused
    // and the count stays at 3.
    EXPECT_EQ(entries("addiconimage", 1, {"2"}, false).code, ERR_ICONSIZE);
    EXPECT_EQ(icon_entry_count(icon(1)), 3);
    EXPECT_EQ(run("GetAttribute", {"59", "9", "0", "1"}).code, ERR_FINDICON);
}

TEST_F(IconLibTest, StandardAndRemoval) {
    ASSERT_TRUE(command("CreateBrush", {"1", "16", "16"}).ok());
    ASSERT_TRUE(command("CreateBrush", {"2", "32", "32"}).ok());
    ASSERT_TRUE(entries("createicon", 1, {"1"}, true, "INDEX_SET r3, \"standard\", 1\n").ok());
    // At most one entry may be the standard one. Adding a second is an error and does not move the
    // mark.
    EXPECT_EQ(entries("addiconimage", 1, {"2"}, false, "INDEX_SET r2, \"standard\", 1\n").code,
              ERR_ICONSTANDARD);
    EXPECT_EQ(attr(1, ATTRSTANDARD), 1);
    // An icon keeps at least one entry, so the last one cannot be removed.
    EXPECT_EQ(run("RemoveIconImage", {"1", "1"}).code, ERR_WRONGUSAGE); // the only entry
    ASSERT_TRUE(entries("addiconimage", 1, {"2"}, false).ok());
    // Moves the mark from entry 1 to entry 2 in one call. The attribute reports the marked entry's
    // position, or 0 when there is none.
    ASSERT_EQ(code("SetStandardIconImage", {"1", "2"}), 0);
    EXPECT_EQ(attr(1, ATTRSTANDARD), 2);
    // 0 is a valid argument here: it clears the mark without setting another.
    ASSERT_EQ(code("SetStandardIconImage", {"1", "0"}), 0);
    EXPECT_EQ(attr(1, ATTRSTANDARD), 0);
    EXPECT_EQ(code("SetStandardIconImage", {"1", "3"}), ERR_ICONENTRY);
    EXPECT_EQ(code("RemoveIconImage", {"1", "3"}), ERR_ICONENTRY);
    // The entries behind the removed one move up, so the 32-pixel entry answers as number 1.
    ASSERT_EQ(code("RemoveIconImage", {"1", "1"}), 0);
    EXPECT_EQ(attr(1, ATTRWIDTH, "1"), 32);
    // An icon without entries is refused, which matches the rule for removal above.
    EXPECT_EQ(entries("createicon", 2, {}, true).code, ERR_WRONGUSAGE);
    // A missing brush fails the whole creation, and no icon 2 is left behind.
    EXPECT_EQ(entries("createicon", 2, {"9"}, true).code, ERR_FINDBRUSH);
    EXPECT_EQ(icon(2), nullptr);
    // Icon 1 exists here, so the refusal comes from the command itself and not from the lookup.
    EXPECT_EQ(code("SetWBIcon", {"1"}), ERR_UNSUPPORTEDFEAT);
    // A file name is refused as unsupported, while an icon number is accepted.
    EXPECT_EQ(code("GetIconProperties", {"\"x.info\""}), ERR_UNSUPPORTEDFEAT);
    ASSERT_EQ(code("FreeIcon", {"1"}), 0);
    EXPECT_EQ(code("FreeIcon", {"1"}), ERR_FINDICON);
}

// A vector brush gives a standard entry that stands alone: nothing joins it, and it joins nothing.
TEST_F(IconLibTest, VectorEntriesStandAlone) {
    // Brush 2 is 32 wide and the others 16, so the two addiconimage calls below cannot fail for
    // equal widths.
    for (const char *id : {"1", "2", "3"})
        ASSERT_TRUE(command("CreateBrush", {id, id[0] == '2' ? "32" : "16", "16"}).ok());
    // Only the kind is changed, and no vector source is attached: it alone decides how the entry
    // is treated. It is put back at the end.
    brush(1)->kind = BRUSHKIND_VECTOR;
    ASSERT_TRUE(entries("createicon", 1, {"1"}, true).ok());
    // The script did not ask for the mark; a vector entry gets it on its own.
    EXPECT_EQ(attr(1, ATTRSTANDARD), 1);
    EXPECT_EQ(entries("addiconimage", 1, {"2"}, false).code, ERR_ICONVECTOR);
    ASSERT_TRUE(entries("createicon", 2, {"2"}, true).ok());
    EXPECT_EQ(entries("addiconimage", 2, {"1"}, false).code, ERR_ICONVECTOR);
    // Both brushes are 16 wide, yet the error is ERR_ICONVECTOR: the vector rule is reported
    // before the width rule.
    EXPECT_EQ(entries("createicon", 3, {"3", "1"}, true).code, ERR_ICONVECTOR);
    EXPECT_EQ(icon_entry_count(icon(1)), 1);
    EXPECT_EQ(icon_entry_count(icon(2)), 1);
    brush(1)->kind = BRUSHKIND_RASTER;
}

TEST(IconToolTypes, Parsing) {
    struct Case {
        const char *text;
        bool kept;
        const char *key, *value;
        int enabled;
    };
    // Parentheses mean disabled, and text behind the closing one is dropped. Quotes keep inner
    // spaces and end the value; an open quote runs to the end of the text. Spaces inside a key are
    // removed, so "_a b" becomes "_ab". A key must not begin with a digit, and blank text is no
    // tool type.
    const Case cases[] = {
        {"(KEY   =   abc   )", true, "KEY", "abc", 0},
        {"NAME=\"a b c\" rest", true, "NAME", "a b c", 1},
        {"  DONOTWAIT", true, "DONOTWAIT", "", 1},
        {"(flag) trailing", true, "flag", "", 0},
        {"1KEY=x", false, "1KEY", "x", 1},
        {"", false, "", "", 1},
        {"   ", false, "", "", 1},
        {"_a b=c", true, "_ab", "c", 1},
        {"K=\"open", true, "K", "open", 1},
    };
    // One byte more than the longest part, for the terminator.
    char key[TOOLTYPE_PART_MAX + 1], value[TOOLTYPE_PART_MAX + 1];
    for (const Case &c : cases) {
        // Neither 0 nor 1, so a parser that leaves the flag unset is noticed.
        int enabled = -1;
        EXPECT_EQ(parse_tool_type(c.text, key, value, &enabled), c.kept) << c.text;
        // For a refused text only the return value is checked; the key and value in those rows are
        // not compared.
        if (!c.kept) continue;
        EXPECT_STREQ(key, c.key) << c.text;
        EXPECT_STREQ(value, c.value) << c.text;
        EXPECT_EQ(enabled, c.enabled) << c.text;
    }
    // long parts are cut at 511 bytes, before a character that would not fit whole
    std::string long_key(510, 'k');
    // The first of them would fill bytes 510 and 511, making 512 bytes, one more than the limit of
    // 511. It is dropped whole, which leaves 510.
    long_key += "\xC3\xA9\xC3\xA9"; // two 2-byte characters from byte 510 on
    std::string long_value(600, 'v');
    int enabled = 0;
    ASSERT_TRUE(parse_tool_type((long_key + "=" + long_value).c_str(), key, value, &enabled));
    EXPECT_EQ(std::strlen(key), 510u);
    // Plain one-byte characters fill the limit exactly.
    EXPECT_EQ(std::strlen(value), 511u);
}

TEST_F(IconLibTest, PropertiesAndToolTypes) {
    ASSERT_TRUE(command("CreateBrush", {"1", "16", "16"}).ok());
    ASSERT_TRUE(entries("createicon", 1, {"1"}, true).ok());
    // Sets a type, a default tool and two tool types in one table. The second tool type has no
    // value and is disabled; r4 is made anew for it, so the first keeps its own table.
    const std::string s =
        ".function main\nGLOBAL_GET r0, \"seticonproperties\"\nLOADCONST r1, 1\n"
        "TABLE_NEW r2, 0, 0\nINDEX_SET r2, \"type\", 4\nINDEX_SET r2, \"defaulttool\", \"ed\"\n"
        "TABLE_NEW r3, 0, 0\nTABLE_NEW r4, 0, 0\nINDEX_SET r4, \"key\", \"A\"\n"
        "INDEX_SET r4, \"value\", \"1\"\nINDEX_SET r3, 0, r4\nTABLE_NEW r4, 0, 0\n"
        "INDEX_SET r4, \"key\", \"B\"\nINDEX_SET r4, \"enabled\", 0\nINDEX_SET r3, 1, r4\n"
        "INDEX_SET r2, \"tooltypes\", r3\nCALL r0, 3, 1\nRETURN r0, 1, 0\n.end\n";
    ASSERT_TRUE(e.run(s).ok());
    const qmIconProperties &p = icon(1)->props;
    ASSERT_NE(p.tooltypes, nullptr);
    ASSERT_NE(p.tooltypes[0], nullptr);
    // Tool types are stored as text: "key=value" when enabled, the same inside parentheses when
    // disabled, and the key alone when there is no value.
    EXPECT_STREQ(p.tooltypes[0], "A=1");
    ASSERT_NE(p.tooltypes[1], nullptr);
    EXPECT_STREQ(p.tooltypes[1], "(B)");
    // The array ends with a null pointer; there is no separate count.
    EXPECT_EQ(p.tooltypes[2], nullptr);
    EXPECT_EQ(p.type, 4);
    EXPECT_STREQ(p.defaulttool, "ed");
    // GetIconProperties parses them back
    const std::string g = ".function main\nGLOBAL_GET r0, \"geticonproperties\"\nLOADCONST r1, 1\n"
                          "CALL r0, 2, 2\nINDEX_GET r1, r0, \"tooltypes\"\nINDEX_GET r1, r1, 1\n"
                          "INDEX_GET r2, r1, \"key\"\nINDEX_GET r3, r1, \"enabled\"\n"
                          "INDEX_GET r4, r0, \"defaulttool\"\nRETURN r2, 4, 0\n.end\n";
    const qmh::Result r = e.run(g);
    ASSERT_TRUE(r.ok()) << r;
    // Item 1 of the list is the second tool type. "(B)" comes back as key B with enabled 0, so the
    // round trip through the text loses nothing.
    EXPECT_EQ(r.values, (std::vector<qmh::Value>{qmh::S("B"), qmh::N(0), qmh::S("ed")}));
    // Two different refusals: a number outside the allowed types, and a number where a table is
    // expected.
    EXPECT_EQ(command("SetIconProperties", {"1"}, {{"type", "9"}}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(command("SetIconProperties", {"1"}, {{"tooltypes", "3"}}).code, ERR_TABEXPECTED2);
}

// Commands that allocate while they read their tables leave nothing behind when a later field is refused,
// by an error code or by a reader that raises: the sanitizer's leak check at the end of the test sees
// every block. Both tool-type tables given: the raw texts win and the first array is not lost either.
TEST_F(IconLibTest, RefusedFieldsLeaveNothingAllocated) {
    ASSERT_TRUE(command("CreateBrush", {"1", "16", "16"}).ok());
    ASSERT_TRUE(command("CreateBrush", {"2", "32", "32"}).ok());
    ASSERT_TRUE(command("CreateBrush", {"3", "8", "8"}).ok());
    ASSERT_TRUE(entries("createicon", 1, {"1"}, true).ok());
    // r2: the table handed over; r3, r4: inner tables
    // icon 1 for the commands that change it, 5 for CreateIcon (which frees the icon of its number)
    auto run_with = [&](const std::string &name, const std::string &body) {
        // CreateIcon gets its own number because it frees the icon already there, and icon 1 must
        // survive for the checks after the loop.
        const std::string id = name == "createicon" ? "5" : "1";
        return e.run(".function main\nGLOBAL_GET r0, \"" + name + "\"\nLOADCONST r1, " + id +
                     "\nTABLE_NEW r2, 0, 0\n" + body + "CALL r0, 3, 1\nRETURN r0, 1, 0\n.end\n");
    };
    // Read with success before the refused field, so there is already a string to give back when
    // the command fails.
    const std::string tool = "INDEX_SET r2, \"defaulttool\", \"ed\"\n";
    // Leaves r3 as the tool-type list with one good item. A case can add a bad one at index 1, so
    // the failure comes after the first was converted.
    const std::string types = "TABLE_NEW r3, 0, 0\nTABLE_NEW r4, 0, 0\nINDEX_SET r4, \"key\", \"A\"\n"
                              "INDEX_SET r3, 0, r4\nINDEX_SET r2, \"tooltypes\", r3\n";
    struct Case {
        const char *name;
        std::string body;
        int code; // -1: any error
    } cases[] = {
        {"seticonproperties",
         tool + types +
             "TABLE_NEW r4, 0, 0\nINDEX_SET r4, \"key\", \"B\"\nINDEX_SET r4, \"enabled\", \"no\"\n"
             "INDEX_SET r3, 1, r4\n",
         -1},
        {"seticonproperties",
         tool + types + "TABLE_NEW r4, 0, 0\nINDEX_SET r4, \"value\", \"v\"\nINDEX_SET r3, 1, r4\n",
         ERR_STRINGEXPECTED},
        {"seticonproperties",
         tool + types +
             "TABLE_NEW r3, 0, 0\nINDEX_SET r3, 0, \"R\"\nINDEX_SET r3, 1, 5\n"
             "INDEX_SET r2, \"rawtooltypes\", r3\n",
         ERR_STRINGEXPECTED},
        {"seticonproperties", tool + types + "INDEX_SET r2, \"rawtooltypes\", 7\n", ERR_TABEXPECTED2},
        {"seticonproperties",
         tool + types +
             "TABLE_NEW r3, 0, 0\nINDEX_SET r3, 0, \"R\"\n"
             "INDEX_SET r2, \"rawtooltypes\", r3\n",
         0},
        {"addiconimage", "INDEX_SET r2, \"image\", 2\nTABLE_NEW r3, 0, 0\nINDEX_SET r2, \"selimage\", r3\n",
         -1},
        {"addiconimage", "INDEX_SET r2, \"image\", 2\nINDEX_SET r2, \"selimage\", 1\n", ERR_ICONPARMS},
        {"createicon",
         "TABLE_NEW r3, 0, 0\nINDEX_SET r3, \"image\", 2\nINDEX_SET r2, 0, r3\nTABLE_NEW r3, 0, 0\n"
         "INDEX_SET r3, \"image\", 3\nINDEX_SET r3, \"standard\", \"yes\"\nINDEX_SET r2, 1, r3\n",
         -1},
        {"createicon",
         "TABLE_NEW r3, 0, 0\nINDEX_SET r3, \"image\", 2\nINDEX_SET r2, 0, r3\nTABLE_NEW r3, 0, 0\n"
         "INDEX_SET r3, \"image\", 3\nINDEX_SET r3, \"type\", 5\nINDEX_SET r2, 1, r3\n",
         ERR_WRONGUSAGE},
    };
    // The cases share icon 1 and run in order. The fifth is the one that succeeds, so its
    // properties are what the checks after the loop find.
    for (const Case &c : cases) {
        const qmh::Result r = run_with(c.name, c.body);
        // Where a reader raises, only the failure matters and not its code.
        if (c.code == -1)
            EXPECT_NE(r.code, 0) << c.name << "\n" << c.body;
        else
            EXPECT_EQ(r.code, c.code) << c.name << "\n" << c.body << r;
    }
    // The raw text "R" replaced the list that was given along with it, and the refused calls
    // changed nothing.
    const qmIconProperties &p = icon(1)->props;
    ASSERT_NE(p.tooltypes, nullptr);
    EXPECT_STREQ(p.tooltypes[0], "R");
    EXPECT_EQ(p.tooltypes[1], nullptr);
    // Both addiconimage calls failed, so the 32-pixel brush did not join the 16-pixel entry.
    EXPECT_EQ(icon_entry_count(icon(1)), 1);
}

TEST_F(IconLibTest, ContainerLayoutAndRoundTrip) {
    qmIconEntry *list = nullptr;
    // The list is passed by address because an inserted entry may become the new head.
    icon_entry_insert(&list, make_entry(16, 16, false, false, 1));
    icon_entry_insert(&list, make_entry(32, 32, true, true, 2));
    const std::string path = file("two.png");
    ASSERT_EQ(icon_container_save(list, path.c_str()), 0);
    int w = 0, h = 0, alpha = 0;
    const std::vector<uint32_t> words = test_util::png_words(path, &w, &h, &alpha);
    // The widest row holds the normal and the selected 32-pixel image side by side: 2 * 32 = 64.
    ASSERT_EQ(w, 64);
    // One marker row, then a header row and the pixel rows of each entry: 1 + (1 + 16) + (1 + 32)
    // = 51.
    ASSERT_EQ(h, 51);
    EXPECT_EQ(words[0], 0x00515549u); // "QUI" at alpha 0
    EXPECT_EQ(words[1], 0x004C4C4Du);
    EXPECT_EQ(words[2], 0x00455245u);
    // An entry's header holds its width in word 0, its height in word 1 and its flags in word 2.
    EXPECT_EQ(words[64 * 1 + 0], 16u);
    EXPECT_EQ(words[64 * 1 + 2], 0u);
    // The second header follows the marker row, the first header and 16 pixel rows: 1 + 1 + 16 =
    // row 18.
    EXPECT_EQ(words[64 * 18 + 0], 32u);
    // The flags add up: 1 for a selected image and 4 for the standard entry.
    EXPECT_EQ(words[64 * 18 + 2], 5u); // selected image, standard
    // The selected image begins in column 32, just right of the normal one, on the first row after
    // the header.
    EXPECT_EQ(words[64 * 19 + 32], static_cast<const uint32_t *>(list->next->selected.pixels)[0]);

    ASSERT_TRUE(run("LoadIcon", {"1", "\"" + path + "\""}).ok());
    qmIcon *i = icon(1);
    ASSERT_NE(i, nullptr);
    // Has to hold before the loop, which stops at the end of the shorter list and would not notice
    // a missing entry.
    ASSERT_EQ(icon_entry_count(i), 2);
    const qmIconEntry *a = list, *b = i->entries;
    for (; a && b; a = a->next, b = b->next) {
        EXPECT_EQ(b->width, a->width);
        EXPECT_EQ(b->standard, a->standard);
        // Compares whole words, so the colours under alpha 0 must come back as well.
        EXPECT_EQ(words_of(b->normal, b->width, b->height), words_of(a->normal, a->width, a->height));
        EXPECT_EQ(words_of(b->selected, b->width, b->height), words_of(a->selected, a->width, a->height));
    }
    EXPECT_EQ(attr(1, ATTRNUMFRAMES, "2"), 2);
    EXPECT_EQ(attr(1, ATTRSTANDARD), 2);
    // No icon took this list over: LoadIcon made its own entries from the file, so the test frees
    // what it built.
    icon_entries_free(list);

    // one 2 x 2 entry needs the marker's three columns
    qmIconEntry *small = make_entry(2, 2, false, false, 3);
    const std::string p2 = file("small.png");
    ASSERT_EQ(icon_container_save(small, p2.c_str()), 0);
    // 3 columns by 1 marker row, 1 header row and 2 pixel rows: 3 * 4 = 12 words.
    EXPECT_EQ(test_util::png_words(p2, &w, &h, &alpha).size(), 12u);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 4);
    qmIconEntry *back = nullptr;
    // Calls the loader directly, without an icon object, so the loaded entries belong to the test
    // and are freed below.
    ASSERT_EQ(icon_file_load(nullptr, p2.c_str(), nullptr, &back, nullptr, nullptr), 0);
    EXPECT_EQ(words_of(back->normal, 2, 2), words_of(small->normal, 2, 2));
    ASSERT_EQ(code("SaveIcon", {"1", "\"" + file("again.png") + "\""}), 0);
    icon_entries_free(back);
    icon_entries_free(small);
}

TEST_F(IconLibTest, WriterRefusals) {
    qmIconEntry *same = make_entry(16, 16, false, false, 1);
    // Linked by hand instead of inserted, so that two entries of the same width reach the writer.
    same->next = make_entry(16, 8, false, false, 2);
    uint32_t *words = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(icon_container_encode(same, &words, &w, &h), ERR_WRONGUSAGE);
    icon_entries_free(same);
    qmIconEntry *pens = make_entry(4, 4, false, false, 1);
    // Only the depth is changed; the words stay as they were. The writer takes depth 32 and
    // refuses this entry.
    pens->normal.depth = 8;
    EXPECT_EQ(icon_container_encode(pens, &words, &w, &h), ERR_WRONGUSAGE);
    icon_entries_free(pens);
    ASSERT_TRUE(command("CreateBrush", {"1", "16", "16"}).ok());
    ASSERT_TRUE(entries("createicon", 1, {"1"}, true).ok());
    // The icon itself can be written, but no saver is known for this format number.
    EXPECT_EQ(code("SaveIcon", {"1", "\"" + file("x") + "\"", "7"}), ERR_UNKNOWNICNOUT);
}

// Malformed containers: each is refused by the reader, and the chain reports 1611.
TEST_F(IconLibTest, ReaderRefusesMalformedContainers) {
    // The smallest useful container: 4 columns by 6 rows, with a 2 x 2 and a 3 x 1 entry that use
    // every row. Each case changes one or two words of it.
    auto base = [] {
        std::vector<uint32_t> v(4 * 6, 0);
        v[0] = 0x00515549u, v[1] = 0x004C4C4Du, v[2] = 0x00455245u;
        v[4] = 2, v[5] = 2, v[6] = 0; // 2 x 2 entry at row 1, rows 2-3
        v[16] = 3, v[17] = 1;         // 3 x 1 entry at row 4, row 5
        return v;
    };
    struct Case {
        const char *what;
        std::vector<std::pair<int, uint32_t>> edits; // word index, new value
        int want;
    };
    // Checked against 4 columns and 6 rows. "selected too wide" needs 2 * 3 = 6 columns; "rows
    // beyond" needs rows 2 to 6, but the last is 5; "short last entry" needs rows 5 and 6. Widths
    // must rise from entry to entry, so equal and falling ones are both refused.
    const Case cases[] = {
        {"valid", {}, 0},
        {"marker", {{1, 0x004C4C4Eu}}, ERR_LOADICON},
        {"marker alpha", {{0, 0xFF515549u}}, ERR_LOADICON},
        {"zero width", {{4, 0}}, ERR_LOADICON},
        {"too wide", {{4, 5}}, ERR_LOADICON},
        {"selected too wide", {{4, 3}, {6, 1}}, ERR_LOADICON},
        {"zero height", {{5, 0}}, ERR_LOADICON},
        {"rows beyond", {{5, 5}}, ERR_LOADICON},
        {"equal widths", {{16, 2}}, ERR_LOADICON},
        {"falling widths", {{4, 3}, {16, 2}}, ERR_LOADICON},
        {"short last entry", {{17, 2}}, ERR_LOADICON},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> v = base();
        for (const auto &[index, value] : c.edits)
            v[size_t(index)] = value;
        qmIconEntry *out = nullptr;
        EXPECT_EQ(icon_container_decode(v.data(), 4, 6, &out), c.want) << c.what;
        // Counts what came out as well: a refused container must give no entries, even when its
        // first entry was readable and only the second is wrong.
        int n = 0;
        for (const qmIconEntry *e = out; e; e = e->next)
            n++;
        EXPECT_EQ(n, c.want ? 0 : 2) << c.what;
        icon_entries_free(out);
    }
    qmIconEntry *out = nullptr;
    EXPECT_EQ(icon_container_decode(base().data(), 4, 1, &out), ERR_LOADICON); // the marker row alone
    // Two columns cannot hold the three marker words.
    EXPECT_EQ(icon_container_decode(base().data(), 2, 6, &out), ERR_LOADICON); // too narrow
}

TEST_F(IconLibTest, LoaderChainErrors) {
    // a PNG without alpha is no container
    std::vector<uint32_t> rgb(16 * 4, 0xFF102030u);
    // The marker's colours are right, but the PNG is written without an alpha channel, so its
    // alpha of 0 cannot come back and the reader does not recognise it.
    rgb[0] = 0x00515549u, rgb[1] = 0x004C4C4Du, rgb[2] = 0x00455245u;
    qmPngWriteJob job = {};
    const std::string plain = file("plain.png");
    job.file = plain.c_str();
    job.pixels = rgb.data();
    // Bytes and not pixels: 16 words of 4 bytes.
    job.pixel_bytes_per_row = 16 * 4;
    job.width = 16, job.height = 4;
    job.transparent_pen = -1;
    png_encode_file(&job);
    // The encoder reports through the job, not through a return value.
    ASSERT_EQ(job.result, 0);
    EXPECT_EQ(code("LoadIcon", {"1", "\"" + plain + "\""}), ERR_LOADICON);
    // A file that cannot be opened has its own error, distinct from one that opens but holds no
    // icon.
    EXPECT_EQ(code("LoadIcon", {"1", "\"" + file("missing.png") + "\""}), ERR_READFILE);
    EXPECT_EQ(icon(1), nullptr);
}

TEST_F(IconLibTest, HostServices) {
    qmIcon *i = nullptr;
    ASSERT_TRUE(command("CreateBrush", {"1", "16", "16", "0x336699"}).ok());
    ASSERT_TRUE(entries("createicon", 1, {"1"}, true).ok());
    i = icon(1);
    ASSERT_NE(i, nullptr);
    const qmPluginId id = {1, nullptr};
    using Scaled = void *(*)(const qmPluginId *, const double *, int);
    using Free = void (*)(void *);
    // The table holds functions under a general type. The cast must name the real signature, as
    // the compiler cannot check the call.
    auto scaled = reinterpret_cast<Scaled>(host_gfx_table.GetIconImage);
    auto free_image = reinterpret_cast<Free>(host_gfx_table.FreeIconImage);
    // Scales that give no usable size: not a number, infinite, negative, zero, and 1e9, which
    // would make the 16-pixel entry 16,000,000,000 wide.
    const double bad[] = {std::nan(""), INFINITY, -1, 0, 1e9};
    for (double s : bad)
        EXPECT_EQ(scaled(&id, &s, 0), nullptr) << s;
    const double two = 2;
    auto *img = static_cast<qmIconImage *>(scaled(&id, &two, 0));
    ASSERT_NE(img, nullptr);
    // 16 * 2 = 32, drawn from the only entry there is.
    EXPECT_EQ(img->width, 32);
    EXPECT_EQ(static_cast<uint32_t *>(img->pixels)[100] & 0xFFFFFF, 0x336699u);
    // The brush had no alpha channel, so the image is marked as fully opaque.
    EXPECT_TRUE(img->flags & ICONIMG_OPAQUE);
    free_image(img);
    img = static_cast<qmIconImage *>(scaled(&id, &two, 2)); // nearest entry at its own size
    ASSERT_NE(img, nullptr);
    // The size stays 16 although the scale is 2; with this mode the scale only picks the entry.
    EXPECT_EQ(img->width, 16);
    // The caller owns each image it gets and hands it back through the same table.
    free_image(img);
    EXPECT_EQ(scaled(&id, &two, 4), nullptr);
    using Images = void *(*)(const qmPluginId *, const qmTagItem *);
    auto *list =
        static_cast<qmIconImage *>(reinterpret_cast<Images>(host_gfx_table.GetIconImages)(&id, nullptr));
    ASSERT_NE(list, nullptr);
    // One entry without a selected image gives a list of exactly one.
    EXPECT_EQ(list->next, nullptr);
    // A list goes back through FreeAppIcons, while a single image uses FreeIconImage.
    reinterpret_cast<Free>(host_gfx_table.FreeAppIcons)(list);
}

// Images of the application icon table must have the size of their slot.
TEST_F(IconLibTest, AppIconSlotsCheckTheirSize) {
    // 20 x 20 is a valid picture, just not the size that slot 0 demands.
    std::vector<uint32_t> px(20 * 20, 0xFF00FF00u);
    qmPngWriteJob job = {};
    const std::string wrong = file("wrong.png");
    job.file = wrong.c_str();
    job.pixels = px.data();
    job.pixel_bytes_per_row = 20 * 4;
    job.width = job.height = 20;
    job.transparent_pen = -1;
    png_encode_file(&job);
    qmAppIcon &slot = app_icon_table[0];
    // The slot's path is a writable, allocated string including its terminator; the test frees it
    // itself at the end.
    slot.path = static_cast<char *>(qmos_alloc(int(wrong.size() + 1), 0));
    std::memcpy(slot.path, wrong.c_str(), wrong.size() + 1);
    EXPECT_EQ(app_icons_load(e.state(), runtime_attrs.quiet), ERR_ICONDIMS);
    // The error text names the size the slot needs, not the one it found.
    EXPECT_STREQ(get_error_string(), "16x16");
    std::vector<uint32_t> right(16 * 16, 0xFF00FF00u);
    // The job still names the same file, so the picture is overwritten in place and the slot's
    // path stays valid.
    job.pixels = right.data();
    // The row length has to change with the width, or the encoder would read with the old stride.
    job.pixel_bytes_per_row = 16 * 4;
    job.width = job.height = 16;
    png_encode_file(&job);
    ASSERT_EQ(app_icons_load(e.state(), runtime_attrs.quiet), 0);
    ASSERT_NE(app_icon_set_head(), nullptr);
    EXPECT_EQ(app_icon_set_head()->width, 16);
    qmos_free(slot.path);
    // The table is global, so a later load would otherwise follow a freed path.
    slot.path = nullptr;
}

// --- plug-ins, the tray icon and the application icon seen by plug-ins ---

// An icon plug-in's file: a 16 x 16 entry with a selected image and a 32 x 32 one; "empty" files open
// but give no images.
struct FakeIconFile {
    // The image records below point into these arrays, so an object of this type must stay where
    // it is: a copy would still point at the original.
    uint32_t normal16[256], selected16[256], normal32[1024];
    qmIconImage images[3];
    // empty_handle only lends its address, as a second valid handle that is not the file itself.
    int frees = 0, empty_handle = 0;
    FakeIconFile() {
        // Each image gets its own ramp, the selected one also a half alpha of 0x80, so mixed-up
        // images are noticed.
        for (int i = 0; i < 256; i++)
            normal16[i] = 0xFF000000u | uint32_t(i), selected16[i] = 0x80000000u | uint32_t(i << 8);
        for (int i = 0; i < 1024; i++)
            normal32[i] = 0xFF000000u | uint32_t(i * 7);
        // One list for all sizes: the selected image comes directly after the normal one it
        // belongs to.
        images[0] = {&images[1], normal16, 16, 16, ICONIMG_STANDARD, nullptr, -1, 32};
        images[1] = {&images[2], selected16, 16, 16, ICONIMG_SELECTED, nullptr, -1, 32};
        images[2] = {nullptr, normal32, 32, 32, 0, nullptr, -1, 32};
    }
};
// The plug-in functions reach the test's file through this pointer; it has to be set before a load
// and cleared when the file goes.
FakeIconFile *fake_icon_file = nullptr;

void *fake_icon_load(const char *file, const qmTagItem *tags) {
    // The tag list ends at tag 0. Tag 2 carries the address of a properties record for the loader
    // to fill in.
    for (; tags && tags->tag; tags++)
        if (tags->tag == 2 && tags->value) reinterpret_cast<qmIconPluginProps *>(tags->value)->type = 4;
    // Returns a handle for files that open without images. Null, as for other names below, means
    // the plug-in does not take the file.
    if (std::strstr(file, "empty")) return &fake_icon_file->empty_handle;
    return std::strstr(file, ".fakeicon") ? fake_icon_file : nullptr;
}
// The list belongs to the plug-in and is only lent; null stands for a file without images.
qmIconImage *fake_icon_images(void *handle, void *) {
    return handle == fake_icon_file ? fake_icon_file->images : nullptr;
}
// Only counts, since the file lives on the test's stack.
void fake_icon_free(void *) {
    fake_icon_file->frees++;
}

struct SavedIconCall {
    std::vector<int> widths, flags, depths;
    std::vector<uint32_t> first_palette; // of the first image, 16 colours
    intptr_t format = 0, type = 0;
    // What the saver returns next: 1 for success, 0 for failure.
    int result = 1;
} saved_icon_call;

int fake_icon_save(const char *, const qmIconImage *images, const qmTagItem *tags) {
    // The record is global and outlives a call, so the lists are emptied before each one.
    saved_icon_call.widths.clear(), saved_icon_call.flags.clear(), saved_icon_call.depths.clear();
    saved_icon_call.first_palette.clear();
    // Copied, as the test looks at the colours after the saver has returned. Sixteen entries are
    // read, so the palette must hold at least that many.
    if (images && images->palette)
        saved_icon_call.first_palette.assign(images->palette, images->palette + 16);
    for (const qmIconImage *i = images; i; i = i->next) {
        saved_icon_call.widths.push_back(i->width), saved_icon_call.flags.push_back(i->flags);
        // A depth counts only together with a palette; without one the pixels are ARGB words of 32
        // bits.
        saved_icon_call.depths.push_back(i->palette ? i->depth : 32);
    }
    // Tag 1 carries the chosen format number, tag 3 the icon's properties to read; loading used
    // tag 2 for them.
    for (; tags && tags->tag; tags++) {
        if (tags->tag == 1) saved_icon_call.format = tags->value;
        if (tags->tag == 3)
            saved_icon_call.type = reinterpret_cast<const qmIconPluginProps *>(tags->value)->type;
    }
    return saved_icon_call.result;
}

TEST_F(IconLibTest, PluginLoaderAndSaver) {
    FakeIconFile fake;
    fake_icon_file = &fake;
    qmPluginInfo *info = chains_test::fake_plugin("fakeicon", PLUGINCAPS_ICON | PLUGINCAPS_SAVEICON);
    info->LoadIcon = reinterpret_cast<qmPluginFunc>(fake_icon_load);
    info->GetIconImages = reinterpret_cast<qmPluginFunc>(fake_icon_images);
    info->FreeIcon = reinterpret_cast<qmPluginFunc>(fake_icon_free);
    info->SaveIcon = reinterpret_cast<qmPluginFunc>(fake_icon_save);
    // the host owns a plug-in's saver table
    auto *savers = static_cast<qmPluginSaver *>(qmos_alloc(2 * int(sizeof(qmPluginSaver)), 1));
    ASSERT_NE(savers, nullptr);
    // The array has two elements and the second stays cleared, which ends the table. 77 is the
    // format number scripts pass to SaveIcon.
    savers[0] = {0, 77, "FakeIcon"};
    info->iconsavers = savers;

    ASSERT_EQ(code("LoadIcon", {"1", "\"" + file("a.fakeicon") + "\""}), 0);
    // The file is closed as soon as its images are taken over, so the words compared below are the
    // icon's own copies.
    EXPECT_EQ(fake.frees, 1);
    ASSERT_NE(icon(1), nullptr);
    EXPECT_EQ(run("GetAttribute", {"59", "1", std::to_string(ATTRLOADER)}).values.at(0).s, "fakeicon");
    EXPECT_EQ(attr(1, ATTRNUMENTRIES), 2);
    EXPECT_EQ(attr(1, ATTRSTANDARD), 1);
    // Two frames mean a normal and a selected image; the 32-pixel entry has one.
    EXPECT_EQ(attr(1, ATTRNUMFRAMES, "1"), 2);
    EXPECT_EQ(attr(1, ATTRNUMFRAMES, "2"), 1);
    EXPECT_EQ(attr(1, ATTRWIDTH, "2"), 32);
    // Set by the loader through tag 2, which shows that the record reached the icon.
    EXPECT_EQ(icon(1)->props.type, 4);
    const qmIconEntry *first = icon(1)->entries;
    EXPECT_EQ(words_of(first->normal, 16, 16), std::vector<uint32_t>(fake.normal16, fake.normal16 + 256));
    EXPECT_EQ(words_of(first->selected, 16, 16),
              std::vector<uint32_t>(fake.selected16, fake.selected16 + 256));

    // a plug-in that opens the file but gives no images fails, and the chain goes on to the container
    // reader, which finds no container in a text file
    const std::string empty = file("empty.txt");
    std::FILE *f = std::fopen(empty.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("no icon here\n", f);
    std::fclose(f);
    EXPECT_EQ(code("LoadIcon", {"2", "\"" + empty + "\""}), ERR_LOADICON);
    // A handle that was opened is closed even when it gave no images, so the count goes from 1 to
    // 2.
    EXPECT_EQ(fake.frees, 2);
    EXPECT_EQ(icon(2), nullptr);

    // the saver gets every entry (the selected image after its normal one) and the properties
    const std::string out = "\"" + file("out.fakeicon") + "\"";
    ASSERT_EQ(code("SaveIcon", {"1", out, "77"}), 0);
    EXPECT_EQ(saved_icon_call.widths, (std::vector<int>{16, 16, 32}));
    // The second item is the selected image, told from its normal one by the flag alone, as both
    // are 16 wide.
    EXPECT_TRUE(saved_icon_call.flags[1] & ICONIMG_SELECTED);
    EXPECT_EQ(saved_icon_call.format, 77);
    EXPECT_EQ(saved_icon_call.type, 4);
    EXPECT_EQ(code("SaveIcon", {"1", out, "78"}), ERR_UNKNOWNICNOUT);
    // A saver that reports failure has to turn into ERR_SAVEICON for the script.
    saved_icon_call.result = 0;
    EXPECT_EQ(code("SaveIcon", {"1", out, "77"}), ERR_SAVEICON);
    saved_icon_call.result = 1;

    // a palette image: refused by the container writer, handed to the saver with its palette
    const qmBrushHooks saved_hooks = brush_hooks;
    brush_hooks.palette_lookup = four_bit_palette;
    ASSERT_TRUE(command("CreateBrush", {"5", "4", "4"}, {{"palette", "-1000"}, {"fillpen", "3"}}).ok());
    // The lookup is needed only while the brush is made, so the former hooks return right away.
    brush_hooks = saved_hooks;
    ASSERT_TRUE(entries("createicon", 2, {"5"}, true).ok());
    // Without a format number the icon goes to the container writer, which takes true-colour
    // images only.
    EXPECT_EQ(code("SaveIcon", {"2", out}), ERR_WRONGUSAGE);
    ASSERT_EQ(code("SaveIcon", {"2", out, "77"}), 0);
    EXPECT_EQ(saved_icon_call.depths, std::vector<int>{4});
    std::vector<uint32_t> grey(16);
    // Grey steps: pen i gets i * 0x111111, so pen 1 is 0x111111 and pen 15 is 0xFFFFFF.
    for (int i = 0; i < 16; i++)
        grey[size_t(i)] = 0xFF000000u | uint32_t(i * 0x111111);
    EXPECT_EQ(saved_icon_call.first_palette, grey);
    // The icons and the plug-in go before the local file does, and the global pointer is cleared
    // last, after nothing can call the plug-in any more.
    icon_shutdown(e.state());
    unload_all_plugins();
    fake_icon_file = nullptr;
}

// What the adapter was last asked to show, plus the number of calls, which tells refusals made
// before the adapter from those made by it.
struct TrayCall {
    int calls = 0, width = 0, height = 0;
    bool pixels = false;
    uint32_t first = 0;
    std::string tip;
    int result = 1;
} tray_call;

// Null pixels mean that the icon is to be removed, so both the pointer and the first word are
// recorded with that in mind.
int fake_set_tray_icon(void *, const uint32_t *argb, int w, int h, const qmTagItem *tags) {
    tray_call.calls++;
    tray_call.pixels = argb != nullptr, tray_call.first = argb ? argb[0] : 0;
    tray_call.width = w, tray_call.height = h;
    // Cleared first, so a call without a tip tag reads as an empty tip and not as the former one.
    tray_call.tip.clear();
    for (; tags && tags->tag; tags++)
        if (tags->tag == 1) tray_call.tip = reinterpret_cast<const char *>(tags->value);
    return tray_call.result;
}

// The applet declares an icon container of 16 x 16 and 32 x 32 entries; after start-up, slot 14 of the
// graphics host table hands a plug-in both, and the tray icon of DEFAULTICON is the one nearest
// 16 x the screen's backing scale.
TEST_F(IconLibTest, AppletIconThroughSlot14AndTheTray) {
    // Built as 32, 16, 64 on purpose: the inserts have to sort the entries, and list then points
    // at the 16-pixel one.
    qmIconEntry *list = make_entry(32, 32, false, false, 5);
    icon_entry_insert(&list, make_entry(16, 16, true, true, 9));
    icon_entry_insert(&list, make_entry(64, 64, false, false, 3));
    const std::string container = file("app.png");
    ASSERT_EQ(icon_container_save(list, container.c_str()), 0);
    // Loading the applet's icon comes before app_icons_load, as at start-up; the set handed to
    // plug-ins is read after both.
    ASSERT_EQ(applet_icon_load(e.state(), container.c_str()), 0);
    ASSERT_EQ(app_icons_load(e.state(), runtime_attrs.quiet), 0);

    using Copy = void *(*)();
    using Free = void (*)(void *);
    auto *images = static_cast<qmIconImage *>(reinterpret_cast<Copy>(host_gfx_table.GetAppIcons)());
    ASSERT_NE(images, nullptr);
    // Copies sizes, flags and words, so the comparison can follow after the images were given
    // back.
    std::vector<std::tuple<int, int, std::vector<uint32_t>>> got;
    for (const qmIconImage *i = images; i; i = i->next)
        got.emplace_back(i->width, i->flags & (ICONIMG_STANDARD | ICONIMG_SELECTED),
                         std::vector<uint32_t>(static_cast<uint32_t *>(i->pixels),
                                               static_cast<uint32_t *>(i->pixels) + i->width * i->height));
    reinterpret_cast<Free>(host_gfx_table.FreeAppIcons)(images);
    const qmIconEntry *e16 = list, *e32 = list->next;
    // All normal images by rising width, then the selected ones. This differs from the list given
    // to a plug-in's saver, where a selected image follows its normal one.
    const std::vector<std::tuple<int, int, std::vector<uint32_t>>> want = {
        {16, ICONIMG_STANDARD, words_of(e16->normal, 16, 16)},
        {32, 0, words_of(e32->normal, 32, 32)},
        {64, 0, words_of(e32->next->normal, 64, 64)},
        {16, ICONIMG_STANDARD | ICONIMG_SELECTED, words_of(e16->selected, 16, 16)},
    };
    EXPECT_EQ(got, want);

    // the tray: no adapter, an adapter without tray support, then one with it
    ASSERT_TRUE(command("CreateBrush", {"1", "8", "6", "0x336699"}).ok());
    // No adapter is installed yet, so the command has nobody to ask and reports the feature as
    // unsupported.
    EXPECT_EQ(code("SetTrayIcon", {"-2"}), ERR_UNSUPPORTEDFEAT);
    qmPluginInfo adapter = {};
    adapter.capabilities = PLUGINCAPS_DISPLAYADAPTER;
    adapter.SetTrayIcon = reinterpret_cast<qmPluginFunc>(fake_set_tray_icon);
    gfx_install_display_adapter(&adapter);
    EXPECT_EQ(code("SetTrayIcon", {"-2"}), ERR_DISPLAYADAPTERSUPPORT);
    // Extension flags are stored per capability, at the index of its bit, so counting the trailing
    // zero bits finds the place. Without this flag the adapter is not called, even though
    // SetTrayIcon is filled in.
    adapter.extflags[__builtin_ctz(PLUGINCAPS_DISPLAYADAPTER)] = 8;
    // Removing an icon that is not there is refused by the command; the call count at the end
    // shows that the adapter never heard of it.
    EXPECT_EQ(code("SetTrayIcon", {"-1"}), ERR_WRONGUSAGE); // nothing shown yet
    ASSERT_EQ(code("SetTrayIcon", {"-2", "\"Tip\""}), 0);
    // the image nearest 16 x the backing scale
    const int want_size = int(16 * qmos_backing_scale());
    // Finds the expected entry by the rule being tested: at a scale of 1 the target is 16, at 2 it
    // is 32. The strict comparison keeps the smaller entry on a tie.
    const qmIconEntry *nearest = list;
    for (const qmIconEntry *n = list; n; n = n->next)
        if (std::abs(n->width - want_size) < std::abs(nearest->width - want_size)) nearest = n;
    EXPECT_EQ(tray_call.width, nearest->width);
    EXPECT_EQ(tray_call.first, words_of(nearest->normal, nearest->width, nearest->height)[0]);
    EXPECT_EQ(tray_call.tip, "Tip");
    ASSERT_EQ(code("SetTrayIcon", {"1"}), 0);
    // A brush is passed on at its own size, 8 x 6, and not brought to 16 pixels.
    EXPECT_EQ(tray_call.width, 8);
    EXPECT_EQ(tray_call.height, 6);
    // The brush has no alpha channel, so the adapter receives its colour as fully opaque.
    EXPECT_EQ(tray_call.first, 0xFF336699u);
    ASSERT_EQ(code("SetTrayIcon", {"-1"}), 0);
    EXPECT_FALSE(tray_call.pixels);
    tray_call.result = 0;
    EXPECT_EQ(code("SetTrayIcon", {"1"}), ERR_TRAYICON);
    tray_call.result = 1;
    // Two icons shown, one removed and one turned down by the adapter make four. The three
    // commands refused earlier did not reach it.
    EXPECT_EQ(tray_call.calls, 4);
    // The adapter is a local variable, so it has to be taken out before the test returns.
    gfx_install_display_adapter(nullptr);
    icon_entries_free(list);
}

} // namespace
