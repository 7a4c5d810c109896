// The AVI reader for anims: uncompressed 24-bit DIB or Motion JPEG video, frames found through the
// legacy index or by scanning the movi list. Motion JPEG frames that lack their Huffman tables get the
// standard ones, and an "AVI1" identifier is read as "JFIF", before the JPEG decoder sees them.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "charset/encoding.h"
#include "media/anim/anim_codecs.h"
#include "media/image/codec_io.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"
#include "runtime/streams.h"

namespace {

constexpr int MAX_STREAMS = 16;

struct IndexEntry {
    uint64_t offset;
    uint32_t size;
};

// ITU-T T.81 Annex K.3: the four standard Huffman tables (class and id, 16 code counts, values).
constexpr uint8_t DC_BITS_LUMA[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t DC_BITS_CHROMA[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t DC_VALUES[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t AC_BITS_LUMA[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
constexpr uint8_t AC_VALUES_LUMA[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22,
    0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33,
    0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34,
    0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55,
    0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76,
    0x77, 0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5,
    0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4,
    0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1,
    0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};
constexpr uint8_t AC_BITS_CHROMA[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t AC_VALUES_CHROMA[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13,
    0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62,
    0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29,
    0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54,
    0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94,
    0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3,
    0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2,
    0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA,
    0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};

constexpr size_t DHT_BYTES = 420;

// One DHT segment of 420 bytes holding the four tables.
struct StandardDht {
    uint8_t bytes[DHT_BYTES] = {};
    constexpr StandardDht() {
        size_t at = 0;
        bytes[at++] = 0xFF, bytes[at++] = 0xC4, bytes[at++] = 0x01, bytes[at++] = 0xA2;
        auto table = [&](uint8_t klass, const uint8_t *bits, const uint8_t *values, size_t n) {
            bytes[at++] = klass;
            for (int i = 0; i < 16; i++)
                bytes[at++] = bits[i];
            for (size_t i = 0; i < n; i++)
                bytes[at++] = values[i];
        };
        table(0x00, DC_BITS_LUMA, DC_VALUES, 12);
        table(0x10, AC_BITS_LUMA, AC_VALUES_LUMA, 162);
        table(0x01, DC_BITS_CHROMA, DC_VALUES, 12);
        table(0x11, AC_BITS_CHROMA, AC_VALUES_CHROMA, 162);
    }
};
constexpr StandardDht STANDARD_DHT;

bool is_id(const uint8_t *p, const char *id) {
    return std::memcmp(p, id, 4) == 0;
}

bool two_digits(const uint8_t *p) {
    return p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9';
}

// "db", "dc" or "wb" behind two digits: a chunk of a stream's data.
bool data_chunk_id(const uint8_t *p) {
    return two_digits(p) &&
           (!std::memcmp(p + 2, "db", 2) || !std::memcmp(p + 2, "dc", 2) || !std::memcmp(p + 2, "wb", 2));
}

} // namespace

struct qmAviReader {
    qmStream *stream = nullptr;
    int compressed = 0;
    int width = 0, height = 0, streams = 0, planes = 0, bits = 0;
    int64_t movi = 0;
    int current = 0, total = 0;
    char types[MAX_STREAMS][4] = {}, handlers[MAX_STREAMS][4] = {};
    int video = -1;
    bool top_down = false; // uncompressed rows run top-down (a negative "vids" height)
    std::vector<uint8_t> frame, chunk;
    std::vector<IndexEntry> index[MAX_STREAMS];
};

namespace {

bool skip(qmStream *s, uint64_t size) {
    return seek_stream(s, int64_t(size + (size & 1)), STREAM_SEEK_CURRENT) >= 0;
}

void drop_index(qmAviReader *r) {
    for (auto &t : r->index)
        std::vector<IndexEntry>().swap(t);
}

// The header chunks up to the movi list; false refuses the file.
bool read_headers(qmAviReader *r) {
    qmStream *s = r->stream;
    uint8_t h[12];
    if (read_stream(s, h, 12) != 12 || !is_id(h, "RIFF") || !is_id(h + 8, "AVI ")) return false;
    int stream_number = -1;
    bool have_main = false;
    for (;;) {
        if (read_stream(s, h, 8) != 8) return false; // no movi list: nothing to play
        const uint32_t size = le32(h + 4);
        if (is_id(h, "LIST")) {
            if (size < 4 || read_stream(s, h + 8, 4) != 4) return false;
            if (is_id(h + 8, "movi")) {
                r->movi = seek_stream(s, 0, STREAM_SEEK_CURRENT);
                return have_main && r->movi >= 0 && skip(s, uint64_t(size) - 4);
            }
        } else if (is_id(h, "avih")) {
            uint8_t m[56];
            if (size != 56 || read_stream(s, m, 56) != 56) return false;
            const uint32_t total = le32(m + 16), streams = le32(m + 24);
            const int32_t w = int32_t(le32(m + 32)), hh = int32_t(le32(m + 36));
            if (total == 0 || total > 0x7FFFFFFF || streams == 0 || streams > MAX_STREAMS || w <= 0 ||
                hh <= 0 || !image_size_ok(w, hh))
                return false;
            r->total = int(total), r->streams = int(streams), r->width = w, r->height = hh;
            have_main = true;
        } else if (is_id(h, "strh")) {
            uint8_t t[8];
            if ((size != 56 && size != 64) || read_stream(s, t, 8) != 8 || !skip(s, size - 8)) return false;
            if (++stream_number >= MAX_STREAMS) return false;
            std::memcpy(r->types[stream_number], t, 4);
            std::memcpy(r->handlers[stream_number], t + 4, 4);
        } else if (is_id(h, "strf")) {
            if (stream_number < 0) return false;
            const char *type = r->types[stream_number];
            if (!std::memcmp(type, "auds", 4)) {
                uint8_t f[2];
                if (size < 2 || read_stream(s, f, 2) != 2 || le16(f) != 1 || !skip(s, size - 2)) return false;
            } else if (!std::memcmp(type, "vids", 4)) {
                uint8_t f[20];
                if (size < 20 || read_stream(s, f, 20) != 20 || !skip(s, size - 20)) return false;
                // a negative height is a DIB stored top-down, as ffmpeg writes raw frames
                const int32_t vh = int32_t(le32(f + 8));
                if (int32_t(le32(f + 4)) != r->width || (vh != r->height && vh != -r->height)) return false;
                r->top_down = vh < 0;
                r->planes = le16(f + 12), r->bits = le16(f + 14);
                r->video = stream_number;
            } else if (!skip(s, size)) {
                return false;
            }
        } else if (!skip(s, size)) {
            return false;
        }
    }
}

// The legacy index behind the movi list, if any; false refuses the file.
bool read_index(qmAviReader *r) {
    qmStream *s = r->stream;
    uint8_t h[8];
    // a file that ends with its movi list has no index
    const int64_t got = read_stream(s, h, 4);
    if (got == 0) return true;
    if (got != 4) return false;
    if (!is_id(h, "idx1")) return true;
    if (read_stream(s, h + 4, 4) != 4) return false;
    const uint64_t entries = (uint64_t(le32(h + 4)) + 15) / 16;
    if (!stream_can_hold(s, entries * 16)) return false;
    ByteSource in(s);
    for (uint64_t i = 0; i < entries; i++) {
        uint8_t e[16];
        if (!in.read(e, 16)) return false;
        if (is_id(e, "rec ")) continue;
        const int n = two_digits(e) ? (e[0] - '0') * 10 + (e[1] - '0') : -1;
        if (n < 0 || n >= r->streams || !data_chunk_id(e)) {
            drop_index(r);
            return true;
        }
        r->index[n].push_back({le32(e + 8), le32(e + 12)});
    }
    return true;
}

// Each frame is a chunk of the movi list that the file holds: a count the file cannot hold is cut to
// what it can, so that an anim made from the file asks for no more frame records than that.
void bound_frame_count(qmAviReader *r) {
    const int64_t size = get_stream_size(r->stream);
    if (size < 0) return;
    const uint64_t room = size > r->movi ? uint64_t(size - r->movi) : 0;
    const uint64_t picture = uint64_t(r->width) * uint64_t(r->height) * 3;
    // a chunk header and its data: a whole picture, or the smallest JPEG the frame reader takes
    const uint64_t least = 8 + (r->compressed ? 6 : picture + (picture & 1));
    // one frame stays: asking for it fails as any frame the file does not hold
    const uint64_t most = room / least > 0 ? room / least : 1;
    if (uint64_t(r->total) > most) r->total = int(most);
}

} // namespace

qmAviReader *avi_reader_open(qmStream *stream, int *width, int *height, int *frames) {
    auto *r = new (std::nothrow) qmAviReader;
    if (!r) {
        close_stream(stream);
        return nullptr;
    }
    r->stream = stream;
    bool ok = false;
    try {
        ok = read_headers(r) && r->video >= 0;
        if (ok) {
            const char *handler = r->handlers[r->video];
            if (!text_compare_nocase_n(handler, "dib ", 4) || !text_compare_nocase_n(handler, "raw ", 4) ||
                handler[0] == 0)
                ok = r->bits == 24;
            else if (!text_compare_nocase_n(handler, "mjpg", 4))
                r->compressed = 1;
            else
                ok = false;
        }
        ok = ok && read_index(r) && seek_stream(stream, r->movi, STREAM_SEEK_BEGINNING) >= 0;
        if (ok) bound_frame_count(r);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (!ok) {
        avi_reader_close(r);
        return nullptr;
    }
    if (width) *width = r->width;
    if (height) *height = r->height;
    if (frames) *frames = r->total;
    return r;
}

namespace {

// Moves the stream to frame n's chunk header (or to where the scan for it starts).
void position_for(qmAviReader *r, int n) {
    qmStream *s = r->stream;
    const auto &table = r->index[r->video];
    if (size_t(n) < table.size()) {
        const uint64_t offset = table[size_t(n)].offset;
        uint8_t id[4];
        if (seek_stream(s, int64_t(offset), STREAM_SEEK_BEGINNING) >= 0 && read_stream(s, id, 4) == 4 &&
            data_chunk_id(id))
            seek_stream(s, int64_t(offset), STREAM_SEEK_BEGINNING);
        else
            seek_stream(s, r->movi + int64_t(offset) - 4, STREAM_SEEK_BEGINNING);
        r->current = n;
    } else {
        seek_stream(r->stream, r->movi, STREAM_SEEK_BEGINNING);
        r->current = 0;
    }
}

uint32_t *bgr_frame(qmAviReader *r, uint32_t size) {
    const size_t w = size_t(r->width), h = size_t(r->height);
    // a chunk that announces more than the file holds gets no buffer
    if (uint64_t(size) != uint64_t(w) * h * 3 || !stream_can_hold(r->stream, size)) return nullptr;
    r->frame.resize(size);
    if (read_stream(r->stream, r->frame.data(), size) != int64_t(size)) return nullptr;
    auto *out = static_cast<uint32_t *>(std::malloc(w * h * 4));
    if (!out) return nullptr;
    for (size_t y = 0; y < h; y++) {
        const uint8_t *src = &r->frame[(r->top_down ? y : h - 1 - y) * w * 3];
        uint32_t *dst = out + y * w;
        for (size_t x = 0; x < w; x++, src += 3)
            dst[x] = uint32_t(src[2]) << 16 | uint32_t(src[1]) << 8 | src[0];
    }
    return out;
}

// The chunk's JPEG with the standard Huffman tables put in front of its scan when it has none, and
// "AVI1" read as "JFIF"; then decoded.
uint32_t *mjpeg_frame(qmAviReader *r, uint32_t size) {
    if (!stream_can_hold(r->stream, size) || size < 6) return nullptr;
    r->chunk.resize(size);
    if (read_stream(r->stream, r->chunk.data(), size) != int64_t(size)) return nullptr;
    const uint8_t *c = r->chunk.data();
    if (c[0] != 0xFF || c[1] != 0xD8) return nullptr;
    // the first segment behind the start of image, then marker by marker up to the start of scan
    size_t at = 4;
    const size_t first_len = be16(c + 4);
    if (first_len < 2 || size - at < first_len) return nullptr;
    at += first_len;
    bool tables = c[3] == 0xC4;
    size_t scan = size; // where the tables go; the end when no scan is met
    while (at < size) {
        if (c[at] != 0xFF) {
            at++;
            continue;
        }
        while (at < size && c[at] == 0xFF)
            at++;
        if (at >= size) break;
        const uint8_t marker = c[at++];
        if (marker == 0) continue;
        if (marker == 0xDA) {
            scan = at - 2;
            break;
        }
        if (marker == 0xC4) tables = true;
        if (size - at < 2) break;
        const size_t len = be16(c + at);
        if (len < 2) return nullptr;
        at += len;
    }
    const size_t total = size + (tables ? 0 : DHT_BYTES);
    r->frame.resize(total);
    uint8_t *f = r->frame.data();
    if (tables) {
        std::memcpy(f, c, size);
    } else {
        std::memcpy(f, c, scan);
        std::memcpy(f + scan, STANDARD_DHT.bytes, DHT_BYTES);
        std::memcpy(f + scan + DHT_BYTES, c + scan, size - scan);
    }
    if (total >= 10 && !std::memcmp(f + 6, "AVI1", 4)) std::memcpy(f + 6, "JFIF", 4);
    qmMemoryName name;
    if (!make_memory_name(&name, f, uint32_t(total))) return nullptr;
    uint32_t *pixels = nullptr;
    int w = 0, h = 0;
    qmStream *m = open_stream(name.text, STREAM_READ, nullptr);
    const int err = m ? jpeg_decode(m, 0, 0, &w, &h, &pixels) : 1;
    if (m) close_stream(m);
    release_memory_name(&name);
    if (err || w != r->width || h != r->height) {
        std::free(pixels);
        return nullptr;
    }
    return pixels;
}

} // namespace

uint32_t *avi_reader_load_frame(qmAviReader *r, int n) {
    if (!r || n < 0 || n >= r->total) return nullptr;
    qmStream *s = r->stream;
    try {
        if (n != r->current) position_for(r, n);
        for (;;) {
            uint8_t h[12];
            if (read_stream(s, h, 8) != 8) break;
            const uint32_t size = le32(h + 4);
            // lists are entered; so are the further RIFFs ("AVIX") of a file past its first gigabyte,
            // whose frames the legacy index does not reach
            if (is_id(h, "LIST") || is_id(h, "RIFF")) {
                if (read_stream(s, h + 8, 4) != 4) break;
                continue;
            }
            const bool video_chunk = two_digits(h) && (h[0] - '0') * 10 + (h[1] - '0') == r->video &&
                                     (!std::memcmp(h + 2, "db", 2) || !std::memcmp(h + 2, "dc", 2));
            if (video_chunk && r->current == n) {
                uint32_t *out = r->compressed ? mjpeg_frame(r, size) : bgr_frame(r, size);
                if (!out) {
                    r->current = -1; // wherever the stream stands now, the next request positions itself
                    return nullptr;
                }
                if (size & 1) seek_stream(s, 1, STREAM_SEEK_CURRENT);
                if (++r->current >= r->total) {
                    r->current = 0;
                    seek_stream(s, r->movi, STREAM_SEEK_BEGINNING);
                }
                return out;
            }
            if (video_chunk) r->current++;
            if (!skip(s, size)) break;
        }
    } catch (const std::bad_alloc &) {
    }
    r->current = -1;
    return nullptr;
}

int avi_reader_frame_delay(qmAviReader *, int) {
    return 0;
}

void avi_reader_close(qmAviReader *r) {
    if (!r) return;
    if (r->stream) close_stream(r->stream);
    delete r;
}
