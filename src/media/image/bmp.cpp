// The built-in Windows BMP reader and writer (uncompressed 1, 4, 8, 16, 24 and 32 bits and RLE8 when
// reading; 1, 4, 8 and 24 bits when writing) and the pen row packer shared with the PNG writer.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "media/image/codec_io.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"

namespace {

// The most pixels a byte of RLE8 codes stands for: a row that the codes leave blank costs its 2-byte
// end of line, 16,384 pixels a byte at most; twice that leaves room for deltas and an early end of
// bitmap. Codes too few for their picture are refused before its memory is allocated, where the two
// bytes of an end of bitmap could otherwise claim a gigabyte.
constexpr size_t RLE8_PIXELS_PER_BYTE = 32768;

// The fields of the 54 leading bytes that decoding uses. Height is signed because a negative one
// marks a top-down file, and colours_used of 0 stands for a full table of 2^bits entries.
struct BmpHeader {
    uint32_t file_size, data_offset, header_size;
    int32_t width, height;
    int bits;
    uint32_t compression, colours_used;
};

// RLE8 codes into pens (rows bottom-up). Counts, runs and deltas are kept inside the picture; bytes of
// an absolute run that do not fit are read and dropped. 0, or 1358 when the data ends early.
int read_rle8(ByteSource &src, int64_t data_size, uint8_t *pens, int width, int height) {
    // Codes may run into the padding of a row, so the buffer is as long as the padded row, 8 pens
    // for a width of 5, while store copies only the width. x never passes row_len, which keeps
    // row_len - x from wrapping below 0.
    const size_t row_len = (size_t(width) + 3) & ~size_t(3);
    std::vector<uint8_t> buffer(row_len, 0);
    int64_t used = 0;
    size_t x = 0;
    int row = height - 1;
    auto store = [&] {
        std::memcpy(pens + size_t(row) * width, buffer.data(), size_t(width));
        std::fill(buffer.begin(), buffer.end(), 0);
    };
    bool pending = false; // the row buffer holds pixels not yet stored
    while (used < data_size && row >= 0) {
        // Codes come in pairs. A count above 0 repeats the value, so 5, 7 is five pens of 7; a
        // count of 0 makes the value a command or the length of an absolute run.
        const int count = src.get(), value = src.get();
        if (value < 0) return ERR_LOADPICTURE2;
        used += 2;
        if (count > 0) {
            const size_t n = size_t(count) < row_len - x ? size_t(count) : row_len - x;
            std::memset(buffer.data() + x, value, n);
            x += n;
            pending = true;
        } else if (value == 0) { // end of line
            store();
            row--, x = 0, pending = false;
        } else if (value == 1) { // end of bitmap: the rows not stored stay pen 0
            store();
            return 0;
        } else if (value == 2) { // delta: the current row keeps its pixels, skipped pixels stay 0
            const int dx = src.get(), dy = src.get();
            if (dy < 0) return ERR_LOADPICTURE2;
            used += 2;
            if (dy > 0) {
                // The row being left has to be stored before moving up, as the buffer is then
                // reused for the target row. A large dy can take row below 0, which ends the loop.
                store();
                row -= dy;
                pending = false;
            }
            x = x + size_t(dx) < row_len ? x + size_t(dx) : row_len;
        } else { // absolute run of value bytes, padded to an even count
            // Example: with row_len 8, x 6 and a run of 5, fit is 2, and the skip takes the other
            // 3 bytes plus 1 of padding, so the next code starts at the right byte.
            const size_t fit = size_t(value) < row_len - x ? size_t(value) : row_len - x;
            if (!src.read(buffer.data() + x, fit) || !src.skip(size_t(value) - fit + (value & 1)))
                return ERR_LOADPICTURE2;
            x += fit;
            used += value + (value & 1);
            pending = true;
        }
    }
    // The data can run out without an end of line or end of bitmap; the row begun by then is kept.
    if (pending && row >= 0) store();
    return 0;
}

// Expands one file row: depths up to 8 bits fill pens, deeper ones fill words as 0x00RRGGBB. The
// caller may pass null for the one its depth does not use.
void unpack_row(const uint8_t *in, int bits, int width, uint8_t *pens, uint32_t *words) {
    switch (bits) {
    case 1:
        // The leftmost pixel is the highest bit: x of 9 reads bit 6 of the second byte.
        for (int x = 0; x < width; x++)
            pens[x] = (in[x >> 3] >> (7 - (x & 7))) & 1;
        break;
    case 4:
        // The left pixel is the high half, so 0x3A gives pens 3 and 10.
        for (int x = 0; x < width; x++)
            pens[x] = (x & 1) ? in[x >> 1] & 15 : in[x >> 1] >> 4;
        break;
    case 8: std::memcpy(pens, in, size_t(width)); break;
    case 16:
        for (int x = 0; x < width; x++) {
            const uint32_t v = le16(in + 2 * x);
            words[x] = ((v >> 11) & 31) << 19 | ((v >> 5) & 63) << 10 | (v & 31) << 3;
        }
        break;
    case 24:
        for (int x = 0; x < width; x++, in += 3)
            words[x] = uint32_t(in[2]) << 16 | in[1] << 8 | in[0];
        break;
    case 32:
        for (int x = 0; x < width; x++, in += 4)
            words[x] = uint32_t(in[2]) << 16 | in[1] << 8 | in[0];
        break;
    }
}

} // namespace

