// The picture record: a background picture with its three image sets (shown, logical, loaded), its
// fill, the list of sprites and videos shown on it, and the hooks through which the picture code
// reaches the subsystems that use pictures. Displays, drawing, layers and events know pictures by this
// record alone; the list of pictures and the operations on them are the graphics objects'
// (objects/bgpic.h).
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"
#include "gfx/cycle_range.h"
#include "gfx/gradient.h"
#include "runtime/objects.h"
#include "runtime/services.h"

struct qmImageSource;

struct qmImageSet {
    qmBitmap *bitmap;
    qmBitmap *mask;
    qmBitmap *alpha;
    qmBitmap *chunky; // palette pixels
};

enum : int { FILL_NONE = 0, FILL_COLOR = 1, FILL_GRADIENT = 2, FILL_TEXTURE = 3 };
enum : int { IMAGETYPE_RASTER = 0, IMAGETYPE_VECTOR = 1 };

// How the picture's pixels were made, or what fills its transparent parts.
struct qmBGPicFill {
    int fill_type;
    uint32_t colour; // 0xRRGGBB, or the pen of a palette picture
    qmgradientinfo gradient;
    qmidinfo texture_brush;
    qmBitmap *texture_bitmap; // owned copies of the texture brush's images, made on first use
    qmBitmap *texture_chunky;
    uint32_t *texture_palette; // 256 colours
    qmBitmap *texture_mask, *texture_alpha; // the brush's transparency, when it has one
    int texture_x, texture_y;
    int texture_width, texture_height;
    int made_from_fill;
};

// An entry of the list of sprites and layer-less videos shown on a picture. The sprite code owns the
// entries (and what payload points at); the picture code only reads their rectangles.
struct qmClipRegion;
struct qmSprite;
struct qmShownEntry {
    qmShownEntry *next;
    int x, y, width, height;
    int visible; // the word of video entries (0 for sprites); -1: composition passes the entry over
    void *payload;
    qmidinfo id;      // of the shown object
    int frame;        // 1-based
    qmSprite *sprite; // exactly one of sprite and video is set
    void *video;
    qmClipRegion *clip; // the picture's clip region when the entry was made
    int palette_mode, draw_pen, dither_mode;
};

struct qmBGPicButton;
struct qmShownIndex;

struct qmBGPic {
    objectheaderinfo header; // type OBJ_BGPIC
    qmBGPic *next;
    qmImageSource *image_source;
    qmImageSet shown;
    qmImageSet logical;
    qmImageSet loaded;
    int shown_width, shown_height;
    int logical_width, logical_height;
    int loaded_width, loaded_height;
    int source_row_length;
    int depth;              // 24 RGB, 32 RGB with mask or alpha, 1..8 palette
    int transparent_pen;    // pen, or for RGB pictures the colour the mask was made from; -1 none
    uint32_t *palette;      // 256 colours, owned, or null
    uint32_t *file_palette; // 256 colours, owned, or null
    qmCycleRange *cycle_ranges;
    int cycle_count;
    qmos_List layers;
    qmShownEntry *shown_list;
    qmShownIndex *shown_index; // the sprite code's lookup of a sprite's entry, freed with the list
    int lock_count;
    int lent; // effects that show the picture (an emulated one): it may be drawn into, not freed (1314)
    int pending_free;
    qmBGPicButton *buttons;
    // used only while the record stands for a selected object or the double buffer
    int target_type; // 1, 3, 4 or 22
    int frame;
    void *target;
    int modified;       // also, on a real picture: its pixels changed (cleared by whoever recomposes it)
    int layers_changed; // its layers changed
    qmClipRegion *clip_region;
    qmBGPicFill fill;
    int image_type;
    int copying;
    void *loader;
};

// What other subsystems do for pictures. Every hook may be null.
struct qmBGPicHooks {
    // Some display shows the record as its picture.
    bool (*is_displayed)(const qmBGPic *pic);
    // Some layer of some picture has content type 13 or 7 and this source id.
    bool (*layer_uses)(const qmidinfo *source);
    // Layers of content type 13 or 7 that show from name the picture by to instead.
    void (*layers_take_object)(const qmidinfo *from, const qmidinfo *to);
    // Gives the layers that show the picture private copies before it changes; 0 or an error code.
    int (*detach_layer_copies)(qmVmState *L, int content_type, const qmidinfo *id,
                               int (*copy)(qmVmState *L, qmBGPic *src, qmidinfo *dst), qmBGPic *pic,
                               qmidinfo *copy_id);
    // Frees every layer of the picture (with its buttons when the flag is set).
    void (*layers_free_all)(qmVmState *L, qmBGPic *pic, int button_flag);
    // Drops the queued events of one button and frees it.
    void (*button_free)(qmVmState *L, qmBGPicButton *button);
    // Frees the shown list.
    void (*shown_list_free)(qmBGPic *pic);
    // The picture that drawing goes to (the output selection's or the display's), and whether a
    // display is current at all with its output kind; null and 0 when there is none.
    qmBGPic *(*current_output)(int *output_kind);
};
