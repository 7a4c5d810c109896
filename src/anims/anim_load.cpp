// Loading anims from files: the load options with their conflict checks in their order, the anim
// decoder (or the image loader chain for a still picture), and the hand-over to the frame builder.
#include <cstring>

#include "anims/anim_load.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "media/anim/anim_decoder.h"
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

// Turns call arguments into one qmFramesRequest, fills it with an anim decoder or the images of a
// still picture, and passes it to build_frames_object. Options are read and checked before an
// existing object is freed or a file opened. The anim decoder is tried first; only its
// ERR_OPENANIM2 result, or options that bypass it, lead to the still picture path. Meanwhile the
// request owns decoder, images and palette, and load_frames_object releases whatever the builder
// has not taken. Error codes are positive inside and negated on the way out.
struct AnimLoadOptions {
    int load_alpha = 0, load_transparency = 0, load_palette = 0;
    int x = 0, y = 0, width = 0, height = 0, fpr = 0, frames = 0;
    int has_frames = 0;
    int from_disk = 0, has_from_disk = 0;
    int skip_loop = 0, deinterlace = 0;
    char loader[256] = {}, adapter[256] = {};
    char cache[GFXCACHE_NAME_SIZE] = {}, cached_load[GFXCACHE_NAME_SIZE] = {};
    int cache_alpha = 0;
    int transparent = -1, has_transparency = 0, has_pen = 0;
};

// A missing "fromdisk" must leave the field alone, as the caller has already stored its default
// there. Conflicts are tested after all keys are read, and the first match decides which error is
// reported.
int read_options(qmVmState *L, int t, AnimLoadOptions *o) {
    // Reduces an option to 0 or 1: a nonzero number switches it on, a missing key leaves it off.
    auto flag = [&](const char *key, int *v) { return opt_get_int(L, t, key, v, nullptr) && *v; };
    o->load_alpha = flag("loadalpha", &o->load_alpha);
    o->load_transparency = flag("loadtransparency", &o->load_transparency);
    o->load_palette = flag("loadpalette", &o->load_palette);
    opt_get_int(L, t, "x", &o->x, nullptr);
    opt_get_int(L, t, "y", &o->y, nullptr);
    opt_get_int(L, t, "width", &o->width, nullptr);
    opt_get_int(L, t, "height", &o->height, nullptr);
    opt_get_int(L, t, "fpr", &o->fpr, nullptr);
    opt_get_int(L, t, "frames", &o->frames, &o->has_frames);
    opt_get_int(L, t, "fromdisk", &o->from_disk, &o->has_from_disk);
    o->skip_loop = flag("skiploopframes", &o->skip_loop);
    opt_get_int(L, t, "deinterlace", &o->deinterlace, nullptr);
    opt_get_string(L, t, "loader", o->loader, sizeof o->loader, nullptr);
    opt_get_string(L, t, "adapter", o->adapter, sizeof o->adapter, nullptr);
    if (const int rc = gfxcache_option_name(L, t, "cache", o->cache)) return rc;
    if (const int rc = gfxcache_option_name(L, t, "cachedload", o->cached_load)) return rc;
    // Depends on load_alpha having been read above: when the picture itself is to have alpha, the
    // cache-only variant is switched off.
    o->cache_alpha = flag("cachealpha", &o->cache_alpha) && !o->load_alpha;
    unsigned v = 0;
    // The value is read unsigned and stored as int, so 0xFFFFFFFF becomes -1, meaning none. Giving
    // both keys cannot succeed, since "transparency" is refused with load_palette and
    // "transparentpen" without it.
    if (opt_get_uint(L, t, "transparency", &v, &o->has_transparency)) o->transparent = int(v);
    if (opt_get_uint(L, t, "transparentpen", &v, &o->has_pen)) o->transparent = int(v);
    if (o->has_transparency && o->load_palette) return ERR_WRONGUSAGE;
    if (o->has_pen && !o->load_palette) return ERR_WRONGUSAGE;
    if (o->load_transparency && o->transparent != -1) return ERR_WRONGUSAGE;
    if (o->load_alpha && (o->load_palette || o->load_transparency)) return ERR_WRONGUSAGE;
    if (o->load_alpha && o->transparent != -1) return ERR_MASKNALPHA;
    // Only an explicit nonzero "fromdisk" clashes with "frames". A default of 1 does not: the
    // still picture path is taken and clears the disk setting.
    if (o->has_frames && o->has_from_disk && o->from_disk) return ERR_WRONGUSAGE;
    return 0;
}

