// The brush store: one list in creation order that owns every record, the lookup with its usage
// checks, creation and deep copies, and frees that wait while a layer still shows the brush (the
// layer keeps drawing the old record until it lets go of it).
#include "objects/brush.h"

#include <algorithm>
#include <cstring>

#include "display/display.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/pixfmt.h"
#include "gfx/video_bitmap.h"
#include "layers/layers.h"
#include "objects/layer_walks.h"
#include "objects/object_store.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/object_index.h"

// Records enter the list through new_brush_node, which both create_brush and copy_brush call last
// among their failing steps, so a half-built brush stays out of sight. Commands reach a record
// through find_brush, which can first give layers a private copy so that a change does not show in
// them. free_brush either destroys the record at once or turns it into a pending one, known by its
// own address, which sweep_freed_brushes destroys later. Plug-in locks hang off the record as a
// chain of handles; while the lock count is nonzero, modifying lookups and free_brush refuse the
// brush.
qmBrush *brush_list = nullptr;
qmBrushHooks brush_hooks = {};

namespace {

// Layers show a brush as a whole (BRUSH) or a part of it (BRUSHPART).
constexpr uint64_t BRUSH_LAYER_TYPES = (uint64_t(1) << OBJ_BRUSH) | (uint64_t(1) << OBJ_BRUSHPART);

bool layers_show(const qmidinfo &id) {
    return find_layer_using_object(BRUSH_LAYER_TYPES, &id);
}

// Redirects the layers that refer to from so that they refer to to. It works by id, so it has to
// run while the layers still hold the old one.
void retarget_layers(const qmidinfo &from, const qmidinfo &to) {
    layers_take_object(BRUSH_LAYER_TYPES, &from, &to);
}

// Gives the record the id {0, b}: number 0 and its own address as the handle. That releases its
// old number for a new brush, and the flag hides it from lookups that do not pass FB_PENDING.
// Going through object_list_set_id keeps the id index in step with the list.
void make_pending(qmBrush *b) {
    object_list_set_id(&brush_list, b, qmidinfo{0, b});
    b->pending_free = 1;
}

// What one plug-in lock holds until it is released.
struct LockPlanes {
    qmBitmapLock rgb;
    void *plane_token; // mask, else alpha channel
    void *pen_token;
};

// Releases what the tokens say is held and zeroes the struct, so it can run on a partly filled set
// and a second call finds nothing to do.
void release_planes(LockPlanes *p) {
    if (p->rgb.token) unlock_bitmap(&p->rgb);
    if (p->plane_token) unlock_plane(p->plane_token);
    if (p->pen_token) unlock_plane(p->pen_token);
    *p = {};
}

} // namespace

struct qmBrushLock {
    qmBrush *brush; // null once the brush is gone
    qmBrushLock *next;
    LockPlanes planes;
};

namespace {

// Only shutdown frees a locked brush; the plug-in may still release its locks afterwards.
void orphan_locks(qmBrush *b) {
    // The handles themselves are not freed here, because the plug-in still holds pointers to them.
    // A null brush tells brush_unlock_planes that the planes are already released and just the
    // handle remains to be freed.
    for (qmBrushLock *h = b->locks; h; h = h->next) {
        release_planes(&h->planes);
        h->brush = nullptr;
    }
    b->locks = nullptr;
    b->locked = 0;
}

// The record must already be off the list. Locks go first because they hold planes of the bitmaps
// that free_brush_parts then frees.
void destroy(qmBrush *b, qmVmState *L) {
    orphan_locks(b);
    free_brush_parts(b);
    if (b->header.data) free_object_data(L, b->header.data);
    qmos_free(b);
}

// A video bitmap of the display adapter filled with the colour (alpha 0 when clear is asked, else
// opaque). 0 with *out null when the adapter lets the brush live in memory instead; else 1000 or 1522.
int video_brush_bitmap(const qmBrushCreate *r, qmBitmap **out) {
    *out = nullptr;
    auto *argb = static_cast<uint32_t *>(qmos_alloc(int(int64_t(r->width) * r->height * 4), 0));
    if (!argb) return ERR_MEM;
    // Colour 0x112233 becomes 0xFF112233, or 0x00112233 when clear is asked; the top byte of the
    // request's colour is dropped.
    const uint32_t fill = (r->colour & 0xFFFFFF) | (r->clear ? 0 : 0xFF000000u);
    std::fill(argb, argb + int64_t(r->width) * r->height, fill);
    // A mask request is served by alpha as well: either kind of transparency selects the same
    // flag, and create_brush records in hardware_parts which one was meant.
    unsigned flags = (r->mask || r->alpha) ? ARGB_VIDEO_HANDED : ARGB_VIDEO_OPAQUE;
    if (r->smooth_scale) flags |= ARGB_VIDEO_SMOOTH;
    int fallback = 0;
    const int err = argb_to_video_bitmap(argb, flags, -1, r->width, r->height, r->width, r->display, out,
                                         nullptr, &fallback);
    qmos_free(argb);
    return err;
}

} // namespace

