// The anim store: one list in creation order that owns every anim, lookups with the lock and layer
// checks, frees deferred while layers show an anim, frame access, copies and frame insertion/removal.
#include "anims/anim.h"

#include <cstring>

#include "anims/anim_build.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/pixfmt.h"
#include "media/anim/anim_decoder.h"
#include "media/image/image_export.h"
#include "objects/layer_walks.h"
#include "objects/object_store.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "plugins/plugins.h"
#include "runtime/object_index.h"

// Keeps anims in one linked list and moves each from creation through lookup and change to
// release. Loaders hand finished parts to anim_create, which takes them over only on success. A
// lookup meant for changing first refuses locked anims, then gives the layers that show the anim a
// private copy, so the change stays off the screen. Freeing an anim that layers still show just
// marks it pending, and anims_purge_freed destroys it later. Frames come from memory or, for disk
// anims, from the decoder on demand. Frames holding raw loader pixels need anims_realize before
// they have bitmaps.
qmAnim *anim_list = nullptr;
// Null until a hook is set; anim_shutdown tests it before the call.
void (*anim_streams_shutdown)(qmVmState *L) = nullptr;

namespace {

// One bit per object type, shifted in 64 bits, so the layer walks look at anim layers alone.
constexpr uint64_t ANIM_LAYER_TYPES = uint64_t(1) << OBJ_ANIM;

// The record must already be off anim_list, because freeing it also frees the next pointer that
// list walks follow.
void destroy(qmVmState *L, qmAnim *a) {
    anim_release(L, a);
    qmos_free(a);
}

// Releases what the frame owns but leaves the frame itself to the caller's array. Loader pixels go
// back through the decoder when one is given, else to the plain allocator. Pointers are nulled
// after release so a second pass does nothing with them.
void frame_free_parts(animhandleinfo *decoder, qmFrame *f) {
    free_image_parts(&f->bitmap, &f->mask, &f->alpha, &f->chunky, nullptr);
    qmos_free(f->palette);
    f->palette = nullptr;
    image_source_release(f->image_source);
    f->image_source = nullptr;
    if (f->loader_data) {
        if (decoder)
            anim_decoder_free_frame(decoder, f->loader_data);
        else
            qmos_free(f->loader_data);
        f->loader_data = nullptr;
    }
}

// The copy callback of the layer walks: a private copy that goes with its last layer.
int copy_for_layer(qmVmState *L, void *src, qmidinfo *target) {
    // The walk passes the anim as an untyped source, and the id of the new copy comes back through
    // target.
    return anim_copy(L, static_cast<qmAnim *>(src), target);
}

// Run before an anim is changed: layers that show it move to a copy of its present state.
int detach_copies(qmVmState *L, qmAnim *a) {
    qmidinfo copy{};
    if (int err = detach_layer_copies(L, ANIM_LAYER_TYPES, &a->header.id, copy_for_layer, a, &copy))
        return err;
    // The copy is born pending: lookups without FA_PENDING pass over it, and the purge frees it
    // once no layer shows it. A null handle means there is no copy to mark.
    if (copy.handle) {
        auto *c = static_cast<qmAnim *>(copy.handle);
        c->pending_free = 1;
    }
    return 0;
}

// A blank frame of the anim's size modelled on its first frame.
int blank_frame(const qmAnim *a, qmFrame *f) {
    // Relies on the anim having at least one frame, which anim_modify_frames preserves by refusing
    // to remove them all.
    const qmFrame &first = a->frames[0];
    if (first.chunky) {
        f->chunky = alloc_chunky(a->width, a->height, 1);
        if (!f->chunky) return ERR_ALLOCCHUNKY;
        // 256 colours of 4 bytes make 1024 bytes, zero-filled. On failure the parts made so far
        // stay in f, and the caller frees them with its array.
        f->palette = static_cast<uint32_t *>(qmos_alloc(1024, 1));
        if (!f->palette) return ERR_MEM;
        f->depth = 8;
        return 0;
    }
    f->bitmap = alloc_bitmap(a->width, a->height, 0, nullptr);
    if (!f->bitmap) return ERR_BITMAP;
    fill_bitmap_rect(f->bitmap, 0, 0, a->width, a->height, 0);
    if (first.mask) {
        f->mask = alloc_mask(f->bitmap, a->width, a->height, 0, nullptr, 0);
        if (!f->mask) return ERR_ALLOCMASK;
        uint8_t *base = nullptr;
        int bpr = 0;
        if (void *t = lock_plane(f->mask, &base, &bpr, 1)) {
            // Setting every byte, row padding included, makes the new mask cover the whole frame;
            // the alpha branch below does the same for full opacity.
            std::memset(base, 0xFF, size_t(bpr) * size_t(a->height));
            unlock_plane(t);
        }
    } else if (first.alpha) {
        f->alpha = alloc_alpha(a->width, a->height, 0, nullptr, 0);
        if (!f->alpha) return ERR_ALLOCALPHA;
        uint8_t *base = nullptr;
        int bpr = 0;
        if (void *t = lock_plane(f->alpha, &base, &bpr, 1)) {
            std::memset(base, 0xFF, size_t(bpr) * size_t(a->height));
            unlock_plane(t);
        }
    }
    // Colour alone is 24 bits deep; a mask or an alpha channel raises it to 32.
    f->depth = (f->mask || f->alpha) ? 32 : 24;
    return 0;
}

} // namespace

