// Image sources: their reference counts and buffers, re-rendering under a transform through the plug-in
// or the creator's callbacks, alpha channels taken from 32-bit pixels, and the stand-in raster scaler.
#include "plugins/image_source.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "engine/errcodes.h"
#include "os/qmos.h"
#include "plugins/plugins.h"

// Manages pictures that share one reference-counted structure, whoever made the pixels. A source
// starts with one reference, and image_source_release gives the handle back to its producer and
// frees the buffers once the count reaches zero. image_source_transform asks the producer for a
// fresh rendering, then either hands out the pixels or makes an alpha channel and brush images
// from them. The hooks start out null, so each use tests its pointer first and falls back or skips
// the step.
qmImageHostHooks image_host_hooks = {};

namespace {

// Calls a custom callback the way plugin_call calls an entry point: a source whose callbacks want the
// foreign-call bridge gets no call and a zero result.
template <typename F, typename... A>
auto custom_call(const qmImageSource *s, F fn, A... args) -> decltype(fn(args...)) {
    using R = decltype(fn(args...));
    // For a source without a render callback, the zero result reads as a refused transform or as
    // null pixels, which image_source_transform turns into ERR_TFIMAGE. The return form is chosen
    // at compile time because the free callback returns void.
    if (!fn || s->custom_foreign) {
        if constexpr (std::is_void_v<R>)
            return;
        else
            return R{};
    }
    return fn(args...);
}

// A plain alpha plane: width x height bytes, rows not padded.
int plain_alpha(const uint32_t *pixels, int width, int height, int rowlength, void **alpha) {
    // The product is taken in 64 bits: 50000 x 50000 gives 2500000000, which is over INT_MAX and
    // is refused before the cast to int.
    const int64_t bytes = int64_t(width) * height;
    if (bytes <= 0 || bytes > INT_MAX) return ERR_ALLOCALPHA;
    auto *plane = static_cast<unsigned char *>(qmos_alloc(int(bytes), 0));
    if (!plane) return ERR_ALLOCALPHA;
    for (int y = 0; y < height; ++y) {
        // rowlength counts pixels, while the plane is packed by width. With width 3 and rowlength
        // 4, the first pixel of row 1 is read at index 4 and its alpha written at index 3.
        const uint32_t *row = pixels + int64_t(y) * rowlength;
        for (int x = 0; x < width; ++x)
            plane[int64_t(y) * width + x] = uint8_t(row[x] >> 24);
    }
    *alpha = plane;
    return 0;
}

// Blends a with b and c with d by fx, then the two results by fy, one 8-bit channel at a time so
// that no channel carries into the next. A weight of 256 is valid and selects b, d or the bottom
// pair outright.
uint32_t lerp_pixel(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fx, uint32_t fy) {
    // fx, fy in 1/256ths
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t top = ((a >> shift) & 255) * (256 - fx) + ((b >> shift) & 255) * fx;
        const uint32_t bottom = ((c >> shift) & 255) * (256 - fx) + ((d >> shift) & 255) * fx;
        // Both weights scale by 256, hence the shift by 16; adding 32768 first rounds to nearest.
        // Top 0, bottom 65280 (255 * 256) and fy 128 give 8355840, plus 32768 is 8388608, and the
        // shift leaves 128.
        out |= (((top * (256 - fy) + bottom * fy) + 32768) >> 16) << shift;
    }
    return out;
}

} // namespace

int image_make_alpha(const uint32_t *pixels, int width, int height, int rowlength, void **alpha) {
    *alpha = nullptr;
    if (image_host_hooks.make_alpha)
        return image_host_hooks.make_alpha(pixels, width, height, rowlength, alpha);
    return plain_alpha(pixels, width, height, rowlength, alpha);
}

void image_free_alpha(void *alpha) {
    if (!alpha) return;
    // Repeats the choice made in image_make_alpha: without the make_alpha hook the plane came from
    // qmos_alloc, even if free_alpha is set. Changing the hooks while a channel is alive would
    // send it to the wrong deallocator.
    if (image_host_hooks.make_alpha && image_host_hooks.free_alpha)
        image_host_hooks.free_alpha(alpha);
    else
        qmos_free(alpha);
}

