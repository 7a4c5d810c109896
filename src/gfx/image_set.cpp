// Image-set operations over the bitmap handles and the scale and transform kernels. Sizes are
// checked in 64 bits before anything is allocated; every failure frees what was made.
#include "gfx/image_set.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/blit_internal.h"
#include "gfx/kernels.h"
#include "gfx/scale.h"
#include "gfx/video_bitmap.h"
#include "os/qmos.h"

using gfxb::PlaneLock;
using gfxb::RgbLock;

namespace {

// The program-wide position tables of scale_image_set, grown on demand and never shrunk.
std::vector<int64_t> xtab, ytab;

// Only grows: a table that is already long enough keeps its size and contents. Allocation failure
// becomes false here, so the callers can answer with an error code or null instead of letting an
// exception out.
bool grow(std::vector<int64_t> &t, int64_t n) {
    try {
        if (int64_t(t.size()) < n) t.resize(size_t(n));
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// The rotation matrices made at start-up for 360, 180, -180, 90, -270, 270 and -90 degrees: the exact
// ones, and, once the drawing code has added them, the same turns as its own transform builder makes
// them (with tiny residues of sine and cosine that an exact compare must see as the same turn).
struct FastMatrices {
    // The order matters: transform_image_set reads the index as the kind of turn. 0 is a plain
    // copy, 1 and 2 are half turns, 3 and 4 (90 and -270) are one quarter turn, 5 and 6 (270 and
    // -90) the other. Changing the order here means changing the tests there.
    static constexpr double deg[7] = {360, 180, -180, 90, -270, 270, -90};
    double m[7][4];
    double reference[7][4];
    // reference[i] has no value until gfx_add_reference_rotation fills it, so find must test this
    // flag before comparing.
    bool has_reference[7] = {};
    FastMatrices() {
        for (int i = 0; i < 7; i++)
            gfx_rotation_matrix(deg[i], 1.0, m[i]);
    }
    // The role of the matrix (an index of deg), or -1.
    int find(const double *matrix) const {
        // The compare is by bytes, so a scaled or merely similar matrix gives -1 and takes the
        // general path. 180 and -180 have identical exact matrices, as do 90 and -270, and 270 and
        // -90. The first of each pair wins, and indices 2, 4 and 6 are reached only through a
        // reference matrix.
        for (int i = 0; i < 7; i++)
            if (std::memcmp(matrix, m[i], sizeof m[i]) == 0 ||
                (has_reference[i] && std::memcmp(matrix, reference[i], sizeof reference[i]) == 0))
                return i;
        // No fast turn; transform_image_set then resamples with the full matrix.
        return -1;
    }
};
// One shared table, built at the first call, so that find and gfx_add_reference_rotation work on
// the same object whichever of them is used first.
FastMatrices &fast_matrices() {
    static FastMatrices f;
    return f;
}

// Owns the parts of a result while it is being built. Any early return runs the destructor, which
// frees whatever hand_over has not moved out, so the functions below can return an error at any
// step without cleaning up by hand.
struct NewSet {
    qmBitmap *bitmap = nullptr, *mask = nullptr, *alpha = nullptr, *pens = nullptr;
    uint32_t *palette = nullptr;
    ~NewSet() {
        void *p = palette;
        free_image_parts(&bitmap, &mask, &alpha, &pens, &p);
    }
    // Moves each part to the caller and clears the member, so the destructor does not free it
    // again. Where the caller passed no place for a part, the member keeps it and the destructor
    // frees it.
    void hand_over(qmBitmap **ob, qmBitmap **om, qmBitmap **oa, qmBitmap **op, uint32_t **opal = nullptr) {
        if (ob) *ob = bitmap, bitmap = nullptr;
        if (om) *om = mask, mask = nullptr;
        if (oa) *oa = alpha, alpha = nullptr;
        if (op) *op = pens, pens = nullptr;
        if (opal) *opal = palette, palette = nullptr;
    }
};

// Called before the first possible return, so that after an error the caller finds null in its
// outputs and not stale pointers.
void clear_outs(qmBitmap **a, qmBitmap **b, qmBitmap **c, qmBitmap **d) {
    for (qmBitmap **p : {a, b, c, d})
        if (p) *p = nullptr;
}

// The adapter lets an ordinary bitmap stand in for a video bitmap it cannot make.
bool memory_fallback() {
    const qmPluginInfo *ad = gfx_display_adapter();
    return ad && (ad->dispadapterflags & DISPADAPTER_MEMORYFALLBACK);
}

// True only when the rectangle is exactly the whole bitmap. The adapter requests have no field for
// a rectangle, so this decides whether a job may go to the adapter.
bool whole(const qmBitmap *bm, int x, int y, int width, int height) {
    return x == 0 && y == 0 && width == bm->width && height == bm->height;
}

// A video bitmap asked from the adapter for the request: 0 with *out set, 0 with *out null when the
// adapter lets the caller go on in memory, else 1522.
int ask_video(int width, int height, unsigned flags, qmVideoBitmapRequest *q, qmBitmap **out) {
    const qmPluginInfo *ad = gfx_display_adapter();
    *out = ad && (ad->dispadapterflags & DISPADAPTER_VIDEOBITMAPS)
               ? alloc_bitmap(width, height, BMF_VIDEO | flags, q)
               : nullptr;
    // Success with a null *out is a real outcome: the caller must test the pointer as well as the
    // return value, and build the result in ordinary memory when it is null.
    return *out || memory_fallback() ? 0 : ERR_BITMAP;
}

// A video source in the adapter's memory, read whole into memory. When the adapter gives alpha, it
// replaces the caller's mask and alpha channel; otherwise those stay as given.
struct ReadBack {
    qmBitmap *bitmap = nullptr, *alpha = nullptr;
    // The copies live as long as this object, and read points the caller's variables at them. It
    // therefore has to be declared before the locks and jobs that use those pointers, so that it
    // is destroyed after them.
    ~ReadBack() { free_image_parts(&bitmap, nullptr, &alpha, nullptr, nullptr); }
    int read(qmBitmap *&src, qmBitmap *&mask, qmBitmap *&src_alpha) {
        // An absent bitmap or one in ordinary memory needs no reading; the three pointers stay as
        // they were.
        if (!src || !is_adapter_video_bitmap(src)) return 0;
        bitmap = alloc_bitmap(src->width, src->height, 0, nullptr);
        if (!bitmap) return ERR_BITMAP;
        // The bitmap is read whole, not just the wanted rectangle, so the caller's x and y stay
        // valid for the copy.
        if (int err = read_video_pixels(src, bitmap, src->width, src->height, &alpha)) return err;
        src = bitmap;
        if (alpha) mask = nullptr, src_alpha = alpha;
        return 0;
    }
};

// copy_image_set's video copy of a bitmap's rectangle for the target display; see ask_video.
int copy_to_video(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, int x, int y, int width, int height,
                  int smooth, void *src_display, void *dst_display, qmBitmap **out) {
    *out = nullptr;
    const bool video = is_adapter_video_bitmap(bitmap);
    if (whole(bitmap, x, y, width, height) && (!video || src_display == dst_display)) {
        // the adapter copies its own bitmap, or makes one from the image and its mask or alpha channel
        qmVideoBitmapRequest q = {};
        q.source = bitmap;
        // Mask and alpha are passed only for a memory source; for a video bitmap the request names
        // the source alone.
        if (!video) q.mask = mask, q.alpha = alpha;
        q.display = dst_display;
        return ask_video(width, height, smooth ? 16 : 0, &q, out);
    }
    // a rectangle, or a video bitmap of another display: through ARGB memory
    uint32_t *argb = nullptr;
    unsigned flags = smooth ? unsigned(ARGB_VIDEO_SMOOTH) : 0u;
    if (video) {
        // Both branches leave a packed ARGB buffer of width * height pixels, which is why the row
        // length handed to argb_to_video_bitmap is simply width. The buffer belongs to this
        // function and is freed after that call whether it worked or not.
        if (int err = read_bitmap_argb(bitmap, x, y, width, height, nullptr, &argb)) return err;
        flags |= bitmap->transparent ? ARGB_VIDEO_WITH_ALPHA : ARGB_VIDEO_OPAQUE;
    } else {
        argb = image_rect_to_argb(bitmap, mask, alpha, x, y, width, height);
        if (!argb) return ERR_BITMAP;
        flags |= mask || alpha ? ARGB_VIDEO_WITH_ALPHA : ARGB_VIDEO_OPAQUE;
    }
    int fallback = 0;
    const int err =
        argb_to_video_bitmap(argb, flags, -1, width, height, width, dst_display, out, nullptr, &fallback);
    qmos_free(argb);
    return err;
}

// A scale or transform job's sizes and geometry run again over the palette pixels alone, from the
// rectangle at x, y of src into dst; 0 or 1152.
template <typename Job, typename Kernel>
int second_plane(qmBitmap *src, int x, int y, qmBitmap *dst, const Job &like, Kernel kernel) {
    // The locks are taken here, so the caller must not count on its own locks covering these two
    // bitmaps.
    PlaneLock sp(src, 0), dp(dst, 1);
    if (!sp.ok() || !dp.ok()) return ERR_LOCKBMAP;
    // A shallow copy: the position tables or the matrix are still the caller's and must outlive
    // the kernel call. The pixel and mask pointers are cleared next so the second run does not
    // write those parts again, and the plane pointers are replaced with the pens.
    Job k = like;
    k.src = nullptr, k.dst = nullptr, k.src_mask = nullptr, k.dst_mask = nullptr;
    k.src_plane = sp.base + int64_t(y) * sp.bpr + x, k.dst_plane = dp.base;
    k.src_plane_bpr = sp.bpr, k.dst_plane_bpr = dp.bpr;
    kernel(&k);
    return 0;
}

} // namespace

void gfx_rotation_matrix(double degrees, double scale, double m[4]) {
    double c, s;
    const double turns = degrees / 90.0;
    // Multiples of 90 degrees take their values from a table, because cos and sin of a rounded pi
    // leave tiny residues where 0 is meant, and FastMatrices compares bytes. An infinite or NaN
    // angle fails this test and yields a matrix of NaNs, which transform_image_set rejects.
    if (turns == std::floor(turns) && std::fabs(turns) < 1e9) {
        // The inner fmod keeps the sign of its argument, so 4 is added and the result folded again
        // to land in 0..3. For -270 degrees, turns is -3, then -3 + 4 = 1, the same entry as 90
        // degrees.
        const int q = int(std::fmod(std::fmod(turns, 4.0) + 4.0, 4.0));
        const double cs[4] = {1, 0, -1, 0}, sn[4] = {0, 1, 0, -1};
        c = cs[q], s = sn[q];
    } else {
        const double a = degrees * M_PI / 180.0;
        c = std::cos(a), s = std::sin(a);
    }
    // counter-clockwise on a screen whose y grows downward
    m[0] = c * scale, m[1] = -s * scale, m[2] = s * scale, m[3] = c * scale;
}

// Tries a video copy first when asked for one, then falls through to memory. In memory, all parts
// are allocated before the mask, planes and ordinary pixels are copied; only a video source is
// read earlier, because the adapter decides whether there is an alpha channel to allocate.
int copy_image_set(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *pens, const uint32_t *palette,
                   int x, int y, int width, int height, int hardware, int smooth, void *src_display,
                   void *dst_display, qmBitmap **out_bitmap, qmBitmap **out_mask, qmBitmap **out_alpha,
                   qmBitmap **out_pens, uint32_t **out_palette) {
    clear_outs(out_bitmap, out_mask, out_alpha, out_pens);
    if (out_palette) *out_palette = nullptr;
    // A zero in either dimension replaces both with the size of the first part present, in the
    // order bitmap, mask, alpha, pens. With no part at all there is nothing to copy, and the call
    // succeeds with null outputs.
    if (width == 0 || height == 0) {
        const qmBitmap *first = bitmap ? bitmap : mask ? mask : alpha ? alpha : pens;
        if (!first) return 0;
        width = first->width, height = first->height;
    }
    if (bitmap && hardware) {
        // a video copy carries mask and alpha inside it
        qmBitmap *video = nullptr;
        if (int err = copy_to_video(bitmap, mask, alpha, x, y, width, height, smooth, src_display,
                                    dst_display, &video))
            return err;
        // Null here means that the adapter made nothing but permits ordinary memory, so the copy
        // goes on below.
        if (video) {
            if (out_bitmap)
                *out_bitmap = video;
            else
                free_bitmap(video);
            return 0;
        }
    }
    NewSet n;
    if (bitmap && !(n.bitmap = alloc_bitmap(width, height, 0, nullptr))) return ERR_BITMAP;
    if (bitmap && is_adapter_video_bitmap(bitmap)) {
        // its pixels are read back through the adapter, which gives the alpha channel too
        if (int err = read_video_pixels_at(bitmap, x, y, n.bitmap, width, height, &n.alpha)) return err;
        // The alpha channel just read replaces the caller's mask and alpha. Clearing both also
        // keeps the allocation below from overwriting n.alpha, which would lose the plane it
        // already holds.
        if (n.alpha) mask = alpha = nullptr;
    }
    if (mask && !(n.mask = alloc_mask(n.bitmap, width, height, 1, nullptr, 0))) return ERR_ALLOCMASK;
    if (alpha && !(n.alpha = alloc_alpha(width, height, 1, nullptr, 0))) return ERR_ALLOCALPHA;
    if (pens && !(n.pens = alloc_chunky(width, height, 1))) return ERR_ALLOCCHUNKY;
    if (palette) {
        // 1024 bytes are 256 entries of four bytes each. The copy belongs to the set, separate
        // from the caller's palette.
        n.palette = static_cast<uint32_t *>(qmos_alloc(1024, 0));
        if (!n.palette) return ERR_MEM;
        std::memcpy(n.palette, palette, 1024);
    }
    if (mask) blit_mask(mask, x, y, n.mask, 0, 0, width, height, MASKVANILLACOPY, nullptr, 0);
    if (alpha) blit_plane(alpha, x, y, n.alpha, 0, 0, width, height, 0, 0);
    if (pens) blit_plane(pens, x, y, n.pens, 0, 0, width, height, 0, 0);
    // A video source already had its pixels read into n.bitmap above, so only an ordinary one is
    // blitted.
    if (bitmap && !is_adapter_video_bitmap(bitmap)) blit_bitmap(bitmap, x, y, n.bitmap, 0, 0, width, height);
    n.hand_over(out_bitmap, out_mask, out_alpha, out_pens, out_palette);
    return 0;
}

// Scales a rectangle of each given part, either into new parts or into the caller's target bitmap
// and pens. With a target, no mask or alpha is produced and the outputs stay null; the result is
// in the target itself.
int scale_image_set(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *pens, int x, int y,
                    qmBitmap *target_bitmap, qmBitmap *target_pens, int width, int height, int new_width,
                    int new_height, int smooth, void *display, qmBitmap **out_bitmap, qmBitmap **out_mask,
                    qmBitmap **out_alpha, qmBitmap **out_pens) {
    clear_outs(out_bitmap, out_mask, out_alpha, out_pens);
    // Pens are palette indices, and a blend of two indices would name an unrelated colour.
    // Smoothing is switched off for the whole set, so the pixels are sampled the same way as their
    // pens.
    if (pens) smooth = 0;
    // An empty target size counts as success with nothing made, unlike an empty source size, which
    // is an error further down.
    if (new_width <= 0 || new_height <= 0) return 0;
    if (bitmap && !target_bitmap && !target_pens && is_adapter_video_bitmap(bitmap) &&
        (video_bitmap_caps(4) & 4) && whole(bitmap, x, y, width, height)) {
        // the adapter scales its own bitmap; a request carries no rectangle, so only whole ones go there
        qmVideoBitmapRequest q = {};
        q.source = bitmap, q.target_width = new_width, q.target_height = new_height;
        q.smooth = smooth, q.scaled = 1, q.display = display;
        qmBitmap *video = nullptr;
        if (int err = ask_video(new_width, new_height, 0, &q, &video)) return err;
        if (video) {
            if (out_bitmap)
                *out_bitmap = video;
            else
                free_bitmap(video);
            return 0;
        }
    }
    if (!image_size_ok(new_width, new_height) || width <= 0 || height <= 0)
        return pens && !bitmap ? ERR_ALLOCCHUNKY : ERR_BITMAP;
    // Declared before the new set and the locks. Locals are destroyed in reverse order, so the
    // locks are released first, then unclaimed new parts are freed, and the read-back copy goes
    // last.
    ReadBack rb;
    if (int err = rb.read(bitmap, mask, alpha)) return err;
    // Both tables must reach their size before their data pointers go into the job, since growing
    // may move the storage. Each holds one entry more than the target has pixels in that
    // direction.
    if (!grow(xtab, int64_t(new_width) + 1) || !grow(ytab, int64_t(new_height) + 1)) return ERR_MEM;
    NewSet n;
    qmBitmap *tb = target_bitmap, *tp = target_pens, *tm = nullptr, *ta = nullptr;
    if (!target_bitmap && !target_pens) {
        if (bitmap && !(tb = n.bitmap = alloc_bitmap(new_width, new_height, 0, nullptr))) return ERR_BITMAP;
        if (mask && !(tm = n.mask = alloc_mask(n.bitmap, new_width, new_height, 1, nullptr, 0)))
            return ERR_ALLOCMASK;
        if (alpha && !(ta = n.alpha = alloc_alpha(new_width, new_height, 1, nullptr, 0)))
            return ERR_ALLOCALPHA;
        if (pens && !(tp = n.pens = alloc_chunky(new_width, new_height, 1))) return ERR_ALLOCCHUNKY;
    }
    qmScaleJob j = {};
    // A lock is taken only when both the source and its target exist. Pens scaled without a target
    // bitmap therefore leave the pixel half of the job empty.
    RgbLock s(tb ? bitmap : nullptr, LOCK_READONLY), d(bitmap ? tb : nullptr, 0);
    if ((bitmap && tb) && (!s.ok || !d.ok)) return ERR_LOCKBMAP;
    // a job carries one 8-bit plane: the alpha channel where it has a target, else the palette pixels;
    // the pens of a set that has both follow in a job of their own
    const bool alpha_first = alpha && ta;
    // If the alpha channel has no target, as when the caller supplied its own, the pens take the
    // single plane slot directly and no second job is needed.
    qmBitmap *splane = alpha_first ? alpha : pens, *dplane = alpha_first ? ta : tp;
    PlaneLock sp(dplane ? splane : nullptr, 0), dp(splane ? dplane : nullptr, 1);
    PlaneLock sm(tm ? mask : nullptr, 0), dm(tm, 1);
    if ((splane && dplane && (!sp.ok() || !dp.ok())) || (tm && (!sm.ok() || !dm.ok()))) return ERR_LOCKBMAP;
    if (s.ok && d.ok) {
        const int bpp = s.l.bytes_per_pixel;
        // The job has one pixel size for both sides, so source and target must agree.
        if (bpp != d.l.bytes_per_pixel) return ERR_BITMAP;
        // Row length is in pixels, so the pixel offset is multiplied by the pixel size last. For x
        // 5, y 2, 100 pixels per row and 4 bytes per pixel, the start is (2 * 100 + 5) * 4 = 820
        // bytes in. The 64-bit factor keeps large images from overflowing.
        j.src = static_cast<const uint8_t *>(s.l.base) + (int64_t(y) * s.l.pixels_per_row + x) * bpp;
        j.dst = d.l.base;
        j.src_ppr = s.l.pixels_per_row, j.dst_ppr = d.l.pixels_per_row;
        j.format = s.l.pixfmt, j.bytes_per_pixel = bpp;
    }
    if (sp.ok() && dp.ok()) {
        j.src_plane = sp.base + int64_t(y) * sp.bpr + x, j.dst_plane = dp.base;
        j.src_plane_bpr = sp.bpr, j.dst_plane_bpr = dp.bpr;
    }
    if (sm.ok() && dm.ok()) {
        // Only whole rows are added to the mask address and x travels separately in src_x, whereas
        // the 8-bit planes have x added to their address.
        j.src_mask = sm.base + int64_t(y) * sm.bpr, j.dst_mask = dm.base, j.src_x = x;
        j.src_mask_bpr = sm.bpr, j.dst_mask_bpr = dm.bpr;
    }
    j.src_y = y, j.src_width = width, j.src_height = height, j.dst_width = new_width,
    j.dst_height = new_height;
    j.smooth = smooth, j.xtab = xtab.data(), j.ytab = ytab.data();
    scale_image(&j);
    if (alpha_first && pens && tp) {
        // without pixels the job is scaled nearest, as pens always are
        if (int err = second_plane(pens, x, y, tp, j, [](qmScaleJob *k) { scale_image(k); })) return err;
    }
    n.hand_over(out_bitmap, out_mask, out_alpha, out_pens);
    return 0;
}

void *scale_pixel_rect(const void *pixels, int x, int y, int width, int height, void *target, int target_x,
                       int target_y, int new_width, int new_height, int row_length, int target_row_length,
                       int format, int smooth) {
    const int bpp = pixfmt_bytes(format);
    // Returns null for a missing source, an unknown format or a bad size, before anything is
    // allocated. On success the result is the caller's target or, if none was given, a new packed
    // buffer that the caller then owns.
    if (!pixels || bpp == 0 || width <= 0 || height <= 0 || !image_size_ok(new_width, new_height))
        return nullptr;
    // One-byte pixels are treated as indices and not colours, so they are not blended.
    if (bpp == 1) smooth = 0;
    void *out = target;
    if (!out) {
        const int64_t bytes = int64_t(new_width) * new_height * bpp;
        // The allocator takes an int. A 30000 by 30000 image of 4 bytes per pixel would need
        // 3,600,000,000 bytes, beyond INT32_MAX, and the cast would give a wrong size.
        if (bytes > INT32_MAX) return nullptr;
        out = qmos_alloc(int(bytes), 0);
        if (!out) return nullptr;
        // The new buffer holds just the scaled rectangle, so the caller's offset and row length,
        // which describe a target that was not given, are replaced.
        target_row_length = new_width, target_x = target_y = 0;
    }
    // These tables are local, unlike the shared ones of scale_image_set. They are sized only for
    // smooth scaling; otherwise the job gets the data pointers of empty vectors.
    std::vector<int64_t> xt, yt;
    if (smooth && (!grow(xt, int64_t(new_width) + 1) || !grow(yt, int64_t(new_height) + 1))) {
        // Only a buffer made here is freed; the caller's target is left alone.
        if (!target) qmos_free(out);
        return nullptr;
    }
    qmScaleJob j = {};
    j.src_width = width, j.src_height = height, j.dst_width = new_width, j.dst_height = new_height;
    j.smooth = smooth, j.format = format, j.bytes_per_pixel = bpp, j.xtab = xt.data(), j.ytab = yt.data();
    // One-byte pixels travel in the job's plane fields, where a row length in pixels is also one
    // in bytes.
    if (bpp == 1) {
        j.src_plane = static_cast<const uint8_t *>(pixels) + int64_t(y) * row_length + x;
        j.dst_plane = static_cast<uint8_t *>(out) + int64_t(target_y) * target_row_length + target_x;
        j.src_plane_bpr = row_length, j.dst_plane_bpr = target_row_length;
    } else {
        j.src = static_cast<const uint8_t *>(pixels) + (int64_t(y) * row_length + x) * bpp;
        j.dst = static_cast<uint8_t *>(out) + (int64_t(target_y) * target_row_length + target_x) * bpp;
        j.src_ppr = row_length, j.dst_ppr = target_row_length;
    }
    scale_image(&j);
    return out;
}

void transformed_size(const double m[4], int width, int height, int *out_width, int *out_height,
                      double *corner_x, double *corner_y) {
    // The images of the four corners (0,0), (width,0), (0,height) and (width,height). Their spread
    // is the bounding box, and entry 3 is the far corner that corner_x and corner_y report.
    const double xs[4] = {0, m[0] * width, m[2] * height, m[0] * width + m[2] * height};
    const double ys[4] = {0, m[1] * width, m[3] * height, m[1] * width + m[3] * height};
    // Rounds to the nearest integer with halves going down, so a tiny residue does not add a
    // pixel: an extent of 50.0000001 gives ceil(49.5000001) = 50. A 100 by 100 image turned by 45
    // degrees spans about 141.42 and gets 141.
    const double w = std::ceil(*std::max_element(xs, xs + 4) - *std::min_element(xs, xs + 4) - 0.5);
    const double h = std::ceil(*std::max_element(ys, ys + 4) - *std::min_element(ys, ys + 4) - 0.5);
    // Converting an out-of-range double to int is undefined, so the value is clamped first. The
    // negated compare also sends NaN to INT32_MIN.
    auto to_int = [](double v) { return !(v > INT32_MIN) ? INT32_MIN : v >= INT32_MAX ? INT32_MAX : int(v); };
    if (out_width) *out_width = to_int(w);
    if (out_height) *out_height = to_int(h);
    if (corner_x) *corner_x = xs[3];
    if (corner_y) *corner_y = ys[3];
}

// Mirrors the given parts in place along one axis. Each part may be null, but there is room for
// just one 8-bit plane, so a set with alpha and pens needs a second call.
int flip_image_set(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width, int height, int horizontal) {
    RgbLock b(bitmap, 0);
    PlaneLock m(mask, 1), p(plane, 1);
    if ((bitmap && !b.ok) || (mask && !m.ok()) || (plane && !p.ok())) return ERR_LOCKBMAP;
    qmFlipJob j = {};
    j.pixels = bitmap ? b.l.base : nullptr, j.width = width, j.height = height;
    j.pixels_per_row = b.l.pixels_per_row, j.bytes_per_pixel = b.l.bytes_per_pixel;
    j.mask = m.base, j.mask_bpr = m.bpr, j.alpha = p.base, j.alpha_bpr = p.bpr, j.horizontal = horizontal;
    flip_pixels(&j);
    return 0;
}

namespace {

// Builds the result in n for a quarter turn or an arbitrary matrix. The caller must already have
// swapped out_w and out_h when turn is nonzero. On an error the parts made so far stay in n, whose
// owner frees them.
int transform_general(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *pens, int x, int y,
                      int width, int height, const double m[4], int smooth, int transparent_pen, int turn,
                      int out_w, int out_h, NewSet &n) {
    const bool quarter = turn != 0;
    // a quarter turn writes every pixel; any other matrix leaves the box's corners as they are made
    if (bitmap && !(n.bitmap = alloc_bitmap(out_w, out_h, quarter ? 0u : unsigned(BMF_CLEAR), nullptr)))
        return ERR_BITMAP;
    // A transparent pen of -1 means none, and 0 is used. With a fill of 0 the planes are allocated
    // cleared; any other value needs the explicit fill below, and it must come before the
    // transform writes the covered pixels.
    const int fill = transparent_pen == -1 ? 0 : transparent_pen;
    if (alpha && !(n.alpha = alloc_alpha(out_w, out_h, quarter ? 0 : fill == 0, nullptr, 0)))
        return ERR_ALLOCALPHA;
    if (pens && !(n.pens = alloc_chunky(out_w, out_h, quarter ? 0 : fill == 0))) return ERR_ALLOCCHUNKY;
    if (!quarter && fill != 0) {
        if (n.alpha) fill_plane_rect(n.alpha, 0, 0, out_w, out_h, fill);
        if (n.pens) fill_plane_rect(n.pens, 0, 0, out_w, out_h, fill);
    }
    // A quarter turn covers its box exactly, so it needs a mask only if the source had one. Any
    // other matrix can leave uncovered corners, so a mask is made even for a source without one,
    // unless an alpha channel or pens are there to carry the fill value.
    const bool want_mask = quarter ? mask != nullptr : (!alpha && !pens);
    if (want_mask && !(n.mask = alloc_mask(n.bitmap, out_w, out_h, 1, nullptr, 0))) return ERR_ALLOCMASK;
    RgbLock s(n.bitmap ? bitmap : nullptr, LOCK_READONLY), d(n.bitmap, 0);
    // with both an alpha channel and palette pixels, the pens follow in a job of their own
    qmBitmap *splane = alpha ? alpha : pens, *dplane = alpha ? n.alpha : n.pens;
    PlaneLock sp(splane, 0), dp(dplane, 1), sm(mask, 0), dm(n.mask, 1);
    if ((n.bitmap && (!s.ok || !d.ok)) || (splane && (!sp.ok() || !dp.ok())) || (mask && !sm.ok()) ||
        (n.mask && !dm.ok()))
        return ERR_LOCKBMAP;
    qmTransformJob j = {};
    if (n.bitmap) {
        if (s.l.bytes_per_pixel != d.l.bytes_per_pixel) return ERR_BITMAP;
        j.src = static_cast<const uint8_t *>(s.l.base) +
                (int64_t(y) * s.l.pixels_per_row + x) * s.l.bytes_per_pixel;
        j.dst = d.l.base, j.src_ppr = s.l.pixels_per_row, j.dst_ppr = d.l.pixels_per_row;
        j.format = s.l.pixfmt, j.bytes_per_pixel = s.l.bytes_per_pixel;
    }
    if (splane) {
        j.src_plane = sp.base + int64_t(y) * sp.bpr + x, j.dst_plane = dp.base;
        j.src_plane_bpr = sp.bpr, j.dst_plane_bpr = dp.bpr;
    }
    if (mask) j.src_mask = sm.base + int64_t(y) * sm.bpr, j.src_mask_bpr = sm.bpr, j.src_x = x;
    if (n.mask) j.dst_mask = dm.base, j.dst_mask_bpr = dm.bpr;
    j.src_y = y, j.src_width = width, j.src_height = height, j.dst_width = out_w, j.dst_height = out_h;
    // As in scale_image_set, pens switch smoothing off for the whole set, so the second run for
    // the pens inherits the unsmoothed setting too.
    j.smooth = pens ? 0 : smooth, j.turn = turn;
    // The turn number alone describes the job here; the matrix pointer stays null.
    if (quarter) {
        quarter_turn_image(&j);
        return alpha && pens
                   ? second_plane(pens, x, y, n.pens, j, [](qmTransformJob *k) { quarter_turn_image(k); })
                   : 0;
    }
    // the box's smallest corner lands on 0
    const double xs[4] = {0, m[0] * width, m[2] * height, m[0] * width + m[2] * height};
    const double ys[4] = {0, m[1] * width, m[3] * height, m[1] * width + m[3] * height};
    // The last two entries shift the box to the origin. For a width of 10 and the matrix {-2, 0,
    // 0, 1}, the x corners are 0 and -20, so the shift is 20 and the source's right edge lands on
    // 0. The array must stay alive through the pens' run as well, because the job only points to
    // it.
    const double full[6] = {
        m[0], m[1], m[2], m[3], -*std::min_element(xs, xs + 4), -*std::min_element(ys, ys + 4)};
    j.matrix = full;
    transform_image(&j);
    return alpha && pens ? second_plane(pens, x, y, n.pens, j, [](qmTransformJob *k) { transform_image(k); })
                         : 0;
}

} // namespace

// Picks the cheapest way that fits: the adapter for a whole video bitmap, a copy with flips for 0
// and 180 degrees, a quarter turn, or resampling. out_width and out_height are set only on
// success.
int transform_image_set(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *pens, int x, int y,
                        int width, int height, const double matrix[4], int smooth, int transparent_pen,
                        void *display, qmBitmap **out_bitmap, qmBitmap **out_mask, qmBitmap **out_alpha,
                        qmBitmap **out_pens, int *out_width, int *out_height) {
    clear_outs(out_bitmap, out_mask, out_alpha, out_pens);
    if (width <= 0 || height <= 0) return ERR_BITMAP;
    // Checked before the sizes are computed, since a NaN makes the minimum and maximum of the
    // corners meaningless.
    for (int k = 0; k < 4; k++)
        if (!std::isfinite(matrix[k])) return ERR_BITMAP;
    int w, h;
    transformed_size(matrix, width, height, &w, &h, nullptr, nullptr);
    // Strong shrinking can round to nothing: 10 pixels at a scale of 0.01 span 0.1, and ceil(-0.4)
    // is 0. The result keeps at least one pixel each way.
    w = std::max(w, 1), h = std::max(h, 1);
    if (bitmap && is_adapter_video_bitmap(bitmap) && (video_bitmap_caps(0x10) & 0x10) &&
        whole(bitmap, x, y, width, height)) {
        // the adapter transforms its own bitmap (whole ones only: a request carries no rectangle)
        qmVideoBitmapRequest q = {};
        q.source = bitmap, q.target_width = w, q.target_height = h;
        q.smooth = pens ? 0 : smooth, q.matrix = matrix, q.transformed = 1, q.display = display;
        qmBitmap *video = nullptr;
        if (int err = ask_video(w, h, 0, &q, &video)) return err;
        if (video) {
            if (out_bitmap)
                *out_bitmap = video;
            else
                free_bitmap(video);
            if (out_width) *out_width = w;
            if (out_height) *out_height = h;
            return 0;
        }
    }
    ReadBack rb;
    if (int err = rb.read(bitmap, mask, alpha)) return err;
    const int which = fast_matrices().find(matrix);
    NewSet n;
    int err = 0;
    if (which == 0 || which == 1 || which == 2) {
        // The parts go straight into n, so a flip that fails later still gets them freed. Hardware
        // is 0, because the flips lock the pixels in memory.
        err = copy_image_set(bitmap, mask, alpha, pens, nullptr, x, y, width, height, 0, 0, nullptr, nullptr,
                             &n.bitmap, &n.mask, &n.alpha, &n.pens, nullptr);
        if (!err && which != 0) {
            qmBitmap *plane = n.alpha ? n.alpha : n.pens;
            // Mirroring along both axes equals a half turn, and no pixel is resampled.
            err = flip_image_set(n.bitmap, n.mask, plane, width, height, 0);
            if (!err) err = flip_image_set(n.bitmap, n.mask, plane, width, height, 1);
            // a set with both planes: the pens turn too
            if (!err && n.alpha && n.pens) err = flip_image_set(nullptr, nullptr, n.pens, width, height, 0);
            if (!err && n.alpha && n.pens) err = flip_image_set(nullptr, nullptr, n.pens, width, height, 1);
        }
        // The source's own size, not the one rounded from the matrix.
        w = width, h = height;
    } else {
        // Maps the index from find: 90 and -270 give turn 1, 270 and -90 give turn 2, and -1 gives
        // 0 for the general matrix. A quarter turn swaps the sides exactly, so 100 by 50 becomes
        // 50 by 100.
        const int turn = which == 3 || which == 4 ? 1 : which == 5 || which == 6 ? 2 : 0;
        if (turn) w = height, h = width;
        if (!image_size_ok(w, h)) return pens && !bitmap ? ERR_ALLOCCHUNKY : ERR_BITMAP;
        err = transform_general(bitmap, mask, alpha, pens, x, y, width, height, matrix, smooth,
                                transparent_pen, turn, w, h, n);
    }
    if (err) return err;
    n.hand_over(out_bitmap, out_mask, out_alpha, out_pens);
    if (out_width) *out_width = w;
    if (out_height) *out_height = h;
    return 0;
}

// Copies a rectangle into a new packed buffer in ARGB order, which the caller frees with
// qmos_free. The format reported through format_word is that of the source, not of the buffer, and
// *out stays null on every error.
int read_bitmap_argb(qmBitmap *bitmap, int x, int y, int width, int height, int *format_word,
                     uint32_t **out) {
    *out = nullptr;
    if (!bitmap || width <= 0 || height <= 0 || !image_size_ok(width, height)) return ERR_MEM;
    // the rectangle stays inside the bitmap, whichever memory holds it
    if (x < 0 || y < 0 || int64_t(x) + width > bitmap->width || int64_t(y) + height > bitmap->height)
        return ERR_WRONGUSAGE;
    const void *base;
    int64_t ppr;
    int format;
    RgbLock l(is_adapter_video_bitmap(bitmap) ? nullptr : bitmap, LOCK_READONLY);
    // Frees the adapter's pixels on each way out, including the error returns after the read.
    struct Pixels {
        void *p = nullptr;
        ~Pixels() { free_adapter_video_pixels(p); }
    } video;
    if (is_adapter_video_bitmap(bitmap)) {
        int has_alpha;
        video.p = adapter_read_video_pixels(bitmap, &format, &has_alpha);
        if (!video.p) return ERR_READVIDEOPIXELS;
        // The range test relies on the four 32-bit formats having consecutive values from ARGB32
        // to ABGR32.
        if (format < PIXFMT_ARGB32 || format > PIXFMT_ABGR32) return ERR_WRONGUSAGE;
        // The adapter's copy is addressed as packed rows of the bitmap's full width, so x and y
        // apply as they do for a locked bitmap.
        base = video.p, ppr = bitmap->width;
    } else {
        if (!l.ok) return ERR_LOCKBMAP;
        if (l.l.bytes_per_pixel != 4 || l.l.pixfmt < PIXFMT_ARGB32 || l.l.pixfmt > PIXFMT_ABGR32 ||
            int64_t(x) + width > l.l.width || int64_t(y) + height > l.l.height)
            return ERR_LOCKBMAP;
        base = l.l.base, ppr = l.l.pixels_per_row, format = l.l.pixfmt;
    }
    auto *buf = static_cast<uint32_t *>(qmos_alloc(int(int64_t(width) * height * 4), 0));
    if (!buf) return ERR_MEM;
    for (int r = 0; r < height; r++) {
        const uint32_t *s = static_cast<const uint32_t *>(base) + int64_t(y + r) * ppr + x;
        uint32_t *d = buf + int64_t(r) * width;
        for (int c = 0; c < width; c++) {
            const uint32_t p = s[c];
            // Each case brings the pixel to 0xAARRGGBB. The colour 0xFF112233 arrives as
            // 0x332211FF in BGRA, where a byte swap suffices, as 0x112233FF in RGBA, where a
            // rotation by 8 bits does it, and as 0xFF332211 in ABGR, where only red and blue
            // change places.
            switch (format) {
            case PIXFMT_BGRA32: d[c] = __builtin_bswap32(p); break;
            case PIXFMT_RGBA32: d[c] = p >> 8 | p << 24; break;
            case PIXFMT_ABGR32: d[c] = (p & 0xFF00FF00u) | (p >> 16 & 255) | (p & 255) << 16; break;
            default: d[c] = p; break;
            }
        }
    }
    if (format_word) *format_word = format;
    *out = buf;
    return 0;
}

qmBitmap *mask_from_color(qmBitmap *bitmap, int width, int height, uint32_t colour) {
    if (!bitmap) return nullptr;
    qmBitmap *m = alloc_mask(bitmap, width, height, 1, nullptr, 0);
    if (!m) return nullptr;
    // Set only when both locks succeed. The inner block ends before this is tested, so the mask is
    // unlocked by the time it is freed.
    bool ok = false;
    {
        RgbLock l(bitmap, LOCK_READONLY);
        PlaneLock p(m, 1);
        if (l.ok && p.ok()) {
            ok = true;
            const int f = l.l.pixfmt;
            const uint32_t key = rgb_to_pixel(colour, f, 0);
            if (l.l.bytes_per_pixel == 4) {
                // the fourth byte is no colour: 0xFFFFFF for formats 10 and 13, 0xFFFFFF00 for 11 and 12
                const uint32_t cmp = (f == PIXFMT_ARGB32 || f == PIXFMT_ABGR32) ? 0xFFFFFF : 0xFFFFFF00u;
                colour_key_mask32(static_cast<const uint32_t *>(l.l.base), p.base, width, height, p.bpr,
                                  key & cmp, l.l.pixels_per_row, cmp);
            } else if (l.l.bytes_per_pixel == 2) {
                // A 16-bit pixel is compared as it is, without the compare mask of the 32-bit
                // case.
                colour_key_mask16(static_cast<const uint16_t *>(l.l.base), p.base, width, height, p.bpr, key,
                                  l.l.pixels_per_row);
            }
        }
    }
    if (!ok) {
        free_mask(m);
        return nullptr;
    }
    return m;
}

// Makes two reusable buffers at least as large as asked. With capacities 100 and 50 and sizes 80
// and 200, the first is kept and the second replaced. If the second allocation fails, the first
// buffer remains valid with its capacity.
int scratch_buffers_reserve(int size1, int size2, int *capacity1, int *capacity2, void **buffer1,
                            void **buffer2) {
    const int sizes[2] = {size1, size2};
    int *caps[2] = {capacity1, capacity2};
    void **bufs[2] = {buffer1, buffer2};
    for (int i = 0; i < 2; i++) {
        if (*caps[i] >= sizes[i]) continue;
        // The old buffer is freed before the new one is requested, so its contents are lost when
        // it grows. On failure the pointer is null and the capacity 0, which lets a later call try
        // again.
        qmos_free(*bufs[i]);
        *bufs[i] = sizes[i] > 0 ? qmos_alloc(sizes[i], 0) : nullptr;
        if (!*bufs[i]) {
            *caps[i] = 0;
            return ERR_MEM;
        }
        *caps[i] = sizes[i];
    }
    return 0;
}

// The angle must equal one of the seven in deg; others are ignored, and a second call for the same
// angle replaces the matrix.
void gfx_add_reference_rotation(double degrees, const double m[4]) {
    FastMatrices &f = fast_matrices();
    for (int i = 0; i < 7; i++)
        if (FastMatrices::deg[i] == degrees) {
            // The size comes from the destination array, because the parameter m is really a
            // pointer and sizeof m would give the pointer's size.
            std::memcpy(f.reference[i], m, sizeof f.reference[i]);
            f.has_reference[i] = true;
        }
}
