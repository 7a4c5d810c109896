// Native image codecs of the platform layer: any picture FFmpeg's libraries decode, read from a stream
// or from memory, becomes 32-bit 0x00RRGGBB words (0xAARRGGBB when the alpha is merged) with an
// optional alpha channel; 32-bit pixels become PNG bytes in memory through libpng.
#pragma once
#include <cstdint>

struct qmStream;
struct qmBitmap;

// Bytes to decode when no stream is given (borrowed for the call).
struct qmos_data {
    const void *bytes;
    int64_t size;
};

// Flags of qmos_decode_image.
enum : int { QMOS_DECODE_PALETTE = 4, QMOS_DECODE_HEADER_ONLY = 0x80 };

// Decodes the first picture of stream (the whole stream, from its start) or, when stream is null, of
// data. Only the pixels, width and height must be given: every other out-parameter may be null. Hands
// out width x height words (free with qmos_free_decoded_image), the size, the depth (24, or 32 with an
// alpha channel), the has-alpha flag, a null palette, the transparent pen -1 and, when alpha is given
// and the picture has a plain alpha channel, a new alpha-channel bitmap (the pixels then keep 0 in
// their top byte). With QMOS_DECODE_HEADER_ONLY only the size, depth and has-alpha flag are handed out.
// 0, 1358 (unknown format, malformed or truncated data, larger than 32767 x 32767 or 2^28 pixels),
// 1643 (a palette was asked for), 1000, 1564 or 1152; on failure nothing is handed out or kept.
// The name and the two ints are not used.
int qmos_decode_image(qmStream *stream, const qmos_data *data, const char *name, int flags, int, int,
                      uint32_t **pixels, int *width, int *height, int *depth, int *has_alpha,
                      uint32_t **palette, int *transparent_pen, qmBitmap **alpha);
// The same on a block of bytes with flags 0; the size goes to width and height when they are given,
// so that a caller can check it against what it expects.
int qmos_decode_image_memory(const void *bytes, int64_t size, uint32_t **pixels, int *width = nullptr,
                             int *height = nullptr);
void qmos_free_decoded_image(uint32_t *pixels); // null is allowed
uint32_t *qmos_decoded_pixels(uint32_t *pixels);

// Types of qmos_encode_image.
enum : int { QMOS_IMAGE_PNG = 0, QMOS_IMAGE_JPEG = 1 };

// Encodes width x height pixels (rows of bytes_per_row bytes) as one picture of the type into a new
// block (free with qmos_free) of *size bytes. The pixels are 0xAARRGGBB words, or, with swapped, words
// whose bytes lie in memory as A, R, G, B; the caller's buffer is only read. With alpha the top byte is
// kept as the picture's alpha channel, else dropped. Only memory output exists: path must be null.
// 0, 1000, or the type's failure code (1277 for PNG, 1315 for anything else, which is not encoded).
// The quality is not used by PNG.
int qmos_encode_image(const char *path, const void *pixels, int width, int height, int bytes_per_row,
                      int type, int alpha, int quality, int swapped, void **data, int *size);

// Glyph coverage into planes (for the system font renderer): copies a width x height block of 8-bit
// coverage, starting at (src_col, src_row) of rows of src_bytes_per_row bytes, to (x, y) of a 1-bit mask
// (a nonzero byte sets its bit, the most significant bit of a byte first; clear bits stay as they are)
// or of an 8-bit alpha channel (bytes copied). The part outside the plane is left out; nothing happens
// when the plane cannot be locked.
void qmos_coverage_to_mask(const uint8_t *coverage, int src_col, int src_row, qmBitmap *target, int x, int y,
                           int width, int height, int src_bytes_per_row);
void qmos_coverage_to_alpha(const uint8_t *coverage, int src_col, int src_row, qmBitmap *target, int x, int y,
                            int width, int height, int src_bytes_per_row);
