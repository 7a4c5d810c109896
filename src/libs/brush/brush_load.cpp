// LoadBrush and ScaleBrush: pictures through the image loader chain, cut to a rectangle, with a mask,
// an alpha channel or palette pixels; scaling that swaps in new images only once all of them exist.
#include <cmath>
#include <cstring>

#include "display/display.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/pixfmt.h"
#include "gfx/video_bitmap.h"
#include "libs/brush/brush_commands.h"
#include "libs/brush/brush_internal.h"
#include "media/image/image_export.h"
#include "objects/brush.h"
#include "objects/gfx_cache.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/message_table.h"
#include "runtime/services.h"

namespace {

using LoadOptions = qmBrushLoadOptions;

// Scales every byte of the plane by level / 255.
int scale_plane(qmBitmap *plane, int width, int height, int level) {
    uint8_t *base = nullptr;
    int bpr = 0;
    // The third argument of 1 asks for write access. Nothing needs undoing when the lock fails, so
    // the caller gets the error with the plane unchanged.
    void *t = lock_plane(plane, &base, &bpr, 1);
    if (!t) return ERR_LOCKBMAP;
    for (int y = 0; y < height; ++y) {
        uint8_t *row = base + int64_t(y) * bpr;
        // Adding 127 before the division rounds to the nearest value: 200 at level 128 gives 25727
        // / 255 = 100. Level 255 leaves a byte as it was and level 0 clears it. The caller clamps
        // the level to 0..255, so the result fits a byte.
        for (int x = 0; x < width; ++x)
            row[x] = uint8_t((row[x] * level + 127) / 255);
    }
    unlock_plane(t);
    return 0;
}

// Fills the options from the table at the given stack index and returns 0 or an error code. Fields
// are written as they are read, so after an error the structure is half filled and must not be
// used.
int read_options(qmVmState *L, int table, LoadOptions *o) {
    int found = 0;
    // The result of the lookup is joined with the value, so the flag ends up as exactly 0 or 1 and
    // an absent key gives 0. This flag has to be settled before the cachealpha option further
    // down, which is dropped when it is set.
    o->load_alpha = opt_get_int(L, table, "loadalpha", &o->load_alpha, nullptr) && o->load_alpha;
    o->load_transparency =
        opt_get_int(L, table, "loadtransparency", &o->load_transparency, nullptr) && o->load_transparency;
    o->load_palette = opt_get_int(L, table, "loadpalette", &o->load_palette, nullptr) && o->load_palette;
    opt_get_int(L, table, "globalalpha", &o->global_alpha, &o->has_global_alpha);
    opt_get_int(L, table, "x", &o->x, nullptr);
    opt_get_int(L, table, "y", &o->y, nullptr);
    opt_get_int(L, table, "width", &o->width, nullptr);
    opt_get_int(L, table, "height", &o->height, nullptr);
    opt_get_int_or_percent(L, table, "scalewidth", 1, &o->scale_width, nullptr);
    opt_get_int_or_percent(L, table, "scaleheight", 1, &o->scale_height, nullptr);
    opt_get_int(L, table, "smoothscale", &o->smooth, nullptr);
    o->hardware = opt_get_int(L, table, "hardware", &o->hardware, nullptr) && o->hardware;
    qmidinfo display = {};
    if (opt_get_id(L, table, "display", &display, nullptr))
        o->display_id = display.id, o->display_handle = display.handle;
    opt_get_string(L, table, "loader", o->loader, sizeof o->loader, nullptr);
    opt_get_string(L, table, "adapter", o->adapter, sizeof o->adapter, nullptr);
    if (const int rc = gfxcache_option_name(L, table, "cache", o->cache)) return rc;
    // an alpha channel loaded for the brush is not kept for the cache alone
    o->cache_alpha =
        opt_get_int(L, table, "cachealpha", &o->cache_alpha, nullptr) && o->cache_alpha && !o->load_alpha;
    if (const int rc = gfxcache_option_name(L, table, "cachedload", o->cached_load)) return rc;
    unsigned colour = 0;
    if (opt_get_uint(L, table, "transparency", &colour, &found)) {
        o->transparency = int(colour);
        o->has_transparency = 1;
    }
    unsigned pen = 0;
    if (opt_get_uint(L, table, "transparentpen", &pen, &o->has_pen)) o->transparency = int(pen);
    // A level of -1 counts as not given. This has to come before the checks below, or an explicit
    // -1 would be refused together with loadpalette or transparency.
    if (o->has_global_alpha && o->global_alpha == -1) o->has_global_alpha = 0;
    // combinations that contradict each other
    if (o->has_transparency && o->load_palette) return ERR_WRONGUSAGE;
    if (o->has_pen && !o->load_palette) return ERR_WRONGUSAGE;
    if (o->load_alpha && (o->load_palette || o->load_transparency)) return ERR_WRONGUSAGE;
    if (o->load_transparency && o->has_transparency) return ERR_WRONGUSAGE;
    if (o->load_palette && (o->has_global_alpha || o->hardware)) return ERR_WRONGUSAGE;
    // A brush gets its transparency either from a colour key or from alpha levels, so asking for
    // both is refused with a code of its own instead of the general usage error.
    if ((o->has_global_alpha || o->load_alpha) && o->has_transparency) return ERR_MASKNALPHA;
    return 0;
}

} // namespace