// A still picture through the image loader chain (or, while the declared objects are made, the image
// cache) into the request's images. 0 or an error code.
int load_still(const char *file, const AnimLoadOptions &o, qmFramesRequest *r) {
    const bool declaring = runtime_attrs.declaring != 0;
    qmImageLoadRequest req = {};
    req.loader = o.loader[0] ? o.loader : "plugin|inbuilt|native";
    req.adapter = o.adapter[0] ? o.adapter : nullptr;
    req.flags = 0x20;
    // Alpha is also requested when just the cache is to keep it; the request's own images are then
    // still made without an alpha channel.
    if (o.load_alpha || (declaring && o.cache[0] && o.cache_alpha)) req.flags |= IMGREQ_ALPHA;
    if (o.load_transparency) req.flags |= IMGREQ_TRANSPARENCY;
    if (o.load_palette) req.flags |= 0x104;
    req.transparent_colour = r->transparent;
    req.transparent_pen = -1;
    qmImageSource *source = nullptr;
    int w = 0, h = 0, row_length = 0, vector = 0;
    qmBitmap *cached_alpha = nullptr;
    int err;
    // The picture comes from the cache by name and the file is not read; its name serves only for
    // error messages. Alpha arrives as a separate plane.
    if (declaring && o.cached_load[0]) {
        err = gfxcache_get(o.cached_load, o.load_alpha, &w, &h, &req.depth, &source,
                           o.load_alpha ? &cached_alpha : nullptr, &req.palette, &row_length, &vector,
                           &req.transparent_pen, nullptr, nullptr, nullptr);
    } else {
        err = load_image_chain(file, &req, &source, &w, &h, &row_length, &vector);
        // To the caller this was an attempt to open an anim, so a picture that no loader could
        // read is reported as such, with the file name as argument.
        if (err == ERR_LOADPICTURE2) {
            set_error_string(file);
            err = ERR_OPENANIM2;
        }
        // with "cachealpha" only the cache keeps the alpha channel
        if (!err && declaring && o.cache[0])
            err = gfxcache_put(o.cache, w, h, req.depth, source,
                               o.cache_alpha ? static_cast<qmBitmap *>(req.alpha_plane) : nullptr,
                               req.palette, row_length, vector, req.transparent_pen, nullptr, 0, 0);
    }
    // Frees what is still held locally. Anything handed to r must have its local pointer cleared
    // first, as palette and cached_alpha do, or it would be freed twice. Images already in r are
    // freed by load_frames_object.
    auto done = [&](int code) {
        if (cached_alpha) free_alpha(cached_alpha);
        image_free_alpha(req.alpha_plane);
        qmos_free(req.palette);
        image_source_release(source);
        return code;
    };
    if (err) return done(err);
    // A pen reported with the picture replaces the requested value, so the range check and the
    // colour key below work with it.
    if (req.transparent_pen >= 0) r->transparent = req.transparent_pen;
    r->source_width = w, r->source_height = h;
    if (o.load_palette) {
        // With a transparent pen set, a bad depth gives ERR_PENRANGE; without one it gives
        // ERR_NOPALETTE below. At depth 4 pen 15 passes and 16 fails.
        if (r->transparent != -1 && (req.depth < 1 || req.depth > 8 || r->transparent >= (1 << req.depth)))
            return done(ERR_PENRANGE);
        if (req.depth < 1 || req.depth > 8) {
            set_error_string(file);
            return done(ERR_NOPALETTE);
        }
        const auto *pens = static_cast<const uint8_t *>(image_source_pixels(source));
        qmBitmap *chunky = nullptr;
        if ((err = copy_pens(pens, row_length, 0, 0, w, h, &chunky))) return done(err);
        r->images.chunky = chunky;
        r->palette = req.palette;
        req.palette = nullptr;
        // A picture without a palette gets a table of 1024 bytes, room for 256 entries of 32 bits,
        // so r->palette is set whenever this branch succeeds.
        if (!r->palette && !(r->palette = static_cast<uint32_t *>(qmos_alloc(1024, 1)))) return done(ERR_MEM);
        r->source_depth = req.depth;
    } else {
        const auto *pixels = static_cast<const uint32_t *>(image_source_pixels(source));
        const int key = r->transparent;
        // A cached alpha plane is used as it is, so alpha is split from the pixels only when there
        // is none.
        const bool alpha_from_pixels = o.load_alpha && !cached_alpha;
        err = argb_to_bitmap_parts(pixels, key, w, h, row_length, nullptr,
                                   alpha_from_pixels ? ARGB_PARTS_ALPHA : 0, &r->images.bitmap,
                                   key != -1 ? &r->images.mask : nullptr,
                                   alpha_from_pixels ? &r->images.alpha : nullptr);
        if (err) return done(err);
        if (cached_alpha) r->images.alpha = cached_alpha, cached_alpha = nullptr;
        r->source_depth = (r->images.mask || r->images.alpha) ? 32 : 24;
    }
    // There is no decoder to fetch frames from later, so a still picture is held in memory even
    // when disk use was the default.
    r->disk = 0;
    return done(0);
}

} // namespace

