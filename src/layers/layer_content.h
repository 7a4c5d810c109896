// Layer content by object kind: bringing freshly rendered content into an existing layer, asking the
// renderer of a layer's kind to render it again into a state, new video frames for video layers,
// and making a layer's image privately drawable by turning it into a layer-owned brush.
#pragma once
#include <cstdint>

#include "layers/layers.h"

struct qmImageSource;

// The rectangle a layer covered before a re-render; width -1: unset.
struct qmLayerRect {
    int x, y, width, height;
    int no_damage;
};

// Flags of layer_render_content; 1, 8, 0x100 and 0x200 go on to create_layer when the renderer makes
// a new layer in place of this one.
enum : int {
    CONTENT_HIDDEN = 0x001,
    CONTENT_REPLACE = 0x008, // for text objects: their own display routine draws them
    CONTENT_RERENDER = 0x010,
    CONTENT_DISPLAY_PASS = 0x40,
    CONTENT_KEEP_POSITIONS = 0x100,
    CONTENT_KEEP_FILTERS = 0x200,
    CONTENT_PIXEL_FILTERS = 0x400,
};

// An object's images as a conversion hands them back (borrowed from the object).
struct qmLayerImages {
    qmImageSet set;
    const uint32_t *palette;
    qmImageSource *image_source;
    int depth;
    int transparent_pen;
    int width, height;
};

// Object kinds of the private-object slots.
enum : int { LAYER_OBJ_BGPIC = 1, LAYER_OBJ_BRUSH = 3, LAYER_OBJ_ANIM = 4 };

// What the renderers of text, shapes and paths and the libraries of brushes, anims and pictures supply
// to layer content; each fills its slots when it starts. An empty slot makes the operation that needs
// it fail with 1055, except render: without it rendered content is transformed as an image.
struct qmLayerContentServices {
    // renders the text, shape or path content of the layer into the target state at x, y with the
    // options (the renderer of the layer's kind); 0 or an error code
    int (*render)(qmVmState *L, qmLayer *layer, qmLayerState *target, int x, int y, const qmDrawOptions *options,
                  qmLayerRect *rect, int flags);
    // new copies of a text object's images at its size (palette pixels expanded to RGB and a mask)
    int (*text_object_images)(qmVmState *L, qmLayer *layer, qmImageSet *out, int *width, int *height);
    // a text object's own images lent to the compositor (as an image object's are), with its palette,
    // transparent pen, depth and size; 0 or an error code
    int (*text_object_source)(qmVmState *L, qmLayer *layer, qmImageSet *set, const uint32_t **palette,
                              int *depth, int *pen, int *width, int *height);
    // a new brush with an automatic handle that takes over the images (on success only), marked
    // layer-owned; 0 or an error code
    int (*brush_from_images)(qmVmState *L, qmImageSet *images, int width, int height, qmidinfo *out);
    // the object (LAYER_OBJ_ kind) carries the layer-owned word
    int (*layer_owned)(qmVmState *L, int kind, const qmidinfo *id);
    // a copy with default settings under an automatic handle; 0 or an error code
    int (*private_copy)(qmVmState *L, int kind, const qmidinfo *id, qmidinfo *out);
    // marks the object layer-owned and releases its image source, then hands out its images: frame
    // `frame` of an anim, the loaded set of a picture (its shown and logical sets reset to it)
    int (*make_private)(qmVmState *L, int kind, const qmidinfo *id, int frame, qmLayerImages *out);
    // every picture in turn (after null: the first); empty: the pictures the displays show
    qmBGPic *(*next_bgpic)(qmBGPic *after);
};
extern qmLayerContentServices layer_content_services;

// A renderer has new content for the layer: size, placement and, when given, the images (which the
// shown state takes over); transformed work images are remade at the new size, the filtered cache is
// dropped, and the old and new rectangles become damage.
void layer_update_geometry(qmVmState *L, qmLayer *layer, qmLayerRect *old, int x, int y, int width, int height,
                           qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *chunky, uint32_t *palette,
                           int depth, int transparent_pen, int flags);

// Renders the layer's content into the target state with the options: image kinds through
// render_object (CONTENT_RERENDER transforms into the target, CONTENT_REPLACE makes a new layer at
// the position), text, shapes and paths through their renderer. 0 or an error code; on failure the
// layer keeps its content.
int layer_render_content(qmVmState *L, qmLayer *layer, int position, qmBitmap *frame, qmLayerState *target,
                         qmLayerRect *rect, const qmDrawOptions *options, int flags);

// A new frame for a video layer: the layer is replaced by one showing the frame (which it takes
// over; freed on failure) with the old layer's appearance and name; *layer becomes the new layer.
int video_layer_show_frame(qmVmState *L, displayarrayinfo *display, qmLayer **layer, qmBitmap *frame);

// Makes the layer's image privately drawable: rendered content becomes a layer-owned brush, a shared
// brush, anim or picture a private copy. The images come back borrowed. 0, 1000, 1055, 1404, 1513,
// 1522 or the object library's error.
int layer_convert_to_brush(qmVmState *L, qmLayer *layer, int frame, qmLayerImages *out);
