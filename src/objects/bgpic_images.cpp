// Making the logical and shown image sets of background pictures, filling transparent pictures, the
// start-up realisation of declared pictures and the display buffers of a shown picture.
#include "objects/bgpic_images.h"

#include <cstring>

#include "display/geometry.h"
#include "display/positions.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/adapter_call.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "layers/layer_state.h"
#include "media/image/image_export.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "plugins/image_source.h"

// Builds the bitmaps, masks, alpha channels and palette pixels a background picture needs at a
// given size, and keeps its three image sets consistent. New images come from the loaded set by
// scaling, from the fill settings, or from an image source, and build_sized_image_set chooses
// between these. The loaded, logical and shown sets may hold the same handles, so code that frees
// one set first compares its handles with the others. Replacement images are mostly built before
// old ones are freed, which keeps the picture usable when a build fails. The display functions
// then carry the shown set into buffers, scale factors and layers.
qmBGPicBrushHooks bgpic_brush_hooks = {};
qmBGPicDisplayHooks bgpic_display_hooks = {};

namespace {

// Takes the address of each slot, so it must be given only sets whose handles are not shared. Sets
// that may share handles go through the comparing loops further down instead.
void free_set(qmImageSet *s) {
    free_image_parts(&s->bitmap, &s->mask, &s->alpha, &s->chunky, nullptr);
}

// The first texture use copies the brush's images, its mask and alpha channel too, into the fill
// settings: the picture keeps its texture when the brush goes.
int load_texture(qmVmState *L, qmBGPicFill *fill) {
    // Either handle marks the cache as filled, so later calls keep the first copy even if the
    // brush has changed since. bgpic_fill_texture drops the cache first when it needs a fresh
    // copy.
    if (fill->texture_bitmap || fill->texture_chunky) return 0;
    qmBrushView b = {};
    if (int err = bgpic_find_brush(L, &fill->texture_brush, &b)) return err;
    qmImageSet t = {};
    uint32_t *palette = nullptr;
    // The palette is requested only for a brush with palette pixels, so texture_palette stays null
    // for an RGB texture. The fill settings are written after the copy has succeeded, so a failed
    // copy leaves the cache empty and the next call tries again.
    if (int err = copy_image_set(b.bitmap, b.mask, b.alpha, b.chunky, b.chunky ? b.palette : nullptr, 0, 0,
                                 b.width, b.height, 0, 0, nullptr, nullptr, &t.bitmap, &t.mask, &t.alpha,
                                 &t.chunky, &palette))
        return err;
    fill->texture_bitmap = t.bitmap, fill->texture_chunky = t.chunky, fill->texture_palette = palette;
    fill->texture_mask = t.mask, fill->texture_alpha = t.alpha;
    fill->texture_width = b.width, fill->texture_height = b.height;
    return 0;
}

// Describes one tiling run from the cached texture. The caller passes either an RGB target or a
// one-channel plane, and the unused one is null. Offset and tile size come from the fill settings,
// so two runs with the same fill line up pixel for pixel.
void tile(qmBitmap *target, qmBitmap *plane, const void *texture, qmBitmap *texture_pens,
          const qmBGPicFill *fill, int width, int height) {
    qmTileJob job = {};
    job.target = target;
    job.target_plane = plane;
    job.width = width, job.height = height;
    job.texture = texture;
    job.texture_pens = texture_pens;
    job.palette = fill->texture_palette;
    job.start_x = fill->texture_x, job.start_y = fill->texture_y;
    job.tile_width = fill->texture_width, job.tile_height = fill->texture_height;
    tile_texture(&job);
}

// An RGB target tiled with a texture that has an alpha channel or a mask: the tiles are laid over black
// through their alpha channel, or else through their mask. 0, 1522 or 1564.
int tile_through_transparency(qmBitmap *target, const qmBGPicFill *fill, int width, int height) {
    const int tw = fill->texture_width, th = fill->texture_height;
    // opacity may point at the alpha channel cached in the fill, which must survive this call.
    // from_mask records a plane made here, and that is the one done() frees.
    qmBitmap *opacity = fill->texture_alpha, *from_mask = nullptr, *tiles = nullptr, *plane = nullptr;
    auto done = [&](int code) {
        free_image_parts(&tiles, nullptr, &plane, nullptr, nullptr);
        if (from_mask) free_alpha(from_mask);
        return code;
    };
    if (!opacity) {
        if (!(from_mask = alloc_alpha(tw, th, 1, nullptr, 0))) return done(ERR_ALLOCALPHA);
        // Turns the mask into an alpha plane with 255 as its value for visible pixels, so that one
        // blending path serves both kinds of transparency.
        mask_to_plane(fill->texture_mask, 0, 0, from_mask, 0, 0, tw, th, 255);
        opacity = from_mask;
    }
    if (!(tiles = alloc_bitmap(width, height, 0, nullptr))) return done(ERR_BITMAP);
    if (!(plane = alloc_alpha(width, height, 0, nullptr, 0))) return done(ERR_ALLOCALPHA);
    // Colour and opacity are tiled separately but with the same offset and tile size, so each
    // tiled pixel meets its own opacity in the blend below. The opacity plane travels in the pens
    // argument because it too holds one value per pixel.
    tile(tiles, nullptr, fill->texture_bitmap, fill->texture_chunky, fill, width, height);
    tile(nullptr, plane, nullptr, opacity, fill, width, height);
    // The blend mixes with what is already in the target, so it has to be black first. A
    // half-opaque white texture pixel therefore ends up mid grey.
    fill_bitmap_rect(target, 0, 0, width, height, 0);
    blit_bitmap_alpha(tiles, 0, 0, target, 0, 0, width, height, plane);
    return done(0);
}

// True if either kind of transparency is cached. It is meaningful only after load_texture, since
// an unloaded fill has both handles null.
bool texture_transparent(const qmBGPicFill *fill) {
    return fill->texture_alpha || fill->texture_mask;
}

// 0, or the error of a texture laid through its transparency.
int fill_target(qmBitmap *bitmap, qmBitmap *pens, const qmBGPicFill *fill, int width, int height) {
    // Goes by fill_type alone, so a texture fill must have been through load_texture before it
    // gets here. Any type other than texture or gradient, FILL_NONE included, paints the solid
    // colour.
    switch (fill->fill_type) {
    case FILL_TEXTURE:
        // palette pixels take the pens as they are
        if (bitmap && texture_transparent(fill))
            return tile_through_transparency(bitmap, fill, width, height);
        tile(bitmap, pens, fill->texture_bitmap, fill->texture_chunky, fill, width, height);
        return 0;
    case FILL_GRADIENT: fill_bitmap_gradient(bitmap, 0, 0, width, height, &fill->gradient); return 0;
    // The top byte is dropped so that only the RGB part is painted: 0xFF336699 becomes 0x336699.
    default: fill_bitmap_rect(bitmap, 0, 0, width, height, fill->colour & 0xFFFFFF); return 0;
    }
}

} // namespace

