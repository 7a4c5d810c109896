// The sprite store and the shown list: lookups, creation, frees that take the links containing a sprite
// with it, the late realisation of declared sprites, and the entries that composition draws above the
// layers. Showing, moving and removing a sprite recompose only the screen area it covers.
#include "sprites/sprite.h"

#include "display/display.h"
#include "display/geometry.h"
#include "display/positions.h"
#include "draw/draw_image.h"
#include "engine/api.h"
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
#include "runtime/object_index.h"
#include "runtime/services.h"
#include "sprites/flat_index.h"

qmSprite *sprite_list = nullptr;

// A picture's sprite entries by sprite (at most one each). It mirrors the list: every entry that
// shown_list_add makes for a sprite joins it, and shown_list_remove and shown_list_free take it out.
struct qmShownIndex {
    FlatIndex<const qmSprite *, qmShownEntry, PointerKeyHash> entries;
};

namespace {

// The sprites that link others' frames: while there is none, a free need not look for links to take
// with it. Counted by sprite_create, sprite_unlink_free and sprite_shutdown, the only places that
// change the store.
int link_sprites = 0;

// The entry (already out of the list) leaves the picture's index; another entry of its sprite, if
// the list holds one, becomes the one found.
void index_forget_entry(qmBGPic *pic, const qmShownEntry *e) {
    if (!e->sprite || !pic->shown_index) return;
    auto &m = pic->shown_index->entries;
    qmShownEntry **slot = m.lookup(e->sprite);
    if (!slot || *slot != e) return;
    for (qmShownEntry *o = pic->shown_list; o; o = o->next)
        if (o->sprite == e->sprite) {
            *slot = o;
            return;
        }
    m.erase(e->sprite);
}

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
        while (qmShownEntry *e = shown_entry_of(pic, s))
            shown_list_remove(L, pic, e, recompose && current_display && pic == current_display->bgpic);
    });
}

bool link_contains(const qmSprite *link, const qmSprite *s) {
    if (!link->linked) return false;
    for (qmSprite **p = link->linked; *p; p++)
        if (*p == s) return true;
    return false;
}