int brush_detach_layer_copies(qmVmState *L, qmBrush *brush) {
    qmidinfo copy{};
    auto callback = [](qmVmState *S, void *src, qmidinfo *target) {
        return copy_brush_for_layer(S, static_cast<qmBrush *>(src), target);
    };
    if (int err = detach_layer_copies(L, BRUSH_LAYER_TYPES, &brush->header.id, callback, brush, &copy))
        return err;
    // A handle here means a copy was made for the layers. No command asked for that record, so it
    // is marked pending at once, and the sweep frees it when the layers stop showing it.
    if (copy.handle) make_pending(static_cast<qmBrush *>(copy.handle));
    return 0;
}

int find_brush(qmVmState *L, const qmidinfo *id, qmBrush **out, int flags) {
    *out = nullptr;
    int err = 0;
    // The callback returns true to stop at a record and false to pass over it. A failed usage
    // check also stops the search, with err set, so the caller learns the reason instead of
    // getting a not-found error. The kind, palette and hardware checks come before the pending
    // check, so a pending brush can still report those errors. The lock check precedes the layer
    // step, so a locked brush is refused before copies are made. With FB_MODIFY and FB_NODETACH
    // together the layers keep showing the record that is about to change.
    qmBrush *found = object_list_each<qmBrush>(&brush_list, OBJ_BRUSH, id, [&](qmBrush *b) {
        if ((flags & FB_NOVECTOR) && b->kind == BRUSHKIND_VECTOR)
            err = ERR_BRUSHTYPE;
        else if ((flags & FB_NOPALETTE) && b->chunky)
            err = ERR_NOPALETTEIMAGE;
        else if (!(flags & FB_HARDWARE) && b->hardware)
            err = ERR_HWBRUSH;
        else if (!(flags & FB_PENDING) && b->pending_free)
            return false;
        else if ((flags & FB_MODIFY) && b->locked)
            err = ERR_LOCKEDOBJ;
        else if ((flags & FB_MODIFY) && !(flags & FB_NODETACH))
            err = brush_detach_layer_copies(L, b);
        return true;
    });
    if (err) return err;
    if (!found) return object_not_found(id, ERR_FINDBRUSH);
    vm_hold_object(found);
    *out = found;
    return 0;
}

int new_brush_node(qmidinfo *id, const qmBrushParts *p, qmBrush **out) {
    if (out) *out = nullptr;
    auto *b = static_cast<qmBrush *>(qmos_alloc(sizeof(qmBrush), 1));
    if (!b) return ERR_MEM;
    b->header.type = OBJ_BRUSH;
    // A non-null handle in the request is just a marker; its value is replaced by the address of
    // the new record. For example {0, marker} becomes {0, b}, while {7, null} stays {7, null}.
    b->header.id = {id->id, id->handle ? b : nullptr};
    b->kind = p->kind;
    b->width = p->width, b->height = p->height;
    // A row length of 0 stands for rows exactly as wide as the brush.
    b->source_row_length = p->source_row_length ? p->source_row_length : p->width;
    b->scaled = p->scaled;
    b->image_source = p->image_source;
    b->bitmap = p->bitmap, b->mask = p->mask, b->alpha = p->alpha, b->chunky = p->chunky;
    b->transparent_colour = p->transparent_colour;
    b->depth = p->depth;
    b->palette = p->palette;
    if (p->display_id) b->display_id = *p->display_id;
    b->cycle_ranges = p->cycle_ranges;
    b->cycle_count = p->cycle_count;
    // On failure the record alone is freed. The parts it points to still belong to the caller,
    // whose own cleanup frees them.
    if (object_list_append(&brush_list, b)) {
        qmos_free(b);
        return ERR_MEM;
    }
    // Written back after the append has succeeded, so a failed call leaves the caller's id as it
    // was.
    id->handle = b->header.id.handle;
    if (out) *out = b;
    return 0;
}

