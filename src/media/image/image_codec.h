// The records every built-in image reader and writer shares: the decoded image, the reader flags, the
// format numbers, the size limit, and the signatures of the readers and writers that the loader
// dispatch and the image saver call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gfx/cycle_range.h"
#include "gfx/pixfmt.h" // QM_MAX_IMAGE_SIDE, QM_MAX_IMAGE_PIXELS, image_size_ok

struct qmStream;
struct qmBitmap;
struct qmImageLoadRequest;
struct qmSaveRequest;

// Image format numbers, as the load request and the probe report them.
enum : int {
    IMGFMT_BMP = 0,
    IMGFMT_PNG = 1,
    IMGFMT_JPEG = 2,
    IMGFMT_GIF = 3,
    IMGFMT_ILBM = 4,
    IMGFMT_TIFF = 5, // probed only: no built-in reader loads it
    IMGFMT_NATIVE = 6,
    IMGFMT_PLUGIN = 7,
    IMGFMT_UNKNOWN = 8,
};

// Flag bits that the readers honour (the load request carries them).
enum : int {
    IMGREAD_TRANSPARENCY = 0x2,   // report a transparent pen
    IMGREAD_PALETTE = 0x4,        // 8-bit pens and a 256-entry palette; true-colour-only images give 1643
    IMGREAD_KEY_PEN = 0x8,        // ILBM: the colour key replaces the transparent pen's colour
    IMGREAD_KEY_VALID = 0x40,     // the request's colour key is valid
    IMGREAD_PROBE = 0x80,         // header facts only, no pixels
    IMGREAD_PALETTE_COPY = 0x100, // hand out a 1,024-byte copy of the palette
    IMGREAD_PALETTE_ONLY = 0x400, // no pixels are decoded
    IMGREAD_GIF_EXTRA = 0x4800,   // added to the flags handed to the GIF reader by the image dispatch
};

// Loader kinds of image_decode_stream.
enum : int { IMAGE_LOADER_INBUILT = 1, IMAGE_LOADER_NATIVE = 2 };

// A decoded image, allocated zero-filled by the dispatch and owned by the caller after success.
// Pixel buffers of every reader: rows top-down without padding; true colour as 32-bit words
// 0xAARRGGBB in the machine's byte order (alpha 0 unless the reader reports alpha); in palette mode
// one pen byte per pixel. Pixel buffers come from std::malloc and are freed with std::free; palette
// copies handed out (256 words 0x00RRGGBB) come from qmos_alloc, since the loader frees them with
// qmos_free. Readers never close the stream they are given: the loader owns it and rewinds it for
// the next link of its chain.
struct qmDecodedImage {
    int format;         // IMGFMT_
    void *pixels;       // owned; built-in readers
    void *native_image; // the native decoder's image (format IMGFMT_NATIVE)
};

// the load request holds 128 colour-cycling ranges
constexpr int IMAGE_MAX_CYCLE_RANGES = 128;

// The request's colour-cycling ranges and their count, kept in its reserved bytes.
qmCycleRange *image_request_cycle_ranges(qmImageLoadRequest *request);
int *image_request_cycle_count(qmImageLoadRequest *request);

// --- size checks ---

// Bytes of a width x height buffer of bytes_per_pixel, or 0 when the size is outside the limit.
inline size_t image_buffer_bytes(int64_t width, int64_t height, int bytes_per_pixel) {
    if (!image_size_ok(width, height) || bytes_per_pixel <= 0 || bytes_per_pixel > 8) return 0;
    return size_t(width * height * bytes_per_pixel);
}

// A pixel buffer of that many bytes for a reader's output (freed with std::free), or null. Large
// buffers are aligned and advised for huge pages: filling fresh memory page by page costs a decoder
// more than its own work on big pictures.
void *image_alloc_pixels(size_t bytes);

// --- dispatch and probe ---

// Decodes (or with IMGREAD_PROBE only probes) the image at the start of the stream with the built-in
// readers (loader 1) or the native decoder (loader 2). The stream stays the caller's. 0 or an error
// code; *image may be null in probe mode.
int image_decode_stream(qmStream *stream, int loader, qmImageLoadRequest *request, qmDecodedImage **image,
                        int *width, int *height);
// Header facts from the first 2,048 bytes at the stream position: 0 when all were found, else 1358.
// *orientation must be 0 on entry; it receives a JPEG's Exif orientation (1 to 8).
int image_probe_header(qmStream *stream, int *format, int *width, int *height, int *depth, int *alpha,
                       int *transparent, int *orientation);
void decoded_image_free(qmDecodedImage *image);
void *decoded_image_pixels(qmDecodedImage *image);

// --- readers ---

// PNG: results through the out-pointers (palette, pen and alpha may be null); the code through *error.
void png_decode(qmStream *stream, int flags, int *width, int *height, int *depth, void **pixels,
                uint32_t **palette, int *pen, int *alpha, int *error);
// JPEG: 32-bit 0x00RRGGBB pixels turned upright by the Exif orientation (0 none, 1 to 8).
int jpeg_decode(qmStream *stream, int probe, int orientation, int *width, int *height, uint32_t **pixels);
// BMP: 0x00RRGGBB words, or pens with IMGREAD_PALETTE. Palette may be null.
int bmp_decode(qmStream *stream, int flags, int *width, int *height, int *depth, void **pixels,
               uint32_t **palette);
