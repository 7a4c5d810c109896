// The IPC adapter and the program's one message port.
#include "libs/event/ipc.h"

#include <cstring>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "plugins/plugins.h"

namespace {

// Holds the installed adapter, its flags and the single port it made; port work goes to the
// adapter through plugin_call. The window must be open before an adapter can be installed, and an
// adapter must be there before a port is created or a message sent.
qmPluginInfo *g_adapter = nullptr;
uint32_t g_flags = 0;
void *g_port = nullptr;
int g_window = 0;

using CreatePortFn = void *(*)(const char *name, int zero);
using FreePortFn = void (*)(void *port);
using SendFn = int (*)(const char *port, const char *message, int length, int zero);

} // namespace

int install_ipc_adapter(qmPluginInfo *info, uint32_t flags) {
    if (!info || !(info->capabilities & PLUGINCAPS_IPCADAPTER)) return ERR_WRONGUSAGE;
    // While the window is open, a later adapter replaces an earlier one unless the earlier one's
    // flags have bit 0 set.
    if (!g_window || (g_adapter && (g_flags & 1))) return ERR_SETADAPTER;
    g_adapter = info;
    g_flags = flags;
    info->ipcadapterflags = flags;
    return 0;
}

qmPluginInfo *ipc_adapter() { return g_adapter; }

void ipc_adapter_window(int open) { g_window = open; }

int ipc_create_port(const char *name, size_t length) {
    if (length > 127) return ERR_WRONGUSAGE;
    if (!g_adapter) return ERR_CREATEPORT;
    // The old port goes first, so a failed creation leaves no port at all.
    if (g_port) {
        plugin_call(g_adapter, reinterpret_cast<FreePortFn>(g_adapter->FreeIPCPort), g_port);
        g_port = nullptr;
    }
    g_port = plugin_call(g_adapter, reinterpret_cast<CreatePortFn>(g_adapter->CreateIPCPort), name, 0);
    return g_port ? 0 : ERR_CREATEPORT;
}

int ipc_send(const char *port, const char *message) {
    if (!g_adapter) {
        set_error_string(port);
        return ERR_FINDPORT;
    }
    // The length counts the closing zero: "abc" is sent as 4 bytes.
    const int length = int(std::strlen(message)) + 1;
    const int ok = plugin_call(g_adapter, reinterpret_cast<SendFn>(g_adapter->SendIPCMessage), port, message, length, 0);
    return ok ? 0 : ERR_SENDMESSAGE;
}

void ipc_shutdown() {
    // The port must be freed while the adapter is still known, since the adapter supplies the
    // freeing function.
    if (g_adapter && g_port) plugin_call(g_adapter, reinterpret_cast<FreePortFn>(g_adapter->FreeIPCPort), g_port);
    g_port = nullptr;
    g_adapter = nullptr;
    g_flags = 0;
}
