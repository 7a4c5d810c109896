// The IFF ANIM reader: the first ILBM picture, then deltas (methods 5, 7, 8, 100, 101) applied to two
// plane buffers in turn, palette changes, HAM and extra-half-brite, and interlaced fields woven or
// line-doubled. Every write a delta asks for is checked against the plane: a delta that points outside
// fails its frame instead of touching memory it does not own.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "media/anim/anim_codecs.h"
#include "media/image/codec_io.h"
#include "media/image/ilbm.h"
#include "os/qmos.h"
#include "runtime/streams.h"

namespace {

// Plays an IFF ANIM forward from a stream that stands at the next delta. Opening decodes the first
// picture, finds the first delta FORM and the frame count, and checks the first delta's method.
// Loading a frame applies the deltas up to it, which apply_delta decodes into one of two plane
// buffers, and deliver turns the planes into pens or ARGB. Going back, or going on after a
// failure, takes a rewind to the saved first picture and a replay. The buffers, palette, selector,
// position and stream offset form one state and must move together.
constexpr uint32_t ID(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint8_t(s[3]);
}

constexpr int FIELDS_BIT = 0x40; // ANHD bits: the deltas are interlaced fields

bool method_known(int m) {
    return m == 5 || m == 7 || m == 8 || m == 100 || m == 101;
}

} // namespace

struct qmAnimIffReader {
    qmStream *stream = nullptr;
    // first stays unchanged after opening, as the source for each rewind. With interleave 0 a
    // delta builds on the frame two back, hence two buffers. spare holds the picture that supplies
    // the other field's rows.
    std::vector<uint8_t> first, buf[2], spare; // plane buffers
    std::vector<uint8_t> pens, spare_pens, dlta;
    uint32_t palette[256] = {}, first_palette[256] = {};
    std::vector<uint32_t> reltime; // grows with the frames read; 0 where no ANHD was read yet
    // position is the frame that can be had next without a rewind: after frame 4 it is 5, and the
    // stream stands behind frame 4's delta.
    int frames = 0, position = 0, width = 0, height = 0, depth = 0, planes = 0, bpp = 4;
    int compression = 0, masking = 0, tcolour = 0, ehb = 0, ham6 = 0, ham8 = 0;
    int64_t first_delta = 0;
    int selector = 0;
    // phase is 0 until a delta shows which rows a field covers, then 1 if the first changed row
    // was odd and 2 if it was even. parity combines that with the number of deltas it took, so
    // that deliver can tell the rows from the frame number.
    int phase = 0, parity = 0;
    int deinterlace = 0, palette_wanted = 0, transparency_wanted = 0;
    int row_bytes = 0;
    size_t plane_bytes = 0;
    bool dirty = false; // a failed delta left the buffers half-written: the next request rewinds
};

