// The brush services plug-ins reach through the graphics host table: locking a brush's planes for
// direct access, a brush as ARGB pixels, brushes made from caller pixels, the video bitmaps of
// hardware brushes, and freeing a brush by id.
#include <cstring>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "gfx/pixfmt.h"
#include "libs/brush/brush_commands.h"
#include "libs/brush/brush_internal.h"
#include "media/image/image_export.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "plugins/host_hooks.h"
#include "plugins/image_source.h"

namespace {

// Looks the brush up without a script state; any lookup error simply becomes null for the plug-in.
qmBrush *find_plain(const qmPluginId *id) {
    qmBrush *b = nullptr;
    const qmidinfo i = {id->id, id->handle};
    return find_brush(nullptr, &i, &b, FB_HARDWARE) == 0 ? b : nullptr;
}

// The brush stays locked for the script until the plug-in releases the handle.
void *lock_brush(const qmPluginId *id, qmPluginBrushLock *lock, int read_only, int pens, int want_pen) {
    qmBrush *b = find_plain(id);
    // A brush that has only pens is handed out just when the caller said it can deal with pens;
    // otherwise it gets null.
    if (!b || (!b->bitmap && !(pens && b->chunky))) return nullptr;
    return brush_lock_planes(b, lock, read_only, want_pen);
}

void unlock_brush(void *handle) {
    brush_unlock_planes(static_cast<qmBrushLock *>(handle));
}

uint32_t *brush_pixels(const qmPluginId *id, int *width, int *height, int *opaque) {
    qmBrush *b = find_plain(id);
    if (!b || (!b->bitmap && !b->chunky)) return nullptr;
    *width = b->width, *height = b->height;
    *opaque = !b->mask && !b->alpha;
    // Pens are turned into colours through the brush's palette, with the transparent pen passed
    // along. Other brushes combine the bitmap with whichever of mask and alpha they have.
    if (b->chunky)
        return image_to_argb(nullptr, 0, 0, b->width, b->height, nullptr, nullptr, b->chunky, b->palette,
                             int(b->transparent_colour), -1, 0);
    return bitmap_to_argb_alpha(b->bitmap, b->mask, b->alpha, b->width, b->height);
}

int free_by_id(const qmPluginId *id) {
    const qmidinfo i = {id->id, id->handle};
    return free_brush(nullptr, &i, 1);
}

int from_pixels(qmPluginId *id, int width, int height, const qmPluginPixelDesc *desc) {
    qmidinfo i = {id->id, id->handle};
    const int err = brush_from_pixels(nullptr, &i, width, height, desc);
    // Creation may fill in a handle, which the plug-in needs to find its brush again. On failure
    // its id stays untouched.
    if (err == 0) id->handle = i.handle;
    return err;
}

void *map_hardware(qmPluginId *id, void *video) {
    qmidinfo i = {id->id, id->handle};
    void *r = hardware_brush_video_bitmap(&i, video);
    // Only the search by video bitmap produces an id; in the search by id the caller's own value
    // is left alone.
    if (r && video) id->id = i.id, id->handle = i.handle;
    return r;
}

// Copies rows of 8-bit pens into new palette pixels (cleared ones without rows). 0, 1648 or 1152.
int pens_from_rows(const uint8_t *pens, int modulo, int width, int height, qmBitmap **out) {
    if (pens) return copy_pens(pens, modulo, 0, 0, width, height, out);
    return (*out = alloc_chunky(width, height, 1)) ? 0 : ERR_ALLOCCHUNKY;
}

} // namespace

