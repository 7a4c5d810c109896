// Sprites: multi-frame images shown above a display's background picture without becoming part of it,
// the one list that owns them, linked sprites made of other sprites, and the ordered list of shown
// objects (sprites and layer-less videos) of a picture, which composition draws after the layers.
#pragma once
#include <cstdint>

#include "anims/anim.h"
#include "objects/bgpic.h"

struct animhandleinfo;

struct qmSprite {
    objectheaderinfo header; // type OBJ_SPRITE
    qmSprite *next;
    qmFrame *frames; // none for a linked sprite
    int width, height;
    int frame_count; // of a linked sprite: the sum of its sprites' counts
    int lock_count;  // above 0 while a move uses the sprite
    int pending_free;
    qmSprite **linked;       // null-terminated, or none
    animhandleinfo *decoder; // kept while frames hold loader data (declared sprites)
};

extern qmSprite *sprite_list;

enum : int { FS_MODIFY = 1, FS_PENDING = 2 };

// 0, 1314 (locked with FS_MODIFY); missing: 1041 (handle) or 1219 with the number.
int find_sprite(const qmidinfo *id, qmSprite **out, int flags);
// Frame n (0-based), counted across a linked sprite's sprites; null beyond the count.
qmFrame *sprite_frame_at(const qmSprite *sprite, int64_t n);
// Appends a zero-filled record taking over frames or linked (a handle in id asks for an automatic
// handle, written back). 0 or 1000 (nothing taken then).
int sprite_create(qmidinfo *id, int width, int height, animhandleinfo *decoder, qmFrame *frames, int count,
                  qmSprite **linked, qmSprite **out);
// FreeSprite: 0, 1314; missing with report 1041 / 1219, else 0.
int sprite_free(qmVmState *L, const qmidinfo *id, int report);
// Unlinks, unshows (recomposing its area) and frees the sprite, and every link that contains it.
void sprite_unlink_free(qmVmState *L, qmSprite *sprite);
// Declared sprites' loader frames become bitmaps once a display is open. The first error.
int sprites_realize(qmVmState *L);
int sprite_shutdown(qmVmState *L);
// A sprite used by a linked sprite (which refuses changes with 1228).
bool sprite_in_link(const qmSprite *sprite);

// --- the shown list ---

// Appends an entry (a sprite's entry goes before the first video entry); frame 0 counts as 1. 0, 1647
// for a palette frame the display cannot show, or 1000.
int shown_list_add(qmBGPic *pic, int x, int y, int width, int height, int frame, qmSprite *sprite,
                   void *video, qmClipRegion *clip, const qmidinfo *id, qmShownEntry **out);
void shown_list_free(qmBGPic *pic);
// The sprite's entry in the picture's list (made by shown_list_add), or null.
qmShownEntry *shown_entry_of(const qmBGPic *pic, const qmSprite *sprite);
// The sprite's entry on current_output_bgpic (video entries under the same number are passed over) and
// its 0-based position among all entries; 1325 (handle) or 1220.
int find_shown_entry(const qmidinfo *id, qmShownEntry **out, int *position);
int shown_sprite_count(const qmBGPic *pic);
// A clip region is being freed: every shown entry clipped by it (sprites and layer-less videos, on any
// display's picture or any picture of the list) loses its clip, and the union of those on the current
// display's picture is recomposed.
void sprites_drop_clip_region(qmVmState *L, const qmClipRegion *region);
// Takes the entry out of the picture's list and frees it; recomposes its area when asked.
void shown_list_remove(qmVmState *L, qmBGPic *pic, qmShownEntry *entry, int recompose);

// DisplaySprite's body (also the move engine's): frame 0 shows the next frame. With hold, the areas
// recomposed may wait for the next other command (refresh_region_held).
int sprite_show(qmVmState *L, const qmidinfo *id, int x, int y, int frame, bool hold = false);
// The screen check of the sprite commands: the display is the output and layers are off. 0 or the code.
int sprite_screen_check();

// --- commands' bodies ---

int sprite_remove(qmVmState *L, const qmidinfo *id);
int sprites_remove_all(qmVmState *L, int keep);
int sprite_set_zpos(qmVmState *L, const qmidinfo *id, int position);
// Scaling and mirroring refuse sprites on screen (1227, tested first), locked ones (1314) and linked
// ones (1228).
int sprite_find_changeable(const qmidinfo *id, qmSprite **out);
// The size completed by keep_aspect; every frame is scaled before any is replaced.
int sprite_scale(qmSprite *sprite, int width, int height, int smooth);
int sprite_flip(qmVmState *L, const qmidinfo *id, int horizontal);
// CopySprite: the new id (a handle asks for an automatic one). 0 or an error code.
int sprite_copy(qmVmState *L, const qmidinfo *source, qmidinfo *target);
// A linked sprite of the sprites given (at least one). 0 or an error code.
int sprite_link(qmVmState *L, qmidinfo *target, const qmidinfo *ids, int count);

// Fills the composition, picture, layer, palette and brush slots that sprites serve; the opener calls it.
void sprite_install_services();