// The view is zeroed before the lookup. Without a hook, an id given by handle yields
// ERR_FINDARRAY, while a numbered one has its number stored for the error report and yields
// ERR_FINDBRUSH.
int bgpic_find_brush(qmVmState *L, const qmidinfo *id, qmBrushView *out) {
    *out = {};
    if (bgpic_brush_hooks.find) return bgpic_brush_hooks.find(L, id, out);
    if (id->handle) return ERR_FINDARRAY;
    set_error_number(id->id);
    return ERR_FINDBRUSH;
}

int fill_image_build(qmVmState *L, const uint32_t *pixels, qmBGPicFill *fill, int transparent_colour, int width,
                     int height, int row_length, qmBitmap **out_bitmap, qmBitmap **out_mask, qmBitmap **alpha,
                     qmBitmap **out_chunky, int make_alpha) {
    *out_bitmap = *out_mask = nullptr;
    if (out_chunky) *out_chunky = nullptr;
    // Ownership of a handed-in alpha channel moves to al here and the caller's slot is cleared.
    // From now on fail() frees it, even when the size check is what fails, so a caller must not
    // use its old copy of the handle after an error.
    qmBitmap *bm = nullptr, *mask = nullptr, *al = alpha ? *alpha : nullptr;
    if (alpha) *alpha = nullptr;
    auto fail = [&](int code) {
        free_image_parts(&bm, &mask, &al, nullptr, nullptr);
        return code;
    };
    if (!image_size_ok(width, height)) return fail(ERR_BITMAP);
    if (pixels) {
        // An alpha channel is made from the pixels only when make_alpha is set and none was handed
        // in. A handed-in channel takes precedence over the alpha bytes.
        if (int err = argb_to_bitmap_parts(pixels, transparent_colour, width, height, row_length, nullptr,
                                           make_alpha && !al ? ARGB_PARTS_ALPHA : 0, &bm, &mask,
                                           make_alpha && !al ? &al : nullptr))
            return fail(err);
        // Nothing has to be composed when there is no fill or the picture has no transparent
        // parts. The converted images go out as they are, together with the alpha channel if the
        // caller gave a slot for it.
        if (!fill || fill->fill_type == FILL_NONE || (!mask && !al)) {
            *out_bitmap = bm, *out_mask = mask;
            if (alpha) *alpha = al;
            return 0;
        }
    }
    // Without pixels the fill is the only source of an image, so missing fill settings are an
    // error.
    if (!fill) return fail(ERR_BITMAP);
    if (fill->fill_type == FILL_TEXTURE)
        if (int err = load_texture(L, fill)) return fail(err);
    qmBitmap *target = nullptr, *pens = nullptr;
    // Palette pixels come out only for a pure fill with a palette texture. As soon as there are
    // pixels to lay on top, the target has to be an RGB bitmap, and the texture is converted
    // through its palette.
    if (!pixels && fill->fill_type == FILL_TEXTURE && fill->texture_chunky) {
        if (!(pens = alloc_chunky(width, height, 0))) return fail(ERR_ALLOCCHUNKY);
    } else if (!(target = alloc_bitmap(width, height, 0, nullptr))) {
        return fail(ERR_BITMAP);
    }
    if (int err = fill_target(target, pens, fill, width, height)) {
        free_image_parts(&target, nullptr, nullptr, &pens, nullptr);
        return fail(err);
    }
    // The picture goes on top of the finished fill. The alpha channel wins over the mask when both
    // exist, and afterwards the picture's own parts are freed because the target already contains
    // their effect.
    if (pixels) {
        if (al)
            blit_bitmap_alpha(bm, 0, 0, target, 0, 0, width, height, al);
        else
            blit_bitmap_masked(bm, 0, 0, target, 0, 0, width, height, mask);
        free_image_parts(&bm, &mask, &al, nullptr, nullptr);
    }
    *out_bitmap = target;
    if (out_chunky)
        *out_chunky = pens;
    else if (pens)
        free_chunky(pens);
    return 0;
}

