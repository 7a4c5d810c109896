// The slots between the function tables handed to plug-ins (src/host/) and the subsystems below them:
// the flags that plug-ins set through the system table for other subsystems to read, the services
// that the tables reach through hooks, which the subsystems fill when they start, and the root table
// that binding hands every plug-in, which start-up gives it.
#pragma once
#include <quillmere/qmhost.h>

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
// The graphics table's slots 0 (probe a picture) and 36 (save pixels as an image file): the image
// codecs install them at start-up; until then the probe recognises nothing and saving fails with 1486.
extern int (*host_probe_image_hook)(const char *name, int *width, int *height, int *alpha,
                                    const qmTagItem *tags);
extern int (*host_save_image_hook)(const char *name, const uint32_t *pixels, int width, int height,
                                   int format, const qmTagItem *tags);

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

// --- the root table ---

// The record every plug-in's InitPlugin receives (host/host.h); start-up hands it over before any
// plug-in is bound; until then binding fails as when a plug-in refuses to start (1459).
extern const qmPluginAPI *host_root_table;