// Zero is a valid pen and a valid delay, so zero-filled memory is not enough and -1 has to mark
// both as unset.
void frames_init(qmFrame *frames, int n) {
    for (int i = 0; i < n; i++)
        frames[i].transparent_pen = frames[i].delay = -1;
}

qmFrame *frames_alloc(int64_t n) {
    // The count is bounded before the byte size is compared, and the size must fit an int because
    // the allocator takes one.
    if (n <= 0 || n > (int64_t(1) << 28) || n * int64_t(sizeof(qmFrame)) > INT32_MAX) return nullptr;
    auto *f = static_cast<qmFrame *>(qmos_alloc(int(n * int64_t(sizeof(qmFrame))), 1));
    if (f) frames_init(f, int(n));
    return f;
}

void frames_free(animhandleinfo *decoder, qmFrame *frames, int n) {
    if (!frames) return;
    for (int i = 0; i < n; i++)
        frame_free_parts(decoder, &frames[i]);
    qmos_free(frames);
}

// Drops the pointers without freeing anything. Meant for a frame that was copied bytewise, whose
// images still belong to the source frame.
void frame_clear_images(qmFrame *f) {
    f->bitmap = f->mask = f->alpha = f->chunky = nullptr;
    f->loader_data = nullptr;
    f->image_source = nullptr;
    f->palette = nullptr;
}

bool anim_is_selected_output(const qmidinfo *id) {
    return output_is_selected_anim(id);
}

int find_anim(qmVmState *L, const qmidinfo *id, qmAnim **out, int flags) {
    *out = nullptr;
    // A pending anim is skipped inside the search rather than rejected afterwards, so the walk
    // goes on to later entries.
    qmAnim *a = object_list_each<qmAnim>(&anim_list, OBJ_ANIM, id,
                                         [&](qmAnim *n) { return (flags & FA_PENDING) || !n->pending_free; });
    if (!a) return object_not_found(id, ERR_FINDANIM);
    if (flags & FA_MODIFY) {
        // The lock is tested before detaching, so a locked anim is refused without making any
        // layer copy.
        if (a->lock_count > 0) return ERR_LOCKEDOBJ;
        if (!(flags & FA_NODETACH))
            if (int err = detach_copies(L, a)) return err;
    }
    vm_hold_object(a);
    *out = a;
    return 0;
}

