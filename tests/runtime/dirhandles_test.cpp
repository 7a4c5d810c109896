// Directory handles and file information: OS directories and files in a scratch directory, virtual
// names (regions and live or vanished virtual files), directory and file adapters played by a fake
// plug-in, the information of open streams, and examine_file over all of them.
#include "runtime/dirhandles.h"

#include "engine/errarg.h"
#include "runtime/events.h"
#include "runtime/streams.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

// Compares field by field down to the second, so two times that differ by one second count as
// different dates.
bool same_date(const qmos_datefields &a, const qmos_datefields &b) {
    return a.seconds == b.seconds && a.minutes == b.minutes && a.hours == b.hours && a.day == b.day &&
           a.month == b.month && a.year == b.year;
}

// Turns seconds into calendar fields in the machine's time zone. Tests compare these fields and
// not raw seconds, so no expected value depends on where the test runs. The parameter is a copy
// because qmos_localtime wants an address.
qmos_datefields local_date(int seconds) {
    qmos_datefields d;
    qmos_localtime(&seconds, &d, 0);
    return d;
}

// Virtual files report a path below the working directory, so the expected paths are built from
// this. If getcwd fails the result is empty, and the uninitialised buffer is not read.
std::string current_dir() {
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) ? cwd : "";
}

// Gives each test a fresh scratch directory holding exactly one ten-byte file and one empty
// subdirectory. The listing, size and flag checks depend on that exact content, so a new entry
// here changes their expected values.
class DirHandles : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(init_runtime(), 0);
        // A writable array is needed because mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/qm_dirhandles_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char real[PATH_MAX];
        // The temporary directory may be reached through a symbolic link. Tests compare full paths
        // exactly, so the resolved form is kept.
        ASSERT_NE(realpath(tmpl, real), nullptr);
        dir_ = real;
        file_ = dir_ + "/data.bin";
        std::FILE *f = std::fopen(file_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite("0123456789", 1, 10, f);
        std::fclose(f);
        // Sets the mode explicitly because the one fopen gives depends on the umask of the
        // process. The flag check for the file expects precisely 0640.
        ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
        ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    }
    // The file and the subdirectory go first, since rmdir removes only an empty directory. A test
    // that creates further entries in dir_ has to delete them itself, or the scratch directory
    // stays behind. The handle and stream resets come before the runtime is freed.
    void TearDown() override {
        unlink(file_.c_str());
        rmdir((dir_ + "/sub").c_str());
        rmdir(dir_.c_str());
        dirhandles_reset();
        streams_reset();
        free_runtime(nullptr);
    }
    std::string dir_, file_;
};

TEST_F(DirHandles, AnOSDirectoryIsExaminedListedAndRewound) {
    qmDirHandle *h =
        open_directory(dir_.c_str(), DIR_READ | DIR_ADAPTERS, nullptr); // no adapter is installed
    ASSERT_NE(h, nullptr);
    qmFileInfo info;
    EXPECT_EQ(examine_directory(h, &info), 0);
    EXPECT_EQ(info.is_directory, 1);
    EXPECT_STREQ(info.full_path, dir_.c_str());
    const char *path = nullptr;
    ASSERT_EQ(begin_directory_scan(h, &path), 0);
    EXPECT_STREQ(path, dir_.c_str());
    char buffer[PATH_MAX];
    EXPECT_EQ(get_directory_path(h, buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer, dir_);
    EXPECT_EQ(directory_adapter_name(h), nullptr);

    // The second pass proves the rewind: without it the scan would still stand at its end and the
    // set would be empty. A set is used because the OS returns entries in no fixed order.
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        std::set<std::string> seen;
        const char *name;
        int is_dir;
        while (next_directory_entry(h, &name, &is_dir, &info)) {
            seen.insert(std::string(name) + (is_dir ? "/" : ""));
            // Only the file's size is checked, as the size of a directory depends on the file
            // system.
            if (!is_dir) {
                EXPECT_EQ(info.size, 10);
            }
        }
        // The exact comparison also shows that the entries "." and ".." are left out.
        EXPECT_EQ(seen, (std::set<std::string>{"data.bin", "sub/"}));
        EXPECT_EQ(rewind_directory(h), 0);
    }
    close_directory(h);
}

