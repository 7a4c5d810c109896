// Building anims: one frame decoded from an anim file, frames brought to an anim's current size, and
// the builder that makes an anim's frames from a brush or still picture cut into a grid, or from an
// anim file (decoded at once, or kept on disk and decoded when a frame is needed).
#include "anims/anim_build.h"

#include <cstring>
#include <string>

#include "anims/anim_load.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/pixfmt.h"
#include "layers/render_object.h"
#include "media/anim/anim_decoder.h"
#include "media/image/image_export.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/kept_names.h"
#include "text/engine/text_objects.h"

// Turns a qmFramesRequest into an array of frame records and hands that array to a new anim or,
// through the hooks, to a sprite. The builder settles frame count, size, depth and transparent pen
// for the source kind, fills the records by copying images or by calling decode_anim_frame, and
// transfers ownership last. A decoder in the request belongs to the caller until the builder
// clears that field, which happens only once the new object has accepted it. When an anim's size
// changes, a vector frame is drawn again from its image source, while other frames have their
// images scaled.
qmSpriteBuildHooks sprite_build_hooks = {};

// Works on a local record and assigns it to *frame as the last step, so a failure leaves the
// caller's record untouched. The record must come in without images, since the assignment
// overwrites its pointers without freeing them. Only the delay and, unless the file supplies a
// pen, the preset transparent pen carry over.
int decode_anim_frame(const qmDecodeFrameRequest *r, int n, qmFrame *frame) {
    uint32_t *palette = nullptr;
    int depth = 0, pen = -1;
    qmImageSource *source = nullptr;
    // a frame copied into bitmaps at once is read on the decoder's canvas, not from a copy of it
    const bool lent = !r->load_palette && !r->keep_loader_data && anim_decoder_can_view(r->decoder);
    // Lent pixels stay the decoder's property and must not go to anim_decoder_free_frame; a loaded
    // buffer must be freed once or moved into the record.
    void *pixels = lent
                       ? const_cast<uint32_t *>(anim_decoder_view_frame(r->decoder, n, &pen))
                       : anim_decoder_load_frame(r->decoder, n, r->load_alpha,
                                                 r->load_palette ? &palette : nullptr, &depth, &pen, &source);
    if (!pixels) {
        qmos_free(palette);
        return ERR_LOADFRAME;
    }
    qmFrame made = {};
    made.transparent_pen = frame->transparent_pen;
    // Undoes what the steps so far have made. It may run only while this function still owns the
    // pixels, so no step below calls it after they were freed or moved to loader_data.
    auto fail = [&](int code) {
        if (!lent) anim_decoder_free_frame(r->decoder, pixels);
        qmos_free(palette);
        image_source_release(source);
        free_image_parts(&made.bitmap, &made.mask, &made.alpha, &made.chunky, nullptr);
        return code;
    };
    auto named = [&](int code) {
        set_error_string(r->file ? r->file : "");
        return fail(code);
    };
    if (r->load_palette) {
        if (!palette) return named(ERR_NOPALETTE);
        // A depth outside 1 to 8 counts as 8, which allows 256 pens. At depth 4 a preset pen of 15
        // passes and 16 ends in ERR_PENRANGE; -1 means no transparent pen and skips the test.
        if (depth < 1 || depth > 8) depth = 8;
        if (r->load_transparency) {
            if (pen < 0) return named(ERR_NOTRANSPARENCY);
            made.transparent_pen = pen;
        } else if (made.transparent_pen != -1 &&
                   (made.transparent_pen < 0 || made.transparent_pen >= (1 << depth))) {
            return fail(ERR_PENRANGE);
        }
        if (int err = copy_pens(static_cast<const uint8_t *>(pixels), r->width, 0, 0, r->width, r->height,
                                &made.chunky))
            return fail(err);
        // The pens now live in made.chunky, so the buffer goes back even when keep_loader_data is
        // set: palette frames do not keep loader pixels.
        anim_decoder_free_frame(r->decoder, pixels);
        made.palette = palette;
        made.depth = depth;
    } else {
        // Without a palette, a pen of -2 is the only result that satisfies load_transparency. It
        // leads to an alpha channel below, not to a mask.
        if (r->load_transparency && pen != -2) return named(ERR_NOTRANSPARENCY);
        const auto *argb = static_cast<const uint32_t *>(pixels);
        if (r->load_alpha || pen == -2) {
            made.alpha = alpha_from_argb(argb, r->width, r->height, r->width);
            if (!made.alpha) return fail(ERR_ALLOCALPHA);
        }
        if (r->keep_loader_data) {
            // The frame takes over the buffer. No bitmap or mask is made and depth stays 0, but an
            // alpha channel made above is kept beside the pixels.
            made.loader_data = static_cast<uint32_t *>(pixels);
        } else {
            // Alpha and mask exclude each other: with an alpha channel present the key becomes -1
            // and no mask is requested.
            const int key = made.alpha ? -1 : made.transparent_pen;
            if (int err = argb_to_bitmap_parts(argb, key, r->width, r->height, r->width, nullptr, 0,
                                               &made.bitmap, key != -1 ? &made.mask : nullptr, nullptr))
                return fail(err);
            if (!lent) anim_decoder_free_frame(r->decoder, pixels);
            made.depth = (made.alpha || made.mask) ? 32 : 24;
        }
        qmos_free(palette);
    }
    made.image_source = source;
    made.delay = frame->delay;
    *frame = made;
    return 0;
}

