// The background picture store: one list in creation order, records that share image handles between
// their three sets until a set is made separately, and frees deferred while a display or a layer still
// shows the picture.
#include "objects/bgpic.h"

#include <cstring>

#include "display/display.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/pixfmt.h"
#include "layers/layers.h"
#include "objects/layer_walks.h"
#include "objects/object_store.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/object_index.h"

// A record comes into being in bgpic_create, which links it and hands it the images, palettes and
// ranges passed in; filled pictures and copies build their parts first and end in that call. Code
// that looks up or changes a picture goes through find_bgpic, which can first give the layers
// showing it a private copy. Both frees rename the layers' sources from the picture's id to {0,
// record}, then either release the record at once or set pending_free and leave it to
// bgpics_purge_freed. Layers, buttons and sprites are reached through bgpic_hooks, whose entries
// are tested for null before each call.
int (*sprite_frame)(const qmShownEntry *, qmImageSet *, int *) = nullptr;
qmBGPic *bgpic_list = nullptr;
qmBGPicHooks bgpic_hooks = {};

namespace {

// Decides whether a pending record must stay. Layers are asked for {0, record} because that is the
// name the frees gave their sources. The cast is needed since qmidinfo holds a plain pointer.
bool still_used(const qmBGPic *pic) {
    if (bgpic_is_displayed(pic) || pic->lent > 0) return true;
    qmidinfo own = {0, const_cast<qmBGPic *>(pic)};
    return bgpic_hooks.layer_uses && bgpic_hooks.layer_uses(&own);
}

void free_set(qmImageSet *s) {
    free_image_parts(&s->bitmap, &s->mask, &s->alpha, &s->chunky, nullptr);
}

// The copies bgpic_copy makes, freed together unless handed over.
struct CopyParts {
    // Each part starts empty, so the destructor can run after a failure at any step of the copy.
    uint32_t *file_palette = nullptr;
    qmImageSet loaded = {}, logical = {}, shown = {};
    uint32_t *palette = nullptr;
    qmImageSet tex = {};
    uint32_t *tex_palette = nullptr;
    qmCycleRange *ranges = nullptr;
    int range_count = 0;
    objectdatainfo *data = nullptr;
    qmVmState *L = nullptr;
    // Runs on every return from bgpic_copy, success included. The copy therefore clears these
    // fields once the record has taken the parts over; otherwise the new picture would be left
    // with freed images.
    ~CopyParts() {
        qmos_free(file_palette);
        free_set(&loaded);
        free_set(&logical);
        free_set(&shown);
        qmos_free(palette);
        free_set(&tex);
        qmos_free(tex_palette);
        qmos_free(ranges);
        // The object data needs the VM state to be freed, so L has to be set before data is
        // filled.
        if (data) free_object_data(L, data);
    }
};

// Takes no palette: a record has one palette for its three sets, and it is copied along with the
// loaded set.
int copy_set(const qmImageSet &s, int w, int h, qmImageSet *out) {
    return copy_image_set(s.bitmap, s.mask, s.alpha, s.chunky, nullptr, 0, 0, w, h, 0, 0, nullptr, nullptr,
                          &out->bitmap, &out->mask, &out->alpha, &out->chunky, nullptr);
}

} // namespace

int find_bgpic(qmVmState *L, const qmidinfo *id, qmBGPic **out, int flags) {
    *out = nullptr;
    // Records waiting for their last user are passed over unless FBG_PENDING is given, so a second
    // free of the same picture reports it as not found.
    qmBGPic *pic = object_list_each<qmBGPic>(
        &bgpic_list, OBJ_BGPIC, id, [&](qmBGPic *p) { return !p->pending_free || (flags & FBG_PENDING); });
    if (!pic) return object_not_found(id, ERR_FINDBGPIC);
    if (flags & FBG_MODIFY) {
        // Tested before the layers are detached, so a refused change makes no copy.
        if (pic->lock_count > 0) return ERR_LOCKEDOBJ;
        if (!(flags & FBG_NOCOPY))
            if (int err = bgpic_detach_layers(L, pic)) return err;
    }
    // Reached only after all checks have passed; a failed lookup holds nothing and leaves out
    // null.
    vm_hold_object(pic);
    *out = pic;
    return 0;
}

