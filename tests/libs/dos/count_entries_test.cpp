// A recursive CountDirectoryEntries answers the whole tree's count or an error, never a part of it as the
// answer: a sub-directory that does not open or list (no descriptor left, each failure of its calls)
// answers 1286 with that directory's path, as the walkers of the file operations do.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dos_fixture.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos_sys.h"
#include "test_util/child.h"

namespace dos_test {
namespace count_entries {

// levels nested folders below tree, each with two files: 3 entries a level.
constexpr int kLevels = 12;

class CountEntries : public DosTest {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        std::string folder = "tree";
        ASSERT_EQ(::mkdir(path(folder).c_str(), 0755), 0);
        for (int level = 0; level < kLevels; level++) {
            put(folder + "/a.txt", "a");
            put(folder + "/b.txt", "b");
            folder += "/level" + std::to_string(level);
            ASSERT_EQ(::mkdir(path(folder).c_str(), 0755), 0);
            folders.push_back(path(folder));
        }
        ASSERT_EQ(code("opendirectory", {N(1), S(path("tree"))}), 0);
    }
    // Files and folders, counted through the whole tree.
    Result count() { return call("countdirectoryentries", {N(1), N(3), N(1)}); }
    std::vector<std::string> folders; // below tree, from the top
};

// What the count answers where one of its calls fails: the sub-directory whose open, examination or
// listing failed is named, whatever the failure.
TEST_F(CountEntries, AFailedCallOfTheCountIsItsError) {
    const Values whole{N(2 * kLevels), N(kLevels)};
    EXPECT_EQ(count().values, whole);
    // the calls the count makes, by name
    static std::vector<std::string> calls;
    calls.clear();
    qmos_fault_arm(0, 0);
    qmos_fault_observe([](const char *call, void *) { calls.push_back(call); }, nullptr);
    EXPECT_EQ(count().values, whole);
    qmos_fault_disarm();
    ASSERT_FALSE(calls.empty());
    int failed = 0;
    for (const int error : {EMFILE, EACCES, EIO}) {
        for (size_t n = 1; n <= calls.size(); n++) {
            // an entry whose status cannot be taken is left out, as a listing leaves it out
            if (calls[n - 1] == "fstatat" || calls[n - 1] == "close") continue;
            SCOPED_TRACE(calls[n - 1] + " #" + std::to_string(n) + ": " + std::strerror(error));
            qmos_fault_arm(long(n), error);
            const Result r = count();
            qmos_fault_disarm();
            EXPECT_EQ(r.code, ERR_LOCK2);
            EXPECT_NE(std::find(folders.begin(), folders.end(), r.message), folders.end()) << r.message;
            failed++;
        }
    }
    EXPECT_GT(failed, 3 * kLevels);
    // and after each, the directory counts whole again
    EXPECT_EQ(count().values, whole);
}

// With few descriptors left (ulimit -n) the count of a deep tree runs out of them on its way down: the
// first folder it could not open is the error, never a smaller count.
TEST_F(CountEntries, NoDescriptorLeftIsTheCountsError) {
    const std::string answer = test_util::in_child(
        [] { return std::string(); },
        [&]() -> std::string {
            // ulimit -n 64 (or what is open already), every descriptor taken but room for a few levels
            int highest = 0;
            for (int fd = 0; fd < 4096; fd++)
                if (fcntl(fd, F_GETFD) >= 0) highest = fd;
            const rlimit few = {rlim_t(std::max(64, highest + 1)), rlim_t(std::max(64, highest + 1))};
            if (setrlimit(RLIMIT_NOFILE, &few) != 0) return "skip: no limit";
            std::vector<int> taken;
            for (int fd; (fd = dup(2)) >= 0;)
                taken.push_back(fd);
            for (int i = 0; i < kLevels / 2 && !taken.empty(); i++) {
                close(taken.back());
                taken.pop_back();
            }
            const Result r = count();
            return std::to_string(r.code) + " " + r.message + " " + std::to_string(r.values.size());
        });
    ASSERT_EQ(answer.rfind(std::to_string(ERR_LOCK2) + " ", 0), 0u) << answer;
    const std::string folder = answer.substr(5, answer.rfind(' ') - 5);
    EXPECT_NE(std::find(folders.begin(), folders.end(), folder), folders.end()) << answer;
    EXPECT_EQ(answer.substr(answer.rfind(' ')), " 0");
}

} // namespace count_entries
} // namespace dos_test
