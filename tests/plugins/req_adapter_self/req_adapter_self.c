/* The test requester adapter that installs itself: the same scripted answers and log as req_adapter,
 * and when an applet requires it, it becomes the program's requester adapter (start-up keeps the
 * installation window open while required plug-ins start). */
#define InitPlugin req_adapter_init_plugin
#include "../req_adapter/req_adapter.c"
#undef InitPlugin

static qmPluginInfo *self_info;
static const qmPluginAPI *host_api;

QM_EXPORT int InitPlugin(qmPluginInfo *info, const qmPluginAPI *api, const char *path) {
    self_info = info;
    host_api = api;
    const int ok = req_adapter_init_plugin(info, api, path);
    info->capabilities |= PLUGINCAPS_REQUIRE;
    info->name = "req_adapter_self";
    info->modulename = "req_adapter_self";
    return ok;
}

QM_EXPORT int RequirePlugin(struct qmVmState *L, int version, int revision, uint32_t flags, const qmTagItem *tags) {
    (void)L;
    (void)version;
    (void)revision;
    (void)flags;
    (void)tags;
    typedef int (*SetAdapterFunc)(qmPluginInfo *, uint32_t);
    if (!host_api || !host_api->req || !host_api->req->SetRequesterAdapter) return 1055;
    return ((SetAdapterFunc)host_api->req->SetRequesterAdapter)(self_info, 0xFE);
}
