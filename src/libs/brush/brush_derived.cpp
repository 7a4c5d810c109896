// Brushes with pictures derived from their old ones or from another brush: rotation and matrix
// transforms, the four distortions, blurred shadow and border brushes, and brushes filled with a
// gradient or a texture. Every new image is made before the brush changes.
#include <algorithm>
#include <cmath>

#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "imageops/imageops.h"
#include "layers/render_object.h"
#include "libs/bgpic/gradient_args.h"
#include "libs/brush/brush_commands.h"
#include "libs/brush/brush_internal.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/command.h"

namespace {

// The allocation error of the first part a picture of that size would make.
int oversize_error(const qmBrush *b) {
    return b->chunky && !b->bitmap ? ERR_ALLOCCHUNKY : ERR_BITMAP;
}

// Both sides are tested before the product, and the arithmetic is in doubles, so a huge size
// cannot overflow on its way to being refused. NaN fails every comparison and is refused too.
bool size_fits(double width, double height) {
    return width >= 1 && height >= 1 && width <= QM_MAX_IMAGE_SIDE && height <= QM_MAX_IMAGE_SIDE &&
           width * height <= double(QM_MAX_IMAGE_PIXELS);
}

// A scoped plane lock. An absent plane counts as opened and leaves base null and bpr 0, so
// optional planes can go through one chain of open() calls. The destructor unlocks only what was
// really locked, also when a later link of the chain fails.
struct PlaneAccess {
    void *token = nullptr;
    uint8_t *base = nullptr;
    int bpr = 0;
    bool open(qmBitmap *plane, int write) {
        if (!plane) return true;
        token = lock_plane(plane, &base, &bpr, write);
        return token != nullptr;
    }
    ~PlaneAccess() {
        if (token) unlock_plane(token);
    }
};

// The same for true-colour bitmaps. A null bitmap leaves the lock zeroed, and the flag tells the
// destructor whether there is anything to undo.
struct BitmapAccess {
    qmBitmapLock lock = {};
    bool locked = false;
    bool open(qmBitmap *bm, int flags) {
        if (!bm) return true;
        locked = lock_bitmap(bm, flags, &lock) != 0;
        return locked;
    }
    ~BitmapAccess() {
        if (locked) unlock_bitmap(&lock);
    }
};

// The frame of the four distortion commands. count is how many numbers the method can take after
// the id, which puts the optional alpha flag at argument count + 2: the perspective form has 8
// numbers in arguments 2 to 9 and its flag at 10.
int distort_brush(qmVmState *L, int method, int count) {
    const int top = vm_get_top(L);
    const int alpha_flag = top >= count + 2 ? arg_check_integer(L, count + 2) : 0;
    const qmidinfo id = arg_check_id(L, 1);
    qmBrush *b = nullptr;
    if (int err = brush_find_for_change(L, &id, 1, &b)) return err;
    double numbers[16] = {};
    // top counts the id as well, hence the minus one, and the cap keeps the alpha flag out of the
    // numbers. With only an id and two numbers, present is 2 and the method is told 2, not a list
    // padded with zeros.
    const int present = std::min(count, top - 1);
    for (int i = 0; i < present; ++i)
        numbers[i] = arg_check_number(L, 2 + i);
    int n = present;
    // The method wants control points as source x, y followed by target x, y, while the script
    // gives only the targets. The corners run clockwise from the top left: for a 100x50 brush the
    // second group becomes 100, 0, x2, y2. A separate array is needed because writing the groups
    // straight into numbers would overwrite targets not read yet.
    if (method == DISTORT_PERSPECTIVE) {
        const double w = b->width, h = b->height;
        const double corners[8] = {0, 0, w, 0, w, h, 0, h};
        double moved[16];
        for (int i = 0; i < 4; ++i) {
            moved[4 * i] = corners[2 * i], moved[4 * i + 1] = corners[2 * i + 1];
            moved[4 * i + 2] = numbers[2 * i], moved[4 * i + 3] = numbers[2 * i + 1];
        }
        std::copy(moved, moved + 16, numbers);
        n = 16;
    }
    qmBitmap *bm = nullptr, *mask = nullptr, *alpha = nullptr, *pens = nullptr;
    int w = 0, h = 0;
    const int pen = b->chunky ? int(b->transparent_colour) : -1;
    // On an error the outputs stay untouched and the brush still has its old pictures; they are
    // swapped only once the complete new set exists.
    if (int err = distort_image_set(b->bitmap, b->mask, b->alpha, b->chunky, b->width, b->height, method, n,
                                    numbers, alpha_flag, pen, &bm, &mask, &alpha, &pens, &w, &h))
        return err;
    brush_replace_images(b, bm, mask, alpha, pens, w, h);
    return 0;
}

// Makes both shadow (shadow = 1) and border (0) brushes. The bitmap is one flat colour; the shape
// comes from the alpha channel derived from the source's transparency. The result grows by the
// whole part of the radius on each side, so a 100x80 source with radius 5 gives 110x90.
int make_shadow_brush(qmVmState *L, int shadow) {
    check_args(L, 3, 5, 0, 0);
    qmidinfo id = new_id_arg(L, 1);
    const qmidinfo source = arg_check_id(L, 2);
    const uint32_t colour = uint32_t(arg_check_integer(L, 3));
    const double radius = arg_opt_number(L, 4, 5);
    const double sigma = arg_opt_number(L, 5, radius / 3);
    // Written as a negated comparison so that a NaN radius is refused too. An infinite radius with
    // an explicit sigma gets past this line and is stopped by the side limit below, before the
    // conversion to int.
    if (!(radius >= 1) || !std::isfinite(sigma)) return ERR_WRONGUSAGE;
    // The old brush under the target id is freed before the source is looked up, so a source with
    // the same number would already be gone.
    if (!id.handle && !source.handle && id.id == source.id) return ERR_WRONGUSAGE;
    if (int err = free_brush_for_new(L, &id)) return err;
    qmBrush *src = nullptr;
    if (int err = find_brush(L, &source, &src, 0)) return err;
    if (radius > QM_MAX_IMAGE_SIDE) return ERR_BITMAP;
    const int r = int(radius);
    // Added in 64 bits, so the enlarged size cannot wrap before size_fits judges it.
    const int64_t width = int64_t(src->width) + 2 * r, height = int64_t(src->height) + 2 * r;
    if (!size_fits(double(width), double(height))) return ERR_BITMAP;
    qmBitmap *bm = alloc_bitmap(int(width), int(height), 0, nullptr);
    if (!bm) return ERR_BITMAP;
    fill_bitmap_rect(bm, 0, 0, int(width), int(height), colour & 0xFFFFFF);
    // The top byte of the colour is its transparency, with 0 for opaque. For 0x80000000 it is 128,
    // which leaves a strength of 127.
    const int transparency = int(colour >> 24);
    const int pen = src->chunky ? int(src->transparent_colour) : -1;
    qmBitmap *alpha = nullptr;
    // A border around a source without any transparency gets no alpha channel: the result is the
    // plain filled rectangle. A shadow gets one in every case.
    if (shadow || src->alpha || src->mask || pen >= 0) {
        alpha = make_shadow_alpha(src->alpha, src->chunky ? nullptr : src->mask, src->chunky, pen, 0, 0,
                                  src->width, src->height, radius, sigma, shadow ? 255 - transparency : 255,
                                  !shadow, radius >= 4);
        if (!alpha) {
            free_bitmap(bm);
            return ERR_MEM;
        }
        // A shadow receives its strength while it is made. A border is made at full strength first
        // and weakened afterwards.
        if (!shadow && transparency) scale_alpha_plane(alpha, alpha, int(height), 255 - transparency);
    }
    qmBrushParts p = {};
    p.width = int(width), p.height = int(height), p.source_row_length = int(width);
    p.bitmap = bm, p.alpha = alpha;
    p.transparent_colour = BRUSH_NOCOLOR;
    qmBrush *made = nullptr;
    // The bitmap and the alpha channel belong to this function until the node exists, so a failure
    // has to free them here.
    if (new_brush_node(&id, &p, &made)) {
        free_image_parts(&bm, nullptr, &alpha, nullptr, nullptr);
        return ERR_MEM;
    }
    // Only an automatic handle has to be handed back to the script; a number id is known to it
    // already.
    return id.handle ? push_object_id(L, &id) : 0;
}

} // namespace