// A handle can be opened on a plain file and examined, but starting a scan on it gives 1250 and
// stores the file's path as the error string.
TEST_F(DirHandles, AnOSFileIsExaminedButNotListed) {
    qmDirHandle *h = open_directory(file_.c_str(), DIR_READ, nullptr);
    ASSERT_NE(h, nullptr);
    qmFileInfo info;
    examine_directory(h, &info);
    EXPECT_EQ(info.is_directory, 0);
    EXPECT_EQ(info.size, 10);
    // Mode 0640 read bit by bit: the owner may read and write, the group may read, and others get
    // nothing.
    EXPECT_EQ(info.flags, FILEATTR_READ_USR | FILEATTR_WRITE_USR | FILEATTR_READ_GRP);
    // Emptied first, so that the path found afterwards can only have been stored by
    // begin_directory_scan.
    set_error_string("");
    EXPECT_EQ(begin_directory_scan(h, nullptr), 1250);
    EXPECT_STREQ(get_error_string(), file_.c_str());
    close_directory(h);
}

TEST_F(DirHandles, NamesThatOpenNoHandle) {
    // Each row gives a null handle for its own reason. The second row names a directory that
    // exists, so it is the loader chain alone that keeps the OS from being asked.
    const struct {
        const char *what;
        std::string name;
        const char *loader;
    } cases[] = {
        {"a missing file", dir_ + "/missing", nullptr},
        {"a chain without inbuilt", dir_, "plugin"},
        {"a malformed region name", ":::chunk12", nullptr},
        {"a region name with letters for its size", ":::chunk1:x*a?b", nullptr},
        {"a virtual file that does not exist", ":::chunkS999:10*a.txt?unused", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(open_directory(c.name.c_str(), DIR_READ, c.loader), nullptr);
    }
    // The same directory opens once the chain also lists inbuilt. Names in the chain are separated
    // by a bar, and the capitals show that case does not matter.
    qmDirHandle *h = open_directory(dir_.c_str(), DIR_READ, "plugin|INBUILT");
    EXPECT_NE(h, nullptr);
    close_directory(h);
    EXPECT_EQ(open_directory(nullptr, DIR_READ, nullptr), nullptr);
}

// In this name 512 is the size that gets reported, and the part between the star and the question
// mark is the embedded name. Only its last component, logo.png, shows up in messages and in the
// path; the folder gfx is dropped.
TEST_F(DirHandles, ARegionNameIsAFileOfItsSizeAndTheFixedDate) {
    qmDirHandle *h =
        open_directory(":::chunk100:512*gfx/logo.png?/some/container", DIR_READ | DIR_ADAPTERS, nullptr);
    ASSERT_NE(h, nullptr);
    qmFileInfo info;
    examine_directory(h, &info);
    EXPECT_EQ(info.is_directory, 0);
    EXPECT_EQ(info.size, 512);
    EXPECT_EQ(info.flags, 15);
    const qmos_datefields fixed = {0, 30, 10, 4, 10, 2002};
    for (int t : info.times)
        EXPECT_TRUE(same_date(local_date(t), fixed));

    set_error_string("");
    EXPECT_EQ(begin_directory_scan(h, nullptr), 1250);
    EXPECT_STREQ(get_error_string(), "logo.png"); // messages show the embedded file's own name
    EXPECT_EQ(rewind_directory(h), 1250);
    // Null output pointers are accepted here because a file has no entry to write into them.
    EXPECT_EQ(next_directory_entry(h, nullptr, nullptr, nullptr), 0);

    char buffer[PATH_MAX];
    ASSERT_EQ(get_directory_path(h, buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer, current_dir() + "/logo.png");
    // The length of the path plus one for the terminating zero. With a working directory of "/tmp"
    // that is 4 + 9 + 1 = 14. One byte less makes the call fail and leaves an empty string, not a
    // shortened path.
    const int exact = int(current_dir().size() + std::strlen("/logo.png")) + 1;
    EXPECT_EQ(get_directory_path(h, buffer, exact), 1);
    EXPECT_EQ(get_directory_path(h, buffer, exact - 1), 0);
    EXPECT_STREQ(buffer, "");
    close_directory(h);
}

// The name finds its record through the number after the S, here 7, which equals record_ref. The
// array has 400 bytes so that the later size of 400 still lies inside it.
TEST_F(DirHandles, AVirtualFileInMemoryIsAskedAgainAndOutlivedByItsHandle) {
    unsigned char data[400] = {};
    qmVirtualFile file = {};
    file.record_ref = 7;
    file.data = data;
    file.capacity = file.size = 300;
    file.name = "notes.txt";
    virtual_file_add(&file);
    qmDirHandle *h = open_directory(":::chunkS7:0*notes.txt?unused", DIR_READ, nullptr);
    ASSERT_NE(h, nullptr);
    qmFileInfo info;
    examine_directory(h, &info);
    EXPECT_EQ(info.size, 300); // the record's size, not the one in the name
    // Changed directly in the record, with the handle still open. The next examine returns 400, so
    // the handle looks at the live record each time it is examined.
    file.size = 400;
    examine_directory(h, &info);
    EXPECT_EQ(info.size, 400);
    // With the record removed, the handle falls back to 300, the size from the time of opening,
    // and not to the 400 it reported last.
    ASSERT_EQ(virtual_file_remove(&file), 1);
    examine_directory(h, &info); // the record is gone: nothing is read from it
    EXPECT_EQ(info.size, 300);
    close_directory(h);
}

// ---------------------------------------------------------------------------------------------------
// A fake plug-in serving "fake:" names: directories through OpenDir, "fake:file" through Stat.

struct FakeAdapter {
    // Counts calls, including those the fake declines, so tests can check who was asked and how
    // often.
    int opens = 0, closes = 0, stats = 0;
    // While this is 0 the fake's directory stat returns -1, and the handle has to describe the
    // directory by itself.
    int has_stat_dir = 0;
    // Returned unchanged by the fake's rewind. The tests map 1 to success, 0 to error 1626 and -1
    // to error 1625.
    int rewind_result = -1;
    // The listing position, whose address also serves as the directory handle. There is just one,
    // so two open fake directories would move each other's position.
    int entry = 0;
    std::string last_loader;
};
// Global because the calls below are plain function pointers, whose lambdas cannot capture a
// fixture.
FakeAdapter g_fake;
// These two pointers are only tokens: distinct, non-null addresses that the fake compares but
// never reads through. They stay valid when g_fake is assigned anew, since the object itself does
// not move.
auto *const kDirPlugin = reinterpret_cast<pluginhandleinfo *>(&g_fake);
auto *const kFilePlugin = reinterpret_cast<pluginhandleinfo *>(&g_fake.stats);

// The entries are matched to the members by position: open, close, stat of a directory, next
// entry, rewind, stat of a file, adapter name. A member inserted in the struct shifts the ones
// after it.
const qmDirAdapterCalls kFakeCalls = {
    [](const char *loader, const char *name, void **handle) -> pluginhandleinfo * {
        g_fake.opens++;
        g_fake.last_loader = loader ? loader : "";
        // Compares the first eight characters only, so longer names that begin with "fake:dir" are
        // taken as well. A null return means the name is declined.
        if (std::strncmp(name, "fake:dir", 8) != 0) return nullptr;
        *handle = &g_fake.entry;
        return kDirPlugin;
    },
    [](pluginhandleinfo *, void *handle) {
        EXPECT_EQ(handle, &g_fake.entry);
        g_fake.closes++;
    },
    [](pluginhandleinfo *, void *, qmAdapterStat *st) {
        if (!g_fake.has_stat_dir) return -1;
        st->size = 4096;
        st->full_path = "fake:/root/dir";
        st->comment = "served by the fake";
        st->modified = {1, 2, 3, 4, 5, 2011};
        return 1;
    },
    [](pluginhandleinfo *, void *handle, qmAdapterStat *st, const char **name) {
        int &at = *static_cast<int *>(handle);
        static const char *const names[] = {"alpha", "beta.txt"};
        // Position 0 yields the directory alpha with size 0, position 1 the file beta.txt with
        // size 100, and position 2 ends the listing.
        if (at >= 2) return 0;
        *name = names[at];
        st->type = at == 0 ? 1 : 0;
        st->size = 100 * at;
        st->flags = FILEATTR_READ_USR;
        at++;
        return 1;
    },
    [](pluginhandleinfo *, void *handle) {
        *static_cast<int *>(handle) = 0;
        // The position is already back at 0 here, whatever result is then reported.
        return g_fake.rewind_result;
    },
    [](const char *loader, const char *name, qmAdapterStat *st) -> pluginhandleinfo * {
        g_fake.stats++;
        g_fake.last_loader = loader ? loader : "";
        if (std::strcmp(name, "fake:file") != 0) return nullptr;
        st->size = 77;
        st->flags = FILEATTR_READ_USR | FILEATTR_ARCHIVE;
        st->comment = "a comment longer than the eighty bytes that the details keep of it, so it must be cut";
        st->data[0] = 5;
        return kFilePlugin;
    },
    [](pluginhandleinfo *adapter) -> const char * { return adapter == kDirPlugin ? "fakedir" : "fakefile"; },
};

class DirAdapters : public DirHandles {
  protected:
    void SetUp() override {
        // The base set-up comes first because it starts the runtime and builds the scratch
        // directory. The fake is then cleared, as its counters outlive a test, and installed last.
        DirHandles::SetUp();
        g_fake = {};
        dir_adapter_calls = kFakeCalls;
    }
};

TEST_F(DirAdapters, ADirectoryAdapterWithoutStatDirReportsADirectoryOfTheStartUpDate) {
    qmDirHandle *h = open_directory("fake:dir", DIR_READ | DIR_ADAPTERS, "fakedir|inbuilt");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(g_fake.last_loader, "fakedir|inbuilt");
    EXPECT_STREQ(directory_adapter_name(h), "fakedir");
    qmFileInfo info;
    examine_directory(h, &info);
    EXPECT_EQ(info.is_directory, 1);
    EXPECT_EQ(info.flags, 15);
    EXPECT_STREQ(info.full_path, "fake:dir"); // no full path reported: the name
    EXPECT_TRUE(same_date(local_date(info.times[0]), runtime_start_date()));
    EXPECT_TRUE(same_date(local_date(info.times[1]), runtime_start_date()));
    // The fake still has its start value of -1 for rewinding, which the handle reports as 1625.
    EXPECT_EQ(rewind_directory(h), 1625);
    close_directory(h);
    EXPECT_EQ(g_fake.closes, 1);
}

TEST_F(DirAdapters, StatDirReplacesTheInformationAndEntriesComeFromTheAdapter) {
    g_fake.has_stat_dir = 1;
    qmDirHandle *h = open_directory("fake:dir", DIR_READ | DIR_ADAPTERS, nullptr);
    ASSERT_NE(h, nullptr);
    qmFileInfo info;
    examine_directory(h, &info);
    EXPECT_EQ(info.size, 4096);
    EXPECT_STREQ(info.comment, "served by the fake");
    EXPECT_STREQ(info.full_path, "fake:/root/dir");
    EXPECT_TRUE(same_date(local_date(info.times[1]), qmos_datefields{1, 2, 3, 4, 5, 2011}));
    char buffer[64];
    EXPECT_EQ(get_directory_path(h, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "fake:/root/dir");

    const char *path = nullptr;
    ASSERT_EQ(begin_directory_scan(h, &path), 0);
    EXPECT_STREQ(path, "fake:/root/dir");
    // The first pass ends with a successful rewind, which lets the second pass list both entries
    // again. The second ends with a result of 0, reported as 1626.
    for (int rewind_result : {1, 0}) {
        SCOPED_TRACE(rewind_result);
        std::vector<std::string> names;
        const char *name;
        int is_dir;
        while (next_directory_entry(h, &name, &is_dir, &info)) {
            names.push_back(std::string(name) + (is_dir ? "/" : ""));
            EXPECT_EQ(info.flags, FILEATTR_READ_USR);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"alpha/", "beta.txt"}));
        // The call that ended the loop left info alone, so it still holds beta.txt: 100 * 1 = 100.
        EXPECT_EQ(info.size, 100);
        g_fake.rewind_result = rewind_result;
        EXPECT_EQ(rewind_directory(h), rewind_result ? 0 : 1626);
    }
    close_directory(h);
}

TEST_F(DirAdapters, AFileAdapterDescribesWhatNoDirectoryAdapterTakes) {
    qmDirHandle *h = open_directory("fake:file", DIR_READ | DIR_ADAPTERS, nullptr);
    ASSERT_NE(h, nullptr);
    // The directory adapter was asked first and declined; only then did the file adapter get the
    // name.
    EXPECT_EQ(g_fake.opens, 1);
    EXPECT_STREQ(directory_adapter_name(h), "fakefile");
    qmFileInfo info;
    examine_directory(h, &info);
    EXPECT_EQ(info.is_directory, 0);
    EXPECT_EQ(info.size, 77);
    EXPECT_EQ(info.adapter_data[0], 5);
    EXPECT_EQ(begin_directory_scan(h, nullptr), 1250);
    EXPECT_EQ(next_directory_entry(h, nullptr, nullptr, nullptr), 0);
    close_directory(h);
    EXPECT_EQ(g_fake.closes, 0); // nothing was opened on the adapter
}

TEST_F(DirAdapters, AdaptersAreAskedOnlyWhenTheModeSaysSoAndNeverForVirtualNames) {
    EXPECT_EQ(open_directory("fake:dir", DIR_READ, nullptr), nullptr);
    // The embedded name is one the fake would accept, so a null adapter name shows that it was not
    // offered to it.
    qmDirHandle *h = open_directory(":::chunk0:10*fake:dir?x", DIR_READ | DIR_ADAPTERS, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(directory_adapter_name(h), nullptr);
    close_directory(h);
    h = open_directory(dir_.c_str(), DIR_READ | DIR_ADAPTERS, nullptr); // declined by both: the OS
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(begin_directory_scan(h, nullptr), 0);
    close_directory(h);
    // Of the three opens only the last reaches the fake, and it is declined by the directory call
    // and the file call, once each.
    EXPECT_EQ(g_fake.opens, 1);
    EXPECT_EQ(g_fake.stats, 1);
}

// ---------------------------------------------------------------------------------------------------

TEST_F(DirAdapters, ExamineFileFillsTheDetailsFromEachSource) {
    // Two clearly different times, so that a mix-up of the access and modification fields would be
    // noticed.
    struct utimbuf times = {1500000000, 1600000000}; // access, modification
    ASSERT_EQ(utime(file_.c_str(), &times), 0);
    qmFileDetails d;
    ASSERT_EQ(examine_file(file_.c_str(), &d, 0), 1);
    EXPECT_EQ(d.is_directory, 0);
    EXPECT_EQ(d.size, 10);
    EXPECT_EQ(d.full_path, file_);
    EXPECT_TRUE(same_date(d.modified, local_date(1600000000)));
    EXPECT_TRUE(same_date(d.accessed, local_date(1500000000)));
    // Calling utime also sets the inode's change time to the present, so this shows that the third
    // date of an OS file is not the change time.
    EXPECT_TRUE(same_date(d.third, d.modified));
    EXPECT_EQ(g_fake.stats, 0);

    ASSERT_EQ(examine_file(dir_.c_str(), &d, 1), 1); // the adapter declines: the OS answers
    EXPECT_EQ(d.is_directory, 1);
    // The chain handed to the adapter is "plugin" alone, yet the OS still answers. This differs
    // from open_directory, where that same chain gives no handle.
    EXPECT_EQ(g_fake.last_loader, "plugin");

    ASSERT_EQ(examine_file("fake:file", &d, 1), 1);
    EXPECT_EQ(d.size, 77);
    EXPECT_EQ(d.flags, FILEATTR_READ_USR | FILEATTR_ARCHIVE);
    // The comment fills the array up to its last byte, which holds the terminating zero.
    EXPECT_EQ(std::strlen(d.comment), sizeof d.comment - 1);
    EXPECT_STREQ(d.full_path, "fake:file");
    EXPECT_TRUE(same_date(d.modified, runtime_start_date())); // dates the adapter left alone

    ASSERT_EQ(examine_file(":::chunk5:64*sound.wav?/x/applet", &d, 1), 1);
    EXPECT_EQ(d.size, 64);
    EXPECT_EQ(d.flags, 15);
    EXPECT_EQ(d.full_path, current_dir() + "/sound.wav");
    EXPECT_TRUE(same_date(d.modified, qmos_datefields{0, 30, 10, 4, 10, 2002}));

    EXPECT_EQ(examine_file((dir_ + "/missing").c_str(), &d, 1), 0);
    EXPECT_EQ(examine_file("fake:file", &d, 0), 0); // not a name the OS knows
}

TEST_F(DirHandles, StreamsReportTheirOwnInformation) {
    qmStream *s = open_stream(file_.c_str(), STREAM_READ, nullptr);
    ASSERT_NE(s, nullptr);
    qmFileInfo info;
    ASSERT_EQ(examine_stream(s, &info), 1);
    EXPECT_EQ(info.size, 10);
    EXPECT_STREQ(info.full_path, file_.c_str());
    close_stream(s);

    static const char block[] = "twelve bytes";
    qmMemoryName descriptor;
    // The size of 12 leaves out the terminating zero of the literal, and the stream reports
    // exactly this size.
    ASSERT_EQ(make_memory_name(&descriptor, block, 12), 1);
    // The address of the descriptor is passed where a file name would stand. It is released only
    // after the stream has been closed.
    s = open_stream(reinterpret_cast<const char *>(&descriptor), STREAM_READ, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(examine_stream(s, &info), 1);
    EXPECT_EQ(info.is_directory, 0);
    EXPECT_EQ(info.size, 12);
    EXPECT_EQ(info.flags, 15);
    EXPECT_STREQ(info.full_path, "Unnamed");
    EXPECT_TRUE(same_date(local_date(info.times[0]), runtime_start_date()));
    EXPECT_EQ(info.times[1], info.times[0]);
    close_stream(s);
    release_memory_name(&descriptor);

    // An adapter stream answers through FStat, and a failed FStat is reported.
    qmStream adapted = {};
    // Built by hand and never opened, so it is not closed either. A non-null adapter is enough to
    // send examine_stream to the stat call.
    adapted.adapter = kDirPlugin;
    // The table is global, so it is put back afterwards for the tests that follow.
    const auto saved = stream_adapter_calls;
    for (int ok : {1, 0}) {
        SCOPED_TRACE(ok);
        // Static, because a lambda that becomes a function pointer cannot capture, yet may use a
        // static local. It is assigned separately since a static initialiser would run on the
        // first pass only.
        static int fstat_ok;
        fstat_ok = ok;
        stream_adapter_calls.stat = [](pluginhandleinfo *, void *, qmFileInfo *i) {
            i->size = 1234;
            return fstat_ok;
        };
        EXPECT_EQ(examine_stream(&adapted, &info), ok);
    }
    stream_adapter_calls = saved;
}

} // namespace
