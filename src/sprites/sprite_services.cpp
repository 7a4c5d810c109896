// What other subsystems reach sprites through: the images composition draws for shown entries, the
// pixel test under sprites, the pictures' and layers' questions about the shown list, the palette
// operations and ExtractPalette on a sprite frame, and sprite frames turned into brushes.
#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "layers/composite.h"
#include "layers/damage.h"
#include "layers/layers.h"
#include "objects/brush.h"
#include "objects/palette.h"
#include "os/qmos.h"
#include "sprites/sprite.h"
#include "sprites/sprite_video.h"

// Gives composition, pixel tests, layers, palettes and brushes their access to sprites through
// hooks that sprite_install_services fills. Shown entries are resolved by entry_frame and sprites
// named by id by checked_frame; both turn a 1-based frame number into the zero-based one of
// sprite_frame_at. Most answers borrow pointers from the frame, while frame_to_brush makes copies.
// This pointer stays null until the video code sets it, and until then video entries draw nothing.
int (*shown_video_image)(qmShownEntry *entry, qmCompositeSprite *out) = nullptr;

namespace {

// Null for an entry without a sprite. Widening before the subtraction keeps even the smallest int
// from overflowing.
const qmFrame *entry_frame(const qmShownEntry *e) {
    return e->sprite ? sprite_frame_at(e->sprite, int64_t(e->frame) - 1) : nullptr;
}

int sprite_image(qmShownEntry *e, qmCompositeSprite *out) {
    if (e->video) return shown_video_image ? shown_video_image(e, out) : 0;
    const qmFrame *f = entry_frame(e);
    if (!f) return 0;
    // The images and the palette are borrowed, so they are valid only while the sprite keeps this
    // frame.
    out->set = qmImageSet{f->bitmap, f->mask, f->alpha, f->chunky};
    out->palette = f->palette;
    // The pen applies to chunky pixels only; -1 stands for none when the frame has a bitmap.
    out->transparent_pen = f->chunky ? f->transparent_pen : -1;
    out->width = e->sprite->width, out->height = e->sprite->height;
    out->palette_mode = e->palette_mode, out->draw_pen = e->draw_pen, out->dither_mode = e->dither_mode;
    out->clip = e->clip;
    return 1;
}

int frame_of_entry(const qmShownEntry *e, qmImageSet *out, int *pen) {
    const qmFrame *f = entry_frame(e);
    if (!f) return 0;
    *out = qmImageSet{f->bitmap, f->mask, f->alpha, f->chunky};
    *pen = f->chunky ? f->transparent_pen : -1;
    return 1;
}

int has_sprites(const qmBGPic *pic) {
    return shown_sprite_count(pic) > 0;
}

// Frames 1 to frame_count are accepted and nothing is clamped. The frame comes from
// sprite_frame_at rather than s->frames, which is null for a link.
int checked_frame(const qmidinfo *id, int frame, qmSprite **s, qmFrame **f) {
    if (int err = find_sprite(id, s, 0)) return err;
    if (frame < 1 || frame > (*s)->frame_count) return ERR_ANIMFRAME;
    *f = sprite_frame_at(*s, frame - 1);
    return *f ? 0 : ERR_ANIMFRAME;
}

// Pen and palette operations read a sprite frame (those that change pixels never get here).
int palette_slots(qmVmState *, const qmidinfo *id, int frame, qmPaletteSlots *out) {
    qmSprite *s = nullptr;
    qmFrame *f = nullptr;
    if (int err = checked_frame(id, frame, &s, &f)) return err;
    // Addresses of the frame's own fields are handed out, so a palette or pen written through them
    // changes the sprite itself.
    out->palette = &f->palette;
    out->pixels = &f->chunky;
    out->depth = &f->depth;
    out->transparent_pen = &f->transparent_pen;
    out->width = s->width, out->height = s->height;
    qmShownEntry *e = nullptr;
    // Set only when the sprite is on screen; otherwise the field keeps what the caller put there.
    if (!find_shown_entry(id, &e, nullptr) && e->sprite == s) out->shown_entry = e;
    return 0;
}

// Unlike palette_slots this hands out values, so the caller can't replace the frame's palette
// pointer.
int palette_extract(qmVmState *, const qmidinfo *id, int frame, qmPaletteObjectView *out) {
    qmSprite *s = nullptr;
    qmFrame *f = nullptr;
    if (int err = checked_frame(id, frame, &s, &f)) return err;
    *out = {f->palette, f->depth, f->transparent_pen, nullptr, 0};
    return 0;
}

// The untyped pointer must be a qmShownEntry, such as the one palette_slots stores in shown_entry.
void refresh_entry(qmVmState *L, void *entry) {
    const auto *e = static_cast<const qmShownEntry *>(entry);
    refresh_region(L, e->x, e->y, e->width, e->height, 0);
}

int frame_to_brush(qmVmState *L, const qmidinfo *source, qmidinfo *id, int index) {
    qmSprite *s = nullptr;
    qmFrame *f = nullptr;
    // The source frame is checked before the target brush is freed, so a wrong index costs no
    // existing brush.
    if (int err = checked_frame(source, index, &s, &f)) return err;
    if (int err = free_brush_for_new(L, id)) return err;
    qmBrushParts p = {};
    if (int err =
            copy_image_set(f->bitmap, f->mask, f->alpha, f->chunky, f->palette, 0, 0, s->width, s->height, 0,
                           0, nullptr, nullptr, &p.bitmap, &p.mask, &p.alpha, &p.chunky, &p.palette))
        return err;
    p.width = s->width, p.height = s->height;
    p.depth = f->depth;
    // A pen of -1 becomes 0xFFFFFFFF here.
    p.transparent_colour = uint32_t(f->transparent_pen);
    // The copies belong to the brush only once this succeeds. The palette needs its own free,
    // because free_image_parts is given null for it.
    if (int err = new_brush_node(id, &p, nullptr)) {
        free_image_parts(&p.bitmap, &p.mask, &p.alpha, &p.chunky, nullptr);
        qmos_free(p.palette);
        return err;
    }
    return 0;
}

} // namespace

void sprite_install_services() {
    composite_services.sprite_image = sprite_image;
    sprite_frame = frame_of_entry;
    bgpic_hooks.shown_list_free = shown_list_free;
    layer_services.has_sprites = has_sprites;
    palette_hooks.sprite_slots = palette_slots;
    palette_hooks.extract_sprite = palette_extract;
    palette_hooks.refresh_shown_entry = refresh_entry;
    brush_hooks.sprite_convert_to_brush = frame_to_brush;
}