// Works in three ways: with no word buffer it fills the bitmap or palette pixels directly, a
// transparent texture is composed on a temporary bitmap and copied out, and an opaque one is tiled
// straight into the words. The first two go through fill_target, so fill_type must be FILL_TEXTURE
// for the texture to be used.
int bgpic_fill_texture(qmVmState *L, qmBGPicFill *fill, qmBitmap *rgb, int width, int height, qmBitmap *chunky,
                       uint32_t *target, int reuse) {
    // An empty area returns before the cache is touched, so an earlier texture copy stays as it
    // was.
    if (width <= 0 || height <= 0) return 0;
    if (!reuse) bgpic_fill_free_texture(fill);
    if (int err = load_texture(L, fill)) return err;
    if (!target) {
        // palette pixels take pens only from a palette texture: its pens mean nothing in another palette
        if (chunky && !rgb && !fill->texture_chunky) return 0;
        return fill_target(chunky ? nullptr : rgb, chunky, fill, width, height);
    }
    if (texture_transparent(fill)) {
        // laid over black as on a bitmap, then handed over as words
        qmBitmap *laid = alloc_bitmap(width, height, 0, nullptr);
        if (!laid) return ERR_BITMAP;
        uint32_t *argb = nullptr;
        int format = 0;
        int err = fill_target(laid, nullptr, fill, width, height);
        if (!err) err = read_bitmap_argb(laid, 0, 0, width, height, &format, &argb);
        // The copy assumes rows packed at exactly width words, so target must hold width * height
        // of them: 320 x 200 takes 256000 bytes. The casts make the product 64-bit on 64-bit
        // platforms before it can overflow an int.
        if (!err) std::memcpy(target, argb, size_t(width) * size_t(height) * 4);
        qmos_free(argb);
        free_bitmap(laid);
        return err;
    }
    qmTileJob job = {};
    job.target = target, job.raw = 1;
    job.width = width, job.height = height;
    job.start_x = fill->texture_x, job.start_y = fill->texture_y;
    job.tile_width = fill->texture_width, job.tile_height = fill->texture_height;
    uint32_t *argb = nullptr;
    // A palette texture is tiled from its pens with its palette giving the colours. An RGB texture
    // is first read out as ARGB words, with its own width as the row length.
    if (fill->texture_chunky) {
        job.texture_pens = fill->texture_chunky, job.palette = fill->texture_palette;
    } else {
        int format = 0;
        if (int err = read_bitmap_argb(fill->texture_bitmap, 0, 0, fill->texture_width, fill->texture_height,
                                       &format, &argb))
            return err;
        job.texture = argb, job.texture_ppr = fill->texture_width;
    }
    tile_texture(&job);
    qmos_free(argb);
    return 0;
}