// Builds the parts in p, then hands them to new_brush_node as the last step. The description is
// checked before the old brush with this id is freed, so a bad one costs nothing; a failure after
// that point leaves the id without a brush.
int brush_from_pixels(qmVmState *L, qmidinfo *id, int width, int height, const qmPluginPixelDesc *d) {
    const bool pens = d->flags & 8;
    if (width <= 0 || height <= 0 || !image_size_ok(width, height))
        return pens ? ERR_ALLOCCHUNKY : ERR_BITMAP;
    // The modulo counts pixels from one row to the next: width 100 with modulo 128 skips 28 after
    // each row. It does not matter when no pixels are given.
    if (d->pixels && d->modulo < width) return ERR_WRONGUSAGE;
    if (pens && (d->depth < 1 || d->depth > 8)) return ERR_WRONGUSAGE;
    if ((d->flags & 4) && (!d->getimage || d->sourcewidth <= 0 || d->sourceheight <= 0))
        return ERR_WRONGUSAGE;
    if (int err = free_brush_for_new(L, id)) return err;
    qmBrushParts p = {};
    p.width = width, p.height = height, p.source_row_length = width;
    // Flag 2 says that transparentcolor is valid; without it the field is ignored.
    p.transparent_colour = (d->flags & 2) ? d->transparentcolor : BRUSH_NOCOLOR;
    // Undoes a half-built brush. It can be called at any stage because p starts zeroed, so parts
    // not made yet are null.
    auto fail = [&](int code) {
        free_image_parts(&p.bitmap, &p.mask, &p.alpha, &p.chunky, nullptr);
        qmos_free(p.palette);
        return code;
    };
    if (pens) {
        if (int err =
                pens_from_rows(static_cast<const uint8_t *>(d->pixels), d->modulo, width, height, &p.chunky))
            return err;
        // The table has 256 entries of four bytes whatever the depth. A caller that supplies a
        // palette must therefore provide all 1024 bytes, even for a depth of 4.
        if (!(p.palette = static_cast<uint32_t *>(qmos_alloc(1024, 1)))) return fail(ERR_MEM);
        if (d->palette) std::memcpy(p.palette, d->palette, 1024);
        p.depth = d->depth;
    } else if (d->pixels) {
        // Removing the top byte keeps a real colour from being negative, so -1 can mean no
        // transparent colour.
        const int transparent = (d->flags & 2) ? int(d->transparentcolor & 0xFFFFFF) : -1;
        if (int err = argb_to_bitmap_parts(static_cast<const uint32_t *>(d->pixels), transparent, width,
                                           height, d->modulo, nullptr, (d->flags & 1) ? ARGB_PARTS_ALPHA : 0,
                                           &p.bitmap, &p.mask, (d->flags & 1) ? &p.alpha : nullptr))
            return err;
        // Either transparency plane raises the depth to 32; plain colours count as 24.
        p.depth = (p.mask || p.alpha) ? 32 : 24;
    } else {
        // an empty picture, as the empty pens are
        if (!(p.bitmap = alloc_bitmap(width, height, BMF_CLEAR, nullptr))) return ERR_BITMAP;
        p.depth = 24;
    }
    if (d->flags & 4) {
        // the brush is redrawn from the caller's source at every new size, as vector brushes are
        p.image_source = image_source_new_custom(d->userdata, d->getimage, d->freeimage, d->transformimage,
                                                 nullptr, d->sourcewidth, d->sourceheight, 0, 0);
        if (!p.image_source) return fail(ERR_MEM);
        p.kind = BRUSHKIND_VECTOR;
    }
    // Until this succeeds the parts belong to this function, so a failure has to release the image
    // source as well as the planes and palette.
    if (int err = new_brush_node(id, &p, nullptr)) {
        if (p.image_source) {
            // the caller keeps its user data when no brush was made
            p.image_source->handle = nullptr;
            image_source_release(p.image_source);
        }
        return fail(err);
    }
    return 0;
}

// Works in two directions: with a video bitmap it finds the hardware brush that owns it and writes
// that brush's id, without one it finds the brush by id and returns its video bitmap.
void *hardware_brush_video_bitmap(qmidinfo *id, void *video) {
    for (qmBrush *b = brush_list; b; b = b->next) {
        if (video) {
            if (b->hardware && b->bitmap && b->bitmap->video && b->bitmap->inner == video) {
                *id = b->header.id;
                return video;
            }
            continue;
        }
        // Both the number and the handle must match, and brushes waiting to be freed are passed
        // over.
        if (b->header.id.id != id->id || b->header.id.handle != id->handle || b->pending_free) continue;
        // The first match settles the result: a brush that is not a hardware brush gives null,
        // without the error number set below.
        return b->hardware && b->bitmap && b->bitmap->video ? b->bitmap->inner : nullptr;
    }
    if (!video && !id->handle) set_error_number(id->id);
    return nullptr;
}

void brush_install_host_services() {
    // The entries are assigned by position, so their order must follow the fields of
    // host_brush_hooks.
    host_brush_hooks = {lock_brush, unlock_brush, brush_pixels, free_by_id, from_pixels, map_hardware};
}