namespace {

struct Chunk {
    uint32_t id = 0, size = 0;
};

bool read_chunk(qmStream *s, Chunk *c) {
    uint8_t h[8];
    if (read_stream(s, h, 8) != 8) return false;
    c->id = be32(h), c->size = be32(h + 4);
    return true;
}

bool skip_chunk(qmStream *s, uint32_t size) {
    // Chunks start at even offsets, so an odd size has a pad byte: 5 bytes of data move the stream
    // by 6.
    return seek_stream(s, int64_t(size) + (size & 1), STREAM_SEEK_CURRENT) >= 0;
}

// Passes over the rest of a chunk of size bytes (and its pad byte) of which used bytes were read.
bool skip_rest(qmStream *s, uint32_t size, uint32_t used) {
    // Size 7 with 4 bytes read moves on by the 3 left and the pad byte, 4 in all.
    return seek_stream(s, int64_t(size) - used + (size & 1), STREAM_SEEK_CURRENT) >= 0;
}

int64_t tell(qmStream *s) {
    return seek_stream(s, 0, STREAM_SEEK_CURRENT);
}

// Frames in between get 0: setting frame 3 in a list of one entry makes it four long.
void set_reltime(qmAnimIffReader *r, int frame, uint32_t value) {
    if (frame < 0) return;
    if (size_t(frame) >= r->reltime.size()) r->reltime.resize(size_t(frame) + 1, 0);
    r->reltime[size_t(frame)] = value;
}

// A CMAP of size bytes into the palette (at most 256 entries); the chunk is passed over whole.
bool read_cmap(qmAnimIffReader *r, uint32_t size) {
    // The cap matches rgb, 256 times 3 bytes. A CMAP of 100 bytes gives 33 entries from 99 bytes,
    // and skip_rest passes the one left over.
    const uint32_t entries = size / 3 > 256 ? 256 : size / 3;
    uint8_t rgb[768];
    if (read_stream(r->stream, rgb, entries * 3) != int64_t(entries * 3)) return false;
    for (uint32_t i = 0; i < entries; i++)
        r->palette[i] = uint32_t(rgb[i * 3]) << 16 | uint32_t(rgb[i * 3 + 1]) << 8 | rgb[i * 3 + 2];
    if (r->ehb) ilbm_expand_ehb(r->palette, r->planes);
    return skip_rest(r->stream, size, entries * 3);
}

// Makes frame 0 the next one. Both buffers get the first picture, since with alternating buffers
// the first two deltas each start from it. phase and parity stay, as they belong to the file and
// were settled at open.
void rewind(qmAnimIffReader *r) {
    r->buf[0] = r->first;
    r->buf[1] = r->first;
    if (!r->spare.empty()) r->spare = r->first;
    std::memcpy(r->palette, r->first_palette, sizeof r->palette);
    r->selector = 0;
    r->position = 0;
    r->dirty = false;
    seek_stream(r->stream, r->first_delta, STREAM_SEEK_BEGINNING);
}

// --- the delta methods: each decodes one plane's data and fails on anything outside its buffers ---

struct Plane {
    uint8_t *p;
    int row_bytes, height, step; // step: rows per vertical move (2 for interlaced fields)
    size_t size;
};

// A bounded cursor over the delta data. A copy starts again at the same place, while a pointer
// lets a second pass go on where the first stopped.
struct Reader {
    const uint8_t *d;
    size_t size, at;
    bool byte(uint32_t *v) {
        if (at >= size) return false;
        *v = d[at++];
        return true;
    }
    bool word(int bytes, uint32_t *v) {
        // at is compared first so that size - at cannot wrap below zero.
        if (at > size || size - at < size_t(bytes)) return false;
        *v = bytes == 2 ? be16(d + at) : bytes == 4 ? be32(d + at) : d[at];
        at += size_t(bytes);
        return true;
    }
};

// Writes high byte first, as the file stores it: 0x1234 with bytes 2 puts 0x12 and then 0x34.
// exclusive XORs into the old bytes, which only method 5 asks for. Nothing is checked here; the
// callers must have tested the row or offset.
void put(uint8_t *at, uint32_t v, int bytes, bool exclusive) {
    for (int i = 0; i < bytes; i++) {
        const uint8_t b = uint8_t(v >> (8 * (bytes - 1 - i)));
        at[i] = exclusive ? uint8_t(at[i] ^ b) : b;
    }
}

// Methods 5 and 7: one op list per column of width bytes; values come from the op list itself (method
// 5) or from a separate data list (method 7).
bool decode_op_columns(const Plane &pl, Reader ops, Reader *data, int bytes, int columns, int column_base,
                       bool exclusive) {
    for (int c = 0; c < columns; c++) {
        uint32_t count;
        if (!ops.byte(&count)) return false;
        int row = 0;
        uint8_t *col = pl.p + column_base + size_t(c) * bytes;
        // For method 5 this is the same cursor as ops, so values are taken from right behind their
        // op.
        Reader &values = data ? *data : ops;
        for (uint32_t k = 0; k < count; k++) {
            uint32_t op;
            if (!ops.byte(&op)) return false;
            if (op == 0) {
                uint32_t n, v;
                if (!ops.byte(&n) || !values.word(bytes, &v)) return false;
                for (uint32_t i = 0; i < n; i++, row += pl.step) {
                    if (row >= pl.height) return false;
                    put(col + size_t(row) * pl.row_bytes, v, bytes, exclusive);
                }
            } else if (op & 0x80) {
                // The top bit marks literal values and the low seven bits count them: 0x83 at row
                // 2 with step 1 takes three values for rows 2, 3 and 4 and leaves row at 5.
                for (uint32_t i = 0; i < (op & 0x7F); i++, row += pl.step) {
                    uint32_t v;
                    if (row >= pl.height || !values.word(bytes, &v)) return false;
                    put(col + size_t(row) * pl.row_bytes, v, bytes, exclusive);
                }
            } else {
                row += int(op) * pl.step;
                // A skip may end just below the last row, where a column without further changes
                // stops; the writes above test row again.
                if (row > pl.height + pl.step - 1) return false;
            }
        }
    }
    return true;
}

// Method 8: op counts and ops are data words too.
bool decode_word_columns(const Plane &pl, Reader *ops, int bytes, int columns, int column_base) {
    const uint32_t top = bytes == 2 ? 0x8000u : 0x80000000u;
    for (int c = 0; c < columns; c++) {
        uint32_t count;
        if (!ops->word(bytes, &count)) return false;
        int64_t row = 0;
        uint8_t *col = pl.p + column_base + size_t(c) * bytes;
        for (uint32_t k = 0; k < count; k++) {
            uint32_t op;
            if (!ops->word(bytes, &op)) return false;
            if (op == 0) {
                uint32_t n, v;
                if (!ops->word(bytes, &n) || !ops->word(bytes, &v)) return false;
                // Tests the last row of the run before writing any of it. With height 200 and step
                // 1, a run of 2 from row 198 ends at 199 and passes, while one of 3 reaches 200
                // and fails. The subtraction keeps n = 0 from wrapping.
                if (row + int64_t(n - (n > 0)) * pl.step >= pl.height && n) return false;
                for (uint32_t i = 0; i < n; i++, row += pl.step)
                    put(col + size_t(row) * pl.row_bytes, v, bytes, false);
            } else if (op & top) {
                const uint32_t n = op & ~top;
                if (n && row + int64_t(n - 1) * pl.step >= pl.height) return false;
                for (uint32_t i = 0; i < n; i++, row += pl.step) {
                    uint32_t v;
                    if (!ops->word(bytes, &v)) return false;
                    put(col + size_t(row) * pl.row_bytes, v, bytes, false);
                }
            } else {
                row += int64_t(op) * pl.step;
                if (row > int64_t(pl.height) + pl.step - 1) return false;
            }
        }
    }
    return true;
}

// Methods 100 (32-bit counts) and 101 (16-bit): entries of a count and a byte offset into the plane.
bool decode_offset_entries(const Plane &pl, Reader in, bool wide) {
    const int cb = wide ? 4 : 2;
    uint32_t entries;
    if (!in.word(cb, &entries)) return false;
    // An entry goes straight down one column. With fields it steps over the other field's rows, 80
    // bytes at a time for rows of 40.
    const size_t row_step = size_t(pl.row_bytes) * pl.step;
    for (uint32_t e = 0; e < entries; e++) {
        uint32_t raw, offset;
        if (!in.word(cb, &raw) || !in.word(4, &offset)) return false;
        // The sign picks the form: 3 means one value for three rows, while 0xFFFE in 16 bits is -2
        // and means two values, one per row. 64 bits let the lowest 32-bit count be negated.
        const int64_t count = wide ? int64_t(int32_t(raw)) : int64_t(int16_t(raw));
        size_t at = offset & 0xFFFFFF;
        const int64_t n = count < 0 ? -count : count;
        uint32_t v = 0;
        // A count of 0 still carries a value, which must be read to keep the cursor on the next
        // entry.
        if (count >= 0 && !in.word(cb, &v)) return false;
        for (int64_t i = 0; i < n; i++, at += row_step) {
            if (count < 0 && !in.word(cb, &v)) return false;
            if (at >= pl.size || pl.size - at < size_t(cb)) return false;
            put(pl.p + at, v, cb, false);
        }
    }
    return true;
}

// Applies the delta of frame `frame` at the stream position; the plane buffer it went to, or null.
uint8_t *apply_delta(qmAnimIffReader *r, int frame) {
    // Walks the chunks up to the next DLTA. Entering a FORM reads only its type, so its inner
    // chunks come up in the same loop. The stream is left behind the DLTA, which is why calls must
    // follow the frame order.
    qmStream *s = r->stream;
    int method = -1, interleave = 0;
    uint32_t bits = 0;
    Chunk c;
    for (;;) {
        if (!read_chunk(s, &c)) return nullptr;
        if (c.id == ID("FORM")) {
            uint8_t type[4];
            if (read_stream(s, type, 4) != 4) return nullptr;
        } else if (c.id == ID("ANHD")) {
            uint8_t a[40] = {};
            const uint32_t n = c.size < 40 ? c.size : 40;
            if (read_stream(s, a, n) != int64_t(n) || !skip_rest(s, c.size, n)) return nullptr;
            if (c.size < 24) return nullptr;
            method = a[0];
            if (!method_known(method)) return nullptr;
            set_reltime(r, frame, be32(a + 14));
            interleave = a[18];
            bits = be32(a + 20);
        } else if (c.id == ID("CMAP")) {
            if (!read_cmap(r, c.size)) return nullptr;
        } else if (c.id == ID("DLTA")) {
            break;
        } else if (!skip_chunk(s, c.size)) {
            return nullptr;
        }
    }
    // The table reads below reach up to 16 four-byte offsets, hence at least 64 bytes. A DLTA with
    // no ANHD in front fails too, and so does a size the stream cannot supply, before memory is
    // taken for it.
    if (method < 0 || c.size < 64 || !stream_can_hold(s, c.size)) return nullptr;
    const uint32_t size = c.size + (c.size & 1);
    try {
        if (r->dlta.size() < size) r->dlta.resize(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (read_stream(s, r->dlta.data(), c.size) != int64_t(c.size)) return nullptr;
    if (c.size & 1) read_stream(s, r->dlta.data() + c.size, 1); // a pad byte missing at the end is no fault
    // The index is kept before selector flips. With interleave 0 the buffers alternate, so frame 3
    // goes into the buffer of frame 1; with another value the same buffer serves again.
    const int target_index = r->selector;
    if (interleave == 0) r->selector ^= 1;
    std::vector<uint8_t> &target = r->buf[target_index];
    const bool fields = (method == 100 || method == 101) && (bits & FIELDS_BIT);
    if (fields) {
        try {
            // Once the phase is known, weaving takes the other rows from the buffer selector
            // points at after the flip. Before that, spare keeps the target as it was, so the
            // changed rows can be found after decoding.
            if (r->phase && !r->deinterlace)
                r->spare = r->buf[r->selector];
            else if (!r->phase)
                r->spare = target;
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    const uint8_t *d = r->dlta.data();
    // dlta only grows and may hold bytes of an earlier, longer delta, so the cursors are bounded
    // by this chunk's size and not by the vector's.
    const size_t dsize = c.size;
    for (int p = 0; p < r->planes; p++) {
        const uint32_t off = be32(d + 4 * p);
        if (!off) continue;
        if (off >= dsize) return nullptr;
        const Plane pl = {target.data() + size_t(p) * r->plane_bytes, r->row_bytes, r->height, fields ? 2 : 1,
                          r->plane_bytes};
        Reader in = {d, dsize, off};
        bool ok = false;
        const bool wide = bits & 1;
        switch (method) {
        case 5: ok = decode_op_columns(pl, in, nullptr, 1, r->row_bytes, 0, interleave == 1); break;
        case 7: {
            // Method 7 has its data offsets in the second half of the table: for plane 2 the op
            // offset is at byte 8 and the data offset at byte 40.
            const uint32_t data_off = be32(d + 4 * (8 + p));
            if (data_off >= dsize) return nullptr;
            Reader values = {d, dsize, data_off};
            const int bytes = wide ? 4 : 2;
            ok = decode_op_columns(pl, in, &values, bytes, r->row_bytes / bytes, 0, false);
            break;
        }
        case 8:
            if (wide) {
                // Rows of 42 bytes make ten long columns and one word column at byte 40. in goes
                // by pointer, so the second pass reads on behind the first.
                ok = decode_word_columns(pl, &in, 4, r->row_bytes / 4, 0) &&
                     (r->row_bytes % 4 == 0 || decode_word_columns(pl, &in, 2, 1, r->row_bytes - 2));
            } else {
                ok = decode_word_columns(pl, &in, 2, r->row_bytes / 2, 0);
            }
            break;
        default: ok = decode_offset_entries(pl, in, method == 100); break;
        }
        if (!ok) return nullptr;
    }
    // Finds the first row the delta changed: row 4 gives phase 2, row 3 gives phase 1. If nothing
    // changed, phase stays 0 and the next delta is tried.
    if (fields && !r->phase && r->spare.size() == target.size()) {
        for (int p = 0; p < r->planes && !r->phase; p++)
            for (int y = 0; y < r->height; y++) {
                const size_t at = size_t(p) * r->plane_bytes + size_t(y) * r->row_bytes;
                if (std::memcmp(&target[at], &r->spare[at], size_t(r->row_bytes))) {
                    r->phase = 2 - (y % 2);
                    break;
                }
            }
    }
    return target.data();
}

void free_reader(qmAnimIffReader *r) {
    if (r->stream) close_stream(r->stream);
    delete r;
}

// The chunks of the first ILBM up to and including its BODY; false refuses the file.
bool read_first_picture(qmAnimIffReader *r) {
    qmStream *s = r->stream;
    bool have_bmhd = false, have_dpan = false;
    int dpan = 0;
    Chunk c;
    // The picture's chunks begin behind two 12-byte headers, the ANIM FORM's and the ILBM FORM's.
    if (seek_stream(s, 24, STREAM_SEEK_BEGINNING) < 0) return false;
    for (;;) {
        if (!read_chunk(s, &c)) return false;
        if (c.id == ID("BMHD")) {
            uint8_t b[20] = {};
            if (c.size < 20 || read_stream(s, b, 20) != 20 || !skip_rest(s, c.size, 20)) return false;
            r->width = be16(b), r->height = be16(b + 2);
            r->planes = b[8], r->masking = b[9], r->compression = b[10];
            r->tcolour = be16(b + 12);
            if (r->planes < 1 || r->planes > 8) return false;
            have_bmhd = true;
        } else if (c.id == ID("ANHD")) {
            uint8_t a[40] = {};
            const uint32_t n = c.size < 40 ? c.size : 40;
            if (read_stream(s, a, n) != int64_t(n) || !skip_rest(s, c.size, n)) return false;
            set_reltime(r, 0, n >= 18 ? be32(a + 14) : 0);
        } else if (c.id == ID("CMAP")) {
            if (!read_cmap(r, c.size)) return false;
        } else if (c.id == ID("DPAN")) {
            uint8_t d[4];
            if (c.size < 4 || read_stream(s, d, 4) != 4 || !skip_rest(s, c.size, 4)) return false;
            dpan = be16(d + 2), have_dpan = true;
        } else if (c.id == ID("CAMG")) {
            uint8_t m[4];
            if (c.size < 4 || read_stream(s, m, 4) != 4 || !skip_rest(s, c.size, 4)) return false;
            const uint32_t mode = be32(m);
            r->ehb = (mode & 0x80) != 0;
            r->ham6 = r->ham8 = 0;
            if (mode & 0x800) (have_bmhd && r->planes >= 7 ? r->ham8 : r->ham6) = 1;
        } else if (c.id == ID("BODY")) {
            break;
        } else if (!skip_chunk(s, c.size)) {
            return false;
        }
    }
    if (!have_bmhd || !image_size_ok(r->width, r->height) || r->width <= 0 || r->height <= 0) return false;
    // the view mode may come before the BMHD: HAM6 or HAM8 is decided by the final plane count
    if (r->ham6 || r->ham8) r->ham8 = r->planes >= 7, r->ham6 = !r->ham8;
    // A HAM pixel can depend on its neighbour's colour, so it cannot be given as a pen; the depth
    // of 24 makes the next test refuse a wanted palette.
    r->depth = (r->ham6 || r->ham8) ? 24 : r->planes;
    if (r->palette_wanted && r->depth > 8) return false;
    // Needed for a CMAP that came before the CAMG, when ehb was still 0.
    if (r->ehb) ilbm_expand_ehb(r->palette, r->planes);
    std::memcpy(r->first_palette, r->palette, sizeof r->palette);
    r->row_bytes = ilbm_plane_row_bytes(r->width);
    r->plane_bytes = size_t(r->row_bytes) * size_t(r->height);
    const uint64_t planar = uint64_t(r->plane_bytes) * uint64_t(r->planes);
    // ByteRun1 packs at best 128 bytes into 2, so a BODY shorter than that cannot fill the planes
    const uint64_t least = r->compression ? planar / 64 : planar;
    // 40000 planar bytes ask for at least 625 packed ones. The test comes before the buffers are
    // allocated, so a small file cannot claim a huge picture.
    if (uint64_t(c.size) < least || !stream_can_hold(s, c.size)) return false;
    const int64_t body_at = tell(s);
    r->first.assign(planar, 0);
    r->pens.assign(size_t(r->width) * size_t(r->height), 0);
    const int ok =
        r->compression
            ? ilbm_body_read_byterun1(s, r->first.data(), r->width, r->height, r->planes, r->masking, 0)
            : ilbm_body_read_raw(s, r->first.data(), r->width, r->height, r->planes, r->masking, 0);
    if (!ok) return false;
    // the first delta FORM: behind the first FORM by its size, or else right behind the BODY. An ANIM is
    // a picture and at least one delta: without one the file is refused (our writer gives an anim of one
    // frame a delta that changes nothing)
    uint8_t head[4];
    const int64_t file_size = get_stream_size(s);
    bool found = false;
    if (seek_stream(s, 16, STREAM_SEEK_BEGINNING) >= 0 && read_stream(s, head, 4) == 4) {
        // Rounds up to an even offset: a size of 100 ends at 120, one of 101 at 122.
        const int64_t end = (20 + int64_t(be32(head)) + 1) & ~int64_t(1);
        if (file_size >= 0 && file_size != end && seek_stream(s, end, STREAM_SEEK_BEGINNING) >= 0 &&
            read_stream(s, head, 4) == 4 && be32(head) == ID("FORM")) {
            r->first_delta = end, found = true;
        }
    }
    if (!found) {
        const int64_t behind = body_at + c.size + (c.size & 1);
        if (seek_stream(s, behind, STREAM_SEEK_BEGINNING) < 0 || read_stream(s, head, 4) != 4 ||
            be32(head) != ID("FORM"))
            return false;
        r->first_delta = behind;
    }
    if (have_dpan) {
        r->frames = dpan < 1 ? 1 : dpan;
    } else {
        int count = 1;
        // Hops from FORM to FORM, with 1 already counted for the first picture. Running out of
        // data ends the count, while another kind of chunk refuses the file.
        int64_t at = r->first_delta;
        for (;;) {
            Chunk f;
            if (seek_stream(s, at, STREAM_SEEK_BEGINNING) < 0 || !read_chunk(s, &f)) break;
            if (f.id != ID("FORM")) return false;
            count++;
            at += 8 + int64_t(f.size) + (f.size & 1);
            if (file_size >= 0 && at >= file_size) break;
        }
        r->frames = count;
    }
    // the FORM behind the first delta FORM tells whether the deltas are fields (two loop frames less)
    Chunk f, a;
    // Only a counted total is reduced, 12 to 10 for example; a DPAN count stands as it is.
    if (seek_stream(s, r->first_delta, STREAM_SEEK_BEGINNING) >= 0 && read_chunk(s, &f) &&
        skip_chunk(s, f.size) && read_chunk(s, &f) && f.id == ID("FORM") && read_stream(s, head, 4) == 4 &&
        read_chunk(s, &a) && a.id == ID("ANHD") && read_stream(s, head, 1) == 1 &&
        (head[0] == 100 || head[0] == 101) && !have_dpan)
        r->frames = r->frames - 2 < 1 ? 1 : r->frames - 2;
    return true;
}

// The first delta FORM's method; interlaced fields settle their phase here. False refuses the file.
bool check_first_delta(qmAnimIffReader *r) {
    qmStream *s = r->stream;
    if (seek_stream(s, r->first_delta, STREAM_SEEK_BEGINNING) < 0) return false;
    Chunk c;
    for (;;) {
        if (!read_chunk(s, &c)) return false;
        if (c.id == ID("FORM")) {
            uint8_t type[4];
            if (read_stream(s, type, 4) != 4) return false;
        } else if (c.id == ID("DLTA")) {
            return true;
        } else if (c.id == ID("ANHD")) {
            break;
        } else if (!skip_chunk(s, c.size)) {
            return false;
        }
    }
    uint8_t a[24] = {};
    if (c.size < 24 || read_stream(s, a, 24) != 24) return false;
    const int method = a[0];
    if (!method_known(method)) return false;
    if ((method == 100 || method == 101) && (be32(a + 20) & FIELDS_BIT)) {
        // A delta may change nothing, so they are applied in turn until one shows the phase or the
        // frames run out. This leaves the buffers and the stream moved, and the opener must
        // rewind.
        rewind(r);
        int applied = 0;
        while (!r->phase && applied + 1 < r->frames) {
            if (!apply_delta(r, applied + 1)) return false;
            applied++;
        }
        // If the first delta changes row 0, phase is 2 and applied 1, giving parity 1. deliver
        // then gets x = 1 for frame 1 and replaces the odd rows, keeping the even ones just drawn.
        if (r->phase) r->parity = (r->phase == 1) ^ (applied % 2);
        if (!r->deinterlace) r->spare_pens.assign(r->pens.size(), 0);
    }
    return true;
}

} // namespace

qmAnimIffReader *anim_iff_reader_open(qmStream *stream, int deinterlace, int palette, int transparency,
                                      int *width, int *height, int *frames) {
    qmAnimIffReader *r = new (std::nothrow) qmAnimIffReader;
    if (!r) {
        // No record exists yet to own the stream, so free_reader cannot close it.
        close_stream(stream);
        return nullptr;
    }
    r->stream = stream;
    r->deinterlace = deinterlace != 0, r->palette_wanted = palette != 0,
    r->transparency_wanted = transparency != 0;
    r->bpp = r->palette_wanted ? 1 : 4;
    try {
        if (!read_first_picture(r) || !check_first_delta(r)) {
            free_reader(r);
            return nullptr;
        }
        rewind(r);
    } catch (const std::bad_alloc &) {
        free_reader(r);
        return nullptr;
    }
    if (width) *width = r->width;
    if (height) *height = r->height;
    if (frames) *frames = r->frames;
    return r;
}

namespace {

// Gives the caller a fresh buffer, so later deltas cannot change it. In field anims a frame brings
// only every other row; the rest are filled in on the pens, before colours are looked up.
void *deliver(qmAnimIffReader *r, int n, const uint8_t *planes, uint32_t **palette, int *depth, int *pen) {
    const int w = r->width, h = r->height;
    planar_to_chunky(planes, w, h, r->planes, r->row_bytes, r->pens.data(), w);
    if (r->phase && r->frames > 0) {
        const int x = (n % 2) ^ (r->parity == 0 ? 1 : 0);
        if (!r->deinterlace && !r->spare_pens.empty() && r->spare.size() == r->first.size())
            planar_to_chunky(r->spare.data(), w, h, r->planes, r->row_bytes, r->spare_pens.data(), w);
        for (int i = x; i < h; i += 2) {
            uint8_t *row = &r->pens[size_t(i) * w];
            if (r->deinterlace) {
                // the row above, or for the first row (and an odd height's last) the one next to it
                const int from = x == 1 ? i - 1 : (i + 1 < h ? i + 1 : i - 1);
                // A picture one row high has no neighbour: from is -1 and the row stays.
                if (from >= 0) std::memcpy(row, &r->pens[size_t(from) * w], size_t(w));
            } else if (!r->spare_pens.empty()) {
                std::memcpy(row, &r->spare_pens[size_t(i) * w], size_t(w));
            }
        }
    }
    const size_t count = size_t(w) * size_t(h);
    const bool keyed = r->transparency_wanted && r->masking == 2;
    if (depth) *depth = r->depth;
    if (r->palette_wanted) {
        auto *out = static_cast<uint8_t *>(std::malloc(count));
        if (!out) return nullptr;
        std::memcpy(out, r->pens.data(), count);
        if (palette) {
            *palette = static_cast<uint32_t *>(qmos_alloc(1024, 0));
            if (!*palette) {
                std::free(out);
                return nullptr;
            }
            std::memcpy(*palette, r->palette, 1024);
        }
        if (pen) *pen = keyed ? r->tcolour : -1;
        return out;
    }
    auto *out = static_cast<uint32_t *>(std::malloc(count * 4));
    if (!out) return nullptr;
    if (r->ham6)
        ham6_decode(r->pens.data(), out, r->palette, w, h);
    else if (r->ham8)
        ham8_decode(r->pens.data(), out, r->palette, w, h);
    else
        chunky_to_argb(r->pens.data(), out, r->palette, w, h);
    if (keyed) {
        // HAM pixels too: the raw pen, not the colour it makes, says which pixel is the transparent one
        for (size_t i = 0; i < count; i++)
            out[i] = (out[i] & 0xFFFFFF) | (r->pens[i] == r->tcolour ? 0u : 0xFF000000u);
    }
    // -2 says the alpha bytes carry the transparency, so no pen is named.
    if (pen) *pen = keyed ? -2 : -1;
    return out;
}

} // namespace

// At position p the buffers hold the deltas of frames 1 to p - 1. After a rewind, frame 3 passes
// position 0 without work, applies deltas 1 and 2 in the loop and delta 3 below it. Asking for the
// same frame twice replays it from the start.
void *anim_iff_reader_load_frame(qmAnimIffReader *r, int n, uint32_t **palette, int *depth, int *pen) {
    if (palette) *palette = nullptr;
    if (pen) *pen = -1;
    if (!r || n < 0 || n >= r->frames) return nullptr;
    try {
        if (n < r->position || r->dirty) rewind(r);
        while (r->position < n) {
            if (r->position >= 1 && !apply_delta(r, r->position)) {
                r->dirty = true;
                return nullptr;
            }
            r->position++;
        }
        const uint8_t *planes = nullptr;
        if (n == 0) {
            planes = r->first.data();
            std::memcpy(r->palette, r->first_palette, sizeof r->palette);
        } else if (!(planes = apply_delta(r, n))) {
            r->dirty = true;
            return nullptr;
        }
        // Moved on before deliver, because the delta is applied and the stream has advanced even
        // if deliver runs out of memory.
        r->position = n + 1;
        void *out = deliver(r, n, planes, palette, depth, pen);
        if (r->position >= r->frames) rewind(r);
        return out;
    } catch (const std::bad_alloc &) {
        r->dirty = true;
        return nullptr;
    }
}

int anim_iff_reader_frame_delay(qmAnimIffReader *r, int n) {
    if (!r || n < 0 || size_t(n) >= r->reltime.size()) return 0;
    // Times are in sixtieths of a second: 6 gives 100 ms and 1 gives 16. The product is taken in
    // 64 bits because it can exceed 32.
    return int(uint64_t(r->reltime[size_t(n)]) * 1000 / 60);
}

void anim_iff_reader_close(qmAnimIffReader *r) {
    if (r) free_reader(r);
}
