// The tables of the system library that hold paths, from folders whose names ISO 8859-1 can spell
// ("café") and cannot ("ŝ", "日本"), in both text modes: GetSystemInfo's folders and GetPlugins' plug-in
// paths are given as the script writes them, and a path the mode cannot spell is left out of its table
// while the rest stays.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "charset/encoding.h"
#include "os/qmos.h"
#include "plugins/plugins.h"
#include "tables_fixture.h"

using qmh::NIL;
using qmh::S;
using qmh::Value;

namespace {

namespace fs = std::filesystem;

const char *const folder_names[] = {"caf\xC3\xA9", "\xC5\x9D", "\xE6\x97\xA5\xE6\x9C\xAC"};

struct UnspellablePaths : TablesLib {
    fs::path tmp;
    void SetUp() override {
        TablesLib::SetUp();
        char pattern[] = "/tmp/qm_unspellable_XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        tmp = pattern;
        for (const char *name : folder_names)
            fs::create_directory(tmp / name);
    }
    void TearDown() override {
        unload_all_plugins();
        text_utf8_mode = 1;
        TablesLib::TearDown();
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    // The system's path as the script writes it in the mode; false where the mode cannot spell it.
    static bool spelled(const std::string &system_path, bool latin1, std::string *out) {
        if (!latin1) {
            *out = system_path;
            return true;
        }
        if (!utf8_fits_latin1(system_path.data(), system_path.size())) return false;
        char *narrow = utf8_to_latin1(system_path.c_str(), 0);
        *out = narrow;
        std::free(narrow);
        return true;
    }
};

// HOME in each folder: the folders under it ("userhome", "mydocuments", "appdata", "preferences") are
// there as the script spells them, or left out where it cannot, and those elsewhere stay (before, the
// whole table was refused with 1303 where "preferences" could not be spelled).
TEST_F(UnspellablePaths, SystemInfoLeavesOutTheFoldersItCannotSpell) {
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("TMPDIR");
    const struct {
        const char *key, *below_home;
    } under_home[] = {{"userhome", ""},
                      {"mydocuments", "/Documents"},
                      {"appdata", "/.local/share"},
                      {"preferences", "/.local/share/VarnholtStudios/Quillmere/Preferences"}};
    for (const bool latin1 : {false, true})
        for (const char *name : folder_names) {
            SCOPED_TRACE(std::string(latin1 ? "ISO 8859-1, " : "UTF-8, ") + name);
            const std::string home = (tmp / name).string();
            setenv("HOME", home.c_str(), 1);
            text_utf8_mode = latin1 ? 0 : 1;
            const qmh::Result r = tcall("getsysteminfo", {});
            text_utf8_mode = 1;
            ASSERT_TRUE(r.ok()) << r;
            for (const auto &k : under_home) {
                std::string shown;
                const bool can = spelled(home + k.below_home, latin1, &shown);
                EXPECT_EQ(get("r1", S(k.key)), can ? S(shown) : NIL) << k.key;
            }
            EXPECT_EQ(get("r1", S("programfiles")), S("/usr/bin"));
            EXPECT_EQ(get("r1", S("tempfiles")), S("/tmp/"));
            EXPECT_EQ(get("r1", S("appbundle")).type, QM_TSTRING);
        }
}

// A plug-in loaded from each folder: its record's "path" is the file's path as the script writes it, so
// that it names the plug-in's file (before, the 8-bit mode got the system's UTF-8 bytes, another name),
// or the record goes without it where the mode cannot spell it; the other fields stay.
TEST_F(UnspellablePaths, PluginPathsAreSpelledAsTheScriptWritesThemOrLeftOut) {
    for (const char *name : folder_names) {
        auto *handle = static_cast<pluginhandleinfo *>(qmos_alloc(sizeof(pluginhandleinfo), 1));
        auto *info = static_cast<qmPluginInfo *>(qmos_alloc(sizeof(qmPluginInfo), 1));
        info->modulename = "fake";
        info->name = "fake plug-in";
        handle->info = info;
        qmPluginNode *node = nullptr;
        ASSERT_EQ(adopt_bound_plugin(handle, "fake.qmp", (tmp / name / "fake.qmp").c_str(), &node), 0);
    }
    for (const bool latin1 : {false, true}) {
        text_utf8_mode = latin1 ? 0 : 1;
        const qmh::Result r = tcall("getplugins", {});
        text_utf8_mode = 1;
        ASSERT_TRUE(r.ok()) << r;
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(std::string(latin1 ? "ISO 8859-1, " : "UTF-8, ") + folder_names[i]);
            alias("p", "r1", qmh::N(i));
            std::string shown;
            const bool can = spelled((tmp / folder_names[i] / "fake.qmp").string(), latin1, &shown);
            EXPECT_EQ(get("p", S("path")), can ? S(shown) : NIL);
            EXPECT_EQ(get("p", S("name")), S("fake plug-in"));
            EXPECT_EQ(get("p", S("modulename")), S("fake"));
        }
    }
}

} // namespace