qmImageSource *image_source_new_raster(int width, int height) {
    const int64_t bytes = int64_t(width) * height * 4;
    if (width <= 0 || height <= 0 || bytes > INT_MAX) return nullptr;
    // The fields not set below must start as zero, since image_source_release and
    // image_source_transform test render, plugin, handle and custom to tell the kinds of source
    // apart.
    auto *s = static_cast<qmImageSource *>(qmos_alloc(int(sizeof(qmImageSource)), 1));
    if (!s) return nullptr;
    s->pixels = qmos_alloc(int(bytes), 0);
    if (!s->pixels) {
        qmos_free(s);
        return nullptr;
    }
    s->refcount = 1;
    // Makes release free the buffer, and keeps image_source_transform from replacing the pointer.
    s->owns_pixels = 1;
    s->width = width;
    s->height = height;
    return s;
}

// No callback runs here, so image_source_pixels gives null until image_source_transform has
// fetched pixels through the get callback.
qmImageSource *image_source_new_custom(void *user, qmImageGetFunc get, qmImageFreeFunc free_func,
                                       qmImageTransformFunc transform, qmImageRenderFunc render, int width,
                                       int height, int foreign, int frame_form) {
    auto *s = static_cast<qmImageSource *>(qmos_alloc(int(sizeof(qmImageSource)), 1));
    if (!s) return nullptr;
    s->handle = user;
    s->refcount = 1;
    s->custom = 1;
    s->custom_foreign = foreign ? 1 : 0;
    s->frame_form = frame_form ? 1 : 0;
    s->custom_get = get;
    s->custom_free = free_func;
    s->custom_transform = transform;
    s->render = render;
    s->width = width;
    s->height = height;
    return s;
}

qmImageSource *image_source_addref(qmImageSource *source) {
    if (source) ++source->refcount;
    return source;
}

void image_source_release(qmImageSource *s) {
    // Only the call that drops the last reference goes on to the teardown.
    if (!s || --s->refcount > 0) return;
    // The handle goes back to whoever made it: plug-in first, then custom callback, then built-in
    // reader. A null handle is not reported to the free callback.
    if (!s->render && s->handle) {
        if (s->plugin)
            plugin_call(s->plugin, s->plugin->FreeImage, s->handle);
        else if (s->custom)
            custom_call(s, s->custom_free, s->handle);
        else if (image_host_hooks.free_decoded)
            image_host_hooks.free_decoded(s->handle);
    }
    if (s->owns_pixels) qmos_free(s->pixels);
    qmos_free(s->scaled);
    qmos_free(s->compact);
    qmos_free(s);
}

void *image_source_pixels(qmImageSource *s) {
    // The compact rows are what the loader handed out with a row length equal to the width: dropping
    // them here would leave the caller reading the wider rows as if they were compact.
    if (s->compact) return s->compact;
    return s->scaled ? s->scaled : s->pixels;
}

void image_source_size(const qmImageSource *s, int *width, int *height) {
    if (width) *width = s->width;
    if (height) *height = s->height;
}

int image_source_owns_pixels(const qmImageSource *s) {
    return s->owns_pixels;
}

