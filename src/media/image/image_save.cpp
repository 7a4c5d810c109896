// Saving images by format id: the built-in writers (BMP, PNG, JPEG, GIF, ILBM) and saver plug-ins,
// image sets brought to the form the format stores, the save options of the script commands, and the
// graphics host table's probe and save slots.
#include <cstdlib>
#include <cstring>

#include <quillmere/qmhost.h>
#include <quillmere/qmplugin.h>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/object.h"
#include "gfx/bitmap.h"
#include "gfx/bitmap_locks.h"
#include "gfx/image_set.h"
#include "media/image/gif_write.h"
#include "media/image/image_codec.h"
#include "media/image/image_export.h"
#include "os/qmos.h"
#include "plugins/host_hooks.h"
#include "plugins/image_source.h"
#include "plugins/plugins.h"
#include "runtime/command.h"
#include "runtime/streams.h"

namespace {

using gfxb::PlaneLock;
using SaverFunc = int (*)(const char *file, qmPluginSaveImageArgs *args);

// Owns a qmos_alloc buffer and frees it on the way out of scope, so the save functions can return
// from the middle. Pass on p, not the struct: a copy would hold the same pointer and free it
// twice.
struct ArgbBuffer {
    uint32_t *p = nullptr;
    ~ArgbBuffer() { qmos_free(p); }
};

// The file is opened before the compression, so a path that cannot be written costs no encoding
// work. Only that failure records the file name as the error string.
int save_jpeg(const char *file, const uint32_t *argb, int width, int height, int quality) {
    qmStream *s = open_stream(file, STREAM_WRITE | STREAM_REPLACE | STREAM_ADAPTERS, nullptr);
    if (!s) {
        set_error_string(file);
        return ERR_WRITEFILE;
    }
    qmJpegEncodeJob job = {};
    job.pixels = argb;
    job.bytes_per_row = width * 4;
    job.width = width;
    job.height = height;
    job.quality = quality;
    // The outcome comes back in job.result. The job's memory is set only on success, so a failed
    // encoding leaves nothing to free here.
    jpeg_encode_memory(&job);
    int r = job.result;
    if (r == 0) {
        // A short write is an error as well, and the encoded block is released whether or not the
        // write succeeded.
        if (write_stream(s, job.data, job.size) != job.size) r = ERR_WRITE;
        jpeg_memory_free(job.memory);
    }
    // This also runs after a failed encoding or write: it receives the error so far, and what it
    // returns becomes the result.
    r = finish_saved_stream(s, r);
    return r;
}

int save_with_plugin(int format, const uint32_t *argb, int width, int height, const char *file, int pen,
                     qmBitmap *chunky, const uint32_t *palette, int depth, int alpha, int quality) {
    int index = 0;
    qmPluginInfo *info = find_saver(format, PLUGINCAPS_SAVEIMAGE, &index);
    if (!info) return ERR_UNKNOWNIMGOUT;
    // A plug-in without a saver list gets flags 0 and is therefore never told about alpha below.
    const int entry_flags = info->imagesavers ? info->imagesavers[index].flags : 0;
    qmPluginSaveImageArgs args = {};
    args.width = width;
    args.height = height;
    args.quality = quality;
    args.formatid = format;
    // The lock is declared outside the if because args.pixels points into the locked plane until
    // plugin_call has returned. Its state matters only when there is a chunky plane, so ok() is
    // tested inside.
    PlaneLock pens(chunky, 0);
    if (chunky) {
        if (!pens.ok()) return ERR_LOCKBMAP;
        args.pixels = pens.base;
        args.bytesperrow = pens.bpr;
        args.palette = const_cast<uint32_t *>(palette);
        args.palettemode = 1;
        // The number of colours follows from the depth: depth 4 gives 16, depth 8 gives 256.
        args.colours = 1 << depth;
        // Flag 2 tells the saver that transparentpen holds a pen. Without it the field is just the
        // 0 from the initialisation, which is also a valid pen number.
        if (pen != -1) {
            args.transparentpen = pen;
            args.flags |= 2;
        }
    } else {
        args.pixels = const_cast<uint32_t *>(argb);
        args.bytesperrow = width * 4;
        // The alpha flag needs both an image with alpha and a saver entry with bit 4. Otherwise
        // the same words are passed without the flag.
        if (alpha && (entry_flags & 4)) args.flags |= 1;
    }
    // The plug-in answers nonzero for success, the reverse of the error codes used here.
    const int ok = plugin_call(info, reinterpret_cast<SaverFunc>(info->SaveImage), file, &args);
    return ok ? 0 : ERR_SAVEIMAGE;
}

// Bit 1 stands for true colour and bit 2 for palette images, as the two callers below ask for
// them. An unknown format or a plug-in without a saver list has neither, so save_image_set sends
// its RGB images to the quantizer and expands its palette images to ARGB.
bool plugin_caps(int format, int bit) {
    int index = 0;
    const qmPluginInfo *info = find_saver(format, PLUGINCAPS_SAVEIMAGE, &index);
    return info && info->imagesavers && (info->imagesavers[index].flags & bit);
}

} // namespace

