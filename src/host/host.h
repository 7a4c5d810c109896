// The function tables handed to plug-ins, one per host_*.cpp, and the root record that holds them; the
// display and event services the tables share; the name override of the image loader. The tables sit
// above the libraries they reach; what the subsystems below them fill or read is plugins/host_hooks.h.
#pragma once
#include <quillmere/qmhost.h>

#include "plugins/host_hooks.h"

// --- the tables (host_crt.cpp, host_sys.cpp, host_dos.cpp, host_script.cpp, host_misc.cpp, host_gfx.cpp)

extern const qmCRTAPI host_crt_table;
extern const qmSysAPI host_sys_table;
extern const qmDOSAPI host_dos_table;
extern const qmGfxAPI host_gfx_table;
extern const qmAudioAPI host_audio_table;
extern const qmReqAPI host_req_table;
extern const qmFontFileAPI host_fontfile_table;
extern const qmFTAPI host_ft_table;
extern const qmScriptAPI host_script_table;
extern const qmFontDataAPI host_fontdata_table;
extern const qmZlibAPI host_zlib_table;
extern const qmJPEGAPI host_jpeg_table;
extern const qmPlugUtilAPI host_plugutil_table;
extern const qmUtilAPI host_util_table;
extern const qmUnicodeAPI host_unicode_table;
extern const qmLocaleAPI host_locale_table;

// The root record: every table above, in its slot.
const qmPluginAPI *plugin_host_api();

// The display services of the graphics and system tables (host_display.cpp).
qmDisplayHook *host_add_display_hook(qmPluginId display, qmDisplayHookFunc callback, void *user,
                                     const qmTagItem *tags);
void host_remove_display_hook(qmDisplayHook *hook);
int host_refresh_display_hook(qmDisplayHook *hook);
int host_size_display_hook(qmDisplayHook *hook, int width, int height, const qmTagItem *tags);
int host_set_display_adapter(qmPluginInfo *info, uint32_t flags, const qmTagItem *tags);
int host_get_display_attrs(void *key, const qmTagItem *tags);
int host_refresh_display(void *platform_data);
void *host_map_display(qmPluginId *display, void *platform_data);
int host_post_display_input(qmDisplayHook *hook, int type, const qmDisplayInput *event);
// The system table's event entries (host_events.cpp).
int host_register_event_type(const char *name, qmPluginEventFill fill);
int host_register_event_type_ex(const char *name, int mode, const qmPluginEventCallbacks *cb, int flags);
int host_post_event(int code, void *data);
int host_post_event_state(qmVmState *L, int code, void *data);
int host_run_event_loop(qmVmState *L, int flags);
int host_pump_events(qmVmState *L, int flags, int *code);
int host_wait_event(qmVmState *L, int flags);
int host_run_timer_handler(qmVmState *L, void *timer);
int host_set_timer_adapter(qmPluginInfo *info, uint32_t flags);
int host_deliver_event(qmVmState *L, int type, void *data);
int host_find_event_type(const char *name, const qmTagItem *tags);
int host_disable_event_type(int type);

// While the image loader runs the vector-picture plug-in's load of a virtual name, the stream-open and
// directory-open slots open this name instead of the one they are given. The loader sets it just before
// the call and clears it (null) right after.
void host_set_load_override(const char *name);
const char *host_load_override();

// Clears the flags and the override (tests, shutdown).
void host_reset();

// Points the image sources' alpha-channel hooks at the pixel engine's alpha channel handles, so that
// loaded pictures keep their alpha as bitmap handles. Start-up calls it once.
void install_gfx_image_hooks();
