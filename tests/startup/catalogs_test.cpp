// Catalogs: text catalogs with their comments and escapes, IFF catalogs and their malformed forms,
// texts in both encodings, finding the file for the system language, and the player's catalog that
// replaces the built-in messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "charset/encoding.h"
#include "os/qmos_locale.h"
#include "runtime/errors.h"
#include "startup/catalogs.h"

namespace fs = std::filesystem;

namespace {

// The deleter closes a catalog even when a failed ASSERT leaves the test early. unique_ptr does
// not call it for a null pointer, so a refused catalog needs no special case.
struct CatalogFree {
    void operator()(qmCatalog *c) const { catalog_close(c); }
};
using Catalog = std::unique_ptr<qmCatalog, CatalogFree>;

// The size goes along with the pointer, so the zero bytes inside an IFF image do not cut it short.
// A refused image gives an empty Catalog, which compares equal to nullptr.
Catalog from(const std::string &bytes) {
    return Catalog(catalog_from_data(bytes.data(), bytes.size()));
}

// The strings of a catalog by id until the first absent one.
std::vector<std::string> strings_of(qmCatalog *c) {
    std::vector<std::string> out;
    // The null default is what tells an absent id from an empty string. This suits text catalogs,
    // whose ids run on from 0; a catalog with gaps in its ids would be cut off at the first gap.
    for (int id = 0;; id++) {
        const char *s = catalog_get_string(c, id, nullptr);
        if (!s) return out;
        out.push_back(s);
    }
}

using Strings = std::vector<std::string>;

// The strings are the complete expected list, so a surplus string fails a case just as a missing
// one does.
struct TextCase {
    const char *name;
    std::string bytes;
    Strings strings;
};

TEST(TextCatalog, LinesCommentsAndEscapes) {
    // The doubled backslashes reach the parser as single ones. An octal escape takes at most three
    // digits: \0108 is the byte 8 followed by the character 8. The unknown escape \x leaves a lone
    // backslash and drops the x. A comment after text takes its line break with it, so "Hello ;
    // greeting" and "World" join to "Hello World", the blank before the semicolon staying. Some
    // literals are split because C++ would otherwise read the next character as a further hex
    // digit.
    const TextCase cases[] = {
        {"comment line, then a word", "; translation of the player\n\nWord\n", {"Word"}},
        {"blank lines are not counted", "one\n\n \t\ntwo\r\nthree", {"one", "two", "three"}},
        {"escaped line break", "first\\nsecond\n", {"first\nsecond"}},
        {"escapes",
         "\\t\\r\\\"\\'\\;\\\\|\\101\\0108|\\x\n",
         {"\t\r\"';\\|A\x08"
          "8|\\"}},
        {"continued line", "ab\\\ncd\nef\\\r\ngh\n", {"abcd", "efgh"}},
        {"comment ends no string", "Hello ; greeting\nWorld\n\nnext\n", {"Hello World", "next"}},
        {"byte order mark",
         "\xEF\xBB\xBF"
         "Fehler\n",
         {"Fehler"}},
        {"backslash at the end", "end\\", {"end\\"}},
        {"leading blanks stay", "  indented\n", {"  indented"}},
    };
    for (const TextCase &c : cases) {
        Catalog cat = from(c.bytes);
        // Checked first because a null catalog answers every lookup with the default, so
        // strings_of would return an empty list and hide the reason.
        ASSERT_NE(cat, nullptr) << c.name;
        EXPECT_EQ(strings_of(cat.get()), c.strings) << c.name;
    }
}

TEST(TextCatalog, NoStringsIsNoCatalog) {
    for (const char *bytes : {"", "\n\n", "; only a comment\n  \t\n", "\xEF\xBB\xBF"})
        EXPECT_EQ(from(bytes), nullptr) << bytes;
}

TEST(TextCatalog, LookupFallsBackToTheDefault) {
    Catalog cat = from("zero\none\n");
    // With two strings the valid ids are 0 and 1, so 2 is the first one past the end and -1 lies
    // below the range. A null catalog also gives the default, so callers can look up messages
    // without knowing whether a catalog was opened.
    EXPECT_STREQ(catalog_get_string(cat.get(), 1, "def"), "one");
    EXPECT_STREQ(catalog_get_string(cat.get(), 2, "def"), "def");
    EXPECT_STREQ(catalog_get_string(cat.get(), -1, "def"), "def");
    EXPECT_STREQ(catalog_get_string(nullptr, 0, "def"), "def");
    catalog_close(nullptr);
}

// --- IFF catalogs ---

void put32(std::string &s, uint32_t v) {
    // Most significant byte first, as IFF stores its numbers: 24 becomes 00 00 00 18.
    for (int shift = 24; shift >= 0; shift -= 8)
        s += char((v >> shift) & 0xFF);
}

// The text is given without its terminating zero, which iff() adds, and the ids may leave gaps.
struct Entry {
    uint32_t id;
    std::string text;
};

// FORM CTLG with an FVER chunk, optional chunks between, and a STRS chunk of the entries; the length
// of an entry can be forced to test a malformed one.
std::string iff(const std::vector<Entry> &entries, const std::string &between = "",
                std::optional<uint32_t> bad_length = std::nullopt, bool end_mark = false) {
    std::string strs;
    for (const Entry &e : entries) {
        put32(strs, e.id);
        // The length counts the terminating zero but not the padding: "Fehler" has length 7 and
        // takes 8 bytes.
        const uint32_t length = uint32_t(e.text.size() + 1);
        // Compared by address, so the forced length lands on the last entry alone and the ones
        // before it stay readable.
        put32(strs, bad_length && &e == &entries.back() ? *bad_length : length);
        strs += e.text;
        strs += '\0';
        // The id and length take 8 bytes, so padding the whole buffer to a multiple of 4 also
        // aligns the next entry.
        while (strs.size() % 4)
            strs += '\0';
    }
    if (end_mark) put32(strs, 0xFFFFFFFF);
    std::string body = "CTLG" + between + "FVER";
    put32(body, 24);
    // 23 characters and the literal's own terminating zero make up the 24 bytes announced above.
    body += std::string("$VER: test.catalog 1.0 ", 24);
    body += "STRS";
    put32(body, uint32_t(strs.size()));
    body += strs;
    // Added after the STRS length was written, so these zeros lie outside that chunk, though the
    // FORM size below counts them.
    while (body.size() < 100)
        body += '\0'; // an IFF catalog is longer than 100 bytes
    std::string file = "FORM";
    put32(file, uint32_t(body.size()));
    return file + body;
}

TEST(IffCatalog, EntriesByIdAndTheDefault) {
    Catalog cat = from(iff({{0, "Fehler"}, {95, "fertig"}, {402, "Gr\xFC\xDF"}}));
    ASSERT_NE(cat, nullptr);
    EXPECT_STREQ(catalog_get_string(cat.get(), 0, "Error"), "Fehler");
    EXPECT_STREQ(catalog_get_string(cat.get(), 95, "done"), "fertig");
    EXPECT_STREQ(catalog_get_string(cat.get(), 7, "default"), "default");
    // ISO 8859-1 in the file; UTF-8 in UTF-8 mode, as stored in the legacy mode
    EXPECT_STREQ(catalog_get_string(cat.get(), 402, nullptr), "Gr\xC3\xBC\xC3\x9F");
    // The same open catalog gives both encodings, so the mode counts at lookup and not at loading.
    // It is a global: it has to go back to 1 or later tests would compare against the wrong bytes.
    text_utf8_mode = 0;
    EXPECT_STREQ(catalog_get_string(cat.get(), 402, nullptr), "Gr\xFC\xDF");
    text_utf8_mode = 1;
    EXPECT_STREQ(catalog_get_string(cat.get(), 402, nullptr), "Gr\xC3\xBC\xC3\x9F");
}

TEST(TextCatalog, LegacyModeConverts) {
    // The reverse of the IFF case: the file holds UTF-8 and the legacy mode needs the conversion,
    // C3 BC becoming FC. The last lookup shows that the converted text has not replaced the stored
    // one.
    Catalog cat = from("Gr\xC3\xBC\xC3\x9F\n");
    text_utf8_mode = 0;
    EXPECT_STREQ(catalog_get_string(cat.get(), 0, nullptr), "Gr\xFC\xDF");
    text_utf8_mode = 1;
    EXPECT_STREQ(catalog_get_string(cat.get(), 0, nullptr), "Gr\xC3\xBC\xC3\x9F");
}

TEST(IffCatalog, MalformedFiles) {
    std::string not_ctlg = iff({{0, "x"}});
    // Offset 8 is the form type, after "FORM" and the four size bytes.
    not_ctlg.replace(8, 4, "FTXT");
    std::string chunk_between = iff({{0, "x"}}, "ANNO\0\0\0\0");
    std::string no_strs = iff({{0, "x"}});
    no_strs.replace(no_strs.find("STRS"), 4, "STRX");
    // Each image still begins with FORM and is longer than 100 bytes, so it must be refused and
    // not read as a text catalog, which would yield a string.
    for (const std::string &bad : {not_ctlg, chunk_between, no_strs})
        EXPECT_EQ(from(bad), nullptr);

    // lengths that would leave the file: the walk stops and the default is returned
    for (uint32_t length : {0xFFFFFFFFu, 0x7FFFFFF0u, 5000u}) {
        // The bad length sits on entry 2. Id 1 is found before the walk gets there, while looking
        // for id 3 has to step over it. The largest value would wrap a 32-bit addition, the next
        // is close to the signed limit, and 5000 is simply past the end.
        Catalog cat = from(iff({{1, "one"}, {2, "two"}}, "", length));
        ASSERT_NE(cat, nullptr);
        EXPECT_STREQ(catalog_get_string(cat.get(), 1, "d"), "one");
        EXPECT_STREQ(catalog_get_string(cat.get(), 3, "d"), "d");
    }
    // the walk stops at the end mark
    Catalog marked = from(iff({{1, "one"}}, "", std::nullopt, true));
    EXPECT_STREQ(catalog_get_string(marked.get(), 1, "d"), "one");
    EXPECT_STREQ(catalog_get_string(marked.get(), 2, "d"), "d");
}

TEST(IffCatalog, OneHundredBytesIsATextCatalog) {
    std::string file = iff({{0, "x"}});
    // The image is 108 bytes: 8 of header and a body padded to 100. Cut to 100 it still starts
    // with FORM but is no longer above the limit. The comparison stops after four characters
    // because binary size bytes follow.
    file.resize(100);
    Catalog cat = from(file);
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(std::strncmp(catalog_get_string(cat.get(), 0, ""), "FORM", 4), 0);
}

// --- the catalog of the system language ---

// A scratch directory as current directory, and the language taken from LANG alone.
class LanguageCatalogs : public ::testing::Test {
  protected:
    fs::path dir;
    std::string saved_cwd;
    // An empty optional marks a variable that was not set, which differs from one set to an empty
    // string; TearDown unsets the former and restores the latter.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;
    decltype(catalog_linked_resolve) saved_resolve = nullptr;