bool imgfmt_has_palette(int format) {
    switch (format) {
    case IMGFMT_BMP:
    case IMGFMT_PNG:
    case IMGFMT_GIF:
    case IMGFMT_ILBM: return true;
    case IMGFMT_JPEG: return false;
    default: return plugin_caps(format, 2);
    }
}

bool imgfmt_has_truecolor(int format) {
    switch (format) {
    case IMGFMT_BMP:
    case IMGFMT_PNG:
    case IMGFMT_JPEG:
    case IMGFMT_ILBM: return true;
    case IMGFMT_GIF: return false;
    default: return plugin_caps(format, 1);
    }
}

int save_png(const char *file, const uint32_t *argb, int width, int height, qmBitmap *chunky,
             const uint32_t *palette, int depth, int pen, int alpha) {
    qmPngWriteJob job = {};
    job.file = file;
    job.pixels = argb;
    job.pixel_bytes_per_row = width * 4;
    job.palette = palette;
    job.transparent_pen = pen;
    job.width = width;
    job.height = height;
    job.depth = depth;
    job.alpha = alpha;
    // The lock has to outlive png_encode_file, which reads the pens through job.pens.
    PlaneLock pens(chunky, 0);
    if (chunky) {
        // A plane larger than the picture is accepted and its top left part is saved; a smaller
        // one would be read past its end.
        if (!pens.ok() || chunky->width < width || chunky->height < height) return ERR_LOCKBMAP;
        job.pens = pens.base;
        job.pen_bytes_per_row = pens.bpr;
    }
    png_encode_file(&job);
    if (job.result) set_error_string(file);
    return job.result;
}

// Chunky wins when both sources are given: the built-in writers then get no ARGB pixels. A writer
// whose slot in the codec table is empty is reported like an unknown format, so
// install_image_codecs must have run before BMP, ILBM or GIF can be saved.
int save_image(int format, const uint32_t *argb, int width, int height, const char *file, int pen,
               qmBitmap *chunky, const uint32_t *palette, int depth, int alpha, int quality) {
    if (!file) return ERR_WRITEFILE;
    if (!image_size_ok(width, height) || (!argb && !chunky)) return ERR_MEM;
    switch (format) {
    case IMGFMT_BMP:
        if (!image_codecs.bmp_save) return ERR_UNKNOWNIMGOUT;
        return image_codecs.bmp_save(file, chunky ? nullptr : argb, width, height, chunky, palette, depth);
    case IMGFMT_PNG:
        return save_png(file, chunky ? nullptr : argb, width, height, chunky, palette, depth, pen, alpha);
    case IMGFMT_ILBM:
        if (!image_codecs.ilbm_save) return ERR_UNKNOWNIMGOUT;
        return image_codecs.ilbm_save(file, chunky ? nullptr : argb, width, height, chunky, palette, depth,
                                      pen);
    // JPEG stores no palette, so pens are expanded first. With no key colour, the transparent pen
    // keeps its palette colour; its alpha of 0 has no effect, as the encoder takes only red, green
    // and blue.
    case IMGFMT_JPEG: {
        if (!chunky) return save_jpeg(file, argb, width, height, quality);
        ArgbBuffer converted;
        converted.p =
            image_to_argb(nullptr, 0, 0, width, height, nullptr, nullptr, chunky, palette, pen, -1, 0);
        if (!converted.p) return ERR_MEM;
        return save_jpeg(file, converted.p, width, height, quality);
    }
    case IMGFMT_GIF:
        // the GIF writer stores palette images only; it is reached through the codec table
        if (!image_codecs.gif_save || !chunky) return ERR_UNKNOWNIMGOUT;
        return image_codecs.gif_save(file, width, height, chunky, palette, depth, pen);
    default:
        return save_with_plugin(format, argb, width, height, file, pen, chunky, palette, depth, alpha,
                                quality);
    }
}

