// The sprite store and the shown list: lookups, creation, frees that take the links containing a sprite
// with it, the late realisation of declared sprites, and the entries that composition draws above the
// layers. Showing, moving and removing a sprite recompose only the screen area it covers.
#include "objects/sprite/sprite.h"

#include "display/display.h"
#include "draw/draw_image.h"
#include "draw/positions.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "layers/damage.h"
#include "layers/layers.h"
#include "layers/render_object.h"
#include "media/anim/anim_decoder.h"
#include "media/image/image_export.h"
#include "objects/object_store.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/services.h"

// Sprites live in one linked list and pictures refer to them by plain pointers in their shown
// entries. A sprite either owns its frames or is a link, a null-terminated array of other sprites
// whose frames it plays in sequence. Because of these pointers a sprite is freed in a fixed order:
// off the list, out of every picture, then the links that contain it, and its memory last.
// sprite_show adds or updates an entry in the output picture and then has the affected area
// recomposed.
qmSprite *sprite_list = nullptr;

namespace {

// Every picture that may hold an entry of the sprite: the listed ones and the displayed one.
template <class F> void each_picture(F f) {
    for (qmBGPic *pic = bgpic_list; pic; pic = pic->next)
        f(pic);
    if (current_display && current_display->bgpic) {
        bool listed = false;
        for (qmBGPic *pic = bgpic_list; pic && !listed; pic = pic->next)
            listed = pic == current_display->bgpic;
        if (!listed) f(current_display->bgpic);
    }
    if (current_output_bgpic && (!current_display || current_output_bgpic != current_display->bgpic)) {
        bool listed = false;
        for (qmBGPic *pic = bgpic_list; pic && !listed; pic = pic->next)
            listed = pic == current_output_bgpic;
        if (!listed) f(current_output_bgpic);
    }
}

// Drops the sprite's entries everywhere; the shown picture's area is recomposed.
void unshow_everywhere(qmVmState *L, qmSprite *s, int recompose) {
    each_picture([&](qmBGPic *pic) {
        for (qmShownEntry *e = pic->shown_list, *next; e; e = next) {
            // The next entry is read first because shown_list_remove frees the current one.
            next = e->next;
            if (e->sprite == s)
                shown_list_remove(L, pic, e, recompose && current_display && pic == current_display->bgpic);
        }
    });
}

bool link_contains(const qmSprite *link, const qmSprite *s) {
    if (!link->linked) return false;
    for (qmSprite **p = link->linked; *p; p++)
        if (*p == s) return true;
    return false;
}

// Frees the memory only; the caller must already have taken the sprite off the list and out of the
// pictures.
void destroy(qmVmState *L, qmSprite *s) {
    if (s->linked) {
        // A link owns just its array, while the frames belong to the member sprites.
        qmos_free(s->linked);
    } else {
        // The decoder is passed along to free the frames, so it must not be released before them.
        frames_free(s->decoder, s->frames, s->frame_count);
        anim_decoder_release(s->decoder);
    }
    if (s->header.data) free_object_data(L, s->header.data);
    qmos_free(s);
}

void recompose(qmVmState *L, int x, int y, int w, int h) {
    refresh_region(L, x, y, w, h, 0);
}

} // namespace

int find_sprite(const qmidinfo *id, qmSprite **out, int flags) {
    *out = nullptr;
    for (qmSprite *s = sprite_list; s; s = s->next) {
        if (!same_object_id(s->header.id, *id)) continue;
        // A sprite waiting to be freed is passed over and the search goes on, so another sprite
        // with the same id can still be found.
        if (!(flags & FS_PENDING) && s->pending_free) continue;
        if ((flags & FS_MODIFY) && s->lock_count > 0) return ERR_LOCKEDOBJ;
        *out = s;
        return 0;
    }
    return object_not_found(id, ERR_FINDSPRITE);
}

// Takes a frame number counted from 0 and returns null when there is no such frame. In a link the
// members' counts are taken off one after the other: with members of 3 and 5 frames, n = 4 leaves
// 1 and gives the second frame of the second member.
qmFrame *sprite_frame_at(const qmSprite *s, int64_t n) {
    if (!s || n < 0) return nullptr;
    if (!s->linked) return n < s->frame_count ? &s->frames[n] : nullptr;
    for (qmSprite **p = s->linked; *p; p++) {
        if (n < (*p)->frame_count) return &(*p)->frames[n];
        n -= (*p)->frame_count;
    }
    return nullptr;
}

