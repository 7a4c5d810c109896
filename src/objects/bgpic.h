// Background pictures: the one list that owns every record (display/picture.h), lookup, creation,
// copying, the deferred free with its purge, and the release of everything a record owns. Layers,
// buttons, sprites and displays are reached through the picture hooks, which their own code fills; an
// empty hook means there is none of them.
#pragma once
#include <cstdint>

#include "display/picture.h"

// The current frame of a sprite entry of a shown list, which the sprite and move code fill: 1 with its
// images and transparent pen (-1 none), 0 for an entry that is no sprite (a video) or has no frame.
// Empty: no entry hides anything.
extern int (*sprite_frame)(const qmShownEntry *entry, qmImageSet *out, int *transparent_pen);

// The head of the list of every picture, in creation order (registered as the list of type 1). Changed
// only through runtime/object_index.h, which keeps the index that finds a picture by its id.
extern qmBGPic *bgpic_list;

// What other subsystems do for pictures (display/picture.h).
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
// Gives the layers that show parts of the picture a private copy of what they show, before the picture
// changes (the copy goes once no layer shows it). 0 or the copy's error.
int bgpic_detach_layers(qmVmState *L, qmBGPic *pic);
// Frees what the record owns; the caller unlinks and frees the record.
void bgpic_release_contents(qmBGPic *pic, qmVmState *L, int button_flag);
// Frees the fill's copies of its texture brush (none afterwards).
void bgpic_fill_free_texture(qmBGPicFill *fill);
// Frees the shown and logical sets that are separate from the loaded one; both become the loaded set.
void bgpic_free_scaled_sets(qmBGPic *pic);
// Shutdown: every record released and freed, the list empty.
void bgpics_free_all(qmVmState *L);
// Fills the display code's picture slots (sizes, palette, transparency, sprite overlap, the free of
// a display's own picture); the graphics libraries' opener calls it.
void bgpic_install_display_services();