int build_sized_image_set(qmVmState *L, int image_type, const qmImageSet *loaded, qmImageSource *source,
                          int loaded_width, int loaded_height, qmBGPicFill *fill, int width, int height,
                          int smooth, qmImageSet *out) {
    *out = {};
    // one maximum image size, checked in 64 bits before anything is allocated
    if (!image_size_ok(width, height)) return loaded->chunky ? ERR_ALLOCCHUNKY : ERR_BITMAP;
    // Callers pass the loaded set, not the current logical one, so repeated size changes do not
    // add up scaling losses. Shrinking and enlarging again starts from the original pixels each
    // time.
    if (image_type == IMAGETYPE_RASTER)
        return scale_image_set(loaded->bitmap, loaded->mask, loaded->alpha, loaded->chunky, 0, 0, nullptr,
                               nullptr, loaded_width, loaded_height, width, height, smooth, nullptr,
                               &out->bitmap, &out->mask, &out->alpha, &out->chunky);
    // Without an image source the picture consists of its fill alone, so gradients, textures and
    // plain colours are drawn anew at the new size instead of being scaled. The -1 means no
    // transparent colour.
    if (!source)
        return fill_image_build(L, nullptr, fill, -1, width, height, width, &out->bitmap, &out->mask,
                                nullptr, &out->chunky);
    int sw = 0, sh = 0;
    image_source_size(source, &sw, &sh);
    // Checked before the divisions below, which need a source size above zero.
    if (sw <= 0 || sh <= 0) return ERR_TFIMAGE;
    // A pure scaling matrix from the source's size to the wanted one. A 100 x 50 source wanted at
    // 300 x 100 gives {3, 0, 0, 2}.
    const double m[4] = {double(width) / sw, 0, 0, double(height) / sh};
    int w = width, h = height, drawn = 0, row = 0;
    void *pixels = nullptr;
    if (int err = image_source_transform(L, source, m, 0, 0, &w, &h, nullptr, &pixels, nullptr, &drawn, nullptr,
                                         &row))
        return err;
    // The transform may change w and h, and a result of another size is rejected because callers
    // record the requested width and height for the set.
    if (!drawn || !pixels || w != width || h != height) return ERR_TFIMAGE;
    // the picture's own alpha channel, unless the fill settings put it onto its fill
    if (int err = argb_to_bitmap_parts(static_cast<const uint32_t *>(pixels), -1, w, h, row, nullptr,
                                       ARGB_PARTS_ALPHA, &out->bitmap, nullptr, &out->alpha))
        return err;
    // With no fill, or with a fully opaque result, the rendered images are the answer, and any
    // alpha channel goes to the caller.
    if (!fill || fill->fill_type == FILL_NONE || !out->alpha) return 0;
    qmBitmap *filled = nullptr;
    if (int err = fill_image_build(L, nullptr, fill, -1, w, h, w, &filled, &out->mask, nullptr, nullptr)) {
        free_set(out);
        return err;
    }
    // The rendered picture is blended onto the fill, then its own parts are freed and the composed
    // bitmap takes their place. The transparency is used up by the blend and no longer belongs to
    // the set.
    blit_bitmap_alpha(out->bitmap, 0, 0, filled, 0, 0, w, h, out->alpha);
    free_set(out);
    out->bitmap = filled;
    return 0;
}