// Picks the route by what the image is and what the format can hold. RGB images go to the writer
// as ARGB or to the quantizer; palette images keep their pens where the format allows it and are
// expanded otherwise.
int save_image_set(const qmSaveRequest *q) {
    if (!q) return ERR_MEM;
    ArgbBuffer video;
    if (q->bitmap && q->video) {
        int word = 0;
        if (int r = read_bitmap_argb(q->bitmap, 0, 0, q->width, q->height, &word, &video.p)) return r;
    }
    if (q->bitmap) {
        if (!imgfmt_has_truecolor(q->format)) {
            // reducing true colour to a palette comes with the quantizer, through the codec table
            if (!image_codecs.quantize_and_save) return ERR_UNKNOWNIMGOUT;
            return image_codecs.quantize_and_save(q);
        }
        if (video.p)
            return save_image(q->format, video.p, q->width, q->height, q->file, -1, nullptr, nullptr,
                              q->depth, q->alpha != nullptr, q->quality);
        // Mask, alpha channel and key colour are merged into the pixels here. The writer is told
        // to store alpha only when there is an alpha channel: a mask alone does not count.
        ArgbBuffer argb;
        argb.p = image_to_argb(q->bitmap, 0, 0, q->width, q->height, q->mask, q->alpha, nullptr, nullptr, -1,
                               q->transparent_colour, 0);
        if (!argb.p) return ERR_MEM;
        return save_image(q->format, argb.p, q->width, q->height, q->file, -1, nullptr, nullptr, q->depth,
                          q->alpha != nullptr, q->quality);
    }
    if (!q->chunky) return ERR_MEM;
    // The pens are saved unchanged and the transparent pen travels along, so transparent_colour
    // plays no part on this path.
    if (imgfmt_has_palette(q->format))
        return save_image(q->format, nullptr, q->width, q->height, q->file, q->pen, q->chunky, q->palette,
                          q->depth, 0, q->quality);
    // A format without palette gets plain pixels and no alpha flag, so a transparent pen shows up
    // only as the fill colour, if one is set.
    ArgbBuffer argb;
    argb.p = image_to_argb(nullptr, 0, 0, q->width, q->height, nullptr, nullptr, q->chunky, q->palette,
                           q->pen, q->transparent_colour, 0);
    if (!argb.p) return ERR_MEM;
    return save_image(q->format, argb.p, q->width, q->height, q->file, -1, nullptr, nullptr, q->depth, 0,
                      q->quality);
}