// Takes over decoder, frames and linked on success, and destroy() releases them later. On ERR_MEM
// they stay with the caller.
int sprite_create(qmidinfo *id, int width, int height, animhandleinfo *decoder, qmFrame *frames, int count,
                  qmSprite **linked, qmSprite **out) {
    if (out) *out = nullptr;
    auto *s = static_cast<qmSprite *>(qmos_alloc(sizeof(qmSprite), 1));
    if (!s) return ERR_MEM;
    s->header.type = OBJ_SPRITE;
    s->header.id.id = id->id;
    // A non-null handle on entry asks for a sprite named by handle, and the caller gets the new
    // sprite's address back in its place.
    if (id->handle) id->handle = s;
    s->header.id.handle = id->handle;
    s->width = width, s->height = height;
    s->frames = frames, s->frame_count = count;
    s->linked = linked;
    s->decoder = decoder;
    store_append(&sprite_list, s);
    if (out) *out = s;
    return 0;
}

bool sprite_in_link(const qmSprite *s) {
    for (qmSprite *l = sprite_list; l; l = l->next)
        if (link_contains(l, s)) return true;
    return false;
}

int sprite_free(qmVmState *L, const qmidinfo *id, int report) {
    qmSprite *s = nullptr;
    // With report off a missing sprite counts as success, but a locked one is still an error
    // below.
    if (int err = find_sprite(id, &s, 0)) return report ? err : 0;
    if (s->lock_count > 0) return ERR_LOCKEDOBJ;
    sprite_unlink_free(L, s);
    return 0;
}

void sprite_unlink_free(qmVmState *L, qmSprite *s) {
    store_unlink(&sprite_list, s);
    // The entries must go before the memory does, as composition would otherwise follow their
    // pointers to a freed sprite.
    unshow_everywhere(L, s, 1);
    if (!s->linked) {
        // the links that count this sprite's frames go with it
        for (qmSprite *l = sprite_list, *next; l; l = next) {
            next = l->next;
            // Members of a freed sprite cannot be counted any more by sprite_frame_at. A link
            // skips this loop itself, so the recursion goes one level deep.
            if (link_contains(l, s)) {
                sprite_unlink_free(L, l);
                next = sprite_list; // the list changed under us: start again
            }
        }
    }
    destroy(L, s);
}

// Turns declared sprites into real frames and then lets go of their sources. It stops at the first
// error, and the sprite that failed keeps its image sources and decoder.
int sprites_realize(qmVmState *) {
    for (qmSprite *s = sprite_list; s; s = s->next) {
        // A link has no frames of its own to realise.
        if (s->linked) continue;
        if (int err = frames_realize(s->decoder, s->frames, s->frame_count, s->width, s->height)) return err;
        for (int i = 0; i < s->frame_count; i++) {
            image_source_release(s->frames[i].image_source);
            s->frames[i].image_source = nullptr;
        }
        anim_decoder_release(s->decoder);
        s->decoder = nullptr;
    }
    return 0;
}

int sprite_shutdown(qmVmState *L) {
    // the pictures may be gone already: their lists are freed with them (shown_list_free)
    while (qmSprite *s = sprite_list) {
        // The list moves on before the sprite is freed. The order does not matter for links, as
        // destroy() does not look at their members.
        sprite_list = s->next;
        destroy(L, s);
    }
    return 0;
}

// --- the shown list ---

int shown_list_add(qmBGPic *pic, int x, int y, int width, int height, int frame, qmSprite *sprite,
                   void *video, qmClipRegion *clip, const qmidinfo *id, qmShownEntry **out) {
    if (out) *out = nullptr;
    if (frame == 0) frame = 1;
    // The frame's depth is checked before the entry is allocated, so a refusal leaves the list
    // unchanged and nothing to free.
    if (sprite) {
        const qmFrame *f = sprite_frame_at(sprite, int64_t(frame) - 1);
        if (f && f->chunky && !palette_depth_compatible(f->chunky, f->depth)) return ERR_DEPTHMISMATCH;
    }
    auto *e = static_cast<qmShownEntry *>(qmos_alloc(sizeof(qmShownEntry), 1));
    if (!e) return ERR_MEM;
    e->x = x, e->y = y, e->width = width, e->height = height;
    e->frame = frame;
    e->sprite = sprite, e->video = video;
    e->clip = clip;
    if (id) e->id = *id;
    // The drawing settings of this moment are stored in the entry, so later changes to the globals
    // do not alter it.
    e->palette_mode = draw_globals.palette_mode;
    e->draw_pen = draw_globals.draw_pen;
    e->dither_mode = gfx_dither_mode;
    // Sprites go in before the first video and videos at the end, so sprites stay ahead of all
    // videos: S1 S2 V1 plus S3 becomes S1 S2 S3 V1.
    qmShownEntry **p = &pic->shown_list;
    while (*p && !(sprite && (*p)->video))
        p = &(*p)->next;
    e->next = *p;
    *p = e;
    if (out) *out = e;
    return 0;
}

