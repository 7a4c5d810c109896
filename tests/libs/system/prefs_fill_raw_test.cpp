// LoadPrefs fills the script's table raw: a __newindex of the table never runs inside the command
// (before, one that raised leaked the preferences file's descriptor on every call, and one that called
// LoadPrefs again ran until the stack overflowed), whichever reader the file takes, and the file is
// closed on every way out.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <string>

#include "libs/system/prefs.h"
#include "libs/system/system_fixture.h"
#include "runtime/services.h"
#include "test_util/tempdir.h"

namespace {

std::string fill_raw_identifier;
int newindex_runs = 0;

const char *fill_raw_applet_text(int which) {
    return which == APPLET_TEXT_IDENTIFIER ? fill_raw_identifier.c_str() : "";
}

// The table's __newindex: counts, then fills again, as a script that reloads its preferences on every
// change would, and fails.
int reloading_newindex(qmVmState *L) {
    newindex_runs++;
    vm_push_string(L, "loadprefs");
    vm_direct_get(L, VM_GLOBALS_INDEX);
    vm_push_copy(L, 1);
    vm_call(L, 1, 0);
    return ERR_WRONGUSAGE;
}

int descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

class PrefsFillRaw : public SystemLib, public test_util::TempDir {
  protected:
    void SetUp() override {
        SystemLib::SetUp();
        make_dir("/tmp/qm-prefsraw-XXXXXX");
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        fill_raw_identifier = "org.example.prefsraw";
        applet_text = fill_raw_applet_text;
        newindex_runs = 0;
        e.add_command("ReloadingNewIndex", reloading_newindex);
    }
    void TearDown() override {
        applet_text = nullptr;
        unsetenv("XDG_DATA_HOME");
        remove_dir();
        SystemLib::TearDown();
    }
    // The global "t": {keep = "default"} whose metatable's __newindex is ReloadingNewIndex.
    void guarded_table() {
        qmVmState *L = e.state();
        vm_new_table(L);
        vm_push_string(L, "keep");
        vm_push_string(L, "default");
        vm_direct_set(L, -3);
        vm_new_table(L);
        vm_push_string(L, "__newindex");
        vm_push_string(L, "reloadingnewindex");
        vm_direct_get(L, VM_GLOBALS_INDEX);
        vm_direct_set(L, -3);
        vm_set_metatable(L, -2);
        vm_push_string(L, "t");
        vm_insert(L, -2);
        vm_direct_set(L, VM_GLOBALS_INDEX);
    }
    // command(t[, {adapter = adapter}]); the code of the call.
    int with_table(const char *command, const char *adapter = nullptr) {
        qmVmState *L = e.state();
        script_end_flag = false;
        const int base = vm_get_top(L);
        vm_push_string(L, command);
        vm_direct_get(L, VM_GLOBALS_INDEX);
        vm_push_string(L, "t");
        vm_direct_get(L, VM_GLOBALS_INDEX);
        if (adapter) {
            vm_new_table(L);
            vm_push_string(L, "adapter");
            vm_push_string(L, adapter);
            vm_direct_set(L, -3);
        }
        const int rc = vm_protected_call(L, adapter ? 2 : 1, 0, 0);
        vm_set_top(L, base);
        return rc;
    }
    qmh::Value field(const char *key) {
        qmVmState *L = e.state();
        const int base = vm_get_top(L);
        vm_push_string(L, "t");
        vm_direct_get(L, VM_GLOBALS_INDEX);
        vm_push_string(L, key);
        vm_direct_get(L, -2);
        qmh::Value v = e.value_at(-1);
        vm_set_top(L, base);
        return v;
    }
    void write_prefs(const std::string &data) {
        char path[PREFS_PATH_SIZE];
        ASSERT_EQ(prefs_file_path(path, sizeof path, ERR_WRITEFILE), 0);
        FILE *f = std::fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
};

TEST_F(PrefsFillRaw, EachReaderFillsRawAndClosesTheFile) {
    // the item stream: a string key "n" (tag 3, its length, its bytes), the number 42 (tag 2, a
    // big-endian double), the end tag
    const std::string prfs_with_number = std::string("PRFS") + '\x03' + std::string("\0\0\0\x01", 4) + "n" +
                                         '\x02' + std::string("\x40\x45\0\0\0\0\0\0", 8) + '\0';
    struct Case {
        const char *form, *adapter;
        std::string bytes;
    };
    const Case cases[] = {
        {"JSON", nullptr, R"({"n": 42, "s": "text", "list": [1, 2]})"},
        {"PRFS", "inbuilt", prfs_with_number},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.form);
        ASSERT_NO_FATAL_FAILURE(write_prefs(c.bytes));
        const int before = descriptors();
        for (int i = 0; i < 50; i++) {
            guarded_table();
            ASSERT_EQ(with_table("loadprefs", c.adapter), 0);
        }
        EXPECT_EQ(newindex_runs, 0);
        EXPECT_EQ(descriptors(), before);
        EXPECT_EQ(field("n"), qmh::N(42));
        EXPECT_EQ(field("keep"), qmh::S("default"));
        if (std::string(c.form) == "JSON") {
            EXPECT_EQ(field("s"), qmh::S("text"));
        }
    }
    // a file cut short fails with the reader's error, the file closed all the same
    ASSERT_NO_FATAL_FAILURE(write_prefs(prfs_with_number.substr(0, 12)));
    const int before = descriptors();
    for (int i = 0; i < 50; i++) {
        guarded_table();
        EXPECT_NE(with_table("loadprefs"), 0);
    }
    EXPECT_EQ(descriptors(), before);
    EXPECT_EQ(newindex_runs, 0);
}

} // namespace
