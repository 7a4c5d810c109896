// The sprite commands' bodies beyond showing: removing one or all sprites from the screen, the order of
// the shown list, scaling and mirroring the frames, copies, and linked sprites.
#include <cstring>
#include <vector>

#include "display/display.h"
#include "display/positions.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "layers/damage.h"
#include "objects/object_store.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/objects.h"
#include "sprites/sprite.h"

// Edits stored sprites and the shown list of the current output picture. Work on the list starts
// with sprite_screen_check, then finds the entry and unlinks or moves it; work on pixels goes to
// the sprite record itself. sprite_find_changeable refuses shown, locked and linked sprites before
// a caller alters one, while sprite_scale takes a record and makes no such check. Copies and links
// gather all their parts first and hand them to sprite_create last, so that an earlier error can
// still release them.
int sprite_find_changeable(const qmidinfo *id, qmSprite **out) {
    qmShownEntry *e = nullptr;
    if (!find_shown_entry(id, &e, nullptr) && e->sprite) return ERR_MODIFYSPRITE;
    if (int err = find_sprite(id, out, 0)) return err;
    if ((*out)->lock_count > 0) return ERR_LOCKEDOBJ;
    if ((*out)->linked || sprite_in_link(*out)) return ERR_MODIFYSPRITE2;
    return 0;
}

namespace {

// The palette is not passed on, so f->palette survives and goes on serving the scaled images that
// replace these.
void free_frame_images(qmFrame *f) {
    free_image_parts(&f->bitmap, &f->mask, &f->alpha, &f->chunky, nullptr);
}

} // namespace

int sprite_remove(qmVmState *L, const qmidinfo *id) {
    if (int err = sprite_screen_check()) return err;
    qmSprite *s = nullptr;
    if (int err = find_sprite(id, &s, 0)) return err;
    if (s->lock_count > 0) return ERR_LOCKEDOBJ;
    qmBGPic *pic = current_output_bgpic;
    // The entry is looked up in the current output picture, so a sprite that exists but has no
    // entry there is reported as not on screen.
    qmShownEntry *e = shown_entry_of(pic, s);
    if (!e) return object_not_found(id, ERR_SPRITEONSCREEN, ERR_SPRITEONSCREEN2);
    shown_list_remove(L, pic, e, 1);
    return 0;
}

int sprites_remove_all(qmVmState *L, int keep) {
    if (int err = sprite_screen_check()) return err;
    qmBGPic *pic = current_output_bgpic;
    if (!pic) return 0;
    // All locks are checked before the first removal, so a refused call leaves the list whole.
    // Entries without a sprite pass this test but are removed below like the others.
    for (qmShownEntry *e = pic->shown_list; e; e = e->next)
        if (e->sprite && e->sprite->lock_count > 0) return ERR_LOCKEDOBJ;
    displayarrayinfo *d = current_display;
    if (keep && d && pic == d->bgpic) {
        // the sprites become part of the background: the composed picture goes into the back buffer
        const int w = pic->shown_width, h = pic->shown_height;
        // This has to come before the removal loop: once the entries are gone, composing the
        // region would no longer draw them.
        if (display_services.composite_region) display_services.composite_region(L, d, 0, 0, w, h, 0);
        if ((d->work_bitmap || d->work_pens) && (d->back_bitmap || d->back_pens))
            blit_rect_copy(d->work_bitmap, d->work_pens, 0, 0, d->back_bitmap, d->back_pens, 0, 0, w, h);
    }
    // The head is read anew each round, because the entry just removed can't be asked for its next
    // one. The loop ends only because shown_list_remove unlinks the entry.
    while (qmShownEntry *e = pic->shown_list)
        shown_list_remove(L, pic, e, !keep);
    return 0;
}