// Call this before changing the pixels of a picture in place. The layers are found by the
// picture's current id, and bgpic_copy is passed along to make the copy they move to.
int bgpic_detach_layers(qmVmState *L, qmBGPic *pic) {
    if (!bgpic_hooks.detach_layer_copies) return 0;
    // Stays empty when no copy is reported back, and then there is nothing to mark. A copy that is
    // made starts out pending: ordinary lookups miss it, and the purge takes it once it has no
    // user left.
    qmidinfo copy = {0, nullptr};
    if (int err = bgpic_hooks.detach_layer_copies(L, OBJ_BGPICPART, &pic->header.id, bgpic_copy, pic, &copy))
        return err;
    // the copy lives as long as a layer shows it
    if (copy.handle) static_cast<qmBGPic *>(copy.handle)->pending_free = 1;
    return 0;
}

// An installed hook replaces the output code's answer rather than adding to it.
bool bgpic_is_displayed(const qmBGPic *pic) {
    return bgpic_hooks.is_displayed ? bgpic_hooks.is_displayed(pic) : output_display_shows(pic);
}

void bgpic_size(const qmBGPic *pic, int *width, int *height) {
    if (width) *width = pic->shown_width;
    if (height) *height = pic->shown_height;
}

// For palette pictures a pen of -1 means opaque, while pen 0 is a real transparent pen. The loaded
// set alone is asked, since the other two sets are derived from it.
bool bgpic_has_transparency(const qmBGPic *pic) {
    return pic->loaded.mask || pic->loaded.alpha || (pic->loaded.chunky && pic->transparent_pen != -1);
}

bool bgpic_sprite_overlaps(const qmBGPic *pic, int x, int y, int width, int height) {
    // inclusive corners, in 64 bits so that far-off rectangles cannot wrap into view
    const int64_t x2 = int64_t(x) + width - 1, y2 = int64_t(y) + height - 1;
    // Touching edges do not overlap: x 10 with width 5 ends at 14, so an entry at x 15 fails the
    // test and one at x 14 passes it.
    for (const qmShownEntry *e = pic->shown_list; e; e = e->next) {
        const int64_t ex2 = int64_t(e->x) + e->width - 1, ey2 = int64_t(e->y) + e->height - 1;
        if (x <= ex2 && e->x <= x2 && y <= ey2 && e->y <= y2) return true;
    }
    return false;
}

// The pixel handles alone decide; mask and alpha are not compared. In a true-colour picture both
// chunky handles are null and so count as shared.
bool bgpic_logical_separate(const qmBGPic *pic) {
    return pic->logical.bitmap != pic->loaded.bitmap || pic->logical.chunky != pic->loaded.chunky;
}

// The shown set may borrow from either of the other two, so each pixel handle counts as shared if
// it matches one of them. A single handle found in neither makes the whole set separate.
bool bgpic_shown_separate(const qmBGPic *pic) {
    const qmImageSet &s = pic->shown;
    const bool bitmap_shared = s.bitmap == pic->loaded.bitmap || s.bitmap == pic->logical.bitmap;
    const bool chunky_shared = s.chunky == pic->loaded.chunky || s.chunky == pic->logical.chunky;
    return !(bitmap_shared && chunky_shared);
}