void destroy(qmVmState *L, qmSprite *s) {
    if (s->linked) {
        qmos_free(s->linked);
    } else {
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
    qmSprite *s = object_list_each<qmSprite>(
        &sprite_list, OBJ_SPRITE, id, [&](qmSprite *n) { return (flags & FS_PENDING) || !n->pending_free; });
    if (!s) return object_not_found(id, ERR_FINDSPRITE);
    if ((flags & FS_MODIFY) && s->lock_count > 0) return ERR_LOCKEDOBJ;
    vm_hold_object(s);
    *out = s;
    return 0;
}

qmFrame *sprite_frame_at(const qmSprite *s, int64_t n) {
    if (!s || n < 0) return nullptr;
    if (!s->linked) return n < s->frame_count ? &s->frames[n] : nullptr;
    for (qmSprite **p = s->linked; *p; p++) {
        if (n < (*p)->frame_count) return &(*p)->frames[n];
        n -= (*p)->frame_count;
    }
    return nullptr;
}

int sprite_create(qmidinfo *id, int width, int height, animhandleinfo *decoder, qmFrame *frames, int count,
                  qmSprite **linked, qmSprite **out) {
    if (out) *out = nullptr;
    auto *s = static_cast<qmSprite *>(qmos_alloc(sizeof(qmSprite), 1));
    if (!s) return ERR_MEM;
    s->header.type = OBJ_SPRITE;
    s->header.id = {id->id, id->handle ? s : nullptr};
    if (object_list_append(&sprite_list, s)) { // an earlier sprite under the id stays the one found
        qmos_free(s);
        return ERR_MEM;
    }
    if (id->handle) id->handle = s;
    s->width = width, s->height = height;
    s->frames = frames, s->frame_count = count;
    s->linked = linked;
    s->decoder = decoder;
    if (linked) link_sprites++;
    if (out) *out = s;
    return 0;
}

bool sprite_in_link(const qmSprite *s) {
    if (!link_sprites) return false;
    for (qmSprite *l = sprite_list; l; l = l->next)
        if (link_contains(l, s)) return true;
    return false;
}

int sprite_free(qmVmState *L, const qmidinfo *id, int report) {
    qmSprite *s = nullptr;
    if (int err = find_sprite(id, &s, 0)) return report ? err : 0;
    if (s->lock_count > 0) return ERR_LOCKEDOBJ;
    if (int rc = vm_release_object(s)) return rc;
    sprite_unlink_free(L, s);
    return 0;
}

void sprite_unlink_free(qmVmState *L, qmSprite *s) {
    object_list_unlink(&sprite_list, s);
    if (s->linked) link_sprites--;
    unshow_everywhere(L, s, 1);
    if (!s->linked && link_sprites) {
        // the links that count this sprite's frames go with it
        for (qmSprite *l = sprite_list, *next; l; l = next) {
            next = l->next;
            if (link_contains(l, s)) {
                sprite_unlink_free(L, l);
                next = sprite_list; // the list changed under us: start again
            }
        }
    }
    destroy(L, s);
}

int sprites_realize(qmVmState *) {
    for (qmSprite *s = sprite_list; s; s = s->next) {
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
        object_list_unlink_at(&sprite_list, &sprite_list);
        destroy(L, s);
    }
    link_sprites = 0;
    return 0;
}

// --- the shown list ---

int shown_list_add(qmBGPic *pic, int x, int y, int width, int height, int frame, qmSprite *sprite,
                   void *video, qmClipRegion *clip, const qmidinfo *id, qmShownEntry **out) {
    if (out) *out = nullptr;
    if (frame == 0) frame = 1;
    if (sprite) {
        const qmFrame *f = sprite_frame_at(sprite, int64_t(frame) - 1);
        if (f && f->chunky && !palette_depth_compatible(f->chunky, f->depth)) return ERR_DEPTHMISMATCH;
    }
    auto *e = static_cast<qmShownEntry *>(qmos_alloc(sizeof(qmShownEntry), 1));
    if (!e) return ERR_MEM;
    if (sprite) {
        if (!pic->shown_index) pic->shown_index = new (std::nothrow) qmShownIndex;
        // an earlier entry of the sprite stays the one found
        if (!pic->shown_index || !pic->shown_index->entries.add(sprite, e)) {
            qmos_free(e);
            return ERR_MEM;
        }
    }
    e->x = x, e->y = y, e->width = width, e->height = height;
    e->frame = frame;
    e->sprite = sprite, e->video = video;
    e->clip = clip;
    if (id) e->id = *id;
    e->palette_mode = draw_globals.palette_mode;
    e->draw_pen = draw_globals.draw_pen;
    e->dither_mode = gfx_dither_mode;
    qmShownEntry **p = &pic->shown_list;
    while (*p && !(sprite && (*p)->video))
        p = &(*p)->next;
    e->next = *p;
    *p = e;
    if (out) *out = e;
    return 0;
}

qmShownEntry *shown_entry_of(const qmBGPic *pic, const qmSprite *sprite) {
    return pic && pic->shown_index ? pic->shown_index->entries.find(sprite) : nullptr;
}

void shown_list_free(qmBGPic *pic) {
    while (qmShownEntry *e = pic->shown_list) {
        pic->shown_list = e->next;
        qmos_free(e);
    }
    delete pic->shown_index;
    pic->shown_index = nullptr;
}

void shown_list_remove(qmVmState *L, qmBGPic *pic, qmShownEntry *entry, int recompose_area) {
    for (qmShownEntry **p = &pic->shown_list; *p; p = &(*p)->next)
        if (*p == entry) {
            *p = entry->next;
            index_forget_entry(pic, entry);
            const int x = entry->x, y = entry->y, w = entry->width, h = entry->height;
            qmos_free(entry);
            if (recompose_area) recompose(L, x, y, w, h);
            return;
        }
    index_forget_entry(pic, entry); // not in the list: the index must not name it either
}

void sprites_drop_clip_region(qmVmState *L, const qmClipRegion *region) {
    if (!region) return;
    // the entries keep the region they were made under; composition would read the freed record
    auto drop = [region](qmBGPic *pic, int *x, int *y, int *w, int *h) {
        for (qmShownEntry *e = pic ? pic->shown_list : nullptr; e; e = e->next)
            if (e->clip == region) {
                e->clip = nullptr;
                rect_union(x, y, w, h, e->x, e->y, e->width, e->height);
            }
    };
    int ux = 0, uy = 0, uw = 0, uh = 0, ox = 0, oy = 0, ow = 0, oh = 0;
    qmBGPic *shown = current_display ? current_display->bgpic : nullptr;
    drop(shown, &ux, &uy, &uw, &uh);
    for (displayarrayinfo *d = display_list; d; d = d->next)
        if (d->bgpic != shown) drop(d->bgpic, &ox, &oy, &ow, &oh);
    for (qmBGPic *p = bgpic_list; p; p = p->next)
        if (p != shown) drop(p, &ox, &oy, &ow, &oh);
    if (uw > 0 && uh > 0) recompose(L, ux, uy, uw, uh);
}

int find_shown_entry(const qmidinfo *id, qmShownEntry **out, int *position) {
    *out = nullptr;
    int n = 0;
    // sprites and videos number apart: only a sprite's entry is the sprite's (positions count both)
    if (current_output_bgpic)
        for (qmShownEntry *e = current_output_bgpic->shown_list; e; e = e->next, n++)
            if (e->sprite && same_object_id(e->id, *id)) {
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
    if ((d && d->layers_on) || (current_output_bgpic && layer_first(current_output_bgpic)))
        return ERR_LAYERSOFF;
    return 0;
}

int sprite_show(qmVmState *L, const qmidinfo *id, int x, int y, int frame, bool hold) {
    qmSprite *s = nullptr;
    if (int err = find_sprite(id, &s, 0)) return err;
    if (frame < 0 || frame > s->frame_count) return ERR_ANIMFRAME;
    qmBGPic *pic = current_output_bgpic;
    if (!pic) return 0;
    // against the picture the script draws on, not the window, which may show it scaled
    const qmDisplayGeometry g = display_geometry(current_display);
    const int dw = current_display ? g.logical_width : pic->logical_width;
    const int dh = current_display ? g.logical_height : pic->logical_height;
    x = resolve_x(x, s->width, dw, 0);
    y = resolve_y(y, s->height, dh, 0);
    // a run of shows may leave the window to the next other command (refresh_region_held)
    auto recompose = [L, hold](int rx, int ry, int rw, int rh) {
        if (hold)
            refresh_region_held(L, rx, ry, rw, rh);
        else
            refresh_region(L, rx, ry, rw, rh, 0);
    };
    qmShownEntry *e = shown_entry_of(pic, s);
    if (!e) {
        if (int err = shown_list_add(pic, x, y, s->width, s->height, frame, s, nullptr, pic->clip_region,
                                     &s->header.id, &e))
            return err;
        recompose(x, y, s->width, s->height);
        return 0;
    }
    if (frame == 0) frame = e->frame >= s->frame_count ? 1 : e->frame + 1;
    if (frame == e->frame && x == e->x && y == e->y) return 0;
    const int ox = e->x, oy = e->y;
    e->x = x, e->y = y, e->frame = frame;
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
