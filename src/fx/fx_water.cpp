// Water, strudel and pixel zoom: effects that run a pixel kernel over the whole area every frame, so
// that any frame follows from the images and the frame number alone. Also the helpers that all the
// whole-area effects share (fx_water.h).
#include "fx/fx_water.h"

#include <algorithm>
#include <cstdlib>

#include "engine/errcodes.h"
#include "fx/fx_pieces.h"
#include "fx/transition.h"
#include "gfx/bitmap_locks.h"
#include "gfx/blend.h"
#include "gfx/blit.h"
#include "gfx/fx_kernels.h"
#include "gfx/mix_kernels.h"
#include "layers/layers.h"
#include "os/qmos.h"

using gfxb::PlaneLock;
using gfxb::RgbLock;

// --- shared by the whole-area effects ---

qmImageSet *fx_work_images(qmEffect *e) {
    // Null means there is no layer image to write to, and callers then take their display branch.
    if (!e->realtime || !e->layer || !e->layer->shown_state) return nullptr;
    return &e->layer->shown_state->transformed;
}

void fx_show_work(qmEffect *e) {
    if (e->norefresh || e->layerstyled || e->fxblit || e->phase == 2) return;
    fx_layer_refresh(e, 0, 0, e->width, e->height, 0);
}

void fx_draw_frame(qmEffect *e, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *chunky,
                   const uint32_t *palette, int pen) {
    // the frame stands in for the new image for one draw on the display
    qmEffect frame = *e;
    // With realtime cleared in the copy, the draw goes to the display path, and e itself stays
    // unchanged.
    frame.realtime = 0;
    frame.bitmap = bitmap, frame.mask = mask, frame.alpha = alpha, frame.chunky = chunky;
    frame.palette = const_cast<uint32_t *>(palette), frame.pen = pen;
    fx_draw_new(&frame, 0, 0, e->width, e->height);
}

// Builds an alpha plane of the area's size from whichever transparency the new image has, the mask
// taking precedence over alpha and alpha over the pen. The caller owns the result and frees it
// with free_alpha; null means the allocation failed.
qmBitmap *fx_opacity_copy(qmEffect *e) {
    const int w = e->width, h = e->height;
    qmBitmap *a = alloc_alpha(w, h, 1, nullptr, 0);
    if (!a) return nullptr;
    if (e->mask) {
        mask_to_plane(e->mask, 0, 0, a, 0, 0, w, h, 255);
    } else if (e->alpha) {
        blit_plane(e->alpha, 0, 0, a, 0, 0, w, h, 0, 0);
    } else {
        // Without mask or alpha the plane starts opaque, and only pixels in the transparent pen
        // are then set to 0.
        fill_plane_rect(a, 0, 0, w, h, 255);
        if (e->chunky && e->pen >= 0) {
            PlaneLock p(e->chunky, 0), o(a, 1);
            if (p.ok() && o.ok())
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++)
                        if (p.base[int64_t(y) * p.bpr + x] == e->pen) o.base[int64_t(y) * o.bpr + x] = 0;
        }
    }
    return a;
}

void fx_set_transparency(qmEffect *e, FxSavedTransparency *saved, int level) {
    if (!e->layer) return;
    // Only the first call stores the layer's own value. Later frames would otherwise save a level
    // that the effect itself had set.
    if (!saved->saved) saved->value = e->layer->transparency, saved->saved = 1;
    e->layer->transparency = std::clamp(level, 0, 255);
}

void fx_restore_transparency(qmEffect *e, FxSavedTransparency *saved) {
    if (saved->saved && e->layer) e->layer->transparency = saved->value;
    // Clearing the flag makes a second restore do nothing and lets a later run save afresh.
    saved->saved = 0;
}

