// A copy's destination that fails to take the bytes at the close after every block was written (some
// file systems report lost bytes only then): the copy or move fails with 1005, a new destination goes,
// and a move keeps its source. The user's link at the destination's name is written through.
#include "fileops_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace dos_test {
namespace {

// The descriptor this process holds open on the file, or on the new file written beside it to take its
// place (".<name>.XXXXXX"), or -1.
int descriptor_of(const std::string &file) {
    const size_t slash = file.rfind('/');
    const std::string beside = file.substr(0, slash + 1) + "." + file.substr(slash + 1) + ".";
    int found = -1;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (const dirent *e = readdir(d)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (file == target || std::string(target).rfind(beside, 0) == 0) found = std::atoi(e->d_name);
    }
    closedir(d);
    return found;
}

class CopyClose : public FileOps {
  protected:
    // After the first step has written every byte: the destination's descriptor goes behind the
    // operation's back, so the close of the next step fails.
    void fail_the_close(const std::string &destination) {
        ASSERT_EQ(continue_code(), 0);
        const int fd = descriptor_of(destination);
        ASSERT_GE(fd, 0) << destination;
        ASSERT_EQ(::close(fd), 0);
    }
};

TEST_F(CopyClose, AFailedCloseFailsTheCopy) {
    put("ten.txt", "0123456789");
    ASSERT_TRUE(with_opts("copyfile", {q("ten.txt"), q("d")}, {{"async", "1"}}).ok());
    ASSERT_NO_FATAL_FAILURE(fail_the_close(path("d/ten.txt")));
    EXPECT_EQ(continue_code(), ERR_WRITE);
    EXPECT_FALSE(there("d/ten.txt"));
    EXPECT_EQ(get("ten.txt"), "0123456789");
}

// The user's link at the destination's name is written through, as its name would be: into a device
// that takes no byte, the copy fails at the close.
TEST_F(CopyClose, ALinkAtTheDestinationIsWrittenThrough) {
    put("ten.txt", "0123456789");
    mkdir_("d");
    ASSERT_EQ(symlink("/dev/full", path("d/ten.txt").c_str()), 0);
    const Result r = call("copyfile", {S(path("ten.txt")), S(path("d"))});
    EXPECT_EQ(r.code, ERR_WRITE);
    char target[64] = {};
    EXPECT_EQ(readlink(path("d/ten.txt").c_str(), target, sizeof target - 1), 9) << "the link stays";
    EXPECT_EQ(get("ten.txt"), "0123456789");
}

TEST_F(CopyClose, AMoveWhoseCloseFailsKeepsItsSource) {
    struct stat shm, tmp;
    if (stat("/dev/shm", &shm) != 0 || stat(dir.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same device";
    char other[] = "/dev/shm/qm_dos_XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    const std::string source = std::string(other) + "/m.txt";
    FILE *f = std::fopen(source.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("move me", f);
    std::fclose(f);
    ASSERT_TRUE(with_opts("movefile", {"\"" + source + "\"", q("m.txt")}, {{"async", "1"}}).ok());
    fail_the_close(path("m.txt"));
    EXPECT_EQ(continue_code(), ERR_WRITE);
    EXPECT_FALSE(there("m.txt"));
    struct stat st;
    EXPECT_EQ(stat(source.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 7);
    std::system(("rm -rf " + std::string(other)).c_str());
}

} // namespace
} // namespace dos_test