int anim_free(qmVmState *L, const qmidinfo *id, int report) {
    if (anim_is_selected_output(id)) return ERR_MODIFYAANIM;
    qmAnim *a = nullptr;
    // With no flags the lookup can fail only for a missing anim, so report decides nothing but
    // whether that counts as an error. FA_MODIFY is avoided because it would copy the anim for its
    // layers, while here the layers can simply keep the original.
    if (int err = find_anim(L, id, &a, 0)) return report ? err : 0;
    if (a->lock_count > 0) return ERR_LOCKEDOBJ;
    if (int rc = vm_release_object(a)) return rc;
    // Layers that show the anim are switched to this id, number 0 with the record's address as
    // handle. The list index must follow, or the old number would still lead to the record.
    const qmidinfo pending = {0, a};
    if (layers_take_object(ANIM_LAYER_TYPES, &a->header.id, &pending)) {
        object_list_set_id(&anim_list, a, pending);
        a->pending_free = 1;
        return 0;
    }
    object_list_unlink(&anim_list, a);
    destroy(L, a);
    return 0;
}

// Empties the record but neither unlinks nor frees it. Frames go before the decoder, since their
// loader pixels may have to be handed back through it.
void anim_release(qmVmState *L, qmAnim *a) {
    frames_free(a->decoder, a->frames, a->frame_count);
    a->frames = nullptr;
    qmos_free(a->file);
    a->file = nullptr;
    qmos_free(a->cache.palette);
    a->cache.palette = nullptr;
    anim_decoder_release(a->decoder);
    a->decoder = nullptr;
    if (a->header.data) free_object_data(L, a->header.data);
    a->header.data = nullptr;
}

void anims_purge_freed(qmVmState *L) {
    // The callback gets the link that points at the anim, so it can be unlinked without searching
    // the list; unlinking comes before destroying.
    free_unshown_waiting(&anim_list, ANIM_LAYER_TYPES, [&](qmAnim **link) {
        qmAnim *a = *link;
        object_list_unlink_at(&anim_list, link);
        destroy(L, a);
    });
}

int anim_create(qmidinfo *id, const qmAnimCreate *r, qmAnim **out) {
    if (out) *out = nullptr;
    auto *a = static_cast<qmAnim *>(qmos_alloc(sizeof(qmAnim), 1));
    if (!a) return ERR_MEM;
    a->header.type = OBJ_ANIM;
    // A non-null handle in id is just a request: the record's own address becomes the handle,
    // unique while the record lives.
    a->header.id = {id->id, id->handle ? a : nullptr};
    a->frames = r->frames;
    a->type = r->type;
    // Stored and current size start out equal; anim_copy sets the frame size afterwards when its
    // source had been resized.
    a->width = a->frame_width = r->width;
    a->height = a->frame_height = r->height;
    a->frame_count = r->frame_count;
    a->palette_frames = r->palette_frames;
    a->load_alpha = r->load_alpha, a->load_palette = r->load_palette;
    a->load_transparency = r->load_transparency;
    a->disk = r->disk, a->deinterlace = r->deinterlace, a->scaled = r->scaled;
    a->file = r->file;
    a->decoder = r->decoder;
    a->loader = r->loader;
    if (r->adapter) {
        std::strncpy(a->adapter, r->adapter, sizeof a->adapter - 1);
        a->adapter[sizeof a->adapter - 1] = 0;
    }
    a->cache.transparent_pen = a->cache.delay = -1;
    // If the list cannot grow, only the record is freed. Frames, file and decoder stay with the
    // caller, which is why anim_copy can still clean them up.
    if (object_list_append(&anim_list, a)) {
        qmos_free(a);
        return ERR_MEM;
    }
    id->handle = a->header.id.handle;
    if (out) *out = a;
    return 0;
}

// Borrowed images are left alone, so callers may pass any result of anim_frame_images without
// checking who owns it.
void frame_images_free(qmFrameImages *im) {
    if (!im->owned) return;
    free_image_parts(&im->bitmap, &im->mask, &im->alpha, &im->chunky, nullptr);
    qmos_free(im->palette);
    im->palette = nullptr;
    image_source_release(im->image_source);
    im->image_source = nullptr;
}

