// Background picture images at other sizes: the logical and shown sets made from the loaded set
// (scaled for raster pictures, rendered anew for gradient, texture and vector pictures), a transparent
// picture put onto its fill, the sets following changes of the loaded images, the pictures declared
// at start-up given their pixels, and the buffers a display keeps of the picture it shows.
#pragma once
#include "display/display.h"
#include "objects/bgpic.h"

struct qmImageSource;

// A brush as the picture code sees it; the brush library fills the hooks.
struct qmBrushView {
    qmBitmap *bitmap, *mask, *alpha, *chunky;
    const uint32_t *palette;
    int width, height, depth;
    int transparent; // colour or pen, -1 none
    int kind;        // 0 raster, 1 vector
    int transformed; // a vector brush rendered at a size other than its source's
    qmImageSource *image_source;
    const qmCycleRange *cycle_ranges;
    int cycle_count;
};
struct qmBrushNew {
    qmBitmap *bitmap, *mask, *alpha, *chunky;
    uint32_t *palette;
    int width, height, depth;
    int transparent;
    int kind;
    qmImageSource *image_source; // a reference the brush takes over
    qmCycleRange *cycle_ranges;
    int cycle_count;
};
struct qmBGPicBrushHooks {
    // find_brush without flags: 0, 1041 or 1174
    int (*find)(qmVmState *L, const qmidinfo *id, qmBrushView *out);
    // a new brush that takes over the images (they stay the caller's on failure); a handle in id is
    // replaced by the new record
    int (*create)(qmVmState *L, qmidinfo *id, qmBrushNew *images);
    // free_brush: 0 when there is none and must_exist is 0
    int (*free)(qmVmState *L, const qmidinfo *id, int must_exist);
};
extern qmBGPicBrushHooks bgpic_brush_hooks;
// Fills the hooks from the brush store, and the brush library's standard palettes.
void bgpic_install_brush_services();
// The brush lookup with the not-found errors of an empty hook.
int bgpic_find_brush(qmVmState *L, const qmidinfo *id, qmBrushView *out);

// The display code's part of showing a picture: applies {bgpic, x, y} to the display as its attribute
// code does. Empty: the display simply takes the picture (see display_show_bgpic).
struct qmBGPicDisplayHooks {
    int (*apply)(qmVmState *L, displayarrayinfo *display, qmBGPic *pic, int x, int y);
    // video recording is on (a transparent picture cannot be shown then)
    bool (*recording)(displayarrayinfo *display);
};
extern qmBGPicDisplayHooks bgpic_display_hooks;

// The pixels 0xAARRGGBB (or none) onto a bitmap; with fill settings and transparency the picture is
// drawn onto its fill and the result has neither mask nor alpha channel. *alpha is taken over; with
// make_alpha and none handed in, one is made from the pixels' alpha bytes.
// 0, 1000, 1522, 1564, 1565, 1648 or a texture brush's error; nothing is left on failure.
int fill_image_build(qmVmState *L, const uint32_t *pixels, qmBGPicFill *fill, int transparent_colour, int width,
                     int height, int row_length, qmBitmap **out_bitmap, qmBitmap **out_mask, qmBitmap **alpha,
                     qmBitmap **out_chunky, int make_alpha = 0);
// A display picture's texture fill (display_option_services.fill_texture): the texture brush's images
// tiled from the texture offset over the 32-bit target buffer of width x height words when given, else
// over the palette pixels (from a palette texture only), else over the RGB bitmap. Unless reuse is set
// the brush is copied into the fill's cache anew. 0, the brush lookup's error or a copy's error.
int bgpic_fill_texture(qmVmState *L, qmBGPicFill *fill, qmBitmap *rgb, int width, int height, qmBitmap *chunky,
                       uint32_t *target, int reuse);