int bgpic_create(qmidinfo *id, int image_type, const qmBGPicImages *im, qmImageSource *source,
                 const qmBGPicFill *fill, qmBGPic **out) {
    if (out) *out = nullptr;
    // Asks for cleared memory: fields not set below, such as pending_free, lock_count and lent,
    // must start at zero.
    auto *pic = static_cast<qmBGPic *>(qmos_alloc(sizeof(qmBGPic), 1));
    if (!pic) return ERR_MEM;
    pic->header.type = OBJ_BGPIC;
    // The handle in id serves as a flag. {5, null} stays a picture with number 5, while any
    // non-null handle is replaced by the address of the record.
    pic->header.id = {id->id, id->handle ? pic : nullptr};
    list_init(&pic->layers);
    pic->image_type = image_type;
    pic->image_source = source;
    // All three sets start with the same handles, so both separate tests answer false until a
    // scaled set is stored.
    pic->loaded = pic->logical = pic->shown = im->set;
    pic->loaded_width = pic->logical_width = pic->shown_width = im->width;
    pic->loaded_height = pic->logical_height = pic->shown_height = im->height;
    pic->source_row_length = im->source_row_length;
    pic->depth = im->depth;
    pic->transparent_pen = im->transparent_pen;
    pic->palette = im->palette;
    pic->file_palette = im->file_palette;
    pic->cycle_ranges = im->cycle_ranges;
    pic->cycle_count = im->cycle_count;
    if (fill) pic->fill = *fill;
    // On failure only the record itself is freed. The images and palettes in it still belong to
    // the caller, who frees them.
    if (object_list_append(&bgpic_list, pic)) {
        qmos_free(pic);
        return ERR_MEM;
    }
    id->handle = pic->header.id.handle;
    if (out) *out = pic;
    return 0;
}

// No ranges, or a count of zero or less, is a success with a null result. The outputs are reset
// first, so they are also empty when the allocation fails.
int cycle_ranges_copy(const qmCycleRange *ranges, int count, qmCycleRange **out, int *out_count) {
    *out = nullptr;
    *out_count = 0;
    if (!ranges || count <= 0) return 0;
    *out = static_cast<qmCycleRange *>(qmos_alloc(int(sizeof(qmCycleRange)) * count, 0));
    if (!*out) return ERR_MEM;
    std::memcpy(*out, ranges, sizeof(qmCycleRange) * size_t(count));
    *out_count = count;
    return 0;
}

int bgpic_create_filled(qmidinfo *id, int width, int height, uint32_t colour, const uint32_t *palette,
                        int depth, int transparent_pen, const qmCycleRange *ranges, int range_count,
                        qmBGPic **out) {
    if (out) *out = nullptr;
    if (depth == 0) depth = 24;
    // Depths 1 to 8 give a palette picture with one byte per pixel; anything else gives a bitmap.
    // Depth 0 has already become 24 here, so it takes the bitmap path.
    const bool pens = depth >= 1 && depth <= 8;
    if (width <= 0 || height <= 0 || !image_size_ok(width, height))
        return pens ? ERR_ALLOCCHUNKY : ERR_BITMAP;
    qmBGPicImages im = {};
    im.width = width, im.height = height, im.source_row_length = width;
    im.depth = depth, im.transparent_pen = transparent_pen;
    // Usable at any step because im starts zeroed. It also serves after a failed bgpic_create,
    // which leaves the parts with the caller.
    auto fail = [&](int code) {
        free_set(&im.set);
        qmos_free(im.palette);
        qmos_free(im.cycle_ranges);
        return code;
    };
    if (pens) {
        im.set.chunky = alloc_chunky(width, height, 1);
        if (!im.set.chunky) return fail(ERR_ALLOCCHUNKY);
        // The chunky image comes cleared, so pen 0 needs no fill. Only the low byte counts as the
        // pen: colour 0x103 fills with pen 3.
        if (colour != 0) fill_plane_rect(im.set.chunky, 0, 0, width, height, int(colour & 0xFF));
        // A palette picture gets a palette even when none is given, with all 256 four-byte entries
        // zero.
        im.palette = static_cast<uint32_t *>(qmos_alloc(1024, 1));
        if (!im.palette) return fail(ERR_MEM);
        if (palette) std::memcpy(im.palette, palette, 1024);
    } else {
        // black comes cleared from the allocator: its pages stay untouched until drawn on
        const bool black = (colour & 0xFFFFFF) == 0;
        im.set.bitmap = alloc_bitmap(width, height, black ? unsigned(BMF_CLEAR) : 0u, nullptr);
        if (!im.set.bitmap) return fail(ERR_BITMAP);
        if (!black) fill_bitmap_rect(im.set.bitmap, 0, 0, width, height, colour);
    }
    if (int err = cycle_ranges_copy(ranges, range_count, &im.cycle_ranges, &im.cycle_count)) return fail(err);
    qmBGPicFill fill = {};
    fill.fill_type = FILL_COLOR;
    fill.colour = colour;
    fill.made_from_fill = 1;
    if (int err = bgpic_create(id, IMAGETYPE_RASTER, &im, nullptr, &fill, out)) return fail(err);
    return 0;
}