// Checks the header, reads the colour table, then the pixels, and hands out pens in palette mode
// or 0x00RRGGBB words otherwise. The pixels come from malloc or calloc and the palette copy from
// qmos_alloc, so the caller has to release each in its own way. The outputs are written only on
// success.
int bmp_decode(qmStream *stream, int flags, int *width, int *height, int *depth, void **pixels,
               uint32_t **palette) {
    uint8_t head[54];
    if (read_stream(stream, head, 2) != 2) return ERR_READ;
    if (head[0] != 'B' || head[1] != 'M') return ERR_LOADPICTURE2;
    if (read_stream(stream, head + 2, 52) != 52) return ERR_LOADPICTURE2;
    BmpHeader h;
    h.file_size = le32(head + 2);
    h.data_offset = le32(head + 10);
    h.header_size = le32(head + 14);
    h.width = int32_t(le32(head + 18));
    h.height = int32_t(le32(head + 22));
    h.bits = le16(head + 28);
    h.compression = le32(head + 30);
    h.colours_used = le32(head + 46);

    // The probe answers with the raw header values, ahead of the size and depth checks, and leaves
    // pixels and palette untouched.
    if (flags & IMGREAD_PROBE) {
        *width = h.width;
        *height = h.height;
        *depth = h.bits;
        return 0;
    }
    // Top-down files (negative height) are not read.
    if (h.height <= 0 || !image_size_ok(h.width, h.height)) return ERR_LOADPICTURE2;
    const int bits = h.bits;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return (flags & IMGREAD_PALETTE) && bits > 8 ? ERR_NOPALETTE : ERR_LOADPICTURE2;

    uint32_t table[256] = {};
    if (bits <= 8) {
        // The table follows the info header; longer headers than the classic 40 bytes move it on.
        const int64_t at = h.header_size > 40 && h.header_size < 0x10000 ? 14 + int64_t(h.header_size) : 54;
        if (seek_stream(stream, at, STREAM_SEEK_BEGINNING) < 0) return ERR_LOADPICTURE2;
        // A count of 0 means the full table, 16 entries at 4 bits. The cut to 256 keeps the read
        // inside the 1024 bytes of bgra; entries the file does not give stay black.
        uint32_t entries = h.colours_used ? h.colours_used : 1u << bits;
        if (entries > 256) entries = 256;
        uint8_t bgra[1024];
        if (read_stream(stream, bgra, int64_t(entries) * 4) != int64_t(entries) * 4) return ERR_LOADPICTURE2;
        for (uint32_t i = 0; i < entries; i++)
            table[i] = uint32_t(bgra[4 * i + 2]) << 16 | bgra[4 * i + 1] << 8 | bgra[4 * i];
    }

    const bool palette_mode = flags & IMGREAD_PALETTE;
    if (palette_mode && bits > 8) return ERR_NOPALETTE;
    uint8_t *pens = nullptr;
    uint32_t *words = nullptr;
    const bool rle = bits == 8 && h.compression == 1;
    // When only the palette is wanted, the pixel data is not touched and *pixels ends up null.
    if (!(palette_mode && (flags & IMGREAD_PALETTE_ONLY))) {
        if (seek_stream(stream, h.data_offset, STREAM_SEEK_BEGINNING) < 0) return ERR_LOADPICTURE2;
        // File rows are padded to whole 32-bit words: 3 pixels of 24 bits are 72 bits, (72 + 31) /
        // 32 = 3 words, 12 bytes.
        const size_t stride = ((size_t(h.width) * bits + 31) / 32) * 4;
        const size_t count = size_t(h.width) * size_t(h.height);
        // The fewest bytes the pixel data can have, asked for before any allocation. For RLE8 it
        // is rounded up plus one: 320 x 200 is 64000 pixels, which gives 2 + 1 = 3 bytes.
        const size_t least =
            rle ? (count + RLE8_PIXELS_PER_BYTE - 1) / RLE8_PIXELS_PER_BYTE + 1 : stride * size_t(h.height);
        if (!stream_can_hold(stream, least)) return ERR_LOADPICTURE2;
        if (!palette_mode && !(words = static_cast<uint32_t *>(std::malloc(count * 4)))) return ERR_MEM;
        // Pens are cleared because read_rle8 leaves skipped rows unwritten. An indexed picture
        // wanted as colours needs both buffers for a while, so this failure has to free the words
        // too.
        if (bits <= 8 && !(pens = static_cast<uint8_t *>(std::calloc(count, 1)))) {
            std::free(words);
            return ERR_MEM;
        }
        ByteSource src(stream);
        int r = 0;
        if (rle) {
            const int64_t data_size = int64_t(h.file_size) - int64_t(h.data_offset);
            r = read_rle8(src, data_size, pens, h.width, h.height);
        } else {
            std::vector<uint8_t> row(stride);
            // The file starts with the bottom row, so the first row read goes to the last row of
            // the picture.
            for (int y = h.height - 1; y >= 0 && !r; y--) {
                if (!src.read(row.data(), stride))
                    r = ERR_LOADPICTURE2;
                else
                    unpack_row(row.data(), bits, h.width, pens ? pens + size_t(y) * h.width : nullptr,
                               words ? words + size_t(y) * h.width : nullptr);
            }
        }
        if (r) {
            std::free(words), std::free(pens);
            return r;
        }
        if (words && pens) {
            // A pen is one byte and the table has 256 entries, so each pen finds an entry even
            // where the file gave fewer colours.
            for (size_t i = 0; i < count; i++)
                words[i] = table[pens[i]];
            std::free(pens);
            pens = nullptr;
        }
    }

    uint32_t *copy = nullptr;
    // The caller's copy is 256 entries long whatever the depth, with the unused ones 0.
    if (palette && (flags & IMGREAD_PALETTE_COPY) && bits <= 8) {
        if (!(copy = static_cast<uint32_t *>(qmos_alloc(1024, 0)))) {
            std::free(words), std::free(pens);
            return ERR_MEM;
        }
        std::memcpy(copy, table, 1024);
    }
    *pixels = palette_mode ? static_cast<void *>(pens) : static_cast<void *>(words);
    *width = h.width;
    *height = h.height;
    *depth = bits;
    if (palette) *palette = copy;
    return 0;
}

