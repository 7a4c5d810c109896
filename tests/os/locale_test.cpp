// The user's environment as the OS layer sees it: language and country ids from the locale variables and
// their tables, the catalog forwarders before and after a reader is installed, temporary names, the
// standard button sets, random bytes and console output in the legacy encoding.
#include "os/qmos.h"
#include "os/qmos_locale.h"

#include "charset/encoding.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Language and country are looked up independently, so one can miss while the other hits: "fil_PH"
// gives 18 with 185, "en_XX" gives 0 with 38. 18 and 38 are the answers for no match. Case counts
// ("DE" misses), and the hyphen in "pt-BR" still yields the language but no country.
TEST(QmosLocale, LanguageAndCountryIdsOfIdentifiers) {
    const struct {
        const char *identifier;
        int language;
        int country;
    } cases[] = {
        {"de", 1, 38},       {"pt-BR", 6, 38},    {"pt_BR", 6, 5}, {"xx", 18, 38},    {"en_GB", 0, 0},
        {"en_UK", 0, 0},     {"en", 0, 38},       {"en_US", 0, 1}, {"el_GR", 13, 12}, {"de_CH", 1, 29},
        {"zu_ZA", 183, 206}, {"en_XX", 0, 38},    {"en_", 0, 38},  {"en_G", 0, 38},   {"", 18, 38},
        {"d", 18, 38},       {"fil_PH", 18, 185}, // a three-letter language is no two-letter one
        {"DE", 18, 38},      {"sr_RS", 144, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(qmos_language_id_of(c.identifier), c.language);
        EXPECT_EQ(qmos_country_id_of(c.identifier), c.country);
    }
    EXPECT_EQ(qmos_language_id_of(nullptr), 18);
    EXPECT_EQ(qmos_country_id_of(nullptr), 38);
}

// Restores the four locale variables the test changes.
class QmosLocaleEnv : public ::testing::Test {
  protected:
    // The order matters: the rows of the test below list their values by the same index, as do
    // saved and had.
    static constexpr const char *kVars[4] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    void SetUp() override {
        for (int i = 0; i < 4; i++) {
            const char *v = std::getenv(kVars[i]);
            // The text is copied because a later setenv may invalidate the pointer getenv
            // returned.
            saved[i] = v ? v : "";
            had[i] = v != nullptr;
        }
    }
    // The framework runs this even after a failed assertion in the test body, so the changed
    // variables do not leak into later tests.
    void TearDown() override {
        for (int i = 0; i < 4; i++)
            had[i] ? setenv(kVars[i], saved[i].c_str(), 1) : unsetenv(kVars[i]);
    }
    std::string saved[4];
    // Keeps unset apart from set but empty; saved holds "" for both.
    bool had[4] = {};
};

// The first non-empty variable decides. In the fourth row LANGUAGE is empty, so LC_ALL is used,
// and its "C" means "en" instead of passing on to de_DE. In a LANGUAGE list the first non-empty
// entry wins, as ":pt_BR:pt" shows, and a suffix from "." or "@" is dropped.
TEST_F(QmosLocaleEnv, PreferredLanguageComesFromTheLocaleVariablesInOrder) {
    const struct {
        const char *vars[4]; // LANGUAGE, LC_ALL, LC_MESSAGES, LANG; null unsets
        const char *preferred;
        int language;
        int country;
    } cases[] = {
        {{nullptr, nullptr, nullptr, "de_DE.UTF-8"}, "de_DE", 1, 9},
        {{"fr:de", "sv_SE.UTF-8", nullptr, "de_DE"}, "fr", 4, 38},
        {{":pt_BR:pt", nullptr, nullptr, nullptr}, "pt_BR", 6, 5},
        {{"", "C.UTF-8", "de_DE", "de_DE"}, "en", 0, 38},
        {{nullptr, nullptr, "POSIX", "de_DE"}, "en", 0, 38},
        {{nullptr, "", "sv_SE@euro", "de"}, "sv_SE", 7, 31},
        {{nullptr, nullptr, nullptr, "C"}, "en", 0, 38},
        {{nullptr, nullptr, nullptr, nullptr}, "en", 0, 38},
        {{nullptr, nullptr, nullptr, "ja_JP.eucJP"}, "ja_JP", 81, 130},
        {{nullptr, nullptr, nullptr, "ast_ES.UTF-8"}, "ast_ES", 18, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.preferred);
        // Each row sets or unsets all four, so no value survives from the row before.
        for (int i = 0; i < 4; i++)
            c.vars[i] ? setenv(kVars[i], c.vars[i], 1) : unsetenv(kVars[i]);
        char buf[32];
        EXPECT_EQ(qmos_preferred_language(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, c.preferred);
        EXPECT_EQ(qmos_system_language(), c.language);
        EXPECT_EQ(qmos_system_country(), c.country);
    }
    setenv("LANG", "de_DE", 1);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    // Room for two letters and the terminator: "de_DE" comes back cut to "de", and the call still
    // reports 1.
    char small[3];
    EXPECT_EQ(qmos_preferred_language(small, sizeof small), 1);
    EXPECT_STREQ(small, "de");
}

TEST(QmosLocale, TablesAnswerByIdAndEveryCodeLeadsBackToItsId) {
    int languages = 0, countries = 0;
    // Runs from one below the first id to one above the last, so both edges are probed.
    for (int id = -1; id <= 184; id++) {
        const char *code = nullptr, *english = nullptr;
        const int found = qmos_language_info(id, &code, &english);
        // Id 18 is the answer for an unknown language, so it has no row; 38 plays that part for
        // countries below.
        EXPECT_EQ(found, id >= 0 && id <= 183 && id != 18) << id;
        if (!found) {
            EXPECT_EQ(qmos_language_english_name(id), nullptr);
            continue;
        }
        languages++;
        EXPECT_EQ(qmos_language_id_of(code), id) << code;
        EXPECT_STREQ(qmos_language_english_name(id), english);
    }
    for (int id = -1; id <= 233; id++) {
        const char *a2 = nullptr, *a3 = nullptr;
        const int found = qmos_country_info(id, &a2, &a3);
        EXPECT_EQ(found, id >= 0 && id <= 232 && id != 38) << id;
        if (!found) continue;
        countries++;
        // Countries are looked up through a whole identifier, so a language part that matches
        // nothing is put in front of the code.
        EXPECT_EQ(qmos_country_id_of((std::string("xx_") + a2).c_str()), id) << a2;
        EXPECT_EQ(std::strlen(a3), 3u);
    }
    // Ids 0 to 183 without 18 make 183; ids 0 to 232 without 38 make 232.
    EXPECT_EQ(languages, 183);
    EXPECT_EQ(countries, 232); // id 0 has two rows, GB and UK

    const struct {
        int id;
        // A null native means that no native name is expected. The Czech one is split into two
        // literals because a hex escape swallows every hex digit after it, and the "e" would join
        // "\x8D".
        const char *code, *english, *native;
    } rows[] = {
        {0, "en", "english", "english"},
        {1, "de", "german", "deutsch"},
        {14, "cs", "czech",
         "\xC4\x8D"
         "e\xC5\xA1tina"},
        {16, "hr", "croatian", "hrvatski"},
        {17, "ru", "russian", nullptr},
        {87, "km", "centralkhmer", nullptr},
        {183, "zu", "zulu", nullptr},
    };
    for (const auto &r : rows) {
        const char *code, *english;
        // Asserted, not just expected: the two pointers are uninitialised and are read next.
        ASSERT_EQ(qmos_language_info(r.id, &code, &english), 1);
        EXPECT_STREQ(code, r.code);
        EXPECT_STREQ(english, r.english);
        if (r.native)
            EXPECT_STREQ(qmos_language_native_name(r.id), r.native);
        else
            EXPECT_EQ(qmos_language_native_name(r.id), nullptr);
    }
    const char *a2, *a3;
    ASSERT_EQ(qmos_country_info(0, &a2, &a3), 1);
    EXPECT_STREQ(a2, "GB");
    EXPECT_STREQ(a3, "GBR");
    ASSERT_EQ(qmos_country_info(12, &a2, &a3), 1);
    EXPECT_STREQ(a3, "GRE");
    EXPECT_EQ(qmos_language_native_name(18), nullptr);
}

// A stand-in reader that proves the forwarders hand everything through.
struct FakeCatalog {
    int closed = 0;
};
FakeCatalog g_fake;
// Answers only if name and linked both arrive unchanged. The returned handle is really g_fake,
// which fake_close casts back.
qmCatalog *fake_open(qmVmState *, const char *name, void *linked) {
    return std::strcmp(name, "app.catalog") == 0 && linked == &g_fake ? reinterpret_cast<qmCatalog *>(&g_fake)
                                                                      : nullptr;
}
// Only id 7 is translated; other ids return the caller's text, so the test can tell a translation
// from the fallback.
const char *fake_string(qmCatalog *c, int id, const char *text) {
    return c && id == 7 ? "sieben" : text;
}
// Dereferences its argument, so a null catalog must be stopped by the forwarder.
void fake_close(qmCatalog *c) {
    reinterpret_cast<FakeCatalog *>(c)->closed++;
}

TEST(QmosLocale, CatalogCallsGoToTheInstalledReader) {
    // Without a reader, opening gives null, a string falls back to the given text, and closing
    // null does nothing.
    qmos_set_catalog_reader(nullptr);
    EXPECT_EQ(qmos_open_catalog(nullptr, "app.catalog", &g_fake), nullptr);
    EXPECT_STREQ(qmos_catalog_string(nullptr, 7, "seven"), "seven");
    qmos_close_catalog(nullptr);

    const qmos_catalog_reader reader = {fake_open, fake_string, fake_close};
    qmos_set_catalog_reader(&reader);
    qmCatalog *c = qmos_open_catalog(nullptr, "app.catalog", &g_fake);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(qmos_catalog_string(c, 7, "seven"), "sieben");
    EXPECT_STREQ(qmos_catalog_string(c, 8, "eight"), "eight");
    qmos_close_catalog(nullptr); // no catalog: the reader is not bothered
    qmos_close_catalog(c);
    EXPECT_EQ(g_fake.closed, 1);
    // reader is a local of this test, so it is uninstalled before it goes out of scope.
    qmos_set_catalog_reader(nullptr);
}

TEST(QmosLocale, ButtonSetsAreRecognisedCaseInsensitively) {
    const struct {
        const char *text;
        int kind; // -1: the script's own buttons
    } cases[] = {
        {"OK", 3},
        {"ok", 3},
        {"OK|Cancel", 0},
        {"yes|no", 1},
        {"YES|NO|CANCEL", 2},
        {"Yes|No|Maybe", -1},
        {"Yes|No|", -1},
        {"OK ", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *text = c.text;
        // 99 is no valid kind, so finding it afterwards proves that a failed parse wrote nothing.
        int kind = 99;
        EXPECT_EQ(qmos_parse_button_set(&text, &kind), c.kind >= 0);
        if (c.kind >= 0) {
            EXPECT_EQ(kind, c.kind);
            // A recognised set is consumed by nulling the text; otherwise the very same pointer
            // must remain, since this macro compares addresses, not contents.
            EXPECT_EQ(text, nullptr);
        } else {
            EXPECT_EQ(kind, 99);
            EXPECT_EQ(text, c.text);
        }
    }
    const char *none = nullptr;
    int kind = 99;
    EXPECT_EQ(qmos_parse_button_set(&none, &kind), 0);
    EXPECT_EQ(kind, 99);
}

TEST(QmosLocale, RandomBytesFillTheWholeBuffer) {
    EXPECT_EQ(qmos_random_bytes(nullptr, 0), 1);
    // Zeroed first, so that bytes the call fails to write show up as zeros in the tail check.
    unsigned char a[64] = {}, b[64] = {};
    EXPECT_EQ(qmos_random_bytes(a, sizeof a), 1);
    EXPECT_EQ(qmos_random_bytes(b, sizeof b), 1);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_NE(a[63] | a[62] | a[61] | a[60], 0); // the tail is written too (odds of failing: 2^-32)
}

// Captures standard output while body runs.
template <typename F> std::string capture_stdout(F body) {
    // Text already buffered must leave before the switch, or it would end up in the captured
    // output.
    std::fflush(stdout);
    char path[] = "/tmp/qmos_console_XXXXXX";
    // Replaces the X's in path with the real name, which unlink needs later.
    int fd = mkstemp(path);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    body();
    // Must come before stdout is restored, or buffered output of body would miss the file.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    // The duplicated descriptors share one file offset, which stands at the end after the writes.
    lseek(fd, 0, SEEK_SET);
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(fd);
    unlink(path);
    return out;
}

TEST(QmosLocale, ConsoleConvertsLegacyTextToUtf8) {
    text_utf8_mode = 0;
    std::string out = capture_stdout([] { qmos_console_printf("%s=%d%c|\n", "caf\xE9", 5, 0); });
    // The explicit length keeps the zero byte printed by %c: five bytes of "café" in UTF-8, then
    // "=5", the zero, "|" and the newline make 10.
    EXPECT_EQ(out, std::string("caf\xC3\xA9=5\0|\n", 10));
    text_utf8_mode = 1;
    // In UTF-8 mode the bytes must pass unchanged; converting again would turn C3 A9 into four
    // bytes.
    out = capture_stdout([] { qmos_console_printf("%s\n", "caf\xC3\xA9"); });
    EXPECT_EQ(out, "caf\xC3\xA9\n");
    EXPECT_EQ(qmos_monitor_directory("/tmp", 0), nullptr);
    qmos_end_monitor(nullptr);
}

// Temporary names are made in a private directory of the test, emptied and removed at the end.
class QmosLocaleTemp : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qmos_temp_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        qmos_set_temp_dir(dir.c_str());
    }
    void TearDown() override {
        // Reset first, so later tests do not create names in the directory about to be removed.
        qmos_set_temp_dir(nullptr);
        text_utf8_mode = 1;
        // FTW_DEPTH visits contents before their directory, so remove finds it empty; FTW_PHYS
        // keeps the walk from following symbolic links.
        nftw(
            dir.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    // Skips names starting with a dot, which leaves out "." and ".."; a directory that cannot be
    // opened counts as 0.
    int entries() const {
        int n = 0;
        if (DIR *d = opendir(dir.c_str())) {
            while (const dirent *e = readdir(d))
                n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    }
    std::string dir;
};

TEST_F(QmosLocaleTemp, TemporaryFilesAreNewPrivateAndUnique) {
    char a[PATH_MAX], b[PATH_MAX];
    ASSERT_EQ(qmos_temp_file_name(a, sizeof a), 1);
    ASSERT_EQ(qmos_temp_file_name(b, sizeof b), 1);
    EXPECT_STRNE(a, b);
    const std::string prefix = dir + "/quillmere.";
    for (const char *name : {a, b}) {
        EXPECT_EQ(std::string(name).substr(0, prefix.size()), prefix);
        // Six generated characters follow the prefix.
        EXPECT_EQ(std::strlen(name), prefix.size() + 6);
        struct stat st;
        ASSERT_EQ(stat(name, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    char d[PATH_MAX];
    ASSERT_EQ(qmos_temp_dir_name(d, sizeof d), 1);
    struct stat st;
    ASSERT_EQ(stat(d, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Two files and one directory; the failed calls below must leave this count alone.
    EXPECT_EQ(entries(), 3);

    // A buffer too small for the name leaves neither a name nor a file behind.
    char small[12];
    EXPECT_EQ(qmos_temp_file_name(small, sizeof small), 0);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(qmos_temp_dir_name(small, sizeof small), 0);
    EXPECT_EQ(entries(), 3);
}

TEST_F(QmosLocaleTemp, TheTemporaryDirectoryOption) {
    char name[PATH_MAX];
    // The argument string dies with this statement, so the test relies on the setter keeping its
    // own copy.
    qmos_set_temp_dir((dir + "/").c_str()); // a trailing separator is not doubled
    ASSERT_EQ(qmos_temp_file_name(name, sizeof name), 1);
    // 11 is the length of "/quillmere."; the 13 further down adds a slash and the one-byte \xE9.
    EXPECT_EQ(std::string(name).substr(0, dir.size() + 11), dir + "/quillmere.");

    qmos_set_temp_dir((dir + "/missing").c_str());
    // A missing directory is not created; the call fails.
    EXPECT_EQ(qmos_temp_file_name(name, sizeof name), 0);

    // In the legacy mode the option and the name are ISO 8859-1; the system sees UTF-8.
    ASSERT_EQ(mkdir((dir + "/\xC3\xA9").c_str(), 0700), 0);
    text_utf8_mode = 0;
    qmos_set_temp_dir((dir + "/\xE9").c_str());
    ASSERT_EQ(qmos_temp_file_name(name, sizeof name), 1);
    EXPECT_EQ(std::string(name).substr(0, dir.size() + 13), dir + "/\xE9/quillmere.");
    // Joins the UTF-8 directory with the last component of the returned name, to find the file
    // under the name the system has.
    std::string on_disk = dir + "/\xC3\xA9" + (std::strrchr(name, '/'));
    EXPECT_EQ(access(on_disk.c_str(), F_OK), 0);

    // Null and the empty string both bring back the default.
    qmos_set_temp_dir(nullptr);
    EXPECT_STREQ(qmos_get_temp_dir(), "/tmp");
    qmos_set_temp_dir("");
    EXPECT_STREQ(qmos_get_temp_dir(), "/tmp");
}

// A leading dot is refused, which covers "." and "..", and so are both slash and backslash
// anywhere; dots inside a name, as in "a..b", are accepted.
TEST(QmosLocale, NamesFromOutsideDataAreCheckedBeforeTheyBecomePathComponents) {
    const struct {
        const char *name;
        int safe;
    } cases[] = {
        {"plugin.qmp", 1}, {"a..b", 1}, {"", 0},     {".", 0},    {"..", 0},
        {".hidden", 0},    {"a/b", 0},  {"a\\b", 0}, {"../x", 0}, {"/etc", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qmos_safe_name_component(c.name), c.safe) << c.name;
    // Null is refused just like the empty name.
    EXPECT_EQ(qmos_safe_name_component(nullptr), 0);
}

} // namespace
