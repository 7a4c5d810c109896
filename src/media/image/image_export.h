// Image export: image sets to 32-bit ARGB buffers (0xAARRGGBB, rows without padding) and back, and
// saving an image to a file by format id through the built-in writers or a saver plug-in.
#pragma once
#include <cstdint>

struct qmBitmap;
struct qmVmState;

// A new width x height ARGB buffer (free with qmos_free) of a rectangle of an RGB bitmap; null when out
// of memory, the rectangle leaves the bitmap or the bitmap cannot be locked. Alpha bytes are 0.
uint32_t *bitmap_to_argb(qmBitmap *bitmap, int x, int y, int width, int height, int lock_flags);

// A new ARGB buffer of an image set: palette pixels (chunky with palette and transparent pen) or a
// rectangle of an RGB bitmap with an optional 1-bit mask and alpha channel. A transparent colour other
// than -1 replaces invisible pixels. Null on failure.
uint32_t *image_to_argb(qmBitmap *bitmap, int x, int y, int width, int height, qmBitmap *mask,
                        qmBitmap *alpha, qmBitmap *chunky, const uint32_t *palette, int pen,
                        int transparent_colour, int lock_flags);

// Points the graphics host table's bitmap-to-ARGB slot at image_to_argb. Start-up calls it once.
void install_image_export_hook();

// The whole bitmap as ARGB with its alpha bytes from the alpha channel, else 255 where the mask bit is
// set and 0 elsewhere, else 255.
uint32_t *bitmap_to_argb_alpha(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, int width, int height);

// argb_to_bitmap_parts flags
enum : int { ARGB_PARTS_ALPHA_WITH_DISPLAY = 2, ARGB_PARTS_ALPHA = 8 };

// An RGB bitmap (and with a transparent colour a mask, with the alpha flags an alpha channel) from ARGB
// pixels with src_ppr pixels per row. 0, 1522, 1564, 1565 or 1152; nothing is left on failure.
int argb_to_bitmap_parts(const uint32_t *argb, int transparent_colour, int width, int height, int src_ppr,
                         void *display, int flags, qmBitmap **out_bitmap, qmBitmap **out_mask,
                         qmBitmap **out_alpha);

bool imgfmt_has_palette(int format);
bool imgfmt_has_truecolor(int format);

// Writes one image: the ARGB pixels (width x 4 bytes per row), or the chunky pens with the palette
// (0xAARRGGBB words) and depth when chunky is given. 0 or an error code.
int save_image(int format, const uint32_t *argb, int width, int height, const char *file, int pen,
               qmBitmap *chunky, const uint32_t *palette, int depth, int alpha, int quality);
int save_png(const char *file, const uint32_t *argb, int width, int height, qmBitmap *chunky,
             const uint32_t *palette, int depth, int pen, int alpha);

struct qmSaveRequest {
    int format;
    qmBitmap *bitmap; // RGB bitmap, or null for a palette image
    int width, height;
    const char *file;
    qmBitmap *mask;          // 1-bit mask or null
    int transparent_colour;  // 0xRRGGBB written in place of invisible pixels, or -1
    qmBitmap *alpha;         // alpha channel or null
    qmBitmap *chunky;        // palette pixels or null
    const uint32_t *palette; // 256 ARGB entries for chunky pixels
    int depth;               // palette depth 1 to 8
    int pen;                 // transparent pen of a palette image, or -1
    int quality;             // 90 by default
    int dither;
    int video; // the bitmap is a video bitmap of the display adapter and is read first
};
int save_image_set(const qmSaveRequest *request);
// The codec table's reduction of a true-colour set to a palette image, then saved: 0 or an error code.
int quantize_and_save(const qmSaveRequest *request);

// Reads the save options at argument index (only when it is the last argument): a table with
// "format", "fillcolor", "quality", "dither", "depth" and "colors", or a quality. 0 or 1650.
int parse_save_options(qmVmState *L, int index, int *format, int *fill_colour, int *quality, int *depth,
                       int *dither);

// The graphics host table's probe and save slots.
int host_probe_image(const char *name, int *width, int *height, int *alpha, const struct qmTagItem *tags);
int host_save_image(const char *name, const uint32_t *pixels, int width, int height, int format,
                    const struct qmTagItem *tags);
