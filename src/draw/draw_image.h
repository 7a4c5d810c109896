// The central draw routine through which every image set (RGB pixels or palette pixels, with a mask
// or an alpha channel) or plain colour reaches a given bitmap, the output device, the display's
// buffers or the screen; and the two geometry helpers that place transformed images.
#pragma once
#include <cstdint>

#include "draw/clip_region.h"
#include "gfx/bitmap.h"
#include "runtime/objects.h"

struct qmVmState;
struct displayarrayinfo;

// Program-wide drawing settings that the graphics objects' selection and library commands change;
// the alpha intensity and the dither mode live with the pixel engine (gfx_alpha_intensity,
// gfx_dither_mode).
struct qmDrawGlobals {
    int palette_mode;                  // PALETTEMODE_PEN 0 or PALETTEMODE_REMAP 1
    int draw_pen;                      // SetDrawPen
    int mask_mode;                     // MASKVISIBLE .. MASKOR
    int combo_alpha_mode;              // a brush selected in combo mode: 0 none, 1 copy, 2 over
    displayarrayinfo *default_display; // current while drawing into given bitmaps with no display
};
extern qmDrawGlobals draw_globals;

enum : int {
    DRAW_NOCLIPREGION = 0x001,
    DRAW_NOSPRITES = 0x002,
    DRAW_BACKBUFFER = 0x004,
    DRAW_COMPOSE = 0x008,
    DRAW_TARGETONLY = 0x010,
    DRAW_NOREFRESH = 0x020,
    DRAW_BACKALWAYS = 0x040,
    DRAW_HWDOUBLEBUFFER = 0x080,
    DRAW_VIDEOTRANSFORM = 0x100,
};

// The 26 arguments in their order. With DRAW_VIDEOTRANSFORM, mask is a qmVideoTransform record.
// pen is the chunky source's transparent pen (-1 none), or the colour 0xAARRGGBB when there is no
// source at all. palette_mode, draw_pen and dither_mode of -1 take the program-wide values.
void draw_image(qmVmState *L, qmBitmap *src, int sx, int sy, qmBitmap *dst, qmBitmap *dst_chunky,
                const uint32_t *dst_palette, int dst_depth, int x, int y, int width, int height,
                int src_width, int src_height, int dst_width, int dst_height, int flags, void *mask,
                qmBitmap *alpha, qmBitmap *chunky, const uint32_t *src_palette, int pen, int palette_mode,
                int draw_pen, int dither_mode, const qmClipRegion *clip);

// draw_image's most common composition case without its general dispatch: an RGB image through its
// alpha channel (no mask, no palette pixels, no clip region) into a given RGB bitmap, as draw_image
// draws it with DRAW_NOSPRITES | DRAW_TARGETONLY; the rectangle must lie inside the source and the
// target, which then receives the same pixels. With under (null: the target itself), the image is
// blended over under's pixels at the target's rectangle, as if they had been copied there first.
// True when drawn; false, with nothing drawn, when draw_image must serve the request.
bool draw_image_alpha_direct(qmBitmap *src, qmBitmap *alpha, int sx, int sy, qmBitmap *under, qmBitmap *dst,
                             int x, int y, int width, int height, int src_width, int src_height,
                             int dst_width, int dst_height);

// Frees the scratch buffer of shaped clip regions (the graphics library's shutdown).
void draw_image_shutdown();

// True when chunky pixels need no remapping between the two palettes (256 colours each).
bool palette_is_direct(int palette_mode, const uint32_t *a, const uint32_t *b, int transparent_pen);

// m = {m0, m1, m2, m3}: (x, y) -> (m0 x + m2 y, m1 x + m3 y). A target size of 0 is the source size.
void make_transform(double m[4], int target_width, int target_height, int src_width, int src_height,
                    double scale_x, double scale_y, double angle);
// The bounding box of the rectangle transformed about its anchor (fractions of its size); each out
// pointer may be null.
void transformed_bounds(int x, int y, int width, int height, double anchor_x, double anchor_y,
                        const double m[4], int *out_x, int *out_y, int *out_width, int *out_height);
