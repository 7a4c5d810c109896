// Every system call of a whole-file replacement failing in turn, with each of a few errors: the answer is
// then either the new content in its place or an error with the old file as it was, and never a hidden
// file left behind; an answer of success always means the new content is there.
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "os/qmos_sys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test_util/tempdir.h"

namespace replacement_failures_test {
namespace {

const std::string OLD = "OLD\n", NEW = "NEW CONTENT\n";

class ReplacementFailures : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        make_dir("/tmp/qm-replace-fail-XXXXXX");
        ASSERT_EQ(mkdir(path("tmp").c_str(), 0700), 0);
        ASSERT_TRUE(qmos_set_temp_dir(path("tmp").c_str()));
    }
    void TearDown() override {
        qmos_fault_disarm();
        qmos_set_temp_dir(nullptr);
        remove_dir();
    }
    std::string hidden() const {
        std::string out;
        for (const char *folder : {"work", "tmp"})
            if (DIR *d = opendir(path(folder).c_str())) {
                while (const dirent *e = readdir(d))
                    if (e->d_name[0] == '.' && std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                        out += std::string(folder) + "/" + e->d_name + " ";
                closedir(d);
            }
        return out;
    }
    // One replacement of work/target.txt, the nth call failing with error: "" when what it answered is
    // what the folder holds afterwards.
    std::string replace(bool old, bool second_name, long n, int error) {
        std::filesystem::remove_all(path("work"));
        if (mkdir(path("work").c_str(), 0755) != 0) return "no folder";
        if (old) {
            put("work/target.txt", OLD);
            chmod(path("work/target.txt").c_str(), 0640);
        }
        if (second_name) link(path("work/target.txt").c_str(), path("work/other.txt").c_str());
        const qmos_made_attributes given{1, 0604, 0, 0, 0, 0, 0};
        const int folder = open(path("work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        qmos_fault_arm(n, error);
        qmos_filehandle *h = nullptr;
        qmos_replacement *r = nullptr;
        int answer = 0;
        if (qmos_open_replacement_at(folder, "target.txt", QMOS_OPEN_WRITE, 0666, &h, &r) == 1) {
            const bool written = qmos_write_file(h, NEW.data(), int64_t(NEW.size())) == int64_t(NEW.size());
            answer = qmos_finish_replacement(h, r, written ? 1 : 0, nullptr, &given);
        }
        qmos_fault_disarm();
        close(folder);
        struct stat st {};
        const bool there = stat(path("work/target.txt").c_str(), &st) == 0;
        std::string out;
        const std::string now = get("work/target.txt");
        // another user's file written in place keeps the mode the player may not give it
        const std::string failed = qmos_fault_this_thread().failed;
        const bool mode_refused = second_name && (error == EACCES || error == EPERM) && failed == "fchmod";
        if (answer == 1) {
            if (now != NEW || ((st.st_mode & 07777) != 0604 && !mode_refused))
                out += "answered success without the new content; ";
        } else if (second_name) {
            // written in place: a call failing after the bytes went in leaves them, whole
            if (now != OLD && now != NEW) out += "answered failure, and the file is cut; ";
        } else if (old ? now != OLD || (st.st_mode & 07777) != 0640 : there) {
            out += "answered failure, but the old file changed; ";
        }
        if (second_name && get("work/other.txt") != now) out += "the second name was split off; ";
        // a hidden file that could not be taken away goes when the player ends
        const bool kept = failed == "unlinkat" && !hidden().empty();
        if (kept) qmos_remove_all_registered();
        if (!hidden().empty()) out += "left " + hidden();
        return out;
    }
};

TEST_F(ReplacementFailures, EachFailingCallLeavesTheNewContentOrTheOld) {
    struct Case {
        const char *label;
        bool old, second_name;
    };
    const Case cases[] = {{"no old file", false, false},
                          {"an old file", true, false},
                          {"an old file with a second name", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // the calls of a replacement that fails none
        ASSERT_EQ(replace(c.old, c.second_name, 0, 0), "");
        const long calls = qmos_fault_calls();
        ASSERT_GT(calls, 5);
        int failures = 0;
        for (const int error : {EIO, ENOSPC, EACCES, EINTR}) {
            for (long n = 1; n <= calls; n++) {
                const std::string complaint = replace(c.old, c.second_name, n, error);
                if (!complaint.empty()) {
                    ADD_FAILURE() << "call " << n << " (" << qmos_fault_this_thread().failed
                                  << ") failing with " << std::strerror(error) << ": " << complaint;
                    failures++;
                }
                if (failures > 5) return;
            }
        }
    }
}

} // namespace
} // namespace replacement_failures_test