void shown_list_free(qmBGPic *pic) {
    while (qmShownEntry *e = pic->shown_list) {
        pic->shown_list = e->next;
        qmos_free(e);
    }
}

void shown_list_remove(qmVmState *L, qmBGPic *pic, qmShownEntry *entry, int recompose_area) {
    for (qmShownEntry **p = &pic->shown_list; *p; p = &(*p)->next)
        if (*p == entry) {
            *p = entry->next;
            // The rectangle is saved before the entry is freed. Recomposing comes after unlinking,
            // so that the entry is no longer drawn. An entry not in this list is left alone.
            const int x = entry->x, y = entry->y, w = entry->width, h = entry->height;
            qmos_free(entry);
            if (recompose_area) recompose(L, x, y, w, h);
            return;
        }
}

int find_shown_entry(const qmidinfo *id, qmShownEntry **out, int *position) {
    *out = nullptr;
    // The position counts from 0 and includes videos as well as sprites.
    int n = 0;
    if (current_output_bgpic)
        for (qmShownEntry *e = current_output_bgpic->shown_list; e; e = e->next, n++)
            if (same_object_id(e->id, *id)) {
                *out = e;
                if (position) *position = n;
                return 0;
            }
    return object_not_found(id, ERR_SPRITEONSCREEN, ERR_SPRITEONSCREEN2);
}

int shown_sprite_count(const qmBGPic *pic) {
    int n = 0;
    for (const qmShownEntry *e = pic ? pic->shown_list : nullptr; e; e = e->next)
        n += e->sprite != nullptr;
    return n;
}

int sprite_screen_check() {
    displayarrayinfo *d = current_display;
    if (int err = output_refuse_direct_draw(d)) return err;
    // Sprites and layers exclude each other: either a display with layers on or layers in the
    // output picture is enough to refuse.
    if ((d && d->layers_on) || (current_output_bgpic && layer_first(current_output_bgpic)))
        return ERR_LAYERSOFF;
    return 0;
}

int sprite_show(qmVmState *L, const qmidinfo *id, int x, int y, int frame, bool hold) {
    qmSprite *s = nullptr;
    if (int err = find_sprite(id, &s, 0)) return err;
    // Frame 0 is allowed and means automatic: the first frame for a new entry, the following one
    // for a sprite already shown.
    if (frame < 0 || frame > s->frame_count) return ERR_ANIMFRAME;
    qmBGPic *pic = current_output_bgpic;
    // Without an output picture there is no list to enter, and the call succeeds without doing
    // anything.
    if (!pic) return 0;
    const int dw = current_display ? current_display->width : pic->shown_width;
    const int dh = current_display ? current_display->height : pic->shown_height;
    x = resolve_x(x, s->width, dw, 0);
    y = resolve_y(y, s->height, dh, 0);
    // a run of shows may leave the window to the next other command (refresh_region_held)
    auto recompose = [L, hold](int rx, int ry, int rw, int rh) {
        if (hold)
            refresh_region_held(L, rx, ry, rw, rh);
        else
            refresh_region(L, rx, ry, rw, rh, 0);
    };
    qmShownEntry *e = nullptr;
    // The entry is looked up by sprite, so showing a sprite again moves its entry instead of
    // adding a second one.
    for (qmShownEntry *it = pic->shown_list; it && !e; it = it->next)
        if (it->sprite == s) e = it;
    if (!e) {
        if (int err = shown_list_add(pic, x, y, s->width, s->height, frame, s, nullptr, pic->clip_region,
                                     &s->header.id, &e))
            return err;
        recompose(x, y, s->width, s->height);
        return 0;
    }
    // After the last frame it starts again: with 4 frames, 2 becomes 3 and 4 becomes 1.
    if (frame == 0) frame = e->frame >= s->frame_count ? 1 : e->frame + 1;
    if (frame == e->frame && x == e->x && y == e->y) return 0;
    const int ox = e->x, oy = e->y;
    e->x = x, e->y = y, e->frame = frame;
    // Overlapping old and new areas are recomposed once as a single rectangle. A 32 by 32 sprite
    // moved from 10,10 to 20,10 gives one area of 42 by 32. Areas that lie apart are done
    // separately, so the space between them is left alone.
    if (rects_overlap(ox, oy, e->width, e->height, x, y, e->width, e->height)) {
        int ux = ox, uy = oy, uw = e->width, uh = e->height;
        rect_union(&ux, &uy, &uw, &uh, x, y, e->width, e->height);
        recompose(ux, uy, uw, uh);
    } else {
        recompose(ox, oy, e->width, e->height);
        recompose(x, y, e->width, e->height);
    }
    return 0;
}