// Position 1 is the head of the list and 0 means last. Asking for the place the entry already has
// is an error, and so is 0 for an entry that is last.
int sprite_set_zpos(qmVmState *L, const qmidinfo *id, int position) {
    if (int err = sprite_screen_check()) return err;
    qmShownEntry *entry = nullptr;
    int p = 0;
    if (int err = find_shown_entry(id, &entry, &p)) return err;
    p++; // 1-based
    qmBGPic *pic = current_output_bgpic;
    std::vector<qmShownEntry *> order;
    for (qmShownEntry *e = pic->shown_list; e; e = e->next)
        order.push_back(e);
    const int count = int(order.size());
    if (position < 0 || position == p) return ERR_WRONGUSAGE;
    if (position == 0) {
        if (p == count) return ERR_WRONGUSAGE;
        position = count;
    }
    // past the end means last; an entry that already is last stays where it is
    const int target = position > count ? count : position;
    // The insert index counts in the list without the entry, so target is its final place. With A
    // B C D and B (p = 2) going to 4, the erase leaves A C D and the insert at index 3 gives A C D
    // B.
    order.erase(order.begin() + (p - 1));
    order.insert(order.begin() + (target - 1), entry);
    // Relinking runs from back to front, so each entry points to the one linked just before and
    // the last one gets null.
    pic->shown_list = nullptr;
    for (int i = count - 1; i >= 0; i--) {
        order[size_t(i)]->next = pic->shown_list;
        pic->shown_list = order[size_t(i)];
    }
    // The other entries keep their order among themselves, so the picture can only differ inside
    // the moved entry's rectangle.
    refresh_region(L, entry->x, entry->y, entry->width, entry->height, 0);
    return 0;
}

int sprite_scale(qmSprite *s, int width, int height, int smooth) {
    if (int err = keep_aspect(s->width, s->height, &width, &height)) return err;
    if (width == s->width && height == s->height) return 0;
    // every frame is scaled before any is replaced: a failure leaves the sprite as it was
    std::vector<qmImageSet> made(size_t(s->frame_count), qmImageSet{});
    // Sets not reached yet are still all null from the initialisation, so the whole vector can be
    // passed over whichever frame failed.
    auto drop = [&](int code) {
        for (qmImageSet &m : made)
            free_image_parts(&m.bitmap, &m.mask, &m.alpha, &m.chunky, nullptr);
        return code;
    };
    for (int i = 0; i < s->frame_count; i++) {
        const qmFrame &f = s->frames[i];
        qmImageSet &m = made[size_t(i)];
        if (int err = scale_image_set(f.bitmap, f.mask, f.alpha, f.chunky, 0, 0, nullptr, nullptr, s->width,
                                      s->height, width, height, smooth, nullptr, &m.bitmap, &m.mask, &m.alpha,
                                      &m.chunky))
            return drop(err);
    }
    for (int i = 0; i < s->frame_count; i++) {
        qmFrame &f = s->frames[i];
        // Nothing in this loop can fail. The new images then belong to the frame, so drop must not
        // run from here on.
        free_frame_images(&f);
        const qmImageSet &m = made[size_t(i)];
        f.bitmap = m.bitmap, f.mask = m.mask, f.alpha = m.alpha, f.chunky = m.chunky;
    }
    // The size changes last, since the scaling calls above read s->width and s->height as the size
    // of the source images.
    s->width = width, s->height = height;
    return 0;
}

int sprite_flip(qmVmState *, const qmidinfo *id, int horizontal) {
    qmSprite *s = nullptr;
    // A link is created with a frame count but null frames, so refusing links here is what makes
    // indexing s->frames valid.
    if (int err = sprite_find_changeable(id, &s)) return err;
    for (int i = 0; i < s->frame_count; i++) {
        qmFrame &f = s->frames[i];
        const int err = f.chunky ? flip_image_set(nullptr, nullptr, f.chunky, s->width, s->height, horizontal)
                                 : flip_image_set(f.bitmap, f.mask, f.alpha, s->width, s->height, horizontal);
        if (err) return err;
    }
    return 0;
}

