// The host side of the function tables handed to plug-ins: the tables themselves (one per host_*.cpp),
// the flags that plug-ins set through the system table for other subsystems to read, and the few
// services of start-up and the image loader that the tables reach through hooks.
#pragma once
#include <quillmere/qmhost.h>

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

// --- flags plug-ins set through GetSystemInfo; the subsystems named read them ---

struct qmHostFlags {
    int quit_pending;    // tag 38 sets, tag 40 clears: the event code treats it as a quit request
    int check_suspended; // tag 39: CheckEvent and CheckEvents return at once
    int modal_forbidden; // tag 48: waiting commands fail with ERR_FORBIDMODAL
};
extern qmHostFlags host_flags;

// --- services reached through hooks ---

// Start-up's list of files deleted at shutdown (DOS slot 33): 1, or 0 when out of memory. Start-up
// installs it; until then the slot answers 0.
extern int (*host_register_temp_file)(const char *path);

// The audio table's slot 2 (become the audio adapter): the audio code installs it at start-up; until
// then the slot answers 1518.
extern int (*host_audio_adapter_hook)(qmPluginInfo *info, int flags, const int *tags);

// The system table's slot 56 (become the IPC adapter): the event library installs it when it opens;
// until then the slot answers 1518.
extern int (*host_ipc_adapter_hook)(qmPluginInfo *info, uint32_t flags);

// The audio table's slots 0 and 1 (a sample as PCM): the sound library installs them when it opens;
// until then slot 0 answers null and slot 1 does nothing.
extern void *(*host_sample_open_hook)(const qmPluginId *id, int own, qmPluginSampleInfo *info);
extern void (*host_sample_close_hook)(void *handle);
// The icon services of the graphics table (slots 14, 15, 32, 33, 34); the icon library fills them.
struct qmHostIconHooks {
    void *(*app_icons_copy)();
    void (*image_list_free)(void *list);
    void *(*icon_images)(const qmPluginId *id, const qmTagItem *tags);
    void *(*scaled_image)(const qmPluginId *id, const double *scale, int flags);
    void (*image_free)(void *image);
};
extern qmHostIconHooks host_icon_hooks;
// The graphics table's slot 31 (a polygon into raw pixels): the shape code installs it; until then
// the slot answers 1055.
extern int (*host_fill_polygon_hook)(const qmPluginPoint *points, int count, int width, int height,
                                     uint32_t colour, uint32_t flags, const qmTagItem *tags);
// The graphics table's slot 25 (a bitmap rectangle as ARGB): the image export code installs its
// image_to_argb at start-up, since it sits above this library; until then the slot answers null.
struct qmBitmap;
extern uint32_t *(*host_image_to_argb_hook)(qmBitmap *bitmap, int x, int y, int width, int height,
                                            qmBitmap *mask, qmBitmap *alpha, qmBitmap *chunky,
                                            const uint32_t *palette, int pen, int transparent_colour,
                                            int lock_flags);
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
// The graphics table's slots 0 (probe a picture) and 36 (save pixels as an image file): the image
// codecs install them at start-up; until then the probe recognises nothing and saving fails with 1486.
extern int (*host_probe_image_hook)(const char *name, int *width, int *height, int *alpha,
                                    const qmTagItem *tags);
extern int (*host_save_image_hook)(const char *name, const uint32_t *pixels, int width, int height,
                                   int format, const qmTagItem *tags);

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

// --- the brush library's services behind graphics slots 4 to 7, 12, 29 and 30; empty until it opens ---

struct qmHostBrushHooks {
    // locks the brush's planes into the record; mode 1 reads only, pens accepts brushes of 8-bit pens
    // only, want_pen reports the transparent pen. The lock handle, or null.
    void *(*lock)(const qmPluginId *id, qmPluginBrushLock *lock, int read_only, int pens, int want_pen);
    void (*unlock)(void *handle);
    // a new 0xAARRGGBB buffer of the brush (freed with qmos_free), or null
    uint32_t *(*pixels)(const qmPluginId *id, int *width, int *height, int *opaque);
    int (*free)(const qmPluginId *id);
    // slot 12: a brush from a pixel description; 0 or an error code
    int (*from_pixels)(qmPluginId *id, int width, int height, const qmPluginPixelDesc *desc);
    // slot 30: hardware brush <-> the adapter's video bitmap
    void *(*map_hardware)(qmPluginId *id, void *video);
};
extern qmHostBrushHooks host_brush_hooks;