int bgpic_scale_to(qmVmState *L, qmBGPic *pic, int width, int height, int smooth) {
    // Resolves a side given as KEEPASPRAT to real pixels first, so the comparison below and the
    // image build see final sizes. An unchanged logical size ends the call without touching any
    // set.
    if (int err = keep_aspect(pic->logical_width, pic->logical_height, &width, &height)) return err;
    if (width == pic->logical_width && height == pic->logical_height) return 0;
    qmImageSet set = {};
    if (int err = build_sized_image_set(L, pic->image_type, &pic->loaded, pic->image_source, pic->loaded_width,
                                        pic->loaded_height, &pic->fill, width, height, smooth, &set))
        return err;
    // the new images exist: only now do the old ones go
    bgpic_free_scaled_sets(pic);
    // Both sets now hold the same handles, so a display that needs its own scaled size must build
    // a separate shown set afterwards.
    pic->logical = pic->shown = set;
    pic->logical_width = pic->shown_width = width;
    pic->logical_height = pic->shown_height = height;
    return 0;
}

int bgpic_update_from_loaded(qmVmState *L, qmBGPic *pic, const qmImageSet *set, int take) {
    (void)L;
    // pic->loaded itself is not written here. The caller must already have stored the loaded size,
    // because scaling reads loaded_width and loaded_height as the size of the images in set.
    pic->modified = 1; // a transition emulating this picture composes it again
    // Both answers are taken before any handle changes, since they decide below which sets are
    // rebuilt and which merely share.
    const bool logical_sep = bgpic_logical_separate(pic);
    const bool shown_sep = bgpic_shown_separate(pic);
    // a set that shares the loaded pixels picks up a mask or alpha channel drawn into them
    if (!logical_sep) {
        if (!pic->logical.mask) pic->logical.mask = pic->loaded.mask;
        if (!pic->logical.alpha) pic->logical.alpha = pic->loaded.alpha;
    }
    if (!shown_sep) {
        if (!pic->shown.mask) pic->shown.mask = pic->loaded.mask;
        if (!pic->shown.alpha) pic->shown.alpha = pic->loaded.alpha;
    }
    // Scales from the given set with smoothing off, whatever setting an earlier bgpic_scale_to
    // used.
    auto scaled = [&](int w, int h, qmImageSet *out) {
        return scale_image_set(set->bitmap, set->mask, set->alpha, set->chunky, 0, 0, nullptr, nullptr,
                               pic->loaded_width, pic->loaded_height, w, h, 0, nullptr, &out->bitmap, &out->mask,
                               &out->alpha, &out->chunky);
    };
    // the handles of a set that are its own (shared ones belong to the set they came from)
    auto free_own = [&](qmImageSet *s, const qmImageSet *a, const qmImageSet *b) {
        // The three arrays use the same order, bitmap, mask, alpha, palette pixels, and free_kind
        // must match it because each kind has its own free function. The slots are not cleared, so
        // callers overwrite the set right after.
        qmBitmap **slots[4] = {&s->bitmap, &s->mask, &s->alpha, &s->chunky};
        qmBitmap *const sa[4] = {a->bitmap, a->mask, a->alpha, a->chunky};
        qmBitmap *const sb[4] = {b->bitmap, b->mask, b->alpha, b->chunky};
        using FreeFn = void (*)(qmBitmap *);
        static const FreeFn free_kind[4] = {free_bitmap, free_mask, free_alpha, free_chunky};
        for (int i = 0; i < 4; i++)
            if (*slots[i] && *slots[i] != sa[i] && *slots[i] != sb[i]) free_kind[i](*slots[i]);
    };
    // A separate logical set means everything scaled is rebuilt from the given set. Both new sets
    // are made before any old one is freed, so an error returns with the old images still in
    // place.
    if (logical_sep) {
        qmImageSet n = {};
        if (int err = scaled(pic->logical_width, pic->logical_height, &n)) return err;
        qmImageSet n_shown = {};
        if (shown_sep) {
            if (int err = scaled(pic->shown_width, pic->shown_height, &n_shown)) {
                free_set(&n);
                return err;
            }
        }
        const qmImageSet old_logical = pic->logical;
        // The shown set goes first and skips handles it shares with the old logical set. Those are
        // freed once by the next line, unless they belong to the loaded set.
        if (shown_sep) free_own(&pic->shown, &old_logical, &pic->loaded);
        free_own(&pic->logical, &pic->loaded, &pic->loaded);
        pic->logical = n;
        // A shown set that is not separate follows the logical one, so it takes the same new
        // handles and also its size.
        pic->shown = shown_sep ? n_shown : n;
        if (!shown_sep) pic->shown_width = pic->logical_width, pic->shown_height = pic->logical_height;
        return 0;
    }
    // Here the logical set shares the loaded images. With take it adopts the replacements, and
    // without take its handles still refer to the images that were changed in place, so only a
    // separate shown set needs work.
    if (take) {
        pic->logical = *set;
        if (!shown_sep) {
            pic->shown = *set;
            return 0;
        }
    } else if (!shown_sep) {
        return 0;
    }
    qmImageSet n = {};
    if (int err = scaled(pic->shown_width, pic->shown_height, &n)) return err;
    // Runs after the logical set has its final handles, so images now held there are spared. The
    // new shown images already exist, so the old ones can go.
    free_own(&pic->shown, &pic->logical, &pic->loaded);
    pic->shown = n;
    return 0;
}

