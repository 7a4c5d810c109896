// The composite redraw: one rectangle of a background picture as the user sees it (background, then
// every visible layer from back to front with its shadow, border and body, then the sprites), the
// choice of a layer's image, and the shadow and border caches of a layer state.
#pragma once
#include <cstdint>

#include "layers/layers.h"

enum : int {
    COMPOSE_LAYERS_ONLY = 0x01,
    COMPOSE_SPRITES_ONLY = 0x02,
    COMPOSE_BACK_BUFFER = 0x04,
    COMPOSE_LOGICAL = 0x08,
    COMPOSE_VISIBLE_SPRITES = 0x10,
    COMPOSE_BACKGROUND_ONLY = 0x20,
    COMPOSE_SCREEN = 0x40, // into the display's screen bitmap (display_direct_screen), not its work buffer
};

// Where composition draws: an RGB bitmap or palette pixels (a pens plane means palette output).
struct qmCompositeTarget {
    qmBitmap *bitmap;
    qmBitmap *pens;
    const uint32_t *palette;
    int depth;
};

// Paints the rectangle of pic into target (null: the display's work buffer with the picture's
// palette and depth).
void composite_region(qmVmState *L, displayarrayinfo *display, qmBGPic *pic, const qmCompositeTarget *target,
                      int x, int y, int width, int height, int flags);

enum : int { LAYERIMAGE_FILTERED = 1, LAYERIMAGE_TRANSFORMED = 2 };
// The layer's image as composition draws it: 0, or 1055 for a layer without content.
int layer_get_image(qmVmState *L, qmLayer *layer, qmLayerState *state, int frame, int flags, qmImageSet *set,
                    const uint32_t **palette, int *depth, int *transparent_pen, int *width, int *height);

// Builds the border cache of the state when missing; 1 with the border rectangle in picture
// coordinates, 0 when the layer has no border image.
int layer_border_image(qmVmState *L, displayarrayinfo *display, qmBGPic *pic, qmLayer *layer,
                       qmLayerState *state, int *x, int *y, int *width, int *height);

// Draws one image set into the target: blended at opacity 255 - transparency, or, at transparency 0,
// through the central draw routine. pen is the transparent pen, or the colour of an alpha-only set.
// Transparency 255 draws nothing.
void composite_blend_image(qmVmState *L, const qmImageSet &set, const uint32_t *palette, int pen, int sx,
                           int sy, const qmCompositeTarget &target, int dx, int dy, int width, int height,
                           int src_width, int src_height, int transparency, int palette_mode, int draw_pen,
                           int dither_mode, const qmClipRegion *clip);

// A sprite or layer-less video of the shown list as composition draws it.
struct qmCompositeSprite {
    qmImageSet set;
    const uint32_t *palette;
    int transparent_pen;
    int width, height; // of the image
    int palette_mode, draw_pen, dither_mode;
    const qmClipRegion *clip;
};

// What composition needs of the graphics objects, drawing, text and filter code; each fills its
// slots when it starts. An empty slot is passed over (no image, no shadow, no border).
struct qmCompositeServices {
    // the images of the source object, for a layer whose state holds none: 0 or an error code
    int (*source_images)(qmVmState *L, qmLayer *layer, int frame, qmImageSet *set, const uint32_t **palette,
                         int *depth, int *transparent_pen, int *width, int *height);
    // fills the state's filtered cache when the layer's filters are on
    void (*build_filter_cache)(qmVmState *L, qmLayer *layer, qmLayerState *state, int transformed_allowed);
    // a new blurred alpha channel of (w + 2 radius) x (h + 2 radius) from the opaque pixels of a rectangle
    // of the planes; solid: the outline mode of borders
    qmBitmap *(*make_shadow_alpha)(qmBitmap *alpha, qmBitmap *mask, qmBitmap *pens, int transparent_pen,
                                   int x, int y, int w, int h, double radius, double sigma, int value,
                                   int solid, int second_blur);
    // a new palette-pixels image of the opaque pixels of the rectangle in the shadow pen
    qmBitmap *(*hard_shadow)(const qmImageSet *set, int transparent_pen, int x, int y, int w, int h,
                             int shadow_pen);
    // fill the state's whole border cache (alpha or chunky, palette, pen, offsets, size); 0 or an error
    int (*text_border)(qmVmState *L, displayarrayinfo *display, qmLayer *layer, qmLayerState *state);
    int (*shape_border)(qmVmState *L, displayarrayinfo *display, qmLayer *layer, qmLayerState *state,
                        int box_width, int box_height);
    int (*path_border)(qmVmState *L, displayarrayinfo *display, qmLayer *layer, qmLayerState *state);
    // a shape or path layer left unfilled: 1 with its colour and pen
    int (*unfilled_shape)(const qmLayer *layer, const qmLayerState *state, uint32_t *colour, int *pen);
    // replaces the plane (a border image) by its copy through the layer's geometric filters (pixelate,
    // swirl, waterripple, xflip, yflip); leaves it on failure
    void (*geometric_filters)(qmVmState *L, qmLayer *layer, qmBitmap **plane);
    // 1 when the entry has something to draw
    int (*sprite_image)(qmShownEntry *entry, qmCompositeSprite *out);
};
extern qmCompositeServices composite_services;

// Composition's fast paths (sprites drawn without the central draw routine's general dispatch, the
// first sprite blended straight over the background): on unless a test turns them off to compare.
extern bool composite_fast_paths;

// Points the display's, the redraw's and the layer engine's composition slots at this code.
void composite_install();
// Fills the display-content record (display/display.h): the re-transform of every layer after a scale
// change, and composite_install for every start of the display module. Before display_module_init.
void layers_install_display_content();