// IFF ILBM and PBM: the stream starts at "FORM". Caller palette: 256 words or null; colour key -1 or a
// colour. Cycle ranges are appended from *range_count on.
int ilbm_decode(qmStream *stream, int flags, int pbm, const uint32_t *caller_palette, int colour_key,
                int *pen, int *width, int *height, int *depth, void **pixels, uint32_t **palette,
                qmCycleRange *ranges, int *range_count);

// GIF: the frame reader (its record is the reader's own).
struct qmGifReader;
qmGifReader *gif_reader_open(qmStream *stream, int flags, int *width, int *height, int *colour_bits,
                             int *frame_count);
void *gif_reader_load_frame(qmGifReader *reader, int frame, uint32_t **palette, int *colour_bits, int *pen);
// Frame n composed on the reader's own canvas, without a copy: the pixels stay the reader's and hold
// until the next request. Null as gif_reader_load_frame; never with GIF_PALETTE_ONLY.
const void *gif_reader_view_frame(qmGifReader *reader, int frame, int *pen);
int gif_reader_frame_delay(qmGifReader *reader, int frame);
void gif_reader_close(qmGifReader *reader);

// --- writers ---

// The PNG writer's job; the code lands in result.
struct qmPngWriteJob {
    const char *file;
    const uint32_t *pixels; // 0xAARRGGBB words (true colour)
    int pixel_bytes_per_row;
    const uint8_t *pens; // 8-bit pens, or null for true colour
    int pen_bytes_per_row;
    const uint32_t *palette; // 0xAARRGGBB words (pens)
    int transparent_pen;     // -1 none
    int width, height;
    int depth; // bits per pen, 1 to 8
    int alpha; // nonzero writes RGBA
    int result;
};
void png_encode_file(qmPngWriteJob *job);

// Compressed JPEG bytes, made by jpeg_encode_memory and freed with jpeg_memory_free.
struct qmJpegMemory {
    uint8_t *data;
    int size;
    size_t capacity;
};
struct qmJpegEncodeJob {
    const void *pixels;
    int bytes_per_row;
    int width, height;
    int quality;
    int byte_order;       // 0: words 0xAARRGGBB in machine order; nonzero: bytes A, R, G, B in memory order
    qmJpegMemory *reuse;  // in, may be null: an earlier result whose block this call takes over
    qmJpegMemory *memory; // out
    const uint8_t *data;  // out
    int size;             // out
    int result;           // out
};
void jpeg_encode_memory(qmJpegEncodeJob *job);
void jpeg_memory_free(qmJpegMemory *memory);

// BMP and ILBM writers: pixels (0xAARRGGBB, width words per row) when chunky is null, else the pens
// of the chunky bitmap with the palette at the depth.
int bmp_save(const char *file, const uint32_t *pixels, int width, int height, qmBitmap *chunky,
             const uint32_t *palette, int depth);
int ilbm_save(const char *file, const uint32_t *pixels, int width, int height, qmBitmap *chunky,
              const uint32_t *palette, int depth, int pen);
// Packs a row of pens to 1, 2, 4 or 8 bits per pixel, most significant bits first.
void pack_index_row(const uint8_t *pens, uint8_t *destination, int width, int depth);

// --- the readers and writers of the other formats, reached through one table ---
// The dispatch and the saver call BMP, ILBM and GIF through these pointers; a null entry answers
// 1358 (reading) or 1486 (writing). install_image_codecs fills every entry that is linked in.
struct qmImageCodecTable {
    int (*bmp_decode)(qmStream *, int, int *, int *, int *, void **, uint32_t **);
    int (*ilbm_decode)(qmStream *, int, int, const uint32_t *, int, int *, int *, int *, int *, void **,
                       uint32_t **, qmCycleRange *, int *);
    qmGifReader *(*gif_reader_open)(qmStream *, int, int *, int *, int *, int *);
    void *(*gif_reader_load_frame)(qmGifReader *, int, uint32_t **, int *, int *);
    void (*gif_reader_close)(qmGifReader *);
    int (*bmp_save)(const char *, const uint32_t *, int, int, qmBitmap *, const uint32_t *, int);
    int (*ilbm_save)(const char *, const uint32_t *, int, int, qmBitmap *, const uint32_t *, int, int);
    void (*pack_index_row)(const uint8_t *, uint8_t *, int, int);
    // the GIF writer (file, width, height, pens, palette, depth, pen) and the reduction of a true-colour
    // image set to a palette image that it saves (install_image_codecs fills both); null answers 1486
    int (*gif_save)(const char *, int, int, qmBitmap *, const uint32_t *, int, int);
    int (*quantize_and_save)(const qmSaveRequest *);
};
extern qmImageCodecTable image_codecs;

// The operating system's decoder behind the "native" step; every entry null while none is installed,
// which makes the step fail with 1358 as for data that no decoder knows.
struct qmNativeImageDecoder {
    // stream, file-adapter loader, flags, palette, colour key, out image, out palette, out pen, out
    // width, out height, out depth, out alpha -> 0 or an error code
    int (*decode)(qmStream *stream, const char *adapter, int flags, uint32_t *palette, int colour_key,
                  void **image, uint32_t **out_palette, int *pen, int *width, int *height, int *depth,
                  int *alpha);
    void *(*pixels)(void *image);
    void (*free)(void *image);
};
extern qmNativeImageDecoder image_native_decoder;

// Fills image_codecs and the loader's and host table's image hooks; called once at start-up.
void install_image_codecs();
