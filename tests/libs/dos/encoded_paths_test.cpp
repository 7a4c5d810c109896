// Paths the dos library hands back and names it keeps, in both text encodings, from folders whose names
// ISO 8859-1 can spell ("café") and cannot ("€uro", "λ", "ŝ", "日本"): a path handed back names the folder
// it came from or is refused with 1303, never spelled with "?" for another folder, and a table of
// attributes leaves such a path out and keeps the rest; a region of DefineVirtualFile
// reads the file of the folder that was current when it was defined, whatever folder is current later;
// a temporary file's name leads into the temporary folder.
#include "dos_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "charset/encoding.h"
#include "engine/errcodes.h"
#include "libs/dos/dirs.h"
#include "os/qmos_locale.h"

namespace dos_test {
namespace {

std::string g_start;   // the start directory the hook hands out, as the system names it
std::string g_program; // the program file the hook hands out, as the system names it
const char *start_dir_hook() {
    return g_start.c_str();
}
const char *program_path_hook() {
    return g_program.c_str();
}

class EncodedPaths : public DosTest {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        saved_hooks_ = dos_startup_hooks;
        dos_startup_hooks.start_dir = start_dir_hook;
        dos_startup_hooks.program_path = program_path_hook;
        saved_temp_ = qmos_get_temp_dir();
    }
    void TearDown() override {
        text_utf8_mode = 1;
        dos_startup_hooks = saved_hooks_;
        EXPECT_EQ(qmos_set_temp_dir(saved_temp_.c_str()), 1);
        if (home_ >= 0) {
            EXPECT_EQ(fchdir(home_), 0);
            ::close(home_);
        }
        DosTest::TearDown();
    }
    // The folder below the test's own, made with a file data.bin holding the text.
    std::string folder(const std::string &name, const std::string &data) {
        const std::string full = path(name);
        EXPECT_EQ(::mkdir(full.c_str(), 0755), 0) << name;
        put(name + "/data.bin", data);
        return full;
    }
    // A path of the system as the script spells it in the mode, and whether it can.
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
    // A field of the global table "t" a script left, read raw (Nil where the table has none).
    Value field(const char *key) {
        qmVmState *L = e.state();
        vm_push_string(L, "t");
        vm_direct_get(L, VM_GLOBALS_INDEX);
        if (vm_type(L, -1) != QM_TTABLE) {
            vm_set_top(L, -2);
            return S("no table");
        }
        vm_push_string(L, key);
        vm_direct_get(L, -2);
        const Value v = e.value_at(-1);
        vm_set_top(L, -3);
        return v;
    }
    // A path handed back, or the error of the command.
    std::string answer(const std::string &script) {
        const Result r = run(script + "RETURN r0, 2, 0\n");
        if (!r.ok()) return "error " + std::to_string(r.code);
        return r.values.empty() || r.values[0].kind != Value::String ? "no text" : r.values[0].s;
    }
    int home_ = -1;
    qmDosStartupHooks saved_hooks_{};
    std::string saved_temp_;
};

// In the current folder: GetCurrentDirectory, CanonizePath of a relative name that is there and of one
// that is not, GetDirectoryEntry of a directory object of ".", GetStartDirectory for a start in that
// folder and GetProgramDirectory for a program file there. Each gives the folder's path as the script
// spells it, or 1303 where it cannot be spelled; a start directory that is given can be changed into.
TEST_F(EncodedPaths, PathsHandedBackNameTheirFolderOrAreRefused) {
    const char *names[] = {"caf\xC3\xA9", "\xE2\x82\xACuro", "\xCE\xBB"};
    for (const char *name : names)
        folder(name, name);
    const std::string other = folder("plain", "plain");
    const std::string queries[] = {
        "GLOBAL_GET r0, \"getcurrentdirectory\"\nCALL r0, 1, 2\n",
        "GLOBAL_GET r0, \"canonizepath\"\nLOADCONST r1, \"data.bin\"\nCALL r0, 2, 2\n",
        "GLOBAL_GET r0, \"canonizepath\"\nLOADCONST r1, \"new.bin\"\nCALL r0, 2, 2\n",
        "GLOBAL_GET r0, \"opendirectory\"\nLOADNUM r1, 1, 0\nLOADCONST r2, \".\"\nCALL r0, 3, 1\n"
        "GLOBAL_GET r0, \"getdirectoryentry\"\nLOADNUM r1, 1, 0\nLOADCONST r2, \"data.bin\"\nCALL r0, 3, 2\n"
        "GLOBAL_GET r1, \"closedirectory\"\nLOADNUM r2, 1, 0\nCALL r1, 2, 1\n",
        "GLOBAL_GET r0, \"getstartdirectory\"\nCALL r0, 1, 2\n",
        "GLOBAL_GET r0, \"getprogramdirectory\"\nCALL r0, 1, 2\n",
    };
    const char *suffixes[] = {"", "/data.bin", "/new.bin", "/data.bin", "", ""};
    static_assert(std::size(suffixes) == std::size(queries));
    for (const bool latin1 : {false, true})
        for (const char *name : names) {
            SCOPED_TRACE(std::string(latin1 ? "ISO 8859-1, " : "UTF-8, ") + name);
            const std::string system_path = path(name);
            g_start = system_path;
            g_program = system_path + "/QuillmerePlayer";
            ASSERT_EQ(chdir(system_path.c_str()), 0);
            text_utf8_mode = latin1 ? 0 : 1;
            std::string shown;
            const bool can = spelled(system_path, latin1, &shown);
            for (size_t i = 0; i < std::size(queries); i++)
                EXPECT_EQ(answer(queries[i]),
                          can ? shown + suffixes[i] : "error " + std::to_string(ERR_TEXTCONVERT))
                    << queries[i];
            // a script that keeps its start folder goes back there
            if (can) {
                ASSERT_EQ(chdir(other.c_str()), 0);
                EXPECT_EQ(answer("GLOBAL_GET r0, \"getstartdirectory\"\nCALL r0, 1, 2\nCOPY r1, r0\n"
                                 "GLOBAL_GET r0, \"changedirectory\"\nCALL r0, 2, 1\n"
                                 "GLOBAL_GET r0, \"getcurrentdirectory\"\nCALL r0, 1, 2\n"),
                          shown);
            }
            text_utf8_mode = 1;
            char *cwd = getcwd(nullptr, 0);
            EXPECT_EQ(std::string(cwd ? cwd : ""), system_path) << "left in another folder";
            std::free(cwd);
        }
}

// GetFileAttributes of a file and of the folder itself, and FileAttributes of the file opened, in each
// folder and both encodings: the table gives the type, the size and the dates whatever the path, and its
// "path" as the script spells it, or none where that cannot be spelled (before, 1303 refused the table).
TEST_F(EncodedPaths, AttributesLeaveOutAPathTheScriptCannotSpell) {
    const char *names[] = {"caf\xC3\xA9", "\xC5\x9D", "\xE6\x97\xA5\xE6\x9C\xAC"};
    const std::string data = "twelve bytes";
    for (const char *name : names)
        folder(name, data);
    // each leaves the table in r0, then hands back its type, size, path and modification time
    const struct {
        const char *what, *script, *suffix;
        bool directory;
    } queries[] = {
        {"GetFileAttributes of a file",
         "GLOBAL_GET r0, \"getfileattributes\"\nLOADCONST r1, \"data.bin\"\nCALL r0, 2, 2\n", "/data.bin",
         false},
        {"GetFileAttributes of the folder",
         "GLOBAL_GET r0, \"getfileattributes\"\nLOADCONST r1, \".\"\nCALL r0, 2, 2\n", "", true},
        {"FileAttributes",
         "GLOBAL_GET r0, \"openfile\"\nLOADNUM r1, 1, 0\nLOADCONST r2, \"data.bin\"\nCALL r0, 3, 1\n"
         "GLOBAL_GET r0, \"fileattributes\"\nLOADNUM r1, 1, 0\nCALL r0, 2, 2\n"
         "GLOBAL_GET r1, \"closefile\"\nLOADNUM r2, 1, 0\nCALL r1, 2, 1\n",
         "/data.bin", false},
    };
    for (const bool latin1 : {false, true})
        for (const char *name : names)
            for (const auto &q : queries) {
                SCOPED_TRACE(std::string(latin1 ? "ISO 8859-1, " : "UTF-8, ") + name + ", " + q.what);
                const std::string system_path = path(name);
                ASSERT_EQ(chdir(system_path.c_str()), 0);
                std::string shown;
                const bool can = spelled(system_path, latin1, &shown);
                text_utf8_mode = latin1 ? 0 : 1;
                const Result r = run(std::string(q.script) + "GLOBAL_SET r0, \"t\"\nRETURN r0, 1, 0\n");
                text_utf8_mode = 1;
                ASSERT_TRUE(r.ok()) << r;
                EXPECT_EQ(field("type"), N(q.directory ? 1 : 0));
                EXPECT_EQ(field("size"), q.directory ? NIL : N(double(data.size())));
                EXPECT_EQ(field("path"), can ? S(shown + q.suffix) : NIL);
                const Value time = field("time");
                EXPECT_EQ(time.kind, Value::String);
                EXPECT_EQ(time.s.size(), 20u) << time.s; // "dd-Mon-yyyy hh:mm:ss"
            }
}

// DefineVirtualFile("data.bin", ...) in each folder, then ChangeDirectory into a folder with another
// data.bin: the region reads the first folder's file, in both encodings (before, where the encoding
// could not spell the folder's path, the name was kept relative and read the other folder's file).
TEST_F(EncodedPaths, AVirtualFileReadsTheFileOfItsFolder) {
    const char *names[] = {"caf\xC3\xA9", "\xE2\x82\xACuro", "\xCE\xBB"};
    for (const char *name : names)
        folder(name, std::string("data of ") + name);
    const std::string other = folder("plain", "other folder's data");
    for (const bool latin1 : {false, true})
        for (const char *name : names) {
            SCOPED_TRACE(std::string(latin1 ? "ISO 8859-1, " : "UTF-8, ") + name);
            const std::string data = std::string("data of ") + name;
            ASSERT_EQ(chdir(path(name).c_str()), 0);
            text_utf8_mode = latin1 ? 0 : 1;
            const Value region =
                one("definevirtualfile", {S("data.bin"), N(0), N(double(data.size())), S("region.bin")});
            ASSERT_EQ(chdir(other.c_str()), 0);
            const Result read = call("filetostring", {region});
            // a virtual file's path is its name, whatever folder holds its file
            const Result examined = call("getfileattributes", {region});
            text_utf8_mode = 1;
            ASSERT_TRUE(read.ok()) << read;
            EXPECT_EQ(read.values.at(0), S(data));
            EXPECT_TRUE(examined.ok()) << examined;
        }
}

// GetTempFileName with the temporary folder in each folder: the name is the folder's path as the script
// spells it, or where it cannot be, one through the folder held open (/proc/self/fd/<n>/...); either way
// what the script writes to it lands in the temporary folder.
TEST_F(EncodedPaths, ATemporaryFileNameLeadsIntoTheTemporaryFolder) {
    const char *names[] = {"caf\xC3\xA9", "\xE2\x82\xACuro", "\xCE\xBB"};
    for (const bool latin1 : {false, true})
        for (const char *name : names) {
            SCOPED_TRACE(std::string(latin1 ? "ISO 8859-1, " : "UTF-8, ") + name);
            const std::string temp = path(std::string(name) + (latin1 ? "-8" : "-u"));
            ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
            ASSERT_EQ(qmos_set_temp_dir(temp.c_str()), 1);
            text_utf8_mode = latin1 ? 0 : 1;
            std::string shown;
            const bool can = spelled(temp, latin1, &shown);
            const std::string made = answer("GLOBAL_GET r0, \"gettempfilename\"\nCALL r0, 1, 2\n"
                                            "GLOBAL_GET r1, \"stringtofile\"\nLOADCONST r2, \"written\"\n"
                                            "COPY r3, r0\nCALL r1, 3, 1\n");
            text_utf8_mode = 1;
            EXPECT_EQ(made.rfind(can ? shown + "/quillmere." : std::string("/proc/self/fd/"), 0), 0u) << made;
            std::vector<std::string> files;
            if (DIR *d = opendir(temp.c_str())) {
                while (const dirent *e = readdir(d))
                    if (e->d_name[0] != '.') files.push_back(e->d_name);
                closedir(d);
            }
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(files[0].rfind("quillmere.", 0), 0u) << files[0];
            std::ifstream in(temp + "/" + files[0], std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "written");
        }
}

} // namespace
} // namespace dos_test