// Works in three stages: the coefficients fix the result's size, the destination parts are
// allocated in that size, and the resampler fills them through locks. The out parameters are
// written only on success, and the caller then owns the parts.
int distort_image_set(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *pens, int width,
                      int height, int method, int count, const double *numbers, int alpha_flag,
                      int transparent_pen, qmBitmap **out_bitmap, qmBitmap **out_mask, qmBitmap **out_alpha,
                      qmBitmap **out_pens, int *out_width, int *out_height) {
    qmDistortImage src = {};
    src.width = width, src.height = height;
    qmDistortJob job = {};
    job.method = method, job.count = count, job.numbers = numbers, job.source = &src, job.alpha = alpha_flag;
    distortion_coefficients(&job);
    if (job.error) return job.error;
    const int w = job.result_width, h = job.result_height;
    qmBitmap *bm = nullptr, *m = nullptr, *plane = nullptr, *rp = nullptr;
    // Captures by reference, so it frees whatever has been allocated by the time it is called. The
    // coefficients are included because nothing else releases them before the resampler takes them
    // over.
    auto fail = [&](int code) {
        delete[] job.coefficients;
        free_image_parts(&bm, &m, &plane, &rp, nullptr);
        return code;
    };
    if (bitmap) {
        if (!(bm = alloc_bitmap(w, h, BMF_CLEAR, nullptr))) return fail(ERR_BITMAP);
        // A true-colour result gets either a mask or an alpha channel, never both. A source with a
        // mask keeps a mask, whatever the flag says; an opaque source gets a mask with flag 0 and
        // an alpha channel with flag 1; a source with only an alpha channel gets an alpha channel.
        if (mask || (!alpha && !alpha_flag)) {
            if (!(m = alloc_mask(bm, w, h, 1, nullptr, 0))) return fail(ERR_ALLOCMASK);
        } else if (!(plane = alloc_alpha(w, h, 1, nullptr, 0))) {
            return fail(ERR_ALLOCALPHA);
        }
    } else if (pens) {
        if (!(rp = alloc_chunky(w, h, 1))) return fail(ERR_ALLOCCHUNKY);
    } else {
        return fail(ERR_WRONGUSAGE);
    }
    // The job has a single plane slot, which serves the alpha channel or the pens; the branches
    // above never allocate both.
    qmBitmap *dst_plane = plane ? plane : rp;
    // Starts a palette result as fully transparent, so pixels the resampler does not write show
    // nothing.
    if (dst_plane && transparent_pen >= 0) fill_plane_rect(dst_plane, 0, 0, w, h, transparent_pen);
    {
        // The inner block ends the locks before the images are handed out or freed for an error of
        // the resampler.
        BitmapAccess sb, db;
        PlaneAccess sm, dm, sp, dp;
        qmBitmap *src_plane = pens ? pens : alpha;
        if (!sb.open(bitmap, LOCK_READONLY) || !db.open(bm, 0) || !sm.open(bitmap ? mask : nullptr, 0) ||
            !dm.open(m, 1) || !sp.open(src_plane, 0) || !dp.open(dst_plane, 1))
            return fail(ERR_LOCKBMAP);
        qmDistortImage dst = {};
        dst.width = w, dst.height = h;
        if (bitmap) {
            src.pixels = sb.lock.base, src.pixels_per_row = sb.lock.pixels_per_row;
            dst.pixels = db.lock.base, dst.pixels_per_row = db.lock.pixels_per_row;
            job.bytes_per_pixel = sb.lock.bytes_per_pixel, job.format = sb.lock.pixfmt;
        }
        job.result = &dst;
        job.src_mask = sm.base, job.src_mask_bpr = sm.bpr;
        job.dst_mask = dm.base, job.dst_mask_bpr = dm.bpr;
        job.src_plane = sp.base, job.src_plane_bpr = sp.bpr;
        job.dst_plane = dp.base, job.dst_plane_bpr = dp.bpr;
        distortion_resample(&job); // takes the coefficients
    }
    if (job.error) return fail(job.error);
    *out_bitmap = bm, *out_mask = m, *out_alpha = plane, *out_pens = rp;
    *out_width = w, *out_height = h;
    return 0;
}

