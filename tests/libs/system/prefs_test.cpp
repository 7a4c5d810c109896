// LoadPrefs, SavePrefs and DeletePrefs in process: the file's place under XDG_DATA_HOME (or HOME), the
// JSON and "PRFS" forms and how the adapter option picks between them, defaults that stay, identifiers
// that are refused, corrupt files with their errors, and saves that fail without touching the old file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libs/system/prefs.h"
#include "libs/system/system_fixture.h"
#include "runtime/services.h"
#include "test_util/long_paths.h"
#include "test_util/tempdir.h"

namespace {

using qmh::B;
using qmh::N;
using qmh::NIL;
using qmh::S;
using qmh::Value;

std::string identifier;

const char *test_applet_text(int which) {
    return which == APPLET_TEXT_IDENTIFIER ? identifier.c_str() : "";
}

// Restores an environment variable when the test ends.
struct SavedEnv {
    std::string name;
    bool had;
    std::string value;
    explicit SavedEnv(const char *n)
        : name(n), had(std::getenv(n) != nullptr), value(had ? std::getenv(n) : "") {}
    ~SavedEnv() {
        if (had)
            setenv(name.c_str(), value.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

using Fields = std::vector<std::pair<std::string, Value>>;

class Prefs : public SystemLib, public test_util::TempDir {
  protected:
    void SetUp() override {
        SystemLib::SetUp();
        make_dir("/tmp/qm-prefs-XXXXXX");
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        identifier = "org.example.prefs";
        applet_text = test_applet_text;
    }
    void TearDown() override {
        applet_text = nullptr;
        remove_dir();
        SystemLib::TearDown();
    }

    std::string folder() const { return dir + "/data/VarnholtStudios/Quillmere/Preferences"; }
    std::string prefs_path() const { return folder() + "/" + identifier; }
    std::string contents() const { return read_file(prefs_path()); }
    static std::string read_file(const std::string &p) {
        std::string data;
        if (FILE *f = std::fopen(p.c_str(), "rb")) {
            for (int c; (c = std::fgetc(f)) != EOF;)
                data += char(c);
            std::fclose(f);
        }
        return data;
    }
    void write_prefs(const std::string &data) {
        char path[PREFS_PATH_SIZE];
        ASSERT_EQ(prefs_file_path(path, sizeof path, ERR_WRITEFILE), 0);
        FILE *f = std::fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    std::set<std::string> folder_entries() const {
        std::set<std::string> names;
        if (DIR *d = opendir(folder().c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
            closedir(d);
        }
        return names;
    }

    // The global "t": a table of the fields, and with `list` also t.list = {10, 20}.
    void set_table(const Fields &fields, bool list = false) {
        qmVmState *L = e.state();
        vm_new_table(L);
        for (const auto &[k, v] : fields) {
            vm_push_string(L, k.c_str());
            e.push(v);
            vm_set_field(L, -3);
        }
        if (list) {
            vm_push_string(L, "list");
            vm_new_table(L);
            for (int i = 0; i < 2; i++) {
                vm_push_number(L, 10 * (i + 1));
                vm_direct_set_index(L, -2, i);
            }
            vm_set_field(L, -3);
        }
        vm_push_string(L, "t");
        vm_insert(L, -2);
        vm_set_field(L, VM_GLOBALS_INDEX);
    }
    Value field(const char *key, int index = -1) {
        qmVmState *L = e.state();
        const int base = vm_get_top(L);
        vm_push_string(L, "t");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_string(L, key);
        vm_get_field(L, -2);
        if (index >= 0) vm_direct_get_index(L, -1, index);
        Value v = e.value_at(-1);
        vm_set_top(L, base);
        return v;
    }
    // Calls the command with the global t (unless no_table) and an options table naming the adapter.
    int prefs(const char *command, const char *adapter = nullptr, bool no_table = false) {
        qmVmState *L = e.state();
        script_end_flag = false;
        const int base = vm_get_top(L);
        vm_push_string(L, command);
        vm_get_field(L, VM_GLOBALS_INDEX);
        int n = 0;
        if (!no_table) {
            vm_push_string(L, "t");
            vm_get_field(L, VM_GLOBALS_INDEX);
            n++;
        }
        if (adapter) {
            vm_new_table(L);
            vm_push_string(L, "adapter");
            vm_push_string(L, adapter);
            vm_set_field(L, -3);
            n++;
        }
        const int rc = vm_protected_call(L, n, 0, 0);
        EXPECT_EQ(vm_get_top(L), base) << command;
        vm_set_top(L, base);
        return rc;
    }
};

TEST_F(Prefs, JsonByDefaultReadBackIntoDefaults) {
    set_table({{"a", N(1)}, {"b", S("x")}}, true);
    ASSERT_EQ(prefs("saveprefs"), 0);
    const std::string json = contents();
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json[0], '{') << json;
    EXPECT_NE(json.find("\"b\""), std::string::npos) << json;

    // a key of the file replaces the default; a default the file lacks stays
    set_table({{"a", N(0)}, {"c", N(5)}});
    ASSERT_EQ(prefs("loadprefs"), 0);
    EXPECT_EQ(field("a"), N(1));
    EXPECT_EQ(field("b"), S("x"));
    EXPECT_EQ(field("c"), N(5));
    EXPECT_EQ(field("list", 1), N(20));
}

TEST_F(Prefs, BinaryFormWithInbuiltReadWithoutAdapter) {
    set_table({{"a", N(2.5)}, {"bin", S(std::string("\0\1\2", 3))}}, true);
    ASSERT_EQ(prefs("saveprefs", "InBuilt"), 0);
    EXPECT_EQ(contents().substr(0, 4), "PRFS");
    EXPECT_EQ(contents().back(), '\0'); // the closing tag

    for (const char *adapter : {(const char *)nullptr, "", "inbuilt"}) {
        set_table({});
        ASSERT_EQ(prefs("loadprefs", adapter), 0) << (adapter ? adapter : "none");
        EXPECT_EQ(field("a"), N(2.5));
        EXPECT_EQ(field("bin"), S(std::string("\0\1\2", 3)));
        EXPECT_EQ(field("list", 0), N(10));
    }
    // "default" hands the binary file to the JSON reader, which refuses it
    set_table({});
    EXPECT_EQ(prefs("loadprefs", "default"), ERR_DESERIALIZE);
}

TEST_F(Prefs, AdapterChoosesTheReader) {
    set_table({{"a", N(1)}});
    ASSERT_EQ(prefs("saveprefs"), 0);
    // a JSON file does not start with "PRFS": the serializer named "inbuilt" is looked up, and none is
    EXPECT_EQ(prefs("loadprefs", "inbuilt"), ERR_FINDPLUGIN);
    EXPECT_EQ(prefs("loadprefs", "nosuch"), ERR_FINDPLUGIN);
    EXPECT_STREQ(get_error_string(), "nosuch");
    EXPECT_EQ(prefs("loadprefs", "DEFAULT"), 0);
}

TEST_F(Prefs, MissingFileAndDelete) {
    set_table({{"a", N(7)}});
    EXPECT_EQ(prefs("loadprefs"), 0);
    EXPECT_EQ(field("a"), N(7));
    EXPECT_EQ(prefs("deleteprefs", nullptr, true), 0);

    ASSERT_EQ(prefs("saveprefs"), 0);
    ASSERT_FALSE(contents().empty());
    EXPECT_EQ(prefs("deleteprefs", nullptr, true), 0);
    EXPECT_TRUE(folder_entries().empty());
    // without a file the routine itself reports 1045 with the path
    EXPECT_EQ(load_prefs(e.state(), 0, nullptr), ERR_READFILE);
    EXPECT_EQ(std::string(get_error_string()), prefs_path());
}

// A file that is there but does not open must not pass for a missing one (the defaults would then be
// saved over it).
TEST_F(Prefs, UnopenableFileIsAnError) {
    char path[PREFS_PATH_SIZE];
    ASSERT_EQ(prefs_file_path(path, sizeof path, ERR_READFILE), 0);
    ASSERT_EQ(mkdir(path, 0700), 0);
    set_table({});
    EXPECT_EQ(prefs("loadprefs"), ERR_READFILE);
    EXPECT_EQ(prefs("deleteprefs", nullptr, true), ERR_DELETEFILE);
}

TEST_F(Prefs, IdentifierMissingOrUnsafe) {
    set_table({{"a", N(1)}});
    for (const char *id : {"", "../evil", "a/b", "a\\b", ".hidden", ".", ".."}) {
        identifier = id;
        EXPECT_EQ(prefs("loadprefs"), ERR_WRONGUSAGE) << id;
        EXPECT_EQ(prefs("saveprefs"), ERR_WRONGUSAGE) << id;
        EXPECT_EQ(prefs("deleteprefs", nullptr, true), ERR_WRONGUSAGE) << id;
    }
    applet_text = nullptr;
    EXPECT_EQ(prefs("saveprefs"), ERR_WRONGUSAGE);
    // nothing was written anywhere under the data directory
    EXPECT_FALSE(std::filesystem::exists(dir + "/evil"));
    EXPECT_TRUE(folder_entries().empty());
}

TEST_F(Prefs, ArgumentErrors) {
    qmVmState *L = e.state();
    struct Case {
        const char *what;
        void (*push)(qmVmState *L); // pushes the arguments
        int nargs;
        int code;
    } cases[] = {
        {"none", [](qmVmState *) {}, 0, ERR_MISSINGPARAMTR},
        {"a number", [](qmVmState *L) { vm_push_number(L, 1); }, 1, ERR_TABEXPECTED},
        {"number options", [](qmVmState *L) { vm_new_table(L), vm_push_number(L, 1); }, 2, ERR_TABEXPECTED},
        {"three", [](qmVmState *L) { vm_new_table(L), vm_new_table(L), vm_push_number(L, 1); }, 3,
         ERR_TOOMANYARGS},
        {"Nil options", [](qmVmState *L) { vm_new_table(L), vm_push_nil(L); }, 2, 0},
    };
    for (const Case &c : cases) {
        script_end_flag = false;
        const int base = vm_get_top(L);
        vm_push_string(L, "loadprefs");
        vm_get_field(L, VM_GLOBALS_INDEX);
        c.push(L);
        EXPECT_EQ(vm_protected_call(L, c.nargs, 0, 0), c.code) << c.what;
        vm_set_top(L, base);
    }
    set_table({});
    EXPECT_EQ(prefs("deleteprefs"), ERR_TOOMANYARGS);
}

TEST_F(Prefs, CorruptFilesGiveTheReadersErrors) {
    struct Case {
        std::string data;
        const char *adapter;
        int code;
    } cases[] = {
        {"{\"a\": ", nullptr, ERR_DESERIALIZE},
        {"not json at all", nullptr, ERR_DESERIALIZE},
        {"", nullptr, ERR_DESERIALIZE},
        {std::string("PRFS\x09", 5), nullptr, ERR_FILEFORMAT}, // unknown tag
        {std::string("PRFS\x03\0\0\0\x05"
                     "ab",
                     11),
         nullptr, ERR_READ}, // string cut short
        {std::string("PRFS\x03\0\0\0\x01"
                     "a\x02\x40",
                     12),
         nullptr, ERR_READ},
        {"PRFS", nullptr, ERR_READ}, // no closing tag
        {"PRFS", "default", ERR_DESERIALIZE},
    };
    for (const Case &c : cases) {
        write_prefs(c.data);
        set_table({{"keep", N(1)}});
        EXPECT_EQ(prefs("loadprefs", c.adapter), c.code) << c.data;
        EXPECT_EQ(field("keep"), N(1)) << c.data;
    }
}

// The old file stays byte for byte when a save fails, and no temporary file is left beside it.
TEST_F(Prefs, FailedSaveKeepsTheOldFile) {
    set_table({{"a", N(1)}});
    ASSERT_EQ(prefs("saveprefs"), 0);
    const std::string before = contents();
    const std::set<std::string> entries{identifier};
    ASSERT_EQ(folder_entries(), entries);

    struct Case {
        Fields fields;
        const char *adapter;
        int code;
    } cases[] = {
        {{{"a", N(2)}, {"n", N(std::nan(""))}}, nullptr, ERR_SERIALIZE}, // JSON refuses NaN
        {{{"a", N(2)}, {"b", B(true)}}, "inbuilt", ERR_WRONGUSAGE},      // no boolean in an image
        {{{"a", N(2)}}, "nosuch", ERR_FINDPLUGIN},
    };
    for (const Case &c : cases) {
        set_table(c.fields);
        EXPECT_EQ(prefs("saveprefs", c.adapter), c.code);
        EXPECT_EQ(contents(), before);
        EXPECT_EQ(folder_entries(), entries);
    }
}

TEST_F(Prefs, SaveReplacesTheWholeFile) {
    set_table({{"a", N(1)}, {"b", N(2)}});
    ASSERT_EQ(prefs("saveprefs", "inbuilt"), 0);
    set_table({{"c", N(3)}});
    ASSERT_EQ(prefs("saveprefs"), 0);
    set_table({});
    ASSERT_EQ(prefs("loadprefs"), 0);
    EXPECT_EQ(field("a"), NIL);
    EXPECT_EQ(field("c"), N(3));
    struct stat st;
    ASSERT_EQ(stat(prefs_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Prefs, DirectoryFromXdgOrHome) {
    SavedEnv xdg("XDG_DATA_HOME"), home("HOME");
    char path[PREFS_PATH_SIZE];
    setenv("HOME", (dir + "/home").c_str(), 1);
    for (const char *value : {"relative/data", ""}) {
        setenv("XDG_DATA_HOME", value, 1);
        ASSERT_TRUE(prefs_directory(path, sizeof path));
        EXPECT_EQ(std::string(path), dir + "/home/.local/share/VarnholtStudios/Quillmere/Preferences");
    }
    unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(prefs_directory(path, sizeof path));
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u); // made by us: private
    ASSERT_EQ(stat((dir + "/home/.local").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // a data directory that cannot be made: the save fails with the file's path
    setenv("XDG_DATA_HOME", (dir + "/file").c_str(), 1);
    put("file", "x");
    set_table({{"a", N(1)}});
    EXPECT_EQ(prefs("saveprefs"), ERR_WRITEFILE);
    EXPECT_EQ(std::string(get_error_string()),
              dir + "/file/VarnholtStudios/Quillmere/Preferences/" + identifier);
    EXPECT_EQ(prefs("loadprefs"), ERR_READFILE); // there, but not as a file: not "missing"
}

// The file's path is held whole up to the system's limit; one past it is refused naming it, never cut.
TEST_F(Prefs, LongPathsAreHeldWholeOrRefused) {
    SavedEnv xdg("XDG_DATA_HOME");
    const std::string tail = "/VarnholtStudios/Quillmere/Preferences/" + identifier;
    for (size_t n : test_util::kLongPathLengths) {
        SCOPED_TRACE(n);
        const std::string root = dir + "/L" + std::to_string(n);
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
        const std::string data = test_util::make_folders(root, n - tail.size());
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        set_table({{"a", N(double(n))}});
        ASSERT_EQ(prefs("saveprefs"), 0);
        EXPECT_FALSE(read_file(data + tail).empty());
        set_table({});
        ASSERT_EQ(prefs("loadprefs"), 0);
        EXPECT_EQ(field("a"), N(double(n)));
        EXPECT_EQ(prefs("deleteprefs", nullptr, true), 0);
        EXPECT_TRUE(read_file(data + tail).empty());
    }
    const std::string past = "/" + std::string(QMOS_PATH_SIZE - tail.size(), 'p');
    setenv("XDG_DATA_HOME", past.c_str(), 1);
    set_table({{"a", N(1)}});
    EXPECT_EQ(prefs("saveprefs"), ERR_WRITEFILE);
    EXPECT_EQ(std::string(get_error_string()), (past + tail).substr(0, ERRARG_TEXT_SIZE - 1));
    EXPECT_EQ(prefs("loadprefs"), ERR_READFILE);
}

} // namespace