// Packs one pen a byte into depth bits each, leftmost pixel highest, and fills the last byte with
// 0 bits. At depth 2 the pens 1, 2, 3, 0, 1 become 0x6C and 0x40. Pens must be below 2^depth,
// since nothing masks them and a larger one would spill into its neighbour. Depths other than 1,
// 2, 4 and 8 write nothing.
void pack_index_row(const uint8_t *pens, uint8_t *destination, int width, int depth) {
    if (depth == 8) {
        std::memcpy(destination, pens, size_t(width));
        return;
    }
    if (depth != 1 && depth != 2 && depth != 4) return;
    const int per_byte = 8 / depth;
    for (int x = 0; x < width; x += per_byte) {
        unsigned byte = 0;
        for (int i = 0; i < per_byte; i++) {
            byte <<= depth;
            if (x + i < width) byte |= pens[x + i];
        }
        *destination++ = uint8_t(byte);
    }
}

// Writes the pens of chunky with the palette, or the words of pixels as 24 bits when chunky is
// null. Once the file is open, errors only set result and the later steps skip themselves, so
// every path reaches finish_saved_stream and the unlock at the end.
int bmp_save(const char *file, const uint32_t *pixels, int width, int height, qmBitmap *chunky,
             const uint32_t *palette, int depth) {
    if (!image_size_ok(width, height)) return ERR_WRITE;
    // BMP has no usual 2 or 3 bit form, so depths 2 to 4 are stored as 4 bits and 5 to 8 as 8
    // bits.
    const int bits = !chunky ? 24 : depth <= 1 ? 1 : depth <= 4 ? 4 : 8;
    const size_t row_bytes = bits == 24  ? size_t(width) * 3
                             : bits == 4 ? (size_t(width) + 1) / 2
                             : bits == 1 ? (size_t(width) + 7) / 8
                                         : size_t(width);
    const size_t stride = (row_bytes + 3) & ~size_t(3);
    const uint32_t n = bits <= 8 ? 1u << bits : 0;
    // Rounded up to a multiple of 4. The table and the rows are multiples of 4 already and 54 is 2
    // more than one, so the filler at the end is 2 bytes.
    const uint64_t file_size = (54 + 4 * uint64_t(n) + uint64_t(height) * stride + 3) & ~uint64_t(3);
    // The header keeps the size in 32 bits. The test comes before the open, so a picture that is
    // too large does not replace an existing file.
    if (file_size > 0xFFFFFFFFu) return ERR_WRITE;

    qmStream *out = open_stream(file, STREAM_WRITE | STREAM_REPLACE | STREAM_ADAPTERS, nullptr);
    if (!out) {
        set_error_string(file);
        return ERR_WRITEFILE;
    }
    std::vector<uint8_t> row;
    int result = 0;
    void *lock = nullptr;
    try {
        // The vector is cleared here and the packers write only the pixel bytes, so the padding at
        // the end of each row stays 0.
        row.assign(stride, 0);
    } catch (const std::bad_alloc &) {
        result = ERR_MEM;
    }
    auto put = [&](const void *data, size_t size) {
        // Does nothing after an error, so the first error is the one returned.
        if (!result && write_stream(out, data, int64_t(size)) != int64_t(size)) result = ERR_WRITE;
    };
    if (!result) {
        uint8_t h[54] = {'B', 'M'};
        // Stores a value low byte first, whatever the byte order of the machine. Header fields not
        // set below stay 0, among them the compression, which means uncompressed.
        auto le32_at = [&](int at, uint32_t v) {
            for (int i = 0; i < 4; i++)
                h[at + i] = uint8_t(v >> (8 * i));
        };
        le32_at(2, uint32_t(file_size));
        le32_at(10, 54 + 4 * n);
        le32_at(14, 40);
        le32_at(18, uint32_t(width));
        le32_at(22, uint32_t(height));
        h[26] = 1;
        h[28] = uint8_t(bits);
        put(h, sizeof h);
        // A stream that does not report position 54 after the header counts as a failed write.
        if (!result && seek_stream(out, 0, STREAM_SEEK_CURRENT) != 54) result = ERR_WRITE;
    }
    if (!result && bits <= 8) {
        uint8_t entries[1024] = {};
        // Needs 2^bits palette entries, so 16 for a depth of 3. A null palette writes a black
        // table.
        for (uint32_t i = 0; palette && i < n; i++) {
            entries[4 * i] = uint8_t(palette[i]);
            entries[4 * i + 1] = uint8_t(palette[i] >> 8);
            entries[4 * i + 2] = uint8_t(palette[i] >> 16);
        }
        put(entries, 4 * size_t(n));
        uint8_t *base = nullptr;
        int bpr = 0;
        // The plane stays locked while its rows are read; bpr is the step from row to row and need
        // not equal the width.
        if (!result && !(lock = lock_plane(chunky, &base, &bpr, 0))) result = ERR_LOCKBMAP;
        for (int y = height - 1; y >= 0 && !result; y--) {
            pack_index_row(base + size_t(y) * bpr, row.data(), width, bits);
            put(row.data(), stride);
        }
    } else if (!result) {
        // Rows go out bottom-up, each pixel as blue, green, red; the rows of pixels follow each
        // other without gaps.
        for (int y = height - 1; y >= 0 && !result; y--) {
            const uint32_t *src = pixels + size_t(y) * width;
            uint8_t *dst = row.data();
            for (int x = 0; x < width; x++, dst += 3) {
                dst[0] = uint8_t(src[x]);
                dst[1] = uint8_t(src[x] >> 8);
                dst[2] = uint8_t(src[x] >> 16);
            }
            put(row.data(), stride);
        }
    }
    if (!result) {
        static const uint8_t zeros[4] = {};
        put(zeros, size_t(file_size - 54 - 4 * uint64_t(n) - uint64_t(height) * stride));
    }
    result = finish_saved_stream(out, result);
    if (lock) unlock_plane(lock);
    return result;
}