// Serves both the rotation and the matrix command. The determinant must be finite and not zero:
// {1, 2, 2, 4} gives 1*4 - 2*2 = 0 and would flatten the picture to a line. It is tested apart
// from the entries because finite entries can still multiply to infinity.
int transform_brush(qmVmState *L, const qmidinfo *id, const double m[4], int smooth) {
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(m[i])) return ERR_WRONGUSAGE;
    const double det = m[0] * m[3] - m[1] * m[2];
    if (!std::isfinite(det) || det == 0) return ERR_WRONGUSAGE;
    qmBrush *b = nullptr;
    if (int err = brush_find_for_edit(L, id, EDIT_ANY_KIND | EDIT_HARDWARE, &b)) return err;
    // the result's size in 64 bits before anything is allocated
    const double w = b->width, h = b->height;
    // The bounding box of the transformed rectangle. Subtracting 0.5 before ceil rounds to the
    // nearest whole number, so rounding noise adds no extra row: 50.0000001 gives 50 and 70.71
    // gives 71. A quarter turn of 100x50 comes out as 50x100.
    const double ew = std::ceil(std::fabs(m[0]) * w + std::fabs(m[2]) * h - 0.5),
                 eh = std::ceil(std::fabs(m[1]) * w + std::fabs(m[3]) * h - 0.5);
    // A side that rounds to 0 counts as 1 in the product. The negation makes NaN fail.
    if (!(ew <= QM_MAX_IMAGE_SIDE && eh <= QM_MAX_IMAGE_SIDE &&
          std::max(ew, 1.0) * std::max(eh, 1.0) <= double(QM_MAX_IMAGE_PIXELS)))
        return oversize_error(b);
    qmBitmap *bm = nullptr, *mask = nullptr, *alpha = nullptr, *pens = nullptr;
    int nw = 0, nh = 0;
    const int pen = b->chunky ? int(b->transparent_colour) : -1;
    // A vector brush with its image source is rendered again through the matrix instead of
    // resampling its pixels. The matrix already contains the scaling, so the scale options stay 1.
    if (b->kind == BRUSHKIND_VECTOR && b->image_source) {
        qmDrawOptions options = {};
        for (int i = 0; i < 4; ++i)
            options.matrix[i] = m[i];
        options.scalex = options.scaley = 1;
        const double anchor[2] = {0, 0};
        int ox = 0, oy = 0;
        if (int err = prepare_transformed_image(L, RENDER_SOURCE_VECTOR, b->image_source, b->bitmap, b->mask,
                                                b->alpha, b->chunky, 0, 0, 0, 0, b->width, b->height, anchor,
                                                &options, smooth, pen, b->palette, &bm, &mask, &alpha, &pens,
                                                &ox, &oy, &nw, &nh))
            return err;
        b->scaled = 1;
    } else if (int err =
                   transform_image_set(b->bitmap, b->mask, b->alpha, b->chunky, 0, 0, b->width, b->height, m,
                                       smooth, pen, b->display, &bm, &mask, &alpha, &pens, &nw, &nh)) {
        return err;
    }
    // Has to be read before the swap, after which b->bitmap is the new picture.
    const bool was_video = b->bitmap && b->bitmap->video;
    brush_replace_images(b, bm, mask, alpha, pens, nw, nh);
    // The result may be an ordinary memory bitmap. The brush then gives up its hardware state and
    // display link, so it no longer counts as one of that display's hardware brushes.
    if (was_video && !(bm && bm->video)) {
        b->hardware = 0, b->hardware_parts = 0;
        b->display = nullptr;
        b->display_id = {};
    }
    return 0;
}

