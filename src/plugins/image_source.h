// Image sources: reference-counted pictures (raster buffers, plug-in images, callback sources) that
// brushes, background pictures and frames are made from and remade at other sizes; the generic image
// loader that walks the image loader chain, and the picture probe.
#pragma once
#include <cstdint>

#include <quillmere/qmplugin.h>

#include "engine/state.h"

struct qmStream;

// Callbacks of a custom source, shaped like the image plug-in entry points (GetImage, FreeImage,
// TransformImage), and the optional render callback that draws the source under a matrix by itself.
using qmImageGetFunc = void *(*)(void *user, qmPluginImageInfo *info);
using qmImageFreeFunc = void (*)(void *user);
using qmImageTransformFunc = int (*)(void *user, const qmImageTransform *transform, int width, int height);
using qmImageRenderFunc = int (*)(void *user, const double matrix[4], void *destination, void **alpha,
                                  int *width, int *height);

struct qmImageSource {
    qmPluginInfo *plugin; // the image plug-in that made it, or null
    void *handle;         // plug-in image, custom user data, or the built-in reader's image
    void *pixels;         // 0xAARRGGBB words, or 8-bit pens in palette mode
    void *scaled;         // owned: the picture rescaled by the loader
    void *compact;        // owned: rows exactly the width long
    int refcount;
    int owns_pixels; // pixels is owned and freed with the source
    int custom;
    int custom_foreign; // the callbacks want the foreign-call bridge, which this platform lacks
    int frame_form;     // the get callback reports alpha in the frame form of the record
    qmImageGetFunc custom_get;
    qmImageFreeFunc custom_free;
    qmImageTransformFunc custom_transform;
    qmImageRenderFunc render; // when set, the handle is never freed by the source
    int width;                // natural size
    int height;
};

// Flags of a load request. Bits not named here pass through to the readers.
enum : int {
    IMGREQ_ALPHA = 0x1,                    // make an alpha channel
    IMGREQ_TRANSPARENCY = 0x2,             // want a transparent pen
    IMGREQ_PALETTE = 0x4,                  // 8-bit pens and a palette
    IMGREQ_ALPHA_OPTIONAL = 0x10,          // no alpha channel is no error
    IMGREQ_KEEP_ALPHA = 0x20,              // hand the alpha channel to the caller
    IMGREQ_USE_COLOUR = 0x40,              // the transparent colour is valid
    IMGREQ_HEADER_ONLY = 0x80,             // the readers only probe
    IMGREQ_NO_PLUGINS = 0x200,             // skip plug-ins
    IMGREQ_PALETTE_ONLY = 0x400,           // a palette is required, no scaling
    IMGREQ_TRANSPARENCY_OPTIONAL = 0x1000, // no transparent pen is no error
    IMGREQ_COMPACT = 0x2000,               // rows exactly the width long
};

// The request of one picture load; the caller zero-fills it and sets what it needs. Shared with the
// built-in image readers, which keep their own data (colour-cycling ranges) in the reserved bytes.
struct qmImageLoadRequest {
    const char *loader;     // in: chain string
    const char *adapter;    // in: file adapter chain for opening the file, also handed to plug-ins
    uint32_t *palette;      // out: 256 ARGB entries (qmos_free) in palette mode
    int transparent_colour; // in: with IMGREQ_USE_COLOUR
    int transparent_pen;    // out: -1 none; the readers report -2 for an alpha channel instead
    int flags;              // in/out: IMGREQ_
    int format;             // out: the reader's image format
    int depth;              // out
    int alpha;              // out: the picture has an alpha channel
    int transparency;       // out: the picture has a transparent pen (probe)
    double scale;           // in: 0 or 1 for none
    int width;              // in: wanted width, 0 natural, negative a percentage; out: the width made
    int height;             // likewise
    int smooth;             // in: smooth scaling
    void *alpha_plane;      // out: the alpha channel with IMGREQ_KEEP_ALPHA (free with image_free_alpha)
    const void *identity;   // out: the loader (see loader_name)
    unsigned char reserved[772];
};