int create_brush(qmidinfo *id, const qmBrushCreate *r, qmBrush **out) {
    if (out) *out = nullptr;
    // Depths 1 to 8 make a palette brush, which takes neither the video path nor the mask and
    // alpha steps.
    const bool pens = r->depth >= 1 && r->depth <= 8;
    int depth = r->depth;
    if (depth == 0) depth = (r->mask || r->alpha) ? 32 : 24;
    // one size limit for every image; the product is taken in 64 bits before anything is allocated
    if (r->width <= 0 || r->height <= 0 || !image_size_ok(r->width, r->height))
        return pens ? ERR_ALLOCCHUNKY : ERR_BITMAP;
    qmBrushParts p = {};
    p.width = r->width, p.height = r->height, p.source_row_length = r->width;
    p.depth = depth;
    p.transparent_colour = r->transparent_colour;
    // Covers a failure at any later step: p starts zeroed, so parts not made yet are null. It
    // stays valid up to a failed new_brush_node, since that leaves the parts with this function.
    auto fail = [&](int code) {
        free_image_parts(&p.bitmap, &p.mask, &p.alpha, &p.chunky, nullptr);
        qmos_free(p.palette);
        qmos_free(p.cycle_ranges);
        return code;
    };
    qmBitmap *video = nullptr;
    if (!pens && r->hardware && r->display && (video_bitmap_caps(0x8) & 0x8)) {
        // the adapter takes the picture as ARGB words; a clear brush is transparent in them
        if (int err = video_brush_bitmap(r, &video)) return err;
    }
    if (video) {
        p.bitmap = video;
    } else if (pens) {
        if (!(p.chunky = alloc_chunky(r->width, r->height, 1))) return fail(ERR_ALLOCCHUNKY);
        // Pen 0 is not filled, so this counts on the new pixels starting out as zero.
        if (r->colour != 0) fill_plane_rect(p.chunky, 0, 0, r->width, r->height, int(r->colour & 0xFF));
        // 1024 bytes are 256 colours of 4 bytes. The block is allocated zeroed, so without a
        // palette in the request the entries are 0.
        if (!(p.palette = static_cast<uint32_t *>(qmos_alloc(1024, 1)))) return fail(ERR_MEM);
        if (r->palette) std::memcpy(p.palette, r->palette, 1024);
    } else {
        if (!(p.bitmap = alloc_bitmap(r->width, r->height, 0, nullptr))) return fail(ERR_BITMAP);
        if (!r->no_fill) fill_bitmap_rect(p.bitmap, 0, 0, r->width, r->height, r->colour & 0xFFFFFF);
        if (r->mask) {
            if (!(p.mask = alloc_mask(p.bitmap, r->width, r->height, 1, nullptr, 0)))
                return fail(ERR_ALLOCMASK);
            if (!r->clear) fill_mask_rect(p.mask, 0, 0, r->width, r->height, 0);
            // The marker replaces the transparent colour the request asked for, so a mask takes
            // precedence over it.
            p.transparent_colour = BRUSH_MASK_MARKER;
        }
        if (r->alpha) {
            if (!(p.alpha = alloc_alpha(r->width, r->height, 1, nullptr, 0))) return fail(ERR_ALLOCALPHA);
            // 255 makes the whole brush opaque; with clear the channel keeps its state from
            // allocation.
            if (!r->clear) fill_plane_rect(p.alpha, 0, 0, r->width, r->height, 255);
        }
    }
    // The request's ranges are copied because the record frees its own in free_brush_parts.
    if (int err = cycle_ranges_copy(r->cycle_ranges, r->cycle_count, &p.cycle_ranges, &p.cycle_count))
        return fail(err);
    qmBrush *b = nullptr;
    if (int err = new_brush_node(id, &p, &b)) return fail(err);
    // The video path skipped the mask and alpha branch, so the record learns here what
    // transparency its bitmap carries. A mask wins over alpha: with both requested hardware_parts
    // is 1, and the marker is set as it is for a memory brush.
    if (video) {
        b->hardware = 1;
        b->smooth_scale = r->smooth_scale;
        b->display = r->display;
        b->display_id = static_cast<displayarrayinfo *>(r->display)->header.id;
        b->hardware_parts = r->mask ? 1 : r->alpha ? 2 : 0;
        b->transparent_colour = r->mask ? BRUSH_MASK_MARKER : r->transparent_colour;
    }
    if (out) *out = b;
    return 0;
}