int bgpics_realize(qmVmState *L) {
    // Pictures without a source, or whose source offers no pixels, are passed over. An error stops
    // the walk, and the pictures handled before it keep their finished images.
    for (qmBGPic *pic = bgpic_list; pic; pic = pic->next) {
        qmImageSource *src = pic->image_source;
        if (!src) continue;
        const auto *pixels = static_cast<const uint32_t *>(image_source_pixels(src));
        if (!pixels) continue;
        qmBitmap *bm = nullptr, *mask = nullptr, *alpha = pic->loaded.alpha;
        // the alpha channel stays the loaded one: fill_image_build takes it over only to draw onto a fill
        qmBitmap *alpha_in = alpha;
        if (int err = fill_image_build(L, pixels, &pic->fill, pic->transparent_pen, pic->loaded_width,
                                       pic->loaded_height, pic->source_row_length, &bm, &mask, &alpha_in,
                                       nullptr)) {
            // the alpha channel was freed with the failed build
            if (alpha) pic->loaded.alpha = pic->logical.alpha = pic->shown.alpha = nullptr;
            return err;
        }
        // Done after the build, which still reads the source's pixels. A non-raster source that
        // does not own its pixels is kept, because build_sized_image_set needs it to render other
        // sizes.
        if (pic->image_type == IMAGETYPE_RASTER || image_source_owns_pixels(src)) {
            image_source_release(src);
            pic->image_source = nullptr;
        }
        const qmImageSet set = {bm, mask, alpha_in, pic->loaded.chunky};
        // The three sets start out sharing one group of handles. Separate ones arise only when the
        // picture or its display is scaled.
        pic->loaded = pic->logical = pic->shown = set;
        pic->logical_width = pic->loaded_width;
        pic->logical_height = pic->loaded_height;
        // A picture that kept a mask or alpha channel counts as 32 bits deep. One drawn onto its
        // fill has neither left and counts as 24.
        pic->depth = mask || alpha_in ? 32 : 24;
        pic->target_type = 0, pic->frame = 0, pic->target = nullptr;
    }
    return 0;
}