// The source draws itself through a scaling matrix and the resulting pixels are split into images.
// The base sizes are divisors, so zero or negative ones are refused before the matrix is built.
int render_vector_frame(qmVmState *L, qmImageSource *source, int base_width, int base_height, int width,
                        int height, int alpha, int key, qmImageSet *out) {
    *out = {};
    if (base_width <= 0 || base_height <= 0) return ERR_TFIMAGE;
    if (!image_size_ok(width, height)) return ERR_BITMAP;
    // Going from 100x50 to 200x150 gives {2, 0, 0, 3}.
    const double m[4] = {double(width) / base_width, 0, 0, double(height) / base_height};
    int w = width, h = height, drawn = 0, row = 0;
    void *pixels = nullptr;
    if (int err = image_source_transform(L, source, m, 0, 0, &w, &h, nullptr, &pixels, nullptr, &drawn,
                                         nullptr, &row))
        return err;
    // Callers rely on images of exactly width by height, so a source that drew nothing or settled
    // on another size is refused. The line length is reported separately in row and must be used
    // instead of w.
    if (!drawn || !pixels || w != width || h != height) return ERR_TFIMAGE;
    return argb_to_bitmap_parts(static_cast<const uint32_t *>(pixels), key, w, h, row, nullptr,
                                alpha ? ARGB_PARTS_ALPHA : 0, &out->bitmap, key != -1 ? &out->mask : nullptr,
                                alpha ? &out->alpha : nullptr);
}

// The new images are built in a separate set and the old ones freed only after success, so on an
// error the caller still owns a complete old set. Pen, palette and image source are left as they
// are.
int scale_anim_frame(qmVmState *L, const qmAnim *a, qmFrameImages *im) {
    qmImageSet made = {};
    int err;
    if (a->type == ANIMTYPE_VECTOR && im->image_source) {
        // a vector frame is drawn again at the new size rather than scaled
        int sw = 0, sh = 0;
        // The scale starts from the source's own size, not from the anim's frame size. Which of
        // mask and alpha the old images had decides what is rendered.
        image_source_size(im->image_source, &sw, &sh);
        err = render_vector_frame(L, im->image_source, sw, sh, a->width, a->height, im->alpha != nullptr,
                                  im->mask ? im->pen : -1, &made);
    } else {
        err = scale_image_set(im->bitmap, im->mask, im->alpha, im->chunky, 0, 0, nullptr, nullptr,
                              a->frame_width, a->frame_height, a->width, a->height, a->smooth_scale, nullptr,
                              &made.bitmap, &made.mask, &made.alpha, &made.chunky);
    }
    if (err) return err;
    free_image_parts(&im->bitmap, &im->mask, &im->alpha, &im->chunky, nullptr);
    im->bitmap = made.bitmap, im->mask = made.mask, im->alpha = made.alpha, im->chunky = made.chunky;
    return 0;
}