// Kind 20 takes its transparent value from argument 6 and has no id argument. Other kinds take an
// id, a file and then either an option table or a plain transparent colour.
int load_frames_object(qmVmState *L, int kind, int from_disk_default, qmidinfo *made) {
    qmFramesRequest r = {};
    AnimLoadOptions o;
    o.from_disk = from_disk_default;
    const char *file = nullptr;
    int automatic = 0;
    if (kind == 20) {
        automatic = 1;
        file = arg_check_file_name(L, 1, 0, nullptr);
        o.transparent = vm_get_top(L) >= 6 ? number_to_int32(arg_check_number(L, 6)) : -1;
    } else {
        const int id = arg_check_new_id(L, 1, &automatic);
        r.target_id = automatic ? qmidinfo{0, reinterpret_cast<void *>(1)} : qmidinfo{id, nullptr};
        file = arg_check_file_name(L, 2, 0, nullptr);
        if (vm_get_top(L) >= 3) {
            if (vm_type(L, 3) == QM_TTABLE) {
                if (int err = read_options(L, 3, &o)) return -err;
            } else {
                o.transparent = number_to_int32(arg_check_number(L, 3));
            }
        }
    }
    if (automatic) r.target_id = qmidinfo{0, reinterpret_cast<void *>(1)};
    const bool sprite = kind == 32;
    if (sprite) {
        if (!sprite_build_hooks.free) return -ERR_WRONGUSAGE;
        o.from_disk = o.skip_loop = o.deinterlace = 0; // anim options
    }
    // The object holding this number goes before the file is opened, so a load that fails
    // afterwards does not bring it back.
    if (!automatic)
        if (int err = sprite ? sprite_build_hooks.free(L, &r.target_id) : anim_free(L, &r.target_id, 0))
            return -err;
    print_progress(message_text(sprite ? MSG_LOADINGSPRITE : MSG_LOADINGANIM), file, 1);
    r.target_kind = kind;
    r.transparent = o.transparent;
    r.load_alpha = o.load_alpha, r.load_palette = o.load_palette, r.load_transparency = o.load_transparency;
    r.deinterlace = o.deinterlace;
    r.disk = o.from_disk != 0;
    r.file = file;
    r.adapter = o.adapter;
    // Decoded pixels are kept only while declared objects are being made, and a disk anim decodes
    // none at this point.
    r.keep_loader_data = runtime_attrs.declaring && !r.disk;
    auto fail = [&](int code) {
        anim_decoder_release(r.decoder);
        free_image_parts(&r.images.bitmap, &r.images.mask, &r.images.alpha, &r.images.chunky, nullptr);
        qmos_free(r.palette);
        print_failed();
        return -code;
    };
    // Preset so that skipping the decoder, for "frames" or a cached picture, looks like a file it
    // could not open and leads to load_still.
    int err = ERR_OPENANIM2;
    if (!o.has_frames && !(runtime_attrs.declaring && o.cached_load[0])) {
        int alpha = 0;
        void *origin = nullptr;
        err =
            anim_decoder_open(file, o.loader[0] ? o.loader : nullptr, o.adapter[0] ? o.adapter : nullptr,
                              o.deinterlace, o.load_palette, o.load_transparency, &r.decoder, &r.source_width,
                              &r.source_height, &r.frame_count, &alpha, &r.vector, &origin);
        r.loader = origin;
        if (!err) {
            if (o.skip_loop && anim_decoder_is_iff_anim(r.decoder)) {
                // The last two frames are dropped, so three are needed for one to remain: 3
                // becomes 1, 10 becomes 8.
                if (r.frame_count < 3) return fail(ERR_WRONGUSAGE);
                r.frame_count -= 2;
            }
            if (o.load_alpha && !alpha) {
                set_error_string(file);
                return fail(ERR_NOALPHA);
            }
            if (r.frame_count < 1) return fail(ERR_OPENANIM2);
        } else if (err != ERR_OPENANIM2) {
            // Other errors end the load here; only ERR_OPENANIM2 lets the file be tried as a still
            // picture.
            return fail(err);
        }
    }
    if (err) {
        if ((err = load_still(file, o, &r))) return fail(err);
        r.keep_loader_data = 0;
    }
    r.source_kind = r.decoder ? 4 : 3;
    // Cutting needs both width and height. With 32, 32, 8 frames and fpr 4 the builder cuts two
    // rows of four; "frames" without a size still yields one whole picture.
    r.mode = (o.width > 0 && o.height > 0) ? 7 : 3;
    r.frame_width = o.width, r.frame_height = o.height;
    r.frame_count = r.decoder ? r.frame_count : (o.has_frames ? o.frames : 1);
    r.frames_per_row = o.fpr;
    r.x = o.x, r.y = o.y;
    if (r.decoder) r.mode = 3; // anim files are taken whole
    qmAnim *a = nullptr;
    if ((err = build_frames_object(L, &r, &a))) return fail(err);
    // a cut still picture leaves its source images; the frames are copies
    free_image_parts(&r.images.bitmap, &r.images.mask, &r.images.alpha, &r.images.chunky, nullptr);
    qmos_free(r.palette);
    // The field is null if the new object took the decoder; otherwise this drops the last use of
    // it here.
    anim_decoder_release(r.decoder);
    print_done();
    if (made) *made = r.target_id;
    // Kind 20 pushes nothing, as its caller gets the id through made.
    return automatic && kind != 20 ? push_object_id(L, &r.target_id) : 0;
}