// Copies every owned part into CopyParts first and creates the record last, so a failure before
// that leaves nothing in the list. Sets that share handles in the source share them in the copy
// too.
int bgpic_copy(qmVmState *L, qmBGPic *src, qmidinfo *target) {
    CopyParts c;
    c.L = L;
    // Copied by hand because copy_image_set carries one palette, and that place goes to the
    // picture's own.
    if (src->file_palette) {
        if (!(c.file_palette = static_cast<uint32_t *>(qmos_alloc(1024, 0)))) return ERR_MEM;
        std::memcpy(c.file_palette, src->file_palette, 1024);
    }
    int err =
        copy_image_set(src->loaded.bitmap, src->loaded.mask, src->loaded.alpha, src->loaded.chunky,
                       src->palette, 0, 0, src->loaded_width, src->loaded_height, 0, 0, nullptr, nullptr,
                       &c.loaded.bitmap, &c.loaded.mask, &c.loaded.alpha, &c.loaded.chunky, &c.palette);
    if (err) return err;
    const bool logical = bgpic_logical_separate(src);
    if (logical && (err = copy_set(src->logical, src->logical_width, src->logical_height, &c.logical)))
        return err;
    // While copying is set the shown set is left out, and the new picture shows its logical set,
    // or the loaded one if that is shared.
    const bool shown = !src->copying && bgpic_shown_separate(src);
    if (shown && (err = copy_set(src->shown, src->shown_width, src->shown_height, &c.shown))) return err;
    const qmBGPicFill &f = src->fill;
    // A texture fill without pixels has nothing to copy; the texture fields of the new record then
    // end up null.
    if (f.fill_type == FILL_TEXTURE && (f.texture_bitmap || f.texture_chunky)) {
        err =
            copy_image_set(f.texture_bitmap, f.texture_mask, f.texture_alpha, f.texture_chunky,
                           f.texture_palette, 0, 0, f.texture_width, f.texture_height, 0, 0, nullptr, nullptr,
                           &c.tex.bitmap, &c.tex.mask, &c.tex.alpha, &c.tex.chunky, &c.tex_palette);
        if (err) return err;
    }
    if ((err = cycle_ranges_copy(src->cycle_ranges, src->cycle_count, &c.ranges, &c.range_count))) return err;
    if (src->header.data && (err = copy_object_data(L, src->header.data, &c.data))) return err;

    qmBGPicImages im = {};
    im.set = c.loaded;
    im.width = src->loaded_width, im.height = src->loaded_height;
    // The row length is that of the new images, not the one the source picture was loaded with.
    im.source_row_length = src->loaded_width;
    im.depth = src->depth, im.transparent_pen = src->transparent_pen;
    im.palette = c.palette, im.file_palette = c.file_palette;
    im.cycle_ranges = c.ranges, im.cycle_count = c.range_count;
    qmBGPic *pic = nullptr;
    // the image source is shared by reference (only vector pictures keep one after realisation)
    if ((err = bgpic_create(target, src->image_type, &im, nullptr, &src->fill, &pic))) return err;
    if (src->image_source) pic->image_source = image_source_addref(src->image_source);
    pic->header.data = c.data;
    pic->loader = src->loader;
    // bgpic_create copied the fill whole, including the source's texture handles. All five are
    // overwritten here, or both records would free the same images.
    pic->fill.texture_bitmap = c.tex.bitmap;
    pic->fill.texture_chunky = c.tex.chunky;
    pic->fill.texture_mask = c.tex.mask;
    pic->fill.texture_alpha = c.tex.alpha;
    pic->fill.texture_palette = c.tex_palette;
    if (logical) {
        pic->logical = c.logical;
        pic->logical_width = src->logical_width, pic->logical_height = src->logical_height;
        // bgpic_create pointed shown at the loaded set. With loaded 640x480 and a separate logical
        // set of 320x240 that shown shares, shown has to follow to the 320x240 copy.
        if (!shown) {
            pic->shown = pic->logical;
            pic->shown_width = pic->logical_width, pic->shown_height = pic->logical_height;
        }
    }
    if (shown) {
        pic->shown = c.shown;
        pic->shown_width = src->shown_width, pic->shown_height = src->shown_height;
    }
    // everything belongs to the record now
    c.file_palette = nullptr, c.palette = nullptr, c.ranges = nullptr, c.data = nullptr;
    c.loaded = {}, c.logical = {}, c.shown = {};
    c.tex = {}, c.tex_palette = nullptr;
    return 0;
}