int copy_brush(qmBrush *src, qmVmState *L, qmidinfo *id, int hardware, int smooth, void *display,
               qmBrush **out) {
    if (out) *out = nullptr;
    qmBrushParts p = {};
    objectdatainfo *data = nullptr;
    // Frees the copied object data too, which stays local until the node exists. The image source
    // needs no entry here, since its reference is added after the last step that can fail.
    auto fail = [&](int code) {
        free_image_parts(&p.bitmap, &p.mask, &p.alpha, &p.chunky, nullptr);
        qmos_free(p.palette);
        qmos_free(p.cycle_ranges);
        if (data) free_object_data(L, data);
        return code;
    };
    if (!image_size_ok(src->width, src->height)) return ERR_BITMAP;
    int err = copy_image_set(src->bitmap, src->mask, src->alpha, src->chunky, src->palette, 0, 0, src->width,
                             src->height, hardware, smooth, src->display, display, &p.bitmap, &p.mask,
                             &p.alpha, &p.chunky, &p.palette);
    if (err) return fail(err);
    if ((err = cycle_ranges_copy(src->cycle_ranges, src->cycle_count, &p.cycle_ranges, &p.cycle_count)))
        return fail(err);
    if (src->header.data && (err = copy_object_data(L, src->header.data, &data))) return fail(err);
    p.kind = src->kind;
    // The copy's row length is its width, even when the source's row length differs.
    p.width = src->width, p.height = src->height, p.source_row_length = src->width;
    p.scaled = src->scaled;
    p.transparent_colour = src->transparent_colour;
    p.depth = src->depth;
    qmBrush *b = nullptr;
    if ((err = new_brush_node(id, &p, &b))) return fail(err);
    b->header.data = data;
    b->loader = src->loader;
    if (src->image_source) b->image_source = image_source_addref(src->image_source);
    // Tests the bitmap that came out rather than the hardware argument, so a request that ended up
    // in memory is recorded as a memory brush.
    if (p.bitmap && p.bitmap->video) {
        b->hardware = 1;
        b->smooth_scale = smooth;
        b->display = display;
        if (display) b->display_id = static_cast<displayarrayinfo *>(display)->header.id;
        // A hardware source passes on its own value. For a memory source it comes from the copied
        // planes: an alpha channel without a mask gives 0 | 2 = 2.
        b->hardware_parts = src->hardware ? src->hardware_parts : (p.mask ? 1 : 0) | (p.alpha ? 2 : 0);
        // A vector brush copied to video is now plain pixels, so it becomes a raster brush and
        // gives back the image source reference taken a few lines above.
        if (b->kind == BRUSHKIND_VECTOR) {
            b->kind = BRUSHKIND_RASTER;
            image_source_release(b->image_source);
            b->image_source = nullptr;
        }
    }
    if (out) *out = b;
    return 0;
}

int copy_brush_for_layer(qmVmState *L, qmBrush *src, qmidinfo *target) {
    // Null display and zero hardware flags ask for an ordinary memory copy, whatever the source
    // is.
    return copy_brush(src, L, target, 0, 0, nullptr, nullptr);
}

