// Video bitmaps of a display adapter, the host side: the requests that go to the adapter's
// AllocVideoBitMap, 32-bit pixels with an alpha channel or a transparent colour turned into the ARGB
// form the adapter takes, the read-back of a video bitmap's pixels, and which kinds it can hold.
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"

// The adapter lets the caller make an ordinary bitmap when it cannot make a video bitmap
// (display-adapter flags, information word 24).
enum : uint32_t { DISPADAPTER_MEMORYFALLBACK = 0x4 };

// What the pixel engine asks for (the `extra` of alloc_bitmap with BMF_VIDEO). Unused fields are 0.
struct qmVideoBitmapRequest {
    void *source;     // a qmBitmap, or 0xAARRGGBB words (width x height, no padding) when raw
    qmBitmap *mask;   // with a qmBitmap source: its 1-bit mask, or null
    qmBitmap *alpha;  // with a qmBitmap source: its alpha channel, or null
    int raw;          // source is a buffer of ARGB words
    int target_width; // scaled or transformed: the size of the new bitmap
    int target_height;
    int smooth;           // handed on as tag 4
    const double *matrix; // four doubles, for transformed
    int transformed;      // the adapter transforms the source by the matrix
    int scaled;           // the adapter scales the source to the target size
    void *display;        // the display record the bitmap belongs to, or null
};

// The adapter's own data of a display record (tag 6 of AllocVideoBitMap). The display code fills this
// slot when it starts; while it is empty no tag 6 is sent.
extern void *(*gfx_display_adapter_data)(void *display);

// The adapter's video bitmap for the request (a qmVideoBitmapRequest), or null. *alpha_made is set to
// 1 on success when the pixels carry alpha from a mask, an alpha channel or the caller (flags bit 0).
void *adapter_alloc_video_bitmap(int width, int height, unsigned flags, int *alpha_made, void *request);

// argb_to_video_bitmap buffer flags
enum : unsigned {
    ARGB_VIDEO_OPAQUE = 0x1,     // handed over unchanged, its alpha bytes mean nothing
    ARGB_VIDEO_WITH_ALPHA = 0x2, // handed over unchanged, with alpha
    ARGB_VIDEO_HANDED = 0x4,     // handed over unchanged, with alpha
    ARGB_VIDEO_SMOOTH = 0x10,    // passed on as flag 16 of the bitmap request
};

// A video bitmap for the display from width x height ARGB words with row_length words per row. Without
// one of the hand-over flags the alpha bytes are made: from *alpha_slot (an alpha channel, consumed:
// freed and the slot cleared), else from the transparent colour (-1: all opaque). 0 with *out set;
// 0 with *out null and *fallback 1 when the adapter cannot make it but lets the caller use memory;
// else 1000, 1055 (null buffer, row length below the width), 1152 or 1522 (also for sizes beyond the
// maximum image size), with nothing made.
int argb_to_video_bitmap(const uint32_t *buffer, unsigned buffer_flags, int transparent, int width,
                         int height, int row_length, void *display, qmBitmap **out, qmBitmap **alpha_slot,
                         int *fallback);

// Reads width x height pixels from x, y of a video bitmap into the top-left of target (an RGB bitmap,
// converted to its pixel format). When the adapter reports alpha, *out_alpha gets a new alpha channel
// of width x height. 0, 1055 (rectangle outside either bitmap, alpha in a format without it), 1152,
// 1524 or 1564; nothing is left made on failure.
int read_video_pixels_at(qmBitmap *video, int x, int y, qmBitmap *target, int width, int height,
                         qmBitmap **out_alpha);
inline int read_video_pixels(qmBitmap *video, qmBitmap *target, int width, int height, qmBitmap **out_alpha) {
    return read_video_pixels_at(video, 0, 0, target, width, height, out_alpha);
}

// The installed adapter's video pixels of a whole video bitmap: the buffer (width x height pixels of
// *format, no padding) and whether they carry alpha. Null when the adapter gives none. Release with
// free_adapter_video_pixels.
void *adapter_read_video_pixels(qmBitmap *video, int *format, int *has_alpha);
void free_adapter_video_pixels(void *pixels);

// A new width x height buffer of ARGB words from a rectangle of an image: alpha from the alpha channel,
// else 255 where the mask bit is set and 0 elsewhere, else 255. Null when the rectangle leaves a part,
// a lock fails or memory is exhausted; freed with qmos_free.
uint32_t *image_rect_to_argb(qmBitmap *bm, qmBitmap *mask, qmBitmap *alpha, int x, int y, int width,
                             int height);

// The requested capability bits that the installed display adapter grants; 0 without one.
uint32_t video_bitmap_caps(uint32_t requested);

// The bitmap lives in the installed adapter's video memory, so its pixels can only be read back.
bool is_adapter_video_bitmap(const qmBitmap *bm);
