// The built player downloading from a server that sends its headers and the start of a long body, then
// nothing more: a signal during the download ends the script at its next line with status 0, whether
// the download is caught in an endless loop or stores the body in a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net_fixture.h"
#include "qmapplet/qmapplet.h"
#include "test_util/applet.h"
#include "test_util/ending.h"
#include "test_util/run_program.h"
#include "test_util/signs.h"
#include "test_util/tempdir.h"

namespace {

namespace fs = std::filesystem;

constexpr double kEnds = 5; // seconds: "within a second", with room for a loaded machine

// The script's go-ahead, then DownloadFile(url), caught in an endless loop; the URL is the
// command line's "-url".
const char caught_loop[] = R"(.function main
.source "@main.qws"
GLOBAL_GET r0, "getcommandline"
CALL r0, 1, 2
INDEX_GET r0, r0, 0
INDEX_GET r0, r0, "param"
GLOBAL_GET r1, "stringtofile"
LOADCONST r2, "ready"
LOADCONST r3, "ready"
CALL r1, 3, 1
again:
GLOBAL_GET r1, "downloadfile"
COPY r2, r0
CALL_CATCH r1, 2, 2
JUMP again
RETURN r0, 1, 0
.end
)";

// The script's go-ahead, then DownloadFile(url, {file = "dl.bin"}), then DebugPrint("after").
const char into_file[] = R"(.function main
.source "@main.qws"
GLOBAL_GET r0, "getcommandline"
CALL r0, 1, 2
INDEX_GET r0, r0, 0
INDEX_GET r0, r0, "param"
GLOBAL_GET r1, "stringtofile"
LOADCONST r2, "ready"
LOADCONST r3, "ready"
CALL r1, 3, 1
GLOBAL_GET r1, "downloadfile"
COPY r2, r0
TABLE_NEW r3, 0, 1
INDEX_SET r3, "file", "dl.bin"
CALL r1, 3, 1
GLOBAL_GET r1, "debugprint"
LOADCONST r2, "after"
CALL r1, 2, 1
RETURN r0, 1, 0
.end
)";

class DownloadQuit : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-net-quit-XXXXXX")); }
    void TearDown() override { remove_dir(); }

    // The applet started on the player with the URL.
    pid_t start(const char *code, const std::string &url) {
        put("a.qma", qmapplet::build(test_util::main_applet(code)));
        const int out = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = test_util::start_program(test_util::player_path(),
                                                   {"-QUIET", "-PRINTERROR", path("a.qma"), "-url", url}, dir,
                                                   {"SDL_AUDIODRIVER=dummy"}, out, path("err"));
        close(out);
        return pid;
    }
};

TEST_F(DownloadQuit, ASignalDuringADownloadEndsTheScript) {
    // 20,000 bytes of a body of a million, then silence until the client goes
    nettest::Peer server({"talk", "s:HTTP/1.1 200 OK\\r\\nContent-Length: 1000000\\r\\n\\r\\n",
                          "s:" + std::string(20000, 'x'), "h"});
    ASSERT_GT(server.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/big.bin";
    struct Case {
        const char *what;
        const char *code;
        int signal;
    } cases[] = {{"caught in a loop", caught_loop, SIGTERM}, {"into a file", into_file, SIGHUP}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path("ready"));
        const pid_t pid = start(c.code, url);
        // a download into a file writes beside it under a temporary name until it is whole
        const auto download_files = [&] {
            std::vector<std::string> names;
            for (const auto &e : fs::directory_iterator(dir))
                if (e.path().filename().string().find("dl.bin") != std::string::npos)
                    names.push_back(e.path().filename().string());
            return names;
        };
        // the script's go-ahead, then the download's wait for the rest of the body
        ASSERT_TRUE(test_util::wait_until([&] { return fs::exists(path("ready")); })) << get("err");
        ASSERT_TRUE(test_util::wait_until_asleep_in_wait(pid)) << get("err");
        const test_util::Ended e = test_util::end_program(pid, c.signal);
        EXPECT_EQ(e.how, "status 0") << get("err");
        EXPECT_LT(e.seconds, kEnds);
        EXPECT_EQ(get("out"), "");
        EXPECT_EQ(get("err"), "");
        EXPECT_EQ(download_files(), std::vector<std::string>{}) << "no cut download is left";
    }
}

} // namespace
