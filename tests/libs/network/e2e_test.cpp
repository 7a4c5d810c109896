// The built player on an applet that downloads a file from python3's http.server on loopback and prints
// the byte count and the MD5 digest of what it received, into memory and into a file; the test compares
// them with the file's own. A second applet closes each network object from inside its own handler or
// callback.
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

// A server, a connection to it and a UDP object, each closed from inside its own event handler: the
// server in OnConnect, the UDP object in OnReceiveUDPData, and the accepted connection in the callback
// of the ReceiveData that its OnReceiveData handler calls. WaitEvent runs until the three handlers and
// that callback ran, then the applet prints "done 4".
const char closing_applet[] = R"(.function main
.source "@main.qws"
.line 1
LOADCONST r0, 0
GLOBAL_SET r0, "count"
GLOBAL_GET r0, "installeventhandler"
TABLE_NEW r1, 0, 0
MAKECLOSURE r2, on_connect
INDEX_SET r1, "onconnect", r2
MAKECLOSURE r2, on_udp
INDEX_SET r1, "onreceiveudpdata", r2
MAKECLOSURE r2, on_data
INDEX_SET r1, "onreceivedata", r2
CALL r0, 2, 1
.line 2
GLOBAL_GET r0, "createserver"
LOADCONST r1, 1
LOADCONST r2, 0
LOADCONST r3, "127.0.0.1"
CALL r0, 4, 1
GLOBAL_GET r0, "getlocalport"
LOADCONST r1, 1
LOADCONST r2, 115
CALL r0, 3, 2
GLOBAL_GET r1, "openconnection"
LOADCONST r2, 2
LOADCONST r3, "127.0.0.1"
COPY r4, r0
CALL r1, 4, 1
GLOBAL_GET r1, "senddata"
LOADCONST r2, 2
LOADCONST r3, "ping"
CALL r1, 3, 1
.line 3
GLOBAL_GET r0, "createudpobject"
LOADCONST r1, 3
LOADCONST r2, 0
LOADCONST r3, "127.0.0.1"
LOADCONST r4, 0
CALL r0, 5, 1
GLOBAL_GET r0, "getlocalport"
LOADCONST r1, 3
LOADCONST r2, 117
CALL r0, 3, 2
GLOBAL_GET r1, "createudpobject"
LOADCONST r2, 4
LOADCONST r3, 0
LOADCONST r4, "*"
LOADCONST r5, 2
CALL r1, 5, 1
GLOBAL_GET r1, "sendudpdata"
LOADCONST r2, 4
LOADCONST r3, "x"
LOADCONST r4, "127.0.0.1"
COPY r5, r0
CALL r1, 5, 1
.line 4
wait:
GLOBAL_GET r0, "waitevent"
CALL r0, 1, 1
GLOBAL_GET r0, "count"
TESTLT 1, r0, 4
JUMP wait
GLOBAL_GET r0, "debugprint"
LOADCONST r1, "done"
GLOBAL_GET r2, "count"
CALL r0, 3, 1
RETURN r0, 1, 0
.function on_connect
.params 1
GLOBAL_GET r1, "closeserver"
LOADCONST r2, 1
CALL r1, 2, 1
GLOBAL_GET r1, "count"
ADD r1, r1, 1
GLOBAL_SET r1, "count"
RETURN r0, 1, 0
.end
.function on_udp
.params 1
GLOBAL_GET r1, "closeudpobject"
LOADCONST r2, 3
CALL r1, 2, 1
GLOBAL_GET r1, "count"
ADD r1, r1, 1
GLOBAL_SET r1, "count"
RETURN r0, 1, 0
.end
.function on_data
.params 1
INDEX_GET r1, r0, "id"
GLOBAL_SET r1, "cid"
GLOBAL_GET r1, "receivedata"
GLOBAL_GET r2, "cid"
LOADCONST r3, 0
LOADCONST r4, 0
MAKECLOSURE r5, on_piece
CALL r1, 5, 1
GLOBAL_GET r1, "count"
ADD r1, r1, 1
GLOBAL_SET r1, "count"
RETURN r0, 1, 0
.function on_piece
.params 1
GLOBAL_GET r1, "closeconnection"
GLOBAL_GET r2, "cid"
CALL r1, 2, 1
GLOBAL_GET r1, "count"
ADD r1, r1, 1
GLOBAL_SET r1, "count"
LOADCONST r1, 0
RETURN r1, 2, 0
.end
.end
.end
)";

TEST_F(NetworkE2E, ObjectsClosedFromTheirOwnHandlersAndCallbacks) {
    put("closing.qma", qmapplet::build(test_util::main_applet(closing_applet)));
    const test_util::Outcome r =
        test_util::run_program(test_util::player_path(), {"-QUIET", "-PRINTERROR", path("closing.qma")}, dir);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "done 4\n") << r;
    EXPECT_EQ(r.err, "") << r;
}

} // namespace