int sprite_copy(qmVmState *L, const qmidinfo *source, qmidinfo *target) {
    qmSprite *src = nullptr;
    if (int err = find_sprite(source, &src, 0)) return err;
    if (!target->handle) {
        // Freeing the target first would destroy the source if both are the same numbered sprite.
        if (target->id == src->header.id.id && !src->header.id.handle) return ERR_WRONGUSAGE;
        if (int err = sprite_free(L, target, 0)) return err;
        // freeing a plain sprite frees every link that contains it, which may be the source: look the
        // source up again rather than read a freed record
        if (int err = find_sprite(source, &src, 0)) return err;
    }
    qmSprite **linked = nullptr;
    qmFrame *frames = nullptr;
    objectdatainfo *data = nullptr;
    // Captures by reference, so it releases whatever exists at the time of the error. For a link
    // just the pointer array goes, not the sprites it points to.
    auto fail = [&](int code) {
        qmos_free(linked);
        frames_free(nullptr, frames, src->frame_count);
        if (data) free_object_data(L, data);
        return code;
    };
    if (int err = copy_object_data(L, src->header.data, &data)) return fail(err);
    // The copy of a link shares the same plain sprites and duplicates no pixels; just the list is
    // new.
    if (src->linked) {
        int n = 0;
        while (src->linked[n])
            n++;
        // One more pointer than sprites, zero-filled: the memcpy brings n pointers and the last
        // stays null, which ends the list. Three sprites take four slots.
        linked = static_cast<qmSprite **>(qmos_alloc(int(sizeof(qmSprite *)) * (n + 1), 1));
        if (!linked) return fail(ERR_MEM);
        std::memcpy(linked, src->linked, sizeof(qmSprite *) * size_t(n));
    } else {
        if (!(frames = frames_alloc(src->frame_count))) return fail(ERR_MEM);
        for (int i = 0; i < src->frame_count; i++) {
            const qmFrame &f = src->frames[i];
            qmFrame &c = frames[i];
            c.transparent_pen = f.transparent_pen, c.depth = f.depth, c.delay = f.delay;
            if (int err = copy_image_set(f.bitmap, f.mask, f.alpha, f.chunky, f.palette, 0, 0, src->width,
                                         src->height, 0, 0, nullptr, nullptr, &c.bitmap, &c.mask, &c.alpha,
                                         &c.chunky, &c.palette))
                return fail(err);
        }
    }
    qmSprite *made = nullptr;
    // On success the new sprite owns frames and linked; on failure they are still ours to free.
    // The object data is attached afterwards, as sprite_create is not given it.
    if (sprite_create(target, src->width, src->height, nullptr, frames, src->frame_count, linked, &made))
        return fail(ERR_MEM);
    made->header.data = data;
    return 0;
}

int sprite_link(qmVmState *, qmidinfo *target, const qmidinfo *ids, int count) {
    if (count < 1) return ERR_WRONGUSAGE;
    auto *linked = static_cast<qmSprite **>(qmos_alloc(int(sizeof(qmSprite *)) * (count + 1), 1));
    if (!linked) return ERR_MEM;
    auto fail = [&](int code) {
        qmos_free(linked);
        return code;
    };
    // Summed in 64 bits so that the total can't wrap before the check below: two sprites of
    // 2,000,000,000 frames give 4,000,000,000, which is refused.
    int64_t frames = 0;
    for (int i = 0; i < count; i++) {
        qmSprite *s = nullptr;
        if (int err = find_sprite(&ids[i], &s, 0)) return fail(err);
        // Links hold plain sprites only, so the list stays one level deep.
        if (s->linked) return fail(ERR_SPRITELINK);
        // A link has a single width and height for all its frames, taken from the first sprite.
        if (i > 0 && (s->width != linked[0]->width || s->height != linked[0]->height))
            return fail(ERR_WRONGSPRITESIZE);
        // Only the pointer is stored, so the sprite must outlive the link. A sprite given twice is
        // accepted and its frames count twice.
        linked[i] = s;
        frames += s->frame_count;
    }
    if (frames > INT32_MAX) return fail(ERR_WRONGUSAGE);
    if (sprite_create(target, linked[0]->width, linked[0]->height, nullptr, nullptr, int(frames), linked,
                      nullptr))
        return fail(ERR_MEM);
    return 0;
}