// The outputs must hold the caller's defaults on entry, because a missing option leaves its value
// untouched. Nothing is read or changed when index is not the last argument.
int parse_save_options(qmVmState *L, int index, int *format, int *fill_colour, int *quality, int *depth,
                       int *dither) {
    if (index != vm_get_top(L)) return 0;
    // A plain value in place of a table is the quality, and nil stands for 90.
    if (vm_type(L, index) != QM_TTABLE) {
        *quality = vm_type(L, index) == QM_TNIL ? 90 : number_to_int32(vm_to_number(L, index));
        return 0;
    }
    struct Key {
        const char *name;
        int *out;
    };
    const Key keys[] = {{"format", format},
                        {"fillcolor", fill_colour},
                        {"quality", quality},
                        {"dither", dither},
                        {"depth", depth}};
    for (const Key &k : keys) {
        push_raw_field(L, index, k.name);
        if (vm_type(L, -1) != QM_TNIL) {
            const double v = vm_to_number(L, -1);
            *k.out = number_to_int32(v); // format and fill colour: their low 32 bits
        }
        // Drops the value pushed for this key, so that the stack is the same for each round and on
        // return.
        vm_set_top(L, -2);
    }
    // Read after the loop, so a colour count overrides "depth" when a table has both.
    push_raw_field(L, index, "colors");
    if (vm_type(L, -1) != QM_TNIL) {
        const double count = vm_to_number(L, -1);
        int d = 1;
        // Finds the smallest depth that holds the count: 16 gives 4, 17 gives 5 and 256 gives 8.
        // Anything above 256 stops at 9, which the check below turns into ERR_DEPTHRANGE; counts
        // of 2 or less give 1.
        while (d < 9 && double(1 << d) < count)
            d++;
        *depth = d;
    }
    vm_set_top(L, -2);
    // The check covers the caller's default too, so *depth must come in as 1 to 8 even when the
    // table names no depth.
    return *depth < 1 || *depth > 8 ? ERR_DEPTHRANGE : 0;
}

// --- the graphics host table's slots ---

int host_probe_image(const char *name, int *width, int *height, int *alpha, const qmTagItem *tags) {
    // The tag list ends at a zero tag and may be null. If the adapter tag occurs twice, the last
    // one counts.
    const char *adapter = nullptr;
    for (const qmTagItem *t = tags; t && t->tag; t++)
        if (t->tag == QM_LOADIMAGE_ADAPTER) adapter = reinterpret_cast<const char *>(t->value);
    if (!name) return 0;
    // Seeking is emulated where needed because each loader below starts again from the beginning
    // of the stream.
    qmStream *s = open_stream(name, STREAM_READ | STREAM_ADAPTERS | STREAM_EMULATE_SEEK, adapter);
    if (!s) return 0;
    int found = 0;
    // The built-in loaders are asked first, the native one only if they do not know the picture.
    for (int loader : {IMAGE_LOADER_INBUILT, IMAGE_LOADER_NATIVE}) {
        qmImageLoadRequest probe = {};
        probe.adapter = adapter;
        probe.flags = IMGREAD_PROBE;
        probe.transparent_pen = -1;
        int w = 0, h = 0;
        // A failed attempt may have consumed part of the stream. If it cannot be rewound, the
        // probe ends as not found, and the stream is still closed below.
        if (seek_stream(s, 0, STREAM_SEEK_BEGINNING) < 0) break;
        if (image_decode_stream(s, loader, &probe, nullptr, &w, &h) == 0) {
            // Even a probe can leave a palette in the request; only size and alpha are wanted
            // here.
            qmos_free(probe.palette);
            if (width) *width = w;
            if (height) *height = h;
            if (alpha) *alpha = probe.alpha;
            found = 1;
            break;
        }
    }
    close_stream(s);
    return found;
}

