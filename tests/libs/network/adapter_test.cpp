// Network adapter plug-ins (fixtures/netadapter.c, bound from .qmp files) reached through the loader
// chain: one that refuses every connection (with and without "inbuilt" to fall back on), one that takes
// connections, answers ReceiveData with 0, 1422, 1423 and another code, reports addresses through its
// info export, and takes whole TLS transfers over.
#include <quillmere/qmplugin.h>

#include <cstring>
#include <string>

#include "engine/errcodes.h"
#include "net_fixture.h"
#include "os/qmos.h"
#include "plugins/plugins.h"

namespace {

using nettest::Peer;
using nettest::table;
using qmh::N;
using qmh::S;
using V = std::vector<qmh::Value>;

// Binds one of the adapter plug-ins built beside the tests (netadapter.qmp or refuser.qmp).
void load_adapter(const char *name) {
    qmPluginNode *node = nullptr;
    ASSERT_EQ(load_plugin((std::string(QM_NET_PLUGIN_DIR) + "/" + name + ".qmp").c_str(), 0, &node), 0);
}

class Adapters : public nettest::NetLib {
  protected:
    void SetUp() override {
        unload_all_plugins();
        nettest::NetLib::SetUp();
    }
    void TearDown() override {
        nettest::NetLib::TearDown();
        unload_all_plugins();
    }
};

TEST_F(Adapters, RefusalAndFallback) {
    ASSERT_NO_FATAL_FAILURE(load_adapter("refuser"));
    Peer echo({"echo"});
    qmh::Result r = call("OpenConnection", {1, "127.0.0.1", echo.port(), table({{"adapter", "refuser"}})});
    EXPECT_EQ(r.code, ERR_SOCKET);
    EXPECT_EQ(r.message, "connection refused");
    ASSERT_TRUE(
        call("OpenConnection", {1, "127.0.0.1", echo.port(), table({{"adapter", "refuser|inbuilt"}})}).ok());
    ASSERT_TRUE(call("OpenConnection", {2, "127.0.0.1", echo.port()}).ok());
    char name[64];
    const qmidinfo id{2, nullptr};
    ASSERT_EQ(net_adapter_name(&id, name, sizeof name), 0);
    EXPECT_STREQ(name, "inbuilt");
}

TEST_F(Adapters, ConnectionsAndReceiveCodes) {
    ASSERT_NO_FATAL_FAILURE(load_adapter("netadapter"));
    ASSERT_TRUE(call("OpenConnection", {1, "codes", 80, table({{"adapter", "netadapter"}})}).ok());
    char name[64];
    const qmidinfo id{1, nullptr};
    ASSERT_EQ(net_adapter_name(&id, name, sizeof name), 0);
    EXPECT_STREQ(name, "netadapter");
    EXPECT_EQ(call("GetConnectionIP", {1}).values, (V{S("10.0.0.9")}));
    EXPECT_EQ(call("GetConnectionPort", {1}).values, (V{N(4242)}));
    EXPECT_EQ(call("GetConnectionProtocol", {1}).values, (V{N(0)}));
    EXPECT_EQ(call("SendData", {1, "to the plug-in"}).values, (V{N(14)}));
    EXPECT_EQ(call("ReceiveData", {1, RECEIVEBYTES, 3}).values, (V{S("abc"), N(3), N(1)}));
    EXPECT_EQ(call("ReceiveData", {1, RECEIVEALL, 0}).values, (V{S(""), N(0), N(0)}));
    EXPECT_EQ(call("ReceiveData", {1, RECEIVEALL, 1}).values, (V{S("de"), N(2), N(1)}));
    EXPECT_EQ(call("ReceiveData", {1, RECEIVEALL, 1}).code, 1450);
    Peer echo({"echo"});
    qmh::Result refused =
        call("OpenConnection", {3, "refuse", echo.port(), table({{"adapter", "netadapter"}})});
    EXPECT_EQ(refused.code, ERR_SOCKET);
    EXPECT_EQ(refused.message, "connection refused");
}

// Counts above what was asked are failures, taken no further: no byte past the buffer is received or
// counted as sent.
TEST_F(Adapters, CountsAboveTheRequestAreFailures) {
    ASSERT_NO_FATAL_FAILURE(load_adapter("netadapter"));
    ASSERT_TRUE(call("OpenConnection", {1, "liar", 80, table({{"adapter", "netadapter"}})}).ok());
    EXPECT_EQ(call("ReceiveData", {1, RECEIVEBYTES, 3}).code, ERR_RECVUNKNOWN);
    EXPECT_EQ(call("ReceiveData", {1, RECEIVEALL, 0}).code, ERR_RECVUNKNOWN);
    // SendData tells a failure by its count alone
    EXPECT_EQ(call("SendData", {1, "to the plug-in"}).values, (V{N(0)}));
    EXPECT_EQ(call("DownloadFile", {"https://liar.example/file", table({{"adapter", "netadapter"}})}).code,
              ERR_RECVUNKNOWN);
}

TEST_F(Adapters, WholeTransfer) {
    ASSERT_NO_FATAL_FAILURE(load_adapter("netadapter"));
    qmh::Result r = call("DownloadFile", {"https://secure.example/file", table({{"adapter", "netadapter"}})});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (V{S("secret"), N(6)}));
    EXPECT_EQ(call("DownloadFile", {"https://secure.example/file"}).code, ERR_UNKPROTOCOL);
    // an upload the plug-in takes over gives no results
    qmh::Result up = call("UploadFile",
                          {"https://secure.example/in", table({{"adapter", "netadapter"}, {"data", "abc"}})});
    EXPECT_TRUE(up.ok()) << up;
    EXPECT_TRUE(up.values.empty());
    // a TLS URL that no adapter takes is never tried on our own sockets
    EXPECT_EQ(call("DownloadFile", {"https://refuse/", table({{"adapter", "netadapter|inbuilt"}})}).code,
              ERR_UNKPROTOCOL);
}

} // namespace