int display_alloc_buffers(displayarrayinfo *d, qmBGPic *pic) {
    // The old buffers go before the new ones are made, so after a failure the display has none and
    // must not be drawn to until a later call succeeds.
    free_image_parts(&d->back_bitmap, nullptr, nullptr, &d->back_pens, nullptr);
    free_image_parts(&d->work_bitmap, nullptr, nullptr, &d->work_pens, nullptr);
    const int w = pic->shown_width, h = pic->shown_height, chunky = pic->shown.chunky != nullptr;
    if (!image_size_ok(w, h)) return chunky ? ERR_ALLOCCHUNKY : ERR_BITMAP;
    // Buffers match the kind of the shown set: palette pixels if it has them, otherwise an RGB
    // bitmap. If the second allocation fails the first is undone, so the pair exists together or
    // not at all.
    if (int err = alloc_chunky_or_bitmap(w, h, chunky, &d->back_bitmap, &d->back_pens)) return err;
    if (int err = alloc_chunky_or_bitmap(w, h, chunky, &d->work_bitmap, &d->work_pens)) {
        free_image_parts(&d->back_bitmap, nullptr, nullptr, &d->back_pens, nullptr);
        return err;
    }
    blit_rect_copy(pic->shown.bitmap, pic->shown.chunky, 0, 0, d->back_bitmap, d->back_pens, 0, 0, w, h);
    // The work buffer also starts with the picture when the finished frame is scaled. With layer
    // scaling, or no scaling, it is left without a copy.
    if (d->scaled_width > 0 && !d->layer_scale)
        blit_rect_copy(pic->shown.bitmap, pic->shown.chunky, 0, 0, d->work_bitmap, d->work_pens, 0, 0, w, h);
    return display_buffers_to_adapter(d, w, h, pic->depth);
}

int display_buffers_to_adapter(displayarrayinfo *d, int width, int height, int depth) {
    const qmPluginInfo *ad = gfx_display_adapter();
    if (!ad || !d->platform_data) return 0;
    using ChangeBufferSizeFn = int (*)(void *, int, int, int, const qmTagItem *);
    // The list ends with the {0, 0} entry and lives on the stack, so it is valid only during the
    // call.
    const qmTagItem tags[] = {{1, depth}, {0, 0}};
    return gfxa::call<ChangeBufferSizeFn>(ad->ChangeBufferSize, d->platform_data, width, height, 0, tags);
}

