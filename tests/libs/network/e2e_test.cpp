// The built player on an applet that downloads a file from python3's http.server on loopback and prints
// the byte count and the MD5 digest of what it received, into memory and into a file; the test compares
// them with the file's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "libs/encodings/md5.h"
#include "net_fixture.h"
#include "qmapplet/qmapplet.h"
#include "test_util/applet.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

// DownloadFile of "-url <url>" into memory, then DebugPrint(count, MD5Str(data)); then into the file
// of "-file <path>", then DebugPrint(count, MD5(path)).
const char applet_code[] = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "getcommandline"
CALL r0, 1, 2
INDEX_GET r1, r0, 1
INDEX_GET r1, r1, "param"
INDEX_GET r2, r0, 0
INDEX_GET r2, r2, "param"
.line 2
GLOBAL_GET r3, "downloadfile"
COPY r4, r2
CALL r3, 2, 3
.line 3
GLOBAL_GET r5, "debugprint"
COPY r6, r4
GLOBAL_GET r7, "md5str"
COPY r8, r3
CALL r7, 2, 2
CALL r5, 3, 1
.line 4
TABLE_NEW r5, 0, 1
INDEX_SET r5, "file", r1
GLOBAL_GET r6, "downloadfile"
COPY r7, r2
COPY r8, r5
CALL r6, 3, 3
.line 5
GLOBAL_GET r8, "debugprint"
COPY r9, r7
GLOBAL_GET r10, "md5"
COPY r11, r1
CALL r10, 2, 2
CALL r8, 3, 1
RETURN r0, 1, 0
.end
)";

class NetworkE2E : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-net-e2e-XXXXXX"));
        ASSERT_TRUE(std::filesystem::exists(test_util::player_path())) << "build QuillmerePlayer first";
        put("download.qma", qmapplet::build(test_util::main_applet(applet_code)));
    }
    void TearDown() override { remove_dir(); }
};

TEST_F(NetworkE2E, AppletDownloadsAndPrintsCountAndDigest) {
    std::string data;
    for (int i = 0; i < 123457; i++)
        data += char(i * 13 + (i >> 7));
    put("file.bin", data);
    nettest::Peer server({"httpd", dir});
    ASSERT_GT(server.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file.bin";
    const test_util::Outcome r = test_util::run_program(
        test_util::player_path(),
        {"-QUIET", "-PRINTERROR", path("download.qma"), "-url", url, "-file", path("copy.bin")}, dir);
    qmMD5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, data.data(), long(data.size()));
    uint8_t digest[16];
    md5_final(&ctx, digest);
    char hex[MD5_HEX_SIZE];
    md5_hex(digest, hex);
    EXPECT_EQ(r.status, 0) << r;
    const std::string line = "123457 " + std::string(hex) + "\n";
    EXPECT_EQ(r.out, line + line) << r;
    EXPECT_EQ(r.err, "") << r;
}

} // namespace
