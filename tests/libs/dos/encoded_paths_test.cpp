// Paths the dos library hands back and names it keeps, in both text encodings, from folders whose names
// ISO 8859-1 can spell ("café") and cannot ("€uro", "λ"): a path handed back names the folder it came
// from or is refused with 1303, never spelled with "?" for another folder; a region of DefineVirtualFile
// reads the file of the folder that was current when it was defined, whatever folder is current later.
#include "dos_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "charset/encoding.h"
#include "engine/errcodes.h"
#include "libs/dos/dirs.h"

namespace dos_test {
namespace {

std::string g_start; // the start directory the hook hands out, as the system names it
const char *start_dir_hook() {
    return g_start.c_str();
}

class EncodedPaths : public DosTest {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        saved_hooks_ = dos_startup_hooks;
        dos_startup_hooks.start_dir = start_dir_hook;
    }
    void TearDown() override {
        text_utf8_mode = 1;
        dos_startup_hooks = saved_hooks_;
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
    // A path handed back, or the error of the command.
    std::string answer(const std::string &script) {
        const Result r = run(script + "RETURN r0, 2, 0\n");
        if (!r.ok()) return "error " + std::to_string(r.code);
        return r.values.empty() || r.values[0].kind != Value::String ? "no text" : r.values[0].s;
    }
    int home_ = -1;
    qmDosStartupHooks saved_hooks_{};
};

// In the current folder: GetCurrentDirectory, CanonizePath of a relative name that is there and of one
// that is not, GetDirectoryEntry of a directory object of ".", GetFileAttributes' "path", and
// GetStartDirectory for a start in that folder. Each gives the folder's path as the script spells it, or
// 1303 where it cannot be spelled; a start directory that is given can be changed into.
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
        "GLOBAL_GET r0, \"getfileattributes\"\nLOADCONST r1, \"data.bin\"\nCALL r0, 2, 2\n"
        "INDEX_GET r0, r0, \"path\"\n",
        "GLOBAL_GET r0, \"getstartdirectory\"\nCALL r0, 1, 2\n",
    };
    const char *suffixes[] = {"", "/data.bin", "/new.bin", "/data.bin", "/data.bin", ""};
    for (const bool latin1 : {false, true})
        for (const char *name : names) {
            SCOPED_TRACE(std::string(latin1 ? "ISO 8859-1, " : "UTF-8, ") + name);
            const std::string system_path = path(name);
            g_start = system_path;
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
            text_utf8_mode = 1;
            ASSERT_TRUE(read.ok()) << read;
            EXPECT_EQ(read.values.at(0), S(data));
        }
}

} // namespace
} // namespace dos_test