int host_save_image(const char *name, const uint32_t *pixels, int width, int height, int format,
                    const qmTagItem *tags) {
    if (!pixels) return ERR_MEM;
    if (!image_size_ok(width, height)) return ERR_MEM;
    int quality = 90;
    const uint8_t *alpha = nullptr;
    // Colours from the tags are cut to 24 bits, so -1 cannot collide with one: white arrives as
    // 0xFFFFFF.
    int64_t background = -1, transparent = -1;
    for (const qmTagItem *t = tags; t && t->tag; t++) {
        switch (t->tag) {
        case QM_SAVEIMAGE_QUALITY: quality = int(t->value); break;
        case QM_SAVEIMAGE_BACKGROUND: background = int64_t(t->value) & 0xFFFFFF; break;
        case QM_SAVEIMAGE_ALPHA: alpha = reinterpret_cast<const uint8_t *>(t->value); break;
        case QM_SAVEIMAGE_TRANSPARENT: transparent = int64_t(t->value) & 0xFFFFFF; break;
        default: break;
        }
    }
    // Nothing has to be changed, so the caller's pixels are saved directly and without the alpha
    // flag.
    if (!alpha && background < 0 && transparent < 0)
        return save_image(format, pixels, width, height, name, -1, nullptr, nullptr, 8, 0, quality);
    // The pixels belong to the caller and are const, so all changes go into a copy.
    ArgbBuffer copy;
    const int64_t n = int64_t(width) * height;
    copy.p = static_cast<uint32_t *>(qmos_alloc(int(n * 4), 0));
    if (!copy.p) return ERR_MEM;
    for (int64_t i = 0; i < n; i++) {
        uint32_t p = pixels[i];
        // The separate alpha plane has one byte per pixel without row padding, and it replaces the
        // alpha byte in the word. Without it, the word's own top byte is used.
        if (alpha) p = (p & 0x00FFFFFF) | uint32_t(alpha[i]) << 24;
        const uint32_t a = p >> 24;
        if (background >= 0) {
            const uint32_t bg = uint32_t(background);
            uint32_t o = 0;
            // Blends blue, green and red in turn, rounding to the nearest value through the added
            // 127. Channel 200 over 100 with alpha 128: 200 * 128 + 100 * 127 = 38,300, and
            // (38,300 + 127) / 255 = 150.
            for (int shift = 0; shift < 24; shift += 8) {
                const uint32_t c = (p >> shift & 255) * a + (bg >> shift & 255) * (255 - a);
                o |= (c + 127) / 255 << shift;
            }
            // The blended pixel is opaque. A background therefore takes precedence over a
            // transparent colour, which replaces only pixels of alpha 0.
            p = o | 0xFF000000u;
        } else if (transparent >= 0 && a == 0) {
            p = uint32_t(transparent);
        }
        copy.p[i] = p;
    }
    // Alpha is stored only if a plane was passed and no background has flattened it.
    return save_image(format, copy.p, width, height, name, -1, nullptr, nullptr, 8, alpha && background < 0,
                      quality);
}

// --- installation ---

namespace {

int hook_decode(qmStream *stream, qmImageLoadRequest *request, int kind, void **image, int *width,
                int *height) {
    // The typed local is needed because the hook's void ** cannot be passed as a qmDecodedImage
    // **. It starts as null, so *image is defined after a failed decode as well.
    qmDecodedImage *decoded = nullptr;
    const int r = image_decode_stream(stream, kind, request, &decoded, width, height);
    *image = decoded;
    return r;
}

// The pointer must be one that hook_decode handed out, since the cast cannot check it; the same
// holds for hook_free.
void *hook_pixels(void *image) {
    return decoded_image_pixels(static_cast<qmDecodedImage *>(image));
}

void hook_free(void *image) {
    decoded_image_free(static_cast<qmDecodedImage *>(image));
}

} // namespace

// Fills the slots that save_image and save_image_set test before use. PNG and JPEG saving works
// without this call, as those writers are called directly.
void install_image_codecs() {
    image_codecs.bmp_decode = bmp_decode;
    image_codecs.ilbm_decode = ilbm_decode;
    image_codecs.gif_reader_open = gif_reader_open;
    image_codecs.gif_reader_load_frame = gif_reader_load_frame;
    image_codecs.gif_reader_close = gif_reader_close;
    image_codecs.bmp_save = bmp_save;
    image_codecs.ilbm_save = ilbm_save;
    image_codecs.pack_index_row = pack_index_row;
    image_codecs.quantize_and_save = quantize_and_save;
    image_codecs.gif_save = gif_save;
    // These three hooks belong together: the last two cast back the pointer that the first one
    // gives out, so replace them only as a set.
    image_host_hooks.decode = hook_decode;
    image_host_hooks.decoded_pixels = hook_pixels;
    image_host_hooks.free_decoded = hook_free;
    host_probe_image_hook = host_probe_image;
    host_save_image_hook = host_save_image;
}