// The picture's images at width x height, from its loaded set, fill settings or image source.
int build_sized_image_set(qmVmState *L, int image_type, const qmImageSet *loaded, qmImageSource *source,
                          int loaded_width, int loaded_height, qmBGPicFill *fill, int width, int height,
                          int smooth, qmImageSet *out);
// A new logical (and shown) size; KEEPASPRAT allowed for one side. The old sets stay on failure.
int bgpic_scale_to(qmVmState *L, qmBGPic *pic, int width, int height, int smooth);
// The loaded images changed (take 0) or were replaced by these (take 1): rebuilds the separate sets.
int bgpic_update_from_loaded(qmVmState *L, qmBGPic *pic, const qmImageSet *set, int take);
// Gives the pictures loaded while objects were declared their pixels; the first error stops it.
int bgpics_realize(qmVmState *L);

// Both buffers of the display at the picture's shown size, the back buffer holding the picture; then
// the display adapter is told (display_buffers_to_adapter). 0, 1522, 1648 or the adapter's code.
int display_alloc_buffers(displayarrayinfo *display, qmBGPic *pic);
// A display adapter's ChangeBufferSize with the display's platform data, the buffers' size, 0 and the
// tags {1: depth}: 0 without an adapter or before the adapter opened the display, else its result.
int display_buffers_to_adapter(displayarrayinfo *display, int width, int height, int depth);
// The shown set made anew at the display's scaled size (layer scaling), with the scale factors, with
// reallocate the display's buffers, and the picture's layers placed anew for the scale factors. The old
// shown set stays on failure; the first error of the layers is returned.
int bgpic_rescale_for_display(qmVmState *L, displayarrayinfo *display, qmBGPic *pic, int reallocate);
// After the display's attributes changed: the shown set and scale factors follow its scaling mode.
int display_update_scale(qmVmState *L, displayarrayinfo *display, qmBGPic *pic);
// The display's eight output fields (pointer-sized where they hold pointers). Save copies them (when
// saved is given) and makes the display the output; restore puts them back; video frames are drawn
// between the two.
struct qmOutputSave {
    qmBitmap *bitmap, *mask, *alpha, *pens;
    uint32_t *palette;
    int kind, video, depth;
};
void display_output_save(displayarrayinfo *display, qmOutputSave *saved);
void display_output_restore(displayarrayinfo *display, const qmOutputSave *saved);
// The display's picture mask and alpha channel at its scaled size, for a display that scales its
// finished picture; kept in the display's window-shape slots. 0, 1000, 1522, 1564 or 1565.
int display_scale_bgpic_shape(qmBGPic *pic, displayarrayinfo *display);

// What a transition needs of a picture change: the picture shown before and the one shown after, each as
// an RGB bitmap or palette pixels with its palette and depth. The caller owns both images and the before
// palette; the after palette is the new picture's own.
struct qmShowCapture {
    qmBitmap *after_bitmap, *after_pens;
    const uint32_t *after_palette;
    int after_depth;
    qmBitmap *before_bitmap, *before_pens;
    uint32_t *before_palette;
    int before_depth;
};
// DisplayBGPic (capture null) and the transition effects (capture given; nothing is handed out on
// failure): 0, 1000, 1041, 1177, 1352, 1522, 1648 or the display's code.
int display_show_bgpic(qmVmState *L, const qmidinfo *id, int x, int y, qmShowCapture *capture = nullptr);
// A rectangle of the picture composed with its layers, for drawing a part and for snapshots: into the
// display's work buffer for the shown picture of an unscaled display (owned 0), else into new images
// of the picture's logical size (owned 1, the caller frees them). 0, 1522 or 1648.
int bgpic_part_image(qmVmState *L, qmBGPic *pic, int x, int y, int width, int height, qmBitmap **bitmap,
                     qmBitmap **pens, int *owned);
// Installs the output device's rebuild after drawing into a selected picture.
void bgpic_images_install();
// Installs the composition of picture parts with their layers for drawing.
void bgpic_display_install();
