// Rendering one object (a brush, a part of one, an anim frame, a bgpic part, a video frame or an image
// a caller already made) with the standard draw options: as a new layer when the output has layers,
// else transformed, filtered, made transparent and drawn at once. Beside it the helpers that make
// transformed image sets and apply draw-tag effects for callers that draw their own images.
#pragma once
#include <cstdint>

#include "display/display.h"
#include "draw/draw_options.h"
#include "display/picture.h"

struct qmVmState;
struct qmLayer;
struct qmLayerState;
struct qmImageSource;

enum : int {
    RENDER_NO_DRAW = 0x001,
    RENDER_LAYER_MADE = 0x002,
    RENDER_COMPLEX = 0x004,
    RENDER_FROM_LAYER = 0x008,
    RENDER_RERENDER = 0x010,
    RENDER_FIND_PENDING = 0x800,
};

struct qmRenderRequest {
    qmVmState *L;
    qmLayer *layer;
    qmLayerState *layer_state;
    int kind; // qmObjectTypeId
    qmidinfo id;
    qmBitmap *bitmap; // kinds that bring their own image; the current frame of a VIDEO
    int frame;
    int source_x, source_y;
    int x, y;
    int width, height;
    int include_layers;
    int option_index;
    const qmDrawOptions *options;
    const qmDrawTags *tags;
    qmBitmap **out_bitmap, **out_chunky;
    uint32_t **out_palette;
    int *out_transparent_pen;
    int *out_bitmap_owned, *out_chunky_owned;
    void *insertion_argument;
    int flags;
    // set by the call: the caller's bitmap went to a new layer (freed with it, also on failure), and
    // the layer made in place of the given one
    int frame_taken;
    qmLayer *made_layer;
};

// An object's images as a lookup hands them out: borrowed from the object unless owned is set.
struct qmRenderSource {
    qmImageSet images;
    const uint32_t *palette;
    int transparent_pen;
    int width, height;               // the image size
    int target_width, target_height; // an anim's own size when its frames differ, else 0
    int hardware;                    // a hardware brush
    void *hardware_display;          // the display it was made for; null: any
    qmImageSource *image_source; // set for vector objects
    int transformed_vector;      // a vector brush or anim that its library transformed
    int frame_count;  // ANIM
    int frame_delay;  // ANIM
    int owned;        // the images were decoded for this call (a disk anim frame)
    int depth;        // of palette pixels, 1 to 8; 0 when the lookup does not say (taken as 8)
};

// The depth a layer of the source's images gets: the palette pixels' own, else 24.
inline int render_source_depth(const qmRenderSource &s) {
    return s.images.chunky ? (s.depth >= 1 && s.depth <= 8 ? s.depth : 8) : 24;
}

// Lookups of the libraries that own the object kinds (brushes, anims, bgpics, videos). find_flags 2
// includes objects pending free. 0 or the lookup's error; an empty slot is 1055.
using qmRenderFind = int (*)(qmVmState *L, int kind, const qmidinfo *id, int frame, int find_flags,
                             qmRenderSource *out);
struct qmRenderLookups {
    // every looked-up kind; render_find_object by default, which serves bgpic parts itself and asks
    // the kind's own slot below for the others
    qmRenderFind find;
    qmRenderFind find_brush; // BRUSH and BRUSHPART, filled by the brush library
    qmRenderFind find_anim;
    qmRenderFind find_video;
    // the bgpic lookup of the bgpic library (pending: objects pending free too); 0 or its error
    int (*find_bgpic)(qmVmState *L, const qmidinfo *id, int pending, qmBGPic **out);
    // inserts a layer for a looked-up object; null: the generic create_layer
    int (*insert_layer)(const qmRenderRequest *req, const qmRenderSource *src, const qmDrawOptions *options,
                        const qmDrawTags *tags, int x, int y, int width, int height);
    // re-renders a vector image source at the matrix into images of width x height; 0 or an error
    int (*image_source_transform)(qmImageSource *source, const double m[4], int width, int height,
                                  double offset_x, double offset_y, qmBitmap **bitmap, qmBitmap **mask,
                                  qmBitmap **alpha);
    // ends an off-screen selection of a brush, mask or alpha channel (or anim frame) whose selected
    // object is this one, so that the object can be drawn; 0 or an error code
    int (*end_selection_of)(qmVmState *L, int kind, const qmidinfo *id, int frame);
    // binds the images of the current off-screen selection when they are not bound yet; 0 or an error
    int (*bind_output)(qmVmState *L);
    // a bgpic part composed with its layers into images of exactly width x height; copy 1 when the
    // caller frees them, 0 when they are borrowed
    int (*compose_part)(qmVmState *L, const qmidinfo *id, int source_x, int source_y, int width, int height,
                        qmImageSet *out, int *copy);
    // the layer engine's filters on an image set (see apply_layer_filters)
    void (*apply_filters)(const qmFilterBlock *block, qmImageSet *images, uint32_t *palette, int width,
                          int height);
    // the palette depth of the output (a display's bgpic in palette mode, a palette selection); 0 none
    int (*output_palette_depth)();
};
extern qmRenderLookups render_lookups;

// The default lookup: a bgpic part from the picture's logical image set (an id number of -1 names the
// current display's picture), the other kinds through their slots (1055 when empty).
int render_find_object(qmVmState *L, int kind, const qmidinfo *id, int frame, int find_flags, qmRenderSource *out);

int render_object(qmRenderRequest *req);

// Source kinds of prepare_transformed_image.
enum : int { RENDER_SOURCE_BITMAP = 0, RENDER_SOURCE_VECTOR = 1 };

// New images for the options' matrix and the new top-left corner. 0, 1055 (a singular or non-finite
// matrix), 1522 (the new size does not fit in memory) or the image operation's error; on failure
// nothing is handed out.
int prepare_transformed_image(qmVmState *L, int source_kind, qmImageSource *source, qmBitmap *bitmap,
                              qmBitmap *mask, qmBitmap *alpha, qmBitmap *chunky, int source_x, int source_y,
                              int x, int y, int width, int height, const double anchor[2],
                              const qmDrawOptions *options, int smooth, int transparent_pen,
                              const uint32_t *palette, qmBitmap **out_bitmap, qmBitmap **out_mask,
                              qmBitmap **out_alpha, qmBitmap **out_chunky, int *out_x, int *out_y,
                              int *out_width, int *out_height);

// The size of a width x height image under the matrix, each at least 1.
void transformed_size(const double m[4], int width, int height, int *out_width, int *out_height);

// Fills the options' matrix: the explicit transform when one was given, else one made from the target
// size or the scales and the rotation.
void draw_transform_resolve(qmDrawOptions *options, int source_width, int source_height);

// A matrix drawing can use: finite entries and a determinant that is not 0.
bool matrix_usable(const double m[4]);

// Applies a level to owned images: an alpha channel is scaled in place; else one is made from the mask
// (which is freed) or filled with the level. 0 or 1564.
int apply_transparency_level(qmBitmap **mask, qmBitmap **alpha, int width, int height, int level);

// Filters and transparency of the tags on images a renderer made itself; nothing when tags is null or
// the output has layers (the layer engine applies them there). 0, 1645 or 1564.
int apply_draw_tags_effects(const qmDrawTags *tags, qmBitmap **bitmap, qmBitmap **mask, qmBitmap **alpha,
                            qmBitmap *chunky, uint32_t *palette, int width, int height);

// True for true-colour images, in the remapping palette mode, or when the output's palette depth is 0
// or at least the image's.
bool palette_depth_compatible(const qmBitmap *chunky, int depth);