int anim_frame_images(qmVmState *L, qmAnim *a, int n, int copy, int keep_size, int want_source,
                      qmFrameImages *out) {
    *out = {};
    // The result is already empty, unowned and without a pen before the range check, so it is
    // harmless to free after an error.
    out->pen = -1;
    if (n < 0 || n >= a->frame_count) return ERR_ANIMFRAME;
    const qmFrame &f = a->frames[n];
    if (a->disk) {
        // The old cached palette must go before the cache is reset, or its pointer would be lost.
        qmos_free(a->cache.palette);
        a->cache = {};
        a->cache.transparent_pen = f.transparent_pen;
        a->cache.delay = -1;
        qmFrame decoded = {};
        decoded.transparent_pen = f.transparent_pen;
        const qmDecodeFrameRequest req = {
            a->decoder,      a->frame_width,       a->frame_height, a->load_alpha,
            a->load_palette, a->load_transparency, a->file,         0};
        if (int err = decode_anim_frame(&req, n, &decoded)) return err;
        if (decoded.palette) {
            // The decoded palette is handed to the caller, who may free it, so the cache keeps a
            // copy of its own.
            a->cache.palette = static_cast<uint32_t *>(qmos_alloc(1024, 0));
            if (!a->cache.palette) {
                frame_free_parts(a->decoder, &decoded);
                return ERR_MEM;
            }
            std::memcpy(a->cache.palette, decoded.palette, 1024);
        }
        a->cache.transparent_pen = decoded.transparent_pen;
        a->cache.depth = decoded.depth;
        *out = {decoded.bitmap,          decoded.mask,         decoded.alpha,
                decoded.chunky,          decoded.palette,      decoded.depth,
                decoded.transparent_pen, decoded.image_source, 1};
        // Decoding yields the stored size. A 320x200 anim resized to 640x400 is scaled here on
        // each fetch unless the caller asked for the stored size.
        if (!keep_size && (a->frame_width != a->width || a->frame_height != a->height))
            if (int err = scale_anim_frame(L, a, out)) {
                frame_images_free(out);
                return err;
            }
    } else if (copy) {
        int err = copy_image_set(f.bitmap, f.mask, f.alpha, f.chunky, f.palette, 0, 0, a->width, a->height, 0,
                                 0, nullptr, nullptr, &out->bitmap, &out->mask, &out->alpha, &out->chunky,
                                 &out->palette);
        if (err) return err;
        out->depth = f.depth, out->pen = f.transparent_pen;
        // The copy shares the image source by reference, which balances the release below or the
        // one in frame_images_free.
        out->image_source = f.image_source ? image_source_addref(f.image_source) : nullptr;
        out->owned = 1;
    } else {
        *out = {f.bitmap,          f.mask,         f.alpha, f.chunky, f.palette, f.depth,
                f.transparent_pen, f.image_source, 0};
        // Borrowed images leave here, before the release below, because no reference was added and
        // releasing would take away the anim's own.
        return 0;
    }
    if (!want_source) {
        image_source_release(out->image_source);
        out->image_source = nullptr;
    }
    return 0;
}

int anim_frame_delay(const qmAnim *a, int n) {
    if (n < 0 || n >= a->frame_count) return 0;
    // A stored delay wins, even 0. Only -1 falls through to the decoder of a disk anim, and then
    // to 0.
    if (a->frames[n].delay != -1) return a->frames[n].delay;
    if (a->disk && a->decoder) return anim_decoder_frame_delay(a->decoder, n);
    return 0;
}

