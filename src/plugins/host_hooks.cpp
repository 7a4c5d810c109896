// The slots between the plug-in host tables and the subsystems below them (host_hooks.h): empty until
// their owners fill them.
#include "plugins/host_hooks.h"

// Defines the one shared copy of each hook and flag that the header declares, all starting as zero
// or null. These are constant initialisers, set before any start-up code runs, so a hook installed
// early is not overwritten later.
qmHostFlags host_flags = {};
int (*host_register_temp_file)(const char *path) = nullptr;
int (*host_audio_adapter_hook)(qmPluginInfo *info, int flags, const int *tags) = nullptr;
int (*host_ipc_adapter_hook)(qmPluginInfo *info, uint32_t flags) = nullptr;
void *(*host_sample_open_hook)(const qmPluginId *id, int own, qmPluginSampleInfo *info) = nullptr;
void (*host_sample_close_hook)(void *handle) = nullptr;
// Each member starts null separately, so a caller must test the very member it calls.
qmHostIconHooks host_icon_hooks = {};
int (*host_fill_polygon_hook)(const qmPluginPoint *, int, int, int, uint32_t, uint32_t,
                              const qmTagItem *) = nullptr;
uint32_t *(*host_image_to_argb_hook)(qmBitmap *, int, int, int, int, qmBitmap *, qmBitmap *, qmBitmap *,
                                     const uint32_t *, int, int, int) = nullptr;
int (*host_probe_image_hook)(const char *, int *, int *, int *, const qmTagItem *) = nullptr;
int (*host_save_image_hook)(const char *, const uint32_t *, int, int, int, const qmTagItem *) = nullptr;
qmHostBrushHooks host_brush_hooks = {};
// Holds only the address, so the table given must outlive its use through this pointer.
const qmPluginAPI *host_root_table = nullptr;