int image_source_transform(qmVmState *L, qmImageSource *s, const double matrix[4], double x, double y,
                           int *width, int *height, void *brush_arg, void **out_pixels, void *destination,
                           int *out_flag, void **out_alpha, int *out_rowlength) {
    if (out_alpha) *out_alpha = nullptr;
    if (s->render) {
        const int r = custom_call(s, s->render, s->handle, matrix, destination, out_alpha, width, height);
        if (r) return r;
        if (out_flag) *out_flag = 0;
        return 0;
    }
    const bool from_plugin = s->plugin != nullptr;
    // Both steps, transform and get, must be available before either runs. Raster sources and
    // built-in readers' pictures have neither and end here.
    if (from_plugin ? !s->plugin->TransformImage || !s->plugin->GetImage
                    : !s->custom || !s->custom_transform || !s->custom_get)
        return ERR_TFIMAGE;

    qmImageTransform t = {{matrix[0], matrix[1], matrix[2], matrix[3]}, x, y};
    const int ok = from_plugin ? plugin_call(s->plugin, s->plugin->TransformImage, s->handle,
                                             static_cast<const qmImageTransform *>(&t), *width, *height)
                               : custom_call(s, s->custom_transform, s->handle,
                                             static_cast<const qmImageTransform *>(&t), *width, *height);
    if (!ok) return ERR_TFIMAGE;
    // Zeroed so that fields the producer leaves alone fall back to the request: asked for 200 x
    // 100 with nothing filled in, the size stays 200 x 100 and the row length becomes 200.
    qmPluginImageInfo info = {};
    void *pixels = from_plugin ? plugin_call(s->plugin, s->plugin->GetImage, s->handle, &info)
                               : custom_call(s, s->custom_get, s->handle, &info);
    if (info.width > 0) *width = info.width;
    if (info.height > 0) *height = info.height;
    const int rowlength = info.rowlength > 0 ? info.rowlength : *width;
    // Rows shorter than the width would make the alpha and image steps read into the next row.
    if (!pixels || *width <= 0 || *height <= 0 || rowlength < *width) return ERR_TFIMAGE;
    if (out_flag) *out_flag = 1;

    // The producer's buffer may have moved with the new rendering: the source must not keep pointing at
    // the old one, nor at compact rows made from it.
    if (!s->owns_pixels) {
        s->pixels = pixels;
        qmos_free(s->compact);
        s->compact = nullptr;
    }
    // This route makes no alpha channel and no brush images, so L may be null; load_image_chain
    // uses it to resize vector pictures.
    if (out_pixels) {
        *out_pixels = pixels;
        if (out_rowlength) *out_rowlength = rowlength;
        return 0;
    }
    if (out_rowlength) *out_rowlength = rowlength;

    const int has_alpha = s->custom && s->frame_form ? info.forcealpha : info.alpha;
    void *alpha = nullptr;
    const auto *argb = static_cast<const uint32_t *>(pixels);
    if (has_alpha) {
        const int r = image_make_alpha(argb, *width, *height, rowlength, &alpha);
        if (r) return r;
    }
    if (image_host_hooks.build_images) {
        const int r =
            image_host_hooks.build_images(L, brush_arg, destination, argb, *width, *height, rowlength, alpha);
        if (r) {
            // The caller gets only the code, so the channel must be freed here.
            image_free_alpha(alpha);
            return r;
        }
    }
    if (out_alpha)
        *out_alpha = alpha;
    else
        image_free_alpha(alpha);
    return 0;
}

void image_scale_pixels(const void *src, int src_width, int src_height, int src_rowlength,
                        int bytes_per_pixel, void *dst, int dst_width, int dst_height, int smooth) {
    if (src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0) return;
    if (bytes_per_pixel == 1) {
        const auto *in = static_cast<const uint8_t *>(src);
        auto *out = static_cast<uint8_t *>(dst);
        for (int y = 0; y < dst_height; ++y) {
            // Evaluated left to right, so the division drops to a whole source row before the row
            // length is applied. From 2 rows to 4, y = 3 gives 3 * 2 / 4 = 1.
            const uint8_t *row = in + int64_t(y) * src_height / dst_height * src_rowlength;
            for (int x = 0; x < dst_width; ++x)
                out[int64_t(y) * dst_width + x] = row[int64_t(x) * src_width / dst_width];
        }
        return;
    }
    const auto *in = static_cast<const uint32_t *>(src);
    auto *out = static_cast<uint32_t *>(dst);
    if (!smooth) {
        for (int y = 0; y < dst_height; ++y) {
            const uint32_t *row = in + int64_t(y) * src_height / dst_height * src_rowlength;
            for (int x = 0; x < dst_width; ++x)
                out[int64_t(y) * dst_width + x] = row[int64_t(x) * src_width / dst_width];
        }
        return;
    }
    // Pixel centres map onto pixel centres; samples outside the picture take the edge.
    auto position = [](int i, int from, int to, int *index, uint32_t *fraction) {
        // From 2 pixels to 4, the positions are -0.25, 0.25, 0.75 and 1.25: index 0 with fractions
        // 0, 64 and 192, then index 1 with fraction 0.
        double p = (i + 0.5) * from / to - 0.5;
        if (p < 0) p = 0;
        int k = int(p);
        if (k >= from - 1) {
            *index = from - 1;
            *fraction = 0;
            return;
        }
        *index = k;
        *fraction = uint32_t(std::lround((p - k) * 256));
    };
    for (int y = 0; y < dst_height; ++y) {
        int sy;
        uint32_t fy;
        position(y, src_height, dst_height, &sy, &fy);
        const uint32_t *r0 = in + int64_t(sy) * src_rowlength;
        // The last row blends with itself, so nothing is read past the picture.
        const uint32_t *r1 = sy + 1 < src_height ? r0 + src_rowlength : r0;
        for (int x = 0; x < dst_width; ++x) {
            int sx;
            uint32_t fx;
            position(x, src_width, dst_width, &sx, &fx);
            const int sx1 = sx + 1 < src_width ? sx + 1 : sx;
            out[int64_t(y) * dst_width + x] = lerp_pixel(r0[sx], r0[sx1], r1[sx], r1[sx1], fx, fy);
        }
    }
}
