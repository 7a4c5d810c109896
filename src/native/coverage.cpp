// Glyph coverage into masks and alpha channels. The block is clipped to the plane, so a glyph drawn
// partly outside its target never writes past it.
#include "native/qmos_image.h"

#include "gfx/bitmap.h"

namespace {

// Walks the whole block and hands each coverage byte that lands inside the target to put, with the
// row's start and the column. Only the target side is clipped, so the caller must make sure that
// the source block lies within the coverage data.
template <typename Put>
void copy_block(const uint8_t *coverage, int src_col, int src_row, qmBitmap *target, int x, int y, int width,
                int height, int src_bpr, Put put) {
    if (!coverage || !target) return;
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = lock_plane(target, &base, &bpr, 1);
    if (!token) return;
    const int tw = target->width, th = target->height;
    for (int row = 0; row < height; row++) {
        const int ty = y + row;
        if (ty < 0 || ty >= th) continue;
        // Source offsets follow the unclipped row and column, which keeps a cut glyph in place:
        // with x = -3, the first byte drawn is src[3], at column 0.
        const uint8_t *src = coverage + (int64_t(src_row) + row) * src_bpr + src_col;
        uint8_t *dst = base + int64_t(ty) * bpr;
        for (int col = 0; col < width; col++) {
            const int tx = x + col;
            if (tx >= 0 && tx < tw) put(dst, tx, src[col]);
        }
    }
    unlock_plane(token);
}

} // namespace

void qmos_coverage_to_mask(const uint8_t *coverage, int src_col, int src_row, qmBitmap *target, int x, int y,
                           int width, int height, int src_bytes_per_row) {
    copy_block(coverage, src_col, src_row, target, x, y, width, height, src_bytes_per_row,
               [](uint8_t *row, int tx, uint8_t v) {
                   // Bits run from the left, highest first: column 10 is bit 0x20 of byte 1. Zero
                   // coverage leaves the bit as it was, so overlapping glyphs add up.
                   if (v) row[tx >> 3] |= uint8_t(0x80 >> (tx & 7));
               });
}

void qmos_coverage_to_alpha(const uint8_t *coverage, int src_col, int src_row, qmBitmap *target, int x, int y,
                            int width, int height, int src_bytes_per_row) {
    // Zeros are stored as well, so the block replaces the alpha beneath it, including what an
    // earlier overlapping glyph left there.
    copy_block(coverage, src_col, src_row, target, x, y, width, height, src_bytes_per_row,
               [](uint8_t *row, int tx, uint8_t v) { row[tx] = v; });
}