void bgpic_init_stand_in(qmBGPic *pic, int target_type, void *target, int frame, const qmidinfo *id,
                         const qmImageSet *set, int width, int height, int depth, int clear) {
    // Without clear, fields that are not parameters, such as the palette and the transparent pen,
    // keep their values. A clear leaves the pen at 0, which is a pen and not the -1 for none.
    if (clear) {
        std::memset(static_cast<void *>(pic), 0, sizeof(*pic));
        list_init(&pic->layers);
    }
    pic->header.type = OBJ_BGPIC;
    // A null id keeps the id already in the record, or the zero id after a clear.
    if (id) pic->header.id = *id;
    pic->target_type = target_type;
    pic->target = target;
    pic->frame = frame;
    // The handles are borrowed from the target and the record is not put in the list, so neither
    // the purge nor the shutdown frees them.
    pic->loaded = pic->logical = pic->shown = *set;
    pic->loaded_width = pic->logical_width = pic->shown_width = width;
    pic->loaded_height = pic->logical_height = pic->shown_height = height;
    pic->depth = depth;
}

// fill_type is left as it was, so afterwards only the null handles tell that there is no texture;
// bgpic_copy tests both for that reason.
void bgpic_fill_free_texture(qmBGPicFill *fill) {
    free_image_parts(&fill->texture_bitmap, &fill->texture_mask, &fill->texture_alpha, &fill->texture_chunky,
                     nullptr);
    qmos_free(fill->texture_palette);
    fill->texture_palette = nullptr;
}

void bgpic_free_scaled_sets(qmBGPic *pic) {
    // a shown handle is freed only when it is neither logical nor loaded, a logical one only when
    // it is not loaded: the sets share handles
    using FreeFn = void (*)(qmBitmap *);
    // The order bitmap, mask, alpha, chunky must match the three arrays below, since one index
    // picks both the handle and its free function.
    static const FreeFn free_kind[4] = {free_bitmap, free_mask, free_alpha, free_chunky};
    qmImageSet &s = pic->shown, &g = pic->logical, &l = pic->loaded;
    qmBitmap *const shown[4] = {s.bitmap, s.mask, s.alpha, s.chunky};
    qmBitmap *const logical[4] = {g.bitmap, g.mask, g.alpha, g.chunky};
    qmBitmap *const loaded[4] = {l.bitmap, l.mask, l.alpha, l.chunky};
    for (int i = 0; i < 4; i++) {
        // Works handle by handle, so a set with its own bitmap but a shared mask loses just the
        // bitmap. With loaded A and logical and shown both B, this line skips B and the next frees
        // it once.
        if (shown[i] && shown[i] != logical[i] && shown[i] != loaded[i]) free_kind[i](shown[i]);
        if (logical[i] && logical[i] != loaded[i]) free_kind[i](logical[i]);
    }
    // Drops the handles just freed and restores sharing; the sizes must follow, as they describe
    // these images.
    s = g = l;
    pic->shown_width = pic->logical_width = pic->loaded_width;
    pic->shown_height = pic->logical_height = pic->loaded_height;
}