    void SetUp() override {
        // The first three take precedence over LANG, so any left from the caller's environment
        // would override the language a test sets.
        for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char *v = std::getenv(name);
            saved_env.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
        saved_cwd = fs::current_path().string();
        // The process id keeps test programs running at the same time out of each other's
        // directory.
        dir = fs::temp_directory_path() / ("qm_catalogs_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        fs::current_path(dir);
        catalogs_install();
        // a player started earlier in this process installed the dos library's lookup
        saved_resolve = catalog_linked_resolve;
        catalog_linked_resolve = nullptr;
    }
    void TearDown() override {
        catalog_linked_resolve = saved_resolve;
        player_catalog_close();
        qmos_set_catalog_reader(nullptr);
        // Leave the directory before deleting it, or later tests would start in one that no longer
        // exists.
        fs::current_path(saved_cwd);
        fs::remove_all(dir);
        for (auto &[name, value] : saved_env) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void write(const fs::path &relative, const std::string &bytes) {
        fs::create_directories((dir / relative).parent_path());
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before a test opens it. An existing file is overwritten.
        std::ofstream(dir / relative, std::ios::binary) << bytes;
    }
    // A text catalog whose line for message id gives the text.
    static std::string text_catalog_with(int id, const std::string &text) {
        std::string out = "; test catalog\n";
        // Each filler line uses up one id: for id 2 the text follows two "-" lines. They cannot be
        // blank, since blank lines are not counted.
        for (int i = 0; i < id; i++)
            out += "-\n";
        return out + text + "\n";
    }
};

TEST_F(LanguageCatalogs, GermanCatalogReplacesErrorAndEnglishIgnoresIt) {
    write("Catalogs/deutsch/Quillmere.catalog", text_catalog_with(MSG_ERROR, "Fehler"));
    char printed[256];

    ::setenv("LANG", "de_DE.UTF-8", 1);
    player_catalog_open(nullptr);
    ASSERT_NE(player_catalog(), nullptr);
    format_printed_error("Wrong arguments specified!", nullptr, 0, 0, printed, sizeof printed);
    EXPECT_STREQ(printed, "\nFehler: Wrong arguments specified!\n");
    player_catalog_close();
    format_printed_error("x", nullptr, 0, 0, printed, sizeof printed);
    EXPECT_STREQ(printed, "\nError: x\n");

    ::setenv("LANG", "en_GB.UTF-8", 1);
    // The German file is still on disk, so a null catalog here shows that English does not pick it
    // up.
    player_catalog_open(nullptr);
    EXPECT_EQ(player_catalog(), nullptr);
    format_printed_error("x", nullptr, 0, 0, printed, sizeof printed);
    EXPECT_STREQ(printed, "\nError: x\n");
}

TEST_F(LanguageCatalogs, SearchOrderOfTheFolders) {
    ::setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(catalog_open(nullptr, "app.catalog", nullptr), nullptr);
    write("Catalogs/deutsch/app.catalog", "nativ\n");
    // Opened through the qmos functions this time, which must reach the same catalogs; at this
    // point the folder with the language's own name is the only one holding the file.
    Catalog native(qmos_open_catalog(nullptr, "app.catalog", nullptr));
    ASSERT_NE(native, nullptr);
    EXPECT_STREQ(qmos_catalog_string(native.get(), 0, ""), "nativ");
    write("Catalogs/german/app.catalog", "english name first\n");
    Catalog english(catalog_open(nullptr, "app.catalog", nullptr));
    EXPECT_STREQ(catalog_get_string(english.get(), 0, ""), "english name first");
    // the first file that opens is taken, even when it holds no strings
    write("Catalogs/german/app.catalog", "\n");
    // The deutsch folder still holds "nativ", so null shows that the search does not go on after
    // an empty file.
    EXPECT_EQ(catalog_open(nullptr, "app.catalog", nullptr), nullptr);
    // a language without a catalog, and an unknown one
    ::setenv("LANG", "fr_FR.UTF-8", 1);
    EXPECT_EQ(catalog_open(nullptr, "app.catalog", nullptr), nullptr);
    ::setenv("LANG", "xx_XX.UTF-8", 1);
    // An unknown language does not fall back to the english folder either.
    write("Catalogs/english/app.catalog", "x\n");
    EXPECT_EQ(catalog_open(nullptr, "app.catalog", nullptr), nullptr);
}

TEST_F(LanguageCatalogs, LinkedTreesGoThroughTheDosLibrary) {
    ::setenv("LANG", "de_DE.UTF-8", 1);
    write("Catalogs/german/linked.catalog", "on disk\n");
    // Its address serves as a non-null tree; the lookup below ignores the pointer.
    int tree = 0;
    // until the dos library installs its lookup, a linked tree yields no catalog
    EXPECT_EQ(catalog_open(nullptr, "linked.catalog", &tree), nullptr);
    write("elsewhere/linked.data", "from the tree\n");
    // The lookup gets a path inside the tree, without the Catalogs folder, and writes the file to
    // open into the buffer, returning 0. Any other path gets a nonzero code, so the german
    // folder's path is refused and the catalog must come from the deutsch one.
    catalog_linked_resolve = [](qmVmState *, void *, const char *path, int, char *buffer, int size) {
        if (std::strcmp(path, "deutsch/linked.catalog") != 0) return 1045;
        std::snprintf(buffer, size_t(size), "elsewhere/linked.data");
        return 0;
    };
    Catalog cat(catalog_open(nullptr, "linked.catalog", &tree));
    catalog_linked_resolve = nullptr;
    ASSERT_NE(cat, nullptr);
    EXPECT_STREQ(catalog_get_string(cat.get(), 0, ""), "from the tree");
}

} // namespace
