// The IPC adapter: a plug-in that creates the one message port of this program and sends messages
// to the ports of others. Without one, CreatePort and SendMessage fail.
#pragma once
#include <cstddef>
#include <cstdint>

#include <quillmere/qmplugin.h>

// The system host table's SetIPCAdapter: 1055 without the capability, 1518 when adapters may not be
// installed now or the installed adapter's flags have bit 0 set, else 0.
int install_ipc_adapter(qmPluginInfo *info, uint32_t flags);
qmPluginInfo *ipc_adapter();
// Start-up opens the window in which adapters may be installed (the plug-in start phase).
void ipc_adapter_window(int open);
// CreatePort: 1055 for a name longer than 127 bytes, 1256 without adapter or when it fails.
int ipc_create_port(const char *name, size_t length);
// SendMessage's message: the command and each argument in double quotes after a space. 1055 for an
// empty command or one with a space, or an argument with a double quote (it would re-split the
// receiver's arguments); 1275 with the port name without adapter; 1536 when the adapter fails.
int ipc_send(const char *port, const char *message);
// Frees the port through the adapter (shutdown) and forgets the adapter.
void ipc_shutdown();