// Turns the angle and the two scales into a matrix and leaves the rest to transform_brush.
// Negative scales pass; zero would make the matrix singular.
int cmd_rotate_brush(qmVmState *L) {
    check_args(L, 2, 5, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const double angle = arg_check_number(L, 2);
    const double sx = arg_opt_number(L, 3, 1), sy = arg_opt_number(L, 4, 1);
    const int smooth = arg_opt_integer(L, 5, 0);
    if (output_is_selected_brush(&id)) return ERR_MODIFYABR;
    if (sx == 0 || sy == 0 || !std::isfinite(sx) || !std::isfinite(sy) || !std::isfinite(angle))
        return ERR_WRONGUSAGE;
    double m[4];
    make_transform(m, 0, 0, 1, 1, sx, sy, angle);
    return transform_brush(L, &id, m, smooth);
}

// Arguments 2 to 5 are the matrix entries in the order m[0] to m[3]. This command also refuses a
// zero in m[0] or m[3], on top of the determinant test in transform_brush.
int cmd_transform_brush(qmVmState *L) {
    check_args(L, 5, 6, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    double m[4];
    for (int i = 0; i < 4; ++i)
        m[i] = arg_check_number(L, 2 + i);
    const int smooth = arg_opt_integer(L, 6, 0);
    if (m[0] == 0 || m[3] == 0) return ERR_WRONGUSAGE;
    if (output_is_selected_brush(&id)) return ERR_MODIFYABR;
    return transform_brush(L, &id, m, smooth);
}

int cmd_create_shadow_brush(qmVmState *L) {
    return make_shadow_brush(L, 1);
}

int cmd_create_border_brush(qmVmState *L) {
    return make_shadow_brush(L, 0);
}

int cmd_perspective_distort_brush(qmVmState *L) {
    check_args(L, 9, 10, 0, 0);
    return distort_brush(L, DISTORT_PERSPECTIVE, 8);
}

// The id, one to four numbers and the alpha flag at 6; the flag can only be given after all four
// numbers.
int cmd_arc_distort_brush(qmVmState *L) {
    check_args(L, 2, 6, 0, 0);
    return distort_brush(L, DISTORT_ARC, 4);
}

// All six numbers are optional here: with the id alone the method receives a count of 0.
int cmd_polar_distort_brush(qmVmState *L) {
    check_args(L, 1, 8, 0, 0);
    return distort_brush(L, DISTORT_POLAR, 6);
}

int cmd_barrel_distort_brush(qmVmState *L) {
    check_args(L, 4, 12, 0, 0);
    return distort_brush(L, DISTORT_BARREL, 10);
}

int cmd_create_gradient_brush(qmVmState *L) {
    check_args(L, 6, 8, 0, 0);
    static const int indexes[6] = {4, 5, 6, 2, 3, 7};
    return create_gradient_object(L, 1, indexes);
}

int cmd_create_textured_brush(qmVmState *L) {
    check_args(L, 4, 6, 0, 0);
    return create_textured_object(L, 1);
}