int bgpic_rescale_for_display(qmVmState *L, displayarrayinfo *d, qmBGPic *pic, int reallocate) {
    // Built first, so an error here returns with the old shown set, its size and the scale factors
    // unchanged.
    qmImageSet set = {};
    if (int err = build_sized_image_set(L, pic->image_type, &pic->loaded, pic->image_source, pic->loaded_width,
                                        pic->loaded_height, &pic->fill, d->scaled_width, d->scaled_height,
                                        d->smooth_scale, &set))
        return err;
    // the handles of the old shown set that neither the logical nor the loaded set holds
    using FreeFn = void (*)(qmBitmap *);
    static const FreeFn free_kind[4] = {free_bitmap, free_mask, free_alpha, free_chunky};
    const qmImageSet &s = pic->shown, &g = pic->logical, &l = pic->loaded;
    qmBitmap *const shown[4] = {s.bitmap, s.mask, s.alpha, s.chunky};
    qmBitmap *const logical[4] = {g.bitmap, g.mask, g.alpha, g.chunky};
    qmBitmap *const loaded[4] = {l.bitmap, l.mask, l.alpha, l.chunky};
    // Frees what the shown set alone holds. If shown has bitmap A and mask B while logical has A
    // and C, only B is freed.
    for (int i = 0; i < 4; i++)
        if (shown[i] && shown[i] != logical[i] && shown[i] != loaded[i]) free_kind[i](shown[i]);
    pic->shown = set;
    pic->shown_width = d->scaled_width, pic->shown_height = d->scaled_height;
    // Must come before the layers are placed, as their new positions depend on these factors.
    display_set_scale_factors(d, pic->logical_width, pic->logical_height);
    // A failure from here on is reported with the new shown set already in place.
    if (reallocate)
        if (int err = display_alloc_buffers(d, pic)) return err;
    // the layers of the picture are placed anew for the new scale factors
    return layers_retransform_all(L, d, pic);
}

// Tells three modes apart. Layer scaling rebuilds the shown set if its size differs, auto scaling
// leaves the picture alone and scales its shape, and with neither, or without a valid scaled size,
// the factors are reset.
int display_update_scale(qmVmState *L, displayarrayinfo *d, qmBGPic *pic) {
    const bool scaled = d->scaled_width > 0 && d->scaled_height > 0;
    if (d->layer_scale && scaled) {
        // Passes 0 for reallocate, so the display's buffers keep their old size here. If the shown
        // set already fits, the code falls through and just refreshes the factors.
        if (d->scaled_width != pic->shown_width || d->scaled_height != pic->shown_height)
            return bgpic_rescale_for_display(L, d, pic, 0);
    } else if (!(d->auto_scale && scaled)) {
        display_reset_scale_factors(d);
        return 0;
    }
    // bitmap scaling keeps the picture and scales the finished frame; the picture's shape follows in
    // the display code's scaled-shape slots
    display_set_scale_factors(d, pic->logical_width, pic->logical_height);
    if (d->layer_scale) return 0;
    return display_scale_bgpic_shape(pic, d);
}

void display_output_save(displayarrayinfo *d, qmOutputSave *saved) {
    // The values are listed in the field order of qmOutputSave, so a change to that struct must be
    // made here too. A null saved skips the copy but still resets the output to the display.
    if (saved)
        *saved = {d->out_bitmap, d->out_mask, d->out_alpha, d->out_pens,
                  d->out_palette, d->out_kind, d->out_video, d->out_depth};
    d->out_bitmap = d->out_mask = d->out_alpha = d->out_pens = nullptr;
    d->out_palette = nullptr;
    d->out_kind = OUTPUT_DISPLAY;
    d->out_video = d->out_depth = 0;
}

// Puts back what display_output_save stored. Nested pairs work if each has its own qmOutputSave
// and they are undone in reverse order.
void display_output_restore(displayarrayinfo *d, const qmOutputSave *s) {
    d->out_bitmap = s->bitmap, d->out_mask = s->mask, d->out_alpha = s->alpha, d->out_pens = s->pens;
    d->out_palette = s->palette;
    d->out_kind = s->kind, d->out_video = s->video, d->out_depth = s->depth;
}

void bgpic_images_install() {
    // Drawing changes the loaded images in place, so the hook passes the loaded set with take 0
    // and only separately scaled sets are rebuilt.
    output_hooks.bgpic_update_from_loaded = [](qmVmState *L, qmBGPic *pic) {
        const qmImageSet set = pic->loaded;
        return bgpic_update_from_loaded(L, pic, &set, 0);
    };
}