// Clears the pointers and the range count as it goes, because the record outlives this call. The
// object data in the header is not touched; destroy frees that.
void free_brush_parts(qmBrush *b) {
    // vector path entries belong to the vector brush code, which has not landed: none are made yet
    free_image_parts(&b->bitmap, &b->mask, &b->alpha, &b->chunky, reinterpret_cast<void **>(&b->palette));
    image_source_release(b->image_source);
    b->image_source = nullptr;
    qmos_free(b->saved_pixels);
    b->saved_pixels = nullptr;
    if (b->palette_bitmap) free_bitmap(b->palette_bitmap);
    b->palette_bitmap = nullptr;
    qmos_free(b->cycle_ranges);
    b->cycle_ranges = nullptr;
    b->cycle_count = 0;
}

int free_brush(qmVmState *L, const qmidinfo *id, int report_missing) {
    if (output_is_selected_brush(id)) return ERR_MODIFYABR;
    // Pending records are passed over, so freeing the same handle twice reports a missing brush
    // the second time, or 0 when report_missing is off.
    qmBrush *b =
        object_list_each<qmBrush>(&brush_list, OBJ_BRUSH, id, [](qmBrush *n) { return !n->pending_free; });
    if (!b) return report_missing ? object_not_found(id, ERR_FINDBRUSH) : 0;
    // Both refusals come before the list or the layers are changed, so a refused call leaves the
    // brush in place.
    if (b->locked) return ERR_LOCKEDOBJ;
    if (int rc = vm_release_object(b)) return rc;
    const qmidinfo pending = {0, b};
    if (layers_show(b->header.id)) {
        // The order matters: the layers are searched by the old id, which make_pending overwrites.
        // For brush 5 the layers first move from {5, null} to {0, b}, then the record takes that
        // same id and number 5 is free.
        retarget_layers(b->header.id, pending);
        make_pending(b);
        return 0;
    }
    object_list_unlink(&brush_list, b);
    destroy(b, L);
    return 0;
}

int free_brush_for_new(qmVmState *L, const qmidinfo *id) {
    // A handle request cannot clash with an existing brush, because the handle will be the new
    // record's address.
    return id->handle ? 0 : free_brush(L, id, 0);
}

void sweep_freed_brushes(qmVmState *L) {
    // The callback gets the link that points at the record, so it can unlink without searching the
    // list again. The record is read from the link first, as unlinking changes what the link
    // holds.
    free_unshown_waiting(&brush_list, BRUSH_LAYER_TYPES, [&](qmBrush **link) {
        qmBrush *b = *link;
        object_list_unlink_at(&brush_list, link);
        destroy(b, L);
    });
}

void free_all_brushes(qmVmState *L) {
    // Takes the head until the list is empty, without asking about locks or layers; destroy
    // orphans the locks still out.
    while (qmBrush *b = brush_list) {
        object_list_unlink_at(&brush_list, &brush_list);
        destroy(b, L);
    }
}

void brush_replace_images(qmBrush *b, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *chunky,
                          int width, int height) {
    // The null last argument is what spares the palette. The old images are freed before the new
    // ones are stored, so the caller must not pass in an image the brush already has. The brush
    // owns the new ones from here on.
    free_image_parts(&b->bitmap, &b->mask, &b->alpha, &b->chunky, nullptr);
    b->bitmap = bitmap, b->mask = mask, b->alpha = alpha, b->chunky = chunky;
    b->width = width, b->height = height;
    b->source_row_length = width;
}

int get_brush_images(const qmidinfo *id, qmBitmap **bitmap, qmBitmap **mask, qmBitmap **alpha,
                     qmBitmap **chunky, uint32_t **palette, int *width, int *height, int *depth,
                     uint32_t *transparent_colour) {
    // The pointers handed out are the brush's own images and palette, not copies, so the caller
    // must not free them. A hardware or vector brush returns 0 without setting the error number,
    // and the outputs stay untouched whenever the result is 0.
    if (qmBrush *b = object_list_each<qmBrush>(&brush_list, OBJ_BRUSH, id,
                                               [](qmBrush *n) { return !n->pending_free; })) {
        if (b->hardware || b->kind != BRUSHKIND_RASTER) return 0;
        if (bitmap) *bitmap = b->bitmap;
        if (mask) *mask = b->mask;
        if (alpha) *alpha = b->alpha;
        if (chunky) *chunky = b->chunky;
        if (palette) *palette = b->palette;
        if (width) *width = b->width;
        if (height) *height = b->height;
        if (depth) *depth = b->depth;
        if (transparent_colour) *transparent_colour = b->transparent_colour;
        return 1;
    }
    if (!id->handle) set_error_number(id->id);
    return 0;
}