// Takes the options either as a table in the third argument or as plain numbers, and leaves the
// work to brush_load. The return value is the number of results pushed or an error code.
int cmd_load_brush(qmVmState *L) {
    check_args(L, 2, 5, 0, 0);
    qmidinfo id = new_id_arg(L, 1);
    const char *file = arg_check_file_name(L, 2, 0, nullptr);
    const int top = vm_get_top(L);
    LoadOptions o;
    if (top == 3) {
        if (vm_type(L, 3) == QM_TTABLE) {
            if (int err = read_options(L, 3, &o)) return err;
        } else {
            o.transparency = arg_check_integer(L, 3);
            // A colour of -1 stands for no transparent colour, so it leaves the flag at 0.
            o.has_transparency = o.transparency != -1;
        }
    } else if (top == 5) {
        o.transparency = arg_check_integer(L, 3);
        o.has_transparency = o.transparency != -1;
        o.pen_arg = arg_check_integer(L, 4);
        o.flag_arg = arg_check_integer(L, 5);
    }
    if (int err = brush_load(L, &id, file, &o)) return err;
    // The id goes back to the script only when it carries a handle. Otherwise the script already
    // knows the number it passed and the command has no result.
    return id.handle ? push_object_id(L, &id) : 0;
}

// Gets the decoded picture from the image cache or the loader chain, checks and cuts the
// rectangle, then takes one of three ways: pens with a palette, a brush whose pixels are made
// later, or finished bitmap parts. Until new_brush_node succeeds this function owns the parts and
// the picture source, and a failure after the load goes through the fail lambda.
int brush_load(qmVmState *L, qmidinfo *id_arg, const char *file, const qmBrushLoadOptions *options) {
    qmidinfo &id = *id_arg;
    const qmBrushLoadOptions &o = *options;
    if (int err = free_brush_for_new(L, &id)) return err;
    print_progress(message_text(MSG_LOADINGBRUSH), file, 1);

    qmImageLoadRequest req = {};
    req.loader = o.loader[0] ? o.loader : "plugin|inbuilt|native";
    req.adapter = o.adapter[0] ? o.adapter : nullptr;
    req.flags = o.flag_arg ? 0x68 : 0x60;
    // the image cache serves and keeps pictures only while the declared objects are made
    const bool declaring = runtime_attrs.declaring != 0;
    // Alpha is also requested when just the cache wants it, which takes a declaring phase, a cache
    // name and cachealpha together.
    if (o.load_alpha || (declaring && o.cache[0] && o.cache_alpha)) req.flags |= IMGREQ_ALPHA;
    if (o.load_transparency) req.flags |= IMGREQ_TRANSPARENCY;
    if (o.load_palette) req.flags |= 0x104;
    req.transparent_colour = o.has_transparency ? o.transparency : -1;
    req.transparent_pen = o.pen_arg;
    req.width = o.scale_width;
    req.height = o.scale_height;
    req.smooth = o.smooth;
    qmImageSource *source = nullptr;
    int w = 0, h = 0, row_length = 0, vector = 0;
    int err;
    // Depth, palette and transparent pen are written into the request, where a real load leaves
    // them too, so the code below need not know which way the picture came.
    if (declaring && o.cached_load[0]) {
        // the decoded picture of an earlier load, with the words that load reported
        err = gfxcache_get(o.cached_load, 0, &w, &h, &req.depth, &source, nullptr, &req.palette, &row_length,
                           &vector, &req.transparent_pen, nullptr, nullptr, nullptr);
    } else {
        err = load_image_chain(file, &req, &source, &w, &h, &row_length, &vector);
        // with "cachealpha" only the cache keeps the alpha channel
        if (!err && declaring && o.cache[0])
            err = gfxcache_put(o.cache, w, h, req.depth, source,
                               o.cache_alpha ? static_cast<qmBitmap *>(req.alpha_plane) : nullptr,
                               req.palette, row_length, vector, req.transparent_pen, nullptr, 0, 0);
    }
    // This plane was wanted for the cache entry alone. The alpha channel of the brush itself is
    // built from the ARGB pixels further down, so the plane can go here on success and on failure
    // alike.
    image_free_alpha(req.alpha_plane);
    req.alpha_plane = nullptr;
    qmBrushParts p = {};
    displayarrayinfo *display = nullptr;
    int hardware_parts = 0;
    // Releases whatever is held at the moment of the call, since it captures by reference, and
    // hands the code back for the return statement. Any pointer whose ownership moves elsewhere
    // must therefore be set to null at once, or it would be freed twice.
    auto fail = [&](int code) {
        free_image_parts(&p.bitmap, &p.mask, &p.alpha, &p.chunky, nullptr);
        qmos_free(p.palette);
        qmos_free(req.palette);
        qmos_free(p.cycle_ranges);
        image_source_release(source);
        print_failed();
        return code;
    };
    if (err) return fail(err);

    // the rectangle: 0 means the picture's own size, and it is cut to the picture
    if (o.x < 0 || o.y < 0) return fail(ERR_NEGCOORDS);
    // From here on w - o.x and h - o.y are at least 1, so the cut rectangle cannot become empty.
    if (o.x >= w || o.y >= h) return fail(ERR_COORDSRANGE);
    int cw = o.width > 0 ? o.width : w, ch = o.height > 0 ? o.height : h;
    // In a picture 100 wide with x = 80, a width of 50 is cut to 20, and a width of 0 starts as
    // 100 and also ends as 20.
    if (cw > w - o.x) cw = w - o.x;
    if (ch > h - o.y) ch = h - o.y;
    // A vector picture has to be taken whole. The test covers the offset too: with x above 0 the
    // cut width is already smaller than w.
    if (vector && (cw != w || ch != h)) return fail(ERR_BRUSHTYPE);

    int transparent = vector ? -1 : o.has_transparency ? o.transparency : -1;
    // A pen in the request after the load takes precedence over the transparent colour, for a
    // vector picture as well.
    if (req.transparent_pen >= 0) transparent = req.transparent_pen;
    p.width = cw, p.height = ch, p.source_row_length = cw;
    p.kind = vector ? BRUSHKIND_VECTOR : BRUSHKIND_RASTER;
    p.transparent_colour = uint32_t(transparent);
    p.scaled = vector && (o.scale_width || o.scale_height);

    if (o.load_palette) {
        // The depth must be known to lie in 1..8 before it is used as a shift count below. The
        // file name is stored first so that the error can name it.
        if (req.depth < 1 || req.depth > 8) {
            set_error_string(file);
            return fail(ERR_NOPALETTE);
        }
        // With depth 4 there are 16 pens, so 15 is accepted and 16 is refused.
        if (transparent >= 0 && transparent >= (1 << req.depth)) return fail(ERR_PENRANGE);
        const auto *pens = static_cast<const uint8_t *>(image_source_pixels(source));
        if ((err = copy_pens(pens, row_length, o.x, o.y, cw, ch, &p.chunky))) return fail(err);
        // The palette moves from the request to the brush parts. Clearing the old pointer keeps
        // fail from freeing the same block twice. If the picture brought none, 1024 bytes make
        // room for 256 colours of four bytes each.
        p.palette = req.palette;
        req.palette = nullptr;
        if (!p.palette && !(p.palette = static_cast<uint32_t *>(qmos_alloc(1024, 1)))) return fail(ERR_MEM);
        p.depth = req.depth;
        image_source_release(source);
        source = nullptr;
    } else if (declaring) {
        // the pixels are made once the first display is open
        p.image_source = source;
        qmBrush *b = nullptr;
        // On success the node owns the source. On failure the parts let go of it first and fail
        // releases it through the local pointer, so it is released once.
        if ((err = new_brush_node(&id, &p, &b))) {
            p.image_source = nullptr;
            return fail(err);
        }
        source = nullptr;
        // The pixels are still uncut here, so the row length of the whole picture replaces the cut
        // width set in the parts, and the rectangle is stored for the later cut.
        b->source_row_length = row_length;
        b->crop_x = o.x, b->crop_y = o.y, b->crop_width = cw, b->crop_height = ch;
        b->width = cw, b->height = ch;
        b->pending_alpha = o.load_alpha;
        b->depth = (transparent != -1 || o.load_alpha) ? 32 : 24;
        // the display is looked up when the brush is made
        b->hardware = o.hardware && !o.has_global_alpha;
        b->display_id = qmidinfo{o.display_id, o.display_handle};
        b->smooth_scale = o.smooth != 0;
        b->loader = const_cast<void *>(req.identity);
        print_done();
        return 0;
    } else {
        const auto *pixels = static_cast<const uint32_t *>(image_source_pixels(source));
        uint32_t *cut = nullptr;
        if ((err = crop_argb(nullptr, pixels, o.x, o.y, cw, ch, w, h, row_length, &cut, nullptr)))
            return fail(err);
        // The crop may hand back the source's own pixels instead of a copy. Those keep the row
        // length of the picture, while a copy is packed: cut to 100 pixels, its rows are 100
        // apart.
        const int ppr = cut == pixels ? row_length : cw;
        // a video bitmap carries the transparency inside it; a global level needs a plane of its own
        if (o.hardware && !o.has_global_alpha && (video_bitmap_caps(0x8) & 0x8)) {
            err = display_for_hardware(qmidinfo{o.display_id, o.display_handle}, &display);
            // Without a display there is no video bitmap and no error, and the ordinary parts are
            // made further down. The same happens when the conversion returns neither a bitmap nor
            // an error.
            if (!err && display) {
                unsigned flags = o.load_alpha ? unsigned(ARGB_VIDEO_HANDED) : 0u;
                if (o.smooth) flags |= ARGB_VIDEO_SMOOTH;
                int fallback = 0;
                err = argb_to_video_bitmap(cut, flags, o.load_alpha ? -1 : transparent, cw, ch, ppr, display,
                                           &p.bitmap, nullptr, &fallback);
                // Records what the video bitmap carries inside it: bit 0 for a transparent colour
                // or pen, bit 1 for an alpha channel. There is no separate mask or alpha plane to
                // tell this from later.
                hardware_parts = (transparent != -1 ? 1 : 0) | (o.load_alpha ? 2 : 0);
            }
        }
        if (!err && !p.bitmap)
            err = argb_to_bitmap_parts(cut, transparent, cw, ch, ppr, nullptr,
                                       o.load_alpha ? ARGB_PARTS_ALPHA : 0, &p.bitmap, &p.mask, &p.alpha);
        // Only a copy belongs to this function; the source's own pixels must stay. Freeing comes
        // before the error test so that both outcomes pass through it.
        if (cut != pixels) qmos_free(cut);
        if (err) return fail(err);
        if (o.has_global_alpha) {
            // Levels outside the byte range are pulled to its ends, so 300 becomes 255 and -5
            // becomes 0. An alpha channel from the picture is scaled by the level; without one,
            // the new plane gets the level in every pixel.
            const int level = o.global_alpha < 0 ? 0 : o.global_alpha > 255 ? 255 : o.global_alpha;
            if (p.alpha) {
                if ((err = scale_plane(p.alpha, cw, ch, level))) return fail(err);
            } else {
                // without an alpha channel the level could not be shown: that is an allocation failure
                if (!(p.alpha = alloc_alpha(cw, ch, 1, nullptr, 0))) return fail(ERR_ALLOCALPHA);
                fill_plane_rect(p.alpha, 0, 0, cw, ch, level);
            }
        }
        p.depth = (p.mask || p.alpha || hardware_parts) ? 32 : 24;
        // A raster picture now lives in the bitmap, so its source can go. A vector source stays
        // with the brush unless the result is a video bitmap, which is treated as raster below.
        if (!vector || p.bitmap->video) {
            image_source_release(source);
            source = nullptr;
        }
    }
    p.image_source = source;
    if (p.bitmap && p.bitmap->video) p.kind = BRUSHKIND_RASTER;
    qmBrush *b = nullptr;
    if ((err = new_brush_node(&id, &p, &b))) {
        p.image_source = nullptr;
        return fail(err);
    }
    source = nullptr;
    // the loader that read the picture (a picture from the image cache names none: "inbuilt")
    b->loader = const_cast<void *>(req.identity);
    // The hardware state follows what was really made, not what the options asked for. The display
    // is dereferenced here, so a bitmap marked as video may come only from the branch above that
    // found a display.
    if (p.bitmap && p.bitmap->video) {
        b->hardware = 1;
        b->display = display;
        b->display_id = display->header.id;
        b->hardware_parts = hardware_parts;
        b->smooth_scale = o.smooth != 0;
    }
    print_done();
    return 0;
}

// Builds the scaled images beside the old ones and exchanges them at the end, so an error leaves
// the brush as it was. An unchanged size returns early without any work.
int brush_scale(qmVmState *L, qmBrush *b, int width, int height, int smooth) {
    (void)L;
    if (width == b->width && height == b->height) return 0;
    if (!image_size_ok(width, height)) return b->chunky ? ERR_ALLOCCHUNKY : ERR_BITMAP;
    qmBitmap *bm = nullptr, *mask = nullptr, *alpha = nullptr, *pens = nullptr;
    const int err = scale_image_set(b->bitmap, b->mask, b->alpha, b->chunky, 0, 0, nullptr, nullptr, b->width,
                                    b->height, width, height, smooth, b->display, &bm, &mask, &alpha, &pens);
    // nothing is swapped in unless every part was made
    if (err) return err;
    brush_replace_images(b, bm, mask, alpha, pens, width, height);
    // When the scaled bitmap is not a video bitmap, the brush stops being a hardware brush, and
    // the note of what the video bitmap carried has to go with it.
    if (b->hardware && !(bm && bm->video)) b->hardware = 0, b->hardware_parts = 0;
    if (b->kind == BRUSHKIND_VECTOR) b->scaled = 1;
    return 0;
}
