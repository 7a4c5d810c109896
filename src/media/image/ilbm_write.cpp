// The ILBM writer: palette pictures with their own depth and CMAP, true-colour pictures as 24 planes,
// the BODY always packed with ByteRun1; and the planar conversion and BODY writer that the anim
// writer shares.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "media/image/byterun1.h"
#include "media/image/ilbm.h"
#include "runtime/streams.h"

namespace {

// Bit `bit` of 8 bytes gathered into one byte, the first byte's bit highest.
inline uint8_t gather(uint64_t eight, int bit) {
    // The mask leaves one bit per byte, at position 8j for byte j; the multiplier's set bits, 9
    // apart, then move byte j's bit to position 63 - j, and no two partial products meet, so
    // nothing carries. Pens 1,0,0,0,0,0,0,1 with bit 0 give 0x81.
    return uint8_t((((eight >> bit) & 0x0101010101010101ull) * 0x8040201008040201ull) >> 56);
}

// One row of 8-bit values into plane rows first_plane .. first_plane + planes - 1 (plane-major buffer).
void row_to_planes(const uint8_t *values, int width, uint8_t *planar, int y, int height, int first_plane,
                   int planes, int row_bytes) {
    for (int x = 0; x < width; x += 8) {
        uint64_t eight = 0;
        // A row's last group may be short: at width 10 the second group copies 2 pens and leaves
        // six zeros, so nothing past the row is read and the spare bits stay clear.
        std::memcpy(&eight, values + x, size_t(width - x < 8 ? width - x : 8));
        for (int p = 0; p < planes; p++)
            planar[(size_t(first_plane + p) * height + y) * row_bytes + x / 8] |= gather(eight, p);
    }
}

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
inline void put_be16(uint8_t *p, int v) {
    p[0] = uint8_t(v >> 8), p[1] = uint8_t(v);
}

// A short write counts as a failure, not just an error return.
bool write_all(qmStream *s, const void *data, size_t n) {
    return write_stream(s, data, int64_t(n)) == int64_t(n);
}

} // namespace

// The plane bits are ORed in, so planar must arrive zeroed and hold planes * row bytes * height
// bytes. Pen bits at or above planes are dropped.
void pens_to_planar(const uint8_t *pens, int pens_row_bytes, uint8_t *planar, int width, int height,
                    int planes) {
    const int rb = ilbm_plane_row_bytes(width);
    for (int y = 0; y < height; y++)
        row_to_planes(pens + size_t(y) * pens_row_bytes, width, planar, y, height, 0, planes, rb);
}

// Returns 0 with planar untouched when the bitmap is null or can't be locked. The pens are read
// with the locked bitmap's own row stride, which may differ from width.
int chunky_to_planar(qmBitmap *chunky, uint8_t *planar, int width, int height, int planes) {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *lock = chunky ? lock_plane(chunky, &base, &bpr, 0) : nullptr;
    if (!lock) return 0;
    pens_to_planar(base, bpr, planar, width, height, planes);
    unlock_plane(lock);
    return 1;
}

// The packed size is known only after the last row, so a zero size goes out first and is patched
// at the end; the stream must therefore be seekable. On success it is left at the end of the
// chunk, ready for whatever follows.
int ilbm_body_write_byterun1(qmStream *stream, const uint8_t *planar, int width, int height, int planes) {
    uint8_t head[8] = {'B', 'O', 'D', 'Y', 0, 0, 0, 0};
    if (!write_all(stream, head, 4)) return ERR_WRITE;
    const int64_t size_at = seek_stream(stream, 0, STREAM_SEEK_CURRENT);
    if (!write_all(stream, head + 4, 4)) return ERR_WRITE;
    const size_t rb = size_t(ilbm_plane_row_bytes(width));
    uint8_t *packed = static_cast<uint8_t *>(std::malloc(byterun1_max_packed(rb)));
    if (!packed) return ERR_MEM;
    uint64_t count = 0;
    for (int y = 0; y < height; y++) {
        for (int p = 0; p < planes; p++) {
            // The buffer holds whole planes one after another, but the file wants all planes of
            // row 0, then of row 1. Packing each plane row separately keeps runs from crossing a
            // row end, and one worst-case row buffer is enough.
            const size_t n = byterun1_pack(planar + (size_t(p) * height + y) * rb, rb, packed);
            if (!write_all(stream, packed, n)) {
                std::free(packed);
                return ERR_WRITE;
            }
            count += n;
        }
    }
    std::free(packed);
    if (count > 0xFFFFFFF0u) return ERR_WRITE;
    // IFF chunks start at even offsets; the pad byte is not counted. With 5 packed bytes the size
    // field says 5 and 6 bytes follow it.
    if ((count & 1) && !write_all(stream, head + 4, 1)) return ERR_WRITE;
    uint8_t size[4];
    put_be32(size, uint32_t(count));
    // The seek's result is used as the position before the move, which is the end of the chunk to
    // return to.
    const int64_t end = seek_stream(stream, size_at, STREAM_SEEK_BEGINNING);
    if (end < 0 || !write_all(stream, size, 4)) return ERR_WRITE;
    seek_stream(stream, end, STREAM_SEEK_BEGINNING);
    return 0;
}

