// Offscreen bitmaps of the OS layer: plain memory pixels for displays, brushes and other images when
// no display adapter supplies bitmaps, the program-wide display pixel format they use, and the
// built-in entries of a display adapter that have nothing to do on this platform.
#pragma once
#include <cstddef>
#include <cstdint>

// The first int is 0, so an inner record can tell an OS bitmap from a plane record (kinds 1 to 3).
struct qmos_bitmap {
    int reserved;
    int width;
    int height;
    void *pixels;
    int bytes_per_row;
    int bytes_per_pixel;
    int pixfmt;
    int video; // the pixels came from video memory (never on this platform)
};

struct qmos_bitmap_lock {
    void *base;
    int ok;
    int bytes_per_pixel;
    int pixels_per_row;
    int width;
    int height;
    int pixfmt;
};

// The display pixel format: -1 until a display adapter sets one; new bitmaps then use format 10.
int qmos_display_pixfmt();
void qmos_set_display_pixfmt(int format);
// What installing (pixel format 0 or more) or removing (-1) a display adapter tells this layer: its
// pixel format, its adapter flags (information word 24) and its bitmap flags (word 16).
void qmos_set_display_adapter(int pixfmt, uint32_t adapter_flags, uint32_t bitmap_flags);
// The requested kinds of bitmaps that the display adapter can keep in video memory: none without an
// adapter or when its flags lack 0x10; else 0x8 by adapter flag 0x10, 0x20 by adapter flag 0x2, and
// 0x4, 0x10, 0x40, 0x80, 0x200, 0x400 by bitmap flags 0x1, 0x2, 0x4, 0x8, 0x10, 0x20.
uint32_t qmos_video_bitmap_caps(uint32_t requested);
// Depth of the display pixel format, 32 when none is set.
int qmos_screen_depth();

// A bitmap of width x height pixels in the display pixel format, rows of the width rounded up to 4
// pixels, pixels cleared only with flags bit 6 (0x40); null for sizes outside the maximum image size or
// when memory is exhausted. *flag_out receives flags bit 0 and *video_out the video-memory flag (either
// may be null).
qmos_bitmap *qmos_alloc_bitmap(int width, int height, unsigned flags, int *flag_out, int *video_out);
// Null is allowed.
void qmos_free_bitmap(qmos_bitmap *bitmap);

// The sanitizer builds (QM_POISON_PIXELS) fill the pixels of every new bitmap and plane that is not
// asked cleared with one byte (0xA5, or the number in the environment variable QM_PIXEL_POISON), so that
// a picture showing pixels nobody wrote shows that byte; tests run an operation under two bytes and
// compare. Other builds fill nothing: the setter changes nothing there and the query answers false.
void qmos_set_pixel_poison(uint8_t byte);
// True in the poisoning builds, with the byte in *byte.
bool qmos_pixel_poison(uint8_t *byte);
// Fills n bytes at p with the poison byte (nothing in other builds).
void qmos_poison_pixels(void *p, size_t n);
// 1 when the pixels are known to be all 0 without reading them: a large bitmap none of whose pages the
// kernel has given yet (never written since it was mapped); 0 when that cannot be told.
int qmos_bitmap_untouched(const qmos_bitmap *bitmap);
// 1 with the record filled; 0 with ok 0 for a null bitmap or one in video memory.
int qmos_lock_bitmap(qmos_bitmap *bitmap, qmos_bitmap_lock *lock);
void qmos_unlock_bitmap(qmos_bitmap_lock *lock);
// 9 pixels per row, 16 pixel format, 18 pixel address; 0 for other attributes and a null bitmap.
uintptr_t qmos_bitmap_attr(const qmos_bitmap *bitmap, int attribute);

// Built-in display-adapter entries: nothing to do, 0.
int qmos_begin_double_buffer(void *display);
int qmos_end_double_buffer(void *display);
int qmos_flip(void *display);
void qmos_display_reset_hook(void *display);