// Images, palette and decoder in the request stay the caller's to free, except a decoder whose
// field comes back null. For a sprite *out stays null, as only an anim is returned there.
int build_frames_object(qmVmState *L, qmFramesRequest *r, qmAnim **out) {
    if (out) *out = nullptr;
    const bool sprite = r->target_kind == 32;
    if (r->target_kind != 4 && r->target_kind != 20 && !(sprite && sprite_build_hooks.create))
        return ERR_WRONGUSAGE;
    int count = 1, width = 0, height = 0, depth = r->source_depth;
    int palette_frames = 0;
    qmImageSet src = r->images;
    const uint32_t *src_palette = r->palette;
    int pen = r->transparent;
    qmAnim *source_anim = nullptr;
    qmTextObject *text = nullptr;
    const bool cut = r->mode >= 7;
    int fpr = r->frames_per_row;
    if (r->source_kind == 3) {
        if (r->has_source_id) {
            qmBrush *b = nullptr;
            if (int err = find_brush(L, &r->source_id, &b, 0)) return err;
            src = {b->bitmap, b->mask, b->alpha, b->chunky};
            src_palette = b->palette;
            r->source_width = b->width, r->source_height = b->height;
            depth = b->depth;
            // A transparent value given by the caller wins; the brush's own colour is used only
            // when there is none.
            if (pen == -1)
                pen = int(b->transparent_colour == BRUSH_NOCOLOR ? -1 : int(b->transparent_colour));
        }
        if (r->mode >= 4 && r->mode <= 6) return ERR_WRONGUSAGE;
        if (cut) {
            // Without a row length all frames lie in one row. A frame count of zero may land in
            // fpr here, but the next check returns before fpr divides anything.
            if (fpr < 1) fpr = r->frame_count;
            if (r->frame_width < 1 || r->frame_count < 1 || r->frame_height < 1) return ERR_WRONGUSAGE;
            // Rows are rounded up, so the last may be partly filled: 10 frames at 4 per row give
            // (10 + 3) / 4 = 3 rows, and 32x32 frames cut from 0,0 then need a source of at least
            // 128x96. The 64-bit sums keep large values from overflowing.
            const int64_t rows = (int64_t(r->frame_count) + fpr - 1) / fpr;
            if (r->x < 0 || r->y < 0) return ERR_NEGCOORDS;
            if (int64_t(r->x) + int64_t(fpr) * r->frame_width > r->source_width ||
                int64_t(r->y) + rows * r->frame_height > r->source_height)
                return ERR_BRUSHSIZE;
            count = r->frame_count;
            width = r->frame_width, height = r->frame_height;
        } else {
            width = r->source_width, height = r->source_height;
        }
        palette_frames = src.chunky != nullptr;
    } else if (r->source_kind == 4) {
        if (r->decoder) {
            count = r->frame_count;
            width = r->source_width, height = r->source_height;
            palette_frames = r->load_palette;
        } else {
            if (r->mode > 3) return ERR_TOOMANYARGS;
            if (int err = find_anim(L, &r->source_id, &source_anim, 0)) return err;
            count = source_anim->frame_count;
            width = source_anim->width, height = source_anim->height;
            palette_frames = source_anim->palette_frames;
        }
    } else if (r->source_kind == 8) {
        if (r->mode > 3) return ERR_TOOMANYARGS;
        if (int err = find_text_object(L, &r->source_id, 0, &text)) return err;
        width = text->width, height = text->height;
        src = text->images, src_palette = text->palette;
        depth = text->depth;
        pen = text->transparent_pen;
    } else {
        return ERR_WRONGUSAGE;
    }
    if (!image_size_ok(width, height)) return ERR_BITMAP;
    qmFrame *frames = frames_alloc(count);
    if (!frames) return ERR_MEM;
    // decode_anim_frame reads this preset as its colour key or palette pen. For a disk anim it is
    // all that is set here, as no frame is decoded.
    for (int i = 0; i < count; i++)
        frames[i].transparent_pen = pen;
    // The decoder is passed along only with keep_loader_data, when records may hold pixels that
    // came from it.
    auto fail = [&](int code) {
        frames_free(r->keep_loader_data ? r->decoder : nullptr, frames, count);
        return code;
    };
    if (source_anim) {
        for (int i = 0; i < count; i++) {
            qmFrameImages im;
            if (int err = anim_frame_images(L, source_anim, i, 1, 0, 1, &im)) return fail(err);
            // The record takes the images with loader_data null. The delay must be copied here,
            // because the delay loop at the end runs only for a decoder.
            frames[i] = {im.bitmap,       im.mask,    im.alpha, im.chunky, nullptr,
                         im.image_source, im.palette, im.pen,   im.depth,  source_anim->frames[i].delay};
        }
    } else if (r->decoder) {
        if (!r->disk) {
            const qmDecodeFrameRequest dr = {r->decoder,      width,
                                             height,          r->load_alpha,
                                             r->load_palette, r->load_transparency,
                                             r->file,         r->keep_loader_data};
            for (int i = 0; i < count; i++) {
                if (int err = decode_anim_frame(&dr, i, &frames[i])) return fail(err);
                if (sprite && !r->keep_loader_data) { // sprites keep no image source
                    image_source_release(frames[i].image_source);
                    frames[i].image_source = nullptr;
                }
            }
        }
    } else if (!cut) {
        int err = copy_image_set(src.bitmap, src.mask, src.alpha, src.chunky, src_palette, 0, 0, width,
                                 height, 0, 0, nullptr, nullptr, &frames[0].bitmap, &frames[0].mask,
                                 &frames[0].alpha, &frames[0].chunky, &frames[0].palette);
        if (err) return fail(err);
        frames[0].depth = depth;
    } else {
        for (int j = 0; j < count; j++) {
            // Frames run left to right, then down. With 4 per row, 32x32 frames and an origin of
            // 10,0, frame 5 is in column 1 of row 1 and is read from 42,32.
            const int x = r->x + (j % fpr) * width, y = r->y + (j / fpr) * height;
            qmFrame &f = frames[j];
            int err =
                copy_image_set(src.bitmap, src.mask, src.alpha, src.chunky, src_palette, x, y, width, height,
                               0, 0, nullptr, nullptr, &f.bitmap, &f.mask, &f.alpha, &f.chunky, &f.palette);
            if (err) return fail(err);
            f.depth = f.chunky ? depth : (f.mask || f.alpha) ? 32 : 24;
        }
    }
    if (sprite) {
        animhandleinfo *kept = r->keep_loader_data ? r->decoder : nullptr;
        // A nonzero result must mean that the hook took nothing, because fail() then frees the
        // frames and the caller still releases the decoder.
        if (sprite_build_hooks.create(&r->target_id, width, height, kept, frames, count))
            return fail(ERR_MEM);
        if (kept) r->decoder = nullptr; // the sprite has the reference now
        return 0;
    }
    qmAnimCreate c = {};
    c.type = r->vector ? ANIMTYPE_VECTOR : ANIMTYPE_RASTER;
    c.width = width, c.height = height;
    c.frames = frames, c.frame_count = count;
    c.palette_frames = palette_frames;
    c.load_alpha = r->load_alpha, c.load_palette = r->load_palette,
    c.load_transparency = r->load_transparency;
    c.disk = r->disk, c.deinterlace = r->deinterlace;
    c.adapter = r->adapter;
    c.loader = r->loader;
    if (r->disk && r->file) {
        // a copy opens the file again: the one named now, whatever folder is current by then
        const std::string kept = fixed_file_name(L, r->file, KEPT_EXISTING);
        c.file = static_cast<char *>(qmos_alloc(int(kept.size() + 1), 0));
        if (!c.file) return fail(ERR_MEM);
        std::memcpy(c.file, kept.c_str(), kept.size() + 1);
    }
    // A vector or disk anim needs the decoder later, and loader pixels depend on it. A raster anim
    // decoded at once does without, and the caller releases it.
    const bool keep_decoder = r->decoder && (r->vector || r->disk || r->keep_loader_data);
    c.decoder = keep_decoder ? r->decoder : nullptr;
    qmAnim *a = nullptr;
    // Until this succeeds the file name and frames are still owned here, so both are freed on
    // failure.
    if (anim_create(&r->target_id, &c, &a)) {
        qmos_free(c.file);
        return fail(ERR_MEM);
    }
    if (keep_decoder) r->decoder = nullptr; // the anim has the reference now
    // Decoding only carried the preset delay over, so the real ones are fetched now. r->decoder is
    // already null if the anim took it, hence the look at c.decoder first.
    if (c.decoder || (r->decoder && !r->disk)) {
        animhandleinfo *d = c.decoder ? c.decoder : r->decoder;
        if (!r->disk)
            for (int i = 0; i < count; i++)
                a->frames[i].delay = anim_decoder_frame_delay(d, i);
    }
    if (out) *out = a;
    return 0;
}
