// The file of an asynchronous download is the one named when DownloadFile is called: a ChangeDirectory
// before its body arrives leaves the other folder's file of that name alone, in both text encodings and
// from folders whose names ISO 8859-1 cannot spell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "charset/encoding.h"
#include "libs/dos/async_ops.h"
#include "net_fixture.h"
#include "test_util/tempdir.h"

namespace {

using nettest::Peer;
using nettest::table;

// Starts an asynchronous download to a relative file name, changes the working directory, and only
// then drives the transfer to its end with finish(). The body must land in the folder that was
// current at the call, and a file of the same name in the second folder must stay as it was. The
// working directory and text_utf8_mode belong to the whole process, so TearDown restores both.
class KeptFile : public nettest::NetLib, protected test_util::TempDir {
  protected:
    void SetUp() override {
        nettest::NetLib::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-kept-file-XXXXXX"));
        ASSERT_TRUE(call("SetNetworkTimeout", {3000}).ok());
        // A descriptor leads back to the starting directory without needing its path.
        home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    void TearDown() override {
        // A failed assertion can leave the test while the mode is still 0.
        text_utf8_mode = 1;
        if (home_ >= 0) {
            // Leave the temporary directory before it is removed.
            EXPECT_EQ(fchdir(home_), 0);
            ::close(home_);
        }
        remove_dir();
        nettest::NetLib::TearDown();
    }
    // ContinueAsyncOperation on the one transfer until it is done: whether it ended well.
    bool finish() {
        qmVmState *L = e.state();
        bool done = false;
        for (int i = 0; i < 100000 && !done && async_op_list; i++) {
            const int code = qmh::protect_code(L, [&] {
                const int base = vm_get_top(L);
                const int n = continue_async_op(L, async_op_list);
                // From 1000 on the result is an error code, which makes finish() return false.
                if (n >= 1000) return n;
                done = vm_to_boolean(L, base + 1);
                vm_set_top(L, base);
                return 0;
            });
            if (code) return false;
            if (!done) usleep(200);
        }
        return done;
    }
    int home_ = -1;
};

TEST_F(KeptFile, AnAsynchronousDownloadWritesTheFileOfItsFolder) {
    const std::string body(20000, 'd');
    put("resp0", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    Peer server({"record", dir});
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    // ISO 8859-1 has the accented e of the first name, but neither the euro sign nor the Greek
    // lambda.
    const char *names[] = {"caf\xC3\xA9", "\xE2\x82\xACuro", "\xCE\xBB"};
    ASSERT_EQ(::mkdir(path("other").c_str(), 0755), 0);
    int n = 0;
    for (const bool latin1 : {false, true})
        for (const char *name : names) {
            SCOPED_TRACE(std::string(latin1 ? "ISO 8859-1, " : "UTF-8, ") + name);
            // The counter gives each of the six rounds a fresh folder.
            const std::string folder = path(std::string(name) + std::to_string(n++));
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            put("other/got.bin", "the other folder's file");
            ASSERT_EQ(chdir(folder.c_str()), 0);
            text_utf8_mode = latin1 ? 0 : 1;
            const qmh::Result r = call("DownloadFile", {url, table({{"file", "got.bin"}, {"async", 1}})});
            ASSERT_TRUE(r.ok()) << r;
            ASSERT_EQ(chdir(path("other").c_str()), 0);
            EXPECT_TRUE(finish());
            text_utf8_mode = 1;
            // get() takes a path relative to dir, so dir and the slash are cut off.
            EXPECT_TRUE(get(folder.substr(dir.size() + 1) + "/got.bin") == body) << "not in its folder";
            EXPECT_EQ(get("other/got.bin"), "the other folder's file");
        }
}

} // namespace
