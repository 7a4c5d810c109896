// The image loader's dispatch: recognises a file by its first bytes and hands it to the built-in
// reader of its format, or to the native decoder; with the probe flag it only reports header facts.
#include <cstdlib>
#include <cstring>

#include "engine/errcodes.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/streams.h"

namespace {

// Goes to position 0 of the stream, not to where the caller had it, so a picture has to begin
// where its stream begins.
bool rewind(qmStream *s) {
    return seek_stream(s, 0, STREAM_SEEK_BEGINNING) >= 0;
}

// Looks at the first 12 bytes at most, so b must hold that many. pbm is written only for a FORM
// file; the caller presets it.
int classify(const uint8_t *b, bool *pbm) {
    if (std::memcmp(b, "FORM", 4) == 0 &&
        (std::memcmp(b + 8, "ILBM", 4) == 0 || std::memcmp(b + 8, "PBM ", 4) == 0)) {
        *pbm = b[8] == 'P';
        return IMGFMT_ILBM;
    }
    if (b[0] == 0x89 && std::memcmp(b + 1, "PNG", 3) == 0) return IMGFMT_PNG;
    if (b[0] == 0xFF && b[1] == 0xD8) return IMGFMT_JPEG;
    if (b[0] == 'B' && b[1] == 'M') return IMGFMT_BMP;
    if (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0) return IMGFMT_GIF;
    return IMGFMT_UNKNOWN;
}

// What a reader hands back.
struct ReaderResult {
    // Allocated with malloc, where the palette below comes from qmos_alloc, so the two are
    // released by different calls.
    void *pixels = nullptr;
    uint32_t *palette = nullptr;
    int pen = -1;
    int width = 0, height = 0;
};

int read_gif(qmStream *s, int flags, qmImageLoadRequest *req, ReaderResult *out) {
    if (!image_codecs.gif_reader_open) return ERR_LOADPICTURE2;
    int frames = 0, bits = 0;
    qmGifReader *g = image_codecs.gif_reader_open(s, flags | IMGREAD_GIF_EXTRA, &out->width, &out->height,
                                                  &req->depth, &frames);
    // A probe expects no reader back: the sizes and depth have already come through the pointers
    // by then.
    if (!g) return (flags & IMGREAD_PROBE) ? 0 : ERR_LOADPICTURE2;
    out->pixels = image_codecs.gif_reader_load_frame(g, 0, &out->palette, &bits, &out->pen);
    image_codecs.gif_reader_close(g);
    // The frame's own colour table overrides the depth from the header: a 256-colour screen whose
    // first frame has a 16-colour table goes from 8 to 4. bits stays 0 if the frame could not be
    // decoded.
    if (bits) req->depth = bits;
    if (out->pixels || ((flags & IMGREAD_PALETTE_ONLY) && out->palette)) return 0;
    // Cleared after freeing, because image_decode_stream frees out.palette again on every error.
    qmos_free(out->palette);
    out->palette = nullptr;
    return ERR_LOADPICTURE2;
}

int read_builtin(qmStream *s, qmImageLoadRequest *req, int colour_key, int *format, ReaderResult *out) {
    const int flags = req->flags;
    // Zero-filled, so a file shorter than a signature is compared against zeros and not against
    // stray stack bytes.
    uint8_t head[64] = {};
    if (read_stream(s, head, sizeof head) < 0) return ERR_READ;
    bool pbm = false;
    *format = classify(head, &pbm);
    int orientation = 0;
    if (*format == IMGFMT_JPEG) {
        // the probe is run again only for the Exif orientation
        int f, w, h, d, a, t = 0;
        if (rewind(s)) image_probe_header(s, &f, &w, &h, &d, &a, &t, &orientation);
    }
    // The signature read, and for JPEG the second probe, moved the stream; the decoders start from
    // byte 0.
    if (!rewind(s)) return ERR_LOADPICTURE2;
    switch (*format) {
    case IMGFMT_BMP:
        if (!image_codecs.bmp_decode) return ERR_LOADPICTURE2;
        return image_codecs.bmp_decode(s, flags, &out->width, &out->height, &req->depth, &out->pixels,
                                       &out->palette);
    case IMGFMT_PNG: {
        int error = 0;
        png_decode(s, flags, &out->width, &out->height, &req->depth, &out->pixels, &out->palette, &out->pen,
                   &req->alpha, &error);
        return error;
    }
    case IMGFMT_JPEG: {
        // JPEG is true colour only: pens cannot be handed out
        if ((flags & IMGREAD_PALETTE) && !(flags & IMGREAD_PROBE)) return ERR_NOPALETTE;
        uint32_t *pixels = nullptr;
        const int r =
            jpeg_decode(s, (flags & IMGREAD_PROBE) != 0, orientation, &out->width, &out->height, &pixels);
        // Stored before r is looked at, so that the caller's error path frees whatever was set.
        out->pixels = pixels;
        if (r == 0) {
            req->depth = 24;
            req->alpha = 0;
        }
        return r;
    }
    case IMGFMT_GIF: return read_gif(s, flags, req, out);
    case IMGFMT_ILBM:
        if (!image_codecs.ilbm_decode) return ERR_LOADPICTURE2;
        return image_codecs.ilbm_decode(s, flags, pbm, req->palette, colour_key, &out->pen, &out->width,
                                        &out->height, &req->depth, &out->pixels, &out->palette,
                                        image_request_cycle_ranges(req), image_request_cycle_count(req));
    default: return ERR_LOADPICTURE2;
    }
}

} // namespace