namespace {

// Zeroed memory for at least one element, since calloc may return null for a size of zero and the
// callers take null as a failure. Tables are given back with std::free.
template <typename T> T *alloc_table(int64_t count) {
    return static_cast<T *>(std::calloc(size_t(std::max<int64_t>(count, 1)), sizeof(T)));
}

// --- water and strudel ---

struct DisplacePriv {
    qmBitmap *work;    // display mode: the frame
    qmBitmap *opacity; // layer mode: the new image's opacity
    int *distances;    // water: whole distance of every pixel from the centre
    double *sine, *cosine;
    // Where the run stands: it climbs from 0 to twice half for water and to 720 for strudel.
    int level;
    int half; // water: half-steps d; strudel: the angle step s
    double wavelength;
    FxSavedTransparency transparency;
};

bool is_strudel(const qmEffect *e) {
    return e->type == 138;
}

// -1, -2 and -3 pick the normal, fast and slow presets; other values are limited to low and high.
int by_speed(int speed, int normal, int fast, int slow, int low, int high) {
    if (speed == -1) return normal;
    if (speed == -2) return fast;
    if (speed == -3) return slow;
    return std::clamp(speed, low, high);
}

// Copes with a partly finished setup, as fields that are still null are skipped. The layer's
// transparency is put back before the state is cleared, because the saved value lives in that
// state.
void displace_release(qmEffect *e, int) {
    auto *p = static_cast<DisplacePriv *>(e->priv);
    if (p->work) free_bitmap(p->work);
    if (p->opacity) free_alpha(p->opacity);
    std::free(p->distances);
    std::free(p->sine);
    std::free(p->cosine);
    fx_restore_transparency(e, &p->transparency);
    *p = {};
}

// An error return leaves what was already allocated in the private state, where displace_release
// can free it.
int displace_setup(qmEffect *e) {
    auto *p = fx_private_setup<DisplacePriv>(e);
    if (!p) return ERR_MEM;
    const int W = e->width, H = e->height;
    if (is_strudel(e)) {
        // For strudel the speed is the amount added to the level each frame, so fast is the larger
        // number: 8 reaches 720 in 90 frames.
        p->half = by_speed(e->speed, 8, 16, 4, 2, 16);
        e->speed = p->half;
        e->steps = fx_step_count(720, p->half, 1);
        p->cosine = alloc_table<double>(QM_TRIG_STEPS);
        if (!p->cosine) return ERR_MEM;
    } else {
        static constexpr double wavelengths[] = {32, 64, 16, 8};
        // For water the number is half the frame count, so fast is the smaller one: -2 gives 10
        // and thus 20 frames, -1 gives 50.
        p->half = by_speed(e->speed, 25, 10, 50, 5, 100);
        e->speed = p->half;
        e->steps = 2 * p->half;
        // Types 134 to 137 choose the wavelength, 32 pixels for 134 and 8 for 137; the clamp keeps
        // the index inside the table.
        p->wavelength = wavelengths[std::clamp(e->type - 134, 0, 3)];
        // One entry per pixel of the area, multiplied in 64 bits so that a large area doesn't
        // overflow int.
        p->distances = alloc_table<int>(int64_t(W) * H);
        if (!p->distances) return ERR_MEM;
    }
    p->sine = alloc_table<double>(QM_TRIG_STEPS);
    if (!p->sine) return ERR_MEM;
    if (!e->realtime) {
        if (!(p->work = alloc_bitmap(W, H, 0, nullptr))) return ERR_BITMAP;
    } else if (!e->chunky) {
        // Layer frames write pixels and opacity separately, so the image's transparency is brought
        // into one alpha plane first, whatever form it came in.
        if (!(p->opacity = fx_opacity_copy(e))) return ERR_ALLOCALPHA;
    } else if (!e->reverse) {
        // palette pixels are not displaced: the layer fades in through its transparency
        fx_layer_blit(e, 0, 0, 0, 0, W, H, FXB_NOSHOW | FXB_NOSECOND);
        // The whole picture is in the layer already and must stay invisible until the frames lower
        // this level.
        fx_set_transparency(e, &p->transparency, 255);
    }
    if (is_strudel(e)) {
        qmSwirlJob j = {};
        j.sine = p->sine, j.cosine = p->cosine;
        swirl_prepare(&j);
    } else {
        qmRippleJob j = {};
        j.sine = p->sine, j.distances = p->distances, j.width = W, j.height = H;
        // The centre has to match the one run_kernel passes, because the distances are measured
        // from it.
        j.centre_x = W / 2, j.centre_y = H / 2;
        ripple_prepare(&j);
    }
    return 0;
}

// What one frame of the kernel reads and writes, locked for the frame (the old image is mixed in
// afterwards, at the same place rather than at the displaced one).
struct DisplaceFrame {
    // first stays null until a usable source has been found; the display branch of draw_displaced
    // tests it before running the kernel.
    const void *first = nullptr;
    void *target = nullptr;
    int first_ppr = 0, target_ppr = 0, format = 0, bpp = 4;
    const uint32_t *first_palette = nullptr;
    const uint8_t *first_alpha = nullptr;
    int first_alpha_bpr = 0;
    uint8_t *target_alpha = nullptr;
    int target_alpha_bpr = 0;
};

// A template because the ripple and swirl jobs are separate types that share these field names.
template <typename Job>
void fill_job(Job *j, const DisplaceFrame &f, const qmEffect *e, const qmDisplaceWindow &seen) {
    j->first = f.first, j->target = f.target;
    j->first_ppr = f.first_ppr, j->target_ppr = f.target_ppr, j->format = f.format;
    j->first_palette = f.first_palette;
    j->first_alpha = f.first_alpha, j->first_alpha_bpr = f.first_alpha_bpr;
    j->target_alpha = f.target_alpha, j->target_alpha_bpr = f.target_alpha_bpr;
    // The size is that of the whole area although the window may be smaller, since displaced
    // pixels can come from outside the visible part.
    j->width = e->width, j->height = e->height;
    j->fade = e->reverse;
    j->window = seen;
}

void run_kernel(qmEffect *e, DisplacePriv *p, const DisplaceFrame &f, int a, const qmDisplaceWindow &seen) {
    if (is_strudel(e)) {
        qmSwirlJob j = {};
        fill_job(&j, f, e, seen);
        j.sine = p->sine, j.cosine = p->cosine;
        // Two bytes per pixel select the 16-bit kernel; other depths take the 32-bit one.
        f.bpp == 2 ? swirl_pixels16(&j, a) : swirl_pixels32(&j, a);
        return;
    }
    qmRippleJob j = {};
    fill_job(&j, f, e, seen);
    j.distances = p->distances, j.sine = p->sine;
    j.wavelength = p->wavelength, j.amplitude_step = 0.05, j.half_frames = p->half;
    j.centre_x = e->width / 2, j.centre_y = e->height / 2;
    // no radius to fade over (a 1-pixel-wide or -high area): the kernel moves nothing
    j.max_radius = std::max(e->width / 2, e->height / 2);
    f.bpp == 2 ? ripple_pixels16(&j, a) : ripple_pixels32(&j, a);
}

// Level a below the end: the displaced new image mixed over the old one, or into the layer. Each frame
// follows from the images alone, so a display frame is made only where it can be seen (the kernel
// still reads its sources from anywhere in the area).
void draw_displaced(qmEffect *e, DisplacePriv *p, int a) {
    qmDisplaceWindow seen = {1, 0, 0, 0, 0};
    // An area with nothing visible skips the frame before any image is locked.
    if (!fx_visible_area(e, &seen.x, &seen.y, &seen.width, &seen.height)) return;
    DisplaceFrame f;
    if (qmImageSet *t = fx_work_images(e)) {
        // Palette layers don't pass this test; displace_step fades them through the layer's
        // transparency alone.
        if (t->bitmap && t->alpha && e->bitmap && p->opacity) {
            RgbLock src(e->bitmap, LOCK_READONLY), dst(t->bitmap, 0);
            PlaneLock sa(p->opacity, 0), ta(t->alpha, 1);
            // One kernel handles source and target at a single pixel size, so differing sizes
            // can't be mixed and the frame is dropped.
            if (!src.ok || !dst.ok || !sa.ok() || !ta.ok() || src.l.bytes_per_pixel != dst.l.bytes_per_pixel)
                return;
            f.first = src.l.base, f.first_ppr = src.l.pixels_per_row;
            f.target = dst.l.base, f.target_ppr = dst.l.pixels_per_row;
            f.format = dst.l.pixfmt, f.bpp = dst.l.bytes_per_pixel;
            f.first_alpha = sa.base, f.first_alpha_bpr = sa.bpr;
            f.target_alpha = ta.base, f.target_alpha_bpr = ta.bpr;
            run_kernel(e, p, f, a, seen);
        }
        return;
    }
    {
        // The locks live only inside this block, so they are gone before blend_image_onto works on
        // the same bitmap.
        RgbLock dst(p->work, 0), src(e->bitmap, LOCK_READONLY);
        PlaneLock pens(e->bitmap ? nullptr : e->chunky, 0);
        if (!dst.ok) return;
        f.target = dst.l.base, f.target_ppr = dst.l.pixels_per_row;
        f.format = dst.l.pixfmt, f.bpp = dst.l.bytes_per_pixel;
        // Pixels of the new image are used directly only when their size matches the work bitmap;
        // a palette image is instead read as pens together with its palette.
        if (src.ok && src.l.bytes_per_pixel == f.bpp)
            f.first = src.l.base, f.first_ppr = src.l.pixels_per_row;
        else if (pens.ok() && e->palette)
            f.first = pens.base, f.first_ppr = pens.bpr, f.first_palette = e->palette;
        if (!f.first) return;
        run_kernel(e, p, f, a, seen);
    }
    // the old image at the same place over the displaced new one: old + m (new - old) / 256
    const int end = is_strudel(e) ? 720 : 2 * p->half;
    const uint32_t *old_palette = e->oldpalette ? e->oldpalette : e->palette;
    blend_image_onto(p->work, nullptr, nullptr, 0, e->oldbitmap, nullptr, nullptr,
                     e->oldbitmap ? nullptr : e->oldchunky, old_palette, -1, seen.x, seen.y, seen.x, seen.y,
                     seen.width, seen.height, 255 - a * 255 / end, 1, 0);
}

int displace_step(qmEffect *e, int *finished) {
    if (!finished) return displace_setup(e);
    auto *p = static_cast<DisplacePriv *>(e->priv);
    const bool seek = e->phase == 2;
    if (seek && !e->realtime) return 0;
    const bool strudel = is_strudel(e);
    const int end = strudel ? 720 : 2 * p->half;
    const int64_t by = strudel ? p->half : 1;
    // A seek derives the level from the frame number, while normal playing adds one step to the
    // stored level.
    const int64_t level = seek ? by * e->stepno : int64_t(p->level) + by;
    // The clamp makes uneven steps end exactly at the top: with a strudel step of 7, frame 103
    // would reach 721 and is held at 720.
    p->level = int(std::clamp<int64_t>(level, 0, end));
    const int a = p->level;
    // Integer scaling to 0 to 255; in reverse it runs from 255 down to 0.
    e->blend = e->reverse ? 255 - a * 255 / end : a * 255 / end;
    // Transparency is the opposite of blend, so a palette layer appears as blend rises and
    // disappears as it falls.
    if (e->chunky && e->realtime) fx_set_transparency(e, &p->transparency, 255 - e->blend);
    // The end is not left to the kernel: the plain image is put in place, so no displacement or
    // rounding remains in the final picture.
    if (a >= end) {
        *finished = 1;
        if (qmImageSet *t = fx_work_images(e)) {
            if (t->alpha && e->reverse) {
                // A layer being hidden ends fully transparent; its colours can stay as they are.
                fill_plane_rect(t->alpha, 0, 0, e->width, e->height, 0);
            } else if (t->alpha) {
                blit_rect_copy(e->bitmap, nullptr, 0, 0, t->bitmap, nullptr, 0, 0, e->width, e->height);
                // Pixels and opacity are both copied from the undisturbed image, as earlier frames
                // left displaced values in the two planes.
                if (p->opacity) blit_plane(p->opacity, 0, 0, t->alpha, 0, 0, e->width, e->height, 0, 0);
            }
        } else {
            fx_draw_new(e, 0, 0, e->width, e->height);
        }
    } else {
        draw_displaced(e, p, a);
        if (!e->realtime && !e->norefresh) fx_draw_frame(e, p->work, nullptr, nullptr, nullptr, nullptr, -1);
    }
    if (e->realtime) fx_show_work(e);
    // A seek doesn't count as a played frame, so the flush is skipped.
    if (!seek) fx_step_flush(e);
    return 0;
}

// --- pixel zoom ---

struct ZoomPriv {
    qmBitmap *work;                 // display mode: the cells
    qmBitmap *workmask, *workalpha; // their transparency, when the new image has any
    qmBitmap *compose;              // display mode: the cells over the old image
    // Number of the frame shown last, starting at 1 in normal playing.
    int count;
    int second; // the old image coarsens first
};

// Palette images count as transparent only when a pen of 0 or more is set.
bool has_transparency(const qmEffect *e) {
    return e->mask || e->alpha || (e->chunky && e->pen >= 0);
}

void zoom_release(qmEffect *e, int) {
    auto *p = static_cast<ZoomPriv *>(e->priv);
    free_image_parts(&p->work, &p->workmask, &p->workalpha, nullptr, nullptr);
    if (p->compose) free_bitmap(p->compose);
    // Cleared so that another release doesn't free it twice.
    p->compose = nullptr;
}

int zoom_setup(qmEffect *e) {
    auto *p = fx_private_setup<ZoomPriv>(e);
    if (!p) return ERR_MEM;
    // in layer mode the second variant needs the emulated background picture behind the layer
    p->second = e->type == 133 && (!e->realtime || e->bgpicemu);
    // One more than the frames that draw cells (24 or 48), since the run finishes in a further
    // step.
    e->steps = p->second ? 49 : 25;
    // Layer mode writes the cells straight into the layer's images and needs no bitmaps of its
    // own.
    if (e->realtime) return 0;
    const int W = e->width, H = e->height;
    if (!(p->work = alloc_bitmap(W, H, 0, nullptr))) return ERR_BITMAP;
    if (has_transparency(e)) {
        // Cells with holes must be laid over the old image, which takes a second bitmap. Without
        // transparency compose stays null, and zoom_step uses that to choose the direct way.
        if (!(p->compose = alloc_bitmap(W, H, 0, nullptr))) return ERR_BITMAP;
        if (e->alpha && !(p->workalpha = alloc_alpha(W, H, 1, nullptr, 0))) return ERR_ALLOCALPHA;
        // A transparent pen ends up here too: the RGB work bitmap has no pens, so the holes need a
        // mask.
        if (!e->alpha && !(p->workmask = alloc_mask(p->work, W, H, 1, nullptr, 0))) return ERR_ALLOCMASK;
    }
    return 0;
}

struct ImageParts {
    qmBitmap *rgb, *pens, *mask, *alpha;
    const uint32_t *palette;
    int pen;
};

// Cells of k x k pixels from the source's parts into the target's, each of its top-left pixel.
void pixelate(const ImageParts &s, const ImageParts &d, int width, int height, int k) {
    if (!d.rgb && !d.pens) return;
    RgbLock src(s.rgb, LOCK_READONLY), dst(d.rgb, 0);
    // palette pixels carry their transparency in their pen
    PlaneLock sp(s.rgb ? nullptr : s.pens, 0), dp(d.rgb ? nullptr : d.pens, 1);
    // Separate transparency planes are read only along with RGB pixels; for a target with both
    // planes, the mask is the one written.
    PlaneLock sm(s.rgb ? s.mask : nullptr, 0), sa(s.rgb ? s.alpha : nullptr, 0);
    PlaneLock dm(d.mask, 1), da(d.mask ? nullptr : d.alpha, 1);
    // A part that was asked for but couldn't be locked ends the call before anything is written,
    // so no half-made cells appear.
    if ((s.rgb && !src.ok) || (!s.rgb && !sp.ok()) || (d.rgb && !dst.ok) || (!d.rgb && !dp.ok())) return;
    if ((sm.base == nullptr && s.rgb && s.mask) || (sa.base == nullptr && s.rgb && s.alpha)) return;
    if ((d.mask && !dm.ok()) || (!d.mask && d.alpha && !da.ok())) return;
    qmFxJob j = {};
    j.src_mask = sm.base, j.src_mask_bpr = sm.bpr, j.src_alpha = sa.base, j.src_alpha_bpr = sa.bpr;
    j.dst_mask = dm.base, j.dst_mask_bpr = dm.bpr, j.dst_alpha = da.base, j.dst_alpha_bpr = da.bpr;
    j.width = width, j.height = height, j.cell_size = k, j.transparent_pen = s.rgb ? -1 : s.pen;
    if (!d.rgb) {
        // RGB cells can't be turned into pens here, so this pair leaves the target unchanged.
        if (s.rgb) return;
        j.src = sp.base, j.src_ppr = sp.bpr, j.src_bytes_per_pixel = 1;
        j.dst = dp.base, j.dst_ppr = dp.bpr;
        pixelate_pens(&j);
        return;
    }
    j.dst = dst.l.base, j.dst_ppr = dst.l.pixels_per_row, j.format = dst.l.pixfmt;
    if (s.rgb) {
        if (src.l.bytes_per_pixel != dst.l.bytes_per_pixel) return;
        j.src = src.l.base, j.src_ppr = src.l.pixels_per_row, j.src_bytes_per_pixel = src.l.bytes_per_pixel;
    } else {
        // Pens going into an RGB target need a palette to look their colours up.
        if (!s.palette) return;
        j.src = sp.base, j.src_ppr = sp.bpr, j.src_bytes_per_pixel = 1, j.palette = s.palette;
    }
    if (dst.l.bytes_per_pixel == 4)
        pixelate_pixels32(&j);
    else if (dst.l.bytes_per_pixel == 2)
        pixelate_pixels16(&j);
}

int zoom_step(qmEffect *e, int *finished) {
    if (!finished) return zoom_setup(e);
    auto *p = static_cast<ZoomPriv *>(e->priv);
    const bool seek = e->phase == 2;
    if (seek && !e->realtime) return 0;
    // The first played frame is number 1; a seek takes its number straight from stepno.
    const int b = seek ? e->stepno : p->count + 1;
    p->count = b;
    const int W = e->width, H = e->height;
    const bool hiding = e->realtime && e->reverse;
    int k;
    if (hiding) {
        // Hiding coarsens the layer's own image: cells of 2 pixels in frame 1, 25 in frame 24, and
        // in frame 25 the layer is erased.
        k = b + 1;
        if (b >= 25) {
            *finished = 1;
            const bool quiet = e->fxblit || e->norefresh || seek;
            fx_layer_blit(e, 0, 0, 0, 0, W, H, FXB_ERASE | (quiet ? FXB_NOSHOW : 0));
            if (!seek) fx_step_flush(e);
            return 0;
        }
    } else {
        const int last = p->second ? 48 : 24;
        // A seek beyond the last frame doesn't finish the run; it draws the plain image with k = 1
        // instead.
        if (b > last && !seek) {
            // the last frame drew the plain new image already
            *finished = 1;
            fx_step_flush(e);
            return 0;
        }
        // The simple variant goes from 24 pixels in frame 1 to 1 in frame 24. The second one grows
        // from 2 to 25 by frame 24 and shrinks back to 1 in frame 48.
        k = b > last ? 1 : p->second ? (b < 24 ? b + 1 : 48 - b + 1) : 24 - b + 1;
    }
    k = std::max(k, 1);
    // The pictures change over at frame 24, where the cells are coarsest and the switch is least
    // visible.
    const bool old_shown = p->second && b < 24 && !hiding;
    const ImageParts old = {
        e->oldbitmap, e->oldchunky, nullptr, nullptr, e->oldpalette ? e->oldpalette : e->palette, -1};
    const ImageParts fresh = {e->bitmap, e->chunky, e->mask, e->alpha, e->palette, e->pen};
    if (qmImageSet *t = fx_work_images(e)) {
        const ImageParts target = {t->bitmap, t->chunky, t->mask, t->alpha, nullptr, -1};
        pixelate(old_shown ? old : fresh, target, W, H, k);
        fx_show_work(e);
    } else {
        const ImageParts work = {p->work, nullptr, p->workmask, p->workalpha, nullptr, -1};
        // The old image, and a new one without transparency, covers the area completely, so its
        // cells are shown without composing.
        if (old_shown || !p->compose) {
            pixelate(old_shown ? old : fresh, {p->work, nullptr, nullptr, nullptr, nullptr, -1}, W, H, k);
            if (!e->norefresh) fx_draw_frame(e, p->work, nullptr, nullptr, nullptr, nullptr, -1);
        } else {
            // the cells with their transparency over the old image, shown at once
            pixelate(fresh, work, W, H, k);
            // The old image is laid down anew each frame; otherwise the last frame's cells would
            // show through the holes of this one.
            if (e->oldbitmap)
                blit_rect_copy(e->oldbitmap, nullptr, 0, 0, p->compose, nullptr, 0, 0, W, H);
            else if (e->oldchunky && old.palette)
                blit_chunky_to_bitmap(e->oldchunky, 0, 0, p->compose, 0, 0, W, H, old.palette, -1, nullptr);
            // Setup created one of the two planes, alpha if the new image has it and a mask
            // otherwise, and the same choice is made here.
            if (p->workalpha)
                blit_bitmap_alpha(p->work, 0, 0, p->compose, 0, 0, W, H, p->workalpha);
            else
                blit_bitmap_masked(p->work, 0, 0, p->compose, 0, 0, W, H, p->workmask);
            if (!e->norefresh) fx_draw_frame(e, p->compose, nullptr, nullptr, nullptr, nullptr, -1);
        }
    }
    if (!seek) fx_step_flush(e);
    return 0;
}

} // namespace

// Serves water and strudel alike; the type tells them apart further down.
int fx_water_step(qmEffect *effect, int *finished) {
    return displace_step(effect, finished);
}
void fx_water_release(qmEffect *effect, int final) {
    displace_release(effect, final);
}
int fx_pixelzoom_step(qmEffect *effect, int *finished) {
    return zoom_step(effect, finished);
}
void fx_pixelzoom_release(qmEffect *effect, int final) {
    zoom_release(effect, final);
}