void bgpic_release_contents(qmBGPic *pic, qmVmState *L, int button_flag) {
    // Layers go first, while the picture's images and data still exist.
    if (bgpic_hooks.layers_free_all) bgpic_hooks.layers_free_all(L, pic, button_flag);
    image_source_release(pic->image_source);
    pic->image_source = nullptr;
    // Must come before the loaded set is freed: handles are recognised as shared by comparing them
    // with loaded, and once that is emptied the shared ones would be freed again.
    bgpic_free_scaled_sets(pic);
    free_set(&pic->loaded);
    pic->shown = pic->logical = pic->loaded;
    qmos_free(pic->palette);
    pic->palette = nullptr;
    bgpic_fill_free_texture(&pic->fill);
    qmos_free(pic->file_palette);
    pic->file_palette = nullptr;
    qmos_free(pic->cycle_ranges);
    pic->cycle_ranges = nullptr;
    pic->cycle_count = 0;
    if (bgpic_hooks.button_free) {
        // The head moves on before the button is freed, because its next pointer is gone
        // afterwards.
        while (qmBGPicButton *b = pic->buttons) {
            pic->buttons = *reinterpret_cast<qmBGPicButton **>(b); // every button record begins with next
            bgpic_hooks.button_free(L, b);
        }
    }
    pic->buttons = nullptr;
    if (bgpic_hooks.shown_list_free) bgpic_hooks.shown_list_free(pic);
    pic->shown_list = nullptr;
    free_object_data(L, pic->header.data);
    pic->header.data = nullptr;
}

// Ends in one of three ways: refused with the picture untouched, kept as pending for its users, or
// freed at once.
int bgpic_free(qmVmState *L, const qmidinfo *id, int must_exist) {
    if (output_blocks_bgpic_free(id)) return ERR_MODIFYABGPIC;
    qmBGPic *pic = nullptr;
    int err = find_bgpic(L, id, &pic, 0);
    // With must_exist 0 a missing picture is a success, which suits clearing an id before it is
    // used again.
    if (err) return must_exist ? err : 0;
    if (pic->lock_count > 0 || pic->lent > 0) return ERR_LOCKEDOBJ;
    // Comes before any change to layers or list, so an error here leaves the picture as it was.
    if (int rc = vm_release_object(pic)) return rc;
    const bool shown = bgpic_is_displayed(pic);
    const qmidinfo own = {0, pic};
    // Must run while the record still has its old id, since that is what the layers are matched
    // by. If a layer shows picture 7, its source becomes {0, record}; number 7 can then be given
    // to a new picture while the layer keeps showing the old one.
    if (bgpic_hooks.layers_take_object) bgpic_hooks.layers_take_object(&pic->header.id, &own);
    if (shown || (bgpic_hooks.layer_uses && bgpic_hooks.layer_uses(&own))) {
        // no lookup by id finds it any more; layers and displays name it by {0, record}
        object_list_set_id(&bgpic_list, pic, own);
        pic->pending_free = 1;
        return 0;
    }
    object_list_unlink(&bgpic_list, pic);
    bgpic_release_contents(pic, L, 1);
    qmos_free(pic);
    return 0;
}

void bgpics_purge_freed(qmVmState *L) {
    // p points at the link that leads to the record, so after an unlink it already leads to the
    // next one and is not advanced.
    for (qmBGPic **p = &bgpic_list; *p;) {
        qmBGPic *pic = *p;
        if (pic->pending_free && !still_used(pic)) {
            object_list_unlink_at(&bgpic_list, p);
            bgpic_release_contents(pic, L, 1);
            qmos_free(pic);
        } else {
            p = &pic->next;
        }
    }
}

// Frees without asking about locks, displays or layers. Each record leaves the list before its
// contents are released, which is also what moves the loop on.
void bgpics_free_all(qmVmState *L) {
    while (qmBGPic *pic = bgpic_list) {
        object_list_unlink_at(&bgpic_list, &bgpic_list);
        bgpic_release_contents(pic, L, 0);
        qmos_free(pic);
    }
    // The output code may still name one of the freed pictures as its current one.
    output_forget_bgpic();
}