// Returns 0 or an error code. On success the caller owns the image and request->palette; on
// failure *image is null, and width, height and request->palette keep their values. Without an
// image pointer the picture is decoded and dropped, but the request is still filled in.
int image_decode_stream(qmStream *stream, int loader, qmImageLoadRequest *request, qmDecodedImage **image,
                        int *width, int *height) {
    if (image) *image = nullptr;
    if (!stream || !request) return ERR_LOADPICTURE2;
    const int flags = request->flags;
    const bool probe = (flags & IMGREAD_PROBE) != 0;
    const int colour_key = (flags & IMGREAD_KEY_VALID) ? request->transparent_colour : -1;
    // Zeroed, so that decoded_image_free finds null pointers wherever no reader stored anything.
    auto *decoded = static_cast<qmDecodedImage *>(std::calloc(1, sizeof(qmDecodedImage)));
    if (!decoded) return ERR_MEM;
    // the readers take a cut stream for a short file; one whose read failed is no picture
    const int failures = stream->read_failures;
    decoded->format = IMGFMT_UNKNOWN;
    ReaderResult out;
    int r;
    if (loader == IMAGE_LOADER_NATIVE) {
        if (!image_native_decoder.decode) {
            r = ERR_LOADPICTURE2;
        } else {
            r = image_native_decoder.decode(stream, request->adapter, flags, request->palette, colour_key,
                                            &decoded->native_image, &out.palette, &out.pen, &out.width,
                                            &out.height, &request->depth, &request->alpha);
        }
        // Set even when decoding failed, since the format decides below how the picture is
        // released.
        decoded->format = IMGFMT_NATIVE;
    } else {
        // -1 stands for no answer yet: a probe that fails but can rewind leaves it, and
        // read_builtin then tries with the probe flag still set.
        r = -1;
        if (probe) {
            int format = IMGFMT_UNKNOWN, orientation = 0, transparent = request->transparency;
            int depth = 0, alpha = 0;
            if (image_probe_header(stream, &format, &out.width, &out.height, &depth, &alpha, &transparent,
                                   &orientation) == 0) {
                // The probe worked on locals, so a failed one leaves these request fields alone.
                request->format = format;
                request->depth = depth;
                request->alpha = alpha;
                request->transparency = transparent;
                r = 0;
                decoded->format = format;
            } else if (!rewind(stream)) {
                r = ERR_LOADPICTURE2;
            }
        }
        if (r < 0) r = read_builtin(stream, request, colour_key, &decoded->format, &out);
        decoded->pixels = out.pixels;
    }
    // A reader may report success on data cut short by a failed read. If the count was 2 before
    // and is 3 now, the picture is dropped and ERR_READ returned.
    if (r == 0 && stream->read_failures != failures) {
        qmos_free(out.palette);
        decoded_image_free(decoded);
        return ERR_READ;
    }
    if (r) {
        // out.pixels and decoded->pixels are the same block here, so it is freed once and the
        // struct then goes by plain free, not decoded_image_free.
        if (decoded->format != IMGFMT_NATIVE) std::free(out.pixels);
        qmos_free(out.palette);
        std::free(decoded);
        return r;
    }
    request->format = decoded->format;
    // A successful probe returns 0 with a null image.
    if (probe) {
        decoded_image_free(decoded);
        decoded = nullptr;
    }
    if (image)
        *image = decoded;
    else
        decoded_image_free(decoded);
    if (width) *width = out.width;
    if (height) *height = out.height;
    // Replaces the palette the caller passed in without freeing it; null when the reader gave
    // none.
    request->palette = out.palette;
    request->transparent_pen = out.pen;
    return 0;
}

// Leaves the palette alone, as that belongs to the request.
void decoded_image_free(qmDecodedImage *image) {
    if (!image) return;
    if (image->format == IMGFMT_NATIVE) {
        if (image->native_image && image_native_decoder.free) image_native_decoder.free(image->native_image);
    } else {
        std::free(image->pixels);
    }
    std::free(image);
}

// Lends the pointer; the image still owns the pixels.
void *decoded_image_pixels(qmDecodedImage *image) {
    if (!image) return nullptr;
    if (image->format == IMGFMT_NATIVE)
        return image->native_image && image_native_decoder.pixels
                   ? image_native_decoder.pixels(image->native_image)
                   : nullptr;
    return image->pixels;
}
