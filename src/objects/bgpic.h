// Background pictures: the record with its three image sets (shown, logical, loaded), the one list
// that owns every record, lookup, creation, copying, the deferred free with its purge, and the
// release of everything a record owns. Layers, buttons, sprites and displays are reached through
// the hooks below, which their own code fills; an empty hook means there is none of them.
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

// The current frame of a sprite entry of a shown list, which the sprite and move code fill: 1 with its
// images and transparent pen (-1 none), 0 for an entry that is no sprite (a video) or has no frame.
// Empty: no entry hides anything.
extern int (*sprite_frame)(const qmShownEntry *entry, qmImageSet *out, int *transparent_pen);

struct qmClipRegion;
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

// The head of the list of every picture, in creation order (registered as the list of type 1).
extern qmBGPic *bgpic_list;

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
extern qmBGPicHooks bgpic_hooks;

enum : int { FBG_MODIFY = 1, FBG_PENDING = 2, FBG_NOCOPY = 4 };

// 0; 1041 (handle) or 1177 (number, with the error number set); 1314 for a locked picture with
// FBG_MODIFY; or the code of the layer copies.
int find_bgpic(qmVmState *L, const qmidinfo *id, qmBGPic **out, int flags);
bool bgpic_is_displayed(const qmBGPic *pic);
void bgpic_size(const qmBGPic *pic, int *width, int *height);
bool bgpic_has_transparency(const qmBGPic *pic);
bool bgpic_sprite_overlaps(const qmBGPic *pic, int x, int y, int width, int height);
// The logical and shown sets are separate copies of the loaded set (the rules of sharing).
bool bgpic_logical_separate(const qmBGPic *pic);
bool bgpic_shown_separate(const qmBGPic *pic);

// Appends a new record that takes over the images, palettes and cycle ranges given (they stay the
// caller's on failure). A given handle in id is replaced by the record. 0 or 1000.
struct qmBGPicImages {
    qmImageSet set;
    int width, height;
    int source_row_length;
    int depth;
    int transparent_pen;
    uint32_t *palette;
    uint32_t *file_palette;
    qmCycleRange *cycle_ranges;
    int cycle_count;
};
int bgpic_create(qmidinfo *id, int image_type, const qmBGPicImages *images, qmImageSource *source,
                 const qmBGPicFill *fill, qmBGPic **out);
// A picture of one colour (depth 0 means 24; 1..8 palette pixels filled with the colour as a pen).
// 0, 1000, 1522 or 1648; sizes beyond the maximum image size give 1522.
int bgpic_create_filled(qmidinfo *id, int width, int height, uint32_t colour, const uint32_t *palette,
                        int depth, int transparent_pen, const qmCycleRange *ranges, int range_count,
                        qmBGPic **out);
// A deep copy under the target id; 0 or an error code, nothing left behind on failure.
int bgpic_copy(qmVmState *L, qmBGPic *src, qmidinfo *target);
// Sets up a record that stands for a selected object or the double buffer. Allocates nothing.
void bgpic_init_stand_in(qmBGPic *pic, int target_type, void *target, int frame, const qmidinfo *id,
                         const qmImageSet *set, int width, int height, int depth, int clear);
int cycle_ranges_copy(const qmCycleRange *ranges, int count, qmCycleRange **out, int *out_count);

// FreeBGPic (must exist) and replacing a picture under an id (not). 0, 1378, 1041, 1177 or 1314.
int bgpic_free(qmVmState *L, const qmidinfo *id, int must_exist);
void bgpics_purge_freed(qmVmState *L);
// Frees what the record owns; the caller unlinks and frees the record.
void bgpic_release_contents(qmBGPic *pic, qmVmState *L, int button_flag);
// Frees the shown and logical sets that are separate from the loaded one; both become the loaded set.
void bgpic_free_scaled_sets(qmBGPic *pic);
// Shutdown: every record released and freed, the list empty.
void bgpics_free_all(qmVmState *L);
// Fills the display code's picture slots (sizes, palette, transparency, sprite overlap, the free of
// a display's own picture); the graphics libraries' opener calls it.
void bgpic_install_display_services();
