// CopyFile's destination file taken by another file while the copy runs: the applet's own callback links a
// private file at the destination's name. The copy takes the name by its rename and the private file keeps
// its bytes, its mode and its other name; only the file the copy examined when it opened the destination
// is ever written in place. Each case compares every file's bytes, mode, inode and link count.
#include <sys/stat.h>

#include <map>
#include <string>

#include "fileops_fixture.h"

namespace dos_test {
namespace taken_destination {

struct Entry {
    std::string bytes;
    unsigned mode = 0;
    ino_t ino = 0; // 0 in what is wanted: a new file, no file's of before
    nlink_t links = 0;
    bool operator==(const Entry &o) const = default;
};
using Files = std::map<std::string, Entry>;

std::string g_link; // the shell command the callback runs at its second progress call
int g_progress = 0;

// The callback of the copy: Execute("sh", "-c \"...\"") as an applet runs it, once the copy is under way.
int linker(qmVmState *L) {
    vm_push_string(L, "action");
    vm_get_field(L, 1);
    const int action = int(vm_to_number(L, -1));
    vm_set_top(L, -2);
    if (action == 0 && ++g_progress == 2) {
        vm_push_string(L, "execute");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_string(L, "sh");
        vm_push_string(L, ("-c \"" + g_link + "\"").c_str());
        vm_call(L, 2, 0);
    }
    vm_push_number(L, 2);
    return 1;
}

class TakenDestination : public FileOps {
  protected:
    void SetUp() override {
        FileOps::SetUp();
        e.add_command("linker", linker);
    }
    Files files() const {
        Files out;
        for (const char *name : {"src/data", "dst/data", "dst/other", "private/secret"}) {
            struct stat st {};
            if (lstat(path(name).c_str(), &st) == 0)
                out[name] = {get(name), unsigned(st.st_mode & 07777), st.st_ino, st.st_nlink};
        }
        return out;
    }
};

TEST_F(TakenDestination, APrivateFileLinkedAtTheDestinationKeepsWhatItWas) {
    const std::string data(64, 'c');
    struct Case {
        const char *label;
        bool old_destination, second_name; // dst/data before the copy, and dst/other a second name of it
    };
    const Case cases[] = {
        {"a new destination", false, false},
        {"an old destination, replaced", true, false},
        {"an old destination with a second name, written in place", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        for (const char *folder : {"src", "dst", "private"})
            mkdir_(folder);
        for (const char *name : {"dst/data", "dst/other"})
            unlink(path(name).c_str());
        put("src/data", data);
        ASSERT_EQ(chmod(path("src/data").c_str(), 0640), 0);
        put("private/secret", "SECRET");
        ASSERT_EQ(chmod(path("private/secret").c_str(), 0600), 0);
        if (c.old_destination) {
            put("dst/data", "OLD");
            ASSERT_EQ(chmod(path("dst/data").c_str(), 0644), 0);
        }
        if (c.second_name) {
            ASSERT_EQ(link(path("dst/data").c_str(), path("dst/other").c_str()), 0);
        }
        const Files before = files();
        g_progress = 0;
        g_link = "rm -f " + path("dst/data") + " && ln " + path("private/secret") + " " + path("dst/data");
        const Result r =
            with_opts("copyfile", {q("src/data"), q("dst")}, {{"buffersize", "8"}, {"callback", "@linker"}});
        EXPECT_TRUE(r.ok()) << r;
        EXPECT_GE(g_progress, 2);
        Files want = before;
        want["dst/data"] = {data, 0640, 0, 1};
        if (c.second_name) want["dst/other"].links = 1;
        Files got = files();
        for (const auto &[name, entry] : before)
            if (got.count("dst/data") && got["dst/data"].ino == entry.ino)
                ADD_FAILURE() << "dst/data is the file " << name << " was";
        got["dst/data"].ino = 0;
        EXPECT_EQ(got, want);
        EXPECT_EQ(got["private/secret"].bytes, "SECRET");
    }
}

} // namespace taken_destination
} // namespace dos_test
