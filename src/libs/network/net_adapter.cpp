// Network adapter plug-ins: OpenConnection is offered to each plug-in of the chain with a tag list
// describing the connection (and, for a transfer, the request); the first that returns a handle owns
// the connection, and the other four exports serve it from then on.
#include "libs/network/net_adapter.h"

#include <quillmere/qmplugin.h>

#include <vector>

#include "engine/errcodes.h"
#include "libs/network/net_objects.h"
#include "os/qmos.h"
#include "plugins/plugins.h"

namespace {

using OpenFn = void *(*)(const char *host, int port, const qmTagItem *tags);
using CloseFn = int (*)(void *handle);
using InfoFn = int (*)(void *handle, const qmTagItem *tags);
using IoFn = int (*)(void *handle, void *buffer, int size, int *count, int unused);
using SendFn = int (*)(void *handle, const void *data, int size, int *sent, int unused);

// The form-data nodes as adapters read them.
struct AdapterFormItem {
    // Null in the last node; adapter_open links the nodes only after all of them are in the
    // vector.
    AdapterFormItem *next;
    const char *name;
    const char *mime_type;
    const char *file_name;
    const char *data;
    qmStream *stream;
    int64_t size;
};

// Tag values are integers, so a pointer travels as its number, and what it points at must outlive
// the plug-in call that reads it.
intptr_t ptr(const void *p) {
    return reinterpret_cast<intptr_t>(p);
}

} // namespace

// Builds one tag list and offers it to each plug-in in turn until one returns a handle. The list
// holds addresses of locals (the sizes and the form nodes), which are valid only until this
// function returns.
qmPluginInfo *adapter_open(const char *host, int port, const char *chain, const qmNetRequest *request,
                           unsigned flags, int *handled, void **handle) {
    *handle = nullptr;
    // Copies, because tags 17 and 6 carry the address of a size and the request itself is const.
    int64_t post_size = request ? request->post_size : 0;
    int64_t upload_size = request ? request->upload_size : 0;
    std::vector<qmTagItem> tags;
    std::vector<AdapterFormItem> form;
    flags &= ~NETFLAG_ADAPTER_ONLY;
    tags.push_back({1, flags & NETFLAG_SSL ? 1 : 0});
    tags.push_back({2, net_state.timeout_ms});
    // *handled is not initialised here: when no plug-in writes it, the caller's value stays.
    tags.push_back({4, ptr(handled)});
    tags.push_back({15, flags & NETFLAG_VERBOSE ? 1 : 0});
    // Without a request or a URL the plug-in sees a bare connection: tags 1, 2, 4 and 15, then the
    // end tag.
    if (request && request->url) {
        tags.push_back({3, ptr(request->url)});
        tags.push_back({5, flags & NETFLAG_UPLOAD ? 1 : 0});
        tags.push_back({9, flags & NETFLAG_REDIRECT ? 1 : 0});
        tags.push_back({10, flags & NETFLAG_ASCII ? 1 : 0});
        tags.push_back({19, flags & NETFLAG_FAIL404 ? 1 : 0});
        tags.push_back({20, flags & NETFLAG_ENCODED ? 1 : 0});
        if (!(flags & NETFLAG_UPLOAD) && request->post_data) {
            tags.push_back({16, ptr(request->post_data)});
            tags.push_back({17, ptr(&post_size)});
            tags.push_back({18, ptr(request->post_type)});
        } else if (flags & NETFLAG_UPLOAD) {
            if (request->form) {
                for (const qmFormItem *f = request->form; f; f = f->next)
                    form.push_back(
                        {nullptr, f->name, f->mime_type, f->file_name, f->data, f->stream, f->size});
                // Linking needs its own pass, since a push_back can move the nodes and leave
                // earlier links dangling. With three parts, i runs over 0 and 1, and the third
                // keeps its null.
                for (size_t i = 0; i + 1 < form.size(); i++)
                    form[i].next = &form[i + 1];
                tags.push_back({11, ptr(form.data())});
            } else {
                // an upload of unknown size goes to no plug-in
                if (upload_size == -1) return nullptr;
                // Only -1 counts as unknown, so an empty upload is still offered, with size 0.
                tags.push_back({6, ptr(&upload_size)});
            }
        }
        // A null option leaves its tag out altogether, while an empty string is still passed on.
        if (request->user) tags.push_back({7, ptr(request->user)});
        if (request->password) tags.push_back({8, ptr(request->password)});
        if (request->proxy) tags.push_back({12, ptr(request->proxy)});
        if (request->user_agent) tags.push_back({13, ptr(request->user_agent)});
        if (request->custom_headers) tags.push_back({14, ptr(request->custom_headers)});
    }
    tags.push_back({0, 0});
    qmLoaderIter it;
    // A null chain and an empty one both select "default".
    init_loader_iter(&it, chain && *chain ? chain : "default", PLUGINCAPS_NETWORKADAPTER,
                     LOADER_MODE_DEFAULT);
    for (int kind; (kind = next_loader(&it)) != LOADER_NONE;) {
        if (kind != LOADER_PLUGIN) continue;
        qmPluginInfo *info = it.current->info;
        auto open = reinterpret_cast<OpenFn>(info->OpenConnection);
        // A null handle means the plug-in declined, and the walk goes on to the next one.
        if (void *h = plugin_call(info, open, host, port, static_cast<const qmTagItem *>(tags.data()))) {
            *handle = h;
            return info;
        }
    }
    return nullptr;
}

// The handle must come from this same plug-in's OpenConnection; the result of the close is
// dropped.
void adapter_close(qmPluginInfo *info, void *handle) {
    plugin_call(info, reinterpret_cast<CloseFn>(info->CloseConnection), handle);
}

// A count below 0 or above what was asked is a failed receive or send: no byte past the buffer is
// taken, or counted as sent.
int adapter_receive(qmPluginInfo *info, void *handle, void *buffer, int size, int *count) {
    *count = 0;
    const int rc =
        plugin_call(info, reinterpret_cast<IoFn>(info->ReceiveData), handle, buffer, size, count, 0);
    // Asked for 8192, a count of 8192 passes with the plug-in's own code, while 8193 gives count 0
    // and ERR_RECVUNKNOWN even if that code was 0.
    if (*count >= 0 && *count <= size) return rc;
    *count = 0;
    return ERR_RECVUNKNOWN;
}

int adapter_send(qmPluginInfo *info, void *handle, const void *data, int size, int *sent) {
    *sent = 0;
    // A short count is fine: net_send_all advances by *sent and offers the rest again, also after
    // ERR_SENDTIMEOUT.
    const int rc = plugin_call(info, reinterpret_cast<SendFn>(info->SendData), handle, data, size, sent, 0);
    if (*sent >= 0 && *sent <= size) return rc;
    *sent = 0;
    return ERR_SENDUNKNOWN;
}

// The tags come as a void pointer, so the header needs no plug-in SDK types.
int adapter_info(qmPluginInfo *info, void *handle, const void *tags) {
    return plugin_call(info, reinterpret_cast<InfoFn>(info->GetConnectionInfo), handle,
                       static_cast<const qmTagItem *>(tags));
}
