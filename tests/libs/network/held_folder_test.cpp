// A download's file is made in the folder its name named when DownloadFile was called: the applet's code
// runs between the call and the body's first step, and whatever it (or another program) does to that
// folder's path by then, the body lands in the folder held from the call, and a folder the path leads to
// afterwards is left as it was.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "engine/errcodes.h"
#include "libs/dos/async_ops.h"
#include "net_fixture.h"
#include "test_util/tempdir.h"

namespace {

using nettest::Peer;
using nettest::table;

struct Seen {
    std::string bytes;
    ino_t inode = 0;
    mode_t mode = 0;
    bool operator==(const Seen &o) const { return bytes == o.bytes && inode == o.inode && mode == o.mode; }
};

class HeldFolder : public nettest::NetLib, protected test_util::TempDir {
  protected:
    void SetUp() override {
        nettest::NetLib::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-held-folder-XXXXXX"));
        ASSERT_TRUE(call("SetNetworkTimeout", {3000}).ok());
    }
    void TearDown() override {
        while (async_op_list)
            free_async_op(e.state(), async_op_list);
        remove_dir();
        nettest::NetLib::TearDown();
    }
    // Every file under a folder with its bytes, inode and mode.
    std::map<std::string, Seen> tree(const std::string &folder) const {
        std::map<std::string, Seen> out;
        DIR *d = opendir(path(folder).c_str());
        if (!d) return out;
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            lstat(path(folder + "/" + name).c_str(), &st);
            if (S_ISDIR(st.st_mode)) {
                for (const auto &[inner, seen] : tree(folder + "/" + name))
                    out[name + "/" + inner] = seen;
            } else {
                out[name] = {get(folder + "/" + name), st.st_ino, st.st_mode};
            }
        }
        closedir(d);
        return out;
    }
    // ContinueAsyncOperation on the listed operation until it is done (0) or fails (its code).
    int run_steps() {
        qmVmState *L = e.state();
        for (int i = 0; i < 200000 && async_op_list; i++) {
            bool done = false;
            const int code = qmh::protect_code(L, [&] {
                const int base = vm_get_top(L);
                const int n = continue_async_op(L, async_op_list);
                if (n >= 1000) return n;
                done = vm_to_boolean(L, base + 1);
                vm_set_top(L, base);
                return 0;
            });
            if (code) return code;
            if (done) return 0;
            usleep(100);
        }
        return -1;
    }
};

TEST_F(HeldFolder, TheBodyLandsInTheFolderNamedAtTheCall) {
    ASSERT_EQ(mkdir(path("peer").c_str(), 0700), 0);
    put("peer/resp0", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnew bytes");
    Peer web({"record", path("peer")});
    ASSERT_GT(web.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
    struct Case {
        const char *label;
        const char *file;    // the option, under the case's folder
        const char *swapped; // the folder swapped for a link to victim after the call
        const char *landed;  // where the body is afterwards
        bool old_file;       // an older file of that name in the named folder
    };
    const Case cases[] = {
        {"the folder, over an older file", "work/d.bin", "work", "moved/d.bin", true},
        {"the folder, a new file", "work/d.bin", "work", "moved/d.bin", false},
        {"a folder above it", "top/work/d.bin", "top", "moved/work/d.bin", true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string root = "case" + std::to_string(n++) + "/";
        for (const char *folder : {"", "work", "top", "top/work", "victim", "victim/work"})
            ASSERT_EQ(mkdir(path(root + folder).c_str(), 0755), 0);
        for (const char *victim : {"victim/d.bin", "victim/work/d.bin"})
            put(root + victim, "the victim's");
        ASSERT_EQ(chmod(path(root + "victim/d.bin").c_str(), 0600), 0);
        if (c.old_file) put(root + c.file, "older");
        const auto victim = tree(root + "victim");
        ASSERT_TRUE(call("DownloadFile", {url, table({{"file", path(root + c.file)}, {"async", 1}})}).ok());
        ASSERT_EQ(rename(path(root + c.swapped).c_str(), path(root + "moved").c_str()), 0);
        ASSERT_EQ(symlink("victim", path(root + c.swapped).c_str()), 0);
        EXPECT_EQ(run_steps(), 0);
        EXPECT_EQ(get(root + c.landed), "new bytes");
        EXPECT_EQ(tree(root + "victim"), victim);
    }
}

// The folder put at the name by the status callback, once the file is open and the body arrives.
std::string g_target;
int put_folder_at_name(qmVmState *L) {
    if (!g_target.empty()) {
        unlink(g_target.c_str());
        if (mkdir(g_target.c_str(), 0755) != 0) ADD_FAILURE() << "no folder at the name";
        FILE *f = std::fopen((g_target + "/inside").c_str(), "wb");
        if (f) std::fclose(f);
        g_target.clear();
    }
    vm_push_number(L, 0);
    return 1;
}

// A whole body whose file cannot take the name (a folder put there while it arrives) is reported as the
// file that cannot be written, with its name, as every whole-file writer reports it; the folder stays as
// it was and nothing of the body is left.
TEST_F(HeldFolder, ABodyThatCannotTakeTheNameIsReportedWithIt) {
    ASSERT_EQ(mkdir(path("peer").c_str(), 0700), 0);
    put("peer/resp0", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnew bytes");
    Peer web({"record", path("peer")});
    ASSERT_GT(web.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
    ASSERT_EQ(mkdir(path("work").c_str(), 0755), 0);
    for (const bool old_file : {true, false}) {
        SCOPED_TRACE(old_file ? "over an older file" : "a new file");
        if (old_file) put("work/d.bin", "older");
        g_target = path("work/d.bin");
        const qmh::Result r = call(
            "DownloadFile", {url, table({{"file", path("work/d.bin")}}), nettest::fn(put_folder_at_name)});
        EXPECT_EQ(r.code, ERR_WRITEFILE);
        EXPECT_EQ(r.message, path("work/d.bin"));
        EXPECT_TRUE(g_target.empty()) << "the callback was not called";
        const auto left = tree("work");
        EXPECT_EQ(left.size(), 1u) << "nothing of the body is left";
        EXPECT_EQ(left.count("d.bin/inside"), 1u);
        ASSERT_EQ(unlink(path("work/d.bin/inside").c_str()), 0);
        ASSERT_EQ(rmdir(path("work/d.bin").c_str()), 0);
    }
}

} // namespace