// What the graphics and codec subsystems lend the image sources. A null decode answers "unknown format"
// for every file; without make_alpha an alpha channel is a plain owned plane of width x height bytes;
// without build_images no brush images are built.
struct qmImageHostHooks {
    // The built-in readers (kind 1 inbuilt, 2 native) on an open stream: 0, 1358 for an unknown format,
    // or another code. Fills the request's format, depth, alpha, transparency, palette and transparent
    // pen; with IMGREQ_HEADER_ONLY only probes (width and height, no image).
    int (*decode)(qmStream *stream, qmImageLoadRequest *request, int kind, void **image, int *width,
                  int *height);
    void *(*decoded_pixels)(void *image);
    void (*free_decoded)(void *image);
    // An alpha channel bitmap from the alpha bytes of 32-bit pixels: 0, 1564 or 1152 (lock failure).
    int (*make_alpha)(const uint32_t *pixels, int width, int height, int rowlength, void **alpha);
    void (*free_alpha)(void *alpha);
    // The image set of a brush from 32-bit pixels and an optional alpha channel: 0 or an error code.
    int (*build_images)(qmVmState *L, void *brush_arg, void *destination, const uint32_t *pixels, int width,
                        int height, int rowlength, void *alpha);
};
extern qmImageHostHooks image_host_hooks;

// --- sources ---

// An owned, uncleared buffer of width x height 32-bit words; null when out of memory or too large.
qmImageSource *image_source_new_raster(int width, int height);
qmImageSource *image_source_new_custom(void *user, qmImageGetFunc get, qmImageFreeFunc free_func,
                                       qmImageTransformFunc transform, qmImageRenderFunc render, int width,
                                       int height, int foreign, int frame_form);
qmImageSource *image_source_addref(qmImageSource *source);
// Null is allowed.
void image_source_release(qmImageSource *source);
// The compact rows when the loader made them, else the rescaled pixels, else the pixels.
void *image_source_pixels(qmImageSource *source);
void image_source_size(const qmImageSource *source, int *width, int *height);
int image_source_owns_pixels(const qmImageSource *source);
// Renders the source afresh under the matrix {a, b, c, d} and the offset at *width x *height. With
// out_pixels the pixels and their row length are handed out (the source's pixels become them);
// otherwise an alpha channel (when the pixels carry alpha) and the brush images are made, and the alpha
// channel goes to *out_alpha. *out_flag is 0 when the render callback drew the source, else 1. 0, 1469,
// 1564, 1152, 1000 or the callback's code.
int image_source_transform(qmVmState *L, qmImageSource *source, const double matrix[4], double x, double y,
                           int *width, int *height, void *brush_arg, void **out_pixels, void *destination,
                           int *out_flag, void **out_alpha, int *out_rowlength);
// An alpha channel from the alpha bytes of 32-bit pixels (through the hooks, else a plain plane): 0,
// 1564 or 1152.
int image_make_alpha(const uint32_t *pixels, int width, int height, int rowlength, void **alpha);
// Frees an alpha channel that a load or transform handed out; null is allowed.
void image_free_alpha(void *alpha);

// The stand-in scaler until the pixel engine's: nearest neighbour, or bilinear per channel with smooth
// (32-bit pixels only; pens always take the nearest). Rows of dst are dst_width long.
void image_scale_pixels(const void *src, int src_width, int src_height, int src_rowlength,
                        int bytes_per_pixel, void *dst, int dst_width, int dst_height, int smooth);

// --- loading ---

// Loads a picture through the image loader chain of the request (null: defaults). Out pointers may be
// null; a null out_source releases the source. 0, 1000, 1045, 1170, 1358, 1469, 1564, 1574, 1643 or a
// reader's code; the file name is the message argument.
int load_image_chain(const char *file, qmImageLoadRequest *request, qmImageSource **out_source,
                     int *out_width, int *out_height, int *out_rowlength, int *out_vector);
// 1 when some loader of the chain recognises the file, with its facts; 0 otherwise.
int is_picture_chain(const char *file, const char *chain, const char *adapter, int *vector, int *format,
                     int *width, int *height, int *depth, int *alpha, int *transparency);
// While a loader that cannot open embedded data by itself runs, the name that the host's stream-open and
// directory-open slots must open instead of the one they are given; null otherwise.
const char *image_loader_redirect_name();
