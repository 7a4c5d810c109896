// Network adapter plug-ins: the connection exports of plug-ins with PLUGINCAPS_NETWORKADAPTER, asked in
// the order of the adapter loader chain, with the transfer's request passed as a tag list.
#pragma once
#include <cstdint>

struct qmPluginInfo;
struct qmNetRequest;

// Walks the chain and returns the plug-in whose OpenConnection took the connection (its handle in
// *handle), or null when none did. handled receives the adapter's "handled the whole transfer" flag.
qmPluginInfo *adapter_open(const char *host, int port, const char *chain, const qmNetRequest *request,
                           unsigned flags, int *handled, void **handle);
void adapter_close(qmPluginInfo *info, void *handle);
int adapter_receive(qmPluginInfo *info, void *handle, void *buffer, int size, int *count);
int adapter_send(qmPluginInfo *info, void *handle, const void *data, int size, int *sent);
// GetConnectionInfo with the pairs of tags and output pointers, ended by tag 0.
int adapter_info(qmPluginInfo *info, void *handle, const void *tags);
