// Pens for shapes and text: whether drawing goes to a palette target, the 8-bit pen plane with its
// private palette that flat or palette drawing is rendered into, the tests for when pens can stand
// for colours, and the hand-over of border, shadow and transparency to a layer's draw tags.
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"
#include "shapes/shape_request.h"

struct displayarrayinfo;
struct qmBGPic;
struct qmDrawTags;
struct qmVmState;

// Flags word bit: the caller needs the layer effects (filters, tint, transparency).
constexpr int SHAPE_NEEDS_EFFECTS = 0x400;

// Drawing must use palette pens: false with own_buffer (the caller draws into a true-colour buffer of
// its own), else whether the picture has a palette or the display's output palette is set.
bool output_in_palette_mode(const displayarrayinfo *display, const qmBGPic *picture, int own_buffer);

struct qmPenPlaneRequest {
    displayarrayinfo *display;
    const qmBGPic *picture;
    int width, height;
    int palette_mode;
    uint32_t colour, shadow_colour, border_colour; // 0xAARRGGBB, top byte the transparency level
    int draw_pen, shadow_pen, border_pen;
    const uint32_t *colours; // a colour list standing for pens 1..n (text), or null
    int colour_count;
    int no_pens;
    int has_shadow, has_border;
    int fillstyle;
    const qmidinfo *texture; // the texture brush of FILL_TEXTURE
    const qmDrawTags *tags;  // or null
    int flags;               // SHAPE_NEEDS_EFFECTS
};

struct qmPenPlane {
    qmBitmap *plane;   // pens, width x height; null when nothing was prepared
    uint32_t *palette; // 256 words (qmos_alloc), owned by the caller with the plane
    int background_pen;
    int pen_mode; // the plane holds the target's own pens
    // what to draw with: the pens XOR 255
    int shape_level, shadow_level, border_level;
};

// 0 with or without a plane; 1646, 1648, 1000, or the texture lookup's error. Nothing is left
// allocated on an error.
int prepare_pen_plane(qmVmState *L, const qmPenPlaneRequest *request, qmPenPlane *out);

bool pens_suffice(int colour_count, int no_pens, int fillstyle, const qmDrawTags *tags, int flags);
bool tags_need_compositing(const qmDrawTags *tags);

// Moves border, shadow, a wide unfilled outline and the colour's transparency of a shape's private
// draw state into the layer's tags. 0, or 1646 for a pen beyond the palette target's depth.
int effects_to_layer_tags(qmDrawState *state, qmDrawTags *tags, int palette_mode, uint32_t *colour);
// Lays the border, shadow and transparency that effects_to_layer_tags put into `effects` over tags.
void merge_style_effects(qmDrawTags *tags, const qmDrawTags &effects);
