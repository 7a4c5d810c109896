// Layer filters by slot, the filtered cache that composition reads, and the dropping of caches when a
// layer's source image changes.
#pragma once
#include <cstdint>

#include "layers/layers.h"

// How a filter treats a palette image.
enum : int { FILTER_PAL_SKIP = 0, FILTER_PAL_PALETTE = 1, FILTER_PAL_IMAGE = 2 };

// One filter operation on a true-colour image with its mask and alpha channel (either may be null),
// or on palette pixels in place of the alpha channel (geometric filters). An empty slot leaves the
// image unchanged.
using qmFilterOp = void (*)(const qmFilterSlot *slot, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane,
                            int width, int height);
struct qmFilterEntry {
    qmFilterOp op;
    int palette; // FILTER_PAL_
    int geometric;
};
// Every slot filled: the filters run the image operations (imageops/).
extern qmFilterEntry layer_filter_ops[FILTER_COUNT];

// Runs the enabled filters in descending priority, equal priorities in slot order. With chunky pixels
// the palette-wise filters work on the 256 palette entries and the geometric ones move the chunky
// pixels with the mask; the others are skipped. geometric_only: just the geometric filters.
void apply_layer_filters(const qmFilterBlock *block, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha,
                         qmBitmap *chunky, uint32_t *palette, int width, int height, int geometric_only);

// Fills the state's filtered cache from the layer's current image when a filter is on and the cache
// is empty.
void layer_build_filter_cache(qmVmState *L, qmLayer *layer, qmLayerState *state, int transformed_allowed);
void layer_state_drop_filtered(qmLayerState *state);
void layer_state_drop_border(qmLayerState *state);

// Drops caches of each distinct state: bit 1 the shadow's when the shadow is on, bit 2 the border's
// when the border is on, bit 4 the filtered one when the layer has geometric filters.
void layer_drop_caches(qmLayer *layer, int bits);

// The layer's source image changed: rebuild under a transform or display scale, else drop the caches
// of each state (the shadow's when asked) and add the shown bounds as damage.
void layer_invalidate_image(qmVmState *L, qmLayerState *state, qmLayer *layer, int drop_shadow);

// Points the composition's, the renderer's and the layer list's slots (filters, state building, the
// default object lookup) at this code. Idempotent: the display opener calls it for every display.
void layer_state_install();

// A temporary copy of a clip region under the options' matrix (or, with display_scale, the display's
// layer scaling), placed about the anchor; display_position moves it by the bounds matrix and the
// display's scale. Null on allocation failure.
qmClipRegion *transform_clip_region(const qmClipRegion *region, double anchorx, double anchory,
                                    const qmDrawOptions *options, const double bounds[4], int display_position,
                                    int display_scale);

// layer_build_state flags
enum : int { BUILD_DISPLAY_PASS = 1, BUILD_NO_DAMAGE = 2, BUILD_NO_PREVIOUS = 4, BUILD_HAS_FILTERS = 8 };

// Renders a layer's content into a fresh state for the working options (text, shapes and paths are
// re-rendered by their libraries); null: image layers are transformed from their source images.
extern int (*layer_render_content_slot)(qmVmState *L, qmLayer *layer, qmLayerState *target,
                                        const qmDrawOptions *options, int flags);

// Rebuilds the logical state (or, with BUILD_DISPLAY_PASS, the shown state at the display's scale)
// from the source state. 0, 1055 (a matrix that cannot be drawn), 1000 or the renderer's error; on
// failure the layer keeps its previous states.
int layer_build_state(qmVmState *L, qmLayer *layer, qmLayerState *state, int flags);

// Splits a matrix into positive scales (a, d) and a turn by whole degrees: {a cos, -a sin, d sin, d cos}
// within 0.0001. False when no whole degree fits.
bool layer_text_scale_rotation(const double m[4], double *a, double *d, int *angle);

// The shown state again at the display's scale, without damage (the display's scale changed).
void layer_retransform(qmVmState *L, qmLayer *layer);
// layer_retransform for every layer of the picture from the back, with the display and the picture
// current meanwhile; 0 or the first error, which ends the walk.
int layers_retransform_all(qmVmState *L, displayarrayinfo *display, qmBGPic *pic);

// The display stops scaling: the picture's shown images become its logical ones and every layer's
// separate display-scaled state is dropped in favour of its logical state. With recreate, the display's
// buffers are made again through the given callback (0 or its error ends the call).
int layers_reset_display_scale(qmVmState *L, displayarrayinfo *display, qmBGPic *pic,
                               int (*recreate_buffers)(qmVmState *L, displayarrayinfo *display));
