// Bitmap handles: the one way the program holds pixels (RGB, alpha channel, 1-bit mask, chunky pens),
// wherever they live: the OS layer's offscreen bitmap, a plane record, a display adapter's bitmap or a
// caller's 32-bit buffer. Pixels are reached only through locks.
#pragma once
#include <cstdint>

#include <quillmere/qmhost.h>
#include <quillmere/qmplugin.h>

#include "gfx/pixfmt.h"

enum : int { BMKIND_RGB = 0, BMKIND_ALPHA = 1, BMKIND_MASK = 2, BMKIND_CHUNKY = 3 };

// alloc_bitmap flags. BMF_CLEAR: every pixel 0 (black, alpha 0 in every format); memory bitmaps come
// cleared from the allocator, so that a large one's pages stay untouched until drawn on.
enum : unsigned { BMF_TRANSPARENT = 1, BMF_VIDEO = 8, BMF_WRAP = 0x20, BMF_CLEAR = 0x40 };
// lock_bitmap flags
enum : int { LOCK_READONLY = 1, LOCK_INNER = 2 };

struct qmBitmap {
    int kind;
    void *inner;
    int width;
    int height;
    int video;
    int transparent;
    int wraps;
    int prepared; // video bitmap: the adapter was told once that it will be drawn into
};

// In-memory pixels of kinds 1 to 3; kind comes first, as the OS bitmap's reserved 0 does.
struct qmPlaneData {
    int kind;
    int width;
    int height;
    uint8_t *pixels;
    int bytes_per_row;
    int borrowed;
};

struct qmBitmapLock {
    void *base;
    uintptr_t token; // nonzero while locked
    int pixfmt;
    int bytes_per_pixel;
    int pixels_per_row; // bytes per row for planes
    int width;
    int height;
    int no_release;
    int wrapped;
};

// --- the display adapter as the pixel engine sees it ---

enum : uint32_t {
    DISPADAPTER_VIDEOBITMAPS = 0x10,
    DISPADAPTER_ALLBITMAPS = 0x20,
    DISPADAPTER_REALALPHA = 0x80,
    DISPADAPTER_CHUNKYBLIT = 0x2000,
    DISPADAPTER_CHUNKYBITMAPS = 0x4000,
};

// Makes info the display adapter (null removes it): its pixel format (word 17) becomes the display
// pixel format, and its flags (word 24) and bitmap words (16, 20) decide every bitmap operation.
void gfx_install_display_adapter(qmPluginInfo *info);
qmPluginInfo *gfx_display_adapter();
// The adapter's operations word (word 20): what it draws itself on its own bitmaps (1 blit, 2 masked
// blit, 4 alpha blit, 8 fill, 0x10 pixel, 0x20 line, 0x40 palette blit); 0 without an adapter.
uint32_t gfx_adapter_operations();

// The video-bitmap allocation: width, height, flags, out transparency, the caller's request (a
// qmVideoBitmapRequest); the adapter's bitmap or null. adapter_alloc_video_bitmap unless replaced.
using gfx_video_alloc_fn = void *(*)(int width, int height, unsigned flags, int *transparent, void *request);
extern gfx_video_alloc_fn gfx_video_allocator;

// --- allocation: a new handle or null, nothing left allocated on failure ---

qmBitmap *alloc_bitmap(int width, int height, unsigned flags, void *extra);
qmBitmap *alloc_alpha(int width, int height, int clear, void *buffer, int bytes_per_row);
qmBitmap *alloc_mask(qmBitmap *friend_bitmap, int width, int height, int clear, void *buffer,
                     int bytes_per_row);
qmBitmap *alloc_chunky(int width, int height, int clear);
// 0, 1522 or 1648; the other slot gets null.
int alloc_chunky_or_bitmap(int width, int height, int chunky, qmBitmap **rgb, qmBitmap **pens);

// --- freeing (the handle too; null is not allowed) ---

void free_bitmap(qmBitmap *bm);
void free_mask(qmBitmap *bm);
void free_alpha(qmBitmap *bm);
void free_chunky(qmBitmap *bm);
// Frees each non-null one in this order and clears its slot; any address may be null.
void free_image_parts(qmBitmap **rgb, qmBitmap **mask, qmBitmap **alpha, qmBitmap **pens, void **buffer);

// --- locking ---

// Nonzero on success. With LOCK_INNER the first argument is an inner record (OS bitmap, plane record
// or adapter bitmap) rather than a handle.
int lock_bitmap(void *bitmap, int flags, qmBitmapLock *lock);
void unlock_bitmap(qmBitmapLock *lock);
// 1 when an RGB handle's pixels in plain memory are known to be all 0 without reading them (pages never
// written: qmos_bitmap_untouched); 0 when that cannot be told.
int bitmap_known_clear(const qmBitmap *bm);
// A plane handle (kinds 1 to 3): lock token, or null (also for an RGB handle).
void *lock_plane(qmBitmap *bm, uint8_t **base, int *bytes_per_row, int write);
void unlock_plane(void *token);
// Locks the mask when one is given, else the alpha channel; 1 on success (also with neither).
int lock_mask_or_alpha(qmBitmap *mask, qmBitmap *alpha, uint8_t **mask_base, int *mask_bpr,
                       uint8_t **alpha_base, int *alpha_bpr, int write, void **token);

// --- attributes ---

// 0 width, 9 pixels per row, 10 height, 13 video flag, 14 transparency flag, 15 inner, 16 pixel
// format, 17 video bitmap held in memory, 18 pixel address, 19 bytes per row; null answers 0.
uintptr_t bitmap_attr(const qmBitmap *bm, int code);
void *bitmap_inner(const qmBitmap *bm);

// Image host hooks: an alpha channel handle from the alpha bytes of 32-bit pixels (0, 1564 or 1152),
// and its release.
int gfx_make_alpha(const uint32_t *pixels, int width, int height, int rowlength, void **alpha);
void gfx_free_alpha(void *alpha);
