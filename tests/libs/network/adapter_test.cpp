// Network adapter plug-ins reached through the loader chain: a plug-in that refuses every connection
// (with and without "inbuilt" to fall back on), one that takes connections and answers ReceiveData with
// scripted codes, reports addresses through its info export, and takes whole TLS transfers over.
#include <quillmere/qmplugin.h>

#include <cstring>
#include <deque>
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

struct Answer {
    int code;
    std::string bytes;
};
std::deque<Answer> g_answers;
std::string g_sent, g_url;
int g_handle = 1;

void *refuse_open(const char *, int, const qmTagItem *) {
    return nullptr;
}

void *take_open(const char *host, int, const qmTagItem *tags) {
    if (!strcmp(host, "refuse")) return nullptr;
    for (const qmTagItem *t = tags; t->tag; t++) {
        if (t->tag == 3) g_url = reinterpret_cast<const char *>(t->value);
        // a TLS URL is served whole by the plug-in
        if (t->tag == 4 && !strncmp(host, "https://", 8)) *reinterpret_cast<int *>(t->value) = 1;
    }
    return &g_handle;
}
int take_close(void *) {
    return 0;
}
int take_info(void *, const qmTagItem *tags) {
    for (const qmTagItem *t = tags; t->tag; t++) {
        if (t->tag == 3) strcpy(reinterpret_cast<char *>(t->value), "10.0.0.9");
        if (t->tag == 4) *reinterpret_cast<int *>(t->value) = 4242;
        if (t->tag == 5) *reinterpret_cast<int64_t *>(t->value) = 6;
    }
    return 0;
}
int take_receive(void *, void *buffer, int size, int *count, int) {
    *count = 0;
    if (g_answers.empty()) return ERR_RECVCLOSED;
    Answer a = g_answers.front();
    g_answers.pop_front();
    const int n = int(a.bytes.size()) < size ? int(a.bytes.size()) : size;
    memcpy(buffer, a.bytes.data(), size_t(n));
    *count = n;
    return a.code;
}
int take_send(void *, const void *data, int size, int *sent, int) {
    g_sent.append(static_cast<const char *>(data), size_t(size));
    *sent = size;
    return 0;
}

qmPluginInfo *fake_adapter(const char *module, bool takes) {
    auto *info = static_cast<qmPluginInfo *>(qmos_alloc(int(sizeof(qmPluginInfo)), 1));
    auto *handle = static_cast<pluginhandleinfo *>(qmos_alloc(int(sizeof(pluginhandleinfo)), 1));
    info->capabilities = handle->mask = PLUGINCAPS_NETWORKADAPTER;
    info->modulename = info->name = module;
    info->OpenConnection = reinterpret_cast<qmPluginFunc>(takes ? take_open : refuse_open);
    info->CloseConnection = reinterpret_cast<qmPluginFunc>(take_close);
    info->GetConnectionInfo = reinterpret_cast<qmPluginFunc>(take_info);
    info->ReceiveData = reinterpret_cast<qmPluginFunc>(take_receive);
    info->SendData = reinterpret_cast<qmPluginFunc>(take_send);
    handle->info = info;
    EXPECT_EQ(adopt_bound_plugin(handle, (std::string(module) + ".qmp").c_str(), "", nullptr), 0);
    EXPECT_EQ(loader_list_add(info, PLUGINCAPS_NETWORKADAPTER), 0);
    return info;
}

class Adapters : public nettest::NetLib {
  protected:
    void TearDown() override {
        nettest::NetLib::TearDown();
        unload_all_plugins();
        g_answers.clear();
        g_sent.clear();
    }
};

TEST_F(Adapters, RefusalAndFallback) {
    fake_adapter("refuser", false);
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
    fake_adapter("netadapter", true);
    ASSERT_TRUE(call("OpenConnection", {1, "anywhere", 80, table({{"adapter", "netadapter"}})}).ok());
    char name[64];
    const qmidinfo id{1, nullptr};
    ASSERT_EQ(net_adapter_name(&id, name, sizeof name), 0);
    EXPECT_STREQ(name, "netadapter");
    EXPECT_EQ(call("GetConnectionIP", {1}).values, (V{S("10.0.0.9")}));
    EXPECT_EQ(call("GetConnectionPort", {1}).values, (V{N(4242)}));
    EXPECT_EQ(call("GetConnectionProtocol", {1}).values, (V{N(0)}));
    EXPECT_EQ(call("SendData", {1, "to the plug-in"}).values, (V{N(14)}));
    EXPECT_EQ(g_sent, "to the plug-in");
    g_answers = {{0, "abc"}, {ERR_RECVTIMEOUT, ""}, {0, "de"}, {ERR_RECVCLOSED, ""}, {1450, ""}};
    EXPECT_EQ(call("ReceiveData", {1, RECEIVEBYTES, 3}).values, (V{S("abc"), N(3), N(1)}));
    EXPECT_EQ(call("ReceiveData", {1, RECEIVEALL, 0}).values, (V{S(""), N(0), N(0)}));
    EXPECT_EQ(call("ReceiveData", {1, RECEIVEALL, 1}).values, (V{S("de"), N(2), N(1)}));
    EXPECT_EQ(call("ReceiveData", {1, RECEIVEALL, 1}).code, 1450);
    // the default chain asks the plug-in first; a refused host falls back to our own sockets
    Peer echo({"echo"});
    EXPECT_TRUE(call("OpenConnection", {2, "127.0.0.1", echo.port()}).ok());
    const qmidinfo id2{2, nullptr};
    ASSERT_EQ(net_adapter_name(&id2, name, sizeof name), 0);
    EXPECT_STREQ(name, "netadapter");
    qmh::Result refused = call("OpenConnection", {3, "refuse", echo.port(), table({{"adapter", "netadapter"}})});
    EXPECT_EQ(refused.code, ERR_SOCKET);
    EXPECT_EQ(refused.message, "connection refused");
}

TEST_F(Adapters, WholeTransfer) {
    fake_adapter("netadapter", true);
    g_answers = {{0, "secret"}, {-1, ""}};
    qmh::Result r = call("DownloadFile", {"https://secure.example/file", table({{"adapter", "netadapter"}})});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (V{S("secret"), N(6)}));
    EXPECT_EQ(g_url, "https://secure.example/file");
    EXPECT_EQ(call("DownloadFile", {"https://secure.example/file"}).code, ERR_UNKPROTOCOL);
}

} // namespace
