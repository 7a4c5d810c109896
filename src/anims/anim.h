// Anims: the frame record that anims, sprites and multi-frame layers share, the anim record and the one
// list that owns every anim, lookups with their lock and layer checks, deferred frees while layers show
// an anim, frame access (decoding disk frames on demand), copies, inserting and removing frames, the
// late realisation of anims declared before any display, and shutdown.
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"
#include "runtime/objects.h"

struct qmVmState;
struct qmImageSource;
struct animhandleinfo;

struct qmFrame {
    qmBitmap *bitmap;
    qmBitmap *mask;
    qmBitmap *alpha;
    qmBitmap *chunky;      // palette pixels
    uint32_t *loader_data; // decoded ARGB kept while declaring, instead of bitmaps
    qmImageSource *image_source;
    uint32_t *palette;   // 256 ARGB words, owned
    int transparent_pen; // -1 none; pen of palette frames, $RRGGBB of true-colour frames
    int depth;
    int delay; // ms; -1 the default
};

enum : int { ANIMTYPE_RASTER = 0, ANIMTYPE_VECTOR = 1 };
enum : int { DEINTERLACE_DEFAULT = 0, DEINTERLACE_DOUBLE = 1 };

struct qmAnim {
    objectheaderinfo header; // type OBJ_ANIM
    qmAnim *next;
    qmFrame *frames;
    int type;
    int width, height; // current size
    int frame_count;
    int disk;
    int frame_width, frame_height; // size of stored or decoded frames
    int smooth_scale;
    int lock_count;
    int pending_free;
    int load_alpha, load_palette, load_transparency;
    int palette_frames;
    animhandleinfo *decoder;
    char *file;
    int deinterlace;
    const void *loader; // 0 built-in readers, 1 native, else the plug-in
    char adapter[256];
    qmFrame cache; // disk anims: palette, pen and depth of the frame decoded last
    int scaled;
    int layer_owned; // a private copy that a layer made its own
};

// Every anim in creation order; changed only through runtime/object_index.h (the index by id).
extern qmAnim *anim_list;

enum : int { FA_MODIFY = 1, FA_PENDING = 2, FA_NODETACH = 4 };

void frames_init(qmFrame *frames, int n);
// Frees every frame's images, palette, image source and loader data (through the decoder when given),
// then the array; null is allowed.
void frames_free(animhandleinfo *decoder, qmFrame *frames, int n);
void frame_clear_images(qmFrame *frame);
// A zero-filled array with pens and delays -1; null when n is out of range or memory runs out.
qmFrame *frames_alloc(int64_t n);

// 0, 1314, a layer copy's error; missing: 1041 (handle) or 1176 with the number as error number.
int find_anim(qmVmState *L, const qmidinfo *id, qmAnim **out, int flags);
// FreeAnim: 0, 1340, 1314, or with report 1041 / 1176.
int anim_free(qmVmState *L, const qmidinfo *id, int report);
void anim_release(qmVmState *L, qmAnim *anim);
void anims_purge_freed(qmVmState *L);

struct qmAnimCreate {
    int type;
    int width, height;
    qmFrame *frames; // taken over
    int frame_count;
    int palette_frames;
    int load_alpha, load_palette, load_transparency;
    int disk, deinterlace, scaled;
    char *file;              // taken over
    const char *adapter;     // copied
    animhandleinfo *decoder; // reference taken over
    const void *loader;
};
// 0 or 1000 (nothing is taken then). A handle in id asks for an automatic handle, written back.
int anim_create(qmidinfo *id, const qmAnimCreate *request, qmAnim **out);

struct qmFrameImages {
    qmBitmap *bitmap, *mask, *alpha, *chunky;
    uint32_t *palette;
    int depth, pen;
    qmImageSource *image_source;
    int owned; // the images are the caller's (copies, or decoded disk frames)
};
// Frame n (0-based). copy: the caller gets copies at the current size; keep_size: disk frames stay at
// the frame size. 0 or an error code (1270 for a frame the decoder does not deliver).
int anim_frame_images(qmVmState *L, qmAnim *anim, int n, int copy, int keep_size, int want_source,
                      qmFrameImages *out);
void frame_images_free(qmFrameImages *images);
int anim_frame_delay(const qmAnim *anim, int n);

int anim_copy(qmVmState *L, qmAnim *src, qmidinfo *id);
// Inserts (count > 0) or removes (count < 0) frames at the 1-based position (0: the end).
int anim_modify_frames(qmVmState *L, const qmidinfo *id, int count, int position, int for_layer);

// Frames that hold loader data get an RGB bitmap and a mask from their transparent colour at that size
// (the data goes back to the decoder when given). The first error.
int frames_realize(animhandleinfo *decoder, qmFrame *frames, int count, int width, int height);
// Frames loaded while declaring get their bitmaps; raster anims let go of their decoders.
int anims_realize(qmVmState *L);
// Every anim freed; the anim streams are finished through the hook.
int anim_shutdown(qmVmState *L);
extern void (*anim_streams_shutdown)(qmVmState *L);

// Whether the anim is the selected output target of SelectAnim (1340 for changes and frees).
bool anim_is_selected_output(const qmidinfo *id);