int anim_copy(qmVmState *L, qmAnim *s, qmidinfo *id) {
    qmFrame *frames = frames_alloc(s->frame_count);
    if (!frames) return ERR_MEM;
    std::memcpy(frames, s->frames, sizeof(qmFrame) * size_t(s->frame_count));
    // The bytewise copy is wanted for pens, depths and delays. Its image pointers must be cleared
    // before anything can fail, since fail frees the new array and would otherwise destroy the
    // source's images.
    for (int i = 0; i < s->frame_count; i++)
        frame_clear_images(&frames[i]);
    qmAnimCreate r = {};
    objectdatainfo *data = nullptr;
    auto fail = [&](int code) {
        frames_free(nullptr, frames, s->frame_count);
        anim_decoder_release(r.decoder);
        qmos_free(r.file);
        if (data) free_object_data(L, data);
        return code;
    };
    if (s->disk) {
        // A disk copy opens its own decoder on the same file, while copies of memory anims share
        // the source's decoder by reference.
        int err = anim_decoder_open(s->file, loader_name(s->loader), s->adapter, s->deinterlace,
                                    s->load_palette, s->load_transparency, &r.decoder, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
        if (err) return fail(err);
        r.file = static_cast<char *>(qmos_alloc(int(std::strlen(s->file) + 1), 0));
        if (!r.file) return fail(ERR_MEM);
        std::strcpy(r.file, s->file);
    } else {
        for (int i = 0; i < s->frame_count; i++) {
            qmFrame &f = s->frames[i], &d = frames[i];
            if (f.loader_data) {
                // Raw pixels take one 4-byte word each: 320x200 gives 64000 words, or 256000
                // bytes.
                const int64_t words = int64_t(s->frame_width) * s->frame_height;
                d.loader_data = static_cast<uint32_t *>(qmos_alloc(int(words * 4), 0));
                if (!d.loader_data) return fail(ERR_MEM);
                std::memcpy(d.loader_data, f.loader_data, size_t(words) * 4);
            } else if (int err = copy_image_set(f.bitmap, f.mask, f.alpha, f.chunky, f.palette, 0, 0,
                                                s->width, s->height, 0, 0, nullptr, nullptr, &d.bitmap,
                                                &d.mask, &d.alpha, &d.chunky, &d.palette)) {
                return fail(err);
            }
            // Covers a palette that the image copy did not deliver, so the new frame never lacks
            // one its source had.
            if (f.palette && !d.palette) {
                d.palette = static_cast<uint32_t *>(qmos_alloc(1024, 0));
                if (!d.palette) return fail(ERR_MEM);
                std::memcpy(d.palette, f.palette, 1024);
            }
            if (f.image_source) d.image_source = image_source_addref(f.image_source);
        }
        if (s->decoder) r.decoder = anim_decoder_retain(s->decoder);
    }
    if (s->header.data && copy_object_data(L, s->header.data, &data)) return fail(ERR_MEM);
    r.type = s->type;
    r.width = s->width, r.height = s->height;
    r.frames = frames, r.frame_count = s->frame_count;
    r.palette_frames = s->palette_frames;
    r.load_alpha = s->load_alpha, r.load_palette = s->load_palette,
    r.load_transparency = s->load_transparency;
    r.disk = s->disk, r.deinterlace = s->deinterlace, r.scaled = s->scaled;
    r.adapter = s->adapter;
    r.loader = s->loader;
    qmAnim *a = nullptr;
    // After a failed create everything still belongs to this function, so the common clean-up
    // applies; after success the new anim owns it.
    if (anim_create(id, &r, &a)) return fail(ERR_MEM);
    a->frame_width = s->frame_width, a->frame_height = s->frame_height;
    a->header.data = data;
    return 0;
}

int anim_modify_frames(qmVmState *L, const qmidinfo *id, int count, int position, int for_layer) {
    qmAnim *a = nullptr;
    // A layer's own anim is changed in place, even while pending, without the lock test or the
    // detaching that other callers get.
    if (int err = find_anim(L, id, &a, for_layer ? FA_PENDING : FA_MODIFY)) return err;
    if (a->disk) return ERR_ANIMDISK;
    if (a->type == ANIMTYPE_VECTOR) return ERR_VECTORANIM;
    const int64_t n = a->frame_count;
    if (count == 0 || position < 0) return ERR_WRONGUSAGE;
    // Removal must leave at least one frame and stay inside the array. With 5 frames and count -2,
    // position 4 gives 4 + 2 = 6, which is allowed, and position 5 gives 7, which is refused. The
    // 64-bit sums keep extreme counts from overflowing.
    if (count < 0 && (-int64_t(count) >= n || int64_t(position) - count > n + 1)) return ERR_WRONGUSAGE;
    if (count > 0 && position > n + 1) return ERR_WRONGUSAGE; // outside the new array
    const int64_t total = n + count;
    qmFrame *frames = frames_alloc(total);
    if (!frames) return ERR_MEM;
    // Turns the position into a 0-based index. Position 0 appends when inserting, and when
    // removing it takes the last frames: 5 frames less 2 gives index 3.
    int64_t target = position ? position - 1 : (count > 0 ? n : total);
    if (count < 0) {
        // Frames from the target on come from further back. Removing 2 of 5 at position 2 sets
        // target 1, so old frames 0, 3 and 4 are kept and 1 and 2 are freed.
        for (int64_t i = 0; i < total; i++)
            frames[i] = a->frames[i < target ? i : i - count];
        for (int64_t i = target; i < target - count; i++)
            frame_free_parts(nullptr, &a->frames[i]);
    } else {
        // Blank frames are made before old ones are moved in, so a failure frees the new array
        // without touching images the anim still uses.
        for (int64_t i = target; i < target + count; i++)
            if (int err = blank_frame(a, &frames[i])) {
                frames_free(nullptr, frames, int(total));
                return err;
            }
        // Inserting 2 at position 2 into 3 frames sends old frame 0 to 0, and 1 and 2 to 3 and 4.
        for (int64_t j = 0; j < n; j++)
            frames[j < target ? j : j + count] = a->frames[j];
    }
    // Just the old array goes; the images of the kept frames now belong to the new one.
    qmos_free(a->frames);
    a->frames = frames;
    a->frame_count = int(total);
    return 0;
}

int frames_realize(animhandleinfo *decoder, qmFrame *frames, int count, int width, int height) {
    for (int i = 0; i < count; i++) {
        qmFrame &f = frames[i];
        // Frames already converted have no loader pixels and are skipped, so a call after an error
        // resumes with the frames still left.
        if (!f.loader_data) continue;
        const int pen = f.transparent_pen;
        qmBitmap *bm = nullptr, *mask = nullptr;
        // A mask is requested only when the frame has a transparent colour; with pen -1 the result
        // is a plain 24-bit bitmap.
        if (int err = argb_to_bitmap_parts(f.loader_data, pen, width, height, width, nullptr, 0, &bm,
                                           pen != -1 ? &mask : nullptr, nullptr))
            return err;
        f.bitmap = bm, f.mask = mask;
        if (decoder)
            anim_decoder_free_frame(decoder, f.loader_data);
        else
            qmos_free(f.loader_data);
        f.loader_data = nullptr;
        f.depth = (f.mask || f.alpha) ? 32 : 24;
    }
    return 0;
}

int anims_realize(qmVmState *) {
    for (qmAnim *a = anim_list; a; a = a->next) {
        // Disk anims decode on request and keep their decoder for that.
        if (a->disk) continue;
        if (int err = frames_realize(a->decoder, a->frames, a->frame_count, a->width, a->height)) return err;
        // Release has to follow the conversion, which hands loader pixels back through this
        // decoder. Vector anims keep theirs.
        if (a->type == ANIMTYPE_RASTER) {
            anim_decoder_release(a->decoder);
            a->decoder = nullptr;
        }
    }
    return 0;
}

int anim_shutdown(qmVmState *L) {
    // Takes the head until the list is empty, regardless of locks or pending frees. The stream
    // hook runs after the last anim is gone.
    while (qmAnim *a = anim_list) {
        object_list_unlink_at(&anim_list, &anim_list);
        destroy(L, a);
    }
    if (anim_streams_shutdown) anim_streams_shutdown(L);
    return 0;
}