qmBrushLock *brush_lock_planes(qmBrush *b, qmPluginBrushLock *lock, int read_only, int want_pen) {
    // Zeroed, so the tokens start null and the fail path can tell which planes were locked.
    auto *h = static_cast<qmBrushLock *>(qmos_alloc(sizeof(qmBrushLock), 1));
    if (!h) return nullptr;
    LockPlanes &p = h->planes;
    std::memset(lock, 0, sizeof *lock);
    lock->width = b->width, lock->height = b->height;
    lock->transparentcolor = b->transparent_colour;
    // -1 means no transparent pen. A palette brush with BRUSH_NOCOLOR gives the same value, since
    // 0xFFFFFFFF as an int is -1.
    lock->transparentpen = want_pen && b->chunky ? int(b->transparent_colour) : -1;
    lock->palette = b->palette;
    auto fail = [&] {
        release_planes(&p);
        qmos_free(h);
        return nullptr;
    };
    if (b->bitmap) {
        if (!lock_bitmap(b->bitmap, read_only ? LOCK_READONLY : 0, &p.rgb)) return fail();
        lock->rgb = p.rgb.base;
        lock->rgbmodulo = p.rgb.pixels_per_row;
        lock->pixfmt = p.rgb.pixfmt;
        lock->bytesperpixel = p.rgb.bytes_per_pixel;
    } else {
        lock->pixfmt = 14;
        lock->bytesperpixel = 1;
    }
    // only the mask is locked when a brush has both
    if (qmBitmap *plane = b->mask ? b->mask : b->alpha) {
        uint8_t *base = nullptr;
        int bpr = 0;
        // lock_plane takes a write flag, the reverse of read_only.
        if (!(p.plane_token = lock_plane(plane, &base, &bpr, !read_only))) return fail();
        if (b->mask)
            lock->mask = base, lock->maskmodulo = bpr;
        else
            lock->alpha = base, lock->alphamodulo = bpr;
    }
    if (b->chunky) {
        uint8_t *base = nullptr;
        int bpr = 0;
        if (!(p.pen_token = lock_plane(b->chunky, &base, &bpr, !read_only))) return fail();
        lock->pens = base, lock->penmodulo = bpr;
    }
    // The handle joins the brush after the last plane is locked, so the fail path has nothing to
    // unlink. From here locked counts the handles on the chain.
    h->brush = b;
    h->next = b->locks;
    b->locks = h;
    b->locked++;
    return h;
}

void brush_unlock_planes(qmBrushLock *h) {
    if (!h) return;
    if (qmBrush *b = h->brush) {
        // Walks the links rather than the handles, so removing the first handle and removing a
        // later one are the same step.
        for (qmBrushLock **p = &b->locks; *p; p = &(*p)->next)
            if (*p == h) {
                *p = h->next;
                break;
            }
        b->locked--;
        release_planes(&h->planes);
    }
    // An orphaned handle comes straight here: its planes were released at shutdown and the brush
    // record may be gone.
    qmos_free(h);
}

int copy_pens(const uint8_t *pens, int row_length, int x, int y, int width, int height, qmBitmap **out) {
    // The pixels are allocated without asking for zeroing, as the loop below writes the full width
    // of each row.
    if (!image_size_ok(width, height) || !(*out = alloc_chunky(width, height, 0))) return ERR_ALLOCCHUNKY;
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(*out, &base, &bpr, 1);
    if (!t) {
        free_chunky(*out);
        *out = nullptr;
        return ERR_LOCKBMAP;
    }
    // Rows are copied one by one because the two row lengths may differ. With row_length 320, x 10
    // and y 2 the first row starts at byte 2 * 320 + 10 = 650. The rectangle is not checked
    // against the source, so the caller must keep it inside.
    for (int r = 0; r < height; ++r)
        std::memcpy(base + int64_t(r) * bpr, pens + int64_t(y + r) * row_length + x, size_t(width));
    unlock_plane(t);
    return 0;
}
