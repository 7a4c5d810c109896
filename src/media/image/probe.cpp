// The header probe: format, size, depth, alpha and transparency of an image from its first 2,048
// bytes (plus a short walk of PNG chunks, JPEG markers or a TIFF directory), without decoding it.
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/errcodes.h"
#include "media/image/image_codec.h"
#include "runtime/streams.h"

namespace {

// Reads one block from the current position, recognises the format by its signature and passes the
// block to that format's probe. ILBM, BMP and GIF are answered from the block alone, while PNG,
// JPEG and TIFF go on reading the stream, seeking relative to the position where the image began,
// so an image inside a larger stream works. The probes fill local values that image_probe_header
// hands out only on success. Transparency and orientation go straight to the caller's variables,
// some only when found, and the stream is not moved back.
constexpr int PROBE_BYTES = 2048;

// The casts come before the shifts because a byte of 0x80 or more shifted by 24 as an int would
// reach the sign bit.
uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t le32(const uint8_t *p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
unsigned be16(const uint8_t *p) {
    return unsigned(p[0]) << 8 | p[1];
}
unsigned le16(const uint8_t *p) {
    return unsigned(p[1]) << 8 | p[0];
}

// Offset of a four-letter name in the buffer with room for `after` bytes behind it, or -1.
int find_name(const uint8_t *buf, const char *name, int after) {
    // Tests every byte position instead of walking chunks, so the first match counts wherever it
    // stands. With after = 14 the last position tried is 2,030, whose 18 bytes end exactly at the
    // block's end.
    for (int i = 0; i + 4 + after <= PROBE_BYTES; i++)
        if (std::memcmp(buf + i, name, 4) == 0) return i;
    return -1;
}

bool read_exact(qmStream *s, void *buf, int64_t n) {
    return read_stream(s, buf, n) == n;
}

bool seek_to(qmStream *s, int64_t pos) {
    return pos >= 0 && seek_stream(s, pos, STREAM_SEEK_BEGINNING) >= 0;
}

// The 16- and 32-bit values of a TIFF or Exif block in its byte order.
struct ByteOrder {
    bool little;
    unsigned u16(const uint8_t *p) const { return little ? le16(p) : be16(p); }
    uint32_t u32(const uint8_t *p) const { return little ? le32(p) : be32(p); }
};

int probe_ilbm(const uint8_t *buf, int *w, int *h, int *depth, int *alpha, int *transparent) {
    // Behind the name stand a 4-byte length and the 10 header bytes read below.
    const int bmhd = find_name(buf, "BMHD", 4 + 10);
    if (bmhd < 0) return ERR_LOADPICTURE2;
    const uint8_t *d = buf + bmhd + 8;
    *w = int(be16(d));
    *h = int(be16(d + 2));
    int planes = d[8];
    // Bit 0x800 of the CAMG word makes the image count as 24 bits deep, so 6 planes with that bit
    // report 24. Images of 24 or more planes keep their count.
    if (planes <= 23) {
        const int camg = find_name(buf, "CAMG", 8);
        if (camg >= 0 && (be32(buf + camg + 8) & 0x800)) planes = 24;
    }
    *depth = planes;
    *alpha = 0;
    *transparent = d[9] == 2;
    return 0;
}

int probe_png(qmStream *s, int64_t base, const uint8_t *buf, int *w, int *h, int *depth, int *alpha,
              int *transparent) {
    // Ten bytes cover width, height, sample size and colour type.
    const int ihdr = find_name(buf, "IHDR", 10);
    if (ihdr < 0) return ERR_LOADPICTURE2;
    const uint8_t *d = buf + ihdr + 4;
    *w = int(be32(d));
    *h = int(be32(d + 4));
    const int bits = d[8], type = d[9];
    // Depth is samples per pixel times bits per sample, so 16-bit RGBA gives 64 here, whereas
    // png_decode reports 32 for it.
    switch (type) {
    case 0: *depth = bits; break;
    case 2: *depth = 3 * bits; break;
    case 3: *depth = bits; break;
    case 4: *depth = 2 * bits; break;
    case 6: *depth = 4 * bits; break;
    default: *depth = 0; break;
    }
    *alpha = type == 4 || type == 6;
    if (type != 3) return 0;
    // a palette image declares transparency with a tRNS chunk somewhere before IEND
    int64_t pos = base + 8;
    for (;;) {
        uint8_t head[8];
        // A stream that ends before tRNS or IEND fails the probe, although the size is already
        // known.
        if (!seek_to(s, pos) || !read_exact(s, head, 8)) return ERR_LOADPICTURE2;
        if (std::memcmp(head + 4, "tRNS", 4) == 0) {
            *transparent = 1;
            return 0;
        }
        if (std::memcmp(head + 4, "IEND", 4) == 0) return 0;
        // Skips length and name (8 bytes), the data and the checksum (4 bytes): from offset 8, a
        // 13-byte IHDR leads to 33. The sum is 64-bit, so a huge length cannot wrap back to an
        // earlier position.
        pos += 8 + int64_t(be32(head)) + 4;
    }
}

// Finds the orientation in an Exif segment's bytes (behind "Exif"); *order remembers the byte order of
// the segment for a later one without its own.
void exif_orientation(const uint8_t *seg, int64_t len, int *order, int *orientation) {
    if (len < 6 || std::memcmp(seg, "Exif", 4) != 0) return;
    // The name is followed by two filler bytes; offsets inside the block count from the byte order
    // mark behind them.
    const uint8_t *tiff = seg + 6;
    const int64_t n = len - 6;
    if (n >= 2 && tiff[0] == 'I' && tiff[1] == 'I')
        *order = 1;
    else if (n >= 2 && tiff[0] == 'M' && tiff[1] == 'M')
        *order = 2;
    else if (*order == 0)
        return;
    const ByteOrder bo{*order == 1};
    if (n < 8) return;
    // Held in 64 bits, so that a damaged offset near 4 GB cannot wrap round and pass the range
    // checks.
    const int64_t ifd = bo.u32(tiff + 4);
    if (ifd + 2 > n) return;
    const unsigned count = bo.u16(tiff + ifd);
    for (unsigned i = 0; i < count; i++) {
        // The directory starts with a 2-byte count, followed by entries of 12 bytes: with the
        // directory at 8, entry 1 is at 22. An entry reaching past the segment ends the search.
        const int64_t e = ifd + 2 + int64_t(i) * 12;
        if (e + 12 > n) return;
        if (bo.u16(tiff + e) == 0x112) {
            int o = int(bo.u16(tiff + e + 8));
            // 0 and values above 8 come from damaged blocks: the picture is taken as stored
            if (o < 1 || o > 8) o = 1;
            *orientation = o;
            return;
        }
    }
}

// Reads one APP1 segment whose marker has just been read.
bool read_app1(qmStream *s, std::vector<uint8_t> &seg, int *order, int *orientation) {
    uint8_t lb[2];
    if (!read_exact(s, lb, 2)) return false;
    // The stored length includes its own two bytes. With nothing behind them the stream already
    // stands at the next marker.
    const int64_t len = int64_t(be16(lb)) - 2;
    if (len <= 0) return true;
    seg.resize(size_t(len));
    if (!read_exact(s, seg.data(), len)) return false;
    exif_orientation(seg.data(), len, order, orientation);
    return true;
}

bool skip_segment(qmStream *s) {
    uint8_t lb[2];
    if (!read_exact(s, lb, 2)) return false;
    const int64_t len = int64_t(be16(lb)) - 2;
    return len <= 0 || seek_stream(s, len, STREAM_SEEK_CURRENT) >= 0;
}

int probe_jpeg(qmStream *s, int64_t base, int *w, int *h, int *depth, int *alpha, int *orientation) {
    std::vector<uint8_t> seg;
    int order = 0;
    uint8_t m[2];
    // Skips the two-byte start marker to reach the first segment.
    if (!seek_to(s, base + 2) || !read_exact(s, m, 2)) return ERR_LOADPICTURE2;
    if (m[0] == 0xFF && m[1] == 0xE1) {
        if (!read_app1(s, seg, &order, orientation)) return ERR_LOADPICTURE2;
    } else if (!skip_segment(s)) {
        return ERR_LOADPICTURE2;
    }
    // the stream ending before a frame header leaves the image unrecognised
    for (;;) {
        int c = read_stream_byte(s);
        if (c < 0) return ERR_LOADPICTURE2;
        if (c != 0xFF) continue;
        // A marker may be preceded by several 0xFF fill bytes; the byte after the last one is its
        // code. A zero there is a stuffed data byte, not a marker.
        do
            c = read_stream_byte(s);
        while (c == 0xFF);
        if (c < 0) return ERR_LOADPICTURE2;
        if (c == 0x00) continue;
        // C4 and CC lie in the range of the frame headers but carry tables, so they are skipped as
        // ordinary segments.
        if ((c >= 0xC0 && c <= 0xCE && c != 0xC4 && c != 0xCC) || c == 0xDE) {
            // Holds the length (2 bytes), the sample precision, height, width and, in f[7], the
            // number of components.
            uint8_t f[8];
            if (!read_exact(s, f, 8)) return ERR_LOADPICTURE2;
            *h = int(be16(f + 3));
            *w = int(be16(f + 5));
            // the decoder turns only images it outputs as RGB: four components mean CMYK or YCCK
            const bool turned = *orientation >= 5 && *orientation <= 8 && f[7] != 4;
            // Orientations 5 to 8 include a quarter turn, so a stored 4000 by 3000 picture with
            // orientation 6 is reported as 3000 by 4000. Without Exif data the value the caller
            // put into *orientation decides.
            if (turned) std::swap(*w, *h);
            *depth = 24;
            *alpha = 0;
            return 0;
        }
        if (c == 0xE1) {
            if (!read_app1(s, seg, &order, orientation)) return ERR_LOADPICTURE2;
        } else if (!skip_segment(s)) {
            return ERR_LOADPICTURE2;
        }
    }
}

int probe_tiff(qmStream *s, int64_t base, const uint8_t *buf, int *w, int *h, int *depth, int *alpha) {
    const ByteOrder bo{buf[0] == 'I'};
    // File offsets in a TIFF count from its header, so base is added here and for the list of
    // sample sizes.
    const int64_t dir = base + bo.u32(buf + 4);
    uint8_t cb[2];
    if (!seek_to(s, dir) || !read_exact(s, cb, 2)) return ERR_LOADPICTURE2;
    const unsigned count = bo.u16(cb);
    if (count == 0) return ERR_LOADPICTURE2;
    int width = -1, height = -1, photometric = -1, samples = 1;
    unsigned bits_count = 0, bits_first = 0;
    uint32_t bits_list = 0;
    for (unsigned i = 0; i < count; i++) {
        uint8_t e[12];
        // A directory cut short is not an error by itself: the entries read so far are used if
        // they include both sizes.
        if (!read_exact(s, e, 12)) break;
        const unsigned tag = bo.u16(e), type = bo.u16(e + 2);
        const uint32_t n = bo.u32(e + 4);
        // a LONG value fills the whole field; a SHORT sits in its first two bytes
        const uint32_t value = type == 4 ? bo.u32(e + 8) : bo.u16(e + 8);
        switch (tag) {
        // Masking the top bit keeps the value from turning negative, since -1 marks a missing
        // size.
        case 256: width = int(value & 0x7FFFFFFF); break;
        case 257: height = int(value & 0x7FFFFFFF); break;
        case 262: photometric = int(value); break;
        case 277: samples = int(bo.u16(e + 8)); break;
        case 258:
            // Up to two SHORTs fit into the 4-byte field; a longer list is stored elsewhere and
            // the field holds its offset. It is read after the loop, because seeking now would
            // lose the place in the directory.
            bits_count = n;
            if (n <= 2)
                bits_first = bo.u16(e + 8);
            else
                bits_list = bo.u32(e + 8);
            break;
        default: break;
        }
    }
    if (width < 0 || height < 0) return ERR_LOADPICTURE2;
    int d = 0;
    // Three samples of 8 bits add up to 24. If the list cannot be read, the depth stays 0 and the
    // probe still succeeds.
    if (bits_count > 2) {
        // the per-sample sizes stand in a list of SHORTs elsewhere in the file
        const unsigned n = bits_count < 16 ? bits_count : 16;
        uint8_t list[32];
        if (seek_to(s, base + bits_list) && read_exact(s, list, int64_t(n) * 2))
            for (unsigned i = 0; i < n; i++)
                d += int(bo.u16(list + 2 * i));
    } else {
        d = int(bits_first) * samples;
    }
    *w = width;
    *h = height;
    *depth = d;
    *alpha = photometric == 2 && samples == 4;
    return 0;
}

int probe_gif(const uint8_t *buf, int *w, int *h, int *depth, int *alpha, int *transparent) {
    *w = int(le16(buf + 6));
    *h = int(le16(buf + 8));
    *depth = (buf[10] & 7) + 1;
    *alpha = 0;
    int off = 13;
    // The colour table has 3 bytes per entry: for size bits of 7 that is 3 << 8 = 768, so the
    // first block is at 781.
    if (buf[10] & 0x80) off += 3 << ((buf[10] & 7) + 1);
    // Walks the extension blocks up to the graphic control block. The limit of 1,000 keeps the
    // fixed offsets below inside the buffer.
    while (off < 1000 && buf[off] == 0x21) {
        if (buf[off + 1] == 0xF9) {
            if (buf[off + 2] >= 4) *transparent = buf[off + 3] & 1;
            break;
        }
        off += 2;
        // Each sub-block starts with its size, and a zero ends the chain. The range test comes
        // first because a size byte can carry off beyond the buffer.
        while (off < PROBE_BYTES && buf[off] != 0)
            off += buf[off] + 1;
        off++;
    }
    return 0;
}

} // namespace

// The caller must preset *transparent and *orientation, because formats or files without that
// information leave them as they are. *format may already name a format when an error is returned.
int image_probe_header(qmStream *stream, int *format, int *width, int *height, int *depth, int *alpha,
                       int *transparent, int *orientation) {
    *format = IMGFMT_UNKNOWN;
    if (!stream) return ERR_LOADPICTURE2;
    const int64_t base = seek_stream(stream, 0, STREAM_SEEK_CURRENT);
    // a guard of zeros behind the buffer keeps every fixed-offset read inside it
    uint8_t buf[PROBE_BYTES + 16] = {};
    // A short file is no error here; the rest of the buffer stays zero.
    if (read_stream(stream, buf, PROBE_BYTES) < 0) return ERR_LOADPICTURE2;
    int w = 0, h = 0, d = 0, a = 0;
    int r = ERR_LOADPICTURE2;
    if (std::memcmp(buf, "FORM", 4) == 0 && std::memcmp(buf + 8, "ILBM", 4) == 0) {
        *format = IMGFMT_ILBM;
        r = probe_ilbm(buf, &w, &h, &d, &a, transparent);
    } else if (buf[0] == 0x89 && std::memcmp(buf + 1, "PNG", 3) == 0) {
        *format = IMGFMT_PNG;
        r = base < 0 ? ERR_LOADPICTURE2 : probe_png(stream, base, buf, &w, &h, &d, &a, transparent);
    } else if (buf[0] == 0xFF && buf[1] == 0xD8) {
        *format = IMGFMT_JPEG;
        r = base < 0 ? ERR_LOADPICTURE2 : probe_jpeg(stream, base, &w, &h, &d, &a, orientation);
    } else if (buf[0] == 'B' && buf[1] == 'M') {
        *format = IMGFMT_BMP;
        w = int(le32(buf + 18));
        // A negative height marks rows stored top to bottom, so -600 is reported as 600. Widening
        // to 64 bits first lets even the smallest 32-bit value be negated, and it is then capped.
        const int64_t sh = int32_t(le32(buf + 22));
        h = int(sh < 0 ? (-sh > INT32_MAX ? INT32_MAX : -sh) : sh);
        d = int(le16(buf + 28));
        r = 0;
    } else if ((std::memcmp(buf, "MM\0*", 4) == 0 || std::memcmp(buf, "II*\0", 4) == 0)) {
        *format = IMGFMT_TIFF;
        r = base < 0 ? ERR_LOADPICTURE2 : probe_tiff(stream, base, buf, &w, &h, &d, &a);
    } else if (std::memcmp(buf, "GIF87a", 6) == 0 || std::memcmp(buf, "GIF89a", 6) == 0) {
        *format = IMGFMT_GIF;
        r = probe_gif(buf, &w, &h, &d, &a, transparent);
    }
    if (r) return r;
    *width = w;
    *height = h;
    *depth = d;
    *alpha = a;
    return 0;
}