namespace {

// A display's own picture goes with the display: freed now unless a layer still shows it.
void free_display_bgpic(qmVmState *L, qmBGPic *pic) {
    if (!pic) return;
    // The pointer is only compared, not followed, until it is found in the list, so a picture
    // freed earlier is simply ignored.
    bool listed = false;
    for (qmBGPic *p = bgpic_list; p; p = p->next)
        listed |= p == pic;
    if (!listed) return;
    const qmidinfo own = {0, pic};
    // As in bgpic_free, the sources are renamed before the use test, which asks by the new name.
    if (bgpic_hooks.layers_take_object) bgpic_hooks.layers_take_object(&pic->header.id, &own);
    // a picture lent to an effect goes once the effect gave it back
    if (pic->lent > 0 || (bgpic_hooks.layer_uses && bgpic_hooks.layer_uses(&own))) {
        object_list_set_id(&bgpic_list, pic, own);
        pic->pending_free = 1;
        return;
    }
    object_list_unlink(&bgpic_list, pic);
    bgpic_release_contents(pic, L, 1);
    qmos_free(pic);
}

} // namespace

// Until this has run the hooks are empty: no layer counts as a user, and changes to a picture make
// no copies.
void bgpic_install_display_services() {
    display_services.free_bgpic = free_display_bgpic;
    display_services.bgpic_width = [](const qmBGPic *p) { return p->shown_width; };
    display_services.bgpic_height = [](const qmBGPic *p) { return p->shown_height; };
    display_services.bgpic_transparent = [](const qmBGPic *p) { return int(bgpic_has_transparency(p)); };
    display_services.bgpic_palette = [](const qmBGPic *p) -> const uint32_t * { return p->palette; };
    display_services.bgpic_overlaps_sprite = [](const qmBGPic *p, int x, int y, int w, int h) {
        return int(bgpic_sprite_overlaps(p, x, y, w, h));
    };
    // the layers of every picture, and the purge of pictures that layers showed
    constexpr uint64_t picture_layers = uint64_t(1) << OBJ_BGPICPART | uint64_t(1) << OBJ_NOOBJECT;
    // A layer of one picture can show another picture, so the layers of every listed record are
    // searched.
    bgpic_hooks.layer_uses = [](const qmidinfo *source) {
        for (qmBGPic *p = bgpic_list; p; p = p->next)
            if (bgpic_layers_show(p, picture_layers, source)) return true;
        return false;
    };
    bgpic_hooks.layers_take_object = [](const qmidinfo *from, const qmidinfo *to) {
        for (qmBGPic *p = bgpic_list; p; p = p->next)
            bgpic_layers_retarget(p, picture_layers, from, to);
    };
    // a picture changed in place leaves the layers that show it a private copy of what they showed
    bgpic_hooks.detach_layer_copies = [](qmVmState *L, int, const qmidinfo *id,
                                         int (*)(qmVmState *, qmBGPic *, qmidinfo *), qmBGPic *pic,
                                         qmidinfo *copy_id) {
        // Adapts bgpic_copy to the untyped source pointer that the layer code passes. It captures
        // nothing, so it can serve as a plain function pointer.
        auto copy = [](qmVmState *S, void *src, qmidinfo *target) {
            return bgpic_copy(S, static_cast<qmBGPic *>(src), target);
        };
        // The object type and copy function from the caller are not used; the mask of both layer
        // kinds and the adapter take their place.
        return detach_layer_copies(L, picture_layers, id, copy, pic, copy_id);
    };
    bgpic_hooks.layers_free_all = [](qmVmState *L, qmBGPic *p, int buttons) {
        layers_free_all(L, p, 0, buttons);
    };
    // the end of a selection of a display's own picture shows its held-back layers and their damage
    output_hooks.bgpic_layers_unselect = [](qmBGPic *p) {
        for (qmLayer *l = layer_first(p); l; l = layer_following(l))
            l->held_back = 0;
    };
    output_hooks.damage_flush = [](qmVmState *L, displayarrayinfo *d) {
        damage_flush(L, &d->damage);
        // The flushed rectangles are dropped so that the next flush does not draw them again.
        d->damage.count = 0;
    };
    // Lets the layer code trigger the purge, as a layer that goes may have been the last user of a
    // pending picture.
    layer_services.purge[3] = bgpics_purge_freed;
    layer_services.release_image_source = image_source_release;
}