int ilbm_save(const char *file, const uint32_t *pixels, int width, int height, qmBitmap *chunky,
              const uint32_t *palette, int depth, int pen) {
    if (!image_size_ok(width, height) || width > 0xFFFF) return ERR_WRITE;
    const bool pens = chunky != nullptr;
    // Palette depth is clamped to 1 to 8, which also bounds the CMAP to the 256 entries reserved
    // in head.
    const int planes = pens ? (depth < 1 ? 1 : depth > 8 ? 8 : depth) : 24;
    qmStream *out = open_stream(file, STREAM_WRITE | STREAM_REPLACE | STREAM_ADAPTERS, nullptr);
    if (!out) {
        set_error_string(file);
        return ERR_WRITEFILE;
    }

    // FORM, BMHD and, for palette pictures, CMAP in one block.
    std::vector<uint8_t> head(48 + 8 + 3 * 256, 0);
    uint8_t *h = head.data();
    std::memcpy(h, "FORM\0\0\0\0ILBMBMHD", 16);
    put_be32(h + 16, 20);
    put_be16(h + 20, width);
    put_be16(h + 22, height);
    h[28] = uint8_t(planes);
    // Masking 2 marks a transparent colour, whose number goes into the field at h + 32; a negative
    // pen means none.
    h[29] = pen >= 0 ? 2 : 0;
    h[30] = 1;
    put_be16(h + 32, pen >= 0 ? pen : 0);
    h[34] = h[35] = 1;
    put_be16(h + 36, width);
    put_be16(h + 38, height);
    size_t head_size = 40;
    if (pens) {
        // Depth 3 gives 8 entries and 24 bytes. With at least one plane the byte count is even, so
        // CMAP needs no pad. A non-null palette must hold this many words.
        const int entries = 1 << planes;
        std::memcpy(h + 40, "CMAP", 4);
        put_be32(h + 44, uint32_t(3 * entries));
        for (int i = 0; i < entries; i++) {
            const uint32_t c = palette ? palette[i] : 0;
            h[48 + 3 * i] = uint8_t(c >> 16), h[49 + 3 * i] = uint8_t(c >> 8), h[50 + 3 * i] = uint8_t(c);
        }
        head_size = 48 + 3 * size_t(entries);
    }
    int result = write_all(out, h, head_size) ? 0 : ERR_WRITE;

    const size_t rb = size_t(ilbm_plane_row_bytes(width));
    uint8_t *planar = nullptr;
    // Zero-filled because row_to_planes only sets bits.
    if (!result && !(planar = static_cast<uint8_t *>(std::calloc(size_t(planes) * rb * size_t(height), 1))))
        result = ERR_MEM;
    if (!result) {
        if (pens) {
            if (!chunky_to_planar(chunky, planar, width, height, planes)) result = ERR_LOCKBMAP;
        } else {
            std::vector<uint8_t> channel(size_t(width) + 8);
            for (int y = 0; y < height; y++) {
                const uint32_t *row = pixels + size_t(y) * width;
                for (int k = 0; k < 3; k++) { // red to planes 0-7, green 8-15, blue 16-23
                    const int shift = 16 - 8 * k;
                    for (int x = 0; x < width; x++)
                        channel[size_t(x)] = uint8_t(row[x] >> shift);
                    row_to_planes(channel.data(), width, planar, y, height, 8 * k, 8, int(rb));
                }
            }
        }
    }
    if (!result) result = ilbm_body_write_byterun1(out, planar, width, height, planes);
    std::free(planar);
    if (!result) {
        uint8_t size[4];
        // As in the BODY writer, the seek result is taken as the old position, here the file
        // length. FORM's size leaves out its own 8-byte header: a 1,000-byte file stores 992.
        const int64_t length = seek_stream(out, 4, STREAM_SEEK_BEGINNING);
        put_be32(size, uint32_t(length - 8));
        if (length < 8 || !write_all(out, size, 4)) result = ERR_WRITE;
    }
    result = finish_saved_stream(out, result);
    return result;
}
